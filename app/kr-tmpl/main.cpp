// kr-tmpl: renders a template file with a JSON context to standard output.
// For debugging templates and for differential tests against other engines.
//
//   kr-tmpl [-dir DIR] TEMPLATE [CONTEXT.json]
//
// Includes, extends and imports are read from DIR (default: the template's
// directory); names that would leave DIR are refused.
#include <boost/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "json_value.h"
#include "tmpl/tmpl.h"

namespace {


// Reads a template and an optional JSON object, renders one with the other and writes the result
// to standard output. main parses the arguments, loads both files, then hands the source to a
// template set whose DirLoader fetches further templates by name. The loader checks each name with
// staysInside before it touches the disk. Bad usage exits with 2, a failed read, parse or render
// with 1, and messages go to standard error.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // An empty file gives an empty string, so nullopt is kept for files that could not be opened.
  s << in.rdbuf();
  return s.str();
}

// Template names resolve below one directory only.
bool staysInside(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    std::string_view part = name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // Whole path parts are compared: "a/../b" is refused, while "a..b" passes.
    if (part == "..") return false;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // A NUL would end the path early at the system call, so the file opened would differ from the
  // name checked.
  return name.find('\0') == std::string_view::npos;
}

class DirLoader : public kr::tmpl::Loader {
 public:
  explicit DirLoader(std::string dir) : dir_(std::move(dir)) {}
  // The first argument is ignored, so a name means the same file whichever template mentions it.
  std::string Abs(std::string_view, std::string_view name) override { return std::string(name); }
  kr::Result<std::string> Get(std::string_view name) override {
    if (!staysInside(name)) return kr::Fail(kr::Error::Plain("template names must stay inside the template directory"));
    auto text = readFile(dir_ + "/" + std::string(name));
    if (!text) return kr::Fail(kr::Error::Plain("cannot read " + std::string(name)));
    return *text;
  }

 private:
  std::string dir_;
};

int usage() {
  std::cerr << "usage: kr-tmpl [-dir DIR] TEMPLATE [CONTEXT.json]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, tplPath, ctxPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-dir" || a == "--dir") {
      if (++i >= argc) return usage();
      dir = argv[i];
    } else if (a.rfind("-dir=", 0) == 0) {
      dir = a.substr(5);
    } else if (a == "-h" || a == "-help" || a == "--help") {
      return usage();
    } else if (tplPath.empty()) {
      tplPath = a;
    } else if (ctxPath.empty()) {
      ctxPath = a;
    } else {
      return usage();
    }
  }
  if (tplPath.empty()) return usage();
  if (dir.empty()) {
    size_t slash = tplPath.rfind('/');
    // "page.html" gives ".", "t/page.html" gives "t". "/page.html" gives an empty string, which
    // still works because the loader adds "/" before the name.
    dir = slash == std::string::npos ? "." : tplPath.substr(0, slash);
  }
  auto src = readFile(tplPath);
  if (!src) {
    std::cerr << "kr-tmpl: cannot read " << tplPath << "\n";
    return 1;
  }
  kr::tmpl::Map vars;
  if (!ctxPath.empty()) {
    auto text = readFile(ctxPath);
    if (!text) {
      std::cerr << "kr-tmpl: cannot read " << ctxPath << "\n";
      return 1;
    }
    boost::system::error_code ec;
    auto j = boost::json::parse(*text, ec);
    // With the error code overload, malformed JSON is reported here instead of thrown. The object
    // check also guarantees that AsMap below has a map to give.
    if (ec || !j.is_object()) {
      std::cerr << "kr-tmpl: " << ctxPath << ": the context must be a JSON object\n";
      return 1;
    }
    auto v = kr::tmpl::FromJSON(j);
    vars = *v.AsMap();
  }
  std::string name = tplPath.substr(tplPath.rfind('/') == std::string::npos ? 0 : tplPath.rfind('/') + 1);
  auto set = kr::tmpl::Set::New(name, std::make_shared<DirLoader>(dir));
  // Set before FromString, so the ban is in place when the source is parsed.
  set->BanTag("ssi");
  auto t = set->FromString(*src, name);
  if (!t) {
    std::cerr << t.error().Message() << "\n";
    return 1;
  }
  auto out = (*t)->Execute(vars);
  if (!out) {
    std::cerr << out.error().Message() << "\n";
    return 1;
  }
  // Written by length, since the output may hold NUL bytes, and without an added newline.
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}
