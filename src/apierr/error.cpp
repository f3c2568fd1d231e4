#include "apierr/error.h"

#include "apierr/text.h"

namespace kr {

struct Error::Data {
  std::string code;
  std::string msg;
  Params params;
  bool coded = false;
  const void* mark = nullptr;
  std::shared_ptr<const Data> cause;
};

std::string ParamText(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

std::string ParamInt(long long v) { return std::to_string(v); }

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
    if (p == target.d_.get()) return true;
  }
  return false;
}

std::optional<Error> Error::As() const {
  for (auto p = d_; p; p = p->cause) {
    if (p->coded) return Error(p);
  }
  return std::nullopt;
}

bool Error::HasMark(const void* tag) const {
  for (const Data* p = d_.get(); p; p = p->cause.get()) {
    if (p->mark == tag && tag) return true;
  }
  return false;
}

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
