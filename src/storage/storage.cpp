// The storage contract's shared pieces: errors, key cleaning, byte readers,
// ReadAll and the hot-swappable holder.
#include "storage/storage.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace kr::storage {

const Error ErrInvalidKey = Error::Plain("storage: invalid key");
const Error ErrNotExist = Error::Plain("file does not exist");
const Error SkipAll = Error::Plain("skip everything and stop the walk");

bool IsNotExist(const Error& e) { return e.Is(ErrNotExist); }
bool IsSkipAll(const Error& e) { return e.Is(SkipAll); }

// Turns backslashes into slashes first, so a leading "\" is refused like a leading "/". The
// segments are then resolved on a stack: "a\b/../c//" becomes "a/c". They are views into k, which
// must not change until out is built.
Result<std::string> CleanKey(std::string_view key) {
  std::string k(key);
  for (char& c : k) {
    if (c == '\\') c = '/';
  }
  if (k.empty() || k.front() == '/') return Fail(ErrInvalidKey);

  std::vector<std::string_view> segs;
  std::string_view rest = k;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // A ".." with nothing left to remove is kept, so that the final check sees it: "a/../../b"
    // becomes "../b" and is refused.
    if (seg == ".." && !segs.empty() && segs.back() != "..") {
      segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  if (out.empty() || out == "." || out == ".." || out.starts_with("../") || out.find('\0') != std::string::npos) {
    return Fail(ErrInvalidKey);
  }
  return out;
}

Result<void> Storage::PutDeferred(const Context& ctx, std::string_view key, Reader& r, SyncBatch&) {
  return Put(ctx, key, r);
}
Result<void> Storage::RenameDeferred(const Context& ctx, std::string_view from, std::string_view to, SyncBatch&) {
  return Rename(ctx, from, to);
}

// An n of 0 returns 0 as well, which a caller would take for the end of the data.
Result<size_t> BytesReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size());
  if (k) std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

Result<std::string> ReadAll(const Context& ctx, Storage& s, std::string_view key) {
  auto opened = s.Open(ctx, key);
  if (!opened) return Fail(opened.error());
  auto& obj = opened->first;
  std::string out;
  // Size only saves reallocations; the loop reads until a 0 whatever the Info said.
  if (opened->second.Size > 0) out.reserve(static_cast<size_t>(opened->second.Size));
  char buf[64 * 1024];
  for (;;) {
    auto n = obj->Read(buf, sizeof buf);
    if (!n) {
      (void)obj->Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  KR_TRY(obj->Close());
  return out;
}

// Shared by a holder and its drains, so it outlives the holder; done only ever goes from false to
// true.
struct Switchable::Drain::State {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

// Runs when cur_ and every call have let go of the holder. The body comes before the members are
// destroyed, so a waiter may wake slightly before the backend itself is released.
Switchable::Holder::~Holder() {
  std::lock_guard l(gone->m);
  gone->done = true;
  gone->cv.notify_all();
}

std::shared_ptr<const Switchable::Holder> Switchable::hold(std::shared_ptr<Storage> s) {
  auto h = std::make_shared<Holder>();
  h->s = std::move(s);
  h->gone = std::make_shared<Drain::State>();
  return h;
}

Switchable::Switchable(std::shared_ptr<Storage> initial) : cur_(hold(std::move(initial))) {}

void Switchable::Set(std::shared_ptr<Storage> next) { cur_.store(hold(std::move(next))); }

// Every call keeps the holder it loaded alive until it returns, so the
// holder's end is the moment the last of them has returned.
Switchable::Drain Switchable::Replace(std::shared_ptr<Storage> next) {
  auto old = cur_.exchange(hold(std::move(next)));
  // Takes its share of the state before the reset, which may destroy the holder. With no call in
  // flight, the drain is already done when Replace returns.
  Drain d(old->gone);
  old.reset();
  return d;
}

// Nothing signals cv when ctx ends, hence the look at it every 20 ms. done is tested first, so a
// finished drain returns true even under an ended ctx.
bool Switchable::Drain::Wait(const Context& ctx) const {
  std::unique_lock l(s_->m);
  while (!s_->done) {
    if (ctx.Done()) return false;
    s_->cv.wait_for(l, std::chrono::milliseconds(20));
  }
  return true;
}

// Hands out the backend without its holder: the pointer keeps the backend alive, but a Drain does
// not wait for whoever uses it.
std::shared_ptr<Storage> Switchable::Current() const { return cur_.load()->s; }

// Each call keeps its holder alive until it returns, so a swap meanwhile
// cannot release the backend under it.
Result<void> Switchable::Delete(const Context& ctx, std::string_view key) {
  auto h = cur_.load();
  return h->s->Delete(ctx, key);
}
// The holder is let go when Open returns, so a Drain does not count objects that are still being
// read.
Result<std::pair<std::unique_ptr<Object>, Info>> Switchable::Open(const Context& ctx, std::string_view key) {
  auto h = cur_.load();
  return h->s->Open(ctx, key);
}
Result<void> Switchable::Put(const Context& ctx, std::string_view key, Reader& r) {
  auto h = cur_.load();
  return h->s->Put(ctx, key, r);
}
Result<void> Switchable::Rename(const Context& ctx, std::string_view from, std::string_view to) {
  auto h = cur_.load();
  return h->s->Rename(ctx, from, to);
}
Result<Info> Switchable::Stat(const Context& ctx, std::string_view key) {
  auto h = cur_.load();
  return h->s->Stat(ctx, key);
}
// The holder is kept for the whole walk, callbacks included, so a long walk holds up a Drain.
Result<void> Switchable::Walk(const Context& ctx, const WalkFn& fn) {
  auto h = cur_.load();
  return h->s->Walk(ctx, fn);
}

// Forwarded explicitly, because the inherited version would call plain Put and leave the batch
// unused.
Result<void> Switchable::PutDeferred(const Context& ctx, std::string_view key, Reader& r, SyncBatch& b) {
  auto h = cur_.load();
  return h->s->PutDeferred(ctx, key, r, b);
}
Result<void> Switchable::RenameDeferred(const Context& ctx, std::string_view from, std::string_view to,
                                        SyncBatch& b) {
  auto h = cur_.load();
  return h->s->RenameDeferred(ctx, from, to, b);
}

}  // namespace kr::storage
