#include "http/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "http/router.h"
#include "support/raw_client.h"
#include "util/cpus.h"

namespace kr::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;

constexpr size_t kHuge = 16 << 20;  // more than the socket buffers of both ends hold

// An unnamed file of `size` bytes (a pattern that shows any byte out of
// place, or zeros when sparse); closed with the fixture.
int tempFile(size_t size, bool sparse) {
  char name[] = "/tmp/kr-server-test-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return -1;
  ::unlink(name);
  if (sparse) return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? fd : -1;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('0' + (i * 7 + i / 251) % 75);
  return ::write(fd, bytes.data(), size) == static_cast<ssize_t>(size) ? fd : -1;
}

std::string fileBytes(int fd, size_t off, size_t n) {
  std::string out(n, '\0');
  out.resize(static_cast<size_t>(std::max<ssize_t>(::pread(fd, out.data(), n, static_cast<off_t>(off)), 0)));
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.Handle("GET /hello", [](ResponseWriter& w, Request& r) {
      w.Header().Set("Content-Type", "text/plain");
      w.Write("hello");
    });
    router.Handle("GET /stream", [](ResponseWriter& w, Request&) {
      for (const char* piece : {"a", "bb", "ccc"}) {
        w.Write(piece);
        w.Flush();
      }
    });
    router.Handle("GET /big", [](ResponseWriter& w, Request&) {
      std::string piece(10000, 'x');
      for (int i = 0; i < 10; ++i) w.Write(piece);
    });
    router.Handle("GET /declared", [](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Length", "4");
      w.Write("abcd");
      EXPECT_FALSE(w.Write("e"));
    });
    router.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
      char buf[4096];
      for (;;) {
        auto n = r.Body().Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        w.Write(std::string_view(buf, *n));
        w.Flush();
      }
    });
    router.Handle("POST /read", [](ResponseWriter& w, Request& r) {
      auto all = r.ReadAll(1024);
      if (!all) return TextError(w, all.error().Message(), 400);
      w.Write("got " + std::to_string(all->size()));
    });
    router.Handle("POST /ignore", [](ResponseWriter& w, Request&) { w.Write("ignored"); });
    router.Handle("POST /whole", [](ResponseWriter& w, Request& r) {
      auto all = r.ReadAll(64 << 20);
      if (!all) return TextError(w, all.error().Message(), 400);
      w.Write("got " + std::to_string(all->size()));
    });
    router.Handle("GET /huge", [](ResponseWriter& w, Request&) {
      std::string piece(1 << 16, 'h');
      w.Header().Set("Content-Length", std::to_string(kHuge));
      for (size_t sent = 0; sent < kHuge; sent += piece.size())
        if (!w.Write(piece)) return;
    });
    // A file body: whole, after bytes the writer holds, a part, longer
    // than the file (the body ends short), or of undeclared length.
    router.Handle("GET /file/{mode}", [this](ResponseWriter& w, Request& r) {
      const std::string mode(r.PathValue("mode"));
      const auto size = static_cast<int64_t>(kFileSize);
      if (mode == "whole") {
        w.Header().Set("Content-Length", std::to_string(size));
        EXPECT_TRUE(w.WriteFile(fileFd, 0, size));
      } else if (mode == "held") {
        w.Header().Set("Content-Length", std::to_string(size + 3));
        w.Write("pre");
        EXPECT_TRUE(w.WriteFile(fileFd, 0, size));
      } else if (mode == "part") {
        w.Header().Set("Content-Length", "5000");
        EXPECT_TRUE(w.WriteFile(fileFd, 70000, 5000));
      } else if (mode == "short") {
        w.Header().Set("Content-Length", std::to_string(size + 10));
        EXPECT_FALSE(w.WriteFile(fileFd, 0, size + 10));
      } else {
        EXPECT_TRUE(w.WriteFile(fileFd, 0, size));
      }
    });
    router.Handle("GET /hugefile", [this](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Length", std::to_string(kHuge));
      w.WriteFile(hugeFd, 0, static_cast<int64_t>(kHuge));
    });
    router.Handle("GET /holdfile", [this](ResponseWriter& w, Request&) {
      ++holding;
      release.wait();
      w.Header().Set("Content-Length", std::to_string(kHuge));
      w.WriteFile(hugeFd, 0, static_cast<int64_t>(kHuge));
    });
    router.Handle("GET /slow", [this](ResponseWriter& w, Request&) {
      entered.set_value();
      release.wait();
      w.Write("done");
    });
    router.Handle("GET /hold", [this](ResponseWriter& w, Request&) {
      ++holding;
      release.wait();
      w.Write("held");
    });
    // Longer than a worker may block before its loop is handed on.
    router.Handle("GET /nap", [](ResponseWriter& w, Request&) {
      std::this_thread::sleep_for(10ms);
      w.Write(std::to_string(::gettid()));  // a new thread has a new one, unlike its std::thread::id
    });
    router.Handle("GET /abort/{n}", [](ResponseWriter& w, Request& r) {
      w.Write(std::string(std::stoul(std::string(r.PathValue("n"))), 'z'));
      w.Abort();
      EXPECT_FALSE(w.Write("more"));
    });
    router.Handle("GET /throw", [](ResponseWriter&, Request&) -> void { throw std::runtime_error("boom"); });
    router.Handle("GET /info/{rest...}", [](ResponseWriter& w, Request& r) {
      w.Write(r.Method() + " " + std::string(r.PathValue("rest")) + " " + r.Host() + " " +
              (r.RemoteAddr().starts_with("127.0.0.1:") ? "local" : r.RemoteAddr()));
    });
  }

  void TearDown() override {
    releaseOnce();
    srv.reset();  // its threads use the members below
    for (int fd : {fileFd, hugeFd})
      if (fd >= 0) ::close(fd);
  }
  void releaseOnce() {
    if (!released) releaser.set_value();
    released = true;
  }

  void start(ServerOptions o = {}) {
    o.Addr = "127.0.0.1:0";
    o.Handler = router.AsHandler();
    srv = std::make_unique<Server>(std::move(o));
    ASSERT_TRUE(srv->Start());
  }

  static constexpr size_t kFileSize = 100000;  // more than one piece of a copying writer
  Router router;
  int fileFd = -1, hugeFd = -1;
  std::unique_ptr<Server> srv;
  std::promise<void> entered;
  std::promise<void> releaser;
  std::shared_future<void> release = releaser.get_future().share();
  bool released = false;
  std::atomic<int> holding{0};
};

// The threads of this process.
int threadCount() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  std::fclose(f);
  return n;
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  start();
  RawConn c(srv->Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hello");
  EXPECT_EQ(r1->headers.Get("Content-Length"), "5");
  EXPECT_TRUE(r1->headers.Has("Date"));
  EXPECT_FALSE(r1->headers.Has("Connection"));
  // Two requests in one packet, the second on the same connection.
  ASSERT_TRUE(c.Send("GET /info/a%2Fb/c HTTP/1.1\r\nHost: h.test\r\n\r\nHEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "GET a/b/c h.test local");
  auto r3 = c.Read(/*head=*/true);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 200);
  EXPECT_EQ(r3->headers.Get("Content-Length"), "5");
  // HTTP/1.0 closes unless asked to keep alive.
  RawConn old(srv->Port());
  ASSERT_TRUE(old.Send("GET /hello HTTP/1.0\r\n\r\n"));
  auto r4 = old.Read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->headers.Get("Connection"), "close");
  EXPECT_TRUE(old.ClosedWithin(2s));
  // Connection: close is honoured.
  RawConn cl(srv->Port());
  ASSERT_TRUE(cl.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(cl.Read());
  EXPECT_TRUE(cl.ClosedWithin(2s));
}

TEST_F(ServerTest, StreamedAnswers) {
  start();
  RawConn c(srv->Port());
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto s = c.Read();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->chunked);
  EXPECT_EQ(s->body, "abbccc");
  auto big = c.Read();
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->chunked);
  EXPECT_EQ(big->body, std::string(100000, 'x'));
  ASSERT_TRUE(c.Send("GET /declared HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto d = c.Read();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->chunked);
  EXPECT_EQ(d->body, "abcd");
  // HTTP/1.0 gets a close-delimited stream instead of chunks.
  RawConn old(srv->Port());
  ASSERT_TRUE(old.Send("GET /stream HTTP/1.0\r\n\r\n"));
  auto o = old.Read();
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->chunked);
  EXPECT_EQ(o->body, "abbccc");
}

// An answer the handler aborts never looks whole: the body is cut (no final
// chunk) and the connection closes, whether or not bytes went out already.
TEST_F(ServerTest, AbortedAnswersEndTheConnection) {
  start();
  for (const char* n : {"100000", "10"}) {
    SCOPED_TRACE(n);
    RawConn c(srv->Port());
    ASSERT_TRUE(c.Send(std::string("GET /abort/") + n + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_FALSE(c.Read());
    EXPECT_TRUE(c.ClosedWithin(std::chrono::seconds(5)));
  }
}

TEST_F(ServerTest, StreamedRequestBody) {
  start();
  RawConn c(srv->Port());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"));
  // The first piece comes back before the rest is sent.
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  auto piece = c.ReadUntil("first\r\n");
  ASSERT_TRUE(piece) << "first piece not echoed while the body was still open";
  ASSERT_TRUE(c.Send("6\r\nsecond\r\n0\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("second\r\n"));
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n"));
  // Expect: 100-continue is answered when the handler reads.
  ASSERT_TRUE(c.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(cont);
  EXPECT_EQ(*cont, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("abc"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got 3");
  // A body the handler ignores is dropped and the connection stays usable.
  ASSERT_TRUE(c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto ign = c.Read();
  ASSERT_TRUE(ign);
  EXPECT_EQ(ign->body, "ignored");
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST_F(ServerTest, BadInputIsAnsweredAndClosed) {
  ServerOptions o;
  o.MaxHeaderBytes = 4096;
  start(o);
  struct Case {
    std::string name, request;
    int status;
    std::string bodyPart;
  };
  const Case cases[] = {
      {"malformed request line", "GET/hello\r\n\r\n", 400, ""},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400, ""},
      {"header over the limit", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431, ""},
      {"missing Host", "GET /hello HTTP/1.1\r\n\r\n", 400, "Host"},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"unsupported transfer coding", "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501, ""},
      {"conflicting lengths", "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400, ""},
      {"body over the limit", "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'b'), 400, "too large"},
      {"truncated chunked body", "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", 400, "unexpected EOF"},
      {"bad chunk size", "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400, "malformed"},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv->Port());
    ASSERT_TRUE(conn.Send(c.request));
    conn.CloseWrite();
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.bodyPart), std::string::npos) << r->body;
    EXPECT_TRUE(conn.ClosedWithin(2s));
  }
  // Bytes that are not UTF-8 in the path reach the handler as they are.
  RawConn raw(srv->Port());
  ASSERT_TRUE(raw.Send("GET /info/\xff\xfe%FF HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = raw.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET \xff\xfe\xff x local");
}

TEST_F(ServerTest, Timeouts) {
  ServerOptions o;
  o.ReadHeaderTimeout = 300ms;
  o.ReadTimeout = 600ms;
  o.IdleTimeout = 200ms;
  start(o);
  // A header trickling in byte by byte is cut off at the header deadline.
  {
    RawConn c(srv->Port());
    auto t0 = std::chrono::steady_clock::now();
    std::string req = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    bool answered = false;
    for (int i = 0; i < 40 && !answered; ++i) {
      c.Send(i == 0 ? req : std::string("a"));
      answered = c.Fill(1, 50ms);
    }
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_TRUE(c.ClosedWithin(1s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  }
  // An idle keep-alive connection is closed after the idle timeout, and a
  // connection that never sends a byte after the header timeout, silently.
  {
    RawConn c(srv->Port());
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.Read());
    EXPECT_TRUE(c.ClosedWithin(2s));
    RawConn quiet(srv->Port());
    EXPECT_TRUE(quiet.ClosedWithin(2s));
    EXPECT_FALSE(quiet.Read(false, 10ms));
  }
  // A body slower than the read timeout fails the handler's read.
  {
    RawConn c(srv->Port());
    ASSERT_TRUE(c.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
    auto r = c.Read(false, 3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "i/o timeout\n");
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
}

TEST_F(ServerTest, GracefulShutdownDrainsRunningRequests) {
  start();
  RawConn idle(srv->Port());
  ASSERT_TRUE(idle.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  RawConn busy(srv->Port());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();

  auto done = std::async(std::launch::async, [&] { return srv->Shutdown(std::chrono::steady_clock::now() + 5s); });
  EXPECT_TRUE(idle.ClosedWithin(2s));
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);  // still waiting for /slow
  RawConn late(srv->Port());
  EXPECT_FALSE(late.Connected() && late.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n") && late.Read(false, 300ms));
  releaseOnce();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_TRUE(done.get());
}

TEST_F(ServerTest, ShutdownDeadlineClosesWhatIsLeft) {
  start();
  RawConn busy(srv->Port());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();
  auto res = srv->Shutdown(std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrDeadlineExceeded));
  releaseOnce();
  EXPECT_TRUE(busy.ClosedWithin(2s));
}

TEST(ServerListen, UnusableAddressFails) {
  ServerOptions o;
  o.Handler = [](ResponseWriter&, Request&) {};
  o.Addr = "127.0.0.1";
  EXPECT_FALSE(Server(o).Listen());
  Server first({.Addr = "127.0.0.1:0", .Handler = o.Handler});
  ASSERT_TRUE(first.Listen());
  o.Addr = "127.0.0.1:" + std::to_string(first.Port());
  EXPECT_FALSE(Server(o).Listen());
}

}  // namespace
}  // namespace kr::http

namespace kr::http {
namespace {

// Headers the server's own answers must carry, as the program's security
// headers would be.
void markOwn(Headers& h) { h.Set("X-Own", "1"); }

TEST_F(ServerTest, HTTP11Details) {
  ServerOptions o;
  o.MaxHeaderBytes = 4096;
  o.ReadHeaderTimeout = 300ms;
  o.OwnAnswerHeaders = markOwn;
  start(o);
  struct Case {
    std::string name, request;
    int status;
    bool closes;
  };
  const Case cases[] = {
      {"two different Host headers", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
      {"the same Host twice", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, true},
      {"empty lines before the request line", "\r\n\r\n\nGET /hello HTTP/1.1\r\nHost: a\r\n\r\n", 200, false},
      {"Transfer-Encoding under HTTP/1.0",
       "POST /read HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       true},
      {"own 400", "GET/hello\r\n\r\n", 400, true},
      {"own 431", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431, true},
      {"own 501", "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501, true},
      {"own 408", "GET /hello HTTP/1.1\r\nHost: x\r\n", 408, true},
      {"500 after a throwing handler", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv->Port());
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.Read(false, 3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status != 200) {
      EXPECT_EQ(r->headers.Get("X-Own"), "1");
    }
    if (c.closes) {
      EXPECT_TRUE(conn.ClosedWithin(2s));
    } else {
      EXPECT_FALSE(conn.ClosedWithin(100ms));
    }
  }
}

// Waits until the listener's numbers satisfy `ok`.
template <class Pred>
bool statsReach(Server& srv, Pred ok) {
  for (int i = 0; i < 1000; ++i) {
    if (ok(srv.Stats())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Requests that block their thread (many more than there are CPUs) hold
// up no other request, and connections between requests hold no thread.
TEST_F(ServerTest, BlockedHandlersDelayNoOtherAndIdleConnectionsHoldNoThread) {
  start();
  const int blocked = 3 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < blocked; ++i) {
    held.push_back(std::make_unique<RawConn>(srv->Port()));
    ASSERT_TRUE(held.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 500 && holding.load() < blocked; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(holding.load(), blocked) << "every blocked request got a thread of its own";
  {
    RawConn quick(srv->Port());
    ASSERT_TRUE(quick.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = quick.Read(false, 2s);
    ASSERT_TRUE(r) << "a quick request is served while the others block";
    EXPECT_EQ(r->body, "hello");
  }
  releaseOnce();
  for (auto& c : held) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "held");
  }

  // 200 kept connections between requests, each served once before.
  const int before = threadCount();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawConn>(srv->Port()));
    ASSERT_TRUE(idle.back()->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle.back()->Read());
  }
  ASSERT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.IdleConns >= 200; }));
  EXPECT_LT(threadCount() - before, 20) << "idle connections wait without a thread";
  for (auto& c : idle) {
    ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r) << "an idle connection is served when its next request comes";
    EXPECT_EQ(r->body, "hello");
  }
}

bool served(RawConn& c) { return c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n") && c.Read(false, 2s).has_value(); }

// A worker that blocked long enough to lose its loop serves the next loop
// handed on, so what its thread holds (a script engine's context) is kept.
TEST_F(ServerTest, SlowRequestsInARowReuseTheirThreads) {
  start();
  RawConn c(srv->Port());
  std::set<std::string> threads;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(c.Send("GET /nap HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    threads.insert(r->body);
  }
  EXPECT_LE(threads.size(), 4u);
}

// On a server that was quiet, one kept connection's blocked request delays
// none of the others, whichever worker they wait for.
TEST_F(ServerTest, AQuietServerHandsOnTheWorkOfABlockedWorkerAtOnce) {
  start();
  const int n = 2 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 1;
  std::vector<std::unique_ptr<RawConn>> kept;
  for (int i = 0; i < n; ++i) {
    kept.push_back(std::make_unique<RawConn>(srv->Port()));
    ASSERT_TRUE(kept.back()->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(kept.back()->Read());
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(kept[0]->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 100 && holding.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  for (int i = 1; i < n; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(kept[i]->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = kept[i]->Read(false, 500ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }
  releaseOnce();
  auto r = kept[0]->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "held");
}

TEST_F(ServerTest, ConnectionCapsCloseAtOnceOrMakeRoomFromIdleConnections) {
  ServerOptions o;
  o.MaxConnsPerClient = 2;
  o.MaxConns = 3;
  start(o);
  RawConn a1(srv->Port()), a2(srv->Port());
  // a2 is served only once a1 is marked idle again (a2, not begun, counts as
  // idle already), so that a1 has been idle longest even when a busy machine
  // delays a connection's thread.
  ASSERT_TRUE(served(a1));
  ASSERT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.IdleConns == 2; }));
  ASSERT_TRUE(served(a2));
  RawConn a3(srv->Port());
  EXPECT_TRUE(a3.ClosedWithin(1s)) << "over the cap of its address";
  RawConn b1(srv->Port(), "127.0.0.2");
  EXPECT_TRUE(served(b1));
  ASSERT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.IdleConns == 3; }));
  // At the cap for all, the connection idle longest makes room.
  RawConn b2(srv->Port(), "127.0.0.2");
  EXPECT_TRUE(served(b2));
  EXPECT_TRUE(a1.ClosedWithin(1s));
  EXPECT_FALSE(a2.ClosedWithin(50ms));
  // With every connection busy (a request begun) a new one is refused.
  for (RawConn* c : {&a2, &b1, &b2}) ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\n"));
  ASSERT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.Conns == 3 && s.IdleConns == 0; }));
  RawConn c1(srv->Port(), "127.0.0.3");
  EXPECT_TRUE(c1.ClosedWithin(1s));
  // A slot that is given back is taken again.
  a2.CloseWrite();
  EXPECT_TRUE(a2.ClosedWithin(2s));
  ASSERT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.Conns == 2; }));
  RawConn a4(srv->Port());
  EXPECT_TRUE(served(a4));
}

// The last eighth of the connections is the reserve: while it is in use,
// clients (IPv6 ones by their /48) holding many connections get no more, and
// idle connections get the shorter timeout.
TEST_F(ServerTest, UnderPressureTheReserveIsForLightClientsAndIdleOnesGoSooner) {
  ServerOptions o;
  o.MaxConns = 16;  // a reserve of 2
  o.MaxConnsPerClient = 12;
  o.IdleTimeout = 20s;
  o.IdleTimeoutUnderPressure = 300ms;
  start(o);
  RawConn quiet(srv->Port(), "127.0.0.9");
  ASSERT_TRUE(served(quiet));
  EXPECT_FALSE(quiet.ClosedWithin(600ms)) << "no pressure yet: the full idle timeout";
  // 13 busy connections (a request begun) from two addresses: 14 in use.
  std::vector<std::unique_ptr<RawConn>> busy;
  for (int i = 0; i < 13; ++i) {
    busy.push_back(std::make_unique<RawConn>(srv->Port(), i < 8 ? "127.0.0.2" : "127.0.0.3"));
    ASSERT_TRUE(busy.back()->Send("GET /hello HTTP/1.1\r\n"));
  }
  ASSERT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.Conns == 14; }));
  EXPECT_TRUE(quiet.ClosedWithin(2s)) << "under pressure an idle connection goes after the shorter timeout";
  busy.push_back(std::make_unique<RawConn>(srv->Port(), "127.0.0.3"));
  ASSERT_TRUE(busy.back()->Send("GET /hello HTTP/1.1\r\n"));
  ASSERT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.Conns == 14; }));
  RawConn heavy(srv->Port(), "127.0.0.2");
  EXPECT_TRUE(heavy.ClosedWithin(1s)) << "8 connections are too many for the reserve, below the per-client cap";
  // The refused connection's slot is given back just after its close.
  ASSERT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.Conns == 14; }));
  RawConn light(srv->Port(), "127.0.0.3");
  EXPECT_TRUE(served(light)) << "6 are few enough";
  RawConn probe(srv->Port(), "127.0.0.4");
  EXPECT_TRUE(served(probe));
  EXPECT_EQ(srv->Stats().Conns, 16u);
}

TEST_F(ServerTest, SendStallEndsTheConnectionButASlowReaderGetsEverything) {
  hugeFd = tempFile(kHuge, true);
  ASSERT_GE(hugeFd, 0);
  ServerOptions o;
  o.SendStallTimeout = 1s;
  start(o);
  // Bytes the handler writes, and a file the kernel sends on its own.
  for (const char* path : {"/huge", "/hugefile"}) {
    SCOPED_TRACE(path);
    const std::string get = "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // Never reads: the write stops moving and the connection is ended.
    RawConn stuck(srv->Port(), nullptr, 4096);
    ASSERT_TRUE(stuck.Send(get));
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      std::this_thread::sleep_for(10ms);
      ended = srv->Stats().Conns == 0;
    }
    EXPECT_TRUE(ended);
    stuck.Drain(200ms);
    EXPECT_LT(stuck.Buffered(), kHuge);
    // Pauses shorter than the stall timeout, with the buffers full, between
    // small reads: slow, but moving.
    RawConn slow(srv->Port(), nullptr, 4096);
    ASSERT_TRUE(slow.Send(get));
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(slow.Fill(slow.Buffered() + 1, 2s));
    }
    auto r = slow.Read(false, 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), kHuge);
  }
}

// Readers that stop reading: a file answer waits in the event loops without
// a thread; other answers hold one, capped per client and in all. A normal
// client is served meanwhile, and slow readers get whole answers.
TEST_F(ServerTest, StalledReadersHoldNoThreadOrAreCappedAndSlowOnesGetEverything) {
  hugeFd = tempFile(kHuge, true);
  ASSERT_GE(hugeFd, 0);
  ServerOptions o;
  o.MaxBlockedSends = 3;
  o.MaxBlockedSendsPerClient = 2;
  // The loops' workers, each with a spare at most, and the accept loop.
  const int bound = threadCount() + 2 * std::max(2, UsableCPUs()) + 4;
  start(o);
  const std::string fileGet = "GET /hugefile HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string bytesGet = "GET /huge HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 200; ++i) {
    stalled.push_back(std::make_unique<RawConn>(srv->Port(), i % 2 ? "127.0.0.2" : "127.0.0.3", 4096));
    ASSERT_TRUE(stalled.back()->Send(fileGet));
  }
  // Each has its answer begun (and reads no more than the head).
  for (auto& c : stalled) ASSERT_TRUE(c->ReadUntil("\r\n\r\n", 20s));
  ASSERT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.ParkedSends == 200; }));
  EXPECT_LE(threadCount(), bound) << "a file answer waits for its reader without a thread";

  // Answers the handler writes: two of one client's four wait, the others
  // are closed; then the one left of the three for all.
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<RawConn>(srv->Port(), "127.0.0.4", 4096));
    ASSERT_TRUE(stalled.back()->Send(bytesGet));
  }
  EXPECT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.BlockedSends == 2 && s.Conns == 202; }));
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<RawConn>(srv->Port(), "127.0.0.5", 4096));
    ASSERT_TRUE(stalled.back()->Send(bytesGet));
  }
  EXPECT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.BlockedSends == 3 && s.Conns == 203; }));
  EXPECT_LE(threadCount(), bound + 3);

  RawConn normal(srv->Port(), "127.0.0.6");
  EXPECT_TRUE(served(normal));
  // A reader with a small window, and the next answer on its connection.
  RawConn slow(srv->Port(), "127.0.0.7", 4096);
  ASSERT_TRUE(slow.Send(fileGet + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = slow.Read(false, 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), kHuge);
  auto hello = slow.Read();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hello");

  // Readers that go away end their connections.
  stalled.clear();
  EXPECT_TRUE(statsReach(*srv, [](const ServerStats& s) {
    return s.Conns == 2 && s.ParkedSends == 0 && s.BlockedSends == 0;
  }));
}

// File answers that wait for their readers when shutdown begins, or that
// begin after it, are finished before the server ends.
TEST_F(ServerTest, ShutdownFinishesFileAnswersThatWaitForTheirReaders) {
  hugeFd = tempFile(kHuge, true);
  ASSERT_GE(hugeFd, 0);
  start();
  RawConn parked(srv->Port(), nullptr, 4096);
  ASSERT_TRUE(parked.Send("GET /hugefile HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.ParkedSends == 1; }));
  RawConn later(srv->Port(), "127.0.0.2", 4096);
  ASSERT_TRUE(later.Send("GET /holdfile HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 1000 && holding.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  RawConn idle(srv->Port(), "127.0.0.3");
  ASSERT_TRUE(served(idle));
  auto done = std::async(std::launch::async, [&] { return srv->Shutdown(std::chrono::steady_clock::now() + 120s); });
  ASSERT_TRUE(idle.ClosedWithin(5s)) << "shutdown has begun";
  releaseOnce();
  for (RawConn* c : {&parked, &later}) {
    auto r = c->Read(false, 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), kHuge);
    EXPECT_TRUE(c->ClosedWithin(5s));
  }
  EXPECT_TRUE(done.get());
}

TEST_F(ServerTest, FileBodiesArriveWholeAndInOrderOnAKeptConnection) {
  fileFd = tempFile(kFileSize, false);
  ASSERT_GE(fileFd, 0);
  start();
  const std::string all = fileBytes(fileFd, 0, kFileSize);
  const struct {
    const char* mode;
    std::string body;
    bool chunked;
  } cases[] = {
      {"whole", all, false},
      {"held", "pre" + all, false},
      {"part", fileBytes(fileFd, 70000, 5000), false},
      {"any", all, true},
  };
  RawConn c(srv->Port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    ASSERT_TRUE(c.Send("GET /file/" + std::string(k.mode) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->chunked, k.chunked);
    EXPECT_TRUE(r->body == k.body) << r->body.size() << " bytes";
  }
  // A HEAD answer carries the length and no bytes: the next answer on the
  // connection is read whole after it.
  ASSERT_TRUE(c.Send("HEAD /file/whole HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto h = c.Read(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->headers.Get("Content-Length"), std::to_string(kFileSize));
  auto hello = c.Read();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hello");
  // A file shorter than the declared length: what there is, then the
  // connection closes, so that the client sees a cut body.
  ASSERT_TRUE(c.Send("GET /file/short HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto top = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(top);
  EXPECT_TRUE(c.ClosedWithin(5s));
  EXPECT_TRUE(c.Take(c.Buffered()) == all);
}

TEST_F(ServerTest, BodyBudgetChargesWhatArrives) {
  ServerOptions o;
  o.BodyBudget = 3 << 20;
  o.BodyBudgetPerClient = 2 << 20;
  o.BodyChargeCap = 1 << 20;
  o.OwnAnswerHeaders = markOwn;
  start(o);
  // Header-only requests that declare 16 MiB, from four addresses, hold
  // nothing: a small login from a fifth is served.
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 8; ++i) {
    std::string from = "127.0.0." + std::to_string(2 + i % 4);
    flood.push_back(std::make_unique<RawConn>(srv->Port(), from.c_str()));
    ASSERT_TRUE(flood.back()->Send(std::string(i % 2 ? "POST /whole" : "POST /echo") +
                                   " HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n"));
  }
  ASSERT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.Conns == 8; }));
  EXPECT_EQ(srv->Stats().BodyBytes, 0u);
  RawConn login(srv->Port(), "127.0.0.6");
  ASSERT_TRUE(login.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  auto lr = login.Read();
  ASSERT_TRUE(lr);
  EXPECT_EQ(lr->body, "got 3");
  flood.clear();

  // Bodies that arrive are charged, each up to the cap: two of them use
  // this address's share.
  const std::string head = "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n";
  const std::string part(1100000, 'b');
  RawConn a1(srv->Port()), a2(srv->Port());
  ASSERT_TRUE(a1.Send(head + part));
  ASSERT_TRUE(a2.Send(head + part));
  ASSERT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.BodyBytes == 2u << 20; }));
  // While bodies that arrived hold the budget, a request with a body is
  // refused before a byte of it is read.
  RawConn a3(srv->Port());
  ASSERT_TRUE(a3.Send(head));
  auto r = a3.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->headers.Get("Retry-After"), "5");
  EXPECT_EQ(r->headers.Get("X-Own"), "1");
  EXPECT_TRUE(a3.ClosedWithin(2s));
  // A long header block needs a larger buffer, which is charged the same way.
  RawConn longHeader(srv->Port());
  ASSERT_TRUE(longHeader.Send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(40000, 'l') + "\r\n\r\n"));
  auto big = longHeader.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 503);
  // A body that outgrows what is left is refused while it arrives.
  RawConn half(srv->Port(), "127.0.0.3");
  ASSERT_TRUE(half.Send(head + std::string(512 << 10, 'h')));
  ASSERT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.BodyBytes == (2u << 20) + (512u << 10); }));
  RawConn outgrows(srv->Port(), "127.0.0.4");
  ASSERT_TRUE(outgrows.Send(head + std::string(600000, 'o')));
  auto late = outgrows.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 503);
  EXPECT_TRUE(late->headers.Has("Retry-After"));
  half.CloseWrite();
  ASSERT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.BodyBytes == 2u << 20; }));
  // Another address gets what is left of the whole budget, then 503.
  RawConn b1(srv->Port(), "127.0.0.2"), b2(srv->Port(), "127.0.0.2");
  ASSERT_TRUE(b1.Send(head + part));
  ASSERT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.BodyBytes == 3u << 20; }));
  ASSERT_TRUE(b2.Send(head));
  auto full = b2.Read();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);
  EXPECT_TRUE(full->headers.Has("Retry-After"));
  // A request without a body is not charged; the charge comes back at the end.
  RawConn get(srv->Port(), "127.0.0.2");
  EXPECT_TRUE(served(get));
  a1.CloseWrite();
  a2.CloseWrite();
  b1.CloseWrite();
  EXPECT_TRUE(statsReach(*srv, [](const ServerStats& s) { return s.BodyBytes == 0; }));
}

TEST_F(ServerTest, EveryBodyHasARateFloorAndAnUnreadOneAShortDrain) {
  ServerOptions o;
  o.BodyMinRate = 1000;  // bytes per second
  o.BodyRateGrace = 300ms;
  o.BodyDrainGrace = 300ms;
  router.Handle("POST /leisurely", [](ResponseWriter& w, Request& r) {
    // Takes its time between reads: that is not the client's fault.
    char b[1];
    auto first = r.Body().Read(b, 1);
    std::this_thread::sleep_for(500ms);
    auto rest = r.ReadAll(1024);
    if (!first || !rest) return TextError(w, "failed", 400);
    w.Write("got " + std::to_string(*first + rest->size()));
  });
  start(o);
  struct Case {
    std::string name, request;
    int status;  // 0: cut off after the answer began
    std::string body;
  };
  const std::string big = " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
  const Case cases[] = {
      {"read whole", "POST /whole" + big + "0123456789", 408, ""},
      {"read in pieces", "POST /echo" + big + "0123456789", 0, ""},
      {"header only, read whole", "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n", 408, ""},
      {"not read at all", "POST /ignore" + big + "0123456789", 200, "ignored"},
      {"header only, not read", "GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n", 200, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv->Port());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.Send(c.request));
    if (c.status == 0) {
      EXPECT_TRUE(conn.ClosedWithin(3s));
    } else {
      auto r = conn.Read(false, 3s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      if (!c.body.empty()) {
        EXPECT_EQ(r->body, c.body);
      }
      EXPECT_TRUE(conn.ClosedWithin(2s));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  }
  // A body that keeps above the floor is read, and a handler that waits
  // between reads is not counted against the client.
  RawConn ok(srv->Port());
  ASSERT_TRUE(ok.Send("POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\n"));
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(ok.Send(std::string(100, 'a')));
    std::this_thread::sleep_for(50ms);
  }
  auto good = ok.Read();
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body, "got 600");
  RawConn slowHandler(srv->Port());
  ASSERT_TRUE(slowHandler.Send("POST /leisurely HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
                               std::string(100, 'z')));
  auto sr = slowHandler.Read();
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->body, "got 100");
}

}  // namespace
}  // namespace kr::http
