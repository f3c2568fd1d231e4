// The media service: uploads, replacement, removal, variants and URLs.
#include "media/media.h"

#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "media/image.h"
#include "media/later_variants.h"
#include "media/internal/media.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace kr::media {

const Error ErrTooManyPixels = Error::Plain("image has too many pixels");

namespace {

constexpr int kJPEGQuality = 82;

bool keyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// At most `limit` bytes of `r`; the read error unchanged.
Result<std::string> readLimited(storage::Reader& r, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    // Reading stops at `limit` without an error, so the caller asks for one byte more than it
    // allows and tells an oversized input by its length.
    auto n = r.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The current local year and month, "2025/03".
std::string monthDir() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 give "2025/03".
  std::snprintf(buf, sizeof buf, "%04d/%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  return buf;
}

bool variantMime(std::string_view mime) { return mime == "image/jpeg" || mime == "image/png"; }

std::string srcset(const store::File& file, const URLFor& urlFor, std::string_view suffix) {
  std::string out;
  for (const auto& v : file.Variants) {
    if (!out.empty()) out += ", ";
    out += urlFor(v.Path + std::string(suffix));
    out += ' ';
    out += std::to_string(v.Width);
    out += 'w';
  }
  if (!out.empty()) out += ", ";
  out += urlFor(file.Path + std::string(suffix));
  out += ' ';
  out += std::to_string(file.Width);
  out += 'w';
  return out;
}

// A file key's directory (empty without one), its last element without the
// extension, and the extension in its own letter case.
struct KeyParts {
  std::string dir, stemHex, ext;
};

// Splits "2025/03/a-1f.jpg" into "2025/03", "a-1f" and ".jpg". extOf does not look past a "/", so
// the extension is part of the last element and the subtraction cannot wrap.
KeyParts keyParts(std::string_view path) {
  std::string_view ext = extOf(path);
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return {slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash)),
          std::string(last.substr(0, last.size() - ext.size())), std::string(ext)};
}

// The widths that apply to a file as shown, with their heights; a width
// whose height would round to 0 (a very flat image) is left out rather
// than handed to a codec.
std::vector<std::pair<int, int>> variantSizes(const store::File& file) {
  std::vector<std::pair<int, int>> sizes;
  if (file.Width <= 0 || file.Height <= 0) return sizes;
  for (int w : kVariantWidths) {
    // kVariantWidths ascends, so the first width that is not smaller than the file ends the list:
    // 1000x500 gives 320x160, 640x320 and 960x480. makeVariants relies on the last entry being the
    // largest.
    if (w >= file.Width) break;
    int64_t h = int64_t{w} * file.Height / file.Width;
    if (h > 0) sizes.emplace_back(w, static_cast<int>(h));
  }
  return sizes;
}

// Replace and MakeVariants of one key take the same lock, so that variants
// made from the old bytes never land after the new bytes' (a fixed set of
// locks: keys that share one only wait for each other).
std::mutex& fileLock(std::string_view key) {
  // std::mutex is not recursive: makeVariants runs under this lock when replace or MakeVariants
  // calls it, so it must not take it again.
  static std::mutex locks[32];
  return locks[std::hash<std::string_view>{}(key) % std::size(locks)];
}

}  // namespace

std::string widthSuffix(int w) {
  std::string s = "-";
  s += std::to_string(w);
  s += 'w';
  return s;
}

std::string variantKey(std::string_view dir, std::string_view stemHex, int w, std::string_view ext) {
  std::string k;
  if (!dir.empty()) {
    k.append(dir);
    k += '/';
  }
  k.append(stemHex);
  k += widthSuffix(w);
  k.append(ext);
  return k;
}

std::string_view baseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return ".";
  if (name == "/") return "/";
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// "a.tar.gz" gives ".gz", and a leading dot counts too: ".env" is all extension, which
// sanitizeName turns into "file.env".
std::string_view extOf(std::string_view key) {
  for (size_t i = key.size(); i > 0; --i) {
    char c = key[i - 1];
    if (c == '/') break;
    if (c == '.') return key.substr(i - 1);
  }
  return {};
}

std::string sanitizeName(std::string_view name) {
  std::string_view base = baseName(name);
  std::string_view rawExt = extOf(base);
  std::string_view rawStem = base.substr(0, base.size() - rawExt.size());

  std::string stem;
  bool inRun = false;
  for (char c : rawStem) {
    if (keyChar(c)) {
      stem += c;
      // A run of other bytes becomes one hyphen, while hyphens in the name are kept: "a - b" gives
      // "a---b". Bytes outside ASCII count as others.
      inRun = false;
    } else if (!inRun) {
      stem += '-';
      inRun = true;
    }
  }
  size_t b = stem.find_first_not_of("-.");
  size_t e = stem.find_last_not_of("-.");
  stem = b == std::string::npos ? std::string() : stem.substr(b, e - b + 1);
  if (stem.empty()) stem = "file";
  if (stem.size() > 80) stem.resize(80);
  stem = LowerASCII(stem);

  std::string ext;
  for (char c : LowerASCII(rawExt)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') ext += c;
  }
  return stem + ext;
}

std::string detectMime(std::string_view data, std::string_view extLower) {
  static constexpr std::pair<std::string_view, std::string_view> fixed[] = {
      {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"},  {".woff", "font/woff"},      {".woff2", "font/woff2"},
  };
  // The extension wins over the content: a ".svg" name is image/svg+xml whatever its bytes are.
  // The match is exact, so callers pass it in lower case.
  for (const auto& [ext, type] : fixed) {
    if (extLower == ext) return std::string(type);
  }
  std::string sniffed = SniffMIME(data);
  if (size_t semi = sniffed.find(';'); semi != std::string::npos) sniffed.resize(semi);
  return sniffed;
}

// A backend that is already a Switchable is shared, not wrapped again. hooks_ starts as an empty
// set rather than null, as saveFile dereferences it unchecked.
Media::Media(std::shared_ptr<storage::Storage> backend, NoteNewKey noteNew)
    : storage_(std::dynamic_pointer_cast<storage::Switchable>(backend)),
      noteNew_(std::move(noteNew)),
      hooks_(std::make_shared<const PrivateHooks>()) {
  if (!storage_) storage_ = std::make_shared<storage::Switchable>(std::move(backend));
}

// The worker holds a reference to this object, so it is ended before any member goes, however long
// its current file takes.
Media::~Media() { StopLaterVariants(); }

void Media::StartLaterVariants(store::Store& st, LaterOptions opts) {
  auto next = std::make_unique<LaterVariants>(st, *this, std::move(opts));
  std::unique_ptr<LaterVariants> prev;
  {
    std::lock_guard lock(laterMu_);
    // The hold count lives here and not in the maker, so one started during an import begins held.
    next->SetHeld(laterHolds_ > 0);
    next->Start();
    prev = std::exchange(later_, std::move(next));
  }
  // Stop may wait for a whole file, so it runs outside laterMu_, which QueueVariants and the hold
  // calls need.
  if (prev) prev->Stop();
}

bool Media::StopLaterVariants(std::chrono::steady_clock::time_point deadline) {
  std::unique_ptr<LaterVariants> prev;
  {
    std::lock_guard lock(laterMu_);
    // later_ is emptied under the lock, so new ids no longer reach this maker. On a missed
    // deadline the object is released, as its destructor would join the worker without a limit.
    prev = std::move(later_);
  }
  if (!prev || prev->Stop(deadline)) return true;
  // Still making a file: it is let go with the process rather than waited for.
  (void)prev.release();
  return false;
}

void Media::QueueVariants(int64_t fileID) {
  std::lock_guard lock(laterMu_);
  if (later_) later_->Add(fileID);
}

void Media::HoldLaterVariants() {
  std::lock_guard lock(laterMu_);
  // Holds nest: with two imports running the count is 2, and the first release leaves it at 1 and
  // the maker held. Each hold needs exactly one release, or the count drifts.
  if (++laterHolds_ == 1 && later_) later_->SetHeld(true);
}

void Media::ReleaseLaterVariants() {
  std::lock_guard lock(laterMu_);
  if (--laterHolds_ == 0 && later_) later_->SetHeld(false);
}

void Media::SetPrivateHooks(PrivateHooks hooks) { hooks_.store(std::make_shared<const PrivateHooks>(std::move(hooks))); }

Result<store::File> Media::SaveFile(const Context& ctx, std::string_view name, storage::Reader& r, bool isPrivate) {
  return saveFile(ctx, name, r, isPrivate, nullptr, When::Now);
}

Result<store::File> Media::SaveFile(const Context& ctx, std::string_view name, storage::Reader& r, bool isPrivate,
                                    storage::SyncBatch& b) {
  return saveFile(ctx, name, r, isPrivate, &b, When::Now);
}

Result<store::File> Media::SaveFileLater(const Context& ctx, std::string_view name, storage::Reader& r,
                                         storage::SyncBatch& b) {
  return saveFile(ctx, name, r, false, &b, When::Later);
}

Result<void> Media::put(const Context& ctx, std::string_view key, std::string_view data, storage::SyncBatch* b) {
  storage::BytesReader body(data);
  return b ? storage_->PutDeferred(ctx, key, body, *b) : storage_->Put(ctx, key, body);
}

Result<store::File> Media::saveFile(const Context& ctx, std::string_view name, storage::Reader& r, bool isPrivate,
                                    storage::SyncBatch* b, When variants) {
  // Bytes already in memory (an import's download) are stored as they are,
  // not copied first.
  std::string read;
  std::string_view data;
  if (auto* bytes = dynamic_cast<storage::BytesReader*>(&r)) {
    data = bytes->Take();
  } else {
    auto got = readLimited(r, kMaxFileBytes + 1);
    if (!got) return Fail(got.error());
    read = std::move(*got);
    // `data` is a view into `read` here, so `read` must stay alive and unchanged until the
    // variants are made.
    data = read;
  }
  if (static_cast<int64_t>(data.size()) > kMaxFileBytes) return Fail(ErrTooLarge);

  std::string clean = sanitizeName(name);
  std::string ext(extOf(clean));
  std::string stem = clean.substr(0, clean.size() - ext.size());
  std::string dir = monthDir();
  auto rnd = RandomBytes(isPrivate ? 12 : 4);
  if (!rnd) return Fail(rnd.error());
  // HexLower writes two digits a byte, so a public "My Photo (1).JPG" gets a key such as
  // "2025/03/my-photo-1-1f2e3d4c.jpg".
  std::string stemHex = stem + "-" + HexLower(*rnd);
  std::string key = dir + "/" + stemHex + ext;

  if (noteNew_)
    KR_TRY(noteNew_(key));
  // One snapshot serves the whole upload, so Register and Done come from the same set even if
  // SetPrivateHooks runs in between.
  auto hooks = hooks_.load();
  // Comes after noteNew_, whose refusal then leaves nothing to undo, and before the write, so that
  // the key is registered by the time its bytes can be read.
  if (isPrivate && hooks->Register) hooks->Register(key);
  if (auto put = this->put(ctx, key, data, b); !put) {
    // The key was never stored: it must not stay pending for good.
    if (isPrivate && hooks->Done) hooks->Done(key);
    return Fail(put.error());
  }

  store::File f;
  f.Name = std::string(baseName(name));
  f.Path = key;
  f.Mime = detectMime(data, ext);
  f.Size = static_cast<int64_t>(data.size());
  if (f.Mime != "image/svg+xml") {
    if (auto hdr = ReadHeader(data)) {
      // The size a viewer sees; the original keeps its bytes and its tag.
      std::tie(f.Width, f.Height) = ShownSize(*hdr);
      if (variantMime(f.Mime) && variants == When::Now)
        f.Variants = makeVariants(ctx, data, f, hdr->Orientation, dir, stemHex, ext, b);
    }
  }
  return f;
}

std::vector<store::Variant> Media::makeVariants(const Context& ctx, std::string_view data, const store::File& file,
                                                int orientation, std::string_view dir, std::string_view stemHex,
                                                std::string_view ext, storage::SyncBatch* b) {
  std::vector<store::Variant> out;
  const auto sizes = variantSizes(file);
  if (sizes.empty()) return out;

  // The sizes are as shown; the decoder's bound is in the stored pixels.
  DecodeOptions opts;
  // The last size is the largest, so a decode that covers it serves them all. A photo stored
  // 4000x3000 and shown 3000x4000 has 1920x2560 as its largest, so the bound is swapped to
  // 2560x1920.
  opts.MinWidth = sizes.back().first;
  opts.MinHeight = sizes.back().second;
  if (SwapsSides(orientation)) std::swap(opts.MinWidth, opts.MinHeight);
  // The decoded image holds its slot of the gate through every resize and
  // encode below.
  auto img = limitedDecode(ctx, data, opts);
  // No slot, too many pixels or a bad image all end here with an empty list; the caller goes on
  // without variants.
  if (!img) return out;
  bool png = file.Mime == "image/png";
  // Scaling works in stored axes: for a photo stored 4000x3000 and shown 3000x4000, the 320x426
  // variant is resized as 426x320 and then turned.
  const bool swap = SwapsSides(orientation);
  // Each width stands alone: a failed encode, note or write skips it, and only stored variants
  // enter the list, so a srcset names no key that was not written.
  for (auto [w, h] : sizes) {
    // Variants carry no EXIF block: their pixels are turned upright, after
    // the scaling, so that only the small copy is turned.
    Image scaled = Orient(swap ? Resize(img->Img, h, w) : Resize(img->Img, w, h), orientation);
    auto enc = png ? EncodePNG(scaled) : EncodeJPEG(scaled, kJPEGQuality);
    if (!enc) continue;
    std::string key = variantKey(dir, stemHex, w, ext);
    // Also under Replace: a variant of a file whose row exists is kept.
    if (noteNew_ && !noteNew_(key)) continue;
    if (!put(ctx, key, *enc, b)) continue;
    out.push_back(store::Variant{w, h, std::move(key)});
  }
  return out;
}

Result<void> Media::Replace(const Context& ctx, store::File& file, std::string_view data) {
  return replace(ctx, file, data, When::Now);
}

Result<void> Media::ReplaceLater(const Context& ctx, store::File& file, std::string_view data) {
  return replace(ctx, file, data, When::Later);
}

Result<void> Media::replace(const Context& ctx, store::File& file, std::string_view data, When variants) {
  if (static_cast<int64_t>(data.size()) > kMaxFileBytes) return Fail(ErrTooLarge);
  std::lock_guard lock(fileLock(file.Path));
  // The new bytes first: a failed write leaves the file and its variants
  // as they were.
  storage::BytesReader body(data);
  KR_TRY(storage_->Put(ctx, file.Path, body));
  // The twins were made from the old bytes, and `file` still lists the old variants whose twins
  // must go.
  removeTwins(ctx, file);

  const KeyParts parts = keyParts(file.Path);
  store::File next = file;
  next.Mime = detectMime(data, LowerASCII(parts.ext));
  next.Size = static_cast<int64_t>(data.size());
  // Zeroed first, so that an unreadable header does not leave the old size on the new bytes.
  next.Width = next.Height = 0;
  next.Variants.clear();
  if (next.Mime != "image/svg+xml") {
    if (auto hdr = ReadHeader(data)) {
      std::tie(next.Width, next.Height) = ShownSize(*hdr);
      if (variantMime(next.Mime) && variants == When::Now)
        next.Variants =
            makeVariants(ctx, data, next, hdr->Orientation, parts.dir, parts.stemHex, parts.ext, nullptr);
    }
  }
  // Old variants that were not written again (or are not to be) are stale
  // now.
  std::set<std::string, std::less<>> kept;
  // When a JPEG goes from 2000x1000 to 1000x500, the keys for 320, 640 and 960 are kept and those
  // for 1280 and 1920 deleted. With When::Now only variants really written are kept, so a width
  // that failed loses its old object too.
  for (const auto& v : variants == When::Now ? next.Variants : PlannedVariants(next)) kept.insert(v.Path);
  for (const auto& v : file.Variants) {
    if (!kept.contains(v.Path)) (void)storage_->Delete(ctx, v.Path);
  }
  file = std::move(next);
  return Ok();
}

std::vector<store::Variant> Media::PlannedVariants(const store::File& file) {
  std::vector<store::Variant> out;
  // The same bound as a full decode: a larger image could not be decoded, so nothing is planned
  // and LaterVariants skips it. A 0x0 file has no sizes either.
  if (!variantMime(file.Mime) || int64_t{file.Width} * file.Height > kMaxPixels) return out;
  const KeyParts parts = keyParts(file.Path);
  for (auto [w, h] : variantSizes(file))
    out.push_back(store::Variant{w, h, variantKey(parts.dir, parts.stemHex, w, parts.ext)});
  return out;
}

Result<std::vector<store::Variant>> Media::MakeVariants(const Context& ctx, const store::File& file) {
  std::lock_guard lock(fileLock(file.Path));
  // Read under the lock, so that no Replace can change the bytes between the checks here and the
  // writing of the variants.
  auto data = storage::ReadAll(ctx, *storage_, file.Path);
  if (!data) return Fail(data.error());
  static const Error changed = Error::Plain("the file's bytes were replaced");
  if (static_cast<int64_t>(data->size()) != file.Size) return Fail(changed);
  // An empty list means there is nothing to make and counts as success; an error means the object
  // was unreadable or is no longer the one `file` describes.
  std::vector<store::Variant> none;
  if (!variantMime(file.Mime)) return none;
  auto hdr = ReadHeader(*data);
  if (!hdr) return none;
  if (auto [w, h] = ShownSize(*hdr); w != file.Width || h != file.Height) return Fail(changed);
  const KeyParts parts = keyParts(file.Path);
  // Without a batch each write is durable on return, so the row may name the keys at once.
  return makeVariants(ctx, *data, file, hdr->Orientation, parts.dir, parts.stemHex, parts.ext, nullptr);
}

void Media::removeTwins(const Context& ctx, const store::File& file) {
  (void)storage_->Delete(ctx, file.Path + ".webp");
  for (const auto& v : file.Variants) (void)storage_->Delete(ctx, v.Path + ".webp");
}

void Media::Remove(const Context&, const store::File& file) {
  // A client that goes away must not stop the clean-up half-way.
  Context bg = Context::Background();
  removeTwins(bg, file);
  (void)storage_->Delete(bg, file.Path);
  for (const auto& v : file.Variants) (void)storage_->Delete(bg, v.Path);
}

std::string Media::URL(std::string_view key) { return "/media/" + std::string(key); }

std::string Media::SrcsetURL(const store::File& file, const URLFor& urlFor) {
  if (file.Variants.empty()) return "";
  return srcset(file, urlFor, "");
}

std::string Media::WebPSrcsetURL(const store::File& file, const URLFor& urlFor) {
  if (!variantMime(file.Mime)) return "";
  // SrcsetURL is empty in this case, but the original's twin can still be made on demand, so its
  // URL is offered.
  if (file.Variants.empty()) return urlFor(file.Path + ".webp");
  return srcset(file, urlFor, ".webp");
}

std::vector<std::string> Media::OriginalPath(std::string_view key) {
  // "a-640w.jpg.webp" gives itself, "a-640w.jpg" and "a.jpg", in that order.
  std::vector<std::string> out{std::string(key)};
  std::string cur(key);
  if (IsTwinKey(cur)) {
    cur.resize(cur.size() - 5);
    out.push_back(cur);
  }
  std::string_view ext = extOf(cur);
  std::string_view stem = std::string_view(cur).substr(0, cur.size() - ext.size());
  for (int w : kVariantWidths) {
    std::string suffix = widthSuffix(w);
    // Keys from saveFile end in a hex digit before the extension, never in "w", so an original is
    // not taken for a variant.
    if (stem.ends_with(suffix)) {
      out.push_back(std::string(stem.substr(0, stem.size() - suffix.size())) + std::string(ext));
      break;
    }
  }
  return out;
}

}  // namespace kr::media
