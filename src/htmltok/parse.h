// ParsedHTML: one run of the HTML parser over a text, for every module that
// needs the standard's tree.
//
// The parser drops some tokens without freeing them (a doctype or a
// repeated head inside a noscript in the head, for one), so a hostile page
// would leak a little on every parse. Its allocations go through a list
// here instead, and whatever the parser did not free goes with the tree.
// The parser is built with its assertions on, and some markup fails one:
// that parse is dropped (parse.cpp's __assert_fail) and the page has no
// document, as one that cannot be parsed. So is a parse that allocates more
// than a budget that follows the text's size.
//
// Code that edits a tree (attribute values, texts, vectors) takes its memory
// from TreeAlloc and TreeRealloc and gives the parser's back to TreeFree:
// the tree's blocks are not malloc's.
//
// Thread-safety: a ParsedHTML belongs to one thread. The text it was parsed
// from must outlive it, as the tree points into it. The Tree functions are
// safe on any thread for the blocks of a tree the thread holds.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <string_view>

namespace kr::htmltok {

namespace internal {
struct TreeBlock {
  TreeBlock* prev;
  TreeBlock* next;
};
}  // namespace internal

void* TreeAlloc(size_t size);  // zeroed
void* TreeRealloc(void* ptr, size_t size);
void TreeFree(void* ptr);

class ParsedHTML {
 public:
  explicit ParsedHTML(std::string_view html);
  ~ParsedHTML();
  ParsedHTML(const ParsedHTML&) = delete;
  ParsedHTML& operator=(const ParsedHTML&) = delete;

  // The document node, or nullptr where the parser gave none or failed.
  GumboNode* Document() const { return out_ != nullptr ? out_->document : nullptr; }

 private:
  using Block = internal::TreeBlock;
  static void* allocate(void* self, size_t size);
  static void deallocate(void* self, void* ptr);

  // A ring of the parser's blocks not yet freed. Blocks from TreeAlloc ring
  // alone: the tree frees them, or the code that edits it does.
  Block live_{&live_, &live_};
  GumboOptions options_;
  size_t budget_;     // bytes the parse may allocate in all
  size_t spent_ = 0;
  GumboOutput* out_ = nullptr;
};

}  // namespace kr::htmltok
