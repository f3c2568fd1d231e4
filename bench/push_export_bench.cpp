// The push's export alone: an instance's bundle written into a spool file
// with write(), as the push does, repeated; prints the wall and CPU time of
// each run. Usage: bench_push_export DATA_DIR SPOOL_FILE [runs]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bundle/bundle.h"
#include "storage/storage.h"
#include "store/store.h"

using namespace kr;

// Opens the store and media once, then repeats the export against them, taking each run's cost as
// the difference between clock readings before and after it.
static double cpu(int who, bool sys) {
  rusage u{};
  getrusage(who, &u);
  const timeval t = sys ? u.ru_stime : u.ru_utime;
  // Seconds plus microseconds: 1 s and 250000 us give 1.25.
  return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string dir = argv[1], out = argv[2];
  // Text that is not a number becomes 0, so nothing runs.
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  auto st = store::Store::Open(dir + "/korvane.db");
  if (!st) return fprintf(stderr, "%s\n", st.error().Message().c_str()), 1;
  storage::Local media(dir + "/media");
  for (int i = 0; i < runs; ++i) {
    int fd = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    // These counters accumulate over the whole process, all threads included, so every run needs
    // its own baseline.
    const double u0 = cpu(RUSAGE_SELF, false), s0 = cpu(RUSAGE_SELF, true);
    const auto t0 = std::chrono::steady_clock::now();
    bundle::ExportOptions o;
    o.Media = &media;
    auto m = bundle::Export(Context::Background(), **st, o, [&](std::string_view b) {
      while (!b.empty()) {
        // write() may take only part of the buffer: if 600 of 1000 bytes go out, the loop retries
        // with the remaining 400.
        ssize_t n = ::write(fd, b.data(), b.size());
        if (n <= 0) return false;
        b.remove_prefix(size_t(n));
      }
      return true;
    });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Writing began at offset 0 of a truncated file, so the current offset is the byte count.
    const off_t size = ::lseek(fd, 0, SEEK_CUR);
    ::close(fd);
    ::unlink(out.c_str());
    // Checked only after the close and unlink, so a failed export leaves no spool file behind.
    if (!m) return fprintf(stderr, "%s\n", m.error().Message().c_str()), 1;
    printf("export %lld bytes: wall %.3f s, user %.3f s, sys %.3f s\n", (long long)size, wall,
           cpu(RUSAGE_SELF, false) - u0, cpu(RUSAGE_SELF, true) - s0);
  }
}
