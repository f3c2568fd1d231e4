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
#include <span>
#include <string>

#include "api/apply.h"
#include "api/family.h"
#include "collections/schema.h"
#include "http/reply.h"
#include "store/records_library.h"
#include "store/snapshot.h"
#include "util/json_reader.h"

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
  // Keeps the writer: its 304 goes out without a body or Content-Type.
  void getSchema(http::ResponseWriter& w, http::Request& r);

  Result<http::Reply> listCollections(http::Request& r);
  Result<http::Reply> createCollection(http::Request& r);
  Result<http::Reply> getCollection(http::Request& r);
  Result<http::Reply> updateCollection(http::Request& r);
  Result<http::Reply> deleteCollection(http::Request& r);

  void listItems(http::ResponseWriter& w, http::Request& r);
  Result<http::Reply> createItem(http::Request& r);
  Result<http::Reply> reorderItems(http::Request& r);
  Result<http::Reply> getItem(http::Request& r);
  Result<http::Reply> updateItem(http::Request& r);
  Result<http::Reply> deleteItem(http::Request& r);
  Result<http::Reply> putSingleton(http::Request& r);

  Result<http::Reply> importItems(http::Request& r);
  Result<http::Reply> importCollection(http::Request& r);
  void exportItems(http::ResponseWriter& w, http::Request& r);  // streams the CSV file

  Result<http::Reply> listSources(http::Request& r);
  Result<http::Reply> createSource(http::Request& r);
  Result<http::Reply> testSource(http::Request& r);
  Result<http::Reply> getSource(http::Request& r);
  Result<http::Reply> updateSource(http::Request& r);
  Result<http::Reply> deleteSource(http::Request& r);
  Result<http::Reply> renderMarkdown(http::Request& r);
  Result<http::Reply> getData(http::Request& r);

  // One entry (object body) or many (array body) created in `c`.
  Result<http::Reply> createEntries(http::Request& r, const store::Collection& c);
  Result<http::Reply> createItems(http::Request& r, const store::Collection& c, JSONView list);
  Result<http::Reply> updateEntry(http::Request& r, const store::Collection& c, int64_t id);

  store::Store& st() const { return apply_.store(); }

  api::Applier& apply_;
  const render::Renderer& renderer_;
  secrets::SecretKeeper& secrets_;
  // The schema document as of the store's last write.
  store::ReadSnapshot<SchemaDoc> schema_;
};

}  // namespace kr::collections
