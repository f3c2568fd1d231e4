// The database-service connections in the settings, the one call to the
// service and the connector cache.
#include "connectors/kdb.h"

#include <boost/json/parse.hpp>

#include "connectors/errors.h"
#include "http/client.h"
#include "http/token.h"
#include "secrets/secrets.h"
#include "store/settings.h"
#include "util/crypto.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/url.h"
#include "workflows/values.h"

namespace kr::connectors {

namespace json = boost::json;

namespace {

// 10485760 bytes; a larger answer fails with kDBResponseTooLarge.
constexpr int64_t kMaxAnswer = int64_t(10) << 20;
// The setting holds a JSON array with one object per connection.
constexpr const char* kKDBSetting = "korvanedb";

// The mark of a refusal with status 404.
const char kNotFoundTag = 0;

}  // namespace

std::string textOf(const json::object& o, std::string_view key) { return workflows::ValueString(o.if_contains(key)); }

// A changed address or token gives another key, so entries cached under the old one are no longer
// found. Hashing also keeps the token itself out of the cache keys.
std::string KDBConn::key() const {
  std::string material = URL;
  material.push_back('\0');
  material += Token;
  return Sha256Hex(material).substr(0, 16);
}

// The mark is the address of kNotFoundTag, not its value, so kdbNotFound does not depend on the
// message text. Status 500 with "busy" reads "KorvaneDB: HTTP 500 busy" and carries no mark.
Error kdbError(int status, std::string_view msg) {
  if (status == 404) return Error::Mark(Error::Plain("KorvaneDB: " + std::string(msg)), &kNotFoundTag);
  return Error::Plain(Format("KorvaneDB: HTTP {} {}", status, msg));
}

bool kdbNotFound(const Error& e) { return e.HasMark(&kNotFoundTag); }

// ---- The cache ----

KDBState::KDBState(SteadyClock now) : now_(std::move(now)) {}

std::chrono::steady_clock::time_point KDBState::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

// An expired entry reads as a miss but stays in the map until it is overwritten or the map is
// dropped. The shared pointer keeps a value alive for its reader even after that.
std::shared_ptr<const std::any> KDBState::getAny(const std::string& key) {
  const auto t = now();
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || it->second.expires < t) return nullptr;
  return it->second.value;
}

void KDBState::putAny(const std::string& key, std::shared_ptr<const std::any> v,
                      std::chrono::steady_clock::duration life) {
  const auto t = now();
  std::lock_guard lock(mu_);
  // Dropping the whole map keeps a put constant-time without a sweep.
  if (cache_.size() >= kMaxEntries) cache_ = {};
  // An entry already under this key is replaced and its life starts again. After a put into a map
  // of 500 entries this one is the only entry left.
  cache_[key] = Entry{std::move(v), t + life};
}

void KDBState::reset() {
  std::lock_guard lock(mu_);
  cache_ = {};
}

// Counts expired entries too, as getAny does not remove them.
size_t KDBState::size() {
  std::lock_guard lock(mu_);
  return cache_.size();
}

// ---- Connections ----

KDBClient::KDBClient(Deps d, Options o) : d_(d), o_(std::move(o)), state_(o_.Now) {}

// Elements that are not objects are skipped, but one token that cannot be opened fails the whole
// list, and with it each lookup by kdbConn.
Result<std::vector<KDBConn>> KDBClient::kdbConns() {
  auto stored = store::Setting(d_.Store, kKDBSetting);
  if (!stored) return Fail(stored.error());
  std::vector<KDBConn> out;
  if (TrimSpace(*stored).empty()) return out;
  boost::system::error_code ec;
  json::value v = json::parse(*stored, ec);
  if (ec || !v.is_array()) return Fail(Error::Plain("korvanedb setting: invalid JSON"));
  for (const auto& e : v.get_array()) {
    if (!e.is_object()) continue;
    const auto& o = e.get_object();
    // The order follows the members of KDBConn: the token in clear starts empty and is filled
    // below from the sealed one.
    KDBConn c{textOf(o, "name"), textOf(o, "url"), "", textOf(o, "token_enc")};
    if (!c.TokenEnc.empty()) {
      auto clear = d_.Secrets.DecryptSecret(c.TokenEnc);
      if (!clear) return Fail(clear.error());
      c.Token = std::move(*clear);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Replaces the whole stored list. Only Token is sealed and written, TokenEnc is ignored, so a
// connection passed without its clear token is stored without one. A sealing failure returns
// before anything is written.
Result<void> KDBClient::storeKDBConns(const std::vector<KDBConn>& conns) {
  json::array list;
  for (const KDBConn& c : conns) {
    json::object o{{"name", c.Name}, {"url", c.URL}};
    if (!c.Token.empty()) {
      auto sealed = d_.Secrets.EncryptSecret(c.Token);
      if (!sealed) return Fail(sealed.error());
      o["token_enc"] = *sealed;
    }
    list.push_back(std::move(o));
  }
  auto text = workflows::CompactJSON(json::value(std::move(list)));
  return store::SetSetting(d_.Store, kKDBSetting, text.value_or("[]"));
}

// The first connection whose case-folded name matches wins.
Result<KDBConn> KDBClient::kdbConn(std::string_view name) {
  auto conns = kdbConns();
  if (!conns) return Fail(conns.error());
  const std::string want(TrimSpace(name));
  const std::string folded = LowerUTF8(want);
  for (auto& c : *conns) {
    if (LowerUTF8(c.Name) == folded) return std::move(c);
  }
  // Decided after the search, so a connection stored with an empty name is still found by a blank
  // one.
  if (want.empty()) return Fail(Error::Of(kDBNoConnection));
  return Fail(
      Error::Of(kDBConnectionUnknown,
                "KorvaneDB: no connection \xE2\x80\x9C" + want + "\xE2\x80\x9D (Settings \xE2\x86\x92 KorvaneDB)",
                {{"name", ParamText(want)}}));
}

// ---- The one call ----

Result<std::optional<json::value>> KDBClient::kdbDo(const Context& ctx, const KDBConn& c, std::string_view method,
                                                    std::string_view path,
                                                    const std::map<std::string, std::string>& query,
                                                    const std::optional<json::value>& body, json::storage_ptr sp) {
  // Scripts choose the method, and it goes into the request line as it is.
  if (!http::IsToken(method)) return Fail(Error::Plain("KorvaneDB: invalid method " + Quote(method)));
  http::ClientRequest req;
  req.Method = std::string(method);
  // Trailing slashes are dropped, since the path added next starts with its own.
  std::string_view base = c.URL;
  while (base.ends_with('/')) base.remove_suffix(1);
  req.URL = std::string(base) + "/api/v1" + std::string(path);
  if (!query.empty()) {
    // The first parameter follows '?', the later ones '&'. The map is ordered by key, so equal
    // queries give the same address.
    char sep = '?';
    for (const auto& [k, v] : query) {
      req.URL += sep;
      AppendQueryEscaped(req.URL, k);
      req.URL += '=';
      AppendQueryEscaped(req.URL, v);
      sep = '&';
    }
  }
  req.Headers.Set("Accept", "application/json");
  req.Headers.Set("User-Agent", "KorvaneCMS/1.0");
  if (body) {
    // Not every value can be written as JSON; such a body is refused before anything is sent.
    auto text = workflows::CompactJSON(*body);
    if (!text) return Fail(Error::Plain("KorvaneDB: the request body has no JSON form"));
    req.Body = std::move(*text);
    req.Headers.Set("Content-Type", "application/json");
  }
  // The token goes to the connection's own origin only: the client drops a
  // custom Authorization header on a redirect to another scheme, host or port.
  if (!c.Token.empty()) req.Headers.Set("Authorization", "Bearer " + c.Token);
  req.MaxResponseBytes = kMaxAnswer;

  auto res = d_.Client.Do(ctx.WithTimeout(o_.Deadline), req);
  if (!res) {
    if (res.error().Is(http::ErrResponseTooLarge)) {
      return Fail(Error::Of(kDBResponseTooLarge, {{"max", ParamInt(10)}}));
    }
    // The client names the URL without credentials or query already.
    const std::string cause = res.error().Message();
    return Fail(Error::Of(kDBUnreachable, "KorvaneDB \xE2\x80\x9C" + c.Name + "\xE2\x80\x9D not reachable: " + cause,
                          {{"name", ParamText(c.Name)}, {"error", ParamText(cause)}}));
  }

  // The body is parsed whatever the status, because an error answer may hold a JSON message. A
  // parse failure is not yet an error here; it only leaves `parsed` empty.
  const std::string_view text = TrimSpace(res->Body);
  std::optional<json::value> parsed;
  if (!text.empty()) {
    boost::system::error_code ec;
    json::parse_options po;
    // Nesting beyond this depth counts as a parse failure.
    po.max_depth = workflows::kMaxDepth;
    json::value v = json::parse(text, ec, std::move(sp), po);
    if (!ec) parsed = std::move(v);
  }
  // Blank text is a valid answer without a value, whereas the JSON text null gives a value that
  // holds null.
  if (res->Status < 400) {
    if (!text.empty() && !parsed) {
      std::string cut = Truncate(res->Body, 120);
      return Fail(Error::Of(kDBNotJSON,
                            "KorvaneDB: response is not JSON (" + cut + ") \xE2\x80\x93 is the address correct?",
                            {{"body", ParamText(cut)}}));
    }
    return parsed;
  }
  // The message is chosen in this order: error.message, then "error" itself when it is a string,
  // else the start of the body. For status 404 with {"error":{"message":"no table"}} the result is
  // "KorvaneDB: no table", marked as not found.
  std::string msg = Truncate(text, 300);
  if (parsed && parsed->is_object()) {
    if (const auto* e = parsed->get_object().if_contains("error")) {
      const json::value* m = e->is_object() ? e->get_object().if_contains("message") : nullptr;
      if (m != nullptr && !m->is_null()) {
        msg = workflows::ValueString(*m);
      } else if (e->is_string()) {
        msg = std::string(e->get_string());
      }
    }
  }
  return Fail(kdbError(res->Status, msg));
}

}  // namespace kr::connectors
