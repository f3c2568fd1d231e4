// The access module's catalogue of coded errors.
#include "access/errors.h"

#include "access/accounts.h"
#include "access/media_sign.h"
#include "access/rate_limiter.h"
#include "access/system.h"

namespace kr::access {

// The rows stand above the Error constants made from them because namespace-scope objects of one
// source file are initialised in the order they are written. An Error moved above its row could be
// built from an ErrorCode that is not constructed yet.
const ErrorCode kAuthRequired{"access", "auth.required", "authentication required", Kind::Unauthenticated};
const ErrorCode kSessionRequired{"access", "auth.sessionRequired", "admin session required", Kind::Unauthenticated};
const ErrorCode kTokenReadOnly{"access", "auth.tokenReadOnly", "token is read-only", Kind::Forbidden};
const ErrorCode kCSRFMissing{"access", "auth.csrfMissing", "missing X-KR-CSRF header", Kind::Forbidden};
const Error ErrAuthRequired = Error::Of(kAuthRequired);
const Error ErrSessionRequired = Error::Of(kSessionRequired);
const Error ErrTokenReadOnly = Error::Of(kTokenReadOnly);
// The header name appears twice, in the row's text and in this parameter, so a renamed header has
// to be changed in both places.
const Error ErrCSRFMissing = Error::Of(kCSRFMissing, {{"header", ParamText("X-KR-CSRF")}});

const ErrorCode kRateLimited{"access", "common.rateLimited", "too many requests \u2013 please slow down",
                             Kind::TooMany};

// The text spells the limit out, while the "max" parameter of the singleton below comes from
// kUsernameMax. Changing the constant alone leaves the 64 in this text behind; the two password
// length rows work the same way.
const ErrorCode kUsernameRequired{"access", "user.usernameRequired", "username required (max 64 chars)", Kind::Invalid};
const ErrorCode kPasswordTooShort{"access", "auth.passwordTooShort", "password must have at least 8 characters",
                                  Kind::Invalid};
// As worded, this limit counts bytes while the minimum above counts characters, so multi-byte
// letters use it up sooner: 24 characters of three bytes each already make 72.
const ErrorCode kPasswordTooLong{"access", "auth.passwordTooLong", "password must have at most 72 bytes",
                                 Kind::Invalid};
// Shares its kind, and so its status, with kRateLimited; a client can tell a login lockout from
// general throttling by the code alone.
const ErrorCode kTooManyAttempts{"access", "auth.tooManyAttempts", "too many failed logins, try again later",
                                 Kind::TooMany};
// Two singletons are made from this row, ErrSetupTokenInvalid with this text and
// ErrSetupCodeInvalid with its own. They share code and kind and differ in the message.
const ErrorCode kSetupTokenInvalid{"access", "setup.tokenInvalid",
                                   "the setup token (KR_SETUP_TOKEN) is missing or wrong", Kind::Forbidden};
const ErrorCode kSetupDone{"access", "auth.setupDone", "setup already done", Kind::Conflict};
const ErrorCode kDemoUnavailable{"access", "setup.demoUnavailable", "this build contains no demo website",
                                 Kind::Invalid};
// The account exists and is signed in; only the demo's install failed.
const ErrorCode kDemoFailed{"access", "setup.demoFailed",
                            "the admin account was created, but the demo website could not be installed",
                            Kind::Internal};
// The text leaves open whether the name or the password was wrong, so the answer does not reveal
// which accounts exist.
const ErrorCode kInvalidCredentials{"access", "auth.invalidCredentials", "invalid username or password",
                                    Kind::Unauthenticated};
// Forbidden gives status 403, unlike the 401 of the failed login above, so a mistyped current
// password is not reported as a missing sign-in.
const ErrorCode kWrongPassword{"access", "auth.wrongPassword", "current password is wrong", Kind::Forbidden};
const ErrorCode kDeleteSelf{"access", "user.deleteSelf", "you cannot delete your own account", Kind::Invalid};
// The worded bounds match the constants in media_sign.h: 60 seconds, and 30 * 86400 = 2592000
// seconds. They have to be changed together.
const ErrorCode kTTLInvalid{"access", "file.ttlInvalid", "ttl must be between 60 seconds and 30 days", Kind::Invalid};
const ErrorCode kHeadlessForced{"access", "system.headlessForced",
                                "admin is switched off by start option (KR_HEADLESS / -headless)", Kind::Conflict};
const ErrorCode kWriteTokenNeeded{
    "access", "system.writeTokenNeeded",
    "create an API token with write access first \u2013 without it nobody could switch the admin back on",
    Kind::Conflict};

// This is the plain text of the row. ValidateSecurity answers with a message of its own that
// quotes the offending domain, and does likewise for an unknown referrer policy or framing.
const ErrorCode kSecurityDomainInvalid{"access", "security.domainInvalid", "invalid domain", Kind::Invalid};
const ErrorCode kSecurityFrameDomainsTooLong{"access", "security.frameDomainsTooLong",
                                             "frame domains too long together (max. 4000 characters)", Kind::Invalid};
const ErrorCode kSecurityCSPInvalid{
    "access", "security.cspInvalid",
    "Content-Security-Policy may hold printable ASCII characters only (no control characters)", Kind::Invalid};
const ErrorCode kSecurityCSPTooLong{"access", "security.cspTooLong",
                                    "Content-Security-Policy too long (max. 4000 characters)", Kind::Invalid};
const ErrorCode kSecurityReferrerPolicyUnknown{"access", "security.referrerPolicyUnknown", "unknown referrer policy",
                                               Kind::Invalid};
const ErrorCode kSecurityFramingUnknown{"access", "security.framingUnknown", "unknown framing", Kind::Invalid};
const ErrorCode kSecurityFramingNeedsDomain{"access", "security.framingNeedsDomain",
                                            "framing by domains needs at least one domain", Kind::Invalid};
// Two years are 2 * 31536000 = 63072000 seconds.
const ErrorCode kSecurityHSTSMaxAge{"access", "security.hstsMaxAge",
                                    "HSTS max-age must be between 0 and 63072000 seconds (2 years)", Kind::Invalid};
const ErrorCode kSecurityHSTSPreload{"access", "security.hstsPreload",
                                     "HSTS preload needs includeSubDomains and max-age of at least one year",
                                     Kind::Invalid};

// The singletons the module's headers declare (made here, after their rows).
const Error ErrRateLimited = Error::Of(kRateLimited);
// The limit travels as a parameter next to the text, so a client that words the message itself
// need not parse the number out of it.
const Error ErrUsernameRequired = Error::Of(kUsernameRequired, {{"max", ParamInt(kUsernameMax)}});
const Error ErrPasswordTooShort = Error::Of(kPasswordTooShort, {{"min", ParamInt(kPasswordMin)}});
const Error ErrPasswordTooLong = Error::Of(kPasswordTooLong, {{"max", ParamInt(kPasswordMax)}});
const Error ErrTooManyAttempts = Error::Of(kTooManyAttempts);
const Error ErrSetupTokenInvalid = Error::Of(kSetupTokenInvalid);
// Without a configured token the caller is asked for the one-time code that
// the first start wrote to the log, so the refusal names that.
const Error ErrSetupCodeInvalid =
    Error::Of(kSetupTokenInvalid, "the setup code from the start-up log is missing or wrong");
const Error ErrSetupDone = Error::Of(kSetupDone);
const Error ErrDemoUnavailable = Error::Of(kDemoUnavailable);
const Error ErrInvalidCredentials = Error::Of(kInvalidCredentials);
const Error ErrWrongPassword = Error::Of(kWrongPassword);
// The row is not defined here: kNameRequired is a reference that errors.h binds to the row shared
// through the common catalogue.
const Error ErrNameRequired = Error::Of(kNameRequired);
const Error ErrDeleteSelf = Error::Of(kDeleteSelf);
const Error ErrTTLInvalid =
    Error::Of(kTTLInvalid, {{"min", ParamInt(kSignedURLMinTTL)}, {"max", ParamInt(kSignedURLMaxTTL)}});
const Error ErrHeadlessForced = Error::Of(kHeadlessForced);
const Error ErrWriteTokenNeeded = Error::Of(kWriteTokenNeeded);

}  // namespace kr::access
