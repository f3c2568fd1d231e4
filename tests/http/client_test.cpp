/*
 * Drives the HTTP client against a real Server on the loopback interface, with routes that echo,
 * redirect, stall or answer late. The fixture starts the server before each test and stops it
 * afterwards, and the tests build clients with different limits and timeouts. The stalling routes
 * wait on a future that TearDown fulfils, so the time limits in the tests are chosen to be well
 * below the waits in the handlers.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "http/router.h"
#include "http/server.h"

namespace kr::http {
namespace {

using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.Handle("GET /size/{n}", [](ResponseWriter& w, Request& r) {
      w.Write(std::string(std::stoul(std::string(r.PathValue("n"))), 'z'));
    });
    // The answer's headers report what reached the server, so a test can check the method, the
    // declared length and a request header from the client's side.
    router.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
      auto body = r.ReadAll(1 << 20);
      w.Header().Set("X-Method", r.Method());
      w.Header().Set("X-Length", std::to_string(r.ContentLength()));
      w.Header().Set("X-Seen", r.Header().Get("X-Test"));
      w.Write(body ? *body : "error");
    });
    router.Handle("PUT /echo", [](ResponseWriter& w, Request& r) {
      auto body = r.ReadAll(1 << 20);
      w.Write(r.Method() + ":" + (body ? *body : "error"));
    });
    router.Handle("GET /hop", [](ResponseWriter& w, Request& r) { Redirect(w, r, "/size/3", 302); });
    // The wait ends on release or after 5 seconds, whichever comes first, so a client that fails
    // to give up gets an answer in the end and the test does not hang.
    router.Handle("GET /stall", [this](ResponseWriter& w, Request&) {
      release.wait_for(5s);
      w.Write("late");
    });
    // The flush sends the first bytes ahead of the wait, so the client sees a transfer that starts
    // and then falls silent.
    router.Handle("GET /trickle", [this](ResponseWriter& w, Request&) {
      w.Write("first");
      w.Flush();
      release.wait_for(5s);
      w.Write("late");
    });
    // The pause of 1500 ms comes after the body is read. It lies between the 200 ms idle time and
    // the 3 s answer time of the clients that call this route.
    router.Handle("POST /slow", [](ResponseWriter& w, Request& r) {
      auto body = r.ReadAll(1 << 20);
      std::this_thread::sleep_for(1500ms);
      w.Write(r.Method() + ":" + std::to_string(body ? body->size() : 0));
    });
    ServerOptions o;
    // Port 0 lets the system pick a free port, so the base URL can be built only after Start, from
    // Port().
    o.Addr = "127.0.0.1:0";
    o.Handler = router.AsHandler();
    srv = std::make_unique<Server>(o);
    ASSERT_TRUE(srv->Start());
    base = "http://127.0.0.1:" + std::to_string(srv->Port());
  }
  void TearDown() override {
    // The release comes before the server is stopped, so a handler still waiting returns at once
    // and does not sit out its 5 seconds. The server goes here, while the members that the
    // handlers reach through this are still alive.
    releaser.set_value();
    srv.reset();
  }

  Router router;
  std::unique_ptr<Server> srv;
  std::string base;
  std::promise<void> releaser;
  // Members are initialized in the order of their declaration, so releaser must stay above this
  // line. The future is shared because more than one handler may wait on it.
  std::shared_future<void> release = releaser.get_future().share();
};

TEST_F(ClientTest, RequestsBodiesAndRedirects) {
  Client c;
  ClientRequest post{.Method = "POST", .URL = base + "/echo", .Body = "payload"};
  post.Headers.Set("X-Test", "yes");
  auto r = c.Do(Context::Background(), post);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "payload");
  EXPECT_EQ(r->Headers.Get("x-method"), "POST");
  EXPECT_EQ(r->Headers.Get("X-Seen"), "yes");

  // Gives one byte per call, three times, and then 0, which ends the body. The count runs below
  // zero on that last call, so it has to be set back to 3 before the reader is used again.
  struct Reader : BodyReader {
    int left = 3;
    Result<size_t> Read(char* b, size_t) override {
      if (left-- <= 0) return size_t{0};
      b[0] = 'k';
      return size_t{1};
    }
  } reader;
  // No BodyLength is given here, so the client learns where the body ends from the reader alone.
  auto put = c.Do(Context::Background(), {.Method = "PUT", .URL = base + "/echo", .BodyReader = &reader});
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->Body, "PUT:kkk");
  // A streamed body of known length keeps its method and declares its length.
  reader.left = 3;
  auto streamed = c.Do(Context::Background(),
                       {.Method = "POST", .URL = base + "/echo", .BodyReader = &reader, .BodyLength = 3});
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(streamed->Headers.Get("X-Method"), "POST");
  EXPECT_EQ(streamed->Headers.Get("X-Length"), "3");
  EXPECT_EQ(streamed->Body, "kkk");

  // The status and body are those of the redirect's target, and URL names that target in full
  // although the Location was relative.
  auto hop = c.Do(Context::Background(), {.URL = base + "/hop"});
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->Status, 200);
  EXPECT_EQ(hop->Body, "zzz");
  EXPECT_EQ(hop->URL, base + "/size/3");

  Client noFollow({.FollowRedirects = false});
  auto stay = noFollow.Do(Context::Background(), {.URL = base + "/hop"});
  ASSERT_TRUE(stay);
  EXPECT_EQ(stay->Status, 302);
  EXPECT_EQ(stay->Headers.Get("Location"), "/size/3");

  // Only http and https are spoken.
  EXPECT_FALSE(c.Do(Context::Background(), {.URL = "file:///etc/passwd"}));
}

TEST_F(ClientTest, ResponseSizeLimit) {
  // The limit is inclusive: 1000 bytes pass and 1001 fail.
  Client c({.MaxResponseBytes = 1000});
  auto ok = c.Do(Context::Background(), {.URL = base + "/size/1000"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Body.size(), 1000u);
  auto big = c.Do(Context::Background(), {.URL = base + "/size/1001"});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrResponseTooLarge));
  // A request may raise the client's limit, and a sink receives the stream.
  size_t seen = 0;
  // The 0 set on the request overrides the client's 1000, and 300000 bytes come through. The comma
  // expression adds the size and then returns true to go on, and the body stays empty because the
  // sink has taken the bytes.
  auto sunk = c.Do(Context::Background(), {.URL = base + "/size/300000", .MaxResponseBytes = 0,
                                           .OnBody = [&](std::string_view p) { return seen += p.size(), true; }});
  ASSERT_TRUE(sunk);
  EXPECT_EQ(seen, 300000u);
  EXPECT_TRUE(sunk->Body.empty());
}

TEST_F(ClientTest, TimeoutsAndCancellation) {
  Client c({.Timeout = 200ms});
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.Do(Context::Background(), {.URL = base + "/stall"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("timeout"), std::string::npos) << r.error().Message();
  // The handler holds its answer for 5 seconds, so finishing within 3 shows that the client gave
  // up and did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  Client h({.ResponseHeaderTimeout = 200ms});
  auto hr = h.Do(Context::Background(), {.URL = base + "/stall"});
  ASSERT_FALSE(hr);
  EXPECT_NE(hr.error().Message().find("timeout awaiting response headers"), std::string::npos);
  // The wait for the headers begins once the body is sent: a slow upload
  // does not use it up.
  struct SlowBody : BodyReader {
    // Four bytes at 150 ms each take about 600 ms, three times the header timeout of this client,
    // and the request must still succeed.
    int left = 4;
    Result<size_t> Read(char* b, size_t) override {
      if (left-- <= 0) return size_t{0};
      std::this_thread::sleep_for(150ms);
      b[0] = 's';
      return size_t{1};
    }
  } slow;
  auto up = h.Do(Context::Background(), {.Method = "POST", .URL = base + "/echo", .BodyReader = &slow, .BodyLength = 4});
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->Body, "ssss");

  Client plain;
  // Here the limit comes from the context, and the client has no timeout option set.
  auto ctx = Context::Background().WithTimeout(200ms);
  auto cr = plain.Do(ctx, {.URL = base + "/stall"});
  ASSERT_FALSE(cr);
  auto cancelled = Context::Background().WithCancel();
  // The context is cancelled before the call, so the request fails even though its route would
  // answer at once.
  cancelled.Cancel();
  auto cc = plain.Do(cancelled, {.URL = base + "/size/1"});
  ASSERT_FALSE(cc);
  EXPECT_TRUE(cc.error().Is(ErrCanceled));
}

// A body reader over a text, in pieces of at most 7 bytes.
class pieces : public BodyReader {
 public:
  explicit pieces(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The piece is the smallest of the buffer's room, 7 and what is left. With room enough, 100
    // bytes go out as 14 pieces of 7 and one of 2, and then 0 marks the end. The position never
    // passes the size, so the subtraction cannot wrap.
    n = std::min({n, size_t(7), s_.size() - at_});
    std::memcpy(buf, s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

TEST_F(ClientTest, IdleTimeoutsEndStalledTransfersOnly) {
  // No byte for the idle time: the transfer ends, whatever came before.
  Client idle({.IdleTimeout = 300ms});
  std::string got;
  auto r = idle.Do(Context::Background(),
                   {.URL = base + "/trickle", .OnBody = [&](std::string_view p) { return got += p, true; }});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();
  // Bytes that came before the stall have reached the sink even though the call ends in an error.
  EXPECT_EQ(got, "first");

  // After the last byte of a streamed POST body the answer may take the
  // longer answer time; the body goes as a POST of its declared length.
  Client patient({.IdleTimeout = 200ms, .AnswerTimeout = 3s});
  pieces body(std::string(100, 'b'));
  auto ok = patient.Do(Context::Background(),
                       {.Method = "POST", .URL = base + "/slow", .BodyReader = &body, .BodyLength = 100});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Body, "POST:100");
  // Without an answer time the idle time also covers the wait for the answer, so the handler's
  // 1500 ms pause exceeds the 200 ms allowed.
  Client hasty({.IdleTimeout = 200ms});
  // The first reader has been read to its end, so this request needs a new one.
  pieces again(std::string(100, 'b'));
  auto late = hasty.Do(Context::Background(),
                       {.Method = "POST", .URL = base + "/slow", .BodyReader = &again, .BodyLength = 100});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrTimeout));
}

}  // namespace
}  // namespace kr::http
