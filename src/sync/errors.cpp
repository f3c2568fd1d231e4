// The sync module's catalogue of coded errors.
#include "sync/errors.h"

namespace kr::sync {

// A const at namespace scope has internal linkage by default; the extern declaration in the
// included header is what makes each entry visible to other sources, so a new one needs both.
// normalizeTarget uses this code for every refusal.
const ErrorCode kInvalidTarget{"sync", "sync.invalidTarget", "invalid target URL", Kind::Invalid};
const ErrorCode kConnectionFieldsRequired{"sync", "sync.connectionFieldsRequired", "name, url and token required",
                                          Kind::Invalid};
const ErrorCode kTokenRequired{"sync", "sync.tokenRequired", "token required", Kind::Invalid};
const ErrorCode kTransferRunning{"sync", "sync.transferRunning", "a transfer is already running", Kind::Conflict};
// remoteError picks this when the peer's body holds no error text, and kRemoteError when it does;
// both replace the text here with one that names the HTTP status.
const ErrorCode kRemoteStatus{"sync", "sync.remoteStatus", "target server responded with an error status",
                              Kind::Upstream};
const ErrorCode kRemoteError{"sync", "sync.remoteError", "target server reported an error", Kind::Upstream};
const ErrorCode kUnexpectedResponse{"sync", "sync.unexpectedResponse", "target server: unexpected response",
                                    Kind::Upstream};
// For the bundle information request; the proxy reports its own failures with kRemoteUnreachable.
const ErrorCode kUnreachable{"sync", "sync.unreachable", "target server not reachable", Kind::Upstream};
const ErrorCode kTokenRejected{"sync", "sync.tokenRejected", "the target server does not accept the token",
                               Kind::Upstream};
// The constant and its code differ in name: clients see "sync.tokenReadOnly". remoteBundleInfo
// returns it for a 403.
const ErrorCode kPeerTokenReadOnly{"sync", "sync.tokenReadOnly", "the token has no write access on the target server",
                                   Kind::Upstream};
const ErrorCode kNoBundleSupport{
    "sync", "sync.noBundleSupport",
    "the target server does not know bundles \u2013 is a current KorvaneCMS version installed there?", Kind::Upstream};
const ErrorCode kTargetOlder{"sync", "sync.targetOlder", "target server is older", Kind::Conflict};
const ErrorCode kSourceNewer{"sync", "sync.sourceNewer", "the server is newer", Kind::Conflict};
const ErrorCode kTransferFailed{"sync", "sync.transferFailed", "transfer failed", Kind::Upstream};
const ErrorCode kDownloadFailed{"sync", "sync.downloadFailed", "download failed", Kind::Upstream};
// Refused before forwarding: "/api/v1/./users" passes the prefix test, yet resolves to a route
// that must stay local.
const ErrorCode kRemotePathInvalid{
    "sync", "sync.remotePathInvalid",
    "path not allowed for the remote instance: empty or dot segments, encoded dots or slashes and backslashes are "
    "refused",
    Kind::Invalid};
const ErrorCode kRemoteUnreachable{"sync", "sync.remoteUnreachable", "the remote instance is not reachable",
                                   Kind::Upstream};
// NotFound is the default; remoteUnknownRoute changes the kind to MethodNotAllowed when the peer
// answered 405.
const ErrorCode kRemoteOutdated{"sync", "sync.remoteOutdated", "the remote instance does not know this function yet",
                                Kind::NotFound};

}  // namespace kr::sync
