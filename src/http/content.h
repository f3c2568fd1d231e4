// The content server: answers a GET or HEAD with a stored body of known
// size, honouring single byte ranges (206; 416 when none can be satisfied),
// If-Modified-Since and If-Unmodified-Since against the modification time,
// and If-Range. The body is read in pieces through `readAt`, or sent from
// an open file.
//
// Thread-safety: stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "http/http.h"

namespace kr::http {

// Reads up to n bytes at `offset`; 0 at the end.
using ReadAtFn = std::function<Result<size_t>(int64_t offset, char* buf, size_t n)>;
// Told the bytes [start, end) about to be read, before the first read, so
// that a reader fetching from a remote store can ask for just those.
using ReadSpanFn = std::function<void(int64_t start, int64_t end)>;

// Serves the body. A Content-Type already set stays; otherwise it comes from
// the extension of `name` (application/octet-stream when unknown).
// `modTime` is Unix seconds, 0 when unknown. `span`, when given, hears of
// the bytes to be read (none for HEAD and for answers without a body).
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, int64_t modTime, int64_t size,
                  const ReadAtFn& readAt, const ReadSpanFn& span = {});

// The same for the first `size` bytes of an open regular file, which the
// caller keeps open until it returns; the writer sends them without copying
// them where it can (ResponseWriter::WriteFile).
void ServeFile(ResponseWriter& w, const Request& r, std::string_view name, int64_t modTime, int64_t size, int fd);

// The usual Content-Type of a file extension (".html", lower-case, with its
// dot), or "" when it is not known.
std::string_view TypeByExtension(std::string_view ext);
// The same for a file name or storage key: the extension of its last path
// element, in any letter case.
std::string_view TypeByName(std::string_view name);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") and its parser, which also
// takes the two obsolete forms.
std::string FormatHTTPDate(int64_t unix);
std::optional<int64_t> ParseHTTPDate(std::string_view s);

}  // namespace kr::http
