// Import run records and the mapping of source paths to target paths.
#include "importer/internal/records.h"

#include <re2/re2.h>

#include <algorithm>

#include "importer/importer.h"
#include "media/media.h"
#include "util/fields.h"
#include "util/json_reader.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::importer {

// Domains is taken raw, as JSON text, because it may be a text or a list; DomainLines parses it.
const FieldTable<NewSite>& NewSite::Fields() {
  static const FieldTable<NewSite> t{
      {"title", &NewSite::Title},
      {"domains", &NewSite::Domains, kRaw},
  };
  return t;
}

// Gives one domain per line: ["a.de","b.de"] becomes "a.de\nb.de\n", while a single text is
// returned unchanged. Nothing or null gives "". One item that is not a text fails the whole list.
Result<std::string> NewSite::DomainLines() const {
  if (Domains.empty()) return std::string();
  auto doc = JSONDoc::Parse(Domains);
  if (!doc) return Fail(doc.error());
  const JSONView v = doc->Root();
  if (v.IsNull()) return std::string();
  if (v.kind() == JSONView::Kind::String) return std::string(v.AsString());
  if (v.kind() != JSONView::Kind::Array)
    return Fail(Error::Plain("new_site.domains: a text or a list of texts expected"));
  std::string out;
  for (size_t i = 0; i < v.Size(); ++i) {
    const JSONView d = v.Item(i);
    if (d.kind() != JSONView::Kind::String)
      return Fail(Error::Plain("new_site.domains: a text or a list of texts expected"));
    out += std::string(d.AsString()) + "\n";
  }
  return out;
}

const FieldTable<ImportOptions>& ImportOptions::Fields() {
  static const FieldTable<ImportOptions> t{
      {"base", &ImportOptions::Base},
      {"urls", &ImportOptions::URLs},
      {"target_page_id", &ImportOptions::TargetPageID},
      {"overwrite", &ImportOptions::Overwrite},
      {"overwrite_modified", &ImportOptions::OverwriteModified},
      {"force", &ImportOptions::Force},
      {"publish", &ImportOptions::Publish},
      {"download_hosts", &ImportOptions::DownloadHosts},
      {"new_site", &ImportOptions::New, kOmitEmpty},
  };
  return t;
}

const FieldTable<ImportedPage>& ImportedPage::Fields() {
  static const FieldTable<ImportedPage> t{
      {"id", &ImportedPage::ID},
      {"path", &ImportedPage::Path},
      {"source", &ImportedPage::Source},
      {"action", &ImportedPage::Action},
  };
  return t;
}

const FieldTable<ImportResult>& ImportResult::Fields() {
  using R = ImportResult;
  static const FieldTable<R> t{
      {"target_page_id", &R::TargetPageID}, {"created", &R::Created},
      {"updated", &R::Updated},             {"skipped", &R::Skipped},
      {"unchanged", &R::Unchanged},         {"modified", &R::Modified},
      {"foreign", &R::Foreign},             {"failed", &R::Failed},
      {"placeholders", &R::Placeholders},   {"files", &R::Files},
      {"assets", &R::Assets},               {"files_reused", &R::FilesReused},
      {"files_updated", &R::FilesUpdated},  {"assets_reused", &R::AssetsReused},
      {"assets_updated", &R::AssetsUpdated}, {"assets_kept", &R::AssetsKept},
      {"shared_css", &R::SharedCSS},        {"shared_js", &R::SharedJS},
      {"pages", &R::Pages},
  };
  return t;
}

// Compared exactly, and only with the first slug below a target page that has no parent; deeper
// down these names are free to use.
const std::string_view importReservedSlugs[8] = {"cms-admin", "api",         "media",      "_assets",
                                                 "sitemap.xml", "healthz", "favicon.ico", "robots.txt"};

namespace {

// Lower-case forms are enough, as normSeg lowers the text before it applies them.
constexpr std::pair<std::string_view, std::string_view> kTransliteration[] = {
    {"ä", "ae"}, {"ö", "oe"}, {"ü", "ue"}, {"ß", "ss"}, {"é", "e"},
    {"è", "e"},  {"à", "a"},  {"ç", "c"},  {"ñ", "n"},
};

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
}

}  // namespace

// Makes a slug of one path segment: "%C3%9Cber%20uns" is decoded, lowered to "über uns",
// transliterated to "ueber uns" and ends as "ueber-uns". A segment that cannot be decoded is used
// as written. The order matters: transliteration must come before the step that turns other
// characters into "-", or umlauts would be lost.
std::string normSeg(std::string_view seg) {
  static const RE2 other("[^a-z0-9._-]+");
  static const RE2 dashes("-{2,}");
  std::string s = PathUnescape(seg).value_or(std::string(seg));
  s = LowerUTF8(s);
  for (auto [from, to] : kTransliteration) replaceAll(s, from, to);
  RE2::GlobalReplace(&s, other, "-");
  // Dashes already in the text can meet new ones: "a - b" is "a---b" at this point and becomes
  // "a-b".
  RE2::GlobalReplace(&s, dashes, "-");
  size_t a = s.find_first_not_of('-');
  if (a == std::string::npos) return "seite";
  s = s.substr(a, s.find_last_not_of('-') - a + 1);
  // validSlug wants a letter or digit in front, so "_foo" becomes "p-foo"; a segment of dots and
  // underscores alone becomes "p-".
  if (s.front() == '.' || s.front() == '_') {
    const size_t k = s.find_first_not_of("._");
    s = "p-" + (k == std::string::npos ? std::string() : s.substr(k));
  }
  return s;
}

bool validSlug(std::string_view seg) {
  static const RE2 slug("[a-z0-9][a-z0-9._-]*");
  return RE2::FullMatch(seg, slug);
}

// Puts the number before the extension when isPagePath accepts the slug, so "about.html" with 2
// gives "about-2.html" and keeps its type. Otherwise it goes at the end: "about" gives "about-2".
std::string numberedSlug(std::string_view slug, int n) {
  const std::string num = "-" + std::to_string(n);
  const size_t dot = slug.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && isPagePath(slug) && dot + 1 < slug.size()) {
    // Trailing dashes of the stem go first, so "a-.html" gives "a-2.html" and not "a--2.html"; at
    // least one character of the stem stays.
    std::string stem(slug.substr(0, dot));
    while (stem.size() > 1 && stem.back() == '-') stem.pop_back();
    return stem + num + std::string(slug.substr(dot));
  }
  return std::string(slug) + num;
}

namespace {

bool reservedSlug(std::string_view slug) {
  return std::find(std::begin(importReservedSlugs), std::end(importReservedSlugs), slug) != std::end(importReservedSlugs);
}

// Empty segments are dropped: "/a//b/" gives "a" and "b", and "/" gives none. The views point into
// `key`, which must outlive them.
std::vector<std::string_view> splitKey(std::string_view key) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= key.size()) {
    size_t k = key.find('/', i);
    if (k == std::string_view::npos) k = key.size();
    if (k > i) segs.push_back(key.substr(i, k - i));
    i = k + 1;
  }
  return segs;
}

}  // namespace

Importer::Importer(Manager& mgr, Job& job, Context c, ImportOptions o, store::Page t)
    : m(mgr), j(job), ctx(std::move(c)), opts(std::move(o)), s([this] {
        // Reads the member opts, as `o` has been moved from; opts must therefore be initialised
        // before s, startKey and hosts. A base that does not parse gives an empty Site here and
        // "/" as the start key.
        auto u = normalizeStart(opts.Base);
        return u ? newSite(*u) : Site{};
      }()),
      startKey([this] {
        auto u = normalizeStart(opts.Base);
        return u ? pageKey(*u) : std::string("/");
      }()),
      target(std::move(t)), hosts([this] {
        std::set<std::string> h;
        for (const std::string& x : opts.DownloadHosts) h.insert(LowerASCII(TrimSpace(x)));
        return h;
      }()),
      fileRows(mgr.Config().Store, [this](const PendingFile& p) {
        // Runs when the outcome of a file's row is known. After a failure or an adoption this
        // run's own copy has no row, so it is removed; only a file with a new row is counted and
        // queued for variants. Settled follows in each case, which lets Close drop the journal
        // without look-ups.
        if (p.err || p.adopted) m.Config().Media->Remove(ctx, p.file);
        if (p.adopted) count([](ImportResult& r) { ++r.FilesReused; });
        else if (!p.err) {
          j.update([](JobState& s) { ++s.Files; });
          m.Config().Media->QueueVariants(p.file.ID);
        }
        journal.Settled(p.file.Path);
      }),
      journal(mgr.Config().PendingDir, job.ID()) {
  stats_.TargetPageID = target.ID;
  // The variants of the run's images are made after it.
  if (m.Config().Media) m.Config().Media->HoldLaterVariants();
}

Importer::~Importer() {
  // Every file settled (and the writer idle) before the journal closes.
  fileRows.drain();
  if (m.Config().Store && m.Config().Media) journal.Close(*m.Config().Store, *m.Config().Media);
  // Pairs with HoldLaterVariants in the constructor, under the same condition.
  if (m.Config().Media) m.Config().Media->ReleaseLaterVariants();
}

// The slugs for a key by the general rules, without regard to other pages of the run. The reserved
// names are checked after normalising, so below a root "/API/x" gives "api-seite" and "x".
std::vector<std::string> Importer::segsFor(std::string_view key) const {
  std::vector<std::string> segs;
  for (std::string_view seg : splitKey(key)) segs.push_back(normSeg(seg));
  if (!target.ParentID && !segs.empty()) {
    for (std::string_view r : importReservedSlugs)
      if (segs.front() == r) {
        segs.front() += "-seite";
        break;
      }
  }
  return segs;
}

// Gives each key its slugs so that no two source paths of the run share a target. Levels are
// handled from the top down, because a child's target starts with its parent's. With "/About" and
// "/about" both in the list, "/about" stays whole and "/About", which also normalises to "about",
// becomes "about-2". `held` may be empty; otherwise it is asked whether a target is already held,
// given the target and the source path.
std::vector<std::vector<std::string>> Importer::assignSlugs(
    const std::vector<std::string>& keys, const std::function<bool(std::string_view, std::string_view)>& held) {
  // Every folder and page of the run is a node, named by its source path;
  // a node's target is its parent's target and one slug.
  struct Node {
    std::string parent, slug, target;
    bool kept = false;  // the whole path is unchanged
  };
  std::map<std::string, Node> nodes;
  std::vector<std::vector<std::string>> byDepth;  // node paths, first seen first
  std::set<std::string> sources;
  for (const std::string& key : keys) {
    std::string path;
    const auto segs = splitKey(key);
    for (size_t d = 0; d < segs.size(); ++d) {
      const std::string parent = path;
      path += "/" + std::string(segs[d]);
      // Folders shared by several keys are entered once, at their first appearance; that order
      // decides who gets the lower number.
      if (!sources.insert(path).second) continue;
      if (byDepth.size() <= d) byDepth.resize(d + 1);
      byDepth[d].push_back(path);
      nodes[path].parent = parent;
      const std::string seg(segs[d]);
      // A first slug below a website root is checked against the reserved
      // ones by segsFor.
      const bool keep = validSlug(seg) && !(d == 0 && !target.ParentID && reservedSlug(seg));
      if (keep) nodes[path].slug = seg;
      else nodes[path].slug = d == 0 ? segsFor("/" + seg).front() : normSeg(seg);
    }
  }
  std::set<std::string> taken;
  for (const auto& level : byDepth) {
    // Paths that stay whole come first, whatever their order in the list.
    for (const std::string& path : level) {
      Node& n = nodes[path];
      const std::string parentTarget = n.parent.empty() ? "" : nodes[n.parent].target;
      const bool parentKept = n.parent.empty() || nodes[n.parent].kept;
      // A path stays whole only if its parent did too; a valid slug below a renamed folder still
      // gets a new target.
      if (parentKept && parentTarget + "/" + n.slug == path) {
        n.kept = true;
        n.target = path;
        taken.insert(path);
      }
    }
    for (const std::string& path : level) {
      Node& n = nodes[path];
      if (n.kept) continue;
      const std::string parentTarget = n.parent.empty() ? "" : nodes[n.parent].target;
      std::string slug = n.slug;
      auto free = [&](const std::string& t) {
        // Source paths of the run are avoided as well as taken targets, so a renamed page never
        // lands on the path of another source page.
        return !taken.contains(t) && !sources.contains(t) && !(held && held(t, path));
      };
      // Numbers are added to the original slug each time, giving "about-2" and then "about-3", not
      // "about-2-3".
      for (int k = 2; !free(parentTarget + "/" + slug); ++k) slug = numberedSlug(n.slug, k);
      n.slug = slug;
      n.target = parentTarget + "/" + slug;
      taken.insert(n.target);
    }
  }
  std::vector<std::vector<std::string>> out;
  for (const std::string& key : keys) {
    std::vector<std::string> slugs;
    // Climbs from the page to the root and puts each slug in front. cleanPath drops a trailing
    // "/", so "/a/b/" finds the node "/a/b". The root key gives an empty list, which targetPath
    // turns into the target page itself.
    for (std::string path = cleanPath(key); path != "/";) {
      const Node& n = nodes[path];
      slugs.insert(slugs.begin(), n.slug);
      path = n.parent.empty() ? "/" : n.parent;
    }
    setMapping(key, slugs);
    out.push_back(std::move(slugs));
  }
  return out;
}

// Mapped keys use the slugs set for them, and others fall back to segsFor, so a link to a page
// outside the mapping still gets a path. Below a target at "/de", the slug "a" gives "/de/a";
// below "/" it gives "/a".
std::string Importer::targetPath(std::string_view key) const {
  std::vector<std::string> segs;
  bool mapped = false;
  {
    std::lock_guard lock(mu_);
    // The slugs are copied under the lock, since setMapping may replace them afterwards.
    if (auto it = mapping_.find(key); it != mapping_.end()) segs = it->second, mapped = true;
  }
  if (!mapped) segs = segsFor(key);
  std::string p = target.Path;
  if (p.ends_with('/')) p.pop_back();
  if (segs.empty()) return p.empty() ? "/" : p;
  for (const std::string& s : segs) p += "/" + s;
  return p;
}

void Importer::setMapping(std::string key, std::vector<std::string> slugs) {
  std::lock_guard lock(mu_);
  mapping_[std::move(key)] = std::move(slugs);
}

// `change` runs with mu_ held, so it should touch only the result it is given and not call methods
// here that take the lock.
void Importer::count(const std::function<void(ImportResult&)>& change) {
  std::lock_guard lock(mu_);
  change(stats_);
}

ImportResult Importer::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace kr::importer
