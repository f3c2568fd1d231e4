// Websites: root pages with their domains and the default-site mark.
#include <algorithm>

#include "store/internal/content.h"
#include "store/pages.h"
#include "store/records_content.h"
#include "store/sites.h"
#include "store/internal/store.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::store {

namespace {

// Compares whole entries exactly, with no lowercasing or port removal, so the host must already
// have the form NormalizeDomains stores.
bool listsHost(const Page& site, std::string_view host) {
  for (const auto& d : site.DomainList()) {
    if (d == host) return true;
  }
  return false;
}

}  // namespace

std::string NormalizeDomains(std::string_view text) {
  auto isSep = [](char c) { return c == ' ' || c == ',' || c == '\r' || c == '\n'; };
  std::vector<std::string> kept;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSep(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !isSep(text[j])) ++j;
    // Only separators were left, so there is no further entry.
    if (j == i) break;
    std::string_view f = text.substr(i, j - i);
    i = j;
    std::string d = LowerASCII(TrimSpace(f));
    if (d.starts_with("https://")) d.erase(0, 8);
    if (d.starts_with("http://")) d.erase(0, 7);
    // A bracketed IPv6 address keeps its colons (SiteForHost compares it so).
    size_t from = 0;
    if (d.starts_with('[')) {
      auto close = d.find(']');
      // For "[::1]:8080" the search starts at 5, just past the bracket, and cuts there, leaving
      // "[::1]". Without a closing bracket it starts at the end, so nothing is cut.
      from = close == std::string::npos ? d.size() : close + 1;
    }
    if (auto cut = d.find_first_of("/:", from); cut != std::string::npos) d.resize(cut);
    if (d.empty() || std::find(kept.begin(), kept.end(), d) != kept.end()) continue;
    kept.push_back(std::move(d));
  }
  std::string out;
  for (const auto& d : kept) {
    if (!out.empty()) out += '\n';
    out += d;
  }
  return out;
}

std::vector<std::string> Page::DomainList() const {
  std::vector<std::string> out;
  // Without this, the loop would return one empty domain instead of none.
  if (Domains.empty()) return out;
  size_t i = 0;
  while (true) {
    size_t j = Domains.find('\n', i);
    out.push_back(Domains.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

Result<std::vector<Page>> RootPages(Store& st) {
  std::string sql = "SELECT ";
  sql += pageColumns();
  // The order matters beyond display: ChooseSite falls back to index 0, which is the marked
  // default or, with none marked, the lowest id.
  sql += " FROM pages WHERE parent_id IS NULL ORDER BY default_site DESC, id";
  auto pages = queryPages(db(st), sql, {});
  if (!pages) return pages;
  for (auto& p : *pages) {
    p.Path = "/";
    p.RootID = p.ID;
    p.EffectiveLang = p.Lang.empty() ? std::string(kDefaultLang) : p.Lang;
  }
  return pages;
}

std::optional<SiteChoice> ChooseSite(std::span<const Page> roots, std::string_view host) {
  if (roots.empty()) return std::nullopt;
  const std::string h = hostOnly(host);
  for (size_t i = 0; i < roots.size(); ++i) {
    // The domains are stored one a line, normalised: compared as they stand,
    // with nothing allocated, since the front door asks on every request.
    std::string_view rest = roots[i].Domains;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      // On the last line nl is npos and substr takes all that remains, so that line is compared
      // before the loop ends.
      if (rest.substr(0, nl) == h) return SiteChoice{i, true};
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return SiteChoice{0, false};
}

Result<Page> SiteForHost(Store& st, std::string_view host) {
  auto sites = RootPages(st);
  if (!sites) return Fail(sites.error());
  auto c = ChooseSite(*sites, host);
  if (!c) return Fail(ErrNotFound);
  // The index refers to this same list, so the page can be moved out of it.
  return std::move((*sites)[c->Index]);
}

Result<Page> DomainOwner(Store& st, std::string_view host, int64_t skipID) {
  auto sites = RootPages(st);
  if (!sites) return Fail(sites.error());
  for (auto& s : *sites) {
    // Skipping skipID keeps a website from conflicting with its own domains.
    if (s.ID != skipID && listsHost(s, host)) return std::move(s);
  }
  return Fail(ErrNotFound);
}

Result<Page> CreateSite(Store& st, std::string_view title, std::string_view domains) {
  const int64_t t = now();
  // Not a record write: a root from the call's title and domains, every other column at its default.
  auto r = db(st).Exec(
      "INSERT INTO pages (parent_id, slug, title, html, published, domains, created_at, updated_at)"
      " VALUES (NULL, '', ?, ?, 1, ?, ?, ?)",
      {title, "<main>\n  <h1>{{ page.title }}</h1>\n</main>\n", NormalizeDomains(domains), t, t});
  if (!r) return Fail(r.error());
  // Reads the row back so that the caller also gets the columns the insert left at their defaults.
  return GetPage(st, r->lastInsertId);
}

Result<void> SetDefaultSite(Store& st, int64_t rootID) {
  auto unit = begin(st);
  if (!unit) return Fail(unit.error());
  Querier q = (*unit)->Q();
  // Clearing every root first leaves at most one marked. If rootID is no root, the second update
  // changes no row and the early return skips Commit for the clearing too.
  KR_TRY(q.Exec("UPDATE pages SET default_site = 0 WHERE parent_id IS NULL"));
  if (auto a = affected(q.Exec("UPDATE pages SET default_site = 1 WHERE id = ? AND parent_id IS NULL", {rootID})); !a)
    return a;
  return (*unit)->Commit();
}

}  // namespace kr::store
