// safenet: the outbound address guard. Outgoing connections to link-local
// addresses and to the instance-metadata addresses of cloud platforms are
// refused; loopback and private networks are allowed (the server talks to
// itself and to services of its local network).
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

#include "apierr/error.h"
#include "http/client.h"
#include "util/ip.h"

namespace kr::safenet {

// The one refusal, the same value every time so callers can recognise it.
extern const Error ErrBlocked;  // "connection to link-local/metadata addresses is not allowed"

// Whether an address of 4 or 16 bytes is a refused target; false for no
// address (an empty span).
bool Blocked(std::span<const uint8_t> ip);
// The same for a socket address (AF_INET or AF_INET6; other families pass).
bool BlockedSockaddr(const sockaddr* addr);

// Callers name the shared address type and parser through this module too.
using kr::IP;
using kr::ParseIP;

// The dial hook: `address` is "host:port" ("[v6]:port"). A malformed address
// fails; a host that is not an IP literal passes (the hook sees resolved
// addresses); a refused IP fails with ErrBlocked.
Result<void> Control(std::string_view network, std::string_view address);

// Options for a new outbound client: no proxy, 30 s connect timeout and TCP
// keep-alive, and the guard on every connection attempt. Each call gives
// independent options; callers add their timeouts and limits.
http::ClientOptions Transport();

}  // namespace kr::safenet
