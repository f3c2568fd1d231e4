// WebP twins: lossy copies stored under their source's key + ".webp", built
// on the first request and again when the source is newer, at most
// kMaxTwinPixels in size; and the mapping of a wanted width and format to the
// key to serve.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "media/image.h"
#include "media/media.h"
#include "media/internal/media.h"
#include "util/strings.h"

namespace kr::media {

namespace {

constexpr float kWebPQuality = 80;
// The longest side the WebP format can hold.
constexpr int kWebPMaxSide = 16383;

bool twinSourceExt(std::string_view extLower) {
  return extLower == ".jpg" || extLower == ".jpeg" || extLower == ".png";
}

// One lock per twin key, made on first use and kept for the life of the
// process, so that one twin is built once at a time.
std::shared_ptr<std::mutex> buildLock(const std::string& key) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard lock(mu);
  auto& m = locks[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

bool contextEnded(const Error& e) { return e.Is(ErrCanceled) || e.Is(ErrDeadlineExceeded); }

}  // namespace

std::pair<int, int> twinSize(int w, int h) {
  const int64_t pixels = int64_t{w} * h;
  if (pixels <= kMaxTwinPixels && w <= kWebPMaxSide && h <= kWebPMaxSide) return {w, h};
  const double scale = std::min({std::sqrt(static_cast<double>(kMaxTwinPixels) / static_cast<double>(pixels)),
                                 static_cast<double>(kWebPMaxSide) / w, static_cast<double>(kWebPMaxSide) / h});
  return {std::max(1, static_cast<int>(w * scale)), std::max(1, static_cast<int>(h * scale))};
}

namespace {

}  // namespace

bool Media::IsTwinKey(std::string_view key) {
  if (key.size() <= 5) return false;
  std::string lower = LowerASCII(key);
  if (!std::string_view(lower).ends_with(".webp")) return false;
  return twinSourceExt(extOf(std::string_view(lower).substr(0, lower.size() - 5)));
}

Result<bool> Media::EnsureWebP(const Context& ctx, std::string_view key) {
  if (!IsTwinKey(key)) return false;
  std::string twin(key);
  std::string source = twin.substr(0, twin.size() - 5);
  auto src = storage_->Stat(ctx, source);
  if (!src) return false;
  // The quick path takes no lock: a current twin never waits.
  if (auto t = storage_->Stat(ctx, twin); t && t->ModTime >= src->ModTime) return true;

  auto mu = buildLock(twin);
  std::lock_guard lock(*mu);
  if (auto t = storage_->Stat(ctx, twin); t && t->ModTime >= src->ModTime) return true;
  auto data = storage::ReadAll(ctx, *storage_, source);
  if (!data) return Fail(data.error());
  auto hdr = ReadHeader(*data);
  if (!hdr) return false;
  // A twin has no EXIF block: it is made upright, at the size a viewer sees.
  const auto [shownW, shownH] = ShownSize(*hdr);
  const auto [w, h] = twinSize(shownW, shownH);
  Result<std::string> enc = Fail(ErrTooManyPixels);
  {
    // The slot of the gate is held until the twin is encoded.
    DecodeOptions opts;
    opts.MinWidth = w;
    opts.MinHeight = h;
    if (SwapsSides(hdr->Orientation)) std::swap(opts.MinWidth, opts.MinHeight);
    auto img = limitedDecode(ctx, *data, opts);
    if (!img) {
      if (contextEnded(img.error())) return Fail(img.error());
      return false;
    }
    // Scaled in the stored orientation, then turned.
    const bool swap = SwapsSides(hdr->Orientation);
    const int sw = swap ? h : w, sh = swap ? w : h;
    if (img->Img.Width != sw || img->Img.Height != sh) img->Img = Resize(img->Img, sw, sh);
    img->Img = Orient(std::move(img->Img), hdr->Orientation);
    enc = EncodeWebP(img->Img, kWebPQuality);
  }
  if (!enc) return Fail(enc.error());
  storage::BytesReader body(*enc);
  KR_TRY(storage_->Put(ctx, twin, body));
  return true;
}

std::string Media::Resolve(const Context& ctx, std::string_view key, int64_t width, std::string_view format) {
  std::string out(key);
  if (width > 0) {
    for (int w : kVariantWidths) {
      if (w < width) continue;
      std::string_view ext = extOf(key);
      std::string candidate = variantKey({}, key.substr(0, key.size() - ext.size()), w, ext);
      if (storage_->Stat(ctx, candidate)) out = std::move(candidate);
      break;
    }
  }
  if (EqualFoldASCII(format, "webp") && twinSourceExt(LowerASCII(extOf(out)))) out += ".webp";
  return out;
}

}  // namespace kr::media
