// FlagSet: command-line options in the conventional single-dash syntax:
// -x, --x, -x=v, -x v (not for booleans, which take -x=false). Parsing stops
// at the first argument that is not an option, or after "--".
//
// Not thread-safe; used once at start.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"

namespace kr {

// Returned by Parse for -h / -help / --help.
extern const Error ErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Bool(std::string name, bool* target, bool def, std::string usage);
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Int(std::string name, int64_t* target, int64_t def, std::string usage);

  // Parses args (without the program name); returns the arguments left over.
  Result<std::vector<std::string>> Parse(std::span<const std::string> args);
  // The usage listing, one option after another in name order.
  std::string Usage() const;
  // Whether the option was given on the command line.
  bool Given(std::string_view name) const;

 private:
  enum class Kind { Bool, String, Int };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string defText;
    std::string usage;
    bool given = false;
  };
  Flag* find(std::string_view name);
  Result<void> set(Flag& f, std::string_view value);

  std::string program_;
  std::vector<Flag> flags_;
};

// Parses a boolean in the conventional forms (1 t T TRUE true True, and the
// same for false).
bool ParseBool(std::string_view s, bool& out);
// Parses a decimal integer with optional sign (also 0x.., 0o.., 0b.. and a
// leading 0 for octal, as option values accept).
bool ParseInt(std::string_view s, int64_t& out);

}  // namespace kr
