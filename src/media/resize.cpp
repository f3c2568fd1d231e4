// Separable Catmull-Rom resampling over premultiplied alpha. For a reduction
// the kernel is stretched by the reduction factor, so every source pixel
// contributes (no aliasing); rows of the horizontal pass are kept in a ring
// just deep enough for the vertical taps.
#include <algorithm>
#include <cmath>

#include "media/image.h"

namespace kr::media {

namespace {

// The kernel is 1 at 0 and 0 at 1 and 2, so at unchanged size a pixel keeps its own value. Between
// 1 and 2 it dips below zero: x = 0.5 gives 0.5625, x = 1.5 gives -0.0625. Sums can therefore
// leave the range 0 to 255, which clamp8 handles.
float catmullRom(float x) {
  x = std::fabs(x);
  if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
  if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
  return 0.0f;
}

// For every output index, the first source index and the weights of the
// source indexes that follow it (normalised to sum 1).
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  // The weights of all outputs lie end to end in one array; those of output o start at offset[o]
  // and run for count[o] entries.
  std::vector<int> offset;
  std::vector<float> weight;
  // The longest run of taps, which Resize uses as the depth of its row ring.
  int maxCount = 0;
};

Taps makeTaps(int in, int out) {
  Taps t;
  double scale = static_cast<double>(in) / out;
  // Enlarging keeps the kernel at its natural width, two pixels each way. Reducing 400 to 100
  // gives scale 4 and support 8, so a tap reaches eight source pixels to each side of the centre.
  double stretch = std::max(1.0, scale);
  double support = 2.0 * stretch;
  t.first.resize(out);
  t.count.resize(out);
  t.offset.resize(out);
  for (int o = 0; o < out; ++o) {
    double center = (o + 0.5) * scale;
    // The range stops at the image's edges. Taps beyond them are dropped, and the division by the
    // sum makes up for the missing weight.
    int lo = std::max(0, static_cast<int>(std::floor(center - support)));
    int hi = std::min(in - 1, static_cast<int>(std::ceil(center + support)));
    t.offset[o] = static_cast<int>(t.weight.size());
    double sum = 0;
    int first = -1, last = -1;
    std::vector<float> ws;
    for (int i = lo; i <= hi; ++i) {
      float w = catmullRom(static_cast<float>((i + 0.5 - center) / stretch));
      // Leading zero weights are skipped here and trailing ones cut by the resize below. With in
      // == out only the weight at the pixel itself is nonzero, so each output has one tap of
      // weight 1.
      if (w == 0.0f && first < 0) continue;
      if (first < 0) first = i;
      ws.push_back(w);
      if (w != 0.0f) last = i;
      sum += w;
    }
    if (first < 0 || sum == 0.0) {  // degenerate: nearest pixel
      first = std::clamp(static_cast<int>(center), 0, in - 1);
      ws.assign(1, 1.0f);
      last = first;
      sum = 1.0;
    }
    ws.resize(last - first + 1);
    for (float& w : ws) w = static_cast<float>(w / sum);
    t.first[o] = first;
    t.count[o] = static_cast<int>(ws.size());
    t.weight.insert(t.weight.end(), ws.begin(), ws.end());
    t.maxCount = std::max(t.maxCount, t.count[o]);
  }
  return t;
}

// Source row y, premultiplied, filtered horizontally into `out` (4 * w floats).
void horizontal(const Image& src, int y, const Taps& tx, std::vector<float>& pre, float* out) {
  const uint8_t* row = src.Pix.data() + static_cast<size_t>(y) * src.Width * 4;
  const int n = src.Width * 4;
  if (src.Opaque) {
    for (int i = 0; i < n; ++i) pre[i] = row[i];
  } else {
    for (int i = 0; i < n; i += 4) {
      // Colour is weighted by its alpha before filtering, so a fully transparent red pixel adds no
      // red to its neighbours. Resize divides the alpha out again.
      float a = row[i + 3] * (1.0f / 255.0f);
      pre[i] = row[i] * a;
      pre[i + 1] = row[i + 1] * a;
      pre[i + 2] = row[i + 2] * a;
      pre[i + 3] = row[i + 3];
    }
  }
  const int outW = static_cast<int>(tx.first.size());
  for (int x = 0; x < outW; ++x) {
    const float* w = tx.weight.data() + tx.offset[x];
    const float* p = pre.data() + static_cast<size_t>(tx.first[x]) * 4;
    float r = 0, g = 0, b = 0, a = 0;
    for (int k = 0, c = tx.count[x]; k < c; ++k, p += 4) {
      r += w[k] * p[0];
      g += w[k] * p[1];
      b += w[k] * p[2];
      a += w[k] * p[3];
    }
    out[x * 4] = r;
    out[x * 4 + 1] = g;
    out[x * 4 + 2] = b;
    out[x * 4 + 3] = a;
  }
}

uint8_t clamp8(float v) {
  // Written as a negated test so that NaN gives 0 too. Both bounds are checked before the cast,
  // since converting a float outside the range of uint8_t is undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

}  // namespace

Image Resize(const Image& src, int w, int h) {
  Image dst;
  dst.Width = w;
  dst.Height = h;
  dst.Opaque = src.Opaque;
  // An empty source or target gives an image of size 0 by 0 with no pixels.
  if (w <= 0 || h <= 0 || src.Width <= 0 || src.Height <= 0) {
    dst.Width = dst.Height = 0;
    return dst;
  }
  dst.Pix.resize(static_cast<size_t>(w) * h * 4);
  Taps tx = makeTaps(src.Width, w);
  Taps ty = makeTaps(src.Height, h);

  // Each output row has at least one tap, so the ring is at least 1 deep and the modulo below is
  // defined.
  const int ring = ty.maxCount;
  const size_t rowFloats = static_cast<size_t>(w) * 4;
  std::vector<float> rows(rowFloats * ring);
  std::vector<int> held(ring, -1);  // which source row each ring slot holds
  std::vector<float> pre(static_cast<size_t>(src.Width) * 4);
  std::vector<float> acc(rowFloats);

  for (int y = 0; y < h; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wy = ty.weight.data() + ty.offset[y];
    for (int k = 0; k < ty.count[y]; ++k) {
      int sy = ty.first[y] + k;
      // The taps of one output row are consecutive source rows, no more than `ring` of them, so
      // they fall into different slots. With a ring of 5, rows 7 to 11 take slots 2, 3, 4, 0 and
      // 1.
      int slot = sy % ring;
      float* r = rows.data() + rowFloats * slot;
      // A row still held from the previous output row is reused; when enlarging, this saves most
      // of the horizontal passes.
      if (held[slot] != sy) {
        horizontal(src, sy, tx, pre, r);
        held[slot] = sy;
      }
      const float wk = wy[k];
      for (size_t i = 0; i < rowFloats; ++i) acc[i] += wk * r[i];
    }
    uint8_t* out = dst.Pix.data() + static_cast<size_t>(y) * w * 4;
    if (src.Opaque) {
      for (int x = 0; x < w; ++x) {
        out[x * 4] = clamp8(acc[x * 4]);
        out[x * 4 + 1] = clamp8(acc[x * 4 + 1]);
        out[x * 4 + 2] = clamp8(acc[x * 4 + 2]);
        out[x * 4 + 3] = 255;
      }
    } else {
      for (int x = 0; x < w; ++x) {
        float a = acc[x * 4 + 3];
        // An alpha that rounds to 0 clears the whole pixel. This also keeps zero and negative
        // alphas out of the division below.
        if (a < 0.5f) {
          out[x * 4] = out[x * 4 + 1] = out[x * 4 + 2] = out[x * 4 + 3] = 0;
          continue;
        }
        // Undoes the premultiplication: an accumulated colour of 64 at alpha 127.5 is multiplied
        // by 2 and stored as 128.
        float un = 255.0f / a;
        out[x * 4] = clamp8(acc[x * 4] * un);
        out[x * 4 + 1] = clamp8(acc[x * 4 + 1] * un);
        out[x * 4 + 2] = clamp8(acc[x * 4 + 2] * un);
        out[x * 4 + 3] = clamp8(a);
      }
    }
  }
  return dst;
}

}  // namespace kr::media
