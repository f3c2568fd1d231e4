// Connections to peer instances: the peer URL's normal form, the merge of
// a create or update body into a connection, what a peer reports about
// itself (its bundle information), the coded errors of a peer's
// unexpected answers, and whether two instances run the same build.
//
// The store keeps the records (store/connections.h); a connection's JSON
// is its field table's (kr::ToJSON), which never shows the token or the
// fingerprints.
//
// Thread-safety: pure functions, except remoteBundleInfo, which makes one
// request through the client it is given (any thread).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "store/records_library.h"
#include "util/context.h"
#include "util/fields_fwd.h"

namespace kr::http {
class Client;
struct ClientRequest;
}  // namespace kr::http

namespace kr::sync {

// Answers of a peer read into memory are cut here: its bundle
// information and its answer to an upload, and (smaller) its error bodies.
inline constexpr int64_t kPeerAnswerMax = int64_t(1) << 20;
inline constexpr int64_t kPeerErrorMax = 65536;

// What a peer reports about itself; re-encoded with exactly these keys.
struct remoteInfo {
  int64_t Schema = 0;
  std::string Version;
  std::string Commit;
  bool Headless = false;
  std::string ContentFP;
  std::map<std::string, int64_t> Counts;
  int64_t MediaFiles = 0;
  int64_t MediaBytes = 0;
  static const FieldTable<remoteInfo>& Fields();
};

// This instance's identity in comparisons.
struct LocalBuild {
  int64_t Schema = 0;
  std::string Version;  // empty or "dev" in development builds
  std::string Commit;   // may end in "-dirty"
};

// The body of create and update; every key optional.
struct connectionBody {
  std::string Name;
  std::string URL;
  std::string Token;

  // Merges the body into `c` (a new record, or the stored one when c.ID is
  // set): sync.invalidTarget, sync.connectionFieldsRequired.
  Result<void> apply(store::Connection& c) const;
  static const FieldTable<connectionBody>& Fields();
};

// "https://" in front when there is no "://"; http or https with a host;
// scheme, host (and port) and the decoded path without one trailing "/".
// User information, query and fragment are dropped. sync.invalidTarget.
Result<std::string> normalizeTarget(std::string_view url);

// A peer's answer read into memory: a 200 body up to kPeerAnswerMax bytes,
// any other up to kPeerErrorMax; Cut when there was more.
struct peerAnswer {
  int Status = 0;
  std::string Body;
  bool Cut = false;
};
// Sends `req` (its OnResponse and OnBody are this function's); fails only
// when no answer came (the transport's error).
Result<peerAnswer> askPeer(const Context& ctx, const http::Client& client, http::ClientRequest req);

// The coded error of a peer's unexpected answer: sync.remoteError with the
// peer's error text, else sync.remoteStatus. `body` is the answer's start
// (at most kPeerErrorMax bytes are looked at).
Error remoteError(int status, std::string_view body);

// GET <base>/api/v1/bundle/info with the token, through `client` (the
// caller gives it its time-out). sync.unreachable, sync.unexpectedResponse,
// sync.tokenRejected, sync.tokenReadOnly, sync.noBundleSupport, or what
// remoteError makes of another status.
Result<remoteInfo> remoteBundleInfo(const Context& ctx, const http::Client& client, std::string_view base,
                                    std::string_view token);

// True when the peer does not run the same build as `local`.
bool versionMismatch(const remoteInfo& peer, const LocalBuild& local);

}  // namespace kr::sync
