// The table of every error code the program declares (its catalogue rows),
// and the check that an error answer a test sees agrees with it: a code that
// has a row is answered with one of its rows' statuses.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "apierr/error.h"

namespace kr::test {

// One line per distinct (code, kind, status, module), sorted, as the
// checked-in table holds them.
inline std::string ErrorTable() {
  std::set<std::tuple<std::string_view, std::string_view, int, std::string_view>> rows;
  for (const ErrorCode* c : Catalogue()) rows.insert({c->Code, KindName(c->K), c->HTTPStatus(), c->Module});
  std::string out = "| code | kind | status | module |\n|---|---|---|---|\n";
  for (const auto& [code, kind, status, module] : rows) {
    out += "| " + std::string(code) + " | " + std::string(kind) + " | " + std::to_string(status) + " | " +
           std::string(module) + " |\n";
  }
  return out;
}

inline void ExpectCataloguedAnswer(int status, std::string_view code) {
  if (code.empty() || status < 400) return;
  bool declared = false;
  for (const ErrorCode* c : Catalogue()) {
    if (c->Code != code) continue;
    declared = true;
    if (c->HTTPStatus() == status) return;
  }
  EXPECT_FALSE(declared) << "answered " << status << " with " << code << ", which the error table gives another status";
}

}  // namespace kr::test
