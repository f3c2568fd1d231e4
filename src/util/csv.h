// CSV for spreadsheet exchange: reading an uploaded file into a table of
// cells, writing records, and the formula guard for cells whose text comes
// from outside.
//
// readCSV accepts what spreadsheet programs write: a byte-order mark,
// comma, semicolon or tab as delimiter, quotes used loosely, rows of
// different lengths. It holds the whole table in memory, bounded by the
// size, row and cell limits below; its failures are coded errors.
//
// Stateless functions; a CsvWriter belongs to one task.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"

namespace kr {

inline constexpr size_t kCSVMaxBytes = 32 << 20;
inline constexpr size_t kCSVMaxRows = 50000;
// Each cell costs a string of its own, 32 bytes even when empty: one 32 MiB
// row of empty cells held over 1 GB. Cells are bounded per row, in all
// (64 MB of empty cells at most) and in size.
inline constexpr size_t kCSVMaxRowCells = 1000;
inline constexpr size_t kCSVMaxCells = 2'000'000;
inline constexpr size_t kCSVMaxCellBytes = 1 << 20;

struct CsvTable {
  char Delimiter = ',';
  std::vector<std::string> Header;             // cells trimmed
  std::vector<std::vector<std::string>> Rows;  // data rows, all-blank rows dropped
};

// Parses a whole file (at most kCSVMaxBytes; give it one byte more to have
// a larger file refused). Records end at LF or CRLF; a quoted cell that is
// never closed runs to the end of the data, so every UTF-8 text parses.
// Codes: csv.tooLarge, csv.notUTF8, csv.empty, csv.tooManyRows,
// csv.tooManyColumns (a row, the header too, with more than kCSVMaxRowCells
// cells), csv.tooManyCells (more than kCSVMaxCells in the data rows),
// csv.cellTooLarge (a cell over kCSVMaxCellBytes).
Result<CsvTable> readCSV(std::string_view data);

// The cell with an apostrophe in front when a spreadsheet would read it
// as a formula (it begins with TAB, CR, "+", "-", "=" or "@" and is no number),
// or when it begins with apostrophes before one of those (which the reader
// would otherwise take for the guard). The reader takes one apostrophe off
// such a data cell, so every text comes back as it was.
std::string csvSafe(std::string_view cell);

// Writes records through a 4096-byte buffer into `sink`. A cell is quoted
// when it holds the delimiter, a quote, CR or LF, begins with white space
// or is exactly a backslash and a point; in the first record (the header)
// also when it holds another of the delimiters a reader chooses from.
// Every record ends with LF.
class CsvWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  CsvWriter(Sink sink, char delimiter) : sink_(std::move(sink)), delim_(delimiter) {}
  ~CsvWriter() { Flush(); }
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  void Write(const std::vector<std::string>& record);
  void Flush();

 private:
  void cell(std::string_view s);

  Sink sink_;
  char delim_;
  bool header_ = true;  // the next record is the first
  std::string buf_;
};

}  // namespace kr
