// The SMTP conversation through libcurl: EHLO localhost (HELO when refused),
// implicit TLS on port 465, STARTTLS when offered and required before a
// login, AUTH PLAIN, MAIL FROM, RCPT TO per recipient, DATA (libcurl
// dot-stuffs lines that begin with "."), QUIT. The commands and answers are
// followed through libcurl's debug hook so that a failure names its step and
// carries the server's answer; the password never enters those notes.
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "http/curl_lib.h"
#include "mail/errors.h"
#include "mail/mail.h"
#include "safenet/safenet.h"
#include "secrets/secrets.h"
#include "store/settings.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace kr::mail {

namespace {

const char kServerTag = 0;

Error serverErr(Error e) { return Error::Mark(e, &kServerTag); }

struct Conversation {
  const Context* ctx = nullptr;
  std::string payload;
  size_t sent = 0;
  std::string lastCommand;  // the verb and argument, never credentials
  std::string lastReply;    // the server's newest answer line
  bool replied = false;     // the greeting (or any answer) arrived
  bool quitting = false;
  bool inLogin = false;
  std::optional<Error> dialErr;
};

std::string lastLine(std::string_view chunk) {
  std::string_view s = chunk;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  auto nl = s.rfind('\n');
  if (nl != std::string_view::npos) s = s.substr(nl + 1);
  return std::string(s);
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* p) {
  auto* c = static_cast<Conversation*>(p);
  std::string_view chunk(data, size);
  // The QUIT on the way out says nothing about the step that failed.
  if (c->quitting) return 0;
  if (type == CURLINFO_HEADER_IN) {
    c->replied = true;
    c->lastReply = lastLine(chunk);
    // 334 asks for more of the login; any other answer ends it.
    if (!c->lastReply.starts_with("334")) c->inLogin = false;
  } else if (type == CURLINFO_HEADER_OUT) {
    // The login's lines carry the credentials: only the verb is kept.
    if (c->inLogin) return 0;
    std::string line = lastLine(chunk);
    if (EqualFoldASCII(line, "QUIT")) {
      c->quitting = true;
      return 0;
    }
    if (StartsWithFoldASCII(line, "AUTH")) {
      line = "AUTH";
      c->inLogin = true;
    }
    c->lastCommand = std::move(line);
  }
  return 0;
}

size_t onRead(char* buf, size_t size, size_t n, void* p) {
  auto* c = static_cast<Conversation*>(p);
  size_t room = size * n;
  size_t k = std::min(room, c->payload.size() - c->sent);
  std::copy_n(c->payload.data() + c->sent, k, buf);
  c->sent += k;
  return k;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* c = static_cast<Conversation*>(p);
  return c->ctx->Done() ? 1 : 0;
}

curl_socket_t onOpenSocket(void* p, curlsocktype, struct curl_sockaddr* a) {
  auto* c = static_cast<Conversation*>(p);
  if (safenet::BlockedSockaddr(&a->addr)) {
    c->dialErr = safenet::ErrBlocked;
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

bool tlsFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
      return true;
    default:
      return false;
  }
}

// The failed step of the conversation as a coded error whose text names the
// step.
Error stepError(const http::CurlLib& curl, const Conversation& c, const std::string& target, CURLcode rc,
                const char* errbuf) {
  // A refusal is the server's answer; anything else libcurl's account of it.
  std::string cause = c.lastReply;
  const bool refused = !cause.empty() && (cause[0] == '4' || cause[0] == '5');
  if (!refused || rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK) {
    cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl.easy_strerror(rc));
    if (rc == CURLE_ABORTED_BY_CALLBACK && c.ctx->Err()) cause = c.ctx->Err()->Message();
  }
  const std::string& cmd = c.lastCommand;
  // The guard's refusal is the setting's fault, not the server's.
  if (c.dialErr) return c.dialErr->Wrap("SMTP " + target);
  std::string text;
  Params params;
  if (!c.replied || cmd.empty() || StartsWithFoldASCII(cmd, "EHLO") || StartsWithFoldASCII(cmd, "HELO")) {
    text = "SMTP " + target + ": " + cause;
  } else if (StartsWithFoldASCII(cmd, "STARTTLS")) {
    text = "STARTTLS: " + cause;
  } else if (StartsWithFoldASCII(cmd, "AUTH")) {
    text = "login: " + cause;
  } else if (StartsWithFoldASCII(cmd, "MAIL FROM")) {
    text = "MAIL FROM: " + cause;
  } else if (StartsWithFoldASCII(cmd, "RCPT TO:")) {
    std::string rcpt = cmd.substr(8);
    rcpt.erase(std::remove(rcpt.begin(), rcpt.end(), '<'), rcpt.end());
    rcpt.erase(std::remove(rcpt.begin(), rcpt.end(), '>'), rcpt.end());
    text = "RCPT TO " + rcpt + ": " + cause;
    params["address"] = ParamText(rcpt);
  } else {
    text = cause;
  }
  // What failed decides the code; the step is in the text.
  const ErrorCode* row = &kRefused;
  const bool late = rc == CURLE_ABORTED_BY_CALLBACK && c.ctx->Err() && c.ctx->Err()->Is(ErrDeadlineExceeded);
  if (rc == CURLE_OPERATION_TIMEDOUT || late) {
    row = &kTimeout;
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    row = &kSendFailed;  // the caller gave up
  } else if (tlsFailure(rc) || StartsWithFoldASCII(cmd, "STARTTLS")) {
    row = &kTLSFailed;
  } else if (!c.replied || cmd.empty() || StartsWithFoldASCII(cmd, "EHLO") || StartsWithFoldASCII(cmd, "HELO")) {
    row = &kConnectFailed;
  } else if (StartsWithFoldASCII(cmd, "AUTH")) {
    row = &kLoginFailed;
  }
  return serverErr(Error::Of(*row, std::move(text), std::move(params)));
}

struct CurlList {
  const http::CurlLib& curl;
  curl_slist* l = nullptr;
  ~CurlList() { curl.slist_free_all(l); }
  void add(const std::string& s) { l = curl.slist_append(l, s.c_str()); }
};

}  // namespace

bool IsServerRefusal(const Error& e) { return e.HasMark(&kServerTag); }

const FieldTable<Settings>& Settings::Fields() {
  static const FieldTable<Settings> t{
      {"host", &Settings::Host},
      {"port", &Settings::Port},
      {"user", &Settings::User},
      {"password", &Settings::Password, kOmitEmpty},
      {"password_enc", &Settings::PasswordEnc, kOmitEmpty},
      {"from", &Settings::From},
  };
  return t;
}

Result<Settings> mailConfig(store::Store& st, secrets::SecretKeeper& keeper) {
  auto text = store::Setting(st, "smtp");
  if (!text) return Fail(text.error());
  Settings s;
  if (TrimSpace(*text).empty()) return s;
  if (auto d = DecodeJSON(*text, s); !d) return Fail(d.error().Wrap("smtp settings"));
  s.Password.clear();
  if (!s.PasswordEnc.empty()) {
    auto open = keeper.DecryptSecret(s.PasswordEnc);
    if (!open) return Fail(open.error());
    s.Password = std::move(*open);
  }
  return s;
}

Mailer::Mailer(store::Store& st, secrets::SecretKeeper& keeper, SendOptions o)
    : st_(st), keeper_(keeper), opts_(std::move(o)) {}

Result<void> Mailer::sendFlowMail(const Context& ctx, std::string_view to, std::string_view replyTo,
                                  std::string_view subject, std::string_view body, bool html) const {
  auto rcpts = parseAddrs(to);
  if (!rcpts) return Fail(rcpts.error());
  Message m;
  m.To = std::move(*rcpts);
  std::string_view reply = TrimSpace(replyTo);
  if (!reply.empty()) {
    auto r = parseAddrs(reply);
    if (!r || r->size() != 1) {
      return Fail(
          Error::Of(kReplyToInvalid, "reply to: invalid address " + Quote(reply), {{"address", ParamText(reply)}}));
    }
    m.ReplyTo = (*r)[0];
  }
  m.Subject = std::string(subject);
  m.Body = std::string(body);
  m.HTML = html;
  return sendMail(ctx, m);
}

Result<void> Mailer::sendMail(const Context& ctx, const Message& m) const {
  auto cfg = mailConfig(st_, keeper_);
  if (!cfg) return Fail(cfg.error());
  if (cfg->Host.empty() || cfg->From.empty()) {
    return Fail(Error::Of(kNotConfigured));
  }
  if (m.To.empty()) return Fail(Error::Of(kNoRecipient));
  const std::string sender = bareAddress(cfg->From);
  if (sender.empty()) {
    return Fail(
        Error::Of(kSenderInvalid, "sender " + Quote(cfg->From) + " is invalid", {{"address", ParamText(cfg->From)}}));
  }
  auto random = RandomBytes(12);
  if (!random) return Fail(random.error());

  // The whole conversation ends by the bound or the caller's deadline.
  auto deadline = std::chrono::steady_clock::now() + opts_.Timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) left = std::chrono::milliseconds(1);

  const std::string target = smtpTarget(*cfg);
  const bool implicitTLS = (cfg->Port == 0 ? 587 : cfg->Port) == opts_.ImplicitTLSPort;
  Conversation conv;
  conv.ctx = &ctx;
  conv.payload = buildMail(cfg->From, m, std::chrono::system_clock::now(), *random);

  auto lib = http::Curl();
  if (!lib) return Fail(lib.error().Wrap("SMTP " + target));
  const http::CurlLib& c = **lib;
  CURL* h = c.easy_init();
  if (h == nullptr) return Fail(Error::Plain("SMTP " + target + ": cannot start a connection"));
  std::unique_ptr<CURL, void (*)(CURL*)> guard(h, c.easy_cleanup);
  char errbuf[CURL_ERROR_SIZE] = {};
  // The path names the EHLO domain.
  const std::string url = std::string(implicitTLS ? "smtps://" : "smtp://") + target + "/localhost";
  c.Set(h, CURLOPT_URL, url.c_str());
  c.Set(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  c.Set(h, CURLOPT_PROXY, "");
  c.Set(h, CURLOPT_NOSIGNAL, 1L);
  c.Set(h, CURLOPT_ERRORBUFFER, errbuf);
  c.Set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  c.Set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
  c.Set(h, CURLOPT_TCP_KEEPALIVE, 1L);
  c.Set(h, CURLOPT_TCP_KEEPIDLE, 30L);
  c.Set(h, CURLOPT_TCP_KEEPINTVL, 30L);
  c.Set(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  c.Set(h, CURLOPT_OPENSOCKETDATA, &conv);
  c.Set(h, CURLOPT_NOPROGRESS, 0L);
  c.Set(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  c.Set(h, CURLOPT_XFERINFODATA, &conv);
  c.Set(h, CURLOPT_VERBOSE, 1L);
  c.Set(h, CURLOPT_DEBUGFUNCTION, onDebug);
  c.Set(h, CURLOPT_DEBUGDATA, &conv);
  if (!opts_.CAFile.empty()) c.Set(h, CURLOPT_CAINFO, opts_.CAFile.c_str());
  // A login needs TLS (implicit or STARTTLS); without one, STARTTLS is used
  // when the server offers it.
  const bool login = !cfg->User.empty();
  c.Set(h, CURLOPT_USE_SSL, static_cast<long>(implicitTLS || login ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  if (login) {
    c.Set(h, CURLOPT_USERNAME, cfg->User.c_str());
    c.Set(h, CURLOPT_PASSWORD, cfg->Password.c_str());
    c.Set(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  const std::string mailFrom = "<" + sender + ">";
  c.Set(h, CURLOPT_MAIL_FROM, mailFrom.c_str());
  CurlList rcpts{c};
  for (const auto& to : m.To) rcpts.add("<" + to + ">");
  c.Set(h, CURLOPT_MAIL_RCPT, rcpts.l);
  c.Set(h, CURLOPT_UPLOAD, 1L);
  c.Set(h, CURLOPT_READFUNCTION, onRead);
  c.Set(h, CURLOPT_READDATA, &conv);
  c.Set(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(conv.payload.size()));

  CURLcode rc = c.easy_perform(h);
  if (rc == CURLE_OK) return Ok();
  if (rc == CURLE_USE_SSL_FAILED && login && !implicitTLS) {
    return Fail(Error::Of(kNoStartTLS));
  }
  return Fail(stepError(c, conv, target, rc, errbuf));
}

}  // namespace kr::mail
