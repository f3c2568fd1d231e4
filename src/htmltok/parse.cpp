#include "htmltok/parse.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace kr::htmltok {

namespace {
// The header keeps the parser's blocks aligned as malloc's are.
constexpr size_t kHeader = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;
}  // namespace

ParsedHTML::ParsedHTML(std::string_view html) : options_(kGumboDefaultOptions) {
  static_assert(sizeof(Block) <= kHeader);
  options_.allocator = &ParsedHTML::allocate;
  options_.deallocator = &ParsedHTML::deallocate;
  options_.userdata = this;
  out_ = gumbo_parse_with_options(&options_, html.data(), html.size());
}

ParsedHTML::~ParsedHTML() {
  if (out_ != nullptr) gumbo_destroy_output(&options_, out_);
  for (Block* b = live_.next; b != &live_;) {
    Block* next = b->next;
    std::free(b);
    b = next;
  }
}

namespace {

internal::TreeBlock* blockOf(void* ptr) { return reinterpret_cast<internal::TreeBlock*>(static_cast<char*>(ptr) - kHeader); }

}  // namespace

void* ParsedHTML::allocate(void* self, size_t size) {
  auto* p = static_cast<ParsedHTML*>(self);
  void* raw = std::malloc(kHeader + size);
  // The parser has no way to fail an allocation (it would read through the
  // null pointer), and no exception may cross its C frames.
  if (raw == nullptr) std::abort();
  auto* b = static_cast<Block*>(raw);
  b->prev = &p->live_;
  b->next = p->live_.next;
  p->live_.next->prev = b;
  p->live_.next = b;
  return static_cast<char*>(raw) + kHeader;
}

void ParsedHTML::deallocate(void*, void* ptr) { TreeFree(ptr); }

void* TreeAlloc(size_t size) {
  void* raw = std::calloc(1, kHeader + size);
  if (raw == nullptr) throw std::bad_alloc();
  auto* b = static_cast<internal::TreeBlock*>(raw);
  b->prev = b->next = b;
  return static_cast<char*>(raw) + kHeader;
}

void* TreeRealloc(void* ptr, size_t size) {
  if (ptr == nullptr) return TreeAlloc(size);
  internal::TreeBlock* b = blockOf(ptr);
  const bool alone = b->next == b;
  void* raw = std::realloc(b, kHeader + size);
  if (raw == nullptr) throw std::bad_alloc();
  b = static_cast<internal::TreeBlock*>(raw);
  if (alone) {
    b->prev = b->next = b;
  } else {
    b->prev->next = b;
    b->next->prev = b;
  }
  return static_cast<char*>(raw) + kHeader;
}

void TreeFree(void* ptr) {
  if (ptr == nullptr) return;
  internal::TreeBlock* b = blockOf(ptr);
  b->prev->next = b->next;
  b->next->prev = b->prev;
  std::free(b);
}

}  // namespace kr::htmltok
