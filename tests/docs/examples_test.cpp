// The worked examples of the English user manual and REST reference, run in
// order against the program started on a fresh data directory.
//
// What the Markdown marks (the fence info string):
//   ```http run      a request: "METHOD /path", header lines, a blank line,
//                    the body. The next fence (```http) is its answer:
//                    "HTTP/1.1 STATUS", the headers shown, a blank line and
//                    the body shown. A multipart body is written with plain
//                    line ends and sent with CRLF.
//   ```django run    a template; the next fence (```html) is its output.
//                    The template becomes the `html` of a page and that
//                    page's public address is fetched: `page=ID` names the
//                    page (else the value of $PAGE), `path=/x` the address
//                    asked for (else the page's own), `host=` its Host.
//   ```http run wait a request repeated until its answer is the shown one
//                    (background work such as the search index), at most
//                    a minute.
//   ```… skip        an example that needs an outside service: counted,
//                    never run.
// An MCP tool call written inline in the text (`{"name": …, "arguments": …}`)
// is sent as it stands and must pass the tool's input schema.
// $NAME in a request or a template is the value bound by an earlier answer; in a shown
// answer it matches one value (a JSON scalar, or a run of characters up to
// a space, ; , " & < > or the character that follows it in the answer) and
// binds it. "…" matches anything.
// A shown JSON body is compared key by key: every shown key must be there
// with an equal value (objects may have more keys; arrays have as many
// elements unless the last shown one is "…"); a shown number of 10^9 or
// more is a time and only has to be a number. Any other shown body must
// occur in the answer line by line, in order.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <sstream>

#include "docs/docs.h"
#include "program.h"
#include "support/manuals.h"
#include "support/offline_geo.h"
#include "support/temp_dir.h"

namespace kr::docs {
namespace {

namespace json = boost::json;

struct Fence {
  std::vector<std::string> Info;  // the info string's words
  std::string Body;
  int Line = 0;
  bool has(std::string_view w) const {
    for (const auto& i : Info)
      if (i == w) return true;
    return false;
  }
  std::string attr(std::string_view key) const {
    for (const auto& i : Info)
      if (i.size() > key.size() && i.starts_with(key) && i[key.size()] == '=') return i.substr(key.size() + 1);
    return "";
  }
};

std::vector<Fence> fences(std::string_view md) {
  std::vector<Fence> out;
  std::istringstream in{std::string(md)};
  std::string line, marker;
  int n = 0;
  Fence cur;
  while (std::getline(in, line)) {
    ++n;
    std::string_view t = line;
    t.remove_prefix(std::min(t.find_first_not_of(' '), t.size()));
    if (marker.empty()) {
      if (!t.starts_with("```") && !t.starts_with("~~~")) continue;
      marker = std::string(t.substr(0, t.find_first_not_of(t[0])));
      cur = Fence{};
      cur.Line = n;
      std::istringstream words{std::string(t.substr(marker.size()))};
      for (std::string w; words >> w;) cur.Info.push_back(w);
      continue;
    }
    if (t.starts_with(marker) && t.find_first_not_of(marker[0]) == std::string_view::npos) {
      marker.clear();
      out.push_back(std::move(cur));
      continue;
    }
    cur.Body += line + "\n";
  }
  return out;
}

bool varChar(char c, bool first) {
  return (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
}

using Vars = std::map<std::string, std::string>;

// `s` with every bound $NAME replaced; an unbound one is a failure.
std::string substitute(std::string_view s, const Vars& vars, std::string& missing) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size() || !varChar(s[i + 1], true)) {
      out += s[i];
      continue;
    }
    size_t e = i + 1;
    while (e < s.size() && varChar(s[e], false)) ++e;
    std::string name(s.substr(i + 1, e - i - 1));
    auto it = vars.find(name);
    if (it == vars.end()) missing = name;
    else out += it->second;
    i = e - 1;
  }
  return out;
}

// Matches `text` against the shown `pattern` ($NAME, "…"), binding names.
bool matchText(std::string_view pat, std::string_view text, Vars& vars, size_t* end = nullptr) {
  size_t p = 0, t = 0;
  while (p < pat.size()) {
    if (pat.substr(p).starts_with("…")) {
      std::string_view rest = pat.substr(p + 3);
      for (size_t k = text.size() + 1; k-- > t;) {  // the longest match first
        Vars tried = vars;
        size_t e = 0;
        if (matchText(rest, text.substr(k), tried, &e) && (end != nullptr || k + e == text.size())) {
          vars = tried;
          if (end) *end = k + e;
          return true;
        }
      }
      return false;
    }
    if (pat[p] == '$' && p + 1 < pat.size() && varChar(pat[p + 1], true)) {
      size_t e = p + 1;
      while (e < pat.size() && varChar(pat[e], false)) ++e;
      std::string name(pat.substr(p + 1, e - p - 1));
      if (auto it = vars.find(name); it != vars.end()) {  // bound: its value, literally
        if (text.substr(t, it->second.size()) != it->second) return false;
        p = e;
        t += it->second.size();
        continue;
      }
      // Unbound: up to a terminator or the pattern's next character.
      const char next = e < pat.size() && pat[e] != '$' && !pat.substr(e).starts_with("…") ? pat[e] : ' ';
      size_t te = t;
      while (te < text.size() && text[te] != next &&
             std::string_view(" \t\n;,\"&<>").find(text[te]) == std::string_view::npos)
        ++te;
      vars[name] = std::string(text.substr(t, te - t));
      p = e;
      t = te;
      continue;
    }
    if (t >= text.size() || pat[p] != text[t]) return false;
    ++p;
    ++t;
  }
  if (end) *end = t;
  return end != nullptr || t == text.size();
}

// A shown JSON text with its bare $NAME placeholders quoted, so it parses.
std::string quotePlaceholders(std::string_view s) {
  std::string out;
  bool str = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (str) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) out += s[++i];
      else if (c == '"') str = false;
      continue;
    }
    if (c == '"') str = true;
    if (c == '$' && i + 1 < s.size() && varChar(s[i + 1], true)) {
      size_t e = i + 1;
      while (e < s.size() && varChar(s[e], false)) ++e;
      out += "\"" + std::string(s.substr(i, e - i)) + "\"";
      i = e - 1;
      continue;
    }
    out += c;
  }
  return out;
}

std::string scalarText(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::serialize(v);
}

// Compares the shown JSON value with the answer's; the first difference is
// described in `why` with its path.
bool matchJSON(const json::value& shown, const json::value& got, Vars& vars, const std::string& at,
               std::string& why) {
  if (shown.is_string()) {
    std::string_view s = shown.get_string();
    if (s.size() > 1 && s[0] == '$' && varChar(s[1], true) && s.find_first_not_of(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", 1) == std::string_view::npos) {
      if (got.is_object() || got.is_array()) return why = at + ": a placeholder for a scalar, got " + json::serialize(got), false;
      std::string value = scalarText(got);
      if (auto it = vars.find(std::string(s.substr(1))); it != vars.end() && it->second != value)
        return why = at + ": " + it->second + " bound before, now " + value, false;
      vars[std::string(s.substr(1))] = value;
      return true;
    }
    if (!got.is_string()) return why = at + ": want a string, got " + json::serialize(got), false;
    Vars tried = vars;
    if (!matchText(s, got.get_string(), tried)) return why = at + ": want " + json::serialize(shown) + ", got " + json::serialize(got), false;
    vars = tried;
    return true;
  }
  if (shown.is_object()) {
    if (!got.is_object()) return why = at + ": want an object, got " + json::serialize(got), false;
    for (const auto& kv : shown.get_object()) {
      const json::value* g = got.get_object().if_contains(kv.key());
      if (g == nullptr) return why = at + ": no key \"" + std::string(kv.key()) + "\" in " + json::serialize(got), false;
      if (!matchJSON(kv.value(), *g, vars, at + "." + std::string(kv.key()), why)) return false;
    }
    return true;
  }
  if (shown.is_array()) {
    if (!got.is_array()) return why = at + ": want a list, got " + json::serialize(got), false;
    const auto& s = shown.get_array();
    const auto& g = got.get_array();
    bool prefix = !s.empty() && s.back().is_string() && s.back().get_string() == "…";
    size_t n = prefix ? s.size() - 1 : s.size();
    if (prefix ? g.size() < n : g.size() != n)
      return why = at + ": want " + std::to_string(n) + (prefix ? " or more" : "") + " elements, got " + json::serialize(got), false;
    for (size_t i = 0; i < n; ++i)
      if (!matchJSON(s[i], g[i], vars, at + "[" + std::to_string(i) + "]", why)) return false;
    return true;
  }
  if (shown.is_number()) {
    if (!got.is_number()) return why = at + ": want a number, got " + json::serialize(got), false;
    if (shown.to_number<double>() >= 1e9) return true;  // a time
    if (shown.to_number<double>() != got.to_number<double>()) return why = at + ": want " + json::serialize(shown) + ", got " + json::serialize(got), false;
    return true;
  }
  if (shown != got) return why = at + ": want " + json::serialize(shown) + ", got " + json::serialize(got), false;
  return true;
}

std::string trimLines(std::string_view s) {
  size_t a = s.find_first_not_of(" \n\r\t"), b = s.find_last_not_of(" \n\r\t");
  return a == std::string_view::npos ? "" : std::string(s.substr(a, b - a + 1));
}

// Every non-blank shown line occurs in `got`, in order.
bool matchLines(std::string_view shown, std::string_view got, Vars& vars, std::string& why) {
  std::istringstream in{std::string(shown)};
  size_t from = 0;
  for (std::string line; std::getline(in, line);) {
    line = trimLines(line);
    if (line.empty()) continue;
    bool found = false;
    for (size_t k = got.find(line.substr(0, line.find_first_of("$…")), from); k != std::string_view::npos;
         k = got.find(line.substr(0, line.find_first_of("$…")), k + 1)) {
      Vars tried = vars;
      size_t end = 0;
      if (matchText(line, got.substr(k), tried, &end)) {
        vars = tried;
        from = k + end;
        found = true;
        break;
      }
    }
    if (!found) return why = "not in the answer (in order): " + line, false;
  }
  return true;
}

struct Reply {
  long Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

Reply send(int port, const std::string& method, const std::string& target,
           const std::vector<std::string>& headers, const std::string& body) {
  Reply r;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<Reply*>(ud)->Body.append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    std::string line(p, s * n);
    size_t colon = line.find(':');
    if (colon != std::string::npos)
      static_cast<Reply*>(ud)->Headers.emplace_back(lower(line.substr(0, colon)), trimLines(line.substr(colon + 1)));
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.Status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

// The head of an HTTP text (request or answer) and its body.
struct Message {
  std::string First;
  std::vector<std::string> Headers;
  std::string Body;
};

Message split(std::string_view text) {
  Message m;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, m.First);
  while (std::getline(in, line) && !trimLines(line).empty()) m.Headers.push_back(line);
  std::stringstream rest;
  rest << in.rdbuf();
  m.Body = rest.str();
  while (!m.Body.empty() && m.Body.back() == '\n') m.Body.pop_back();
  return m;
}

// A template without a document of its own is wrapped into one: its output
// is what the <body> element holds, unless the shown output is a document.
std::string bodyOf(const std::string& doc, std::string_view shown) {
  if (!doc.starts_with("<!doctype html>") || shown.starts_with("<!doctype")) return doc;
  size_t open = doc.find("<body");
  size_t from = open == std::string::npos ? open : doc.find('>', open);
  size_t to = doc.rfind("</body>");
  if (from == std::string::npos || to == std::string::npos || to < from) return doc;
  return doc.substr(from + 1, to - from - 1);
}

std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class Runner {
 public:
  explicit Runner(int port) : port_(port) {}

  int ran = 0, skipped = 0, mcp = 0;

  // Runs the examples of one document; what they bind stays for the next.
  void Run(std::string file, std::string_view md) {
    file_ = std::move(file);
    auto fs = fences(md);
    for (size_t i = 0; i < fs.size(); ++i) {
      const Fence& f = fs[i];
      if (f.Info.empty() || (f.Info[0] != "http" && f.Info[0] != "django")) continue;
      if (f.has("skip")) {
        ++skipped;
        continue;
      }
      if (!f.has("run")) continue;
      SCOPED_TRACE(file_ + ":" + std::to_string(f.Line));
      ASSERT_TRUE(i + 1 < fs.size()) << "a runnable example without its answer";
      const Fence& want = fs[i + 1];
      ++ran;
      if (f.Info[0] == "http") {
        ASSERT_TRUE(!want.Info.empty() && want.Info[0] == "http" && want.Body.starts_with("HTTP/"))
            << "the fence after a request shows its answer (```http, HTTP/1.1 …)";
        exchange(f.Body, want.Body, f.has("wait"));
      } else {
        ASSERT_TRUE(!want.Info.empty() && want.Info[0] == "html") << "the fence after a template shows its output";
        render(f, want.Body);
      }
      ++i;
    }
  }

  // A tool call written inline (`{"name": "get_page", "arguments": {…}}`)
  // is sent to the MCP endpoint as it stands: its arguments must pass the
  // tool's input schema (whether the object it names exists is the tool's
  // answer, not the example's fault).
  void RunInlineToolCalls(std::string_view md) {
    for (const auto& l : test::Lines(md)) {
      if (l.Fenced) continue;
      for (size_t a = l.Text.find("`{\"name\": \""); a != std::string_view::npos;
           a = l.Text.find("`{\"name\": \"", a + 1)) {
        size_t b = l.Text.find('`', a + 1);
        if (b == std::string_view::npos) break;
        std::string span(l.Text.substr(a + 1, b - a - 1));
        if (span.find("\"arguments\"") == std::string::npos) continue;
        SCOPED_TRACE(file_ + ":" + std::to_string(l.Number) + ": " + span);
        boost::system::error_code ec;
        json::value call = json::parse(span, ec);
        ASSERT_FALSE(ec) << "an inline tool call is no JSON";
        ASSERT_TRUE(vars_.contains("TOKEN"));
        json::object rpc{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", call}};
        Reply got = send(port_, "POST", "/mcp",
                         {"Authorization: Bearer " + vars_["TOKEN"], "Content-Type: application/json"},
                         json::serialize(rpc));
        ++ran;
        ++mcp;
        ASSERT_EQ(got.Status, 200) << got.Body;
        json::value v = json::parse(got.Body, ec);
        ASSERT_FALSE(ec) << got.Body;
        const json::object& o = v.as_object();
        ASSERT_FALSE(o.contains("error")) << got.Body;
        EXPECT_EQ(got.Body.find("validating \\\"arguments\\\""), std::string::npos) << got.Body;
      }
    }
  }

 private:
  void exchange(std::string_view request, std::string_view answer, bool wait) {
    std::string missing;
    Message req = split(substitute(request, vars_, missing));
    ASSERT_TRUE(missing.empty()) << "$" << missing << " is not bound by an earlier example";
    std::istringstream first(req.First);
    std::string method, target;
    first >> method >> target;
    ASSERT_FALSE(target.empty()) << "no request line: " << req.First;
    if (target == "/mcp") ++mcp;
    // A multipart body is written with plain line ends; the wire has CRLF.
    for (const std::string& h : req.Headers)
      if (lower(h).starts_with("content-type: multipart/")) req.Body = crlf(req.Body + "\n");
    // A `wait` example repeats its request until the answer is the shown
    // one (work the server does in the background, such as the search
    // index), for at most a minute.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      Reply got = send(port_, method, target, req.Headers, req.Body);
      std::string why = mismatch(got, split(answer));
      if (why.empty()) return;
      if (!wait || std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << req.First << ": " << why;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // "" when the answer is the shown one (binding what it names), else why
  // not; nothing is bound from an answer that does not match.
  std::string mismatch(const Reply& got, const Message& want) {
    std::istringstream first(want.First);
    std::string proto;
    long status = 0;
    first >> proto >> status;
    if (got.Status != status)
      return "status " + std::to_string(got.Status) + ", shown " + std::to_string(status) + "\n" + got.Body.substr(0, 2000);
    Vars tried = vars_;
    for (const std::string& h : want.Headers) {
      size_t colon = h.find(':');
      if (colon == std::string::npos) return "a shown header without a colon: " + h;
      std::string name = lower(h.substr(0, colon)), value = trimLines(h.substr(colon + 1));
      bool ok = false;
      for (const auto& [k, v] : got.Headers) {
        Vars one = tried;
        if (k == name && matchText(value, v, one)) {
          tried = one;
          ok = true;
          break;
        }
      }
      if (!ok) return "no header " + h;
    }
    std::string shown = trimLines(want.Body), why;
    if (!shown.empty()) {
      boost::system::error_code ec;
      json::value s = json::parse(quotePlaceholders(shown), ec);
      if (!ec) {
        json::value g = json::parse(got.Body, ec);
        if (ec) return "the answer is no JSON: " + got.Body.substr(0, 500);
        if (!matchJSON(s, g, tried, "$", why)) return why;
      } else if (!matchLines(shown, got.Body, tried, why)) {
        return why + "\n" + got.Body.substr(0, 3000);
      }
    }
    vars_ = std::move(tried);
    return "";
  }

  void render(const Fence& f, std::string_view output) {
    std::string page = f.attr("page");
    if (page.empty() && vars_.contains("PAGE")) page = vars_["PAGE"];
    ASSERT_FALSE(page.empty()) << "no page to render on (page= or $PAGE)";
    ASSERT_TRUE(vars_.contains("TOKEN")) << "no $TOKEN bound before the first template";
    std::vector<std::string> auth{"Authorization: Bearer " + vars_["TOKEN"], "Content-Type: application/json"};
    std::string missing;
    json::object body{{"html", substitute(f.Body, vars_, missing)}};
    ASSERT_TRUE(missing.empty()) << "$" << missing << " is not bound by an earlier example";
    Reply put = send(port_, "PUT", "/api/v1/pages/" + page, auth, json::serialize(body));
    ASSERT_EQ(put.Status, 200) << put.Body;
    std::string path = f.attr("path");
    if (path.empty()) path = std::string(json::parse(put.Body).at("path").as_string());
    std::vector<std::string> headers;
    if (std::string host = f.attr("host"); !host.empty()) headers.push_back("Host: " + host);
    Reply got = send(port_, "GET", path, headers, "");
    ASSERT_EQ(got.Status, 200) << path << "\n" << got.Body.substr(0, 2000);
    std::string want = trimLines(output);
    std::string have = trimLines(bodyOf(got.Body, want));
    Vars tried = vars_;
    EXPECT_TRUE(matchText(want, have, tried)) << "rendered " << path << ":\n" << have << "\nshown:\n" << want << "\n" << bound();
    vars_ = tried;
  }

  // The bound values, for a failure's message.
  std::string bound() const {
    std::string out = "bound:";
    for (const auto& [k, v] : vars_) out += " $" + k + "=" + v.substr(0, 60);
    return out;
  }

  int port_;
  std::string file_;
  Vars vars_;
};

// One program for both documents, in order: the reference's examples build
// on what the user manual's made.
TEST(DocsExamples, RunAgainstTheProgram) {
  // The shown dates are in UTC.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  test::TempDir dir;
  int ran = 0, skipped = 0, mcp = 0;
  std::latch stop(1);
  app::RunHooks hooks;
  hooks.ServerOptions = test::OfflineGeo;
  hooks.Listening = [&](server::Server&, int port) {
    Runner r(port);
    for (std::string_view name : {"HANDBUCH.en.md", "API.en.md"}) {
      const int before = r.ran, skippedBefore = r.skipped;
      r.Run(std::string(name), test::ManualText(name));
      r.RunInlineToolCalls(test::ManualText(name));
      std::printf("%s: %d examples run, %d skipped\n", std::string(name).c_str(), r.ran - before,
                  r.skipped - skippedBefore);
    }
    ran = r.ran;
    skipped = r.skipped;
    mcp = r.mcp;
    stop.count_down();
  };
  hooks.WaitForStop = [&] { stop.wait(); };
  std::vector<std::string> args{"-data", dir.Path().string(), "-addr", "127.0.0.1:0", "-rate-limit", "0"};
  EXPECT_EQ(app::Run(args, hooks), 0);
  std::printf("manual examples: %d run, %d skipped\n", ran, skipped);
  std::printf("mcp examples: %d run\n", mcp);
  EXPECT_GT(ran, 0);
  EXPECT_GT(mcp, 0);
}

}  // namespace
}  // namespace kr::docs
