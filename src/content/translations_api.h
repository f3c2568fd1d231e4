// TranslationsAPI: the routes that show, link and unlink the language
// versions of a page or of a collection entry. The language rules they share
// with the page and collection writers are api/languages.h and, for a
// collection's language change, collections::CollectionLangErr.
//
// A translation group holds at most one member per language (pages count
// their effective language, entries their collection's language) and at
// least two members: the store dissolves a group left with one. A link's
// checks and its store write run in one apply transaction, so two links
// made at once cannot both pass the one-member-per-language check; the
// change events go out after the commit.
//
// Owned by Server; handlers are called from any request thread. The free
// functions are stateless and take the store they must use.
#pragma once

#include <memory>

#include <optional>
#include <string_view>
#include <utility>

#include "apierr/error.h"
#include "api/apply.h"
#include "api/family.h"
#include "store/records_library.h"
#include "store/store_fwd.h"

namespace kr::render {
class Renderer;
}

namespace kr::content {

// translation.noLang: an entry of a collection without a language cannot be
// linked.
Error noLang(const store::Collection& c);

class TranslationsAPI : public api::Family {
 public:
  // Both must outlive the object.
  TranslationsAPI(api::Applier& apply, const render::Renderer& renderer) : apply_(apply), renderer_(renderer) {}
  // Built from what every family may use.
  static std::unique_ptr<TranslationsAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<TranslationsAPI>> Routes();

 private:
  Result<http::Reply> getPageTranslations(http::Request& r);
  Result<http::Reply> linkPageTranslation(http::Request& r);
  Result<http::Reply> unlinkPageTranslation(http::Request& r);
  Result<http::Reply> getItemTranslations(http::Request& r);
  Result<http::Reply> linkItemTranslation(http::Request& r);
  Result<http::Reply> unlinkItemTranslation(http::Request& r);

  // The translation list of the page (entry) after the request's change.
  Result<http::Reply> pageTranslations(int64_t id);
  Result<http::Reply> itemTranslations(int64_t id);
  // The collection of the path and the path's entry in it (404 for either
  // unknown).
  Result<std::pair<store::Collection, store::Item>> itemForTranslations(http::Request& r);

  api::Applier& apply_;
  const render::Renderer& renderer_;
};

}  // namespace kr::content
