// The program: options, one-shot modes, start-up in order, the background
// loops and the ordered shutdown. main() only hands over the command line;
// tests run the same Run in-process.
//
// Not thread-safe: Run is called once per process (it changes the process
// environment and, by default, the signal mask).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "api/filetree.h"

namespace kr::server {
class Server;
}
namespace kr::http {
struct ServerOptions;
class Server;
}
namespace kr::api {
struct StartOptions;
}

namespace kr::app {

// "v0.12.0", fixed when the program is built.
extern const std::string_view kVersion;

// The embedded admin app (the files below dist/), and its build id: the
// first 12 hex digits of the SHA-256 of its index.html, "dev" without one.
std::span<const api::MemFileTree::Entry> DistFiles();
extern const std::string_view kDistBuild;

// The variable as a decimal integer with an optional sign; `def` when it is
// unset, empty or not such a number.
int64_t envInt(const char* name, int64_t def);

// Net-style "host:port" split ("[v6]:port" for IPv6 hosts).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// Asks GET /healthz of the server listening on `addr` (an unspecified host
// means this machine) within 5 s: 0 on status 200, else 1 with a line on
// standard error.
int checkHealth(std::string_view addr);

struct RunHooks {
  // Called when the listener is up, with the bound port.
  std::function<void(server::Server&, int port)> Listening;
  // Blocks until the program should stop; by default the first SIGINT or
  // SIGTERM.
  std::function<void()> WaitForStop;
  // Adjusts the listener's options (tests set small caps and budgets).
  std::function<void(http::ServerOptions&)> ListenerOptions;
  // Adjusts the server's options after the flags and the environment (tests
  // keep the country-data downloads on loopback).
  std::function<void(api::StartOptions&)> ServerOptions;
  // Called with the listener before Listening, so tests can read its stats.
  std::function<void(const http::Server&)> Listener;
};

// Runs the program with `args` (without the program name) and returns its
// exit status.
int Run(std::span<const std::string> args, const RunHooks& hooks = {});

}  // namespace kr::app
