/*
 * Builds errors as chains of immutable nodes and answers questions about them by walking from the
 * outermost node to the innermost cause. Each factory fills one fresh node and then shares it as
 * const, so wrapping never changes the wrapped error and copies cost one reference count. Wrappers
 * copy the text of their cause but leave the code empty, so code, kind, body and headers are found
 * by searching the chain. Catalogue rows register themselves on construction, and nodes point back
 * to them.
 */
#include "apierr/error.h"

#include "apierr/text.h"

namespace kr {

// One node of the chain. `coded` and `row` are separate because New makes a coded node with no
// row. `mark`, `kind`, `body` and `headers` are each set by one kind of wrapper, so several of
// them combine by nesting.
struct Error::Data {
  std::string code;
  std::string msg;
  Params params;
  bool coded = false;
  const ErrorCode* row = nullptr;
  const void* mark = nullptr;
  std::optional<Kind> kind;  // set by Kinded
  std::optional<std::string> body;  // set by WithBody
  Headers headers;                  // set by WithHeaders
  std::shared_ptr<const Data> cause;
};

std::string ParamText(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

std::string ParamInt(long long v) { return std::to_string(v); }

namespace {
// A function-local static is created on first use, so rows constructed in other source files
// during static initialisation can register in whatever order those files run.
std::vector<const ErrorCode*>& registry() {
  static std::vector<const ErrorCode*> rows;
  return rows;
}
}  // namespace

int KindStatus(Kind k) {
  switch (k) {
    case Kind::NotFound: return 404;
    case Kind::Invalid: return 400;
    case Kind::Conflict: return 409;
    case Kind::Unauthenticated: return 401;
    case Kind::Forbidden: return 403;
    case Kind::TooLarge: return 413;
    case Kind::TooMany: return 429;
    case Kind::Unavailable: return 503;
    case Kind::Upstream: return 502;
    case Kind::NotImplemented: return 501;
    case Kind::Unprocessable: return 422;
    case Kind::MethodNotAllowed: return 405;
    // Internal leaves the switch for the 500 below, which also covers a value outside the enum.
    case Kind::Internal: break;
  }
  return 500;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::NotFound: return "NotFound";
    case Kind::Invalid: return "Invalid";
    case Kind::Conflict: return "Conflict";
    case Kind::Unauthenticated: return "Unauthenticated";
    case Kind::Forbidden: return "Forbidden";
    case Kind::TooLarge: return "TooLarge";
    case Kind::TooMany: return "TooMany";
    case Kind::Unavailable: return "Unavailable";
    case Kind::Upstream: return "Upstream";
    case Kind::NotImplemented: return "NotImplemented";
    case Kind::Unprocessable: return "Unprocessable";
    case Kind::MethodNotAllowed: return "MethodNotAllowed";
    case Kind::Internal: break;
  }
  return "Internal";
}

ErrorCode::ErrorCode(std::string_view module, std::string_view code, std::string_view message, Kind kind, int status)
    : Module(module), Code(code), Message(message), K(kind), Status(status) {
  // The address is kept, not a copy, so a row has to stay where it was constructed.
  registry().push_back(this);
}

const std::vector<const ErrorCode*>& Catalogue() { return registry(); }

Error Error::Of(const ErrorCode& row, Params params) { return Of(row, std::string(row.Message), std::move(params)); }

Error Error::Of(const ErrorCode& row, std::string msg, Params params) {
  auto d = std::make_shared<Data>();
  d->code = std::string(row.Code);
  d->msg = std::move(msg);
  d->params = std::move(params);
  d->coded = true;
  d->row = &row;
  return Error(std::move(d));
}

Error Error::New(std::string code, std::string msg, Params params) {
  auto d = std::make_shared<Data>();
  d->code = std::move(code);
  d->msg = std::move(msg);
  d->params = std::move(params);
  d->coded = true;
  return Error(std::move(d));
}

Error Error::Plain(std::string msg) {
  auto d = std::make_shared<Data>();
  d->msg = std::move(msg);
  return Error(std::move(d));
}

Error Error::WithCause(std::string msg, const Error& cause) {
  auto d = std::make_shared<Data>();
  d->msg = std::move(msg);
  d->cause = cause.d_;
  return Error(std::move(d));
}

// Wrapping "not found" with "load page" reads "load page: not found". The new node has no code,
// but As still finds the one of the cause.
Error Error::Wrap(std::string_view prefix) const {
  std::string msg(prefix);
  msg += ": ";
  msg += d_->msg;
  return WithCause(std::move(msg), *this);
}

Error Error::Mark(const Error& cause, const void* tag) {
  auto d = std::make_shared<Data>();
  d->msg = cause.d_->msg;
  d->mark = tag;
  d->cause = cause.d_;
  return Error(std::move(d));
}

Error Error::Kinded(const Error& cause, Kind k) {
  auto d = std::make_shared<Data>();
  d->msg = cause.d_->msg;
  d->kind = k;
  d->cause = cause.d_;
  return Error(std::move(d));
}

Error Error::WithBody(const Error& cause, std::string body) {
  auto d = std::make_shared<Data>();
  d->msg = cause.d_->msg;
  d->body = std::move(body);
  d->cause = cause.d_;
  return Error(std::move(d));
}

Error Error::WithHeaders(const Error& cause, Headers headers) {
  auto d = std::make_shared<Data>();
  d->msg = cause.d_->msg;
  d->headers = std::move(headers);
  d->cause = cause.d_;
  return Error(std::move(d));
}

// The walk meets the outermost headers first, so it is replayed backwards: inner A wrapped with
// outer B gives A, B. Repeated names are all kept.
Error::Headers Error::OwnHeaders() const {
  std::vector<const Data*> chain;
  for (const Data* p = d_.get(); p; p = p->cause.get())
    if (!p->headers.empty()) chain.push_back(p);
  Headers out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) out.insert(out.end(), (*it)->headers.begin(), (*it)->headers.end());
  return out;
}

const std::string* Error::OwnBody() const {
  for (const Data* p = d_.get(); p; p = p->cause.get()) {
    if (p->body) return &*p->body;
  }
  return nullptr;
}

// The outermost kind wins, so a later Kinded overrides one nearer the cause.
std::optional<Kind> Error::GivenKind() const {
  for (const Data* p = d_.get(); p; p = p->cause.get()) {
    if (p->kind) return p->kind;
  }
  return std::nullopt;
}

const std::string& Error::Message() const { return d_->msg; }
const std::string& Error::Code() const { return d_->code; }
const Params& Error::ParamsMap() const { return d_->params; }
bool Error::Coded() const { return d_->coded; }

std::optional<Error> Error::Cause() const {
  if (!d_->cause) return std::nullopt;
  return Error(d_->cause);
}

bool Error::Is(const Error& target) const {
  for (const Data* p = d_.get(); p; p = p->cause.get()) {
    // Compares nodes, not contents: copies of one Error match, while two errors made separately
    // from the same row do not. Use the row overload for those.
    if (p == target.d_.get()) return true;
  }
  return false;
}

bool Error::Is(const ErrorCode& row) const {
  for (const Data* p = d_.get(); p; p = p->cause.get()) {
    if (p->row == &row) return true;
  }
  return false;
}

// Stops at the first coded node even if its row is null, so an error from New hides any row deeper
// in the chain. Is(row) searches the whole chain instead.
const ErrorCode* Error::Row() const {
  for (const Data* p = d_.get(); p; p = p->cause.get()) {
    if (p->coded) return p->row;
  }
  return nullptr;
}

std::optional<Error> Error::As() const {
  // Walks with shared pointers, unlike the other searches, because the node found is handed out as
  // an Error that shares its ownership.
  for (auto p = d_; p; p = p->cause) {
    if (p->coded) return Error(p);
  }
  return std::nullopt;
}

bool Error::HasMark(const void* tag) const {
  for (const Data* p = d_.get(); p; p = p->cause.get()) {
    // Unmarked nodes hold a null mark, so without the check on `tag` a null tag would match them.
    if (p->mark == tag && tag) return true;
  }
  return false;
}

// The text comes from the outermost error, the code and params from the first coded one: "not
// found" wrapped with "save" gives error "save: not found" and still the code common.notFound.
ErrorBody Body(const Error& e) {
  ErrorBody b;
  b.error = e.Message();
  if (auto c = e.As()) {
    b.code = c->Code();
    b.params = c->ParamsMap();
  }
  return b;
}

}  // namespace kr
