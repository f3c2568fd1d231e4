// Process logger: one line per event on standard error, local date and time
// in front ("2006/01/02 15:04:05 area: message").
//
// Thread-safe: lines from several threads never interleave.
// Never pass a secret, token, password or credential-bearing URL.
#pragma once

#include <string_view>

#include "util/format.h"

namespace kr::log {

void Line(std::string_view msg);

// Printf("area: {}", x): one line, placeholders filled by kr::Format.
template <class... Args>
void Printf(std::string_view fmt, const Args&... args) {
  Line(Format(fmt, args...));
}

// Redirects log lines (tests capture them); nullptr restores standard error.
using Sink = void (*)(std::string_view line);
void SetSink(Sink sink);

}  // namespace kr::log
