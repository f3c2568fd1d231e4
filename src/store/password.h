// Password hashing for local accounts: bcrypt "$2b$" at kCost through
// libxcrypt. Internal to the store (accounts.cpp, identities.cpp and tests).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr::store::password {

inline constexpr int kCost = 10;

// A new bcrypt hash of `pw` in bcrypt's standard text form. Fails for
// passwords longer than 72 bytes (bcrypt would ignore the rest) and for
// passwords holding a NUL byte.
Result<std::string> Hash(std::string_view pw);

// Whether `pw` matches `hash`; one bcrypt comparison, the final comparison
// in constant time. A malformed hash never matches.
bool Matches(std::string_view pw, std::string_view hash);

// The timing guard: a hash of a fixed word made once when the program starts,
// compared against when no account row was read.
const std::string& DummyHash();

// Number of bcrypt comparisons this process has made (for tests).
uint64_t Comparisons();

}  // namespace kr::store::password
