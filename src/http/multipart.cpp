/*
 * Splits a form body into parts with one buffer and a small state machine. Next skips to the
 * delimiter ahead and parses the header behind it, Read hands out content up to the next
 * delimiter, and both pull bytes through fill when the buffer cannot decide. pos_ marks what is
 * consumed and clean_ how far the delimiter search has got, so a shift of the buffer must move
 * both. Views from pending() point into buf_ and may dangle after a fill.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "util/strings.h"

namespace kr::http {

const Error ErrMultipartMalformed = Error::Plain("multipart: malformed form data");

namespace {

constexpr size_t kChunk = 64 << 10;
constexpr size_t kMaxBoundary = 70;

bool isTokenChar(char c) {
  // The first test also keeps out NUL, which strchr would find as the string's terminator, and
  // bytes above 0x7f where char is signed.
  return c > ' ' && c < 0x7f && !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

// The parameters after the first ";" of a header value ("a=b; c=\"d\""),
// names lower-cased; nothing when they do not parse.
std::optional<std::vector<std::pair<std::string, std::string>>> parseParams(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  for (;;) {
    skipSpace();
    if (i == s.size()) return out;
    if (s[i] == ';') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < s.size() && isTokenChar(s[i])) ++i;
    if (i == start) return std::nullopt;
    std::string name = LowerASCII(s.substr(start, i - start));
    skipSpace();
    if (i == s.size() || s[i] != '=') return std::nullopt;
    ++i;
    skipSpace();
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // Only a quote or a backslash is escaped: browsers send Windows
        // paths with bare backslashes.
        if (c == '\\' && i < s.size() && (s[i] == '"' || s[i] == '\\')) c = s[i++];
        value.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      start = i;
      while (i < s.size() && isTokenChar(s[i])) ++i;
      value = std::string(s.substr(start, i - start));
    }
    out.emplace_back(std::move(name), std::move(value));
    skipSpace();
    if (i < s.size() && s[i] != ';') return std::nullopt;
  }
}

// Splits "type/sub; params" at the first ";".
std::pair<std::string_view, std::string_view> splitValue(std::string_view v) {
  size_t semi = v.find(';');
  if (semi == std::string_view::npos) return {TrimOWS(v), {}};
  return {TrimOWS(v.substr(0, semi)), v.substr(semi + 1)};
}

// Cuts at both kinds of slash, since a client may send either: "C:\dir\a.txt" gives "a.txt", and a
// name ending in a slash gives "".
std::string baseName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

}  // namespace

std::optional<std::string> FormBoundary(std::string_view contentType) {
  auto [type, rest] = splitValue(contentType);
  if (!EqualFoldASCII(type, "multipart/form-data")) return std::nullopt;
  auto params = parseParams(rest);
  if (!params) return std::nullopt;
  // The first boundary parameter decides; a later one is not looked at, even when the first is
  // refused.
  for (auto& [k, v] : *params) {
    if (k != "boundary") continue;
    if (v.empty() || v.size() > kMaxBoundary) return std::nullopt;
    if (std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < ' '; }))
      return std::nullopt;
    return std::move(v);
  }
  return std::nullopt;
}

// The body is read as if it began with a line break, so that a delimiter on
// the very first line is found like every later one.
MultipartReader::MultipartReader(BodyReader& body, std::string_view boundary)
    : body_(body), delim_("\r\n--" + std::string(boundary)), buf_("\r\n") {}

Error MultipartReader::failed(const Error& e) {
  state_ = State::Failed;
  err_ = e;
  return e;
}

Result<void> MultipartReader::fill() {
  // Called when more bytes are needed, so a body that has already ended means the form was cut
  // short. The empty read that sets eof_ still succeeds; the next call fails.
  if (eof_) return Fail(failed(ErrMultipartMalformed));
  // Drops consumed bytes only once they make up half the buffer, so an erase moves about as many
  // bytes as were consumed at most. Both offsets shift by the same amount.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    clean_ = clean_ > pos_ ? clean_ - pos_ : 0;
    pos_ = 0;
  }
  const size_t at = buf_.size();
  Result<size_t> n = size_t{0};
  // The callback returns the new length: after a failed read it is the old one, so no unread bytes
  // enter the buffer.
  buf_.resize_and_overwrite(at + kChunk, [&](char* p, size_t) {
    n = body_.Read(p + at, kChunk);
    return at + (n ? *n : 0);
  });
  if (!n) return Fail(failed(n.error()));
  if (*n == 0) eof_ = true;
  return Ok();
}

Result<size_t> MultipartReader::Read(char* buf, size_t n) {
  if (state_ == State::Failed) return Fail(err_);
  if (state_ != State::InPart && state_ != State::Preamble) return size_t{0};
  if (n == 0) return size_t{0};
  for (;;) {
    std::string_view data = pending();
    size_t from = clean_ > pos_ ? clean_ - pos_ : 0;
    size_t at = data.find(delim_, from);
    size_t avail;
    if (at != std::string_view::npos) {
      avail = at;
      // The delimiter is consumed here, once the content before it is handed out. From then on
      // Read gives 0 until Next opens another part.
      if (avail == 0) {
        pos_ += delim_.size();
        clean_ = pos_;
        state_ = State::AfterDelimiter;
        return size_t{0};
      }
    } else {
      // The tail might be the start of a delimiter; everything before it is content.
      avail = data.size() >= delim_.size() ? data.size() - (delim_.size() - 1) : 0;
      // With a 10-byte delimiter and 100 bytes pending, 91 are content and 9 stay back; the next
      // search starts at those 9.
      clean_ = pos_ + avail;
    }
    if (avail > 0) {
      size_t k = std::min(n, avail);
      if (buf) std::memcpy(buf, data.data(), k);
      pos_ += k;
      return k;
    }
    KR_TRY(fill());
  }
}

Result<void> MultipartReader::skipPart() {
  for (;;) {
    // A null buffer drops the bytes, and SIZE_MAX takes all that is known to be content at once.
    auto n = Read(nullptr, SIZE_MAX);
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
  }
}

Result<std::string> MultipartReader::ReadUpTo(size_t max) {
  std::string out;
  char chunk[4096];
  while (out.size() < max) {
    // The request shrinks to the room left, so out never passes max. A result of exactly max bytes
    // leaves open whether the part held more.
    auto n = Read(chunk, std::min(sizeof chunk, max - out.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(chunk, *n);
  }
  return out;
}

Result<std::optional<FormPart>> MultipartReader::Next() {
  if (state_ == State::Failed) return Fail(err_);
  if (state_ == State::Done) return std::optional<FormPart>{};
  // The preamble is skipped like a part's content. Once Read has met the delimiter there is
  // nothing to skip.
  if (state_ == State::InPart || state_ == State::Preamble) {
    KR_TRY(skipPart());
  }
  return openPart();
}

// Right after a delimiter: "--" closes the form; otherwise padding, a line
// break and the part's header lines up to an empty line.
Result<std::optional<FormPart>> MultipartReader::openPart() {
  while (pending().size() < 2)
    KR_TRY(fill());
  if (pending().starts_with("--")) {
    state_ = State::Done;
    return std::optional<FormPart>{};
  }
  if (++parts_ > kMaxParts) return Fail(failed(ErrMultipartTooManyParts));
  size_t end;
  for (;;) {
    // Header lines cannot be empty: the first blank line ends the block.
    end = pending().find("\r\n\r\n");
    if (end != std::string_view::npos) break;
    if (pending().size() > kMaxPartHeaderBytes) return Fail(failed(ErrMultipartMalformed));
    KR_TRY(fill());
  }
  std::string_view data = pending();
  // One fill can bring up to kChunk bytes, so a blank line may turn up past the limit, which the
  // loop checks only while none is found.
  if (end > kMaxPartHeaderBytes) return Fail(failed(ErrMultipartMalformed));
  // A part without headers has the blank line at once: end is 0, the block is a bare CRLF and the
  // header loop does not run.
  std::string_view block = data.substr(0, end + 2);  // padding line and header lines, each ending in CRLF
  size_t nl = block.find("\r\n");
  std::string_view padding = block.substr(0, nl);
  if (padding.find_first_not_of(" \t") != std::string_view::npos) return Fail(failed(ErrMultipartMalformed));
  block.remove_prefix(nl + 2);

  FormPart part;
  while (!block.empty()) {
    nl = block.find("\r\n");
    std::string_view line = block.substr(0, nl);
    block.remove_prefix(nl + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(failed(ErrMultipartMalformed));
    std::string_view name = line.substr(0, colon), value = TrimOWS(line.substr(colon + 1));
    if (EqualFoldASCII(name, "Content-Type")) {
      part.ContentType = std::string(value);
    } else if (EqualFoldASCII(name, "Content-Disposition")) {
      auto [type, rest] = splitValue(value);
      auto params = parseParams(rest);
      if (!params) return Fail(failed(ErrMultipartMalformed));
      if (!EqualFoldASCII(type, "form-data")) continue;
      for (auto& [k, v] : *params) {
        if (k == "name") part.Name = std::move(v);
        if (k == "filename") part.FileName = baseName(v);
      }
    }
  }
  pos_ += end + 4;
  clean_ = pos_;
  state_ = State::InPart;
  return std::optional<FormPart>{std::move(part)};
}

}  // namespace kr::http
