// A small JSON reader that keeps number literals, and the canonical writer.
#include "content/batch_hash.h"

#include <algorithm>
#include <cstdint>

#include "apierr/text.h"
#include "util/hex.h"
#include "util/crypto.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace kr::content {

namespace {

constexpr int kMaxDepth = 256;

class Reader {
 public:
  // Values nested `bare` or more deep are checked and located (K, B, Raw)
  // but their contents are not kept.
  explicit Reader(std::string_view s, int bare = kMaxDepth + 1) : s_(s), bare_(bare) {}

  std::optional<LitValue> document() {
    LitValue v;
    if (!value(v, 0)) return std::nullopt;
    space();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool digits() {
    size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }

  bool value(LitValue& v, int depth) {
    space();
    if (i_ >= s_.size()) return false;
    const size_t start = i_;
    const bool keep = depth < bare_;
    bool ok = false;
    switch (s_[i_]) {
      case '{': ok = depth < kMaxDepth && object(v, depth + 1, keep); break;
      case '[': ok = depth < kMaxDepth && array(v, depth + 1, keep); break;
      case '"': v.K = LitValue::Kind::String; ok = string(keep ? &v.Text : nullptr); break;
      case 't': v.K = LitValue::Kind::Bool; v.B = true; ok = word("true"); break;
      case 'f': v.K = LitValue::Kind::Bool; ok = word("false"); break;
      case 'n': ok = word("null"); break;
      default: ok = number(v, keep);
    }
    if (ok) v.Raw = s_.substr(start, i_ - start);
    return ok;
  }

  bool number(LitValue& v, bool keep) {
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (i_ >= s_.size() || s_[i_] < '1' || s_[i_] > '9' || !digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    v.K = LitValue::Kind::Number;
    if (keep) v.Text = s_.substr(start, i_ - start);
    return true;
  }

  std::optional<char32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    char32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = HexValue(s_[i_++]);
      if (h < 0) return std::nullopt;
      cp = cp << 4 | static_cast<char32_t>(h);
    }
    return cp;
  }

  // A lone surrogate becomes U+FFFD, as the request decoder reads it.
  bool escape(std::string& out) {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_++];
    if (const char plain = JSONShortEscape(c)) {
      out += plain;
      return true;
    }
    if (c != 'u') return false;
    auto cp = hex4();
    if (!cp) return false;
    if (*cp >= 0xD800 && *cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
      size_t back = i_;
      i_ += 2;
      auto lo = hex4();
      if (!lo) return false;
      if (*lo >= 0xDC00 && *lo <= 0xDFFF) {
        AppendUTF8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00));
        return true;
      }
      i_ = back;  // the second escape is read on its own
    }
    AppendUTF8(out, *cp >= 0xD800 && *cp <= 0xDFFF ? char32_t{0xFFFD} : *cp);
    return true;
  }

  // The decoded bytes go to `out`; with none they are only checked.
  bool string(std::string* out) {
    ++i_;  // the opening quote
    for (;;) {
      size_t run = i_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) ++run;
      if (out) out->append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      if (s_[i_++] == '"') return true;
      if (!escape(out ? *out : unkept_)) return false;
      if (!out) unkept_.clear();
    }
  }

  // Without `keep` the elements (members) are read into one scratch value
  // that keeps nothing of them.
  bool array(LitValue& v, int depth, bool keep) {
    v.K = LitValue::Kind::Array;
    ++i_;
    space();
    if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
    LitValue unkept;
    for (;;) {
      if (!value(keep ? v.Items.emplace_back() : unkept, depth)) return false;
      space();
      if (i_ >= s_.size()) return false;
      char c = s_[i_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(LitValue& v, int depth, bool keep) {
    v.K = LitValue::Kind::Object;
    ++i_;
    space();
    if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
    std::pair<std::string, LitValue> unkept;
    for (;;) {
      space();
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      auto& m = keep ? v.Members.emplace_back() : unkept;
      if (!string(keep ? &m.first : nullptr)) return false;
      space();
      if (i_ >= s_.size() || s_[i_++] != ':') return false;
      if (!value(m.second, depth)) return false;
      space();
      if (i_ >= s_.size()) return false;
      char c = s_[i_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int bare_;
  std::string unkept_;  // the escapes of strings not kept
};

}  // namespace

const LitValue* LitValue::Find(std::string_view key) const {
  for (auto it = Members.rbegin(); it != Members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

const LitValue* LitValue::FindFold(std::string_view key) const {
  for (auto it = Members.rbegin(); it != Members.rend(); ++it)
    if (EqualFoldASCII(it->first, key)) return &it->second;
  return nullptr;
}

std::optional<LitValue> parseLiteral(std::string_view text) { return Reader(text).document(); }

std::optional<LitValue> parseLiteralTop(std::string_view text, int depth) { return Reader(text, depth).document(); }

void appendCanonicalString(std::string& out, std::string_view s) { AppendJSONString(out, s, JSONEscape::Canonical); }

namespace {

// An object's members sorted by key; of a repeated key only the last (in
// writing order) is kept, and a member named `skip` is left out.
void appendObject(std::string& out, const LitValue& v, std::string_view skip) {
  std::vector<size_t> order(v.Members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return v.Members[a].first < v.Members[b].first; });
  out += '{';
  bool first = true;
  for (size_t k = 0; k < order.size(); ++k) {
    const auto& [key, value] = v.Members[order[k]];
    if (k + 1 < order.size() && v.Members[order[k + 1]].first == key) continue;
    if (!skip.empty() && key == skip) continue;
    if (!first) out += ',';
    first = false;
    appendCanonicalString(out, key);
    out += ':';
    appendCanonical(out, value);
  }
  out += '}';
}

}  // namespace

void appendCanonical(std::string& out, const LitValue& v) {
  switch (v.K) {
    case LitValue::Kind::Null: out += "null"; return;
    case LitValue::Kind::Bool: out += v.B ? "true" : "false"; return;
    case LitValue::Kind::Number: out += v.Text; return;
    case LitValue::Kind::String: appendCanonicalString(out, v.Text); return;
    case LitValue::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.Items.size(); ++i) {
        if (i > 0) out += ',';
        appendCanonical(out, v.Items[i]);
      }
      out += ']';
      return;
    case LitValue::Kind::Object: appendObject(out, v, {}); return;
  }
}

std::string batchHash(std::string_view body) {
  std::optional<LitValue> doc = parseLiteral(body);
  return doc ? batchHash(*doc) : batchHash(LitValue{LitValue::Kind::Object, false, {}, {}, {}, {}});
}

std::string batchHash(const LitValue& body) {
  std::string canon;
  canon.reserve(body.Raw.size());
  if (body.K == LitValue::Kind::Object) appendObject(canon, body, "idempotency_key");
  else canon = "{}";
  return Sha256Hex(canon);
}

}  // namespace kr::content
