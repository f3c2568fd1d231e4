// References in imported pages: links to imported pages point to their
// target paths, stylesheets and scripts become assets, files on the site or
// on a download host media files. The tree is edited in place, with the
// tree's own allocation functions, as the tree frees what it holds.
#include <algorithm>
#include <cstring>

#include "htmltok/parse.h"
#include "importer/internal/run.h"
#include "media/media.h"
#include "util/strings.h"

namespace kr::importer {

namespace {

// A NUL-terminated copy from the tree's allocator, because the tree, freeAttr and setAttr release
// such strings with the matching TreeFree.
char* dup(std::string_view s) {
  auto* p = static_cast<char*>(htmltok::TreeAlloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Frees the attribute with both its strings; the caller must take the pointer out of the element's
// vector.
void freeAttr(GumboAttribute* a) {
  htmltok::TreeFree(const_cast<char*>(a->name));
  htmltok::TreeFree(const_cast<char*>(a->value));
  htmltok::TreeFree(a);
}

// Only attributes without a namespace match, so an SVG xlink:href is not taken for a plain href.
GumboAttribute* findAttr(GumboNode* el, std::string_view name) {
  GumboVector& a = el->v.element.attributes;
  for (unsigned i = 0; i < a.length; ++i) {
    auto* x = static_cast<GumboAttribute*>(a.data[i]);
    if (x->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && name == x->name) return x;
  }
  return nullptr;
}

std::string mediaURL(const store::File& f) { return media::Media::URL(f.Path); }

// Without a media file for the value the attribute keeps its source address.
void setFile(Importer& im, GumboNode* el, const std::string& attrName, std::string_view value, std::string_view base,
             PendingUses* uses) {
  if (auto f = mediaFile(im, value, base, uses)) setAttr(el, attrName, mediaURL(*f));
}

void rewriteLink(Importer& im, GumboNode* el, const std::string& attrName, std::string_view value,
                 std::string_view base, PendingUses* uses) {
  const std::string_view v = TrimSpace(value);
  if (v.empty() || v.front() == '#') return;
  for (std::string_view scheme : {"mailto:", "tel:", "javascript:", "data:"})
    if (StartsWithFoldASCII(v, scheme)) return;
  auto u = resolveURL(base, v);
  if (!u) return;
  // A page of the site gets its target path whether or not it is part of the run. The query is
  // kept, and the fragment is taken from the written value because resolveURL removes it. A link
  // "/about?x=1#team" becomes the target of "/about" followed by "?x=1#team"; a lone "#" at the
  // end is dropped.
  if (im.s.same(*u) && isPagePath(u->Path)) {
    std::string out = im.targetPath(pageKey(*u));
    if (!u->Query.empty()) out += "?" + u->Query;
    if (size_t hash = v.find('#'); hash != std::string_view::npos && hash + 1 < v.size())
      out += "#" + std::string(v.substr(hash + 1));
    setAttr(el, attrName, out);
    return;
  }
  // Page-like addresses of other sites stay untouched; anything else is tried as a file.
  if (!isPagePath(u->Path)) setFile(im, el, attrName, v, base, uses);
}

// Stores one file for the pair, the largest srcset candidate if there is one and the plain image
// otherwise, and derives both attributes from it.
void rewriteImg(Importer& im, GumboNode* el, const std::string& imgAttr, const std::string& setAttrName,
                std::string_view base, PendingUses* uses) {
  std::string img(attr(el, imgAttr));
  const auto cands = parseSrcset(attr(el, setAttrName));
  if (!cands.empty())
    if (std::string l = largest(cands); !l.empty()) img = l;
  if (img.empty()) return;
  auto f = mediaFile(im, img, base, uses);
  if (!f) return;
  // A missing src is added, so an image that had only a srcset still shows; another attribute name
  // is written only where it was present.
  if (hasAttr(el, imgAttr) || imgAttr == "src") setAttr(el, imgAttr, mediaURL(*f));
  if (!hasAttr(el, setAttrName)) return;
  // The new srcset lists the stored file's own variants. Without variants the attribute goes, as
  // its old candidates would still point to the source site.
  if (!f->Variants.empty()) setAttr(el, setAttrName, media::Media::SrcsetURL(*f, media::Media::URL));
  else removeAttr(el, setAttrName);
}

void rewriteRef(Importer& im, SrcPage& p, const Ref& r, PendingUses* uses) {
  GumboNode* el = r.N;
  // A copy of the value, since setAttr and removeAttr free the text held by the tree.
  const std::string value(attr(el, r.Attr));
  const std::string& base = p.url;
  if (r.Kind == "js" || r.Kind == "css-link") {
    auto a = r.Kind == "js" ? jsAsset(im, value, base, uses) : cssAsset(im, value, base);
    if (!a) return;
    // The address itself is not changed here; assetOf carries the id to the point where the page
    // is written. An integrity hash covers the source's bytes, and a browser would refuse an asset
    // whose bytes differ.
    p.assetOf[el] = a->ID;
    removeAttr(el, "integrity");
    removeAttr(el, "crossorigin");
  } else if (r.Kind == "link") {
    rewriteLink(im, el, r.Attr, value, base, uses);
  } else if (r.Kind == "style") {
    setAttr(el, r.Attr, rewriteCSS(im, value, base, nullptr, uses));
  } else if (r.Kind == "srcset") {
    // Candidates are handled one by one: those without a media file keep their address, and all
    // keep their descriptor.
    auto list = parseSrcset(value);
    for (SrcCand& c : list)
      if (auto f = mediaFile(im, c.URL, base, uses)) c.URL = mediaURL(*f);
    setAttr(el, r.Attr, formatSrcset(list));
  } else if (r.Kind == "preload") {
    // Preloads of styles, scripts and fetches are marked as removed when their address is
    // downloadable, and left as they are otherwise. The element stays in the tree; only p.removed
    // knows of it. Other preloads, such as fonts, get a media URL.
    const std::string as = LowerASCII(attr(el, "as"));
    if (as == "style" || as == "script" || as == "fetch" || relTokens(el).contains("modulepreload")) {
      if (auto u = resolveURL(base, TrimSpace(value)); u && downloadable(im, *u)) p.removed.insert(el);
    } else {
      setFile(im, el, r.Attr, value, base, uses);
    }
  } else if (r.Kind == "img-pair") {
    rewriteImg(im, el, r.Attr, r.Srcset, base, uses);
  } else if (r.Kind == "meta-img") {
    // The site's base goes in front to make the address absolute.
    if (auto f = mediaFile(im, value, base, uses)) setAttr(el, r.Attr, im.s.base + mediaURL(*f));
  } else if (r.Kind == "media-list") {
    // A comma-separated list, rebuilt part by part. A part without a media file is kept as written
    // with its spaces, so the number and order of parts stay the same.
    std::string out;
    size_t i = 0;
    while (true) {
      const size_t k = value.find(',', i);
      std::string part = value.substr(i, k == std::string::npos ? std::string::npos : k - i);
      if (auto f = mediaFile(im, part, base, uses)) part = mediaURL(*f);
      out += part;
      if (k == std::string::npos) break;
      out += ',';
      i = k + 1;
    }
    setAttr(el, r.Attr, out);
  } else {  // "file", "img", "media"
    // A value holding "url(" is CSS and not a bare address, so the references inside it are
    // rewritten instead of the whole value.
    if (value.find("url(") != std::string::npos) setAttr(el, r.Attr, rewriteCSS(im, value, base, nullptr, uses));
    else setFile(im, el, r.Attr, value, base, uses);
  }
}

// A style element's text node, when the element's text is rewritten.
GumboNode* styleText(const SrcPage& p, GumboNode* n) {
  if (!p.written() || !isTag(n, GUMBO_TAG_STYLE) || n->v.element.children.length == 0) return nullptr;
  auto* first = static_cast<GumboNode*>(n->v.element.children.data[0]);
  const bool text =
      first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE || first->type == GUMBO_NODE_CDATA;
  return text ? first : nullptr;
}

// The references of one element, and a style element's text.
void rewriteElement(Importer& im, SrcPage& p, GumboNode* n, const std::vector<Ref>& rs, PendingUses* uses) {
  // For a page that is not written only its stylesheets and scripts are handled, so that their
  // assets are still made.
  const bool all = p.written();
  if (GumboNode* text = styleText(p, n)) setText(text, rewriteCSS(im, text->v.text.text, p.url, nullptr, uses));
  for (const Ref& r : rs)
    if (all || r.Kind == "css-link" || r.Kind == "js") rewriteRef(im, p, r, uses);
}

// Copies the attributes and style text of an element before rewriting, for restore to put back.
// `el` points into the page's tree, so the snapshot is of use only while that tree lives.
Provisional asParsed(const SrcPage& p, GumboNode* n) {
  Provisional out;
  out.el = n;
  const GumboVector& v = n->v.element.attributes;
  for (unsigned i = 0; i < v.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(v.data[i]);
    out.attrs.push_back({a->attr_namespace, a->name, a->value});
  }
  if (const GumboNode* text = styleText(p, n)) out.styleText = text->v.text.text;
  return out;
}

// Puts an element back to its parsed state, with the attributes in their old order and namespaces.
// The vector keeps its capacity, and the strings are copied again, so the snapshot still owns its
// own.
void restore(const SrcPage& p, const Provisional& e) {
  GumboVector& v = e.el->v.element.attributes;
  for (unsigned i = 0; i < v.length; ++i) freeAttr(static_cast<GumboAttribute*>(v.data[i]));
  v.length = 0;
  for (const Provisional::Attr& a : e.attrs) appendAttr(e.el, a.ns, a.name, a.value);
  if (GumboNode* text = styleText(p, e.el); text && e.styleText) setText(text, *e.styleText);
}

}  // namespace

// The new value is copied before the old one is freed, so `value` may point into the attribute
// being replaced.
void setAttr(GumboNode* el, std::string_view name, std::string_view value) {
  if (GumboAttribute* a = findAttr(el, name)) {
    char* old = const_cast<char*>(a->value);
    a->value = dup(value);
    htmltok::TreeFree(old);
    return;
  }
  appendAttr(el, GUMBO_ATTR_NAMESPACE_NONE, name, value);
}

// Adds without looking for an attribute of the same name; use setAttr where one may exist. The
// vector grows from 0 to 4 and then doubles, through the tree's own realloc.
void appendAttr(GumboNode* el, GumboAttributeNamespaceEnum ns, std::string_view name, std::string_view value) {
  auto* a = static_cast<GumboAttribute*>(htmltok::TreeAlloc(sizeof(GumboAttribute)));
  a->attr_namespace = ns;
  a->name = dup(name);
  a->value = dup(value);
  GumboVector& v = el->v.element.attributes;
  if (v.length == v.capacity) {
    const unsigned cap = v.capacity ? v.capacity * 2 : 4;
    void* grown = htmltok::TreeRealloc(v.data, cap * sizeof(void*));
    v.data = static_cast<void**>(grown);
    v.capacity = cap;
  }
  v.data[v.length++] = a;
}

// Closes the gaps in place and keeps the order of the rest. `name` must not point into a matching
// attribute, because it is compared again after that attribute is freed.
void removeAttr(GumboNode* el, std::string_view name) {
  GumboVector& v = el->v.element.attributes;
  unsigned keep = 0;
  for (unsigned i = 0; i < v.length; ++i) {
    auto* x = static_cast<GumboAttribute*>(v.data[i]);
    if (x->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && name == x->name) {
      freeAttr(x);
      continue;
    }
    v.data[keep++] = x;
  }
  v.length = keep;
}

void setText(GumboNode* text, std::string_view value) {
  char* old = const_cast<char*>(text->v.text.text);
  text->v.text.text = dup(value);
  htmltok::TreeFree(old);
}

// Trimming drops the space that an empty descriptor would leave behind the address.
std::string formatSrcset(const std::vector<SrcCand>& list) {
  std::string out;
  for (const SrcCand& c : list) {
    if (!out.empty()) out += ", ";
    out += TrimSpace(c.URL + " " + c.Desc);
  }
  return out;
}

// Ranks candidates by descriptor: "480w" counts 480, "2x" counts 20000 and a missing or unreadable
// one 1, so a density of 2x beats a width of 1600w. The first wins a tie, and an empty list gives
// "".
std::string largest(const std::vector<SrcCand>& list) {
  double best = -1;
  std::string url;
  for (const SrcCand& c : list) {
    const std::string_view d = TrimSpace(c.Desc);
    double v = 1;
    if (d.size() >= 2) {
      const std::string num(d.substr(0, d.size() - 1));
      char* end = nullptr;
      const double n = std::strtod(num.c_str(), &end);
      // The digit check turns away forms that strtod accepts, such as "1e3", "-2" or "inf".
      if (end && *end == '\0' && !num.empty() && num.find_first_not_of("0123456789.") == std::string::npos) v = n;
      if (d.back() == 'x') v *= 10000;
    }
    if (v > best) best = v, url = c.URL;
  }
  return url;
}

// Rewrites the whole tree once, while the rows of some files may still be pending. Elements that
// used such files are remembered with their parsed state, so that rewriteFailed can redo them.
void rewriteRefs(Importer& im, SrcPage& p) {
  PendingUses uses;
  walk(p.doc->root(), [&](GumboNode* n) {
    if (!isElement(n) || p.removed.contains(n)) return;
    const std::vector<Ref> rs = refs(n);
    if (rs.empty() && !styleText(p, n)) return;
    // Taken before the rewrite, because only afterwards is it known whether the element used
    // pending files.
    Provisional parsed = asParsed(p, n);
    rewriteElement(im, p, n, rs, &uses);
    if (uses.files.empty()) return;
    // Empties the list for the next element, so each snapshot names only the files its own element
    // used.
    parsed.files = std::exchange(uses.files, {});
    p.provisional.push_back(std::move(parsed));
  });
}

// Belongs after the outcomes of the pending files are known: a file without an outcome is passed
// over, and the snapshots are dropped at the end.
void rewriteFailed(Importer& im, SrcPage& p) {
  // Elements are rewritten again when a file they used failed, or became
  // the file another run had stored first (its key is another).
  std::set<std::string> failed, again;
  for (const Provisional& e : p.provisional)
    for (const auto& f : e.files) {
      auto r = im.fileRows.outcome(*f);
      if (r && !*r) failed.insert(f->file.SourceURL);
      if (r && (!*r || f->adopted)) again.insert(f->file.SourceURL);
    }
  PendingUses uses;
  uses.relog = &failed;
  for (const Provisional& e : p.provisional) {
    const bool hit = std::any_of(e.files.begin(), e.files.end(),
                                 [&](const auto& f) { return again.contains(f->file.SourceURL); });
    if (!hit) continue;
    // The element must be restored first, as refs and the rewrite need the source addresses, not
    // the media URLs written the first time.
    restore(p, e);
    rewriteElement(im, p, e.el, refs(e.el), &uses);
  }
  p.provisional.clear();
}

// True when the link carries nothing that could be lost by treating it as a bare stylesheet
// reference. Any attribute not listed makes it false, such as an id, and so does a media value
// like "print".
bool isPlainStylesheet(const GumboNode* el) {
  const GumboVector& a = el->v.element.attributes;
  for (unsigned i = 0; i < a.length; ++i) {
    const auto* x = static_cast<const GumboAttribute*>(a.data[i]);
    const std::string_view n = x->name;
    if (n == "rel" || n == "href" || n == "type" || n == "integrity" || n == "crossorigin" || n == "referrerpolicy")
      continue;
    if (n == "media") {
      const std::string m = LowerASCII(TrimSpace(x->value));
      if (m.empty() || m == "all" || m == "screen") continue;
    }
    return false;
  }
  return true;
}

// True for a script that only loads its source. Inline text other than white space, async, defer,
// or a type such as "module" makes it false, since each can change what runs or when.
bool isPlainScript(const GumboNode* el) {
  const GumboVector& kids = el->v.element.children;
  if (kids.length > 0) {
    const auto* first = static_cast<const GumboNode*>(kids.data[0]);
    const bool text = first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE;
    if (!text || !TrimSpace(first->v.text.text).empty()) return false;
  }
  const GumboVector& a = el->v.element.attributes;
  for (unsigned i = 0; i < a.length; ++i) {
    const auto* x = static_cast<const GumboAttribute*>(a.data[i]);
    const std::string_view n = x->name;
    if (n == "src" || n == "charset" || n == "integrity" || n == "crossorigin" || n == "referrerpolicy") continue;
    if (n == "type") {
      const std::string t = LowerASCII(x->value);
      if (t.empty() || t == "text/javascript" || t == "application/javascript") continue;
    }
    return false;
  }
  return true;
}

}  // namespace kr::importer
