// The stored form of imported pages.
#include "importer/internal/save.h"

#include <algorithm>
#include <cstdint>

#include "importer/html5.h"
#include "render/renderer.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace kr::importer {

namespace {

// Elements whose text the parser does not decode (noscript is markup when
// parsed with scripting off).
bool rawTextTag(const GumboNode* n) {
  if (!n || !isElement(n) || n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  switch (n->v.element.tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT:
      return true;
    default:
      return false;
  }
}

const GumboAttribute* findAttr(const GumboNode* el, std::string_view name) {
  const GumboVector& a = el->v.element.attributes;
  for (unsigned i = 0; i < a.length; ++i) {
    const auto* x = static_cast<const GumboAttribute*>(a.data[i]);
    if (x->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && name == x->name) return x;
  }
  return nullptr;
}

// Every text, attribute and comment below `root` that could open template
// syntax is written in its literal template form.
void mask(GumboNode* root, SerializeEdits& ed) {
  walk(root, [&](GumboNode* n) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      std::string_view t = n->v.text.text;
      if (!needsLiteral(t)) return;
      ed.RawText[n] = literalTemplate(rawTextTag(n->parent) ? t : std::string_view(HTMLEscaped(t)));
    } else if (n->type == GUMBO_NODE_COMMENT) {
      std::string_view t = n->v.text.text;
      if (needsLiteral(t)) ed.RawText[n] = literalTemplate(t);
    } else if (isElement(n)) {
      const GumboVector& a = n->v.element.attributes;
      for (unsigned i = 0; i < a.length; ++i) {
        const auto* x = static_cast<const GumboAttribute*>(a.data[i]);
        if (!ed.RawAttr.contains(x) && needsLiteral(x->value)) ed.RawAttr[x] = literalTemplate(HTMLEscaped(x->value));
      }
    }
  });
}

// The children of `el` in pieces: each cut is a piece of its own, between
// the pieces of what comes before and after it.
Result<std::vector<std::string>> pieces(GumboNode* el, const SerializeEdits& ed, const std::vector<GumboNode*>& cuts) {
  std::vector<std::string> out(1);
  if (!el) return out;
  size_t next = 0;
  const GumboVector& kids = el->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    const auto* c = static_cast<const GumboNode*>(kids.data[i]);
    const bool cut = next < cuts.size() && cuts[next] == c;
    if (cut) out.emplace_back();
    if (auto r = SerializeHTML(out.back(), c, ed); !r) return Fail(r.error());
    if (cut) out.emplace_back(), ++next;
  }
  return out;
}

std::string joined(const std::vector<std::string>& ps, size_t from, size_t to) {
  std::string out;
  for (size_t i = 0; i < ps.size(); ++i) {
    const bool cut = i % 2 == 1;
    const size_t n = i / 2;
    if (cut && (n < from || n >= to)) continue;
    out += ps[i];
  }
  return std::string(TrimSpace(out));
}

}  // namespace

bool needsLiteral(std::string_view text) {
  return render::NeedsVerbatim(text) || text.ends_with('{');
}

// A verbatim block holds only while every reader of its end tag (the
// renderer's pre-pass, the engine's lexer) reads it alike, and only for a
// text on its own: two texts that meet where an element was removed can
// form a tag neither holds. Here no brace of the text opens anything: each
// "{" that a "{", "%" or "#" follows, and a last one (which the next text
// could complete), is written by the templatetag tag.
std::string literalTemplate(std::string_view text) {
  static constexpr std::string_view kBrace = "{% templatetag openbrace %}";
  std::string out;
  out.reserve(text.size() + 32);
  for (size_t i = 0; i < text.size(); ++i) {
    const bool opens = text[i] == '{' && (i + 1 == text.size() || text[i + 1] == '{' || text[i + 1] == '%' ||
                                          text[i + 1] == '#');
    if (opens) out += kBrace;
    else out += text[i];
  }
  return out;
}

std::string literalDescription(std::string_view desc) {
  // The renderer renders a description holding template syntax and
  // unescapes the result, so such a one is stored escaped as well.
  if (!needsLiteral(desc)) return std::string(desc);
  return literalTemplate(HTMLEscaped(desc));
}

std::string attrString(const GumboNode* el) {
  if (!el || !isElement(el)) return "";
  std::string out;
  const GumboVector& a = el->v.element.attributes;
  for (unsigned i = 0; i < a.length; ++i) {
    const auto* x = static_cast<const GumboAttribute*>(a.data[i]);
    if (!out.empty()) out += ' ';
    switch (x->attr_namespace) {
      case GUMBO_ATTR_NAMESPACE_XLINK: out += "xlink:"; break;
      case GUMBO_ATTR_NAMESPACE_XML: out += "xml:"; break;
      case GUMBO_ATTR_NAMESPACE_XMLNS: out += "xmlns:"; break;
      default: break;
    }
    out += x->name;
    out += "=\"" + HTMLEscaped(x->value) + "\"";
  }
  return out;
}

std::string prettify(std::string_view slug) {
  if (slug.empty()) return "Page";
  std::string s(slug);
  for (char& c : s)
    if (c == '-' || c == '_') c = ' ';
  size_t i = 0;
  const char32_t first = NextCodePoint(s, i);
  std::string head;
  AppendUTF8(head, first);
  return UpperUTF8(head) + s.substr(i);
}

Result<StoredParts> storedParts(GumboNode* html, GumboNode* head, GumboNode* body,
                                const std::unordered_map<const GumboNode*, int64_t>& assetOf,
                                const std::unordered_set<const GumboNode*>& removed,
                                const std::vector<GumboNode*>& headCuts, const std::vector<GumboNode*>& bodyCuts) {
  SerializeEdits ed;
  ed.NoscriptAsMarkup = true;
  for (const GumboNode* n : removed) ed.Removed.insert(n);
  for (const auto& [el, id] : assetOf) {
    const GumboAttribute* a = findAttr(el, isTag(el, GUMBO_TAG_LINK) ? "href" : "src");
    if (a) ed.RawAttr[a] = Format("{{{{ asset_url({}) }}}}", id);
  }
  if (head) mask(head, ed);
  if (body) mask(body, ed);
  StoredParts out;
  auto h = pieces(head, ed, headCuts);
  if (!h) return Fail(h.error());
  auto b = pieces(body, ed, bodyCuts);
  if (!b) return Fail(b.error());
  out.Head = std::move(*h);
  out.Body = std::move(*b);
  // From the unmasked values, escaped only: the renderer writes these
  // without template processing, so nothing in them can run.
  out.HTMLAttrs = attrString(html);
  out.BodyAttrs = attrString(body);
  return out;
}

StoredText joinParts(const StoredParts& parts, size_t dropHead, size_t dropBody) {
  const size_t bodyCuts = parts.Body.size() / 2;
  StoredText out;
  out.Head = joined(parts.Head, dropHead, SIZE_MAX);
  out.HTML = joined(parts.Body, 0, bodyCuts - std::min(dropBody, bodyCuts));
  out.HTMLAttrs = parts.HTMLAttrs;
  out.BodyAttrs = parts.BodyAttrs;
  return out;
}

Result<StoredText> storedText(GumboNode* html, GumboNode* head, GumboNode* body,
                              const std::unordered_map<const GumboNode*, int64_t>& assetOf,
                              const std::unordered_set<const GumboNode*>& removed) {
  auto parts = storedParts(html, head, body, assetOf, removed, {}, {});
  if (!parts) return Fail(parts.error());
  return joinParts(*parts, 0, 0);
}

}  // namespace kr::importer
