// The content texts the media usage scan reads (usage.h).
#include "store/usage.h"

#include "store/internal/store.h"
#include "util/fields.h"

namespace kr::store {

namespace {

// "SELECT * FROM <table>": every column, those added later included.
const std::string& selectAll(ContentTable t) {
  // Built once, on the first call, and indexed by enum value, so kContentTables must name each
  // table and the values must run from 0 without gaps.
  static const std::array<std::string, kContentTables.size()> sql = [] {
    std::array<std::string, kContentTables.size()> out;
    auto name = [](ContentTable t) -> std::string_view {
      switch (t) {
        case ContentTable::Pages: return "pages";
        case ContentTable::Redirects: return "redirects";
        case ContentTable::Snippets: return "snippets";
        case ContentTable::Collections: return "collections";
        case ContentTable::CollectionItems: return "collection_items";
        case ContentTable::RemoteSources: return "remote_sources";
        case ContentTable::Workflows: return "workflows";
        case ContentTable::Pens: return "pens";
        case ContentTable::GlobalBlocks: return "global_blocks";
      }
      return {};
    };
    for (ContentTable t : kContentTables) out[static_cast<size_t>(t)] = "SELECT * FROM " + std::string(name(t));
    return out;
  }();
  return sql[static_cast<size_t>(t)];
}

// Blobs count as text here; integers, floats and nulls do not.
bool isText(int type) { return type == SqlCell::Text || type == SqlCell::Blob; }

}  // namespace

// Appends without clearing `out`, so several tables can be gathered in one string. The line feed
// keeps neighbouring values apart: "ab" and "cd" become "ab\ncd\n", and no match can span both.
Result<void> AppendContentText(Store& st, ContentTable table, std::string& out) {
  return db(st).Query(selectAll(table), {}, [&](const Row& row) {
    for (int c = 0, n = row.Columns(); c < n; ++c) {
      if (!isText(row.Type(c))) continue;
      out += row.TextView(c);
      out += '\n';
    }
  });
}

Result<void> EachContentRow(Store& st, ContentTable table, const ContentRowFn& fn) {
  std::string title, text;  // kept across rows for their buffers
  return db(st).Query(selectAll(table), {}, [&](const Row& row) {
    ContentRow cr;
    // Both must be emptied for each row: a title left from the row before would fail the
    // title.empty() test below and be handed on again.
    title.clear();
    text.clear();
    for (int c = 0, n = row.Columns(); c < n; ++c) {
      const std::string_view name = row.Name(c);
      const int type = row.Type(c);
      if (type == SqlCell::Int) {
        // Columns are matched by name because SELECT * fixes no positions here. A null leaves the
        // field at 0.
        if (name == "id") cr.ID = row.Int(c);
        if (name == "favicon_file_id") cr.FaviconFileID = row.Int(c);
        if (name == "og_image_file_id") cr.OGImageFileID = row.Int(c);
        continue;
      }
      if (!isText(type)) continue;
      const std::string_view v = row.TextView(c);
      // With name "" and title "Home", the empty name leaves the title open and "Home" is taken.
      // The title's text still goes into `text` as well.
      if (title.empty() && (name == "name" || name == "title")) title = v;
      text += v;
      text += '\n';
    }
    // The views are set only after the loop, since appending may move the string's buffer and
    // leave an earlier view dangling.
    cr.Title = title;
    cr.Text = text;
    fn(cr);
  });
}

// UNION drops duplicates within and across both columns: a file 7 used as icon and as preview
// comes back once. The <> 0 tests drop nulls too.
Result<std::vector<int64_t>> PageImageFileIDs(Store& st) {
  std::vector<int64_t> out;
  auto r = db(st).Query(
      "SELECT favicon_file_id FROM pages WHERE favicon_file_id <> 0"
      " UNION SELECT og_image_file_id FROM pages WHERE og_image_file_id <> 0 ORDER BY 1",
      {}, [&](const Row& row) { out.push_back(row.Int(0)); });
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace kr::store
