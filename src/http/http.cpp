/*
 * Implements the request and answer types that handlers work with, plus the path, query and
 * redirect helpers around them. A Request parses its target into path and query up front, while
 * its body stays a chain of readers: a limit wraps the reader already there, and ReadAll drains
 * whatever chain results. Query parameters and cookies are parsed anew from the stored text on
 * each call. On the answer side, helpers set their headers before WriteHeader, since later changes
 * are not sent. Redirects pass through SafeLocation, which relies on CleanPath and
 * percent-encoding to keep relative targets on this site.
 */
#include "http/http.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "util/hex.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::http {

const Error ErrBodyTooLarge = Error::Plain("http: request body too large");

namespace {
// Only the address of this constant matters, as a context key no other code can collide with; its
// value is not read.
const int inProcessKey = 0;
}  // namespace

kr::Context WithInProcess(const kr::Context& ctx) { return ctx.WithValue(&inProcessKey, true); }
bool InProcess(const kr::Context& ctx) { return ctx.Value(&inProcessKey) != nullptr; }

// ---- Headers

std::string_view Headers::Get(std::string_view name) const {
  // The view points into the stored entry, so it must not be used after the headers change. A
  // missing name and an empty value look alike here; Has tells them apart.
  for (const auto& [k, v] : e_)
    if (EqualFoldASCII(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(e_.begin(), e_.end(), [&](const Entry& e) { return EqualFoldASCII(e.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : e_)
    if (EqualFoldASCII(k, name)) out.push_back(v);
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first drops every spelling of the name, so "content-type" replaces "Content-Type".
  // The new entry goes to the end and keeps the spelling given.
  Del(name);
  e_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  e_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(e_, [&](const Entry& e) { return EqualFoldASCII(e.first, name); });
}

// ---- Escaping

namespace {
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // off_ never passes the size, so the subtraction cannot wrap; once all is handed out k is 0,
    // which is the end-of-body signal.
    size_t k = std::min(n, s_.size() - off_);
    std::memcpy(buf, s_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

}  // namespace

std::unique_ptr<BodyReader> BodyOf(std::string s) { return std::make_unique<StringBody>(std::move(s)); }

namespace {

// Fails once more than `left` bytes would be delivered.
class LimitedBody : public BodyReader {
 public:
  LimitedBody(std::unique_ptr<BodyReader> in, int64_t limit) : in_(std::move(in)), left_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // A body of exactly the limit must still succeed, so the error waits for one byte more: with a
    // limit of 5, five bytes are delivered, and the next read returns 0 at the end or fails if a
    // sixth byte exists.
    if (left_ <= 0) {
      // At the limit: only the end of the body is acceptable.
      char probe;
      auto r = in_->Read(&probe, 1);
      if (!r) return r;
      if (*r == 0) return size_t{0};
      return Fail(ErrBodyTooLarge);
    }
    // Asking the inner reader for no more than left_ keeps bytes past the limit out of the
    // caller's buffer.
    size_t want = std::min<int64_t>(static_cast<int64_t>(n), left_);
    auto r = in_->Read(buf, want);
    if (r) left_ -= static_cast<int64_t>(*r);
    return r;
  }

 private:
  std::unique_ptr<BodyReader> in_;
  int64_t left_;
};
}  // namespace


// Order and duplicates are kept. "a=1&&b;c=2&d" yields (a, 1) and (d, ""): the empty part and the
// one holding a semicolon are skipped, and a name without "=" gets an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// ---- Request

Request::Request() : body_(std::make_unique<StringBody>(std::string())) {}
Request::~Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

Result<Request> Request::Make(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method_ = std::string(method);
  KR_TRY(r.SetTarget(target));
  // The size has to be taken before the body is moved away in the next statement.
  r.contentLength_ = static_cast<int64_t>(body.size());
  r.body_ = std::make_unique<StringBody>(std::move(body));
  return r;
}

Result<void> Request::SetTarget(std::string_view target) {
  std::string_view t = target;
  std::string host;
  if (t == "*") {
    target_ = path_ = rawPath_ = "*";
    rawQuery_.clear();
    return Ok();
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && EqualFoldASCII(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      size_t slash = t.find_first_of("/?");
      host = std::string(t.substr(0, slash));
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      break;
    }
  }
  if (t.empty() || t[0] != '/') return Fail(Error::Plain("invalid request target"));
  // Refuses controls, blanks and DEL. The cast matters where char is signed: bytes above 0x7f
  // would otherwise be negative and count as controls.
  for (char c : t)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return Fail(Error::Plain("invalid request target"));
  // The split comes before decoding, so an escaped "%3F" stays part of the path instead of
  // starting the query.
  size_t q = t.find('?');
  std::string_view raw = t.substr(0, q);
  auto decoded = PathUnescape(raw);
  if (!decoded) return Fail(Error::Plain("invalid URL escape in path"));
  target_ = std::string(target);
  rawPath_ = std::string(raw);
  path_ = std::move(*decoded);
  rawQuery_ = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  // An origin-form target carries no host and must not wipe one set earlier.
  if (!host.empty()) host_ = std::move(host);
  return Ok();
}

std::string Request::Query(std::string_view name) const {
  // Each call parses the whole query again; a handler that needs several parameters does better
  // with one QueryValues.
  for (auto& [k, v] : ParseQuery(rawQuery_))
    if (k == name) return v;
  return {};
}

std::vector<std::pair<std::string, std::string>> Request::QueryValues() const { return ParseQuery(rawQuery_); }

std::optional<std::string> Request::Cookie(std::string_view name) const {
  // Walks every Cookie header in order and splits it at ";". Names compare case-sensitively, and
  // parts without "=" are passed over.
  for (std::string_view line : headers_.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      part = TrimOWS(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      // One pair of enclosing quotes is removed; the length check keeps a value that is a single
      // quote character from being taken for a pair.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

BodyReader& Request::Body() { return *body_; }
void Request::SetBody(std::unique_ptr<BodyReader> body) { body_ = std::move(body); }
// Only bytes read from here on count. Calling it again wraps the existing limit, so a later,
// larger limit cannot lift an earlier one.
void Request::LimitBody(int64_t limit) { body_ = std::make_unique<LimitedBody>(std::move(body_), limit); }

// The reservation is capped at the limit, so a huge declared length cannot allocate more than the
// caller allows. The declared length is only a hint: the loop reads until the body reports its
// end, whether it turns out shorter or longer.
Result<std::string> Request::ReadAll(int64_t limit) {
  std::string out;
  // The declared length is allocated once; growing by doubling would hold
  // up to twice the body at the moment of each copy.
  if (contentLength_ > 0) out.reserve(static_cast<size_t>(std::min(contentLength_, limit)));
  char probe[16384];
  for (;;) {
    // When the body is exactly as long as reserved, the string is full here and the probe reads 0,
    // so it is returned without having been regrown.
    if (out.size() == out.capacity()) {
      // Full, or no length declared: a probe learns whether more follows.
      auto n = body_->Read(probe, sizeof probe);
      if (!n) return Fail(n.error());
      if (*n == 0) return out;
      // Checked before the append, so the string does not grow for bytes that are refused anyway.
      if (static_cast<int64_t>(out.size() + *n) > limit) return Fail(ErrBodyTooLarge);
      out.append(probe, *n);
      continue;
    }
    const size_t at = out.size(), room = out.capacity() - at;
    Result<size_t> n = size_t{0};
    // Lets the reader write straight into the spare capacity without zeroing it first. The
    // returned length becomes the string's size; after a failed read that is the old size, and the
    // error is passed on below.
    out.resize_and_overwrite(out.capacity(), [&](char* p, size_t) {
      n = body_->Read(p + at, room);
      return at + (n ? *n : 0);
    });
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Capacity may be larger than what was reserved, so a read that fills it can pass the limit
    // and has to be checked afterwards.
    if (static_cast<int64_t>(out.size()) > limit) return Fail(ErrBodyTooLarge);
  }
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_)
    if (k == name) return v;
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  // Replacing in place keeps each name unique, so PathValue's first match is the latest value.
  for (auto& [k, v] : pathValues_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  pathValues_.emplace_back(std::string(name), std::move(value));
}

// ---- Answers

std::string CanonicalHeaderKey(std::string_view name) {
  // The whole name is checked before any letter changes, so a name with a blank in it comes back
  // untouched. "x-request-ID" becomes "X-Request-Id".
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? UpperASCII(c) : LowerASCII(c);
    upper = c == '-';
  }
  return out;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return {};
  }
}

// The fallback for writers without a faster way: it copies the file through a buffer into Write.
// For n = 150000 the pieces are at most 65536, 65536 and 18928 bytes. pread takes its own offset,
// so the descriptor's file position does not move.
bool ResponseWriter::WriteFile(int fd, int64_t offset, int64_t n) {
  // Left uninitialised: every byte written out was read into it first.
  const size_t size = static_cast<size_t>(std::clamp<int64_t>(n, 1, 64 * 1024));
  std::unique_ptr<char[]> buf(new char[size]);
  while (n > 0) {
    ssize_t got = ::pread(fd, buf.get(), static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(size))), offset);
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 means the file ended before n bytes were read, which counts as a failure just
    // like a read error.
    if (got <= 0) return false;
    if (!Write(std::string_view(buf.get(), static_cast<size_t>(got)))) return false;
    offset += got;
    n -= got;
  }
  return true;
}

void TextError(ResponseWriter& w, std::string_view text, int status) {
  // A handler may have declared the length of the body it meant to send; left in place, it would
  // not match the error text written instead.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

// Keeps a stack of segments: ".." pops one and is ignored when none is left, so the result cannot
// climb above the root. "/a/./b/../c/" becomes "/a/c/", and "a/b/.." becomes "/a".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (auto s : out) {
    r += '/';
    r += s;
  }
  if (r.empty()) return "/";
  if (p.back() == '/') r += '/';
  return r;
}

namespace {
// Bytes a URL may carry as they are: unreserved, sub-delims, gen-delims
// and a '%' that starts an escape. Everything else (backslash, blanks,
// controls, quotes, bytes above 0x7f) is percent-encoded, so that a browser
// cannot read the value as another host.
bool urlByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("-._~!$&'()*+,;=:@/?#[]").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escapeLocation(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // A "%" stays only in front of two hex digits, so existing escapes are not encoded twice,
    // while "100%" becomes "100%25".
    bool escape = c == '%' && i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2]);
    if (urlByte(c) || escape) {
      out += static_cast<char>(c);
      continue;
    }
    AppendPercentByte(out, c);
  }
  return out;
}

bool hasScheme(std::string_view loc) {
  size_t sep = loc.find("://");
  return sep != std::string_view::npos && sep > 0 && sep < loc.find_first_of("/?");
}
}  // namespace

std::string SafeLocation(const Request& r, std::string_view url) {
  if (hasScheme(url)) return escapeLocation(url);
  // Everything else stays on this site: a relative reference is resolved
  // against the request path, and cleaning the path leaves no "//" prefix.
  std::string loc(url);
  std::string query;
  // The query is set aside so that path cleaning does not collapse slashes or dots inside it.
  if (size_t q = loc.find('?'); q != std::string::npos) {
    query = loc.substr(q);
    loc.resize(q);
  }
  if (loc.empty() || loc[0] != '/') {
    // Takes the request path up to its last slash: "c?x=1" on a request for "/a/b" gives
    // "/a/c?x=1". An empty url leads to the directory itself, "/a/".
    std::string dir = r.Path().substr(0, r.Path().rfind('/') + 1);
    loc = dir + loc;
  }
  bool trailing = !loc.empty() && loc.back() == '/';
  loc = CleanPath(loc);
  if (trailing && loc.back() != '/') loc += '/';
  // Encoding comes last and covers path and query alike; it also turns a backslash after the
  // leading slash into an escape, which cleaning leaves alone.
  return escapeLocation(loc + query);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  std::string loc = SafeLocation(r, url);
  w.Header().Set("Location", loc);
  bool getOrHead = r.Method() == "GET" || r.Method() == "HEAD";
  // A type the handler already set is kept. HEAD gets the same header as GET but no body; other
  // methods get neither from here.
  if (getOrHead && !w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (r.Method() == "GET") {
    std::string body = "<a href=\"";
    // The encoded location may still hold "&" and "'", which need escaping inside the HTML
    // attribute.
    AppendHTMLEscaped(body, loc);
    body += "\">";
    body += StatusText(status);
    body += "</a>.\n\n";
    w.Write(body);
  }
}

}  // namespace kr::http
