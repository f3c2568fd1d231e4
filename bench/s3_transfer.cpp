// s3_transfer ENDPOINT FILE: uploads FILE through the S3 backend (from place,
// multipart above 16 MiB) as "bench/object", downloads it again, and prints
// "put <seconds>" and "get <seconds>". Uses the test server's key pair.
#include <chrono>
#include <cstdio>
#include <string>

#include "storage/s3.h"

using namespace kr;
using namespace kr::storage;

namespace {

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: s3_transfer ENDPOINT FILE\n");
    return 2;
  }
  auto s3 = NewS3({argv[1], "", "bkt", "", "S3RVER", "S3RVER", true});
  if (!s3) return std::fprintf(stderr, "%s\n", s3.error().Message().c_str()), 1;
  Context ctx = Context::Background();
  auto file = FileSource::Open(argv[2]);
  if (!file) return std::fprintf(stderr, "%s\n", file.error().Message().c_str()), 1;
  FileSource& src = **file;

  auto t = std::chrono::steady_clock::now();
  if (auto r = (*s3)->Put(ctx, "bench/object", src); !r) return std::fprintf(stderr, "%s\n", r.error().Message().c_str()), 1;
  std::printf("put %.3f\n", since(t));

  t = std::chrono::steady_clock::now();
  auto opened = (*s3)->Open(ctx, "bench/object");
  if (!opened) return std::fprintf(stderr, "%s\n", opened.error().Message().c_str()), 1;
  std::string buf(1 << 20, '\0');
  int64_t total = 0;
  while (true) {
    auto n = opened->first->Read(buf.data(), buf.size());
    if (!n) return std::fprintf(stderr, "%s\n", n.error().Message().c_str()), 1;
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
  }
  std::printf("get %.3f\n", since(t));
  if (total != src.Size()) return std::fprintf(stderr, "read %lld of %lld bytes\n", (long long)total, (long long)src.Size()), 1;
  return 0;
}
