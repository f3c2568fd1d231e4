#include <re2/re2.h>

#include <algorithm>

#include "store/store.h"

namespace kr::store {

namespace {
const RE2& langTagRE() {
  static const RE2 re("^[a-z]{2,3}(-[a-z0-9]{2,8})*$");
  return re;
}
// A lang attribute at the start or after white space (not xml:lang, data-lang),
// its value double-quoted, single-quoted or bare.
const RE2& langAttrRE() {
  static const RE2 re(R"re((?i)(?:^|\s)lang\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))re");
  return re;
}
}  // namespace

LangTag NormalizeLang(std::string_view s) {
  auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  std::string t(s);
  for (char& c : t) {
    if (c == '_') c = '-';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t.empty()) return {t, true};
  bool ok = RE2::FullMatch(t, langTagRE());
  return {t, ok};
}

std::string LangFromAttrs(std::string_view attrs) {
  re2::StringPiece dq, sq, bare;
  if (!RE2::PartialMatch(re2::StringPiece(attrs.data(), attrs.size()), langAttrRE(), &dq, &sq, &bare)) return "";
  re2::StringPiece p = !dq.empty() ? dq : !sq.empty() ? sq : bare;
  std::string_view v(p.data(), p.size());
  auto n = NormalizeLang(v);
  return n.valid ? n.tag : "";
}

}  // namespace kr::store
