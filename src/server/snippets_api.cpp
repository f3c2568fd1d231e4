// The snippet routes and the snippet apply operations.
#include "server/snippets_api.h"

#include "http/http.h"
#include "http/json_answer.h"
#include "server/block_schema.h"
#include "server/layouts.h"
#include "server/store_answer.h"
#include "server/trash_api.h"
#include "store/records_content.h"
#include "store/revisions.h"
#include "store/snippets.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::server {

// Serves the snippet routes in two layers: handlers read the request and write the answer, while
// the apply functions do the checks and store writes on an ApplyCtx. The create and update
// handlers read the body, run their apply function inside apply_.inTx, carry the result out of the
// lambda and answer only after inTx has returned. The apply functions validate first, then write,
// then announce a content change, plus schema changes when a block type or the page-layout key has
// changed. Reads go straight to the store.
std::span<const Route<SnippetsAPI>> SnippetsAPI::Routes() {
  using R = Route<SnippetsAPI>;
  // Static storage keeps the returned span valid after the call.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/snippets", Access::Read, "listSnippets", &SnippetsAPI::listSnippets),
      R::guarded("POST", "/api/v1/snippets", Access::Write, "createSnippet", &SnippetsAPI::createSnippet),
      R::guarded("GET", "/api/v1/snippets/{id}", Access::Read, "getSnippet", &SnippetsAPI::getSnippet),
      R::guarded("PUT", "/api/v1/snippets/{id}", Access::Write, "updateSnippet", &SnippetsAPI::updateSnippet),
      R::guarded("DELETE", "/api/v1/snippets/{id}", Access::Write, "deleteSnippet", &SnippetsAPI::deleteSnippet),
  };
  return table;
}

namespace {

// The first character must be an ASCII letter or digit, which also refuses the empty name; later
// ones may be '.', '_', '/' or '-' too. So "hero/main-2" passes, while "/hero" and "_x" fail.
bool nameValid(std::string_view n) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (n.empty() || !alnum(n[0])) return false;
  for (char c : n)
    if (!alnum(c) && c != '.' && c != '_' && c != '/' && c != '-') return false;
  return true;
}

// Gives schemas a comparable text: a snippet without one compares as "null", so adding or removing
// a schema counts as a change as well.
std::string schemaJSON(const std::optional<store::BlockSchema>& s) { return s ? ToJSON(*s) : "null"; }

// The snippet answer, with the schema warnings when there are any.
void respondSnippet(http::ResponseWriter& w, int status, const store::Snippet& s,
                    const std::vector<SchemaWarning>& warnings) {
  std::string out = ToJSON(s);
  if (!warnings.empty()) {
    // Reopens the finished object to add one member: {"a":1} loses its brace and becomes
    // {"a":1,"warnings":[...]}. The comma is written unconditionally, so the object must already
    // hold a member.
    out.pop_back();
    out += ",\"warnings\":" + ToJSON(warnings) + "}";
  }
  JSONWriter j;
  j.Raw(out);
  http::writeJSON(w, status, j);
}

// The name is passed apart from the snippet because a rename is announced under both names, while
// s carries only the new one.
Change blockType(std::string action, const store::Snippet& s, const std::string& name) {
  return Change{"block_type", std::move(action), s.ID, {}, {}, name};
}

}  // namespace

// Trims the name in place, so it must run before the write: what is checked here is what gets
// stored.
Result<void> validSnippet(store::Snippet& s) {
  s.Name = std::string(TrimSpace(s.Name));
  if (!nameValid(s.Name))
    return Fail(statusError(400, "snippet.nameInvalid",
                            "name may only contain letters, digits, '.', '_', '-' and '/'"));
  return validPageLayout(s.PageLayout);
}

Result<store::Snippet> applyCreateSnippet(ApplyCtx& a, std::string_view body, std::vector<SchemaWarning>* warnings) {
  store::Snippet s;
  auto given = unmarshalInto(body, s);
  if (!given) return Fail(given.error());
  // Assets are set aside because they are stored in a second step, which needs the ID of the
  // created row. Without a list in the body that step is skipped.
  std::optional<std::vector<store::SnippetAsset>> assets = std::move(s.Assets);
  s.ID = 0;
  s.Assets.reset();
  if (auto r = validSnippet(s); !r) return Fail(r.error());
  auto found = validateBlockSchema(a.St, s);
  if (!found) return Fail(found.error());
  if (warnings) *warnings = std::move(*found);
  // Taken before the write and compared afterwards; a different key means that this write changed
  // the page layouts.
  const std::string keyBefore = layoutsKey(a.St);
  if (auto r = store::CreateSnippet(a.St, s); !r) return Fail(r.error());
  if (assets)
    if (auto r = store::SetSnippetAssets(a.St, s.ID, *assets); !r) return Fail(r.error());
  a.content("snippet", "created", s.ID);
  if (s.IsBlock()) a.schema(blockType("created", s, s.Name));
  if (layoutsKey(a.St) != keyBefore) a.schema(Change{"page_layout", "updated", 0, {}, {}, {}});
  return store::GetSnippet(a.St, s.ID);
}

Result<store::Snippet> applyUpdateSnippet(ApplyCtx& a, int64_t id, std::string_view body, int64_t base,
                                          std::vector<SchemaWarning>* warnings) {
  auto stored = store::GetSnippet(a.St, id);
  if (!stored) return Fail(stored.error());
  const store::Snippet& old = *stored;
  const std::string keyBefore = layoutsKey(a.St);
  // The body is decoded onto a copy of the stored snippet, while old stays untouched for the
  // comparisons below.
  store::Snippet s = old;
  if (auto g = unmarshalInto(body, s); !g) return Fail(g.error());
  if (auto r = checkBase(base, old.UpdatedAt); !r) return Fail(r.error());
  if (auto r = validSnippet(s); !r) return Fail(r.error());
  // The body may have carried its own ID or creation time; the path and the stored row decide
  // both.
  s.ID = id;
  s.CreatedAt = old.CreatedAt;
  auto found = validateBlockSchema(a.St, s);
  if (!found) return Fail(found.error());
  if (warnings) *warnings = std::move(*found);
  // Must come before UpdateSnippet, so that the revision holds the state being replaced. A failed
  // revision does not stop the update here.
  ignorable(a.St, "revision", [&](store::Store& sp) { return store::SaveRevision(sp, "snippet", id, a.Author, false); });
  if (auto r = store::UpdateSnippet(a.St, s); !r) return Fail(r.error());
  // Unlike in a create, a missing list is passed on as an empty one instead of skipping the call.
  if (auto r = store::SetSnippetAssets(a.St, id, s.Assets.value_or(std::vector<store::SnippetAsset>{})); !r)
    return Fail(r.error());
  a.content("snippet", "updated", id);
  // At most one branch runs. Renaming the block "hero" to "banner" announces "hero" as deleted and
  // "banner" as created; a schema change made in the same update gets no event of its own, since
  // the pair covers it.
  if (old.IsBlock() && !s.IsBlock()) {
    a.schema(blockType("deleted", s, old.Name));
  } else if (old.IsBlock() && old.Name != s.Name) {
    a.schema(blockType("deleted", s, old.Name));
    a.schema(blockType("created", s, s.Name));
  } else if (old.IsBlock() && schemaJSON(old.Schema) != schemaJSON(s.Schema)) {
    a.schema(blockType("updated", s, s.Name));
  } else if (!old.IsBlock() && s.IsBlock()) {
    a.schema(blockType("created", s, s.Name));
  }
  if (layoutsKey(a.St) != keyBefore) a.schema(Change{"page_layout", "updated", 0, {}, {}, {}});
  return store::GetSnippet(a.St, id);
}

Result<void> applyDeleteSnippet(ApplyCtx& a, int64_t id) {
  // Read up front because the block-type event at the end needs the name and kind after the row is
  // gone.
  auto s = store::GetSnippet(a.St, id);
  if (!s) return Fail(s.error());
  const std::string keyBefore = layoutsKey(a.St);
  // The trash copy is made while the snippet still exists; if it fails, nothing is deleted.
  if (auto e = toTrash(a.St, a.Author, "snippet", id); !e) return Fail(e.error());
  if (auto r = store::DeleteSnippet(a.St, id); !r) return Fail(r.error());
  if (layoutsKey(a.St) != keyBefore) a.schema(Change{"page_layout", "updated", 0, {}, {}, {}});
  ignorable(a.St, "revisions", [](store::Store& sp) { return store::PruneRevisions(sp); });
  a.content("snippet", "deleted", id);
  if (s->IsBlock()) a.schema(blockType("deleted", *s, s->Name));
  return Ok();
}

void SnippetsAPI::listSnippets(http::ResponseWriter& w, http::Request&) {
  auto list = store::ListSnippets(apply_.store());
  if (!list) return storeErr(w, list.error());
  http::writeJSON(w, 200, *list);
}

void SnippetsAPI::getSnippet(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto s = store::GetSnippet(apply_.store(), *id);
  if (!s) return storeErr(w, s.error());
  http::writeJSON(w, 200, *s);
}

void SnippetsAPI::createSnippet(http::ResponseWriter& w, http::Request& r) {
  auto body = readBody(w, r);
  if (!body) return;
  // Filled inside the transaction and dereferenced only after inTx succeeded, when the lambda has
  // surely set it.
  std::optional<store::Snippet> out;
  std::vector<SchemaWarning> warnings;
  auto res = apply_.inTx(r, "", [&](ApplyCtx& a) -> Result<void> {
    auto s = applyCreateSnippet(a, *body, &warnings);
    if (!s) return Fail(s.error());
    out = std::move(*s);
    return Ok();
  });
  if (!res) return respondErr(w, res.error());
  respondSnippet(w, 201, *out, warnings);
}

void SnippetsAPI::updateSnippet(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto body = readBody(w, r);
  if (!body) return;
  // The version the client edited travels in the body; applyUpdateSnippet checks it against the
  // stored UpdatedAt before it writes.
  const int64_t base = http::baseUpdatedAt(*body);
  std::optional<store::Snippet> out;
  std::vector<SchemaWarning> warnings;
  auto res = apply_.inTx(r, "", [&](ApplyCtx& a) -> Result<void> {
    auto s = applyUpdateSnippet(a, *id, *body, base, &warnings);
    if (!s) return Fail(s.error());
    out = std::move(*s);
    return Ok();
  });
  if (!res) return respondErr(w, res.error());
  respondSnippet(w, 200, *out, warnings);
}

void SnippetsAPI::deleteSnippet(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto res = apply_.inTx(r, "", [&](ApplyCtx& a) { return applyDeleteSnippet(a, *id); });
  if (!res) return respondErr(w, res.error());
  w.WriteHeader(204);
}

}  // namespace kr::server
