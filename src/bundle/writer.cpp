// The writing side of bundles: the row dump, the archive, the fingerprints
// and the counts.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "bundle/bundle.h"
#include "bundle/internal/rows.h"
#include "storage/storage.h"
#include "store/db.h"
#include "store/store.h"
#include "util/crypto.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/spool.h"
#include "util/zip.h"

namespace kr::bundle {

namespace internal {

namespace {

Cell cellOf(const store::Row& r, int col) {
  Cell c;
  switch (r.Type(col)) {
    case 1: c.K = Cell::Kind::Int, c.I = r.Int(col); break;
    case 2: c.K = Cell::Kind::Real, c.D = r.Real(col); break;
    case 3:
    case 4: c.K = Cell::Kind::Text, c.S = std::string(r.TextView(col)); break;
    default: break;
  }
  return c;
}

int64_t sourceID(const Row& row) {
  for (const auto& [name, cell] : row)
    if (name == "id" && cell.K == Cell::Kind::Int) return cell.I;
  return 0;
}

// The header values of a data source in the transfer form: opened. The
// stored text stays byte for byte when nothing in it is sealed.
Result<void> openHeaders(Row& row, const Secrets& secret) {
  for (auto& [name, cell] : row) {
    if (name != "headers" || cell.K != Cell::Kind::Text) continue;
    auto doc = JSONDoc::Parse(cell.S);
    if (!doc || doc->Root().kind() != JSONView::Kind::Object) return Ok();
    JSONView obj = doc->Root();
    std::map<std::string, std::string> opened;
    bool changed = false;
    for (size_t i = 0; i < obj.Size(); ++i) {
      std::string key(obj.KeyAt(i));
      std::string stored(obj.ValueAt(i).AsString());
      auto plain = secret.Open(key, stored);
      if (!plain) {
        // The key it was sealed with is gone: the value is lost either way,
        // and the rest of the content must still travel (a restore, a backup).
        if (secret.Unreadable) secret.Unreadable(sourceID(row), key, plain.error());
        plain = std::string();
      }
      changed = changed || *plain != stored;
      opened[key] = std::move(*plain);
    }
    if (!changed) return Ok();
    JSONWriter w;
    w.BeginObject();
    for (const auto& [k, v] : opened) w.Key(k).String(v);
    w.EndObject();
    cell.S = w.Take();
  }
  return Ok();
}

}  // namespace

// Every row of one table in rowid order, keys sorted.
Result<void> scanTable(const store::Querier& q, std::string_view table, const std::function<void(Row&)>& fn) {
  const std::string sql = "SELECT * FROM " + std::string(table) + " ORDER BY rowid";
  auto r = q.Query(sql, {}, [&](const store::Row& row) {
    Row cells;
    cells.reserve(static_cast<size_t>(row.Columns()));
    for (int c = 0; c < row.Columns(); ++c) cells.emplace_back(std::string(row.Name(c)), cellOf(row, c));
    std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    fn(cells);
  });
  if (!r) return Fail(r.error().Wrap(table));
  return Ok();
}

void appendRow(std::string& out, const Row& row, bool html) {
  out += '{';
  for (size_t k = 0; k < row.size(); ++k) {
    const auto& [name, c] = row[k];
    if (k) out += ',';
    AppendJSONString(out, name, html);
    out += ':';
    switch (c.K) {
      case Cell::Kind::Null: out += "null"; break;
      case Cell::Kind::Int: out += std::to_string(c.I); break;
      case Cell::Kind::Real: AppendJSONDouble(out, c.D); break;
      case Cell::Kind::Text: AppendJSONString(out, c.S, html); break;
    }
  }
  out += '}';
}

}  // namespace internal

std::string EncodeManifest(const Manifest& m) {
  JSONWriter w;
  w.BeginObject();
  w.Key("format").String(m.Format);
  w.Key("version").Int(m.Version);
  w.Key("schema").Int(m.Schema);
  w.Key("created_at").Int(m.CreatedAt);
  if (!m.Commit.empty()) w.Key("commit").String(m.Commit);
  w.Key("counts").BeginObject();
  for (const auto& [k, v] : m.Counts) w.Key(k).Int(v);
  w.EndObject();
  w.Key("media_files").Int(m.MediaFiles);
  w.Key("media_bytes").Int(m.MediaBytes);
  if (m.NoMedia) w.Key("no_media").Bool(true);
  w.EndObject();
  return w.Take();
}

namespace {

// Media objects in the storage's walk order, staging objects left out.
Result<void> walkMedia(const Context& ctx, storage::Storage* media,
                       const std::function<Result<void>(const std::string&, const storage::Info&)>& fn) {
  if (media == nullptr) return Ok();
  auto r = media->Walk(ctx, [&](const std::string& key, const storage::Info& info) -> Result<void> {
    if (key.ends_with(kStagingSuffix)) return Ok();
    return fn(key, info);
  });
  if (!r && storage::IsSkipAll(r.error())) return Ok();
  return r;
}

time_t unixOf(std::chrono::system_clock::time_point t) { return std::chrono::system_clock::to_time_t(t); }

// The media part of the archive in two tasks: a reader walks the storage
// and reads the objects ahead into a few buffers, while the archive worker
// adds the entries, so that reading and archiving overlap. A buffer goes
// back to the reader once its bytes have reached the sink (sinkPipe).
class mediaFeed {
 public:
  struct Piece {
    enum class Kind { Begin, Data, End, Failed, Done } K = Kind::Done;
    std::string Key;
    storage::Info Info;
    size_t Buf = 0, Len = 0;
    std::optional<Error> Err;
  };

  mediaFeed(const Context& ctx, storage::Storage& media) : ctx_(ctx), media_(media) {
    for (size_t i = 0; i < kBuffers; ++i) {
      bufs_.emplace_back(kBufSize, '\0');
      free_.push_back(i);
    }
    task_ = std::thread([this] { run(); });
  }
  ~mediaFeed() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    task_.join();
  }
  mediaFeed(const mediaFeed&) = delete;
  mediaFeed& operator=(const mediaFeed&) = delete;

  Piece Next() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !queue_.empty(); });
    Piece p = std::move(queue_.front());
    queue_.pop_front();
    return p;
  }
  const char* Bytes(const Piece& p) const { return bufs_[p.Buf].data(); }
  void Release(size_t buf) {
    {
      std::lock_guard l(mu_);
      free_.push_back(buf);
    }
    cv_.notify_all();
  }

 private:
  static constexpr size_t kBuffers = 16, kBufSize = 256 << 10;

  void push(Piece p) {
    {
      std::lock_guard l(mu_);
      queue_.push_back(std::move(p));
    }
    cv_.notify_all();
  }
  // A free buffer, or nothing once the archive has stopped.
  std::optional<size_t> take() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return stop_ || !free_.empty(); });
    if (stop_) return std::nullopt;
    size_t b = free_.back();
    free_.pop_back();
    return b;
  }
  void giveBack(size_t b) {
    std::lock_guard l(mu_);
    free_.push_back(b);
  }

  Result<void> readObject(const std::string& key) {
    auto opened = media_.Open(ctx_, key);
    if (!opened) return Fail(opened.error());
    auto& [obj, info] = *opened;
    Piece begin;
    begin.K = Piece::Kind::Begin, begin.Key = key, begin.Info = info;
    push(std::move(begin));
    Result<void> ok = Ok();
    int64_t left = info.Size;
    while (ok && left > 0) {
      auto b = take();
      if (!b) {
        ok = Fail(storage::SkipAll);
        break;
      }
      auto n = obj->Read(bufs_[*b].data(), static_cast<size_t>(std::min<int64_t>(left, int64_t(kBufSize))));
      if (!n || *n == 0) {
        giveBack(*b);
        ok = !n ? Fail(n.error())
                : Fail(Error::Plain("zip: media/" + key + ": the file is shorter than its size"));
        break;
      }
      Piece data;
      data.K = Piece::Kind::Data, data.Buf = *b, data.Len = *n;
      push(std::move(data));
      left -= static_cast<int64_t>(*n);
    }
    (void)obj->Close();
    Piece end;
    end.K = Piece::Kind::End;
    if (ok) push(std::move(end));
    return ok;
  }

  void run() {
    auto r = walkMedia(ctx_, &media_, [&](const std::string& key, const storage::Info&) -> Result<void> {
      {
        std::lock_guard l(mu_);
        if (stop_) return Fail(storage::SkipAll);
      }
      return readObject(key);
    });
    Piece end;
    if (!r) end.K = Piece::Kind::Failed, end.Err = r.error();
    push(std::move(end));
  }

  const Context& ctx_;
  storage::Storage& media_;
  std::vector<std::string> bufs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;
  std::vector<size_t> free_;
  bool stop_ = false;
  std::thread task_;
};

// The archive's bytes on their way from the archive worker, which makes
// them (the library's CRC, the deflate of the tables), to the calling
// thread, which alone calls the sink, in order, so that the two overlap.
// Small writes (headers, descriptors, deflated output) are copied into a
// few reused blocks; larger media writes that point into a reader buffer
// go as they are, and the buffer goes back to the reader once written.
class sinkPipe {
 public:
  explicit sinkPipe(mediaFeed* feed) : feed_(feed) {
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks_.emplace_back(kBlockSize, '\0');
      free_.push_back(i);
    }
  }
  sinkPipe(const sinkPipe&) = delete;
  sinkPipe& operator=(const sinkPipe&) = delete;

  // The worker's sink; false once the real sink has refused a write.
  bool Put(std::string_view b) {
    if (gone_) return false;
    const auto at = reinterpret_cast<uintptr_t>(b.data()), lent = reinterpret_cast<uintptr_t>(lentAt_);
    if (lent_ && b.size() >= kDirect && at >= lent && at + b.size() <= lent + lentLen_) {
      std::lock_guard l(mu_);
      flush();
      queue_.push_back({Chunk::Kind::Media, b.data(), b.size(), 0});
      ++lentRefs_;
      cv_.notify_all();
      return true;
    }
    while (!b.empty()) {
      if (!cur_) {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return gone_ || !free_.empty(); });
        if (gone_) return false;
        cur_ = free_.back(), curLen_ = 0;
        free_.pop_back();
      }
      const size_t n = std::min(b.size(), kBlockSize - curLen_);
      std::memcpy(blocks_[*cur_].data() + curLen_, b.data(), n);
      curLen_ += n;
      b.remove_prefix(n);
      if (curLen_ == kBlockSize) {
        std::lock_guard l(mu_);
        flush();
        cv_.notify_all();
      }
    }
    return true;
  }
  // The reader buffer that the next write of entry data comes from; after
  // it, the buffer goes back to the reader at once or once written.
  void Lend(size_t buf, const char* at, size_t n) { lent_ = buf, lentAt_ = at, lentLen_ = n, lentRefs_ = 0; }
  void EndLend() {
    const size_t buf = *lent_;
    lent_.reset();
    if (lentRefs_ > 0) {
      std::lock_guard l(mu_);
      queue_.push_back({Chunk::Kind::Release, nullptr, 0, buf});
      cv_.notify_all();
    } else {
      feed_->Release(buf);
    }
  }
  // Sends what is gathered: called before each entry and the central
  // directory, so that a sink that stops or cancels inside one entry never
  // lets a later one out.
  void Cut() {
    std::lock_guard l(mu_);
    flush();
    cv_.notify_all();
  }
  // The worker's last call, with the archive's outcome.
  void Finish(Result<void> r) {
    std::lock_guard l(mu_);
    flush();
    result_ = std::move(r);
    done_ = true;
    cv_.notify_all();
  }

  // The calling thread: hands every byte to the sink in order until the
  // worker has finished. After a refused write or once the context has
  // ended, the rest is dropped and the worker's next write fails: the
  // worker may be ahead, so this is where a cancel seen by the sink counts.
  Result<void> Drain(const Context& ctx, const Sink& out) {
    std::optional<Error> stopped;
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) break;
      const Chunk c = queue_.front();
      queue_.pop_front();
      l.unlock();
      if (c.K == Chunk::Kind::Release) {
        feed_->Release(c.Index);
      } else if (!stopped) {
        if (auto e = ctx.Err()) stopped = *e;
        else if (!out(std::string_view(c.At, c.Len))) stopped = Error::Plain("zip: the client went away");
        if (stopped) gone_ = true;
      }
      l.lock();
      if (c.K == Chunk::Kind::Block) free_.push_back(c.Index);
      cv_.notify_all();
    }
    if (stopped) return Fail(*stopped);
    return result_;
  }

 private:
  static constexpr size_t kBlocks = 4, kBlockSize = 256 << 10, kDirect = 64 << 10;
  struct Chunk {
    enum class Kind { Block, Media, Release } K;
    const char* At;
    size_t Len, Index;
  };

  // Queues the block being filled (under mu_).
  void flush() {
    if (!cur_) return;
    if (curLen_ > 0) queue_.push_back({Chunk::Kind::Block, blocks_[*cur_].data(), curLen_, *cur_});
    else free_.push_back(*cur_);
    cur_.reset();
  }

  mediaFeed* feed_;
  std::vector<std::string> blocks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> queue_;
  std::vector<size_t> free_;
  std::atomic<bool> gone_ = false;
  bool done_ = false;
  Result<void> result_ = Ok();
  // The worker's own: the block being filled and the lent reader buffer.
  std::optional<size_t> cur_;
  size_t curLen_ = 0;
  std::optional<size_t> lent_;
  const char* lentAt_ = nullptr;
  size_t lentLen_ = 0, lentRefs_ = 0;
};

// Every media object as a stored entry with its modification time. A
// cancelled context ends the export before the next entry.
Result<void> copyMedia(const Context& ctx, mediaFeed& feed, sinkPipe& pipe, ZipWriter& z) {
  std::string name;
  for (;;) {
    mediaFeed::Piece p = feed.Next();
    switch (p.K) {
      case mediaFeed::Piece::Kind::Begin:
        if (auto e = ctx.Err()) return Fail(*e);
        name = "media/" + p.Key;
        pipe.Cut();
        if (auto r = z.Begin(name, p.Info.Size, unixOf(p.Info.ModTime), false); !r) return r;
        break;
      case mediaFeed::Piece::Kind::Data: {
        pipe.Lend(p.Buf, feed.Bytes(p), p.Len);
        auto r = z.Data(name, feed.Bytes(p), p.Len);
        pipe.EndLend();
        if (!r) return r;
        break;
      }
      case mediaFeed::Piece::Kind::End: break;
      case mediaFeed::Piece::Kind::Failed: return Fail(*p.Err);
      case mediaFeed::Piece::Kind::Done: return Ok();
    }
  }
}

// The tables' entries as they go into the archive, written to an unnamed
// file from one read transaction: memory holds a row and a piece of about
// a MiB, never a table, and the database is free again before the archive
// goes out at the sink's pace.
class tableSpool {
 public:
  struct Span {
    int64_t Off = 0, Size = 0;
  };

  static Result<tableSpool> Write(const Context& ctx, store::Store& st, const Secrets* secret, const std::string& dir) {
    tableSpool sp;
    auto file = SpoolFile::Open(dir, "tables");
    if (!file) return Fail(file.error());
    sp.file_ = std::move(*file);
    auto tx = store::Tx::Begin(st.RawDB(), ctx);
    if (!tx) return Fail(tx.error());
    std::string buf;
    Result<void> wrote;
    auto flush = [&] {
      if (wrote) wrote = sp.file_.Append(buf);
      buf.clear();
    };
    for (size_t t = 0; t < kTables.size(); ++t) {
      const int64_t start = sp.file_.End() + int64_t(buf.size());
      const bool sources = kTables[t] == "remote_sources" && secret && secret->Open;
      int64_t rows = 0;
      std::optional<Error> failed;
      buf += '[';
      auto r = internal::scanTable((*tx)->Q(), kTables[t], [&](internal::Row& row) {
        if (failed || !wrote) return;
        if (sources)
          if (auto ok = internal::openHeaders(row, *secret); !ok) return void(failed = ok.error());
        if (rows++) buf += ',';
        internal::appendRow(buf, row, false);
        if (buf.size() >= kPiece) flush();
      });
      if (!r) return Fail(r.error());
      if (failed) return Fail(*failed);
      buf += "]\n";
      sp.spans_[t] = {start, sp.file_.End() + int64_t(buf.size()) - start};
      sp.counts_[std::string(kTables[t])] = rows;
    }
    flush();
    if (!wrote) return Fail(wrote.error());
    (void)(*tx)->Rollback();
    return sp;
  }
  const std::map<std::string, int64_t>& Counts() const { return counts_; }

  // Table t's entry, a piece at a time.
  Result<void> Copy(size_t t, const std::function<Result<void>(const char*, size_t)>& out) const {
    return file_.Copy(spans_[t].Off, spans_[t].Size, kPiece, out);
  }
  int64_t Size(size_t t) const { return spans_[t].Size; }

 private:
  static constexpr size_t kPiece = size_t(1) << 20;
  SpoolFile file_;
  std::array<Span, kTables.size()> spans_{};
  std::map<std::string, int64_t> counts_;
};

// The whole archive, on the archive worker: the manifest, the tables and
// the media.
Result<void> writeArchive(const Context& ctx, const Manifest& m, const tableSpool& tables, time_t written,
                          mediaFeed* feed, sinkPipe& pipe) {
  const ZipWriter::Sink put = [&](std::string_view b) { return pipe.Put(b); };
  ZipWriter z(put);
  if (auto r = z.Open(); !r) return r;
  auto json = [&](const std::string& name, std::string body) -> Result<void> {
    body += '\n';
    pipe.Cut();
    if (auto r = z.Begin(name, int64_t(body.size()), written, true); !r) return r;
    return z.Data(name, body.data(), body.size());
  };
  if (auto r = json("manifest.json", EncodeManifest(m)); !r) return r;
  for (size_t t = 0; t < kTables.size(); ++t) {
    const std::string name = "tables/" + std::string(kTables[t]) + ".json";
    pipe.Cut();
    if (auto r = z.Begin(name, tables.Size(t), written, true); !r) return r;
    if (auto r = tables.Copy(t, [&](const char* p, size_t n) { return z.Data(name, p, n); }); !r) return r;
  }
  if (feed != nullptr) {
    if (auto r = copyMedia(ctx, *feed, pipe, z); !r) return r;
  }
  pipe.Cut();
  return z.Close();
}

// The hash of the tables' rows in their hashing form (each table's name,
// then its rows as a JSON array); `content` leaves out what a running site
// changes by itself, and writes a table of entries with none left as null.
// The rows are hashed as they are read, a piece of about a MiB at a time:
// memory follows a row, not the tables.
Result<std::string> fingerprint(const Context& ctx, store::Store& st, const Secrets* secret, bool content) {
  auto tx = store::Tx::Begin(st.RawDB(), ctx);
  if (!tx) return Fail(tx.error());
  auto intOf = [](const internal::Row& row, std::string_view col) -> std::optional<int64_t> {
    for (const auto& [k, c] : row)
      if (k == col && c.K == internal::Cell::Kind::Int) return c.I;
    return std::nullopt;
  };
  Sha256Stream hash;
  std::string in;
  constexpr size_t kPiece = size_t(1) << 20;
  std::set<int64_t> live;  // content: the live collections
  std::optional<Error> failed;
  for (std::string_view table : kTables) {
    in += table;
    const bool items = content && table == "collection_items";
    const bool redirects = content && table == "redirects";
    const bool sources = table == "remote_sources" && secret && secret->Open;
    const bool collections = content && table == "collections";
    size_t rows = 0;
    auto r = internal::scanTable((*tx)->Q(), table, [&](internal::Row& row) {
      if (failed) return;
      if (collections && intOf(row, "live").value_or(0) != 0)
        if (auto id = intOf(row, "id")) live.insert(*id);
      if (items)
        if (auto cid = intOf(row, "collection_id"); cid && live.contains(*cid)) return;
      if (redirects) std::erase_if(row, [](const auto& kv) { return kv.first == "hits" || kv.first == "last_hit_at"; });
      if (sources)
        if (auto ok = internal::openHeaders(row, *secret); !ok) return void(failed = ok.error());
      in += rows++ ? ',' : '[';
      internal::appendRow(in, row, true);
      if (in.size() >= kPiece) hash.Add(in), in.clear();
    });
    if (!r) return Fail(r.error());
    if (failed) return Fail(*failed);
    in += rows ? "]" : items ? "null" : "[]";
  }
  hash.Add(in);
  return hash.Hex();
}

}  // namespace

Result<Manifest> Export(const Context& ctx, store::Store& st, const ExportOptions& opts, const Sink& out) {
  auto tables = tableSpool::Write(ctx, st, opts.Secret, opts.SpoolDir);
  if (!tables) return Fail(tables.error());
  const auto now = std::chrono::system_clock::now();
  Manifest m;
  m.Format = std::string(kFormat);
  m.Version = kFormatVersion;
  m.Schema = store::Store::SchemaVersion();
  m.CreatedAt = opts.Now != 0 ? opts.Now : unixOf(now);
  m.Commit = opts.Commit;
  m.Counts = tables->Counts();
  m.NoMedia = opts.Media == nullptr;
  if (auto r = walkMedia(ctx, opts.Media,
                         [&](const std::string&, const storage::Info& info) -> Result<void> {
                           ++m.MediaFiles;
                           m.MediaBytes += info.Size;
                           return Ok();
                         });
      !r) {
    return Fail(r.error());
  }

  // The reader starts at once and reads ahead while the tables go out.
  std::optional<mediaFeed> feed;
  if (opts.Media != nullptr) feed.emplace(ctx, *opts.Media);
  sinkPipe pipe(feed ? &*feed : nullptr);
  std::thread worker([&] { pipe.Finish(writeArchive(ctx, m, *tables, unixOf(now), feed ? &*feed : nullptr, pipe)); });
  Result<void> r = Ok();
  try {
    r = pipe.Drain(ctx, out);
  } catch (...) {  // a throwing sink: the worker still ends before we do
    (void)pipe.Drain(ctx, [](std::string_view) { return false; });
    worker.join();
    throw;
  }
  worker.join();
  if (!r) return Fail(r.error());
  return m;
}

Result<Counts> Stats(const Context& ctx, store::Store& st, storage::Storage* media) {
  Counts c;
  for (std::string_view t : kTables) {
    auto n = st.RawDB().Plain().QueryInt("SELECT COUNT(*) FROM " + std::string(t));
    if (!n) return Fail(n.error());
    c.Tables[std::string(t)] = *n;
  }
  auto r = walkMedia(ctx, media, [&](const std::string&, const storage::Info& info) -> Result<void> {
    ++c.MediaFiles;
    c.MediaBytes += info.Size;
    return Ok();
  });
  if (!r) return Fail(r.error());
  return c;
}

Result<std::string> Fingerprint(const Context& ctx, store::Store& st, const Secrets* secret) {
  return fingerprint(ctx, st, secret, false);
}

Result<std::string> ContentFingerprint(const Context& ctx, store::Store& st, const Secrets* secret) {
  return fingerprint(ctx, st, secret, true);
}

}  // namespace kr::bundle
