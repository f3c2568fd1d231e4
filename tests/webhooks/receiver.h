// A webhook receiver on a loopback port: records every request and answers
// a programmable sequence of steps (status, delay before the answer or a
// hold until Release, body size, a Location header); after the sequence it
// answers the last step.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "http/server.h"
#include "support/log_capture.h"
#include "webhooks/webhooks.h"

namespace kr::webhooks {

// WebhookManager's private options, for the clock of a server-made manager.
class WebhooksTestAccess {
 public:
  static void setNow(WebhookManager& m, std::function<std::chrono::system_clock::time_point()> now) {
    m.opts_.Now = std::move(now);
  }
};

struct Step {
  int Status = 200;
  std::chrono::milliseconds Delay{0};
  size_t BodyBytes = 0;
  bool Hold = false;  // answers only after Release
};

struct Received {
  std::string Method, Path, Body;
  http::Headers Header;
  std::chrono::steady_clock::time_point At;
};

class Receiver {
 public:
  Receiver() : Receiver(std::vector<Step>{Step{}}) {}
  explicit Receiver(std::vector<Step> steps) : steps_(std::move(steps)) {
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
    srv_ = std::make_unique<http::Server>(o);
    if (!srv_->Start()) std::abort();
  }
  ~Receiver() {
    Release();
    (void)srv_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  // Lets every held request and every later one be answered.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::string URL(std::string_view path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(srv_->Port()) + std::string(path);
  }
  // Waits until `n` requests arrived (false after 10 s) and returns them.
  std::vector<Received> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    EXPECT_GE(got_.size(), n);
    return got_;
  }
  std::vector<Received> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    Received rec{r.Method(), r.Path(), "", r.Header(), std::chrono::steady_clock::now()};
    if (auto b = r.ReadAll(64 << 20)) rec.Body = *b;
    Step s;
    {
      std::lock_guard lock(mu_);
      s = steps_[std::min(got_.size(), steps_.size() - 1)];
      got_.push_back(std::move(rec));
    }
    cv_.notify_all();
    if (s.Hold) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    if (s.Delay.count() > 0) std::this_thread::sleep_for(s.Delay);
    if (s.Status >= 300 && s.Status < 400) w.Header().Set("Location", URL("/elsewhere"));
    w.WriteHeader(s.Status);
    if (s.BodyBytes > 0) w.Write(std::string(s.BodyBytes, 'x'));
  }

  std::vector<Step> steps_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
  bool released_ = false;
  std::unique_ptr<http::Server> srv_;
};

using LogLines = test::LogCapture;

}  // namespace kr::webhooks
