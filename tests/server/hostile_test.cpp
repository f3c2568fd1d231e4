// The whole program under hostile clients, over real sockets: small caps and
// budgets set through the listener's options keep these tests fast.
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "http/server.h"
#include "program.h"
#include "support/raw_client.h"
#include "support/server_fixture.h"
#include "support/store_fixture.h"
#include "support/offline_geo.h"

namespace kr::app {
namespace {

using namespace std::chrono_literals;
using http::testing::RawConn;

// The resident memory of this process in bytes.
size_t residentBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// Runs the program on a fresh data directory with the listener options
// changed by `tune`; `check` runs while it serves.
void runProgram(const std::function<void(http::ServerOptions&)>& tune,
                const std::function<void(server::Server&, int port)>& check,
                const http::Server** listener = nullptr) {
  store::TempDir dir;
  std::latch stop(1);
  RunHooks hooks;
  hooks.ListenerOptions = tune;
  hooks.ServerOptions = kr::test::OfflineGeo;
  if (listener) hooks.Listener = [listener](const http::Server& l) { *listener = &l; };
  hooks.Listening = [&](server::Server& s, int port) {
    check(s, port);
    stop.count_down();
  };
  hooks.WaitForStop = [&] { stop.wait(); };
  std::vector<std::string> args{"-data", dir.Path().string(), "-addr", "127.0.0.1:0", "-rate-limit", "0"};
  ASSERT_EQ(Run(args, hooks), 0);
}

std::string post(std::string_view path, std::string_view body, std::string_view extra = {}) {
  return std::string("POST ") + std::string(path) + " HTTP/1.1\r\nHost: x\r\nX-KR-CSRF: 1\r\n" + std::string(extra) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// KR_MASTER_TOKEN for one program run (the program takes it out).
class EnvScopeForMaster {
 public:
  EnvScopeForMaster() { ::setenv("KR_MASTER_TOKEN", server::kMaster, 1); }
  ~EnvScopeForMaster() { ::unsetenv("KR_MASTER_TOKEN"); }
};

bool healthy(int port, const char* from = nullptr) {
  RawConn c(port, from);
  if (!c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
  auto r = c.Read(false, 3s);
  return r && r->status == 200;
}

TEST(HostileClients, SlowBodiesStayWithinTheBodyBudget) {
  constexpr size_t kBudget = 16 << 20, kBody = 4 << 20;
  constexpr int kClients = 16;  // 64 MiB announced
  const http::Server* listener = nullptr;
  runProgram(
      [&](http::ServerOptions& o) {
        o.BodyBudget = kBudget;
        o.BodyBudgetPerClient = 4 * kBudget;
      },
      [&](server::Server&, int port) {
        const std::string body = "{\"username\":\"" + std::string(kBody - 40, 'n') + "\",\"password\":\"x\"}";
        const std::string request = post("/api/v1/auth/login", body);
        const size_t headLen = request.size() - body.size();
        ASSERT_TRUE(healthy(port));
        const size_t before = residentBytes();
        std::vector<std::unique_ptr<RawConn>> held;
        int refused = 0;
        for (int i = 0; i < kClients; ++i) {
          auto c = std::make_unique<RawConn>(port);
          ASSERT_TRUE(c->Send(request.substr(0, headLen)));
          // A refusal comes before a byte of the body is read. Once the
          // budget is charged in full every later client is refused, so it
          // may take its time to come on a busy machine.
          const bool full = held.size() == kBudget / kBody;
          if (auto r = c->Read(false, full ? 10s : 150ms)) {
            EXPECT_EQ(r->status, 503);
            EXPECT_TRUE(r->headers.Has("Retry-After"));
            EXPECT_EQ(r->headers.Get("X-Content-Type-Options"), "nosniff");
            ++refused;
            continue;
          }
          // All but the last byte, then the client holds.
          ASSERT_TRUE(c->Send(std::string_view(request).substr(headLen, body.size() - 1)));
          // Bodies are charged as they arrive (in steps of 64 KiB): the next
          // client starts once the server has charged this one.
          const size_t charged = (held.size() + 1) * kBody;
          const auto until = std::chrono::steady_clock::now() + 20s;
          while (listener->Stats().BodyBytes < charged && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
          ASSERT_GE(listener->Stats().BodyBytes, charged);
          EXPECT_FALSE(c->Read(false, 150ms));
          held.push_back(std::move(c));
        }
        EXPECT_EQ(held.size(), kBudget / kBody);
        EXPECT_EQ(refused, kClients - static_cast<int>(kBudget / kBody));
        std::this_thread::sleep_for(300ms);
        const size_t grown = residentBytes() - std::min(before, residentBytes());
        EXPECT_LT(grown, kBudget + (12 << 20)) << grown;
        EXPECT_TRUE(healthy(port));
        // The held bodies complete and are answered as usual.
        for (auto& c : held) ASSERT_TRUE(c->Send("}"));
        for (auto& c : held) {
          auto r = c->Read(false, 10s);
          ASSERT_TRUE(r);
          EXPECT_NE(r->status, 503);
        }
      },
      &listener);
}

// An upload holds its whole file while the media service stores it; it was
// charged at most 16 MiB of the body budget while holding up to 64 MiB.
TEST(HostileClients, UploadsAreChargedTheFileTheyHold) {
  EnvScopeForMaster master;
  constexpr size_t kBudget = 18 << 20;
  runProgram([&](http::ServerOptions& o) { o.BodyBudget = kBudget; },
             [&](server::Server&, int port) {
               auto upload = [&](size_t fileBytes) {
                 const std::string body = "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
                                          std::string(fileBytes, 'x') + "\r\n--XX--\r\n";
                 RawConn c(port);
                 EXPECT_TRUE(c.Send("POST /api/v1/files HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                    std::string(server::kMaster) +
                                    "\r\nContent-Type: multipart/form-data; boundary=XX\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n"));
                 // A charge taken before the body is refused at once.
                 if (auto early = c.Read(false, 150ms)) return early->status;
                 (void)c.Send(body);
                 auto r = c.Read(false, 30s);
                 return r ? r->status : 0;
               };
               EXPECT_EQ(upload(12 << 20), 201);
               // Refused by the listener for want of memory, not answered as a
               // malformed upload by the handler whose read failed.
               EXPECT_EQ(upload(20 << 20), 503) << "20 MiB held against a budget of 18";
               EXPECT_TRUE(healthy(port));
             });
}

TEST(HostileClients, OverLongLoginNamesLeaveTheLimiterAlone) {
  runProgram({}, [&](server::Server& s, int port) {
    auto& limiter = server::ServerTestAccess::limiter(s);
    RawConn c(port);
    // One ordinary wrong login: the address has its key from here on.
    ASSERT_TRUE(c.Send(post("/api/v1/auth/login", "{\"username\":\"someone\",\"password\":\"wrong-password\"}")));
    auto first = c.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 401);
    const size_t before = limiter.Keys();
    const std::string body = "{\"username\":\"" + std::string(256 << 10, 'u') + "\",\"password\":\"wrong-password\"}";
    int refusedAsWrong = 1, blocked = 0;
    for (int i = 1; i < 100; ++i) {
      ASSERT_TRUE(c.Send(post("/api/v1/auth/login", body)));
      auto r = c.Read(false, 5s);
      ASSERT_TRUE(r);
      refusedAsWrong += r->status == 401;
      blocked += r->status == 429;
    }
    EXPECT_EQ(refusedAsWrong, access::kAddressLimit);
    EXPECT_EQ(blocked, 100 - access::kAddressLimit);
    EXPECT_EQ(limiter.Keys(), before);
  });
}

TEST(HostileClients, PerAddressConnectionCapSparesOtherAddresses) {
  runProgram([](http::ServerOptions& o) { o.MaxConnsPerClient = 3; },
             [&](server::Server&, int port) {
               std::vector<std::unique_ptr<RawConn>> idle;
               for (int i = 0; i < 3; ++i) {
                 idle.push_back(std::make_unique<RawConn>(port));
                 ASSERT_TRUE(idle.back()->Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
                 ASSERT_TRUE(idle.back()->Read());
               }
               RawConn over(port);
               EXPECT_TRUE(over.ClosedWithin(1s));
               EXPECT_TRUE(healthy(port, "127.0.0.2"));
             });
}

TEST(HostileClients, SecuritySettingsRefuseWhatCannotBeAHeader) {
  EnvScopeForMaster env;
  runProgram({}, [&](server::Server&, int port) {
    const std::string auth = std::string("Authorization: Bearer ") + server::kMaster + "\r\n";
    struct Case {
      const char* name;
      std::string body;
      const char* code;
    };
    std::string many = "{\"frame_domains\":[";
    for (int i = 0; i < 200000; ++i) many += i ? ",\"a.example\"" : "\"a.example\"";
    many += "]}";
    const Case cases[] = {
        {"NUL in csp", "{\"csp\":\"default-src 'self'\\u0000x\"}", "security.cspInvalid"},
        {"U+2028 in csp", "{\"csp\":\"default-src 'self'\\u2028img-src *\"}", "security.cspInvalid"},
        {"200,000 frame domains", many, "security.frameDomainsTooLong"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      RawConn conn(port);
      std::string req = post("/api/v1/security", c.body, auth);
      req.replace(0, 4, "PUT");
      ASSERT_TRUE(conn.Send(req));
      auto r = conn.Read(false, 10s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400);
      EXPECT_NE(r->body.find(c.code), std::string::npos) << r->body;
    }
    // The headers of a public page stay the defaults.
    RawConn page(port);
    ASSERT_TRUE(page.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = page.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.Get("Content-Security-Policy"), "frame-ancestors 'self'");
    // The listener's own answers carry the headers of every answer.
    RawConn bad(port);
    ASSERT_TRUE(bad.Send("GET/\r\n\r\n"));
    auto own = bad.Read();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 400);
    EXPECT_EQ(own->headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(own->headers.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(own->headers.Get("X-Frame-Options"), "DENY");
  });
}

}  // namespace
}  // namespace kr::app
