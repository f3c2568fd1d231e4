// The bundle routes, backups, the nightly backup and the demo install, in
// the family fixture: the bundle family over the families a bundle holds
// (content and delivery), the import routes and their job manager made as
// the server makes it, and the first-run setup that installs the demo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "accounts/accounts_api.h"
#include "bundle/bundles_api.h"
#include "bundle/zip_craft.h"
#include "http/recorder.h"
#include "importer/import_family.h"
#include "storage/storage.h"
#include "store/db.h"
#include "support/log_capture.h"
#include "support/mem_storage.h"

namespace kr::bundle {

// Replaces the clock and the demo source inside BundlesAPI, so that tests can fix the time in
// backup names and offer a demo of their own, or none.
struct BundleTestAccess {
  static void setClock(BundlesAPI& b, BundlesAPI::Clock c) { b.now_ = std::move(c); }
  static void setDemo(BundlesAPI& b, std::string bytes) {
    // The source hands out a string_view, so the bytes must outlive each call. The shared pointer
    // keeps one string alive for as long as any copy of the callable exists, and the view stays
    // valid when the callable is copied or moved.
    auto keep = std::make_shared<std::string>(std::move(bytes));
    b.demo_ = [keep] { return std::string_view(*keep); };
  }
};

namespace {

using Clock = std::chrono::system_clock;

// Reads in binary mode so that archive bytes arrive unchanged. A file that cannot be opened gives
// an empty string and no error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A UTC time of day on 2026-10-05.
Clock::time_point at(int h, int m, int s = 0, int ms = 0) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 9 mean October 2026.
  tm.tm_year = 126, tm.tm_mon = 9, tm.tm_mday = 5, tm.tm_hour = h, tm.tm_min = m, tm.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says, and time_t has whole seconds, so the
  // milliseconds are added afterwards.
  return Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

class BundleAPITest : public server::ImportFamilyTest {
 protected:
  void SetUp() override {
    // Backup names and the nightly hour are local time.
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ before the base fixture builds anything. With it,
    // at(17, 22) shows as 1722 in a file name on every machine.
    tzset();
    ImportFamilyTest::SetUp();
  }
  // The import families, the first-run setup and the bundles, in the order
  // the server makes them.
  std::vector<api::FamilyEntry> families() override {
    // The order matters: the base families come first and the bundles last, after the accounts
    // family whose setup route installs the demo.
    std::vector<api::FamilyEntry> all = ImportFamilyTest::families();
    all.push_back(api::Entry<accounts::AccountsAPI>());
    all.push_back(api::Entry<BundlesAPI>());
    return all;
  }
  BundlesAPI& api() { return family<BundlesAPI>(); }
  // Runs a whole script, so several statements may be passed. The ASSERT leaves only this helper;
  // the calling test is marked as failed but goes on.
  void sql(const std::string& s) {
    auto r = store_->RawDB().Plain().ExecScript(s);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Fills the database from the fixture and adds one media object of five bytes, which is where
  // the counts media_files 1 and media_bytes 5 come from.
  void seed() {
    sql(readFile(std::string(KR_FIXTURES) + "/bundle/content.sql"));
    put("2026/01/photo.jpg", "JPEG!");
  }
  // Writes through a separate Local over the same media folder, past the server's routes, so an
  // object can appear there without a request.
  void put(const std::string& key, const std::string& data) {
    storage::Local media(dir_.File("media"));
    storage::BytesReader r(data);
    ASSERT_TRUE(media.Put(Context::Background(), key, r));
  }
  // As serveBody, for a request sent to `host`.
  test::Answer serveAt(const std::string& host, std::string_view method, std::string_view target, std::string body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
    // The length is taken before the body is moved into the request; afterwards the string could
    // no longer be asked for its size.
    const auto length = int64_t(body.size());
    auto req = http::Request::Make(method, target, std::move(body));
    EXPECT_TRUE(req);
    if (!req) return {};
    req->SetContentLength(length);
    req->SetHost(host);
    for (const auto& [k, v] : headers) req->Header().Add(k, v);
    http::Recorder rec;
    mux_->ServeHTTP(rec, *req);
    return {rec.Status(), rec.SentHeader(), rec.Body()};
  }
  // The headers are taken by value, so adding the token leaves the caller's list untouched.
  test::Answer get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {}) {
    h.push_back(bearer(writeToken_));
    return serve("GET", target, h);
  }
  // The query must bring its own question mark, since it is appended to the path as it is.
  test::Answer upload(const std::string& body, const std::string& query = "") {
    return serveBody("POST", "/api/v1/bundle" + query, body, {bearer(writeToken_)});
  }
  std::string download() {
    auto a = get("/api/v1/bundle");
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(a.status, 200);
    return a.body;
  }
  // A sound bundle but for its one media object, whose checksum is wrong.
  static std::string brokenMedia() {
    // The 1234 stands in place of the real checksum of the media entry. The manifest names no
    // schema, and the tests below show that the upload still gets as far as its backup.
    return testing::CraftZip({{"manifest.json", R"({"format":"korvanecms-bundle","version":1})"},
                              {"media/new.txt", "new", {}, 1234}});
  }
  // With the error code passed in, a backups folder that does not exist yet gives an empty list
  // instead of an exception. Sorting by name puts auto files before backup files and, within a
  // kind, older times before newer ones.
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.File("backups"), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(BundleAPITest, InfoAndDownload) {
  seed();
  auto info = get("/api/v1/bundle/info");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_NE(info.body.find(R"({"schema":)" + std::to_string(store::Store::SchemaVersion()) + R"(,"build":)"),
            std::string::npos);
  EXPECT_NE(info.body.find(R"("version":"v0.12.0","headless":false,"content_fingerprint":")"), std::string::npos);
  EXPECT_NE(info.body.find(R"("media_files":1,"media_bytes":5})"), std::string::npos) << info.body;
  // The flag is read again at the next request, so headless changes without a restart. It is put
  // back for the downloads that follow.
  adminOff_ = true;
  EXPECT_NE(get("/api/v1/bundle/info").body.find(R"("headless":true)"), std::string::npos);
  adminOff_ = false;

  BundleTestAccess::setClock(api(), [] { return at(17, 22); });
  // The name is built from the Host header: a port is dropped, letters become lower case, and
  // colons, quotes, semicolons and backslashes turn into dashes. So [::1]:8080 becomes [--1], and
  // no host can end the quoted file name early.
  struct Case {
    const char* host;
    const char* name;
  } cases[] = {
      {"localhost", "korvanecms-localhost-2026-10-05-1722.krb"},
      {"[::1]:8080", "korvanecms-[--1]-2026-10-05-1722.krb"},
      {"Example.TEST:443", "korvanecms-example.test-2026-10-05-1722.krb"},
      {"a\"b;c\\d", "korvanecms-a-b-c-d-2026-10-05-1722.krb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto a = serveAt(c.host, "GET", "/api/v1/bundle", "", {bearer(writeToken_)});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header.Get("Content-Disposition"), std::string("attachment; filename=\"") + c.name + "\"");
    EXPECT_EQ(a.header.Get("Content-Type"), "application/zip");
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    // The archive goes out without a declared length, which fits a transfer that may still have to
    // be broken off halfway.
    EXPECT_TRUE(a.header.Get("Content-Length").empty());
    // Opening the body shows that a complete archive arrived, which the headers alone would not
    // tell.
    EXPECT_TRUE(Archive::Open(MemorySource(a.body)));
  }
}

// A writer whose client goes away after the first bytes.
class CancelOnWrite : public http::Recorder {
 public:
  // The test gives the same context to the writer and to the request, so cancelling it here is
  // what the handler sees.
  explicit CancelOnWrite(Context c) : ctx_(std::move(c)) {}
  // Cancels first and then records the bytes, so the handler's first write succeeds and the
  // trouble shows only in what it does next.
  bool Write(std::string_view d) override {
    ctx_.Cancel();
    return Recorder::Write(d);
  }

 private:
  Context ctx_;
};

TEST_F(BundleAPITest, DownloadFailuresAreNeverAWholeLookingArchive) {
  seed();
  // After the first byte: the transfer is broken off.
  Context ctx = Context::Background().WithCancel();
  auto req = http::Request::Make("GET", "/api/v1/bundle", "");
  ASSERT_TRUE(req);
  req->Header().Add("Authorization", "Bearer " + writeToken_);
  req->SetContext(ctx);
  CancelOnWrite w(ctx);
  mux_->ServeHTTP(w, *req);
  // The 200 has already gone out with the first bytes and cannot be taken back. Breaking off the
  // transfer is the one sign left for the client that the file is incomplete.
  EXPECT_TRUE(w.Aborted());
  EXPECT_EQ(w.Status(), 200);

  // Before it: a coded error.
  Context gone = Context::Background().WithCancel();
  gone.Cancel();
  auto a = serve("GET", "/api/v1/bundle", {bearer(writeToken_)}, gone);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.code(), "common.internalError");
  // No file name may go with the error, or a browser would save the error text as if it were a
  // bundle.
  EXPECT_TRUE(a.header.Get("Content-Disposition").empty());
}

TEST_F(BundleAPITest, UploadImportsWithModesAndABackup) {
  seed();
  // The bundle comes from this very instance, so it can be imported again and again, and each
  // round finds the same content.
  const std::string bundle = download();
  // Only "1" and "bundle" select a mode.
  struct Case {
    const char* query;
    const char* marker;
  } cases[] = {
      {"?keep_items=true&live=Bundle", R"("live_kept":1,)"},
      {"?keep_items=1", R"("kept_items":2,"dropped_items":0,"live_kept":0,)"},
      {"?live=bundle", R"("collection_items":2,)"},
  };
  // The first case looks like a selection but selects nothing: neither true nor Bundle with a
  // capital is accepted, so the default applies and one live entry is kept. The other two use the
  // exact words and change the counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = upload(bundle, c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(c.marker), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(R"("backup":"backup-)"), std::string::npos);
    // Counted in the manifest, and in `imported` unless entries are kept.
    size_t n = 0;
    // The step of p past each hit keeps find from returning the same place again, so n is the
    // number of times the key occurs in the answer.
    for (size_t p = 0; (p = a.body.find(R"("collection_items":)", p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(n, std::string(c.query) == "?keep_items=1" ? 1u : 2u);
  }
  // Three imports keep the three newest import backups; nightly files stay.
  std::ofstream(dir_.File("backups/auto-20200101-000000-000-abcdef01.krb")) << "x";
  // This is the fourth import that works. Its backup pushes out the oldest, which leaves three,
  // and with the nightly file just written the folder holds four.
  ASSERT_EQ(upload(bundle).status, 200);
  auto files = backups();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], "auto-20200101-000000-000-abcdef01.krb");
  struct stat st {};
  EXPECT_EQ(::stat(dir_.File("backups").c_str(), &st), 0);
  // The mask drops the file type bits. The folder is open to its owner alone, since backups hold
  // the whole content.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BundleAPITest, RefusedUploadsLeaveNoBackup) {
  seed();
  const std::string bundle = download();
  // One above the current schema, so the case stays a newer bundle whenever the schema grows.
  const std::string newer = testing::CraftZip(
      {{"manifest.json",
        R"({"format":"korvanecms-bundle","version":1,"schema":)" + std::to_string(store::Store::SchemaVersion() + 1) + "}",
        {}, {}}});
  // The bundle cut in half loses its end, and a zip keeps its directory there, so it counts as no
  // zip at all and not as a damaged bundle.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"empty", "", 400, "bundle.emptyUpload"},
      {"not a zip", "hello", 400, "bundle.notZip"},
      {"cut short", bundle.substr(0, bundle.size() / 2), 400, "bundle.notZip"},
      {"newer schema", newer, 400, "bundle.schemaNewer"},
      // 24 MiB of zeros in many small entries, and 30 MiB from one stream
      // that 30 records name: refused before a byte is unpacked.
      {"many entries of zeros", testing::ManyZeros(24, uint64_t(1) << 20, "count"), 400, "bundle.ratioTooHigh"},
      {"records over one stream", testing::SharedStream(testing::Zeros(uint64_t(1) << 20), 30, "overlap"), 400,
       "bundle.entryOverlap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = upload(c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code);
  }
  // The 5 is the length of the text hello: the error tells how much arrived.
  EXPECT_NE(upload("hello").body.find(R"("params":{"size":5})"), std::string::npos);
  // An empty list shows that a refusal comes before the backup is written. Otherwise a run of bad
  // uploads could push good backups out.
  EXPECT_TRUE(backups().empty());
  // The received upload must be gone as well. The check throws if the folder itself is missing, so
  // tmp has to exist by now.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("tmp")));
  std::vector<std::string> media;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.File("media")))
    media.push_back(std::filesystem::relative(e.path(), dir_.File("media")).string());
  std::sort(media.begin(), media.end());
  // The walk lists folders too, so a folder made for a refused object would show up here and not
  // only a stray file.
  EXPECT_EQ(media, (std::vector<std::string>{"2026", "2026/01", "2026/01/photo.jpg"}));
}

TEST_F(BundleAPITest, AFailingImportKeepsItsBackupAndNamesIt) {
  seed();
  // A bundle whose media object does not match its checksum passes every
  // check and fails while it is unpacked, after the backup.
  const std::string broken = brokenMedia();
  auto a = upload(broken);
  EXPECT_EQ(a.status, 500) << a.body;
  auto files = backups();
  // Two files and one backup: the second is the same name with .failed added. As the longer name
  // it sorts directly after the backup, so files[0] is the one the error has to name.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(a.body.find("(backup: " + files[0] + ")"), std::string::npos) << a.body;
  EXPECT_EQ(files[1], files[0] + ".failed");
}

// Failed tries never push out the backups of the imports that worked.
TEST_F(BundleAPITest, FailedImportsKeepTheGoodBackups) {
  seed();
  // This bundle fails after the backup is taken, so each try adds a backup and its .failed mark.
  const std::string broken = brokenMedia();
  const std::string good = download();
  std::vector<std::string> kept;
  for (int i = 0; i < 3; ++i) {
    auto a = upload(good);
    ASSERT_EQ(a.status, 200) << a.body;
    // A backup name has 30 characters: 7 for the prefix, 19 for date, time and milliseconds with
    // their dashes, and 4 for the ending. The search skips the JSON key because that has no dash
    // after backup.
    kept.push_back(a.body.substr(a.body.find("backup-"), 30));
  }
  std::string lastFailed;
  for (int i = 0; i < 3; ++i) {
    auto a = upload(broken);
    ASSERT_EQ(a.status, 500) << a.body;
    // The 9 is the length of the text found, so the cut starts at the name itself.
    lastFailed = a.body.substr(a.body.find("(backup: ") + 9, 30);
  }
  // The three good backups stay, and of the three failed tries only the last leaves its backup and
  // mark. That makes five files.
  auto expected = kept;
  expected.push_back(lastFailed);
  expected.push_back(lastFailed + ".failed");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(backups(), expected);
  // The next import that works counts as one of the three again.
  auto a = upload(good);
  ASSERT_EQ(a.status, 200) << a.body;
  // The new backup takes the place of kept[0], and the failed pair goes as well, which leaves
  // exactly three.
  expected = {kept[1], kept[2], a.body.substr(a.body.find("backup-"), 30)};
  EXPECT_EQ(backups(), expected);
}

// What a process killed during an upload, a backup or an import left.
TEST_F(BundleAPITest, StartRemovesLeftovers) {
  // The streams below create files but not folders, so both folders must exist first.
  std::filesystem::create_directories(dir_.File("tmp"));
  std::filesystem::create_directories(dir_.File("backups"));
  // Two of these must survive the start: notes.txt, which has no name the server gives, and the
  // finished backup. The others are unfinished or temporary.
  for (const char* f : {"tmp/upload-a1B2c3.zip", "tmp/pull-x1y2z3.zip", "tmp/notes.txt",
                        "backups/backup-20261005-172236-467.krb.part", "backups/backup-20261005-172236-466.krb"})
    std::ofstream(dir_.File(f)) << "x";
  // An object staged beside the one it would replace. The start has to remove it and keep the real
  // photo.
  put("2026/01/photo.jpg.kr-import", "half");
  put("2026/01/photo.jpg", "JPEG!");
  // The cleaning happens when the server starts, so nothing is gone before this call.
  restart();
  std::vector<std::string> left;
  for (const char* d : {"tmp", "backups", "media/2026/01"})
    for (const auto& e : std::filesystem::directory_iterator(dir_.File(d)))
      left.push_back(std::string(d) + "/" + e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"backups/backup-20261005-172236-466.krb", "media/2026/01/photo.jpg",
                                            "tmp/notes.txt"}));
}

// A data-source header sealed with a key this instance no longer has.
TEST_F(BundleAPITest, AHeaderThatCannotBeOpenedTravelsEmpty) {
  seed();
  // One header is sealed and one is plain, to show that losing the first does not take the second
  // with it.
  sql(R"(UPDATE remote_sources SET headers = '{"X-Key":"v2:sealed-with-a-lost-key","X-Plain":"open"}')");
  // Starts listening before the first request, as the count at the end covers everything that
  // reads the header from here on.
  test::LogCapture logs;
  auto info = get("/api/v1/bundle/info");
  EXPECT_EQ(info.status, 200) << info.body;
  const std::string bundle = download();
  // These four bytes open the end record of a zip, the last thing written, so the download was not
  // broken off.
  EXPECT_NE(bundle.find("PK\x05\x06"), std::string::npos) << "a whole archive";
  auto a = Archive::Open(MemorySource(bundle));
  ASSERT_TRUE(a);
  auto sources = a->ReadAll(*a->Find("tables/remote_sources.json"), kMaxEntry);
  ASSERT_TRUE(sources);
  // The headers are JSON kept as text inside a JSON table, hence the escaped quotes. The lost
  // header keeps its name with an empty value, and the plain one keeps both.
  EXPECT_NE(sources->find(R"({\"X-Key\":\"\",\"X-Plain\":\"open\"})"), std::string::npos) << *sources;
  // The import backup, the nightly backup and the fingerprint have to get past the same header. If
  // one of them failed on it, a lost key would stop all backups.
  EXPECT_TRUE(api().writeBackup(Context::Background()));
  EXPECT_TRUE(api().nightlyBackup(Context::Background(), at(14, 0)));
  EXPECT_TRUE(Fingerprint(Context::Background(), *store_, &api().TransferSecrets()));
  // A restore over it.
  auto up = upload(bundle);
  EXPECT_EQ(up.status, 200) << up.body;
  size_t lines = 0;
  for (const auto& l : logs.All()) lines += l.find("header X-Key cannot be opened") != std::string::npos;
  // Info, download, both backups, the fingerprint and the restore have run by now, yet the warning
  // was logged once and not once per pass.
  EXPECT_EQ(lines, 1u) << logs.Text();
}

TEST_F(BundleAPITest, BackupNamesListAndDownload) {
  // Without any backup the answer is an empty list and no error.
  EXPECT_EQ(get("/api/v1/bundle/backups").body, "[]\n");
  // The clock stands still, so both backups ask for the same name. The second moves on by one
  // millisecond, from 467 to 468, and does not overwrite the first.
  BundleTestAccess::setClock(api(), [] { return at(17, 22, 36, 467); });
  auto first = api().writeBackup(Context::Background());
  auto second = api().writeBackup(Context::Background());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "backup-20261005-172236-467.krb");
  EXPECT_EQ(*second, "backup-20261005-172236-468.krb");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("backups/" + *first).c_str(), &st), 0);
  // Read and write for the owner only, as with the folder that holds it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A backup ending in .zip is listed and served too. The four signature bytes and the three
  // letters make up the size of 7 checked below.
  std::ofstream(dir_.File("backups/backup-20200101-000000-000.zip"), std::ios::binary) << "PK\x03\x04old";
  // Dated 2099, this would stand first in a list sorted by newest if unfinished files were not
  // left out.
  std::ofstream(dir_.File("backups/backup-20990101-000000-000.krb.part")) << "x";
  std::ofstream(dir_.File("backups/notes.txt")) << "x";
  auto list = get("/api/v1/bundle/backups");
  ASSERT_EQ(list.status, 200);
  // A text that is not found gives the largest possible position. The two comparisons therefore
  // prove that the first two names are there, and only p3 needs its own check.
  const auto p1 = list.body.find(*second), p2 = list.body.find(*first), p3 = list.body.find("backup-20200101");
  EXPECT_TRUE(p1 < p2 && p2 < p3 && p3 != std::string::npos) << list.body;
  EXPECT_EQ(list.body.find(".part"), std::string::npos);
  EXPECT_NE(list.body.find(R"({"name":"backup-20200101-000000-000.zip","type":"import","media":true,"size":7,)"),
            std::string::npos)
      << list.body;

  // A byte range includes both ends, so 0-3 asks for four bytes, the signature.
  auto old = get("/api/v1/bundle/backups/backup-20200101-000000-000.zip", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(old.status, 206);
  EXPECT_EQ(old.body, std::string("PK\x03\x04"));
  EXPECT_EQ(old.header.Get("Content-Disposition"), "attachment; filename=\"backup-20200101-000000-000.zip\"");
  // The encoded slashes keep each name within one path segment, so it reaches the handler as a
  // file name. A name that does not fit the pattern gets the same 404 as a missing file, which
  // reveals nothing about what exists.
  for (const char* bad : {"x.krb", "..%2Fkorvane.db", "backup-20261005-172236-467.krb.part", "..%2F..%2Fetc%2Fpasswd"}) {
    SCOPED_TRACE(bad);
    auto a = get(std::string("/api/v1/bundle/backups/") + bad);
    EXPECT_EQ(a.status, 404);
  }
  EXPECT_EQ(get("/api/v1/bundle/backups/x.krb").code(), "common.notFound");
  // This name has the right form, but there is no such file.
  EXPECT_EQ(get("/api/v1/bundle/backups/backup-20300101-000000-000.krb").status, 404);
}

// A body that waits until the test lets it end.
class HeldBody : public http::BodyReader {
 public:
  // Holds references only, so both latches must outlive the request that reads this body.
  HeldBody(storage::testing::Latch& started, storage::testing::Latch& release)
      : started_(started), release_(release) {}
  // The first read tells the test that the handler is inside the upload and then blocks it there.
  // Returning 0 ends the body without any data.
  Result<size_t> Read(char*, size_t) override {
    started_.Open();
    release_.Wait();
    return size_t(0);
  }

 private:
  storage::testing::Latch& started_;
  storage::testing::Latch& release_;
};

TEST_F(BundleAPITest, ASecondUploadIsRefusedAtOnce) {
  storage::testing::Latch started, release;
  // Between the start of this thread and the join nothing may leave the test early, as destroying
  // a running thread object ends the process. That is why the answers are collected first and
  // checked after the join.
  std::thread first([&] {
    auto req = http::Request::Make("POST", "/api/v1/bundle", "");
    req->Header().Add("Authorization", "Bearer " + writeToken_);
    req->SetBody(std::make_unique<HeldBody>(started, release));
    http::Recorder w;
    mux_->ServeHTTP(w, *req);
  });
  // Without this wait the second upload could arrive before the first and be the one that is let
  // in.
  started.Wait();
  auto a = upload("x");
  // Nor does a website scan start while the content is being replaced.
  auto scan = serveBody("POST", "/api/v1/import/scan", R"({"url":"https://site.test/"})", {bearer(writeToken_)});
  // Has to come before the join, since the first upload ends only once its body does.
  release.Open();
  first.join();
  EXPECT_EQ(a.status, 409);
  // A lone x would be refused as no zip if it were looked at. The other code shows that the
  // refusal comes first.
  EXPECT_EQ(a.code(), "bundle.importRunning");
  EXPECT_EQ(scan.status, 409);
  EXPECT_EQ(scan.code(), "bundle.importRunning");
  // The refused scan must not have left a job behind either.
  EXPECT_TRUE(importer().List().empty());
}

// A running website import refuses bundle imports; a running scan does not.
TEST_F(BundleAPITest, AWebsiteImportRefusesBundleImports) {
  auto& jobs = importer();
  for (const std::string kind : {"import", "scan"}) {
    SCOPED_TRACE(kind);
    // Holds the job in its running state while the upload is sent. The job uses this latch by
    // reference, so the loop at the end of the round waits until the job is over before the latch
    // goes away.
    storage::testing::Latch release;
    auto job = jobs.start(kind, [&](const Context&, importer::Job&) {
      release.Wait();
      return importer::RunOutcome{};
    });
    ASSERT_TRUE(job);
    auto a = upload("x");
    // The answer is already in, so the job may end before anything is checked.
    release.Open();
    if (kind == "import") {
      EXPECT_EQ(a.status, 409);
      EXPECT_EQ(a.code(), "bundle.websiteImportRunning");
      EXPECT_NE(a.body.find("\"error\":\"a website import is running \u2013 wait until it has finished\""),
                std::string::npos) << a.body;
    } else {
      // Beside a scan the upload is let in and then fails over its content, which proves that it
      // got past the job check.
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.code(), "bundle.notZip");
    }
    while (jobs.Running(kind)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Once both jobs are over the refusal is lifted, and x is again judged as a file.
  EXPECT_EQ(upload("x").code(), "bundle.notZip");
}

TEST_F(BundleAPITest, NightlyBackup) {
  seed();
  BundlesAPI& b = api();
  // An empty string means that no backup was due, and a name means that one was written. An error
  // fails the test here, so the checks below can compare plain strings.
  auto nightly = [&](Clock::time_point t) {
    auto r = b.nightlyBackup(Context::Background(), t);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : "";
  };
  // The backup is due from three o'clock local time on: 2:59 gives none, 3:00 does.
  EXPECT_EQ(nightly(at(2, 59)), "");
  const std::string first = nightly(at(3, 0));
  EXPECT_TRUE(first.starts_with("auto-20261005-030000-000-")) << first;
  EXPECT_EQ(nightly(at(14, 0)), "");  // the day is settled

  // Next day, unchanged content: none; a newer import backup does not count.
  ASSERT_TRUE(b.writeBackup(Context::Background()));
  // The import backup made just before is newer than the nightly one, but it neither replaces it
  // nor makes a new one due.
  EXPECT_EQ(nightly(at(3, 0) + std::chrono::hours(24)), "");
  // After a change, the day after: one.
  sql("UPDATE pages SET title = 'changed' WHERE id = 2");
  // Two days after the first, at 14:00: the hour is a lower bound, so a server that was off at
  // three catches up later in the day.
  const std::string third = nightly(at(14, 0) + std::chrono::hours(48));
  EXPECT_TRUE(third.starts_with("auto-20261007-140000-000-")) << third;
  // Entry names stand uncompressed in a zip, so a plain text search is enough to show that a
  // nightly backup holds no media.
  EXPECT_EQ(readFile(dir_.File("backups/" + third)).find("media/"), std::string::npos);

  // A new process (empty day) finds today's file and writes no second one.
  restart();
  sql("UPDATE pages SET title = 'again' WHERE id = 2");
  // The content has changed and the hour has passed, so only the file already there for this day
  // can hold the backup back.
  EXPECT_EQ(api().nightlyBackup(Context::Background(), at(20, 0) + std::chrono::hours(48)), std::string());
}

// The sample website this build embeds (demo/demo.krb) is offered and is
// a bundle of this schema.
TEST_F(BundleAPITest, TheBuildCarriesADemoWebsite) {
  // The setup route is meant for an instance without users, so the fixture's users have to go
  // first.
  sql("DELETE FROM users");
  EXPECT_NE(serve("GET", "/api/v1/auth/status").body.find(R"("demo_available":true)"), std::string::npos);
  auto a = serveAt("cms.test", "POST", "/api/v1/auth/setup",
                   R"({"username":"owner","password":"correct horse battery","demo":true})", {});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"("demo":{"pages":4,"files":3,"sources":1})"), std::string::npos) << a.body;
  // The installed page is served by the same process, without a restart in between.
  auto page = serveAt("cms.test", "GET", "/menu", "", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Cappuccino"), std::string::npos);
}

TEST_F(BundleAPITest, DemoInstall) {
  // The demo: the fixture site with a data source on the placeholder base.
  seed();
  // The placeholder host marks sources that should point at the instance itself. The install
  // replaces the base and leaves path and query alone.
  sql("UPDATE remote_sources SET url = 'http://demo.korvanecms.invalid/api/v1/collections/news/items?x=1'");
  const std::string demo = download();
  // The bundle is made; now database and media are emptied, so that the setup below starts from an
  // instance without content.
  sql(readFile(std::string(KR_FIXTURES) + "/bundle/empty.sql"));
  std::filesystem::remove_all(dir_.File("media"));
  BundleTestAccess::setDemo(api(), demo);
  sql("DELETE FROM users");

  EXPECT_NE(serve("GET", "/api/v1/auth/status").body.find(R"("demo_available":true)"), std::string::npos);
  auto a = serveAt("cms.test:8080", "POST", "/api/v1/auth/setup",
                   R"({"username":"owner","password":"correct horse battery","demo":true})", {});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"("demo":{"pages":3,"files":1,"sources":1})"), std::string::npos) << a.body;
  EXPECT_TRUE(backups().empty()) << "a backup of an empty instance";
  std::string url;
  (void)store_->RawDB().Plain().QueryRow("SELECT url FROM remote_sources", {}, [&](const store::Row& r) { url = r.Text(0); });
  // Scheme, host and port come from the setup request, port 8080 included, and the query x=1 is
  // still there.
  EXPECT_EQ(url, "http://cms.test:8080/api/v1/collections/news/items?x=1");
  auto page = serveAt("example.test", "GET", "/about", "", {});
  EXPECT_EQ(page.status, 200);

  // Into an instance with content: a backup first.
  auto again = api().installDemo(Context::Background(), demo, "http://cms.test");
  ASSERT_TRUE(again) << again.error().Message();
  // The first install made no backup, as there was nothing to save, so this one belongs to the
  // second install alone.
  EXPECT_EQ(backups().size(), 1u);

  // The content is in even when its data sources cannot be rewritten.
  sql("CREATE TRIGGER no_rebase BEFORE UPDATE ON remote_sources BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
  auto stuck = api().installDemo(Context::Background(), demo, "http://cms.test");
  // The install still counts as a success. Three pages are in, and the 0 sources tell that none
  // was rewritten.
  ASSERT_TRUE(stuck) << stuck.error().Message();
  EXPECT_EQ(stuck->Pages, 3);
  EXPECT_EQ(stuck->Sources, 0);
  sql("DROP TRIGGER no_rebase");

  // A demo of no bytes means that there is none: the status says so, and a setup that asks for it
  // gets its own error code.
  BundleTestAccess::setDemo(api(), "");
  sql("DELETE FROM users");
  EXPECT_NE(serve("GET", "/api/v1/auth/status").body.find(R"("demo_available":false)"), std::string::npos);
  auto none = serveBody("POST", "/api/v1/auth/setup", R"({"username":"owner","password":"correct horse battery","demo":true})");
  EXPECT_EQ(none.code(), "setup.demoUnavailable");
}

}  // namespace
}  // namespace kr::bundle
