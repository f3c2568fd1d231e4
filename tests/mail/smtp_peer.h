// The SMTP peer of tests/peers/smtp_peer.py (aiosmtpd, Debian's
// python3-aiosmtpd) on a free loopback port, with what it received; and a
// certificate authority made at test time for its TLS modes.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/temp_dir.h"

namespace kr::mail::testing {

// A CA and a server certificate for 127.0.0.1, made with openssl.
class TestCA {
 public:
  // Makes a self-signed CA, then a server key and a certificate signed by that CA. The address is
  // also in subjectAltName, where TLS clients look for the IP they connect to.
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
    // The parenthesis added here pairs with the one at the end of cmd, so the redirection silences
    // all the steps. They are joined by &&, so any step that fails gives a nonzero status.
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
    // The caller's flags choose the peer's mode, such as TLS, a login or a refused recipient.
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<kr::test::PeerProcess>(std::move(args), "listening on");
    port_ = proc_->PortAfter("listening on");
    if (port_ == 0) {
      // The output must be read before the process object is dropped, as it explains why no port
      // was announced.
      const std::string seen = proc_->Output();
      proc_.reset();
      throw std::runtime_error("the SMTP peer did not start (python3-aiosmtpd missing?): " + seen);
    }
  }
  SMTPPeer(const SMTPPeer&) = delete;
  SMTPPeer& operator=(const SMTPPeer&) = delete;

  int Port() const { return port_; }
  // Every message accepted so far, oldest first.
  std::vector<boost::json::object> Messages() const {
    // Reads the whole record again on each call, one JSON object per line, so a later call also
    // sees what has arrived since.
    std::vector<boost::json::object> out;
    std::ifstream f(record_);
    std::string line;
    while (std::getline(f, line)) {
      if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    }
    return out;
  }

 private:
  kr::test::TempDir dir_;
  std::string record_;
  // Declared after dir_ and therefore destroyed before it, so the process object goes before the
  // directory that holds its record.
  std::unique_ptr<kr::test::PeerProcess> proc_;
  int port_ = 0;
};

}  // namespace kr::mail::testing
