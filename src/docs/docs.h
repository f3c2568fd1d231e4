// The program's own manuals: the user manual and the REST reference as
// Markdown, embedded at build time from docs/ (German is the base text and
// has no language in its file name: HANDBUCH.md, HANDBUCH.en.md, ...).
//
// Thread-safety: everything here reads constant tables; call from any thread.
// Source fails only when not even the German file is embedded.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"

namespace kr::docs {

struct Manual {
  std::string_view Name;   // "HANDBUCH"
  std::string_view Title;  // "Handbuch"
};

// One embedded file: its name under docs/ and its bytes.
struct File {
  std::string_view Name;
  std::string_view Text;
};

// The languages a manual may have, in the order they are offered.
std::span<const std::string_view> Langs();
// The manuals, in the order they are listed.
std::span<const Manual> Manuals();
// Every embedded file, sorted by name.
std::span<const File> Files();

// The file name of `manual` in `lang` ("HANDBUCH.md" for "de").
std::string FileName(std::string_view manual, std::string_view lang);
// The languages of Langs() in which `manual` exists.
std::vector<std::string> Available(std::string_view manual);

struct Doc {
  std::string_view Markdown;
  std::string Lang;  // the language actually used
};
// The text of `manual` in `lang` ("de" when empty), else in English, else in
// German; when none exists, the German file's error.
Result<Doc> Source(std::string_view manual, std::string_view lang);

}  // namespace kr::docs
