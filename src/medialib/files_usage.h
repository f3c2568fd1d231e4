// The file usage lookup: for up to 200 files, whether each is in use (by
// the cleanup's rule, so the warning before a deletion and the cleanup list
// never disagree) and where: at most ten places per file from a finer scan
// of the content tables, the entries and the block trees, and a count of
// the further ones. A file can be used without a listed place (a stylesheet
// naming it): the flag is the answer, the places illustrate it.
//
// Runs outside any transaction on the store's plain connection; other
// writes may interleave between its passes. The context is checked between
// passes. Thread-safety: stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "apierr/error.h"
#include "store/store_fwd.h"
#include "util/context.h"
#include "util/fields_fwd.h"

namespace kr::medialib {

inline constexpr size_t kMaxUsageIDs = 200;
inline constexpr size_t kMaxFileRefs = 10;

// One place that shows a file.
struct FileRef {
  std::string Kind;  // "page", "item", "global", "snippet", "collection", "redirect", "source", "workflow", "pen"
  int64_t ID = 0;
  std::string Title;
  std::string Path;        // pages found through their block trees; omitted when empty
  std::string Collection;  // entries: the collection's slug; omitted when empty
  static const FieldTable<FileRef>& Fields();
};

struct FileUse {
  bool Used = false;
  std::vector<FileRef> Refs;  // at most kMaxFileRefs, in the order found
  int64_t More = 0;           // further distinct places
  static const FieldTable<FileUse>& Fields();
};

// The lookup; ids that name no file are left out of the map.
Result<std::map<int64_t, FileUse>> fileUsage(store::Store& st, const Context& ctx, const std::vector<int64_t>& ids);

// The block pass: calls back once per block tree (pages, entries, global
// blocks) with its owner as a reference and the file ids its image and file
// parameters hold (global-block overrides included).
using BlockFilesVisitor = std::function<void(const FileRef& owner, const std::set<int64_t>& ids)>;
Result<void> BlockFileRefs(store::Store& st, const BlockFilesVisitor& visit);

}  // namespace kr::medialib
