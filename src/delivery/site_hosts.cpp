// The website roots kept in memory for choosing a website by host.
#include "delivery/site_hosts.h"

#include "store/errors.h"
#include "store/sites.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::delivery {

Result<std::shared_ptr<const SiteHosts::Sites>> SiteHosts::current() {
  if (auto s = snap_.Load()) return s;
  std::lock_guard lock(loadMu_);
  if (auto s = snap_.Load()) return s;
  const uint64_t v = version_.load();
  auto roots = store::RootPages(st_);
  if (!roots) return Fail(roots.error());
  auto s = std::make_shared<Sites>();
  for (auto& p : *roots) {
    auto domains = p.DomainList();
    s->sites.push_back({std::make_shared<const store::Page>(std::move(p)), std::move(domains)});
  }
  std::shared_ptr<const Sites> out = std::move(s);
  // A drop while reading means the rows may predate a change: answer with
  // them this once, but keep nothing.
  if (version_.load() == v) snap_.Store(out);
  return out;
}

void SiteHosts::Drop() {
  version_.fetch_add(1);
  snap_.Store(nullptr);
}

Result<SiteHosts::Found> SiteHosts::ForHost(std::string_view host) {
  auto snap = current();
  if (!snap) return Fail(snap.error());
  const auto& sites = (*snap)->sites;
  if (sites.empty()) return Fail(store::ErrNotFound);
  const std::string h = hostOnly(host);
  for (const Entry& e : sites) {
    for (const std::string& d : e.domains) {
      if (d == h) return Found{e.site, true};
    }
  }
  return Found{sites.front().site, false};
}

}  // namespace kr::delivery
