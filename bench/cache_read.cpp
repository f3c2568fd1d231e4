// Whole-object reads of N objects, all of them cache hits, through the disk
// cache and straight from the local backend that holds the same bytes; the
// best of five rounds of each, interleaved so that both see the same page
// cache. Prints both rates and their ratio (cache / local).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/cached.h"
#include "storage/storage.h"

using namespace kr;
using Clock = std::chrono::steady_clock;

namespace {

double round(storage::Storage& s, const std::vector<std::string>& keys, int64_t& bytes) {
  const Context bg = Context::Background();
  std::vector<char> buf(256 * 1024);
  auto t0 = Clock::now();
  for (const auto& k : keys) {
    auto o = s.Open(bg, k);
    if (!o) std::abort();
    for (;;) {
      auto n = o->first->Read(buf.data(), buf.size());
      if (!n) std::abort();
      if (*n == 0) break;
      bytes += static_cast<int64_t>(*n);
    }
    (void)o->first->Close();
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int kib = argc > 2 ? std::atoi(argv[2]) : 64;
  char tmpl[] = "/tmp/kr-cache-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  auto local = std::make_shared<storage::Local>(dir + "/media");
  std::vector<std::string> keys;
  std::string data(static_cast<size_t>(kib) * 1024, 'x');
  for (int i = 0; i < n; ++i) {
    keys.push_back("2025/01/obj-" + std::to_string(i) + ".jpg");
    data[0] = static_cast<char>('a' + i % 26);
    storage::BytesReader br(data);
    if (!local->Put(Context::Background(), keys.back(), br)) return 1;
  }
  // The cache's inner store is the local one here: every read below is a
  // hit, so the inner store is never reached after the warm-up.
  const int64_t size = int64_t{n} * kib * 1024 * 11;
  auto cached = storage::NewCached(local, dir + "/cache", size);
  int64_t warm = 0;
  round(*cached, keys, warm);

  double bestLocal = 1e9, bestCached = 1e9;
  int64_t b1 = 0, b2 = 0;
  for (int r = 0; r < 5; ++r) {
    bestLocal = std::min(bestLocal, round(*local, keys, b1));
    bestCached = std::min(bestCached, round(*cached, keys, b2));
  }
  std::filesystem::remove_all(dir);
  std::printf("%d objects of %d KiB: local %.0f reads/s, cached %.0f reads/s, ratio %.2f (cached / local)\n", n, kib,
              n / bestLocal, n / bestCached, bestLocal / bestCached);
  return 0;
}
