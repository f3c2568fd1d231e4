// Recorder: a ResponseWriter that keeps the answer in memory, for in-process
// requests (a handler called through ServeHTTP without a socket) and tests.
//
// Not thread-safe; one recorder per request.
#pragma once

#include <string>

#include "http/http.h"

namespace kr::http {

class Recorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  void Flush() override { flushed_ = true; }
  void Abort() override { aborted_ = true; }

  // The status written (200 when none was), the headers as they stood at
  // WriteHeader, the body.
  int Status() const { return status_ ? status_ : 200; }
  const Headers& SentHeader() const { return wroteHeader_ ? sent_ : header_; }
  const std::string& Body() const { return body_; }
  bool Flushed() const { return flushed_; }
  bool Aborted() const { return aborted_; }

 private:
  Headers header_, sent_;
  int status_ = 0;
  bool wroteHeader_ = false, flushed_ = false, aborted_ = false;
  std::string body_;
};

}  // namespace kr::http
