// The start of every CSV download (redirects, the 404 log, the activity
// log, visitor statistics): the headers, the byte-order mark, and a writer
// for semicolon-separated rows that spreadsheet programs set to German
// read without an import dialogue.
//
// Stateless; any request thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/csv.h"

namespace kr::http {
class ResponseWriter;
}

namespace kr::api {

// Answers 200 with the CSV headers and the byte-order mark; the caller
// writes the rows and flushes the writer. Write errors are not reported.
// The semicolon suits those spreadsheets; files meant to come back through
// an import use the comma.
CsvWriter csvDownload(http::ResponseWriter& w, std::string_view fileName, char delimiter = ';');

// `unix` in the local time zone, formatted by strftime's `format`.
std::string formatLocal(int64_t unix, const char* format);

// Local time as "2026-03-05 07:09"; 0 gives "".
std::string csvTime(int64_t unix);

// "attachment" with the file name quoted as a header parameter: a plain
// ASCII fallback, and for other names also the UTF-8 form.
std::string attachmentDisposition(std::string_view fileName);

// "<prefix>-<first domain>-<local date>.csv", the domain part only for a
// website with domains.
std::string csvFileName(std::string_view prefix, std::string_view domains, int64_t now);

}  // namespace kr::api
