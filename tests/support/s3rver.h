// S3rver: the S3-compatible test server from tests/peers (installed by
// scripts/install-deps.sh), started on a free loopback port over a fresh
// directory with one bucket, and stopped when the value goes away. It knows
// one key pair, S3RVER/S3RVER.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/temp_dir.h"

namespace kr::storage::testing {

class S3rver {
 public:
  // Extra arguments such as {"--key", k, "--cert", c} for TLS.
  explicit S3rver(std::string bucket = "bkt", std::vector<std::string> extra = {}) {
    std::string script = std::string(KR_PEERS) + "/s3rver.js";
    if (!std::filesystem::exists(std::string(KR_PEERS) + "/node_modules/s3rver/package.json"))
      throw std::runtime_error("the S3 test server is missing: run scripts/install-deps.sh --test");
    // The server ciphers its continuation tokens with an algorithm that
    // OpenSSL 3 keeps in its legacy provider.
    std::vector<std::string> args = {"node", "--openssl-legacy-provider", script, "-d", dir_.Path().string(), "-a", "127.0.0.1", "-p", "0",
                                     "--silent"};
    if (!bucket.empty()) args.insert(args.end(), {"--configure-bucket", bucket});
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<kr::test::PeerProcess>(std::move(args), "listening on");
    port_ = proc_->PortAfter("listening on");
    if (port_ == 0) {
      const std::string seen = proc_->Output();
      proc_.reset();
      throw std::runtime_error("the S3 test server did not start: " + seen);
    }
  }
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  int Port() const { return port_; }
  std::string Endpoint(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  const std::filesystem::path& Dir() const { return dir_.Path(); }

 private:
  kr::test::TempDir dir_;
  std::unique_ptr<kr::test::PeerProcess> proc_;
  int port_ = 0;
};

}  // namespace kr::storage::testing
