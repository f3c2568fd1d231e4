// RFC 5322 addresses: one mailbox (a bare addr-spec, or a phrase with the
// addr-spec in angle brackets), and recipient lists split at ",", ";" and
// line feeds. Comments and groups are not taken; UTF-8 is allowed in atoms
// (RFC 6532). No CR or LF survives into an address.
#include <optional>
#include <string>

#include "mail/errors.h"
#include "mail/mail.h"
#include "util/strings.h"

namespace kr::mail {

namespace {

bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isWSP(char c) { return c == ' ' || c == '\t'; }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  void skipWSP() {
    while (!done() && isWSP(s_[i_])) ++i_;
  }
  bool eat(char c) {
    if (peek() != c || done()) return false;
    ++i_;
    return true;
  }
  // An atom (atext run; `dots` also takes "." as the obsolete phrase does).
  std::string atom(bool dots) {
    size_t start = i_;
    while (!done() && (isAtext(static_cast<unsigned char>(s_[i_])) || (dots && s_[i_] == '.'))) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }
  // A quoted string with its quotes, or "" when there is none here.
  std::optional<std::string> quoted() {
    if (peek() != '"') return std::nullopt;
    size_t start = i_++;
    while (!done()) {
      char c = s_[i_];
      if (c == '\r' || c == '\n') return std::nullopt;
      if (c == '\\') {
        if (i_ + 1 >= s_.size() || s_[i_ + 1] == '\r' || s_[i_ + 1] == '\n') return std::nullopt;
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == '"') return std::string(s_.substr(start, i_ - start));
    }
    return std::nullopt;
  }
  // dot-atom: atoms joined by single dots.
  std::optional<std::string> dotAtom() {
    std::string out = atom(false);
    if (out.empty()) return std::nullopt;
    while (peek() == '.') {
      ++i_;
      std::string next = atom(false);
      if (next.empty()) return std::nullopt;
      out += "." + next;
    }
    return out;
  }
  std::optional<std::string> addrSpec() {
    std::optional<std::string> local = peek() == '"' ? quoted() : dotAtom();
    if (!local || !eat('@')) return std::nullopt;
    std::optional<std::string> domain;
    if (peek() == '[') {
      size_t start = i_++;
      while (!done() && s_[i_] != ']' && s_[i_] != '[' && s_[i_] != '\\' && s_[i_] != '\r' && s_[i_] != '\n' &&
             static_cast<unsigned char>(s_[i_]) > ' ')
        ++i_;
      if (!eat(']')) return std::nullopt;
      domain = std::string(s_.substr(start, i_ - start));
    } else {
      domain = dotAtom();
    }
    if (!domain) return std::nullopt;
    return *local + "@" + *domain;
  }

  size_t pos() const { return i_; }
  void seek(size_t p) { i_ = p; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<Mailbox> parseMailbox(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  Scanner sc(text);
  sc.skipWSP();
  // A bare addr-spec first.
  size_t start = sc.pos();
  if (auto a = sc.addrSpec()) {
    sc.skipWSP();
    if (sc.done()) return Mailbox{"", std::move(*a)};
  }
  sc.seek(start);
  // [phrase] "<" addr-spec ">"; the name is the phrase's words, quoted ones
  // unquoted, joined by single blanks.
  std::string name;
  while (!sc.done() && sc.peek() != '<') {
    std::string word;
    if (sc.peek() == '"') {
      auto q = sc.quoted();
      if (!q) return std::nullopt;
      for (size_t i = 1; i + 1 < q->size(); ++i) {
        if ((*q)[i] == '\\') ++i;
        word += (*q)[i];
      }
    } else {
      word = sc.atom(true);
      if (word.empty()) return std::nullopt;
    }
    if (!name.empty()) name += ' ';
    name += word;
    sc.skipWSP();
  }
  if (!sc.eat('<')) return std::nullopt;
  auto a = sc.addrSpec();
  if (!a || !sc.eat('>')) return std::nullopt;
  sc.skipWSP();
  if (!sc.done()) return std::nullopt;
  return Mailbox{std::move(name), std::move(*a)};
}

std::string bareAddress(std::string_view text) {
  auto m = parseMailbox(text);
  return m ? std::move(m->Address) : std::string();
}

Result<std::vector<std::string>> parseAddrs(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",;\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    std::string a = bareAddress(piece);
    if (a.empty()) {
      return Fail(Error::Of(kAddressInvalid, "invalid address " + Quote(piece), {{"address", ParamText(piece)}}));
    }
    out.push_back(std::move(a));
  }
  if (out.size() > kMaxRecipients) {
    return Fail(Error::Of(kTooManyRecipients, "at most " + std::to_string(kMaxRecipients) + " recipients",
                          {{"max", ParamInt(kMaxRecipients)}}));
  }
  return out;
}

}  // namespace kr::mail
