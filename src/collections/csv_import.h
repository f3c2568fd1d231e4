// The planned CSV import of entries: the columns mapped to fields (guessed
// from the headings or sent), every row converted, the plan of creates,
// updates and deletions, and the answer record that lists the plan, its
// problems and a preview. Also the collection proposed for a file that
// has none yet.
//
// No HTTP here; convertRows reads the store (references, media files).
// One run belongs to one request thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apierr/error.h"
#include "collections/csv_values.h"
#include "store/records_library.h"
#include "util/csv.h"

namespace kr {
class JSONWriter;
}
namespace kr::store {
class Store;
}

namespace kr::collections {

// What the answer lists at most; everything is counted.
inline constexpr size_t kCSVListedProblems = 50;
inline constexpr size_t kCSVPreviewRows = 5;

struct CsvColumn {
  std::string Name;
  std::vector<std::string> Samples;  // the first three non-empty cells, cut to 120 bytes
};

struct CsvProblem {
  int64_t Row = 0;     // the heading is row 1
  std::string Column;  // "" for the whole row
  Error Err;
};

struct CsvPreview {
  std::string Data;  // JSON of the validated data
  bool Published = false;
  int64_t ID = 0;  // an update's entry; 0 for a create
};

struct CsvResult {
  char Delimiter = ',';
  std::vector<CsvColumn> Columns;
  int64_t Rows = 0;
  std::vector<std::string> Mapping;
  std::string Key;
  std::optional<store::Collection> Collection;
  std::vector<CsvPreview> Preview;
  std::vector<CsvProblem> Errors, Warnings;
  int64_t ErrorCount = 0, WarningCount = 0;
  int64_t Created = 0, Updated = 0, Deleted = 0, Imported = 0;

  // The columns, row count and delimiter of `t`.
  static CsvResult New(const CsvTable& t);
  void addErr(int64_t row, std::string_view column, const Error& e, bool warning);
  // The answer record.
  void Write(JSONWriter& j) const;
  // Its list of errors alone.
  void WriteErrors(JSONWriter& j) const;
};

// One converted row.
struct CsvRow {
  int64_t Row = 0;
  boost::json::object Data;  // exactly the mapped field columns (null: no value)
  bool Published = true;
  bool HasStatus = false;
  std::optional<int64_t> ID;
};

struct ImportPlan {
  std::vector<store::Item> Creates;  // in row order
  std::vector<store::Item> Updates;  // in row order
  std::vector<int64_t> DeleteIDs;    // in the store's order
  bool DeleteAll = false;
};

// One target per heading.
std::vector<std::string> guessMapping(const CsvTable& t, const store::Collection& c);
// The first problem of the mapping and key (csv.mappingLength,
// csv.mappingUnknownField, csv.mappingDuplicate, csv.keyNotMapped).
Result<void> checkMapping(const CsvTable& t, const store::Collection& c, const std::vector<std::string>& mapping,
                          std::string_view key, bool idAllowed);
// The rows without error; every problem filed in `res`.
std::vector<CsvRow> convertRows(store::Store& st, const CsvTable& t, const store::Collection& c,
                                const std::vector<std::string>& mapping, CsvResult& res);
// `existing` in the store's order; the counts and preview set in `res`.
ImportPlan planImport(const store::Collection& c, const std::vector<CsvRow>& rows, std::string_view key,
                      const std::vector<store::Item>& existing, bool replace, CsvResult& res);

// A collection named `name` with one field per column that is no status or
// ignored column, typed by its values, and its mapping.
std::pair<store::Collection, std::vector<std::string>> suggestCollection(const CsvTable& t, std::string_view name);

}  // namespace kr::collections
