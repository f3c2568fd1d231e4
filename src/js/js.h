// The embedded JavaScript interpreter: one VM per workflow run, each a fresh
// global with the standard classes only (no print, no file or module
// loading), discarded with the VM.
//
// Scripts are hostile by assumption, so every VM is bounded: Interrupt()
// ends the running call from any thread ("cancelled"), and a per-VM heap cap
// ends a call whose heap grows past it (a memory failure). Values cross the
// boundary as JSON text in both directions, so script data and host data
// never share structure; each crossing into the host is bounded by the
// caller's byte limit and by a total per VM.
//
// Thread-safety: a VM belongs to the thread that made it; everything but
// Interrupt() must be called from that thread. Each thread gets its own
// interpreter context on first use; VMs on one thread nest (a host function
// may make and run another VM while the outer call is active), at most
// kMaxNesting at a time, and must be destroyed innermost first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr::js {

inline constexpr size_t kDefaultHeapCap = size_t(64) << 20;
inline constexpr int kMaxNesting = 4;  // the outermost run and three nested ones
// What all host functions of one VM together may copy out of the script.
inline constexpr size_t kMaxCrossBytes = size_t(256) << 20;

struct Frame {
  std::string Script;  // the name given to Compile; "<native>" for host code
  int Line = 0;
  int Column = 0;
};

struct Failure {
  enum class Kind { Syntax, Exception, Interrupted, Memory, Limit };
  Kind What = Kind::Exception;
  // Syntax: the compiler's message with its position; Exception: the text of
  // the thrown value (an error object reads "Name: message", a host error its
  // bare message); Interrupted: "cancelled"; Memory: "script memory limit of
  // N MB exceeded"; Limit: the VM could not be made or a crossing was too big.
  std::string Text;
  std::vector<Frame> Stack;  // innermost first; for exceptions only
};

template <class T>
using Outcome = std::expected<T, Failure>;

// The arguments of a host function call; valid only during the call.
class Args {
 public:
  virtual size_t Size() const = 0;
  virtual bool IsUndefined(size_t i) const = 0;  // true past the end too
  virtual bool IsString(size_t i) const = 0;
  // The argument as text, as String(x) gives it ("undefined" past the end).
  // A conversion that throws leaves the exception pending: return Rethrow().
  virtual std::optional<std::string> Text(size_t i) const = 0;
  // The argument as compact JSON as JSON.stringify gives it; none for
  // undefined and for what stringify gives undefined (a function). Fails with
  // Pending when stringify throws or the VM's total is used up (the exception
  // stays pending), with TooLarge (nothing pending) when the text passes
  // `limit` bytes, unless `cut` is set: then the text stops just past `limit`.
  enum class JSONError { Pending, TooLarge };
  virtual std::expected<std::optional<std::string>, JSONError> JSON(size_t i, size_t limit,
                                                                    bool cut = false) const = 0;
  // Takes the pending exception away and gives its text.
  virtual std::string TakeError() const = 0;

 protected:
  Args() = default;
  ~Args() = default;
};

class Reply;
using Native = std::function<Reply(Args&)>;
struct Method {
  std::string Name;
  Native Fn;
};

// What a host function gives back to the script.
class Reply {
 public:
  static Reply Undefined();
  static Reply String(std::string utf8);
  // A value parsed from JSON text (an invalid text gives undefined).
  static Reply JSON(std::string text);
  // A JSON object (its text) with host methods added to it.
  static Reply Object(std::string json, std::vector<Method> methods);
  // Throws a plain Error whose message and string form are `message`.
  static Reply Throw(std::string message);
  // Leaves the exception that Args set pending.
  static Reply Rethrow();
  // The call's argument `i` itself (undefined past the end).
  static Reply Argument(size_t i);

  enum class Kind { Undefined, String, JSON, Object, Throw, Rethrow, Argument };
  Kind What = Kind::Undefined;
  std::string Text;
  std::vector<Method> Methods;
  size_t Index = 0;
};

// Writes one value straight into the script's heap: what its JSON text would
// parse to, without the text, so that a large argument crosses in a third of
// the time. Calls come in JSON order, a Key before each member's value. Text
// is UTF-8; invalid bytes read as U+FFFD.
class ValueWriter {
 public:
  virtual void Null() = 0;
  virtual void Bool(bool b) = 0;
  virtual void Number(double d) = 0;
  virtual void String(std::string_view utf8) = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void BeginObject() = 0;
  virtual void Key(std::string_view utf8) = 0;
  virtual void EndObject() = 0;

 protected:
  ~ValueWriter() = default;
};

// An argument of Call: written by `Write` when it is set and succeeds (true),
// else parsed from `JSON`.
struct Arg {
  std::string JSON;
  std::function<bool(ValueWriter&)> Write;
};

// A compiled function, valid for the life of its VM.
struct Function {
  uint32_t Index = 0;
};

struct Options {
  size_t HeapCap = kDefaultHeapCap;  // 0: the default
};

// The interpreter is a module of its own (js/engine.h), loaded by the first
// New(); VM and Args are its interfaces.
class VM {
 public:
  // Fails (Limit) when kMaxNesting VMs are already active on this thread or
  // the interpreter cannot start (or its module cannot be loaded).
  static Outcome<std::unique_ptr<VM>> New(Options o = {});
  virtual ~VM() = default;
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  // Compiles `code` as a script named `name` (lines counted from 1 on the
  // first line) and evaluates it; its value must be a function.
  virtual Outcome<Function> Compile(std::string_view name, std::string_view code) = 0;
  // Only compiles: a syntax check that runs none of the code.
  virtual Outcome<void> Check(std::string_view name, std::string_view code) = 0;
  // Calls `f` with `this` undefined and each argument parsed from its JSON
  // text. The result as JSON text, none for undefined, null or a function;
  // a result longer than `limit` bytes fails (Limit).
  virtual Outcome<std::optional<std::string>> Call(Function f, std::span<const std::string> jsonArgs,
                                                   size_t limit) = 0;
  virtual Outcome<std::optional<std::string>> Call(Function f, std::span<const Arg> args, size_t limit) = 0;

  // Global host objects and functions; their natives live as long as the VM.
  virtual void DefineObject(std::string_view name, std::vector<Method> methods) = 0;
  virtual void DefineFunction(std::string_view name, Native fn) = 0;

  // Ends the running call, and every later one, with "cancelled". Any thread.
  virtual void Interrupt() = 0;

  // Bytes the host functions have copied out of the script so far.
  virtual size_t Crossed() const = 0;

  struct Impl;  // the engine's state of one VM

 protected:
  VM() = default;
};

// The text of a memory failure for a cap of `capBytes`.
std::string MemoryText(size_t capBytes);

}  // namespace kr::js
