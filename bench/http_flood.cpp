// The listener under two floods from many loopback addresses, for the
// numbers of threads, descriptors, memory and refused requests (not a
// Google Benchmark; never run by CI). The listener runs with its default
// options in a child process, whose /proc entries this driver reads.
//
//   http_flood conns [addresses=40] [per address=250] [probes=74] [fd limit=10000]
//     idle keep-alive connections from 127.1.0.1.. (each served one GET
//     first), then /healthz probes from an address of their own; the
//     listener's descriptor limit is set to the last number, below the
//     connections opened, as the machine's limit was in the attack.
//   http_flood bodies [connections=16] [addresses=4] [logins=50]
//     connections that send only a header with Content-Length 16 MiB (half
//     to /healthz, half to a login that reads its body whole), then small
//     logins from an address of their own, and when the flood was answered.
//
// Needs a descriptor limit above the connections it opens.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "http/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

kr::http::Server* gServer = nullptr;

[[noreturn]] void serveChild(int portPipe, int fdLimit) {
  if (fdLimit > 0) {
    rlimit rl{static_cast<rlim_t>(fdLimit), static_cast<rlim_t>(fdLimit)};
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  kr::http::Router router;
  router.Handle("GET /healthz", [](kr::http::ResponseWriter& w, kr::http::Request&) { w.Write("ok"); });
  router.Handle("POST /login", [](kr::http::ResponseWriter& w, kr::http::Request& r) {
    auto body = r.ReadAll(64 << 10);
    if (!body) return kr::http::TextError(w, body.error().Message(), 400);
    w.Write("ok");
  });
  router.Handle("GET /stats", [](kr::http::ResponseWriter& w, kr::http::Request&) {
    auto s = gServer->Stats();
    w.Write(std::to_string(s.Conns) + " " + std::to_string(s.BodyBytes));
  });
  kr::http::Server srv({.Addr = "127.0.0.1:0", .Handler = router.AsHandler()});
  gServer = &srv;
  if (!srv.Start()) std::_Exit(1);
  int port = srv.Port();
  [[maybe_unused]] auto n = ::write(portPipe, &port, sizeof port);
  for (;;) ::pause();
}

int connectFrom(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  if ((ntohl(src.sin_addr.s_addr) >> 24) != 127 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status of one answer read within `timeout`; 0 when none came.
// `text` gets what was read.
int readStatus(int fd, std::chrono::milliseconds timeout, std::string* text = nullptr) {
  std::string local;
  std::string& got = text ? *text : local;
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
}

int exchange(int port, const std::string& from, const std::string& req, std::chrono::milliseconds timeout) {
  int fd = connectFrom(port, from);
  if (fd < 0) return 0;
  int status = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())
                   ? readStatus(fd, timeout)
                   : 0;
  ::close(fd);
  return status;
}

struct Usage {
  long threads = 0, rssKB = 0, fds = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) u.threads = std::atol(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) u.rssKB = std::atol(line.c_str() + 6);
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++u.fds;
    ::closedir(d);
  }
  return u;
}

void print(const char* when, const Usage& u) {
  std::printf("%-28s threads %6ld  descriptors %6ld  RSS %8.1f MB\n", when, u.threads, u.fds, u.rssKB / 1024.0);
}

// The flood's addresses are 127.1.x.y; the probes and logins come from 127.0.0.x.
std::string addrOf(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

const std::string kGet = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

void floodConns(pid_t pid, int port, int addresses, int perAddress, int probes) {
  print("before", usageOf(pid));
  std::vector<int> open;
  int served = 0, refused = 0;
  auto began = Clock::now();
  // Each address opens its connections at once, then reads the answers.
  for (int a = 0; a < addresses; ++a) {
    std::vector<int> batch;
    for (int k = 0; k < perAddress; ++k) {
      int fd = connectFrom(port, addrOf(a));
      if (fd >= 0 && ::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL) > 0) {
        batch.push_back(fd);
      } else {
        ++refused;
        if (fd >= 0) ::close(fd);
      }
    }
    for (int fd : batch) {
      if (readStatus(fd, 2s) == 200) {
        ++served;
        open.push_back(fd);
      } else {
        ++refused;
        ::close(fd);
      }
    }
  }
  std::printf("flood: %d connections served and kept idle, %d refused (%.1f s)\n", served, refused,
              std::chrono::duration<double>(Clock::now() - began).count());
  print("under the flood", usageOf(pid));
  int failed = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < probes; ++i)
    if (exchange(port, "127.0.0.250", kGet, 2s) != 200) ++failed;
  std::printf("/healthz probes: %d of %d failed (%.0f ms)\n", failed, probes,
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  int stillOpen = 0;
  for (int fd : open) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ++stillOpen;
  }
  std::printf("flood connections still open: %d of %d\n", stillOpen, served);
  print("after the probes", usageOf(pid));
  for (int fd : open) ::close(fd);
}

void floodBodies(pid_t pid, int port, int conns, int addresses, int logins) {
  print("before", usageOf(pid));
  std::vector<int> open;
  auto t0 = Clock::now();
  for (int i = 0; i < conns; ++i) {
    int fd = connectFrom(port, addrOf(i % addresses));
    std::string head = std::string(i % 2 ? "POST /login" : "GET /healthz") +
                       " HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n";
    if (fd >= 0 && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0) open.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  std::string stats;
  if (int fd = connectFrom(port, "127.0.0.201"); fd >= 0) {
    const std::string req = "GET /stats HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) readStatus(fd, 2s, &stats);
    ::close(fd);
  }
  std::string counts = stats.find("\r\n\r\n") == std::string::npos ? "" : stats.substr(stats.find("\r\n\r\n") + 4);
  std::printf("flood: %zu header-only requests; connections and body bytes charged: %.*s\n", open.size(),
              static_cast<int>(counts.size()), counts.data());
  print("under the flood", usageOf(pid));
  int ok = 0, busy = 0, other = 0;
  const std::string login = "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nuser=root";
  for (int i = 0; i < logins; ++i) {
    int s = exchange(port, "127.0.0.200", login, 2s);
    (s == 200 ? ok : s == 503 || s == 429 ? busy : other)++;
  }
  std::printf("logins: %d ok, %d refused as busy, %d other\n", ok, busy, other);
  // When the flood requests were answered (or closed), within 15 s.
  std::vector<pollfd> waiting;
  for (int fd : open) waiting.push_back({fd, POLLIN, 0});
  size_t answered = 0;
  double last = 0;
  while (answered < waiting.size()) {
    auto left = 15s - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    if (left.count() <= 0 || ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) <= 0) break;
    for (pollfd& p : waiting) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
      p.fd = -1;
      ++answered;
      last = std::chrono::duration<double>(Clock::now() - t0).count();
    }
  }
  std::printf("flood requests answered or closed within 15 s: %zu of %zu (last after %.1f s)\n", answered, open.size(),
              last);
  print("after", usageOf(pid));
  for (int fd : open) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  auto arg = [&](int i, int def) { return argc > i ? std::atoi(argv[i]) : def; };
  if (mode != "conns" && mode != "bodies") {
    std::fprintf(stderr, "usage: http_flood conns|bodies [numbers...]\n");
    return 2;
  }
  int pipeFd[2];
  if (::pipe(pipeFd) != 0) return 1;
  pid_t pid = ::fork();
  if (pid == 0) serveChild(pipeFd[1], mode == "conns" ? arg(5, 10000) : 0);
  int port = 0;
  if (::read(pipeFd[0], &port, sizeof port) != sizeof port) return 1;
  if (mode == "conns") floodConns(pid, port, arg(2, 40), arg(3, 250), arg(4, 74));
  else floodBodies(pid, port, arg(2, 16), arg(3, 4), arg(4, 50));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 0;
}
