// Fuzz target: the tokenizer's round trip. For any bytes the tokens' raw
// texts join to the input, offsets run without gaps, EndOfInput comes last
// and only there, and tags read back as tags with attributes inside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "htmltok/htmltok.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kr::htmltok::Kind;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kr::htmltok::Tokenizer t(in);
  std::string joined;
  size_t at = 0;
  while (true) {
    kr::htmltok::Token tok = t.Next();
    check(tok.offset == at && tok.raw.data() == in.data() + at);
    joined += tok.raw;
    at += tok.raw.size();
    if (tok.kind == Kind::EndOfInput) break;
    check(!tok.raw.empty());
    if (tok.kind == Kind::StartTag || tok.kind == Kind::EndTag || tok.kind == Kind::SelfClosingTag) {
      check(tok.raw.front() == '<' && tok.raw.back() == '>' && !tok.name.empty());
      check((tok.kind == Kind::EndTag) == tok.raw.starts_with("</"));
      for (const auto& a : kr::htmltok::Attributes(tok.raw)) {
        check(a.rawName.data() >= tok.raw.data() && a.rawName.data() + a.rawName.size() <= tok.raw.data() + tok.raw.size());
        if (a.valueOffset != std::string_view::npos) check(a.valueOffset + a.value.size() < tok.raw.size());
      }
    }
  }
  check(joined == in && at == size);
  check(t.Next().kind == Kind::EndOfInput);
  return 0;
}
