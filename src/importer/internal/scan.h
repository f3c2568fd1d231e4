// The site scan: start page, robots.txt, sitemaps, an optional crawl and the
// host analysis, as a job of kind "scan" whose result is a ScanResult. The
// scan stores nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "importer/importer.h"
#include "importer/internal/dom.h"
#include "importer/internal/hosts.h"
#include "util/fields_fwd.h"

namespace kr::importer {

struct ScanOptions {
  std::string URL;
  bool Crawl = false;
  int64_t MaxPages = 0;
  bool RespectRobots = false;
  static const FieldTable<ScanOptions>& Fields();
};

struct FoundPage {
  std::string URL;
  std::string Path;
  std::string Title;
  std::string Source;    // "start", "sitemap", "crawl"
  std::string Excluded;  // "robots", "unreachable" (the scan could not fetch it) or ""
  static const FieldTable<FoundPage>& Fields();
};

struct ScanResult {
  std::string Base;
  std::vector<std::string> Sitemaps;
  std::vector<FoundPage> Pages;
  std::vector<HostInfo> Hosts;
  bool JSRendered = false;
  static const FieldTable<ScanResult>& Fields();
};

inline constexpr int64_t kMaxScanPages = 5000;
inline constexpr int64_t kDefaultScanPages = 500;
inline constexpr size_t kMaxSitemaps = 50;
inline constexpr size_t kMaxSitemapFetches = 2 * kMaxSitemaps;  // read or failed
inline constexpr int kMaxCrawlLevels = 8;
inline constexpr int kCrawlSlots = 4;
inline constexpr size_t kKeptDocs = 6;
inline constexpr size_t kSampleFetches = 5;

// Checks the start address, clamps max_pages and starts the scan job.
Result<std::shared_ptr<Job>> StartScan(Manager& m, ScanOptions opts);

// Reads sitemap documents from the seeds (at most 50): the page addresses
// found (duplicates kept) and the documents read.
std::pair<std::vector<std::string>, std::vector<std::string>> readSitemaps(const Manager& m, const Context& ctx,
                                                                           Job& j,
                                                                           const std::vector<std::string>& seeds);
// A sitemap document's page addresses and child sitemaps; fails on XML
// that does not parse. Entities beyond the predefined five stay unexpanded.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> parseSitemap(std::string_view xml);
// gunzip of at most `cap` bytes of output; nothing when the header is not
// gzip.
std::optional<std::string> gunzipCapped(std::string_view data, size_t cap);

std::string docTitle(GumboNode* doc);
bool looksJSRendered(GumboNode* doc);

}  // namespace kr::importer
