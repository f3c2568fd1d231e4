// Push and pull transfers: the one transfer state, its start routes, the
// task of each direction and the sync bookkeeping on the connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "api/errors.h"
#include "api/reply_helpers.h"
#include "bundle/bundle.h"
#include "bundle/bundles_api.h"
#include "http/client.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "media/media.h"
#include "store/connections.h"
#include "store/store.h"
#include "sync/connections_api.h"
#include "sync/errors.h"
#include "util/fields.h"
#include "util/log.h"
#include "util/params_json.h"
#include "util/strings.h"
#include "util/time.h"

namespace kr::sync {

// Runs one transfer at a time between this instance and a peer, in either direction. A start route
// resolves the peer, hands a fresh state and a task to the job, and answers 202 with a snapshot;
// the task then runs on its own thread while the status route reads later snapshots. Both tasks
// compare schema versions first, then move a bundle through a spool file: a push exports and
// uploads, a pull downloads and imports. Request threads and the task share the state, which is
// read and changed under the job's mutex. A successful transfer with a stored connection also
// records both sides' content fingerprints.
const FieldTable<PushState>& PushState::Fields() {
  using P = PushState;
  static const FieldTable<P> t{
      {"status", &P::Status},
      {"phase", &P::Phase},
      {"direction", &P::Direction},
      {"connection", &P::Connection, kOmitEmpty},
      {"target", &P::Target},
      {"sent", &P::Sent},
      {"total", &P::Total},
      {"error", &P::Error, kOmitEmpty},
      {"error_code", &P::ErrorCode, kOmitEmpty},
      {"error_params", &P::ErrorParams, kOmitEmpty | kRaw},
      {"result", &P::Result, kOmitEmpty | kRaw},
      {"started_at", &P::StartedAt, kOmitEmpty},
      {"finished_at", &P::FinishedAt, kOmitEmpty},
  };
  return t;
}

// Leaves Phase, Sent and Total as they were, so a reader still sees how far the transfer got. An
// error without a code fills in the message alone.
void PushState::fail(const kr::Error& e) {
  Status = "failed";
  Error = e.Message();
  if (auto c = e.As()) {
    ErrorCode = c->Code();
    ErrorParams = ParamsJSON(c->ParamsMap());
  }
}

// Changes made by one call are seen together by snapshot(). fn runs with the lock held, so it
// should be short: status requests wait for it.
void pushJob::update(const std::function<void(PushState&)>& fn) {
  std::lock_guard l(mu_);
  fn(state_);
}

// Returns a copy. An empty Status means that no transfer has been started on this job yet; it is
// reported as "idle" without changing the stored state.
PushState pushJob::snapshot() const {
  std::lock_guard l(mu_);
  if (state_.Status.empty()) {
    PushState idle;
    idle.Status = "idle";
    return idle;
  }
  return state_;
}

// The check for "running" and the switch to the fresh state happen under one lock, so of two
// racing requests the second gets false, with snap untouched. The new thread may start at once,
// but its first update waits for this lock; snap therefore shows the state as it was handed in.
bool pushJob::start(PushState fresh, std::function<void()> task, PushState& snap) {
  std::thread previous;
  {
    std::lock_guard l(mu_);
    if (state_.Status == "running") return false;
    state_ = std::move(fresh);
    snap = state_;
    // A finished thread stays joinable, and assigning over a joinable std::thread terminates the
    // process. The old handle is therefore moved out first, and joined after the lock is released
    // so that status requests do not wait for it.
    previous = std::move(task_);
    task_ = std::thread(std::move(task));
  }
  // The previous task has set its final state; it is only returning.
  if (previous.joinable()) previous.join();
  return true;
}

// The handle is taken under the lock but joined outside it: a task that is still running needs the
// lock for its updates, and joining while holding it would deadlock.
void pushJob::join() {
  std::thread t;
  {
    std::lock_guard l(mu_);
    t = std::move(task_);
  }
  if (t.joinable()) t.join();
}

// The cancel must come first. The tasks pass stop_ as the context of their peer calls, export and
// import; without it the join would wait for the whole transfer.
void ConnectionsAPI::Stop() {
  stop_.Cancel();
  job_.join();
}

std::string ConnectionsAPI::tmpDir() const { return c_.Options.DataDir + "/tmp"; }

namespace {

// Names the peer in one of two ways: a non-zero connection_id takes URL and token from the stored
// connection and overrides both fields here, while 0 uses the url and token of the body.
struct pushBody {
  std::string URL;
  std::string Token;
  bool KeepItems = false;
  int64_t ConnectionID = 0;
  static const FieldTable<pushBody>& Fields() {
    static const FieldTable<pushBody> t{
        {"url", &pushBody::URL, kDerived},
        {"token", &pushBody::Token, kDerived},
        {"keep_items", &pushBody::KeepItems, kDerived},
        {"connection_id", &pushBody::ConnectionID, kDerived},
    };
    return t;
  }
};

struct pullBody {
  int64_t ConnectionID = 0;
  static const FieldTable<pullBody>& Fields() {
    static const FieldTable<pullBody> t{{"connection_id", &pullBody::ConnectionID, kDerived}};
    return t;
  }
};

// 32 GiB, or 34,359,738,368 bytes. The cast makes the shift run in 64 bits; the value does not fit
// a 32-bit int.
constexpr int64_t kPullMax = int64_t(32) << 30;

// Gives a text such as "mkdir /data/tmp: Permission denied". The error has no code of its own;
// failedWith adds one where the API needs it.
Error sysError(std::string_view what, const std::string& path, int e) {
  return Error::Plain(std::string(what) + " " + path + ": " + std::strerror(e));
}

// A path that exists already counts as success, so every transfer can call this. Only the last
// component is created; the parent must be there.
Result<void> makeDir(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(sysError("mkdir", dir, errno));
  return Ok();
}

// A spool file "<dir>/<prefix>XXXXXX.zip", open for reading and writing,
// removed (and closed) when the value goes.
class spoolFile {
 public:
  static Result<std::unique_ptr<spoolFile>> Create(const std::string& dir, std::string_view prefix) {
    std::string path = dir + "/" + std::string(prefix) + "XXXXXX.zip";
    // The 4 is the length of ".zip": the six X before it are replaced in path's own buffer, which
    // then holds the real name.
    int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
    if (fd < 0) return Fail(sysError("create", path, errno));
    return std::unique_ptr<spoolFile>(new spoolFile(fd, std::move(path)));
  }
  ~spoolFile() {
    Close();
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // One write may take only part of the data: if 60 of 100 bytes are taken, the next round writes
  // the other 40. An interrupted call is repeated with nothing removed.
  Result<void> Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(sysError("write", path_, errno));
      data.remove_prefix(size_t(n));
    }
    return Ok();
  }
  // fd_ becomes -1 even when close fails, because the number may soon belong to another file. A
  // second call, such as the destructor's after a pull, then does nothing.
  Result<void> Close() {
    if (fd_ < 0) return Ok();
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Fail(sysError("close", path_, errno));
    return Ok();
  }

 private:
  spoolFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Reads the spool file from its start and lets go of what has been read:
// every few MiB the bytes sent are cut out of the file, and the file is
// emptied after its last byte. Those pages were just written and are likely
// still dirty; dropped, they are never written to the disk, which keeps the
// write-back off the disk while the peer receives and imports (on one
// machine, the same disk). The file keeps its name until the task ends.
class fileReader : public http::BodyReader {
 public:
  // The file must be positioned at its start, size must be its full length, and f must outlive the
  // reader. It serves a single pass, since bytes already read are cut away and cannot be sent
  // again.
  fileReader(const spoolFile& f, int64_t size) : f_(f), size_(size) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(f_.fd(), buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(sysError("read", f_.path(), errno));
      pos_ += got;
      release();
      return size_t(got);
    }
  }

 private:
  static constexpr int64_t kStep = int64_t(8) << 20;
  // Best effort: a file system without hole punching keeps the bytes.
  void release() {
    // Truncating does not move the read offset, which now lies past the end, so a further read
    // returns 0 and ends the body.
    if (pos_ >= size_) {
      if (!emptied_) (void)::ftruncate(f_.fd(), 0);
      emptied_ = true;
      return;
    }
    // Rounds down to whole steps of 8 MiB. With pos_ at 20 MiB and cut_ at 8 MiB, upTo is 16 MiB
    // and the range from 8 to 16 MiB is cut; at 23 MiB upTo is still 16 MiB and nothing happens.
    const int64_t upTo = pos_ / kStep * kStep;
    if (upTo <= cut_) return;
    (void)::fallocate(f_.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(cut_), off_t(upTo - cut_));
    cut_ = upTo;
  }

  const spoolFile& f_;
  const int64_t size_;
  int64_t pos_ = 0, cut_ = 0;
  bool emptied_ = false;
};

// Hands every count of bytes read to `progress` before returning them.
class progressReader : public http::BodyReader {
 public:
  progressReader(http::BodyReader& in, std::function<void(int64_t)> progress)
      : in_(in), progress_(std::move(progress)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto got = in_.Read(buf, n);
    if (got && *got > 0) progress_(int64_t(*got));
    return got;
  }

 private:
  http::BodyReader& in_;
  std::function<void(int64_t)> progress_;
};

// fmt must hold two %d, the peer's version first and the local one second: with 12 and 14, "schema
// %d, here %d" becomes "schema 12, here 14". If one is missing, replace throws on the failed
// search.
Error schemaError(const ErrorCode& row, std::string_view fmt, int64_t remote, int64_t local) {
  std::string msg(fmt);
  auto put = [&](int64_t v) {
    auto at = msg.find("%d");
    msg.replace(at, 2, std::to_string(v));
  };
  put(remote);
  put(local);
  return Error::Of(row, std::move(msg), {{"remote", ParamInt(remote)}, {"local", ParamInt(local)}});
}

// The error takes row's code in place of the cause's own; the cause's message survives both in the
// text and as the "error" parameter.
Error failedWith(const ErrorCode& row, std::string_view prefix, const Error& cause) {
  const std::string why = cause.Message();
  return Error::Of(row, std::string(prefix) + why, {{"error", ParamText(why)}});
}

}  // namespace

// ---- Routes ----

Result<http::Reply> ConnectionsAPI::pushStatus(http::Request&) { return http::Reply::Value(200, job_.snapshot()); }

// Faults in the input are answered here, before the job is touched. Whatever needs the peer is
// left to the task, so those failures show up in the status, not in this answer.
Result<http::Reply> ConnectionsAPI::pushStart(http::Request& r) {
  pushBody body;
  KR_TRY(api::decodeBody(r, body));
  std::string url = body.URL, token = body.Token;
  if (body.ConnectionID != 0) {
    auto c = store::GetConnection(c_.Store, body.ConnectionID);
    if (!c) return Fail(c.error());
    url = c->URL;
    token = c->Token;
  }
  auto target = normalizeTarget(url);
  if (!target) return Fail(target.error());
  token = std::string(TrimSpace(token));
  if (token.empty()) return Fail(Error::Of(kTokenRequired));

  PushState fresh;
  fresh.Status = "running";
  fresh.Phase = "check";
  fresh.Direction = "push";
  fresh.Target = *target;
  fresh.Connection = body.ConnectionID;
  fresh.StartedAt = NowUnix();
  PushState snap;
  // The lambda owns copies of what it needs, because the request and its body may be gone while
  // the task still runs.
  const bool started = job_.start(std::move(fresh), [this, target = *target, token, keep = body.KeepItems,
                                                     id = body.ConnectionID] {
    auto res = runPush(target, token, keep);
    // Recorded while the state still reads "import": the peer is asked for
    // its fingerprint meanwhile.
    if (res && id != 0) rememberSync(id, "push", target, token, "");
    // The end time, the outcome and the result change in one update, so no snapshot shows "done"
    // without its result. From here on a new transfer can start.
    job_.update([&](PushState& s) {
      s.FinishedAt = NowUnix();
      if (!res) return s.fail(res.error());
      s.Status = "done";
      s.Result = *res;
    });
    if (!res) log::Printf("bundle push to {}: {}", target, res.error());
  }, snap);
  if (!started) return Fail(Error::Of(kTransferRunning));
  return http::Reply::Value(202, snap);
}

Result<http::Reply> ConnectionsAPI::pullStart(http::Request& r) {
  pullBody body;
  KR_TRY(api::decodeBody(r, body));
  auto c = store::GetConnection(c_.Store, body.ConnectionID);
  if (!c) return Fail(c.error());
  PushState fresh;
  fresh.Status = "running";
  fresh.Phase = "check";
  fresh.Direction = "pull";
  fresh.Target = c->URL;
  fresh.Connection = c->ID;
  fresh.StartedAt = NowUnix();
  PushState snap;
  // The connection is copied, so editing or deleting it during the pull does not affect the
  // running task.
  const bool started = job_.start(std::move(fresh), [this, conn = *c] {
    auto res = runPull(conn);
    job_.update([&](PushState& s) {
      s.FinishedAt = NowUnix();
      if (!res) return s.fail(res.error());
      s.Status = "done";
      s.Result = *res;
    });
    if (!res) log::Printf("bundle pull from {}: {}", conn.URL, res.error());
  }, snap);
  if (!started) return Fail(Error::Of(kTransferRunning));
  return http::Reply::Value(202, snap);
}

// ---- The tasks ----

Result<std::string> ConnectionsAPI::runPush(const std::string& target, const std::string& token, bool keepItems) {
  const Context& ctx = stop_;
  const int64_t here = store::Store::SchemaVersion();
  auto info = remoteBundleInfo(ctx, *info_, target, token);
  if (!info) return Fail(info.error());
  // The bundle carries this instance's schema, so the peer may be equal or newer: with 14 here, 14
  // and 15 pass and 13 is refused, before any export work is done.
  if (info->Schema < here)
    return Fail(schemaError(kTargetOlder,
                            "target server is older (schema %d, here %d) \u2013 please update the target server first",
                            info->Schema, here));

  job_.update([](PushState& s) { s.Phase = "export"; });
  KR_TRY(makeDir(tmpDir(), 0700));
  auto spool = spoolFile::Create(tmpDir(), "push-");
  if (!spool) return Fail(spool.error());
  spoolFile& f = **spool;
  bundle::ExportOptions eo;
  eo.Media = c_.Media ? &c_.Media->Storage() : nullptr;
  eo.Commit = c_.Commit;
  eo.Secret = &bundles_->TransferSecrets();
  eo.SpoolDir = tmpDir();
  // Keeps the spool's own write error. When it is set it is reported in place of the export's
  // error, so a full disk is named as the cause.
  Result<void> wrote;
  auto m = bundle::Export(ctx, c_.Store, eo, [&](std::string_view b) {
    wrote = f.Write(b);
    return bool(wrote);
  });
  if (!m) return Fail((wrote ? m.error() : wrote.error()).Wrap("export"));
  // The position after the last write is the bundle's length. The rewind is needed because the
  // upload reads from the current position and would otherwise find nothing.
  const off_t size = ::lseek(f.fd(), 0, SEEK_CUR);
  if (size < 0 || ::lseek(f.fd(), 0, SEEK_SET) != 0) return Fail(sysError("seek", f.path(), errno));
  job_.update([&](PushState& s) {
    s.Phase = "upload";
    s.Total = int64_t(size);
  });

  fileReader file(f, int64_t(size));
  // Sent counts bytes read by the HTTP client, which the peer may not have received yet.
  progressReader body(file, [this](int64_t n) {
    job_.update([n](PushState& s) {
      s.Sent += n;
      // The last byte is out: the peer imports while the task waits.
      if (s.Sent >= s.Total) s.Phase = "import";
    });
  });
  http::ClientRequest req;
  req.Method = "POST";
  req.URL = target + "/api/v1/bundle" + (keepItems ? "?keep_items=1" : "");
  req.Headers.Set("Authorization", "Bearer " + token);
  req.Headers.Set("Content-Type", "application/zip");
  req.BodyReader = &body;
  req.BodyLength = int64_t(size);
  auto ans = askPeer(ctx, *transfer_, std::move(req));
  // Without an answer the transport error is wrapped; an answer other than 200 goes through
  // remoteError, which gets the peer's status and body.
  if (!ans) return Fail(failedWith(kTransferFailed, "transfer: ", ans.error()));
  if (ans->Status != 200) return Fail(remoteError(ans->Status, ans->Body));
  // The peer has imported: an answer too long to keep is no failure, only
  // no result to show.
  if (ans->Cut) {
    log::Printf("bundle push to {}: the answer is larger than 1 MiB and is not kept", target);
    return std::string();
  }
  return std::string(TrimSpace(ans->Body));
}

Result<std::string> ConnectionsAPI::runPull(const store::Connection& conn) {
  const Context& ctx = stop_;
  const int64_t here = store::Store::SchemaVersion();
  auto info = remoteBundleInfo(ctx, *info_, conn.URL, conn.Token);
  if (!info) return Fail(info.error());
  // The reverse of the push check, as the data comes here: with 14 here, 13 and 14 pass and 15 is
  // refused.
  if (info->Schema > here)
    return Fail(schemaError(kSourceNewer,
                            "the server is newer (schema %d, here %d) \u2013 please update this instance first",
                            info->Schema, here));
  job_.update([&](PushState& s) {
    s.Phase = "download";
    // Total is the peer's media size, while Sent counts all bytes of the bundle. The two need not
    // meet, so the phase changes after the download and not by comparing them.
    s.Total = info->MediaBytes;
  });

  KR_TRY(makeDir(tmpDir(), 0755));
  auto spool = spoolFile::Create(tmpDir(), "pull-");
  if (!spool) return Fail(spool.error());
  spoolFile& f = **spool;
  http::ClientRequest req;
  req.URL = conn.URL + "/api/v1/bundle";
  req.Headers.Set("Authorization", "Bearer " + conn.Token);
  // The callbacks below fill these by reference during Do. A status of 0 afterwards means that no
  // response head arrived.
  int status = 0;
  std::string errBody;
  Result<void> wrote;
  int64_t received = 0;
  req.OnResponse = [&](int s, const http::Headers&) {
    status = s;
    return true;
  };
  req.OnBody = [&](std::string_view part) {
    if (status != 200) {
      // Only the start of an error answer is looked at.
      errBody.append(part.substr(0, std::min(part.size(), size_t(kPeerErrorMax) - errBody.size())));
      return errBody.size() < size_t(kPeerErrorMax);
    }
    // The same bound as an upload's: the import's own bounds follow.
    if (received += int64_t(part.size()); received > kPullMax) {
      wrote = Fail(Error::Plain("the bundle is larger than 32 GiB"));
      return false;
    }
    wrote = f.Write(part);
    if (!wrote) return false;
    job_.update([n = int64_t(part.size())](PushState& s) { s.Sent += n; });
    return true;
  };
  auto got = transfer_->Do(ctx, req);
  // The order picks the most telling cause. A false from OnBody can make Do fail, so a local write
  // error is looked at first, then a peer's error status seen before the failure, and only then
  // the transport error. The last check covers complete answers other than 200.
  if (!wrote) return Fail(failedWith(kDownloadFailed, "download: ", wrote.error()));
  if (!got && status != 200 && status != 0) return Fail(remoteError(status, errBody));
  if (!got) return Fail(failedWith(kDownloadFailed, "download: ", got.error()));
  if (got->Status != 200) return Fail(remoteError(got->Status, errBody));
  // Closed before the import opens the file by its path, so a write error that surfaces only at
  // close stops the pull here.
  if (auto closed = f.Close(); !closed) return Fail(failedWith(kDownloadFailed, "download: ", closed.error()));

  job_.update([](PushState& s) { s.Phase = "import"; });
  auto hold = bundles_->HoldImports();
  if (!hold) return Fail(hold.error());
  auto out = bundles_->importBundle(ctx, f.path(), false, true, true);
  // Comes before the check of the result, so the pages are purged after a failed import too.
  c_.PurgePages();
  if (!out) return Fail(out.error());
  rememberSync(conn.ID, "pull", conn.URL, conn.Token, info->ContentFP);
  return bundle::EncodeResult(*out);
}

// An empty peerFP makes this ask the peer again, which a push needs because its import has just
// changed the peer's content; a pull passes the fingerprint from its first check. Failures are
// only logged, since the transfer itself has succeeded.
void ConnectionsAPI::rememberSync(int64_t id, std::string_view direction, const std::string& url,
                                  const std::string& token, const std::string& peerFP) {
  const Context& ctx = stop_;
  auto mine = bundle::ContentFingerprint(ctx, c_.Store, &bundles_->TransferSecrets());
  if (!mine) return log::Printf("sync {}: {}", id, mine.error());
  std::string theirs = peerFP;
  if (theirs.empty()) {
    auto info = remoteBundleInfo(ctx, *info_, url, token);
    if (!info) return log::Printf("sync {}: {}", id, info.error());
    theirs = info->ContentFP;
  }
  if (auto ok = store::SyncedConnection(c_.Store, id, direction, *mine, theirs); !ok)
    log::Printf("sync {}: {}", id, ok.error());
}

}  // namespace kr::sync
