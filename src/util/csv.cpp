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

// The delimiter with the most occurrences outside quotes in the first
// line; ties go to the earlier of comma, semicolon, tab.
char detectDelimiter(std::string_view s) {
  size_t counts[3] = {0, 0, 0};
  bool quoted = false;
  for (char c : s) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n' || c == '\r') break;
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

// Undoes the formula guard that our own exports put on a cell.
void dropGuard(std::string& cell) {
  if (cell.size() < 2 || cell[0] != '\'') return;
  const char c = cell[1];
  if (c == '\t' || c == '\r' || c == '+' || c == '-' || c == '=' || c == '@') cell.erase(0, 1);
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
  if (!ValidUTF8(data)) return Fail(csvErr("csv.notUTF8", "the file is not UTF-8 text"));

  CsvTable t;
  t.Delimiter = detectDelimiter(data);
  bool haveHeader = false;
  std::vector<std::string> row;
  std::string cell;
  size_t i = 0;
  const size_t n = data.size();

  auto endRow = [&]() -> Result<void> {
    row.push_back(std::move(cell));
    cell.clear();
    if (!blankRow(row)) {
      if (!haveHeader) {
        for (std::string& h : row) h = std::string(TrimSpace(h));
        t.Header = std::move(row);
        haveHeader = true;
      } else {
        if (t.Rows.size() == kCSVMaxRows)
          return Fail(csvErr("csv.tooManyRows", "too many rows (max. 50000)", {{"max", ParamInt(kCSVMaxRows)}}));
        for (std::string& c : row) dropGuard(c);
        t.Rows.push_back(std::move(row));
      }
    }
    row.clear();
    return Ok();
  };

  while (i < n) {
    // One field: quoted when it begins with a quote.
    if (data[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = data[i];
        if (c == '"') {
          if (i + 1 < n && data[i + 1] == '"') {
            cell += '"';
            i += 2;
            continue;
          }
          // A quote that does not end the field is kept as text.
          if (i + 1 == n || data[i + 1] == t.Delimiter || data[i + 1] == '\n' || data[i + 1] == '\r') {
            ++i;
            closed = true;
            break;
          }
          cell += '"';
          ++i;
          continue;
        }
        if (c == '\r' && i + 1 < n && data[i + 1] == '\n') {
          ++i;
          continue;
        }
        cell += c;
        ++i;
      }
      if (!closed) return Fail(csvErr("csv.invalid", "invalid CSV: a quoted cell is not closed"));
    }
    // The unquoted rest of the field (or all of it).
    while (i < n && data[i] != t.Delimiter && data[i] != '\n' && data[i] != '\r') cell += data[i++];
    if (i == n) break;
    if (data[i] == t.Delimiter) {
      row.push_back(std::move(cell));
      cell.clear();
      ++i;
      if (i == n) break;
      continue;
    }
    // End of line: LF, CRLF or a lone CR.
    if (data[i] == '\r' && i + 1 < n && data[i + 1] == '\n') ++i;
    ++i;
    if (auto ok = endRow(); !ok) return Fail(ok.error());
  }
  if (!cell.empty() || !row.empty())
    if (auto ok = endRow(); !ok) return Fail(ok.error());
  if (!haveHeader) return Fail(csvErr("csv.empty", "empty file"));
  return t;
}

std::string csvSafe(std::string_view cell) {
  if (cell.empty()) return std::string(cell);
  const char c = cell[0];
  if ((c == '\t' || c == '\r' || c == '+' || c == '-' || c == '=' || c == '@') && !isNumber(cell))
    return "'" + std::string(cell);
  return std::string(cell);
}

void CsvWriter::cell(std::string_view s) {
  const bool quote = s.find_first_of(std::string{delim_, '"', '\r', '\n'}) != std::string_view::npos ||
                     (!s.empty() && IsSpaceASCII(s[0]));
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
  for (size_t i = 0; i < record.size(); ++i) {
    if (i > 0) buf_ += delim_;
    cell(record[i]);
  }
  buf_ += '\n';
  if (buf_.size() >= kFlushAt) Flush();
}

void CsvWriter::Flush() {
  if (buf_.empty()) return;
  if (sink_) sink_(buf_);
  buf_.clear();
}

}  // namespace kr
