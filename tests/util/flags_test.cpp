/*
 * Checks how FlagSet parses command lines: which spellings it accepts, what it reports for bad
 * ones and how it prints defaults. The helper parse binds four flags to the members of an Opts, so
 * values arrive there while the call returns the arguments left over.
 */
#include "util/flags.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

struct Opts {
  bool version = false, headless = false;
  std::string addr;
  int64_t cache = 0;
};

Result<std::vector<std::string>> parse(Opts& o, std::vector<std::string> args) {
  FlagSet fs("prog");
  fs.Bool("version", &o.version, false, "print version and exit");
  fs.Bool("headless", &o.headless, true, "headless");
  fs.String("addr", &o.addr, ":8080", "listen address");
  fs.Int("cache-mb", &o.cache, 128, "cache");
  return fs.Parse(args);
}

TEST(Flags, Syntax) {
  struct Case {
    std::vector<std::string> args;
    bool version, headless;
    std::string addr;
    // A prefix chooses the base, so 0x10 is 16, and -3 after the flag is taken as its value, not
    // as another flag.
    int64_t cache;
    // Parsing ends at the first argument that is no flag: rest -version leaves 2 and does not set
    // version. A -- also ends it but is not counted.
    size_t rest;
  };
  const Case cases[] = {
      {{}, false, true, ":8080", 128, 0},
      {{"-version"}, true, true, ":8080", 128, 0},
      {{"--version", "-addr", ":9000"}, true, true, ":9000", 128, 0},
      {{"-addr=:1", "-cache-mb=64"}, false, true, ":1", 64, 0},
      {{"-headless=false", "-cache-mb", "-3"}, false, false, ":8080", -3, 0},
      {{"-cache-mb", "0x10", "rest", "-version"}, false, true, ":8080", 16, 2},
      {{"--", "-version"}, false, true, ":8080", 128, 1},
  };
  for (const auto& c : cases) {
    Opts o;
    auto r = parse(o, c.args);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.headless, c.headless);
    EXPECT_EQ(o.addr, c.addr);
    EXPECT_EQ(o.cache, c.cache);
    EXPECT_EQ(r->size(), c.rest);
  }
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-cache-mb=abc"}, "invalid value \"abc\" for flag -cache-mb: parse error"},
      {{"-version=yes"}, "invalid value \"yes\" for flag -version: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Opts o;
    auto r = parse(o, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.msg);
  }
  Opts o;
  auto help = parse(o, {"-h"});
  ASSERT_FALSE(help);
  // No flag h is registered, yet the error is ErrHelp, so a caller can tell a request for help
  // from a mistake.
  EXPECT_TRUE(help.error().Is(ErrHelp));
}

TEST(Flags, UsageListsDefaults) {
  Opts o;
  FlagSet fs("prog");
  fs.String("addr", &o.addr, ":8080", "listen address");
  fs.Bool("version", &o.version, false, "print version and exit");
  // A default of false is not shown.
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n  -addr string\n    \tlisten address (default \":8080\")\n"
            "  -version\n    \tprint version and exit\n");
}

}  // namespace
}  // namespace kr
