/*
 * Works out what a parsed CSV table would do to a collection and leaves carrying it out to the
 * caller. guessMapping, suggestCollection or the caller gives each column a target, and
 * checkMapping must accept that mapping before convertRows, which finds headings by mapping
 * position. convertRows turns cells into JSON values and drops rows with errors; planImport then
 * matches the remaining rows to existing entries and sorts them into creates, updates and
 * deletions. One CsvResult goes through both steps, gathering problems, counts and the preview
 * that Write puts out.
 */
#include "collections/csv_import.h"
#include "collections/errors.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>

#include "blocks/blocks_clean.h"
#include "blocks/field_values.h"
#include "util/fields.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::collections {

namespace json = boost::json;

namespace {

// A row may be shorter than the heading, and its missing cells read as empty. The view points into
// `row`, so the table must outlive it.
std::string_view cellAt(const std::vector<std::string>& row, size_t i) {
  return i < row.size() ? TrimSpace(row[i]) : std::string_view{};
}

// Stored data and CSV rows both get their key text here, so a stored number 5 and a cell "5"
// compare as equal. A missing member gives "", which planImport treats as having no key.
std::string keyString(const json::value* v) { return v ? std::string(TrimSpace(csvValue(*v))) : ""; }

void writeProblem(JSONWriter& j, const CsvProblem& p) {
  j.BeginObject().Key("row").Int(p.Row);
  if (!p.Column.empty()) j.Key("column").String(p.Column);
  j.Key("message").String(p.Err.Message());
  if (auto coded = p.Err.As()) {
    if (!coded->Code().empty()) j.Key("code").String(coded->Code());
    if (!coded->ParamsMap().empty()) {
      j.Key("params").BeginObject();
      // The parameter values are JSON already, so they go in raw; String would quote them a second
      // time.
      for (const auto& [k, raw] : coded->ParamsMap()) j.Key(k).Raw(raw);
      j.EndObject();
    }
  }
  j.EndObject();
}

bool isStatus(std::string_view target) { return target == kTargetPublished || target == kTargetDraft; }

// Text that does not parse, or is no object, counts as an empty object: such an entry has no key
// to match, and an update of it starts from nothing.
json::object parseData(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  return !ec && v.is_object() ? std::move(v.get_object()) : json::object{};
}

}  // namespace

CsvResult CsvResult::New(const CsvTable& t) {
  CsvResult r;
  r.Delimiter = t.Delimiter;
  r.Rows = static_cast<int64_t>(t.Rows.size());
  r.Columns.resize(t.Header.size());
  for (size_t i = 0; i < t.Header.size(); ++i) {
    r.Columns[i].Name = t.Header[i];
    for (const auto& row : t.Rows) {
      // Tested before the cell is read, so a well filled column stops after a few rows, while a
      // blank one is scanned to the end.
      if (r.Columns[i].Samples.size() == 3) break;
      std::string_view cell = cellAt(row, i);
      if (!cell.empty()) r.Columns[i].Samples.push_back(Truncate(cell, 120));
    }
  }
  return r;
}

// The count rises even when the list is full, so ErrorCount may exceed Errors.size(). Errors and
// warnings each have their own limit, so many warnings cannot crowd out an error.
void CsvResult::addErr(int64_t row, std::string_view column, const Error& e, bool warning) {
  auto& list = warning ? Warnings : Errors;
  ++(warning ? WarningCount : ErrorCount);
  if (list.size() < kCSVListedProblems) list.push_back(CsvProblem{row, std::string(column), e});
}

void CsvResult::Write(JSONWriter& j) const {
  j.BeginObject().Key("delimiter").String(std::string(1, Delimiter));
  j.Key("columns").BeginArray();
  for (const CsvColumn& c : Columns) {
    j.BeginObject().Key("name").String(c.Name).Key("samples").BeginArray();
    for (const std::string& s : c.Samples) j.String(s);
    j.EndArray().EndObject();
  }
  j.EndArray().Key("rows").Int(Rows).Key("mapping").BeginArray();
  for (const std::string& m : Mapping) j.String(m);
  j.EndArray();
  if (!Key.empty()) j.Key("key").String(Key);
  if (Collection) {
    j.Key("collection");
    store::Collection::Table().Encode(j, *Collection);
  }
  j.Key("preview").BeginArray();
  for (const CsvPreview& p : Preview) {
    j.BeginObject().Key("data").Raw(p.Data).Key("published").Bool(p.Published);
    // ID 0 marks a create; only an update carries an "id" member.
    j.Key("action").String(p.ID ? "update" : "create");
    if (p.ID) j.Key("id").Int(p.ID);
    j.EndObject();
  }
  j.EndArray().Key("errors");
  WriteErrors(j);
  j.Key("error_count").Int(ErrorCount).Key("warnings").BeginArray();
  for (const CsvProblem& p : Warnings) writeProblem(j, p);
  j.EndArray().Key("warning_count").Int(WarningCount);
  j.Key("created").Int(Created).Key("updated").Int(Updated).Key("deleted").Int(Deleted);
  j.Key("imported").Int(Imported).EndObject();
}

void CsvResult::WriteErrors(JSONWriter& j) const {
  j.BeginArray();
  for (const CsvProblem& p : Errors) writeProblem(j, p);
  j.EndArray();
}

// A field is given out once, to the first heading that matches its name or label in normName form.
// With headings "Title" and "TITLE" and one field "title", the second column finds it taken and
// ends up with "", that is, ignored. Two "id" headings both get kTargetID, which checkMapping then
// refuses.
std::vector<std::string> guessMapping(const CsvTable& t, const store::Collection& c) {
  std::vector<std::string> out;
  std::vector<bool> taken(c.Fields.size(), false);
  for (const std::string& h : t.Header) {
    const std::string n = normName(h);
    if (n == "id") {
      out.emplace_back(kTargetID);
      continue;
    }
    std::string target;
    bool found = false;
    for (size_t i = 0; i < c.Fields.size() && !found; ++i) {
      if (taken[i] || (normName(c.Fields[i].Name) != n && normName(c.Fields[i].Label) != n)) continue;
      taken[i] = found = true;
      target = c.Fields[i].Name;
    }
    // Fields are tried before the status words, so a collection with its own field "online" gets
    // that column as data and not as the published flag.
    if (!found) target = statusTarget(h).value_or("");
    out.push_back(std::move(target));
  }
  return out;
}

Result<void> checkMapping(const CsvTable& t, const store::Collection& c, const std::vector<std::string>& mapping,
                          std::string_view key, bool idAllowed) {
  // Checked first because the loop below, and later convertRows, use a mapping index on the
  // headings.
  if (mapping.size() != t.Header.size())
    return Fail(Error::Of(kCSVMappingLength,
                           "mapping must have " + std::to_string(t.Header.size()) + " entries (one per column)",
                           {{"count", ParamInt(static_cast<long long>(t.Header.size()))}}));
  std::set<std::string, std::less<>> allowed = {std::string(kTargetPublished), std::string(kTargetDraft)};
  if (idAllowed) allowed.emplace(kTargetID);
  for (const store::Field& f : c.Fields) allowed.insert(f.Name);
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < mapping.size(); ++i) {
    const std::string& m = mapping[i];
    if (m.empty()) continue;
    if (!allowed.contains(m))
      return Fail(Error::Of(kCSVMappingUnknownField, "column " + Quote(t.Header[i]) + ": unknown field " + Quote(m),
                             {{"column", ParamText(t.Header[i])}, {"field", ParamText(m)}}));
    // Status targets may repeat, since convertRows can combine several status columns. Two columns
    // for one field would overwrite each other, so they are refused.
    if (!isStatus(m) && !seen.insert(m).second)
      return Fail(Error::Of(kCSVMappingDuplicate, "field " + Quote(m) + " is mapped more than once",
                             {{"field", ParamText(m)}}));
  }
  // The key must be among the targets seen, or no row would have a key value to match by.
  // kTargetID gets there only if `idAllowed` let it through above.
  if (!key.empty() && (isStatus(key) || !seen.contains(key)))
    return Fail(Error::Of(kCSVKeyNotMapped,
                           "key " + Quote(key) + " must be a field mapped to a column (or " + Quote(kTargetID) +
                               " for the entry ID)",
                           {{"key", ParamText(key)}, {"id", ParamText(kTargetID)}}));
  return Ok();
}

std::vector<CsvRow> convertRows(store::Store& st, const CsvTable& t, const store::Collection& c,
                                const std::vector<std::string>& mapping, CsvResult& res) {
  // The map's keys are views of the names in `c`, which stays unchanged during the loop.
  std::map<std::string_view, const store::Field*> fields;
  for (const store::Field& f : c.Fields) fields.emplace(f.Name, &f);
  // Shared by all rows, so a referenced collection is listed once and not once per cell.
  RefLookup refs;
  std::vector<CsvRow> out;
  for (size_t r = 0; r < t.Rows.size(); ++r) {
    CsvRow row;
    // Index 0 is row 2, because the heading is row 1.
    row.Row = static_cast<int64_t>(r) + 2;
    bool failed = false;
    // An error does not end the row: the remaining columns are still converted, so one run reports
    // all bad cells of a row.
    auto fail = [&](size_t col, const Error& e) {
      res.addErr(row.Row, t.Header[col], e, false);
      failed = true;
    };
    for (size_t col = 0; col < mapping.size(); ++col) {
      const std::string& target = mapping[col];
      if (target.empty()) continue;
      const std::string_view cell = cellAt(t.Rows[r], col);
      if (target == kTargetID) {
        // No ID and no error: when the ID is the key, planImport makes such a row a create.
        if (cell.empty()) continue;
        int64_t id = 0;
        auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), id);
        // Only a whole positive number passes: "12a" leaves characters over, "0" is below 1, and
        // "+5" is not accepted by from_chars.
        if (ec != std::errc{} || end != cell.data() + cell.size() || id < 1) {
          fail(col, Error::Of(kCSVNotEntryID, Quote(cell) + " is not an entry ID", {{"value", ParamText(cell)}}));
          continue;
        }
        row.ID = id;
      } else if (isStatus(target)) {
        auto yes = parseBool(cell);
        if (!yes) {
          fail(col, Error::Of(kCSVNotYesNo, Quote(cell) + " is not yes/no", {{"value", ParamText(cell)}}));
          continue;
        }
        row.HasStatus = true;
        // Published starts as true and can only be switched off. "no" in a published column gives
        // true != false, a draft; "yes" in a draft column gives false != true, also a draft. With
        // several status columns, one that says draft is enough. An empty cell reads as no.
        if ((target == kTargetPublished) != *yes) row.Published = false;
      } else {
        auto it = fields.find(target);
        if (it == fields.end()) continue;
        Converted v = convertValue(st, cell, refs, *it->second);
        if (v.Failure) {
          fail(col, *v.Failure);
          continue;
        }
        if (v.Warning) res.addErr(row.Row, t.Header[col], *v.Warning, true);
        // A cell without a value is kept as null and not left out, so in an update it replaces the
        // stored value.
        row.Data[target] = v.Value ? std::move(*v.Value) : json::value(nullptr);
      }
    }
    if (!failed) out.push_back(std::move(row));
  }
  return out;
}

// Without a key every row is a create, whatever ID it carries. With a key, a row that has no key
// value or finds no entry by a field key becomes a create, but an unknown entry ID is an error.
ImportPlan planImport(const store::Collection& c, const std::vector<CsvRow>& rows, std::string_view key,
                      const std::vector<store::Item>& existing, bool replace, CsvResult& res) {
  ImportPlan plan;
  plan.DeleteAll = key.empty() && replace;
  const bool byID = key == kTargetID;
  const bool byField = !key.empty() && !byID;

  std::unordered_map<int64_t, size_t> byEntryID;
  for (size_t i = 0; i < existing.size(); ++i) byEntryID.emplace(existing[i].ID, i);
  std::vector<json::object> stored(existing.size());
  for (size_t i = 0; i < existing.size(); ++i) stored[i] = parseData(existing[i].Data);
  // Holds positions in `existing` for each key text. The list keeps duplicates, so that an
  // ambiguous key can be told from a unique one.
  std::unordered_map<std::string, std::vector<size_t>> index;
  if (byField)
    for (size_t i = 0; i < existing.size(); ++i)
      if (std::string k = keyString(stored[i].if_contains(key)); !k.empty()) index[std::move(k)].push_back(i);

  std::unordered_map<std::string, int64_t> claimed;
  std::vector<bool> matched(existing.size(), false);
  for (const CsvRow& row : rows) {
    auto rowErr = [&](Error e) { res.addErr(row.Row, "", e, false); };
    std::optional<size_t> entry;
    std::string keyText;
    if (byID && row.ID) {
      auto it = byEntryID.find(*row.ID);
      if (it == byEntryID.end()) {
        rowErr(Error::Of(kCSVNoSuchEntry, "no entry #" + std::to_string(*row.ID) + " in this collection",
                          {{"id", ParamInt(*row.ID)}}));
        continue;
      }
      entry = it->second;
      keyText = std::to_string(*row.ID);
    } else if (byField) {
      keyText = keyString(row.Data.if_contains(key));
      if (!keyText.empty()) {
        auto it = index.find(keyText);
        // Entries that share a key matter only when a row uses that key; otherwise the import goes
        // on.
        if (it != index.end() && it->second.size() > 1) {
          rowErr(Error::Of(kCSVKeyNotUnique,
                            "key " + Quote(keyText) + " is not unique: " + std::to_string(it->second.size()) +
                                " entries have it",
                            {{"key", ParamText(keyText)}, {"count", ParamInt(static_cast<long long>(it->second.size()))}}));
          continue;
        }
        if (it != index.end()) entry = it->second.front();
      }
    }
    if (!keyText.empty()) {
      // The key is claimed before the data is validated, so a later row with the same key is
      // reported even if this one fails. IDs are compared as numbers printed anew: "7" in row 2
      // and "07" in row 5 clash, and row 5 gets the error.
      auto [it, fresh] = claimed.emplace(keyText, row.Row);
      if (!fresh) {
        rowErr(Error::Of(kCSVKeyDuplicate, "key " + Quote(keyText) + " already in row " + std::to_string(it->second),
                          {{"key", ParamText(keyText)}, {"row", ParamInt(it->second)}}));
        continue;
      }
    }
    // An update starts from a copy of the stored data, so fields without a column keep their
    // values.
    json::object data = entry ? stored[*entry] : json::object{};
    for (const auto& m : row.Data) data[m.key()] = m.value();
    // Without a status column an existing entry keeps its state, and a new one is published.
    const bool published = row.HasStatus || !entry ? row.Published : existing[*entry].Published;
    // Runs on the merged data, so stored values that the file does not touch are checked as well.
    auto clean = blocks::cleanItemData(c, &data);
    if (!clean) {
      rowErr(clean.error());
      continue;
    }
    // Copying the existing item keeps its ID and the members not set below.
    store::Item it = entry ? existing[*entry] : store::Item{};
    it.CollectionID = c.ID;
    // Stored as every other write stores it (2.5, never 2.5E0).
    it.Data = blocks::CanonicalJSON(*clean);
    it.Published = published;
    // Must come before `it` is moved into the plan.
    if (res.Preview.size() < kCSVPreviewRows) res.Preview.push_back(CsvPreview{it.Data, published, it.ID});
    if (entry) {
      matched[*entry] = true;
      plan.Updates.push_back(std::move(it));
    } else {
      plan.Creates.push_back(std::move(it));
    }
  }
  // An entry counts as unmatched unless a row was accepted for it; a row with an error does not
  // protect its entry.
  if (replace && !key.empty())
    for (size_t i = 0; i < existing.size(); ++i)
      if (!matched[i]) plan.DeleteIDs.push_back(existing[i].ID);
  res.Created = static_cast<int64_t>(plan.Creates.size());
  res.Updated = static_cast<int64_t>(plan.Updates.size());
  // With DeleteAll the ID list stays empty, so the number comes from `existing`.
  res.Deleted = static_cast<int64_t>(plan.DeleteAll ? existing.size() : plan.DeleteIDs.size());
  return plan;
}

std::pair<store::Collection, std::vector<std::string>> suggestCollection(const CsvTable& t, std::string_view name) {
  store::Collection c;
  c.Name = std::string(name);
  std::vector<std::string> mapping;
  std::set<std::string> taken;
  for (size_t i = 0; i < t.Header.size(); ++i) {
    // Tested before a field is made: "Created On" yields "" and "Draft" a status target, and
    // neither becomes a field.
    if (auto status = statusTarget(t.Header[i])) {
      mapping.push_back(*status);
      continue;
    }
    // Takes every non-empty cell, not just the few shown as samples, because one odd value far
    // down can change the type.
    std::vector<std::string> samples;
    for (const auto& row : t.Rows)
      if (std::string_view cell = cellAt(row, i); !cell.empty()) samples.emplace_back(cell);
    store::Field f;
    // A blank third heading becomes "Column 3", from which the name "column_3" is made.
    f.Label = t.Header[i].empty() ? "Column " + std::to_string(i + 1) : t.Header[i];
    f.Name = suggestFieldName(f.Label, taken);
    f.Type = inferType(samples);
    mapping.push_back(f.Name);
    c.Fields.push_back(std::move(f));
  }
  // A fresh set, so the slug may equal a field name. Whether another collection already uses it is
  // not checked here.
  std::set<std::string> slugs;
  c.Slug = suggestFieldName(c.Name, slugs);
  return {std::move(c), std::move(mapping)};
}

}  // namespace kr::collections
