// The sign-on module's catalogue of coded errors. Most of them end a sign-in
// and reach the admin app as the code in its address; those the provider
// administration answers take their status from their kind.
#pragma once

#include "apierr/error.h"
#include "access/errors.h"

namespace kr::sso {

// The sign-in flow.
extern const ErrorCode kRevoked;             // sso.revoked
extern const ErrorCode kDiscoveryFailed;     // sso.discoveryFailed, 502
extern const ErrorCode kFlowMissing;         // sso.flowMissing
extern const ErrorCode kFlowExpired;         // sso.flowExpired
extern const ErrorCode kStateMismatch;       // sso.stateMismatch
extern const ErrorCode kCancelled;           // sso.cancelled
extern const ErrorCode kProviderError;       // sso.providerError
extern const ErrorCode kExchangeFailed;      // sso.exchangeFailed
extern const ErrorCode kTokenInvalid;        // sso.tokenInvalid
extern const ErrorCode kLogoutTokenInvalid;  // sso.logoutTokenInvalid, 400
extern const ErrorCode kEmailMissing;        // sso.emailMissing
extern const ErrorCode kEmailUnverified;     // sso.emailUnverified
extern const ErrorCode kDomainNotAllowed;    // sso.domainNotAllowed
extern const ErrorCode kLinkRequired;        // sso.linkRequired
extern const ErrorCode kNoAccount;           // sso.noAccount
inline constexpr const ErrorCode& kLoginRequired = access::kAuthRequired;       // auth.required, "login required"

// A provider's settings.
extern const ErrorCode kIDInvalid;                   // sso.idInvalid
extern const ErrorCode kLabelRequired;               // sso.labelRequired
extern const ErrorCode kIssuerInvalid;               // sso.issuerInvalid
extern const ErrorCode kClientIDRequired;            // sso.clientIdRequired
extern const ErrorCode kDomainInvalid;               // sso.domainInvalid
extern const ErrorCode kCreateAccountsNeedsDomains;  // sso.createAccountsNeedsDomains
extern const ErrorCode kProviderUnknown;             // sso.providerUnknown, 404
extern const ErrorCode kProviderLocked;              // sso.providerLocked, 409
extern const ErrorCode kProviderExists;              // sso.providerExists, 409
extern const ErrorCode kTooMany;                     // sso.tooMany, 400
// A back-channel logout the store failed: answered with its code, unlogged.
extern const ErrorCode kSignInFailed;               // sso.failed: a failed sign-in whose error has no code
extern const ErrorCode kBackchannelStoreFailed;      // common.internal, 500

extern const Error ErrProviderUnknown;
extern const Error ErrProviderLocked;
extern const Error ErrLogoutTokenInvalid;  // without a reason: what a peer is told
extern const Error ErrCreateAccountsNeedsDomains;

}  // namespace kr::sso
