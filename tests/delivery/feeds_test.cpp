// Collection feeds: the text forms of entry fields and the RSS documents the
// front door serves, each parsed back as XML.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <pugixml.hpp>

#include <cstdlib>
#include <ctime>

#include "collections/collection_rules.h"
#include "delivery/delivery_family.h"
#include "delivery/feeds.h"
#include "store/collections.h"
#include "store/files.h"

namespace kr::delivery {

namespace json = boost::json;

namespace {

// Dates are local: every test here runs in one fixed zone.
class PinnedZone {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid after the environment changes. tzset then makes the C library read the new
  // TZ.
  PinnedZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  // An unset TZ has to be unset again: an empty TZ is a setting of its own and would not bring
  // back the system's zone. tzset comes last so that later tests see the restored zone.
  ~PinnedZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor tells apart from a TZ set to an empty
  // string.
  std::optional<std::string> saved_;
};

// Built in memory with no ID; the fixture's collection() stores it. DetailField names the field
// whose value ends an entry's address, so the entries of these tests carry a "slug".
store::Collection blogCollection(int64_t detail = 12) {
  store::Collection c;
  c.Slug = "posts";
  c.Name = "Posts";
  c.DetailPageID = detail;
  c.DetailField = "slug";
  // The element type of this list is deduced from its first element, which is why that one names
  // std::pair and the others can be bare braces.
  for (auto [name, type] : {std::pair{"title", "text"}, {"slug", "text"}, {"when", "date"}, {"intro", "markdown"},
                            {"body", "html"}, {"note", "textarea"}, {"pic", "image"}}) {
    store::Field f;
    f.Name = name;
    f.Type = type;
    c.Fields.push_back(f);
  }
  return c;
}

// A limit of 0 stands for no limit of its own; LimitsAndEmptyFeeds shows that such a feed serves
// 20 entries.
store::CollectionFeed feedOf(const char* titleField, bool enabled = true, int64_t limit = 0) {
  store::CollectionFeed f;
  f.Enabled = enabled;
  f.TitleField = titleField;
  f.Limit = limit;
  return f;
}

}  // namespace

TEST(FeedFields, TextHTMLAndNumbers) {
  // Strings are trimmed, and numbers take their shortest form: 3.0 becomes 3, and the exponent
  // appears at 1000000 and 0.000015 but not at 0.0001. 123456.5 keeps all its digits, which a
  // plain six-digit %g would lose.
  const std::pair<const char*, const char*> texts[] = {
      {"null", ""},           {"\"  padded \"", "padded"}, {"true", "true"},    {"3.0", "3"},
      {"1000000", "1e+06"},   {"0.000015", "1.5e-05"},     {"0.0001", "0.0001"}, {"123456.5", "123456.5"},
      {"-2", "-2"},
  };
  for (auto [in, out] : texts) {
    json::value v = json::parse(in);
    EXPECT_EQ(delivery::feedText(&v), out) << in;
  }
  // A null pointer stands for an entry that lacks the field, a different input from the JSON null
  // in the table, with the same empty result.
  EXPECT_EQ(delivery::feedText(nullptr), "");

  struct HTMLCase {
    const char* name;
    const char* text;
    const char* type;
    const char* base;
    const char* want;
  };
  const HTMLCase html[] = {
      {"text escaped, line breaks kept", "a < b & \"c\"\n'd'", "textarea", "", "a &lt; b &amp; &#34;c&#34;<br>\n&#39;d&#39;"},
      {"unknown field escapes too", "<b>", "", "", "&lt;b&gt;"},
      {"html unchanged, links made absolute",
       "<a href=\"/x\">x</a><img src='/y.png'><a href=\"//cdn.test/z\">z</a>", "html", "https://site.test",
       "<a href=\"https://site.test/x\">x</a><img src='https://site.test/y.png'><a href=\"//cdn.test/z\">z</a>"},
      {"markdown image below the base", "![p](/media/x.png) ![q](//cdn.test/q.png)", "markdown", "https://site.test",
       "<p><img src=\"https://site.test/media/x.png\" alt=\"p\" /> <img src=\"//cdn.test/q.png\" alt=\"q\" /></p>"},
      {"markdown leaves raw HTML out", "hi <script>alert(1)</script> [x](javascript:alert(1))", "markdown", "", ""},
      {"empty value", "   ", "html", "https://site.test", ""},
  };
  for (const auto& c : html) {
    SCOPED_TRACE(c.name);
    json::value v = json::string(c.text);
    const std::string got = delivery::feedHTML(&v, c.type, c.base);
    // This row is recognised by its name, so renaming it in the table without changing this text
    // would compare the output with the empty want. The string_view is needed because == on two
    // char pointers compares addresses. The checks look for what must be gone and what must
    // remain, not for the exact markup.
    if (std::string_view(c.name) == "markdown leaves raw HTML out") {
      EXPECT_EQ(got.find("<script"), std::string::npos) << got;
      EXPECT_EQ(got.find("javascript:"), std::string::npos) << got;
      EXPECT_NE(got.find("hi"), std::string::npos) << got;
      continue;
    }
    EXPECT_EQ(got, c.want);
  }

  // Strings count as numbers after trimming, with a comma as decimal sign and a leading plus
  // allowed: "1,5" gives 1.5. An empty brace is an empty optional, so true, null and "1 2" give no
  // number, which is not the same as 0.
  const std::pair<const char*, std::optional<double>> numbers[] = {
      {"7", 7},     {"2.5", 2.5},       {"\" 12 \"", 12},        {"\"1,5\"", 1.5}, {"\"+3\"", 3},
      {"\"x\"", {}}, {"\"\"", {}},       {"true", {}},            {"null", {}},     {"\"1 2\"", {}},
  };
  for (auto [in, want] : numbers) {
    EXPECT_EQ(delivery::toFloat(json::parse(in)), want) << in;
  }
}

// A text with an offset is printed in that offset and not converted, so 10:00 at -05:30 stays
// 10:00 -0530. A bare date is midnight in the pinned zone, hence +0200 in May and +0100 in
// January.
TEST(FeedFields, DatesKeepTheirOffsets) {
  PinnedZone zone;
  store::Item it;
  it.CreatedAt = 1700000000;  // 2023-11-14 22:13:20 UTC
  // Only the first ten characters decide in "2024-01-15trailing". Text that is no date, a day that
  // does not exist, a number and an absent field all fall back to CreatedAt, which is 23:13:20 in
  // Berlin's winter time.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"when":"2024-05-01"})", "Wed, 01 May 2024 00:00:00 +0200"},
      {R"({"when":"2024-01-15trailing"})", "Mon, 15 Jan 2024 00:00:00 +0100"},
      {R"({"when":"2024-05-01T10:00:00+02:00"})", "Wed, 01 May 2024 10:00:00 +0200"},
      {R"({"when":"2024-05-01T10:00:00.25-05:30"})", "Wed, 01 May 2024 10:00:00 -0530"},
      {R"({"when":"2024-02-29T23:59:59Z"})", "Thu, 29 Feb 2024 23:59:59 +0000"},
      {R"({"when":"May 1st"})", "Tue, 14 Nov 2023 23:13:20 +0100"},
      {R"({"when":"2023-02-30"})", "Tue, 14 Nov 2023 23:13:20 +0100"},
      {R"({"when":""})", "Tue, 14 Nov 2023 23:13:20 +0100"},
      {R"({"when":20240501})", "Tue, 14 Nov 2023 23:13:20 +0100"},
      {R"({})", "Tue, 14 Nov 2023 23:13:20 +0100"},
  };
  for (auto [data, want] : cases) {
    json::object o = json::parse(data).as_object();
    EXPECT_EQ(delivery::RSSDate(delivery::feedDate(it, &o, "when")), want) << data;
  }
  json::object o = json::parse(R"({"when":"2024-05-01"})").as_object();
  EXPECT_EQ(delivery::RSSDate(delivery::feedDate(it, &o, "")), "Tue, 14 Nov 2023 23:13:20 +0100") << "no date field: creation time";
  // One second before the epoch has to fall on the previous day, so the division into days must
  // round down and not towards zero. The +0000 comes from the value's own offset, although the
  // pinned zone is Berlin.
  EXPECT_EQ(delivery::RSSDate({-1, 0}), "Wed, 31 Dec 1969 23:59:59 +0000");
}

// Each test starts with one website, home.test, and one published page, /blog, to which a
// collection can be tied as its detail page.
class FeedTest : public DeliveryFamilyTest {
 protected:
  void SetUp() override {
    DeliveryFamilyTest::SetUp();
    home_ = site("Home", "home.test");
    // The blog's description holds template text, so the feed must pass over it and take the
    // website's description, which the next statement sets.
    blog_ = page(home_, "blog", R"(,"html":"BLOG","description":"Notes {{ x }}")");
    exec("UPDATE pages SET description = 'All about home' WHERE id = " + std::to_string(home_));
  }

  // Sends a visitor's request, without cookies, straight to the handler and records the answer.
  // The check is an EXPECT with an early return because gtest's ASSERT macros work only in
  // functions that return void.
  Answer visit(const std::string& target) {
    auto req = http::Request::Make("GET", target);
    EXPECT_TRUE(req) << target;
    if (!req) return {};
    req->SetHost("home.test");
    http::Recorder rec;
    mux_->ServeHTTP(rec, *req);
    return Answer{rec.Status(), rec.SentHeader(), rec.Body()};
  }

  // Stores a collection tied to the given detail page. The returned copy carries the ID that
  // item() needs, so callers must go on with it and not build the collection anew.
  store::Collection collection(int64_t detail, store::CollectionFeed f, const std::string& slug = "posts") {
    store::Collection c = blogCollection(detail);
    c.Slug = slug;
    if (slug != "posts") c.Name = slug;  // listed by name
    c.Feed = std::move(f);
    EXPECT_TRUE(collections::cleanFeed(c));
    auto r = store::CreateCollection(*store_, c);
    EXPECT_TRUE(r) << r.error().Message();
    return c;
  }
  // Takes the entry's data as JSON text and returns its ID. Entries with equal dates are ordered
  // by that ID, so the order in which a test calls this matters.
  int64_t item(const store::Collection& c, const std::string& data, bool published = true) {
    store::Item it;
    it.CollectionID = c.ID;
    it.Data = data;
    it.Published = published;
    auto r = store::CreateItem(*store_, it);
    EXPECT_TRUE(r) << r.error().Message();
    return it.ID;
  }
  // The served document, parsed.
  void fetch(const std::string& path, pugi::xml_document& doc) {
    // A failing ASSERT leaves only this function, not the test; the caller's document is then
    // empty or incomplete and its own checks fail too. The document is passed in because an
    // xml_document cannot be copied and its nodes point into it.
    Answer a = visit(path);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header.Get("Content-Type"), "application/rss+xml; charset=utf-8");
    EXPECT_EQ(a.header.Get("Cache-Control"), "public, max-age=300");
    EXPECT_TRUE(a.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss")) << a.body.substr(0, 80);
    auto parsed = doc.load_string(a.body.c_str());
    ASSERT_TRUE(parsed) << parsed.description() << "\n" << a.body;
  }
  // Titles come in document order, which is the order of the feed. pugixml answers a missing node
  // with an empty one, so a document without a channel gives an empty list and no crash.
  static std::vector<std::string> titles(const pugi::xml_document& doc) {
    std::vector<std::string> out;
    for (auto item : doc.child("rss").child("channel").children("item")) out.push_back(item.child_value("title"));
    return out;
  }

  // As a member it is built before SetUp and destroyed after TearDown, so the requests of a test
  // are all served in the pinned zone.
  PinnedZone zone_;
  int64_t home_ = 0, blog_ = 0;
};

TEST_F(FeedTest, ServesTheNewestEntriesAsRSS) {
  store::CollectionFeed f = feedOf("title");
  f.DateField = "when";
  f.SummaryField = "intro";
  f.ContentField = "body";
  f.ImageField = "pic";
  auto c = collection(blog_, f);
  store::File pub;
  pub.Name = "a.png";
  pub.Path = "2024/a.png";
  pub.Mime = "image/png";
  pub.Size = 1234;
  ASSERT_TRUE(store::CreateFile(*store_, pub));
  // It differs from the public file in path and privacy alone, so its missing enclosure can be put
  // down to the Private flag.
  store::File secret = pub;
  secret.Path = "2024/secret.png";
  secret.Private = true;
  ASSERT_TRUE(store::CreateFile(*store_, secret));

  // "]]>" ends a CDATA section and so cannot stand inside one. It occurs twice here, the second
  // time within "]]]]>>", which makes three sections.
  const std::string body = "<p>one ]]> two ]]]]>> three</p>";
  // The entry with every field filled. Its title must lose the outer spaces and keep "<1>", and
  // its slug must become "a%20b/c": the space escaped, the slash kept as a path separator.
  json::object first{{"title", " First <1> "}, {"slug", "a b/c"}, {"when", "2024-05-01T10:00:00+02:00"},
                     {"intro", "See ![x](/media/x.png)"}, {"body", body}, {"pic", std::to_string(pub.ID)}};
  item(c, json::serialize(first));
  item(c, R"({"title":"Same date, lower id","slug":"same-1","when":"2024-06-01","pic":)" + std::to_string(secret.ID) +
              "}");
  item(c, R"({"title":"Same date, higher id","slug":"/same-2/","when":"2024-06-01","pic":"-1"})");
  item(c, R"({"title":"Draft","slug":"draft","when":"2025-01-01"})", false);
  // These slugs come to nothing once spaces and slashes are cut, so the entries have no address.
  // Their 2025 date is newer than the others': one let in by mistake would stand first and also
  // change lastBuildDate.
  for (const char* slug : {R"("")", "null", R"(" // ")"}) {
    item(c, std::string(R"({"title":"No slug","when":"2025-01-01","slug":)") + slug + "}");
  }
  item(c, R"({"title":"Absent slug","when":"2025-01-01"})");

  pugi::xml_document doc;
  fetch("/blog/feed.xml", doc);
  pugi::xml_node rss = doc.child("rss");
  EXPECT_STREQ(rss.attribute("version").value(), "2.0");
  EXPECT_STREQ(rss.attribute("xmlns:atom").value(), "http://www.w3.org/2005/Atom");
  EXPECT_STREQ(rss.attribute("xmlns:content").value(), "http://purl.org/rss/1.0/modules/content/");
  pugi::xml_node ch = rss.child("channel");
  EXPECT_STREQ(ch.child_value("title"), "Posts \u2013 Home");
  EXPECT_STREQ(ch.child_value("link"), "http://home.test/blog");
  EXPECT_STREQ(ch.child_value("description"), "All about home") << "descriptions with { are template text";
  EXPECT_STREQ(ch.child_value("language"), "de");
  // The newest served entry gives this date, not the time of the request: 2024-06-01 is midnight
  // in summer time.
  EXPECT_STREQ(ch.child_value("lastBuildDate"), "Sat, 01 Jun 2024 00:00:00 +0200");
  EXPECT_STREQ(ch.child_value("generator"), "KorvaneCMS");
  EXPECT_STREQ(ch.child("atom:link").attribute("href").value(), "http://home.test/blog/feed.xml");
  EXPECT_STREQ(ch.child("atom:link").attribute("rel").value(), "self");

  EXPECT_EQ(titles(doc), (std::vector<std::string>{"Same date, higher id", "Same date, lower id", "First <1>"}));
  // The items follow the channel's own elements, so the last child is the oldest entry, the one
  // with every field filled.
  pugi::xml_node last = ch.last_child();
  EXPECT_STREQ(last.child_value("link"), "http://home.test/blog/a%20b/c");
  EXPECT_STREQ(last.child_value("guid"), "http://home.test/blog/a%20b/c");
  EXPECT_STREQ(last.child("guid").attribute("isPermaLink").value(), "true");
  EXPECT_STREQ(last.child_value("pubDate"), "Wed, 01 May 2024 10:00:00 +0200");
  EXPECT_STREQ(last.child_value("description"), "<p>See <img src=\"http://home.test/media/x.png\" alt=\"x\" /></p>");
  // The sections are read one by one because child_value would return just the first of them.
  std::string content;
  int sections = 0;
  for (auto part : last.child("content:encoded").children()) {
    EXPECT_EQ(part.type(), pugi::node_cdata);
    content += part.value();
    ++sections;
  }
  EXPECT_EQ(content, body) << "the CDATA sections join back to the content";
  EXPECT_EQ(sections, 3) << "split at each \"]]>\"";
  pugi::xml_node enc = last.child("enclosure");
  EXPECT_STREQ(enc.attribute("url").value(), "http://home.test/media/2024/a.png");
  EXPECT_STREQ(enc.attribute("length").value(), "1234");
  EXPECT_STREQ(enc.attribute("type").value(), "image/png");
  for (auto it : ch.children("item")) {
    if (it == last) continue;
    EXPECT_FALSE(it.child("enclosure")) << "private files and non-positive ids give none";
    EXPECT_FALSE(it.child("description")) << "an empty summary is left out";
    EXPECT_FALSE(it.child("content:encoded"));
  }
}

TEST_F(FeedTest, LimitsAndEmptyFeeds) {
  struct Case {
    int64_t limit;
    int entries;
    size_t served;
  };
  // Every case has more entries than it may serve, so the limit decides the count: 0 and -5 give
  // the default of 20, and 500 is cut to 100.
  const Case cases[] = {{0, 25, 20}, {3, 25, 3}, {-5, 25, 20}, {500, 105, 100}};
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.limit);
    // The cases share one database, so each gets a page and a collection of its own.
    const std::string slug = "c" + std::to_string(++n);
    const int64_t detail = page(home_, slug);
    auto c = collection(detail, feedOf("title", true, k.limit), slug);
    for (int i = 0; i < k.entries; ++i) item(c, R"({"title":"T","slug":"s)" + std::to_string(i) + "\"}");
    pugi::xml_document doc;
    fetch("/" + slug + "/feed.xml", doc);
    EXPECT_EQ(titles(doc).size(), k.served);
  }

  const int64_t empty = page(home_, "empty", R"(,"lang":"en")");
  collection(empty, feedOf("title"), "none");
  pugi::xml_document doc;
  fetch("/empty/feed.xml", doc);
  pugi::xml_node ch = doc.child("rss").child("channel");
  // With no entry there is no newest date, and the element is left out instead of being sent
  // empty.
  EXPECT_FALSE(ch.child("lastBuildDate"));
  EXPECT_FALSE(ch.child("item"));
  EXPECT_STREQ(ch.child_value("language"), "en");
}

// The newest entries are chosen from the date texts of all entries and read
// whole only for the feed: entries without a detail value among the newest
// leave their place to older ones, equal instants run by id, and a row
// whose data the database cannot read gives the same feed through the
// decoding of all.
TEST_F(FeedTest, NewestEntriesSkipThoseWithoutDetailValues) {
  auto f = feedOf("title", true, 3);
  f.DateField = "when";
  auto c = collection(page(home_, "news"), f, "news");
  // The detail value is pasted in as JSON, so it brings its own quotes, while the date is plain
  // text.
  auto entry = [&](const std::string& title, const std::string& detail, const std::string& date,
                   bool published = true) {
    return item(c, R"({"title":")" + title + R"(","slug":)" + detail + R"(,"when":")" + date + "\"}", published);
  };
  entry("no slug", R"("")", "2030-01-01");
  entry("slashes", R"(" // ")", "2029-01-01");
  entry("draft", R"("d")", "2031-01-01", false);
  // A and B are the same instant, 08:00 UTC, so the higher ID puts B first. Sorting by the texts
  // would put A first, since "T10" comes after "T09".
  entry("A", R"("a")", "2024-05-01T10:00:00+02:00");
  entry("B", R"("b")", "2024-05-01T09:00:00+01:00");
  entry("C", R"("c")", "2024-04-01");
  entry("old", R"("o")", "2020-01-01");
  pugi::xml_document doc;
  fetch("/news/feed.xml", doc);
  // The limit is 3, and the two newest published entries have no usable slug. C is served because
  // their places pass on to older entries; "old" is the fourth and falls outside.
  EXPECT_EQ(titles(doc), (std::vector<std::string>{"B", "A", "C"}));

  const int64_t broken = entry("broken", R"("x")", "2032-01-01");
  // Cuts the stored JSON short by SQL, after the entry was created with valid data. Its 2032 date
  // would put it first if it were still read.
  exec("UPDATE collection_items SET data = '{\"title\":' WHERE id = " + std::to_string(broken));
  pugi::xml_document again;
  fetch("/news/feed.xml", again);
  EXPECT_EQ(titles(again), (std::vector<std::string>{"B", "A", "C"}));
}

// Four reasons for a 404: the detail page is unpublished, the feed is switched off, the page
// belongs to another website, or no page lies at the path.
TEST_F(FeedTest, FeedPathsWithoutAFeedAreOrdinaryPaths) {
  const int64_t hidden = page(home_, "hidden", R"(,"published":false)");
  const int64_t off = page(home_, "off");
  collection(blog_, feedOf("title"), "on");
  collection(hidden, feedOf("title"), "hidden");
  collection(off, feedOf("title", false), "off");
  const int64_t elsewhere = site("Elsewhere", "elsewhere.test");
  const int64_t theirs = page(elsewhere, "theirs");
  collection(theirs, feedOf("title"), "theirs");
  collection(home_, feedOf("title"), "root");

  for (const char* path : {"/hidden/feed.xml", "/off/feed.xml", "/theirs/feed.xml", "/blog/other/feed.xml"}) {
    Answer a = visit(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_NE(a.body.find("This page does not exist."), std::string::npos) << path;
  }
  EXPECT_EQ(visit("/blog/feed.xml").status, 200);
  EXPECT_EQ(visit("/feed.xml").status, 200) << "the feed of a root detail page";

  // Only the ID is filled in: feedFiles finds the website's feeds from that. The names have no
  // leading slash and follow the collections' names, "on" before "root"; the hidden, disabled and
  // foreign ones are absent.
  store::Page root;
  root.ID = home_;
  std::vector<std::string> names;
  for (const auto& f : delivery::feedFiles(Context::Background(), *store_, root, "https://home.test")) {
    names.push_back(f.Name);
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(f.Data.c_str())) << f.Name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"blog/feed.xml", "feed.xml"}));
}

}  // namespace kr::delivery
