#include "http/server.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <span>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "util/cpus.h"
#include "util/heap.h"
#include "util/ip.h"
#include "util/log.h"
#include "util/strings.h"

namespace kr::http {

const Error ErrServerClosed = Error::Plain("http: Server closed");

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr size_t kReadChunk = 16384;
constexpr size_t kOutBuffer = 32768;          // answer bytes held back to learn the length
constexpr size_t kDirectWrite = 4096;         // a write of a declared length past this is not copied
constexpr int64_t kPostHandlerDrain = 256 << 10;  // unread body bytes read to keep the connection
constexpr size_t kTrimAfter = 1 << 20;           // a body charge this large returns memory to the system
constexpr auto kLinger = std::chrono::milliseconds(500);  // reading after a refusal, so the answer arrives
constexpr size_t kLingerBytes = 256 << 10;
constexpr std::string_view kRetryAfter = "5";
// A body's charge grows in steps of this much (one lock per step).
constexpr size_t kChargeStep = 64 << 10;
// A client with fewer connections than this may take the slots of the
// reserve: a browser opens six.
constexpr size_t kLightClient = 8;
// Under pressure an IPv6 client counts by this network.
constexpr int kWideV6Bits = 48;
// How long the accept loop waits for a connection it closed to make room.
constexpr auto kEvictWait = std::chrono::milliseconds(200);

// Whether this thread keeps SIGPIPE blocked for good (the server's workers
// do); a SIGPIPE that sendfile raises on it is taken at once.
thread_local bool tPipeBlocked = false;
void blockPipeForGood() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  tPipeBlocked = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

// The IMF-fixdate of now, cached per second and thread.
const std::string& httpDate() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != last) {
    last = now;
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view t = TrimOWS(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (EqualFoldASCII(t, token)) return true;
  }
  return false;
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n)
    if (c <= ' ' || c == ':' || c >= 0x7f) return false;
  return true;
}

// Whom a peer's connections are counted for: its client (the IPv4
// address, or the /64 of an IPv6 address) and, under pressure, its wider
// group (the IPv4 address, or the /48).
struct Peer {
  std::string client, group;
};

Peer peerOf(const sockaddr_storage& ss) {
  std::optional<IP> ip;
  if (ss.ss_family == AF_INET) {
    auto& a = reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr;
    ip = IP::FromOctets({reinterpret_cast<const uint8_t*>(&a), 4});
  } else {
    auto& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    ip = IP::FromOctets({reinterpret_cast<const uint8_t*>(&a), 16});
  }
  if (!ip) return {};
  return {NetworkKey(*ip), NetworkKey(*ip, kWideV6Bits)};
}

// Connection threads the machine carries: a busy one may hold a few MiB
// (its stack, the per-thread contexts of the libraries it runs), so one
// per 4 MiB of memory. The attack this answers held 20,000 idle
// connections in 20,000 threads and 976 MB.
size_t machineConns() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return 1024;
  uint64_t mem = static_cast<uint64_t>(si.totalram) * si.mem_unit;
  return static_cast<size_t>(std::clamp<uint64_t>(mem / (4 << 20), 256, 8192));
}

size_t connLimit(const ServerOptions& o) {
  if (o.MaxConns > 0) return o.MaxConns;
  size_t cap = machineConns();
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return cap;
  auto soft = static_cast<size_t>(rl.rlim_cur);
  return std::min(cap, soft > 2 * o.FdReserve ? soft - o.FdReserve : std::max<size_t>(soft / 2, 1));
}

std::string peerText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
  }
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

// The listener's address of a connection; empty when the socket cannot say.
std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return peerText(ss);
}

// Collects one request's line, fields and body pieces.
class ReqParser : public bhttp::basic_parser<true> {
 public:
  std::string method, target;
  int version = 11;
  Headers headers;
  std::string* stage = nullptr;  // body bytes go here
  int transferEncodings = 0;
  bool onlyChunked = true;
  int hostFields = 0;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, boost::beast::string_view n, boost::beast::string_view v,
                     error_code&) override {
    std::string_view value(v.data(), v.size());
    if (f == bhttp::field::host) ++hostFields;
    if (f == bhttp::field::transfer_encoding) {
      ++transferEncodings;
      if (!EqualFoldASCII(value, "chunked")) onlyChunked = false;
    }
    headers.Add(std::string_view(n.data(), n.size()), value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  size_t on_body_impl(boost::beast::string_view b, error_code&) override {
    stage->append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view b, error_code&) override {
    stage->append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(error_code&) override {}
};

class Conn;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // What one client address holds.
  struct ClientUse {
    size_t conns = 0;
    size_t bodyBytes = 0;
    size_t blockedSends = 0;
  };

  ServerOptions opts;
  size_t maxConns;
  // The last slots of maxConns, for clients that hold few connections.
  size_t reserve;
  asio::io_context ioc;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  int wake[2] = {-1, -1};  // readable for good once shutdown began
  std::atomic<bool> closing{false};
  std::mutex mu;
  std::condition_variable cv;
  // One open connection: whom it is counted for, and since when it waits
  // for a request.
  struct ConnState {
    explicit ConnState(Peer p) : peer(std::move(p)) {}
    Peer peer;
    // The steady clock's count when the connection began to wait, 0 while
    // it has a request. Its own thread writes it without the lock: a lock
    // taken twice per request cost half the rate of small answers.
    std::atomic<Clock::rep> idleSince{0};
  };
  std::map<int, ConnState> conns;
  size_t active = 0;
  std::map<std::string, ClientUse, std::less<>> clients;
  std::map<std::string, size_t, std::less<>> groups;  // connections per wider group
  size_t bodyBytes = 0;
  size_t blockedSends = 0;
  int port = 0;
  std::thread serveThread;
  // Connection threads are joined, not detached: a thread's own exit work
  // (thread-local state of the libraries it used) must end before the
  // server does. Finished ones are reaped by the accept loop.
  std::mutex threadsMu;
  std::list<std::thread> threads;
  std::vector<std::list<std::thread>::iterator> finished;
  // Connections between requests hold no thread. Each belongs to one of
  // about as many event loops as there are CPUs (an epoll set, each
  // connection armed for one event), and the loop's one worker serves what
  // becomes readable until the connection waits again. A request mostly
  // finds its loop's worker awake: with a thread per connection every
  // request woke a sleeping thread, and the client's side of that wake-up
  // cost more than the answer itself (a quarter of a load generator's time
  // against an eighth for an event loop); one epoll set shared by all
  // workers made them queue on its locks. A worker that has served one
  // request for longer than kStuck (a slow handler, a large body, a long
  // download) loses its loop to another worker, so a slow request delays
  // the others of its loop by about kStuck plus a tick of the accept loop.
  // After that request it waits as a spare for the next loop handed on,
  // keeping what its thread holds (the script engine's context costs 12 ms
  // to make).
  //
  // A connection whose file answer the peer does not take as fast as it is
  // sent waits here too, for the socket to take more, holding the file's
  // descriptor and no thread: 3,000 clients that asked for a 2 MiB file and
  // never read held 2,500 threads and 400 MB while each waited in its
  // request. Other answers are written by the handler as it goes, so their
  // waits hold a thread and are capped instead (blockedSends).
  struct Parked {
    std::unique_ptr<Conn> conn;
    uint32_t gen = 0;
    Clock::time_point deadline;
    bool sending = false;  // waits to send, not for a request
  };
  struct Loop {
    int ep = -1;
    // When the loop's worker began its current request, 0 while it waits.
    // Whoever takes it from a value to 0 owns the change: the worker when
    // its request ends, the accept loop when it hands the loop on.
    std::atomic<Clock::rep> busySince{0};
    bool orphan = false;  // a new worker could not be started (accept loop only)
    // Parked connections by descriptor; the epoll key carries the slot's
    // generation, so a stale event finds nothing.
    std::mutex mu;
    std::vector<Parked> parked;
    Clock::time_point nextSweep{};
  };
  static constexpr auto kStuck = std::chrono::milliseconds(2);
  std::vector<std::unique_ptr<Loop>> loops;
  size_t nextLoop = 0;  // accept loop only
  // The accept loop watches the workers every kStuck while they serve. Idle
  // for a while, it sleeps for a whole tick, and the first worker to begin
  // a request wakes it through `superviseFd` (a flag test per request, a
  // system call only when it slept).
  int superviseFd = -1;
  std::atomic<bool> supervisorIdle{false};
  std::mutex spareMu;
  std::condition_variable spareCv;
  size_t spares = 0;                // waiting for a loop
  std::vector<Loop*> handedOn;      // loops given to spares, not yet taken
  std::chrono::milliseconds tick{1000};
  // True while an accept loop runs: it reaps threads, so the final join
  // waits until it has left (Serve may run on a thread the caller owns).
  bool serving = false;
  void serveEnded() {
    std::lock_guard lock(mu);
    serving = false;
    cv.notify_all();
  }
  void waitServeEnded() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !serving; });
  }

  void threadDone(std::list<std::thread>::iterator it) {
    std::lock_guard lock(threadsMu);
    finished.push_back(it);
  }
  void reapThreads() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(threadsMu);
      for (auto it : finished) {
        done.push_back(std::move(*it));
        threads.erase(it);
      }
      finished.clear();
    }
    for (auto& t : done) t.join();
  }
  // Only once no connection is active (every thread is past its work).
  void joinThreads() {
    std::list<std::thread> all;
    {
      std::lock_guard lock(threadsMu);
      all.swap(threads);
      finished.clear();
    }
    for (auto& t : all)
      if (t.joinable()) t.join();
  }

  explicit Impl(ServerOptions o) : opts(std::move(o)), maxConns(connLimit(opts)), reserve(maxConns / 8) {
    if (::pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
    superviseFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    size_t cpus = std::max<size_t>(2, size_t(UsableCPUs()));
    for (size_t i = 0; i < cpus; ++i) {
      auto& l = loops.emplace_back(std::make_unique<Loop>());
      l->ep = ::epoll_create1(EPOLL_CLOEXEC);
      // The shutdown pipe stays readable: every loop's worker sees it.
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeKey;
      if (l->ep >= 0 && wake[0] >= 0) ::epoll_ctl(l->ep, EPOLL_CTL_ADD, wake[0], &ev);
    }
    // The accept loop's tick: it closes idle connections under pressure,
    // and the workers end parked connections whose wait is over.
    tick = std::clamp<std::chrono::milliseconds>(
        std::min({opts.IdleTimeoutUnderPressure, opts.IdleTimeout, opts.ReadHeaderTimeout}) / 4,
        std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  }
  ~Impl();

  void beginShutdown() {
    if (closing.exchange(true)) return;
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake[1], &b, 1);
    {
      std::lock_guard lock(spareMu);
      spareCv.notify_all();
    }
    endParked();
  }

  static constexpr uint64_t kWakeKey = ~uint64_t{0};
  // A new connection from the accept loop; it waits for its first request
  // like any idle one.
  void startConn(int fd, std::string remote, std::string client);
  // Runs a connection's requests until it waits again or ends.
  void serve(std::unique_ptr<Conn> c);
  // Puts a connection between requests into its loop's epoll set; false
  // (the connection is handed back) when the server is closing or epoll
  // refuses.
  bool park(std::unique_ptr<Conn>& c);
  std::unique_ptr<Conn> unpark(Loop& l, uint64_t key);
  // Ends the parked connections of `l` whose wait ends by `upTo`; a sending
  // one only when its peer took nothing for the stall timeout.
  void expireParked(Loop& l, Clock::time_point upTo);
  // At shutdown: ends the connections waiting for a request and hands the
  // sending ones to one thread that finishes their answers.
  void endParked();
  // Sends the rest of the answers of `sending` until each is done, stalls,
  // or is shut down.
  void drainSends(std::vector<std::unique_ptr<Conn>> sending);
  size_t parkedSends();
  void endConn(std::unique_ptr<Conn> c);
  // Gives `l` to a spare worker, else to a new thread.
  bool startWorker(Loop& l);
  // Serves `l` until this worker loses it (true) or the server closes.
  bool runLoop(Loop& l);
  // The next loop for a worker that lost its own; nullptr: end the thread.
  Loop* awaitLoop();
  // Hands the loops whose worker is blocked to other workers; true while
  // some worker serves a request (the accept loop then ticks at kStuck).
  bool superviseLoops();

  bool underPressure() const { return active + reserve >= maxConns; }

  // Takes a connection slot for `p`; false when a cap is reached. At the
  // cap for all, the connection idle longest is closed to make room. Called
  // by the accept loop only.
  bool admitConn(int fd, const Peer& p) {
    std::unique_lock lock(mu);
    auto c = clients.find(p.client);
    if (c != clients.end() && c->second.conns >= opts.MaxConnsPerClient) return false;
    // Under pressure a client counts by its wider group, and the reserve
    // goes to clients that hold few: many addresses that each hold many
    // connections cannot take the last slots from a probe or an editor.
    auto g = groups.find(p.group);
    if (underPressure() && g != groups.end() && g->second >= std::min(kLightClient, opts.MaxConnsPerClient))
      return false;
    if (active >= maxConns) {
      if (!closeLongestIdle()) return false;
      // Admissions happen on this thread only: what was decided above
      // still holds when the slot comes free.
      if (!cv.wait_for(lock, kEvictWait, [&] { return active < maxConns; })) return false;
    }
    ++clients[p.client].conns;
    ++groups[p.group];
    conns.try_emplace(fd, p);
    ++active;
    return true;
  }
  void releaseConn(int fd) {
    std::lock_guard lock(mu);
    if (auto it = conns.find(fd); it != conns.end()) {
      const Peer& p = it->second.peer;
      auto c = clients.find(p.client);
      if (c != clients.end() && --c->second.conns == 0 && c->second.bodyBytes == 0 && c->second.blockedSends == 0)
        clients.erase(c);
      auto g = groups.find(p.group);
      if (g != groups.end() && --g->second == 0) groups.erase(g);
      conns.erase(it);
      ::close(fd);
    }
    --active;
    cv.notify_all();
  }

  // Where the connection on `fd` says whether it is idle.
  std::atomic<Clock::rep>* idleMark(int fd) {
    std::lock_guard lock(mu);
    auto it = conns.find(fd);
    return it == conns.end() ? nullptr : &it->second.idleSince;
  }
  // Ends the connection idle longest (its thread sees the end of the
  // stream); false when none is idle. Taking the mark back to 0 first
  // leaves alone a connection whose request came meanwhile.
  bool closeLongestIdle() {
    for (;;) {
      int fd = -1;
      Clock::rep since = 0;
      for (auto& [f, c] : conns) {
        Clock::rep t = c.idleSince.load(std::memory_order_relaxed);
        if (t != 0 && (fd < 0 || t < since)) fd = f, since = t;
      }
      if (fd < 0) return false;
      if (conns.at(fd).idleSince.compare_exchange_strong(since, 0)) {
        ::shutdown(fd, SHUT_RDWR);
        return true;
      }
    }
  }
  // Under pressure, idle connections get the shorter timeout.
  void sweepIdle() {
    std::lock_guard lock(mu);
    if (!underPressure()) return;
    const Clock::rep limit = (Clock::now() - opts.IdleTimeoutUnderPressure).time_since_epoch().count();
    for (auto& [fd, c] : conns) {
      Clock::rep t = c.idleSince.load(std::memory_order_relaxed);
      if (t != 0 && t <= limit && c.idleSince.compare_exchange_strong(t, 0)) ::shutdown(fd, SHUT_RDWR);
    }
  }
  size_t idleConns() const {
    size_t n = 0;
    for (const auto& [fd, c] : conns) n += c.idleSince.load(std::memory_order_relaxed) != 0;
    return n;
  }

  // Charges `n` body bytes to `host`: 0 when granted, else the status of
  // the refusal (429 for the address's share, 503 for the whole budget).
  int chargeBody(const std::string& host, size_t n) {
    std::lock_guard lock(mu);
    ClientUse& c = clients[host];
    if (int refused = refusalLocked(c, n); refused != 0) return refused;
    c.bodyBytes += n;
    bodyBytes += n;
    return 0;
  }
  // What chargeBody would answer now, without charging.
  int bodyRefusal(const std::string& host, size_t n) {
    std::lock_guard lock(mu);
    auto it = clients.find(host);
    return it == clients.end() ? refusalLocked(ClientUse{}, n) : refusalLocked(it->second, n);
  }
  int refusalLocked(const ClientUse& c, size_t n) const {
    if (c.bodyBytes + n > opts.BodyBudgetPerClient) return 429;
    if (bodyBytes + n > opts.BodyBudget) return 503;
    return 0;
  }
  // A request's thread begins to wait for its peer to take answer bytes;
  // false over a cap. Shutdown's waits are not capped: no connection comes
  // then, and the ones there finish their answers.
  bool takeSendSlot(const std::string& host) {
    std::lock_guard lock(mu);
    ClientUse& c = clients[host];
    if (!closing.load() && (blockedSends >= opts.MaxBlockedSends || c.blockedSends >= opts.MaxBlockedSendsPerClient))
      return false;
    ++c.blockedSends;
    ++blockedSends;
    return true;
  }
  void releaseSendSlot(const std::string& host) {
    std::lock_guard lock(mu);
    --blockedSends;
    auto it = clients.find(host);
    if (it == clients.end()) return;
    if (--it->second.blockedSends == 0 && it->second.conns == 0 && it->second.bodyBytes == 0) clients.erase(it);
  }
  void releaseBody(const std::string& host, size_t n) {
    {
      std::lock_guard lock(mu);
      bodyBytes -= n;
      auto it = clients.find(host);
      if (it != clients.end()) it->second.bodyBytes -= n;
    }
    // A large body leaves large free blocks that the allocator would keep.
    if (n >= kTrimAfter) TrimHeap();
  }
};

namespace {

enum class Wait { Ready, Timeout, Failed, NoMemory };
// What a connection's thread does next: wait in the epoll set for the next
// request (Park) or for the socket to take the rest of an answer (Send), or
// end the connection.
enum class Step { Park, Send, End };

// A request's share of the body budget, given back when the request ends.
class BodyCharge {
 public:
  BodyCharge(Server::Impl& srv, const std::string& host) : srv_(srv), host_(host) {}
  ~BodyCharge() {
    if (n_ > 0) srv_.releaseBody(host_, n_);
  }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;
  // Makes the charge cover `bytes` (grown in steps, at most the cap): 0 when
  // granted, else the status of the refusal.
  int cover(size_t bytes) {
    size_t want = std::min((bytes + kChargeStep - 1) / kChargeStep * kChargeStep, srv_.opts.BodyChargeCap);
    if (want <= n_) return 0;
    int refused = srv_.chargeBody(host_, want - n_);
    if (refused == 0) n_ = want;
    return refused;
  }

 private:
  Server::Impl& srv_;
  const std::string& host_;
  size_t n_ = 0;
};

// One connection: its socket, its read buffer and the request being served.
class Conn {
 public:
  Conn(Server::Impl& srv, int fd, std::string remote, std::string host, size_t loop)
      : srv_(srv), fd_(fd), loop_(loop), remote_(std::move(remote)), host_(std::move(host)), local_(localText(fd)),
        idle_(srv.idleMark(fd)) {
    buf_.resize(kReadChunk);
  }
  ~Conn() {
    if (bufCharge_ > 0) srv_.releaseBody(host_, bufCharge_);
    endSendWait();
    dropUnsent();
  }
  // Serves requests while they come at once; Park when the connection must
  // wait for the next one (until idleDeadline()), Send when the socket must
  // take more of an answer first (see sendStalled), End when it is over.
  // `resume()` first when the epoll set said the socket is readable.
  Step run();
  void resume() { resumed_ = true; }
  int fd() const { return fd_; }
  size_t loop() const { return loop_; }  // the event loop it waits in
  Clock::time_point idleDeadline() const { return idleDeadline_; }
  bool registered = false;  // in its loop's epoll set (disarmed while served)

  // ---- the rest of a file answer, sent without a thread waiting for it
  bool sending() const { return unsent_.left > 0; }
  Clock::time_point sendDeadline() const { return sendDeadline_; }
  // Whether the peer took no byte for the stall timeout by `now`; a peer
  // that read something since moves the deadline.
  bool sendStalled(Clock::time_point now) {
    if (now < sendDeadline_) return false;
    if (int q = sendQueue(); q < sendQueued_) {
      sendQueued_ = q;
      sendDeadline_ = now + srv_.opts.SendStallTimeout;
      return false;
    }
    return true;
  }
  // Keeps `n` bytes of `in` from `off` to send after the handler returned;
  // false when the descriptor cannot be kept (the caller then waits).
  bool keepUnsent(int in, int64_t off, int64_t n) {
    int fd = ::fcntl(in, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    unsent_ = {fd, off, n};
    noteSendProgress();
    return true;
  }
  // Sends what the socket takes now of the kept rest; false when the
  // connection broke.
  bool sendUnsentNow() {
    int64_t k = sendFileNow(unsent_.fd, unsent_.off, unsent_.left);
    if (k > 0) {
      unsent_.off += k;
      unsent_.left -= k;
      noteSendProgress();
    }
    if (k < 0) broken_ = true;  // the kernel sent the first part, it cannot refuse now
    if (broken_) return false;
    if (unsent_.left == 0) dropUnsent();
    return true;
  }
  // Sends the kept rest, waiting for the socket on this thread.
  bool sendUnsentWaiting() {
    if (!sending()) return !broken_;
    int64_t k = sendFile(unsent_.fd, unsent_.off, unsent_.left);
    bool whole = k == unsent_.left;
    dropUnsent();
    return whole && !broken_;
  }

  // ---- reading
  size_t buffered() const { return end_ - beg_; }
  // Waits until the socket is readable or `deadline` passes.
  Wait waitReadable(Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Wait::Timeout;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Wait::Failed;
      if (r == 0) continue;  // re-check the deadline
      return Wait::Ready;
    }
  }
  // Reads more bytes into the buffer: >0 read, 0 end of stream, -1 failure.
  ssize_t fill(Clock::time_point deadline, Wait* why) {
    if (beg_ > 0 && beg_ == end_) beg_ = end_ = 0;
    if (end_ == buf_.size()) {
      if (beg_ > 0) {
        std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
        end_ -= beg_;
        beg_ = 0;
      } else {
        // A long header block grows the buffer: that memory is charged
        // like a body's, so that many of them cannot exhaust it.
        if (srv_.chargeBody(host_, buf_.size()) != 0) {
          *why = Wait::NoMemory;
          return -1;
        }
        bufCharge_ += buf_.size();
        buf_.resize(buf_.size() * 2);
      }
    }
    // Bytes that are already there are taken without a wait first (a
    // request usually arrives whole after the idle wait saw its first byte);
    // the deadline holds all the same.
    if (Clock::now() >= deadline) {
      *why = Wait::Timeout;
      return -1;
    }
    *why = Wait::Ready;
    for (;;) {
      ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Wait w = waitReadable(deadline);
        *why = w;
        if (w != Wait::Ready) return -1;
        continue;
      }
      if (n < 0) {
        *why = Wait::Failed;
        return -1;
      }
      end_ += static_cast<size_t>(n);
      return n;
    }
  }

  // ---- writing
  // `flags` may add MSG_MORE: more bytes follow at once, so that a head
  // and the file sent after it share segments.
  bool sendv(const iovec* iov, int n, int flags = 0) {
    if (broken_) return false;
    // Callers send a few pieces (head, held bytes, body): no allocation.
    constexpr int kMaxPieces = 4;
    if (n > kMaxPieces) {
      for (int j = 0; j < n; ++j)
        if (!sendv(iov + j, 1, j + 1 < n ? flags : 0)) return false;
      return true;
    }
    iovec buf[kMaxPieces];
    std::copy(iov, iov + n, buf);
    std::span<iovec> v(buf, static_cast<size_t>(n));
    size_t i = 0;
    while (i < v.size()) {
      msghdr m{};
      m.msg_iov = v.data() + i;
      m.msg_iovlen = v.size() - i;
      ssize_t k = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable()) continue;
      if (k < 0) {
        broken_ = true;
        return false;
      }
      auto left = static_cast<size_t>(k);
      while (i < v.size() && left >= v[i].iov_len) left -= v[i++].iov_len;
      if (i < v.size()) {
        v[i].iov_base = static_cast<char*>(v[i].iov_base) + left;
        v[i].iov_len -= left;
      }
    }
    return true;
  }
  // sendfile knows no MSG_NOSIGNAL: a send to a peer that is gone raises
  // SIGPIPE, which would end the process. It is blocked on this thread for
  // the call (the server's own threads keep it blocked for their life, two
  // system calls less per file answer), and the one raised is taken before
  // the mask is restored.
  struct PipeQuiet {
    PipeQuiet() {
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      if (!tPipeBlocked) restore = pthread_sigmask(SIG_BLOCK, &set, &old) == 0;
    }
    ~PipeQuiet() {
      timespec zero{0, 0};
      if (Raised) (void)sigtimedwait(&set, nullptr, &zero);
      if (restore) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    sigset_t set, old;
    bool restore = false;
    bool Raised = false;
  };
  // Sends up to n bytes of the file `in` from `off` as far as the socket
  // takes them now: the bytes sent. -1 when the kernel cannot send this
  // file (nothing was sent then). The connection is broken when the peer is
  // gone or the file ends early or cannot be read.
  int64_t sendFileNow(int in, int64_t off, int64_t n) {
    if (broken_) return 0;
    PipeQuiet quiet;
    int64_t done = 0;
    while (done < n) {
      off_t at = static_cast<off_t>(off + done);
      ssize_t k = ::sendfile(fd_, in, &at, static_cast<size_t>(std::min<int64_t>(n - done, 1 << 30)));
      if (k > 0) {
        done += k;
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return done;
      if (k < 0 && errno == EPIPE) quiet.Raised = true;
      if (k < 0 && done == 0 && (errno == EINVAL || errno == ENOSYS)) return -1;
      broken_ = true;  // the peer is gone, the file unreadable or shorter than it was
      return done;
    }
    return done;
  }
  // Sends n bytes of the file, waiting for the socket: the bytes sent,
  // short when the connection broke; -1 as for sendFileNow.
  int64_t sendFile(int in, int64_t off, int64_t n) {
    int64_t done = 0;
    for (;;) {
      int64_t k = sendFileNow(in, off + done, n - done);
      if (k < 0) return done == 0 ? -1 : done;
      done += k;
      if (done == n || broken_) return done;
      if (!waitWritable()) {
        broken_ = true;
        return done;
      }
    }
  }
  // Waits until the socket takes more bytes; false when the peer took none
  // within the stall timeout. Progress is the send queue shrinking, so a
  // slow reader that keeps reading is never cut off, even while the kernel
  // does not yet call the socket writable.
  bool waitWritable() {
    if (!sendWait_) {
      if (!srv_.takeSendSlot(host_)) return false;
      sendWait_ = true;
    }
    const auto stall = srv_.opts.SendStallTimeout;
    const auto tick = std::max<std::chrono::milliseconds>(stall / 8, std::chrono::milliseconds(10));
    auto deadline = Clock::now() + stall;
    int queued = sendQueue();
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min(left, tick).count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r > 0) return true;
      if (int q = sendQueue(); q < queued) {
        queued = q;
        deadline = Clock::now() + stall;
      }
    }
  }
  // Bytes sent but not yet acknowledged by the peer, plus those unsent.
  int sendQueue() const {
    int n = 0;
    return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : 0;
  }
  // The request's thread no longer waits for the peer (its slot held from
  // the first wait until the answer is done or handed to the event loop).
  void endSendWait() {
    if (std::exchange(sendWait_, false)) srv_.releaseSendSlot(host_);
  }
  void noteSendProgress() {
    sendDeadline_ = Clock::now() + srv_.opts.SendStallTimeout;
    sendQueued_ = sendQueue();
  }
  void dropUnsent() {
    if (unsent_.fd >= 0) ::close(unsent_.fd);
    unsent_ = {};
  }
  bool send(std::string_view a, std::string_view b = {}) {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    return sendv(iov, b.empty() ? 1 : 2);
  }
  // A fixed plain-text answer the server makes itself (a request it could
  // not read or will not serve); the connection ends after it.
  void answerAndClose(int status, std::string_view detail = {}, bool retryLater = false) {
    std::string body = std::to_string(status) + " " + std::string(StatusText(status));
    if (!detail.empty()) body += ": " + std::string(detail);
    Headers extra;
    if (srv_.opts.OwnAnswerHeaders) srv_.opts.OwnAnswerHeaders(extra);
    if (retryLater) extra.Set("Retry-After", kRetryAfter);
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) + "\r\n";
    for (const auto& [k, v] : extra.Entries()) {
      if (!validHeaderName(k) || EqualFoldASCII(k, "Content-Length") || EqualFoldASCII(k, "Content-Type") ||
          EqualFoldASCII(k, "Connection") || EqualFoldASCII(k, "Transfer-Encoding"))
        continue;
      head += k + ": ";
      for (char ch : v) head += (ch == '\r' || ch == '\n') ? ' ' : ch;
      head += "\r\n";
    }
    head += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
    send(head, body);
    lingerClose();
  }
  // Ends the sending side and reads what the client still sends for a
  // moment, so that the answer is not lost to a reset over unread bytes.
  void lingerClose() {
    if (broken_) return;
    ::shutdown(fd_, SHUT_WR);
    auto deadline = Clock::now() + kLinger;
    size_t left = kLingerBytes;
    char tmp[4096];
    while (left > 0 && waitReadable(deadline) == Wait::Ready) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      left -= std::min(left, static_cast<size_t>(n));
    }
  }

  // ---- the body of the current request
  struct Body {
    std::optional<ReqParser> parser;
    std::string stage;
    size_t stageOff = 0;
    std::optional<Error> err;
    Clock::time_point deadline;
    bool expectContinue = false;
    bool headersSent = false;  // of the answer: no 100 Continue after that
    // What the bytes handed out are charged to; bytes drained after the
    // handler are dropped and not charged.
    BodyCharge* charge = nullptr;
    bool draining = false;
    int refused = 0;  // the status of a refused charge
    // The rate floor: bytes handed out and the time spent waiting for them.
    size_t got = 0;
    Clock::duration waited{};
    bool tooSlow = false;
  } body_;

  // When the wait that begins `now` must have brought the next bytes to keep
  // the body above the rate floor. Only waiting counts, so a handler that
  // takes its time between reads is never held against the client.
  Clock::time_point bodyDeadline(Clock::time_point now) const {
    const Body& b = body_;
    const auto& o = srv_.opts;
    if (o.BodyMinRate == 0) return b.deadline;
    auto earned = std::chrono::milliseconds(static_cast<int64_t>(b.got * 1000 / o.BodyMinRate));
    return std::min(b.deadline, now + (o.BodyRateGrace + earned - b.waited));
  }

  // Whether the charge covers `bytes` of the body; else the read fails and
  // the server answers the refusal.
  bool covered(size_t bytes) {
    Body& b = body_;
    if (b.draining || b.charge == nullptr) return true;
    b.refused = b.charge->cover(bytes);
    if (b.refused == 0) return true;
    b.err = Error::Plain("http: no memory left for the request body");
    return false;
  }

  bool bodyDone() const { return body_.stageOff == body_.stage.size() && body_.parser->is_done(); }

  Result<size_t> readBody(char* out, size_t n) {
    Body& b = body_;
    for (;;) {
      if (b.stageOff < b.stage.size()) {
        size_t k = std::min(n, b.stage.size() - b.stageOff);
        if (!covered(b.got + k)) return Fail(*b.err);
        std::memcpy(out, b.stage.data() + b.stageOff, k);
        b.stageOff += k;
        b.got += k;
        if (b.stageOff == b.stage.size()) b.stage.clear(), b.stageOff = 0;
        return k;
      }
      if (b.err) return Fail(*b.err);
      if (b.parser->is_done()) return size_t{0};
      if (b.expectContinue) {
        b.expectContinue = false;
        // The client sends the body only now: refused without it when no
        // memory is left.
        if (!covered(b.got + 1)) return Fail(*b.err);
        if (!b.headersSent) send("HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (buffered() > 0) {
        error_code ec;
        size_t used = b.parser->put(asio::const_buffer(buf_.data() + beg_, buffered()), ec);
        beg_ += used;
        if (ec && ec != bhttp::error::need_more) {
          b.err = Error::Plain("http: malformed request body: " + ec.message());
          continue;
        }
        if (used > 0 || b.stage.size() > 0 || b.parser->is_done()) continue;
      }
      Wait why;
      const auto began = Clock::now();
      const auto due = bodyDeadline(began);
      ssize_t got = fill(due, &why);
      b.waited += Clock::now() - began;
      if (got > 0) continue;
      if (got == 0) {
        error_code ec;
        b.parser->put_eof(ec);
        b.err = Error::Plain("unexpected EOF");
      } else if (why == Wait::Timeout && due < b.deadline) {
        b.tooSlow = true;
        b.err = Error::Plain("http: request body too slow");
      } else {
        b.err = Error::Plain(why == Wait::Timeout ? "i/o timeout" : "read failed");
      }
    }
  }

  // Reads and drops what the handler left of the body, for at most the
  // drain grace and kPostHandlerDrain bytes; whether the body ended.
  bool drainBody() {
    body_.draining = true;
    body_.deadline = std::min(body_.deadline, Clock::now() + srv_.opts.BodyDrainGrace);
    char tmp[8192];
    for (int64_t limit = kPostHandlerDrain; limit > 0;) {
      auto n = readBody(tmp, sizeof tmp);
      if (!n) return false;
      if (*n == 0) return true;
      limit -= static_cast<int64_t>(*n);
    }
    return bodyDone();
  }

  // A connection that waits for its peer to read keeps neither the request
  // nor an empty read buffer: 3,000 such connections took the server from
  // 15 to 82 MB with them, to 58 MB without.
  void dropEmptyBuffer() {
    body_ = Body{};
    if (buffered() > 0 || buf_.empty()) return;
    if (bufCharge_ > 0) srv_.releaseBody(host_, std::exchange(bufCharge_, 0));
    std::vector<char>().swap(buf_);
    beg_ = end_ = 0;
  }
  // Gives back a grown read buffer (after a large header block).
  void shrinkBuffer() {
    if (buf_.size() <= kReadChunk || buffered() > kReadChunk) return;
    std::memmove(buf_.data(), buf_.data() + beg_, buffered());
    end_ -= beg_;
    beg_ = 0;
    buf_.resize(kReadChunk);
    buf_.shrink_to_fit();
    if (bufCharge_ > 0) srv_.releaseBody(host_, std::exchange(bufCharge_, 0));
  }

  Server::Impl& srv_;
  int fd_;
  size_t loop_;
  std::string remote_, host_, local_;
  std::vector<char> buf_;
  size_t bufCharge_ = 0;  // of the body budget, for buf_ beyond kReadChunk
  size_t beg_ = 0, end_ = 0;
  bool broken_ = false;
  bool sendWait_ = false;  // holds a slot of the blocked sends
  // The rest of a file answer, and until when the peer must take some.
  struct Unsent {
    int fd = -1;
    int64_t off = 0, left = 0;
  } unsent_;
  bool keep_ = true;  // the connection serves another request after the current answer
  Clock::time_point sendDeadline_{};
  int sendQueued_ = 0;
  std::atomic<Clock::rep>* idle_;  // the connection's idle mark (its slot's, alive as long as it)
  // Between requests: the next one is the first (its header deadline counts
  // from accept), when the wait began, and when it ends.
  bool first_ = true;
  bool resumed_ = false;
  Clock::time_point idleStart_{}, idleDeadline_{};
  Clock::rep idleMark_ = 0;

  bool serveRequest(Clock::time_point t0);
};

class ConnBody : public BodyReader {
 public:
  explicit ConnBody(Conn& c) : c_(c) {}
  Result<size_t> Read(char* buf, size_t n) override { return c_.readBody(buf, n); }

 private:
  Conn& c_;
};

// The answer to one request on a connection.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& c, bool head, int version, bool closeAfter)
      : c_(c), head_(head), version_(version), close_(closeAfter) {}

  Headers& Header() override {
    if (!wrote_) return h_;
    if (!late_) late_ = h_;
    return *late_;
  }

  void WriteHeader(int status) override {
    if (wrote_ || status < 200) return;
    if (status > 999) status = 500;
    wrote_ = true;
    status_ = status;
    if (auto cl = h_.Get("Content-Length"); !cl.empty()) {
      int64_t v = 0;
      bool ok = !cl.empty();
      for (char ch : cl) {
        if (ch < '0' || ch > '9') ok = false;
        else v = v * 10 + (ch - '0');
      }
      if (ok) declared_ = v;
      else h_.Del("Content-Length");
    }
  }

  bool Write(std::string_view data) override {
    if (aborted_) return false;
    if (!wrote_) WriteHeader(200);
    if (!bodyAllowed()) return status_ != 204 && status_ != 304;
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) return false;
    if (!data.empty() && !c_.sendUnsentWaiting()) return false;
    written_ += static_cast<int64_t>(data.size());
    if (head_) return true;
    // With a declared length nothing waits to learn the size: large bytes
    // go out as they are (the head first), without a copy into the buffer.
    if (declared_ >= 0 && out_.size() + data.size() > kDirectWrite) return sendDirect(data);
    if (!sent_) {
      out_.append(data);
      if (out_.size() > kOutBuffer) return startStream();
      return !c_.broken_;
    }
    if (out_.size() + data.size() <= kOutBuffer) {
      out_.append(data);
      return true;
    }
    return emit(std::string_view(out_)) && (out_.clear(), emit(data));
  }

  void Flush() override {
    if (!wrote_) WriteHeader(200);
    c_.sendUnsentWaiting();
    if (!sent_) {
      startStream();
      return;
    }
    emit(out_);
    out_.clear();
  }

  bool WriteFile(int fd, int64_t offset, int64_t n) override {
    if (aborted_) return false;
    if (!wrote_) WriteHeader(200);
    // Only a body of declared length goes out as the file's bytes are.
    if (head_ || !bodyAllowed() || declared_ < 0 || chunked_ || n <= 0) return ResponseWriter::WriteFile(fd, offset, n);
    if (written_ + n > declared_) return false;
    if (!c_.sendUnsentWaiting()) return false;
    // The head and held bytes share the file's first segment.
    if ((!sent_ || !out_.empty()) && !sendDirect({}, MSG_MORE)) return false;
    int64_t sent = c_.sendFileNow(fd, offset, n);
    if (sent < 0) return ResponseWriter::WriteFile(fd, offset, n);
    // What the socket does not take now goes out after the handler returned
    // (unless more is written first), not on this thread's time.
    if (sent < n && !c_.broken_ && c_.keepUnsent(fd, offset + sent, n - sent)) {
      written_ += n;
      return true;
    }
    if (sent < n && !c_.broken_) sent += std::max<int64_t>(c_.sendFile(fd, offset + sent, n - sent), 0);
    written_ += sent;
    if (sent < n) c_.broken_ = true;  // the declared length cannot be kept
    return sent == n;
  }

  void Abort() override {
    aborted_ = true;
    c_.dropUnsent();
  }

  // Completes the answer after the handler returned; whether the connection
  // may serve another request.
  bool finish(bool bodyDone) {
    if (aborted_) return false;  // nothing more goes out: the body stays cut
    if (!wrote_) WriteHeader(200);
    if (!sent_) {
      if (!bodyDone) close_ = true;
      if (bodyAllowed() && declared_ < 0) {
        h_.Set("Content-Length", std::to_string(head_ ? written_ : static_cast<int64_t>(out_.size())));
        if (head_ && written_ == 0) h_.Del("Content-Length");
      }
      std::string head = headerBlock(false);
      c_.send(head, head_ ? std::string_view{} : std::string_view(out_));
      if (declared_ >= 0 && !head_ && written_ < declared_) close_ = true;
      return !close_ && !c_.broken_;
    }
    if (chunked_) {
      emit(out_);
      c_.send("0\r\n\r\n");
    } else {
      emit(out_);
      if (declared_ < 0 || written_ < declared_) close_ = true;
    }
    if (!bodyDone) close_ = true;
    return !close_ && !c_.broken_;
  }

  bool sent() const { return sent_; }
  void fail500() {
    h_.Clear();
    wrote_ = false;
    late_.reset();
    out_.clear();
    declared_ = -1;
    written_ = 0;
    close_ = true;
    // What the handler had set is gone with its answer; the headers every
    // answer carries are put back.
    if (c_.srv_.opts.OwnAnswerHeaders) c_.srv_.opts.OwnAnswerHeaders(h_);
    TextError(*this, "Internal Server Error", 500);
  }

 private:
  bool bodyAllowed() const { return status_ != 204 && status_ != 304; }

  bool startStream() {
    if (bodyAllowed() && declared_ < 0 && !head_) {
      if (version_ >= 11) {
        chunked_ = true;
      } else {
        close_ = true;
      }
    }
    std::string head = headerBlock(chunked_);
    sent_ = true;
    c_.body_.headersSent = true;
    bool ok = c_.send(head);
    if (!out_.empty()) ok = emit(out_) && ok;
    out_.clear();
    return ok;
  }

  // The head when it is not out yet, the held bytes and `data`.
  bool sendDirect(std::string_view data, int flags = 0) {
    iovec iov[3];
    int n = 0;
    std::string head;
    if (!sent_) {
      head = headerBlock(false);
      sent_ = true;
      iov[n++] = {head.data(), head.size()};
    }
    if (!out_.empty()) iov[n++] = {out_.data(), out_.size()};
    if (!data.empty()) iov[n++] = {const_cast<char*>(data.data()), data.size()};
    const bool ok = c_.sendv(iov, n, flags);
    out_.clear();
    return ok;
  }

  bool emit(std::string_view data) {
    if (data.empty() || head_) return !c_.broken_;
    if (!chunked_) return c_.send(data);
    char hex[24];
    int n = snprintf(hex, sizeof hex, "%zx\r\n", data.size());
    iovec iov[3] = {{hex, static_cast<size_t>(n)}, {const_cast<char*>(data.data()), data.size()},
                    {const_cast<char*>("\r\n"), 2}};
    return c_.sendv(iov, 3);
  }

  std::string headerBlock(bool chunked) {
    c_.body_.headersSent = true;
    if (c_.srv_.closing.load() || hasToken(h_.Get("Connection"), "close")) close_ = true;
    std::string s;
    s.reserve(256);
    s += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    s += std::to_string(status_);
    s += ' ';
    std::string_view reason = StatusText(status_);
    s += reason.empty() ? "status code " + std::to_string(status_) : std::string(reason);
    s += "\r\n";
    for (const auto& [k, v] : h_.Entries()) {
      if (!validHeaderName(k)) continue;
      if (EqualFoldASCII(k, "Connection") || EqualFoldASCII(k, "Transfer-Encoding")) continue;
      s += k;
      s += ": ";
      // No header injection: line breaks in a value become blanks.
      if (v.find_first_of("\r\n") == std::string::npos) {
        s += v;
      } else {
        for (char ch : v) s += (ch == '\r' || ch == '\n') ? ' ' : ch;
      }
      s += "\r\n";
    }
    if (!h_.Has("Date")) {
      s += "Date: ";
      s += httpDate();
      s += "\r\n";
    }
    if (chunked) s += "Transfer-Encoding: chunked\r\n";
    if (close_) s += "Connection: close\r\n";
    else if (version_ < 11) s += "Connection: keep-alive\r\n";
    s += "\r\n";
    return s;
  }

  Conn& c_;
  Headers h_;
  std::optional<Headers> late_;
  bool head_;
  int version_;
  bool close_;
  bool wrote_ = false, sent_ = false, chunked_ = false, aborted_ = false;
  int status_ = 200;
  int64_t declared_ = -1, written_ = 0;
  std::string out_;
};

// Empty lines before a request line are skipped; whether one is left.
bool skipEmptyLines(const std::vector<char>& buf, size_t& beg, size_t end) {
  while (beg < end && (buf[beg] == '\r' || buf[beg] == '\n')) ++beg;
  return beg < end;
}

Step Conn::run() {
  const auto& o = srv_.opts;
  for (;;) {
    if (sending()) {
      // The epoll set saw the socket writable (or shut down), or the
      // handler has just returned.
      resumed_ = false;
      if (!sendUnsentNow()) return Step::End;
      if (sending()) {
        dropEmptyBuffer();
        return Step::Send;
      }
    }
    if (!keep_) return Step::End;
    if (buf_.empty()) buf_.resize(kReadChunk);
    // Shutdown ends a connection between requests.
    if (srv_.closing.load()) return Step::End;
    Clock::time_point t0;
    if (resumed_) {
      // The epoll set saw the socket readable (or shut down): the first
      // bytes of the next request, or the end of the stream.
      resumed_ = false;
      if (idle_ != nullptr) idle_->store(0);
      beg_ = end_ = 0;
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (Clock::now() >= idleDeadline_) return Step::End;
        if (idle_ != nullptr) idle_->store(idleMark_);
        return Step::Park;
      }
      if (n <= 0) return Step::End;
      end_ = static_cast<size_t>(n);
      t0 = first_ ? idleStart_ : Clock::now();
    } else {
      t0 = Clock::now();
      skipEmptyLines(buf_, beg_, end_);
      // What the last request grew is given back before an idle wait.
      body_ = Body{};
      shrinkBuffer();
      if (buffered() == 0) {
        idleStart_ = t0;
        idleDeadline_ = t0 + (first_ ? o.ReadHeaderTimeout : o.IdleTimeout);
        idleMark_ = std::max<Clock::rep>(t0.time_since_epoch().count(), 1);
        if (idle_ != nullptr) idle_->store(idleMark_);
        return Step::Park;
      }
    }
    first_ = false;
    keep_ = serveRequest(t0);
    // A wait for the peer to take the rest is the event loop's from here.
    endSendWait();
  }
}

// One request whose first bytes are in the buffer; false when the
// connection ends after it.
bool Conn::serveRequest(Clock::time_point t0) {
  const auto& o = srv_.opts;
  const auto headerDeadline = t0 + o.ReadHeaderTimeout;
  const auto readDeadline = t0 + o.ReadTimeout;
  // The server's own answers end the connection.
  auto refuse = [this](int status, std::string_view detail = {}, bool retryLater = false) {
    answerAndClose(status, detail, retryLater);
    return false;
  };

  ReqParser& p = body_.parser.emplace();
  p.stage = &body_.stage;
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.MaxHeaderBytes, UINT32_MAX)));
  p.body_limit(boost::none);
  p.eager(true);

  bool anyByte = buffered() > 0;
  bool begun = false;  // a byte of the request line reached the parser
  while (!p.is_header_done()) {
    if (!begun) begun = skipEmptyLines(buf_, beg_, end_);
    if (begun && buffered() > 0) {
      error_code ec;
      size_t used = p.put(asio::const_buffer(buf_.data() + beg_, buffered()), ec);
      beg_ += used;
      if (ec && ec != bhttp::error::need_more && p.is_header_done()) {
        // The fault lies in body bytes that came with the header: the
        // handler's read reports it.
        body_.err = Error::Plain("http: malformed request body: " + ec.message());
        break;
      }
      if (ec == bhttp::error::header_limit) return refuse(431);
      if (ec && ec != bhttp::error::need_more) return refuse(400, ec.message());
      if (p.is_header_done()) break;
      if (ec != bhttp::error::need_more && used > 0) continue;
    }
    Wait why;
    ssize_t got = fill(std::min(headerDeadline, readDeadline), &why);
    if (got > 0) {
      anyByte = true;
      continue;
    }
    if (got < 0 && why == Wait::Timeout && anyByte) return refuse(408);
    if (got < 0 && why == Wait::NoMemory) return refuse(503, {}, true);
    return false;  // closed, failed, or timed out before the request began
  }

  Request req;
  req.SetMethod(p.method);
  if (!req.SetTarget(p.target)) return refuse(400, "malformed request target");
  req.SetVersion(p.version);
  req.Header() = std::move(p.headers);
  if (req.Host().empty()) req.SetHost(std::string(req.Header().Get("Host")));
  if (p.version >= 11 && !req.Header().Has("Host")) return refuse(400, "missing required Host header");
  if (p.hostFields > 1) return refuse(400, "too many Host headers");
  if (p.transferEncodings > 1 || (p.transferEncodings == 1 && !p.onlyChunked))
    return refuse(501, "unsupported transfer encoding");
  // The body is charged as its bytes are handed out: a request that
  // declares a large body and sends none of it holds nothing. When the
  // bodies that did arrive have used the budget up, a request with a body
  // is refused before a byte of it is read.
  BodyCharge charge(srv_, host_);
  body_.charge = &charge;
  if (p.chunked() || p.content_length().value_or(0) > 0) {
    if (int refused = srv_.bodyRefusal(host_, kChargeStep); refused != 0) return refuse(refused, {}, true);
  }
  if (p.chunked()) req.SetContentLength(-1);
  else req.SetContentLength(static_cast<int64_t>(p.content_length().value_or(0)));
  req.SetRemoteAddr(remote_);
  req.SetLocalAddr(local_);
  req.SetBody(std::make_unique<ConnBody>(*this));
  body_.deadline = readDeadline;
  body_.expectContinue = p.version >= 11 && hasToken(req.Header().Get("Expect"), "100-continue") && !p.is_done();

  std::string_view conn = req.Header().Get("Connection");
  bool closeAfter = p.version < 11 ? !hasToken(conn, "keep-alive") : hasToken(conn, "close");
  // HTTP/1.0 has no transfer codings: whatever a peer in front made of
  // this body, nothing after it on the connection is trusted.
  if (p.version < 11 && p.transferEncodings > 0) closeAfter = true;
  ConnWriter w(*this, req.Method() == "HEAD", p.version, closeAfter);
  try {
    o.Handler(w, req);
  } catch (const std::exception& e) {
    kr::log::Printf("http: panic serving {}: {}", remote_, e.what());
    if (w.sent()) return false;
    w.fail500();
  } catch (...) {
    kr::log::Printf("http: panic serving {}: unknown exception", remote_);
    if (w.sent()) return false;
    w.fail500();
  }
  // A body cut off for trickling in, or refused for want of memory, is
  // answered by the server itself.
  if (body_.tooSlow || body_.refused != 0) {
    if (w.sent()) return false;
    if (body_.tooSlow) return refuse(408, "request body too slow");
    return refuse(body_.refused, {}, true);
  }
  // An unread body is dropped (within bounds) to keep the connection; a
  // client still waiting for "100 Continue" gets the connection closed.
  bool done = !body_.err && (bodyDone() || (!w.sent() && !body_.expectContinue && drainBody()));
  if (!w.finish(done) || broken_) {
    // What the client still sends must not reset the answer away.
    if (!done && sendUnsentWaiting()) lingerClose();
    return false;
  }
  return true;
}

}  // namespace

Server::Impl::~Impl() {
  for (auto& l : loops) {
    std::vector<std::unique_ptr<Conn>> left;
    {
      std::lock_guard lock(l->mu);
      for (auto& slot : l->parked)
        if (slot.conn) left.push_back(std::move(slot.conn));
    }
    for (auto& c : left) endConn(std::move(c));
  }
  for (auto& l : loops)
    if (l->ep >= 0) ::close(l->ep);
  if (superviseFd >= 0) ::close(superviseFd);
  for (int fd : wake)
    if (fd >= 0) ::close(fd);
}

void Server::Impl::startConn(int fd, std::string remote, std::string client) {
  // Nothing is read yet: the connection parks at once, its header deadline
  // counting from now.
  std::unique_ptr<Conn> c;
  try {
    c = std::make_unique<Conn>(*this, fd, std::move(remote), std::move(client), nextLoop++ % loops.size());
  } catch (const std::bad_alloc&) {
    releaseConn(fd);
    return;
  }
  serve(std::move(c));
}

void Server::Impl::serve(std::unique_ptr<Conn> c) {
  for (;;) {
    const Step next = c->run();
    if (next == Step::End) break;
    if (park(c)) return;
    if (next == Step::Park) break;
    // Closing, or refused by epoll: the rest is sent on this thread.
    const bool sent = c->sendUnsentWaiting();
    c->endSendWait();
    if (!sent) break;
  }
  endConn(std::move(c));
}

bool Server::Impl::park(std::unique_ptr<Conn>& c) {
  const int fd = c->fd();
  Loop& l = *loops[c->loop()];
  // Under the lock with the epoll call: a connection that the expiry or the
  // shutdown ends cannot be re-armed after its descriptor was closed.
  std::lock_guard lock(l.mu);
  if (closing.load()) return false;
  if (l.parked.size() <= static_cast<size_t>(fd)) l.parked.resize(std::max<size_t>(fd + 1, l.parked.size() * 2));
  Parked& slot = l.parked[static_cast<size_t>(fd)];
  ++slot.gen;
  const bool sending = c->sending();
  epoll_event ev{};
  // A peer that ends its sending side may still read the answer.
  ev.events = (sending ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
  ev.data.u64 = (uint64_t{slot.gen} << 32) | static_cast<uint32_t>(fd);
  if (::epoll_ctl(l.ep, c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  c->registered = true;
  slot.sending = sending;
  slot.deadline = sending ? c->sendDeadline() : c->idleDeadline();
  slot.conn = std::move(c);
  return true;
}

std::unique_ptr<Conn> Server::Impl::unpark(Loop& l, uint64_t key) {
  const auto fd = static_cast<uint32_t>(key);
  std::lock_guard lock(l.mu);
  if (fd >= l.parked.size()) return nullptr;
  Parked& slot = l.parked[fd];
  if (!slot.conn || slot.gen != static_cast<uint32_t>(key >> 32)) return nullptr;
  return std::move(slot.conn);
}

void Server::Impl::expireParked(Loop& l, Clock::time_point upTo) {
  std::vector<std::unique_ptr<Conn>> over;
  {
    std::lock_guard lock(l.mu);
    for (auto& slot : l.parked) {
      if (!slot.conn || slot.deadline > upTo) continue;
      if (slot.sending && !slot.conn->sendStalled(upTo)) {
        slot.deadline = slot.conn->sendDeadline();
        continue;
      }
      over.push_back(std::move(slot.conn));
    }
  }
  for (auto& c : over) endConn(std::move(c));
}

void Server::Impl::endParked() {
  std::vector<std::unique_ptr<Conn>> over, sending;
  for (auto& l : loops) {
    std::lock_guard lock(l->mu);
    for (auto& slot : l->parked)
      if (slot.conn) (slot.sending ? sending : over).push_back(std::move(slot.conn));
  }
  for (auto& c : over) endConn(std::move(c));
  if (sending.empty()) return;
  // Shared, so that the connections are still at hand when no thread starts.
  auto cs = std::make_shared<std::vector<std::unique_ptr<Conn>>>(std::move(sending));
  std::lock_guard lock(threadsMu);
  auto it = threads.emplace(threads.end());
  try {
    *it = std::thread([self = shared_from_this(), it, cs] {
      blockPipeForGood();
      self->drainSends(std::move(*cs));
      self->threadDone(it);
    });
  } catch (const std::system_error& e) {
    threads.erase(it);
    kr::log::Printf("http: cannot start the shutdown's sender: {}", e.what());
    for (auto& c : *cs) endConn(std::move(c));
  }
}

void Server::Impl::drainSends(std::vector<std::unique_ptr<Conn>> cs) {
  std::vector<pollfd> p;
  while (!cs.empty()) {
    p.clear();
    for (auto& c : cs) p.push_back({c->fd(), POLLOUT, 0});
    if (::poll(p.data(), p.size(), static_cast<int>(tick.count())) < 0 && errno != EINTR) break;
    const auto now = Clock::now();
    // From the back, so that the last one moved into a finished one's
    // place was looked at already.
    for (size_t i = cs.size(); i-- > 0;) {
      if (p[i].revents == 0 && !cs[i]->sendStalled(now)) continue;
      if (p[i].revents != 0 && cs[i]->run() == Step::Send) continue;
      endConn(std::move(cs[i]));
      cs[i] = std::move(cs.back());
      cs.pop_back();
    }
  }
  for (auto& c : cs) endConn(std::move(c));
}

size_t Server::Impl::parkedSends() {
  size_t n = 0;
  for (auto& l : loops) {
    std::lock_guard lock(l->mu);
    for (const auto& slot : l->parked) n += slot.conn && slot.sending;
  }
  return n;
}

void Server::Impl::endConn(std::unique_ptr<Conn> c) {
  const int fd = c->fd();
  if (c->registered) ::epoll_ctl(loops[c->loop()]->ep, EPOLL_CTL_DEL, fd, nullptr);
  c.reset();
  releaseConn(fd);
}

bool Server::Impl::startWorker(Loop& l) {
  {
    std::lock_guard lock(spareMu);
    if (spares > handedOn.size()) {
      handedOn.push_back(&l);
      spareCv.notify_one();
      return true;
    }
  }
  std::lock_guard lock(threadsMu);
  if (closing.load()) return true;
  auto it = threads.emplace(threads.end());
  try {
    *it = std::thread([self = shared_from_this(), it, l = &l] {
      blockPipeForGood();
      for (Loop* next = l; next != nullptr && self->runLoop(*next);) next = self->awaitLoop();
      self->threadDone(it);
    });
  } catch (const std::system_error& e) {
    threads.erase(it);
    kr::log::Printf("http: cannot start a worker: {}", e.what());
    return false;
  }
  return true;
}

Server::Impl::Loop* Server::Impl::awaitLoop() {
  // Spares beyond one per loop end; so does one that waited this long.
  constexpr auto kSpareWait = std::chrono::seconds(60);
  std::unique_lock lock(spareMu);
  if (spares >= loops.size()) return nullptr;
  ++spares;
  spareCv.wait_for(lock, kSpareWait, [&] { return closing.load() || !handedOn.empty(); });
  --spares;
  if (closing.load() || handedOn.empty()) return nullptr;
  Loop* l = handedOn.back();
  handedOn.pop_back();
  return l;
}

bool Server::Impl::runLoop(Loop& l) {
  while (!closing.load()) {
    epoll_event ev{};
    int n = ::epoll_wait(l.ep, &ev, 1, static_cast<int>(tick.count()));
    if (closing.load()) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      kr::log::Printf("http: epoll_wait: {}", std::strerror(errno));
      return false;
    }
    // One clock read serves the sweep and the request's stamp.
    const auto now = Clock::now();
    if (now >= l.nextSweep) {
      expireParked(l, now);
      l.nextSweep = now + tick;
    }
    if (n == 0) continue;
    auto c = unpark(l, ev.data.u64);
    if (!c) continue;  // ended meanwhile
    Clock::rep began = std::max<Clock::rep>(now.time_since_epoch().count(), 1);
    l.busySince.store(began);
    // After the stamp: the accept loop sets the flag before it looks at the
    // stamps a last time, so one of the two sees the other.
    if (supervisorIdle.load() && supervisorIdle.exchange(false)) {
      uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(superviseFd, &one, sizeof one);
    }
    c->resume();
    serve(std::move(c));
    // Blocked for too long, this worker has lost the loop to another.
    if (!l.busySince.compare_exchange_strong(began, 0)) return true;
  }
  return false;
}

bool Server::Impl::superviseLoops() {
  const Clock::rep limit = (Clock::now() - kStuck).time_since_epoch().count();
  bool serving = false;
  for (auto& lp : loops) {
    Loop& l = *lp;
    Clock::rep t = l.busySince.load();
    serving |= t != 0;
    if (l.orphan || (t != 0 && t <= limit && l.busySince.compare_exchange_strong(t, 0))) l.orphan = !startWorker(l);
  }
  return serving;
}

Server::Server(ServerOptions opts) : d_(std::make_shared<Impl>(std::move(opts))) {}

Server::~Server() {
  d_->beginShutdown();
  {
    std::unique_lock lock(d_->mu);
    for (const auto& c : d_->conns) ::shutdown(c.first, SHUT_RDWR);
    d_->cv.wait(lock, [&] { return d_->active == 0; });
  }
  if (d_->serveThread.joinable()) d_->serveThread.join();
  d_->waitServeEnded();
  d_->joinThreads();
}

Result<void> Server::Listen() {
  std::string_view addr = d_->opts.Addr;
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error::Plain("listen " + std::string(addr) + ": missing port in address"));
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    asio::ip::tcp::endpoint ep;
    if (host.empty()) {
      ep = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), static_cast<unsigned short>(std::stoi(port)));
    } else {
      asio::ip::tcp::resolver res(d_->ioc);
      auto results = res.resolve(host, port, asio::ip::tcp::resolver::passive);
      if (results.empty()) return Fail(Error::Plain("listen " + std::string(addr) + ": no address"));
      ep = results.begin()->endpoint();
    }
    auto& acc = d_->acceptor.emplace(d_->ioc);
    acc.open(ep.protocol());
    acc.set_option(asio::socket_base::reuse_address(true));
    if (host.empty()) {
      error_code ec;
      acc.set_option(asio::ip::v6_only(false), ec);
    }
    acc.bind(ep);
    acc.listen(asio::socket_base::max_listen_connections);
    d_->port = acc.local_endpoint().port();
  } catch (const std::exception& e) {
    d_->acceptor.reset();
    return Fail(Error::Plain("listen tcp " + std::string(addr) + ": " + e.what()));
  }
  return Ok();
}

int Server::Port() const { return d_->port; }

ServerStats Server::Stats() const {
  const size_t parkedSends = d_->parkedSends();
  std::lock_guard lock(d_->mu);
  return ServerStats{d_->active, d_->idleConns(), d_->bodyBytes, parkedSends, d_->blockedSends};
}

Result<void> Server::Serve() {
  if (!d_->acceptor) return Fail(Error::Plain("http: Serve before Listen"));
  int lfd = d_->acceptor->native_handle();
  auto self = d_;
  {
    std::lock_guard lock(d_->mu);
    d_->serving = true;
  }
  struct Ended {
    Impl& d;
    ~Ended() { d.serveEnded(); }
  } ended{*d_};
  if (d_->superviseFd < 0) return Fail(Error::Plain(std::string("http: eventfd: ") + std::strerror(errno)));
  for (auto& l : d_->loops) {
    if (l->ep < 0) return Fail(Error::Plain("http: epoll: cannot create an epoll set"));
    if (!d_->startWorker(*l)) return Fail(Error::Plain("http: cannot start a worker"));
  }
  // The tick joins the threads of finished workers and closes idle
  // connections under pressure. While workers serve, the loop also wakes
  // every kStuck to hand on the loops of blocked ones.
  constexpr int kQuietChecks = 25;  // of kStuck each, before the loop sleeps a tick
  int quiet = 0;
  auto nextSweep = Clock::now() + d_->tick;
  while (!d_->closing.load()) {
    pollfd p[3] = {{lfd, POLLIN, 0}, {d_->wake[0], POLLIN, 0}, {d_->superviseFd, POLLIN, 0}};
    const bool idle = d_->supervisorIdle.load();
    int r = ::poll(p, 3, static_cast<int>((idle ? d_->tick : Impl::kStuck).count()));
    if (p[2].revents & POLLIN) {
      uint64_t n;
      [[maybe_unused]] auto got = ::read(d_->superviseFd, &n, sizeof n);
    }
    if (d_->superviseLoops()) {
      quiet = 0;
    } else if (!idle && ++quiet >= kQuietChecks) {
      d_->supervisorIdle.store(true);
      if (d_->superviseLoops()) d_->supervisorIdle.store(false);
    }
    if (auto now = Clock::now(); now >= nextSweep) {
      d_->reapThreads();
      d_->sweepIdle();
      nextSweep = now + d_->tick;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Plain(std::string("http: accept: ") + std::strerror(errno)));
    }
    if (d_->closing.load()) break;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Non-blocking, as every read and write on it is: a file sent with
    // sendfile then waits for a slow reader under the same stall timeout.
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    Peer peer = peerOf(ss);
    // Over a cap the connection is closed at once, before it costs a thread.
    if (!d_->admitConn(fd, peer)) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    d_->startConn(fd, peerText(ss), peer.client);
  }
  error_code ec;
  d_->acceptor->close(ec);
  return Fail(ErrServerClosed);
}

Result<void> Server::Start() {
  if (auto ok = Listen(); !ok) return ok;
  d_->serveThread = std::thread([this] { (void)Serve(); });
  return Ok();
}

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  d_->beginShutdown();
  if (d_->serveThread.joinable()) d_->serveThread.join();
  std::unique_lock lock(d_->mu);
  if (d_->cv.wait_until(lock, deadline, [&] { return d_->active == 0; })) {
    lock.unlock();
    d_->waitServeEnded();
    d_->joinThreads();
    return Ok();
  }
  for (const auto& c : d_->conns) ::shutdown(c.first, SHUT_RDWR);
  return Fail(ErrDeadlineExceeded);
}

}  // namespace kr::http
