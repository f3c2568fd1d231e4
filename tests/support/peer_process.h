// A test peer run as a child process: started with its arguments (argv[0]
// looked up on PATH), its standard output read until a line holding
// `marker` has arrived (at most 20 s), then left running until the value
// goes away (SIGTERM, then waited for).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kr::test {

class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> args, const std::string& marker) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start " + args[0]);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen_.find('\n', seen_.find(marker)) == std::string::npos || seen_.find(marker) == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);  // peers write nothing else worth reading
  }
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // What the peer wrote until the marker line (or the time ran out).
  const std::string& Output() const { return seen_; }
  // The port of "... <marker> host:PORT" in the output; 0 when absent.
  int PortAfter(const std::string& marker) const {
    size_t at = seen_.find(marker);
    size_t colon = at == std::string::npos ? at : seen_.find(':', at);
    return colon == std::string::npos ? 0 : std::stoi(seen_.substr(colon + 1));
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string seen_;
};

}  // namespace kr::test
