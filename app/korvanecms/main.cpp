// korvanecms: the server program.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/store.h"
#include "util/log.h"

namespace {

constexpr std::string_view kVersion = KR_VERSION;

struct Options {
  bool version = false;
  std::string data = "./data";
};

void usage() {
  std::fprintf(stderr,
               "Usage of korvanecms:\n"
               "  -data string\n"
               "    \tdata directory (default \"./data\")\n"
               "  -version\n"
               "    \tprint version and exit\n");
}

// Go flag syntax: -x, --x, -x=v, -x v; parsing stops at "--" or the first non-flag.
bool parseFlags(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string_view name = a, value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage();
      std::exit(0);
    }
    if (name == "version") {
      o.version = !hasValue || value == "1" || value == "true" || value == "t" || value == "TRUE" || value == "True" || value == "T";
      continue;
    }
    if (name == "data") {
      if (!hasValue) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "flag needs an argument: -data\n");
          return false;
        }
        value = argv[++i];
      }
      o.data = std::string(value);
      continue;
    }
    std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
    return false;
  }
  return true;
}

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parseFlags(argc, argv, opt)) {
    usage();
    return 2;
  }
  if (opt.version) {
    std::printf("KorvaneCMS %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }

  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(opt.data) / "media", ec);
  if (ec) {
    kr::log::Printf("create data directory: {}", ec.message());
    return 1;
  }
  auto st = kr::store::Store::Open((std::filesystem::path(opt.data) / "korvane.db").string());
  if (!st) {
    kr::log::Printf("open database: {}", st.error().Message());
    return 1;
  }
  kr::log::Printf("KorvaneCMS {} store ready (schema version {}) in {}", kVersion,
                  kr::store::Store::SchemaVersion(), opt.data);
  kr::log::Line("the HTTP listener is not built yet; waiting for SIGINT or SIGTERM");

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  while (!gStop) pause();
  kr::log::Line("shutting down");
  if (auto r = (*st)->Close(); !r) kr::log::Printf("close database: {}", r.error().Message());
  return 0;
}
