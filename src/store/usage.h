// What the media usage scan reads of the content: every stored text of the
// content tables, row by row or a table at a time, and the files that pages
// name as their website's icon or their preview image. Which files and
// assets are in use is the caller's decision; these operations hand over
// the texts as stored, every column included, so that a column added to a
// content table is scanned without a change here.
//
// Each operation takes the store handle first and runs as described in
// store.h; thread-safety is the handle's. A row callback runs while the
// store's connection is held and must not call the store; its views are
// valid only during the call. Failures are the database's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace kr::store {

// The tables whose texts may name media files and assets.
enum class ContentTable {
  Pages,
  Redirects,
  Snippets,
  Collections,
  CollectionItems,
  RemoteSources,
  Workflows,
  Pens,
  GlobalBlocks,
};
// Every content table, in the order the usage scan reads them.
inline constexpr std::array<ContentTable, 9> kContentTables = {
    ContentTable::Pages,         ContentTable::Redirects,     ContentTable::Snippets,
    ContentTable::Collections,   ContentTable::CollectionItems, ContentTable::RemoteSources,
    ContentTable::Workflows,     ContentTable::Pens,          ContentTable::GlobalBlocks};

// Appends every text value (text and blob cells) of every row of `table`,
// each followed by a line feed, in row and column order.
Result<void> AppendContentText(Store& st, ContentTable table, std::string& out);

// One row of a content table as the usage lookup reads it.
struct ContentRow {
  int64_t ID = 0;      // the integer of its id column; 0 without one
  std::string_view Title;  // the first non-empty text of a column named name or title
  std::string_view Text;   // every text value of the row, each followed by a line feed
  // The integers of the pages' favicon_file_id and og_image_file_id; 0 elsewhere.
  int64_t FaviconFileID = 0;
  int64_t OGImageFileID = 0;
};
using ContentRowFn = std::function<void(const ContentRow&)>;
// Hands every row of `table` to fn, in row order.
Result<void> EachContentRow(Store& st, ContentTable table, const ContentRowFn& fn);

// The ids of the files that pages name as their website's icon or their
// preview image, each once, ascending; never 0.
Result<std::vector<int64_t>> PageImageFileIDs(Store& st);

}  // namespace kr::store
