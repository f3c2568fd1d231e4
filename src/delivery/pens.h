// Code pens: the checks of a pen's outside resources, the assembly of its
// result document (import map, stylesheets, own CSS and script placed into
// the rendered template) and the read-only code page visitors see.
//
// Thread-safety: pure functions, except penScript, which runs the
// transformer program as a child process; all may be called from any thread.
// Failure: cleanPenResources gives the coded error of the first problem;
// penScript and AssemblePen fail with "JS line %d: %s" or "JS: %s".
#pragma once

#include <string>
#include <string_view>

#include "apierr/error.h"
#include "store/records_material.h"

namespace kr::delivery {

inline constexpr size_t kPenMaxURL = 2048;
inline constexpr size_t kPenMaxURLs = 20;     // per list: stylesheets, scripts
inline constexpr size_t kPenMaxImports = 50;  // import-map entries
inline constexpr size_t kPenMaxImportName = 200;

// An absolute http or https URL with a host, at most kPenMaxURL bytes.
bool penURLOK(std::string_view url);

// Checks and cleans the resources in place: values trimmed, empty rows
// dropped, "react" as import source stored empty. The first problem is a
// pen.* error (urlInvalid, tooManyURLs, importNameInvalid, importDuplicate,
// tooManyImports, langInvalid, jsxSourceInvalid) with its params.
Result<void> cleanPenResources(store::PenResources& res);

// The pen's own script as the browser gets it. JSX and TSX go through the
// transformer program (automatic runtime from `importSource`, "react" when
// empty; ES2022 module; no minifying or bundling) and are always modules;
// other code is unchanged and a module when it uses module syntax.
struct PenCode {
  std::string Code;
  bool Module = false;
};
Result<PenCode> penScript(std::string_view program, std::string_view code, std::string_view lang,
                          std::string_view importSource);

// `text` inserted right before the first (or last) occurrence of `marker`,
// matched without ASCII case; appended when the marker does not occur.
std::string insertBefore(std::string_view doc, std::string_view marker, std::string_view text, bool last);

// The rendered template `doc` with the pen's import map, stylesheet links
// and own CSS before </head> and its scripts before the last </body>.
Result<std::string> AssemblePen(std::string_view doc, const store::Pen& pen, std::string_view program);

// The visitor's code page: the result in a sandboxed frame beside the
// pen's HTML, CSS and JS tabs; every value five-character escaped.
std::string PenCodePage(const store::Pen& pen);

}  // namespace kr::delivery
