// The message form: headers from settings and flow data made safe for one
// line each, the subject and the display names of addresses as RFC 2047
// encoded words when they are not plain ASCII (we never ask for SMTPUTF8, so
// no raw 8-bit byte may reach a header), and the body quoted-printable
// (RFC 2045) with CR LF line ends.
#include <ctime>
#include <string>

#include "mail/mail.h"
#include "util/crypto.h"
#include "util/hex.h"
#include "util/strings.h"

namespace kr::mail {

namespace {

bool plainHeaderText(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

void appendHexByte(std::string& out, unsigned char c) {
  out += '=';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 15];
}

// Bytes of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
size_t seqLen(unsigned char lead) {
  if (lead >= 0xf0 && lead < 0xf8) return 4;
  if (lead >= 0xe0) return lead < 0xf0 ? 3 : 1;
  if (lead >= 0xc0) return 2;
  return 1;
}

// Q-encoded words of at most 75 characters, never splitting a character,
// folded onto continuation lines.
std::string encodedWords(std::string_view s) {
  constexpr std::string_view open = "=?utf-8?q?";
  constexpr std::string_view close = "?=";
  constexpr size_t room = 75 - open.size() - close.size();
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += "\r\n ";
    out += open;
    out += word;
    out += close;
    word.clear();
  };
  for (size_t i = 0; i < s.size();) {
    size_t n = std::min(seqLen(static_cast<unsigned char>(s[i])), s.size() - i);
    std::string enc;
    for (size_t k = 0; k < n; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if (c == ' ') {
        enc += '_';
      } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!*+-/").find(static_cast<char>(c)) != std::string_view::npos) {
        enc += static_cast<char>(c);
      } else {
        appendHexByte(enc, c);
      }
    }
    if (word.size() + enc.size() > room) flush();
    word += enc;
    i += n;
  }
  flush();
  return out;
}

// An address header's value: as given when it is plain ASCII, else a
// display name as encoded words before the address in angle brackets. An
// address that is itself not ASCII cannot be encoded and stays as given.
std::string addressHeader(std::string_view text) {
  std::string safe = headerSafe(text);
  if (plainHeaderText(safe)) return safe;
  auto m = parseMailbox(safe);
  if (!m || m->Name.empty() || !plainHeaderText(m->Address)) return safe;
  return encodedWords(m->Name) + " <" + m->Address + ">";
}

// RFC 5322 date in the server's local zone, with English names whatever the
// process locale.
std::string mailDate(std::chrono::system_clock::time_point now) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

// The domain of the Message-ID: the From text after its last "@", with
// "<", ">" and blanks removed from both ends.
std::string idDomain(std::string_view from) {
  auto at = from.rfind('@');
  std::string_view d = at == std::string_view::npos ? std::string_view("localhost") : from.substr(at + 1);
  auto strip = [](char c) { return c == '<' || c == '>' || c == ' '; };
  while (!d.empty() && strip(d.front())) d.remove_prefix(1);
  while (!d.empty() && strip(d.back())) d.remove_suffix(1);
  return headerSafe(d);
}

// One line of text (no line break in it) quoted-printable, soft breaks
// keeping every line at most 76 characters.
void quotedPrintableLine(std::string& out, std::string_view line) {
  size_t col = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == line.size();
    std::string tok;
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
      tok = static_cast<char>(c);
    } else {
      appendHexByte(tok, c);
    }
    // The last token of the line may use the 76th column; others leave it
    // for the "=" of a soft break.
    const size_t limit = last ? 76 : 75;
    if (col + tok.size() > limit) {
      out += "=\r\n";
      col = 0;
    }
    out += tok;
    col += tok.size();
  }
}

}  // namespace

std::string headerSafe(std::string_view text) {
  std::string out(TrimSpace(text));
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string smtpTarget(const Settings& s) {
  const int64_t port = s.Port == 0 ? 587 : s.Port;
  std::string host = s.Host.find(':') != std::string::npos ? "[" + s.Host + "]" : s.Host;
  return host + ":" + std::to_string(port);
}

std::string buildMail(std::string_view from, const Message& m, std::chrono::system_clock::time_point now,
                      std::string_view random12) {
  std::string out;
  out += "From: " + addressHeader(from) + "\r\n";
  out += "To: ";
  for (size_t i = 0; i < m.To.size(); ++i) out += (i ? ", " : "") + addressHeader(m.To[i]);
  out += "\r\n";
  if (!TrimSpace(m.ReplyTo).empty()) out += "Reply-To: " + addressHeader(m.ReplyTo) + "\r\n";
  std::string subject = headerSafe(m.Subject);
  out += "Subject: " + (plainHeaderText(subject) ? subject : encodedWords(subject)) + "\r\n";
  out += "Date: " + mailDate(now) + "\r\n";
  out += "Message-ID: <" + HexLower(random12) + "@" + idDomain(from) + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += std::string("Content-Type: ") + (m.HTML ? "text/html" : "text/plain") + "; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  // CR LF to LF, then every LF is a line break of the text.
  std::string_view body = m.Body;
  size_t start = 0;
  while (start <= body.size()) {
    size_t lf = body.find('\n', start);
    std::string_view line = body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    quotedPrintableLine(out, line);
    if (lf == std::string_view::npos) break;
    out += "\r\n";
    start = lf + 1;
  }
  return out;
}

}  // namespace kr::mail
