// What a render read, as tags: the page cache keeps them with each page and
// drops only the pages whose tags a write touches. The renderer notes a tag
// at every read of stored content (Request::Reads); the writer's side turns
// its changes into the same tags (delivery/page_cache.h).
//
// A read that no tag below describes precisely is noted as a broader one,
// and one that nothing describes (remote data, workflows, settings) as
// kEverything, so that a tag missing on one side errs towards a purge.
//
// The functions are pure; the constants are immutable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kr::render::reads {

// One page's own row, read by id (the page rendered, its ancestors, its
// website root, a detail page).
std::string Page(int64_t id);
// Any list of pages: children, the navigation, translation groups, the
// list of websites.
inline constexpr std::string_view kPageLists = "pages";
// Which page a path resolves to (slugs, parents, publication, catch-alls)
// and what a page inherits from its ancestors (its path, language and asset
// links).
inline constexpr std::string_view kPaths = "paths";
// The entries (and settings) of the collection with this slug, also when
// none has it yet.
std::string Collection(std::string_view slug);
// Entries of a collection known by id only (references, translations).
inline constexpr std::string_view kSomeCollection = "c:*";
// The prefix of every collection tag.
inline constexpr std::string_view kCollectionPrefix = "c:";
// The list of collections and their settings (feeds, detail pages).
inline constexpr std::string_view kCollectionList = "cols";
// Snippets (includes, block types, layouts), by name, also missing ones.
inline constexpr std::string_view kSnippets = "s";
// Global blocks, by name, also missing ones.
inline constexpr std::string_view kGlobalBlocks = "g";
// Assets and their links to snippets.
inline constexpr std::string_view kAssets = "a";
// One media file's row, read by id.
std::string File(int64_t id);
inline constexpr std::string_view kFilePrefix = "f:";
// Anything else: a page that read it goes with every write.
inline constexpr std::string_view kEverything = "*";

}  // namespace kr::render::reads
