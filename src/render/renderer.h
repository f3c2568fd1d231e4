// The page renderer: turns one stored page, with the snippets its templates
// include, into a complete HTML document on top of the template engine.
//
// A Renderer is built once per process with the store and its hooks, and is
// shared by every render; it holds no per-render state. A Request is one
// render job: the caller fills its input fields, RenderPage (or RenderString
// for a single template text) fills the output fields, and the caller reads
// them back afterwards.
//
// Thread-safety: every const member of Renderer may be called from any number
// of threads at once; the hooks must tolerate concurrent calls. A Request
// belongs to one thread at a time.
//
// Errors: template errors carry the template name, line, column and the token
// near the fault; RenderPage prefixes them with the part of the page ("SEO
// title: ", "description: ", "HTML: ", "Head: "); a fault thrown anywhere in
// a render becomes "template panic: <what>". ErrPageNotFound() marks a page
// whose template asked for the website's 404 page; store errors come back
// unchanged. On every error the document is empty.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <span>
#include <vector>

#include "apierr/error.h"
#include "store/records_content.h"
#include "store/records_library.h"
#include "store/store_fwd.h"
#include "tmpl/tmpl.h"
#include "util/context.h"

namespace boost::json {
class value;
}

namespace kr::render {

// Query parameters: name -> values in the order given.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;
// Maps a media storage key to the URL that is written for it.
using URLFunc = std::function<std::string(std::string_view key)>;  // the media service's URLFor

// A site search result as the search hook hands it over: its JSON form (the
// renderer decodes it for templates) and the native result, kept for the
// search statistics of live pages.
struct SearchResult {
  std::string JSON;
  std::any Native;
};

class Request;
class Fetcher;
struct RequestState;

// Owns a request's render bookkeeping (internal/render.h): made with the
// request and copied with it. A moved-from one may only be assigned to or
// destroyed.
class RequestStateBox {
 public:
  RequestStateBox();
  ~RequestStateBox();
  RequestStateBox(const RequestStateBox& o);
  RequestStateBox& operator=(const RequestStateBox& o);
  RequestStateBox(RequestStateBox&&) noexcept;
  RequestStateBox& operator=(RequestStateBox&&) noexcept;
  RequestState& operator*() const { return *p_; }

 private:
  std::unique_ptr<RequestState> p_;
};

// One render job.
class Request {
 public:

  // The caller's context; handed to data, workflow and search calls.
  Context Ctx = Context::Background();
  // The page rendered; RenderPage replaces it by a copy holding the
  // evaluated SEO title and description.
  store::Page Page;
  std::vector<std::string> Rest;  // path segments below a catch-all page
  // The page's website root as the caller has already read it (at least
  // its outline, as of this request); the render reads it itself when this
  // is empty or another page's.
  std::shared_ptr<const store::Page> Root;
  std::string Path;               // the requested URL path
  // "scheme://host" under which the request addresses its website, decided
  // once by the caller; every absolute address of the document uses it. ""
  // when unknown: the website's first domain over https, else none.
  std::string Base;
  QueryValues Query;
  bool Preview = false;  // editor preview: drafts, marks, inline assets, signed media
  std::map<int64_t, std::string> AssetOverrides;  // unsaved asset contents, preview only
  bool Drafts = false;                            // drafts visible without editor marks
  // When present (also when empty) it replaces the page's own asset links.
  std::optional<std::vector<store::PageAsset>> OwnAssets;
  // An unsaved entry that stands in for the stored one in its collection.
  std::optional<store::Item> ItemOverride;

  // Output.
  bool NotFound = false;              // a template called not_found()
  bool NoCache = false;               // the page must not be cached
  std::chrono::seconds CacheFor{0};   // longest cache time asked for; 0 = no limit
  std::vector<SearchResult> Searches;  // search() results of live renders

  // Lowers CacheFor to d when it is unset or longer: the shortest limit wins.
  void limitCache(std::chrono::seconds d);
  // Snippets the page's HTML and Head really executed, in order of first use.
  const std::vector<std::string>& UsedSnippets() const;
  // What the render read, as tags of render/reads.h: a write that touches
  // none of them leaves its document as it is.
  const std::set<std::string, std::less<>>& Reads() const;

 private:
  friend struct RequestPrivate;
  RequestStateBox p_;
};

class Renderer {
 public:
  struct Options {
    // Runs the workflow whose HTTP input serves `path`; memo allows a
    // recently remembered answer. Its answer may be shared with other
    // renders: the renderer never changes it. Absent: "workflow(): not available".
    std::function<Result<tmpl::Value>(const Context& ctx, std::string_view path,
                                      const std::map<std::string, std::string>& args, bool memo)>
        Workflow;
    // Signed URL of a private media object: (the file's own key, the key
    // linked). Absent: public URLs.
    std::function<std::string(std::string_view filePath, std::string_view urlPath)> SignMedia;
    // Base URL of the form service without a trailing "/", "" when none.
    std::function<std::string()> FormsURL;
    // A site search for the template function search(). Absent: "search(): not available".
    std::function<Result<SearchResult>(const Request& req, const QueryValues& fixed)> Search;
    // The clock of `today` and `now` (Unix seconds); the wall clock when empty.
    std::function<int64_t()> Now;
    // Bounds of every template set.
    tmpl::Limits Limits;
    // Bytes of parsed templates kept across renders (reused while their
    // texts are unchanged); 0 parses every text on every render. Absent: 32 MiB.
    std::optional<size_t> TemplateCacheBytes;
    // The remote data sources' fetcher with its answer cache. Absent: one
    // over the guarded outbound client with the environment's settings.
    std::shared_ptr<render::Fetcher> Fetcher;
  };

  // Registers the renderer's tags and filters with the template engine on
  // first construction (before any render).
  Renderer(store::Store& st, Options opts = {});

  // Renders one template text (a page's HTML or Head, an SEO title, a
  // description) against the request's page.
  Result<std::string> RenderString(Request& req, std::string_view source) const;
  // The complete HTML document of the request's page.
  Result<std::string> RenderPage(Request& req) const;

  // The favicon file of a website; nothing for id 0, a website without one
  // and on any read failure.
  std::optional<store::File> SiteFavicon(int64_t siteID) const;
  // The URL function for one file: signed URLs for a private file in a
  // preview or drafts render when the SignMedia hook is set, else "/media/" + key.
  URLFunc MediaURL(const Request* req, const store::File& f) const;

  store::Store& Store() const { return st_; }
  const Options& options() const { return opts_; }
  int64_t Now() const;
  // The fetcher of remote data sources (never null); its cache is emptied
  // with Invalidate after a source changes.
  render::Fetcher& Fetcher() const { return *opts_.Fetcher; }

 private:
  store::Store& st_;
  Options opts_;
  std::shared_ptr<tmpl::ParseCache> templates_;
};

// The error of a page whose template called not_found(); compare with Is().
const Error& ErrPageNotFound();

// "/_assets/<kind>/<id>.<kind>?v=<updated_at>": changes with every edit.
std::string AssetURL(const store::Asset& a);
// Every "</" + tag (any letter case) becomes "<\/" + the tag as written, so
// inline code cannot close its element; tag is "script" or "style".
std::string EscapeInline(std::string_view code, std::string_view tag);
// Whether a script uses module syntax (static import or export, import.meta).
bool IsModuleJS(std::string_view code);
// ` type="module"` for module code, else "".
std::string moduleAttr(std::string_view code);

// Whether the text holds template syntax ("{{", "{%" or "{#").
bool NeedsVerbatim(std::string_view text);
// The text wrapped so that templates show it literally (unchanged when it
// holds no template syntax).
std::string Verbatim(std::string_view text);

// Picture markup of an image file: a WebP <source> for JPEG and PNG, an <img>
// with srcset and sizes when the file has variants, lazy loading.
std::string ImageTag(const store::File& f, std::string_view sizes, std::string_view cls, const URLFunc& urlFor);

using store::kDefaultLang;

// The name of a language in that language ("de" -> "Deutsch", "pt_BR" ->
// "Português (BR)"); the code as given when it is unknown or invalid.
std::string LanguageName(std::string_view code);
// The names of the functions every page template may call, sorted.
std::span<const std::string_view> TemplateFunctions();

// Decoded JSON numbers as templates want them: whole floats below 2^53 become
// integers, other floats stay floats. Returns a new tree; the given one is
// never changed, so a value shared with other threads may be passed.
tmpl::Value Normalize(const tmpl::Value& v);

// A JSON value as templates see it (null as nil, arrays as lists, objects as
// maps); hooks that answer JSON (workflow calls) hand their data over so.
tmpl::Value ValueFromJSON(const boost::json::value& j);

// The small standalone HTML page of built-in error answers (previews, the
// public front door, exports).
std::string ErrorPage(std::string_view title, std::string_view message);

}  // namespace kr::render
