// Page assembly: the SEO title and description, the HTML and Head renders,
// asset tags, and the head tags a page needs where its own templates do not
// already carry them; a fragment is wrapped in a generated document, a full
// document gets insertions before its </head> and its last </body>.
#include <pthread.h>
#include <re2/re2.h>

#include <algorithm>

#include "render/internal/render.h"
#include "store/assets.h"
#include "store/collections.h"
#include "store/files.h"
#include "store/pages.h"
#include "store/snippets.h"
#include "util/format.h"
#include "util/log.h"
#include "util/strings.h"

namespace kr::render {

namespace {

const Error kErrPageNotFound = Error::Plain("not found");

bool hasLangAttr(std::string_view attrs) {
  static const RE2 re(R"re((?i)(?:^|\s)lang\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))re");
  return RE2::PartialMatch(re2::StringPiece(attrs.data(), attrs.size()), re);
}

}  // namespace

std::unique_ptr<re2::RE2> FoldedRE2(std::string_view pattern) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_case_sensitive(false);
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
}

bool AnyMatch(const DocText& text, const re2::RE2& re) {
  return std::any_of(text.begin(), text.end(), [&](std::string_view t) {
    return RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), re);
  });
}

Result<void> prepareMeta(const Renderer& r, Request& req) {
  // The sources are kept aside, not the page: a copy of it copies its HTML.
  const std::string metaTitle = req.Page.MetaTitle, description = req.Page.Description;
  std::string title = req.Page.Title;
  if (!TrimSpace(metaTitle).empty()) {
    auto t = r.RenderString(req, metaTitle);
    if (!t) return Fail(t.error().Wrap("SEO title"));
    // The engine escaped the output and the document writer escapes again.
    title = unescapeHTML(TrimSpace(*t));
  }
  if (NeedsVerbatim(description)) {
    auto d = r.RenderString(req, description);
    if (!d) return Fail(d.error().Wrap("description"));
    req.Page.Description = unescapeHTML(TrimSpace(*d));
  }
  req.Page.MetaTitle = title;
  return {};
}

namespace {

std::string robotsMeta(const store::Page& p) {
  std::string words;
  if (p.NoIndex) words = "noindex";
  if (p.NoFollow) words += words.empty() ? "nofollow" : ", nofollow";
  if (words.empty()) return "";
  return "<meta name=\"robots\" content=\"" + words + "\">\n";
}

std::string faviconTags(const Renderer& r, Request& req) {
  const auto& f = siteFavicon(r, req);
  if (!f) return "";
  std::string url = HTMLEscaped(r.MediaURL(&req, *f)(f->Path));
  std::string out = "<link rel=\"icon\" href=\"" + url + "\" type=\"" + HTMLEscaped(f->Mime) + "\">\n";
  if ((f->Mime == "image/png" || f->Mime == "image/jpeg") && f->Width >= 120) {
    out += "<link rel=\"apple-touch-icon\" href=\"" + url + "\">\n";
  }
  return out;
}

// Calls f(i) for every "=" of the text, whose attribute name ends before i,
// until f returns true. Documents are long and "p", "n" and "r" are
// everywhere in them, so this is faster than searching for the
// attribute names one letter at a time.
template <class F>
bool eachEquals(std::string_view text, F f) {
  for (size_t i = text.find('='); i != std::string_view::npos; i = text.find('=', i + 1)) {
    if (f(i)) return true;
  }
  return false;
}

// The tag names (in lower case) the page writes itself: each property= or
// name= directly followed by a quoted name, in one pass over each text.
std::set<std::string, std::less<>> presentTags(const DocText& doc) {
  std::set<std::string, std::less<>> names;
  for (std::string_view text : doc) {
    eachEquals(text, [&](size_t eq) {
      std::string_view before = text.substr(0, eq);
      if (!EndsWithFoldASCII(before, "property") && !EndsWithFoldASCII(before, "name")) return false;
      size_t q = eq + 1;
      if (q >= text.size() || (text[q] != '"' && text[q] != '\'')) return false;
      size_t end = text.find(text[q], q + 1);
      if (end != std::string_view::npos) names.emplace(LowerASCII(text.substr(q + 1, end - q - 1)));
      return false;
    });
  }
  return names;
}

// The nearest Open Graph image of the page and its ancestors (50 pages at most).
std::optional<store::File> ogImage(const Renderer& r, Request& req) {
  // The page and its root are not copied: they are most of the page's bytes.
  const store::Page* cur = &req.Page;
  store::Page parent;
  for (int seen = 0; seen < 50; ++seen) {
    if (cur->OGImageFileID != 0) {
      noteRead(req, reads::File(cur->OGImageFileID));
      if (auto f = store::GetFile(r.Store(), cur->OGImageFileID)) return *f;
    }
    if (!cur->ParentID) return std::nullopt;
    if (*cur->ParentID == req.Page.RootID) {
      cur = siteRoot(r, req);
      if (cur == nullptr) return std::nullopt;
      continue;
    }
    noteRead(req, reads::Page(*cur->ParentID));
    auto up = store::GetPageOutline(r.Store(), *cur->ParentID);
    if (!up) return std::nullopt;
    parent = std::move(*up);
    cur = &parent;
  }
  return std::nullopt;
}

std::string ogTags(const Renderer& r, Request& req, const DocText& text) {
  const store::Page& page = req.Page;
  // The caller decided the request's base once (its sitemap and feeds use
  // it too); only a render without one falls back to the first domain.
  std::string siteTitle, base = req.Base;
  if (const auto& root = siteRoot(r, req)) {
    siteTitle = root->Title;
    if (base.empty() && !root->Domains.empty()) {
      base = "https://" + root->Domains.substr(0, root->Domains.find('\n'));
    }
  } else if (!page.ParentID) {
    siteTitle = page.Title;
  }
  if (base.ends_with('/')) base.pop_back();

  std::string out;
  const auto present = presentTags(text);
  auto tag = [&](std::string_view attr, std::string_view name, std::string_view content) {
    if (present.contains(name)) return;
    out += Format("<meta {}=\"{}\" content=\"{}\">\n", attr, name, HTMLEscaped(content));
  };
  tag("property", "og:type", "website");
  if (!page.MetaTitle.empty()) tag("property", "og:title", page.MetaTitle);
  if (!page.Description.empty()) tag("property", "og:description", page.Description);
  if (!siteTitle.empty() && siteTitle != page.MetaTitle) tag("property", "og:site_name", siteTitle);
  if (!base.empty()) tag("property", "og:url", base + (req.Path.empty() ? page.Path : req.Path));
  std::string card = "summary";
  if (present.contains("og:image")) {
    card = "summary_large_image";
  } else if (!base.empty()) {
    if (auto f = ogImage(r, req)) {
      tag("property", "og:image", base + r.MediaURL(&req, *f)(f->Path));
      if (f->Width > 0 && f->Height > 0) {
        tag("property", "og:image:width", Format("{}", f->Width));
        tag("property", "og:image:height", Format("{}", f->Height));
      }
      if (!f->Alt.empty()) tag("property", "og:image:alt", f->Alt);
      card = "summary_large_image";
    }
  }
  tag("name", "twitter:card", card);
  return out;
}

std::string feedLinks(const Renderer& r, Request& req, const DocText& text) {
  const store::Page& page = req.Page;
  if (page.ID == 0) return "";
  noteRead(req, reads::kCollectionList);
  auto cols = store::ListCollections(r.Store());
  if (!cols) return "";
  auto feeds = [&](const store::Collection& c) { return c.Feed && c.Feed->Enabled && c.DetailPageID == page.ID; };
  // The document is searched for feed links of its own only when it has feeds.
  if (std::none_of(cols->begin(), cols->end(), feeds)) return "";
  static const auto own = FoldedRE2(R"re(<link\b[^>]*\btype\s*=\s*["']?application/rss\+xml)re");
  if (AnyMatch(text, *own)) return "";
  std::string out;
  std::optional<std::string> rootTitle;
  for (const auto& c : *cols) {
    if (!feeds(c)) continue;
    if (!rootTitle) {
      const auto& root = siteRoot(r, req);
      rootTitle = root ? root->Title : "";
    }
    std::string path = page.Path;
    if (path.ends_with('/')) path.pop_back();
    out += Format("<link rel=\"alternate\" type=\"application/rss+xml\" title=\"{}\" href=\"{}\">\n",
                  HTMLEscaped(store::FeedTitle(c, *rootTitle)), HTMLEscaped(path + "/feed.xml"));
  }
  return out;
}

// Whether the text has rel="icon" or rel="shortcut icon" in any case, in
// one pass.
bool hasIconLink(std::string_view text) {
  return eachEquals(text, [&](size_t eq) {
    std::string_view rest = text.substr(eq + 1);
    return EndsWithFoldASCII(text.substr(0, eq), "rel") &&
           (StartsWithFoldASCII(rest, "\"icon\"") || StartsWithFoldASCII(rest, "\"shortcut icon\""));
  });
}

// The page's own row, its website root's and what it inherits from its
// ancestors (its path, language and asset links).
void noteOwnRows(Request& req) {
  noteRead(req, reads::kPaths);
  if (req.Page.ID != 0) noteRead(req, reads::Page(req.Page.ID));
  if (req.Page.RootID != 0) noteRead(req, reads::Page(req.Page.RootID));
}

Result<std::string> renderPage(const Renderer& r, Request& req) {
  auto& priv = RequestPrivate::of(req);
  noteOwnRows(req);
  if (auto m = prepareMeta(r, req); !m) return Fail(m.error());
  const store::Page& page = req.Page;

  priv.trackSnippets = true;
  std::string html, head;
  if (auto h = r.RenderString(req, page.HTML)) {
    html = std::move(*h);
  } else if (!req.NotFound) {
    priv.trackSnippets = false;
    return Fail(h.error().Wrap("HTML"));
  }
  if (auto h = r.RenderString(req, page.Head)) {
    head = std::move(*h);
  } else if (!req.NotFound) {
    priv.trackSnippets = false;
    return Fail(h.error().Wrap("Head"));
  }
  priv.trackSnippets = false;
  if (req.NotFound) return Fail(kErrPageNotFound);

  noteRead(req, reads::kAssets);
  auto assets = store::EffectiveAssets(r.Store(), page.ID, req.OwnAssets);
  if (!assets) return Fail(assets.error());
  if (!priv.usedSnippets.empty()) {
    auto more = store::SnippetsAssets(r.Store(), priv.usedSnippets);
    if (!more) return Fail(more.error());
    std::set<int64_t> have;
    for (const auto& a : *assets) have.insert(a.ID);
    for (auto& a : *more) {
      if (have.insert(a.ID).second) assets->push_back(std::move(a));
    }
  }
  std::string styles, scripts;
  for (const auto& a : *assets) {
    if (req.Preview) {
      auto o = req.AssetOverrides.find(a.ID);
      const std::string& content = o != req.AssetOverrides.end() ? o->second : a.Content;
      if (a.Kind == "css") {
        styles += Format("<style data-asset=\"{}\">\n{}\n</style>\n", a.ID, EscapeInline(content, "style"));
      } else {
        scripts += Format("<script{} data-asset=\"{}\">\n{}\n</script>\n", moduleAttr(content), a.ID,
                          EscapeInline(content, "script"));
      }
    } else if (a.Kind == "css") {
      styles += "<link rel=\"stylesheet\" href=\"" + AssetURL(a) + "\">\n";
    } else {
      scripts += Format("<script{} src=\"{}\"></script>\n", moduleAttr(a.Content), AssetURL(a));
    }
  }
  std::string favicon = faviconTags(r, req);

  // The document, HTML then Head, that the head tags look into.
  const DocText text{html, head};
  std::string extras = ogTags(r, req, text) + hreflangTags(r, req, text) + feedLinks(r, req, text);
  std::string robots = robotsMeta(page);

  if (FindFoldASCII(html, "<html") == std::string::npos) {
    std::string attrs(TrimSpace(page.HTMLAttrs));
    if (!hasLangAttr(attrs)) {
      attrs = std::string(TrimSpace("lang=\"" + HTMLEscaped(pageLang(r, page)) + "\" " + attrs));
    }
    std::string doc;
    doc.reserve(html.size() + head.size() + extras.size() + styles.size() + scripts.size() + 512);
    doc += "<!doctype html>\n<html " + attrs + ">\n<head>\n<meta charset=\"utf-8\">\n";
    doc += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    doc += "<title>" + HTMLEscaped(page.MetaTitle) + "</title>\n";
    if (!page.Description.empty()) doc += "<meta name=\"description\" content=\"" + HTMLEscaped(page.Description) + "\">\n";
    doc += extras;
    doc += robots;
    doc += favicon;
    doc += styles;
    doc += head;
    std::string_view body = TrimSpace(page.BodyAttrs);
    doc += body.empty() ? std::string("\n</head>\n<body>\n") : "\n</head>\n<body " + std::string(body) + ">\n";
    doc += html;
    doc += '\n';
    doc += scripts;
    doc += "</body>\n</html>\n";
    return doc;
  }

  if (hasIconLink(html)) favicon.clear();
  size_t bodyAt = RFindFoldASCII(html, "</body>");
  size_t headAt = FindFoldASCII(html, "</head>");
  std::string doc = std::move(html);
  if (size_t at = headAt; at != std::string::npos) {
    std::string ins = extras + robots + favicon + styles + head;
    doc.insert(at, ins);
    if (bodyAt != std::string::npos && bodyAt > at) bodyAt += ins.size();
  }
  if (bodyAt != std::string::npos) {
    doc.insert(bodyAt, scripts);
  } else {
    doc += scripts;
  }
  return doc;
}

}  // namespace

const Error& ErrPageNotFound() { return kErrPageNotFound; }

const store::Page* siteRoot(const Renderer& r, Request& req) {
  auto& priv = RequestPrivate::of(req);
  if (!priv.rootRead || priv.rootID != req.Page.RootID) {
    priv.rootRead = true;
    priv.rootID = req.Page.RootID;
    priv.favicon.reset();
    priv.root.reset();
    if (req.Page.RootID != 0) {
      noteRead(req, reads::Page(req.Page.RootID));
      if (req.Root && req.Root->ID == req.Page.RootID) {
        priv.root = req.Root;
      } else if (auto root = store::GetPageOutline(r.Store(), req.Page.RootID)) {
        priv.root = std::make_shared<const store::Page>(std::move(*root));
      }
    }
  }
  return priv.root.get();
}

const std::optional<store::File>& siteFavicon(const Renderer& r, Request& req) {
  const store::Page* root = siteRoot(r, req);
  auto& priv = RequestPrivate::of(req);
  if (!priv.favicon) {
    priv.favicon.emplace();
    if (root && root->FaviconFileID != 0) {
      noteRead(req, reads::File(root->FaviconFileID));
      if (auto f = store::GetFile(r.Store(), root->FaviconFileID)) *priv.favicon = std::move(*f);
    }
  }
  return *priv.favicon;
}

namespace {

// Nested block lists and components recurse deeply; a render whose thread
// has less stack than this runs on a thread of its own with this much.
constexpr size_t kRenderStack = 8u << 20;

size_t currentStack() {
  // A thread's stack never changes size, and for the main thread the query
  // reads /proc/self/maps: ask once per thread.
  thread_local const size_t size = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return size_t{0};
    size_t n = 0;
    pthread_attr_getstacksize(&attr, &n);
    pthread_attr_destroy(&attr);
    return n;
  }();
  return size;
}

struct StackJob {
  const Renderer* r;
  Request* req;
  std::optional<Result<std::string>> out;
};

void* runStackJob(void* p) {
  auto* job = static_cast<StackJob*>(p);
  job->out = renderPage(*job->r, *job->req);
  return nullptr;
}

Result<std::string> renderOnStack(const Renderer& r, Request& req) {
  if (currentStack() >= kRenderStack) return renderPage(r, req);
  StackJob job{&r, &req, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kRenderStack);
  pthread_t t;
  int rc = pthread_create(&t, &attr, runStackJob, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Fail(Error::Plain(Format("render: no thread for the render: error {}", rc)));
  pthread_join(t, nullptr);
  return std::move(*job.out);
}

}  // namespace

// Field marks are applied once, to the finished document of a preview that
// recorded any.
Result<std::string> Renderer::RenderPage(Request& req) const {
  auto doc = renderOnStack(*this, req);
  if (doc && !fieldMarks(req).empty()) *doc = applyFieldMarks(*doc, fieldMarks(req));
  return doc;
}


std::optional<store::File> Renderer::SiteFavicon(int64_t siteID) const {
  if (siteID == 0) return std::nullopt;
  auto root = store::GetPageOutline(st_, siteID);
  if (!root || root->FaviconFileID == 0) return std::nullopt;
  auto f = store::GetFile(st_, root->FaviconFileID);
  if (!f) return std::nullopt;
  return *f;
}

std::string AssetURL(const store::Asset& a) {
  return Format("/_assets/{}/{}.{}?v={}", a.Kind, a.ID, a.Kind, a.UpdatedAt);
}

std::string EscapeInline(std::string_view code, std::string_view tag) {
  std::string out;
  out.reserve(code.size());
  size_t i = 0;
  while (i < code.size()) {
    if (code[i] == '<' && i + 2 + tag.size() <= code.size() && code[i + 1] == '/' &&
        EqualFoldASCII(code.substr(i + 2, tag.size()), tag)) {
      out += "<\\/";
      out.append(code.substr(i + 2, tag.size()));
      i += 2 + tag.size();
      continue;
    }
    out += code[i++];
  }
  return out;
}

tmpl::Value problem(const Request& req, std::string_view area, std::string_view msg) {
  if (!req.Preview) {
    log::Printf("{}: {} (page {})", area, msg, req.Path);
    return tmpl::Value::Safe("");
  }
  return tmpl::Value::Safe(
      "<div class=\"kr-block-problem\" style=\"border:2px dashed #dc2626;border-radius:6px;padding:.5rem .8rem;"
      "margin:.5rem 0;color:#b91c1c;background:#fef2f2;font:14px/1.4 system-ui,sans-serif\">" +
      HTMLEscaped(msg) + "</div>");
}

tmpl::Value embedForms(const Renderer& r, Request& req, std::string_view key, std::string_view attr,
                       std::string_view kind) {
  std::string base = r.options().FormsURL ? r.options().FormsURL() : "";
  if (key.empty()) return problem(req, "korvaneforms", Format("KorvaneForms: no {} selected", kind));
  static const RE2 keyRe(R"(^[a-z0-9]+(-[a-z0-9]+)*$)");
  if (key.size() > 60 || !RE2::FullMatch(re2::StringPiece(key.data(), key.size()), keyRe)) {
    return problem(req, "korvaneforms", Format("KorvaneForms: invalid {} key “{}”", kind, key));
  }
  if (base.empty()) {
    return problem(req, "korvaneforms", "KorvaneForms: no connection – set it up under Settings → KorvaneForms");
  }
  std::string out = Format("<div {}=\"{}\"></div>", attr, HTMLEscaped(key));
  auto& priv = RequestPrivate::of(req);
  if (!priv.formsScript) {
    priv.formsScript = true;
    out += "<script src=\"" + HTMLEscaped(base) + "/embed.js\" async></script>";
  }
  return tmpl::Value::Safe(std::move(out));
}

}  // namespace kr::render
