/*
 * Finds embedded manual files by building a name from manual and language and searching the sorted
 * table from internal::embedded(). Source tries a chain of languages through read, and Available
 * probes the languages of Langs; both end in find, so they agree on which files exist.
 */
#include "docs/docs.h"

#include <algorithm>

#include "docs/internal/files.h"

namespace kr::docs {

namespace {

const File* find(std::string_view name) {
  auto files = Files();
  // The binary search needs the table sorted by Name; in an unsorted one, present files could seem
  // missing.
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const File& f, std::string_view n) { return f.Name < n; });
  return it != files.end() && it->Name == name ? &*it : nullptr;
}

Result<std::string_view> read(std::string_view manual, std::string_view lang) {
  std::string name = FileName(manual, lang);
  if (const File* f = find(name)) return f->Text;
  return Fail(Error::Plain("manual file " + name + " is not embedded"));
}

}  // namespace

std::span<const std::string_view> Langs() {
  static constexpr std::string_view langs[] = {"en", "de", "fr", "it", "es"};
  return langs;
}

std::span<const Manual> Manuals() {
  static constexpr Manual manuals[] = {{"HANDBUCH", "Handbuch"}, {"API", "REST-API"}};
  return manuals;
}

std::span<const File> Files() { return internal::embedded(); }

std::string FileName(std::string_view manual, std::string_view lang) {
  std::string name(manual);
  if (lang != "de") name.append(".").append(lang);
  return name + ".md";
}

std::vector<std::string> Available(std::string_view manual) {
  std::vector<std::string> out;
  for (std::string_view l : Langs())
    if (find(FileName(manual, l)) != nullptr) out.emplace_back(l);
  return out;
}

Result<Doc> Source(std::string_view manual, std::string_view lang) {
  // "fr" is tried as fr, en, de. An empty lang gives de, en, de, so German comes before English
  // there.
  const std::string_view candidates[] = {lang.empty() ? std::string_view("de") : lang, "en", "de"};
  for (std::string_view l : candidates) {
    if (auto text = read(manual, l)) return Doc{*text, std::string(l)};
  }
  auto german = read(manual, "de");
  if (german) return Doc{*german, "de"};
  return Fail(german.error());
}

}  // namespace kr::docs
