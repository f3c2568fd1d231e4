// Mail: recipient parsing and the message form as tables, the settings
// routes of a real Server, and the SMTP conversation against aiosmtpd on a
// loopback port (plain, STARTTLS, implicit TLS, login, refusals, a stall).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "mail/mail.h"
#include "mail/mail_api.h"
#include "safenet/safenet.h"
#include "smtp_peer.h"
#include "store/settings.h"
#include "support/log_capture.h"
#include "flowhost/workflows_api.h"
#include "support/family_fixture.h"
#include "util/log.h"

namespace kr::mail {

// Opens the mailer's private send options to the tests. The result is a reference into the
// MailAPI's own mailer, so a change (CA file, implicit TLS port, time-out) holds for every later
// send of that test until it is set again.
class MailTestAccess {
 public:
  static SendOptions& options(MailAPI& m) { return m.mailer_.opts_; }
};

namespace {

using testing::SMTPPeer;
using testing::TestCA;
using test::kMaster;
using kr::test::LogCapture;

// An error that carries no code gives an empty text, so a test that expects a code fails on the
// comparison instead of reading through a null result.
std::string codeOf(const Error& e) {
  auto c = e.As();
  return c ? c->Code() : "";
}

TEST(ParseAddrs, SplitsTrimsAndRefuses) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
    // An empty code means that the input must parse and equal want; otherwise the whole list must
    // be refused with this code, even if some of its addresses are good.
    std::string code;
  } cases[] = {
      {"a@x.de; b@y.de", {"a@x.de", "b@y.de"}, ""},
      {"a@x.de,b@y.de", {"a@x.de", "b@y.de"}, ""},
      {"a@x.de\nb@y.de", {"a@x.de", "b@y.de"}, ""},
      {"Anna Berg <anna@x.de>", {"anna@x.de"}, ""},
      {"\"Berg, Anna\" <anna@x.de>", {}, "mail.addressInvalid"},  // split first: a comma in a name is not supported
      {"a@x.de;; ;b@y.de", {"a@x.de", "b@y.de"}, ""},
      {"  ", {}, ""},
      {"no-at-sign", {}, "mail.addressInvalid"},
      {"a@x.de, b@", {}, "mail.addressInvalid"},
      {"a@x.de\rBcc: c@z.de", {}, "mail.addressInvalid"},
      {"<a@x.de> trailing", {}, "mail.addressInvalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseAddrs(c.in);
    if (!c.code.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(codeOf(got.error()), c.code);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  std::string many;
  for (int i = 0; i < 21; ++i) many += "u" + std::to_string(i) + "@x.de,";
  auto got = parseAddrs(many);
  ASSERT_FALSE(got);
  EXPECT_EQ(codeOf(got.error()), "mail.tooManyRecipients");
  EXPECT_EQ(got.error().Message(), "at most 20 recipients");
  // The message quotes just the piece that failed, without the blank that followed the semicolon.
  auto bad = parseAddrs("ok@x.de; not valid");
  EXPECT_EQ(bad.error().Message(), "invalid address \"not valid\"");
}

TEST(SMTPTarget, DefaultPortAndIPv6) {
  // Port 0 stands for the default 587. An IPv6 host is put in brackets, since its own colons could
  // not be told from the one before the port.
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  } cases[] = {{"mail.x.de", 0, "mail.x.de:587"}, {"mail.x.de", 2525, "mail.x.de:2525"}, {"::1", 25, "[::1]:25"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Settings s;
    s.Host = c.host;
    s.Port = c.port;
    EXPECT_EQ(smtpTarget(s), c.want);
  }
}

// Returns the value of the first header line with this name, folded lines and their CR LF
// included, or an empty text if there is none. The search takes in the CR LF before the name, so
// that "To" does not match inside "Reply-To".
std::string header(const std::string& msg, const std::string& name) {
  auto at = msg.find("\r\n" + name + ": ");
  // The first header has no CR LF before it and needs its own check. rfind with position 0
  // compares at the start of the message only.
  if (msg.rfind(name + ": ", 0) == 0) {
    at = 0;
  } else if (at == std::string::npos) {
    return "";
  } else {
    // Steps over the CR LF that was part of the match, so that in both cases at points to the
    // first letter of the name.
    at += 2;
  }
  auto end = msg.find("\r\n", at);
  // Folded lines belong to the header.
  while (end != std::string::npos && end + 2 < msg.size() && msg[end + 2] == ' ') end = msg.find("\r\n", end + 2);
  return msg.substr(at + name.size() + 2, end - at - name.size() - 2);
}

TEST(BuildMail, HeadersAndQuotedPrintableBody) {
  Message m;
  m.To = {"a@x.de", "b@y.de"};
  m.ReplyTo = "r@x.de";
  // A subject that tries to start a header of its own. CR and LF each become a blank, which the
  // encoded word writes as an underscore, hence the "__" before "Bcc" in the wanted subject.
  m.Subject = "Grüße\r\nBcc: evil@x.de";
  std::string longLine(100, 'x');
  // Each part tests one body rule: an equals sign, a bare LF, a line too long for
  // quoted-printable, a blank at the end of a line, and a leading dot.
  m.Body = "a=b\n" + longLine + "\r\nend \n.dot";
  // Time and id bytes are passed in, so the result is fixed: time 0 gives a date in 1970, and
  // twelve bytes of value 1 give the 24 hex digits "0101..." of the Message-ID.
  std::string msg = buildMail("Shop Team <team@shop.example>", m, std::chrono::system_clock::from_time_t(0),
                              std::string(12, '\x01'));
  EXPECT_EQ(header(msg, "From"), "Shop Team <team@shop.example>");
  EXPECT_EQ(header(msg, "To"), "a@x.de, b@y.de");
  EXPECT_EQ(header(msg, "Reply-To"), "r@x.de");
  EXPECT_EQ(header(msg, "Subject"), "=?utf-8?q?Gr=C3=BC=C3=9Fe__Bcc=3A_evil=40x=2Ede?=");
  EXPECT_EQ(msg.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(header(msg, "Message-ID"), "<010101010101010101010101@shop.example>");
  EXPECT_EQ(header(msg, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(msg, "Content-Transfer-Encoding"), "quoted-printable");
  EXPECT_NE(header(msg, "Date").find(" 1970 "), std::string::npos);
  std::string body = msg.substr(msg.find("\r\n\r\n") + 4);
  // The 100 x are cut after 75, so that the soft break's "=" makes a line of exactly 76, and 25
  // are left for the next. The blank before the line end must be written as =20. The dot stays
  // single here, because doubling it belongs to the SMTP transfer.
  EXPECT_EQ(body, "a=3Db\r\n" + std::string(75, 'x') + "=\r\n" + std::string(25, 'x') + "\r\nend=20\r\n.dot");
  for (size_t at = 0, end; (end = msg.find("\r\n", at)) != std::string::npos; at = end + 2) {
    EXPECT_LE(end - at, 76u);
  }
  // No bare LF anywhere.
  for (size_t i = 0; i < msg.size(); ++i) {
    if (msg[i] == '\n') {
      EXPECT_EQ(msg[i - 1], '\r');
    }
  }

  // The other branches: an ASCII subject stays as it is, an empty ReplyTo writes no header, and
  // HTML changes the content type. None of these checks depends on the current time.
  Message plain;
  plain.To = {"a@x.de"};
  plain.Subject = "Plain subject";
  plain.HTML = true;
  std::string p = buildMail("team@shop.example", plain, std::chrono::system_clock::now(), std::string(12, 'a'));
  EXPECT_EQ(header(p, "Subject"), "Plain subject");
  EXPECT_EQ(header(p, "Reply-To"), "");
  EXPECT_EQ(header(p, "Content-Type"), "text/html; charset=utf-8");
}

// Without SMTPUTF8 no raw 8-bit byte may reach a header: names that are not
// ASCII go out as encoded words, as the subject does.
TEST(BuildMail, DisplayNamesAsEncodedWords) {
  // Names in plain ASCII pass unchanged, with their quotes and escapes. The others lose their
  // quotes and have runs of blanks reduced to one; a comma inside a name becomes =2C, so it cannot
  // be read as the end of an address.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Redaktion K\u00f6ln <cms@koeln.example>", "=?utf-8?q?Redaktion_K=C3=B6ln?= <cms@koeln.example>"},
      {"\"M\u00fcller, Hans\" <h@x.de>", "=?utf-8?q?M=C3=BCller=2C_Hans?= <h@x.de>"},
      {"  Zo\u00eb   Stra\u00dfe  <z@x.de>", "=?utf-8?q?Zo=C3=AB_Stra=C3=9Fe?= <z@x.de>"},
      {"Shop Team <team@shop.example>", "Shop Team <team@shop.example>"},
      {"\"Shop \\\"Team\\\"\" <team@shop.example>", "\"Shop \\\"Team\\\"\" <team@shop.example>"},
      {"team@shop.example", "team@shop.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Message m;
    // The same address goes into To, Reply-To and From, so one wanted text checks that all three
    // headers are encoded alike. The second recipient shows that the list is still joined
    // correctly after an encoded name.
    m.To = {c.in, "plain@x.de"};
    m.ReplyTo = c.in;
    std::string msg = buildMail(c.in, m, std::chrono::system_clock::from_time_t(0), std::string(12, 'a'));
    EXPECT_EQ(header(msg, "From"), c.want);
    EXPECT_EQ(header(msg, "To"), std::string(c.want) + ", plain@x.de");
    EXPECT_EQ(header(msg, "Reply-To"), c.want);
  }
  // A long name is folded into several words, none split inside a character.
  Message m;
  m.To = {"a@x.de"};
  // Forty times a letter of two UTF-8 bytes; each takes six characters as =C3=A4, so 240 in all,
  // far more than the 75 that one encoded word may have.
  std::string longName;
  for (int i = 0; i < 40; ++i) longName += "\u00e4";
  std::string msg = buildMail(longName + " <a@x.de>", m, std::chrono::system_clock::from_time_t(0), std::string(12, 'a'));
  const std::string from = header(msg, "From");
  EXPECT_NE(from.find("?=\r\n =?utf-8?q?"), std::string::npos) << from;
  EXPECT_TRUE(from.ends_with("?= <a@x.de>")) << from;
  // A word that ends in =C3 would have been cut between the two bytes of the letter.
  EXPECT_EQ(from.find("=C3?="), std::string::npos) << from;
  // The loop variable is unsigned on purpose: as a signed char a byte from 0x80 up would be
  // negative and pass the comparison.
  for (unsigned char ch : msg.substr(0, msg.find("\r\n\r\n"))) EXPECT_LT(ch, 0x80);
}

// The mail and workflow routes, whose mail goes to peers on loopback.
class MailTest : public test::FamilyTest {
 protected:
  // Builds the server with the mail routes and the workflow routes; the latter are needed for the
  // test that sends from a mail node.
  void SetUp() override { Build({api::Entry<MailAPI>(), api::Entry<flowhost::WorkflowsAPI>()}); }
  MailAPI& api() { return family<MailAPI>(); }
  const Mailer& mailer() { return api().mailer(); }
  test::Answer put(const std::string& body) { return serveBody("PUT", "/api/v1/system/mail", body, {bearer(kMaster)}); }
  test::Answer get() { return serve("GET", "/api/v1/system/mail", {bearer(kMaster)}); }
  // Saves the settings through the real route, so its rules apply. An empty password is left out
  // of the body, which keeps a stored one if host and port are unchanged and drops it otherwise. A
  // failed ASSERT ends only this helper, not the test that called it.
  void configure(int port, const std::string& user = "", const std::string& password = "") {
    boost::json::object o{{"host", "127.0.0.1"}, {"port", port}, {"user", user}, {"from", "Shop Team <team@shop.example>"}};
    if (!password.empty()) o["password"] = password;
    auto a = put(boost::json::serialize(o));
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // Calls the mailer directly, not through a route, so that a test gets the Error itself and can
  // ask for its code and whether it is a server refusal.
  Result<void> send(const std::string& to, const std::string& replyTo = "") {
    return mailer().sendFlowMail(Context::Background(), to, replyTo, "Hi", "Hello", false);
  }
};

TEST_F(MailTest, SettingsKeepDropAndRemoveThePassword) {
  // Must exist before the first request, so that the checks at the end cover the log lines of
  // every save.
  LogCapture logs;
  auto a = put(R"({"host":" smtp.x.de ","port":0,"user":" u ","password":"s3cret-pw","from":"Team <t@x.de>"})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Host and user come back trimmed, and the password shows only as has_password. The angle
  // brackets are escaped in the JSON answer.
  EXPECT_EQ(a.body, R"({"from":"Team \u003ct@x.de\u003e","has_password":true,"host":"smtp.x.de","port":0,"user":"u"})" "\n");
  auto stored = store::Setting(*store_, "smtp");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("s3cret-pw"), std::string::npos);
  EXPECT_NE(stored->find("password_enc"), std::string::npos);
  // Read back with the keeper, the encrypted field gives the password again, so what was stored is
  // usable and not just hidden.
  auto cfg = mailConfig(*store_, keeper_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Password, "s3cret-pw");

  // The steps depend on their order, as each starts from the settings the one before left. The
  // second drops the password by moving from port 0 to 2525, the third sets a new one, and the
  // fourth may change the host because it brings a password along.
  struct Step {
    std::string body;
    int status;
    std::string code;
    bool hasPassword;
  } steps[] = {
      {R"({"host":"smtp.x.de","port":0,"user":"u","from":"t@x.de"})", 200, "", true},  // same host and port: kept
      {R"({"host":"smtp.x.de","port":2525,"user":"u","from":"t@x.de"})", 200, "", false},  // other port: dropped
      {R"({"host":"smtp.x.de","port":2525,"password":"again"})", 200, "", true},
      {R"({"host":"other.x.de","port":2525,"password":"again"})", 200, "", true},  // given with the move: kept
      {R"({"host":"other.x.de","port":2525,"password":""})", 200, "", false},     // empty: removed
      {R"({"host":"other.x.de","port":70000})", 400, "mail.portInvalid", false},
      {R"({"host":"other.x.de","port":-1})", 400, "mail.portInvalid", false},
      {R"({"host":"other.x.de","from":"not an address"})", 400, "mail.fromInvalid", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    auto r = put(s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    EXPECT_EQ(r.code(), s.code);
    auto g = get();
    EXPECT_NE(g.body.find(s.hasPassword ? "\"has_password\":true" : "\"has_password\":false"), std::string::npos)
        << g.body;
    EXPECT_EQ(g.body.find("again"), std::string::npos);
  }
  EXPECT_FALSE(logs.Has("s3cret-pw"));
  EXPECT_FALSE(logs.Has("again"));
  // A value of the wrong JSON type is refused with the name of the field, both in the error text
  // and in its params.
  auto notText = put(R"({"host":"other.x.de","password":5})");
  EXPECT_EQ(notText.status, 400);
  EXPECT_NE(notText.body.find(R"("error":"invalid JSON: password: a text is expected","params":{"error":"password: a text is expected"})"),
            std::string::npos)
      << notText.body;
}

TEST_F(MailTest, TestRouteSendsThroughPlainServer) {
  SMTPPeer peer;
  // Nothing is configured yet, so the order of the checks shows: a bad recipient is answered with
  // 400 first, and only a good one gets as far as the 502 for missing settings.
  auto r = serveBody("POST", "/api/v1/system/mail/test", R"({"to":"x"})", {bearer(kMaster)});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "mail.toInvalid");
  r = serveBody("POST", "/api/v1/system/mail/test", R"({"to":"a@x.de"})", {bearer(kMaster)});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.code(), "mail.notConfigured");

  configure(peer.Port());
  r = serveBody("POST", "/api/v1/system/mail/test", R"({"to":"a@x.de; Bob <b@y.de>"})", {bearer(kMaster)});
  ASSERT_EQ(r.status, 204) << r.body;
  auto msgs = peer.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& m = msgs[0];
  EXPECT_EQ(m.at("mail_from").as_string(), "team@shop.example");
  // The envelope carries bare addresses; the name "Bob" is gone from the second one.
  EXPECT_EQ(m.at("rcpt_tos"), (boost::json::array{"a@x.de", "b@y.de"}));
  EXPECT_EQ(m.at("ehlo").as_string(), "localhost");
  EXPECT_FALSE(m.at("tls").as_bool());
  std::string data(m.at("data").as_string());
  EXPECT_EQ(header(data, "Subject"), "Test from KorvaneCMS");
  EXPECT_EQ(header(data, "From"), "Shop Team <team@shop.example>");
  EXPECT_NE(data.find("Email delivery from KorvaneCMS works.\r\n\r\nSent to a@x.de, b@y.de."), std::string::npos);
}

TEST_F(MailTest, NonASCIISenderNameArrivesEncoded) {
  SMTPPeer peer;
  auto a = put(R"({"host":"127.0.0.1","port":)" + std::to_string(peer.Port()) +
               R"(,"user":"","from":"Redaktion K\u00f6ln <cms@koeln.example>"})");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(send("a@x.de"));
  auto msgs = peer.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].at("mail_from").as_string(), "cms@koeln.example");
  const std::string data(msgs[0].at("data").as_string());
  EXPECT_EQ(header(data, "From"), "=?utf-8?q?Redaktion_K=C3=B6ln?= <cms@koeln.example>");
  for (unsigned char ch : data.substr(0, data.find("\r\n\r\n"))) EXPECT_LT(ch, 0x80) << data;
}

TEST_F(MailTest, MessageAsReceived) {
  SMTPPeer peer;
  configure(peer.Port());
  // The 90 y must arrive as 75 and a soft break, then 15. The line that starts with a dot would
  // lose it at the peer if the sender did not double it.
  const std::string body = "price=5\n.starts with a dot\n" + std::string(90, 'y');
  auto sent = mailer().sendFlowMail(Context::Background(), "a@x.de", "Desk <desk@x.de>", "Bestätigung", body, true);
  ASSERT_TRUE(sent) << sent.error().Message();
  auto msgs = peer.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  std::string data(msgs[0].at("data").as_string());
  EXPECT_EQ(header(data, "Subject"), "=?utf-8?q?Best=C3=A4tigung?=");
  // sendFlowMail reduces the reply-to to its bare address, while buildMail keeps a name that it is
  // given.
  EXPECT_EQ(header(data, "Reply-To"), "desk@x.de");
  EXPECT_EQ(header(data, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(header(data, "Message-ID").find("@shop.example>"), std::string::npos);
  // Dot-stuffed on the wire, whole again at the peer.
  EXPECT_NE(data.find("price=3D5\r\n.starts with a dot\r\n" + std::string(75, 'y') + "=\r\n" + std::string(15, 'y')),
            std::string::npos)
      << data;
}

TEST_F(MailTest, RecipientAndReplyToRules) {
  SMTPPeer peer;
  configure(peer.Port());
  // A reply-to must be exactly one address. One of blanks only counts as not given, and the mail
  // goes out without the header.
  struct Case {
    std::string to, replyTo, code;
  } cases[] = {
      {"", "", "mail.noRecipient"},
      {"a@x.de", "one@x.de, two@x.de", "mail.replyToInvalid"},
      {"a@x.de", "nope", "mail.replyToInvalid"},
      {"a@x.de", "   ", ""},
      {"bad address", "", "mail.addressInvalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to + " / " + c.replyTo);
    auto r = send(c.to, c.replyTo);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(codeOf(r.error()), c.code);
      // These are the mailer's own checks, so the error must not pass for an answer of the server.
      EXPECT_FALSE(IsServerRefusal(r.error()));
    }
  }
  auto msgs = peer.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(header(std::string(msgs[0].at("data").as_string()), "Reply-To"), "");
}

TEST_F(MailTest, SenderCheckedBeforeAnyConnection) {
  SMTPPeer peer;
  // Written to the store directly, because the settings route would refuse this sender with
  // mail.fromInvalid.
  ASSERT_TRUE(store::SetSetting(*store_, "smtp",
                                R"({"host":"127.0.0.1","port":)" + std::to_string(peer.Port()) +
                                    R"(,"user":"","from":"not one address"})"));
  auto r = send("a@x.de");
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "mail.senderInvalid");
  EXPECT_TRUE(peer.Messages().empty());
}

TEST_F(MailTest, TheOutboundGuardRefusesMetadataAddresses) {
  ASSERT_TRUE(store::SetSetting(*store_, "smtp", R"({"host":"169.254.169.254","port":25,"from":"t@x.de"})"));
  auto r = send("a@x.de");
  ASSERT_FALSE(r);
  // The guard's error must still be found under the target's prefix that the mailer puts before
  // it. A block of this kind is not a server refusal.
  EXPECT_TRUE(r.error().Is(safenet::ErrBlocked)) << r.error().Message();
  EXPECT_FALSE(IsServerRefusal(r.error()));
  EXPECT_EQ(r.error().Message().rfind("SMTP 169.254.169.254:25: ", 0), 0u) << r.error().Message();
}

TEST_F(MailTest, RefusedRecipientIsAServerRefusal) {
  SMTPPeer peer({"--refuse", "gone@x.de"});
  configure(peer.Port());
  auto r = send("a@x.de, gone@x.de");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsServerRefusal(r.error()));
  EXPECT_EQ(r.error().Message().rfind("RCPT TO gone@x.de: 550", 0), 0u) << r.error().Message();
  EXPECT_TRUE(peer.Messages().empty());
}

TEST_F(MailTest, LoginNeedsStartTLS) {
  TestCA ca;
  // Without this the certificate made for the test would be refused, and the STARTTLS cases below
  // could not get as far as the login.
  MailTestAccess::options(api()).CAFile = ca.CA();
  {
    // A server without STARTTLS: a login is refused before AUTH, no login
    // takes the plain road.
    SMTPPeer plain({"--auth", "u:pw"});
    configure(plain.Port(), "u", "pw");
    auto r = send("a@x.de");
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), "mail.noStartTLS");
    EXPECT_TRUE(plain.Messages().empty());
  }
  SMTPPeer tls({"--starttls", "--cert", ca.Cert(), "--key", ca.Key(), "--auth", "u:pw"});
  configure(tls.Port(), "u", "pw");
  auto r = send("a@x.de");
  ASSERT_TRUE(r) << r.error().Message();
  auto msgs = tls.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].at("tls").as_bool());
  EXPECT_EQ(msgs[0].at("login"), (boost::json::object{{"mechanism", "PLAIN"}, {"user", "u"}, {"password", "pw"}}));

  // Same host and port, but a password is given, so it replaces the stored one. The server's own
  // 535 must show in the error.
  configure(tls.Port(), "u", "wrong");
  r = send("a@x.de");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("login: 535", 0), 0u) << r.error().Message();

  // Without a user, an offered STARTTLS is still used.
  SMTPPeer open({"--starttls", "--cert", ca.Cert(), "--key", ca.Key()});
  // The port differs from the last one and no password is given, so the stored password is dropped
  // along with the user.
  configure(open.Port());
  ASSERT_TRUE(send("a@x.de"));
  ASSERT_EQ(open.Messages().size(), 1u);
  EXPECT_TRUE(open.Messages()[0].at("tls").as_bool());
}

TEST_F(MailTest, ImplicitTLSAndAnUntrustedCertificate) {
  TestCA ca;
  SMTPPeer peer({"--implicit-tls", "--cert", ca.Cert(), "--key", ca.Key(), "--auth", "u:pw"});
  // The peer's port is known only at run time, so the option is moved to it; TLS then starts with
  // the connection instead of after STARTTLS.
  MailTestAccess::options(api()).ImplicitTLSPort = peer.Port();
  configure(peer.Port(), "u", "pw");
  auto r = send("a@x.de");
  ASSERT_FALSE(r);  // the system's CAs do not know the test CA
  EXPECT_TRUE(IsServerRefusal(r.error()));
  EXPECT_EQ(r.error().Message().rfind("SMTP 127.0.0.1:" + std::to_string(peer.Port()) + ": ", 0), 0u)
      << r.error().Message();
  // Only the CA file changes between the two sends, so the first failure came from the
  // certificate. The single message counted below shows that the first attempt delivered nothing.
  MailTestAccess::options(api()).CAFile = ca.CA();
  r = send("a@x.de");
  ASSERT_TRUE(r) << r.error().Message();
  auto msgs = peer.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].at("tls").as_bool());
  EXPECT_EQ(msgs[0].at("login").at("user").as_string(), "u");
}

// A listener that never greets, and one that answers junk and hangs up.
class RawPeer {
 public:
  // Port 0 lets the system choose a free port, which is then read back. With an empty greeting no
  // thread starts: the system still completes connections from the listen queue, but nobody
  // writes, so the client waits until its time-out.
  explicit RawPeer(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!greeting_.empty()) {
      th_ = std::thread([this] {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        (void)!::write(c, greeting_.data(), greeting_.size());
        ::close(c);
      });
    }
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown wakes a thread still blocked in accept, so this join ends even if no client
    // ever came. The socket is closed only afterwards, because the thread still uses its number.
    if (th_.joinable()) th_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  std::string greeting_;
  int fd_ = -1;
  int port_ = 0;
  std::thread th_;
};

TEST_F(MailTest, StallsJunkAndDropsEndAsCodedErrors) {
  MailTestAccess::options(api()).Timeout = std::chrono::milliseconds(300);
  for (std::string greeting : {std::string(), std::string("HTTP/1.1 400 Bad Request\r\n\r\n")}) {
    SCOPED_TRACE(greeting.empty() ? "stall" : "junk");
    RawPeer peer(greeting);
    configure(peer.Port());
    auto start = std::chrono::steady_clock::now();
    auto r = send("a@x.de");
    ASSERT_FALSE(r);
    // The bound is far above the 300 ms time-out; it only proves that the send ends by itself, and
    // leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(IsServerRefusal(r.error()));
    EXPECT_EQ(r.error().Message().rfind("SMTP 127.0.0.1:" + std::to_string(peer.Port()) + ": ", 0), 0u)
        << r.error().Message();
  }
}

// Every failure of the test message answers 502 with a code.
TEST_F(MailTest, TestMessageFailuresAreCoded) {
  TestCA ca;
  // A bound socket that does not listen: connections to it are refused.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&sa), &len);
  const int closedPort = ntohs(sa.sin_port);
  SMTPPeer implicitTLS({"--implicit-tls", "--cert", ca.Cert(), "--key", ca.Key()});
  SMTPPeer startTLS({"--starttls", "--cert", ca.Cert(), "--key", ca.Key(), "--auth", "u:pw"});
  SMTPPeer refusing({"--refuse", "gone@x.de"});
  RawPeer stall("");

  // The text is the start of the wanted error. An empty caFile leaves the test CA unknown, which
  // is what makes the two certificate cases fail; the refused login needs the CA to get past
  // STARTTLS.
  struct Case {
    const char* name;
    int port;
    std::string user, password, to, code, text;
    std::string caFile;
  } cases[] = {
      {"refused certificate", implicitTLS.Port(), "", "", "a@x.de", "mail.tlsFailed",
       "SMTP 127.0.0.1:" + std::to_string(implicitTLS.Port()) + ": ", ""},
      {"refused certificate on STARTTLS", startTLS.Port(), "u", "pw", "a@x.de", "mail.tlsFailed", "STARTTLS: ", ""},
      {"refused connection", closedPort, "", "", "a@x.de", "mail.connectFailed",
       "SMTP 127.0.0.1:" + std::to_string(closedPort) + ": ", ""},
      {"login refused", startTLS.Port(), "u", "wrong", "a@x.de", "mail.loginFailed", "login: 535", ca.CA()},
      {"time-out", stall.Port(), "", "", "a@x.de", "mail.timeout", "SMTP 127.0.0.1:" + std::to_string(stall.Port()) + ": ",
       ""},
      {"recipient refused", refusing.Port(), "", "", "gone@x.de", "mail.refused", "RCPT TO gone@x.de: 550", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The options outlive a case, so each one sets all three anew. The implicit TLS port is the
    // same throughout, and only the first case connects to it.
    auto& o = MailTestAccess::options(api());
    o.CAFile = c.caFile;
    o.ImplicitTLSPort = implicitTLS.Port();
    // Only the stalled peer gets the short time-out, so that a slow handshake elsewhere does not
    // end as mail.timeout.
    o.Timeout = c.code == "mail.timeout" ? std::chrono::milliseconds(300) : std::chrono::milliseconds(30000);
    configure(c.port, c.user, c.password);
    auto r = serveBody("POST", "/api/v1/system/mail/test", R"({"to":")" + c.to + R"("})", {bearer(kMaster)});
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.code(), c.code) << r.body;
    auto body = boost::json::parse(r.body).as_object();
    EXPECT_EQ(std::string(body.at("error").as_string()).rfind(c.text, 0), 0u) << r.body;
  }
  ::close(closed);

  // The address guard's refusal has no code of its own; the route gives it one.
  ASSERT_TRUE(store::SetSetting(*store_, "smtp", R"({"host":"169.254.169.254","port":25,"from":"t@x.de"})"));
  auto r = serveBody("POST", "/api/v1/system/mail/test", R"({"to":"a@x.de"})", {bearer(kMaster)});
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(r.code(), "mail.sendFailed") << r.body;
}

TEST_F(MailTest, WorkflowMailNodesSendThroughTheSettings) {
  SMTPPeer peer({"--refuse", "gone@x.de"});
  configure(peer.Port());
  // An inject node wired to a mail node. The placeholders in subject and body are filled from the
  // payload of the run, so no 7 must give "Order 7".
  auto flow = [](const std::string& to) {
    return R"({"nodes":[{"id":"n0","type":"inject"},{"id":"n1","type":"mail","config":{"to":")" + to +
           R"(","subject":"Order {{ msg.payload.no }}","body":"Thanks for order {{ msg.payload.no }}."}}],)"
           R"("wires":[{"from":"n0","out":0,"to":"n1"}]})";
  };
  struct Case {
    std::string to, status, error;
  } cases[] = {
      {"shop@x.de", "ok", ""},
      {"gone@x.de", "error", "RCPT TO gone@x.de: 550"},
      {"not an address", "error", "invalid address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    auto made = serveBody("POST", "/api/v1/workflows", R"({"name":")" + c.to + R"(","flow":)" + flow(c.to) + "}",
                          {bearer(kMaster)});
    ASSERT_EQ(made.status, 201) << made.body;
    const auto id = boost::json::parse(made.body).at("id").as_int64();
    auto run = serveBody("POST", "/api/v1/workflows/" + std::to_string(id) + "/run", R"({"payload":{"no":7}})",
                         {bearer(kMaster)});
    // A run answers 200 even when its mail node fails; the failure is in the run's record, as
    // status and error.
    ASSERT_EQ(run.status, 200) << run.body;
    auto rec = boost::json::parse(run.body).at("run");
    EXPECT_EQ(rec.at("status").as_string(), c.status) << run.body;
    // For the good case the wanted text is empty and is always found, so there only the status
    // decides.
    EXPECT_NE(std::string(rec.at("error").as_string()).find(c.error), std::string::npos) << run.body;
  }
  auto msgs = peer.Messages();
  // Of the three runs only the first reaches delivery: the peer refuses the second, and the third
  // has no valid address.
  ASSERT_EQ(msgs.size(), 1u);
  std::string data(msgs[0].at("data").as_string());
  EXPECT_EQ(header(data, "Subject"), "Order 7");
  EXPECT_NE(data.find("Thanks for order 7."), std::string::npos);
}

}  // namespace
}  // namespace kr::mail
