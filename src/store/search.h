// Site search: the indexed documents of each website and the terms searched for.
//
// Each operation takes the store handle first and runs as described in
// store.h: on the unbound handle it commits by itself, on a bound one it
// joins that transaction; thread-safety is the handle's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_accounts.h"
#include "store/store.h"

namespace kr::store {

// Replaces every document of the website (and any staged one) in one unit.
Result<void> ReplaceSearchDocs(Store& st, int64_t siteID, const std::vector<SearchDoc>& docs);

// A rebuild writes only what changed, since the full-text index tokenizes
// every row it adds or removes: it keeps the stored documents that equal
// their new form, stages the changed ones in short units (no search finds a
// staged document) so that it never holds them all, and swaps in one unit.
// The ids of the website's stored documents by path (the first of a path).
Result<std::map<std::string, int64_t, std::less<>>> SearchDocIDs(Store& st, int64_t siteID);
// Whether stored document `id` holds exactly d's columns and body.
Result<bool> SearchDocEquals(Store& st, int64_t id, const SearchDoc& d);
// The same for every column but the body (a caller that knows it unchanged).
Result<bool> SearchDocEqualsButBody(Store& st, int64_t id, const SearchDoc& d);
Result<void> StageSearchDocs(Store& st, int64_t siteID, const std::vector<SearchDoc>& docs);
Result<void> DropStagedSearchDocs(Store& st, int64_t siteID);
// In one unit: removes the website's documents whose ids are not in `keep`,
// makes the staged ones the website's and adds `docs`.
Result<void> SwapSearchDocs(Store& st, int64_t siteID, const std::vector<int64_t>& keep,
                            const std::vector<SearchDoc>& docs);
Result<void> DeleteSearchDocsExcept(Store& st, const std::vector<int64_t>& siteIDs);
// Tokenizes the whole index again when the last write to it was not made by
// this build's tokenizer (an older release ran on the data directory, or
// the tokens changed); true when it did. Store::Open calls it.
Result<bool> RetokenizeForeignSearchIndex(Store& st);
// Tokenizes the whole index again, whoever wrote it (an explicit rebuild).
Result<void> RetokenizeSearchIndex(Store& st);
Result<std::map<int64_t, int64_t>> SearchDocCount(Store& st);
// Full-text match (FTS5 syntax, title weighted 10) or, for an empty query,
// the website's documents by title; bodies are not read.
Result<std::vector<SearchDoc>> SearchMatch(Store& st, int64_t siteID, std::string_view query, int64_t limit);
Result<std::map<int64_t, std::string>> SearchBodies(Store& st, const std::vector<int64_t>& ids);
// Counts one search; at most 500 distinct terms per website and day.
Result<void> AddSearchTerm(Store& st, std::string_view day, int64_t siteID, std::string_view term, bool miss);
Result<std::vector<SearchTermStat>> SearchTerms(Store& st, std::string_view from, std::string_view to, int64_t siteID,
                                                bool missesOnly, int64_t limit);

}  // namespace kr::store
