// VM::New on the program's side: loads the interpreter's module once, from
// the program's own directory, else from the build tree that made the
// program (where the tests and benchmarks run it from).
#include <limits.h>
#include <unistd.h>

#include <string>

#include "js/engine.h"
#include "util/dynlib.h"

namespace kr::js {

namespace {

std::string programDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf) return {};
  std::string path(buf, size_t(n));
  return path.substr(0, path.rfind('/'));
}

struct Loaded {
  Engine* engine = nullptr;
  std::string error;  // why it is not there
};

Loaded load() {
  std::string path = programDir() + "/" + kEngineModule;
#ifdef KR_JS_ENGINE_BUILT
  if (::access(path.c_str(), F_OK) != 0) path = std::string(KR_JS_ENGINE_BUILT) + "/" + kEngineModule;
#endif
  auto lib = DynLib::Open(path.c_str());
  if (!lib) return {nullptr, lib.error().Message()};
  decltype(&kr_js_engine) entry = nullptr;
  if (auto ok = lib->Symbol("kr_js_engine", entry); !ok) return {nullptr, ok.error().Message()};
  Engine* e = entry(kEngineABI);
  if (!e) return {nullptr, path + " is of another build"};
  return {e, {}};
}

}  // namespace

Outcome<std::unique_ptr<VM>> VM::New(Options o) {
  static const Loaded loaded = load();
  if (!loaded.engine) {
    return std::unexpected(Failure{Failure::Kind::Limit, "the script interpreter cannot start: " + loaded.error, {}});
  }
  return loaded.engine->New(o);
}

}  // namespace kr::js
