// The boundary between the program and the interpreter's module.
//
// The interpreter's library is the largest the program uses: mapping and
// relocating it, with what it depends on, would cost every start more than
// the rest of the start together, and most starts run no script. So the
// interpreter (js.cpp) is built as a module of its own, kr_js_engine.so next
// to the program, and VM::New (front.cpp) loads it on first use. Only the
// interfaces of js.h and this entry cross. The module links none of the
// program's libraries, so it holds no copy of their state (error values are
// told apart by identity); of the program's code it builds only what keeps
// no state of its own: js/reply.cpp and util/heap.cpp.
#pragma once

#include "js/js.h"

namespace kr::js {

inline constexpr const char* kEngineModule = "kr_js_engine.so";
// Raised whenever js.h, this header or the types they pass change, so that a
// module of another build is refused rather than misread.
inline constexpr int kEngineABI = 1;

class Engine {
 public:
  virtual Outcome<std::unique_ptr<VM>> New(Options o) = 0;

 protected:
  ~Engine() = default;
};

}  // namespace kr::js

#define KR_JS_ENGINE_ENTRY __attribute__((visibility("default")))

// The module's one exported function: the interpreter, or null when `abi` is
// not the module's own.
extern "C" KR_JS_ENGINE_ENTRY kr::js::Engine* kr_js_engine(int abi);
