// The remote data source fetcher: placeholder expansion per place, the
// request key, the guarded exchange with its deadline and body bound, the
// list path and the bounded answer cache.
#include "render/fetcher.h"

#include <boost/json.hpp>
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "http/client.h"
#include "render/internal/render.h"
#include "safenet/safenet.h"
#include "util/crypto.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::render {

namespace {

using Clock = std::chrono::steady_clock;

// Turns a remote source description and a set of variables into one HTTP exchange and a normalised
// value picked from the JSON answer. Fetch expands the placeholders of URL, body and headers
// first, because the cache key is built from the expanded text; only then does it look in the
// cache, check and send the request, parse the answer, walk the list path and store the result.
// Each expansion also keeps a form without environment values for display, and the list of values
// to hide in errors. The cache is shared between calls and guarded by a mutex.
bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '.'; }

// The text of a template with its placeholders filled.
struct Expansion {
  std::string text;  // with every value
  std::string shown;  // environment values left as their placeholders
  // Held in their escaped form where escaping applied, because hideSecrets searches for the exact
  // text that went into the request.
  std::vector<std::string> secrets;  // the environment values inserted, as inserted
};

using Escape = std::string (*)(std::string_view);
std::string identity(std::string_view s) { return std::string(s); }
std::string queryEscaped(std::string_view s) {
  std::string out;
  AppendQueryEscaped(out, s);
  return out;
}

// Walks a template: `literal` gets each run of text between placeholders,
// `placeholder` the name and the whole text of each {name}. A brace that
// opens no placeholder is literal text.
template <class Literal, class Placeholder>
void scanTemplate(std::string_view tpl, Literal literal, Placeholder placeholder) {
  size_t i = 0;
  while (i < tpl.size()) {
    size_t open = tpl.find('{', i);
    if (open == std::string_view::npos) break;
    size_t j = open + 1;
    if (j < tpl.size() && nameStart(tpl[j])) {
      while (j < tpl.size() && nameChar(tpl[j])) ++j;
      // The name must run right up to a closing brace. "{a b}" fails here, so its brace becomes
      // literal text and scanning resumes just after it.
      if (j < tpl.size() && tpl[j] == '}') {
        literal(tpl.substr(i, open - i));
        placeholder(tpl.substr(open + 1, j - open - 1), tpl.substr(open, j + 1 - open));
        i = j + 1;
        continue;
      }
    }
    // Passes on the text up to and including the brace, then moves one character only, so a
    // placeholder directly behind it is still found: "{{city}" gives the literal "{" and then the
    // name "city".
    literal(tpl.substr(i, open + 1 - i));
    i = open + 1;
  }
  literal(tpl.substr(i));
}

// Fills a template in two parallel forms. Variables pass through esc in both; environment values
// pass through it only when escapeEnv is set. A name missing from vars leaves nothing in either
// form, while an environment value that is unavailable leaves nothing in text but keeps its
// placeholder in shown.
Expansion expand(const Fetcher& f, std::string_view tpl, const std::map<std::string, std::string>& vars, Escape esc,
                 bool escapeEnv) {
  Expansion out;
  scanTemplate(
      tpl,
      [&](std::string_view text) {
        out.text.append(text);
        out.shown.append(text);
      },
      [&](std::string_view name, std::string_view whole) {
        if (name.starts_with("env.")) {
          std::string v = f.EnvValue(name.substr(4)).value_or("");
          if (escapeEnv) v = esc(v);
          // An empty value has nothing to hide and would match at every position of a message.
          if (!v.empty()) out.secrets.push_back(v);
          out.text += v;
          out.shown.append(whole);
        } else if (auto it = vars.find(std::string(name)); it != vars.end()) {
          std::string v = esc(it->second);
          out.text += v;
          out.shown += v;
        }
      });
  return out;
}

// Accepts only the characters HTTP allows in a token, and at least one of them, so a method that
// passes cannot contain a blank or a line break.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The explicit length 3 keeps the NUL in the search set; a plain C string would end before it.
bool hasBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// The error text with every inserted environment value shown as "[hidden]".
// Every occurrence is found in the original text, overlaps included, and
// each covered run is replaced once: searching the text being rewritten
// would find a value inside "[hidden]" itself, or one value left in
// pieces by another's replacement.
Error hideSecrets(const Error& e, const std::vector<std::string>& secrets) {
  const std::string& msg = e.Message();
  std::vector<bool> covered(msg.size(), false);
  bool any = false;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    // Advancing by one instead of by the value's length finds overlapping matches. With "abc" and
    // "bcd" hidden, "xabcdx" has its middle four characters covered and becomes "x[hidden]x".
    for (size_t at = msg.find(s); at != std::string::npos; at = msg.find(s, at + 1)) {
      std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(at), s.size(), true);
      any = true;
    }
  }
  if (!any) return e;
  std::string out;
  for (size_t i = 0; i < msg.size(); ++i) {
    if (!covered[i]) {
      out += msg[i];
    } else if (i == 0 || !covered[i - 1]) {
      // Written only at the first character of a covered run; the rest of the run is dropped.
      out += "[hidden]";
    }
  }
  return Error::WithCause(std::move(out), e);
}

// Reads a whole segment as a signed decimal number. The sign is checked apart because from_chars
// takes no leading plus. Blanks, trailing text and values beyond int64_t give no result; "-1" does
// parse and is left for ExtractPath to refuse.
std::optional<int64_t> decimalIndex(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return s[0] == '-' ? -v : v;
}

}  // namespace

// Set as the cause of each ExtractPath failure, whatever its message says.
const Error ErrDataNotFound = Error::Plain("data not found");

std::string JSONEscape(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  // Drops the enclosing quotes, since the template supplies its own around the placeholder.
  return out.substr(1, out.size() - 2);
}

// Follows a dotted path one segment at a time: "items.0.name" takes a key, an array index, then a
// key. An empty path yields the root. The result points into v, so v must outlive it and stay
// unmoved while it is used.
Result<const boost::json::value*> ExtractPath(const boost::json::value& v, std::string_view path) {
  const boost::json::value* cur = &v;
  if (path.empty()) return cur;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (const auto* o = cur->if_object()) {
      auto it = o->find(seg);
      if (it == o->end()) return Fail(Error::WithCause(Format("path {}: key {} not found", Quote(path), Quote(seg)), ErrDataNotFound));
      cur = &it->value();
    } else if (const auto* a = cur->if_array()) {
      auto n = decimalIndex(seg);
      if (!n || *n < 0 || static_cast<uint64_t>(*n) >= a->size()) {
        return Fail(Error::WithCause(Format("path {}: invalid index {}", Quote(path), Quote(seg)), ErrDataNotFound));
      }
      cur = &(*a)[static_cast<size_t>(*n)];
    } else {
      return Fail(Error::WithCause("path " + Quote(path) + " leads into a scalar value", ErrDataNotFound));
    }
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

std::string FetchResultJSON(const FetchResult& r) {
  JSONWriter w;
  w.BeginObject();
  w.Key("status").Int(r.Status);
  w.Key("url").String(r.URL);
  w.Key("duration_ms").Int(r.DurationMs);
  auto data = jsonFilterImpl(r.Data);
  // Data that cannot be rendered as JSON becomes null, which keeps the output well formed.
  w.Key("data").Raw(data ? data->String() : "null");
  if (r.Raw) w.Key("raw").Raw(boost::json::serialize(*r.Raw));
  w.Key("cached").Bool(r.Cached);
  w.EndObject();
  return w.Take();
}

FetcherOptions FetcherOptions::FromEnvironment() {
  FetcherOptions o;
  const char* list = std::getenv("KR_SOURCE_ENV");
  std::string_view s = list ? list : "";
  while (!s.empty()) {
    size_t end = s.find_first_of(", \t\n");
    std::string_view name = s.substr(0, end);
    // Adjacent separators produce empty names, which are skipped: "A, B" yields A and B.
    if (!name.empty()) o.EnvAllow.emplace_back(name);
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return o;
}

Fetcher::Fetcher(std::shared_ptr<const http::Client> client, FetcherOptions opts)
    : client_(std::move(client)), opts_(std::move(opts)) {}

std::shared_ptr<Fetcher> Fetcher::New(FetcherOptions opts) {
  // No client time-out: every request carries its own deadline.
  auto client = std::make_shared<const http::Client>(safenet::Transport());
  return std::make_shared<Fetcher>(std::move(client), std::move(opts));
}

bool Fetcher::EnvBlocked(std::string_view name) { return StartsWithFoldASCII(TrimSpace(name), "KR_"); }

std::optional<std::string> Fetcher::EnvValue(std::string_view name) const {
  // Checked before the allow list, so listing a blocked name does not release it.
  if (EnvBlocked(name)) return std::nullopt;
  if (std::find(opts_.EnvAllow.begin(), opts_.EnvAllow.end(), name) == opts_.EnvAllow.end()) return std::nullopt;
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Cache expiry follows the clock from the options when one is set, which lets a caller control
// time.
Clock::time_point Fetcher::now() const { return opts_.Clock ? opts_.Clock() : Clock::now(); }

// Works on a copy, so the stored source keeps its header values as they were. Without an
// OpenHeader function the copy is returned unchanged; the first header that fails to open ends the
// call.
Result<store::RemoteSource> Fetcher::Opened(const store::RemoteSource& stored) const {
  store::RemoteSource out = stored;
  if (!opts_.OpenHeader) return out;
  for (auto& [name, value] : out.Headers) {
    auto open = opts_.OpenHeader(name, value);
    if (!open) {
      return Fail(Error::WithCause(
          Format("remote source {}: header {} cannot be opened", Quote(stored.Slug), Quote(name)), open.error()));
    }
    value = std::move(*open);
  }
  return out;
}

void Fetcher::Invalidate() const {
  // Declared before the lock, so it is destroyed after it: the old entries are freed once the
  // mutex has been released.
  Cache empty;
  std::lock_guard lk(mu_);
  cache_.swap(empty);
}

size_t Fetcher::CacheSize() const {
  std::lock_guard lk(mu_);
  return cache_.size();
}

// The caller must hold mu_. Below the limit nothing happens; otherwise expired entries go first,
// and if that is not enough, entries are removed from the front of the container regardless of
// age. Room for one more entry is left.
void Fetcher::trim(Cache& c) const {
  if (c.size() < kMaxEntries) return;
  auto t = now();
  std::erase_if(c, [t](const auto& e) { return e.second.expires < t; });
  while (c.size() >= kMaxEntries) c.erase(c.begin());
}

void Fetcher::store(const std::string& key, const tmpl::Value& v, std::chrono::seconds ttl) const {
  auto expires = now() + ttl;
  std::lock_guard lk(mu_);
  trim(cache_);
  cache_.insert_or_assign(key, Entry{v, expires});
}

FetchAnswer Fetcher::Fetch(const Context& ctx, const store::RemoteSource& src,
                           const std::map<std::string, std::string>& vars, bool useCache) const {
  FetchAnswer ans;
  // Keeps any Result already placed in ans, so an error can still travel with the status and data
  // gathered so far.
  auto fail = [&](Error e) {
    ans.Err = std::move(e);
    return ans;
  };
  // Environment values in the URL are escaped like any other value there.
  Expansion url = expand(*this, src.URL, vars, queryEscaped, true);
  // Environment values enter the body unescaped, unlike variables, so one may hold a whole JSON
  // fragment.
  Expansion body = expand(*this, src.Body, vars, JSONEscape, false);
  std::string method = src.Method.empty() ? "GET" : std::string(src.Method);
  method = UpperASCII(method);
  std::vector<std::string> secrets = url.secrets;
  secrets.insert(secrets.end(), body.secrets.begin(), body.secrets.end());

  std::vector<std::pair<std::string, Expansion>> headers;
  for (const auto& [name, value] : src.Headers) {  // a std::map: names in byte order
    headers.emplace_back(name, expand(*this, value, vars, identity, false));
    secrets.insert(secrets.end(), headers.back().second.secrets.begin(), headers.back().second.secrets.end());
  }
  // The expanded headers go into the key as a hash, so requests that differ only in a header value
  // get separate entries without the key spelling those values out.
  std::string lines;
  for (const auto& [name, e] : headers) lines += name + "=" + e.text + "\n";
  // The list path is part of the key: the cached value is what it picked.
  std::string key = method + " " + url.text + "\n" + body.text + "\n" + Sha256Hex(lines) + "\n" + src.ListPath;

  const bool caching = src.CacheTTL > 0;
  // With useCache false only this lookup is skipped; a fresh answer is still stored below and
  // replaces the old entry.
  if (useCache && caching) {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && it->second.expires > now()) {
      FetchResult hit;
      // The entry holds just the value and its expiry, so a hit reports a fixed 200 and carries no
      // Raw.
      hit.Status = 200;
      hit.URL = url.shown;
      hit.Data = it->second.value;
      hit.Cached = true;
      ans.Result = std::move(hit);
      return ans;
    }
  }

  // Values may carry visitor input: a line break would start a new header.
  if (!isToken(method)) return fail(Error::Plain(Format("remote source {}: invalid method {}", Quote(src.Slug), Quote(method))));
  // What browsers and curl accept raw (a "|", a blank, a non-ASCII letter)
  // goes out percent-encoded. The text may hold environment values: a
  // refusal shows none.
  auto sendURL = EncodeHTTPURL(url.text);
  if (!sendURL) {
    return fail(hideSecrets(
        Error::Plain(Format("remote source {}: invalid URL: {}", Quote(src.Slug), sendURL.error().Message())), secrets));
  }
  http::ClientRequest req;
  req.Method = method;
  req.URL = std::move(*sendURL);
  req.Headers.Set("Accept", "application/json");
  // A GET is sent without its body, though the body text still counts in the cache key.
  if (!body.text.empty() && method != "GET") {
    req.Body = body.text;
    req.Headers.Set("Content-Type", "application/json");
  }
  for (const auto& [name, e] : headers) {
    // Tested after expansion, because the break may come from an inserted value and not from the
    // template.
    if (hasBreak(name) || hasBreak(e.text)) {
      return fail(Error::Plain(
          Format("remote source {}: header {} holds a line break or NUL", Quote(src.Slug), Quote(name))));
    }
    req.Headers.Set(http::CanonicalHeaderKey(name), e.text);
  }
  // One byte over the bound fails the read: a cut body must never parse.
  req.MaxResponseBytes = kMaxBody;
  int status = 0;
  // Records the status as soon as it is known, since a failed read returns no response to take it
  // from.
  req.OnResponse = [&status](int s, const http::Headers&) {
    status = s;
    return true;
  };

  // Values outside 1 to 60 fall back to ten seconds: 0 and 61 both give 10, while 60 stays 60.
  int64_t seconds = src.Timeout >= 1 && src.Timeout <= 60 ? src.Timeout : 10;
  Context rctx = ctx.WithTimeout(std::chrono::seconds(seconds));
  // Measured with the steady clock itself, so a replaced clock in the options does not distort the
  // duration.
  auto start = Clock::now();
  auto resp = client_->Do(rctx, req);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  rctx.Cancel();

  FetchResult res;
  res.URL = url.shown;
  res.DurationMs = took;
  if (!resp) {
    if (resp.error().Is(http::ErrResponseTooLarge)) {
      res.Status = status;
      ans.Result = std::move(res);
      return fail(Error::Plain(
          Format("remote source {}: answer larger than {} bytes", Quote(src.Slug), kMaxBody)));
    }
    // The client's error text may quote the request, so inserted environment values are masked.
    return fail(hideSecrets(resp.error(), secrets));
  }
  res.Status = resp->Status;
  // Comes before parsing, so an HTML error page is reported by its HTTP status and not as invalid
  // JSON.
  if (resp->Status >= 400) {
    ans.Result = std::move(res);
    return fail(Error::Plain(Format("remote source {}: HTTP {}", Quote(src.Slug), resp->Status)));
  }
  boost::system::error_code ec;
  boost::json::parse_options po;
  // Bounds the nesting the parser accepts; a deeper document ends in the error branch below.
  po.max_depth = 512;
  boost::json::value doc = boost::json::parse(resp->Body, ec, {}, po);
  if (ec) {
    ans.Result = std::move(res);
    return fail(Error::Plain(Format("remote source {}: invalid JSON: {}", Quote(src.Slug), ec.message())));
  }
  auto at = ExtractPath(doc, src.ListPath);
  if (!at) {
    // The whole document is handed back with the error, so the caller can see what the list path
    // was applied to.
    res.Raw = std::move(doc);
    ans.Result = std::move(res);
    return fail(at.error().Wrap("remote source " + Quote(src.Slug)));
  }
  // Normalised before it is cached: every later hit shares this value.
  res.Data = Normalize(fromJSON(**at));
  // Must follow the conversion above: at points into doc, which is emptied by this move.
  res.Raw = std::move(doc);
  // Runs before res is moved into the answer, while res.Data still holds the value.
  if (caching) store(key, res.Data, std::chrono::seconds(src.CacheTTL));
  ans.Result = std::move(res);
  return ans;
}

// Replaces every placeholder, environment names and unknown names included, with the same
// unescaped text: "/a/{id}" with "1" gives "/a/1".
std::string WithPlaceholdersAs(std::string_view tpl, std::string_view standIn) {
  std::string out;
  scanTemplate(
      tpl, [&](std::string_view text) { out.append(text); },
      [&](std::string_view, std::string_view) { out.append(standIn); });
  return out;
}

}  // namespace kr::render
