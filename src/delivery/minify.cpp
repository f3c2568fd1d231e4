// Minification of CSS and JavaScript by the external minifier program, run
// as a child process without a shell: fixed arguments, the code on its
// standard input, the result on its standard output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "delivery/minify.h"
#include "delivery/errors.h"
#include "util/format.h"
#include "util/strings.h"

// Turns a source text into minified text by exchanging it with a child process over three pipes.
// minify picks the arguments and hands over to RunMinifier, which spawns the program and moves
// input and both outputs in one poll loop. Only after that loop is the child reaped and its exit
// status read. A nonzero exit is turned into an error through firstError, which reads the
// collected error output.
extern char** environ;

namespace kr::delivery {

namespace {

constexpr size_t kMaxOutput = 64 << 20;
constexpr auto kTimeout = std::chrono::seconds(20);

// Owns both ends of a pipe, so every early return closes what is still open. closeEnd sets -1 so
// that the destructor can't close a descriptor number that was reused in the meantime.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

// The program's first error report: its 1-based line (0 without a
// location) and its text.
struct FirstError {
  int Line = 0;
  std::string Text;
};
FirstError firstError(std::string_view err) {
  FirstError f;
  size_t at = err.find("[ERROR] ");
  if (at != std::string_view::npos) {
    size_t end = err.find('\n', at);
    f.Text = std::string(TrimSpace(err.substr(at + 8, end == std::string_view::npos ? std::string_view::npos : end - at - 8)));
    size_t loc = err.find("<stdin>:", at);
    if (loc != std::string_view::npos) {
      // The bound stops before a further digit could overflow int: at most 99999999 * 10 + 9 is
      // reached.
      for (size_t e = loc + 8; e < err.size() && err[e] >= '0' && err[e] <= '9' && f.Line < 100000000; ++e)
        f.Line = f.Line * 10 + (err[e] - '0');
    }
  } else {
    f.Text = std::string(TrimSpace(err.substr(0, err.find('\n'))));
    if (f.Text.empty()) f.Text = "minifier failed";
  }
  return f;
}

// Keeps a write to a pipe whose reader died from killing the process: the
// signal is blocked on this thread and a pending one is taken afterwards.
class NoSigPipe {
 public:
  NoSigPipe() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else, so the destructor then leaves it
    // pending.
    hadPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~NoSigPipe() {
    if (!hadPending_) {
      timespec zero{0, 0};
      // Must run before the old mask returns, since unblocking a pending SIGPIPE would deliver it.
      // The zero timeout makes this a check without waiting.
      while (sigtimedwait(&set_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
  bool hadPending_ = false;
};

}  // namespace

Result<std::string> minify(std::string_view program, std::string_view kind, std::string_view source) {
  // Any kind other than "css" is treated as JavaScript.
  const std::string loader = kind == "css" ? "--loader=css" : "--loader=js";
  return RunMinifier(program, {"--minify", loader}, source);
}

Result<std::string> RunMinifier(std::string_view program, const std::vector<std::string>& args,
                                std::string_view source) {
  const std::string prog(program);
  // The pointers borrow from prog and args, which must stay unchanged until the spawn.
  std::vector<const char*> argv{prog.c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back("--log-level=error");
  argv.push_back("--color=false");
  argv.push_back(nullptr);

  Pipe in, out, err;
  // Close-on-exec keeps these descriptors out of other children; the dup2 copies at 0, 1 and 2
  // stay open in this one.
  if (pipe2(in.fd, O_CLOEXEC) != 0 || pipe2(out.fd, O_CLOEXEC) != 0 || pipe2(err.fd, O_CLOEXEC) != 0) {
    return Fail(Error::Of(kMinifyFailed, Format("minifier: {}", std::strerror(errno))));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, prog.c_str(), &fa, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns its error code instead of setting errno.
  if (rc != 0) return Fail(Error::Of(kMinifyMissing, Format("minifier {}: {}", prog, std::strerror(rc))));
  in.closeEnd(0);
  // While the parent held a write end itself, reading would never reach end of file.
  out.closeEnd(1);
  err.closeEnd(1);
  // A blocking write of a large source could stall while the child is itself stuck on a full
  // output pipe.
  fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  // Created after the spawn, because the child would inherit the blocked signal.
  NoSigPipe quiet;

  std::string stdoutText, stderrText;
  size_t written = 0;
  if (source.empty()) in.closeEnd(1);
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  bool failed = false;
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked once per round, so a stream can pass the limit by one read of up to 64 KiB.
    if (left.count() <= 0 || stdoutText.size() > kMaxOutput || stderrText.size() > kMaxOutput) {
      failed = true;
      break;
    }
    // After EINTR all revents are still 0, so the round does nothing and the deadline is checked
    // again.
    if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      failed = true;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.fd[1]) {
        ssize_t k = write(in.fd[1], source.data() + written, source.size() - written);
        if (k > 0) written += static_cast<size_t>(k);
        // Closing the input tells the child that the source is complete. A failed write, such as
        // EPIPE, only ends the input; the exit status decides the outcome.
        if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == source.size()) in.closeEnd(1);
        continue;
      }
      char buf[65536];
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      if (k > 0) {
        (fds[i].fd == out.fd[0] ? stdoutText : stderrText).append(buf, static_cast<size_t>(k));
      } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (fds[i].fd == out.fd[0]) out.closeEnd(0);
        else err.closeEnd(0);
      }
    }
  }
  if (failed) kill(pid, SIGKILL);
  int status = 0;
  // Also reaps a killed child, which would otherwise remain a zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failed) return Fail(Error::Of(kMinifyFailed, "minifier: no answer in time or too much output"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    FirstError f = firstError(stderrText);
    std::string msg = f.Line > 0 ? Format("line {}: {}", f.Line, f.Text) : f.Text;
    // The "line" detail is "0" when the report named no location.
    return Fail(Error::Of(kMinifyFailed, std::move(msg), {{"line", std::to_string(f.Line)}}));
  }
  while (!stdoutText.empty() && stdoutText.back() == '\n') stdoutText.pop_back();
  return stdoutText;
}

}  // namespace kr::delivery
