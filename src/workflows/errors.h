// Errors of the workflow engine: coded errors and the two retry marks.
//
// The engine's `Error` is the system's coded kr::Error ({Code, Msg, Params}),
// so the API layer's As() finds it through any wrapping and answers
// {error, code, params}. NewError builds one from name/value pairs.
//
// A node's failure may carry a mark: Retryable (trying again later may
// succeed) or Permanent (trying again is pointless; a permanent mark wins over
// a retryable one anywhere in the chain). Marks are transparent: the marked
// error reads exactly as the one it wraps, has no code of its own, and
// Cause() gives the wrapped error back.
//
// Thread-safety: pure values and functions.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "apierr/error.h"

namespace kr::workflows {

using Error = kr::Error;

// One element of a name/value pair list: a text, a number, a flag or a JSON
// value. Only text elements can name a param.
class ParamArg {
 public:
  ParamArg(const char* s) : text_(true), raw_(kr::ParamText(s)), name_(s) {}
  ParamArg(std::string_view s) : text_(true), raw_(kr::ParamText(s)), name_(s) {}
  ParamArg(const std::string& s) : ParamArg(std::string_view(s)) {}
  ParamArg(bool b) : raw_(b ? "true" : "false") {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  ParamArg(T v) : raw_(std::to_string(v)) {}
  ParamArg(double v);
  ParamArg(const boost::json::value& v);

  bool IsText() const { return text_; }
  const std::string& Name() const { return name_; }  // the text itself
  const std::string& Raw() const { return raw_; }    // the value as JSON

 private:
  bool text_ = false;
  std::string raw_;
  std::string name_;
};

// A coded error from `pairs` (name, value, name, value, ...): a pair whose
// name is not a text is skipped, a trailing name without value is ignored.
Error NewErrorFrom(std::string code, std::string msg, std::span<const ParamArg> pairs);

template <class... A>
Error NewError(std::string code, std::string msg, const A&... pairs) {
  if constexpr (sizeof...(A) == 0) {
    return NewErrorFrom(std::move(code), std::move(msg), {});
  } else {
    const ParamArg args[] = {ParamArg(pairs)...};
    return NewErrorFrom(std::move(code), std::move(msg), args);
  }
}

Error Retryable(const Error& e);
Error Permanent(const Error& e);
// A permanent mark anywhere in the chain.
bool IsPermanent(const Error& e);
// A retryable mark anywhere in the chain and no permanent one.
bool IsRetryable(const Error& e);

}  // namespace kr::workflows
