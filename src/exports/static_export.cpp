// The static export: crawl, report, .htaccess and the streamed ZIP.
#include "exports/static_export.h"
#include "exports/errors.h"
#include "render/static_render.h"
#include "delivery/error_pages.h"

#include "delivery/asset_delivery.h"
#include "delivery/feeds.h"
#include "delivery/front_door.h"
#include "delivery/sitemap_sources.h"
#include "delivery/sitemaps.h"


#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <deque>
#include <set>

#include "access/media_sign.h"
#include "apierr/not_built.h"
#include "htmltok/htmltok.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "media/media.h"
#include "api/csv_download.h"
#include "delivery/front_door.h"
#include "api/errors.h"
#include "storage/storage.h"
#include "store/assets.h"
#include "store/errors.h"
#include "store/pages.h"
#include "store/redirects.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"
#include "util/url.h"
#include "util/zip.h"

namespace kr::exports {

// Turns one website into a set of plain files and streams them as a ZIP. The handler picks the
// site and the base URL. buildStatic then crawls from the page list and the catch-all paths,
// following links between pages, and gathers a report, the generated files and the media keys.
// Rendered HTML goes to a PageSpool on disk as it is made, and the texts are scanned for media
// references on the way. writeStaticZip comes last, reading the spool and the media storage piece
// by piece. Render errors must be known before it starts, because the 200 status is sent first.
std::unique_ptr<StaticAPI> StaticAPI::New(api::FamilyContext& c) {
  Seams seams;
  delivery::SitemapDeps lists{c.Store, c.Renderer, c.Objects.Need<delivery::SitemapSources>()};
  // Copies lists into the closure: the local ends with New, while the hook lives on in the
  // StaticAPI.
  seams.CatchAllPaths = [lists](const Context& ctx, const store::Page& page) -> Result<std::vector<std::string>> {
    auto paths = delivery::catchAllPaths(ctx, lists, page);
    if (!paths) return Fail(paths.error());
    std::vector<std::string> out;
    for (auto& p : *paths) out.push_back(std::move(p.Path));
    return out;
  };
  seams.RobotsTxt = [](const Context&, const store::Page& site, std::string_view base) -> Result<std::string> {
    return delivery::robotsTxt(&site, base);
  };
  seams.SitemapFiles = [lists](const Context& ctx, const store::Page& site, std::string_view base) {
    return delivery::sitemapFiles(ctx, lists, site, base);
  };
  // Holds the store by reference, so the store must outlive the StaticAPI that keeps this hook.
  seams.FeedFiles = [&st = c.Store](const Context& ctx, const store::Page& site,
                                    std::string_view base) -> Result<std::vector<api::StaticFile>> {
    return delivery::feedFiles(ctx, st, site, base);
  };
  Deps d{c.Store, c.Renderer, c.Objects.Need<delivery::FrontDoor>(), c.Objects.Need<delivery::AssetDelivery>(),
         c.Media, c.Private, std::move(seams)};
  d.SpoolDir = c.Options.DataDir;
  return std::make_unique<StaticAPI>(std::move(d));
}

std::span<const api::Route<StaticAPI>> StaticAPI::Routes() {
  using R = api::Route<StaticAPI>;
  // Static storage is needed here, since the returned span only points at the table.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/sites/{id}/static", api::Access::Read, "staticExportHandler",
                 &StaticAPI::staticExportHandler),
  };
  return table;
}

namespace {

// A relative slash path in clean form: no empty, "." or ".." segment.
bool cleanRelative(std::string_view p) {
  if (p.empty()) return false;
  size_t start = 0;
  // The bound is <= so that a trailing slash is seen as an empty last segment: for "a/" the loop
  // runs once more with start 2, finds "" and rejects the path.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// "/" for an empty path, one trailing slash dropped from a longer one.
std::string normalPath(std::string_view p) {
  if (p.empty()) return "/";
  // Makes "/blog/" and "/blog" one path, so the crawl's seen set treats them as the same page. The
  // size test keeps the root "/" whole.
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// Every "/media/<reference>" in the text, the reference as written.
std::vector<std::string_view> mediaRefs(std::string_view text) {
  // The characters that end a reference in HTML or CSS. In url(/media/a/b.webp?v=1) the "?" stops
  // the scan and the result is "a/b.webp"; the comma parts srcset candidates.
  static constexpr std::string_view kStop = "\"'() \t\n\r\f\v,?#<>\\";
  // The views point into text and hold only as long as it does; a caller that keeps them must
  // copy.
  std::vector<std::string_view> out;
  size_t at = 0;
  while ((at = text.find("/media/", at)) != std::string_view::npos) {
    size_t start = at + 7;
    size_t end = start;
    while (end < text.size() && kStop.find(text[end]) == std::string_view::npos) ++end;
    if (end > start) out.push_back(text.substr(start, end - start));
    at = end > start ? end : start;
  }
  return out;
}

// Lets a literal path stand inside a regular expression: "/old.html" becomes "/old\.html", so the
// dot matches only a dot.
std::string regexQuote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Works left to right and does not search the inserted text again, so a replacement may contain
// the searched string, as in "$" to "\$". from must not be empty, or the position would not
// advance.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t hit = s.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(s.substr(at));
  return out;
}

void writeStrings(JSONWriter& j, const std::vector<std::string>& v) {
  j.BeginArray();
  for (const auto& s : v) j.String(s);
  j.EndArray();
}

void writeStringMap(JSONWriter& j, const std::map<std::string, std::string>& m) {
  j.BeginObject();
  for (const auto& [k, v] : m) j.Key(k).String(v);
  j.EndObject();
}

}  // namespace

// Gives the archive entry name for a page path, or "" when the path cannot be one. "/" gives
// "index.html", "/blog/" gives "blog/index.html", "/feed.xml" stays "feed.xml", and "/a/../b"
// gives "". The character set is passed with its length of 9 so that the NUL at its end counts.
std::string staticPath(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "index.html";
  // A NUL would cut the entry's name short inside the archive.
  if (p.find_first_of(std::string_view("\\:*?\"<>|\0", 9)) != std::string_view::npos) return "";
  if (!cleanRelative(p)) return "";
  // Only the last segment decides between file and directory: "v1.2/intro" becomes
  // "v1.2/intro/index.html", although its first segment has a dot.
  std::string_view last = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
  if (last.find('.') != std::string_view::npos) return std::string(p);
  return std::string(p) + "/index.html";
}

// Tells which paths the crawl leaves alone. A prefix ending in a slash also matches its bare form,
// so "/media" is skipped but "/mediathek" is not. The others match as plain prefixes, so
// "/sitemap.xml.gz" is skipped too.
bool StaticSkipped(std::string_view path) {
  static constexpr std::string_view kPrefixes[] = {"/media/",       "/_assets/", "/api/",
                                                   "/cms-admin",    "/sitemap.xml", "/healthz"};
  for (std::string_view p : kPrefixes) {
    if (path.starts_with(p)) return true;
    if (p.ends_with('/') && path == p.substr(0, p.size() - 1)) return true;
  }
  return false;
}

std::vector<std::string> pageLinks(std::string_view html, std::string_view pagePath) {
  std::vector<std::string> out;
  boost::urls::url base;
  base.set_scheme("http");
  base.set_host_name("site");
  base.set_path(pagePath.empty() ? "/" : pagePath);
  htmltok::Tokenizer tz(html);
  for (auto t = tz.Next(); t.kind != htmltok::Kind::EndOfInput; t = tz.Next()) {
    if (t.kind != htmltok::Kind::StartTag && t.kind != htmltok::Kind::SelfClosingTag) continue;
    if (t.name != "a" && t.name != "area") continue;
    for (const auto& a : htmltok::Attributes(t.raw)) {
      if (a.name != "href") continue;
      auto ref = boost::urls::parse_uri_reference(TrimSpace(a.value));
      if (!ref) continue;
      boost::urls::url dest;
      if (!boost::urls::resolve(base, *ref, dest)) continue;
      if (dest.scheme() != "http" || !dest.has_authority() || dest.encoded_host() != "site" || dest.has_port() ||
          dest.has_userinfo()) {
        continue;
      }
      // The resolver keeps ".." segments that climb above the root; a
      // browser drops them.
      std::string path = dest.path();
      if (path.find("/.") != std::string::npos) path = http::CleanPath(path);
      out.push_back(std::move(path));
    }
  }
  return out;
}

std::string staticBase(std::string_view param, const store::Page& site) {
  std::string text(TrimSpace(param));
  if (text.empty()) {
    auto domains = site.DomainList();
    return domains.empty() ? "" : "https://" + domains.front();
  }
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = boost::urls::parse_uri(text);
  if (!u || u->encoded_host().empty()) return "";
  std::string scheme = LowerASCII(u->scheme());
  if (scheme != "http" && scheme != "https") return "";
  return scheme + "://" + std::string(u->encoded_host_and_port());
}

Result<std::string> staticHtaccess(store::Store& st, const store::Page& site) {
  std::string out =
      "# Generated by KorvaneCMS (static export)\n"
      "ErrorDocument 404 /404.html\n"
      "Options -Indexes\n";
  auto list = store::ListRedirects(st, site.ID);
  if (!list) return Fail(list.error());
  if (list->empty()) return out;
  // Orders the rules by source, so the file does not depend on the order in which the store lists
  // them.
  std::sort(list->begin(), list->end(), [](const store::Redirect& a, const store::Redirect& b) {
    return a.Source < b.Source;
  });
  out += "\n# Weiterleitungen\n";
  for (const auto& r : *list) {
    // Quotes for the regex first and then for the double-quoted Apache argument. The source
    // "/old.html" ends up as "(?i)^/old\.html/?$", which ignores case and accepts one trailing
    // slash.
    std::string pattern = replaceAll("(?i)^" + regexQuote(r.Source) + "/?$", "\"", "\\\"");
    // In a RedirectMatch target "$1" refers to a regex group, so a literal dollar is escaped:
    // "/a?p=$5" is written as "/a?p=\$5".
    std::string target = replaceAll(replaceAll(r.Target, "$", "\\$"), "\"", "\\\"");
    out += "RedirectMatch " + std::to_string(r.Status) + " \"" + pattern + "\" \"" + target + "\"\n";
  }
  return out;
}

// Returns a complete JSON object, which the handler inserts raw: as the whole answer of a dry run,
// or under "report" when pages failed.
std::string StaticReportJSON(const StaticReport& r) {
  JSONWriter j;
  j.BeginObject();
  j.Key("pages");
  writeStrings(j, r.Pages);
  j.Key("errors");
  writeStringMap(j, r.Errors);
  j.Key("broken_links");
  writeStringMap(j, r.BrokenLinks);
  j.Key("media_files").Int(r.MediaFiles);
  j.Key("media_bytes").Int(r.MediaBytes);
  j.Key("missing_media");
  writeStrings(j, r.MissingMedia);
  j.Key("asset_files").Int(r.AssetFiles);
  j.Key("private_media").Int(r.PrivateMedia);
  j.Key("base").String(r.Base);
  j.Key("too_many").Bool(r.TooMany);
  j.EndObject();
  return j.Take();
}

Result<PageSpool> PageSpool::Open(const std::string& dir) {
  auto file = SpoolFile::Open(dir, "pages");
  if (!file) return Fail(file.error());
  PageSpool sp;
  sp.file_ = std::move(*file);
  return sp;
}

// Appends the page and remembers its name, offset and size. The start is taken before the write,
// and a failed write adds no entry, so the index lists only pages that were appended in full.
Result<void> PageSpool::Add(std::string name, std::string_view bytes) {
  const int64_t start = file_.End();
  if (auto ok = file_.Append(bytes); !ok) return ok;
  pages_.push_back({std::move(name), start, file_.End() - start});
  return Ok();
}

// Hands page i to out in pieces of up to 64 KiB. i must be below Count(), as it is not checked.
Result<void> PageSpool::Read(size_t i, const std::function<Result<void>(const char*, size_t)>& out) const {
  return file_.Copy(pages_[i].Off, pages_[i].Size, size_t(64) << 10, out);
}

// Looks up the path that OriginalPath gives for the key, not the key itself, so a key that maps to
// a private original counts as private as well.
bool StaticAPI::isPrivate(std::string_view key) const {
  return d_.Private.Original(media::Media::OriginalPath(key)).has_value();
}

// Gathers what the ZIP needs, or only the report when keepPages is false. A failing store, spool
// or hook for generated files ends the export. A page that cannot be rendered is noted in Errors
// and the crawl goes on, so one run shows the failures together.
Result<StaticExport> StaticAPI::buildStatic(const Context& ctx, const store::Page& site, std::string_view base,
                                            bool allMedia, bool keepPages) {
  StaticExport ex;
  StaticReport& rep = ex.Report;
  rep.Base = std::string(base);
  auto pages = store::ListPageOutlines(d_.Store);
  if (!pages) return Fail(pages.error());
  if (keepPages) {
    auto spool = PageSpool::Open(d_.SpoolDir);
    if (!spool) return Fail(spool.error());
    ex.Pages = std::move(*spool);
  }
  // The distinct media references of everything written, gathered as each
  // text is made: the texts themselves are not kept.
  std::set<std::string, std::less<>> refs;
  auto scan = [&](std::string_view text) {
    // The lookup works on the view, so a string is built only for a reference not met before.
    for (std::string_view ref : mediaRefs(text))
      if (!refs.contains(ref)) refs.emplace(ref);
  };

  struct Entry {
    std::string Path, From;
  };
  std::deque<Entry> queue;
  std::set<std::string, std::less<>> seen;
  // Marks a path as seen when it is queued, not when it is rendered, so a page linked from many
  // places is queued once. From therefore names the first page that linked to it, and is empty for
  // seeds.
  auto enqueue = [&](std::string path, std::string_view from) {
    if (StaticSkipped(path) || !seen.insert(path).second) return;
    queue.push_back({std::move(path), std::string(from)});
  };
  // The files written beside the pages are made first: links to them (a
  // page's link to its feed) are neither crawled nor broken.
  if (!d_.Hooks.RobotsTxt) return Fail(NotBuilt("robots.txt"));
  auto robots = d_.Hooks.RobotsTxt(ctx, site, base);
  if (!robots) return Fail(robots.error());
  std::vector<api::StaticFile> generated{{"robots.txt", std::move(*robots)}};
  if (!base.empty()) {
    if (!d_.Hooks.SitemapFiles) return Fail(NotBuilt("sitemaps"));
    auto maps = d_.Hooks.SitemapFiles(ctx, site, base);
    if (!maps) return Fail(maps.error());
    for (auto& f : *maps) generated.push_back(std::move(f));
    if (!d_.Hooks.FeedFiles) return Fail(NotBuilt("feeds"));
    auto feeds = d_.Hooks.FeedFiles(ctx, site, base);
    if (!feeds) return Fail(feeds.error());
    for (auto& f : *feeds) generated.push_back(std::move(f));
  }
  for (const auto& f : generated) seen.insert("/" + f.Name);

  for (const auto& p : *pages) {
    // Seeds the site's pages whether published or not; the renderer decides below through OK what
    // is exported.
    if (p.RootID == site.ID) enqueue(normalPath(p.Path), "");
  }
  for (const auto& p : *pages) {
    if (p.RootID != site.ID || !p.CatchAll || !p.Published) continue;
    // A missing hook is turned into a failed result, so it is reported for this page like other
    // catch-all errors instead of ending the export.
    auto paths = d_.Hooks.CatchAllPaths ? d_.Hooks.CatchAllPaths(ctx, p)
                                        : Result<std::vector<std::string>>(Fail(NotBuilt("sitemap sources")));
    if (!paths) {
      rep.Errors[p.Path + " (Detailseiten)"] = paths.error().Message();
      continue;
    }
    for (const auto& raw : *paths) {
      // Decodes the path so that it compares equal to the decoded paths from pageLinks; otherwise
      // one page could be queued under two spellings. Paths that do not decode are dropped.
      auto decoded = PathUnescape(raw);
      if (decoded) enqueue(normalPath(*decoded), "");
    }
  }
  // The queue holds the seeds: the list of every page goes before the crawl.
  pages = {};

  while (!queue.empty()) {
    if (auto err = ctx.Err()) return Fail(*err);
    // The limit counts rendered pages, not queued ones. Reaching it drops the rest of the queue
    // and sets too_many, while the files and media for the pages so far are still gathered.
    if (rep.Pages.size() >= d_.MaxPages) {
      rep.TooMany = true;
      break;
    }
    Entry e = std::move(queue.front());
    queue.pop_front();
    std::string name = staticPath(e.Path);
    if (name.empty()) continue;
    render::StaticRender got = render::renderStaticReq(d_.Store, d_.Renderer, ctx, site, e.Path, base);
    if (got.Err) {
      rep.Errors[e.Path] = got.Err->Message();
      continue;
    }
    if (!got.OK) {
      // Only a path found through a link is reported as broken. A seed has no From, so an
      // unpublished page is no broken link merely because it was in the list.
      if (!e.From.empty()) rep.BrokenLinks.emplace(e.Path, e.From);
      continue;
    }
    rep.Pages.push_back(e.Path);
    for (auto& link : pageLinks(got.HTML, e.Path)) enqueue(normalPath(link), e.Path);
    scan(got.HTML);
    if (keepPages) {
      if (auto ok = ex.Pages.Add(std::move(name), got.HTML); !ok) return Fail(ok.error());
    }
    // Frees the HTML before the next render, so the crawl does not hold two finished pages at
    // once. The PageSpooled hook runs after that.
    got = {};
    if (d_.PageSpooled) d_.PageSpooled();
  }
  // Sorts only the report; the spool keeps the crawl order, which is also the order in the ZIP.
  std::sort(rep.Pages.begin(), rep.Pages.end());

  // The built-in page stays in use when the site has no 404 page of its own or when that page
  // fails to render. The failure also goes into Errors, which makes the handler refuse the ZIP.
  std::string notFound = delivery::errorPage("404", "This page does not exist.");
  if (auto page = d_.Site.notFoundPage(&site)) {
    render::Request rq;
    rq.Ctx = ctx;
    rq.Page = std::move(*page);
    rq.Path = "/404";
    rq.Base = std::string(base);
    auto html = d_.Renderer.RenderPage(rq);
    if (html) {
      notFound = std::move(*html);
    } else {
      rep.Errors["404 page"] = html.error().Message();
    }
  }
  // Must come before notFound is moved into Files below.
  scan(notFound);
  auto htaccess = staticHtaccess(d_.Store, site);
  if (!htaccess) return Fail(htaccess.error());
  ex.Files.push_back({"404.html", std::move(notFound)});
  ex.Files.push_back({".htaccess", std::move(*htaccess)});

  auto assets = store::ListAssets(d_.Store, "");
  if (!assets) return Fail(assets.error());
  for (const auto& listed : *assets) {
    // The list is used only for the IDs; the full record is read here. The file gets the minified
    // body under a name like "_assets/css/12.css", while the media scan reads the content as
    // stored.
    auto a = store::GetAsset(d_.Store, listed.ID);
    if (!a) return Fail(a.error());
    delivery::MinifiedAsset m = d_.Assets.assetEntry(*a);
    ex.Files.push_back({"_assets/" + a->Kind + "/" + std::to_string(a->ID) + "." + a->Kind, std::move(m.Body)});
    scan(a->Content);
    ++rep.AssetFiles;
  }

  if (auto fav = d_.Renderer.SiteFavicon(site.ID); fav && !fav->Private && d_.Media) {
    // A favicon that cannot be read is left out without failing the export. When it is read, its
    // media file is added to the references too.
    if (auto bytes = storage::ReadAll(ctx, d_.Media->Storage(), fav->Path)) {
      ex.Files.push_back({"favicon.ico", std::move(*bytes)});
      scan("/media/" + fav->Path);
    }
  }

  for (auto& f : generated) ex.Files.push_back(std::move(f));

  // Both sets hold cleaned keys, because different spellings can name one file: "a%2Db.png" and
  // "a-b.png" are two references but one key, counted and packed once.
  std::set<std::string, std::less<>> used, privateSeen;
  for (std::string_view ref : refs) {
    // Privacy is judged on the key that Stat and the ZIP writer open: the
    // storage key, on which a backslash (%5C) would become a slash.
    auto unescaped = PathUnescape(ref);
    if (!unescaped || unescaped->find('\\') != std::string::npos) continue;
    auto key = storage::CleanKey(*unescaped);
    if (!key) continue;
    if (isPrivate(*key)) {
      if (privateSeen.insert(*key).second) ++rep.PrivateMedia;
      continue;
    }
    if (!used.insert(*key).second) continue;
    if (EndsWithFoldASCII(*key, ".webp") && d_.Media) {
      // Runs before the Stat below, so that a WebP made here is found there. A failure is only
      // logged; if the file is then absent, it shows up in missing_media.
      if (auto ok = d_.Media->EnsureWebP(ctx, *key); !ok) {
        log::Printf("static export: webp {}: {}", *key, ok.error().Message());
      }
    }
  }

  // The earlier steps do without media storage, but from here on it is required. The handler
  // relies on this check when it uses d_.Media for the ZIP.
  if (!d_.Media) return Fail(Error::Plain("media storage is not available"));
  storage::Storage& store = d_.Media->Storage();
  if (allMedia) {
    // Drops the count made from references, since the walk counts private files over the whole
    // storage and would count those again.
    rep.PrivateMedia = 0;
    auto walked = store.Walk(ctx, [&](const std::string& key, const storage::Info& info) -> Result<void> {
      if (isPrivate(key)) {
        ++rep.PrivateMedia;
      } else {
        ex.Media.push_back(key);
        rep.MediaBytes += info.Size;
      }
      return {};
    });
    // A storage that does not exist yet counts as one without media.
    if (!walked && !walked.error().Is(storage::ErrNotExist)) return Fail(walked.error());
  } else {
    for (const auto& key : used) {
      auto info = store.Stat(ctx, key);
      // A failed Stat of whatever kind puts the file in missing_media and leaves it out of the
      // ZIP; it does not end the export.
      if (!info) {
        rep.MissingMedia.push_back("/media/" + key);
        continue;
      }
      ex.Media.push_back(key);
      rep.MediaBytes += info->Size;
    }
  }
  std::sort(ex.Media.begin(), ex.Media.end());
  std::sort(rep.MissingMedia.begin(), rep.MissingMedia.end());
  rep.MediaFiles = static_cast<int64_t>(ex.Media.size());
  return ex;
}

namespace {

}  // namespace

// Writes pages, then files, then media. Each entry's size is given to Begin before its data, so
// the data must match it exactly. An error leaves the archive unfinished, as the bytes already
// written cannot be taken back.
Result<void> writeStaticZip(const Context& ctx, const std::function<bool(std::string_view)>& write,
                            const StaticExport& ex, storage::Storage& media) {
  ZipWriter z(write);
  if (auto ok = z.Open(); !ok) return ok;
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  for (size_t i = 0; i < ex.Pages.Count(); ++i) {
    if (auto err = ctx.Err()) return Fail(*err);
    const std::string& name = ex.Pages.Name(i);
    if (auto ok = z.Begin(name, ex.Pages.Size(i), now, true); !ok) return ok;
    if (auto ok = ex.Pages.Read(i, [&](const char* p, size_t n) { return z.Data(name, p, n); }); !ok) return ok;
  }
  for (const auto& f : ex.Files) {
    if (auto ok = z.Begin(f.Name, static_cast<int64_t>(f.Data.size()), now, true); !ok) return ok;
    if (auto ok = z.Data(f.Name, f.Data.data(), f.Data.size()); !ok) return ok;
  }
  // One buffer serves all media files, so memory use does not grow with their size.
  std::string buf(64 << 10, '\0');
  for (const auto& key : ex.Media) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto opened = media.Open(ctx, key);
    if (!opened) return Fail(opened.error());
    auto& [obj, info] = *opened;
    std::string name = "media/" + key;
    // The result is kept instead of returned at once, because the opened object must be closed
    // first on every path.
    Result<void> ok = z.Begin(name, info.Size, std::chrono::system_clock::to_time_t(info.ModTime), false);
    // Reads no more than the size announced to Begin, so a file that has grown since is cut there.
    // With full reads, 100000 bytes arrive as 65536 and then 34464.
    int64_t left = info.Size;
    while (ok && left > 0) {
      auto n = obj->Read(buf.data(), static_cast<size_t>(std::min<int64_t>(left, int64_t(buf.size()))));
      if (!n) {
        ok = Fail(n.error());
        break;
      }
      // A read of zero means the file ended early. Without this test left would stay above zero
      // and the loop would not end.
      if (*n == 0) {
        ok = Fail(Error::Plain("zip: " + name + ": the file is shorter than its size"));
        break;
      }
      ok = z.Data(name, buf.data(), *n);
      left -= static_cast<int64_t>(*n);
    }
    (void)obj->Close();
    if (!ok) return ok;
  }
  return z.Close();
}

void StaticAPI::staticExportHandler(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto site = store::GetPage(d_.Store, *id);
  if (!site) return api::storeErr(w, site.error());
  if (site->ParentID) return api::storeErr(w, Error::Of(kNotRoot, "page is not a website (root page)"));
  auto q = r.QueryValues();
  // The first value wins when a name is repeated; a missing name gives "".
  auto param = [&](std::string_view k) -> std::string {
    for (const auto& [name, value] : q)
      if (name == k) return value;
    return "";
  };
  std::string base = staticBase(param("base"), *site);
  bool allMedia = param("media") == "all";
  bool dry = param("dry") == "1";
  auto ex = buildStatic(r.Ctx(), *site, base, allMedia, !dry);
  if (!ex) return api::storeErr(w, ex.error());
  // A dry run answers 200 with the report even when pages failed, since the errors are part of
  // what it shows.
  if (dry) {
    JSONWriter j;
    j.Raw(StaticReportJSON(ex->Report));
    return http::writeJSON(w, 200, j);
  }
  // Checked before the headers are set, so the client still gets an error answer with the report.
  // Broken links and missing media do not stop the ZIP.
  if (!ex->Report.Errors.empty()) {
    JSONWriter j;
    j.BeginObject().Key("error").String("some pages could not be rendered");
    j.Key("report").Raw(StaticReportJSON(ex->Report)).EndObject();
    return api::storeErr(w, Error::WithBody(api::renderFailure(Error::Plain("some pages could not be rendered")), j.Take()));
  }
  std::string title = LowerUTF8(site->Title);
  // Spaces and slashes become dashes before escaping, so "Mein Shop" starts the file name as
  // "mein-shop-statisch-".
  std::replace(title.begin(), title.end(), ' ', '-');
  std::replace(title.begin(), title.end(), '/', '-');
  std::string file;
  AppendPathSegmentEscaped(file, title);
  file += "-statisch-" + api::formatLocal(NowUnix(), "%Y-%m-%d-%H%M") + ".zip";
  auto& h = w.Header();
  h.Set("Content-Type", "application/zip");
  h.Set("Content-Disposition", "attachment; filename=\"" + file + "\"");
  h.Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  auto write = [&w](std::string_view b) { return w.Write(b); };
  // The status has already been sent, so a failure here can only be logged and the client is left
  // with an incomplete archive.
  if (auto ok = writeStaticZip(r.Ctx(), write, *ex, d_.Media->Storage()); !ok) {
    log::Printf("static export: {}", ok.error().Message());
  }
}

}  // namespace kr::exports
