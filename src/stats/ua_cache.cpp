/*
 * Classifies User-Agent strings and remembers the answers in a table where a text's hash picks its
 * one slot and a different text found there is overwritten. No lock guards the slots, so threads
 * must not share a table. A returned reference holds only until the next Classify.
 */
#include "stats/internal/ua_cache.h"

#include <re2/re2.h>

#include <functional>

namespace kr::stats {

namespace {

const RE2& botPattern() {
  static const RE2 re(
      "(?i)bot|crawl|spider|slurp|preview|facebookexternalhit|embedly|whatsapp|telegram|slack|discord|curl|wget|"
      "python|go-http-client|java/|okhttp|headless|lighthouse|pingdom|uptime|monitor|axios|node-fetch|httpclient|"
      "libwww|scrapy|feed|rss|validator|archiver|phantom|selenium|puppeteer");
  return re;
}

}  // namespace

UAClass ClassifyUA(std::string_view ua) {
  UAClass c;
  c.Bot = RE2::PartialMatch(re2::StringPiece(ua.data(), ua.size()), botPattern());
  if (!c.Bot) c.Kind = api::classifyUA(ua);
  return c;
}

const UACache::Entry& UACache::Classify(std::string_view ua) {
  if (ua.size() > kMaxKey) {
    // Texts over kMaxKey stay out of the slots, which bounds the table's memory; long_ keeps just
    // the latest.
    long_ = Entry{ClassifyUA(ua), std::make_shared<const std::string>(ua)};
    return long_;
  }
  Entry& e = slots_[std::hash<std::string_view>{}(ua) % kSlots];
  if (e.Text && *e.Text == ua) return e;
  e = Entry{ClassifyUA(ua), std::make_shared<const std::string>(ua)};
  return e;
}

size_t UACache::Size() const {
  size_t n = 0;
  for (const Entry& e : slots_) n += e.Text ? 1 : 0;
  return n;
}

size_t UACache::Bytes() const {
  size_t n = 0;
  for (const Entry& e : slots_) n += e.Text ? e.Text->size() : 0;
  return n;
}

}  // namespace kr::stats
