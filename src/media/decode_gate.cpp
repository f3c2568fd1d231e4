// The limit of concurrent full decodes and the decode behind it.
#include <chrono>

#include "media/media.h"
#include "media/internal/media.h"

namespace kr::media {

// A waiter looks at its context this often; Context callbacks are not used,
// since a long-lived context would keep every one of them.
constexpr auto kGatePoll = std::chrono::milliseconds(20);

Result<void> DecodeGate::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (free_ > 0) {
      --free_;
      return Ok();
    }
    cv_.wait_for(lock, kGatePoll);
  }
}

void DecodeGate::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

DecodeGate& decodeGate() {
  static DecodeGate gate(2);
  return gate;
}

Result<GatedImage> limitedDecode(const Context& ctx, std::string_view data, const DecodeOptions& opts) {
  auto hdr = ReadHeader(data);
  if (!hdr) return Fail(hdr.error());
  if (hdr->Width <= 0 || hdr->Height <= 0 || static_cast<int64_t>(hdr->Width) * hdr->Height > kMaxPixels) {
    return Fail(ErrTooManyPixels);
  }
  auto& gate = decodeGate();
  KR_TRY(gate.Acquire(ctx));
  GateSlot slot(gate);
  DecodeOptions o = opts;
  o.MaxPixels = kMaxPixels;
  auto img = Decode(data, o);
  if (!img) return Fail(img.error());
  return GatedImage{std::move(slot), std::move(*img)};
}

}  // namespace kr::media
