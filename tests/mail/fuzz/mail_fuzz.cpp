// Fuzz target: what a caller gives a mail to send: the recipient list, the
// reply-to address and the subject, one per line, then the body. Addresses
// parse or are refused, and no CR or LF survives into one; a built message
// has CR LF line ends only, the header lines it is meant to have and no
// other, and a quoted-printable body of lines of at most 76 characters.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/mail.h"
#include "support/fuzz_lines.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using kr::fuzz::nextLine;
  const std::string_view to = nextLine(in), reply = nextLine(in), subject = nextLine(in);

  kr::mail::Message m;
  if (auto list = kr::mail::parseAddrs(to)) {
    for (const std::string& a : *list) check(!a.empty() && a.find_first_of("\r\n") == std::string::npos);
    m.To = std::move(*list);
  } else {
    m.To = {"a@example.org"};
  }
  m.ReplyTo = kr::mail::bareAddress(reply);
  check(m.ReplyTo.find_first_of("\r\n") == std::string::npos);
  m.Subject = std::string(subject);
  m.Body = std::string(in);
  m.HTML = size % 2 == 1;

  const std::string msg = kr::mail::buildMail(kr::mail::headerSafe(reply), m, std::chrono::system_clock::time_point{},
                                              "0123456789ab");
  const size_t split = msg.find("\r\n\r\n");
  check(split != std::string::npos);
  for (size_t i = 0; i < msg.size(); ++i) {
    if (msg[i] == '\n') check(i > 0 && msg[i - 1] == '\r');
    if (msg[i] == '\r') check(i + 1 < msg.size() && msg[i + 1] == '\n');
  }
  // Each header line starts with one of the names the builder writes, or
  // is a folded line of the encoded subject.
  static constexpr std::string_view kNames[] = {"From: ", "To: ", "Reply-To: ", "Subject: ", "Date: ", "Message-ID: ",
                                                "MIME-Version: ", "Content-Type: ", "Content-Transfer-Encoding: "};
  size_t headers = 0;
  for (size_t at = 0; at < split + 2;) {
    const size_t end = msg.find("\r\n", at);
    const std::string_view line(msg.data() + at, end - at);
    bool named = false;
    for (std::string_view n : kNames) named = named || line.starts_with(n);
    if (named) ++headers;
    else check(line.starts_with(" =?utf-8?q?"));
    at = end + 2;
  }
  check(headers == (m.ReplyTo.empty() ? 8u : 9u));
  for (size_t at = split + 4; at <= msg.size();) {
    size_t end = msg.find("\r\n", at);
    if (end == std::string::npos) end = msg.size();
    check(end - at <= 76);
    at = end + 2;
  }
  return 0;
}
