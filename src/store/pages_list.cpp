// The whole page listing: its rows copied out as cells, completed after the
// read.
#include "store/pages_list.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "store/internal/content.h"
#include "store/internal/store.h"
#include "store/pages.h"
#include "util/fields.h"

namespace kr::store {

namespace {

// A cell is its storage class in one byte, then an integer as a zigzag
// varint (most are flags and small numbers), a real as its 8 bytes, or a
// text as a varint length and its bytes; NULL is the byte alone.
void putVarint(std::vector<char>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint64_t getVarint(const char*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

void putEmptyText(std::vector<char>& out) {
  out.push_back(static_cast<char>(SqlCell::Text));
  putVarint(out, 0);
}

// Appends the cell; where its text begins (for a text).
size_t putCell(std::vector<char>& out, const Row& row, int col) {
  const int type = row.Type(col);
  out.push_back(static_cast<char>(type));
  if (type == SqlCell::Int) {
    const auto v = static_cast<uint64_t>(row.Int(col));
    putVarint(out, (v << 1) ^ (0 - (v >> 63)));
  } else if (type == SqlCell::Real) {
    const double d = row.Real(col);
    const char* b = reinterpret_cast<const char*>(&d);
    out.insert(out.end(), b, b + sizeof d);
  } else if (type != SqlCell::Null) {
    const std::string_view t = row.TextView(col);
    putVarint(out, t.size());
    const size_t at = out.size();
    out.insert(out.end(), t.begin(), t.end());
    return at;
  }
  return out.size();
}

// One row's cells decoded in place, as FieldTable::Scan reads a row; the
// cells are reused from row to row.
class CellRow {
 public:
  explicit CellRow(const std::vector<std::string>& names) : names_(names), cells_(names.size()) {}
  const CellRow& Load(const char* at) {
    for (SqlCell& c : cells_) {
      c = SqlCell{};
      c.type = static_cast<unsigned char>(*at++);
      if (c.type == SqlCell::Int) {
        const uint64_t z = getVarint(at);
        c.i = static_cast<int64_t>((z >> 1) ^ (0 - (z & 1)));
      } else if (c.type == SqlCell::Real) {
        std::memcpy(&c.d, at, sizeof c.d);
        at += sizeof c.d;
      } else if (c.type != SqlCell::Null) {
        const size_t n = getVarint(at);
        c.text = std::string_view(at, n);
        at += n;
      }
    }
    return *this;
  }
  int Columns() const { return static_cast<int>(cells_.size()); }
  std::string_view Name(int col) const { return names_[col]; }
  int Type(int col) const { return cells_[col].type; }
  int64_t Int(int col) const { return cells_[col].i; }
  double Real(int col) const { return cells_[col].d; }
  std::string_view TextView(int col) const { return cells_[col].text; }

 private:
  const std::vector<std::string>& names_;
  std::vector<SqlCell> cells_;
};

// The columns of the full listing: the HTML and head only for imported pages,
// whose local-change flag hashes them. Other pages take the flag from their
// timestamps, so reading their bodies would only lengthen the turn at the
// connection.
const std::string& fullListingColumns() {
  static const std::string cols = pageListingColumns(
      [](const std::string& c) { return "CASE WHEN imported_hash = '' THEN '' ELSE " + c + " END AS " + c; });
  return cols;
}

// The column of `name` among a listing's columns.
int columnNamed(const std::vector<std::string>& names, std::string_view name) {
  return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
}

}  // namespace

Result<PageListing> PageListing::read(Store& st, const std::string& select, bool full, const PageListing* like) {
  PageListing l;
  l.full_ = full;
  if (like != nullptr) {
    // Room as the last listing needed, taken at once: grown by doubling,
    // the cells would be copied again and again during the turn.
    l.cells_.reserve(like->cells_.size() + like->cells_.size() / 16);
    l.rows_.reserve(like->rows_.size() + 64);
    l.nodes_.reserve(like->rows_.size() + 64);
    l.modified_.reserve(like->rows_.size() + 64);
  }
  int html = -1, head = -1, importedHash = -1, id = -1, parent = -1, slug = -1, lang = -1;
  Page imported;
  auto r = readUnit(st, [&](const Querier& q) -> Result<void> {
    // The links first, so that each imported page's local-change flag is
    // found as its row is read and its body let go at once: holding the
    // bodies of every page until the end cost as much memory as the site.
    if (full) {
      KR_TRY(q.Query(
          "SELECT pa.page_id, pa.asset_id, pa.inherit, a.name, a.kind FROM page_assets pa"
          " JOIN assets a ON a.id = pa.asset_id ORDER BY pa.page_id, pa.sort",
          {}, [&](const Row& row) { l.links_.push_back({row.Int(0), ScanRow<PageAsset>(row)}); }));
    }
    return q.Query(select, {}, [&](const Row& row) {
      const int n = row.Columns();
      if (l.names_.empty()) {
        for (int i = 0; i < n; ++i) l.names_.emplace_back(row.Name(i));
        if (full) {
          html = columnNamed(l.names_, "html");
          head = columnNamed(l.names_, "head");
          importedHash = columnNamed(l.names_, "imported_hash");
        }
        id = columnNamed(l.names_, "id");
        parent = columnNamed(l.names_, "parent_id");
        slug = columnNamed(l.names_, "slug");
        lang = columnNamed(l.names_, "lang");
      }
      l.rows_.push_back(l.cells_.size());
      PageListing::Node& node = l.nodes_.emplace_back();
      node.ID = row.Int(id);
      if (!row.IsNull(parent)) node.Parent = row.Int(parent);
      bool modified = false;
      if (full && !row.TextView(importedHash).empty()) {
        ScanRow(row, imported);
        auto [from, to] = l.linksOf(imported.ID);
        imported.Assets.clear();
        for (; from != to; ++from) imported.Assets.push_back(from->Asset);
        modified = imported.LocallyModified();
      }
      l.modified_.push_back(modified);
      for (int i = 0; i < n; ++i) {
        if (i == html || i == head) {
          putEmptyText(l.cells_);
          continue;
        }
        const size_t at = putCell(l.cells_, row, i);
        if (i == slug) node.SlugAt = at, node.SlugLen = l.cells_.size() - at;
        if (i == lang) node.LangAt = at, node.LangLen = l.cells_.size() - at;
      }
    });
  });
  if (!r) return Fail(r.error());
  return l;
}

Result<PageListing> ReadPageListing(Store& st, const PageListing* like) {
  static const std::string all =
      "SELECT " + fullListingColumns() + " FROM pages ORDER BY parent_id NULLS FIRST, sort, id";
  return PageListing::read(st, all, true, like);
}

Result<PageListing> ReadPageFlags(Store& st) {
  static const std::string all =
      "SELECT id, parent_id, slug, title, lang, translation_group, published, catch_all, sitemap_exclude, noindex, "
      "notfound_page_id, created_at, updated_at FROM pages ORDER BY parent_id NULLS FIRST, sort, id";
  return PageListing::read(st, all, false, nullptr);
}

size_t PageListing::Roots() const {
  return static_cast<size_t>(std::find_if(nodes_.begin(), nodes_.end(), [](const Node& n) { return n.Parent; }) -
                             nodes_.begin());
}

std::string_view PageListing::cellsOf(size_t row) const {
  const size_t end = row + 1 < rows_.size() ? rows_[row + 1] : cells_.size();
  return text(rows_[row], end - rows_[row]);
}

std::pair<const PageListing::Link*, const PageListing::Link*> PageListing::linksOf(int64_t page) const {
  auto from = std::lower_bound(links_.begin(), links_.end(), page,
                               [](const Link& l, int64_t p) { return l.Page < p; });
  auto to = from;
  while (to != links_.end() && to->Page == page) ++to;
  return {links_.data() + (from - links_.begin()), links_.data() + (to - links_.begin())};
}

struct PageListing::Reader::Index {
  PageIndex pages;
  CellRow row;
};

PageListing::Reader::Reader(const PageListing& l) : l_(l) {}
PageListing::Reader::~Reader() = default;

const Page& PageListing::Reader::At(size_t i) {
  if (!idx_) {
    // Every page is in the listing, so it is its own index.
    idx_ = std::make_unique<Index>(Index{{}, CellRow(l_.names_)});
    idx_->pages.reserve(l_.nodes_.size());
    for (const Node& n : l_.nodes_)
      idx_->pages.emplace(n.ID, PageNode{n.Parent, std::string(l_.text(n.SlugAt, n.SlugLen)),
                                         std::string(l_.text(n.LangAt, n.LangLen)), ""});
  }
  ScanRow(idx_->row.Load(l_.cells_.data() + l_.rows_[i]), p_);
  auto [from, to] = l_.linksOf(p_.ID);
  p_.Assets.clear();
  for (; from != to; ++from) p_.Assets.push_back(from->Asset);
  // An imported page's flag hashes its bodies, which were let go at the read.
  p_.LocalModified = l_.full_ && (p_.ImportedHash.empty() ? p_.LocallyModified() : l_.modified_[i] != 0);
  complete(idx_->pages, p_);
  return p_;
}

void PageListing::Each(const std::function<void(const Page&)>& fn) const {
  Reader pages(*this);
  for (size_t i = 0; i < rows_.size(); ++i) fn(pages.At(i));
}

namespace {

// Rows by page id.
std::unordered_map<int64_t, size_t> rowsByID(const std::vector<int64_t>& ids) {
  std::unordered_map<int64_t, size_t> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out.emplace(ids[i], i);
  return out;
}

}  // namespace

std::vector<size_t> PageListing::Unchanged(const PageListing& before) const {
  std::vector<int64_t> nowIDs, beforeIDs;
  nowIDs.reserve(nodes_.size());
  beforeIDs.reserve(before.nodes_.size());
  for (const Node& n : nodes_) nowIDs.push_back(n.ID);
  for (const Node& n : before.nodes_) beforeIDs.push_back(n.ID);
  const auto now = rowsByID(nowIDs), then = rowsByID(beforeIDs);
  auto find = [](const std::unordered_map<int64_t, size_t>& m, int64_t id) {
    auto it = m.find(id);
    return it == m.end() ? npos : it->second;
  };
  // Whether a page's own place in the tree (parent, slug, language) is the
  // same in both listings, or it is in neither; by row of this listing.
  auto samePlace = [&](size_t row, size_t old) {
    const Node& a = nodes_[row];
    const Node& b = before.nodes_[old];
    return a.Parent == b.Parent && text(a.SlugAt, a.SlugLen) == before.text(b.SlugAt, b.SlugLen) &&
           text(a.LangAt, a.LangLen) == before.text(b.LangAt, b.LangLen);
  };
  std::vector<size_t> out(rows_.size(), npos);
  for (size_t i = 0; i < rows_.size(); ++i) {
    const size_t old = find(then, nodes_[i].ID);
    if (old == npos || cellsOf(i) != before.cellsOf(old) || modified_[i] != before.modified_[old]) continue;
    auto [a, aEnd] = linksOf(nodes_[i].ID);
    auto [b, bEnd] = before.linksOf(nodes_[i].ID);
    if (aEnd - a != bEnd - b) continue;
    bool same = true;
    for (; same && a != aEnd; ++a, ++b)
      same = a->Asset.AssetID == b->Asset.AssetID && a->Asset.Inherit == b->Asset.Inherit &&
             a->Asset.Name == b->Asset.Name && a->Asset.Kind == b->Asset.Kind;
    // Path, root and language come from the walk up the parents, which
    // visits at most kMaxDepth + 1 pages: the same pages in the same
    // places give the same values.
    size_t row = i, oldRow = old;
    for (int step = 0; same && step <= kMaxDepth; ++step) {
      if (!samePlace(row, oldRow)) {
        same = false;
        break;
      }
      if (!nodes_[row].Parent) break;
      const int64_t up = *nodes_[row].Parent;
      row = find(now, up);
      oldRow = find(then, up);
      if (row == npos || oldRow == npos) {
        same = row == oldRow;
        break;
      }
    }
    if (same) out[i] = old;
  }
  return out;
}

namespace {

Result<std::vector<Page>> pagesOf(Result<PageListing> l) {
  if (!l) return Fail(l.error());
  std::vector<Page> out;
  out.reserve(l->Size());
  l->Each([&](const Page& p) { out.push_back(p); });
  return out;
}

}  // namespace

Result<std::vector<Page>> ListPages(Store& st) { return pagesOf(ReadPageListing(st)); }

Result<std::vector<Page>> ListPageFlags(Store& st) { return pagesOf(ReadPageFlags(st)); }

}  // namespace kr::store
