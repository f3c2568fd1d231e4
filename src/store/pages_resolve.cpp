// Resolving a URL path below a website root: the walk down the path and the
// found page's row in one turn at the connection.
#include "store/internal/content.h"
#include "store/internal/store.h"
#include "store/pages.h"

namespace kr::store {

namespace {

// One page on a path's walk: what deciding the path needs, and the language
// its descendants may inherit.
struct WalkStep {
  int64_t id = 0;
  bool published = false;
  bool catchAll = false;
  std::string lang;
};

Result<std::optional<WalkStep>> walkStep(const Querier& q, std::string_view sql, std::initializer_list<Arg> args) {
  std::optional<WalkStep> s;
  auto r = q.QueryRow(sql, args,
                      [&](const Row& row) { s = WalkStep{row.Int(0), row.Bool(1), row.Bool(2), row.Text(3)}; });
  if (!r && !r.error().Is(ErrNoRows)) return Fail(r.error());
  return s;
}

// The path's segments: "/" trimmed from both ends, split, empties dropped.
std::vector<std::string> walkSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The page a walk found, `used` segments below the root (chain[used]),
// completed from the walk: its path is those segments, its root the walk's,
// and its language the nearest one set on the way up. A chain as long as
// the bounded walks of the page index is completed from that index, so that
// both cut it alike.
Result<Page> walkedPage(const Querier& q, const std::vector<WalkStep>& chain, const std::vector<std::string>& segs,
                        size_t used) {
  static const std::string byID = "SELECT " + pageColumns() + " FROM pages WHERE id = ?";
  Page p;
  auto r = q.QueryRow(byID, {chain[used].id}, [&](const Row& row) { scanPage(row, p); });
  if (!r) return Fail(notFound(r.error()));
  if (used + 1 >= static_cast<size_t>(kMaxDepth)) {
    auto idx = pageIndex(q);
    if (!idx) return Fail(idx.error());
    complete(*idx, p);
    return p;
  }
  p.Path.clear();
  for (size_t i = 0; i < used; ++i) {
    p.Path += '/';
    p.Path += segs[i];
  }
  if (p.Path.empty()) p.Path = "/";
  p.RootID = chain.front().id;
  p.EffectiveLang = kDefaultLang;
  for (size_t i = used + 1; i-- > 0;) {
    if (!chain[i].lang.empty()) {
      p.EffectiveLang = chain[i].lang;
      break;
    }
  }
  return p;
}

Result<ResolvedPath> resolveWalk(const Querier& q, int64_t rootID, std::string_view path, bool publishedOnly) {
  const auto segs = walkSegments(path);
  auto root =
      walkStep(q, "SELECT id, published, catch_all, lang FROM pages WHERE id = ? AND parent_id IS NULL", {rootID});
  if (!root) return Fail(root.error());
  if (!*root) return Fail(ErrNotFound);
  auto eligible = [&](const WalkStep& s) { return s.published || !publishedOnly; };

  std::vector<WalkStep> chain;  // root first
  chain.push_back(std::move(**root));
  std::optional<size_t> fallback;  // the segments that the deepest eligible catch-all page took
  if (chain.front().catchAll && eligible(chain.front())) fallback = 0;
  auto answer = [&](size_t used) -> Result<ResolvedPath> {
    auto p = walkedPage(q, chain, segs, used);
    if (!p) return Fail(p.error());
    return ResolvedPath{std::move(*p), std::vector<std::string>(segs.begin() + static_cast<long>(used), segs.end())};
  };

  for (size_t i = 0; i < segs.size(); ++i) {
    auto next = walkStep(q, "SELECT id, published, catch_all, lang FROM pages WHERE parent_id = ? AND slug = ?",
                     {chain.back().id, segs[i]});
    if (!next) return Fail(next.error());
    if (!*next) {
      if (fallback) return answer(*fallback);
      return Fail(ErrNotFound);
    }
    chain.push_back(std::move(**next));
    if (chain.back().catchAll && eligible(chain.back())) fallback = i + 1;
  }
  if (eligible(chain.back())) return answer(segs.size());
  if (fallback) return answer(*fallback);
  return Fail(ErrNotFound);
}

}  // namespace

Result<ResolvedPath> ResolvePath(Store& st, int64_t rootID, std::string_view path, bool publishedOnly) {
  return readUnit(st, [&](const Querier& q) -> Result<ResolvedPath> {
    auto found = resolveWalk(q, rootID, path, publishedOnly);
    if (!found) return found;
    auto links = pageAssets(q, found->Found.ID);
    if (!links) return Fail(links.error());
    found->Found.Assets = std::move(*links);
    return found;
  });
}

Result<ResolvedPath> ResolvePageToRender(Store& st, int64_t rootID, std::string_view path, bool publishedOnly) {
  return readUnit(st, [&](const Querier& q) { return resolveWalk(q, rootID, path, publishedOnly); });
}

}  // namespace kr::store
