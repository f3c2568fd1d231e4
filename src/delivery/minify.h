// CSS and JavaScript minification, and the JSX/TSX transform, by an external
// program run as a child process without a shell.
//
// Thread-safety: any thread; each call runs its own child.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"

namespace kr::delivery {

// JavaScript and CSS minification through an external program run without
// a shell, the code on its standard input. An error when the program is
// missing or reports a syntax error ("line N: text").
Result<std::string> minify(std::string_view program, std::string_view kind, std::string_view source);
// The same program with other fixed arguments (the JSX/TSX transform):
// standard output on success; a failure is "minify.failed" whose message is
// "line N: text" (or "text" without a location), with the param "line"
// (0 without a location).
Result<std::string> RunMinifier(std::string_view program, const std::vector<std::string>& args,
                                std::string_view source);

}  // namespace kr::delivery
