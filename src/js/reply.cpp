// What both sides of the module boundary build: plain values, no interpreter.
#include "js/js.h"

namespace kr::js {

std::string MemoryText(size_t capBytes) {
  return "script memory limit of " + std::to_string(capBytes >> 20) + " MB exceeded";
}

Reply Reply::Undefined() { return Reply{}; }
Reply Reply::Argument(size_t i) {
  Reply r;
  r.What = Kind::Argument;
  r.Index = i;
  return r;
}
Reply Reply::String(std::string utf8) {
  Reply r;
  r.What = Kind::String;
  r.Text = std::move(utf8);
  return r;
}
Reply Reply::JSON(std::string text) {
  Reply r;
  r.What = Kind::JSON;
  r.Text = std::move(text);
  return r;
}
Reply Reply::Object(std::string json, std::vector<Method> methods) {
  Reply r;
  r.What = Kind::Object;
  r.Text = std::move(json);
  r.Methods = std::move(methods);
  return r;
}
Reply Reply::Throw(std::string message) {
  Reply r;
  r.What = Kind::Throw;
  r.Text = std::move(message);
  return r;
}
Reply Reply::Rethrow() {
  Reply r;
  r.What = Kind::Rethrow;
  return r;
}

}  // namespace kr::js
