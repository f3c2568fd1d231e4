// The program: options and environment, start-up on a fresh data directory,
// the health check, and the ordered shutdown on SIGTERM.
#include <boost/json.hpp>
#include <curl/curl.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "http/server.h"
#include "media/media.h"
#include "media_journal.h"
#include "program.h"
#include "secrets/secrets.h"
#include "server/health.h"
#include "server/server.h"
#include "store/accounts.h"
#include "store/files.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/raw_client.h"
#include "support/store_fixture.h"
#include "support/file_uploads.h"
#include "support/offline_geo.h"

namespace kr::app {
namespace {

namespace fs = std::filesystem;

// GET over loopback; returns the status (0 on a transport failure).
long httpGet(const std::string& url, std::string* body = nullptr) {
  CURL* c = curl_easy_init();
  std::string sink;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  // The wildcard makes libcurl ignore proxy variables in the environment, so a loopback request
  // goes straight to the server under test.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // The unary plus turns the captureless lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning a number other than the bytes offered would make libcurl
  // abort the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // An HTTP error such as 404 or 503 still counts as a completed transfer here, so callers see its
  // code. 0 remains when no transfer completed.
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
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // the change.
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  // An empty optional stands for a variable that did not exist, so that restoring removes it
  // instead of leaving it set to an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs the program in-process; `check` runs while it serves.
int runInProcess(std::vector<std::string> args, const std::function<void(server::Server&, int)>& check) {
  // The latch ties the two hooks together: WaitForStop blocks until Listening has finished
  // `check`, so the server is up for the whole check. A failed ASSERT inside `check` returns from
  // that lambda alone, so the latch is still released and Run can end.
  std::latch stop(1);
  RunHooks hooks;
  hooks.ServerOptions = kr::test::OfflineGeo;
  hooks.Listening = [&](server::Server& s, int port) {
    check(s, port);
    stop.count_down();
  };
  hooks.WaitForStop = [&] { stop.wait(); };
  return Run(args, hooks);
}

TEST(ProgramTest, EnvIntReadsSignedDecimalsOnly) {
  EnvScope env;
  struct Case {
    const char* value;
    int64_t want;
  };
  // The fallback 128 is what all malformed inputs must yield. The twenty nines exceed the int64_t
  // maximum of 9223372036854775807, and that has to give the fallback too, not a clamped number.
  // One sign is accepted, two are not, and spaces on either side spoil the value.
  const Case cases[] = {{"256", 256}, {"0", 0}, {"-5", -5}, {"+7", 7}, {"abc", 128}, {"", 128},
                        {" 5", 128},  {"5 ", 128}, {"0x10", 128}, {"99999999999999999999", 128}, {"++1", 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env.Set("KR_TEST_INT", c.value);
    EXPECT_EQ(envInt("KR_TEST_INT", 128), c.want);
  }
  ::unsetenv("KR_TEST_INT");
  // An absent variable is a separate case from the empty string in the table above, and both give
  // the fallback.
  EXPECT_EQ(envInt("KR_TEST_INT", 128), 128);
}

// The program takes the admin app's build id from the build instead of
// hashing the files at start; both ways must give the same id.
TEST(ProgramTest, EmbeddedAdminBuildIsTheHashOfItsIndex) {
  auto files = DistFiles();
  auto tree = api::MemFileTree::FromStatic(files.data(), files.size());
  EXPECT_EQ(kDistBuild, server::adminBuild(&tree));
  // The equality above would also hold if both sides were "dev", so that value is ruled out on its
  // own.
  EXPECT_NE(kDistBuild, "dev");
}

TEST(ProgramTest, HealthcheckAddresses) {
  struct Case {
    const char* addr;
    const char* host;
    const char* port;
  };
  // The brackets belong to the address notation and are stripped from the host, while a missing
  // host comes back as an empty string and not as an error.
  const Case ok[] = {{":9000", "", "9000"}, {"[::1]:9000", "::1", "9000"}, {"127.0.0.1:80", "127.0.0.1", "80"}};
  for (const auto& c : ok) {
    SCOPED_TRACE(c.addr);
    auto hp = SplitHostPort(c.addr);
    ASSERT_TRUE(hp) << hp.error().Message();
    EXPECT_EQ(hp->first, c.host);
    EXPECT_EQ(hp->second, c.port);
  }
  // In turn: an IPv6 form without brackets, where the split would be ambiguous; no colon at all;
  // no colon after the bracket; a bracket that is not closed. The health check reports such an
  // address with the same 1 as an unhealthy server.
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
    o.Addr = "127.0.0.1:0";
    o.Handler = [status](http::ResponseWriter& w, http::Request& r) {
      // Any path but /healthz answers 404, so the case with 200 passes only if the probe asks for
      // exactly that path.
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
  o6.Addr = "[::1]:0";
  o6.Handler = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); };
  http::Server s6(o6);
  // On a machine without an IPv6 loopback the bind fails, and the check is skipped instead of
  // failing the test.
  if (s6.Start()) {
    EXPECT_EQ(checkHealth("[::1]:" + std::to_string(s6.Port())), 0);
    (void)s6.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
}

// Runs the program in-process with its settings in the environment, inspects the options and the
// live server from inside the callback, and looks at the directory and the port once Run has
// returned.
TEST(ProgramTest, StartsOnAFreshDirectoryAndTakesTheSecretsOutOfTheEnvironment) {
  store::TempDir dir;
  // Two levels that do not exist yet, so the start has to create the parent directory as well.
  const std::string data = (dir.Path() / "fresh" / "nested").string();
  // 32 characters are accepted here, and ShortSecretsEndTheStart shows that 31 are refused, so the
  // two tests pin the limit from both sides.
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
    // The kernel chose the port, so it is kept for the check after shutdown that nothing answers
    // there.
    port = p;
    for (const char* name : {"KR_MASTER_TOKEN", "KR_ENCRYPTION_KEY", "KR_SETUP_TOKEN", "KR_SSO_PROVIDERS"}) {
      EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
    EXPECT_EQ(s.StartOptions().MasterToken, master);
    // Secrets are sealed under the key from the environment.
    secrets::SecretKeeper envKey;
    // A second keeper, configured by the test with the same 40 characters, must open what the
    // server sealed. That shows which key the server uses without asking the server itself.
    envKey.Configure(std::string(40, 'k'), "");
    auto sealed = s.EncryptSecret("probe");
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
    EXPECT_EQ(httpGet("http://127.0.0.1:" + std::to_string(p) + "/api/v1/stats?root_id=all&token=" + master), 200);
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
  // This start reuses the directory of the first one and still has KR_HEADLESS set to 1 by the
  // scope above, so the explicit flag value has to win over the variable.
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
    // One character below the accepted length. The scope object lives inside the loop, so the
    // short value of the first name is gone before the second name is tried.
    env.Set(name, std::string(31, 'x'));
    bool started = false;
    int rc = runInProcess({"-data", dir.Path().string(), "-addr", "127.0.0.1:0"},
                          [&](server::Server&, int) { started = true; });
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(started);
    // The variable has to be taken out of the environment even when the start fails because of it.
    EXPECT_EQ(std::getenv(name), nullptr);
  }
}

TEST(ProgramTest, SignOnProvidersFromTheEnvironmentAreLockedAndLeaveIt) {
  store::TempDir dir;
  EnvScope env;
  env.Set("KR_SSO_PROVIDERS", R"([{"id":"corp","label":"Corp","issuer":"https://id.example.com","client_id":"c",)"
                              R"("client_secret":"env-secret","enabled":true}])");
  std::string childEnv;
  int rc = runInProcess({"-data", dir.Path().string(), "-addr", "127.0.0.1:0"}, [&](server::Server& s, int) {
    // This must be fatal, since the next line indexes the list. It leaves only the callback, so
    // the server still stops and the checks after the run are still made.
    ASSERT_EQ(s.StartOptions().SSOProviders.size(), 1u);
    EXPECT_TRUE(s.StartOptions().SSOProviders[0].Locked);
    // A program started from here does not inherit the list.
    if (FILE* f = popen("env", "r")) {
      char buf[4096];
      while (size_t n = fread(buf, 1, sizeof buf, f)) childEnv.append(buf, n);
      pclose(f);
    }
  });
  EXPECT_EQ(rc, 0);
  // PATH proves that the listing of the child was really read; with an empty string the two checks
  // for absence would pass for nothing.
  EXPECT_NE(childEnv.find("PATH="), std::string::npos);
  EXPECT_EQ(childEnv.find("KR_SSO_PROVIDERS"), std::string::npos);
  EXPECT_EQ(childEnv.find("env-secret"), std::string::npos);
}

// ---- The real program as a child process ----


// In a forked child: becomes the program with `args`, the variables `env`
// ("NAME=value") added.
[[noreturn]] void execProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // putenv keeps the pointer instead of copying the text, so the strings in `env` must stay alive
  // and unchanged until execv replaces the process image.
  for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
  std::vector<char*> argv{const_cast<char*>(KR_PROGRAM)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(KR_PROGRAM, argv.data());
  // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers that the
  // fork copied from the test process, so nothing is flushed or torn down twice.
  _exit(127);
}

// Runs the program to its end and collects its output and status.
int runProgram(const std::vector<std::string>& args, std::string* out = nullptr,
               const std::vector<std::string>& env = {}) {
  store::TempDir tmp;
  // Output goes to files instead of pipes, so the program cannot block on a full pipe while the
  // parent sits in waitpid.
  std::string outFile = tmp.File("out"), errFile = tmp.File("err");
  pid_t pid = fork();
  if (pid == 0) {
    int o = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    execProgram(args, env);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) {
    std::ifstream f(outFile);
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
  }
  // Exit statuses lie between 0 and 255, so -1 cannot be mistaken for one and marks an end by a
  // signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding to port 0 lets the kernel pick a free port, getsockname reads its number, and closing
// the socket frees it for the program to bind. The socket never listened or connected, so no
// connection state lingers on the port.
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
  // The version option has to win over the other options beside it: the directory named by -data
  // must not appear.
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
  // The printed line is the prefix "kr_", 43 more characters and the newline, 47 bytes in total.
  // The lookup below strips that newline, since it is not part of the token.
  ASSERT_EQ(first.size(), 3 + 43 + 1u) << first;
  EXPECT_TRUE(first.starts_with("kr_"));
  // The same name may be used twice; each run makes a token of its own.
  EXPECT_NE(first, second);
  EXPECT_EQ(runProgram({"-data", data, "-enable-admin"}, &msg), 0);
  EXPECT_EQ(msg, "Admin is switched on again – restart the server if it is running.\n");

  // The programs have ended, so the test opens their database itself and checks what they stored,
  // not just what they printed.
  auto st = store::Store::Open((fs::path(data) / "korvane.db").string());
  ASSERT_TRUE(st);
  EXPECT_EQ(store::Setting(**st, "admin_disabled").value_or("?"), "0");
  auto tok = store::LookupAPIToken(**st, first.substr(0, first.size() - 1));
  ASSERT_TRUE(tok);
  EXPECT_TRUE(tok->CanWrite);
  EXPECT_EQ(tok->Name, "deploy");
}

// The real program serving as a child process, its standard error kept in
// a file; killed if a test ends without stopping it.
// With `asNobody` a test run by root runs the program as user and group
// 65534, for whom permission bits count.
class Child {
 public:
  // Returns as soon as the process is forked, long before the program listens. A test that wants
  // to talk to it calls WaitHealthy first; a test that expects a failed start calls one of the
  // waiting methods instead.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, bool asNobody = false) {
    errFile_ = tmp_.File("stderr");
    pid_ = fork();
    if (pid_ == 0) {
      // The file is opened before the change of user, so the descriptor keeps working for a user
      // who could not create the file.
      int e = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(e, 2);
      // The group has to change first, because after setuid the process has no right left to
      // change it. Status 126 tells a failure here from the 127 of a failed exec.
      if (asNobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(126);
      execProgram(args, env);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      // The guard matters because a pid of 0 means the child was already reaped, and kill with 0
      // would signal the whole process group of the test.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Polls the health check until it answers (migrations on a fresh
  // directory take a moment).
  bool WaitHealthy(const std::string& addr) {
    // 300 rounds with a pause of 100 ms give at least 30 seconds, plus the time of the probes.
    // Each probe runs the program itself in its health check mode, so the wait covers that option
    // as well.
    for (int i = 0; i < 300; ++i) {
      if (runProgram({"-healthcheck", "-addr", addr}) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // SIGTERM, then the exit status (-1 when it did not exit normally).
  int Stop() {
    // Valid only while the child has not been reaped: Wait sets pid_ to 0, and a second Stop would
    // then signal the process group of the test.
    kill(pid_, SIGTERM);
    return Wait();
  }
  // The exit status of a program that ends by itself.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Once reaped, the pid may be given to another process, so it is forgotten here and the
    // destructor leaves it alone.
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The same for a program that should end by itself: -2 when it still
  // runs after a minute (it is then killed when the test ends).
  int WaitUpToAMinute() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // With WNOHANG waitpid returns 0 while the child still runs, so only a match with the pid
      // means that it ended and that `status` is filled in.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // pid_ is left set on purpose, because that is what makes the destructor kill and reap the
    // process.
    return -2;
  }
  pid_t Pid() const { return pid_; }
  // Reads the file afresh on each call, so it works while the program runs and also after it
  // ended. After Stop the log is complete, which the checks on shutdown messages rely on.
  std::string Log() const {
    std::ifstream f(errFile_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  // Members are destroyed after the destructor body, so the child is already killed and reaped
  // when the directory holding its log goes.
  store::TempDir tmp_;
  std::string errFile_;
  pid_t pid_ = 0;
};

TEST(ProgramBinaryTest, ServesHealthAndStopsInOrderOnSIGTERM) {
  static constexpr const char* kSecret = "secret-master-token-0123456789-abcdef";
  store::TempDir dir;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  const std::string data = (dir.Path() / "fresh").string();
  Child child({}, {"KR_ADDR=" + addr, "KR_DATA=" + data, std::string("KR_MASTER_TOKEN=") + kSecret});
  EXPECT_TRUE(child.WaitHealthy(addr));
  EXPECT_EQ(httpGet("http://" + addr + "/healthz"), 200);
  // The secret is gone from what the kernel shows of the environment.
  std::ifstream environ("/proc/" + std::to_string(child.Pid()) + "/environ", std::ios::binary);
  // On Linux this file shows the memory in which the process received its environment at exec.
  // Unsetting a variable drops the pointer but leaves the text there, so the secret is gone from
  // it only if the bytes themselves were overwritten.
  std::string shown((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  // KR_DATA must still be visible: it shows that the file could be read, so the missing secret in
  // the next check means something.
  EXPECT_NE(shown.find("KR_DATA="), std::string::npos);
  EXPECT_EQ(shown.find(kSecret), std::string::npos);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(child.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(runProgram({"-healthcheck", "-addr", addr}), 1);

  const std::string log = child.Log();
  auto running = log.find("KorvaneCMS v0.12.0 running on " + addr + "  (admin: /cms-admin)");
  auto stopping = log.find("shutting down");
  EXPECT_NE(running, std::string::npos) << log;
  EXPECT_NE(stopping, std::string::npos) << log;
  // Both values are offsets in the log, so the smaller one was written first.
  EXPECT_LT(running, stopping);
}

// One request on its own connection from the loopback address `from`.
http::testing::RawResponse request(int port, const char* from, const std::string& method, const std::string& path,
                                   const std::string& headers = "", const std::string& body = "") {
  http::testing::RawConn c(port, from);
  EXPECT_TRUE(c.Connected()) << from;
  // `headers` is spliced in as it stands, so each line in it must end with CRLF, and the blank
  // line that ends the head is added after the optional body headers.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: cms.test\r\nConnection: close\r\n" + headers;
  if (!body.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  EXPECT_TRUE(c.Send(req));
  auto r = c.Read();
  EXPECT_TRUE(r) << method << " " << path;
  // After a failed read the caller gets a default reply instead of undefined behaviour on an empty
  // result; the failure is already recorded above.
  return r.value_or(http::testing::RawResponse{});
}

// The code the program logged for first-run setup, or "".
std::string setupCodeIn(const std::string& log) {
  const std::string mark = "enter the setup code ";
  auto at = log.find(mark);
  // Takes the 19 characters right after the phrase, so the result has that length unless the log
  // ends early. Callers check the size to tell a real code from a log without one.
  return at == std::string::npos ? "" : log.substr(at + mark.size(), 19);
}

// Whether any text value of any table of the database contains `needle`.
bool storedAnywhere(const std::string& dbFile, const std::string& needle) {
  auto st = store::Store::Open(dbFile);
  EXPECT_TRUE(st);
  // A database that cannot be opened counts as a match, so that the callers, who expect no match,
  // do not pass by accident.
  if (!st) return true;
  store::Querier q = (*st)->RawDB().Plain();
  std::vector<std::string> tables;
  EXPECT_TRUE(q.Query("SELECT name FROM sqlite_master WHERE type = 'table'", {},
                      [&](const store::Row& r) { tables.push_back(r.Text(0)); }));
  bool found = false;
  // A table name cannot be bound as a parameter, so it is put into the statement as a quoted
  // identifier.
  for (const auto& t : tables) {
    (void)q.Query("SELECT * FROM \"" + t + "\"", {}, [&](const store::Row& r) {
      for (int i = 0; i < r.Columns(); ++i) {
        if (r.TextView(i).find(needle) != std::string_view::npos) found = true;
      }
    });
  }
  return found;
}

TEST(ProgramBinaryTest, FreshInstanceIsSetUpFromAnotherHostWithTheLoggedCode) {
  store::TempDir dir;
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string data = (dir.Path() / "d").string();
  const std::vector<std::string> args{"-data", data, "-addr", addr};
  // Behind a proxy (or a container's port mapping) the caller is not a
  // direct local one.
  const std::string proxied = "X-Forwarded-For: 203.0.113.50\r\n";
  const std::string body = R"({"username":"admin","password":"correct-horse"})";
  auto setup = [&](const std::string& code) {
    // An empty code sends no setup header at all, which is a different request from one with an
    // empty value.
    std::string h = proxied + (code.empty() ? "" : "X-KR-Setup-Token: " + code + "\r\n");
    return request(port, "127.0.0.1", "POST", "/api/v1/auth/setup", h, body);
  };

  std::string first;
  {
    // The three child scopes share one data directory. The first ends without an account, the
    // second creates it, and the third must therefore start without a code. Each child has to stop
    // before the next one starts on the same directory and port.
    Child child(args);
    ASSERT_TRUE(child.WaitHealthy(addr));
    auto status = request(port, "127.0.0.1", "GET", "/api/v1/auth/status", proxied);
    EXPECT_NE(status.body.find(R"("setup_token_required":true)"), std::string::npos) << status.body;
    auto refused = setup("");
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_NE(refused.body.find("setup.tokenInvalid"), std::string::npos);
    EXPECT_EQ(child.Stop(), 0);
    first = setupCodeIn(child.Log());
    ASSERT_EQ(first.size(), 19u) << child.Log();
    EXPECT_NE(child.Log().find("first-run setup: open http://127.0.0.1:" + std::to_string(port) + "/cms-admin"),
              std::string::npos)
        << child.Log();
  }
  std::string second;
  {
    Child child(args);
    ASSERT_TRUE(child.WaitHealthy(addr));
    // Read while the program runs, because the code is valid for this process only: the next start
    // makes another one.
    second = setupCodeIn(child.Log());
    ASSERT_EQ(second.size(), 19u) << child.Log();
    EXPECT_NE(second, first) << "each start makes a new code";
    // The code of the earlier start must not work any more, which also shows that codes do not
    // carry over between starts.
    EXPECT_EQ(setup(first).status, 403);
    auto done = setup(second);
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_NE(done.body.find(R"("username":"admin")"), std::string::npos);
    // The code dies with the first account.
    EXPECT_EQ(setup(second).status, 403);
    // A direct local caller needs no code (and now meets a finished setup).
    auto local = request(port, "127.0.0.1", "POST", "/api/v1/auth/setup", "", body);
    // 409 instead of 403 shows that this request got past the code check and failed only because
    // an account exists. The sole difference to the calls before is the absent X-Forwarded-For
    // header.
    EXPECT_EQ(local.status, 409) << local.body;
    EXPECT_EQ(child.Stop(), 0);
  }
  for (const std::string& code : {first, second}) {
    std::string bare = code;
    std::erase(bare, '-');
    // Searches for the beginning of the code with and without its dashes. The first 9 characters
    // contain one dash, so the bare form of the same part has 8; a code stored in either form
    // would be found.
    EXPECT_FALSE(storedAnywhere((fs::path(data) / "korvane.db").string(), code.substr(0, 9))) << code;
    EXPECT_FALSE(storedAnywhere((fs::path(data) / "korvane.db").string(), bare.substr(0, 8))) << code;
  }
  {
    Child child(args);
    ASSERT_TRUE(child.WaitHealthy(addr));
    EXPECT_EQ(child.Stop(), 0);
    EXPECT_EQ(setupCodeIn(child.Log()), "") << "no code once an account exists";
  }
}

TEST(ProgramBinaryTest, OnlyTheListedProxySpeaksForItsClients) {
  store::TempDir dir;
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string data = (dir.Path() / "d").string();
  fs::create_directories(data);
  {
    // The setting has to be in the database before the program starts, and the inner scope closes
    // the store again first. Without it neither HSTS check below would tell anything about the
    // proxy rule.
    auto st = store::Store::Open((fs::path(data) / "korvane.db").string());
    ASSERT_TRUE(st);
    ASSERT_TRUE(store::SetSetting(**st, "security", R"({"hsts":true})"));
  }
  Child child({"-data", data, "-addr", addr, "-trusted-proxies", "127.0.0.2", "-rate-limit", "10"});
  ASSERT_TRUE(child.WaitHealthy(addr));
  auto status = [&](const char* from, const std::string& client) {
    return request(port, from, "GET", "/api/v1/auth/status", "X-Forwarded-For: " + client + "\r\n").status;
  };
  // The proxy's clients get a bucket each (a burst of 10 at this limit).
  for (int i = 0; i < 10; ++i) EXPECT_EQ(status("127.0.0.2", "198.51.100.1"), 200) << i;
  // The eleventh request for this client finds its bucket empty, while the next client in the list
  // still has a full one behind the same proxy.
  EXPECT_EQ(status("127.0.0.2", "198.51.100.1"), 429);
  EXPECT_EQ(status("127.0.0.2", "198.51.100.2"), 200);
  // Any other peer is limited under its own address, whatever it forwards.
  EXPECT_EQ(status("127.0.0.1", "198.51.100.1"), 200);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(status("127.0.0.1", "198.51.100." + std::to_string(10 + i)), 200) << i;
  EXPECT_EQ(status("127.0.0.1", "198.51.100.99"), 429);

  // HSTS follows the same rule.
  auto viaProxy = request(port, "127.0.0.2", "GET", "/healthz", "X-Forwarded-Proto: https\r\n");
  EXPECT_EQ(viaProxy.headers.Get("Strict-Transport-Security"), "max-age=31536000");
  auto direct = request(port, "127.0.0.1", "GET", "/healthz", "X-Forwarded-Proto: https\r\n");
  // The status is checked so that the header is known to be absent from a proper reply, not from a
  // failed one.
  EXPECT_EQ(direct.status, 200);
  EXPECT_FALSE(direct.headers.Has("Strict-Transport-Security"));
  EXPECT_EQ(child.Stop(), 0);
}

// Whether the running process maps a file whose name contains `name`.
bool maps(pid_t pid, std::string_view name) {
  // A process that has ended yields an empty text and therefore false, so a negative answer is
  // only worth something while the process is known to run. The name may match anywhere in a path.
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return all.find(name) != std::string::npos;
}

// The interpreter is a module the program loads with its first script, from
// its own directory: a start maps none of it, a function node still runs.
TEST(ProgramBinaryTest, RunsAScriptThroughTheInterpreterModule) {
  static constexpr const char* kSecret = "secret-master-token-0123456789-abcdef";
  store::TempDir dir;
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Child child({}, {"KR_ADDR=" + addr, "KR_DATA=" + (dir.Path() / "d").string(), std::string("KR_MASTER_TOKEN=") + kSecret});
  ASSERT_TRUE(child.WaitHealthy(addr));
  auto mapped = [&] { return maps(child.Pid(), "kr_js_engine.so"); };
  // Asked before the first script is sent. The same question after the request must give the
  // opposite answer, so the request is what loaded the module.
  EXPECT_FALSE(mapped());
  auto r = request(port, "127.0.0.1", "POST", "/api/v1/flow-nodes/test",
                   std::string("Authorization: Bearer ") + kSecret + "\r\n",
                   R"({"node":{"name":"T","code":"msg.payload = 6 * 7; return msg"}})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"ok\""), std::string::npos) << r.body;
  // 42 is the 6 * 7 of the posted code, so the script was really evaluated and its source not just
  // echoed.
  EXPECT_NE(r.body.find("42"), std::string::npos) << r.body;
  EXPECT_TRUE(mapped());
  EXPECT_EQ(child.Stop(), 0);
}

// libcrypto and cjose are loaded by their first use: a fresh start (which
// makes a setup code) maps neither, the first token check brings libcrypto.
TEST(ProgramBinaryTest, LoadsLibcryptoWithTheFirstTokenCheck) {
  static constexpr const char* kSecret = "secret-master-token-0123456789-abcdef";
  store::TempDir dir;
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Child child({}, {"KR_ADDR=" + addr, "KR_DATA=" + (dir.Path() / "d").string(), std::string("KR_MASTER_TOKEN=") + kSecret});
  ASSERT_TRUE(child.WaitHealthy(addr));
  // This has to come before any request with a token. The probes of WaitHealthy run in processes
  // of their own, so whatever they load does not show up in the maps of this child.
  EXPECT_FALSE(maps(child.Pid(), "libcrypto.so"));
  EXPECT_FALSE(maps(child.Pid(), "libcjose.so"));
  auto r = request(port, "127.0.0.1", "GET", "/api/v1/pages", std::string("Authorization: Bearer ") + kSecret + "\r\n");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(maps(child.Pid(), "libcrypto.so.3"));
  EXPECT_EQ(child.Stop(), 0);
  // The logged code confirms that this start did create one, so the checks above cover code
  // creation without either library.
  EXPECT_EQ(setupCodeIn(child.Log()).size(), 19u) << child.Log();
}

TEST(ProgramBinaryTest, BrokenSignOnProvidersEndTheStart) {
  store::TempDir dir;
  Child bad({"-data", (dir.Path() / "d").string(), "-addr", "127.0.0.1:0"},
            {R"(KR_SSO_PROVIDERS=[{"id":"a","label":"A","issuer":"https://a.example","client_id":"c"},)"
             R"({"id":"a","label":"B","issuer":"https://b.example","client_id":"d"}])"});
  // The start is expected to fail by itself: the two entries share the id "a", and the message
  // names it.
  EXPECT_EQ(bad.Wait(), 1);
  EXPECT_NE(bad.Log().find("KR_SSO_PROVIDERS: duplicate provider id a"), std::string::npos) << bad.Log();
}

TEST(ProgramBinaryTest, BadProxyListEndsTheStart) {
  store::TempDir dir;
  const std::string data = (dir.Path() / "d").string();
  // An IPv4 prefix has at most 32 bits, so 33 is out of range. The message must quote the entry
  // and name both the option and the variable it may have come from.
  Child bad({"-data", data, "-addr", "127.0.0.1:0", "-trusted-proxies", "10.0.0.0/33"});
  EXPECT_EQ(bad.Wait(), 1);
  EXPECT_NE(bad.Log().find("trusted proxies (-trusted-proxies, KR_TRUSTED_PROXIES): invalid range \"10.0.0.0/33\""),
            std::string::npos)
      << bad.Log();
  // One host name spoils the list although the entry before it is a proper address: the start ends
  // instead of going on with the rest.
  EXPECT_EQ(runProgram({"-data", data, "-addr", "127.0.0.1:0"}, nullptr, {"KR_TRUSTED_PROXIES=10.0.0.1, proxy.lan"}),
            1);
  // The archive's list of private hosts is read the same way: addresses, not names.
  EXPECT_EQ(runProgram({"-data", data, "-addr", "127.0.0.1:0"}, nullptr, {"KR_MHTML_PRIVATE_HOSTS=10.0.0.1, nas.lan"}),
            1);
}

// ---- Upgrades ----

// A start that migrates tables of an older release's database logs each
// step and writes a backup of the content first, as the nightly one.
TEST(ProgramBinaryTest, MigratingTablesLogsEachStepAfterABackup) {
  store::TempDir dir;
  const std::string data = (dir.Path() / "d").string();
  std::filesystem::create_directories(data);
  {
    // Builds a database as of schema version 48 and puts a page into it, so that the start has
    // migrations to run and content worth a backup. It is closed before the program opens it.
    auto db = store::BuildAtVersion(data + "/korvane.db", 48);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Plain().Exec(
        "INSERT INTO pages (id, parent_id, slug, title, created_at, updated_at) VALUES (1, NULL, '', 'Altbau', 1, 1)"));
    ASSERT_TRUE(db->Close());
  }
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  Child child({"-data", data, "-addr", addr});
  ASSERT_TRUE(child.WaitHealthy(addr)) << child.Log();
  EXPECT_EQ(child.Stop(), 0);
  const std::string log = child.Log();
  const size_t from = log.find("migrate: schema version 48 to " + std::to_string(store::Store::SchemaVersion()));
  const size_t backup = log.find("migrate: backup auto-");
  const size_t rebuilt = log.find("migrate: migration 49 applied");
  const size_t last = log.find("migrate: migration " + std::to_string(store::Store::SchemaVersion()) + " applied");
  ASSERT_NE(from, std::string::npos) << log;
  ASSERT_NE(backup, std::string::npos) << log;
  ASSERT_NE(rebuilt, std::string::npos) << log;
  ASSERT_NE(last, std::string::npos) << log;
  // The order is what protects the content: the versions are announced, then the backup is
  // written, and only then is migration 49 applied. The last migration is just looked up, since it
  // may be 49 itself.
  EXPECT_LT(from, backup);
  EXPECT_LT(backup, rebuilt);

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data + "/backups")) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("auto-") && names[0].ends_with(".krb")) << names[0];
  std::ifstream f(data + "/backups/" + names[0], std::ios::binary);
  const std::string zip((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A zip archive keeps its entry names uncompressed, so a plain search in the bytes finds the
  // table without unpacking.
  EXPECT_NE(zip.find("tables/pages.json"), std::string::npos);

  // The next start has nothing to migrate and writes nothing more.
  Child again({"-data", data, "-addr", addr});
  ASSERT_TRUE(again.WaitHealthy(addr)) << again.Log();
  EXPECT_EQ(again.Stop(), 0);
  EXPECT_EQ(again.Log().find("migrate:"), std::string::npos) << again.Log();
}

// ---- The data directory ----

TEST(ProgramBinaryTest, OneProgramPerDataDirectory) {
  store::TempDir dir;
  const std::string data = (dir.Path() / "d").string();
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  Child first({"-data", data, "-addr", addr});
  ASSERT_TRUE(first.WaitHealthy(addr)) << first.Log();
  const std::string inUse = "data directory " + data + " is in use by another process";
  // Port 0 keeps the second program clear of the port of the first, so the refusal can only come
  // from the shared directory.
  Child second({"-data", data, "-addr", "127.0.0.1:0"});
  // Waits with a limit, because a program that wrongly started would serve on and never end by
  // itself.
  EXPECT_EQ(second.WaitUpToAMinute(), 1);
  EXPECT_NE(second.Log().find(inUse), std::string::npos) << second.Log();
  // The one-shot modes are single transactions beside the running server.
  for (std::vector<std::string> args : {std::vector<std::string>{"-create-token", "deploy"}, {"-enable-admin"}}) {
    SCOPED_TRACE(args[0]);
    args.insert(args.begin(), {"-data", data});
    EXPECT_EQ(runProgram(args), 0);
  }
  // The first server must have come through both the refused start and the one-shot runs beside
  // it.
  EXPECT_EQ(httpGet("http://" + addr + "/healthz"), 200);
  EXPECT_EQ(first.Stop(), 0);
  // The lock goes with the process, also a killed one.
  Child next({"-data", data, "-addr", addr});
  ASSERT_TRUE(next.WaitHealthy(addr)) << next.Log();
  kill(next.Pid(), SIGKILL);
  (void)next.Wait();
  EXPECT_EQ(runProgram({"-data", data, "-create-token", "deploy"}), 0);
}

TEST(ProgramBinaryTest, UnwritableDataIsRefusedNamingThePath) {
  // Run by root the program runs as nobody, since root writes whatever the
  // bits say.
  const bool root = ::geteuid() == 0;
  const uid_t nobody = 65534;
  struct Case {
    const char* what;
    const char* locked;  // below the data directory; "" for itself
  };
  const Case cases[] = {{"data directory", ""}, {"media directory", "media"}, {"database", "korvane.db"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store::TempDir dir;
    // The execute bits let the unprivileged user pass through the temporary directory to the data
    // below it; otherwise the start would fail for a reason other than the locked path.
    fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path data = dir.Path() / "d";
    fs::create_directories(data / "media");
    // Opening the store creates the database file, which the third case needs as its locked path.
    // The temporary result closes it again at the end of the statement.
    ASSERT_TRUE(store::Store::Open((data / "korvane.db").string()));
    const fs::path locked = std::string_view(c.locked).empty() ? data : data / c.locked;
    // Root: everything nobody's but the locked path, which nobody may not
    // write; otherwise the locked path without write bits.
    std::vector<fs::path> all{data};
    for (const auto& e : fs::directory_iterator(data)) all.push_back(e.path());
    for (const auto& p : all) {
      if (root) {
        // Only the locked path belongs to root, so it is the only one the program running as 65534
        // may not write. With all else writable, the path in the message is the one under test.
        const uid_t owner = p == locked ? 0 : nobody;
        ASSERT_EQ(::chown(p.c_str(), owner, owner), 0) << p;
      }
    }
    fs::permissions(locked, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);

    Child child({"-data", data.string(), "-addr", "127.0.0.1:0"}, {}, true);
    EXPECT_EQ(child.WaitUpToAMinute(), 1);
    EXPECT_NE(child.Log().find(locked.string() + " is not writable: Permission denied"), std::string::npos)
        << child.Log();
    // The write bit returns so that the temporary directory can be removed, which a runner other
    // than root could not do with a locked directory.
    fs::permissions(locked, fs::perms::owner_write, fs::perm_options::add);
  }
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission and special bits, so a result compares
  // directly with an octal value such as 0750.
  return st.st_mode & 07777;
}

TEST(ProgramBinaryTest, AFreshDataDirectoryIsClosedToOthers) {
  store::TempDir dir;
  const fs::path data = dir.Path() / "d";
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string master(32, 'm');
  Child child({"-data", data.string(), "-addr", addr}, {"KR_MASTER_TOKEN=" + master});
  ASSERT_TRUE(child.WaitHealthy(addr)) << child.Log();
  auto up = test::uploadParts(port, master, {test::file("photo.png", test::image(700, 350, true))});
  ASSERT_EQ(up.status, 201) << up.body;
  // With an error code the parser reports bad JSON here instead of throwing, and the assertion can
  // then show the reply.
  boost::system::error_code ec;
  auto doc = boost::json::parse(up.body, ec);
  ASSERT_TRUE(!ec && doc.is_array() && !doc.as_array().empty()) << up.body;
  const auto& saved = doc.as_array()[0].as_object();
  const std::string key(saved.at("path").as_string());
  const auto& variants = saved.at("variants").as_array();
  ASSERT_FALSE(variants.empty()) << up.body;
  const std::string variant(variants[0].as_object().at("path").as_string());

  struct Want {
    fs::path path;
    mode_t mode;
  };
  // Checked while the program runs, since SQLite removes the -wal and -shm files when the last
  // connection closes cleanly. No mode here gives others any access; the group may read media but
  // not the database.
  const Want wants[] = {
      {data, 0750},
      {data / "media", 0750},
      {data / "korvane.db", 0600},
      {data / "korvane.db-wal", 0600},
      {data / "korvane.db-shm", 0600},
      {data / "korvane.lock", 0600},
      {data / "media" / key, 0640},
      {(data / "media" / key).parent_path(), 0750},
      {data / "media" / variant, 0640},
  };
  for (const auto& w : wants) EXPECT_EQ(modeOf(w.path), w.mode) << w.path;

  // A clean stop keeps the file and leaves no notes for the next start.
  EXPECT_EQ(child.Stop(), 0);
  EXPECT_TRUE(fs::exists(data / "media" / key));
  EXPECT_FALSE(fs::exists(data / "tmp" / "media.pending"));
  EXPECT_FALSE(fs::exists(data / "tmp" / "media.pending.sweep"));
}

// A process killed while it saved a new file leaves its objects, noted but
// without a row; a stuck write leaves its temporary file. The next start
// removes both and nothing else.
TEST(ProgramBinaryTest, AStartRemovesWhatAKilledProcessLeftInMedia) {
  store::TempDir dir;
  const fs::path data = dir.Path() / "d", mediaDir = data / "media";
  fs::create_directories(data / "tmp");
  auto spit = [](const fs::path& p, std::string_view s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  };
  {
    auto st = store::Store::Open((data / "korvane.db").string());
    ASSERT_TRUE(st);
    // The row names only the main path. The variant written below has no entry of its own, yet has
    // to survive because it belongs to this file.
    store::File kept;
    kept.Name = "kept.txt";
    kept.Path = "2024/01/kept-00000001.txt";
    kept.Mime = "text/plain";
    ASSERT_TRUE(store::CreateFile(**st, kept));
  }
  spit(mediaDir / "2024/01/kept-00000001.txt", "kept");
  spit(mediaDir / "2024/01/kept-00000001-320w.txt", "its variant");
  spit(mediaDir / "restored/from-a-bundle.jpg", "no row, not ours");
  spit(mediaDir / "2024/01/half.jpg.kr-tmp77-3", "cut");
  // Access and modification time are set to one second after the epoch, so the temporary file
  // looks long abandoned and not like a write in progress.
  struct timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (mediaDir / "2024/01/half.jpg.kr-tmp77-3").c_str(), old, 0), 0);

  // The child saves as the program does and is killed before a row exists.
  int ready[2];
  // The pipe tells the parent which keys the child saved, as the names are not known in advance.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto journal = std::make_shared<MediaJournal>((data / "tmp" / "media.pending").string());
    // A journal that already noted the committed file (its row commits
    // after its note).
    (void)journal->Note("2024/01/kept-00000001.txt");
    (void)journal->Note("2024/01/kept-00000001-320w.txt");
    // The media object calls back into the journal with its keys. The callback holds a share of
    // the journal, so the journal lives as long as the media object may use it.
    media::Media md(std::make_shared<storage::Local>(mediaDir.string()),
                    [journal](std::string_view key) { return journal->Note(key); });
    const std::string jpeg = test::image(700, 350, false);
    storage::BytesReader body(jpeg);
    auto f = md.SaveFile(Context::Background(), "lost.jpg", body, false);
    std::string line = f ? f->Path + "\n" : "\n";
    for (const auto& v : f ? f->Variants : std::vector<store::Variant>{}) line += v.Path + "\n";
    // The child keeps its end of the pipe open, so the parent cannot wait for the end of the
    // stream; this line marks the list as complete. A failed save sends it after an empty line,
    // and the size check below then fails.
    line += "END\n";
    (void)!::write(ready[1], line.data(), line.size());
    // Staying here keeps destructors and exit handlers from running before the SIGKILL, as in a
    // real crash, and keeps the child from going on with the rest of the test.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  std::string told;
  char buf[512];
  // A read may return part of the list, so the pieces are joined until the marker arrives. If the
  // child dies early, the read returns 0, because the parent has closed its own writing end.
  for (ssize_t n; (n = ::read(ready[0], buf, sizeof buf)) > 0;) {
    told.append(buf, size_t(n));
    if (told.ends_with("END\n")) break;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  std::vector<std::string> lost;
  std::istringstream in(told);
  for (std::string k; std::getline(in, k);)
    if (!k.empty() && k != "END") lost.push_back(k);
  // At least the original and one variant, so that the start has more than a single object to
  // clean up.
  ASSERT_GE(lost.size(), 2u);
  // The files must exist before the start, or their absence afterwards would prove nothing.
  for (const auto& k : lost) ASSERT_TRUE(fs::exists(mediaDir / k)) << k;

  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Child child({"-data", data.string(), "-addr", addr});
  ASSERT_TRUE(child.WaitHealthy(addr)) << child.Log();
  for (const auto& k : lost) {
    EXPECT_FALSE(fs::exists(mediaDir / k)) << k;
    EXPECT_EQ(httpGet("http://" + addr + "/media/" + k), 404) << k;
  }
  EXPECT_FALSE(fs::exists(mediaDir / "2024/01/half.jpg.kr-tmp77-3"));
  EXPECT_EQ(httpGet("http://" + addr + "/media/2024/01/kept-00000001.txt"), 200);
  EXPECT_TRUE(fs::exists(mediaDir / "2024/01/kept-00000001-320w.txt"));
  // This file was not noted in the journal and has no row, so a missing row alone must not be a
  // reason to delete.
  EXPECT_TRUE(fs::exists(mediaDir / "restored/from-a-bundle.jpg"));
  EXPECT_FALSE(fs::exists(data / "tmp" / "media.pending.sweep"));
  // The number covers exactly the noted files without a row; the stale temporary file is not part
  // of it.
  EXPECT_NE(child.Log().find("media: removed " + std::to_string(lost.size()) + " files"), std::string::npos)
      << child.Log();
  EXPECT_EQ(child.Stop(), 0);

  // An orderly stop spares the next start the walk; that start takes the
  // mark, so the crash of that process is swept up after it.
  const fs::path cut = mediaDir / "2024/02/cut.png.kr-tmp78-1";
  {
    Child next({"-data", data.string(), "-addr", addr});
    ASSERT_TRUE(next.WaitHealthy(addr)) << next.Log();
    // Written after the start has answered its health check, so it stands for a write this process
    // left behind when it is killed below. It is aged like the first one.
    spit(cut, "cut");
    ASSERT_EQ(::utimensat(AT_FDCWD, cut.c_str(), old, 0), 0);
    kill(next.Pid(), SIGKILL);
    (void)next.Wait();
  }
  Child last({"-data", data.string(), "-addr", addr});
  ASSERT_TRUE(last.WaitHealthy(addr)) << last.Log();
  // The killed process left no mark of an orderly stop, so this start has to walk the media
  // directory again and find the file.
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_EQ(last.Stop(), 0);
}

}  // namespace
}  // namespace kr::app
