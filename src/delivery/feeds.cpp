// Collection feeds: the feed of a path, the RSS writer and the text forms of
// entry fields.
#include "delivery/feeds.h"
#include "api/errors.h"

#include <boost/json.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>

#include "http/http.h"
#include "render/markdown.h"
#include "render/translations.h"
#include "api/apply.h"
#include "blocks/field_values.h"
#include "store/collections.h"
#include "store/files.h"
#include "store/pages.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::delivery {

namespace json = boost::json;

namespace {

// Turns a collection's entries into an RSS 2.0 document, for one request or as a set of static
// files. serveFeed finds the owning collection with feedFor and passes it to buildFeed; feedFiles
// walks the collections and calls the same buildFeed. That takes its entries from newestEntries,
// or from allEntries when the first fails, and writes them out through pugixml. Both ways must
// choose the same entries in the same order, so they share addEntry, newerFirst and the date rules
// of textDate. Nothing is kept between calls.
std::map<std::string, std::string, std::less<>> fieldTypes(const store::Collection& c) {
  std::map<std::string, std::string, std::less<>> types;
  for (const auto& f : c.Fields) types.emplace(f.Name, f.Type);
  return types;
}

// Removes one slash at most. The home page "/" becomes the empty string, so appending "/feed.xml"
// or "/slug" never doubles the slash.
std::string withoutTrailingSlash(std::string p) {
  if (p.ends_with('/')) p.pop_back();
  return p;
}

// A detail page is required because entry links and the feed's own address are built from its
// path.
bool servesFeed(const store::Collection& c) { return c.Feed && c.Feed->Enabled && c.DetailPageID != 0; }

// The published detail page of `c` on the website `site`.
std::optional<store::Page> detailOn(store::Store& st, const store::Collection& c, const store::Page& site) {
  auto p = store::GetPage(st, c.DetailPageID);
  // The RootID test keeps a collection whose detail page lies on another website out of this
  // site's feeds.
  if (!p || p->RootID != site.ID || !p->Published) return std::nullopt;
  return std::move(*p);
}

json::object dataOf(const store::Item& it) {
  boost::system::error_code ec;
  json::value v = json::parse(it.Data, ec);
  // Unreadable data counts as an object without fields, so addEntry finds no slug and leaves the
  // entry out instead of failing the feed.
  if (ec || !v.is_object()) return {};
  return std::move(v.get_object());
}

const json::value* member(const json::object& o, std::string_view key) {
  // An empty key means that the feed has no such field set; it must not match a member whose name
  // is empty.
  if (key.empty()) return nullptr;
  return o.if_contains(key);
}

// The escaped slug of an entry's detail value; nothing when it has none.
std::optional<std::string> entrySlug(const json::value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::string text = blocks::PlainText(*v);
  std::string_view s = TrimSpace(text);
  // Slashes are stripped at both ends: "/a/b/" gives a = 1 and a last index of 3, so 3 characters,
  // "a/b". A value of slashes alone has no slug.
  const size_t a = s.find_first_not_of('/');
  if (a == std::string_view::npos) return std::nullopt;
  s = s.substr(a, s.find_last_not_of('/') - a + 1);
  std::string out;
  AppendPathEscaped(out, s);
  return out;
}

// Days since 1970-01-01 of a valid calendar date.
std::optional<int64_t> civilDays(int y, int m, int d) {
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // Rejects days the month does not have, such as 30 February, which the digit checks let through.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

// Reads exactly n digits, so signs and blanks are refused. `out` is written only on success.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD" at position 0 of s.
bool parseCalendarDate(std::string_view s, int& y, int& m, int& d) {
  // Only the first ten characters are looked at; any text after them is accepted. The last term
  // asks whether civilDays has a value, so 1970-01-01 with its 0 days passes.
  return s.size() >= 10 && digits(s, 0, 4, y) && s[4] == '-' && digits(s, 5, 2, m) && s[7] == '-' &&
         digits(s, 8, 2, d) && civilDays(y, m, d);
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; fractions are dropped.
std::optional<FeedTime> parseRFC3339(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The shortest valid form, "2024-05-01T10:00:00Z", has 20 characters, so the size test also
  // guarantees that s[19] exists below. A leap second written as 60 is refused.
  if (!parseCalendarDate(s, y, mo, d) || s.size() < 20 || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se) || h > 23 || mi > 59 || se > 59) {
    return std::nullopt;
  }
  size_t at = 19;
  if (s[at] == '.') {
    ++at;
    const size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // A dot needs at least one digit after it.
    if (at == start) return std::nullopt;
  }
  int32_t offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh = 0, om = 0;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "+02:30" gives 2 * 3600 + 30 * 60 = 9000, and "-05:00" gives -18000.
    offset = (s[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone, unlike in parseCalendarDate.
  if (at != s.size()) return std::nullopt;
  // civilDays has a value here, since parseCalendarDate already accepted the same date.
  const int64_t local = *civilDays(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
  // The zone is subtracted to reach UTC: 1970-01-01T02:00:00+02:00 has local = 7200 and offset =
  // 7200, so Unix is 0. The offset is kept so that RSSDate can print the time as it was written.
  return FeedTime{local - offset, offset};
}

// Pairs the instant with the server's own zone offset at that moment, or with 0 when the
// conversion fails.
FeedTime localTime(int64_t unix) {
  const auto t = static_cast<time_t>(unix);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {unix, 0};
  return {unix, static_cast<int32_t>(tm.tm_gmtoff)};
}

std::optional<FeedTime> localMidnight(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // A negative value lets mktime work out whether daylight saving applies on that day; 0 would
  // shift summer dates by an hour in zones that have it.
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return FeedTime{static_cast<int64_t>(t), static_cast<int32_t>(tm.tm_gmtoff)};
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text. Otherwise replacing "\n" by "<br>\n", as feedHTML
  // does, would find its own output forever. `from` must not be empty.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Makes src="/..." and href="/..." links absolute; protocol-relative ones
// ("//host/...") are put back afterwards.
std::string absoluteLinks(std::string html, std::string_view base) {
  const std::string b(base);
  for (std::string_view attr : {"src=\"/", "href=\"/", "src='/", "href='/"}) {
    std::string to(attr.substr(0, attr.size() - 1));
    to += b;
    to += '/';
    replaceAll(html, attr, to);
  }
  // The loop has turned "//host/x" into base + "//host/x"; dropping the base in front of the
  // double slash restores it.
  replaceAll(html, b + "//", "//");
  return html;
}

// The date of an entry whose date field holds `text` (nothing when it
// holds no text).
FeedTime textDate(std::optional<std::string_view> text, int64_t createdAt) {
  if (text && !text->empty()) {
    // The full timestamp must be tried first, because parseCalendarDate would accept its first ten
    // characters and lose the time. A timestamp without seconds fails here and counts as midnight
    // of its date.
    if (auto t = parseRFC3339(*text)) return *t;
    int y = 0, m = 0, d = 0;
    if (parseCalendarDate(*text, y, m, d)) {
      if (auto t = localMidnight(y, m, d)) return *t;
    }
  }
  return localTime(createdAt);
}

// `Item` points into the deque of the FeedEntries that holds this entry, so an entry must not
// outlive that object.
struct FeedEntry {
  const store::Item* Item;
  json::object Data;
  std::string Link;
  FeedTime Date;
};

// A feed's entries, newest first, and the entries they point into.
struct FeedEntries {
  // A deque, because emplace_back leaves its existing elements in place; a growing vector would
  // move them and break the pointers in Entries.
  std::deque<store::Item> Items;
  std::vector<FeedEntry> Entries;
};

// Appends the entry when it has a detail value; false once `limit` are in.
bool addEntry(FeedEntries& out, store::Item it, const store::Collection& c, const store::CollectionFeed& f,
              const std::string& root, size_t limit) {
  if (out.Entries.size() >= limit) return false;
  json::object data = dataOf(it);
  auto slug = entrySlug(member(data, c.DetailField));
  // An entry without a slug has no link. It is passed over without using up a place under the
  // limit, and reading goes on.
  if (!slug) return true;
  const store::Item& kept = out.Items.emplace_back(std::move(it));
  FeedTime date = feedDate(kept, &data, f.DateField);
  out.Entries.push_back({&kept, std::move(data), root + "/" + *slug, date});
  // Reports a full feed with the very entry that fills it, so no further row needs decoding.
  return out.Entries.size() < limit;
}

bool newerFirst(int64_t unixA, int64_t idA, int64_t unixB, int64_t idB) {
  if (unixA != unixB) return unixA > unixB;
  // Equal dates are settled by the higher ID, which keeps the order the same on each build and in
  // both ways of collecting.
  return idA > idB;
}

// The newest entries from the date texts of all and the whole rows of only
// the newest: what allEntries gives, without decoding every entry.
Result<FeedEntries> newestEntries(store::Store& st, const store::Collection& c, const store::CollectionFeed& f,
                                  const std::string& root, size_t limit) {
  struct Key {
    int64_t Unix, ID;
  };
  std::vector<Key> keys;
  auto r = store::EachItemText(st, c.ID, true, f.DateField,
                               [&](int64_t id, int64_t createdAt, std::optional<std::string_view> text) {
                                 // Uses the same textDate as feedDate does for whole rows, so the
                                 // order found here matches the dates printed later.
                                 keys.push_back({textDate(text, createdAt).Unix, id});
                               });
  if (!r) return Fail(r.error());
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return newerFirst(a.Unix, a.ID, b.Unix, b.ID); });
  // All IDs are passed on, not just the first `limit`: entries without a slug drop out, and the
  // next ones must take their places.
  std::vector<int64_t> ids;
  ids.reserve(keys.size());
  for (const Key& k : keys) ids.push_back(k.ID);
  FeedEntries out;
  // Nothing is sorted after this, so the feed's order rests on the rows arriving in the order of
  // `ids`.
  auto each = store::EachItemByID(st, ids, [&](store::Item& it) { return addEntry(out, std::move(it), c, f, root, limit); });
  if (!each) return Fail(each.error());
  return out;
}

// Every published entry decoded and sorted: for data the database cannot
// read as JSON.
Result<FeedEntries> allEntries(store::Store& st, const store::Collection& c, const store::CollectionFeed& f,
                               const std::string& root, size_t limit) {
  auto items = store::ListItems(st, c.ID, true);
  if (!items) return Fail(items.error());
  FeedEntries all;
  // No limit yet: the rows are not sorted by feed date, so cutting here could drop the newest
  // entries.
  for (store::Item& it : *items) addEntry(all, std::move(it), c, f, root, SIZE_MAX);
  std::stable_sort(all.Entries.begin(), all.Entries.end(), [](const FeedEntry& a, const FeedEntry& b) {
    return newerFirst(a.Date.Unix, a.Item->ID, b.Date.Unix, b.Item->ID);
  });
  if (all.Entries.size() > limit) all.Entries.resize(limit);
  return all;
}

void textChild(pugi::xml_node parent, const char* name, std::string_view text) {
  // pugixml takes a C string here, so the view is copied to get its terminating zero. Markup
  // characters are escaped when the document is saved.
  parent.append_child(name).append_child(pugi::node_pcdata).set_value(std::string(text).c_str());
}

std::string channelDescription(const store::CollectionFeed& f, const store::Page& detail, const store::Page& site,
                               const std::string& title) {
  if (!f.Description.empty()) return f.Description;
  // Page descriptions containing '{' are passed over, here and for the site, so that a placeholder
  // does not reach readers unexpanded. The feed's own description above is used as it is.
  if (!detail.Description.empty() && detail.Description.find('{') == std::string::npos) return detail.Description;
  if (!site.Description.empty() && site.Description.find('{') == std::string::npos) return site.Description;
  return title;
}

std::optional<store::File> enclosureFile(store::Store& st, const json::value* v) {
  if (v == nullptr) return std::nullopt;
  auto n = toFloat(*v);
  // Written as !(n > 0) so that NaN is refused too. The upper bound lies just below the int64_t
  // maximum of about 9.22e18, beyond which the cast would be undefined.
  if (!n || !(*n > 0) || *n >= 9.2e18) return std::nullopt;
  auto f = store::GetFile(st, static_cast<int64_t>(*n));
  // A private file is never announced in the feed, which anyone may read.
  if (!f || f->Private) return std::nullopt;
  return std::move(*f);
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

std::optional<FeedOwner> feedFor(store::Store& st, const store::Page& site, std::string_view path) {
  // "/feed.xml" has nine characters: "/blog/feed.xml" becomes "/blog", and "/feed.xml" becomes
  // empty and then "/". A path without the suffix is compared unchanged.
  if (path.size() > 8 && path.ends_with("/feed.xml")) path.remove_suffix(9);
  if (path.empty()) path = "/";
  auto cols = store::ListCollections(st);
  if (!cols) return std::nullopt;
  for (auto& c : *cols) {
    if (!servesFeed(c)) continue;
    auto detail = detailOn(st, c, site);
    // The first collection in list order wins when several share a detail page.
    if (detail && detail->Path == path) return FeedOwner{std::move(c), std::move(*detail)};
  }
  return std::nullopt;
}

bool serveFeed(store::Store& st, http::ResponseWriter& w, http::Request& r, const store::Page& site,
               std::string_view base) {
  auto owner = feedFor(st, site, r.Path());
  // False means that nothing was written and the caller may still answer. True means that the
  // response is done, also when it was an error.
  if (!owner) return false;
  auto doc = buildFeed(r.Ctx(), st, site, owner->Collection, owner->Detail, base);
  if (!doc) {
    api::storeErr(w, doc.error());
    return true;
  }
  w.Header().Set("Content-Type", "application/rss+xml; charset=utf-8");
  w.Header().Set("Cache-Control", "public, max-age=300");
  w.WriteHeader(200);
  w.Write(*doc);
  return true;
}

Result<std::string> buildFeed(const Context& ctx, store::Store& st, const store::Page& site,
                              const store::Collection& c, const store::Page& detail, std::string_view base) {
  (void)ctx;  // every read is a store read, which the store bounds itself
  const store::CollectionFeed f = c.Feed.value_or(store::CollectionFeed{});
  const std::string detailPath = withoutTrailingSlash(detail.Path);
  const std::string root = std::string(base) + detailPath;
  // A limit of zero or less means 20 entries.
  const size_t limit = f.Limit > 0 ? static_cast<size_t>(f.Limit) : 20;
  FeedEntries newest;
  // Any failure of the quick way leads to the full one, and only a failure of that is reported.
  if (auto n = newestEntries(st, c, f, root, limit)) {
    newest = std::move(*n);
  } else {
    auto all = allEntries(st, c, f, root, limit);
    if (!all) return Fail(all.error());
    newest = std::move(*all);
  }
  const std::vector<FeedEntry>& entries = newest.Entries;

  const auto types = fieldTypes(c);
  auto typeOf = [&](const std::string& field) {
    auto t = types.find(field);
    // The view points into `types`, which therefore has to live as long as typeOf is used. An
    // unknown field yields an empty type, which feedHTML treats as plain text.
    return t == types.end() ? std::string_view() : std::string_view(t->second);
  };
  const std::string lang = !c.Lang.empty() ? c.Lang : detail.EffectiveLang;
  const std::string title = store::FeedTitle(c, site.Title);
  const std::string description = channelDescription(f, detail, site, title);

  pugi::xml_document doc;
  pugi::xml_node rss = doc.append_child("rss");
  rss.append_attribute("version") = "2.0";
  rss.append_attribute("xmlns:atom") = "http://www.w3.org/2005/Atom";
  rss.append_attribute("xmlns:content") = "http://purl.org/rss/1.0/modules/content/";
  pugi::xml_node channel = rss.append_child("channel");
  textChild(channel, "title", title);
  textChild(channel, "link", std::string(base) + detail.Path);
  textChild(channel, "description", description);
  if (!lang.empty()) textChild(channel, "language", lang);
  // The date of the newest entry rather than the current time, so building again from unchanged
  // data gives the same document.
  if (!entries.empty()) textChild(channel, "lastBuildDate", RSSDate(entries.front().Date));
  textChild(channel, "generator", "KorvaneCMS");
  pugi::xml_node self = channel.append_child("atom:link");
  // Built from `root`, which has no trailing slash; detail.Path may have one.
  self.append_attribute("href") = (root + "/feed.xml").c_str();
  self.append_attribute("rel") = "self";
  self.append_attribute("type") = "application/rss+xml";

  for (const FeedEntry& e : entries) {
    pugi::xml_node item = channel.append_child("item");
    textChild(item, "title", feedText(member(e.Data, f.TitleField)));
    textChild(item, "link", e.Link);
    pugi::xml_node guid = item.append_child("guid");
    // The link doubles as the entry's identity, so a changed slug makes readers see a new entry.
    guid.append_attribute("isPermaLink") = "true";
    guid.append_child(pugi::node_pcdata).set_value(e.Link.c_str());
    textChild(item, "pubDate", RSSDate(e.Date));
    if (!f.SummaryField.empty()) {
      const std::string summary = feedHTML(member(e.Data, f.SummaryField), typeOf(f.SummaryField), base);
      if (!summary.empty()) textChild(item, "description", summary);
    }
    if (!f.ContentField.empty()) {
      const std::string content = feedHTML(member(e.Data, f.ContentField), typeOf(f.ContentField), base);
      // The writer splits a CDATA section at every "]]>" inside the content,
      // so the document stays well-formed.
      if (!content.empty()) item.append_child("content:encoded").append_child(pugi::node_cdata).set_value(content.c_str());
    }
    if (!f.ImageField.empty()) {
      if (auto file = enclosureFile(st, member(e.Data, f.ImageField))) {
        pugi::xml_node enc = item.append_child("enclosure");
        enc.append_attribute("url") = (std::string(base) + "/media/" + file->Path).c_str();
        enc.append_attribute("length") = static_cast<long long>(file->Size);
        enc.append_attribute("type") = file->Mime.c_str();
      }
    }
  }

  StringWriter out;
  // The declaration is put in first and save() appends behind it; format_no_declaration keeps
  // pugixml from adding a second one.
  out.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(out.out);
}

std::vector<api::StaticFile> feedFiles(const Context& ctx, store::Store& st, const store::Page& site,
                                  std::string_view base) {
  std::vector<api::StaticFile> files;
  auto cols = store::ListCollections(st);
  if (!cols) return files;
  for (const auto& c : *cols) {
    if (!servesFeed(c)) continue;
    auto detail = detailOn(st, c, site);
    if (!detail) continue;
    auto doc = buildFeed(ctx, st, site, c, *detail, base);
    // A feed that cannot be built is left out, and the remaining ones are still produced.
    if (!doc) continue;
    std::string name = withoutTrailingSlash(detail->Path) + "/feed.xml";
    // File names are relative: "/blog/" gives "/blog/feed.xml" and then "blog/feed.xml", while the
    // home page gives "feed.xml".
    files.push_back({name.substr(1), std::move(*doc)});
  }
  return files;
}

FeedTime feedDate(const store::Item& it, const json::object* data, std::string_view dateField) {
  const json::value* v = data != nullptr ? member(*data, dateField) : nullptr;
  // Only a string can carry a date; a number or a missing field falls back to the creation time.
  if (v != nullptr && v->is_string()) return textDate(std::string_view(v->get_string()), it.CreatedAt);
  return textDate(std::nullopt, it.CreatedAt);
}

std::string RSSDate(FeedTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  // Shifting by the offset makes the calendar functions yield local wall-clock values: Unix 0 with
  // Offset 7200 prints "Thu, 01 Jan 1970 02:00:00 +0200".
  const sys_seconds local{seconds{t.Unix + t.Offset}};
  // floor rounds down also before 1970, so the time of day below stays non-negative.
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{local - day};
  // The sign is printed separately, so the division needs the absolute value: -5400 gives 1 and
  // 30, printed as "-0130".
  const int32_t off = t.Offset < 0 ? -t.Offset : t.Offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d %c%02d%02d", kDays[weekday{day}.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                t.Offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return buf;
}

std::string feedText(const json::value* v) {
  if (v == nullptr || v->is_null()) return "";
  // The copy is made while the temporary text behind the trimmed view still exists.
  return std::string(TrimSpace(blocks::PlainText(*v)));
}

std::string feedHTML(const json::value* v, std::string_view fieldType, std::string_view base) {
  const std::string text = feedText(v);
  if (text.empty()) return "";
  std::string html;
  if (fieldType == "html") {
    html = text;
  } else if (fieldType == "markdown") {
    auto md = render::Markdown(text);
    // Text that Markdown cannot render is used as it stands.
    html = md ? std::move(*md) : text;
  } else {
    // Escaping comes before the line breaks are added; the other way round the <br> tags would be
    // escaped as well.
    AppendHTMLEscaped(html, text);
    replaceAll(html, "\n", "<br>\n");
  }
  if (!base.empty()) html = absoluteLinks(std::move(html), base);
  return std::string(TrimSpace(html));
}

std::optional<double> toFloat(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (!v.is_string()) return std::nullopt;
  std::string s(TrimSpace(v.get_string()));
  // Allows a decimal comma: "1,5" reads as 1.5. "1,234.5" turns into "1.234.5" and is refused
  // below, because parsing stops at the second dot.
  std::replace(s.begin(), s.end(), ',', '.');
  std::string_view t = s;
  // from_chars does not accept a leading plus, so one is removed. "+-5" keeps its plus and fails.
  if (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // The whole text must be consumed, so "12px" is not a number.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return d;
}

}  // namespace kr::delivery
