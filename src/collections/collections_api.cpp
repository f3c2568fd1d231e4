// The collection, entry, schema, data source and data routes.
#include "collections/collections_api.h"
#include "collections/errors.h"

#include <boost/json/value.hpp>
#include <map>
#include <vector>

#include "api/body.h"
#include "api/errors.h"
#include "api/principal.h"
#include "api/reply_helpers.h"
#include "api/trash.h"
#include "collections/collection_ref.h"
#include "collections/collection_rules.h"
#include "collections/item_input.h"
#include "collections/items_apply.h"
#include "collections/schema.h"
#include "collections/sources.h"
#include "http/http.h"
#include "render/data.h"
#include "render/fetcher.h"
#include "render/markdown.h"
#include "render/renderer.h"
#include "store/collections.h"
#include "store/errors.h"
#include "store/languages.h"
#include "store/sources.h"
#include "util/json_exact.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/strings.h"

namespace kr::collections {

namespace json = boost::json;

// Takes from the shared context what the handlers use: the transaction runner for writes, the
// renderer for fetching and data, and the secrets for sealing source headers.
std::unique_ptr<CollectionsAPI> CollectionsAPI::New(api::FamilyContext& c) {
  return std::make_unique<CollectionsAPI>(c.Apply, c.Renderer, c.Secrets);
}

// The table is static, so the returned span stays valid after the call. The three routes with
// Public access each go through readableCollection, which decides what an anonymous caller may
// see; a new public route has to do the same. Most handlers return a reply, while getSchema and
// listItems write to the response themselves.
std::span<const api::Route<CollectionsAPI>> CollectionsAPI::Routes() {
  using R = api::Route<CollectionsAPI>;
  using A = CollectionsAPI;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/schema", api::Access::Read, "getSchema", &A::getSchema),
      R::guarded("GET", "/api/v1/collections", api::Access::Read, "listCollections", &A::listCollections),
      R::guarded("POST", "/api/v1/collections", api::Access::Write, "createCollection", &A::createCollection),
      R::guarded("GET", "/api/v1/collections/{ref}", api::Access::Public, "getCollection", &A::getCollection),
      R::guarded("PUT", "/api/v1/collections/{ref}", api::Access::Write, "updateCollection", &A::updateCollection),
      R::guarded("DELETE", "/api/v1/collections/{ref}", api::Access::Write, "deleteCollection", &A::deleteCollection),
      R::guarded("GET", "/api/v1/collections/{ref}/items", api::Access::Public, "listItems", &A::listItems),
      R::guarded("POST", "/api/v1/collections/{ref}/items", api::Access::Write, "createItem", &A::createItem),
      R::guarded("POST", "/api/v1/collections/{ref}/items/reorder", api::Access::Write, "reorderItems",
                 &A::reorderItems),
      R::guarded("POST", "/api/v1/collections/{ref}/import", api::Access::Write, "importItems", &A::importItems),
      R::guarded("POST", "/api/v1/collections/import", api::Access::Write, "importCollection",
                 &A::importCollection),
      R::guarded("GET", "/api/v1/collections/{ref}/export", api::Access::Read, "exportItems", &A::exportItems),
      R::guarded("GET", "/api/v1/collections/{ref}/items/{id}", api::Access::Public, "getItem", &A::getItem),
      R::guarded("PUT", "/api/v1/collections/{ref}/items/{id}", api::Access::Write, "updateItem", &A::updateItem),
      R::guarded("DELETE", "/api/v1/collections/{ref}/items/{id}", api::Access::Write, "deleteItem", &A::deleteItem),
      R::guarded("PUT", "/api/v1/collections/{ref}/item", api::Access::Write, "putSingleton", &A::putSingleton),
      R::guarded("GET", "/api/v1/sources", api::Access::Read, "listSources", &A::listSources),
      R::guarded("POST", "/api/v1/sources", api::Access::Write, "createSource", &A::createSource),
      R::guarded("POST", "/api/v1/sources/test", api::Access::Write, "testSource", &A::testSource),
      R::guarded("GET", "/api/v1/sources/{id}", api::Access::Read, "getSource", &A::getSource),
      R::guarded("PUT", "/api/v1/sources/{id}", api::Access::Write, "updateSource", &A::updateSource),
      R::guarded("DELETE", "/api/v1/sources/{id}", api::Access::Write, "deleteSource", &A::deleteSource),
      R::guarded("POST", "/api/v1/markdown", api::Access::Read, "renderMarkdown", &A::renderMarkdown),
      R::guarded("GET", "/api/v1/data/{slug}", api::Access::Read, "getData", &A::getData),
  };
  return table;
}

namespace {

// Used for the answers to get, create and update, with the same encoder as listCollections, so a
// collection has one JSON shape throughout.
http::Reply collectionReply(int status, const store::Collection& c) {
  JSONWriter j;
  store::Collection::Table().Encode(j, c);
  return http::Reply::JSON(status, j);
}

// The body decoded over `c`; the id, times and count are never taken from it.
Result<void> decodeCollection(const api::Body& body, store::Collection& c) {
  // A full copy taken before decoding, because the body may name the protected members too and
  // would overwrite them. Members the body may set stay as decoded.
  const store::Collection before = c;
  if (auto d = store::Collection::Table().DecodeObject(body.Root(), c, nullptr, ""); !d)
    return Fail(api::invalidJSON(d.error()));
  c.ID = before.ID;
  c.CreatedAt = before.CreatedAt;
  c.UpdatedAt = before.UpdatedAt;
  c.ItemCount = before.ItemCount;
  return Ok();
}

// The members are positional: the id comes third and the slug fifth. The change to "items" in
// reorderItems fills the fourth place instead.
api::Change collectionChange(std::string action, const store::Collection& c) {
  return api::Change{"collection", std::move(action), c.ID, {}, c.Slug, {}};
}

// "item %d: %w" of an element's refusal, its code and params kept.
Error elementErr(size_t i, const Error& e) {
  // An error without a catalogue row is returned as it is, so a store failure keeps its identity.
  // The index counts from zero: the third element is reported as "item 2".
  auto coded = e.As();
  if (!coded || coded->Row() == nullptr) return e;
  return Error::Of(*coded->Row(), "item " + std::to_string(i) + ": " + e.Message(), coded->ParamsMap());
}

// The ids of a reorder body: a JSON array of integers.
std::optional<std::vector<int64_t>> idList(const api::Body& body) {
  // One unsuitable element rejects the whole list. An empty array is valid and gives an empty
  // list, which callers must tell apart from nullopt.
  JSONView root = body.Root();
  if (root.kind() != JSONView::Kind::Array) return std::nullopt;
  std::vector<int64_t> ids;
  for (size_t i = 0; i < root.Size(); ++i) {
    JSONView v = root.Item(i);
    if (v.kind() != JSONView::Kind::Int && v.kind() != JSONView::Kind::Uint) return std::nullopt;
    // Tested before AsInt, since an unsigned value above the signed maximum has no int64_t
    // equivalent.
    if (v.kind() == JSONView::Kind::Uint && v.AsUint() > uint64_t(INT64_MAX)) return std::nullopt;
    ids.push_back(v.AsInt());
  }
  return ids;
}

// Takes the source by value, so masking changes only what is sent. Replies with a single source go
// through here; listSources masks its own list.
http::Reply sourceReply(int status, store::RemoteSource s) {
  maskSourceHeaders(s);
  return http::Reply::Value(status, s);
}

// The collection of `{ref}` as the caller may read it; one the caller may
// not read fails exactly as a missing one.
struct Readable {
  store::Collection C;
  ReadRight Right;

  // Every answer about a public collection carries the CORS header, its
  // refusals too.
  Result<http::Reply> Answer(Result<http::Reply> reply) const {
    // A header can only be attached to a reply, so for a public collection an error is turned into
    // its reply first. The result then counts as a success that carries an error status; for other
    // collections the error is passed on.
    if (!Right.AnyOrigin) return reply;
    if (!reply) reply = api::errorReply(reply.error());
    reply->Headers.emplace_back("Access-Control-Allow-Origin", "*");
    return reply;
  }
};

// Keeps the collection and the caller's right together, so the later steps work from one decision.
// A failure here carries no CORS header, as the caller has no readable collection to take it from.
Result<Readable> readableCollection(store::Store& st, const http::Request& r) {
  auto c = collectionRef(st, r.PathValue("ref"));
  if (!c) return Fail(c.error());
  ReadRight right = ReadRightOf(*c, api::PrincipalIn(r.Ctx()) != nullptr);
  if (!right.Allowed) return Fail(store::ErrNotFound);
  return Readable{std::move(*c), right};
}

Result<store::Collection> refCollection(store::Store& st, const http::Request& r) {
  return collectionRef(st, r.PathValue("ref"));
}

// The entries of a readable collection: a list, or a singleton's one entry
// (null while it has none).
Result<http::Reply> entriesOf(store::Store& st, const Readable& rc) {
  auto items = store::ListItems(st, rc.C.ID, rc.Right.PublishedOnly);
  if (!items) return Fail(items.error());
  if (!rc.C.Singleton) return http::Reply::Value(200, *items);
  JSONWriter j;
  // An anonymous caller also gets null when the singleton's one entry is unpublished, because the
  // list was read with PublishedOnly.
  if (items->empty()) {
    j.Null();
  } else {
    store::Item::Fields().Encode(j, items->front());
  }
  return http::Reply::JSON(200, j);
}

Result<http::Reply> entryOf(store::Store& st, const Readable& rc, const http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto it = store::GetItem(st, rc.C.ID, *id);
  if (!it) return Fail(it.error());
  // A draft fails with the same error as a missing entry, so an anonymous caller can't learn that
  // it exists.
  if (rc.Right.PublishedOnly && !it->Published) return Fail(store::ErrNotFound);
  return http::Reply::Value(200, *it);
}

}  // namespace

// ---- Schema ----

void CollectionsAPI::getSchema(http::ResponseWriter& w, http::Request& r) {
  // The snapshot is built from the store handed to the callback, not from st(). `doc` points into
  // what `kept` holds, so `kept` has to live until the body is written.
  auto kept = schema_.Get(st(), [](store::Store& bound) { return schemaSnapshot(bound); });
  if (!kept) return api::storeErr(w, kept.error());
  const SchemaDoc* doc = kept->get();
  w.Header().Set("ETag", "\"" + doc->Version + "\"");
  // "no-cache" lets a client keep the schema but makes it ask again before each use; the ETag then
  // turns an unchanged schema into a 304 without a body. Both headers are set before the branch so
  // that the 304 carries them too.
  w.Header().Set("Cache-Control", "no-cache");
  if (etagMatch(r.Header().Get("If-None-Match"), doc->Version)) return w.WriteHeader(304);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Write(doc->JSON + "\n");
}

// ---- Collections ----

Result<http::Reply> CollectionsAPI::listCollections(http::Request&) {
  auto list = store::ListCollections(st());
  if (!list) return Fail(list.error());
  JSONWriter j;
  j.BeginArray();
  for (const auto& c : *list) store::Collection::Table().Encode(j, c);
  j.EndArray();
  return http::Reply::JSON(200, j);
}

Result<http::Reply> CollectionsAPI::getCollection(http::Request& r) {
  auto rc = readableCollection(st(), r);
  if (!rc) return Fail(rc.error());
  return rc->Answer(collectionReply(200, rc->C));
}

// The body is decoded before the transaction opens, so malformed JSON never starts one. Validation
// runs inside it, with `existing` false, as there are no stored entries to count.
Result<http::Reply> CollectionsAPI::createCollection(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  store::Collection c;
  KR_TRY(decodeCollection(*body, c));
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    if (auto v = validateCollection(a.St, c, false); !v) return v;
    if (auto cr = store::CreateCollection(a.St, c); !cr) return cr;
    // Recorded only once the insert has succeeded, so a refused definition reports no change.
    a.schema(collectionChange("created", c));
    return Ok();
  });
  if (!res) return Fail(res.error());
  return collectionReply(201, c);
}

// The first lookup resolves the reference and answers an unknown collection before the body is
// parsed. Only its id is used afterwards, as the body may change the slug.
Result<http::Reply> CollectionsAPI::updateCollection(http::Request& r) {
  auto found = refCollection(st(), r);
  if (!found) return Fail(found.error());
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  std::optional<store::Collection> out;
  // Read again, checked and written in one transaction: the checks hold at commit.
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    auto stored = store::GetCollection(a.St, found->ID);
    if (!stored) return Fail(stored.error());
    // The body is decoded over a copy, which leaves `stored` as the old state for the language
    // comparison below.
    store::Collection c = *stored;
    if (auto d = decodeCollection(*body, c); !d) return d;
    if (auto v = validateCollection(a.St, c, true); !v) return v;
    // Compared after validateCollection has cleaned the new language. The translation groups are
    // read only when it really changes.
    if (c.Lang != stored->Lang)
      if (auto l = CollectionLangErr(a.St, *stored, c.Lang); !l) return l;
    if (auto u = store::UpdateCollection(a.St, c); !u) return u;
    a.schema(collectionChange("updated", c));
    out = std::move(c);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return collectionReply(200, *out);
}

Result<http::Reply> CollectionsAPI::deleteCollection(http::Request& r) {
  const std::string ref(r.PathValue("ref"));
  // The snapshot and the delete commit together: no trash entry of a live
  // collection, no deleted collection without one.
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    auto c = collectionRef(a.St, ref);
    if (!c) return Fail(c.error());
    // The snapshot must come first: after the delete there is no row left to copy.
    KR_TRY(api::toTrash(a.St, a.Author, "collection", c->ID));
    if (auto d = store::DeleteCollection(a.St, c->ID); !d) return d;
    // Runs after the delete, when groups may have lost their members. Its outcome isn't checked
    // here, so leftover groups don't turn the delete into an error.
    api::ignorable(a.St, "translation groups", [](store::Store& sp) { return store::PruneTranslationGroups(sp); });
    a.schema(collectionChange("deleted", *c));
    return Ok();
  });
  if (!res) return Fail(res.error());
  return http::Reply::NoContent();
}

// ---- Entries ----

// Every entry, so the answer is written as it is read: ids first (in one
// read, the order of one moment), then the entries a chunk at a time, each
// chunk read under the store's lock and written after it, so that memory
// holds a chunk, not the collection (100,000 entries held 150 MB).
void CollectionsAPI::listItems(http::ResponseWriter& w, http::Request& r) {
  auto rc = readableCollection(st(), r);
  if (!rc) return api::writeReply(w, Fail(rc.error()));
  // A singleton needs no streaming, so it takes the ordinary reply path. Up to the ids below,
  // failures can still be answered with a proper status.
  if (rc->C.Singleton) return api::writeReply(w, rc->Answer(entriesOf(st(), *rc)));
  auto ids = store::ListItemIDs(st(), rc->C.ID, rc->Right.PublishedOnly);
  if (!ids) return api::writeReply(w, rc->Answer(Fail(ids.error())));
  // The streamed answer doesn't pass through Answer, so the CORS header is added by hand, and
  // before WriteHeader, after which headers can no longer change.
  if (rc->Right.AnyOrigin) w.Header().Add("Access-Control-Allow-Origin", "*");
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  constexpr size_t kChunk = 256;
  std::string out = "[";
  // Lives outside the chunk loop so that a comma also separates the last entry of one chunk from
  // the first of the next.
  bool first = true;
  // With 600 ids the chunks hold 256, 256 and 88 entries; std::min keeps the last one within the
  // list. With no ids the loop is skipped and the body is just "[]" and a newline.
  for (size_t at = 0; at < ids->size(); at += kChunk) {
    const std::vector<int64_t> chunk(ids->begin() + static_cast<ptrdiff_t>(at),
                                     ids->begin() + static_cast<ptrdiff_t>(std::min(ids->size(), at + kChunk)));
    std::vector<store::Item> items;
    items.reserve(chunk.size());
    // An entry unpublished since the ids were read stays unlisted.
    auto read = store::EachItemByID(st(), chunk, [&](store::Item& it) {
      if (it.Published || !rc->Right.PublishedOnly) items.push_back(std::move(it));
      return true;
    });
    if (!read) {
      // The status is out: a body cut short is what the client can tell.
      log::Printf("collections: listing {}: {}", rc->C.Slug, read.error().Message());
      return;
    }
    for (const auto& it : items) {
      if (!first) out += ',';
      first = false;
      JSONWriter jw;
      store::Item::Fields().Encode(jw, it);
      out += jw.Take();
    }
    // A failed write ends the listing, so no further chunks are read for a client that can't
    // receive them.
    if (!w.Write(out)) return;
    // What has been sent is dropped here; this keeps memory down to one chunk. The opening bracket
    // goes out with the first one.
    out.clear();
  }
  out += "]\n";
  w.Write(out);
}

Result<http::Reply> CollectionsAPI::getItem(http::Request& r) {
  auto rc = readableCollection(st(), r);
  if (!rc) return Fail(rc.error());
  return rc->Answer(entryOf(st(), *rc, r));
}

Result<http::Reply> CollectionsAPI::createItem(http::Request& r) {
  auto c = refCollection(st(), r);
  if (!c) return Fail(c.error());
  return createEntries(r, *c);
}

// Shared by createItem and by putSingleton for a singleton without an entry. The body's form
// decides: an array is a bulk create answered with a list, anything else is read as one entry.
Result<http::Reply> CollectionsAPI::createEntries(http::Request& r, const store::Collection& c) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  // The root is only a view into `body`, which stays alive here until createItems returns.
  if (body->Root().kind() == JSONView::Kind::Array) return createItems(r, c, body->Root());
  auto in = ItemInput::From(*body);
  if (!in) return Fail(in.error());
  // Filled inside the transaction and read only after it succeeded, so it holds a value whenever
  // it is dereferenced.
  std::optional<store::Item> out;
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    auto it = applyCreateItem(a, c, *in);
    if (!it) return Fail(it.error());
    out = std::move(*it);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return http::Reply::Value(201, *out);
}

Result<http::Reply> CollectionsAPI::createItems(http::Request& r, const store::Collection& c, JSONView list) {
  // get_array doesn't check the kind; the caller must have made sure that the root is an array, as
  // createEntries does.
  const json::array& elems = BoostValue(list).get_array();

  std::vector<store::Item> items;
  // The singleton guard counts inside the insert's transaction: two bulk
  // creates into an empty singleton cannot both pass it.
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    // The order of the checks decides the answer: a singleton that isn't free is reported first,
    // even for an empty array. The size limit comes before the loop, so an oversized batch is
    // refused without preparing its elements.
    if (auto s = singletonFreeErr(a.St, c, 1); !s) return s;
    if (elems.empty()) return Fail(Error::Of(kEmptyBatch));
    if (c.Singleton && elems.size() > 1)
      return Fail(Error::Of(kSingletonOneItem));
    if (elems.size() > kMaxBatch)
      return Fail(Error::Of(kBatchTooLarge,
                                   "too many items (max. " + std::to_string(kMaxBatch) + " per request)",
                                   {{"max", ParamInt(kMaxBatch)}}));
    // The list is declared outside the callback, so it is emptied here to start afresh on each
    // run.
    items.clear();
    items.reserve(elems.size());
    // The whole batch is prepared before anything is inserted. The first bad element refuses the
    // request, and its index goes into the message.
    for (size_t i = 0; i < elems.size(); ++i) {
      auto in = ItemInput::FromJSON(elems[i]);
      if (!in) return Fail(elementErr(i, in.error()));
      auto it = PrepareItem(a, c, *in);
      if (!it) return Fail(elementErr(i, it.error()));
      items.push_back(std::move(*it));
    }
    if (auto cr = store::CreateItems(a.St, c.ID, items); !cr) return cr;
    // Only after the insert of the whole batch has succeeded is each entry recorded as created.
    for (const store::Item& it : items) RecordCreated(a, c, it);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return http::Reply::Value(201, items);
}

// Creates or replaces in one route: the first call answers 201 through createEntries, later ones
// 200 through updateEntry with the id of the stored entry.
Result<http::Reply> CollectionsAPI::putSingleton(http::Request& r) {
  auto c = refCollection(st(), r);
  if (!c) return Fail(c.error());
  if (!c->Singleton) return Fail(Error::Of(kNotSingleton));
  // Unpublished entries are listed as well; otherwise a draft would be missed and the request
  // would try to create a second entry.
  auto items = store::ListItems(st(), c->ID, false);
  if (!items) return Fail(items.error());
  if (items->empty()) return createEntries(r, *c);
  return updateEntry(r, *c, items->front().ID);
}

Result<http::Reply> CollectionsAPI::updateItem(http::Request& r) {
  auto c = refCollection(st(), r);
  if (!c) return Fail(c.error());
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  return updateEntry(r, *c, *id);
}

// Shared by updateItem and putSingleton. The base time is read from the body before the
// transaction and handed to applyUpdateItem with the collection, the id and the input; the answer
// is the entry that call returns.
Result<http::Reply> CollectionsAPI::updateEntry(http::Request& r, const store::Collection& c, int64_t id) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  const int64_t base = body->BaseUpdatedAt();
  auto in = ItemInput::From(*body);
  if (!in) return Fail(in.error());
  std::optional<store::Item> out;
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    auto it = applyUpdateItem(a, c, id, *in, base);
    if (!it) return Fail(it.error());
    out = std::move(*it);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return http::Reply::Value(200, *out);
}

Result<http::Reply> CollectionsAPI::reorderItems(http::Request& r) {
  auto c = refCollection(st(), r);
  if (!c) return Fail(c.error());
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  auto ids = idList(*body);
  // A wrong body is refused before the transaction opens, so the stored order isn't touched.
  if (!ids) return Fail(api::invalidJSON(Error::Plain("expected an array of ids")));
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    if (auto o = store::ReorderItems(a.St, c->ID, *ids); !o) return o;
    // One change stands for the whole collection, named by its slug; the id is 0 because no single
    // entry is meant.
    a.Fx.Content.push_back(api::Change{"items", "updated", 0, c->Slug, {}, {}});
    return Ok();
  });
  if (!res) return Fail(res.error());
  return http::Reply::NoContent();
}

Result<http::Reply> CollectionsAPI::deleteItem(http::Request& r) {
  auto c = refCollection(st(), r);
  if (!c) return Fail(c.error());
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) { return applyDeleteItem(a, *c, *id); });
  if (!res) return Fail(res.error());
  return http::Reply::NoContent();
}

// ---- Data sources ----

Result<http::Reply> CollectionsAPI::listSources(http::Request&) {
  auto list = store::ListRemoteSources(st());
  if (!list) return Fail(list.error());
  // The headers are masked in the list read for this request, before it is encoded; nothing is
  // written back.
  for (auto& s : *list) maskSourceHeaders(s);
  return http::Reply::Value(200, *list);
}

Result<http::Reply> CollectionsAPI::getSource(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto s = store::GetRemoteSource(st(), *id);
  if (!s) return Fail(s.error());
  return sourceReply(200, std::move(*s));
}

Result<http::Reply> CollectionsAPI::createSource(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  store::RemoteSource s;
  KR_TRY(body->Into(s));
  // An id in the body is ignored, since the new row must not take one chosen by the caller.
  s.ID = 0;
  // The context is detached from the request's cancellation, so a client that hangs up doesn't
  // abort the write midway.
  auto res = st().WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    // Checked before sealing, so validateSource sees the headers as they were sent. No earlier
    // source exists, hence the null passed to SealSourceHeaders.
    if (auto v = validateSource(&tx, s, true); !v) return v;
    if (auto k = SealSourceHeaders(secrets_, s, nullptr); !k) return k;
    return store::CreateRemoteSource(tx, s);
  });
  if (!res) return Fail(res.error());
  return sourceReply(201, std::move(s));
}

Result<http::Reply> CollectionsAPI::updateSource(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  // Answers an unknown id before the body is read. The row itself is read again inside the
  // transaction, so the update starts from what is stored at that moment.
  KR_TRY(store::GetRemoteSource(st(), *id));
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  store::RemoteSource s;
  auto res = st().WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    auto stored = store::GetRemoteSource(tx, *id);
    if (!stored) return Fail(stored.error());
    // The body is decoded over the stored source, so members it leaves out keep their values. The
    // id and creation time are put back afterwards in case the body names them.
    s = *stored;
    KR_TRY(body->Into(s));
    s.ID = stored->ID;
    s.CreatedAt = stored->CreatedAt;
    if (auto v = validateSource(&tx, s, true); !v) return v;
    if (auto k = SealSourceHeaders(secrets_, s, &*stored); !k) return k;
    return store::UpdateRemoteSource(tx, s);
  });
  if (!res) return Fail(res.error());
  // Done only after the commit. Invalidated earlier, the fetcher could be filled again from the
  // old definition by a request running at the same time.
  renderer_.Fetcher().Invalidate();
  return sourceReply(200, std::move(s));
}

Result<http::Reply> CollectionsAPI::deleteSource(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  KR_TRY(store::DeleteRemoteSource(st(), *id));
  renderer_.Fetcher().Invalidate();
  return http::Reply::NoContent();
}

// Tries out a source definition without storing it: validateSource gets no store, and the fetch
// works on the decoded copy. A failed fetch is the result of the test, so it is answered with 200
// and an "error" text, not as a failed request.
Result<http::Reply> CollectionsAPI::testSource(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  store::RemoteSource s;
  KR_TRY(body->Into(s));
  std::map<std::string, std::string> params;
  if (auto p = body->Member("params"); p && !p->IsNull()) {
    bool ok = p->kind() == JSONView::Kind::Object;
    // `ok` is part of the loop condition, so the first value that isn't a string ends the loop and
    // refuses the request: {"page": "2"} passes, {"page": 2} doesn't. Absent or null params mean
    // none.
    for (size_t i = 0; ok && i < p->Size(); ++i) {
      JSONView v = p->ValueAt(i);
      ok = v.kind() == JSONView::Kind::String;
      if (ok) params[std::string(p->KeyAt(i))] = std::string(v.AsString());
    }
    if (!ok) return Fail(api::invalidJSON(Error::Plain("params must map names to texts")));
  }
  KR_TRY(validateSource(nullptr, s, false));
  render::FetchAnswer ans = renderer_.Fetcher().Fetch(r.Ctx(), s, params, false);
  JSONWriter j;
  j.BeginObject();
  j.Key("result");
  if (ans.Result) {
    j.Raw(render::FetchResultJSON(*ans.Result));
  } else {
    j.Null();
  }
  // Tested apart from the result, so an answer can carry both when the fetch returns both.
  if (ans.Err) j.Key("error").String(ans.Err->Message());
  j.EndObject();
  return http::Reply::JSON(200, j);
}

// ---- Data and Markdown ----

Result<http::Reply> CollectionsAPI::getData(http::Request& r) {
  render::DataParams params;
  std::optional<std::string> drafts;
  for (auto& [name, value] : r.QueryValues()) {
    if (name == "drafts") {
      // The first value counts: "drafts=0&drafts=1" reads published entries only. Neither "drafts"
      // nor "token" is handed on as a parameter.
      if (!drafts) drafts = value;
      continue;
    }
    if (name == "token") continue;
    params.emplace(name, std::move(value));  // the first value of a name
  }
  // Only the exact value "1" includes drafts. A missing parameter leaves the optional empty, which
  // is unequal to "1", so published entries are the default.
  const bool publishedOnly = drafts != "1";
  auto v = render::Data(renderer_, r.Ctx(), r.PathValue("slug"), params, publishedOnly);
  // Only an unknown slug counts as not found. Other failures, and a value that can't be written as
  // JSON, are reported as upstream errors.
  if (!v) return Fail(Error::Kinded(v.error(), v.error().Is(render::ErrDataNotFound) ? Kind::NotFound : Kind::Upstream));
  auto text = render::ValueJSON(*v);
  if (!text) return Fail(Error::Kinded(text.error(), Kind::Upstream));
  http::Reply out;
  out.Body = std::move(*text);
  return out;
}

Result<http::Reply> CollectionsAPI::renderMarkdown(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  std::string source;
  // A missing or null source is rendered as empty text; a value of another kind is refused. A
  // rendering failure is blamed on the input, hence Kind::Invalid.
  if (auto m = body->Member("source"); m && !m->IsNull()) {
    if (m->kind() != JSONView::Kind::String) return Fail(api::invalidJSON(Error::Plain("source must be a text")));
    source = std::string(m->AsString());
  }
  auto html = render::Markdown(source);
  if (!html) return Fail(Error::Kinded(html.error(), Kind::Invalid));
  JSONWriter j;
  j.BeginObject().Key("html").String(*html).EndObject();
  return http::Reply::JSON(200, j);
}

}  // namespace kr::collections
