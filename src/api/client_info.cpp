/*
 * Reduces a client's address and User-Agent header to coarse values. Addresses are parsed to
 * bytes, cut, and written out again, so text that is no address gives an empty string. The
 * User-Agent is sorted by substring tests in which the first match wins, so the order of the
 * branches is part of the result. parseUA only copies the static views that classifyUA chooses.
 */
#include "api/client_info.h"

#include <arpa/inet.h>

#include <cstring>

#include "util/format.h"

namespace kr::api {

std::string shortIP(std::string_view address) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string a(address);
  unsigned char b[16];
  if (inet_pton(AF_INET, a.c_str(), b) == 1) return Format("{}.{}.{}.x", b[0], b[1], b[2]);
  if (inet_pton(AF_INET6, a.c_str(), b) != 1) return "";
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // In a mapped address the IPv4 part is bytes 12 to 15; 203, 0, 113, 57 there gives
  // "203.0.113.x".
  if (std::memcmp(b, kMapped, 12) == 0) return Format("{}.{}.{}.x", b[12], b[13], b[14]);
  // Keeps bytes 0 to 5, the first 48 bits, and zeroes the other ten.
  std::memset(b + 6, 0, 10);
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, b, text, sizeof text) == nullptr) return "";
  return std::string(text) + "/48";
}

namespace {
bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
}  // namespace

UserAgent parseUA(std::string_view ua) {
  const UserAgentKind k = classifyUA(ua);
  return UserAgent{std::string(k.Browser), std::string(k.System), std::string(k.Device)};
}

UserAgentKind classifyUA(std::string_view ua) {
  UserAgentKind out;
  // Most specific first: Edge and Opera also name Chrome, Chrome names Safari.
  if (has(ua, "Edg/") || has(ua, "Edge/") || has(ua, "EdgA/") || has(ua, "EdgiOS/")) {
    out.Browser = "Edge";
  } else if (has(ua, "OPR/") || has(ua, "Opera")) {
    out.Browser = "Opera";
  } else if (has(ua, "SamsungBrowser/")) {
    out.Browser = "Samsung Internet";
  } else if (has(ua, "Firefox/") || has(ua, "FxiOS/")) {
    out.Browser = "Firefox";
  } else if (has(ua, "Chrome/") || has(ua, "CriOS/")) {
    out.Browser = "Chrome";
  } else if (has(ua, "Safari/")) {
    out.Browser = "Safari";
  } else {
    out.Browser = "Andere";
  }
  // iOS goes before macOS because iPhone agents also say "like Mac OS X", and Android before Linux
  // because Android agents name Linux too.
  if (has(ua, "iPhone") || has(ua, "iPad") || has(ua, "iPod")) {
    out.System = "iOS";
  } else if (has(ua, "Android")) {
    out.System = "Android";
  } else if (has(ua, "Windows")) {
    out.System = "Windows";
  } else if (has(ua, "Macintosh") || has(ua, "Mac OS X")) {
    out.System = "macOS";
  } else if (has(ua, "CrOS")) {
    out.System = "ChromeOS";
  } else if (has(ua, "Linux")) {
    out.System = "Linux";
  } else {
    out.System = "Andere";
  }
  // Android without "Mobile" counts as a tablet; iPad is tested here because its agents can also
  // contain "Mobi".
  if (has(ua, "iPad") || has(ua, "Tablet") || (has(ua, "Android") && !has(ua, "Mobile"))) {
    out.Device = "Tablet";
  } else if (has(ua, "Mobi") || has(ua, "iPhone") || has(ua, "iPod") || has(ua, "Android")) {
    out.Device = "Smartphone";
  } else {
    out.Device = "Desktop";
  }
  return out;
}

}  // namespace kr::api
