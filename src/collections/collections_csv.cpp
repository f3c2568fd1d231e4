// The CSV routes of collections: entry import and export, and a new
// collection from a file.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/csv_download.h"
#include "api/csv_upload.h"
#include "api/errors.h"
#include "collections/collection_ref.h"
#include "collections/collection_rules.h"
#include "collections/collections_api.h"
#include "collections/csv_import.h"
#include "collections/csv_values.h"
#include "collections/errors.h"
#include "http/http.h"
#include "store/collections.h"
#include "store/languages.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "util/time.h"

namespace kr::collections {

namespace json = boost::json;

namespace {

// The upload with its decoded `mapping` and `collection` fields.
struct ImportForm {
  CsvTable Table;
  // Unset when no mapping was sent, which makes the callers guess one; a sent [] counts as set and
  // stays an empty list.
  std::optional<std::vector<std::string>> Mapping;
  // Read by importCollection alone, but a malformed one fails importItems too, since both go
  // through readImportForm.
  std::optional<store::Collection> Collection;
  // Both are trimmed and empty when absent. Key serves importItems; Name counts only when no
  // collection definition was sent.
  std::string Key, Name;
};

// A form value: the URL query's of the same name first.
std::string formValue(const http::Request& r, const api::CsvUpload& up, std::string_view name) {
  // A query parameter that is present but empty still wins: with ?key= in the URL, a key field in
  // the form is not looked at.
  for (const auto& [k, v] : r.QueryValues())
    if (k == name) return v;
  auto it = up.Fields.find(name);
  return it == up.Fields.end() ? "" : it->second;
}

// The message goes out twice: after the field name in the text, as in "mapping: expected a list of
// strings", and alone as the error parameter.
Error invalidField(const ErrorCode& row, const std::string& field, const std::string& message) {
  return Error::Of(row, field + ": " + message, {{"error", ParamText(message)}});
}

Result<ImportForm> readImportForm(http::Request& r) {
  auto up = api::csvUpload(r);
  if (!up) return Fail(up.error());
  ImportForm f;
  f.Table = std::move(up->Table);
  if (std::string text = formValue(r, *up, "mapping"); !text.empty()) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    // Doubles as the flag for all three failures below: a parse error, a value that is not a list,
    // and an element that is not a string. Empty means the mapping is good.
    std::string problem = ec ? ec.message() : "";
    if (!ec && !v.is_array()) problem = "expected a list of strings";
    std::vector<std::string> mapping;
    // get_array needs an array, so the loop waits for both checks. For ["title", 3] it stops at
    // the 3 and the whole mapping is refused, not cut to one column.
    if (problem.empty())
      for (const json::value& e : v.get_array()) {
        if (!e.is_string()) {
          problem = "expected a list of strings";
          break;
        }
        mapping.emplace_back(e.get_string());
      }
    if (!problem.empty()) return Fail(invalidField(kCSVMappingInvalid, "mapping", problem));
    f.Mapping = std::move(mapping);
  }
  if (std::string text = formValue(r, *up, "collection"); !text.empty()) {
    auto doc = JSONDoc::Parse(text);
    store::Collection c;
    // A parse failure is turned into the same result type as a decode failure, so one check
    // reports both.
    Result<void> d = doc ? store::Collection::Table().DecodeObject(doc->Root(), c, nullptr, "")
                         : Result<void>(Fail(doc.error()));
    if (!d) return Fail(invalidField(kCSVCollectionInvalid, "collection", d.error().Message()));
    // Whatever the form sent for these is dropped; a definition from a client never brings its own
    // ID, times or entry count.
    c.ID = c.CreatedAt = c.UpdatedAt = c.ItemCount = 0;
    f.Collection = std::move(c);
  }
  f.Key = std::string(TrimSpace(formValue(r, *up, "key")));
  f.Name = std::string(TrimSpace(formValue(r, *up, "name")));
  return f;
}

// Just the exact value 1 turns a switch on; "true" leaves it off.
bool switchOn(const http::Request& r, std::string_view name) { return r.Query(name) == "1"; }

http::Reply resultReply(int status, const CsvResult& res) {
  JSONWriter j;
  res.Write(j);
  return http::Reply::JSON(status, j);
}

// One coded error for the whole file, answered with the listed errors.
Error importErrors(const CsvResult& res) {
  Error top = Error::Of(kCSVErrors,
                         std::to_string(res.ErrorCount) + " errors in the CSV file \xE2\x80\x93 nothing was imported",
                         {{"count", ParamInt(res.ErrorCount)}});
  // A lone error replaces the summary, so its row and column reach the client in the top message.
  // The count alone is not enough, as front() needs a listed error.
  if (res.ErrorCount == 1 && !res.Errors.empty()) {
    const CsvProblem& p = res.Errors.front();
    const std::string row = std::to_string(p.Row), msg = p.Err.Message();
    // An empty column marks a problem of the whole row rather than of one cell.
    top = p.Column.empty()
              ? Error::Of(kCSVRowError, "row " + row + ": " + msg,
                           {{"row", ParamInt(p.Row)}, {"message", ParamText(msg)}})
              : Error::Of(kCSVCellError, "row " + row + ", column " + Quote(p.Column) + ": " + msg,
                           {{"row", ParamInt(p.Row)}, {"column", ParamText(p.Column)}, {"message", ParamText(msg)}});
  }
  JSONWriter j;
  // The keys of every coded error body, then the list.
  j.BeginObject().Key("code").String(top.Code()).Key("error").String(top.Message()).Key("params").BeginObject();
  for (const auto& [k, raw] : top.ParamsMap()) j.Key(k).Raw(raw);
  j.EndObject().Key("errors");
  res.WriteErrors(j);
  j.Key("error_count").Int(res.ErrorCount).EndObject();
  return Error::WithBody(top, j.Take());
}

// The ID is 0 because the change stands for many entries; the slug tells which collection they
// belong to.
api::Change importedChange(const store::Collection& c) { return api::Change{"items", "imported", 0, c.Slug, {}, {}}; }

}  // namespace

Result<http::Reply> CollectionsAPI::importItems(http::Request& r) {
  auto c = collectionRef(st(), r.PathValue("ref"));
  if (!c) return Fail(c.error());
  // Refused whatever the number of rows, and before the upload is read.
  if (c->Singleton) return Fail(Error::Of(kCSVSingleton));
  auto form = readImportForm(r);
  if (!form) return Fail(form.error());
  CsvResult res = CsvResult::New(form->Table);
  res.Mapping = form->Mapping ? *form->Mapping : guessMapping(form->Table, *c);
  res.Key = form->Key;
  KR_TRY(checkMapping(form->Table, *c, res.Mapping, res.Key, true));
  const bool replace = switchOn(r, "replace");
  // Plans against the current entries and skips the write. Errors found in the rows come back
  // inside a 200 result, not as a failed request.
  if (switchOn(r, "dry_run")) {
    auto existing = store::ListItems(st(), c->ID, false);
    if (!existing) return Fail(existing.error());
    auto rows = convertRows(st(), form->Table, *c, res.Mapping, res);
    planImport(*c, rows, res.Key, *existing, replace, res);
    return resultReply(200, res);
  }
  // Planned and written in one transaction: the plan holds at commit.
  bool refused = false;
  auto tx = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    // Starts from a fresh result so that counts and errors come from this pass alone; mapping and
    // key must be set again because the assignment replaces them.
    res = CsvResult::New(form->Table);
    res.Mapping = form->Mapping ? *form->Mapping : guessMapping(form->Table, *c);
    res.Key = form->Key;
    auto existing = store::ListItems(a.St, c->ID, false);
    if (!existing) return Fail(existing.error());
    auto rows = convertRows(a.St, form->Table, *c, res.Mapping, res);
    ImportPlan plan = planImport(*c, rows, res.Key, *existing, replace, res);
    if (res.ErrorCount > 0) {
      // Leaves before the first write, so one bad cell in 500 rows stops all 500. The transaction
      // itself reports no error here, hence the flag that is checked after it.
      refused = true;
      return Ok();
    }
    if (auto ap = store::ApplyImport(a.St, c->ID, plan.Creates, plan.Updates, plan.DeleteIDs, plan.DeleteAll); !ap)
      return ap;
    // Deleted entries leave no translation group of one behind.
    if (plan.DeleteAll || !plan.DeleteIDs.empty())
      if (auto p = store::PruneTranslationGroups(a.St); !p) return p;
    a.Fx.Content.push_back(importedChange(*c));
    return Ok();
  });
  if (!tx) return Fail(tx.error());
  if (refused) return Fail(importErrors(res));
  // Deleted entries are not counted: 3 created, 2 updated and 4 deleted give 5.
  res.Imported = res.Created + res.Updated;
  res.Preview.clear();
  return resultReply(200, res);
}

Result<http::Reply> CollectionsAPI::importCollection(http::Request& r) {
  auto form = readImportForm(r);
  if (!form) return Fail(form.error());
  store::Collection c;
  std::vector<std::string> mapping;
  if (form->Collection) {
    c = std::move(*form->Collection);
    // Must follow the move into c, since the guess matches the table against that definition.
    mapping = form->Mapping ? *form->Mapping : guessMapping(form->Table, c);
  } else {
    // The definition and its mapping are suggested together, so a mapping sent without a
    // collection is not used.
    std::tie(c, mapping) = suggestCollection(form->Table, form->Name.empty() ? "Import" : form->Name);
  }
  // Checked here so that a dry run reports a bad definition too, and again inside the transaction
  // because the store may have changed in between.
  KR_TRY(validateCollection(st(), c, false));
  // A singleton holds one entry: a file of more rows cannot become one.
  if (c.Singleton && form->Table.Rows.size() > 1) return Fail(Error::Of(kCSVSingleton));
  KR_TRY(checkMapping(form->Table, c, mapping, "", false));

  CsvResult res = CsvResult::New(form->Table);
  res.Mapping = mapping;
  res.Collection = c;
  auto rows = convertRows(st(), form->Table, c, mapping, res);
  // A new collection has no entries to match, so the plan gets no key and an empty list and can be
  // made before the transaction.
  ImportPlan plan = planImport(c, rows, "", {}, false, res);
  if (switchOn(r, "dry_run")) return resultReply(200, res);
  if (res.ErrorCount > 0) return Fail(importErrors(res));

  auto tx = apply_.inTx(r, "", [&](api::ApplyCtx& a) -> Result<void> {
    if (auto v = validateCollection(a.St, c, false); !v) return v;
    if (auto cr = store::CreateCollection(a.St, c); !cr) return cr;
    // The entries were planned before the collection was stored, so they can take its ID only
    // after CreateCollection.
    for (store::Item& it : plan.Creates) it.CollectionID = c.ID;
    std::vector<store::Item> none;
    if (auto ap = store::ApplyImport(a.St, c.ID, plan.Creates, none, {}, false); !ap) return ap;
    a.schema(api::Change{"collection", "created", c.ID, {}, c.Slug, {}});
    a.Fx.Content.push_back(importedChange(c));
    return Ok();
  });
  if (!tx) return Fail(tx.error());
  c.ItemCount = static_cast<int64_t>(plan.Creates.size());
  // Replaces the copy taken before the write, which lacked the stored ID and the entry count.
  res.Collection = c;
  res.Imported = res.Created;
  res.Preview.clear();
  return resultReply(201, res);
}

void CollectionsAPI::exportItems(http::ResponseWriter& w, http::Request& r) {
  auto c = collectionByRef(w, r, st());
  // The lookup was given the writer and answers its own failure, so nothing more is written here.
  if (!c) return;
  auto items = store::ListItems(st(), c->ID, false);
  // Entries are loaded before the download starts, while an error can still be sent in place of
  // the file.
  if (!items) return api::storeErr(w, items.error());
  CsvWriter csv = api::csvDownload(w, c->Slug + "-" + api::formatLocal(NowUnix(), "%Y-%m-%d") + ".csv", ',');
  // Cells are matched to headings by position: these two, then one per field in the collection's
  // order. The rows below must keep that order.
  std::vector<std::string> record = {"id", "published"};
  for (const store::Field& f : c->Fields) record.push_back(f.Name);
  csv.Write(record);
  for (const store::Item& it : *items) {
    boost::system::error_code ec;
    json::value data = json::parse(it.Data, ec);
    // Null when the stored data does not parse or is no object; the entry still gets its row, with
    // every field cell blank.
    const json::object* obj = !ec && data.is_object() ? &data.get_object() : nullptr;
    record.assign({std::to_string(it.ID), it.Published ? "true" : "false"});
    for (const store::Field& f : c->Fields) {
      const json::value* v = obj ? obj->if_contains(f.Name) : nullptr;
      // A missing field and a null one both export as an empty cell, which keeps later cells under
      // their headings.
      if (!v || v->is_null()) record.emplace_back();
      else if (f.Type == "blocks") record.push_back(CsvJSON(*v));
      else record.push_back(csvValue(*v));
    }
    csv.Write(record);
  }
  csv.Flush();
}

}  // namespace kr::collections
