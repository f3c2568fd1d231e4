// S3rver: the S3-compatible test server from tests/peers (installed by
// scripts/install-deps.sh), started on a free loopback port over a fresh
// directory with one bucket, and stopped when the value goes away. It knows
// one key pair, S3RVER/S3RVER.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace kr::storage::testing {

class S3rver {
 public:
  // Extra arguments such as {"--key", k, "--cert", c} for TLS.
  explicit S3rver(std::string bucket = "bkt", std::vector<std::string> extra = {}) {
    std::string script = std::string(KR_PEERS) + "/s3rver.js";
    if (!std::filesystem::exists(std::string(KR_PEERS) + "/node_modules/s3rver/package.json"))
      throw std::runtime_error("the S3 test server is missing: run scripts/install-deps.sh");
    // The server ciphers its continuation tokens with an algorithm that
    // OpenSSL 3 keeps in its legacy provider.
    std::vector<std::string> args = {"node", "--openssl-legacy-provider", script, "-d", dir_.Path().string(), "-a", "127.0.0.1", "-p", "0",
                                     "--silent"};
    if (!bucket.empty()) args.insert(args.end(), {"--configure-bucket", bucket});
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start node");
    }
    // "S3rver listening on 127.0.0.1:PORT"
    std::string seen;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.find('\n', seen.find("listening on")) == std::string::npos ||
           seen.find("listening on") == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      until - std::chrono::steady_clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);  // --silent: nothing else is written
    size_t at = seen.find("listening on");
    size_t colon = at == std::string::npos ? at : seen.find(':', at);
    if (colon == std::string::npos) {
      stop();
      throw std::runtime_error("the S3 test server did not start: " + seen);
    }
    port_ = std::stoi(seen.substr(colon + 1));
  }
  ~S3rver() { stop(); }
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  int Port() const { return port_; }
  std::string Endpoint(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  const std::filesystem::path& Dir() const { return dir_.Path(); }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  kr::test::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kr::storage::testing
