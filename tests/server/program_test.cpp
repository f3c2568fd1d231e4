// The program: options and environment, start-up on a fresh data directory,
// the health check, and the ordered shutdown on SIGTERM.
#include <curl/curl.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "http/server.h"
#include "program.h"
#include "secrets/secrets.h"
#include "server/server.h"
#include "store/accounts.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/store_fixture.h"

namespace kr::app {
namespace {

namespace fs = std::filesystem;

// GET over loopback; returns the status (0 on a transport failure).
long httpGet(const std::string& url, std::string* body = nullptr) {
  CURL* c = curl_easy_init();
  std::string sink;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (body) *body = sink;
  return status;
}

// Sets variables for one scope and restores the previous state.
class EnvScope {
 public:
  ~EnvScope() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  void Set(const std::string& k, const std::string& v) {
    const char* old = std::getenv(k.c_str());
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs the program in-process; `check` runs while it serves.
int runInProcess(std::vector<std::string> args, const std::function<void(server::Server&, int)>& check) {
  std::latch stop(1);
  RunHooks hooks;
  hooks.listening = [&](server::Server& s, int port) {
    check(s, port);
    stop.count_down();
  };
  hooks.waitForStop = [&] { stop.wait(); };
  return Run(args, hooks);
}

TEST(ProgramTest, EnvIntReadsSignedDecimalsOnly) {
  EnvScope env;
  struct Case {
    const char* value;
    int64_t want;
  };
  const Case cases[] = {{"256", 256}, {"0", 0}, {"-5", -5}, {"+7", 7}, {"abc", 128}, {"", 128},
                        {" 5", 128},  {"5 ", 128}, {"0x10", 128}, {"99999999999999999999", 128}, {"++1", 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env.Set("KR_TEST_INT", c.value);
    EXPECT_EQ(envInt("KR_TEST_INT", 128), c.want);
  }
  ::unsetenv("KR_TEST_INT");
  EXPECT_EQ(envInt("KR_TEST_INT", 128), 128);
}

TEST(ProgramTest, HealthcheckAddresses) {
  struct Case {
    const char* addr;
    const char* host;
    const char* port;
  };
  const Case ok[] = {{":9000", "", "9000"}, {"[::1]:9000", "::1", "9000"}, {"127.0.0.1:80", "127.0.0.1", "80"}};
  for (const auto& c : ok) {
    SCOPED_TRACE(c.addr);
    auto hp = SplitHostPort(c.addr);
    ASSERT_TRUE(hp) << hp.error().Message();
    EXPECT_EQ(hp->first, c.host);
    EXPECT_EQ(hp->second, c.port);
  }
  for (const char* bad : {"::9000", "9000", "[::1]9000", "[::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SplitHostPort(bad));
    EXPECT_EQ(checkHealth(bad), 1);
  }
}

TEST(ProgramTest, HealthcheckFollowsTheStatus) {
  for (int status : {200, 503}) {
    SCOPED_TRACE(status);
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = [status](http::ResponseWriter& w, http::Request& r) {
      w.WriteHeader(r.Path() == "/healthz" ? status : 404);
    };
    http::Server s(o);
    ASSERT_TRUE(s.Start());
    EXPECT_EQ(checkHealth("127.0.0.1:" + std::to_string(s.Port())), status == 200 ? 0 : 1);
    EXPECT_EQ(checkHealth(":" + std::to_string(s.Port())), status == 200 ? 0 : 1);
    (void)s.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
  // An IPv6 listen address is probed in brackets on the IPv6 loopback.
  http::ServerOptions o6;
  o6.addr = "[::1]:0";
  o6.handler = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); };
  http::Server s6(o6);
  if (s6.Start()) {
    EXPECT_EQ(checkHealth("[::1]:" + std::to_string(s6.Port())), 0);
    (void)s6.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
}

TEST(ProgramTest, StartsOnAFreshDirectoryAndTakesTheSecretsOutOfTheEnvironment) {
  store::TempDir dir;
  const std::string data = (dir.Path() / "fresh" / "nested").string();
  const std::string master(32, 'm');
  EnvScope env;
  env.Set("KR_MASTER_TOKEN", master);
  env.Set("KR_ENCRYPTION_KEY", std::string(40, 'k'));
  env.Set("KR_SETUP_TOKEN", "");
  env.Set("KR_RATE_LIMIT", "77");
  env.Set("KR_CACHE_MB", "256");
  env.Set("KR_HEADLESS", "true");
  int port = 0;
  int rc = runInProcess({"-data", data, "-addr", "127.0.0.1:0", "-cache-mb", "64"}, [&](server::Server& s, int p) {
    port = p;
    for (const char* name : {"KR_MASTER_TOKEN", "KR_ENCRYPTION_KEY", "KR_SETUP_TOKEN", "KR_SSO_PROVIDERS"}) {
      EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
    EXPECT_EQ(s.StartOptions().MasterToken, master);
    // Secrets are sealed under the key from the environment.
    secrets::SecretKeeper envKey;
    envKey.Configure(std::string(40, 'k'), "");
    auto sealed = s.encryptSecret("probe");
    ASSERT_TRUE(sealed) << sealed.error().Message();
    EXPECT_EQ(envKey.DecryptSecret(*sealed).value_or(""), "probe");
    EXPECT_EQ(s.RateLimit(), 77);
    EXPECT_FALSE(s.StartOptions().Headless);  // "true" is not "1"
    EXPECT_EQ(s.StartOptions().Version, "v0.12.0");
    EXPECT_EQ(s.StartOptions().DataDir, data);
    EXPECT_EQ(s.StartOptions().MediaCacheBytes, 512 * 1048576);

    std::string body;
    EXPECT_EQ(httpGet("http://127.0.0.1:" + std::to_string(p) + "/healthz", &body), 200);
    EXPECT_NE(body.find("\"version\":\"v0.12.0\""), std::string::npos);
    EXPECT_EQ(checkHealth("127.0.0.1:" + std::to_string(p)), 0);
    EXPECT_EQ(checkHealth(":" + std::to_string(p)), 0);
    // The master token from the environment works.
    EXPECT_EQ(httpGet("http://127.0.0.1:" + std::to_string(p) + "/api/v1/activity?token=" + master), 501);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::is_directory(fs::path(data) / "media"));
  EXPECT_TRUE(fs::exists(fs::path(data) / "korvane.db"));
  EXPECT_EQ(checkHealth("127.0.0.1:" + std::to_string(port)), 1);  // nothing listens any more
}

TEST(ProgramTest, HeadlessFromTheEnvironmentAndBackOffFromTheCommandLine) {
  store::TempDir dir;
  EnvScope env;
  env.Set("KR_HEADLESS", "1");
  bool headless = false;
  EXPECT_EQ(runInProcess({"-data", dir.Path().string(), "-addr", "127.0.0.1:0"},
                         [&](server::Server& s, int) { headless = s.StartOptions().Headless; }),
            0);
  EXPECT_TRUE(headless);
  EXPECT_EQ(runInProcess({"-data", dir.Path().string(), "-addr", "127.0.0.1:0", "-headless=false"},
                         [&](server::Server& s, int) { headless = s.StartOptions().Headless; }),
            0);
  EXPECT_FALSE(headless);
}

TEST(ProgramTest, ShortSecretsEndTheStart) {
  for (const char* name : {"KR_MASTER_TOKEN", "KR_ENCRYPTION_KEY"}) {
    SCOPED_TRACE(name);
    store::TempDir dir;
    EnvScope env;
    env.Set(name, std::string(31, 'x'));
    bool started = false;
    int rc = runInProcess({"-data", dir.Path().string(), "-addr", "127.0.0.1:0"},
                          [&](server::Server&, int) { started = true; });
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(started);
    EXPECT_EQ(std::getenv(name), nullptr);
  }
}

TEST(ProgramTest, SignOnProvidersAreRefusedUntilSignOnExists) {
  store::TempDir dir;
  EnvScope env;
  env.Set("KR_SSO_PROVIDERS", R"([{"id":"corp"}])");
  EXPECT_EQ(runInProcess({"-data", dir.Path().string(), "-addr", "127.0.0.1:0"}, [](server::Server&, int) {}), 1);
}

// ---- The real program as a child process ----


// Runs the program to its end and collects its output and status.
int runProgram(const std::vector<std::string>& args, std::string* out = nullptr,
               const std::vector<std::string>& env = {}) {
  store::TempDir tmp;
  std::string outFile = tmp.File("out"), errFile = tmp.File("err");
  pid_t pid = fork();
  if (pid == 0) {
    int o = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv{const_cast<char*>(KR_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KR_PROGRAM, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) {
    std::ifstream f(outFile);
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int freePort() {
  // Port 0 would be picked by the program; the test must know it beforehand.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

TEST(ProgramBinaryTest, VersionTouchesNothing) {
  store::TempDir dir;
  std::string out;
  const std::string data = (dir.Path() / "never").string();
  EXPECT_EQ(runProgram({"-data", data, "-version", "-headless"}, &out), 0);
  EXPECT_EQ(out, "KorvaneCMS v0.12.0\n");
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(runProgram({"-no-such-option"}), 2);
  EXPECT_EQ(runProgram({"-h"}), 0);
}

TEST(ProgramBinaryTest, CreateTokenAndEnableAdminOnAFreshDirectory) {
  store::TempDir dir;
  const std::string data = (dir.Path() / "d").string();
  std::string first, second, msg;
  EXPECT_EQ(runProgram({"-data", data, "-create-token", "deploy"}, &first), 0);
  EXPECT_EQ(runProgram({"-data", data, "-create-token", "deploy"}, &second), 0);
  ASSERT_EQ(first.size(), 3 + 43 + 1u) << first;
  EXPECT_TRUE(first.starts_with("kr_"));
  EXPECT_NE(first, second);
  EXPECT_EQ(runProgram({"-data", data, "-enable-admin"}, &msg), 0);
  EXPECT_EQ(msg, "Admin is switched on again – restart the server if it is running.\n");

  auto st = store::Store::Open((fs::path(data) / "korvane.db").string());
  ASSERT_TRUE(st);
  EXPECT_EQ(store::Setting(**st, "admin_disabled").value_or("?"), "0");
  auto tok = store::LookupAPIToken(**st, first.substr(0, first.size() - 1));
  ASSERT_TRUE(tok);
  EXPECT_TRUE(tok->CanWrite);
  EXPECT_EQ(tok->Name, "deploy");
}

TEST(ProgramBinaryTest, ServesHealthAndStopsInOrderOnSIGTERM) {
  store::TempDir dir;
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string data = (dir.Path() / "fresh").string();
  const std::string errFile = dir.File("stderr");

  pid_t pid = fork();
  if (pid == 0) {
    int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(e, 2);
    setenv("KR_ADDR", addr.c_str(), 1);
    setenv("KR_DATA", data.c_str(), 1);
    execl(KR_PROGRAM, KR_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  // The start (migrations on a fresh directory) takes a moment.
  int health = 1;
  for (int i = 0; i < 300 && health != 0; ++i) {
    health = runProgram({"-healthcheck", "-addr", addr});
    if (health != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(health, 0);
  EXPECT_EQ(httpGet("http://" + addr + "/healthz"), 200);

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(runProgram({"-healthcheck", "-addr", addr}), 1);

  std::ifstream f(errFile);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string log = ss.str();
  auto running = log.find("KorvaneCMS v0.12.0 running on " + addr + "  (admin: /cms-admin)");
  auto stopping = log.find("shutting down");
  EXPECT_NE(running, std::string::npos) << log;
  EXPECT_NE(stopping, std::string::npos) << log;
  EXPECT_LT(running, stopping);
}

}  // namespace
}  // namespace kr::app
