// Outgoing e-mail through the one SMTP server the administrator set up:
// the stored settings (settings key "smtp", password sealed), recipient
// parsing, the message form (headers, quoted-printable body) and the SMTP
// conversation (libcurl; the outbound address guard on every connection).
//
// parseAddrs, headerSafe, parseMailbox, bareAddress, buildMail and smtpTarget
// are pure.
// A Mailer keeps no state besides its options: every send reads the
// settings afresh and opens its own connection, so any number of threads may
// send at once.
//
// Failures are coded "mail." errors for what the settings or the addresses
// get wrong; failures of the conversation are coded by what failed
// (connection, TLS, login, time-out, refusal), carry the step in their text
// ("SMTP host:port: ...", "STARTTLS: ...", "login: ...", "MAIL FROM: ...",
// "RCPT TO addr: ...") or the server's answer, and are marked as refusals of
// the server (IsServerRefusal). The address guard's refusal stays uncoded,
// so that callers can tell it by identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "store/store_fwd.h"
#include "util/context.h"
#include "util/fields.h"

namespace kr::secrets {
class SecretKeeper;
}

namespace kr::mail {

inline constexpr size_t kMaxRecipients = 20;

// The settings as stored under "smtp". Password is held in clear in memory
// only and never stored; PasswordEnc is its sealed form.
struct Settings {
  std::string Host;
  int64_t Port = 0;  // 0 means 587
  std::string User;
  std::string Password;
  std::string PasswordEnc;
  std::string From;

  static const FieldTable<Settings>& Fields();
};

// One message to send: bare recipient addresses (1..20), an optional bare
// reply-to address.
struct Message {
  std::vector<std::string> To;
  std::string ReplyTo;
  std::string Subject;
  std::string Body;
  bool HTML = false;
};

// The recipients of a list separated by ",", ";" or line feeds: bare
// addresses in the given order (mail.addressInvalid, mail.tooManyRecipients).
Result<std::vector<std::string>> parseAddrs(std::string_view text);
// Exactly one RFC 5322 address (a bare address or a display name with the
// address in angle brackets): the display name (quoted words unquoted, words
// joined by single blanks; "" without one) and the bare address.
struct Mailbox {
  std::string Name;
  std::string Address;
};
std::optional<Mailbox> parseMailbox(std::string_view text);
// The bare address of parseMailbox; empty when the text is not one address.
std::string bareAddress(std::string_view text);
// Trimmed, every CR and LF replaced by a blank: no header line can be split.
std::string headerSafe(std::string_view text);
// The whole message (headers and quoted-printable body, CR LF line ends).
// `random12` are the 12 random bytes of the Message-ID.
std::string buildMail(std::string_view from, const Message& m, std::chrono::system_clock::time_point now,
                      std::string_view random12);
// "host:port" with port 0 as 587 and an IPv6 literal in brackets.
std::string smtpTarget(const Settings& s);

// Whether `e` is a refusal or failure of the SMTP server or its connection
// (worth trying again later), as opposed to a fault of settings or addresses.
bool IsServerRefusal(const Error& e);

// Reads "smtp" and opens the password (missing key: all empty).
Result<Settings> mailConfig(store::Store& st, secrets::SecretKeeper& keeper);

struct SendOptions {
  // The bound of one whole conversation (the caller's deadline may be earlier).
  std::chrono::milliseconds Timeout = std::chrono::seconds(30);
  // Tests only: extra trusted CAs (a PEM file) in place of the system's, and
  // the port that means implicit TLS.
  std::string CAFile;
  int64_t ImplicitTLSPort = 465;
};

class Mailer {
 public:
  // Both references must outlive the Mailer.
  Mailer(store::Store& st, secrets::SecretKeeper& keeper, SendOptions o = {});

  // Sends `m` through the stored settings.
  Result<void> sendMail(const Context& ctx, const Message& m) const;
  // The mail hook of workflow runs: `to` through parseAddrs, `replyTo`
  // (trimmed) exactly one address or none, then sendMail.
  Result<void> sendFlowMail(const Context& ctx, std::string_view to, std::string_view replyTo,
                            std::string_view subject, std::string_view body, bool html) const;

  store::Store& Store() const { return st_; }
  secrets::SecretKeeper& Keeper() const { return keeper_; }

 private:
  friend class MailTestAccess;
  store::Store& st_;
  secrets::SecretKeeper& keeper_;
  SendOptions opts_;
};

}  // namespace kr::mail
