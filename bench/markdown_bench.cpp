// Markdown of about 5 MB of realistic text (headings with repeats and
// umlauts, quotes, dashes, lists, tables, code, links) with the safe
// configuration, next to Debian's cmark-gfm command with the same
// extensions and --smart over the same file. The goal: at most 1.5 times the
// command's time. Needs the cmark-gfm command (scripts/install-deps.sh --bench).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>

#include "render/markdown.h"

extern char** environ;

namespace {

std::string document() {
  static const char* titles[] = {"Einleitung", "Über Größe", "Setup", "Crème brûlée", "Einleitung"};
  std::string out;
  for (int i = 0; out.size() < 5'000'000; ++i) {
    out += "## " + std::string(titles[i % 5]) + " " + std::to_string(i % 50) + "\n\n";
    out += "The \"quick\" brown fox -- it's said -- jumps over the *lazy* dog... <<Zitat>> and **bold** text with "
           "a [link](https://example.com/path?q=" + std::to_string(i) + ") and `inline code`. Don't stop--ever.\n"
           "A second line of the same paragraph, with an apostrophe in o'clock and a www.example.org address.\n\n";
    out += "- first item with 'single quotes'\n- second item --- an em dash\n  - nested ~~struck~~ item\n"
           "- [x] a finished task\n\n";
    if (i % 4 == 0) out += "| name | value |\n|------|------:|\n| a | 1 |\n| b | 2 |\n\n";
    if (i % 3 == 0) out += "```js\nconst a = \"x\" -- 1; // <<not>> typographic...\n```\n\n";
    out += "> A quotation with \"nested 'quotes'\" and an ellipsis...\n\n";
  }
  return out;
}

const std::string& doc() {
  static const std::string d = document();
  return d;
}

const std::string& docFile() {
  static const std::string path = [] {
    std::string p = "/tmp/kr-markdown-bench-" + std::to_string(getpid()) + ".md";
    std::ofstream(p, std::ios::binary) << doc();
    return p;
  }();
  return path;
}

// Seconds one run of the command takes over the file, output discarded.
double commandSeconds() {
  const char* argv[] = {"cmark-gfm", "-e", "table", "-e", "strikethrough", "-e", "autolink", "-e", "tasklist",
                        "--smart", docFile().c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "cmark-gfm", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double oursSeconds() {
  auto t0 = std::chrono::steady_clock::now();
  auto html = kr::render::Markdown(doc());
  benchmark::DoNotOptimize(html);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Markdown(benchmark::State& state) {
  doc();  // built before the clock runs
  for (auto _ : state) {
    auto html = kr::render::Markdown(doc());
    benchmark::DoNotOptimize(html);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc().size()));
}
BENCHMARK(BM_Markdown)->Unit(benchmark::kMillisecond);

// Both over the same file in one run; the counters give the times and the ratio.
void BM_MarkdownAgainstCommand(benchmark::State& state) {
  double ours = 0, cmd = 0;
  for (auto _ : state) {
    double c = commandSeconds();
    if (c < 0) {
      state.SkipWithError("the cmark-gfm command is missing or failed");
      return;
    }
    double o = oursSeconds();
    state.SetIterationTime(o);
    ours += o;
    cmd += c;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["command_ms"] = cmd / n * 1e3;
  state.counters["ratio"] = ours / cmd;
  std::remove(docFile().c_str());
}
BENCHMARK(BM_MarkdownAgainstCommand)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
