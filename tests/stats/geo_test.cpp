// The country data: the schedule, downloads from a registry peer on
// loopback (conditional requests, gzip, a file of another registry, a
// failing one), the update and upload routes and the off switch.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "http/server.h"
#include "stats/country_data.h"
#include "stats_fixture.h"
#include "store/geo.h"
#include "store/settings.h"

namespace kr::server {
namespace {

// Opened in binary mode because the .gz fixtures must arrive byte for byte. A file that can't be
// opened gives an empty string, not an error here.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KR_FIXTURES) + "/geo/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// 2024-03-10 in Berlin (UTC+1): local midnight, and hours after it.
constexpr int64_t kMidnight = 1710025200;
constexpr int64_t kHour = 3600;

// A registry's statistics server on loopback, serving the fixture files.
class RegistryPeer {
 public:
  // Port 0 lets the system choose a free port, so URL() is usable only after Start has succeeded.
  RegistryPeer() {
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
    srv_ = std::make_unique<http::Server>(std::move(o));
    EXPECT_TRUE(srv_->Start());
  }
  // Release comes first: a handler still waiting in /slow would otherwise keep Shutdown busy until
  // its five second deadline.
  ~RegistryPeer() {
    Release();
    (void)srv_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(srv_->Port()) + path; }
  // Lets the requests of /slow finish.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Handlers write agent_ on the server's threads while the test reads it on its own, hence the
  // lock and the returned copy.
  std::string agent() {
    std::lock_guard lock(mu_);
    return agent_;
  }
  int slowSeen() {
    std::lock_guard lock(mu_);
    return slow_;
  }

 private:
  // Answers by path. The lock for agent_ sits in its own block because /slow locks mu_ again
  // further down, and a std::mutex held twice by the same thread would deadlock.
  void serve(http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu_);
      agent_ = std::string(r.Header().Get("User-Agent"));
    }
    const std::string p = r.Path();
    if (p == "/ripencc") {
      // A client that sends back the ETag gets 304 without a body, so a repeated refresh has to
      // live on the ranges it stored before.
      if (r.Header().Get("If-None-Match") == "\"v1\"") return w.WriteHeader(304);
      w.Header().Set("ETag", "\"v1\"");
      w.Header().Set("Last-Modified", "Sat, 09 Mar 2024 10:00:00 GMT");
      return write(w, fixture("delegated-ripencc.txt"));
    }
    if (p == "/arin.gz") return write(w, fixture("delegated-arin.txt.gz"));  // no Content-Encoding
    if (p == "/arin") return write(w, fixture("delegated-arin.txt"));
    if (p == "/slow") {
      // The request is counted before it waits, so slowSeen() above 0 means a download is being
      // held here. wait gives the mutex up while it sleeps, which lets Release and slowSeen take
      // it. After Release the predicate is already true and later requests pass straight through.
      std::unique_lock lock(mu_);
      slow_++;
      cv_.wait(lock, [this] { return released_; });
      // Unlocked before the body is sent, so a slow or vanished client can't keep the other
      // handlers from the mutex.
      lock.unlock();
      return write(w, fixture("delegated-ripencc.txt"));
    }
    // Every other path fails; the tests use /broken for a registry that answers with an error.
    w.WriteHeader(500);
  }
  // The headers have to be set before WriteHeader, which ends them.
  static void write(http::ResponseWriter& w, const std::string& body) {
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    w.Write(body);
  }

  // The mutex and the condition variable are declared later and so destroyed earlier than the
  // server. The handlers that use them must have ended inside the destructor's body.
  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int slow_ = 0;
  std::string agent_;
};

class GeoTest : public StatsTest {
 protected:
  // Writes into the limits of the current family object. A restart builds a new one, so call this
  // after sources() or restart(), not before.
  void setUploadLimits(int64_t body, int64_t part) {
    ServerTestAccess::uploadBodyMax(statsFamily()) = body;
    ServerTestAccess::uploadPartMax(statsFamily()) = part;
  }
  stats::CountryData& geo() { return statsFamily().countries(); }
  // The sources are a start option, so changing them takes a restart. The restart makes new
  // services with the real clock, which is why clock() has to follow.
  void sources(std::vector<geo::Source> s) {
    restart([&](api::StartOptions& o) { o.GeoSources = std::move(s); });
    clock();
  }
  // Stamps a registry as checked at `at` without any download. An empty error marks the check as a
  // success. The ASSERT leaves only this helper; the calling test goes on.
  void checked(const std::string& rir, int64_t at, const std::string& error = "") {
    ASSERT_TRUE(store::SetGeoSourceState(*store_, rir, at, error));
  }
  // Fills the country table from the ripencc fixture without a peer: parsed, written to the store,
  // then loaded, in that order, since Load reads what Store has written.
  void withData() {
    auto p = geo::Parse(fixture("delegated-ripencc.txt"));
    ASSERT_TRUE(p);
    ASSERT_TRUE(geo().Store(*p));
    ASSERT_TRUE(geo().Load());
  }
  // The stored row of one registry. A registry without a row and a failed read both give a default
  // record, so a test that expects empty fields can't tell them apart.
  store::GeoSource state(const std::string& rir) {
    auto all = store::GeoSources(*store_);
    for (const auto& s : all.value_or(std::vector<store::GeoSource>{}))
      if (s.RIR == rir) return s;
    return {};
  }
  // Builds a form from triples of field name, file name and content. The boundary XyZ must match
  // the one in upload()'s default type. With `close` false the final "--XyZ--" is missing, as in a
  // transfer that broke off.
  std::string multipart(const std::vector<std::array<std::string, 3>>& parts, bool close = true) {
    std::string b;
    for (const auto& [name, file, body] : parts) {
      b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file + "\"\r\n\r\n" + body +
           "\r\n";
    }
    if (close) b += "--XyZ--\r\n";
    return b;
  }
  Answer upload(const std::string& body, const std::string& type = "multipart/form-data; boundary=XyZ") {
    return call("POST", "/api/v1/geo/upload", body, {{"Content-Type", type}});
  }
};

TEST_F(GeoTest, TheSchedule) {
  // All five registries are stamped in each case, because a single one that was never checked
  // would make the update due by itself.
  const auto rirs = {"afrinic", "apnic", "arin", "lacnic", "ripencc"};
  struct Case {
    const char* name;
    bool data;
    int64_t now;
    int64_t checkedAgo;    // of every source
    int64_t errorAgo;      // of ripencc with an error; 0: none
    bool due;
  };
  // The cases sit on both sides of each limit. With an empty table a check 30 minutes old is
  // recent enough and one 61 minutes old isn't, whatever the hour. With data, 8 days of age count
  // only from 03:00 local time, and 6 days aren't enough even at noon. A failed registry is asked
  // again after 12 hours, not after 11.
  const Case cases[] = {
      {"empty, checked 30 minutes ago", false, kMidnight + 1 * kHour, 30 * 60, 0, false},
      {"empty, checked 61 minutes ago, at night", false, kMidnight + 1 * kHour, 61 * 60, 0, true},
      {"data, 8 days old, at 02:50", true, kMidnight + 2 * kHour + 50 * 60, 8 * 86400, 0, false},
      {"data, 8 days old, at 03:00", true, kMidnight + 3 * kHour, 8 * 86400, 0, true},
      {"data, 6 days old, at noon", true, kMidnight + 12 * kHour, 6 * 86400, 0, false},
      {"data, an error 11 hours old", true, kMidnight + 15 * kHour, kHour, 11 * kHour, false},
      {"data, an error 12 hours old", true, kMidnight + 15 * kHour, kHour, 12 * kHour, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // exec gives "" for a statement without rows and "<error>" for one that can't be prepared, so
    // empty() here checks that the DELETE was valid.
    ASSERT_TRUE(exec("DELETE FROM geo_ranges").empty());
    exec("DELETE FROM geo_sources");
    // The ranges were deleted behind the service's back; loading again makes its table match the
    // empty store before the case begins.
    ASSERT_TRUE(geo().Load());
    if (c.data) withData();
    for (const char* rir : rirs) checked(rir, c.now - c.checkedAgo);
    // Replaces the stamp ripencc got in the loop above. In the error cases the other four were
    // checked an hour ago, so only the age of this error can make the update due.
    if (c.errorAgo) checked("ripencc", c.now - c.errorAgo, "HTTP 500");
    auto due = geo().Due(c.now);
    ASSERT_TRUE(due) << due.error().Message();
    EXPECT_EQ(*due, c.due);
  }
  // A registry never checked is due; country data switched off never is.
  exec("DELETE FROM geo_sources");
  // The fallback is the opposite of the expected answer here and below, so a failed query fails
  // the test instead of passing as a result.
  EXPECT_TRUE(geo().Due(kNoon).value_or(false));
  geo().SetOff(true);
  EXPECT_FALSE(geo().Due(kNoon).value_or(true));
}

TEST_F(GeoTest, DownloadsConditionalGzipForeignAndFailing) {
  RegistryPeer peer;
  // Each source takes another road: a plain file with an ETag, a gzip file, a file that names
  // another registry than the one configured, and a path that answers 500.
  sources({{"ripencc", peer.URL("/ripencc")},
           {"arin", peer.URL("/arin.gz")},
           {"lacnic", peer.URL("/arin")},
           {"afrinic", peer.URL("/broken")}});
  auto r = geo().Refresh(Context::Background());
  // Refresh fails as a whole although two registries were stored. It returns the error of lacnic,
  // listed before afrinic, while each registry keeps its own error in its row.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "lacnic: file belongs to arin");
  EXPECT_EQ(peer.agent(), "KorvaneCMS/v0.12.0 (visitor statistics, country data)");
  EXPECT_EQ(state("ripencc").Ranges, 3);
  EXPECT_EQ(state("ripencc").UpdatedAt, kNoon);
  EXPECT_EQ(state("arin").Ranges, 2);
  EXPECT_EQ(state("lacnic").Error, "file belongs to arin");
  EXPECT_EQ(state("afrinic").Error, "HTTP 500");
  EXPECT_EQ(geo().countryOfIP("198.51.100.9"), "DE");
  // An IPv4 address mapped into IPv6 is looked up as the IPv4 address it contains.
  EXPECT_EQ(geo().countryOfIP("::ffff:203.0.113.1"), "US");
  EXPECT_EQ(geo().countryOfIP("192.0.2.200"), "(unbekannt)");  // available, not allocated
  EXPECT_EQ(geo().countryOfIP("127.0.0.1"), "(unbekannt)");
  EXPECT_EQ(geo().countryOfIP("no address"), "(unbekannt)");

  // The peer answers 304 to the stored ETag: the ranges and their time stay.
  checked("ripencc", kNoon, "an old error");
  // Moves the clock so that the time of the check and the time of the last change can be told
  // apart: after a 304 only CheckedAt moves, and the old error is cleared.
  now_ = kNoon + 8 * 86400;
  (void)geo().Refresh(Context::Background());
  const store::GeoSource s = state("ripencc");
  EXPECT_EQ(s.Ranges, 3);
  EXPECT_EQ(s.UpdatedAt, kNoon);
  EXPECT_EQ(s.CheckedAt, kNoon + 8 * 86400);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(geo().countryOfIP("198.51.100.9"), "DE");

  // The state answer, its keys in order.
  Answer a = call("GET", "/api/v1/geo");
  ASSERT_EQ(a.status, 200);
  // Matching the start of the text, not parsed members, is what pins the order of the keys.
  EXPECT_TRUE(a.body.starts_with(R"({"enabled":true,"running":false,"ranges":)")) << a.body;
  // afrinic was configured last but is listed first, so the answer doesn't follow the order of
  // configuration.
  EXPECT_NE(a.body.find(R"("checked_at":)" + std::to_string(kNoon + 8 * 86400) + R"(,"sources":[{"rir":"afrinic")"),
            std::string::npos)
      << a.body;
  // The ETag is kept for conditional requests only and isn't part of the answer.
  EXPECT_EQ(a.body.find("etag"), std::string::npos);
}

TEST_F(GeoTest, OneUpdateAtATimeAndItEndsWhenTheProcessStops) {
  RegistryPeer peer;
  sources({{"ripencc", peer.URL("/slow")}});
  // The update runs in the background: 202 arrives while the peer still holds the download back,
  // which leaves room for the second request.
  Answer first = call("POST", "/api/v1/geo/update");
  EXPECT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(member(first.body, "running"), "true");
  Answer second = call("POST", "/api/v1/geo/update");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.code(), "geo.updateRunning");
  EXPECT_NE(second.body.find("update already running"), std::string::npos);
  EXPECT_FALSE(geo().Refresh(Context::Background()));  // the nightly step is refused too
  // Stopping ends the download that still waits on the peer.
  for (int i = 0; i < 500 && peer.slowSeen() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits up to 5 seconds (500 times 10 ms) for the peer to see the request, so
  // that Stop interrupts a download under way. Stop returns only when the run has ended, since
  // Running() is false right after it, and the cancellation is kept as the registry's error.
  geo().Stop();
  EXPECT_FALSE(geo().Running());
  EXPECT_NE(state("ripencc").Error.find("cancel"), std::string::npos) << state("ripencc").Error;
  EXPECT_EQ(state("ripencc").Ranges, 0);
}

TEST_F(GeoTest, Uploads) {
  const std::string ripe = fixture("delegated-ripencc.txt");
  const std::string arinGz = fixture("delegated-arin.txt.gz");
  // Two files in one form, one plain and one gzip. The part named "comment" is passed over, and
  // the total of 5 is 3 ranges from ripencc plus 2 from arin.
  Answer two = upload(multipart({{"file", "ripe.txt", ripe}, {"comment", "", "x"}, {"file", "arin.gz", arinGz}}));
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_NE(two.body.find(R"("rir":"arin")"), std::string::npos);
  EXPECT_NE(two.body.find(R"("rir":"ripencc")"), std::string::npos);
  EXPECT_EQ(num(two.body, "ranges"), 5);
  EXPECT_EQ(geo().countryOfIP("203.0.113.5"), "US");

  struct Case {
    const char* name;
    std::string body, type;
    int status;
    std::string code, text;
  };
  // The only range has the status "reserved", so the file is recognised as a delegation list but
  // yields nothing to store.
  const std::string bad = "2|ripencc|x\nripencc|DE|ipv4|1.2.3.0|256|1|reserved\n";
  const Case cases[] = {
      {"only a part named document", multipart({{"document", "ripe.txt", ripe}}), "", 400, "upload.noFile", "no file"},
      {"not a form", ripe, "text/plain", 400, "upload.multipartExpected", "multipart/form-data expected"},
      {"a file that is no delegation list", multipart({{"file", "notes.txt", "hello\n"}}), "", 400, "geo.fileInvalid",
       "notes.txt: not an RIR delegation list (delegated-*-extended)"},
      {"a file without ranges", multipart({{"file", "r.txt", bad}}), "", 400, "geo.fileInvalid",
       "r.txt: ripencc: no allocated address ranges found"},
      {"a broken gzip stream", multipart({{"file", "a.gz", arinGz.substr(0, 40)}}), "", 400, "geo.fileInvalid",
       "a.gz: gzip: unexpected end of data"},
      {"a form cut off inside the file", multipart({{"file", "ripe.txt", ripe}}, false), "", 400, "geo.fileInvalid",
       "ripe.txt: multipart: malformed form data"},
      {"a form without any boundary", "no parts here", "", 400, "", "multipart: malformed form data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty type stands for the default multipart type with its boundary; only the "not a form"
    // case sends another.
    Answer a = c.type.empty() ? upload(c.body) : upload(c.body, c.type);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The form without a boundary is expected to carry no code at all, just the message.
    EXPECT_EQ(a.code(), c.code) << a.body;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
  }
  Answer invalid = upload(multipart({{"file", "notes.txt", "hello\n"}}));
  // The params hold the reason and the file name separately, beside the message that joins them.
  EXPECT_NE(invalid.body.find(R"("params":{"error":"not an RIR)"), std::string::npos) << invalid.body;
  EXPECT_NE(invalid.body.find(R"("file":"notes.txt")"), std::string::npos) << invalid.body;

  // A part past its limit is read up to it; a body past its limit makes
  // the file it cuts invalid.
  setUploadLimits(4096, 180);
  Answer cut = upload(multipart({{"file", "ripe.txt", ripe}}));
  ASSERT_EQ(cut.status, 200) << cut.body;
  EXPECT_NE(cut.body.find(R"("rir":"ripencc","ranges":1,)"), std::string::npos) << cut.body;
  // The other way round: the part may have 1 MiB, but the body ends at 300 bytes, inside the
  // doubled file. That is an error, not a shortened result.
  setUploadLimits(300, 1 << 20);
  Answer big = upload(multipart({{"file", "ripe.txt", ripe + ripe}}));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.code(), "geo.fileInvalid");
  EXPECT_NE(big.body.find("too large"), std::string::npos) << big.body;
}

TEST_F(GeoTest, SwitchingCountryDataOff) {
  withData();
  checked("arin", kNoon);
  EXPECT_EQ(geo().countryOfIP("198.51.100.1"), "DE");
  // A body without "enabled" changes nothing. The setting stays empty, and the fallback "x" would
  // reveal a failed read.
  Answer same = call("PUT", "/api/v1/geo", "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(member(same.body, "enabled"), "true");
  EXPECT_EQ(store::Setting(*store_, "geo_disabled").value_or("x"), "");
  EXPECT_EQ(call("PUT", "/api/v1/geo", R"({"enabled":"no"})").status, 400);

  ASSERT_EQ(browse("/about", {}, "home.test").status, 200);
  // A browser's visit from a chosen address; browse() always sends the fixture's default address.
  auto req = [&](const std::string& remote) {
    std::vector<std::pair<std::string, std::string>> h{{"User-Agent", kBrowser}};
    return visit("/about", h, "home.test", "GET", remote);
  };
  ASSERT_EQ(req("198.51.100.20:1").status, 200);
  EXPECT_EQ(figures(home_).Dims["country"].size(), 2u);  // "(unbekannt)" for 203.0.113.7, then DE

  Answer off = call("PUT", "/api/v1/geo", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(member(off.body, "enabled"), "false");
  EXPECT_EQ(store::Setting(*store_, "geo_disabled").value_or(""), "1");
  // Switched off, the lookup gives an empty string, unlike the "(unbekannt)" of an address that
  // was looked up and not found.
  EXPECT_EQ(geo().countryOfIP("198.51.100.1"), "");
  ASSERT_EQ(req("198.51.100.30:1").status, 200);
  auto f = figures(home_);
  // Three addresses make three visitors. The third came after the switch and adds no country row,
  // so the list stays at two.
  EXPECT_EQ(f.Visitors, 3);
  EXPECT_EQ(f.Dims["country"].size(), 2u) << "the view after switching off carries no country";
  // The login log asks the same table.
  geo().SetOff(false);
  auto login = http::Request::Make("POST", "/api/v1/auth/login");
  ASSERT_TRUE(login);
  login->SetRemoteAddr("198.51.100.40:1");
  family<content::ActivityLog>().logLoginDetails(*login, "login", "admin");
  // exec returns the first row only, so the descending order picks the entry just written.
  EXPECT_EQ(exec("SELECT country FROM activity_log WHERE kind = 'account' ORDER BY id DESC"), "DE");
  login->SetRemoteAddr("127.0.0.1:1");
  family<content::ActivityLog>().logLoginDetails(*login, "login", "admin");
  EXPECT_EQ(exec("SELECT country FROM activity_log WHERE kind = 'account' ORDER BY id DESC"), "")
      << "an address outside the table is logged without a country";
  geo().SetOff(true);
  // The switch survives a restart.
  restart();
  // Read from a new service over the same store, so the state can't come from the old object's
  // memory.
  EXPECT_TRUE(geo().Off());
}

}  // namespace
}  // namespace kr::server
