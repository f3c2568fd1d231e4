// Collection feeds: the RSS 2.0 document of a collection's newest published
// entries, at its detail page's path followed by "/feed.xml". The front door
// asks serveFeed before its page cache; feedFiles gives the same documents
// as files for an export. The feed settings are checked where a collection
// is written (collections::cleanFeed).
//
// Every function is stateless and may run on any thread; store reads go
// through the store handle's own locking. Feeds are built anew on every
// request. Entries without a usable slug, unusable images and unreadable
// dates never fail a feed; only store and XML failures do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "api/static_file.h"
#include "store/records_content.h"
#include "store/records_library.h"
#include "store/store_fwd.h"
#include "util/context.h"
#include "util/json_tree_fwd.h"

namespace kr::http {
class Request;
class ResponseWriter;
}  // namespace kr::http

namespace kr::delivery {

// The collection whose enabled feed lives at `path` on the website `site`,
// with its published detail page.
struct FeedOwner {
  store::Collection Collection;
  store::Page Detail;
};
std::optional<FeedOwner> feedFor(store::Store& st, const store::Page& site, std::string_view path);

// Answers the feed at the request path: true when a feed belongs to it
// (also when building it failed and an error was answered), false when the
// path is an ordinary page path.
bool serveFeed(store::Store& st, http::ResponseWriter& w, http::Request& r, const store::Page& site,
               std::string_view base);

// The RSS document of the collection's feed below `base` ("scheme://host").
Result<std::string> buildFeed(const Context& ctx, store::Store& st, const store::Page& site,
                              const store::Collection& c, const store::Page& detail, std::string_view base);

// Every enabled feed of the website as a file ("blog/feed.xml", "feed.xml");
// feeds that fail are left out.
std::vector<api::StaticFile> feedFiles(const Context& ctx, store::Store& st, const store::Page& site,
                                  std::string_view base);

// A point in time with the zone offset it is written in.
struct FeedTime {
  int64_t Unix = 0;
  int32_t Offset = 0;  // seconds east of UTC
};
// The entry's date: an RFC 3339 value of the date field with its own offset,
// a leading "YYYY-MM-DD" at local midnight, else the creation time in local
// time. `data` is the entry's data object (may be null).
FeedTime feedDate(const store::Item& it, const JSONObject* data, std::string_view dateField);
// "Mon, 02 Jan 2006 15:04:05 -0700".
std::string RSSDate(FeedTime t);
// A field value as text, trimmed; "" for absent or null.
std::string feedText(const JSONValue* v);
// A field value as HTML: html as it is, markdown converted safely, anything
// else escaped with line breaks kept; root-relative links made absolute
// when `base` is not empty.
std::string feedHTML(const JSONValue* v, std::string_view fieldType, std::string_view base);

// A field value as a number: numbers as they are, texts parsed after
// trimming with "," read as ".".
std::optional<double> toFloat(const JSONValue& v);

}  // namespace kr::delivery
