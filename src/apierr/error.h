// Error: the coded error value that every failure of the system travels as.
//
// An Error is an immutable, cheaply copied handle. It carries a message, and
// when it is "coded" a stable machine-readable code and params for the
// placeholders of a translation. Errors wrap one another: a wrapper adds a
// prefix to the text and keeps the wrapped error as its cause, so that
// identity tests (Is) and the search for a code (As) look through the chain.
//
// Domain errors are singletons made once (for example the store catalogue);
// callers compare them with Is(), never by text.
//
// Every coded error is declared once, as an ErrorCode row of its module's
// catalogue (errors.h/.cpp): its code, its message and its Kind. A code
// has one row in the whole program (codes every module answers alike are in
// apierr/common.h). The kind decides the HTTP status (KindStatus); a row
// carries a status of its own only where the documents give one no kind
// has. api::errAnswer is the one place that turns an error into an answer.
//
// Thread-safety: Error values are immutable and may be shared freely. Rows
// register themselves while statics are made; Catalogue() is read after.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kr {

// The fixed set of kinds of failure; each maps to one HTTP status.
enum class Kind : unsigned char {
  Internal,         // 500
  NotFound,         // 404
  Invalid,          // 400
  Conflict,         // 409
  Unauthenticated,  // 401
  Forbidden,        // 403
  TooLarge,         // 413
  TooMany,          // 429
  Unavailable,      // 503
  Upstream,         // 502
  NotImplemented,   // 501
  Unprocessable,    // 422: well-formed, but refused as a whole (a template that fails, a report of row errors)
  MethodNotAllowed, // 405: a path that exists for other methods (a flow's input, a peer's route)
};
int KindStatus(Kind k);
std::string_view KindName(Kind k);

// One row of a module's error catalogue. Rows are namespace-scope constants
// in the module's errors.cpp; each registers itself, so that the table of
// every code (Catalogue) is complete in any program that links the module.
// A row outlives every Error made from it.
struct ErrorCode {
  ErrorCode(std::string_view module, std::string_view code, std::string_view message, Kind kind, int status = 0);
  ErrorCode(const ErrorCode&) = delete;
  ErrorCode& operator=(const ErrorCode&) = delete;

  std::string_view Module;   // "store", "content", ...
  std::string_view Code;     // "page.slugTaken"
  std::string_view Message;  // the default text
  Kind K;
  int Status;  // 0: the kind's; on an Internal row, 500 shows the row's body instead of "internal error"
  int HTTPStatus() const { return Status ? Status : KindStatus(K); }
};
// Every registered row, in registration order.
const std::vector<const ErrorCode*>& Catalogue();

// Params map a placeholder name to a raw JSON value (already encoded), so that
// this module needs no JSON library. Use ParamText/ParamInt to build values.
using Params = std::map<std::string, std::string, std::less<>>;

std::string ParamText(std::string_view s);  // JSON string literal, as AppendJSONString writes it
std::string ParamInt(long long v);          // JSON number

class Error {
 public:
  // A coded error of a catalogue row, with the row's text or a text of its
  // own (one that carries a value), and params.
  static Error Of(const ErrorCode& row, Params params = {});
  static Error Of(const ErrorCode& row, std::string msg, Params params = {});
  // A coded error without a catalogue row: only for codes that are data
  // (a peer's or a script's own code passed on), never for the system's own.
  static Error New(std::string code, std::string msg, Params params = {});
  // A plain error without a code.
  static Error Plain(std::string msg);
  // A plain error with the given text whose cause is `cause` (for identity
  // tests), used when the text is not a simple prefix of the cause's text.
  static Error WithCause(std::string msg, const Error& cause);

  // "prefix: <text>"; the result is uncoded and has this error as its cause.
  Error Wrap(std::string_view prefix) const;
  // A transparent mark around `cause`: the same text, no code of its own (As
  // finds the cause's), carrying `tag` for HasMark. Lets a module flag errors,
  // such as "worth retrying", without changing how they read.
  static Error Mark(const Error& cause, const void* tag);
  // `cause` answered as a failure of kind `k`, with its own text, code and
  // params: for an error another module made without a row of ours (a
  // script's compile error, a peer's message, a parser's complaint) where the
  // caller knows what kind of failure it is. Same text, unwrapping to
  // `cause`. Internal shows the text too: use it only where the text is fit
  // for the client.
  static Error Kinded(const Error& cause, Kind k);
  // `cause` answered with `body` (a JSON object) in place of the body its
  // code gives, with the status `cause` has: for refusals that carry more
  // than the error (a report, the references that still hold a file, the
  // errors of a file's rows). Same text, unwrapping to `cause`.
  static Error WithBody(const Error& cause, std::string body);

  // The error's full text, every wrapper's prefix included: what the log and
  // an answer's `error` field show.
  const std::string& Message() const;
  // This error's own code; empty when it is not coded.
  const std::string& Code() const;
  const Params& ParamsMap() const;
  bool Coded() const;
  // The next error in the wrap chain, if any.
  std::optional<Error> Cause() const;

  // Identity: whether `target` is this error or any error in its cause chain.
  bool Is(const Error& target) const;
  // Whether any error in the chain was made from `row`.
  bool Is(const ErrorCode& row) const;
  // The catalogue row of the first coded error in the chain; null when it
  // has none (or nothing is coded).
  const ErrorCode* Row() const;

  // The first coded error in the chain (this one included).
  std::optional<Error> As() const;

  // The kind of the outermost Kinded in the chain, if any.
  std::optional<Kind> GivenKind() const;

  // The body of the outermost WithBody in the chain; null when none.
  const std::string* OwnBody() const;

  // `cause` answered with these headers besides its own answer (a refusal
  // that also sets or clears a cookie). Same text, unwrapping to `cause`.
  using Headers = std::vector<std::pair<std::string, std::string>>;
  static Error WithHeaders(const Error& cause, Headers headers);
  // Every header of the chain's WithHeaders, innermost first.
  Headers OwnHeaders() const;

  // Whether a mark made with `tag` is anywhere in the chain.
  bool HasMark(const void* tag) const;

  friend bool SameError(const Error& a, const Error& b) { return a.d_ == b.d_; }

 private:
  struct Data;
  explicit Error(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

// The JSON error body of every API error answer: `error` always, `code` when
// a coded error is in the chain, `params` when that error has any.
struct ErrorBody {
  std::string error;
  std::optional<std::string> code;
  Params params;  // empty means absent
};
ErrorBody Body(const Error& e);

template <class T>
using Result = std::expected<T, Error>;

inline Result<void> Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace kr

// Propagation of a failed Result to the caller, whose own return type is any
// Result (or anything a std::unexpected<Error> converts to):
//
//   KR_TRY(store::SetSetting(st, key, value));          // Result<void> or Result<T>; a value is dropped
//   KR_ASSIGN_OR_RETURN(auto page, store::GetPage(st, id));   // declares `page` (or assigns an lvalue)
//   KR_ASSIGN_OR_RETURN(const auto& p, load());               // any declarator the value binds to
//
// The error travels unchanged (no wrap), so identity tests and the mapper see
// what the callee failed with. The expression is evaluated once. Use the
// plain form (`if (!x) return Fail(x.error().Wrap(...))`) where a failure is
// wrapped, logged or turned into another answer.
#define KR_TRY(expr)                                                             \
  do {                                                                           \
    if (auto kr_try_result_ = (expr); !kr_try_result_)                           \
      return ::kr::Fail(std::move(kr_try_result_).error());                      \
  } while (false)

#define KR_TRY_CONCAT_INNER_(a, b) a##b
#define KR_TRY_CONCAT_(a, b) KR_TRY_CONCAT_INNER_(a, b)
#define KR_ASSIGN_OR_RETURN(lhs, expr) KR_ASSIGN_OR_RETURN_IMPL_(KR_TRY_CONCAT_(kr_try_value_, __LINE__), lhs, expr)
#define KR_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                                \
  auto tmp = (expr);                                                             \
  if (!tmp) return ::kr::Fail(std::move(tmp).error());                           \
  lhs = std::move(*tmp)
