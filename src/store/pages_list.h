// PageListing: every page as ListPages gives it, read in two steps so that
// a caller that shapes the whole list (the page list answer) holds the
// store's connection only for the read: ReadPageListing copies the rows'
// cells and the asset links out in one read turn, without a page record
// per row, and a Reader completes one page after another after the turn,
// into a record reused from page to page.
//
// Unchanged finds the rows that a listing shares with an earlier one: the
// same cells, links and chain of parents, so that the page comes out of
// them exactly as it came out of the earlier row. A list made from the
// earlier listing needs to make only the other rows anew.
//
// Measured at 100,000 pages: a vector of completed pages took some 150 MB
// and most of a 240 ms turn at the connection to fill; the cells take a
// tenth of that memory.
//
// A listing is immutable once read and may be shared between threads; a
// Reader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_content.h"
#include "store/store.h"

namespace kr::store {

class PageListing {
 public:
  static constexpr size_t npos = SIZE_MAX;

  size_t Size() const { return rows_.size(); }
  // How many of the first rows are website roots (all of them are first).
  size_t Roots() const;
  // Each page in ListPages' order (roots first, then children grouped by
  // parent in sort order) as ListPages has it (with its links and
  // local_modified, without html, head and blocks), or ListPageFlags for
  // the flags. The page lasts only for the call.
  void Each(const std::function<void(const Page&)>& fn) const;
  // For each row, the row of `before` that gives the same page, or npos.
  std::vector<size_t> Unchanged(const PageListing& before) const;

  // The pages of a listing by row, which must outlive it.
  class Reader {
   public:
    explicit Reader(const PageListing& l);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // Row i's page, as Each has it; valid until the next call.
    const Page& At(size_t i);

   private:
    struct Index;
    const PageListing& l_;
    std::unique_ptr<Index> idx_;  // made by the first At
    Page p_;
  };

 private:
  // The pages of `select` (with id, parent_id, slug and lang) as cells;
  // `full`: also the asset links and the local-change flags.
  static Result<PageListing> read(Store& st, const std::string& select, bool full, const PageListing* like);
  friend Result<PageListing> ReadPageListing(Store& st, const PageListing* like);
  friend Result<PageListing> ReadPageFlags(Store& st);
  struct Link {
    int64_t Page = 0;
    PageAsset Asset;
  };
  // What the walks up the tree read of a row: its id and parent, and
  // where its slug and language are in cells_.
  struct Node {
    int64_t ID = 0;
    std::optional<int64_t> Parent;
    size_t SlugAt = 0, SlugLen = 0, LangAt = 0, LangLen = 0;
  };
  std::string_view cellsOf(size_t row) const;
  std::string_view text(size_t at, size_t len) const { return {cells_.data() + at, len}; }
  // The links of a page, in link order.
  std::pair<const Link*, const Link*> linksOf(int64_t page) const;

  bool full_ = false;               // ReadPageListing's (else ReadPageFlags')
  std::vector<std::string> names_;  // the columns of every row
  std::vector<char> cells_;         // each row's cells, one after another (pages_list.cpp)
  std::vector<size_t> rows_;        // where each row begins in cells_
  std::vector<Node> nodes_;         // by row
  std::vector<char> modified_;      // by row: the local-change flag, kept for imported pages
  std::vector<Link> links_;         // by page, in link order
};

// The listing; `like` (an earlier listing, or none) tells how much room to
// take for it.
Result<PageListing> ReadPageListing(Store& st, const PageListing* like = nullptr);
// The pages as ListPageFlags has them (what a walk over the public paths
// reads), for a walk that takes them one at a time: the sitemap of 100,000
// pages spent most of its time making and freeing their records.
Result<PageListing> ReadPageFlags(Store& st);

}  // namespace kr::store
