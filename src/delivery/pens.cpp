// Pen resources, the result document's assembly and the code page.
#include "delivery/pens.h"
#include "delivery/minify.h"
#include "delivery/errors.h"

#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <map>
#include <set>
#include <vector>

#include "render/renderer.h"
#include "delivery/front_door.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::delivery {

namespace {

Error penError(const ErrorCode& row, std::string msg, Params params = {}) {
  return Error::Of(row, std::move(msg), std::move(params));
}

// Error params hold JSON text, so a string goes in quoted and escaped, while numbers such as "max"
// go in as bare digits.
std::string jsonText(std::string_view s) {
  JSONWriter j;
  j.String(s);
  return j.Take();
}

Error urlInvalid(const std::string& url) {
  return penError(kPenURLInvalid, "invalid URL (http/https only): " + url, {{"url", jsonText(url)}});
}

// Refuses the characters that would break a name out of a quoted attribute or a tag, and any blank
// inside it; callers trim the ends first.
bool importNameOK(std::string_view name) {
  if (name.empty() || name.size() > kPenMaxImportName) return false;
  return name.find_first_of(" \t\n\"'<>") == std::string_view::npos;
}

// Matches a bare package name or a scoped one: "preact" and "@scope/pkg" pass, "pkg/sub" does not,
// because a slash may only follow a scope. Each part starts with a lowercase letter or digit.
const RE2& importSourcePattern() {
  static const RE2 re(R"(^(@[a-z0-9][\w.-]*/)?[a-z0-9][\w.-]*$)");
  return re;
}

}  // namespace

bool penURLOK(std::string_view url) {
  if (url.size() > kPenMaxURL) return false;
  // Takes only a full URL with a scheme: relative references fail, and so does a URL with a
  // #fragment, which the absolute-URI grammar leaves out.
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  const auto sch = u->scheme();
  // Schemes are case-insensitive, so "HTTPS" has to compare equal to "https".
  const std::string scheme = LowerASCII(std::string_view(sch.data(), sch.size()));
  return (scheme == "http" || scheme == "https") && !u->encoded_host().empty();
}

// Builds cleaned copies and assigns them to `res` only after every check has passed, so a failure
// leaves the caller's resources as they were.
Result<void> cleanPenResources(store::PenResources& res) {
  std::vector<std::string> css;
  for (const std::string& raw : res.CSS) {
    std::string u(TrimSpace(raw));
    if (u.empty()) continue;
    if (!penURLOK(u)) return Fail(urlInvalid(u));
    css.push_back(std::move(u));
  }
  std::vector<store::PenScript> js;
  for (const store::PenScript& s : res.JS) {
    std::string u(TrimSpace(s.URL));
    if (u.empty()) continue;
    if (!penURLOK(u)) return Fail(urlInvalid(u));
    js.push_back({std::move(u), s.Module});
  }
  // Counted after blank rows were dropped, so empty form lines do not use up the limit, which
  // applies to each list on its own.
  if (css.size() > kPenMaxURLs || js.size() > kPenMaxURLs) {
    return Fail(penError(kPenTooManyURLs, Format("at most {} URLs per list", kPenMaxURLs),
                         {{"max", std::to_string(kPenMaxURLs)}}));
  }
  std::vector<store::PenImport> imports;
  std::set<std::string, std::less<>> names;
  for (const store::PenImport& im : res.Imports) {
    std::string name(TrimSpace(im.Name));
    std::string u(TrimSpace(im.URL));
    // Only a wholly blank row is skipped. A URL without a name fails the name check, and a name
    // without a URL fails the URL check.
    if (name.empty() && u.empty()) continue;
    if (!importNameOK(name))
      return Fail(penError(kPenImportNameInvalid, "invalid import name: " + name, {{"name", jsonText(name)}}));
    // Names are compared after trimming, so "a" and " a " are duplicates.
    if (!names.insert(name).second)
      return Fail(penError(kPenImportDuplicate, "duplicate import name: " + name, {{"name", jsonText(name)}}));
    if (!penURLOK(u)) return Fail(urlInvalid(u));
    imports.push_back({std::move(name), std::move(u)});
  }
  if (imports.size() > kPenMaxImports) {
    return Fail(penError(kPenTooManyImports, Format("at most {} import map entries", kPenMaxImports),
                         {{"max", std::to_string(kPenMaxImports)}}));
  }
  if (!res.Lang.empty() && res.Lang != "js" && res.Lang != "jsx" && res.Lang != "tsx")
    return Fail(penError(kPenLangInvalid, "lang must be js, jsx or tsx"));
  std::string source(TrimSpace(res.JSXImportSource));
  // The default is stored as empty; penScript turns empty back into "react".
  if (source == "react") source.clear();
  // The value later becomes part of a command-line argument in penScript, so only a plain package
  // name gets through.
  if (!source.empty() && !RE2::FullMatch(source, importSourcePattern())) {
    return Fail(penError(kPenJSXSourceInvalid, "invalid JSX import source: " + source,
                         {{"source", jsonText(source)}}));
  }
  res.CSS = std::move(css);
  res.JS = std::move(js);
  res.Imports = std::move(imports);
  res.JSXImportSource = std::move(source);
  return Ok();
}

// Turns a pen's script into what the browser runs, and says whether its tag needs type="module".
// Errors come back under one code, with a message that starts with "JS".
Result<PenCode> penScript(std::string_view program, std::string_view code, std::string_view lang,
                          std::string_view importSource) {
  // Anything but jsx and tsx, the empty default included, is passed on unchanged without starting
  // the program; only here does the code itself decide whether it is a module.
  if (lang != "jsx" && lang != "tsx") return PenCode{std::string(code), render::IsModuleJS(code)};
  const std::string source = importSource.empty() ? "react" : std::string(importSource);
  auto out = RunMinifier(program,
                         {lang == "jsx" ? "--loader=jsx" : "--loader=tsx", "--jsx=automatic",
                          "--jsx-import-source=" + source, "--target=es2022", "--format=esm"},
                         code);
  // The output format is esm and the automatic JSX runtime adds imports, so the result must load
  // as a module.
  if (out) return PenCode{std::move(*out), true};
  const Error& e = out.error();
  if (e.Is(kMinifyMissing))
    return Fail(Error::Of(kPenScriptError, "JS: the JSX/TSX transformer is not available (" + e.Message() + ")"));
  auto line = e.ParamsMap().find("line");
  if (line != e.ParamsMap().end() && line->second != "0")
    return Fail(Error::Of(kPenScriptError, "JS " + e.Message()));
  return Fail(Error::Of(kPenScriptError, "JS: " + e.Message()));
}

// `last` picks the final occurrence of the marker instead of the first. Without a marker the text
// is appended, so a fragment lacking these tags still gets its styles and scripts.
std::string insertBefore(std::string_view doc, std::string_view marker, std::string_view text, bool last) {
  const size_t at = last ? RFindFoldASCII(doc, marker) : FindFoldASCII(doc, marker);
  std::string out(doc);
  if (at == std::string_view::npos) return out + std::string(text);
  out.insert(at, text);
  return out;
}

// Collects what belongs in the head and what belongs at the end of the body, then inserts each in
// one go. If the script cannot be transformed, the error is returned and no document is made.
Result<std::string> AssemblePen(std::string_view doc, const store::Pen& pen, std::string_view program) {
  const store::PenResources& res = pen.Resources;
  std::string head;
  if (!res.Imports.empty()) {
    // Sorting by name makes the output independent of the list's order; for a repeated name
    // emplace keeps the first.
    std::map<std::string, std::string> sorted;
    for (const store::PenImport& im : res.Imports) sorted.emplace(im.Name, im.URL);
    JSONWriter j;
    j.BeginObject().Key("imports").BeginObject();
    for (const auto& [name, url] : sorted) j.Key(name).String(url);
    j.EndObject().EndObject();
    // The import map goes in the head because a browser needs it before the modules that use its
    // names, which are placed at the end of the body.
    head += "<script type=\"importmap\">" + j.Take() + "</script>\n";
  }
  // External sheets come before the pen's own style element, so at equal specificity the pen's
  // rules win.
  for (const std::string& u : res.CSS) head += "<link rel=\"stylesheet\" href=\"" + HTMLEscaped(u) + "\">\n";
  if (!TrimSpace(pen.CSS).empty()) head += "<style>\n" + render::EscapeInline(pen.CSS, "style") + "\n</style>\n";

  std::string scripts;
  // Libraries precede the pen's script, so a classic inline script finds their globals already
  // defined.
  for (const store::PenScript& s : res.JS)
    scripts += std::string("<script") + (s.Module ? " type=\"module\"" : "") + " src=\"" + HTMLEscaped(s.URL) +
               "\"></script>\n";
  if (std::string_view js = TrimSpace(pen.JS); !js.empty()) {
    auto code = penScript(program, js, res.Lang, res.JSXImportSource);
    if (!code) return Fail(code.error());
    scripts += std::string("<script") + (code->Module ? " type=\"module\"" : "") + ">\n" +
               render::EscapeInline(code->Code, "script") + "\n</script>\n";
  }
  std::string out(doc);
  if (!head.empty()) out = insertBefore(out, "</head>", head, false);
  // The last </body> is used, since the same text may occur earlier, for instance inside a
  // script's string.
  if (!scripts.empty()) out = insertBefore(out, "</body>", scripts, true);
  return out;
}

namespace {

// Lists the external sheets as comments above the code shown by PenCodePage; AssemblePen does not
// use it. The blank line separating it from the code is added only if there is a list.
std::string penCSSHeader(const store::PenResources& res) {
  std::string h;
  for (const std::string& u : res.CSS) h += "/* @import: " + u + " */\n";
  if (!h.empty()) h += "\n";
  return h;
}

// The script counterpart: one line for each external script, marked "module" or "script", then one
// for each import map entry.
std::string penJSHeader(const store::PenResources& res) {
  std::string h;
  for (const store::PenScript& s : res.JS) h += std::string("// ") + (s.Module ? "module" : "script") + ": " + s.URL + "\n";
  for (const store::PenImport& im : res.Imports) h += "// import map: " + im.Name + " \xE2\x86\x92 " + im.URL + "\n";
  if (!h.empty()) h += "\n";
  return h;
}

// The tabs work without scripting: a hidden radio button shows the pre after its label, so the
// markup must keep the order input, label, pre. `order:1` moves the pre below the row of labels.
constexpr std::string_view kCodeStyle = R"(
:root{color-scheme:dark}
*{box-sizing:border-box}
body{margin:0;background:#16181d;color:#e4e6eb;font:14px/1.4 system-ui,sans-serif;display:flex;flex-direction:column;height:100vh}
header{display:flex;align-items:center;gap:.6em;padding:.5em 1em;background:#1f2229;border-bottom:1px solid #2c313a}
header h1{font-size:1em;margin:0}
.tag{font-size:.75em;padding:.1em .5em;border-radius:.3em;background:#3b4252}
main{flex:1;display:grid;grid-template-columns:3fr 2fr;min-height:0}
iframe{width:100%;height:100%;border:0;background:#fff}
.code{display:flex;flex-wrap:wrap;align-content:flex-start;overflow:auto;border-left:1px solid #2c313a}
.code input{display:none}
.code label{padding:.5em 1em;cursor:pointer;color:#9aa0aa}
.code input:checked+label{color:#fff;border-bottom:2px solid #6ea8fe}
.code pre{order:1;display:none;width:100%;margin:0;padding:1em;font:13px/1.5 ui-monospace,monospace;white-space:pre-wrap}
.code input:checked+label+pre{display:block}
.empty{font-style:italic;color:#9aa0aa}
@media (max-width:800px){main{grid-template-columns:1fr;grid-template-rows:60vh auto}.code{border-left:0}}
)";

}  // namespace

// Shows the sources as text and the running result in a frame. Titles and code go through
// HTMLEscaped, so the pen's markup is displayed here rather than interpreted.
std::string PenCodePage(const store::Pen& pen) {
  const std::string lang = pen.Resources.Lang.empty() ? "js" : pen.Resources.Lang;
  const std::pair<std::string, std::string> tabs[] = {
      {"HTML", pen.HTML},
      {"CSS", penCSSHeader(pen.Resources) + pen.CSS},
      {lang == "jsx" ? "JSX" : lang == "tsx" ? "TSX" : "JS", penJSHeader(pen.Resources) + pen.JS},
  };
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<meta name=\"robots\" content=\"" + HTMLEscaped("noindex, nofollow") + "\">\n";
  out += "<title>" + HTMLEscaped(pen.Title) + " \xC2\xB7 Pen</title>\n<style>" + std::string(kCodeStyle) + "</style>\n";
  out += "</head>\n<body>\n<header><h1>" + HTMLEscaped(pen.Title) + "</h1><span class=\"tag\">Pen</span></header>\n<main>\n";
  // The sandbox leaves out allow-same-origin, so the framed pen runs in an opaque origin of its
  // own. Adding it would give the pen's scripts the origin of this page.
  out += "<iframe title=\"Result\" src=\"" + HTMLEscaped("/cms-admin/pen/" + pen.UUID + "/result") +
         "\" sandbox=\"allow-scripts allow-forms allow-popups allow-modals allow-downloads\"></iframe>\n";
  out += "<div class=\"code\">\n";
  int i = 0;
  for (const auto& [name, code] : tabs) {
    const std::string id = "tab" + std::to_string(i);
    // The shared name makes the inputs one group, so checking one hides the others; the first
    // starts checked, or no code would show.
    out += "<input type=\"radio\" name=\"tab\" id=\"" + id + "\"" + (i == 0 ? " checked" : "") + "><label for=\"" + id +
           "\">" + HTMLEscaped(name) + "</label>";
    // Tests the header and code together, so a pen with external sheets but no CSS of its own
    // still lists them instead of showing as empty.
    if (code.empty()) {
      out += "<pre><span class=\"empty\">\xE2\x80\x93 empty \xE2\x80\x93</span></pre>\n";
    } else {
      out += "<pre><code>" + HTMLEscaped(code) + "</code></pre>\n";
    }
    ++i;
  }
  out += "</div>\n</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace kr::delivery
