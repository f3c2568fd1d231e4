// StatusRecorder: the response writer the route guard hands to handlers.
// It forwards everything to the wrapped writer and remembers the status and
// the start of the body for the activity log. It offers nothing beyond plain
// buffered answers: Flush is not passed on.
//
// Not thread-safe; one per request.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace kr::api {

inline constexpr size_t kActivityCapture = 8192;

class StatusRecorder final : public http::ResponseWriter {
 public:
  StatusRecorder(http::ResponseWriter& w, size_t capture) : w_(w), capture_(capture) {}

  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (!wrote_) status_ = code;
    wrote_ = true;
    w_.WriteHeader(code);
  }
  bool Write(std::string_view data) override {
    wrote_ = true;
    if (captured_.size() < capture_) {
      captured_.append(data.substr(0, capture_ - captured_.size()));
    }
    return w_.Write(data);
  }
  // A file goes on to the wrapped writer once nothing more is captured.
  bool WriteFile(int fd, int64_t offset, int64_t n) override {
    if (captured_.size() < capture_) return http::ResponseWriter::WriteFile(fd, offset, n);
    wrote_ = true;
    return w_.WriteFile(fd, offset, n);
  }
  void Flush() override {}
  void Abort() override { w_.Abort(); }

  int status() const { return status_; }
  const std::string& captured() const { return captured_; }

 private:
  http::ResponseWriter& w_;
  size_t capture_;
  int status_ = 200;
  bool wrote_ = false;
  std::string captured_;
};

}  // namespace kr::api
