// The SMTP peer of tests/peers/smtp_peer.py (aiosmtpd, Debian's
// python3-aiosmtpd) on a free loopback port, with what it received; and a
// certificate authority made at test time for its TLS modes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace kr::mail::testing {

// A CA and a server certificate for 127.0.0.1, made with openssl.
class TestCA {
 public:
  TestCA() {
    const std::string d = dir_.Path().string();
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj /CN=kr-test-ca"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr"
        " -subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
        " -extfile ext.cnf) >/dev/null 2>&1";
    if (std::system(("(" + cmd).c_str()) != 0) throw std::runtime_error("openssl could not make the test CA");
  }
  std::string CA() const { return dir_.File("ca.pem"); }
  std::string Cert() const { return dir_.File("srv.pem"); }
  std::string Key() const { return dir_.File("srv.key"); }

 private:
  kr::test::TempDir dir_;
};

class SMTPPeer {
 public:
  explicit SMTPPeer(std::vector<std::string> extra = {}) {
    record_ = dir_.File("record.jsonl");
    std::vector<std::string> args = {"/usr/bin/python3", std::string(KR_PEERS) + "/smtp_peer.py", "--record", record_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the SMTP peer");
    }
    std::string seen;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.find('\n') == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    auto colon = seen.rfind(':');
    if (seen.find("listening on") == std::string::npos || colon == std::string::npos) {
      stop();
      throw std::runtime_error("the SMTP peer did not start (python3-aiosmtpd missing?): " + seen);
    }
    port_ = std::stoi(seen.substr(colon + 1));
  }
  ~SMTPPeer() { stop(); }
  SMTPPeer(const SMTPPeer&) = delete;
  SMTPPeer& operator=(const SMTPPeer&) = delete;

  int Port() const { return port_; }
  // Every message accepted so far, oldest first.
  std::vector<boost::json::object> Messages() const {
    std::vector<boost::json::object> out;
    std::ifstream f(record_);
    std::string line;
    while (std::getline(f, line)) {
      if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    }
    return out;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  kr::test::TempDir dir_;
  std::string record_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kr::mail::testing
