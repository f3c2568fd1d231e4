// Fuzz target: the input is the body of a function node's script, run in a
// fresh interpreter with a small memory cap and a short deadline, with a
// host function that takes values out and puts them back. Whatever the
// script does, the process must live on and stay within its memory limit
// (the run's -rss_limit_mb is far above the cap), and the thread must be
// able to run the next input.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "js/js.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kCap = size_t(16) << 20;
constexpr auto kDeadline = 300ms;

// Interrupts the VM when the deadline passes before Disarm.
class Deadline {
 public:
  explicit Deadline(kr::js::VM& vm) : thread_([this, &vm] {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kDeadline, [this] { return done_; })) vm.Interrupt();
  }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::jthread thread_;  // last: joined before the state above goes
};

kr::js::Reply echo(kr::js::Args& a) {
  auto j = a.JSON(0, 4096);
  if (!j) return j.error() == kr::js::Args::JSONError::TooLarge ? kr::js::Reply::Throw("too large")
                                                              : kr::js::Reply::Rethrow();
  return kr::js::Reply::JSON(j->value_or("null"));
}

}  // namespace

// The interpreter keeps caches for the life of its thread's context, which
// lives in the module's thread-local storage, out of the leak checker's
// sight: what the interpreter's library allocates (all through the
// allocation guard, or straight from the library) is not reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libmozjs-102\nleak:guardedMalloc\nleak:guardedCalloc\nleak:guardedRealloc\n";
}

// The thread's interpreter starts before the first input, so that what it
// keeps for all later runs is not taken for what one input leaked.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto vm = kr::js::VM::New({.HeapCap = kCap});
  if (!vm) __builtin_trap();
  auto f = (*vm)->Compile("warm", "(function(m){ return [JSON.stringify(m), Promise.resolve(1)] })");
  if (f) (void)(*vm)->Call(*f, std::span<const std::string>(), 1 << 10);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string code = "(function(msg){\"use strict\";" + std::string(reinterpret_cast<const char*>(data), size) +
                           "\n})";
  auto vm = kr::js::VM::New({.HeapCap = kCap});
  if (!vm) __builtin_trap();  // the interpreter must start for every input
  (*vm)->DefineObject("host", {{"echo", echo}});
  Deadline deadline(**vm);
  auto f = (*vm)->Compile("fuzz", code);
  if (!f) return 0;
  const std::string msg = R"({"payload":{"a":[1,"x",null,true]},"n":1.5})";
  (void)(*vm)->Call(*f, std::span(&msg, 1), 1 << 20);
  return 0;
}
