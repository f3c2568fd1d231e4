// The batch's JSON reading and canonical form: util's literal reader and
// canonical writer with the depth and escaping the request hash is defined
// by.
#include "content/batch_hash.h"

#include "util/crypto.h"
#include "util/json_canonical.h"

namespace kr::content {

namespace {

// Arrays and objects nest at most 256 levels (the root is the first).
JSONLitOptions literalOptions(int keep = INT_MAX) {
  JSONLitOptions o;
  o.MaxNestDepth = 255;
  o.KeepDepth = keep;
  return o;
}

}  // namespace

std::optional<LitValue> ParseLiteral(std::string_view text) {
  auto v = ParseJSONLit(text, literalOptions());
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<LitValue> ParseLiteralTop(std::string_view text, int depth) {
  auto v = ParseJSONLit(text, literalOptions(depth));
  if (!v) return std::nullopt;
  return std::move(*v);
}

void AppendCanonicalString(std::string& out, std::string_view s) { AppendJSONString(out, s, JSONEscape::Canonical); }

void AppendCanonical(std::string& out, const LitValue& v) { AppendCanonicalJSON(out, v, JSONEscape::Canonical); }

std::string batchHash(std::string_view body) {
  std::optional<LitValue> doc = ParseLiteral(body);
  return doc ? batchHash(*doc) : batchHash(LitValue{LitValue::Kind::Object, false, {}, {}, {}, {}});
}

std::string batchHash(const LitValue& body) {
  std::string canon;
  canon.reserve(body.Raw.size());
  if (body.K == LitValue::Kind::Object) AppendCanonicalJSON(canon, body, {JSONEscape::Canonical, false, "idempotency_key"});
  else canon = "{}";
  return Sha256Hex(canon);
}

}  // namespace kr::content
