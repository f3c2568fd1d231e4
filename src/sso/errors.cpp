// The sign-on module's catalogue of coded errors.
#include "sso/errors.h"

#include "sso/client.h"

namespace kr::sso {

// Defines the coded errors that sign-in, logout tokens and provider settings end with. An entry
// holds a module name, a code string, a readable message and a kind; one entry adds an explicit
// status. The Error constants at the end are built from these entries with Error::Of, so they
// depend on definitions further up.
const ErrorCode kRevoked{"sso", "sso.revoked", "the provider no longer accepts this login", Kind::Unauthenticated};
const ErrorCode kDiscoveryFailed{"sso", "sso.discoveryFailed", "discovery failed", Kind::Upstream};
const ErrorCode kFlowMissing{"sso", "sso.flowMissing", "no login in progress", Kind::Invalid};
const ErrorCode kFlowExpired{"sso", "sso.flowExpired", "the login took too long, please try again", Kind::Invalid};
const ErrorCode kStateMismatch{"sso", "sso.stateMismatch", "the login does not match the one started here",
                               Kind::Invalid};
const ErrorCode kCancelled{"sso", "sso.cancelled", "the login was cancelled at the provider", Kind::Forbidden};
const ErrorCode kProviderError{"sso", "sso.providerError", "the provider reported an error", Kind::Upstream};
const ErrorCode kExchangeFailed{"sso", "sso.exchangeFailed", "code exchange failed", Kind::Upstream};
const ErrorCode kTokenInvalid{"sso", "sso.tokenInvalid", "invalid ID token", Kind::Upstream};
// Invalid, unlike kTokenInvalid above: a logout token arrives in a request from a peer, so a bad
// one is a bad request (400), whereas a bad ID token counts as an upstream failure.
const ErrorCode kLogoutTokenInvalid{"sso", "sso.logoutTokenInvalid", "invalid logout token", Kind::Invalid};
const ErrorCode kEmailMissing{"sso", "sso.emailMissing", "the provider sent no email address", Kind::Forbidden};
const ErrorCode kEmailUnverified{"sso", "sso.emailUnverified", "the provider did not confirm the email address",
                                 Kind::Forbidden};
const ErrorCode kDomainNotAllowed{"sso", "sso.domainNotAllowed", "accounts of this domain are not allowed",
                                  Kind::Forbidden};
// Conflict, while the refusals around it are Forbidden: the user can resolve this one by linking
// the login. The adjacent literals join into one message, so the space after "link" must stay.
const ErrorCode kLinkRequired{"sso", "sso.linkRequired",
                              "an account with this email address exists \u2013 sign in with your password and link "
                              "the login under My account",
                              Kind::Conflict};
const ErrorCode kNoAccount{"sso", "sso.noAccount", "there is no account with this email address", Kind::Forbidden};

const ErrorCode kIDInvalid{"sso", "sso.idInvalid", "provider id must be 1\u201332 characters a-z, 0-9 and -",
                           Kind::Invalid};
const ErrorCode kLabelRequired{"sso", "sso.labelRequired", "label required (max 80 chars)", Kind::Invalid};
const ErrorCode kIssuerInvalid{"sso", "sso.issuerInvalid", "issuer must be an https URL (http only for localhost)",
                               Kind::Invalid};
const ErrorCode kClientIDRequired{"sso", "sso.clientIdRequired", "client id required", Kind::Invalid};
const ErrorCode kDomainInvalid{"sso", "sso.domainInvalid", "invalid domain", Kind::Invalid};
const ErrorCode kCreateAccountsNeedsDomains{"sso", "sso.createAccountsNeedsDomains",
                                            "creating accounts automatically requires allowed domains", Kind::Invalid};
// Unknown and disabled share one code and message, so the answer does not reveal which of the two
// applies.
const ErrorCode kProviderUnknown{"sso", "sso.providerUnknown", "unknown or disabled provider", Kind::NotFound};
const ErrorCode kProviderLocked{"sso", "sso.providerLocked",
                                "this provider is configured via KR_SSO_PROVIDERS and cannot be changed here",
                                Kind::Conflict};
const ErrorCode kProviderExists{"sso", "sso.providerExists", "a provider with this id already exists", Kind::Conflict};
// A full list is a refusal of the request, not a rate.
const ErrorCode kTooMany{"sso", "sso.tooMany", "at most 20 providers", Kind::Invalid};

const ErrorCode kSignInFailed{"sso", "sso.failed", "sign-in failed", Kind::Internal};
// Carries the general code common.internal and a neutral message, so the code does not show that
// the logout store failed. It is the one entry that passes its status, 500, itself.
const ErrorCode kBackchannelStoreFailed{"sso", "common.internal", "internal error", Kind::Internal, 500};
// Objects in one source file are initialized in order of definition, so these constants must stay
// below the codes they are built from. The extern declaration of ErrRevoked is in sso/client.h;
// without that include this const would have internal linkage and other files could not link to
// it.
const Error ErrRevoked = Error::Of(kRevoked);
const Error ErrProviderUnknown = Error::Of(kProviderUnknown);
const Error ErrProviderLocked = Error::Of(kProviderLocked);
const Error ErrLogoutTokenInvalid = Error::Of(kLogoutTokenInvalid);
const Error ErrCreateAccountsNeedsDomains = Error::Of(kCreateAccountsNeedsDomains);

}  // namespace kr::sso
