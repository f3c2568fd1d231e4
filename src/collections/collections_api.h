// CollectionsAPI: the routes of collections and their entries, the schema
// document, REST data sources, the data endpoint and the Markdown preview.
// The CSV import and the new collection from a file write their plan in
// one transaction and announce one content change, with no entry events.
//
// Collection, entry and reorder writes each run as one apply transaction
// (api/apply.h): the definition checks, the singleton guard and the write
// they guard commit together, and the schema and content events (entry
// events first, through the applier's CollectionEvent hook) follow the
// commit. Data source writes run in one store transaction and announce
// nothing; they empty the fetcher's cache.
//
// Owned by Server; handlers are called from any request thread.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "api/apply.h"
#include "api/family.h"
#include "collections/schema.h"
#include "store/records_library.h"
#include "store/snapshot.h"

namespace kr::collections {

class CollectionsAPI : public api::Family {
 public:
  // Everything given must outlive the object.
  CollectionsAPI(api::Applier& apply, const render::Renderer& renderer, secrets::SecretKeeper& secrets)
      : apply_(apply), renderer_(renderer), secrets_(secrets) {}
  // Built from what every family may use.
  static std::unique_ptr<CollectionsAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<CollectionsAPI>> Routes();

  // The most entries one bulk create takes.
  static constexpr size_t kMaxBatch = 1000;

 private:
  void getSchema(http::ResponseWriter& w, http::Request& r);

  void listCollections(http::ResponseWriter& w, http::Request& r);
  void createCollection(http::ResponseWriter& w, http::Request& r);
  void getCollection(http::ResponseWriter& w, http::Request& r);
  void updateCollection(http::ResponseWriter& w, http::Request& r);
  void deleteCollection(http::ResponseWriter& w, http::Request& r);

  void listItems(http::ResponseWriter& w, http::Request& r);
  void createItem(http::ResponseWriter& w, http::Request& r);
  void reorderItems(http::ResponseWriter& w, http::Request& r);
  void getItem(http::ResponseWriter& w, http::Request& r);
  void updateItem(http::ResponseWriter& w, http::Request& r);
  void deleteItem(http::ResponseWriter& w, http::Request& r);
  void putSingleton(http::ResponseWriter& w, http::Request& r);

  void importItems(http::ResponseWriter& w, http::Request& r);
  void importCollection(http::ResponseWriter& w, http::Request& r);
  void exportItems(http::ResponseWriter& w, http::Request& r);

  void listSources(http::ResponseWriter& w, http::Request& r);
  void createSource(http::ResponseWriter& w, http::Request& r);
  void testSource(http::ResponseWriter& w, http::Request& r);
  void getSource(http::ResponseWriter& w, http::Request& r);
  void updateSource(http::ResponseWriter& w, http::Request& r);
  void deleteSource(http::ResponseWriter& w, http::Request& r);
  void renderMarkdown(http::ResponseWriter& w, http::Request& r);
  void getData(http::ResponseWriter& w, http::Request& r);

  // The collection of `{ref}` when the caller may read it (the CORS header
  // set for a public one); `publishedOnly` for anonymous callers. Otherwise
  // answered 404.
  std::optional<store::Collection> readableCollection(http::ResponseWriter& w, http::Request& r,
                                                      bool& publishedOnly);
  // One entry (object body) or many (array body) created in `c`.
  void createEntries(http::ResponseWriter& w, http::Request& r, const store::Collection& c);
  void createItems(http::ResponseWriter& w, http::Request& r, const store::Collection& c, const std::string& text);
  void updateEntry(http::ResponseWriter& w, http::Request& r, const store::Collection& c, int64_t id);

  store::Store& st() const { return apply_.store(); }

  api::Applier& apply_;
  const render::Renderer& renderer_;
  secrets::SecretKeeper& secrets_;
  // The schema document as of the store's last write.
  store::ReadSnapshot<SchemaDoc> schema_;
};

}  // namespace kr::collections
