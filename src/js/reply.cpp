// What both sides of the module boundary build: plain values, no interpreter.
#include "js/js.h"

namespace kr::js {

// Builds the tagged replies, where What tells which of Text, Methods and Index count, and the
// memory failure's text, whose cap is cut to whole MB: 67108864 >> 20 gives 64.
std::string MemoryText(size_t capBytes) {
  return "script memory limit of " + std::to_string(capBytes >> 20) + " MB exceeded";
}

namespace {
Reply withText(Reply::Kind k, std::string text) {
  Reply r;
  r.What = k;
  r.Text = std::move(text);
  return r;
}
}  // namespace

Reply Reply::Undefined() { return Reply{}; }
// Only the position is kept, with no range check here.
Reply Reply::Argument(size_t i) {
  Reply r;
  r.What = Kind::Argument;
  r.Index = i;
  return r;
}
Reply Reply::String(std::string utf8) { return withText(Kind::String, std::move(utf8)); }
Reply Reply::JSON(std::string text) { return withText(Kind::JSON, std::move(text)); }
Reply Reply::Object(std::string json, std::vector<Method> methods) {
  Reply r = withText(Kind::Object, std::move(json));
  r.Methods = std::move(methods);
  return r;
}
Reply Reply::Throw(std::string message) { return withText(Kind::Throw, std::move(message)); }
// Carries no text: the exception itself must still be pending, so a TakeError before this leaves
// nothing to rethrow.
Reply Reply::Rethrow() {
  Reply r;
  r.What = Kind::Rethrow;
  return r;
}

}  // namespace kr::js
