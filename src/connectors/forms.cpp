// The forms-service connection, its two lists and the embed address.
#include "connectors/forms.h"

#include <boost/json/parse.hpp>
#include <cmath>

#include "connectors/errors.h"
#include "http/client.h"
#include "secrets/secrets.h"
#include "store/settings.h"
#include "util/format.h"
#include "util/strings.h"
#include "workflows/values.h"

namespace kr::connectors {

namespace json = boost::json;

namespace {

// The setting holds one JSON object with "url" and, when there is a token, "token_enc"; blank text
// means no connection.
constexpr const char* kFormsSetting = "korvaneforms";
// Counted from the moment the answer has arrived, not from the start of the request.
constexpr auto kFormsListLife = std::chrono::seconds(60);

Error notJSON() { return Error::Of(kFormsNotJSON); }

// The list a service answer holds; none for null, an error for anything of
// the wrong shape.
Result<std::optional<std::vector<FormInfo>>> formsOf(const json::value& v) {
  // A null answer yields an optional without a list, while an empty array yields an empty list;
  // cachedList turns both into an empty result.
  if (v.is_null()) return std::optional<std::vector<FormInfo>>();
  if (!v.is_array()) return Fail(notJSON());
  std::vector<FormInfo> out;
  for (const auto& e : v.get_array()) {
    // One malformed element refuses the whole answer rather than being skipped, so a list is
    // either complete or an error.
    if (!e.is_object()) return Fail(notJSON());
    const auto& o = e.get_object();
    FormInfo f;
    // A missing or null member leaves the field empty; any other type that is not a string is an
    // error.
    for (auto [key, dest] : {std::pair{"key", &f.Key}, std::pair{"name", &f.Name}}) {
      const auto* m = o.if_contains(key);
      if (m == nullptr || m->is_null()) continue;
      if (!m->is_string()) return Fail(notJSON());
      *dest = std::string(m->get_string());
    }
    // A version may arrive as any whole JSON number. A missing or null one stays 0, which
    // cachedList takes as not published.
    if (const auto* m = o.if_contains("version"); m != nullptr && !m->is_null()) {
      if (m->is_int64()) {
        // Boost.JSON parses whole numbers that fit as int64 and larger ones as uint64, so
        // 9223372036854775808 reaches the next branch, exceeds INT64_MAX and ends as an error.
        f.Version = m->get_int64();
      } else if (m->is_uint64() && m->get_uint64() <= uint64_t(INT64_MAX)) {
        // Accepts a whole number written as a fraction or exponent: 3.0 gives 3, 3.5 is refused.
        // The bound lies just under 2^53 (about 9.007e15), so the double is exact and the cast
        // cannot overflow.
        f.Version = static_cast<int64_t>(m->get_uint64());
      } else if (m->is_double() && m->get_double() == std::trunc(m->get_double()) && std::fabs(m->get_double()) < 9e15) {
        f.Version = static_cast<int64_t>(m->get_double());
      } else {
        return Fail(notJSON());
      }
    }
    out.push_back(std::move(f));
  }
  return std::optional<std::vector<FormInfo>>(std::move(out));
}

}  // namespace

FormsClient::FormsClient(Deps d, Options o) : d_(d), o_(std::move(o)) {}

std::chrono::steady_clock::time_point FormsClient::now() const {
  return o_.Now ? o_.Now() : std::chrono::steady_clock::now();
}

// Reads the setting anew on each call and opens the token. A token that cannot be opened fails the
// call instead of giving a connection without one.
Result<FormsConn> FormsClient::formsConn() {
  auto stored = store::Setting(d_.Store, kFormsSetting);
  if (!stored) return Fail(stored.error());
  FormsConn c;
  if (TrimSpace(*stored).empty()) return c;
  boost::system::error_code ec;
  json::value v = json::parse(*stored, ec);
  if (ec || !v.is_object()) return Fail(Error::Plain("korvaneforms setting: invalid JSON"));
  c.URL = workflows::ValueString(v.get_object().if_contains("url"));
  std::string sealed = workflows::ValueString(v.get_object().if_contains("token_enc"));
  if (!sealed.empty()) {
    auto clear = d_.Secrets.DecryptSecret(sealed);
    if (!clear) return Fail(clear.error());
    c.Token = std::move(*clear);
  }
  return c;
}

// The store is written first and the memory changed only after that succeeded, so a failed save
// leaves the remembered address as it was. With an empty address the token is not kept either: the
// setting becomes empty text.
Result<void> FormsClient::storeFormsConn(const FormsConn& c) {
  std::string text;
  if (!c.URL.empty()) {
    json::object o{{"url", c.URL}};
    if (!c.Token.empty()) {
      auto sealed = d_.Secrets.EncryptSecret(c.Token);
      if (!sealed) return Fail(sealed.error());
      o["token_enc"] = *sealed;
    }
    text = workflows::CompactJSON(json::value(std::move(o))).value_or("");
  }
  if (auto w = store::SetSetting(d_.Store, kFormsSetting, text); !w) return w;
  std::lock_guard lock(mu_);
  loaded_ = true;
  url_ = c.URL;
  forms_.list.reset();
  return Ok();
}

// The lock is held across the read of the setting, so an old address read here cannot overwrite a
// newer one: storeFormsConn sets url_ under the same lock after its write. A failed read leaves
// loaded_ false and the next call tries again.
std::string FormsClient::formsURL() {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    auto c = formsConn();
    if (!c) return "";
    url_ = c->URL;
    loaded_ = true;
  }
  return url_;
}

Result<std::optional<std::vector<FormInfo>>> FormsClient::formsDo(const Context& ctx, const FormsConn& c,
                                                                  std::string_view path) {
  http::ClientRequest req;
  req.URL = c.URL + "/api/v1" + std::string(path);
  req.Headers.Set("Accept", "application/json");
  req.Headers.Set("User-Agent", "KorvaneCMS/1.0");
  // The client drops it on a redirect to another scheme, host or port.
  if (!c.Token.empty()) req.Headers.Set("Authorization", "Bearer " + c.Token);
  // 10 << 20 is 10485760 bytes.
  req.MaxResponseBytes = int64_t(10) << 20;
  auto res = d_.Client.Do(ctx.WithTimeout(o_.Deadline), req);
  if (!res) {
    // An answer cut at the limit cannot parse.
    if (res.error().Is(http::ErrResponseTooLarge)) return Fail(notJSON());
    const std::string cause = res.error().Message();
    return Fail(Error::Of(kFormsUnreachable, "KorvaneForms not reachable: " + cause, {{"error", ParamText(cause)}}));
  }
  // Has to come before the general check below, which would also catch 401 and 403.
  if (res->Status == 401 || res->Status == 403) {
    return Fail(Error::Of(kFormsUnauthorized));
  }
  if (res->Status >= 400) {
    return Fail(Error::Of(kFormsFailed, Format("KorvaneForms answered with status {}", res->Status),
                          {{"status", ParamInt(res->Status)}}));
  }
  boost::system::error_code ec;
  json::value v = json::parse(res->Body, ec);
  if (ec) return Fail(notJSON());
  return formsOf(v);
}

// The setting is read even when the list is cached, so the key compared below always belongs to
// the current connection.
Result<std::vector<FormInfo>> FormsClient::cachedList(const Context& ctx, bool fresh, bool bookings) {
  auto c = formsConn();
  if (!c) return Fail(c.error());
  if (c->URL.empty()) {
    return Fail(Error::Of(kFormsNoConnection));
  }
  // The zero byte keeps address and token apart; without it "ab" with "c" and "a" with "bc" would
  // share a key.
  std::string key = c->URL;
  key.push_back('\0');
  key += c->Token;
  // Only the reference is taken without the lock; the slot's contents are touched under it.
  Cached& slot = bookings ? bookings_ : forms_;
  // A fresh call skips the cached list but still stores its result for later callers.
  if (!fresh) {
    std::lock_guard lock(mu_);
    if (slot.list && slot.key == key && now() < slot.expires) return *slot.list;
  }
  // Runs without the lock, so two callers that both miss each ask the service and the later one to
  // finish fills the slot. A failure is returned and leaves the slot unchanged.
  auto got = formsDo(ctx, *c, bookings ? "/booking-pages/embed" : "/forms");
  if (!got) {
    if (bookings && (got.error().Is(kFormsUnauthorized) || got.error().Is(kFormsFailed))) {
      return Fail(Error::Of(kFormsNoBookings));
    }
    return Fail(got.error());
  }
  std::vector<FormInfo> list;
  if (*got) {
    for (auto& f : **got) {
      // Forms need a version above 0; booking pages are all taken, with or without one.
      if (bookings || f.Version > 0) list.push_back(std::move(f));
    }
  }
  std::lock_guard lock(mu_);
  slot = Cached{list, std::move(key), now() + kFormsListLife};
  return list;
}

Result<std::vector<FormInfo>> FormsClient::publishedForms(const Context& ctx, bool fresh) {
  return cachedList(ctx, fresh, false);
}

Result<std::vector<FormInfo>> FormsClient::embeddableBookings(const Context& ctx, bool fresh) {
  return cachedList(ctx, fresh, true);
}

}  // namespace kr::connectors
