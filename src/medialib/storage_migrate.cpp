// The live migration of the media between backends: the three routes and
// the run (check, scan, copy, verify, switch, cleanup).
//
// Why nothing is lost:
// - the tracker goes into the holder first, and the scan waits until every
//   call that loaded the previous backend has returned, so every write the
//   scan can miss went through the tracker and is marked;
// - marked keys are left to the switch, which carries them over while it
//   holds the write gate exclusively, saves the setting and swaps the
//   backend before any further write;
// - a failure or cancel before the switch puts the old backend back: writes
//   of the run went to it, and the setting was never touched;
// - the cleanup runs only when a probe object written to the target is not
//   visible in the old store, so two spellings of one bucket never delete
//   the only copy.
#include <atomic>
#include "medialib/errors.h"
#include <filesystem>
#include <set>
#include <unordered_map>
#include <thread>

#include "api/errors.h"
#include "api/reply_helpers.h"
#include "http/http.h"
#include "medialib/storage_api.h"
#include "secrets/secrets.h"
#include "storage/tracker.h"
#include "util/crypto.h"
#include "util/fields.h"
#include "util/log.h"
#include "util/params_json.h"
#include "util/time.h"

namespace kr::medialib {

using storage::S3Config;
using storage::Storage;
using storage::StorageSettings;

Error storageErr(const Error& err, const ErrorCode& fallback);
Result<void> checkRemote(const Context& ctx, storage::Storage& s);

namespace {

struct migrateBody {
  std::string Target;
  std::optional<S3Config> S3;
  bool DeleteOld = false;
  static const FieldTable<migrateBody>& Fields() {
    static const FieldTable<migrateBody> t{
        {"target", &migrateBody::Target}, {"s3", &migrateBody::S3}, {"delete_old", &migrateBody::DeleteOld}};
    return t;
  }
};

Error readErr(const Context& ctx, const Error& e) {
  if (auto c = ctx.Err()) return *c;
  return storageErr(e, kReadFailed);
}

Error withKey(const Error& e, const std::string& key) {
  Params p = e.ParamsMap();
  p["key"] = ParamText(key);
  return Error::Of(*e.Row(), e.Message(), std::move(p));
}

// Whether two readers give the same bytes.
Result<bool> sameContent(storage::Object& a, storage::Object& b) {
  std::vector<char> x(64 * 1024), y(64 * 1024);
  for (;;) {
    auto n = a.Read(x.data(), x.size());
    if (!n) return Fail(n.error());
    size_t got = 0;
    while (got < *n) {
      auto m = b.Read(y.data() + got, *n - got);
      if (!m) return Fail(m.error());
      if (*m == 0) return false;
      got += *m;
    }
    if (*n == 0) {
      char one;
      auto m = b.Read(&one, 1);
      if (!m) return Fail(m.error());
      return *m == 0;
    }
    if (!std::equal(x.begin(), x.begin() + static_cast<long>(*n), y.begin())) return false;
  }
}

// The skip rule of a rerun: an object already at the target with the same
// size and the same bytes. Modification times are no help here: they come
// from two clocks (this host and the remote server, which also keeps only
// whole seconds), so under skew a changed object would look copied and an
// unchanged one would be copied again.
Result<bool> alreadyCopied(const Context& ctx, Storage& old, Storage& target, const std::string& key,
                           const storage::Info& src) {
  auto dst = target.Stat(ctx, key);
  if (!dst || dst->Size != src.Size) return false;
  auto a = old.Open(ctx, key);
  if (!a) return storage::IsNotExist(a.error()) ? Result<bool>(true) : Result<bool>(Fail(readErr(ctx, a.error())));
  auto b = target.Open(ctx, key);
  if (!b) {
    (void)a->first->Close();
    return false;
  }
  auto same = sameContent(*a->first, *b->first);
  (void)a->first->Close();
  (void)b->first->Close();
  if (!same) return Fail(readErr(ctx, same.error()));
  return *same;
}

// Copies one object; true when it was skipped (gone, or already there).
Result<bool> copyOne(const Context& ctx, Storage& old, Storage& target, const std::string& key) {
  auto src = old.Stat(ctx, key);
  if (!src) {
    if (storage::IsNotExist(src.error())) return true;
    return Fail(readErr(ctx, src.error()));
  }
  auto done = alreadyCopied(ctx, old, target, key, *src);
  if (!done) return Fail(done.error());
  if (*done) return true;
  auto o = old.Open(ctx, key);
  if (!o) {
    if (storage::IsNotExist(o.error())) return true;
    return Fail(readErr(ctx, o.error()));
  }
  auto put = target.Put(ctx, key, *o->first);
  (void)o->first->Close();
  if (!put) {
    if (auto c = ctx.Err()) return Fail(*c);
    Error e = storageErr(put.error(), kWriteFailed);
    if (e.Coded() && e.Row() == &kWriteFailed) e = withKey(e, key);
    return Fail(e);
  }
  return false;
}

}  // namespace

const FieldTable<MigrationState>& MigrationState::Fields() {
  using M = MigrationState;
  static const FieldTable<M> t{
      {"status", &M::Status},
      {"phase", &M::Phase, kOmitEmpty},
      {"from", &M::From, kOmitEmpty},
      {"to", &M::To, kOmitEmpty},
      {"delete_old", &M::DeleteOld},
      {"total_files", &M::TotalFiles},
      {"total_bytes", &M::TotalBytes},
      {"done_files", &M::DoneFiles},
      {"done_bytes", &M::DoneBytes},
      {"skipped_files", &M::SkippedFiles},
      {"verified_files", &M::VerifiedFiles},
      {"changed_files", &M::ChangedFiles},
      {"deleted_files", &M::DeletedFiles},
      {"cleanup_errors", &M::CleanupErrors, kOmitEmpty},
      {"cleanup_skipped", &M::CleanupSkipped, kOmitEmpty},
      {"error", &M::Error, kOmitEmpty},
      {"error_code", &M::ErrorCode, kOmitEmpty},
      {"error_params", &M::ErrorParams, kOmitEmpty | kRaw},
      {"started_at", &M::StartedAt, kOmitEmpty},
      {"finished_at", &M::FinishedAt, kOmitEmpty},
  };
  return t;
}

void MigrationState::fail(const kr::Error& e) {
  Status = "failed";
  Error = e.Message();
  if (auto c = e.As()) {
    ErrorCode = c->Code();
    ErrorParams = ParamsJSON(c->ParamsMap());
  }
}

bool StorageAPI::migrationRunning() const {
  std::lock_guard l(mmu_);
  return state_.Status == "running";
}

MigrationState StorageAPI::snapshot() const {
  std::lock_guard l(mmu_);
  if (state_.Status.empty()) {
    MigrationState idle;
    idle.Status = "idle";
    return idle;
  }
  return state_;
}

void StorageAPI::update(const std::function<void(MigrationState&)>& fn) {
  std::lock_guard l(mmu_);
  fn(state_);
}

void StorageAPI::phase(std::string_view p) {
  if (p != "drained") update([&](MigrationState& s) { s.Phase = std::string(p); });
  if (opts_.OnPhase) opts_.OnPhase(p);
}

// ---- routes ----

Result<http::Reply> StorageAPI::migrationStatus(http::Request&) { return http::Reply::Value(200, snapshot()); }

Result<http::Reply> StorageAPI::startMigration(http::Request& r) {
  migrateBody body;
  if (auto d = api::decodeBody(r, body); !d) return Fail(d.error());
  // The run's target setting builds on this reading: no setting change may
  // come between it and the running state that refuses them.
  std::lock_guard sw(switchMu_);
  // The media to move are in the stored S3 backend, which is not active:
  // a run from the local files would leave out what only S3 holds.
  if (held_) {
    std::optional<Error> why;
    {
      std::lock_guard l(mu_);
      why = startErr_;
    }
    return Fail(Error::Kinded(why.value_or(Error::Of(kUnreachable)), Kind::Conflict));
  }
  auto cur = storageConfig();
  if (!cur) return Fail(cur.error());
  runArgs a;
  a.current = *cur;
  a.next = *cur;
  a.deleteOld = body.DeleteOld;
  if (body.Target == "s3") {
    auto cfg = withSecret(body.S3 ? *body.S3 : cur->S3, *cur);
    if (!cfg) return Fail(Error::Kinded(cfg.error(), Kind::Conflict));
    if (auto n = storage::normalizeS3(*cfg, true); !n) return Fail(n.error());
    if (cur->Type == "s3" && storage::sameS3Location(*cfg, cur->S3)) return Fail(Error::Of(kSameTarget));
    auto remote = newRemote(*cfg);
    if (!remote) return Fail(remote.error());
    a.target = *remote;
    a.next.Type = "s3";
    a.next.S3 = *cfg;
    a.next.S3.SecretKey.clear();
    auto sealed = secrets_.EncryptSecret(cfg->SecretKey);
    if (!sealed) return Fail(storageErr(sealed.error(), kEncryptFailed));
    a.next.SecretEnc = std::move(*sealed);
  } else if (body.Target == "local") {
    if (cur->Type == "local") return Fail(Error::Of(kSameTarget));
    a.target = localMedia_;
    a.next.Type = "local";
  } else {
    return Fail(Error::Of(kTargetInvalid));
  }

  std::thread previous;
  MigrationState snap;
  {
    std::lock_guard l(mmu_);
    if (state_.Status == "running") return Fail(Error::Of(kMigrationRunning));
    // Independent of the request; the stop ends it.
    Context ctx = stop_.WithCancel();
    cancel_ = ctx;
    state_ = MigrationState{};
    state_.Status = "running";
    state_.Phase = "check";
    state_.From = cur->Type;
    state_.To = body.Target;
    state_.DeleteOld = body.DeleteOld;
    state_.StartedAt = NowUnix();
    snap = state_;
    previous = std::move(run_);
    run_ = std::thread([this, ctx, a = std::move(a)]() mutable {
      runMigration(ctx, std::move(a));
      ctx.Cancel();
    });
  }
  if (previous.joinable()) previous.join();
  return http::Reply::Value(202, snap);
}

Result<http::Reply> StorageAPI::cancelMigration(http::Request&) {
  MigrationState snap;
  {
    std::lock_guard l(mmu_);
    if (state_.Status != "running") return Fail(Error::Of(kMigrationNotRunning));
    if (state_.Phase == "switch" || state_.Phase == "cleanup") return Fail(Error::Of(kMigrationTooLate));
    if (cancel_) cancel_->Cancel();
    snap = state_;
  }
  return http::Reply::Value(200, snap);
}

// ---- the run ----

void StorageAPI::runMigration(Context ctx, runArgs a) {
  std::shared_ptr<Storage> old = media_.Current();
  if (auto* t = dynamic_cast<storage::Tracker*>(old.get())) old = t->Target();
  auto tr = std::make_shared<storage::Tracker>(old);

  auto res = migrate(ctx, a, old, tr);
  if (!res && media_.Current() == tr) media_.Set(old);
  bool failed = false;
  update([&](MigrationState& s) {
    s.FinishedAt = NowUnix();
    if (res) {
      s.Status = "done";
      s.Phase.clear();
    } else if (ctx.Done()) {
      s.Status = "canceled";
    } else {
      s.fail(res.error());
      failed = true;
    }
  });
  if (failed) log::Printf("storage migration failed: {}", res.error());
}

Result<void> StorageAPI::migrate(const Context& ctx, const runArgs& a, const std::shared_ptr<Storage>& old,
                                 const std::shared_ptr<storage::Tracker>& trp) {
  storage::Tracker& tr = *trp;
  if (a.next.Type == "s3") {
    if (auto c = checkRemote(ctx, *a.target); !c) return c;
  }
  // Writes that loaded the previous backend are not marked: wait them out
  // before the scan, so the scan sees whatever they wrote.
  auto drain = media_.Replace(trp);
  if (!drain.Wait(ctx)) return Fail(*ctx.Err());
  phase("drained");

  phase("scan");
  std::vector<copiedObj> list;
  auto walked = old->Walk(ctx, [&](const std::string& key, const storage::Info& in) {
    list.push_back({key, in.Size});
    return Ok();
  });
  if (!walked) return Fail(storageErr(walked.error(), kReadFailed));
  int64_t bytes = 0;
  for (const auto& o : list) bytes += o.size;
  update([&](MigrationState& s) {
    s.TotalFiles = static_cast<int64_t>(list.size());
    s.TotalBytes = bytes;
  });

  phase("copy");
  if (auto c = copyObjects(ctx, *old, *a.target, list); !c) return c;
  phase("verify");
  if (auto v = verifyObjects(ctx, *a.target, list, tr); !v) return v;
  if (auto c = ctx.Err()) return Fail(*c);

  // From here on the run cannot be cancelled: an accepted switch completes.
  const Context never = Context::Background();
  phase("switch");
  auto built = a.next.Type == "s3" ? cached(a.target, false, a.next)
                                   : std::pair<std::shared_ptr<Storage>, std::string>{a.target, ""};
  const std::shared_ptr<Storage> next = built.first;
  const std::string dir = built.second;
  int64_t changed = 0;
  auto dropDir = [&dir] {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  };
  {
    std::lock_guard sw(switchMu_);
    std::unique_lock gate(tr.Gate());
    auto n = replayDirty(never, *old, *a.target, tr.DirtyKeys());
    if (!n) {
      dropDir();
      return Fail(n.error());
    }
    if (auto s = saveStorageConfig(a.next); !s) {
      dropDir();
      return s;
    }
    changed = *n;
    switchStorage(next, dir, old);
    tr.SetTarget(next);
  }
  clearStartErr();
  resetMediaUsage();
  if (opts_.PurgePages) opts_.PurgePages();
  update([&](MigrationState& s) { s.ChangedFiles = changed; });

  if (a.deleteOld) {
    phase("cleanup");
    // Not the user's to cancel, but the stop ends it: the old objects left
    // are only a copy too many.
    cleanup(stop_, *old, *a.target, list, tr);
  }
  return Ok();
}

Result<void> StorageAPI::copyObjects(const Context& ctx, Storage& old, Storage& target,
                                     const std::vector<copiedObj>& list) {
  Context cctx = ctx.WithCancel();
  std::atomic<size_t> nextIdx{0};
  std::mutex em;
  std::optional<Error> first;
  auto worker = [&] {
    for (;;) {
      if (cctx.Done()) return;
      size_t i = nextIdx.fetch_add(1);
      if (i >= list.size()) return;
      auto r = copyOne(cctx, old, target, list[i].key);
      if (!r) {
        std::lock_guard l(em);
        if (!first) {
          first = r.error();
          cctx.Cancel();
        }
        continue;
      }
      update([&](MigrationState& s) {
        ++s.DoneFiles;
        s.DoneBytes += list[i].size;
        if (*r) ++s.SkippedFiles;
      });
    }
  };
  std::vector<std::thread> ws;
  for (int i = 0; i < 4; ++i) ws.emplace_back(worker);
  for (auto& t : ws) t.join();
  if (first) return Fail(*first);
  if (auto c = ctx.Err()) return Fail(*c);
  return Ok();
}

Result<void> StorageAPI::verifyObjects(const Context& ctx, Storage& target, const std::vector<copiedObj>& list,
                                       const storage::Tracker& tr) {
  std::unordered_map<std::string, int64_t> there;
  auto walked = target.Walk(ctx, [&](const std::string& key, const storage::Info& in) {
    there[key] = in.Size;
    return Ok();
  });
  if (!walked) return Fail(readErr(ctx, walked.error()));
  int64_t verified = 0;
  for (const auto& o : list) {
    if (tr.IsDirty(o.key)) continue;
    auto it = there.find(o.key);
    if (it == there.end())
      return Fail(Error::Of(kVerifyMissing, "object missing at the target: " + o.key,
                             {{"key", ParamText(o.key)}}));
    if (it->second != o.size)
      return Fail(Error::Of(kVerifySize, "object has a different size at the target: " + o.key,
                             {{"key", ParamText(o.key)}}));
    ++verified;
  }
  update([&](MigrationState& s) { s.VerifiedFiles = verified; });
  return Ok();
}

Result<int64_t> StorageAPI::replayDirty(const Context& ctx, Storage& old, Storage& target,
                                        const std::vector<std::string>& keys) {
  auto sizeErr = [](const std::string& key) {
    return Error::Of(kVerifySize, "object has a different size at the target: " + key,
                      {{"key", ParamText(key)}});
  };
  for (const auto& key : keys) {
    auto st = old.Stat(ctx, key);
    if (!st) {
      if (!storage::IsNotExist(st.error())) return Fail(storageErr(st.error(), kReadFailed));
      auto d = target.Delete(ctx, key);
      if (!d && !storage::IsNotExist(d.error())) return Fail(storageErr(d.error(), kWriteFailed));
      continue;
    }
    auto o = old.Open(ctx, key);
    if (!o) return Fail(storageErr(o.error(), kReadFailed));
    auto p = target.Put(ctx, key, *o->first);
    (void)o->first->Close();
    if (!p) return Fail(storageErr(p.error(), kWriteFailed));
    auto there = target.Stat(ctx, key);
    if (!there) return Fail(storageErr(there.error(), kReadFailed));
    if (there->Size != o->second.Size) return Fail(sizeErr(key));
  }
  return static_cast<int64_t>(keys.size());
}

// Deletes the old objects, but only once a probe written to the target is
// proven absent from the old store: endpoints that differ as text can still
// be one bucket (an address and a name, path and virtual-hosted style).
void StorageAPI::cleanup(const Context& ctx, Storage& old, Storage& target, const std::vector<copiedObj>& list,
                         const storage::Tracker& tr) {
  auto skip = [&](std::string why) { update([&](MigrationState& s) { s.CleanupSkipped = std::move(why); }); };
  auto rnd = RandomBytes(8);
  if (!rnd) return skip("cannot prove that the old and the new storage differ: " + rnd.error().Message());
  const std::string probe = ".kr-check-migrate-" + HexLower(*rnd);
  std::string mark = "probe";
  storage::BytesReader br(mark);
  if (auto p = target.Put(ctx, probe, br); !p)
    return skip("cannot prove that the old and the new storage differ: " + p.error().Message());
  auto seen = old.Stat(ctx, probe);
  (void)target.Delete(ctx, probe);
  if (seen) return skip("the old and the new storage are the same place; nothing was deleted");
  if (!storage::IsNotExist(seen.error()))
    return skip("cannot prove that the old and the new storage differ: " + seen.error().Message());

  std::set<std::string> keys;
  for (const auto& o : list) keys.insert(o.key);
  for (auto& k : tr.DirtyKeys()) keys.insert(std::move(k));
  size_t left = keys.size();
  for (const auto& k : keys) {
    if (ctx.Done()) {
      log::Printf("storage migration: the cleanup stopped with the server; {} old objects remain", left);
      return skip("the server stopped during the cleanup; " + std::to_string(left) + " old objects remain");
    }
    bool ok = old.Delete(ctx, k).has_value();
    --left;
    update([&](MigrationState& s) { ++(ok ? s.DeletedFiles : s.CleanupErrors); });
  }
}

}  // namespace kr::medialib
