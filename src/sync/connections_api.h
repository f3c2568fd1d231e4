// ConnectionsAPI: the other instances this one is connected to, their
// status, and the push and pull transfers between them. Session callers
// only (the guard answers everyone else).
//
// A transfer moves one whole site bundle: a push exports this instance into
// a spool file and uploads it to the peer's bundle endpoint; a pull
// downloads the peer's bundle into a spool file and imports it here (with
// a backup first). One transfer runs at a time, in a task of its own whose
// state the admin app polls; its end is recorded on the connection it used.
//
// Thread-safety: handlers run on any request thread. The transfer state is
// guarded by its job's mutex (taken once per read of the bundle while it
// moves); the task changes it only through the job. A pull's import holds
// the bundle lock of BundlesAPI (HoldImports), taken without waiting.
// Stop() (also the destructor) ends a running transfer and waits for its
// task; the server calls it before any family goes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "api/family.h"
#include "api/route.h"
#include "http/reply.h"
#include "store/records_library.h"
#include "sync/connection.h"
#include "util/context.h"
#include "util/fields_fwd.h"

namespace kr::bundle {
class BundlesAPI;
}
namespace kr::http {
class Client;
}

namespace kr::sync {

struct SyncTestAccess;

// The state of the one transfer (a push or a pull, despite its name).
struct PushState {
  std::string Status;  // "running", "done", "failed"; answered "idle" before the first
  std::string Phase;   // push: check, export, upload, import; pull: check, download, import
  std::string Direction;
  int64_t Connection = 0;
  std::string Target;
  int64_t Sent = 0;
  int64_t Total = 0;
  std::string Error;
  std::string ErrorCode;
  std::string ErrorParams;  // a JSON object, "" when none
  std::string Result;       // raw JSON: the peer's upload answer, or the local import result
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;

  // Status "failed" with the error's text, and its code and params when coded.
  void fail(const kr::Error& e);
  static const FieldTable<PushState>& Fields();
};

// The one transfer: its state and its task.
class pushJob {
 public:
  void update(const std::function<void(PushState&)>& fn);
  // A copy; "idle" before the first transfer.
  PushState snapshot() const;
  // Installs `fresh` and runs `task` in a new thread unless a transfer is
  // running (false); `snap` gets the state as installed.
  bool start(PushState fresh, std::function<void()> task, PushState& snap);
  // Waits for the last task to end.
  void join();

 private:
  mutable std::mutex mu_;
  PushState state_;
  std::thread task_;
};

class ConnectionsAPI : public api::Family {
 public:
  struct Options {
    // The one request for a peer's bundle information.
    std::chrono::milliseconds InfoTimeout = std::chrono::seconds(20);
    // A transfer has no overall limit; it fails when no byte moved for
    // IdleTimeout, or when the peer's answer after the upload's last byte
    // (its import) takes longer than AnswerTimeout.
    std::chrono::milliseconds IdleTimeout = std::chrono::minutes(10);
    std::chrono::milliseconds AnswerTimeout = std::chrono::hours(1);
  };

  static std::unique_ptr<ConnectionsAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<ConnectionsAPI>> Routes();
  ConnectionsAPI(api::FamilyContext& c, Options o);
  ~ConnectionsAPI() override;
  void Link(api::FamilyContext& c) override;

  // Ends a running transfer and waits for it.
  void Stop();

  // ---- For the remote admin proxy ----
  // Reads {id} and loads the connection; false when it has answered (400
  // common.invalidParam, 404 common.notFound, another store failure).
  bool connectionFromPath(http::ResponseWriter& w, http::Request& r, store::Connection& out);
  // The same read, returned: fails with that error.
  Result<store::Connection> connectionOf(const http::Request& r);

 private:
  friend struct SyncTestAccess;

  Result<http::Reply> listConnections(http::Request& r);
  Result<http::Reply> createConnection(http::Request& r);
  Result<http::Reply> updateConnection(http::Request& r);
  Result<http::Reply> deleteConnection(http::Request& r);
  Result<http::Reply> connectionStatus(http::Request& r);
  Result<http::Reply> pushStatus(http::Request& r);
  Result<http::Reply> pushStart(http::Request& r);
  Result<http::Reply> pullStart(http::Request& r);

  kr::Result<std::string> runPush(const std::string& target, const std::string& token, bool keepItems);
  kr::Result<std::string> runPull(const store::Connection& conn);
  void rememberSync(int64_t id, std::string_view direction, const std::string& url, const std::string& token,
                    const std::string& peerFP);
  LocalBuild local() const;
  std::string tmpDir() const;
  void setOptions(Options o);

  api::FamilyContext& c_;
  bundle::BundlesAPI* bundles_ = nullptr;
  Options opts_;
  std::unique_ptr<http::Client> info_;      // bundle information, InfoTimeout
  std::unique_ptr<http::Client> transfer_;  // uploads and downloads, shared
  // Ended by Stop: the transfers and their bookkeeping stop with it.
  const Context stop_ = Context::Background().WithCancel();
  pushJob job_;
};

}  // namespace kr::sync
