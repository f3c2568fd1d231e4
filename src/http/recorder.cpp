/*
 * Records an answer's status, headers and body; the first status freezes a copy of the headers.
 */
#include "http/recorder.h"

namespace kr::http {

void Recorder::WriteHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
  sent_ = header_;
}

bool Recorder::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(200);
  body_.append(data);
  return true;
}

}  // namespace kr::http
