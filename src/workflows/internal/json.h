// Private JSON helpers of the engine: number reading and JSON string
// literals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "workflows/values.h"

namespace kr::workflows::internal {

// Any Boost.JSON number kind as a double; none for other kinds.
std::optional<double> numberOf(const Value& v);

// Decodes a JSON string literal (with its quotes) the way a JSON decoder
// reads it into a text: escapes resolved, a lone surrogate escape becomes
// U+FFFD, raw bytes (invalid UTF-8 included) kept. None for a literal that a
// decoder refuses (control characters, unknown escapes).
std::optional<std::string> decodeJSONString(std::string_view literal);

// The message a compact JSON text of CloneMsg's encoder stands for, numbers
// as doubles; an empty object for anything else. CloneMsg is this over the
// encoding, so a caller holding the text already saves an encoding.
Message messageFromJSON(std::string_view text);

// Every number in `v` turned into a double.
void numbersToDouble(Value& v);

// A base-10 integer with optional sign ("+7", "-0", "012"); none otherwise
// or when out of the 64-bit range.
std::optional<int64_t> parseInt(std::string_view s);

}  // namespace kr::workflows::internal
