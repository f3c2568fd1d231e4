// The settings of one OpenID Connect provider and the identity a finished
// sign-in yields: normalisation of the settings, the reading of token claims
// into an identity and the acceptance rules every identity must pass.
//
// Errors of this package are coded kr::Error values (codes "sso.*", English
// messages, params), so the server's error answers pass code and params on.
//
// Thread-safety: pure functions over the values given; any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "util/fields_fwd.h"

namespace kr::sso {

// Google's issuer, the one issuer with a hosted-domain claim worth checking.
inline constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";

struct Provider {
  std::string ID;
  std::string Label;
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;  // in memory only; never serialised
  std::vector<std::string> Scopes;
  std::vector<std::string> AllowedDomains;
  bool TrustEmail = false;
  bool EmailOptional = false;
  bool NoOfflineAccess = false;
  bool AlwaysUserInfo = false;

  // Cleans the settings in place and validates them; the first broken rule
  // fails with its code.
  Result<void> Normalize();
  // The acceptance rules; may clear the identity's e-mail fields.
  Result<void> Check(struct Identity& id) const;
  bool IsGoogle() const { return Issuer == kGoogleIssuer; }

  static const FieldTable<Provider>& Fields();
};

struct Identity {
  std::string Provider;
  std::string Subject;
  std::string Email;
  bool EmailVerified = false;
  std::string Name;
  std::string Username;
  std::vector<std::string> Groups;
  std::vector<std::string> Roles;
  std::string HostedDomain;
  std::string SessionID;
  // Never serialised:
  std::string IDToken;
  std::string RefreshToken;
  std::chrono::system_clock::time_point Expiry{};
  // Every claim as a JSON object text: the ID token's, plus user-info
  // claims whose keys the ID token lacked.
  std::string Claims;

  // The domain of the e-mail, lower-cased: the part after the one "@" of a
  // plain address (a dot-atom, "@", a host name). "" for anything else: no
  // "@", two of them, a quoted local part, an empty label or a trailing dot,
  // so that a domain check never reads the tail of a crafted address.
  std::string Domain() const;

  static const FieldTable<Identity>& Fields();
};

// A new identity from a JSON object of claims (token fields and Claims are
// left to the caller). Values of another type read as empty; a text that is
// not a JSON object gives an empty identity.
Identity identityFrom(std::string_view provider, std::string_view claimsJSON);

// An https URL with a host and without query, fragment or user information;
// http only for localhost and loopback addresses.
bool validIssuer(std::string_view text);
// "localhost" or a loopback IP (host without port; IPv6 with or without brackets).
bool isLoopback(std::string_view host);

// A coded error whose message is `prefix` and the error's text, with
// `params` and always `error` = the error's text.
Error wrapf(const ErrorCode& row, std::string_view prefix, const Error& err, Params params = {});

}  // namespace kr::sso
