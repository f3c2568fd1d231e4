// The language rules that pages and collection entries share: a language
// code in its normal form, and the refusal of a second member in one
// language of a translation group.
//
// Pure and stateless; any thread. Refusals are rows of the shared layer's
// catalogue (api/errors.h): translation.langInvalid (400) and
// translation.langTaken (409).
#pragma once

#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr::api {

// A language code in its normal form; translation.langInvalid otherwise.
Result<std::string> cleanLang(std::string_view code);
// translation.langTaken: a translation group already has a member in `lang`.
Error langTaken(std::string_view lang);

}  // namespace kr::api
