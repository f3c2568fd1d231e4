// The sync module's catalogue of coded errors: connections, the transfers
// between instances (whose failures are shown in the job's state) and the
// remote pen that forwards to a peer.
#pragma once

#include "apierr/error.h"

namespace kr::sync {

extern const ErrorCode kInvalidTarget;             // sync.invalidTarget, 400
extern const ErrorCode kConnectionFieldsRequired;  // sync.connectionFieldsRequired, 400
extern const ErrorCode kTokenRequired;             // sync.tokenRequired, 400
extern const ErrorCode kTransferRunning;           // sync.transferRunning, 409
extern const ErrorCode kRemoteStatus;              // sync.remoteStatus
extern const ErrorCode kRemoteError;               // sync.remoteError
extern const ErrorCode kUnexpectedResponse;        // sync.unexpectedResponse
extern const ErrorCode kUnreachable;               // sync.unreachable
extern const ErrorCode kTokenRejected;             // sync.tokenRejected
extern const ErrorCode kPeerTokenReadOnly;         // sync.tokenReadOnly
extern const ErrorCode kNoBundleSupport;           // sync.noBundleSupport
extern const ErrorCode kTargetOlder;               // sync.targetOlder
extern const ErrorCode kSourceNewer;               // sync.sourceNewer
extern const ErrorCode kTransferFailed;            // sync.transferFailed
extern const ErrorCode kDownloadFailed;            // sync.downloadFailed
extern const ErrorCode kRemotePathInvalid;         // sync.remotePathInvalid, 400
extern const ErrorCode kRemoteUnreachable;         // sync.remoteUnreachable, 502
// The peer lacks a route: answered with the peer's own status, 404 or 405.
extern const ErrorCode kRemoteOutdated;        // sync.remoteOutdated, 404

}  // namespace kr::sync
