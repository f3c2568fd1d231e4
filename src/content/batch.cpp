// Batch requests: decoding, formal checks, ids and references, the version
// pre-check, the dispatch to the apply operations and the answers.
#include "content/batch.h"
#include "content/errors.h"
#include "api/body.h"

#include <charconv>
#include <ctime>

#include "http/http.h"
#include "blocks/blocks_api.h"
#include "medialib/files_api.h"
#include "api/guard_rules.h"
#include "content/batch_api.h"
#include "collections/collection_ref.h"
#include "collections/items_apply.h"
#include "content/pages_api.h"
#include "content/snippets_api.h"
#include "api/errors.h"
#include "store/batchlog.h"
#include "store/blocks.h"
#include "store/collections.h"
#include "store/errors.h"
#include "store/pages.h"
#include "store/snippets.h"
#include "util/format.h"
#include "util/json_exact.h"
#include "util/json_reader.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"
#include "util/utf8.h"

namespace kr::content {

// Turns a batch body into store changes and an answer. DecodeBatch reads the body both as typed
// fields and as literal JSON, checkBatch tests its form without the store, and batchConflicts
// compares the versions the client loaded. applyBatchOp runs one operation: opID and opData
// replace "@name" references with ids from the shared RefMap, a helper for the kind applies it,
// and a create with a ref adds its new id to the map, so operations must run in request order.
// EncodeBatchResponse writes the results, and BatchErr marks an error with the index of its
// operation.
const FieldTable<BatchOp>& BatchOp::Fields() {
  // `data` has no row because DecodeBatch takes it from the literal read. `id` stays raw JSON so
  // that plainID can accept 12, "12" and "@home" alike.
  static const FieldTable<BatchOp> t{
      {"op", &BatchOp::Op},
      {"kind", &BatchOp::Kind},
      {"id", &BatchOp::ID, kRaw},
      {"collection", &BatchOp::Collection},
      {"ref", &BatchOp::Ref},
      {"base_updated_at", &BatchOp::BaseUpdatedAt},
      {"published", &BatchOp::Published},
      {"publish_at", &BatchOp::PublishAt},
      {"unpublish_at", &BatchOp::UnpublishAt},
  };
  return t;
}

// Literal has no row: DecodeBatch sets it after this table has been used. The decoded ops keep
// their array order, which is how DecodeBatch pairs them with their literal data.
const FieldTable<BatchRequest>& BatchRequest::Fields() {
  static const FieldTable<BatchRequest> t{
      {"idempotency_key", &BatchRequest::IdempotencyKey},
      {"on_behalf_of", &BatchRequest::OnBehalfOf},
      {"ops", &BatchRequest::Ops},
  };
  return t;
}

namespace {

// The length limit counts bytes, which equal characters here because the accepted set is ASCII.
// The "@" is not part of a name: a create declares "home" and later operations write "@home".
bool validRef(std::string_view ref) {
  if (ref.empty() || ref.size() > 64) return false;
  for (char c : ref) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// The whole text must be one int64 above zero. from_chars stops at the first foreign character,
// and comparing `end` turns that into a refusal: "12" gives 12, while "12a", "1.5", "1e3", "+5",
// "0" and "" give nothing. A number too large for int64 sets `ec`.
std::optional<int64_t> positive(std::string_view digits) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || v <= 0) return std::nullopt;
  return v;
}

// The id of a positive number or a numeric text; refs and anything else
// give nothing (`ref` receives the name after "@").
std::optional<int64_t> plainID(const BatchOp& op, std::optional<std::string>* ref = nullptr) {
  auto v = ParseLiteral(TrimSpace(op.ID));
  if (!v) return std::nullopt;
  if (v->K == LitValue::Kind::Number) return positive(v->Text);
  if (v->K != LitValue::Kind::String) return std::nullopt;
  // Returning nothing while setting `ref` lets opID tell an unknown reference from a malformed id.
  // batchConflicts passes no `ref` and simply skips such operations.
  if (v->Text.starts_with('@')) {
    if (ref) *ref = v->Text.substr(1);
    return std::nullopt;
  }
  return positive(TrimSpace(v->Text));
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// The entry input of an operation: its field values unless an update sends
// no data, and the publishing members of the operation itself.
Result<collections::ItemInput> itemInput(const BatchOp& op, const std::string& data) {
  collections::ItemInput in;
  in.Published = op.Published;
  in.PublishAt = op.PublishAt;
  in.UnpublishAt = op.UnpublishAt;
  // Tests op.Data rather than `data`, because opData has already turned missing data into "{}" and
  // the two cases could no longer be told apart. A create without data goes on and gets an empty
  // object.
  if (op.Op == "update" && TrimSpace(op.Data).empty()) return in;
  // As deep as the request body itself may nest; decimals read exactly, as
  // an entry's data sent alone is.
  boost::system::error_code ec;
  boost::json::parse_options opt;
  // Boost.JSON stops at 32 levels unless told otherwise.
  opt.max_depth = kMaxJSONDepth;
  boost::json::value v = ParseJSONExact(data, ec, {}, opt);
  if (ec || !v.is_object()) return Fail(api::invalidJSON(Error::Plain("data must be an object")));
  in.Data = std::move(v.as_object());
  return in;
}

// Builds finished JSON that EncodeBatchResponse pastes in without quoting, so texts have to be
// escaped here. `params` is left out when there are none.
std::string warningJSON(const blocks::SchemaWarning& w) {
  std::string out = "{\"code\":";
  AppendCanonicalString(out, w.Code);
  out += ",\"error\":";
  AppendCanonicalString(out, w.Error);
  if (!w.Params.empty()) {
    out += ",\"params\":{";
    bool first = true;
    for (const auto& [k, v] : w.Params) {
      if (!first) out += ',';
      first = false;
      AppendCanonicalString(out, k);
      out += ':';
      AppendCanonicalString(out, v);
    }
    out += '}';
  }
  out += '}';
  return out;
}

void keepWarnings(api::BatchResult& res, const std::vector<blocks::SchemaWarning>& ws) {
  for (const blocks::SchemaWarning& w : ws) res.Warnings.push_back(warningJSON(w));
}

// Whatever is not a create is treated as an update, since applyBatchOp handles deletes before it
// gets here. op.BaseUpdatedAt is not handed on, here or in the item, block and snippet helpers;
// batchConflicts is the place that compares it.
Result<void> applyPage(api::ApplyCtx& a, const BatchOp& op, int64_t id, const api::Body& data, api::BatchResult& res) {
  Result<store::Page> p = op.Op == "create" ? applyCreatePage(a, data) : applyUpdatePage(a, id, data, 0);
  if (!p) return Fail(p.error());
  res.ID = p->ID;
  res.UpdatedAt = p->UpdatedAt;
  return Ok();
}

// Looks the collection up through the transaction's store and reports its slug, whatever form the
// operation used to name it. A delete leaves before itemInput, which would refuse its empty data
// text, and leaves setting the result id to applyBatchOp.
Result<void> applyItem(api::ApplyCtx& a, const BatchOp& op, int64_t id, const std::string& data, api::BatchResult& res) {
  auto c = collections::collectionRef(a.St, op.Collection);
  if (!c) return Fail(c.error());
  res.Collection = c->Slug;
  if (op.Op == "delete") return collections::applyDeleteItem(a, *c, id);
  auto in = itemInput(op, data);
  if (!in) return Fail(in.error());
  Result<store::Item> it =
      op.Op == "create" ? collections::applyCreateItem(a, *c, *in) : collections::applyUpdateItem(a, *c, id, *in, 0);
  if (!it) return Fail(it.error());
  res.ID = it->ID;
  res.UpdatedAt = it->UpdatedAt;
  return Ok();
}

Result<void> applyGlobalBlock(api::ApplyCtx& a, const BatchOp& op, int64_t id, const api::Body& data,
                              api::BatchResult& res) {
  Result<store::GlobalBlock> g =
      op.Op == "create" ? blocks::applyCreateGlobalBlock(a, data) : blocks::applyUpdateGlobalBlock(a, id, data, 0);
  if (!g) return Fail(g.error());
  res.ID = g->ID;
  res.UpdatedAt = g->UpdatedAt;
  return Ok();
}

// Warnings do not fail the operation. They are collected on the side and reach the result once the
// snippet has been applied.
Result<void> applySnippet(api::ApplyCtx& a, const BatchOp& op, int64_t id, const api::Body& data, api::BatchResult& res) {
  std::vector<blocks::SchemaWarning> warnings;
  Result<store::Snippet> s = op.Op == "create" ? applyCreateSnippet(a, data, &warnings)
                                               : applyUpdateSnippet(a, id, data, 0, &warnings);
  if (!s) return Fail(s.error());
  res.ID = s->ID;
  res.UpdatedAt = s->UpdatedAt;
  keepWarnings(res, warnings);
  return Ok();
}

// Reached for updates alone: checkBatch refuses to create files, and deletes go through
// applyDelete. The result gets an id but no UpdatedAt, unlike the other kinds.
Result<void> applyFile(api::ApplyCtx& a, int64_t id, const api::Body& data, api::BatchResult& res) {
  medialib::FileUpdate u;
  KR_TRY(data.Into(u));
  // A folder_id given at all, null included, is a move (null: to the top).
  u.Move = data.Has("folder_id");
  auto f = medialib::applyUpdateFile(a, id, u);
  if (!f) return Fail(f.error());
  res.ID = f->ID;
  return Ok();
}

// The last line takes whatever kind was not named above, so it relies on checkBatch having refused
// unknown kinds. Items do not come this way because their delete needs the collection.
Result<void> applyDelete(api::ApplyCtx& a, std::string_view kind, int64_t id) {
  if (kind == "page") return applyDeletePage(a, id);
  if (kind == "global_block") return blocks::applyDeleteGlobalBlock(a, id);
  if (kind == "snippet") return applyDeleteSnippet(a, id);
  return medialib::applyDeleteFile(a, id);
}

}  // namespace

Result<BatchRequest> DecodeBatch(const api::Body& body) {
  // The literal read keeps what the batch takes from it, the operations'
  // data as sent (without their contents), and only a keyed batch, whose
  // hash covers everything, is kept whole.
  constexpr int kOpMembers = 3;  // the body, ops, an operation, its members
  auto lit = ParseLiteralTop(body.Text(), kOpMembers);
  if (!lit) return Fail(api::invalidJSON(Error::Plain("unexpected end of JSON input")));
  BatchRequest req;
  KR_TRY(body.Into(req));
  // The key is known only after Into, so the full read has to wait until here. It must also come
  // before the LitData pointers are taken, as they refer into the tree that is finally kept.
  if (!req.IdempotencyKey.empty()) lit = ParseLiteral(body.Text());
  if (!lit) return Fail(api::invalidJSON(Error::Plain("unexpected end of JSON input")));
  req.Literal = std::move(*lit);
  const LitValue* ops = req.Literal.FindFold("ops");
  if (ops == nullptr || ops->K != LitValue::Kind::Array) return req;
  // Typed and literal operations are paired by position, bounded by the shorter list. LitData
  // points into req.Literal, so that tree must stay unchanged and alive while the operations are
  // in use.
  for (size_t i = 0; i < req.Ops.size() && i < ops->Items.size(); ++i) {
    const LitValue* d = ops->Items[i].FindFold("data");
    // A null counts as absent: Data stays empty, and an item update with "data": null therefore
    // changes no field values.
    if (d == nullptr || d->K == LitValue::Kind::Null) continue;
    req.Ops[i].LitData = d;
    req.Ops[i].Data = d->Raw;
  }
  return req;
}

// The zero-based index replaces one that `params` may already hold, so the client can find the
// operation without reading the message.
Error opFail(int64_t index, const ErrorCode& row, std::string message, Params params) {
  params.insert_or_assign("index", ParamInt(index));
  return Error::Of(row, std::move(message), std::move(params));
}

// Stops at the first failure. An error of the batch as a whole carries index -1, which BatchErr
// passes through without an operation prefix. Whether ids and references exist is not decided
// here, since that needs the store and the results of earlier creates.
std::expected<void, BatchOpError> checkBatch(const BatchRequest& req) {
  auto whole = [](const ErrorCode& row, std::string msg, Params p = {}) {
    return std::unexpected(BatchOpError{-1, Error::Of(row, std::move(msg), std::move(p))});
  };
  const std::string& key = req.IdempotencyKey;
  if (!key.empty() && (CountCodePoints(key) > kBatchKeyMax || TrimSpace(key).empty()))
    return whole(kBatchKeyInvalid, Format("idempotency_key: 1\u2013{} characters", kBatchKeyMax),
                 {{"max", ParamInt(kBatchKeyMax)}});
  if (api::onBehalfTooLong(req.OnBehalfOf))
    return whole(kBatchOnBehalfTooLong, Format("on_behalf_of: at most {} characters", api::kOnBehalfMax),
                 {{"max", ParamInt(api::kOnBehalfMax)}});
  if (req.Ops.empty()) return whole(kBatchEmpty, "no operations (ops)");
  if (req.Ops.size() > kBatchMaxOps)
    return whole(kBatchTooManyOps, Format("too many operations (max. {} per batch)", kBatchMaxOps),
                 {{"max", ParamInt(kBatchMaxOps)}});

  // The views refer to strings inside req.Ops, which does not change during the loop. The search
  // through them is linear, kept short by the limit on operations checked above.
  std::vector<std::string_view> refs;
  for (size_t i = 0; i < req.Ops.size(); ++i) {
    const BatchOp& op = req.Ops[i];
    const auto idx = static_cast<int64_t>(i);
    auto fail = [&](const ErrorCode& row, std::string msg, Params p = {}) {
      return std::unexpected(BatchOpError{idx, opFail(idx, row, std::move(msg), std::move(p))});
    };
    if (op.Op != "create" && op.Op != "update" && op.Op != "delete")
      return fail(kBatchOpUnknown, Format("unknown op {} (create, update, delete)", Quote(op.Op)),
                  {{"op", ParamText(op.Op)}});
    if (op.Kind != "page" && op.Kind != "item" && op.Kind != "global_block" && op.Kind != "file" &&
        op.Kind != "snippet")
      return fail(kBatchKindUnknown,
                  Format("unknown kind {} (page, item, global_block, file, snippet)", Quote(op.Kind)),
                  {{"kind", ParamText(op.Kind)}});
    const bool create = op.Op == "create";
    if (create && op.Kind == "file")
      return fail(kBatchOpNotSupported, "files cannot be created in a batch (upload via POST /files)",
                  {{"op", ParamText(op.Op)}, {"kind", ParamText(op.Kind)}});
    if (op.Kind == "item" && TrimSpace(op.Collection).empty())
      return fail(kBatchCollectionRequired, "collection required for items");
    // A ref is checked on creates alone. On an update or delete it is echoed in the result, but
    // applyBatchOp does not register it, so it cannot be used as a reference.
    if (create && !op.Ref.empty()) {
      if (!validRef(op.Ref))
        return fail(kBatchRefInvalid,
                    Format("invalid ref {} (letters, digits, '_', '-', '.', max. 64)", Quote(op.Ref)),
                    {{"ref", ParamText(op.Ref)}});
      if (std::find(refs.begin(), refs.end(), op.Ref) != refs.end())
        return fail(kBatchRefDuplicate, Format("ref {} is used twice", Quote(op.Ref)), {{"ref", ParamText(op.Ref)}});
      refs.push_back(op.Ref);
    }
    if (!create && TrimSpace(op.ID).empty()) return fail(kBatchIDRequired, "id required for " + op.Op);
    // Data is raw JSON text, so its first character shows the type: `[1]` and `"x"` are refused
    // here. A delete ignores its data and is exempt.
    if (op.Op != "delete" && !op.Data.empty() && !op.Data.starts_with('{'))
      return fail(kBatchDataInvalid, "data must be an object");
  }
  return {};
}

// With refs {home: 12}, the id "@home" gives 12 and "7" gives 7. A null `refs` makes a reference
// unknown, as does naming a create that comes later, because applyBatchOp fills the map as it
// goes.
Result<int64_t> opID(int64_t index, const BatchOp& op, const RefMap* refs) {
  std::optional<std::string> ref;
  if (auto id = plainID(op, &ref)) return *id;
  if (ref) {
    if (refs != nullptr)
      if (auto it = refs->find(*ref); it != refs->end()) return it->second;
    return Fail(opFail(index, kBatchRefUnknown,
                       Format("unknown ref {} (only refs of earlier create operations)", Quote(*ref)),
                       {{"ref", ParamText(*ref)}}));
  }
  return Fail(opFail(index, kBatchIDInvalid, "id must be a positive number or \"@ref\""));
}

std::string opData(const BatchOp& op, const RefMap& refs,
                   const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string_view text = TrimSpace(op.LitData ? op.LitData->Raw : std::string_view(op.Data));
  if (text.empty() || text == "null") text = "{}";
  // With nothing to replace or add, the text goes on as sent apart from outer spaces, which saves
  // parsing it and writing it again.
  if (refs.empty() && extra.empty()) return std::string(text);
  std::optional<LitValue> obj = ParseLiteral(text);
  if (!obj || obj->K != LitValue::Kind::Object) return std::string(text);
  auto resolve = [&](LitValue& v) {
    if (v.K != LitValue::Kind::String || !v.Text.starts_with('@')) return;
    auto it = refs.find(std::string_view(v.Text).substr(1));
    // An unknown name stays as text instead of failing, because field content may start with "@"
    // for its own reasons.
    if (it == refs.end()) return;
    v.K = LitValue::Kind::Number;
    v.Text = std::to_string(it->second);
  };
  // References are replaced in top-level members and in the elements of arrays directly below
  // them, no deeper. With refs {home: 12}, {"parent":"@home","ids":["@home",3]} becomes parent 12
  // and ids [12,3], while {"a":{"b":"@home"}} keeps its text.
  for (auto& [k, v] : obj->Members) {
    resolve(v);
    if (v.K == LitValue::Kind::Array)
      for (LitValue& e : v.Items) resolve(e);
  }
  // Members of the operation win over the same names in its data: existing ones are erased first,
  // so no name appears twice. Data {"published":false} with an extra `published` of true ends up
  // as true.
  for (const auto& [k, json] : extra) {
    std::erase_if(obj->Members, [&](const auto& m) { return m.first == k; });
    if (auto v = ParseLiteral(json)) obj->Members.emplace_back(k, std::move(*v));
  }
  std::string out;
  AppendCanonical(out, *obj);
  return out;
}

// Has three outcomes: the stored time, an empty optional when the object does not exist, or the
// store's error. Files fall through to the empty optional, so their base_updated_at is not
// compared.
Result<std::optional<int64_t>> currentUpdatedAt(store::Store& st, const BatchOp& op, int64_t id) {
  auto found = [](const auto& r) -> Result<std::optional<int64_t>> {
    if (r) return std::optional<int64_t>(r->UpdatedAt);
    if (r.error().Is(store::ErrNotFound)) return std::optional<int64_t>();
    return Fail(r.error());
  };
  if (op.Kind == "page") return found(store::GetPage(st, id));
  if (op.Kind == "snippet") return found(store::GetSnippet(st, id));
  if (op.Kind == "global_block") return found(store::GetGlobalBlock(st, id));
  if (op.Kind == "item") {
    auto c = collections::collectionRef(st, op.Collection);
    // An unknown collection counts as a missing object, not as a failure of the pre-check;
    // applyItem looks the collection up again and reports it.
    if (!c) return c.error().Is(store::ErrNotFound) ? Result<std::optional<int64_t>>() : Fail(c.error());
    return found(store::GetItem(st, c->ID, id));
  }
  return std::optional<int64_t>();
}

// Gathers the conflicts of the whole batch instead of stopping at the first, so the client learns
// at once which objects to reload. Creates, operations without a base and "@ref" ids are skipped,
// as they have no loaded version to compare.
Result<void> batchConflicts(store::Store& st, const std::vector<BatchOp>& ops) {
  std::string list = "[";
  size_t count = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    const BatchOp& op = ops[i];
    if (op.Op == "create" || op.BaseUpdatedAt == 0) continue;
    auto id = plainID(op);
    if (!id) continue;
    auto cur = currentUpdatedAt(st, op, *id);
    if (!cur) return Fail(cur.error());
    // A missing object is no conflict. With base 100 and a stored time of 150 the operation is
    // listed with updated_at 150; with a stored time of 100 it is not.
    if (!*cur || **cur == op.BaseUpdatedAt) continue;
    if (count++ > 0) list += ',';
    list += "{\"index\":" + std::to_string(i) + ",\"kind\":";
    AppendCanonicalString(list, op.Kind);
    list += ",\"id\":" + std::to_string(*id) + ",\"updated_at\":" + std::to_string(**cur) + "}";
  }
  list += ']';
  if (count == 0) return Ok();
  // `list` is finished JSON, for example [{"index":0,"kind":"page","id":7,"updated_at":150}], and
  // goes into the parameters in that form.
  return Fail(Error::Of(kBatchConflict,
                          Format("{} object(s) changed since they were loaded \u2013 batch rejected", count),
                          {{"conflicts", list}, {"count", ParamInt(static_cast<long long>(count))}}));
}

// Expects an operation that checkBatch has accepted, and `refs` shared by the whole batch. The
// identifying members of the result are filled in first; the helpers add what the store returned.
Result<void> applyBatchOp(api::ApplyCtx& a, int64_t index, const BatchOp& op, RefMap& refs, api::BatchResult& res) {
  res.Index = index;
  res.Op = op.Op;
  res.Kind = op.Kind;
  res.Ref = op.Ref;
  int64_t id = 0;
  // A create ignores an id it was sent, and `id` stays 0 for it.
  if (op.Op != "create") {
    auto got = opID(index, op, &refs);
    if (!got) return Fail(got.error());
    id = *got;
  }
  if (op.Op == "delete") {
    if (op.Kind == "item") {
      if (auto r = applyItem(a, op, id, "", res); !r) return r;
    } else if (auto r = applyDelete(a, op.Kind, id); !r) {
      return r;
    }
    // Set here because neither delete path fills in the id.
    res.ID = id;
    res.Deleted = true;
    return Ok();
  }
  // Pages take their publishing members through the data object, so these are merged into it.
  // Items get the same members from itemInput instead. An unset member adds nothing, which keeps
  // "not sent" apart from false or 0.
  std::vector<std::pair<std::string, std::string>> extra;
  if (op.Kind == "page") {
    if (op.Published) extra.emplace_back("published", boolText(*op.Published));
    if (op.PublishAt) extra.emplace_back("publish_at", std::to_string(*op.PublishAt));
    if (op.UnpublishAt) extra.emplace_back("unpublish_at", std::to_string(*op.UnpublishAt));
  }
  std::string data = opData(op, refs, extra);
  Result<void> r;
  if (op.Kind == "item") {
    r = applyItem(a, op, id, data, res);
  } else {
    // Parsed once here for the operation; it is part of a body already
    // read as JSON, so only a defect fails.
    auto body = api::Body::Parse(std::move(data));
    if (!body) return Fail(api::invalidJSON(body.error()));
    if (op.Kind == "page") r = applyPage(a, op, id, *body, res);
    else if (op.Kind == "global_block") r = applyGlobalBlock(a, op, id, *body, res);
    else if (op.Kind == "snippet") r = applySnippet(a, op, id, *body, res);
    else r = applyFile(a, id, *body, res);
  }
  if (!r) return r;
  // Registered only after success, because res.ID is the new object's id from then on. If the
  // first create with ref "home" got id 12, a second operation can write "@home" and reach 12.
  if (op.Op == "create" && !op.Ref.empty()) refs.insert_or_assign(op.Ref, res.ID);
  return Ok();
}

// Writes the members in a fixed order and leaves out optional ones that are empty, zero or false.
// A result that got no UpdatedAt, such as a delete, therefore shows no updated_at instead of 0.
std::string EncodeBatchResponse(std::string_view key, const std::vector<api::BatchResult>& results, int64_t appliedAt) {
  std::string out = "{";
  if (!key.empty()) {
    out += "\"idempotency_key\":";
    AppendCanonicalString(out, key);
    out += ',';
  }
  out += "\"results\":[";
  for (size_t i = 0; i < results.size(); ++i) {
    const api::BatchResult& r = results[i];
    if (i > 0) out += ',';
    out += "{\"index\":" + std::to_string(r.Index) + ",\"op\":";
    AppendCanonicalString(out, r.Op);
    out += ",\"kind\":";
    AppendCanonicalString(out, r.Kind);
    out += ",\"id\":" + std::to_string(r.ID);
    if (!r.Ref.empty()) {
      out += ",\"ref\":";
      AppendCanonicalString(out, r.Ref);
    }
    if (!r.Collection.empty()) {
      out += ",\"collection\":";
      AppendCanonicalString(out, r.Collection);
    }
    if (r.UpdatedAt != 0) out += ",\"updated_at\":" + std::to_string(r.UpdatedAt);
    if (r.Deleted) out += ",\"deleted\":true";
    if (!r.Warnings.empty()) {
      out += ",\"warnings\":[";
      for (size_t k = 0; k < r.Warnings.size(); ++k) {
        if (k > 0) out += ',';
        // Already JSON from warningJSON; quoting it again would turn the object into a string.
        out += r.Warnings[k];
      }
      out += ']';
    }
    out += '}';
  }
  out += "],\"applied_at\":" + std::to_string(appliedAt) + "}";
  return out;
}

namespace {

// `cause` answered with `status` and `body`: a kind of that status carries
// the body past the mapper's plain answers (not found, internal).
Error answeredAs(const Error& cause, int status, std::string body) {
  // The first kind in this order with the wanted status is used. If none has it, the cause keeps
  // its own kind and still gets the body.
  for (Kind k : {Kind::Internal, Kind::NotFound, Kind::Invalid, Kind::Conflict, Kind::Unauthenticated, Kind::Forbidden,
                 Kind::TooLarge, Kind::TooMany, Kind::Unavailable, Kind::Upstream, Kind::NotImplemented,
                 Kind::Unprocessable, Kind::MethodNotAllowed})
    if (KindStatus(k) == status) return Error::WithBody(Error::Kinded(cause, k), std::move(body));
  return Error::WithBody(cause, std::move(body));
}

// A body of the error's own (a report, the references that hold a file):
// its members are foreign to the mapper, so they are read here, and the
// operation's members replace theirs.
std::optional<std::string> ownBodyWithIndex(const std::string& own, const std::string& message, const std::string& index) {
  // A body that is not a JSON object cannot take new members; BatchErr then returns the original
  // error unchanged.
  auto body = ParseLiteral(own);
  if (!body || body->K != LitValue::Kind::Object) return std::nullopt;
  LitValue params{LitValue::Kind::Object, false, {}, {}, {}, {}};
  // Copied rather than referenced, because `p` points into the members that are erased further
  // down.
  if (const LitValue* p = body->Find("params"); p && p->K == LitValue::Kind::Object) params = *p;
  std::erase_if(params.Members, [](const auto& m) { return m.first == "index"; });
  params.Members.emplace_back("index", LitValue{LitValue::Kind::Number, false, index, {}, {}, {}});
  // The text in the body is preferred and the error's own message is the fallback. For index 2 and
  // the text "file in use", the result reads "op 2: file in use".
  std::string text = message;
  if (const LitValue* m = body->Find("error"); m && m->K == LitValue::Kind::String) text = m->Text;
  // The old members go before the new ones are appended, otherwise the object would hold these
  // names twice. Other members of the body are kept.
  std::erase_if(body->Members, [](const auto& m) { return m.first == "error" || m.first == "params" || m.first == "index"; });
  body->Members.emplace_back("error", LitValue{LitValue::Kind::String, false, "op " + index + ": " + text, {}, {}, {}});
  body->Members.emplace_back("index", LitValue{LitValue::Kind::Number, false, index, {}, {}, {}});
  body->Members.emplace_back("params", std::move(params));
  std::string out;
  AppendCanonical(out, *body);
  return out;
}

}  // namespace

// Gives the error the answer it would have had alone, with the same status, plus the operation's
// index in the message, in the parameters and at the top level. An error that brings its own body
// is edited as JSON; the rest are rebuilt from the parts errAnswer returns.
Error BatchErr(const BatchOpError& e) {
  if (e.Index < 0) return e.Err;
  api::ErrAnswer inner = api::errAnswer(e.Err);
  const std::string index = std::to_string(e.Index);
  if (inner.Own) {
    auto out = ownBodyWithIndex(*inner.Own, e.Err.Message(), index);
    if (!out) return e.Err;
    return answeredAs(e.Err, inner.Status, std::move(*out));
  }
  inner.Message = "op " + index + ": " + inner.Message;
  inner.ParamMap["index"] = index;  // present even when the error had none
  inner.Extra.emplace_back("index", index);
  return answeredAs(e.Err, inner.Status, inner.Body());
}

}  // namespace kr::content
