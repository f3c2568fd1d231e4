// Fuzz body: a batch request body as the batch routes read it (the literal
// read whole and shallow, the canonical hash, the decode onto the request,
// its checks and each operation's data text) over arbitrary bytes (built
// with GCC; see tests/support/fuzz_shim.c).
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/body.h"
#include "content/batch.h"
#include "content/batch_hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto lit = kr::content::ParseLiteral(text)) (void)kr::content::batchHash(*lit);
  (void)kr::content::ParseLiteralTop(text, 2);
  auto body = kr::api::Body::Parse(text);
  if (!body) return 0;
  auto req = kr::content::DecodeBatch(*body);
  if (!req) return 0;
  if (!kr::content::checkBatch(*req)) return 0;
  kr::content::RefMap refs;
  for (const auto& op : req->Ops) (void)kr::content::opData(op, refs, {{"published", "true"}});
  return 0;
}
