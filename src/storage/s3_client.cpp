/*
 * Sends signed requests to an S3 bucket and turns the answers into values or typed failures. Each
 * operation fills a call and passes it to simple, which runs once under retry with a deadline per
 * attempt; getObject runs onceStream under retry instead and gives back a body fed by its own
 * thread. Both build their requests with buildRequest, so every attempt is signed afresh. Failures
 * travel as s3Fail, built from a transport error or a parsed error document, and retryable decides
 * from it whether another attempt is made.
 */
#include <time.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pugixml.hpp>
#include <random>
#include <thread>

#include "http/content.h"
#include "safenet/safenet.h"
#include "storage/internal/s3_client.h"
#include "util/crypto.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::storage {

namespace {

// An error answer is read only for its short XML fields, so once and onceStream keep at most the
// first 65536 bytes and end the exchange there.
constexpr size_t kErrorBodyMax = 64 * 1024;
constexpr size_t kSimpleBodyMax = 32 * 1024 * 1024;
// How far a streamed download may run ahead of its reader.
constexpr size_t kStreamAhead = 1 << 20;

// A missing child gives an empty string, because pugixml answers lookups on an absent node with
// null nodes instead of failing. Callers therefore test for empty, not for presence.
std::string childText(const pugi::xml_node& n, const char* name) { return n.child(name).text().as_string(); }

// A request body over bytes that outlive it.
class viewReader final : public http::BodyReader {
 public:
  // Keeps only the view, so the bytes must stay alive and unchanged until the request that reads
  // them has ended.
  explicit viewReader(std::string_view s) : s_(s) {}
  // Hands out the next piece and shortens the view by it. Once the view is used up it returns 0,
  // which marks the end of the body.
  Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, s_.size());
    std::memcpy(buf, s_.data(), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

// Waits `d`; false when ctx ends first.
bool sleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  struct waitState {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  auto w = std::make_shared<waitState>();  // the callback may run after we return
  // Registered before mu is taken: a callback that ran at once on this thread would otherwise try
  // to lock a mutex it already holds.
  ctx.OnDone([w] {
    std::lock_guard lock(w->mu);
    w->ended = true;
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  // The predicate is checked before the first wait, so an end that came between registering and
  // waiting is not missed. It also filters out spurious wakeups.
  w->cv.wait_for(lock, d, [&] { return w->ended; });
  return !w->ended;
}

// Unix seconds as a clock time; nothing outside what the clock's
// nanoseconds hold (the years 1678 to 2262), which a server's date may name.
// One second of room is left for a fraction added afterwards.
std::optional<sysTime> clockTime(int64_t secs) {
  // With a nanosecond clock the largest whole second is 9223372036, so the limit is 9223372035 on
  // either side of 1970. The check has to come before the conversion, which would overflow a
  // signed 64-bit count.
  constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(sysTime::duration::max()).count() - 1;
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return sysTime(std::chrono::duration_cast<sysTime::duration>(std::chrono::seconds(secs)));
}

// Tries the three date layouts that HTTP allows, the current one first. A date that fits none of
// them, or lies outside the clock's range, gives nothing.
std::optional<sysTime> parseHTTPDate(std::string_view v) {
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  std::string s(TrimSpace(v));
  for (const char* form : kForms) {
    // Zeroed anew for each form, because a strptime that fails halfway may already have filled
    // some fields.
    struct tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    // The form must use up the whole text, so a date with anything left over does not count as a
    // match. timegm reads the fields as UTC, where mktime would apply the local zone.
    if (end && *end == '\0') return clockTime(timegm(&tm));
  }
  return std::nullopt;
}

// The media type an object is stored with.
std::string_view objectType(std::string_view key) {
  std::string_view t = http::TypeByName(key);
  return t.empty() ? "application/octet-stream" : t;
}

}  // namespace

// Each call of the factory gives a new reader at the first byte, which lets a retry send the whole
// body again. The bytes must outlive every attempt, not just the first.
bodyFactory viewBody(std::string_view bytes) {
  return [bytes] { return std::make_unique<viewReader>(bytes); };
}

// ---- errors ---------------------------------------------------------------


std::string S3Error::Text() const {
  std::string t = "s3 " + Op;
  if (!Key.empty()) t += " " + Key;
  t += ": " + std::to_string(Status);
  if (!Code.empty()) t += " " + Code;
  if (!Message.empty()) t += ": " + Message;
  return t;
}

// The bare 404 covers answers without an error document, such as those to HEAD. When a code is
// present it decides alone, so a 404 with NoSuchBucket is not taken for a missing object.
bool S3Error::NotExist() const { return Code == "NoSuchKey" || (Code.empty() && Status == 404); }

// Wraps ErrNotExist as the cause when the object is missing, so callers can test for it without
// looking at S3 codes. The text is built here, so Op and Key must be set on e beforehand.
s3Fail fromS3Error(S3Error e) {
  Error err = e.NotExist() ? Error::WithCause(e.Text(), ErrNotExist) : Error::Plain(e.Text());
  return s3Fail{std::move(err), std::move(e)};
}

// For failures below the S3 protocol: no S3Error is attached, and the cause stays wrapped so that
// retryable can still recognise timeouts and cancellation.
s3Fail netError(std::string_view op, std::string_view key, const Error& cause) {
  std::string t = "s3 " + std::string(op);
  if (!key.empty()) t += " " + std::string(key);
  t += ": " + cause.Message();
  return s3Fail{Error::WithCause(std::move(t), cause), std::nullopt, true};
}

// Leaves Op and Key empty for the caller to fill in. A body that is blank, is not XML or names
// neither code nor message still gives a usable error, with the standard text of the status as its
// message.
S3Error parseS3Error(int status, std::string_view body) {
  S3Error e;
  e.Status = status;
  if (!TrimSpace(body).empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(body.data(), body.size(), pugi::parse_default)) {
      pugi::xml_node root = doc.document_element();
      e.Code = childText(root, "Code");
      e.Message = childText(root, "Message");
      e.RequestID = childText(root, "RequestId");
    }
  }
  if (e.Code.empty() && e.Message.empty()) e.Message = std::string(http::StatusText(status));
  return e;
}

// Finds an error document inside an answer whose status claimed success, as S3 can send for copies
// and for completing an upload. Anything that does not begin with an Error element, after an
// optional XML declaration, gives nothing.
std::optional<S3Error> bodyError(int status, std::string_view body) {
  std::string_view rest = TrimSpace(body);
  if (rest.starts_with("<?xml")) {
    size_t end = rest.find("?>");
    if (end != std::string_view::npos) rest = TrimSpace(rest.substr(end + 2));
  }
  if (rest.size() <= 6 || !rest.starts_with("<Error>")) return std::nullopt;
  S3Error e = parseS3Error(status, rest);
  // A success status would make the error text contradict itself, so the 200 that the callers pass
  // in is reported as 500.
  if (e.Status < 300) e.Status = 500;
  return e;
}

// Network failures are repeated unless they come from a timeout or a cancellation, where another
// try would only spend more of the caller's time. S3 failures are repeated for throttling and
// server-side trouble, by status or by code, since the code may arrive under a different status.
// Other refusals, such as 403, would be the same the next time.
bool retryable(const Context& ctx, const s3Fail& f) {
  if (ctx.Done() || f.final) return false;
  if (f.net) return !f.err.Is(http::ErrTimeout) && !f.err.Is(ErrDeadlineExceeded) && !f.err.Is(ErrCanceled);
  if (!f.s3) return false;
  const S3Error& e = *f.s3;
  if (e.Status == 429 || e.Status == 500 || e.Status == 502 || e.Status == 503 || e.Status == 504) return true;
  return e.Code == "SlowDown" || e.Code == "InternalError" || e.Code == "RequestTimeout" ||
         e.Code == "ServiceUnavailable";
}

// ---- documents and headers --------------------------------------------

objectMeta metaFromHeader(const http::Headers& h) {
  objectMeta m;
  std::string cl(TrimSpace(h.Get("Content-Length")));
  // Accepts digits only and at most 18 of them, which always fits in 64 bits, so stoll cannot
  // throw. Any other length header leaves m.size as it was.
  if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() < 19) m.size = std::stoll(cl);
  if (auto t = parseHTTPDate(h.Get("Last-Modified"))) m.modTime = *t;
  m.etag = std::string(h.Get("ETag"));
  return m;
}

// Uses the same encoding flags for bucket and key as the path in buildRequest, so a key is spelled
// the same way as copy source and as request target.
std::string copySource(const std::string& bucket, const std::string& key) {
  return "/" + uriEncode(bucket, true) + "/" + uriEncode(key, false);
}

// Writes the parts in the order given. S3 wants ascending part numbers, so the caller has to
// supply them sorted.
std::string completeDocument(const std::vector<completedPart>& parts) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  for (const auto& p : parts) {
    pugi::xml_node part = root.append_child("Part");
    part.append_child("PartNumber").text().set(p.PartNumber);
    part.append_child("ETag").text().set(p.ETag.c_str());
  }
  struct sink final : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
  } w;
  // Raw format adds no indentation or line breaks, so the text hashed and sent by
  // completeMultipart holds nothing but the elements.
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration);
  return std::move(w.out);
}

// Only a body that is not well-formed XML fails. Absent fields read as empty, zero or false, so a
// page without IsTruncated counts as the last one.
Result<listPage> parseListPage(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
  if (!r) return Fail(Error::Plain(std::string("s3 LIST: invalid response: ") + r.description()));
  pugi::xml_node root = doc.document_element();
  listPage p;
  p.IsTruncated = root.child("IsTruncated").text().as_bool();
  p.NextContinuationToken = childText(root, "NextContinuationToken");
  p.EncodingType = childText(root, "EncodingType");
  bool urlEncoded = EqualFoldASCII(p.EncodingType, "url");
  for (pugi::xml_node c : root.children("Contents")) {
    listEntry e;
    e.Key = childText(c, "Key");
    // Keys are decoded only if the server says it encoded them; decoding a plain key would damage
    // one that contains a percent or plus sign. A key that cannot be decoded is kept as it came.
    if (urlEncoded) {
      if (auto k = QueryUnescape(e.Key)) e.Key = *k;
    }
    e.LastModified = childText(c, "LastModified");
    e.Size = c.child("Size").text().as_llong();
    e.ETag = childText(c, "ETag");
    p.Contents.push_back(std::move(e));
  }
  return p;
}

// Returns nothing for text it cannot read in full, with no partial result. The date and time take
// exactly 19 characters, and a zone is required, hence the minimum length of 20.
std::optional<sysTime> parseRFC3339(std::string_view s) {
  // 2025-03-14T09:30:05[.fff](Z|+hh:mm|-hh:mm)
  int Y, M, D, h, m, sec;
  if (s.size() < 20) return std::nullopt;
  std::string head(s.substr(0, 19));
  if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &M, &D, &h, &m, &sec) != 6 || head[4] != '-' ||
      (head[10] != 'T' && head[10] != 't'))
    return std::nullopt;
  size_t i = 19;
  std::chrono::nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t scale = 100000000, ns = 0;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but add nothing, as they are finer than a nanosecond. For
      // ".25" the sum is 2 * 100000000 + 5 * 10000000 = 250000000 ns.
      if (digits++ < 9) ns += (s[i] - '0') * scale, scale /= 10;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    frac = std::chrono::nanoseconds(ns);
  }
  int offset = 0;
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int zh = 0, zm = 0;
    if (std::sscanf(std::string(zone).c_str() + 1, "%2d:%2d", &zh, &zm) != 2) return std::nullopt;
    // The offset is how far local time runs ahead of UTC, so it is subtracted below. "+02:00"
    // gives 7200, and 09:30 in that zone becomes 07:30 UTC.
    offset = (zh * 60 + zm) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Checked by hand because timegm accepts fields out of range and carries them over, turning
  // month 13 into January of the next year. Second 60 is let through for leap seconds.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  struct tm tm{};
  tm.tm_year = Y - 1900, tm.tm_mon = M - 1, tm.tm_mday = D, tm.tm_hour = h, tm.tm_min = m, tm.tm_sec = sec;
  auto t = clockTime(int64_t{timegm(&tm)} - offset);
  if (!t) return std::nullopt;
  // The fraction is less than one second, which is the room that clockTime keeps free, so this sum
  // cannot overflow.
  return *t + std::chrono::duration_cast<sysTime::duration>(frac);
}

// ---- one request ----------------------------------------------------------

struct s3Client::call {
  std::string op, method, key;
  std::map<std::string, std::string> query{};
  http::Headers headers{};
  const bodyFactory* body = nullptr;
  std::string_view bodyText{};  // a fixed body instead of a factory
  int64_t size = 0;
  std::string hash{};
  std::optional<std::chrono::milliseconds> timeout{};
};

// What once gathers through its callbacks, with the body held whole in memory.
struct s3Client::answer {
  int status = 0;
  http::Headers headers;
  std::string body;
};

s3Client::s3Client(s3ClientOptions o) : o_(std::move(o)) {
  http::ClientOptions co = safenet::Transport();  // the address guard, and no proxy from the environment
  co.ConnectTimeout = o_.deadlines.Connect;
  co.KeepAlive = std::chrono::seconds(30);
  co.ResponseHeaderTimeout = o_.deadlines.ResponseHeader;
  // The signature covers host and path, so a request redirected elsewhere would no longer match
  // it. A 3xx answer therefore comes back as it is and is treated as an error by the checks for
  // 300 and above.
  co.FollowRedirects = false;
  co.CAFile = o_.caFile;
  hc_ = std::make_shared<http::Client>(std::move(co));
  // Keeps the reported setting at one attempt or more; retry makes its first attempt in any case.
  if (o_.attempts < 1) o_.attempts = 1;
}

sysTime s3Client::now() const { return o_.now ? o_.now() : std::chrono::system_clock::now(); }

// Path style puts the bucket into the path, as in host/bucket/key, while the other style puts it
// before the host, as in bucket.host/key. Host, path and query are each built once and used for
// both the signature and the URL, because the server recomputes the signature from what it
// receives.
http::ClientRequest s3Client::buildRequest(const call& c, std::string& hostOut) const {
  signRequest sr;
  sr.method = c.method;
  if (o_.pathStyle) {
    sr.host = o_.host;
    sr.escapedPath = o_.basePath + "/" + uriEncode(o_.bucket, true);
    if (!c.key.empty()) sr.escapedPath += "/" + uriEncode(c.key, false);
  } else {
    sr.host = o_.bucket + "." + o_.host;
    sr.escapedPath = o_.basePath + "/" + uriEncode(c.key, false);
  }
  sr.rawQuery = buildQuery(c.query);
  sr.headers = c.headers;
  // The signer works on sr and its headers, so every header the call wants signed must be there
  // already. The time is read anew here, which gives a retry a current signature.
  o_.signer.sign(sr, c.hash.empty() ? kEmptyHash : std::string_view(c.hash), now());

  http::ClientRequest req;
  req.Method = c.method;
  req.URL = o_.scheme + "://" + sr.host + sr.escapedPath + (sr.rawQuery.empty() ? "" : "?" + sr.rawQuery);
  req.Headers = std::move(sr.headers);
  req.Headers.Set("Host", sr.host);
  // Asks for the stored bytes without compression, so that lengths and ranges refer to the object
  // itself.
  req.Headers.Set("Accept-Encoding", "identity");
  hostOut = sr.host;
  return req;
}

// Makes a single attempt and reads the whole answer. Transport trouble becomes a netError, a
// status of 300 or more an S3Error carrying the call's Op and Key, and anything else is returned
// as the answer.
s3Result<s3Client::answer> s3Client::once(const Context& parent, const call& c) const {
  Context ctx = c.timeout ? parent.WithTimeout(*c.timeout) : parent;
  std::string host;
  http::ClientRequest req = buildRequest(c, host);
  std::unique_ptr<http::BodyReader> body;
  if (c.body) {
    // Made afresh in each attempt, so a retry starts at the first byte. The request holds a bare
    // pointer to it, and body keeps it alive until Do returns.
    body = (*c.body)();
    req.BodyReader = body.get();
    req.BodyLength = c.size;
  } else if (!c.bodyText.empty()) {
    req.Body = std::string(c.bodyText);
  }

  answer a;
  size_t cap = kSimpleBodyMax;
  bool capped = false;
  req.OnResponse = [&](int status, const http::Headers& h) {
    a.status = status;
    a.headers = h;
    // The status arrives before the body, so the smaller limit is in force from the first chunk
    // on.
    if (status >= 300) cap = kErrorBodyMax;
    return true;
  };
  req.OnBody = [&](std::string_view chunk) {
    size_t room = cap - a.body.size();
    a.body.append(chunk.substr(0, room));
    if (chunk.size() > room) {
      capped = true;  // the rest is left unread; the exchange ends here
      return false;
    }
    return true;
  };
  auto r = hc_->Do(ctx, req);
  // Stopping at the limit also makes Do fail, but that was our own choice. For an error answer,
  // the part already read still goes on to be parsed.
  if (!r && !capped) {
    s3Fail f = netError(c.op, c.key, r.error());
    // A success status means the server has already acted on the request, so retryable must not
    // send it again just because the answer was cut short.
    f.final = a.status > 0 && a.status < 300;  // the answer came; its body broke off
    return std::unexpected(std::move(f));
  }
  if (a.status >= 300) {
    S3Error e = parseS3Error(a.status, a.body);
    e.Op = c.op;
    e.Key = c.key;
    return std::unexpected(fromS3Error(std::move(e)));
  }
  return a;
}

template <class F>
auto s3Client::retry(const Context& ctx, F attempt) const -> decltype(attempt()) {
  auto b = o_.backoff;
  decltype(attempt()) last = attempt();
  for (int n = 1; n < o_.attempts; ++n) {
    if (last || !retryable(ctx, last.error())) return last;
    int64_t half = b.count() / 2;
    int64_t extra = o_.jitter ? o_.jitter(half) : [half] {
      thread_local std::minstd_rand rng{std::random_device{}()};
      return std::uniform_int_distribution<int64_t>(0, half)(rng);
    }();
    auto pause = b + std::chrono::nanoseconds(extra);
    bool waited = o_.wait ? o_.wait(ctx, pause) : sleepFor(ctx, pause);
    // The context ended during the pause, so the real failure is returned and not a bare
    // cancellation.
    if (!waited) return last;
    b *= 2;
    last = attempt();
  }
  return last;
}

// The deadline applies to each attempt on its own, not to the series. The pauses and the decision
// to go on follow the caller's ctx.
s3Result<s3Client::answer> s3Client::simple(const Context& ctx, const call& c) const {
  call withDeadline = c;
  if (!withDeadline.timeout) withDeadline.timeout = o_.deadlines.Simple;
  return retry(ctx, [&] { return once(ctx, withDeadline); });
}

// ---- streamed GET ---------------------------------------------------------

namespace {

// The download runs on a thread of its own and hands its bytes through this
// bounded buffer, so that the reader pulls at its own pace.
struct pipeState {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  size_t off = 0;
  bool announced = false, done = false, closed = false;
  int status = 0;
  http::Headers headers;
  std::optional<Error> err;
};

// The reader's end of the pipe. It owns the download thread, which must be joined before the
// std::thread is destroyed, so the destructor closes too.
class pipedBody final : public cancelBody {
 public:
  pipedBody(std::shared_ptr<pipeState> p, std::thread t) : p_(std::move(p)), t_(std::move(t)) {}
  ~pipedBody() override { (void)Close(); }

  Result<size_t> Read(char* out, size_t n) override {
    std::unique_lock lock(p_->mu);
    p_->cv.wait(lock, [&] { return p_->off < p_->buf.size() || p_->done; });
    size_t have = p_->buf.size() - p_->off;
    // Nothing is left and the download is over. Buffered bytes are always handed out first, so a
    // broken transfer shows its error only after the data that did arrive; without an error, 0
    // marks the end.
    if (have == 0) {
      if (p_->err) return Fail(*p_->err);
      return size_t{0};
    }
    n = std::min(n, have);
    std::memcpy(out, p_->buf.data() + p_->off, n);
    p_->off += n;
    if (p_->off == p_->buf.size()) p_->buf.clear(), p_->off = 0;
    // Wakes the download thread, which may be waiting in OnBody for room.
    p_->cv.notify_all();
    return n;
  }

  Result<void> Close() override {
    // A second Close, or the destructor after an explicit one, finds the thread already joined and
    // does nothing.
    if (!t_.joinable()) return {};
    {
      std::lock_guard lock(p_->mu);
      // Must be set before the join, as the download thread may be waiting for room that no reader
      // will make any more.
      p_->closed = true;
      p_->cv.notify_all();
    }
    t_.join();
    return {};
  }

 private:
  std::shared_ptr<pipeState> p_;
  std::thread t_;
};

}  // namespace

// Starts the download on a thread and waits only for the status and headers, so failures up to
// that point can still be retried. Later failures reach the caller through Read. Every way out
// either joins the thread or hands it to a pipedBody.
s3Result<std::unique_ptr<cancelBody>> s3Client::onceStream(const Context& ctx, const call& c) const {
  std::string host;
  auto req = std::make_shared<http::ClientRequest>(buildRequest(c, host));
  auto p = std::make_shared<pipeState>();
  req->OnResponse = [p](int status, const http::Headers& h) {
    std::lock_guard lock(p->mu);
    p->status = status;
    p->headers = h;
    p->announced = true;
    p->cv.notify_all();
    return !p->closed;
  };
  req->OnBody = [p, ctx](std::string_view chunk) {
    std::unique_lock lock(p->mu);
    size_t limit = p->status >= 300 ? kErrorBodyMax : kStreamAhead;
    if (p->status >= 300) {
      // Error text is collected without waiting for a reader, since none exists yet; the size
      // limit ends the exchange instead.
      p->buf.append(chunk.substr(0, limit - std::min(limit, p->buf.size())));
      return p->buf.size() < limit;
    }
    // Waits while a full 1 MiB is unread, then takes the next chunk whole. The buffer can thus run
    // over by one chunk: with 1000000 bytes unread, a chunk of 65536 still goes in.
    while (!p->closed && p->buf.size() - p->off >= limit) {
      if (ctx.Done()) return false;
      // The end of ctx does not signal this condition variable, so the wait wakes every 100 ms to
      // look at ctx.
      p->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (p->closed) return false;
    p->buf.append(chunk);
    p->cv.notify_all();
    return true;
  };
  std::shared_ptr<http::Client> hc = hc_;
  // The lambda holds its own references to client, request and state, so none of them can go away
  // while the transfer runs.
  std::thread t([hc, req, p, ctx] {
    auto r = hc->Do(ctx, *req);
    std::lock_guard lock(p->mu);
    p->done = true;
    // A transfer stopped by Close fails as a matter of course, and that is not recorded as an
    // error.
    if (!r && !p->closed) p->err = r.error();
    p->cv.notify_all();
  });

  std::unique_lock lock(p->mu);
  p->cv.wait(lock, [&] { return p->announced || p->done; });
  if (!p->announced) {
    Error cause = p->err.value_or(Error::Plain("no answer"));
    lock.unlock();
    t.join();
    return std::unexpected(netError(c.op, c.key, cause));
  }
  if (p->status >= 300) {
    // The error document has to be complete, or cut at its limit, before it is parsed.
    p->cv.wait(lock, [&] { return p->done; });
    S3Error e = parseS3Error(p->status, p->buf);
    lock.unlock();
    t.join();
    e.Op = c.op;
    e.Key = c.key;
    return std::unexpected(fromS3Error(std::move(e)));
  }
  int status = p->status;
  lock.unlock();
  auto body = std::make_unique<pipedBody>(p, std::move(t));
  // A server that ignores Range sends the object from its first byte, and the caller would take
  // those bytes for the ones at its offset. Only 206 confirms that the range was honoured.
  if (c.query.empty() && c.headers.Has("Range") && status != 206) {
    (void)body->Close();
    return std::unexpected(plainFail(
        Error::Plain("s3 GET " + c.key + ": server ignored Range (status " + std::to_string(status) + ")")));
  }
  return std::unique_ptr<cancelBody>(std::move(body));
}

// ---- operations -----------------------------------------------------------

s3Result<objectMeta> s3Client::headObject(const Context& ctx, const std::string& key) const {
  auto a = simple(ctx, call{.op = "HEAD", .method = "HEAD", .key = key});
  if (!a) return std::unexpected(a.error());
  return metaFromHeader(a->headers);
}

s3Result<std::unique_ptr<cancelBody>> s3Client::getObject(const Context& ctx, const std::string& key, int64_t offset,
                                                          const std::string& ifMatch, int64_t end) const {
  call c{.op = "GET", .method = "GET", .key = key};
  // The end is exclusive, while HTTP ranges include their last byte: offset 100 and end 200 ask
  // for "bytes=100-199". An end not beyond offset means up to the end of the object, and with
  // offset 0 no Range is sent at all.
  if (end > offset) {
    c.headers.Set("Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(end - 1));
  } else if (offset > 0) {
    c.headers.Set("Range", "bytes=" + std::to_string(offset) + "-");
  }
  // Makes the server refuse the read if the object no longer has this ETag, so pieces of two
  // versions are not mixed.
  if (!ifMatch.empty()) c.headers.Set("If-Match", ifMatch);
  // No deadline is set here, because a stream lasts as long as its reader takes; only ctx limits
  // it.
  return retry(ctx, [&] { return onceStream(ctx, c); });
}

s3Result<void> s3Client::putObject(const Context& ctx, const std::string& key, const bodyFactory& body, int64_t size,
                                   const std::string& hash) const {
  // The time allowed grows with each full 128 KiB: 16 MiB adds 128 steps to the base, while 100
  // KiB adds none.
  auto deadline = o_.deadlines.PutBase + o_.deadlines.PutPer128KiB * (size / 131072);
  call c{.op = "PUT", .method = "PUT", .key = key, .body = &body, .size = size, .hash = hash, .timeout = deadline};
  c.headers.Set("Content-Type", objectType(key));
  auto a = simple(ctx, c);
  if (!a) return std::unexpected(a.error());
  return {};
}

s3Result<void> s3Client::deleteObject(const Context& ctx, const std::string& key) const {
  auto a = simple(ctx, call{.op = "DELETE", .method = "DELETE", .key = key});
  // An object that is already gone counts as deleted, so a retry after a lost answer does not
  // fail.
  if (!a && !(a.error().s3 && a.error().s3->NotExist())) return std::unexpected(a.error());
  return {};
}

s3Result<void> s3Client::copyObject(const Context& ctx, const std::string& source,
                                    const std::string& destination) const {
  call c{.op = "COPY", .method = "PUT", .key = destination, .timeout = o_.deadlines.Copy};
  c.headers.Set("X-Amz-Copy-Source", copySource(o_.bucket, source));
  auto a = simple(ctx, c);
  if (!a) {
    s3Fail f = a.error();
    // Rebuilt through fromS3Error, because the error text already names the destination and has to
    // be composed again with the new key.
    if (f.s3 && f.s3->Code == "NoSuchKey") {
      f.s3->Key = source;  // the missing object is the source
      return std::unexpected(fromS3Error(*f.s3));
    }
    return std::unexpected(f);
  }
  // S3 may send 200 before the copy is finished and report a failure in the body, so the status
  // alone does not prove success.
  if (auto e = bodyError(200, a->body)) {
    e->Op = "COPY";
    e->Key = destination;
    return std::unexpected(fromS3Error(std::move(*e)));
  }
  return {};
}

s3Result<listPage> s3Client::listObjects(const Context& ctx, const std::string& prefix, const std::string& token,
                                         int maxKeys) const {
  call c{.op = "LIST", .method = "GET", .key = ""};
  // Keys may hold characters that XML cannot carry, so they are requested in URL encoding;
  // parseListPage undoes it.
  c.query = {{"list-type", "2"}, {"encoding-type", "url"}};
  if (!prefix.empty()) c.query["prefix"] = prefix;
  if (!token.empty()) c.query["continuation-token"] = token;
  if (maxKeys > 0) c.query["max-keys"] = std::to_string(maxKeys);
  auto a = simple(ctx, c);
  if (!a) return std::unexpected(a.error());
  auto page = parseListPage(a->body);
  if (!page) return std::unexpected(plainFail(page.error()));
  return std::move(*page);
}

s3Result<std::string> s3Client::createMultipart(const Context& ctx, const std::string& key) const {
  call c{.op = "INIT-MULTIPART", .method = "POST", .key = key};
  c.query = {{"uploads", ""}};
  // Set, it also keeps the HTTP client from adding a form type of its own.
  c.headers.Set("Content-Type", objectType(key));
  auto a = simple(ctx, c);
  if (!a) return std::unexpected(a.error());
  pugi::xml_document doc;
  std::string id;
  if (doc.load_buffer(a->body.data(), a->body.size(), pugi::parse_default))
    id = childText(doc.document_element(), "UploadId");
  // Without an id no part could be uploaded, so an unreadable answer and one that lacks the id are
  // both failures.
  if (id.empty()) return std::unexpected(plainFail(Error::Plain("s3 INIT-MULTIPART " + key + ": invalid response")));
  return id;
}

s3Result<std::string> s3Client::uploadPart(const Context& ctx, const std::string& key, const std::string& uploadId,
                                           int partNumber, const bodyFactory& body, int64_t size,
                                           const std::string& hash) const {
  auto deadline = o_.deadlines.PutBase + o_.deadlines.PutPer128KiB * (size / 131072);
  call c{.op = "PUT-PART", .method = "PUT", .key = key, .body = &body, .size = size, .hash = hash,
         .timeout = deadline};
  c.query = {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}};
  auto a = simple(ctx, c);
  if (!a) return std::unexpected(a.error());
  std::string etag(a->headers.Get("ETag"));
  // completeMultipart has to list the ETag of every part, so a part without one is of no use.
  if (etag.empty()) return std::unexpected(plainFail(Error::Plain("s3 PUT-PART " + key + ": missing ETag")));
  return etag;
}

s3Result<void> s3Client::completeMultipart(const Context& ctx, const std::string& key, const std::string& uploadId,
                                           const std::vector<completedPart>& parts) const {
  std::string doc = completeDocument(parts);
  // bodyText is only a view of doc, which therefore has to live until simple returns. Size and
  // hash are taken from the same text.
  call c{.op = "COMPLETE-MULTIPART", .method = "POST", .key = key, .bodyText = doc,
         .size = static_cast<int64_t>(doc.size()), .hash = Sha256Hex(doc), .timeout = o_.deadlines.Complete};
  c.query = {{"uploadId", uploadId}};
  c.headers.Set("Content-Type", "application/xml");
  auto a = simple(ctx, c);
  if (!a) return std::unexpected(a.error());
  // As with a copy, a 200 may still carry an error document, and then the object was not put
  // together.
  if (auto e = bodyError(200, a->body)) {
    e->Op = "COMPLETE-MULTIPART";
    e->Key = key;
    return std::unexpected(fromS3Error(std::move(*e)));
  }
  return {};
}

s3Result<void> s3Client::abortMultipart(const Context& ctx, const std::string& key, const std::string& uploadId) const {
  call c{.op = "ABORT-MULTIPART", .method = "DELETE", .key = key};
  c.query = {{"uploadId", uploadId}};
  auto a = simple(ctx, c);
  // Unlike deleteObject, this reports an upload that is already gone as a failure.
  if (!a) return std::unexpected(a.error());
  return {};
}

}  // namespace kr::storage
