// Fuzz body: parse and render arbitrary templates (built with GCC; see
// tests/support/fuzz_shim.c for why). The input holds up
// to four templates separated by NUL bytes: the first is rendered, the others
// are the loader's files "a", "b" and "c".
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "tmpl/tmpl.h"

namespace {

// Names resolve the same way from whichever template asks, as Abs drops the base name. A name
// outside the map gives an error value, so a failed include stays an ordinary outcome.
class FuzzLoader : public kr::tmpl::Loader {
 public:
  std::map<std::string, std::string, std::less<>> files;
  std::string Abs(std::string_view, std::string_view name) override { return std::string(name); }
  kr::Result<std::string> Get(std::string_view name) override {
    auto it = files.find(name);
    if (it == files.end()) return kr::Fail(kr::Error::Plain("missing"));
    return it->second;
  }
};

// Built on the first call and then shared by later inputs; it is const, so one input cannot change
// the variables the next one sees.
const kr::tmpl::Map& vars() {
  using kr::tmpl::Value;
  static const kr::tmpl::Map m = [] {
    kr::tmpl::List items;
    for (int i = 0; i < 5; ++i)
      items.push_back(Value(kr::tmpl::Map{{"title", Value("t<" + std::to_string(i) + ">")}, {"n", Value(i)},
                                          {"price", Value(kr::tmpl::Decimal{1999 + i, 2})}}));
    return kr::tmpl::Map{
        {"items", Value(items)},
        {"s", Value("Hello \"world\" & <friends> äöü\n\nline")},
        {"safe", Value::Safe("<b>ok</b>")},
        {"n", Value(42)},
        {"f", Value(-3.14159)},
        {"t", Value(kr::tmpl::Time{1700000000, 5, -18000})},
        {"nil", Value()},
        {"fn", Value(kr::tmpl::Func([](std::span<const Value> a) -> kr::Result<Value> {
           if (a.empty()) return kr::Fail(kr::Error::Plain("no args"));
           return a[0];
         }))}};
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string parts[4];
  for (int i = 0; i < 4; ++i) {
    // The fourth part takes the whole rest, further NUL bytes included. "x\0y" gives parts[0] =
    // "x" and parts[1] = "y", and the other two stay empty.
    size_t z = i < 3 ? in.find('\0') : std::string_view::npos;
    parts[i] = std::string(in.substr(0, z));
    // Must come before remove_prefix: npos + 1 wraps to 0, so the same text would be copied into
    // the next part again.
    if (z == std::string_view::npos) break;
    in.remove_prefix(z + 1);
  }
  auto loader = std::make_shared<FuzzLoader>();
  // The three names exist even when their part is empty, so including "b" then loads an empty
  // text.
  loader->files = {{"a", parts[1]}, {"b", parts[2]}, {"c", parts[3]}};
  kr::tmpl::Options opt;
  opt.Limits.MaxDepth = 48;
  opt.Limits.MaxLoads = 200;
  opt.Limits.MaxOutput = 1u << 20;
  opt.Limits.MaxSteps = 200000;
  opt.Limits.MaxWidth = 2000;
  opt.Limits.MaxCount = 500;
  opt.Limits.MaxValue = 1u << 20;
  // A constant time keeps a run repeatable from its input alone.
  opt.Clock = [] { return kr::tmpl::Time{1709989507, 0, 3600}; };
  auto set = kr::tmpl::Set::New("fuzz", loader, opt);
  set->BanTag("ssi");
  auto t = set->FromString(parts[0]);
  if (t) (void)(*t)->Execute(vars());
  return 0;
}
