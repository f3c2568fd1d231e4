// The mail settings routes and the test message.
#include "mail/mail_api.h"

#include "api/body.h"
#include "api/errors.h"
#include "api/reply_helpers.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "mail/errors.h"
#include "secrets/secrets.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::mail {

namespace {

// The body of PUT; `password` is read from the document itself, where only
// it tells absent (or null) from empty.
struct SettingsInput {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string From;

  static const FieldTable<SettingsInput>& Fields() {
    static const FieldTable<SettingsInput> t{
        {"host", &SettingsInput::Host},
        {"port", &SettingsInput::Port},
        {"user", &SettingsInput::User},
        {"from", &SettingsInput::From},
    };
    return t;
  }
};

// Answers GET and PUT alike. The password shows only as has_password, which is read from
// PasswordEnc, so a caller must pass settings whose sealed form is already up to date.
http::Reply settingsReply(const Settings& s) {
  JSONWriter j;
  j.BeginObject();
  j.Key("from");
  j.String(s.From);
  j.Key("has_password");
  j.Bool(!s.PasswordEnc.empty());
  j.Key("host");
  j.String(s.Host);
  j.Key("port");
  j.Int(s.Port);
  j.Key("user");
  j.String(s.User);
  j.EndObject();
  return http::Reply::JSON(200, j);
}

// A test message that could not be delivered: whatever failed is the mail
// server's side of the exchange, answered 502 with a code in every case (the
// guard's refusal and a failed settings read have none of their own).
Error sendFailure(const Error& e) {
  if (e.As()) return Error::Kinded(e, Kind::Upstream);
  return Error::Of(kSendFailed, e.Message());
}

}  // namespace

std::unique_ptr<MailAPI> MailAPI::New(api::FamilyContext& c) { return std::unique_ptr<MailAPI>(new MailAPI(c)); }

MailAPI::MailAPI(api::FamilyContext& c) : mailer_(c.Store, c.Secrets) {}

std::span<const api::Route<MailAPI>> MailAPI::Routes() {
  using R = api::Route<MailAPI>;
  // Static storage keeps the table alive after the return, since the span only points into it.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/system/mail", api::Access::Write, "getMailSettings", &MailAPI::getMailSettings),
      R::guarded("PUT", "/api/v1/system/mail", api::Access::Write, "putMailSettings", &MailAPI::putMailSettings),
      R::guarded("POST", "/api/v1/system/mail/test", api::Access::Write, "testMail", &MailAPI::testMail),
  };
  return table;
}

Result<http::Reply> MailAPI::getMailSettings(http::Request&) {
  // mailConfig also opens the sealed password, so a password that cannot be decrypted fails this
  // read although the reply never shows it.
  auto s = mailConfig(mailer_.Store(), mailer_.Keeper());
  if (!s) return Fail(s.error());
  return settingsReply(*s);
}

Result<http::Reply> MailAPI::putMailSettings(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  SettingsInput in;
  KR_TRY(body->Into(in));
  // Three cases: absent or null leaves this unset and the stored password may stay, an empty text
  // removes it, and any other text replaces it.
  std::optional<std::string> password;
  if (auto p = body->Member("password"); p && !p->IsNull()) {
    if (p->kind() != JSONView::Kind::String) {
      return Fail(api::invalidJSON(Error::Plain("password: a text is expected")));
    }
    password = std::string(p->AsString());
  }
  // An empty sender may be saved; sendMail then refuses with kNotConfigured until one is set.
  const std::string from(TrimSpace(in.From));
  if (!from.empty() && bareAddress(from).empty()) {
    return Fail(Error::Of(kFromInvalid));
  }
  // Port 0 is accepted and stored as 0; smtpTarget turns it into 587 when a mail is sent.
  if (in.Port < 0 || in.Port > 65535) return Fail(Error::Of(kPortInvalid));

  Settings out;
  // Reading the old settings and writing the new ones share one transaction, so the password
  // carried over belongs to the settings being replaced. The context is detached from the
  // request's cancellation.
  auto res = mailer_.Store().WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    auto cur = mailConfig(tx, mailer_.Keeper());
    if (!cur) return Fail(cur.error());
    Settings s = *cur;
    const std::string host(TrimSpace(in.Host));
    // A password never follows the settings to another server.
    if (!password && (host != s.Host || in.Port != s.Port)) s.Password.clear();
    if (password) s.Password = *password;
    s.Host = host;
    s.Port = in.Port;
    s.User = std::string(TrimSpace(in.User));
    s.From = from;
    // Cleared first so that an empty password leaves no old sealed text behind; a kept password is
    // sealed anew on each save.
    s.PasswordEnc.clear();
    if (!s.Password.empty()) {
      auto sealed = mailer_.Keeper().EncryptSecret(s.Password);
      if (!sealed) return Fail(sealed.error());
      s.PasswordEnc = std::move(*sealed);
    }
    // Only this copy is written and answered. With Password empty, kOmitEmpty keeps its key out of
    // the stored JSON.
    Settings stored = s;
    stored.Password.clear();
    if (auto set = store::SetSetting(tx, "smtp", ToJSON(stored)); !set) return set;
    out = std::move(stored);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return settingsReply(out);
}

Result<http::Reply> MailAPI::testMail(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  std::string to;
  // An absent or non-text "to" leaves the string empty and gets the same kToInvalid answer as a
  // list that does not parse.
  if (auto t = body->Member("to"); t && t->kind() == JSONView::Kind::String) to = std::string(t->AsString());
  auto rcpts = parseAddrs(to);
  if (!rcpts || rcpts->empty()) return Fail(Error::Of(kToInvalid));
  Message m;
  m.To = *rcpts;
  m.Subject = "Test from KorvaneCMS";
  std::string list;
  for (const auto& a : m.To) list += (list.empty() ? "" : ", ") + a;
  m.Body = "Email delivery from KorvaneCMS works.\n\nSent to " + list + ".";
  // sendMail reads the settings from the store itself, so the test covers what was last saved. It
  // runs under the request's own context, and once that is done onProgress stops the conversation.
  if (auto sent = mailer_.sendMail(r.Ctx(), m); !sent) return Fail(sendFailure(sent.error()));
  return http::Reply::NoContent();
}

}  // namespace kr::mail
