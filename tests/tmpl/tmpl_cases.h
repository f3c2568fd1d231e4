// Shared fixture of the engine tests: a map loader and a table runner.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tmpl/tmpl.h"

namespace kr::tmpl::test {

class MapLoader : public Loader {
 public:
  std::map<std::string, std::string, std::less<>> files;
  int gets = 0;
  std::string Abs(std::string_view, std::string_view name) override { return std::string(name); }
  kr::Result<std::string> Get(std::string_view name) override {
    ++gets;
    auto it = files.find(name);
    if (it == files.end()) return Fail(kr::Error::Plain("no file " + std::string(name)));
    return it->second;
  }
};

// The fixed clock of the tests: 2024-03-09 14:05:07.25 at +01:00.
inline Time TestNow() { return Time{1709989507, 250000000, 3600}; }

// Output text, or "error: <message>".
inline std::string Render(std::string_view src, const Map& vars = {},
                          std::map<std::string, std::string, std::less<>> files = {}, Options opt = {}) {
  auto loader = std::make_shared<MapLoader>();
  loader->files = std::move(files);
  if (!opt.Clock) opt.Clock = TestNow;
  auto set = Set::New("t", loader, opt);
  auto t = set->FromString(src);
  if (!t) return "error: " + t.error().Message();
  auto out = t.value()->Execute(vars);
  if (!out) return "error: " + out.error().Message();
  return *out;
}

struct Case {
  const char* tpl;
  const char* want;  // exact output, or a part of the error text after "error: "
};

// Every case renders with the same variables; an expected text that starts
// with "error: " must be contained in the error.
inline void RunCases(std::initializer_list<Case> cases, const Map& vars = {},
                     std::map<std::string, std::string, std::less<>> files = {}, Options opt = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tpl);
    std::string got = Render(c.tpl, vars, files, opt);
    std::string want = c.want;
    if (want.rfind("error: ", 0) == 0) {
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
      EXPECT_NE(got.find(want.substr(7)), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace kr::tmpl::test
