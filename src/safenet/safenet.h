// safenet: the outbound address guard. Outgoing connections to link-local
// addresses and to the instance-metadata addresses of cloud platforms are
// refused; loopback and private networks are allowed (the server talks to
// itself and to services of its local network).
//
// Fetches that content asks for (the page archive packing what a page
// refers to) use a stricter guard: only public addresses, so that a page
// cannot make the server read its own loopback or private network, except
// addresses an operator allowed.
//
// The check is made on the address actually dialled, after name resolution,
// for every connection attempt (redirect hops included).
//
// Thread-safety: everything here may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "http/client.h"
#include "util/ip.h"

namespace kr::safenet {

// The one refusal, the same value every time so callers can recognise it.
extern const Error ErrBlocked;  // "connection to link-local/metadata addresses is not allowed"

extern const Error ErrNotPublic;  // "connection to loopback/private addresses is not allowed"

// Whether an address of 4 or 16 bytes is a refused target; false for no
// address (an empty span).
bool Blocked(std::span<const uint8_t> ip);
// What the stricter guard refuses: Blocked, and every address that is not
// public: loopback, private networks (10/8, 172.16/12, 192.168/16,
// fc00::/7), shared address space (100.64/10), "this network" (0/8, ::/96),
// reserved, benchmarking and multicast ranges, unless `allowed` holds it
// (link-local and metadata addresses stay refused). IPv4 addresses in IPv6
// translation prefixes are judged as IPv4.
bool BlockedPublic(const IP& ip, std::span<const IPPrefix> allowed);
// The same for a socket address (AF_INET or AF_INET6; other families pass).
bool BlockedSockaddr(const sockaddr* addr);

// Callers name the shared address type and parser through this module too.
using kr::IP;
using kr::IPPrefix;
using kr::ParseIP;

// The dial hook: `address` is "host:port" ("[v6]:port"). A malformed address
// fails; a host that is not an IP literal passes (the hook sees resolved
// addresses); a refused IP fails with ErrBlocked.
Result<void> Control(std::string_view network, std::string_view address);

// Options for a new outbound client: no proxy, 30 s connect timeout and TCP
// keep-alive, and the guard on every connection attempt. Each call gives
// independent options; callers add their timeouts and limits.
http::ClientOptions Transport();
// The same with the stricter guard; `allowed` are the private addresses
// and ranges that may still be dialled.
http::ClientOptions PublicTransport(std::vector<IPPrefix> allowed);

}  // namespace kr::safenet
