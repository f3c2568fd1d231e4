// Fuzz target: the multipart/form-data reader over untrusted bodies. The
// first line of the input is the boundary, the second byte picks the read
// sizes; every input must end in a part list, the end of the form or an
// error, never hand out more content than the body held, and keep failing
// the same way once it failed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/multipart.h"

namespace {

class Body : public kr::http::BodyReader {
 public:
  Body(std::string_view s, size_t step) : s_(s), step_(step) {}
  kr::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, s_.size() - off_});
    std::memcpy(buf, s_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string_view s_;
  size_t step_;
  size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 2) return 0;
  size_t step = static_cast<unsigned char>(in[0]) % 64 + 1;
  in.remove_prefix(1);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl == 0 || nl > 70) return 0;
  std::string_view boundary = in.substr(0, nl), body = in.substr(nl + 1);

  Body reader(body, step);
  kr::http::MultipartReader mr(reader, boundary);
  size_t content = 0;
  for (int parts = 0;; ++parts) {
    auto p = mr.Next();
    if (!p) {
      if (mr.Next()) std::abort();  // a failure must stay
      break;
    }
    if (!*p) break;
    if (parts % 2 == 0) {
      auto head = mr.ReadUpTo(step);
      if (head) content += head->size();
      continue;
    }
    char buf[97];
    for (;;) {
      auto n = mr.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      content += *n;
    }
  }
  if (content > body.size()) std::abort();
  return 0;
}
