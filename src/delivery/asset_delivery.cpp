// Delivery of what a website needs besides its pages: minified assets, the
// favicon and media files with their variants, private files and download
// counting.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "access/media_sign.h"
#include "http/content.h"
#include "http/http.h"
#include "http/router.h"
#include "media/media.h"
#include "render/renderer.h"
#include "stats/visits.h"
#include "api/principal.h"
#include "delivery/page_cache.h"
#include "delivery/asset_delivery.h"
#include "delivery/front_door.h"
#include "delivery/minify.h"
#include "api/status_recorder.h"
#include "store/assets.h"
#include "util/log.h"
#include "util/strings.h"

namespace kr::delivery {

namespace {

// 64-bit FNV-1a, used by assetEntry to notice that an asset's content changed. The loop reads
// unsigned bytes, because a negative char would be widened with ones and alter the hash of
// non-ASCII text.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// hardenMedia sends what is listed here with its type and without a content policy, so an
// extension that a browser runs as a document does not belong in it. Entries are lower case with
// their dot, the form hardenMedia looks up.
constexpr std::pair<std::string_view, std::string_view> kMediaTypes[] = {
    {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
    {".png", "image/png"},        {".gif", "image/gif"},
    {".webp", "image/webp"},      {".avif", "image/avif"},
    {".ico", "image/x-icon"},     {".bmp", "image/bmp"},
    {".woff", "font/woff"},       {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},         {".otf", "font/otf"},
    {".eot", "application/vnd.ms-fontobject"},
    {".mp3", "audio/mpeg"},       {".wav", "audio/wav"},
    {".m4a", "audio/mp4"},        {".oga", "audio/ogg"},
    {".flac", "audio/flac"},      {".aac", "audio/aac"},
    {".mp4", "video/mp4"},        {".webm", "video/webm"},
    {".ogv", "video/ogg"},        {".mov", "video/quicktime"},
    {".m4v", "video/mp4"},        {".ogg", "audio/ogg"},
    {".pdf", "application/pdf"},  {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"}, {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"}, {".csv", "text/csv; charset=utf-8"},
    {".zip", "application/zip"},  {".wasm", "application/wasm"},
};

// Extensions whose content a browser could run as a document.
constexpr std::string_view kActiveExtensions[] = {".html", ".htm", ".xhtml", ".xht",  ".xml",
                                                   ".svg",  ".svgz", ".shtml", ".mht", ".mhtml"};

std::string_view lastElement(std::string_view key) {
  auto slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// The parameter's name decides, so "?w=" with no value counts too and sends serveMedia through
// Resolve.
bool hasVariantQuery(const http::Request& r) {
  if (r.RawQuery().empty()) return false;
  for (const auto& [k, v] : r.QueryValues()) {
    if (k == "w" || k == "format") return true;
  }
  return false;
}

// Objects that are no file on this machine and at most this large are read
// whole before the answer begins. Their bytes come from a remote store that
// may fail after the open (it only asked for the object's size): once the
// head with its Content-Length has gone out, such a failure can only cut
// the body short. The S3 reader buffers as much ahead for a streamed answer.
constexpr int64_t kReadWholeFirst = 1 << 20;

// The object's `size` bytes, or the error that kept them short.
Result<std::string> readWhole(storage::Object& obj, int64_t size) {
  // A read may give fewer bytes than asked for, so the loop goes on until `size` is reached; 0
  // bytes before that is an early end and an error. The size must not be negative, which
  // serveObject checks.
  std::string all(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < all.size()) {
    auto n = obj.Read(all.data() + got, all.size() - got);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(Error::Plain("media object ended after " + std::to_string(got) + " of " +
                                          std::to_string(size) + " bytes"));
    got += *n;
  }
  return all;
}

// Serves an opened storage object with ranges and conditional requests; a
// small remote object that cannot be read whole is a 404 like a failed open.
void serveObject(http::ResponseWriter& w, http::Request& r, std::string_view name, storage::Object& obj,
                 const storage::Info& info) {
  const int64_t mod = std::chrono::duration_cast<std::chrono::seconds>(info.ModTime.time_since_epoch()).count();
  // A file on this machine goes out from the kernel's page cache as it is.
  if (auto* f = storage::Offers<storage::FileBacked>(obj)) {
    http::ServeFile(w, r, name, mod, info.Size, f->FileDescriptor());
    (void)obj.Close();
    return;
  }
  // HEAD needs no bytes and a negative size cannot be allocated; both take the streamed path
  // below, as do objects over 1048576 bytes.
  if (r.Method() != "HEAD" && info.Size >= 0 && info.Size <= kReadWholeFirst) {
    auto all = readWhole(obj, info.Size);
    (void)obj.Close();
    if (!all) return http::NotFound(w, r);
    const std::string_view bytes = *all;
    http::ServeContent(w, r, name, mod, info.Size, [bytes](int64_t off, char* buf, size_t n) -> Result<size_t> {
      const auto at = static_cast<size_t>(std::clamp<int64_t>(off, 0, static_cast<int64_t>(bytes.size())));
      const size_t k = std::min(n, bytes.size() - at);
      std::memcpy(buf, bytes.data() + at, k);
      return k;
    });
    return;
  }
  int64_t pos = 0;
  http::ServeContent(w, r, name, mod, info.Size, [&](int64_t off, char* buf, size_t n) -> Result<size_t> {
    // Seeks when the wanted offset is not where the last read ended. For a range from 100 the
    // first call seeks to 100; after 40 bytes pos is 140, and the next call at 140 reads on
    // without a seek.
    if (off != pos) {
      auto s = obj.Seek(off, storage::Whence::Set);
      if (!s) return Fail(s.error());
      pos = off;
    }
    auto k = obj.Read(buf, n);
    if (k) pos += static_cast<int64_t>(*k);
    return k;
  }, [&](int64_t, int64_t end) {
    // A remote object fetches only the bytes the answer needs.
    if (auto* b = storage::Offers<storage::ReadBounded>(obj)) b->ReadUntil(end);
  });
  (void)obj.Close();
}

}  // namespace

// Picks the type by the last extension, in an order that matters: listed types first, then SVG,
// then the rest under a policy that blocks loading and sandboxes. "a/Photo.JPG" is found as
// ".jpg"; "README" has no dot, matches nothing and ends as application/octet-stream.
void hardenMedia(http::Headers& h, std::string_view key) {
  h.Set("X-Content-Type-Options", "nosniff");
  std::string_view name = lastElement(key);
  auto dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : LowerASCII(name.substr(dot));
  for (const auto& [e, t] : kMediaTypes) {
    if (e == ext) {
      h.Set("Content-Type", t);
      return;
    }
  }
  // SVG stays viewable as an image, with scripts blocked, and returns here, so its entries in
  // kActiveExtensions are not reached from this function. An .svgz file is gzip data already,
  // hence the encoding header.
  if (ext == ".svg" || ext == ".svgz") {
    h.Set("Content-Security-Policy", "script-src 'none'; sandbox");
    h.Set("Content-Type", "image/svg+xml");
    if (ext == ".svgz") h.Set("Content-Encoding", "gzip");
    return;
  }
  h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
  for (std::string_view a : kActiveExtensions) {
    if (a == ext) {
      h.Set("Content-Disposition", "attachment");
      std::string_view t = http::TypeByExtension(ext);
      h.Set("Content-Type", t.empty() ? "application/octet-stream" : t);
      return;
    }
  }
  h.Set("Content-Type", "application/octet-stream");
}

bool isTempMedia(std::string_view key) {
  while (key.ends_with('/')) key.remove_suffix(1);
  // The last element decides: "a/b.jpg.kr-import" is temporary, "a.kr-import/b.jpg" is not.
  // ".kr-import" must end the name, while ".kr-tmp" may stand anywhere in it.
  std::string name = LowerASCII(key.empty() ? std::string_view(".") : lastElement(key));
  return name.ends_with(".kr-import") || name.find(".kr-tmp") != std::string::npos;
}

std::unique_ptr<AssetDelivery> AssetDelivery::New(api::FamilyContext& c) {
  return std::make_unique<AssetDelivery>(
      Deps{c.Store, c.Renderer, c.Objects.Need<FrontDoor>(), c.Media, c.Private, c.Signer,
           [auth = c.Authenticate](const http::Request& r) { return auth(r).has_value(); }},
      Options{c.Options.Minifier});
}

void AssetDelivery::Link(api::FamilyContext& c) { visits_ = c.Objects.Find<stats::Visits>(); }

std::span<const api::Route<AssetDelivery>> AssetDelivery::Routes() {
  using R = api::Route<AssetDelivery>;
  static constexpr R table[] = {
      R::guarded("GET", "/favicon.ico", api::Access::Public, "serveFavicon", &AssetDelivery::serveFavicon),
      R::guarded("GET", "/_assets/{kind}/{file}", api::Access::Public, "serveAsset", &AssetDelivery::serveAsset),
      R::open("GET", "/media/", "mediaHandler", &AssetDelivery::mediaHandler, "/media"),
  };
  return table;
}

// The map is keyed by asset id, and the hash tells whether an entry still fits the content.
// Minifying runs outside the lock so that a slow asset does not hold up others. Two requests may
// thus do the work twice and the later entry stays; if it is out of date, the hash test of the
// next call replaces it. The result is a copy, as a reference into the map would be unprotected
// after the unlock.
MinifiedAsset AssetDelivery::assetEntry(const store::Asset& a) {
  const uint64_t hash = fnv1a(a.Content);
  {
    std::lock_guard lock(assetMu_);
    if (auto it = assets_.find(a.ID); it != assets_.end() && it->second.Hash == hash) return it->second;
  }
  MinifiedAsset m;
  m.Hash = hash;
  if (auto out = minify(opts_.Minifier, a.Kind, a.Content)) {
    m.Body = std::move(*out);
  } else {
    // The unminified text is kept under the same hash, so minifying is not tried again while this
    // entry stays and the content is unchanged.
    log::Printf("asset {} ({}): not minified: {}", a.ID, a.Name, out.error().Message());
    m.Body = a.Content;
  }
  m.GZ = gzipBytes(m.Body);
  std::lock_guard lock(assetMu_);
  assets_[a.ID] = m;
  return m;
}

void AssetDelivery::serveAsset(http::ResponseWriter& w, http::Request& r) {
  const std::string_view kind = r.PathValue("kind");
  const std::string_view file = r.PathValue("file");
  if (kind != "css" && kind != "js") return http::NotFound(w, r);
  const std::string suffix = "." + std::string(kind);
  if (!file.ends_with(suffix)) return http::NotFound(w, r);
  // For "/_assets/css/12.css" the suffix is ".css" and idText is "12". The end test below refuses
  // "12x", which from_chars alone would read as 12.
  std::string_view idText = file.substr(0, file.size() - suffix.size());
  int64_t id = 0;
  auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
  if (idText.empty() || ec != std::errc() || end != idText.data() + idText.size()) return http::NotFound(w, r);
  auto a = store::GetAsset(d_.Store, id);
  if (!a || a->Kind != kind) return http::NotFound(w, r);

  http::Headers& h = w.Header();
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Type", kind == "css" ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8");
  // The year-long lifetime goes to the address that carries the current UpdatedAt. An old or
  // missing v gets no-cache, since the content behind such an address can still change.
  const bool versioned = r.Query("v") == std::to_string(a->UpdatedAt);
  h.Set("Cache-Control", versioned ? "public, max-age=31536000, immutable" : "no-cache");
  MinifiedAsset m = assetEntry(*a);
  writeCompressed(w, r, m.Body, m.GZ);
}

void AssetDelivery::serveFavicon(http::ResponseWriter& w, http::Request& r) {
  const api::Principal* p = api::PrincipalIn(r.Ctx());
  auto site = d_.Front.siteFor(w, r, p != nullptr && p->User.has_value());
  if (!site) return http::NotFound(w, r);
  auto fav = d_.Renderer.SiteFavicon((*site)->ID);
  if (!fav) return http::NotFound(w, r);
  if (fav->Private && !d_.Authenticated(r)) return http::NotFound(w, r);
  if (!d_.Media) return http::NotFound(w, r);
  auto opened = d_.Media->Storage().Open(r.Ctx(), fav->Path);
  if (!opened) return http::NotFound(w, r);
  http::Headers& h = w.Header();
  h.Set("Cache-Control", "public, max-age=86400");
  hardenMedia(h, fav->Path);
  // Must come after hardenMedia, whose type from the path's extension it replaces. SVG is left out
  // so that its type and script policy stay as hardenMedia set them.
  if (fav->Mime.starts_with("image/") && fav->Mime != "image/svg+xml") h.Set("Content-Type", fav->Mime);
  serveObject(w, r, "favicon", *opened->first, opened->second);
}

void AssetDelivery::mediaHandler(http::ResponseWriter& w, http::Request& r) {
  http::Headers& h = w.Header();
  h.Set("Cache-Control", "public, max-age=86400");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Access-Control-Allow-Origin", "*");

  // Privacy is decided on the key that is opened: storage drops a trailing
  // slash (also one sent as %2F), empty and "." segments that the path may
  // still carry.
  std::string path = http::CleanPath(r.Path());
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.find('\\') != std::string::npos || !d_.Media) return http::NotFound(w, r);
  auto clean = storage::CleanKey(path);
  if (!clean) return http::NotFound(w, r);
  std::string key = std::move(*clean);
  if (isTempMedia(key)) return http::NotFound(w, r);

  // OriginalPath gives the files a key may be a variant of, so a variant of a private image is
  // treated as private too.
  const auto original = d_.Private.Original(media::Media::OriginalPath(key));
  if (original) {
    // The signature is checked against the original's path, not the requested key, so one
    // signature covers the variants as well. A refusal is the same 404 as for a missing file.
    if (!d_.Signer.Valid(*original, r.QueryValues()) && !d_.Authenticated(r)) return http::NotFound(w, r);
    // Replaces the public Cache-Control set at the top, which would let shared caches keep the
    // file.
    h.Set("Cache-Control", "private, no-store");
    h.Set("X-Robots-Tag", "noindex");
    h.Set("Referrer-Policy", "no-referrer");
  }

  std::string served;
  // Private files are not counted. The recorder sits between serveMedia and w to learn the status;
  // `served` stays empty unless an object was opened, and names the file sent, which may differ
  // from the one asked for.
  if (!original && visits_ && stats::IsDownload(key, r.Header().Get("Sec-Fetch-Dest"), r.Header().Get("Range"))) {
    api::StatusRecorder rec(w, 0);
    serveMedia(rec, r, std::move(key), false, "", served);
    const int s = rec.status();
    if (!served.empty() && (s == 200 || s == 206 || s == 304)) visits_->TrackDownload(r, served);
    return;
  }
  serveMedia(w, r, std::move(key), original.has_value(), original.value_or(""), served);
}

// Steps after the private check of the clean `key`; `served` is the key
// finally opened.
void AssetDelivery::serveMedia(http::ResponseWriter& w, http::Request& r, std::string key, bool isPrivate,
                         const std::string& original, std::string& served) {
  if (hasVariantQuery(r)) {
    int64_t width = 0;
    const std::string wText = r.Query("w");
    if (auto [e, ec] = std::from_chars(wText.data(), wText.data() + wText.size(), width);
        ec != std::errc() || e != wText.data() + wText.size()) {
      // A width that is missing, overflows or has trailing text counts as 0; for "300px"
      // from_chars has already stored 300, so it must be reset.
      width = 0;
    }
    key = d_.Media->Resolve(r.Ctx(), key, width, r.Query("format"));
    // Resolve may name another key than the one mediaHandler checked, so privacy is tested again:
    // a public request must not end at a private file, and a private one must stay with its own
    // original.
    auto other = d_.Private.Original(media::Media::OriginalPath(key));
    if (other && (!isPrivate || *other != original)) return http::NotFound(w, r);
  }
  if (EndsWithFoldASCII(key, ".webp")) {
    // A failure is logged and not answered, because the open below decides and can still fall back
    // to the original.
    if (auto made = d_.Media->EnsureWebP(r.Ctx(), key); !made) log::Printf("webp {}: {}", key, made.error().Message());
  }
  auto opened = d_.Media->Storage().Open(r.Ctx(), key);
  if (!opened) {
    // An import names its images' variants before the background maker
    // has made them: until then the file the variant stands for is served.
    for (const std::string& stand : media::Media::OriginalPath(key)) {
      if (stand == key) continue;
      if ((opened = d_.Media->Storage().Open(r.Ctx(), stand))) {
        // The key follows the file that opened: if a .webp is missing and its .jpg stands in,
        // hardenMedia must send image/jpeg.
        key = stand;
        break;
      }
    }
    if (!opened) return http::NotFound(w, r);
  }
  hardenMedia(w.Header(), key);
  served = key;
  serveObject(w, r, lastElement(key), *opened->first, opened->second);
}

}  // namespace kr::delivery
