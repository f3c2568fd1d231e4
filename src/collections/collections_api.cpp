// The collection, entry, schema, data source and data routes.
#include "collections/collections_api.h"
#include "collections/errors.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <vector>

#include "api/body.h"
#include "api/errors.h"
#include "api/principal.h"
#include "api/trash.h"
#include "blocks/items_validate.h"
#include "collections/collection_rules.h"
#include "collections/schema.h"
#include "collections/sources.h"
#include "content/collection_ref.h"
#include "content/items_apply.h"
#include "content/translations_api.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "render/data.h"
#include "render/fetcher.h"
#include "render/markdown.h"
#include "render/renderer.h"
#include "store/collections.h"
#include "store/errors.h"
#include "store/languages.h"
#include "store/sources.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::collections {

namespace json = boost::json;

std::unique_ptr<CollectionsAPI> CollectionsAPI::New(api::FamilyContext& c) {
  return std::make_unique<CollectionsAPI>(c.Apply, c.Renderer, c.Secrets);
}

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

void writeCollection(http::ResponseWriter& w, int status, const store::Collection& c) {
  JSONWriter j;
  store::Collection::Table().Encode(j, c);
  http::writeJSON(w, status, j);
}

// The body decoded over `c`; the id, times and count are never taken from it.
Result<void> decodeCollection(const api::Body& body, store::Collection& c) {
  const store::Collection before = c;
  if (auto d = store::Collection::Table().DecodeObject(body.Root(), c, nullptr, ""); !d)
    return Fail(api::invalidJSON(d.error()));
  c.ID = before.ID;
  c.CreatedAt = before.CreatedAt;
  c.UpdatedAt = before.UpdatedAt;
  c.ItemCount = before.ItemCount;
  return Ok();
}

api::Change collectionChange(std::string action, const store::Collection& c) {
  return api::Change{"collection", std::move(action), c.ID, {}, c.Slug, {}};
}

// "item %d: %w" of an element's refusal, its code and params kept.
Error elementErr(size_t i, const Error& e) {
  auto coded = e.As();
  if (!coded || coded->Row() == nullptr) return e;
  return Error::Of(*coded->Row(), "item " + std::to_string(i) + ": " + e.Message(), coded->ParamsMap());
}

// The ids of a reorder body: a JSON array of integers.
std::optional<std::vector<int64_t>> idList(const api::Body& body) {
  JSONView root = body.Root();
  if (root.kind() != JSONView::Kind::Array) return std::nullopt;
  std::vector<int64_t> ids;
  for (size_t i = 0; i < root.Size(); ++i) {
    JSONView v = root.Item(i);
    if (v.kind() != JSONView::Kind::Int && v.kind() != JSONView::Kind::Uint) return std::nullopt;
    if (v.kind() == JSONView::Kind::Uint && v.AsUint() > uint64_t(INT64_MAX)) return std::nullopt;
    ids.push_back(v.AsInt());
  }
  return ids;
}

void writeSource(http::ResponseWriter& w, int status, store::RemoteSource s) {
  maskSourceHeaders(s);
  http::writeJSON(w, status, s);
}

}  // namespace

// ---- Schema ----

void CollectionsAPI::getSchema(http::ResponseWriter& w, http::Request& r) {
  auto kept = schema_.Get(st(), [](store::Store& bound) { return schemaSnapshot(bound); });
  if (!kept) return api::storeErr(w, kept.error());
  const SchemaDoc* doc = kept->get();
  w.Header().Set("ETag", "\"" + doc->Version + "\"");
  w.Header().Set("Cache-Control", "no-cache");
  if (etagMatch(r.Header().Get("If-None-Match"), doc->Version)) return w.WriteHeader(304);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Write(doc->JSON + "\n");
}

// ---- Collections ----

std::optional<store::Collection> CollectionsAPI::readableCollection(http::ResponseWriter& w, http::Request& r,
                                                                    bool& publishedOnly) {
  auto c = content::collectionByRef(w, r, st());
  if (!c) return std::nullopt;
  ReadRight right = readRight(*c, api::PrincipalIn(r.Ctx()) != nullptr);
  if (right.AnyOrigin) w.Header().Set("Access-Control-Allow-Origin", "*");
  if (!right.Allowed) {
    // Exactly the answer of a missing collection.
    api::storeErr(w, store::ErrNotFound);
    return std::nullopt;
  }
  publishedOnly = right.PublishedOnly;
  return c;
}

void CollectionsAPI::listCollections(http::ResponseWriter& w, http::Request&) {
  auto list = store::ListCollections(st());
  if (!list) return api::storeErr(w, list.error());
  JSONWriter j;
  j.BeginArray();
  for (const auto& c : *list) store::Collection::Table().Encode(j, c);
  j.EndArray();
  http::writeJSON(w, 200, j);
}

void CollectionsAPI::getCollection(http::ResponseWriter& w, http::Request& r) {
  bool publishedOnly = false;
  auto c = readableCollection(w, r, publishedOnly);
  if (!c) return;
  writeCollection(w, 200, *c);
}

void CollectionsAPI::createCollection(http::ResponseWriter& w, http::Request& r) {
  auto body = api::readJSON(w, r);
  if (!body) return;
  store::Collection c;
  if (auto d = decodeCollection(*body, c); !d) return api::storeErr(w, d.error());
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    if (auto v = validateCollection(a.St, c, false); !v) return v;
    if (auto cr = store::CreateCollection(a.St, c); !cr) return cr;
    a.schema(collectionChange("created", c));
    return Ok();
  });
  if (!res) return api::storeErr(w, res.error());
  writeCollection(w, 201, c);
}

void CollectionsAPI::updateCollection(http::ResponseWriter& w, http::Request& r) {
  auto found = content::collectionByRef(w, r, st());
  if (!found) return;
  auto body = api::readJSON(w, r);
  if (!body) return;
  std::optional<store::Collection> out;
  // Read again, checked and written in one transaction: the checks hold at commit.
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    auto stored = store::GetCollection(a.St, found->ID);
    if (!stored) return Fail(stored.error());
    store::Collection c = *stored;
    if (auto d = decodeCollection(*body, c); !d) return d;
    if (auto v = validateCollection(a.St, c, true); !v) return v;
    if (c.Lang != stored->Lang)
      if (auto l = content::collectionLangErr(a.St, *stored, c.Lang); !l) return l;
    if (auto u = store::UpdateCollection(a.St, c); !u) return u;
    a.schema(collectionChange("updated", c));
    out = std::move(c);
    return Ok();
  });
  if (!res) return api::storeErr(w, res.error());
  writeCollection(w, 200, *out);
}

void CollectionsAPI::deleteCollection(http::ResponseWriter& w, http::Request& r) {
  const std::string ref(r.PathValue("ref"));
  // The snapshot and the delete commit together: no trash entry of a live
  // collection, no deleted collection without one.
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    auto c = content::collectionRef(a.St, ref);
    if (!c) return Fail(c.error());
    if (auto t = api::toTrash(a.St, a.Author, "collection", c->ID); !t) return Fail(t.error());
    if (auto d = store::DeleteCollection(a.St, c->ID); !d) return d;
    api::ignorable(a.St, "translation groups", [](store::Store& sp) { return store::PruneTranslationGroups(sp); });
    a.schema(collectionChange("deleted", *c));
    return Ok();
  });
  if (!res) return api::storeErr(w, res.error());
  w.WriteHeader(204);
}

// ---- Entries ----

void CollectionsAPI::listItems(http::ResponseWriter& w, http::Request& r) {
  bool publishedOnly = false;
  auto c = readableCollection(w, r, publishedOnly);
  if (!c) return;
  auto items = store::ListItems(st(), c->ID, publishedOnly);
  if (!items) return api::storeErr(w, items.error());
  if (!c->Singleton) return http::writeJSON(w, 200, *items);
  JSONWriter j;
  if (items->empty()) {
    j.Null();
  } else {
    store::Item::Fields().Encode(j, items->front());
  }
  http::writeJSON(w, 200, j);
}

void CollectionsAPI::getItem(http::ResponseWriter& w, http::Request& r) {
  bool publishedOnly = false;
  auto c = readableCollection(w, r, publishedOnly);
  if (!c) return;
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto it = store::GetItem(st(), c->ID, *id);
  if (!it) return api::storeErr(w, it.error());
  if (publishedOnly && !it->Published) return api::storeErr(w, store::ErrNotFound);
  http::writeJSON(w, 200, *it);
}

void CollectionsAPI::createItem(http::ResponseWriter& w, http::Request& r) {
  auto c = content::collectionByRef(w, r, st());
  if (!c) return;
  createEntries(w, r, *c);
}

void CollectionsAPI::createEntries(http::ResponseWriter& w, http::Request& r, const store::Collection& c) {
  // Read as text and parsed once, by the list or the entry decoder.
  auto text = http::readJSONBody(w, r);
  if (!text) return;
  if (TrimSpace(*text).starts_with('[')) return createItems(w, r, c, *text);
  auto in = blocks::ItemInput::Parse(*text);
  if (!in) return api::storeErr(w, in.error());
  std::optional<store::Item> out;
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    auto it = content::applyCreateItem(a, c, *in);
    if (!it) return Fail(it.error());
    out = std::move(*it);
    return Ok();
  });
  if (!res) return api::storeErr(w, res.error());
  http::writeJSON(w, 201, *out);
}

void CollectionsAPI::createItems(http::ResponseWriter& w, http::Request& r, const store::Collection& c,
                                 const std::string& text) {
  boost::system::error_code ec;
  json::parse_options opt;
  opt.max_depth = kMaxJSONDepth;
  json::value doc = json::parse(text, ec, {}, opt);
  if (ec) return api::storeErr(w, api::invalidJSON(Error::Plain(ec.message())));
  if (!doc.is_array()) return api::storeErr(w, api::invalidJSON(Error::Plain("expected an array")));
  const json::array& elems = doc.get_array();

  std::vector<store::Item> items;
  // The singleton guard counts inside the insert's transaction: two bulk
  // creates into an empty singleton cannot both pass it.
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    if (auto s = blocks::singletonFreeErr(a.St, c, 1); !s) return s;
    if (elems.empty()) return Fail(Error::Of(kEmptyBatch));
    if (c.Singleton && elems.size() > 1)
      return Fail(Error::Of(kSingletonOneItem));
    if (elems.size() > kMaxBatch)
      return Fail(Error::Of(kBatchTooLarge,
                                   "too many items (max. " + std::to_string(kMaxBatch) + " per request)",
                                   {{"max", ParamInt(kMaxBatch)}}));
    items.clear();
    items.reserve(elems.size());
    for (size_t i = 0; i < elems.size(); ++i) {
      auto in = blocks::ItemInput::FromJSON(elems[i]);
      if (!in) return Fail(elementErr(i, in.error()));
      auto it = content::prepareItem(a, c, *in);
      if (!it) return Fail(elementErr(i, it.error()));
      items.push_back(std::move(*it));
    }
    if (auto cr = store::CreateItems(a.St, c.ID, items); !cr) return cr;
    for (const store::Item& it : items) content::recordCreated(a, c, it);
    return Ok();
  });
  if (!res) return api::storeErr(w, res.error());
  http::writeJSON(w, 201, items);
}

void CollectionsAPI::putSingleton(http::ResponseWriter& w, http::Request& r) {
  auto c = content::collectionByRef(w, r, st());
  if (!c) return;
  if (!c->Singleton)
    return api::storeErr(w, Error::Of(kNotSingleton));
  auto items = store::ListItems(st(), c->ID, false);
  if (!items) return api::storeErr(w, items.error());
  if (items->empty()) return createEntries(w, r, *c);
  updateEntry(w, r, *c, items->front().ID);
}

void CollectionsAPI::updateItem(http::ResponseWriter& w, http::Request& r) {
  auto c = content::collectionByRef(w, r, st());
  if (!c) return;
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  updateEntry(w, r, *c, *id);
}

void CollectionsAPI::updateEntry(http::ResponseWriter& w, http::Request& r, const store::Collection& c, int64_t id) {
  auto text = http::readJSONBody(w, r);
  if (!text) return;
  int64_t base = 0;
  auto in = blocks::ItemInput::Parse(*text, &base);
  if (!in) return api::storeErr(w, in.error());
  std::optional<store::Item> out;
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    auto it = content::applyUpdateItem(a, c, id, *in, base);
    if (!it) return Fail(it.error());
    out = std::move(*it);
    return Ok();
  });
  if (!res) return api::storeErr(w, res.error());
  http::writeJSON(w, 200, *out);
}

void CollectionsAPI::reorderItems(http::ResponseWriter& w, http::Request& r) {
  auto c = content::collectionByRef(w, r, st());
  if (!c) return;
  auto body = api::readJSON(w, r);
  if (!body) return;
  auto ids = idList(*body);
  if (!ids)
    return api::storeErr(w, api::invalidJSON(Error::Plain("expected an array of ids")));
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    if (auto o = store::ReorderItems(a.St, c->ID, *ids); !o) return o;
    a.Fx.Content.push_back(api::Change{"items", "updated", 0, c->Slug, {}, {}});
    return Ok();
  });
  if (!res) return api::storeErr(w, res.error());
  w.WriteHeader(204);
}

void CollectionsAPI::deleteItem(http::ResponseWriter& w, http::Request& r) {
  auto c = content::collectionByRef(w, r, st());
  if (!c) return;
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) { return content::applyDeleteItem(a, *c, *id); });
  if (!res) return api::storeErr(w, res.error());
  w.WriteHeader(204);
}

// ---- Data sources ----

void CollectionsAPI::listSources(http::ResponseWriter& w, http::Request&) {
  auto list = store::ListRemoteSources(st());
  if (!list) return api::storeErr(w, list.error());
  for (auto& s : *list) maskSourceHeaders(s);
  http::writeJSON(w, 200, *list);
}

void CollectionsAPI::getSource(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto s = store::GetRemoteSource(st(), *id);
  if (!s) return api::storeErr(w, s.error());
  writeSource(w, 200, std::move(*s));
}

void CollectionsAPI::createSource(http::ResponseWriter& w, http::Request& r) {
  auto body = api::readJSON(w, r);
  if (!body) return;
  store::RemoteSource s;
  if (auto d = body->Into(s); !d) return api::storeErr(w, d.error());
  s.ID = 0;
  auto res = st().WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    if (auto v = validateSource(&tx, s, true); !v) return v;
    if (auto k = sealSourceHeaders(secrets_, s, nullptr); !k) return k;
    return store::CreateRemoteSource(tx, s);
  });
  if (!res) return api::storeErr(w, res.error());
  writeSource(w, 201, std::move(s));
}

void CollectionsAPI::updateSource(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  if (auto found = store::GetRemoteSource(st(), *id); !found) return api::storeErr(w, found.error());
  auto body = api::readJSON(w, r);
  if (!body) return;
  store::RemoteSource s;
  auto res = st().WithTx(r.Ctx().WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    auto stored = store::GetRemoteSource(tx, *id);
    if (!stored) return Fail(stored.error());
    s = *stored;
    if (auto d = body->Into(s); !d) return Fail(d.error());
    s.ID = stored->ID;
    s.CreatedAt = stored->CreatedAt;
    if (auto v = validateSource(&tx, s, true); !v) return v;
    if (auto k = sealSourceHeaders(secrets_, s, &*stored); !k) return k;
    return store::UpdateRemoteSource(tx, s);
  });
  if (!res) return api::storeErr(w, res.error());
  renderer_.Fetcher().Invalidate();
  writeSource(w, 200, std::move(s));
}

void CollectionsAPI::deleteSource(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  if (auto d = store::DeleteRemoteSource(st(), *id); !d) return api::storeErr(w, d.error());
  renderer_.Fetcher().Invalidate();
  w.WriteHeader(204);
}

void CollectionsAPI::testSource(http::ResponseWriter& w, http::Request& r) {
  auto body = api::readJSON(w, r);
  if (!body) return;
  store::RemoteSource s;
  if (auto d = body->Into(s); !d) return api::storeErr(w, d.error());
  std::map<std::string, std::string> params;
  if (auto p = body->Member("params"); p && !p->IsNull()) {
    bool ok = p->kind() == JSONView::Kind::Object;
    for (size_t i = 0; ok && i < p->Size(); ++i) {
      JSONView v = p->ValueAt(i);
      ok = v.kind() == JSONView::Kind::String;
      if (ok) params[std::string(p->KeyAt(i))] = std::string(v.AsString());
    }
    if (!ok)
      return api::storeErr(w, api::invalidJSON(Error::Plain("params must map names to texts")));
  }
  if (auto v = validateSource(nullptr, s, false); !v) return api::storeErr(w, v.error());
  render::FetchAnswer ans = renderer_.Fetcher().Fetch(r.Ctx(), s, params, false);
  JSONWriter j;
  j.BeginObject();
  j.Key("result");
  if (ans.Result) {
    j.Raw(render::FetchResultJSON(*ans.Result));
  } else {
    j.Null();
  }
  if (ans.Err) j.Key("error").String(ans.Err->Message());
  j.EndObject();
  http::writeJSON(w, 200, j);
}

// ---- Data and Markdown ----

void CollectionsAPI::getData(http::ResponseWriter& w, http::Request& r) {
  render::DataParams params;
  std::optional<std::string> drafts;
  for (auto& [name, value] : r.QueryValues()) {
    if (name == "drafts") {
      if (!drafts) drafts = value;
      continue;
    }
    if (name == "token") continue;
    params.emplace(name, std::move(value));  // the first value of a name
  }
  const bool publishedOnly = drafts != "1";
  auto v = render::Data(renderer_, r.Ctx(), r.PathValue("slug"), params, publishedOnly);
  if (!v) return api::storeErr(w, Error::Kinded(v.error(), v.error().Is(render::ErrDataNotFound) ? Kind::NotFound : Kind::Upstream));
  auto text = render::ValueJSON(*v);
  if (!text) return api::storeErr(w, Error::Kinded(text.error(), Kind::Upstream));
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Write(*text + "\n");
}

void CollectionsAPI::renderMarkdown(http::ResponseWriter& w, http::Request& r) {
  auto body = api::readJSON(w, r);
  if (!body) return;
  std::string source;
  if (auto m = body->Member("source"); m && !m->IsNull()) {
    if (m->kind() != JSONView::Kind::String)
      return api::storeErr(w, api::invalidJSON(Error::Plain("source must be a text")));
    source = std::string(m->AsString());
  }
  auto html = render::Markdown(source);
  if (!html) return api::storeErr(w, Error::Kinded(html.error(), Kind::Invalid));
  JSONWriter j;
  j.BeginObject().Key("html").String(*html).EndObject();
  http::writeJSON(w, 200, j);
}

}  // namespace kr::collections
