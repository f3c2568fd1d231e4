// The snippet routes and the snippet apply operations.
#include "content/snippets_api.h"
#include "content/errors.h"
#include "api/body.h"

#include "api/reply_helpers.h"
#include "blocks/block_schema.h"
#include "blocks/layouts.h"
#include "api/errors.h"
#include "content/trash_api.h"
#include "store/records_content.h"
#include "store/revisions.h"
#include "store/snippets.h"
#include "store/store.h"
#include "util/fields.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::content {

std::unique_ptr<SnippetsAPI> SnippetsAPI::New(api::FamilyContext& c) {
  return std::make_unique<SnippetsAPI>(c.Apply);
}

std::span<const api::Route<SnippetsAPI>> SnippetsAPI::Routes() {
  using R = api::Route<SnippetsAPI>;
  // The table is static because the returned span only points at it.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/snippets", api::Access::Read, "listSnippets", &SnippetsAPI::listSnippets),
      R::guarded("POST", "/api/v1/snippets", api::Access::Write, "createSnippet", &SnippetsAPI::createSnippet),
      R::guarded("GET", "/api/v1/snippets/{id}", api::Access::Read, "getSnippet", &SnippetsAPI::getSnippet),
      R::guarded("PUT", "/api/v1/snippets/{id}", api::Access::Write, "updateSnippet", &SnippetsAPI::updateSnippet),
      R::guarded("DELETE", "/api/v1/snippets/{id}", api::Access::Write, "deleteSnippet", &SnippetsAPI::deleteSnippet),
  };
  return table;
}

namespace {

// ASCII only, and the first character must be a letter or digit: "blog/card-2" passes, while
// "-card", "my card" and the empty name fail.
bool nameValid(std::string_view n) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (n.empty() || !alnum(n[0])) return false;
  for (char c : n)
    if (!alnum(c) && c != '.' && c != '_' && c != '/' && c != '-') return false;
  return true;
}

// A missing schema becomes the text "null", so comparing two of these texts also notices a schema
// that was added or removed.
std::string schemaJSON(const std::optional<store::BlockSchema>& s) { return s ? ToJSON(*s) : "null"; }

// The snippet answer, with the schema warnings when there are any.
http::Reply snippetReply(int status, const store::Snippet& s, const std::vector<blocks::SchemaWarning>& warnings) {
  JSONWriter j;
  j.BeginObject();
  // The fields are written into the object opened here, which puts "warnings" beside them instead
  // of wrapping the snippet in another object.
  store::Snippet::Fields().encodeMembers(j, s);
  if (!warnings.empty()) {
    j.Key("warnings");
    fields::encodeValue(j, warnings);
  }
  j.EndObject();
  return http::Reply::JSON(status, j);
}

// The name is passed apart from the snippet because a rename has to announce the old name while
// the record already carries the new one.
api::Change blockType(std::string action, const store::Snippet& s, const std::string& name) {
  return api::Change{"block_type", std::move(action), s.ID, {}, {}, name};
}

}  // namespace

Result<void> validSnippet(store::Snippet& s) {
  // The trimmed name is written back into the snippet, so this must run before the record is
  // stored: " hero " is checked and saved as "hero".
  s.Name = std::string(TrimSpace(s.Name));
  if (!nameValid(s.Name))
    return Fail(Error::Of(kSnippetNameInvalid));
  return blocks::validPageLayout(s.PageLayout);
}

Result<store::Snippet> applyCreateSnippet(api::ApplyCtx& a, const api::Body& body,
                                          std::vector<blocks::SchemaWarning>* warnings) {
  store::Snippet s;
  auto given = body.Into(s);
  if (!given) return Fail(given.error());
  // The asset links need the ID of the snippet, which exists only after the insert, so the list is
  // set aside here and linked afterwards. The optional keeps "no list given" apart from an empty
  // list.
  std::optional<std::vector<store::SnippetAsset>> assets = std::move(s.Assets);
  // An ID sent in the body is dropped.
  s.ID = 0;
  // Moving from an optional leaves it engaged, so it has to be reset to count as absent.
  s.Assets.reset();
  KR_TRY(validSnippet(s));
  auto found = blocks::validateBlockSchema(a.St, s);
  if (!found) return Fail(found.error());
  if (warnings) *warnings = std::move(*found);
  // Taken before the write, because the comparison further down can only notice a layout change
  // against the earlier key.
  const std::string keyBefore = blocks::layoutsKey(a.St);
  KR_TRY(store::CreateSnippet(a.St, s));
  if (assets)
    KR_TRY(store::SetSnippetAssets(a.St, s.ID, *assets));
  a.content("snippet", "created", s.ID);
  if (s.IsBlock()) a.schema(blockType("created", s, s.Name));
  if (blocks::layoutsKey(a.St) != keyBefore) a.schema(api::Change{"page_layout", "updated", 0, {}, {}, {}});
  // Read again so that the answer shows the stored record, with what was set after the insert.
  return store::GetSnippet(a.St, s.ID);
}

Result<store::Snippet> applyUpdateSnippet(api::ApplyCtx& a, int64_t id, const api::Body& body, int64_t base,
                                          std::vector<blocks::SchemaWarning>* warnings) {
  auto stored = store::GetSnippet(a.St, id);
  if (!stored) return Fail(stored.error());
  const store::Snippet& old = *stored;
  const std::string keyBefore = blocks::layoutsKey(a.St);
  // The body is decoded over a copy of the stored snippet, so fields it leaves out keep their
  // values, and `old` stays intact for the comparisons below.
  store::Snippet s = old;
  KR_TRY(body.Into(s));
  // The base is compared with the stored time, not with the one in `s`, which the body may have
  // overwritten.
  KR_TRY(api::checkBase(base, old.UpdatedAt));
  KR_TRY(validSnippet(s));
  // The body may have set these two as well; the path's ID and the stored creation time win.
  s.ID = id;
  s.CreatedAt = old.CreatedAt;
  auto found = blocks::validateBlockSchema(a.St, s);
  if (!found) return Fail(found.error());
  if (warnings) *warnings = std::move(*found);
  // Must come before the update: the call gets only the ID, so it can keep the replaced state only
  // while that is still stored. Its outcome is not checked, so a failed revision does not stop the
  // edit.
  api::ignorable(a.St, "revision", [&](store::Store& sp) { return store::SaveRevision(sp, "snippet", id, a.Author, false); });
  KR_TRY(store::UpdateSnippet(a.St, s));
  // The merged list replaces the links as a whole; an absent list counts as empty.
  if (auto r = store::SetSnippetAssets(a.St, id, s.Assets.value_or(std::vector<store::SnippetAsset>{})); !r)
    return Fail(r.error());
  a.content("snippet", "updated", id);
  // At most one branch runs. A block type renamed from "hero" to "banner" is announced as "hero"
  // deleted and "banner" created; a schema changed in the same edit needs no "updated" of its own,
  // since "created" already covers it. That is why the rename is tested before the schema. A
  // snippet that was no block type and becomes none announces nothing here.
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
  if (blocks::layoutsKey(a.St) != keyBefore) a.schema(api::Change{"page_layout", "updated", 0, {}, {}, {}});
  return store::GetSnippet(a.St, id);
}

Result<void> applyDeleteSnippet(api::ApplyCtx& a, int64_t id) {
  // Read first because the events at the end need to know whether it was a block type and under
  // which name, when the row is already gone.
  auto s = store::GetSnippet(a.St, id);
  if (!s) return Fail(s.error());
  const std::string keyBefore = blocks::layoutsKey(a.St);
  // The trash gets only the ID, so it has to take its copy before the delete. If it fails, the
  // delete is not reached.
  KR_TRY(api::toTrash(a.St, a.Author, "snippet", id));
  KR_TRY(store::DeleteSnippet(a.St, id));
  if (blocks::layoutsKey(a.St) != keyBefore) a.schema(api::Change{"page_layout", "updated", 0, {}, {}, {}});
  api::ignorable(a.St, "revisions", [](store::Store& sp) { return store::PruneRevisions(sp); });
  a.content("snippet", "deleted", id);
  if (s->IsBlock()) a.schema(blockType("deleted", *s, s->Name));
  return Ok();
}

Result<http::Reply> SnippetsAPI::listSnippets(http::Request&) {
  auto list = store::ListSnippets(apply_.store());
  if (!list) return Fail(list.error());
  return http::Reply::Value(200, *list);
}

Result<http::Reply> SnippetsAPI::getSnippet(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto s = store::GetSnippet(apply_.store(), *id);
  if (!s) return Fail(s.error());
  return http::Reply::Value(200, *s);
}

Result<http::Reply> SnippetsAPI::createSnippet(http::Request& r) {
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  // Carries the snippet out of the transaction; it is filled only on success, so it may be
  // dereferenced only after `res` has been checked.
  std::optional<store::Snippet> out;
  std::vector<blocks::SchemaWarning> warnings;
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    auto s = applyCreateSnippet(a, *body, &warnings);
    if (!s) return Fail(s.error());
    out = std::move(*s);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return snippetReply(201, *out, warnings);
}

Result<http::Reply> SnippetsAPI::updateSnippet(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  std::optional<store::Snippet> out;
  std::vector<blocks::SchemaWarning> warnings;
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    // The base time comes from the same body as the fields.
    auto s = applyUpdateSnippet(a, *id, *body, body->BaseUpdatedAt(), &warnings);
    if (!s) return Fail(s.error());
    out = std::move(*s);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return snippetReply(200, *out, warnings);
}

Result<http::Reply> SnippetsAPI::deleteSnippet(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto res = apply_.inTx(r, "", [&](api::ApplyCtx& a) { return applyDeleteSnippet(a, *id); });
  if (!res) return Fail(res.error());
  return http::Reply::NoContent();
}

}  // namespace kr::content
