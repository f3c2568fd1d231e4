// The media pipeline on a 4000 x 3000 photo-like JPEG made here: its five
// variants (320 to 1920 wide, JPEG q82) plus the WebP twin of the original
// (q80), by our code and by libvips' vipsthumbnail (six runs of the tool:
// the five widths at Q=82 and one WebP at Q=80) in the same process. Prints
// both wall times and their ratio; the goal is at most 1.5 times libvips.
// The stages are Google Benchmark cases of their own.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/image.h"
#include "media/media.h"

extern char** environ;

namespace {

using namespace kr::media;
using Clock = std::chrono::steady_clock;

constexpr int kW = 4000, kH = 3000;

// Smooth gradients with fine texture, so that the encoders do real work.
const std::string& sourceJPEG() {
  static const std::string jpeg = [] {
    Image img;
    img.Width = kW;
    img.Height = kH;
    img.Pix.resize(size_t(kW) * kH * 4);
    uint32_t seed = 12345;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        seed = seed * 1664525u + 1013904223u;
        int noise = int(seed >> 28) - 8;
        uint8_t* p = img.Pix.data() + (size_t(y) * kW + x) * 4;
        p[0] = uint8_t(std::clamp(int(128 + 100 * std::sin(x * 0.003) + noise), 0, 255));
        p[1] = uint8_t(std::clamp(int(128 + 100 * std::cos(y * 0.004) + noise), 0, 255));
        p[2] = uint8_t(std::clamp(int((x + y) * 255 / (kW + kH) + noise), 0, 255));
        p[3] = 255;
      }
    }
    return *EncodeJPEG(img, 90);
  }();
  return jpeg;
}

// Our side: what an upload and the first request of its twin cost.
size_t ourPipeline() {
  const std::string& src = sourceJPEG();
  size_t bytes = 0;
  DecodeOptions opts;
  opts.MinWidth = 1920;
  opts.MinHeight = 1440;
  auto img = Decode(src, opts);
  for (int w : kVariantWidths) {
    int h = int(int64_t{w} * kH / kW);
    bytes += EncodeJPEG(Resize(*img, w, h), 82)->size();
  }
  auto full = Decode(src);
  bytes += EncodeWebP(*full, 80)->size();
  return bytes;
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool vipsVariants(const std::filesystem::path& dir) {
  std::string in = (dir / "source.jpg").string();
  for (int w : kVariantWidths) {
    std::string out = (dir / ("v-" + std::to_string(w) + ".jpg[Q=82]")).string();
    if (run({"vipsthumbnail", in, "--size", std::to_string(w) + "x", "-o", out}) != 0) return false;
  }
  return true;
}

bool vipsTwin(const std::filesystem::path& dir) {
  std::string in = (dir / "source.jpg").string();
  std::string twin = (dir / "twin.webp[Q=80]").string();
  return run({"vipsthumbnail", in, "--size", std::to_string(kW) + "x", "-o", twin}) == 0;
}

template <class F>
double bestSeconds(int rounds, F&& f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void BM_DecodeFull(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Decode(sourceJPEG()));
}
BENCHMARK(BM_DecodeFull)->Unit(benchmark::kMillisecond);

void BM_DecodeScaledForVariants(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Decode(sourceJPEG(), {.MinWidth = 1920, .MinHeight = 1440}));
}
BENCHMARK(BM_DecodeScaledForVariants)->Unit(benchmark::kMillisecond);

void BM_ResizeAndEncodeVariants(benchmark::State& state) {
  auto img = Decode(sourceJPEG(), {.MinWidth = 1920, .MinHeight = 1440});
  for (auto _ : state) {
    for (int w : kVariantWidths) benchmark::DoNotOptimize(EncodeJPEG(Resize(*img, w, w * kH / kW), 82));
  }
}
BENCHMARK(BM_ResizeAndEncodeVariants)->Unit(benchmark::kMillisecond);

void BM_EncodeWebPTwin(benchmark::State& state) {
  auto img = Decode(sourceJPEG());
  for (auto _ : state) benchmark::DoNotOptimize(EncodeWebP(*img, 80));
}
BENCHMARK(BM_EncodeWebPTwin)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  (void)sourceJPEG();  // made once, outside every timing
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto dir = std::filesystem::temp_directory_path() / ("kr-bench-media-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "source.jpg", std::ios::binary) << sourceJPEG();

  constexpr int kRounds = 3;
  size_t bytes = 0;
  double ours = bestSeconds(kRounds, [&] { bytes = ourPipeline(); });
  std::printf("media pipeline, 4000x3000 JPEG -> 5 variants (q82) + WebP twin (q80), best of %d\n", kRounds);
  std::printf("  ours:          %8.1f ms (%zu bytes out)\n", ours * 1000, bytes);
  bool ok = true;
  double vipsV = bestSeconds(kRounds, [&] { ok = ok && vipsVariants(dir); });
  double vipsT = bestSeconds(kRounds, [&] { ok = ok && vipsTwin(dir); });
  if (!ok) {
    std::printf("  vipsthumbnail: not available (install libvips-tools: scripts/install-deps.sh --bench)\n");
  } else {
    double vips = vipsV + vipsT;
    std::printf("  vipsthumbnail: %8.1f ms (5 variant runs %.1f ms + WebP run %.1f ms)\n", vips * 1000, vipsV * 1000,
                vipsT * 1000);
    std::printf("  ratio ours/vips: %.2f (goal <= 1.5)\n", ours / vips);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
