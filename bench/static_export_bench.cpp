// The static export of a 1,000-page site with 500 media files (16 KiB each):
// the dry run (crawl and report), the whole archive streamed to a file, the
// peak resident memory, and Debian's zip packing the same files (extracted
// from our archive, media stored, text deflated) in the same run.
//   bench_static_export [pages] [media files]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "http/http.h"
#include "http/recorder.h"
#include "bench_server.h"
#include "server/server.h"
#include "exports/static_export.h"
#include "store/accounts.h"
#include "store/store.h"

using namespace kr;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Linux gives ru_maxrss in KiB, so 204800 comes back as 200. The value is the highest point since
// the process started and never falls: a later reading already contains the setup, and only growth
// beyond the earlier peak shows. RUSAGE_SELF leaves out the unzip and zip child processes.
long peakMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Streams the answer body into a file, as a client would save it.
class FileWriter : public http::ResponseWriter {
 public:
  explicit FileWriter(const std::string& path) : out_(path, std::ios::binary) {}
  http::Headers& Header() override { return h_; }
  void WriteHeader(int status) override { status_ = status; }
  // A failed ofstream stays failed, so after one write error each later call returns false as
  // well.
  bool Write(std::string_view d) override {
    bytes_ += d.size();
    return bool(out_.write(d.data(), std::streamsize(d.size())));
  }
  void Flush() override { out_.flush(); }
  // Starts at 200 so that a handler which writes a body without calling WriteHeader counts as a
  // success.
  int status_ = 200;
  size_t bytes_ = 0;

 private:
  http::Headers h_;
  std::ofstream out_;
};

// Runs one JSON API request in process, with no socket, and returns the body whatever the status.
// A status of 300 or more is only reported on stderr, so the caller carries on with an error body.
std::string call(server::Server& srv, const std::string& token, const char* method, const std::string& target,
                 std::string body = {}) {
  auto req = http::Request::Make(method, target, std::move(body));
  req->Header().Set("Authorization", "Bearer " + token);
  req->Header().Set("Content-Type", "application/json");
  http::Recorder rec;
  srv.ServeHTTP(rec, *req);
  if (rec.Status() >= 300) std::fprintf(stderr, "%s %s: %d %s\n", method, target.c_str(), rec.Status(), rec.Body().c_str());
  return rec.Body();
}

}  // namespace

// The steps build on each other: media files and pages first, then the dry run, the export to
// ours.zip, its extraction into tree, and last the two ZIP writers fed from that tree.
int main(int argc, char** argv) {
  int pages = argc > 1 ? std::stoi(argv[1]) : 1000;
  int files = argc > 2 ? std::stoi(argv[2]) : 500;
  BenchServer world;
  const std::filesystem::path& dir = world.dir;
  std::string token = store::CreateAPIToken(*world.store, "bench", true)->second;
  server::Server::Options opts;
  opts.Version = "v0.12.0";
  world.Start(opts);
  auto& srv = world.srv;

  std::string blob(16 << 10, 'x');
  for (int i = 0; i < files; ++i) {
    auto p = dir / "media" / "bench" / (std::to_string(i) + ".jpg");
    std::filesystem::create_directories(p.parent_path());
    // The appended number makes each file's content different: file 7 is 16384 + 1 bytes, file 123
    // is 16384 + 3.
    std::ofstream(p, std::ios::binary) << blob << i;
  }
  std::string site = call(*srv, token, "POST", "/api/v1/sites", R"({"title":"Bench","domains":"bench.test"})");
  // Takes the text between the first colon and the first comma, so {"id":7,"title":...} yields 7.
  // This relies on the ID being the first field of the answer.
  std::string id = site.substr(site.find(":") + 1, site.find(",") - site.find(":") - 1);
  for (int i = 0; i < pages; ++i) {
    // The text is pasted into a JSON string below, so each quote carries a backslash that the JSON
    // parser removes. The links form a ring: with the defaults, page 999 shows image 499 and links
    // to /p0.
    std::string html = "<h1>{{ page.title }}</h1><p>Text of page " + std::to_string(i) +
                       "</p><img src=\\\"/media/bench/" + std::to_string(i % files) + ".jpg\\\"><a href=\\\"/p" +
                       std::to_string((i + 1) % pages) + "\\\">next</a>";
    call(*srv, token, "POST", "/api/v1/pages",
         "{\"parent_id\":" + id + ",\"slug\":\"p" + std::to_string(i) + "\",\"title\":\"Page " +
             std::to_string(i) + "\",\"published\":true,\"html\":\"" + html + "\"}");
  }
  // Read after the setup, so that the later reading can be compared with what creating the content
  // already took.
  long before = peakMB();

  auto t0 = Clock::now();
  std::string report = call(*srv, token, "GET", "/api/v1/sites/" + id + "/static?dry=1");
  double dry = msSince(t0);

  std::string zipPath = (dir / "ours.zip").string();
  t0 = Clock::now();
  {
    auto req = http::Request::Make("GET", "/api/v1/sites/" + id + "/static");
    req->Header().Set("Authorization", "Bearer " + token);
    // The block ends the writer's life before the clock is read, so the time includes flushing and
    // closing the file, and unzip finds it complete.
    FileWriter w(zipPath);
    srv->ServeHTTP(w, *req);
    if (w.status_ != 200) return std::fprintf(stderr, "export: %d\n", w.status_), 1;
  }
  double total = msSince(t0);
  long after = peakMB();

  auto tree = dir / "tree";
  std::filesystem::create_directories(tree);
  if (std::system(("cd " + tree.string() + " && unzip -q " + zipPath).c_str()) != 0) return 1;
  // The same archive written again from the same files, by the ZIP writer alone.
  exports::StaticExport ex;
  // Sorts the extracted files as the writer takes them: text files with their contents in memory,
  // media by name only. "media/bench/3.jpg" loses its first six characters and becomes
  // "bench/3.jpg", a path below the media directory. The media bytes are therefore read inside the
  // timed call.
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(e.path(), tree).string();
    if (rel.starts_with("media/")) {
      ex.Media.push_back(rel.substr(6));
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      ex.Files.push_back({rel, std::string(std::istreambuf_iterator<char>(in), {})});
    }
  }
  storage::Local media((dir / "media").string());
  std::ofstream again((dir / "again.zip").string(), std::ios::binary);
  t0 = Clock::now();
  auto wrote = exports::writeStaticZip(
      Context::Background(), [&again](std::string_view b) { return bool(again.write(b.data(), std::streamsize(b.size()))); },
      ex, media);
  // Closing flushes the stream's buffer, which belongs to the measured time.
  again.close();
  double zipOurs = msSince(t0);
  if (!wrote) return std::fprintf(stderr, "zip: %s\n", wrote.error().Message().c_str()), 1;

  std::string theirs = (dir / "theirs.zip").string();
  t0 = Clock::now();
  // -n .jpg stores the images without deflating them. The time includes starting the shell and the
  // zip process.
  if (std::system(("cd " + tree.string() + " && zip -q -r -n .jpg " + theirs + " .").c_str()) != 0) {
    return std::fprintf(stderr, "zip failed (apt-get install zip)\n"), 1;
  }
  double zip = msSince(t0);

  std::printf("pages %d, media files %d (report: %.120s...)\n", pages, files, report.c_str());
  std::printf("dry run (crawl, report):      %8.1f ms\n", dry);
  std::printf("export with archive:          %8.1f ms  (%ju bytes)\n", total,
              uintmax_t(std::filesystem::file_size(zipPath)));
  std::printf("writing the ZIP alone:        %8.1f ms  (the same files again)\n", zipOurs);
  std::printf("Debian zip, same files:       %8.1f ms  (%ju bytes)\n", zip, uintmax_t(std::filesystem::file_size(theirs)));
  std::printf("ZIP writing / Debian zip:     %8.2f\n", zipOurs / zip);
  std::printf("peak resident memory:         %ld MB before the export, %ld MB after\n", before, after);
}
