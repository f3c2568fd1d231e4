// The only translation unit that sees the interpreter's headers: they are
// large and slow to compile, so everything that needs them lives here. It is
// built as the module that the program loads with its first script
// (js/engine.h); the module links the interpreter and nothing of the program.
#include "js/engine.h"
#include "js/internal/alloc_guard.h"
#include "js/js.h"

#include "util/heap.h"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/Exception.h>
#include <js/experimental/JSStencil.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/MemoryCallbacks.h>
#include <js/MemoryMetrics.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyDescriptor.h>
#include <js/Proxy.h>
#include <js/Realm.h>
#include <js/SavedFrameAPI.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/Conversions.h>
#include <js/String.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace kr::js {

namespace {

using Clock = std::chrono::steady_clock;

// Room for what every context holds whatever runs in it (self-hosted code,
// atoms); the per-run caps come on top.
constexpr size_t kBaseHeap = size_t(32) << 20;
// After a run that left this much heap behind, collect before the next one.
constexpr size_t kCollectAbove = size_t(16) << 20;
constexpr auto kWatchTick = std::chrono::milliseconds(10);

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

enum class Stop { Running, Cancelled, OverMemory };

// Requests interrupts of every context that is inside a call, so that the
// memory check runs while a script computes without calling the host.
class Watchdog {
 public:
  static Watchdog& Get() {
    static Watchdog* w = new Watchdog;  // lives as long as the process
    return *w;
  }
  void Add(JSContext* cx) {
    std::lock_guard lock(mu_);
    active_.insert(cx);
    // A ticking loop sees the context at its next tick; only an idle one
    // needs waking (a thread switch per call otherwise).
    if (idle_) cv_.notify_one();
  }
  void Remove(JSContext* cx) {
    std::lock_guard lock(mu_);
    active_.erase(cx);
  }

 private:
  Watchdog() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lock(mu_);
    while (true) {
      idle_ = true;
      cv_.wait(lock, [&] { return !active_.empty(); });
      idle_ = false;
      // Ticks on its own while contexts are active; a woken idle loop waits
      // a tick first, so that short calls are never interrupted.
      cv_.wait_for(lock, kWatchTick);
      for (JSContext* cx : active_) JS_RequestInterruptCallback(cx);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<JSContext*> active_;
  bool idle_ = false;
};

// The process's resident memory; 0 where the kernel does not tell.
size_t residentBytes() {
  static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = 0;
  char* p = std::strchr(buf, ' ');
  return p ? std::strtoull(p + 1, nullptr, 10) * page : 0;
}

// UTF-16 from the interpreter to UTF-8; a lone surrogate becomes U+FFFD.
struct Utf8Sink {
  std::string out;
  char16_t high = 0;
  size_t limit = SIZE_MAX;
  bool over = false;

  void code(uint32_t c) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  bool add(const char16_t* s, size_t n) {
    if (over) return false;
    for (size_t i = 0; i < n;) {
      char16_t u = s[i];
      if (u < 0x80 && !high) {
        // A run of ASCII, the bulk of a JSON text, goes in at once, cut just
        // past the limit as it would be a character at a time.
        size_t end = i + 1;
        while (end < n && s[end] < 0x80) ++end;
        size_t run = end - i;
        const size_t room = limit - out.size();
        if (run > room) run = room + 1;
        const size_t at = out.size();
        out.resize(at + run);
        for (size_t k = 0; k < run; ++k) out[at + k] = char(s[i + k]);
        i += run;
      } else {
        ++i;
        if (high && u >= 0xDC00 && u <= 0xDFFF) {
          code(0x10000 + ((uint32_t(high) - 0xD800) << 10) + (u - 0xDC00));
          high = 0;
        } else {
          if (high) code(0xFFFD);
          high = 0;
          if (u >= 0xD800 && u <= 0xDBFF) {
            high = u;
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            code(0xFFFD);
          } else {
            code(u);
          }
        }
      }
      if (out.size() > limit) {
        over = true;
        return false;
      }
    }
    return true;
  }
  // ASCII characters, or one code point, as add() takes them from UTF-16.
  template <class C>
  bool ascii(const C* s, size_t n) {
    if (over) return false;
    const size_t room = limit - out.size();
    const size_t take = n <= room ? n : room + 1;
    const size_t at = out.size();
    out.resize(at + take);
    for (size_t k = 0; k < take; ++k) out[at + k] = char(s[k]);
    over = take > room;
    return !over;
  }
  bool ascii(std::string_view s) { return ascii(s.data(), s.size()); }
  bool point(uint32_t c) {
    if (over) return false;
    code(c);
    over = out.size() > limit;
    return !over;
  }
  std::string take() {
    if (high) code(0xFFFD);
    high = 0;
    return std::move(out);
  }
};

bool writeChunk(const char16_t* buf, uint32_t len, void* data) { return static_cast<Utf8Sink*>(data)->add(buf, len); }

// Writes the JSON text of plain data (ordinary objects and arrays of the
// current realm with data properties only, strings, numbers, booleans,
// null) straight into a sink, as JSON.stringify gives it. The interpreter's
// own stringify builds the whole text as UTF-16 and reserves six characters
// for every character of a string before it quotes it: a result holding a
// 4 MB string takes a 64 MB block for a moment, which a script's cap refuses
// though its heap holds a tenth of that. Whatever else it meets (a proxy, a
// getter, a toJSON, a hole, a function, a class of its own, deep nesting),
// it reads no further and leaves the value to the interpreter's stringify,
// having run no script code and changed nothing.
class PlainJSON {
 public:
  enum class End { Written, Other, Failed };  // Failed: an exception is pending or the run was stopped

  PlainJSON(JSContext* cx, Utf8Sink& sink) : cx_(cx), sink_(sink), toJSON_(cx), object_(cx), array_(cx) {}

  End Write(JS::HandleValue v) {
    End plain = prototypesPlain();
    return plain == End::Written ? value(v, 0) : plain;
  }

 private:
  static constexpr int kMaxDepth = 128;
  // Values between chances for the interrupt callback (a deadline, the cap).
  static constexpr uint32_t kCheckEvery = 4096;

  // The realm's Object.prototype and Array.prototype, when neither gives
  // its objects a toJSON and arrays inherit from Object.prototype alone.
  End prototypesPlain() {
    JSString* name = JS_AtomizeString(cx_, "toJSON");
    if (!name || !JS_StringToId(cx_, JS::RootedString(cx_, name), &toJSON_)) return End::Failed;
    object_ = JS::GetRealmObjectPrototype(cx_);
    array_ = JS::GetRealmArrayPrototype(cx_);
    if (!object_ || !array_) return End::Failed;
    JS::RootedObject above(cx_);
    if (!JS_GetPrototype(cx_, array_, &above)) return End::Failed;
    if (above != object_) return End::Other;
    for (JS::HandleObject o : {JS::HandleObject(object_), JS::HandleObject(array_)}) {
      bool has = false;
      if (!JS_HasOwnPropertyById(cx_, o, toJSON_, &has)) return End::Failed;
      if (has) return End::Other;
    }
    return End::Written;
  }

  // What JSON.stringify leaves out of an object (and writes as null in an
  // array) without looking further; a function may have a toJSON.
  static bool omitted(JS::HandleValue v) { return v.isUndefined() || v.isSymbol(); }

  End value(JS::HandleValue v, int depth) {
    if (sink_.over) return End::Written;
    if (++visited_ % kCheckEvery == 0 && !JS_CheckForInterrupt(cx_)) return End::Failed;
    if (v.isNull()) return put("null");
    if (v.isBoolean()) return put(v.toBoolean() ? "true" : "false");
    if (v.isInt32()) {
      char buf[16];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.toInt32());
      return put(std::string_view(buf, size_t(end - buf)));
    }
    if (v.isDouble()) {
      if (!std::isfinite(v.toDouble())) return put("null");
      char buf[JS::MaximumNumberToStringLength];
      JS::NumberToString(v.toDouble(), buf);
      return put(buf);
    }
    if (v.isString()) return quote(v.toString());
    if (!v.isObject()) return End::Other;  // a BigInt may have a toJSON
    JS::RootedObject o(cx_, &v.toObject());
    return object(o, depth);
  }

  End object(JS::HandleObject o, int depth) {
    if (depth >= kMaxDepth || ::js::IsProxy(o)) return End::Other;
    ::js::ESClass cls = ::js::ESClass::Other;
    if (!JS::GetBuiltinClass(cx_, o, &cls)) return End::Failed;
    if (cls != ::js::ESClass::Object && cls != ::js::ESClass::Array) return End::Other;
    JS::RootedObject proto(cx_);
    bool has = false;
    if (!JS_GetPrototype(cx_, o, &proto) || !JS_HasOwnPropertyById(cx_, o, toJSON_, &has)) return End::Failed;
    if (has) return End::Other;
    if (cls == ::js::ESClass::Array) return proto == array_ ? array(o, depth) : End::Other;
    if (proto && proto != object_) return End::Other;
    JS::Rooted<JS::IdVector> ids(cx_, JS::IdVector(cx_));
    if (!JS_Enumerate(cx_, o, &ids)) return End::Failed;
    JS::RootedId id(cx_);
    JS::RootedValue v(cx_);
    put("{");
    bool first = true;
    for (size_t i = 0; i < ids.length(); ++i) {
      id = ids[i];
      End got = member(o, id, &v);
      if (got != End::Written) return got;
      if (omitted(v)) continue;
      if (!first) put(",");
      first = false;
      got = id.isInt() ? number(id.toInt()) : id.isString() ? quote(id.toString()) : End::Other;
      if (got != End::Written) return got;
      put(":");
      got = value(v, depth + 1);
      if (got != End::Written || sink_.over) return got;
    }
    return put("}");
  }

  End array(JS::HandleObject o, int depth) {
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx_, o, &length)) return End::Failed;
    JS::RootedId id(cx_);
    JS::RootedValue v(cx_);
    put("[");
    for (uint32_t i = 0; i < length; ++i) {
      if (i) put(",");
      if (!JS_IndexToId(cx_, i, &id)) return End::Failed;
      End got = member(o, id, &v);
      if (got != End::Written) return got;
      got = omitted(v) ? put("null") : value(v, depth + 1);
      if (got != End::Written || sink_.over) return got;
    }
    return put("]");
  }

  // An own data property's value; none that is absent (a hole reads through
  // the prototypes) or an accessor.
  End member(JS::HandleObject o, JS::HandleId id, JS::MutableHandleValue v) {
    JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx_);
    if (!JS_GetOwnPropertyDescriptorById(cx_, o, id, &desc)) return End::Failed;
    if (desc.isNothing() || !desc->isDataDescriptor()) return End::Other;
    v.set(desc->value());
    return End::Written;
  }

  End put(std::string_view text) {
    sink_.ascii(text);
    return End::Written;
  }

  End number(int32_t n) {
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    put("\"");
    put(std::string_view(buf, size_t(end - buf)));
    return put("\"");
  }

  End quote(JSString* s) {
    JS::RootedString str(cx_, s);
    JSLinearString* linear = JS_EnsureLinearString(cx_, str);
    if (!linear) return End::Failed;
    JS::AutoCheckCannotGC nogc;
    const size_t n = JS::GetLinearStringLength(linear);
    put("\"");
    if (JS::LinearStringHasLatin1Chars(linear)) {
      quoted(JS::GetLatin1LinearStringChars(nogc, linear), n);
    } else {
      quoted(JS::GetTwoByteLinearStringChars(nogc, linear), n);
    }
    return put("\"");
  }

  // A string's characters as JSON.stringify escapes them: quote, backslash
  // and control characters, and lone surrogates (as \udxxx).
  template <class C>
  void quoted(const C* s, size_t n) {
    for (size_t i = 0; i < n && !sink_.over;) {
      size_t end = i;
      while (end < n && s[end] >= 0x20 && s[end] < 0x80 && s[end] != '"' && s[end] != '\\') ++end;
      if (end > i) {
        sink_.ascii(s + i, end - i);
        i = end;
        continue;
      }
      const uint32_t c = s[i++];
      if (c < 0x80) {
        escape(c);
      } else if (c < 0xD800 || c > 0xDFFF) {
        sink_.point(c);
      } else if (c <= 0xDBFF && i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
        sink_.point(0x10000 + ((c - 0xD800) << 10) + (uint32_t(s[i++]) - 0xDC00));
      } else {
        escape(c);
      }
    }
  }

  void escape(uint32_t c) {
    switch (c) {
      case '"': put("\\\""); return;
      case '\\': put("\\\\"); return;
      case '\b': put("\\b"); return;
      case '\f': put("\\f"); return;
      case '\n': put("\\n"); return;
      case '\r': put("\\r"); return;
      case '\t': put("\\t"); return;
      default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const char u[6] = {'\\', 'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15], kHex[c & 15]};
    put(std::string_view(u, 6));
  }

  JSContext* cx_;
  Utf8Sink& sink_;
  JS::RootedId toJSON_;
  JS::RootedObject object_;
  JS::RootedObject array_;
  uint32_t visited_ = 0;
};

// JS_Stringify of `v` into `sink`, plain data written directly (PlainJSON).
bool stringify(JSContext* cx, JS::MutableHandleValue v, Utf8Sink& sink) {
  switch (PlainJSON(cx, sink).Write(v)) {
    case PlainJSON::End::Written: return !sink.over;
    case PlainJSON::End::Failed: return false;
    case PlainJSON::End::Other: break;
  }
  const size_t limit = sink.limit;
  sink = Utf8Sink{};
  sink.limit = limit;
  JS::RootedObject replacer(cx);
  JS::RootedValue space(cx);
  return JS_Stringify(cx, v, replacer, space, writeChunk, &sink);
}

std::string utf8Of(JSContext* cx, JSString* s) {
  if (!s) return {};
  JS::RootedString str(cx, s);
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, str);
  if (!chars) {
    JS_ClearPendingException(cx);
    return {};
  }
  return std::string(chars.get());
}

std::atomic<int> liveContexts{0};

// The library's own static locks must not be destroyed while its helper
// threads hold them, so it is shut down at exit when no context is left.
void shutDown() {
  if (liveContexts == 0) JS_ShutDown();
}

struct ThreadState {
  JSContext* cx = nullptr;
  std::vector<VM::Impl*> stack;  // active VMs, innermost last
  int calls = 0;                 // nesting of Compile/Call on this thread
  // A global that keeps the thread's zone alive; every run's global joins it.
  std::unique_ptr<JS::PersistentRootedObject> zone;
  // The interpreter's own memory counters (getters), made in the zone's global.
  std::unique_ptr<JS::PersistentRootedObject> counters;
  // Compiled scripts by name and text: a run instantiates one into its own
  // realm instead of parsing the same code again.
  std::unordered_map<std::string, RefPtr<JS::Stencil>> stencils;
  size_t stencilBytes = 0;  // the texts of the keys
  std::unique_ptr<JS::JobQueue> jobQueue;
  // The large blocks its runs hold (js/internal/alloc_guard.h); charged
  // while a run is active.
  std::shared_ptr<guard::Account> account = std::make_shared<guard::Account>();

  ~ThreadState() {
    guard::Charge(nullptr);
    if (!cx) return;
    stencils.clear();
    counters.reset();
    zone.reset();
    JS_DestroyContext(cx);
    jobQueue.reset();
    --liveContexts;
  }
  // Whether the young generation can be collected on request (promoteYoung).
  bool youngOnRequest = false;
  // The script memory after the last full collection.
  size_t floor = 0;
  size_t resident = 0;  // the process's memory when the outermost run began
  bool checking = false;  // inside a memory check

  JSContext* context();
  void setMaxBytes();
  void collect();
};

thread_local ThreadState thread;

// Every run compiles its script anew, so machine code made for it dies with
// the run. Baseline code is cheap to make and pays within a few hundred
// calls; optimized code costs more than a short run saves (and its compile
// competes for the cores), so only code that loops for long reaches it.
constexpr uint32_t kBaselineWarmUp = 100;
constexpr uint32_t kIonWarmUp = 10000;
// The stencil cache is dropped whole when it would pass either bound.
constexpr size_t kMaxStencils = 64;
constexpr size_t kMaxStencilBytes = size_t(8) << 20;
constexpr uint32_t kMinNursery = uint32_t(4) << 20;
// Young large blocks up to this much are counted twice at worst, rather than
// promoted at every check.
constexpr size_t kPromoteLarge = size_t(8) << 20;

// Collects the young generation: what is still reachable in it moves to the
// old one, where the counters see it. Disabling the young generation does the
// same but hands its pages back, for the next run to fault in again (with the
// young generation grown and emptied at every check in between, a fifth of
// the function-node bench's time); the idle-time collection keeps them, and
// the context's thresholds (ThreadState::context) make it collect whenever
// the young generation holds anything.
void promoteYoung(JSContext* cx) {
  if (thread.youngOnRequest) {
    JS::RunIdleTimeGCTask(JS_GetRuntime(cx));
    return;
  }
  JS::AutoDisableGenerationalGC promote(cx);
}

}  // namespace

struct VM::Impl {
  JSContext* cx = nullptr;
  size_t cap = kDefaultHeapCap;
  std::atomic<Stop> stop{Stop::Running};
  std::unique_ptr<JS::PersistentRootedObject> global;
  std::vector<std::unique_ptr<JS::PersistentRootedObject>> functions;
  std::vector<Native> natives;
  size_t crossed = 0;
  size_t start = 0;  // the thread's script memory when the run began
  // Promise jobs the run's scripts queued, oldest first; traced (traceJobs)
  // and barriered, since young objects move. Whatever a call leaves here
  // dies with the call.
  std::deque<JS::Heap<JSObject*>> jobs;

  // Whether the run holds at most its cap beyond what the thread held when
  // it began. The interpreter counts the buffers of young objects only once
  // they are promoted. The small ones stay below eight times the young
  // generation: within that distance of the cap they are promoted to be
  // counted. Large ones may have any size: those the allocation guard has
  // seen since the young generation was last emptied are counted on top
  // (they may be counted already), and promoted once they pass
  // kPromoteLarge, so that the count the guard goes on from holds every
  // large block once, or a few MB twice. Promoting at every check instead
  // costs a sixth of a short run's time. The counters include garbage, so a
  // count over the cap is checked again after a full collection.
  bool withinCap() {
    if (stop == Stop::OverMemory) return false;
    // The collections made here ask for no further check.
    thread.checking = true;
    bool ok = countWithinCap();
    thread.checking = false;
    if (!ok) stop = Stop::OverMemory;
    return ok;
  }
  bool countWithinCap() {
    const size_t limit = start + cap;
    size_t used = scriptMemory(cx);
    const size_t young = youngLarge();
    if (young > kPromoteLarge || used + young + 8 * size_t(JS_GetGCParameter(cx, JSGC_NURSERY_BYTES)) > limit) {
      promoteYoung(cx);
      thread.account->young = 0;
      used = scriptMemory(cx);
    }
    if (used > limit) {
      JS_GC(cx);
      used = scriptMemory(cx);
    }
    measured(used);
    return used <= limit;
  }
  // Until the next check the allocation guard adds the large blocks that
  // come and go to the count `used` and the young large blocks.
  void measured(size_t used) const {
    const size_t counted = std::min<size_t>(used, INT64_MAX / 2) + youngLarge();
    thread.account->Measured(int64_t(counted), thread.account->Live(),
                             int64_t(std::min<size_t>(start + cap, INT64_MAX)));
  }
  // The large blocks charged since the young generation was last emptied
  // and still held, at most.
  static size_t youngLarge() {
    const guard::Account& a = *thread.account;
    return size_t(std::clamp<int64_t>(a.young, 0, std::max<int64_t>(a.Live(), 0)));
  }

  // The thread's script memory: its GC heap and what the interpreter has
  // allocated for it outside that heap (array buffers, elements, string
  // characters), as the interpreter counts them.
  static size_t scriptMemory(JSContext* cx);

  Failure stopped() const {
    if (stop == Stop::OverMemory) return {Failure::Kind::Memory, MemoryText(cap), {}};
    return {Failure::Kind::Interrupted, "cancelled", {}};
  }

  Failure failure(Failure::Kind kind);
  // Runs the queued promise jobs, and those they queue, until none is left:
  // inside the call, so its deadline and cap hold for them too.
  bool runJobs();
  // The result of a call whose value is `rval`: a promise is awaited once the
  // jobs have run (a pending one can no longer settle: scripts have no timers).
  bool settle(JS::MutableHandleValue rval);
  bool apply(JSContext* cx, const Reply& r, JS::MutableHandleValue rval);
  JSFunction* native(const char* name, Native fn);
};

namespace {

bool onInterrupt(JSContext* cx) {
  if (thread.stack.empty()) return true;
  VM::Impl* top = thread.stack.back();
  if (top->stop != Stop::Running) return false;
  return top->withinCap();
}

// Collections are where a script's allocations outside the heap show: a
// large one asks for a collection at once, and the check after it counts
// what it allocated before the script goes on to fill it.
void onGC(JSContext* cx, JSGCStatus, JS::GCReason, void*) {
  if (!thread.stack.empty() && !thread.checking) JS_RequestInterruptCallback(cx);
}

// Young objects' out-of-line buffers are counted when they are promoted.
void onMinorGC(JSContext* cx, JS::GCNurseryProgress progress, JS::GCReason) {
  if (progress == JS::GCNurseryProgress::GC_NURSERY_COLLECTION_END) thread.account->young = 0;
  if (progress == JS::GCNurseryProgress::GC_NURSERY_COLLECTION_END && !thread.stack.empty() && !thread.checking)
    JS_RequestInterruptCallback(cx);
}

// The allocation guard's questions, asked inside the allocator: no
// interpreter call that could allocate.
bool mayRefuse() { return !thread.checking && !thread.stack.empty() && !JS::RuntimeHeapIsCollecting(); }
void refused() {
  Stop running = Stop::Running;
  thread.stack.back()->stop.compare_exchange_strong(running, Stop::OverMemory);
  JS_RequestInterruptCallback(thread.cx);
}

void onOutOfMemory(JSContext* cx, void*) {
  if (thread.stack.empty()) return;
  thread.stack.back()->stop = Stop::OverMemory;
  JS_RequestInterruptCallback(cx);
}

// The interpreter hands promise jobs to the embedding; each goes to the run
// whose realm queued it.
class JobQueue final : public JS::JobQueue {
 public:
  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    VM::Impl* vm = owner(cx);
    if (!vm) {
      JS_ReportErrorASCII(cx, "no script is running");
      return false;
    }
    vm->jobs.emplace_back(job);
    return true;
  }
  void runJobs(JSContext* cx) override {
    if (VM::Impl* vm = owner(cx)) vm->runJobs();
  }
  bool empty() const override {
    for (const VM::Impl* v : thread.stack) {
      if (!v->jobs.empty()) return false;
    }
    return true;
  }
  // Only the debugger saves the queue, and no run has one.
  ::js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override { return ::js::MakeUnique<Saved>(); }

 private:
  struct Saved final : SavedJobQueue {};
  static VM::Impl* owner(JSContext* cx) {
    JSObject* g = JS::CurrentGlobalOrNull(cx);
    for (auto it = thread.stack.rbegin(); it != thread.stack.rend(); ++it) {
      if ((*it)->global && (*it)->global->get() == g) return *it;
    }
    return thread.stack.empty() ? nullptr : thread.stack.back();
  }
};

void traceJobs(JSTracer* trc, void* data) {
  for (VM::Impl* v : static_cast<ThreadState*>(data)->stack) {
    for (JS::Heap<JSObject*>& job : v->jobs) JS::TraceEdge(trc, &job, "promise job");
  }
}

size_t stackQuota() {
  size_t size = 8 << 20;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  // Leave room below the interpreter's limit for host code and the sanitizers.
  size_t margin = std::min<size_t>(size / 4, 512 << 10);
  return std::min<size_t>(size - margin, 4 << 20);
}

// Marks the thread as inside the interpreter; the outermost one is watched.
struct InCall {
  InCall() {
    if (thread.calls++ == 0) Watchdog::Get().Add(thread.cx);
  }
  ~InCall() {
    if (--thread.calls == 0) Watchdog::Get().Remove(thread.cx);
  }
};

}  // namespace

JSContext* ThreadState::context() {
  if (cx) return cx;
  static std::once_flag init;
  static bool ok = false;
  std::call_once(init, [] {
    // Before the interpreter's first allocation, so that none is unseen.
    guard::Install(reinterpret_cast<const void*>(&kr_js_engine), {mayRefuse, refused});
    ok = JS_Init();
    if (ok) std::atexit(shutDown);
  });
  if (!ok) return nullptr;
  JSContext* c = JS_NewContext(kBaseHeap);
  if (!c) return nullptr;
  JS_SetNativeStackQuota(c, stackQuota());
  // A run's objects die with its realm. A young generation that starts large
  // enough for a typical run (a message with a few copies) lets them die
  // young; a small one copies them to the old generation at every minor
  // collection, a tenth of a short run's time. It stays small against the
  // cap: the young generation's out-of-line buffers, up to eight times its
  // size, are not measured until they are promoted.
  JS_SetGCParameter(c, JSGC_MIN_NURSERY_BYTES, kMinNursery);
  // Nor does it grow past that: the memory check's margin is eight times its
  // size, and a young generation that grew would be emptied at every check.
  JS_SetGCParameter(c, JSGC_MAX_NURSERY_BYTES, kMinNursery);
  // An idle-time collection of the young generation runs when its free
  // space falls below both thresholds: with these, whenever it is not empty.
  JS_SetGCParameter(c, JSGC_NURSERY_FREE_THRESHOLD_FOR_IDLE_COLLECTION, kMinNursery);
  JS_SetGCParameter(c, JSGC_NURSERY_FREE_THRESHOLD_FOR_IDLE_COLLECTION_PERCENT, 100);
  youngOnRequest = JS_GetGCParameter(c, JSGC_NURSERY_FREE_THRESHOLD_FOR_IDLE_COLLECTION) == kMinNursery &&
                   JS_GetGCParameter(c, JSGC_NURSERY_FREE_THRESHOLD_FOR_IDLE_COLLECTION_PERCENT) == 100;
  JS_SetGlobalJitCompilerOption(c, JSJITCOMPILER_BASELINE_WARMUP_TRIGGER, kBaselineWarmUp);
  JS_SetGlobalJitCompilerOption(c, JSJITCOMPILER_ION_NORMAL_WARMUP_TRIGGER, kIonWarmUp);
  if (!JS::InitSelfHostedCode(c)) {
    JS_DestroyContext(c);
    return nullptr;
  }
  // Without a queue, the first promise reaction a script queues kills the
  // process.
  auto queue = std::make_unique<JobQueue>();
  JS::SetJobQueue(c, queue.get());
  if (!JS_AddExtraGCRootsTracer(c, traceJobs, this)) {
    JS_DestroyContext(c);
    return nullptr;
  }
  JS_AddInterruptCallback(c, onInterrupt);
  JS::SetOutOfMemoryCallback(c, onOutOfMemory, nullptr);
  JS_SetGCCallback(c, onGC, nullptr);
  JS::SetGCNurseryCollectionCallback(c, onMinorGC);
  JS::RealmOptions ro;
  ro.creationOptions().setNewCompartmentAndZone();
  JSObject* holder = JS_NewGlobalObject(c, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, ro);
  if (!holder) {
    JS_DestroyContext(c);
    return nullptr;
  }
  JSObject* info = nullptr;
  {
    JSAutoRealm ar(c, holder);
    info = ::js::gc::NewMemoryInfoObject(c);
  }
  if (!info) {
    JS_DestroyContext(c);
    return nullptr;
  }
  jobQueue = std::move(queue);
  zone = std::make_unique<JS::PersistentRootedObject>(c, holder);
  counters = std::make_unique<JS::PersistentRootedObject>(c, info);
  cx = c;
  floor = VM::Impl::scriptMemory(c);
  ++liveContexts;
  return cx;
}

void ThreadState::setMaxBytes() {
  size_t total = kBaseHeap;
  for (const VM::Impl* v : stack) total += v->cap;
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, uint32_t(std::min<size_t>(total, UINT32_MAX)));
}

size_t VM::Impl::scriptMemory(JSContext* cx) {
  JSAutoRealm ar(cx, *thread.counters);
  JS::RootedObject info(cx, *thread.counters);
  JS::RootedValue heap(cx), outside(cx);
  if (!JS_GetProperty(cx, info, "gcBytes", &heap) || !JS_GetProperty(cx, info, "mallocBytes", &outside) ||
      !heap.isNumber() || !outside.isNumber()) {
    JS_ClearPendingException(cx);
    return 0;
  }
  return size_t(heap.toNumber()) + size_t(outside.toNumber());
}

// After the outermost run: whatever stopped it, the memory its dead realm
// holds goes back before the next run starts (and free pages to the kernel)
// unless it is little; a little is collected as the interpreter sees fit.
// Long strings' characters are not all counted, so a run after which the
// process grew by as much is collected too.
void ThreadState::collect() {
  promoteYoung(cx);
  account->young = 0;
  if (VM::Impl::scriptMemory(cx) <= floor + kCollectAbove && residentBytes() <= resident + kCollectAbove) {
    JS_MaybeGC(cx);
    return;
  }
  JS::PrepareForFullGC(cx);
  JS::NonIncrementalGC(cx, JS::GCOptions::Shrink, JS::GCReason::API);
  TrimHeap();
  floor = VM::Impl::scriptMemory(cx);
}

// The failure for a false return of the interpreter: a stop of this VM, else
// the pending exception with its stack.
Failure VM::Impl::failure(Failure::Kind kind) {
  if (stop != Stop::Running) {
    JS_ClearPendingException(cx);
    return stopped();
  }
  if (!JS_IsExceptionPending(cx)) return {Failure::Kind::Interrupted, "cancelled", {}};
  JS::ExceptionStack ex(cx);
  if (!JS::StealPendingExceptionStack(cx, &ex)) {
    JS_ClearPendingException(cx);
    return {kind, "uncaught exception", {}};
  }
  Failure f{kind, {}, {}};
  JS::RootedValue v(cx, ex.exception());
  JS::RootedObject obj(cx, v.isObject() ? &v.toObject() : nullptr);
  ::js::ESClass cls = ::js::ESClass::Other;
  if (obj && !JS::GetBuiltinClass(cx, obj, &cls)) JS_ClearPendingException(cx);
  if (obj && cls == ::js::ESClass::Error) {
    JS::RootedValue name(cx), msg(cx);
    if (!JS_GetProperty(cx, obj, "name", &name) || !JS_GetProperty(cx, obj, "message", &msg)) {
      JS_ClearPendingException(cx);
    }
    std::string n = name.isString() ? utf8Of(cx, name.toString()) : "Error";
    std::string m = msg.isString() ? utf8Of(cx, msg.toString()) : "";
    f.Text = n.empty() ? m : m.empty() ? n : n + ": " + m;
    if (kind == Failure::Kind::Syntax) {
      JSErrorReport* rep = JS_ErrorFromException(cx, obj);
      if (rep) f.Text += " (line " + std::to_string(rep->lineno) + ", column " + std::to_string(rep->column + 1) + ")";
    }
  } else {
    JSString* s = JS::ToString(cx, v);
    if (s) {
      f.Text = utf8Of(cx, s);
    } else {
      JS_ClearPendingException(cx);
      f.Text = "uncaught exception";
    }
  }
  JS::RootedObject frame(cx, ex.stack());
  for (int i = 0; frame && i < 64; ++i) {
    Frame fr;
    JS::RootedString src(cx);
    uint32_t line = 0, col = 0;
    JS::GetSavedFrameSource(cx, nullptr, frame, &src, JS::SavedFrameSelfHosted::Exclude);
    JS::GetSavedFrameLine(cx, nullptr, frame, &line, JS::SavedFrameSelfHosted::Exclude);
    JS::GetSavedFrameColumn(cx, nullptr, frame, &col, JS::SavedFrameSelfHosted::Exclude);
    fr.Script = src ? utf8Of(cx, src) : "<native>";
    fr.Line = int(line);
    fr.Column = int(col);
    f.Stack.push_back(std::move(fr));
    JS::RootedObject parent(cx);
    JS::GetSavedFrameParent(cx, nullptr, frame, &parent, JS::SavedFrameSelfHosted::Exclude);
    frame = parent;
  }
  JS_ClearPendingException(cx);
  if (stop != Stop::Running) return stopped();
  return f;
}

bool VM::Impl::runJobs() {
  JS::RootedObject job(cx);
  JS::RootedValue ignored(cx);
  while (!jobs.empty()) {
    // A job that queues another forever runs until the deadline stops it.
    if (stop != Stop::Running) return false;
    job = jobs.front();
    jobs.pop_front();
    JSAutoRealm ar(cx, job);
    if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) return false;
  }
  return true;
}

bool VM::Impl::settle(JS::MutableHandleValue rval) {
  if (!runJobs()) return false;
  if (!rval.isObject()) return true;
  JS::RootedObject p(cx, &rval.toObject());
  if (!JS::IsPromiseObject(p)) return true;
  switch (JS::GetPromiseState(p)) {
    case JS::PromiseState::Fulfilled: rval.set(JS::GetPromiseResult(p)); return true;
    case JS::PromiseState::Rejected: {
      // Thrown as the rejection's value, with the stack of the error it
      // holds, so that its position reads as that of a throw.
      JS::RootedValue reason(cx, JS::GetPromiseResult(p));
      JS::RootedObject stack(cx);
      if (reason.isObject()) {
        JS::RootedObject e(cx, &reason.toObject());
        stack = JS::ExceptionStackOrNull(e);
      }
      JS::SetPendingExceptionStack(cx, JS::ExceptionStack(cx, reason, stack));
      return false;
    }
    case JS::PromiseState::Pending: break;
  }
  JS_ReportErrorASCII(cx, "the returned promise never settles: no job is left that could settle it");
  return false;
}

// ---- host functions ----

namespace {
class CallArgs final : public Args {
 public:
  struct Call {
    JSContext* cx;
    JS::CallArgs* args;
    VM::Impl* vm;
  };
  explicit CallArgs(Call c) : c_(c) {}
  size_t Size() const override;
  bool IsUndefined(size_t i) const override;
  bool IsString(size_t i) const override;
  std::optional<std::string> Text(size_t i) const override;
  std::expected<std::optional<std::string>, JSONError> JSON(size_t i, size_t limit, bool cut) const override;
  std::string TakeError() const override;

 private:
  const Call& call() const { return c_; }
  Call c_;
};
}  // namespace

size_t CallArgs::Size() const { return call().args->length(); }

bool CallArgs::IsUndefined(size_t i) const {
  auto& c = call();
  return i >= c.args->length() || (*c.args)[unsigned(i)].isUndefined();
}

bool CallArgs::IsString(size_t i) const {
  auto& c = call();
  return i < c.args->length() && (*c.args)[unsigned(i)].isString();
}

namespace {

// What JSON.stringify gives undefined for at the top level.
bool noJSON(JS::HandleValue v) {
  return v.isUndefined() || v.isSymbol() || (v.isObject() && JS::IsCallable(&v.toObject()));
}

// Sets a plain Error whose string form is `message` alone (its name is
// empty) as the pending exception.
void throwPlain(JSContext* cx, const std::string& message) {
  JS_ReportErrorUTF8(cx, "%s", message.c_str());
  JS::ExceptionStack saved(cx);
  if (!JS::StealPendingExceptionStack(cx, &saved)) return;
  if (saved.exception().isObject()) {
    JS::RootedObject e(cx, &saved.exception().toObject());
    JS::RootedValue empty(cx, JS_GetEmptyStringValue(cx));
    if (!JS_DefineProperty(cx, e, "name", empty, 0)) JS_ClearPendingException(cx);
  }
  JS::SetPendingExceptionStack(cx, saved);
}

constexpr const char* kTooMuch = "too much data passed to the host (max. 256 MB per run)";

}  // namespace

std::optional<std::string> CallArgs::Text(size_t i) const {
  auto& c = call();
  if (i >= c.args->length()) return "undefined";
  JS::RootedString s(c.cx, JS::ToString(c.cx, (*c.args)[unsigned(i)]));
  if (!s) return std::nullopt;
  size_t n = JS_GetStringLength(s);
  if (c.vm->crossed + n > kMaxCrossBytes) {
    throwPlain(c.cx, kTooMuch);
    return std::nullopt;
  }
  std::string out = utf8Of(c.cx, s);
  c.vm->crossed += out.size();
  return out;
}

std::expected<std::optional<std::string>, Args::JSONError> CallArgs::JSON(size_t i, size_t limit, bool cut) const {
  auto& c = call();
  if (IsUndefined(i)) return std::nullopt;
  JS::RootedValue v(c.cx, (*c.args)[unsigned(i)]);
  if (noJSON(v)) return std::nullopt;
  Utf8Sink sink;
  size_t room = kMaxCrossBytes - std::min(kMaxCrossBytes, c.vm->crossed);
  sink.limit = std::min(limit, room);
  bool ok = stringify(c.cx, &v, sink);
  c.vm->crossed += sink.out.size();
  if (sink.over && JS_IsExceptionPending(c.cx) == false) {
    if (cut && sink.limit == limit) return sink.take();
    if (sink.limit == limit) return std::unexpected(JSONError::TooLarge);
    throwPlain(c.cx, kTooMuch);
    return std::unexpected(JSONError::Pending);
  }
  if (!ok) return std::unexpected(JSONError::Pending);
  if (sink.out.empty()) return std::nullopt;
  return sink.take();
}

std::string CallArgs::TakeError() const {
  auto& c = call();
  if (!JS_IsExceptionPending(c.cx)) return "uncaught exception";
  return c.vm->failure(Failure::Kind::Exception).Text;
}

namespace {

bool parseJSON(JSContext* cx, std::string_view text, JS::MutableHandleValue out) {
  JS::RootedString s(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size())));
  if (!s) return false;
  return JS_ParseJSON(cx, s, out);
}

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// A string from UTF-8 with invalid bytes as U+FFFD, as the JSON text of the
// same value would have them.
JSString* newString(JSContext* cx, std::string_view s) {
  if (isASCII(s)) return JS_NewStringCopyN(cx, s.data(), s.size());
  JS::UTF8Chars chars(s.data(), s.size());
  if (JSString* str = JS_NewStringCopyUTF8N(cx, chars)) return str;
  JS_ClearPendingException(cx);
  size_t n = 0;
  JS::UniqueTwoByteChars wide(JS::LossyUTF8CharsToNewTwoByteCharsZ(cx, chars, &n, ::js::MallocArena).get());
  return wide ? JS_NewUCStringCopyN(cx, wide.get(), n) : nullptr;
}

// Builds the value of a ValueWriter's calls in the current realm. The values
// under construction sit on a rooted stack above their container's mark, an
// array's elements or an object's member values, and the container is made
// when it ends. Keys are made once per text.
//
// An object's properties, defined one at a time, cost half of a message's
// way in. Objects of one list of keys (the members of a list of records)
// share one shape: the first is built by definitions and serves as the
// template of the others, which take its shape and slots in one step and
// then get their own values slot by slot. A plain object keeps its
// properties in its slots in the order they were added, unless a key is an
// index (kept with the elements) or repeats; such lists of keys, and long
// ones, are always defined.
class HeapWriter final : public ValueWriter {
 public:
  explicit HeapWriter(JSContext* cx) : cx_(cx), stack_(cx), keys_(cx), templates_(cx), result_(cx) {}
  bool ok() const { return ok_; }
  JS::HandleValue result() const { return result_; }

  void Null() override { put(JS::NullValue()); }
  void Bool(bool b) override { put(JS::BooleanValue(b)); }
  void Number(double d) override { put(JS::NumberValue(d)); }
  void String(std::string_view utf8) override {
    if (!ok_) return;
    JSString* str = newString(cx_, utf8);
    if (!str) return fail();
    put(JS::StringValue(str));
  }
  void BeginArray() override {
    if (ok_) frames_.push_back({true, stack_.length(), 0, 0});
  }
  void EndArray() override {
    if (!ok_) return;
    Frame f = frames_.back();
    frames_.pop_back();
    JSObject* a = JS::NewArrayObject(cx_, JS::HandleValueArray::subarray(stack_, f.mark, stack_.length() - f.mark));
    if (!a) return fail();
    stack_.shrinkBy(stack_.length() - f.mark);
    put(JS::ObjectValue(*a));
  }
  void BeginObject() override {
    if (ok_) frames_.push_back({false, stack_.length(), kNoKey, members_.size()});
  }
  void Key(std::string_view utf8) override {
    if (!ok_) return;
    // Objects of one shape list their keys in the same order: the key that
    // followed the previous one last time is most likely the next one.
    Frame& f = frames_.back();
    const size_t slot = f.key == kNoKey ? 0 : f.key + 1;
    if (slot < next_.size() && next_[slot] != kNoKey && texts_[next_[slot]] == utf8) {
      f.key = next_[slot];
      member(f);
      return;
    }
    auto it = keyIndex_.find(utf8);
    if (it == keyIndex_.end()) {
      JS::RootedString str(cx_, isASCII(utf8) ? JS_AtomizeStringN(cx_, utf8.data(), utf8.size()) : newString(cx_, utf8));
      JS::RootedId id(cx_);
      if (!str || !JS_StringToId(cx_, str, &id) || !keys_.append(id)) return fail();
      texts_.emplace_back(utf8);
      it = keyIndex_.emplace(texts_.back(), keys_.length() - 1).first;
      slotted_.push_back(!isIndex(utf8));
    }
    if (next_.size() <= slot) next_.resize(slot + 1, kNoKey);
    next_[slot] = it->second;
    f.key = it->second;
    member(f);
  }
  void EndObject() override {
    if (!ok_) return;
    Frame f = frames_.back();
    frames_.pop_back();
    const size_t n = stack_.length() - f.mark;
    members_.resize(f.members + n);  // a last key without a value has no member
    JS::RootedObject o(cx_, JS_NewPlainObject(cx_));
    if (!o) return fail();
    std::string_view list(reinterpret_cast<const char*>(members_.data() + f.members), n * sizeof(uint32_t));
    auto t = n ? templateOf_.find(list) : templateOf_.end();
    if (t != templateOf_.end()) {
      JS::RootedObject from(cx_, &templates_[t->second].toObject());
      if (!JS_InitializePropertiesFromCompatibleNativeObject(cx_, o, from)) return fail();
      for (size_t i = 0; i < n; ++i) JS::SetReservedSlot(o, i, stack_[f.mark + i]);
    } else {
      JS::RootedValue v(cx_);
      for (size_t i = 0; i < n; ++i) {
        v = stack_[f.mark + i];
        if (!JS_DefinePropertyById(cx_, o, keys_[members_[f.members + i]], v, JSPROP_ENUMERATE)) return fail();
      }
      if (mayServe(f, n, o)) {
        if (!templates_.append(JS::ObjectValue(*o))) return fail();
        listTexts_.emplace_back(list);
        templateOf_.emplace(listTexts_.back(), templates_.length() - 1);
      }
    }
    stack_.shrinkBy(n);
    members_.resize(f.members);
    put(JS::ObjectValue(*o));
  }

 private:
  static constexpr size_t kNoKey = SIZE_MAX;
  // Longer lists of keys are always defined: a plain object that grows far
  // enough keeps its properties in a table of its own.
  static constexpr size_t kMaxTemplateKeys = 32;
  static constexpr size_t kMaxTemplates = 256;
  struct Frame {
    bool array;
    size_t mark;
    size_t key;      // an object's current member: its index in keys_ (kNoKey before the first)
    size_t members;  // where its keys start in members_
  };
  void fail() { ok_ = false; }
  void put(JS::Value v) {
    if (!ok_) return;
    if (frames_.empty()) {
      result_.set(v);
      return;
    }
    const Frame& f = frames_.back();
    // A member's value follows its key; a value without one is no member.
    if (!f.array && members_.size() - f.members == stack_.length() - f.mark) return;
    if (!stack_.append(v)) fail();
  }
  // Frame `f`'s key f.key begins a member, or replaces a key that got no value.
  void member(const Frame& f) {
    if (members_.size() - f.members > stack_.length() - f.mark) {
      members_.back() = uint32_t(f.key);
    } else {
      members_.push_back(uint32_t(f.key));
    }
  }
  // An array index is a property the object keeps with its elements.
  static bool isIndex(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  // Whether object `o`, just defined from frame `f`'s members, may be the
  // template of the objects with its keys: each key in a slot of its own,
  // in order, as the slots it reads back show.
  bool mayServe(const Frame& f, size_t n, JS::HandleObject o) {
    if (n == 0 || n > kMaxTemplateKeys || templates_.length() >= kMaxTemplates) return false;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t k = members_[f.members + i];
      if (!slotted_[k]) return false;
      for (size_t j = 0; j < i; ++j) {
        if (members_[f.members + j] == k) return false;
      }
      if (JS::GetReservedSlot(o, i) != stack_[f.mark + i]) return false;
    }
    return true;
  }

  JSContext* cx_;
  JS::RootedValueVector stack_;
  JS::RootedIdVector keys_;
  std::deque<std::string> texts_;  // by index in keys_; stable, keyIndex_ views them
  std::unordered_map<std::string_view, size_t> keyIndex_;
  std::vector<bool> slotted_;  // by index in keys_: not an array index
  std::vector<size_t> next_;  // [0]: an object's first key last time; [i + 1]: the key after key i
  std::vector<uint32_t> members_;  // the keys of the objects under construction, outermost first
  JS::RootedValueVector templates_;
  std::deque<std::string> listTexts_;  // lists of keys (their indices' bytes); templateOf_ views them
  std::unordered_map<std::string_view, size_t> templateOf_;
  std::vector<Frame> frames_;
  JS::RootedValue result_;
  bool ok_ = true;
};

bool trampoline(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JSObject* callee = &args.callee();
  auto* vm = static_cast<VM::Impl*>(::js::GetFunctionNativeReserved(callee, 0).toPrivate());
  uint32_t idx = uint32_t(::js::GetFunctionNativeReserved(callee, 1).toInt32());
  CallArgs a({cx, &args, vm});
  Reply r;
  // No C++ exception may unwind through the interpreter's frames.
  try {
    r = vm->natives[idx](a);
  } catch (const std::exception& e) {
    r = Reply::Throw(std::string("internal error: ") + e.what());
  } catch (...) {
    r = Reply::Throw("internal error");
  }
  if (r.What == Reply::Kind::Argument) {
    args.rval().set(r.Index < args.length() ? args[unsigned(r.Index)] : JS::UndefinedValue());
    return true;
  }
  return vm->apply(cx, r, args.rval());
}

}  // namespace

JSFunction* VM::Impl::native(const char* name, Native fn) {
  natives.push_back(std::move(fn));
  JSFunction* f = ::js::NewFunctionWithReserved(cx, trampoline, 0, 0, name);
  if (!f) return nullptr;
  JSObject* o = JS_GetFunctionObject(f);
  ::js::SetFunctionNativeReserved(o, 0, JS::PrivateValue(this));
  ::js::SetFunctionNativeReserved(o, 1, JS::Int32Value(int32_t(natives.size() - 1)));
  return f;
}

namespace {
bool defineMethods(VM::Impl* vm, JSContext* cx, JS::HandleObject obj, std::vector<Method>& methods) {
  for (Method& m : methods) {
    JS::RootedObject f(cx, JS_GetFunctionObject(vm->native(m.Name.c_str(), std::move(m.Fn))));
    if (!f || !JS_DefineProperty(cx, obj, m.Name.c_str(), f, 0)) return false;
  }
  return true;
}
}  // namespace

bool VM::Impl::apply(JSContext* cx, const Reply& r, JS::MutableHandleValue rval) {
  switch (r.What) {
    case Reply::Kind::Undefined: rval.setUndefined(); return true;
    case Reply::Kind::String: {
      JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(r.Text.data(), r.Text.size()));
      if (!s) return false;
      rval.setString(s);
      return true;
    }
    case Reply::Kind::JSON:
      if (parseJSON(cx, r.Text, rval)) return true;
      if (stop != Stop::Running) return false;
      JS_ClearPendingException(cx);
      rval.setUndefined();
      return true;
    case Reply::Kind::Object: {
      if (!parseJSON(cx, r.Text, rval)) return false;
      if (!rval.isObject()) return true;
      JS::RootedObject obj(cx, &rval.toObject());
      std::vector<Method> methods = r.Methods;
      return defineMethods(this, cx, obj, methods);
    }
    case Reply::Kind::Throw: throwPlain(cx, r.Text); return false;
    case Reply::Kind::Rethrow:
    case Reply::Kind::Argument: return false;
  }
  return false;
}

// ---- the VM ----

namespace {
class Machine final : public VM {
 public:
  static Outcome<std::unique_ptr<VM>> New(Options o);
  explicit Machine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Machine() override;

  Outcome<Function> Compile(std::string_view name, std::string_view code) override;
  Outcome<void> Check(std::string_view name, std::string_view code) override;
  Outcome<std::optional<std::string>> Call(Function f, std::span<const std::string> jsonArgs, size_t limit) override;
  Outcome<std::optional<std::string>> Call(Function f, std::span<const Arg> args, size_t limit) override;
  void DefineObject(std::string_view name, std::vector<Method> methods) override;
  void DefineFunction(std::string_view name, Native fn) override;
  void Interrupt() override;
  size_t Crossed() const override;

 private:
  std::unique_ptr<Impl> impl_;
};
}  // namespace

Outcome<std::unique_ptr<VM>> Machine::New(Options o) {
  JSContext* cx = thread.context();
  if (!cx) return std::unexpected(Failure{Failure::Kind::Limit, "the script interpreter cannot start", {}});
  if (thread.stack.size() >= size_t(kMaxNesting)) {
    return std::unexpected(
        Failure{Failure::Kind::Limit, "scripts nested more than " + std::to_string(kMaxNesting) + " deep", {}});
  }
  auto impl = std::make_unique<Impl>();
  impl->cx = cx;
  impl->cap = o.HeapCap ? o.HeapCap : kDefaultHeapCap;
  impl->start = Impl::scriptMemory(cx);
  if (thread.stack.empty()) thread.resident = residentBytes();
  // The new run's room counts from here: its global is the first thing in it.
  thread.stack.push_back(impl.get());
  thread.setMaxBytes();
  impl->measured(impl->start);
  if (thread.stack.size() == 1) guard::Charge(&thread.account);
  auto fail = [&](const char* text) {
    JS_ClearPendingException(cx);
    impl->global.reset();
    thread.stack.pop_back();
    thread.setMaxBytes();
    if (thread.stack.empty()) guard::Charge(nullptr);
    return std::unexpected(Failure{Failure::Kind::Limit, text, {}});
  };
  // Every run of the thread gets a compartment of its own (nothing of one
  // run is reachable from another) in the thread's one zone, whose compiled
  // code caches the next run reuses: that halves a short run's time.
  JS::RealmOptions ro;
  ro.creationOptions().setNewCompartmentInExistingZone(*thread.zone);
  JSObject* g = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, ro);
  if (!g) return fail("the script interpreter cannot make a global");
  impl->global = std::make_unique<JS::PersistentRootedObject>(cx, g);
  {
    // The standard classes resolve lazily through the global's class hooks.
    JSAutoRealm ar(cx, g);
    JS::RootedObject rg(cx, g);
    JS_FireOnNewGlobalObject(cx, rg);
  }
  return std::unique_ptr<VM>(new Machine(std::move(impl)));
}

Machine::~Machine() {
  JSContext* cx = impl_->cx;
  auto& st = thread.stack;
  st.erase(std::remove(st.begin(), st.end(), impl_.get()), st.end());
  impl_->functions.clear();
  impl_->global.reset();
  thread.setMaxBytes();
  if (st.empty()) {
    guard::Charge(nullptr);
  } else {
    // The outer run's limit again; the count since the last check stands.
    thread.account->limit = int64_t(std::min<size_t>(st.back()->start + st.back()->cap, INT64_MAX));
  }
  // An outer run whose stop came while this one ran picks it up now.
  if (!st.empty() && st.back()->stop != Stop::Running) JS_RequestInterruptCallback(cx);
  if (st.empty()) thread.collect();
}

namespace {
// The interpreter's tokenizer of UTF-8 text never returns from a numeric
// separator followed by a non-ASCII character (`1_é`, a syntax error); the
// one of UTF-16 text reports it. Code with `_` before a non-ASCII byte, rare
// and mostly in names, is compiled from UTF-16 (invalid bytes as U+FFFD).
bool needsUTF16(std::string_view code) {
  for (size_t i = code.find('_'); i != std::string_view::npos && i + 1 < code.size(); i = code.find('_', i + 1)) {
    if (static_cast<unsigned char>(code[i + 1]) >= 0x80) return true;
  }
  return false;
}

// `compile` (a function of a JS::SourceText of either kind) of `code`; null
// with the failure in `f`, and `taken` false, when the text cannot be taken.
template <class F>
auto withSource(VM::Impl& m, std::string_view code, Failure& f, bool& taken, F&& compile) {
  JSContext* cx = m.cx;
  using Result = decltype(compile(std::declval<JS::SourceText<mozilla::Utf8Unit>&>()));
  if (!needsUTF16(code)) {
    JS::SourceText<mozilla::Utf8Unit> src;
    if (!src.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed)) {
      f = m.failure(Failure::Kind::Limit);
      taken = false;
      return Result(nullptr);
    }
    return compile(src);
  }
  size_t n = 0;
  JS::UniqueTwoByteChars wide(
      JS::LossyUTF8CharsToNewTwoByteCharsZ(cx, JS::UTF8Chars(code.data(), code.size()), &n, ::js::MallocArena).get());
  JS::SourceText<char16_t> src;
  if (!wide || !src.init(cx, wide.get(), n, JS::SourceOwnership::Borrowed)) {
    f = m.failure(Failure::Kind::Limit);
    taken = false;
    return Result(nullptr);
  }
  return compile(src);
}

// Compiles in the current realm; null with the failure in `f`.
JSScript* compile(VM::Impl& m, std::string_view name, std::string_view code, Failure& f) {
  JSContext* cx = m.cx;
  std::string file(name);
  JS::CompileOptions opts(cx);
  // Line 1 is the first line: the wrapper shares it with the user's first line.
  opts.setFileAndLine(file.c_str(), 1);
  bool taken = true;
  JSScript* s = withSource(m, code, f, taken, [&](auto& src) { return JS::Compile(cx, opts, src); });
  if (!s && taken) f = m.failure(Failure::Kind::Syntax);
  return s;
}
}  // namespace

Outcome<void> Machine::Check(std::string_view name, std::string_view code) {
  Impl& m = *impl_;
  if (m.stop != Stop::Running) return std::unexpected(m.stopped());
  InCall in;
  JSAutoRealm ar(m.cx, *m.global);
  Failure f;
  if (!compile(m, name, code, f)) return std::unexpected(std::move(f));
  return {};
}

namespace {
// Compiles through the thread's stencil cache into the current realm; null
// with the failure in `f`. Inner functions are parsed at once, so that no
// run parses them again when it first calls them.
JSScript* compileCached(VM::Impl& m, std::string_view name, std::string_view code, Failure& f) {
  JSContext* cx = m.cx;
  std::string key;
  key.reserve(name.size() + 1 + code.size());
  key.append(name).append(1, '\0').append(code);
  std::string file(name);
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(file.c_str(), 1);
  opts.setForceFullParse();
  auto it = thread.stencils.find(key);
  if (it == thread.stencils.end()) {
    bool taken = true;
    RefPtr<JS::Stencil> st = withSource(m, code, f, taken, [&](auto& src) {
      return RefPtr<JS::Stencil>(JS::CompileGlobalScriptToStencil(cx, opts, src));
    });
    if (!st) {
      if (taken) f = m.failure(Failure::Kind::Syntax);
      return nullptr;
    }
    if (thread.stencils.size() >= kMaxStencils || thread.stencilBytes + key.size() > kMaxStencilBytes) {
      thread.stencils.clear();
      thread.stencilBytes = 0;
    }
    thread.stencilBytes += key.size();
    it = thread.stencils.emplace(std::move(key), std::move(st)).first;
  }
  JS::InstantiateOptions io(opts);
  JSScript* s = JS::InstantiateGlobalStencil(cx, io, it->second.get());
  if (!s) f = m.failure(Failure::Kind::Exception);
  return s;
}
}  // namespace

Outcome<Function> Machine::Compile(std::string_view name, std::string_view code) {
  Impl& m = *impl_;
  JSContext* cx = m.cx;
  if (m.stop != Stop::Running) return std::unexpected(m.stopped());
  InCall in;
  JSAutoRealm ar(cx, *m.global);
  Failure f;
  JS::RootedScript script(cx, compileCached(m, name, code, f));
  if (!script) return std::unexpected(std::move(f));
  JS::RootedValue v(cx);
  if (!JS_ExecuteScript(cx, script, &v) || !m.runJobs()) {
    m.jobs.clear();
    return std::unexpected(m.failure(Failure::Kind::Exception));
  }
  if (!v.isObject() || !JS_ObjectIsFunction(&v.toObject())) {
    return std::unexpected(Failure{Failure::Kind::Exception, "the script does not evaluate to a function", {}});
  }
  m.functions.push_back(std::make_unique<JS::PersistentRootedObject>(cx, &v.toObject()));
  return Function{uint32_t(m.functions.size() - 1)};
}

Outcome<std::optional<std::string>> Machine::Call(Function f, std::span<const std::string> jsonArgs, size_t limit) {
  std::vector<Arg> args(jsonArgs.size());
  for (size_t i = 0; i < jsonArgs.size(); ++i) args[i].JSON = jsonArgs[i];
  return Call(f, args, limit);
}

Outcome<std::optional<std::string>> Machine::Call(Function f, std::span<const Arg> given, size_t limit) {
  Impl& m = *impl_;
  JSContext* cx = m.cx;
  if (f.Index >= m.functions.size()) return std::unexpected(Failure{Failure::Kind::Limit, "no such function", {}});
  if (m.stop != Stop::Running || !m.withinCap()) return std::unexpected(m.stopped());
  InCall in;
  JSAutoRealm ar(cx, *m.global);
  JS::RootedValueVector args(cx);
  for (const Arg& a : given) {
    JS::RootedValue v(cx);
    bool written = false;
    if (a.Write) {
      HeapWriter w(cx);
      written = a.Write(w);
      if (!w.ok()) return std::unexpected(m.failure(Failure::Kind::Exception));
      if (written) v.set(w.result());
    }
    if (!written && !parseJSON(cx, a.JSON, &v)) return std::unexpected(m.failure(Failure::Kind::Exception));
    if (!args.append(v)) return std::unexpected(m.failure(Failure::Kind::Exception));
  }
  JS::RootedValue fn(cx, JS::ObjectValue(**m.functions[f.Index]));
  JS::RootedValue rval(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, fn, args, &rval) || !m.settle(&rval)) {
    m.jobs.clear();
    return std::unexpected(m.failure(Failure::Kind::Exception));
  }
  // A single native step (a copy, a fill) may pass the cap with no check
  // inside it: a call that ends over its cap fails as though it was stopped.
  if (!m.withinCap()) return std::unexpected(m.stopped());
  if (rval.isNull() || noJSON(rval)) return std::nullopt;
  Utf8Sink sink;
  sink.limit = limit;
  bool ok = stringify(cx, &rval, sink);
  if (sink.over && m.stop == Stop::Running) {
    JS_ClearPendingException(cx);
    return std::unexpected(Failure{Failure::Kind::Limit, "value larger than " + std::to_string(limit) + " bytes", {}});
  }
  if (!ok) return std::unexpected(m.failure(Failure::Kind::Exception));
  if (sink.out.empty()) return std::nullopt;
  return sink.take();
}

void Machine::DefineObject(std::string_view name, std::vector<Method> methods) {
  Impl& m = *impl_;
  JSContext* cx = m.cx;
  JSAutoRealm ar(cx, *m.global);
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  std::string key(name);
  if (!obj || !defineMethods(&m, cx, obj, methods) || !JS_DefineProperty(cx, *m.global, key.c_str(), obj, 0)) {
    JS_ClearPendingException(cx);
  }
}

void Machine::DefineFunction(std::string_view name, Native fn) {
  Impl& m = *impl_;
  JSContext* cx = m.cx;
  JSAutoRealm ar(cx, *m.global);
  std::string key(name);
  JSFunction* f = m.native(key.c_str(), std::move(fn));
  JS::RootedObject o(cx, f ? JS_GetFunctionObject(f) : nullptr);
  if (!o || !JS_DefineProperty(cx, *m.global, key.c_str(), o, 0)) JS_ClearPendingException(cx);
}

void Machine::Interrupt() {
  Stop expected = Stop::Running;
  impl_->stop.compare_exchange_strong(expected, Stop::Cancelled);
  JS_RequestInterruptCallback(impl_->cx);
}

size_t Machine::Crossed() const { return impl_->crossed; }

// ---- the module's entry (js/engine.h) ----

namespace {
class Interpreter final : public Engine {
 public:
  Outcome<std::unique_ptr<VM>> New(Options o) override { return Machine::New(o); }
};
}  // namespace

}  // namespace kr::js

extern "C" KR_JS_ENGINE_ENTRY kr::js::Engine* kr_js_engine(int abi) {
  static kr::js::Interpreter engine;
  return abi == kr::js::kEngineABI ? &engine : nullptr;
}
