#include "workflows/errors.h"

#include "util/json_writer.h"
#include "workflows/values.h"

namespace kr::workflows {

namespace {
char retryTag = 'r';  // only the addresses matter
char permanentTag = 'p';
}  // namespace

ParamArg::ParamArg(double v) { AppendJSONDouble(raw_, v); }

ParamArg::ParamArg(const boost::json::value& v) : raw_(CompactJSON(v).value_or("null")) {
  if (v.is_string()) {
    text_ = true;
    name_ = std::string(v.get_string());
  }
}

Error NewErrorFrom(std::string code, std::string msg, std::span<const ParamArg> pairs) {
  Params params;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (!pairs[i].IsText()) continue;
    params.insert_or_assign(pairs[i].Name(), pairs[i + 1].Raw());
  }
  return Error::New(std::move(code), std::move(msg), std::move(params));
}

Error Retryable(const Error& e) { return Error::Mark(e, &retryTag); }
Error Permanent(const Error& e) { return Error::Mark(e, &permanentTag); }
bool IsPermanent(const Error& e) { return e.HasMark(&permanentTag); }
bool IsRetryable(const Error& e) { return !IsPermanent(e) && e.HasMark(&retryTag); }

}  // namespace kr::workflows
