// The shared language rules of pages and entries.
#include "api/languages.h"
#include "api/errors.h"

#include "store/languages.h"
#include "util/strings.h"

namespace kr::api {

Result<std::string> cleanLang(std::string_view code) {
  store::LangTag t = store::NormalizeLang(code);
  if (t.valid) return t.tag;
  // The refusal carries the code as it was received, in the text and in the lang parameter; only a
  // valid code is returned in normal form.
  return Fail(Error::Of(kLangInvalid,
                         "invalid language code " + Quote(code) + " (BCP 47, e.g. de, en, de-at)",
                         {{"lang", ParamText(code)}}));
}

// Only builds the refusal; the caller has to find the existing member.
Error langTaken(std::string_view lang) {
  return Error::Of(kLangTaken, "the translation group already has a member in language " + Quote(lang),
                    {{"lang", ParamText(lang)}});
}

}  // namespace kr::api
