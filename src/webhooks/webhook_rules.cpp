// Configuration checks, generated ids and secrets, signatures and bodies.
#include "webhooks/webhook_rules.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "api/events.h"
#include "util/crypto.h"
#include "util/fields.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/url.h"
#include "util/utf8.h"
#include "webhooks/errors.h"
#include "workflows/values.h"

namespace kr::webhooks {

namespace {

// Checks and normalises webhook settings, makes ids and secrets, and builds and signs the bodies
// that deliveries send. applyWebhookInput runs the checks in a fixed order and seals a new secret
// last, so that nothing is sealed for input that is refused. The body functions each fill a JSON
// object and pass it through compact. Nothing here keeps state between calls apart from the
// constant field tables.
constexpr size_t kMaxName = 100;
constexpr size_t kMaxURL = 2000;
// Secret and name limits count code points, the URL limit counts bytes.
constexpr size_t kMinSecret = 16;
constexpr size_t kMaxSecret = 200;
constexpr std::string_view kSecretPrefix = "hooks_";

bool knownEvent(std::string_view e) {
  for (std::string_view k : kWebhookEvents)
    if (k == e) return true;
  return false;
}

// Kind and action are written even when empty; an ID of 0 or an empty string drops its key, so a
// receiver must treat the other keys as optional.
boost::json::value changeValue(const api::Change& c) {
  boost::json::object o;
  o["kind"] = c.Kind;
  o["action"] = c.Action;
  if (c.ID != 0) o["id"] = c.ID;
  if (!c.Collection.empty()) o["collection"] = c.Collection;
  if (!c.Slug.empty()) o["slug"] = c.Slug;
  if (!c.Name.empty()) o["name"] = c.Name;
  return o;
}

boost::json::array changesValue(const std::vector<api::Change>& changes) {
  boost::json::array a;
  a.reserve(changes.size());
  for (const api::Change& c : changes) a.push_back(changeValue(c));
  return a;
}

// The element of a batch's result list, with the keys the batch answer uses.
boost::json::value resultValue(const api::BatchResult& r) {
  boost::json::object o;
  o["index"] = r.Index;
  o["op"] = r.Op;
  o["kind"] = r.Kind;
  // Unlike in changeValue, an id of 0 is written too.
  o["id"] = r.ID;
  if (!r.Ref.empty()) o["ref"] = r.Ref;
  if (!r.Collection.empty()) o["collection"] = r.Collection;
  if (r.UpdatedAt != 0) o["updated_at"] = r.UpdatedAt;
  if (r.Deleted) o["deleted"] = true;
  if (!r.Warnings.empty()) {
    boost::json::array ws;
    for (const std::string& w : r.Warnings) {
      // A warning that is JSON text goes in as that value, anything else as a string: {"a":1}
      // becomes an object, while disk full stays text. The error_code overload keeps a failed
      // parse from throwing.
      boost::system::error_code ec;
      auto v = boost::json::parse(w, ec);
      ws.push_back(ec ? boost::json::value(w) : std::move(v));
    }
    o["warnings"] = std::move(ws);
  }
  return o;
}

// A failed conversion gives "{}", so callers get a valid JSON object in either case and no error.
std::string compact(const boost::json::object& o) {
  auto s = workflows::CompactJSON(boost::json::value(o));
  return s ? *s : "{}";
}

}  // namespace

// The table is built once, on the first call; the language makes that initialisation thread-safe.
const FieldTable<WebhookInput>& WebhookInput::Fields() {
  static const FieldTable<WebhookInput> t{
      {"name", &WebhookInput::Name},
      {"url", &WebhookInput::URL},
      {"events", &WebhookInput::Events},
      {"enabled", &WebhookInput::Enabled},
      {"secret", &WebhookInput::Secret},
      {"regenerate_secret", &WebhookInput::Regenerate},
  };
  return t;
}

// secret_set tells that a secret exists without showing it; secret itself appears only when the
// view carries one.
const FieldTable<WebhookView>& WebhookView::Fields() {
  static const FieldTable<WebhookView> t{
      {"id", &WebhookView::ID},
      {"name", &WebhookView::Name},
      {"url", &WebhookView::URL},
      {"events", &WebhookView::Events},
      {"enabled", &WebhookView::Enabled},
      {"secret_set", &WebhookView::SecretSet},
      {"created_at", &WebhookView::CreatedAt},
      {"updated_at", &WebhookView::UpdatedAt},
      {"last", &WebhookView::Last, kOmitEmpty},
      {"secret", &WebhookView::Secret, kOmitEmpty},
  };
  return t;
}

// The limit n does not count the ellipsis, which adds 3 bytes: "abcdef" with n = 4 gives "abcd…",
// 7 bytes. Text that fits after trimming comes back without it.
std::string shortText(std::string_view text, size_t n) {
  std::string_view t = TrimSpace(text);
  if (t.size() <= n) return std::string(t);
  return std::string(CutUTF8(t, n)) + "…";
}

Result<std::string> checkWebhookURL(std::string_view url) {
  // What browsers and curl accept is kept percent-encoded; `error` says
  // what is wrong with the rest.
  Result<std::string> u = url.size() > kMaxURL
                              ? Fail(Error::Plain(Format("the URL is longer than {} bytes", kMaxURL)))
                              : EncodeHTTPURL(url);
  // Encoding can turn one byte into three, so a URL that passed the first check may have outgrown
  // the limit by now.
  if (u && u->size() > kMaxURL) u = Fail(Error::Plain(Format("the encoded URL is longer than {} bytes", kMaxURL)));
  if (u) return u;
  // The refused URL is shortened to 200 bytes for the message, since it may be of any length here.
  return Fail(
      Error::Of(kURLInvalid, {{"url", ParamText(shortText(url, 200))}, {"error", ParamText(u.error().Message())}}));
}

// At 70 characters a generated secret lies within kMinSecret and kMaxSecret, so applyWebhookInput
// does not check it again.
Result<std::string> newWebhookSecret() {
  auto b = RandomBytes(32);
  if (!b) return Fail(b.error());
  return std::string(kSecretPrefix) + HexLower(*b);
}

Result<std::string> newWebhookID() {
  auto b = RandomBytes(6);
  if (!b) return Fail(b.error());
  return HexLower(*b);
}

Result<std::string> newUUID() {
  auto b = RandomBytes(16);
  if (!b) return Fail(b.error());
  std::string r = *b;
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // binary 10: 0xab turns into 0x4b, and 0xe7 into 0xa7. The other 122 bits stay random.
  r[6] = static_cast<char>((r[6] & 0x0f) | 0x40);
  r[8] = static_cast<char>((r[8] & 0x3f) | 0x80);
  std::string h = HexLower(r);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Gives 64 hex digits without a scheme prefix; post puts "sha256=" in front.
std::string webhookSignature(std::string_view secret, std::string_view data) {
  return HexLower(HmacSha256(secret, data));
}

Result<std::string> applyWebhookInput(WebhookConf& h, const WebhookInput& in, bool isNew, const SealFn& seal) {
  if (in.Name) h.Name = std::string(TrimSpace(*in.Name));
  // Checked even when no name was given, so a stored name must pass as well. An empty name is
  // allowed.
  if (CountCodePoints(h.Name) > kMaxName) return Fail(Error::Of(kNameTooLong, {{"max", ParamInt(kMaxName)}}));
  if (in.URL) h.URL = std::string(TrimSpace(*in.URL));
  // The URL in h is checked and encoded again on each call, given or not; a change of the name
  // alone still fails when the stored URL is not valid.
  auto url = checkWebhookURL(h.URL);
  if (!url) return Fail(url.error());
  h.URL = std::move(*url);
  if (in.Events) {
    // Collected aside, so an unknown event leaves h.Events as it was. Repeats are dropped and the
    // first position kept: a, b, a becomes a, b.
    std::vector<std::string> events;
    for (const std::string& e : *in.Events) {
      if (!knownEvent(e)) return Fail(Error::Of(kEventUnknown, "unknown event " + Quote(e), {{"event", ParamText(e)}}));
      if (std::find(events.begin(), events.end(), e) == events.end()) events.push_back(e);
    }
    h.Events = std::move(events);
  }
  // Catches both an empty list in the input, which has just replaced the old one, and a new
  // webhook without events.
  if (h.Events.empty()) return Fail(Error::Of(kEventsRequired));
  // Without a value a new webhook starts enabled and an existing one keeps its state.
  if (in.Enabled) h.Enabled = *in.Enabled;
  else if (isNew) h.Enabled = true;

  std::string secret;
  // An empty secret counts as not given. A given one wins over Regenerate and is taken as it is,
  // without trimming.
  if (in.Secret && !in.Secret->empty()) {
    size_t n = CountCodePoints(*in.Secret);
    if (n < kMinSecret) return Fail(Error::Of(kSecretTooShort, {{"min", ParamInt(kMinSecret)}}));
    if (n > kMaxSecret) return Fail(Error::Of(kSecretTooLong, {{"max", ParamInt(kMaxSecret)}}));
    // A webhook without a sealed secret gets one here on any change, even if the caller did not
    // ask for it.
    secret = *in.Secret;
  } else if (isNew || in.Regenerate || h.SecretEnc.empty()) {
    auto s = newWebhookSecret();
    if (!s) return Fail(s.error());
    secret = std::move(*s);
  }
  if (!secret.empty()) {
    // SecretEnc is replaced only once sealing has worked, so a failure keeps the old secret in
    // force.
    auto sealed = seal(secret);
    if (!sealed) return Fail(sealed.error());
    h.SecretEnc = std::move(*sealed);
  }
  return secret;
}

std::string contentBody(int64_t at, const std::vector<api::Change>& changes, bool truncated) {
  boost::json::object o;
  o["at"] = at;
  o["changes"] = changesValue(changes);
  o["event"] = api::kContentChanged;
  // The key is present only when changes were left out; its absence means the list is complete.
  if (truncated) o["truncated"] = true;
  return compact(o);
}

std::string schemaBody(int64_t at, const std::vector<api::Change>& changes, std::string_view schemaVersion) {
  boost::json::object o;
  o["at"] = at;
  o["changes"] = changesValue(changes);
  o["event"] = api::kSchemaChanged;
  // Written even when the version is empty, so the key can be relied on.
  o["schema_version"] = schemaVersion;
  return compact(o);
}

std::string batchBody(int64_t at, std::string_view idempotencyKey, const std::vector<api::BatchResult>& results) {
  boost::json::object o;
  o["at"] = at;
  o["event"] = api::kBatchApplied;
  o["idempotency_key"] = idempotencyKey;
  boost::json::array rs;
  for (const api::BatchResult& r : results) rs.push_back(resultValue(r));
  o["results"] = std::move(rs);
  return compact(o);
}

std::string pingBody(int64_t at, std::string_view webhookID) {
  boost::json::object o;
  o["at"] = at;
  o["event"] = kPing;
  o["webhook"] = webhookID;
  return compact(o);
}

}  // namespace kr::webhooks
