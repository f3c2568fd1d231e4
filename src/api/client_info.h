// What the log and the statistics learn about a client: its shortened
// address, its country, and its browser, system and device from the
// User-Agent header. Pure functions over plain inputs; any thread.
#pragma once

#include <string>
#include <string_view>

#include "access/clientip.h"

namespace kr::http {
class Request;
}

namespace kr::api {

// 203.0.113.57 -> "203.0.113.x" (also written IPv4-mapped); an IPv6
// address keeps its first 48 bits ("2001:db8:1::/48"); "" for no address.
std::string shortIP(std::string_view address);

// The country of a request's client, as the country data of the visitor
// statistics knows it; provided in the family registry by the statistics.
// Any thread.
class Countries {
 public:
  // The two-letter country, "" while country data is off or empty,
  // "(unbekannt)" for an address it cannot place.
  virtual std::string countryOf(const http::Request& r) const = 0;
  // The same for a client address already taken from its request.
  virtual std::string countryOfIP(std::string_view ip) const = 0;

 protected:
  ~Countries() = default;
};

struct UserAgent {
  std::string Browser;  // "Edge", "Opera", "Samsung Internet", "Firefox", "Chrome", "Safari" or "Andere"
  std::string System;   // "iOS", "Android", "Windows", "macOS", "ChromeOS", "Linux" or "Andere"
  std::string Device;   // "Tablet", "Smartphone" or "Desktop"
};
UserAgent parseUA(std::string_view ua);

// parseUA's answer as views of static text, for callers that keep it
// without a copy.
struct UserAgentKind {
  std::string_view Browser, System, Device;
  bool operator==(const UserAgentKind&) const = default;
};
UserAgentKind classifyUA(std::string_view ua);

}  // namespace kr::api
