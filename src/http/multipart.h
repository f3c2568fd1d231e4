// MultipartReader: a multipart/form-data request body read part by part as
// it streams in. Only one part is open at a time and its content is handed
// out in pieces, so a form of any size passes through a buffer of about
// 64 KiB; a caller that wants a part whole bounds it itself.
//
// What it accepts: an optional preamble, parts delimited by "--boundary"
// lines (transport padding allowed after the boundary), each with at most
// kMaxPartHeaderBytes of header lines, and a closing "--boundary--"; what
// follows the close is never read. Anything else (a missing close, a header
// block that does not end, a header line without a colon) fails with
// ErrMultipartMalformed; a form of more than kMaxParts parts fails with
// ErrMultipartTooManyParts. A failure of the body itself (its limit, a client
// that went away) comes back unchanged. After a failure every call repeats it.
//
// Thread-safety: one reader belongs to the task that reads the request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "apierr/error.h"
#include "http/http.h"

namespace kr::http {

// "multipart: malformed form data"
extern const Error ErrMultipartMalformed;
// "upload.tooManyParts": more than MultipartReader::kMaxParts parts.
extern const Error ErrMultipartTooManyParts;

// The boundary of a "multipart/form-data" Content-Type (any letter case),
// or nothing for another type or a missing, empty or over-long boundary.
std::optional<std::string> FormBoundary(std::string_view contentType);

// The header of one part.
struct FormPart {
  // The `name` of a form-data disposition; "" for any other part.
  std::string Name;
  // The `filename` parameter without any directory part; "" when none.
  std::string FileName;
  std::string ContentType;
};

class MultipartReader {
 public:
  static constexpr size_t kMaxPartHeaderBytes = 16 << 10;
  // Each part is work for the caller (a stored file, a database row): a
  // 64 MiB body of empty parts would be a million of them.
  static constexpr size_t kMaxParts = 1000;

  // `body` must outlive the reader.
  MultipartReader(BodyReader& body, std::string_view boundary);

  // Skips what is left of the current part and opens the next one; nothing
  // at the end of the form.
  Result<std::optional<FormPart>> Next();
  // Content of the current part; 0 at its end (and before the first Next).
  Result<size_t> Read(char* buf, size_t n);
  // The current part's content up to `max` bytes; the rest is left unread.
  Result<std::string> ReadUpTo(size_t max);

 private:
  enum class State { Preamble, InPart, AfterDelimiter, Done, Failed };

  Result<void> fill();
  Error failed(const Error& e);
  Result<void> skipPart();
  Result<std::optional<FormPart>> openPart();
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }

  BodyReader& body_;
  std::string delim_;  // "\r\n--" + boundary
  std::string buf_;
  size_t pos_ = 0;
  // No delimiter starts before this offset of buf_ (a search need not look there again).
  size_t clean_ = 0;
  bool eof_ = false;
  State state_ = State::Preamble;
  size_t parts_ = 0;
  Error err_ = ErrMultipartMalformed;
};

}  // namespace kr::http
