// The access module's catalogue of coded errors: sign-in, setup, accounts,
// tokens, signed media addresses, the security headers and the admin switch,
// and the refusals of the request guard that other families answer as well.
// Each row's kind decides its status; the singletons are compared with Is().
#pragma once

#include "apierr/error.h"
#include "apierr/common.h"

namespace kr::access {

// The guard's refusals, also answered by families that check a caller
// themselves.
extern const ErrorCode kAuthRequired;     // auth.required, 401
extern const ErrorCode kSessionRequired;  // auth.sessionRequired, 401
extern const ErrorCode kTokenReadOnly;    // auth.tokenReadOnly, 403
extern const ErrorCode kCSRFMissing;      // auth.csrfMissing, 403 (params: header)
extern const Error ErrAuthRequired;
extern const Error ErrSessionRequired;
extern const Error ErrTokenReadOnly;
extern const Error ErrCSRFMissing;  // with header X-KR-CSRF

extern const ErrorCode kRateLimited;   // common.rateLimited, 429
inline const ErrorCode& kNameRequired = CommonNameRequired();  // common.nameRequired

extern const ErrorCode kUsernameRequired;    // user.usernameRequired
extern const ErrorCode kPasswordTooShort;    // auth.passwordTooShort
extern const ErrorCode kPasswordTooLong;     // auth.passwordTooLong
extern const ErrorCode kTooManyAttempts;     // auth.tooManyAttempts
extern const ErrorCode kSetupTokenInvalid;   // setup.tokenInvalid
extern const ErrorCode kSetupDone;           // auth.setupDone
extern const ErrorCode kDemoUnavailable;     // setup.demoUnavailable
extern const ErrorCode kDemoFailed;          // setup.demoFailed
extern const ErrorCode kInvalidCredentials;  // auth.invalidCredentials
extern const ErrorCode kWrongPassword;       // auth.wrongPassword
extern const ErrorCode kDeleteSelf;          // user.deleteSelf
extern const ErrorCode kTTLInvalid;          // file.ttlInvalid
extern const ErrorCode kHeadlessForced;      // system.headlessForced
extern const ErrorCode kWriteTokenNeeded;    // system.writeTokenNeeded

extern const ErrorCode kSecurityDomainInvalid;          // security.domainInvalid
extern const ErrorCode kSecurityFrameDomainsTooLong;    // security.frameDomainsTooLong
extern const ErrorCode kSecurityCSPInvalid;             // security.cspInvalid
extern const ErrorCode kSecurityCSPTooLong;             // security.cspTooLong
extern const ErrorCode kSecurityReferrerPolicyUnknown;  // security.referrerPolicyUnknown
extern const ErrorCode kSecurityFramingUnknown;         // security.framingUnknown
extern const ErrorCode kSecurityFramingNeedsDomain;     // security.framingNeedsDomain
extern const ErrorCode kSecurityHSTSMaxAge;             // security.hstsMaxAge
extern const ErrorCode kSecurityHSTSPreload;            // security.hstsPreload

}  // namespace kr::access
