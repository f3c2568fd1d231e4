#include "util/csv.h"

#include <charconv>

#include "util/strings.h"
#include "util/utf8.h"

namespace kr {

namespace {

constexpr size_t kFlushAt = 4096;

Error csvErr(std::string code, std::string message, Params params = {}) {
  return Error::New(std::move(code), std::move(message), std::move(params));
}

// The delimiter with the most occurrences outside quotes in the first line
// that is not empty, the header's (up to the first line feed, at most 4096
// bytes); ties go to the earlier of comma, semicolon, tab. An unbalanced
// quote must not let the count run on into later lines.
char detectDelimiter(std::string_view s) {
  // Empty lines are no records: judged by one, a semicolon file that begins
  // with one would be read with commas.
  while (s.starts_with('\n') || s.starts_with("\r\n")) s.remove_prefix(s[0] == '\n' ? 1 : 2);
  std::string_view line = s.substr(0, 4096);
  line = line.substr(0, line.find('\n'));
  size_t counts[3] = {0, 0, 0};
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == ',') ++counts[0];
    if (c == ';') ++counts[1];
    if (c == '\t') ++counts[2];
  }
  static constexpr char kDelims[] = {',', ';', '\t'};
  size_t best = 0;
  for (size_t i = 1; i < 3; ++i)
    if (counts[i] > counts[best]) best = i;
  return kDelims[best];
}

bool blankRow(const std::vector<std::string>& row) {
  for (const std::string& c : row)
    if (!TrimSpace(c).empty()) return false;
  return true;
}

bool formulaStart(char c) { return c == '\t' || c == '\r' || c == '+' || c == '-' || c == '=' || c == '@'; }

// Apostrophes followed by a formula start: a guarded formula ("'=x"), or a
// text that itself began with such apostrophes and was guarded once more.
bool guardedForm(std::string_view s) {
  const size_t n = s.find_first_not_of('\'');
  return n != 0 && n != std::string_view::npos && formulaStart(s[n]);
}

// Undoes the formula guard that our own exports put on a cell.
void dropGuard(std::string& cell) {
  if (guardedForm(cell)) cell.erase(0, 1);
}

bool isNumber(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && end == s.data() + s.size();
}

}  // namespace

Result<CsvTable> readCSV(std::string_view data) {
  if (data.size() > kCSVMaxBytes)
    return Fail(csvErr("csv.tooLarge", "file too large (max. 32 MB)", {{"max", ParamInt(32)}}));
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  if (!ValidUTF8(data))
    return Fail(csvErr("csv.notUTF8", "file is not UTF-8 encoded – save it as “CSV UTF-8”"));

  CsvTable t;
  t.Delimiter = detectDelimiter(data);
  bool haveHeader = false;
  std::vector<std::string> row;
  std::string cell;
  size_t i = 0;
  const size_t n = data.size();
  // A record ends at LF, at CRLF, or at a CR that is the last byte; any
  // other CR is text.
  auto lineEndAt = [&](size_t k) {
    return k < n && (data[k] == '\n' || (data[k] == '\r' && (k + 1 == n || data[k + 1] == '\n')));
  };

  size_t recordStart = 0;
  size_t cells = 0;  // in the data rows kept

  // Ends the current cell; fails when the row has too many.
  auto endCell = [&]() -> Result<void> {
    if (row.size() == kCSVMaxRowCells)
      return Fail(csvErr("csv.tooManyColumns", "too many cells in a row (max. 1000)",
                         {{"max", ParamInt(kCSVMaxRowCells)}}));
    row.push_back(std::move(cell));
    cell.clear();
    return Ok();
  };
  auto cellTooLarge = [] {
    return Fail(csvErr("csv.cellTooLarge", "cell too large (max. 1 MB)", {{"max", ParamInt(kCSVMaxCellBytes >> 20)}}));
  };

  // Ends the record that began at recordStart and ends at i. Empty lines are
  // no records; the first record is the header, even when its cells are
  // blank; later blank records are dropped.
  auto endRow = [&]() -> Result<void> {
    if (auto ok = endCell(); !ok) return ok;
    const bool emptyLine = i == recordStart;
    if (!haveHeader) {
      if (!emptyLine) {
        for (std::string& h : row) h = std::string(TrimSpace(h));
        t.Header = std::move(row);
        haveHeader = true;
      }
    } else {
      // The guard comes off first: a cell that was only guarded white space
      // is blank, as it will be when the table is written and read again.
      for (std::string& c : row) dropGuard(c);
      if (!blankRow(row)) {
        if (t.Rows.size() == kCSVMaxRows)
          return Fail(csvErr("csv.tooManyRows", "too many rows (max. 50000)", {{"max", ParamInt(kCSVMaxRows)}}));
        cells += row.size();
        if (cells > kCSVMaxCells)
          return Fail(csvErr("csv.tooManyCells", "too many cells (max. 2000000)", {{"max", ParamInt(kCSVMaxCells)}}));
        row.shrink_to_fit();
        t.Rows.push_back(std::move(row));
      }
    }
    row.clear();
    return Ok();
  };

  while (i < n) {
    // One field: quoted when it begins with a quote. A quoted field that is
    // never closed runs to the end of the data.
    if (data[i] == '"') {
      ++i;
      while (i < n) {
        if (cell.size() > kCSVMaxCellBytes) return cellTooLarge();
        char c = data[i];
        if (c == '"') {
          if (i + 1 < n && data[i + 1] == '"') {
            cell += '"';
            i += 2;
            continue;
          }
          ++i;
          // A quote that does not end the field is kept as text.
          if (i == n || data[i] == t.Delimiter || lineEndAt(i)) break;
          cell += '"';
          continue;
        }
        // A line break inside quotes is read as LF, also when copies made in
        // text mode have put more than one CR before it: a cell never holds
        // CR LF, which no writer could give back.
        if (c == '\r') {
          size_t j = i;
          while (j < n && data[j] == '\r') ++j;
          if (j < n && data[j] == '\n') {
            i = j;
            continue;
          }
        }
        cell += c;
        ++i;
      }
    }
    // The unquoted rest of the field (or all of it).
    size_t end = i;
    while (end < n && data[end] != t.Delimiter && !lineEndAt(end)) ++end;
    if (cell.size() + (end - i) > kCSVMaxCellBytes) return cellTooLarge();
    cell.append(data.substr(i, end - i));
    i = end;
    if (i == n) break;
    if (data[i] == t.Delimiter) {
      KR_TRY(endCell());
      ++i;
      if (i == n) break;
      continue;
    }
    KR_TRY(endRow());
    if (data[i] == '\r') ++i;
    if (i < n) ++i;
    recordStart = i;
  }
  if (i > recordStart)
    KR_TRY(endRow());
  if (!haveHeader) return Fail(csvErr("csv.empty", "empty file"));
  return t;
}

std::string csvSafe(std::string_view cell) {
  if (cell.empty()) return std::string(cell);
  // A text that looks guarded already is guarded once more, or reading it
  // back would take its own apostrophe off.
  if ((formulaStart(cell[0]) && !isNumber(cell)) || guardedForm(cell))
    return "'" + std::string(cell);
  return std::string(cell);
}

void CsvWriter::cell(std::string_view s) {
  // A lone "\." is quoted too: some readers take it for the end of the data.
  // In the first record, the header a reader judges the delimiter by, a cell
  // holding any of the three delimiters is quoted, so that only ours counts.
  const char own[] = {delim_, '"', '\r', '\n'};
  const std::string_view stops = header_ ? std::string_view(",;\t\"\r\n") : std::string_view(own, sizeof own);
  const bool quote = s.find_first_of(stops) != std::string_view::npos ||
                     (!s.empty() && IsSpaceASCII(s[0])) || s == "\\.";
  if (!quote) {
    buf_ += s;
    return;
  }
  buf_ += '"';
  for (char c : s) {
    if (c == '"') buf_ += '"';
    buf_ += c;
  }
  buf_ += '"';
}

void CsvWriter::Write(const std::vector<std::string>& record) {
  // A lone empty cell is quoted: unquoted it would be an empty line, which
  // a reader skips.
  if (record.size() == 1 && record[0].empty()) {
    buf_ += "\"\"\n";
    header_ = false;
    if (buf_.size() >= kFlushAt) Flush();
    return;
  }
  for (size_t i = 0; i < record.size(); ++i) {
    if (i > 0) buf_ += delim_;
    cell(record[i]);
  }
  buf_ += '\n';
  header_ = false;
  if (buf_.size() >= kFlushAt) Flush();
}

void CsvWriter::Flush() {
  if (buf_.empty()) return;
  if (sink_) sink_(buf_);
  buf_.clear();
}

}  // namespace kr
