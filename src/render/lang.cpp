// Page languages and the display names of language codes.
#include <map>

#include "render/internal/render.h"
#include "store/languages.h"
#include "store/pages.h"
#include "util/strings.h"

namespace kr::render {

namespace {

// Each language is named in itself, so looking one up needs no display language. Keys must be
// written as NormalizeLang returns tags, or they are never found. Being a local static, the map is
// built on the first call and then shared read-only.
const std::map<std::string_view, std::string_view>& languageNames() {
  static const std::map<std::string_view, std::string_view> names{
      {"ar", "العربية"},  {"bg", "Български"},  {"ca", "Català"},    {"cs", "Čeština"},
      {"da", "Dansk"},    {"de", "Deutsch"},    {"el", "Ελληνικά"},  {"en", "English"},
      {"es", "Español"},  {"et", "Eesti"},      {"fa", "فارسی"},     {"fi", "Suomi"},
      {"fr", "Français"}, {"ga", "Gaeilge"},    {"he", "עברית"},     {"hi", "हिन्दी"},
      {"hr", "Hrvatski"}, {"hu", "Magyar"},     {"id", "Bahasa Indonesia"},
      {"is", "Íslenska"}, {"it", "Italiano"},   {"ja", "日本語"},    {"ko", "한국어"},
      {"lb", "Lëtzebuergesch"},                 {"lt", "Lietuvių"},  {"lv", "Latviešu"},
      {"mt", "Malti"},    {"nb", "Norsk bokmål"},                    {"nl", "Nederlands"},
      {"nn", "Norsk nynorsk"},                  {"no", "Norsk"},     {"pl", "Polski"},
      {"pt", "Português"}, {"ro", "Română"},    {"ru", "Русский"},   {"sk", "Slovenčina"},
      {"sl", "Slovenščina"}, {"sq", "Shqip"},   {"sr", "Српски"},    {"sv", "Svenska"},
      {"th", "ไทย"},      {"tr", "Türkçe"},     {"uk", "Українська"}, {"vi", "Tiếng Việt"},
      {"zh", "中文"},
  };
  return names;
}

}  // namespace

// Tries the whole tag, then the part before the first dash with the rest in brackets: a normalised
// tag "de-at" has no entry, "de" gives "Deutsch", and the result is "Deutsch (AT)". Whatever
// cannot be named comes back as the caller wrote it, not in normalised form.
std::string LanguageName(std::string_view code) {
  auto n = store::NormalizeLang(code);
  if (!n.valid || n.tag.empty()) return std::string(code);
  const auto& names = languageNames();
  if (auto it = names.find(n.tag); it != names.end()) return std::string(it->second);
  size_t dash = n.tag.find('-');
  if (dash == std::string::npos) return std::string(code);
  auto it = names.find(std::string_view(n.tag).substr(0, dash));
  if (it == names.end()) return std::string(code);
  return std::string(it->second) + " (" + UpperASCII(std::string_view(n.tag).substr(dash + 1)) + ")";
}

// The first language found wins: the effective one, the page's own, the root's, then the default.
std::string pageLang(const Renderer& r, const store::Page& p) {
  if (!p.EffectiveLang.empty()) return p.EffectiveLang;
  if (!p.Lang.empty()) return p.Lang;
  // Only a page without an ID that names a root costs a store read here. If the root cannot be
  // read or has no effective language, the default applies and no error is reported.
  if (p.ID == 0 && p.RootID != 0) {
    if (auto root = store::GetPageOutline(r.Store(), p.RootID); root && !root->EffectiveLang.empty()) {
      return root->EffectiveLang;
    }
  }
  return std::string(kDefaultLang);
}

}  // namespace kr::render
