// The website roots kept in memory for choosing a website by host.
#include "delivery/site_hosts.h"

#include <algorithm>

#include "api/events.h"
#include "store/errors.h"
#include "store/sites.h"
#include "util/strings.h"

namespace kr::delivery {

namespace {

// Kinds whose writes never touch a page row.
constexpr std::string_view kPageless[] = {"item", "items", "snippet", "asset", "block_type",
                                          "collection", "file", "page_layout"};

}  // namespace

Result<std::shared_ptr<const SiteHosts::Sites>> SiteHosts::load(uint64_t version) {
  auto roots = store::RootPages(st_);
  if (!roots) return Fail(roots.error());
  loads_.fetch_add(1);
  auto s = std::make_shared<Sites>();
  s->version = version;
  s->roots = std::move(*roots);
  return std::shared_ptr<const Sites>(std::move(s));
}

Result<std::shared_ptr<const SiteHosts::Sites>> SiteHosts::current() {
  // The version is read before the table: a table of this version holds
  // rows read after every drop this request follows.
  const uint64_t want = version_.load();
  if (auto s = snap_.Load(); s && s->version == want) return s;
  std::lock_guard lock(loadMu_);
  if (auto s = snap_.Load(); s && s->version == version_.load()) return s;
  // Drops during a load make it old for later requests, not for this one:
  // its rows were read after `want`. Load again for them a few times; under
  // a storm of drops the next request loads.
  std::shared_ptr<const Sites> out;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint64_t v = version_.load();
    auto s = load(v);
    if (!s) return Fail(s.error());
    out = std::move(*s);
    snap_.Store(out);
    if (version_.load() == v) break;
  }
  return out;
}

void SiteHosts::Drop() { version_.fetch_add(1); }

bool SiteHosts::mayChangeRoots(const api::Change& c) const {
  if (c.Kind != "page") return std::ranges::find(kPageless, std::string_view(c.Kind)) == std::end(kPageless);
  if (c.Action != "updated") return true;  // a new, moved or deleted page may be or name a root
  // A table being loaded may hold the rows from before this write: only a
  // current table can tell that the page is no root.
  auto s = snap_.Load();
  if (!s || s->version != version_.load()) return true;
  return std::ranges::any_of(s->roots, [&](const store::Page& p) { return p.ID == c.ID; });
}

void SiteHosts::OnChanges(std::span<const api::Change> changes) {
  if (std::ranges::any_of(changes, [this](const api::Change& c) { return mayChangeRoots(c); })) Drop();
}

Result<SiteHosts::Found> SiteHosts::ForHost(std::string_view host) {
  auto snap = current();
  if (!snap) return Fail(snap.error());
  const auto& roots = (*snap)->roots;
  auto c = store::ChooseSite(roots, host);
  if (!c) return Fail(store::ErrNotFound);
  // The page lives as long as the table it was read into.
  return Found{SitePtr(*snap, &roots[c->Index]), c->Listed};
}

}  // namespace kr::delivery
