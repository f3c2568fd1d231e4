// Fuzz target: the bundle reader. Any bytes are refused or read: the
// central directory, the manifest checks, every table entry and every entry
// name, and the entries' contents checked against their sizes and CRC-32.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bundle/bundle.h"
#include "bundle/internal/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kr::bundle;
  auto a = Archive::Open(MemorySource(std::string(reinterpret_cast<const char*>(data), size)));
  if (!a) return 0;
  (void)ReadManifest(*a, 47);
  (void)internal::checkTables(*a);
  for (const Entry& e : a->Entries()) {
    auto key = internal::mediaPath(e.Name);
    // A key never climbs out of the media folder (a name may begin with two
    // dots: "..a" is a file).
    if (key && *key) {
      const std::string k = "/" + key->value() + "/";
      if (key->value().front() == '/' || k.find("/../") != std::string::npos || k.find("/./") != std::string::npos ||
          k.find("//") != std::string::npos)
        std::abort();
    }
    auto body = a->ReadAll(e, 1 << 16);
    if (body && body->size() != e.Size) std::abort();
  }
  return 0;
}
