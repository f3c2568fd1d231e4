// A Server with workflows stored straight in its store, a loopback peer for
// outgoing requests, and the workflow host's private knobs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flowhost/internal/run_pool.h"
#include "flowhost/workflows_api.h"
#include "http/server.h"
#include "store/workflows.h"
#include "support/log_capture.h"
#include "support/server_fixture.h"
#include "util/log.h"

namespace kr::flowhost {

class FlowTestAccess {
 public:
  static void setTimeouts(WorkflowsAPI& f, std::chrono::milliseconds hook, std::chrono::milliseconds tpl,
                          std::chrono::milliseconds background) {
    f.hookTimeout_ = hook;
    f.templateTimeout_ = tpl;
    f.backgroundTimeout_ = background;
  }
  static void setSteady(WorkflowsAPI& f, std::function<std::chrono::steady_clock::time_point()> now) {
    f.steady_ = std::move(now);
  }
  static void setMemoMax(WorkflowsAPI& f, size_t n) { f.memoMax_ = n; }
  static size_t memoSize(WorkflowsAPI& f) {
    std::lock_guard lock(f.memoMu_);
    return f.memo_.size();
  }
  static RunPool& pool(WorkflowsAPI& f) { return *f.pool_; }
  static api::FamilyContext& context(WorkflowsAPI& f) { return f.c_; }
};

using test::LogCapture;

// A loopback HTTP peer whose answers a test scripts.
class Peer {
 public:
  explicit Peer(http::Handler h) {
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = std::move(h);
    srv_ = std::make_unique<http::Server>(o);
    if (!srv_->Start()) std::abort();
  }
  ~Peer() { (void)srv_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)); }
  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(srv_->Port()) + std::string(path);
  }

 private:
  std::unique_ptr<http::Server> srv_;
};

class FlowTest : public server::ServerTest {
 protected:
  WorkflowsAPI& flows() { return *server::ServerTestAccess::family<WorkflowsAPI>(*srv_); }

  // Stores an enabled workflow; its id.
  int64_t addFlow(const std::string& name, const std::string& flow, bool enabled = true) {
    store::Workflow w;
    w.Name = name;
    w.Enabled = enabled;
    w.Flow = flow;
    auto r = store::CreateWorkflow(*store_, w);
    EXPECT_TRUE(r) << r.error().Message();
    return w.ID;
  }
  std::vector<store::WorkflowRun> runs(int64_t id) {
    auto r = store::ListWorkflowRuns(*store_, id);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<store::WorkflowRun>{};
  }
  // Waits (polling) until the workflow has `n` run records; false after 20 s.
  bool waitRuns(int64_t id, size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (runs(id).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// Flow documents: a chain of nodes wired output 0 to the next node.
inline std::string node(const std::string& id, const std::string& type, const std::string& config) {
  return "{\"id\":\"" + id + "\",\"type\":\"" + type + "\",\"config\":" + config + "}";
}
inline std::string chain(const std::vector<std::string>& nodes) {
  std::string out = "{\"nodes\":[";
  for (size_t i = 0; i < nodes.size(); ++i) out += (i ? "," : "") + nodes[i];
  out += "],\"wires\":[";
  for (size_t i = 1; i < nodes.size(); ++i) {
    out += (i > 1 ? "," : "") + std::string("{\"from\":\"n") + std::to_string(i - 1) + "\",\"out\":0,\"to\":\"n" +
           std::to_string(i) + "\"}";
  }
  return out + "]}";
}
// The JSON string literal of a script.
inline std::string js(const std::string& code) {
  std::string out = "\"";
  for (char c : code) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}
// http-in (n0) -> function (n1) -> http-response (n2).
inline std::string scriptInput(const std::string& path, const std::string& code, bool pub = true,
                               const std::string& method = "GET") {
  return chain(
      {node("n0", "http-in",
            "{\"path\":\"" + path + "\",\"method\":\"" + method + "\",\"public\":" + (pub ? "true" : "false") + "}"),
       node("n1", "function", "{\"code\":" + js(code) + "}"), node("n2", "http-response", "{}")});
}

}  // namespace kr::flowhost
