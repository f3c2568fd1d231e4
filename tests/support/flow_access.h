// What the workflow host's tests share, over the family fixture or the
// server: the family's private knobs, a loopback peer for outgoing
// requests, workflows stored straight in the store and their run records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flowhost/internal/run_pool.h"
#include "flowhost/workflows_api.h"
#include "http/server.h"
#include "store/workflows.h"
#include "support/flow_docs.h"
#include "support/log_capture.h"

namespace kr::flowhost {

using kr::test::LogCapture;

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
  // Whether a scheduled run of "workflow/node" has not finished yet: its
  // run record is written a moment before.
  static bool scheduleRunning(WorkflowsAPI& f, const std::string& key) {
    std::lock_guard lock(f.runningMu_);
    return f.running_.contains(key);
  }
  static void setNow(WorkflowsAPI& f, std::function<int64_t()> now) { f.now_ = std::move(now); }
  static size_t memoSize(WorkflowsAPI& f) {
    std::lock_guard lock(f.memoMu_);
    return f.memo_.size();
  }
  static RunPool& pool(WorkflowsAPI& f) { return *f.pool_; }
  static api::FamilyContext& context(WorkflowsAPI& f) { return f.c_; }
  static Result<std::vector<Trigger>> triggers(WorkflowsAPI& f, std::string_view type) {
    return f.activeTriggers(type);
  }
};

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

// Stores a workflow; its id.
inline int64_t storeFlow(store::Store& st, const std::string& name, const std::string& flow, bool enabled) {
  store::Workflow w;
  w.Name = name;
  w.Enabled = enabled;
  w.Flow = flow;
  auto r = store::CreateWorkflow(st, w);
  EXPECT_TRUE(r) << r.error().Message();
  return w.ID;
}

inline std::vector<store::WorkflowRun> flowRuns(store::Store& st, int64_t id) {
  auto r = store::ListWorkflowRuns(st, id);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::vector<store::WorkflowRun>{};
}

// Waits (polling) until the workflow has `n` run records; false after 20 s.
inline bool waitFlowRuns(store::Store& st, int64_t id, size_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (flowRuns(st, id).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

using testflows::chain;
using testflows::js;
using testflows::node;

// http-in (n0) -> function (n1) -> http-response (n2).
inline std::string scriptInput(const std::string& path, const std::string& code, bool pub = true,
                               const std::string& method = "GET") {
  return chain(
      {node("n0", "http-in",
            "{\"path\":\"" + path + "\",\"method\":\"" + method + "\",\"public\":" + (pub ? "true" : "false") + "}"),
       node("n1", "function", "{\"code\":" + js(code) + "}"), node("n2", "http-response", "{}")});
}

// An event trigger that keeps what it saw in its store under "seen".
inline std::string seenEventFlow(const std::string& config) {
  return chain({node("n0", "event", config),
                node("n1", "function",
                     "{\"code\":" +
                         js("store.set('seen', msg.event + ' ' + msg.collection + ' ' +"
                            " msg.payload.id + ' ' + msg.payload.data.title);"
                            " return msg;") +
                         "}")});
}

// The entry of collection 1 whose event a test fires.
inline store::Item eventItem(int64_t id) {
  store::Item item;
  item.ID = id;
  item.CollectionID = 1;
  item.Data = R"({"title":"Hello"})";
  return item;
}

}  // namespace kr::flowhost
