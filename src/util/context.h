// Context: cancellation, a deadline and request-scoped values, passed
// explicitly down a call chain (never through thread-locals).
//
// A Context is a cheap handle; copies share state. Cancel() and Done() may be
// called from any thread. Values are set when a child context is made and
// never change afterwards.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "apierr/error.h"

namespace kr {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  // A child that is cancelled when Cancel() is called on it or its parent ends.
  Context WithCancel() const;
  // A child that also ends at `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }
  // A child carrying `value` under `key` (keys are compared by address).
  Context WithValue(const void* key, std::any value) const;
  // A context with every value of this one but none of its cancellation or
  // deadline: for work that must outlive its caller yet act on its behalf
  // (a job the caller stopped waiting for).
  Context WithoutCancel() const;

  // Ends this context and every child made from it.
  void Cancel() const;
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once Done(), else nothing.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // The nearest value stored under `key`, or nullptr.
  const std::any* Value(const void* key) const;

  // Registers `fn` to run once when this context ends (at once if it has);
  // used by long-blocking operations to be woken.
  void OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

}  // namespace kr
