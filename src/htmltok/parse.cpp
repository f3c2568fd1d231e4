#include "htmltok/parse.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace kr::htmltok {

namespace {
// The header keeps the parser's blocks aligned as malloc's are.
constexpr size_t kHeader = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;

// Where a failed assertion inside the parser goes on this thread: set only
// while the parser runs.
thread_local std::jmp_buf* tParseEscape = nullptr;

// The parser is built with its assertions on, and some hostile markup
// (a select in svg in a table, for one) fails one. Its state lives on its
// own stack and in the blocks on our list, so the parse is dropped and the
// page counts as one that could not be parsed. No C++ object with a
// destructor lives between the setjmp and the parser's frames.
GumboOutput* parseOrDrop(const GumboOptions* options, std::string_view html) {
  std::jmp_buf escape;
  std::jmp_buf* const outer = tParseEscape;
  if (setjmp(escape) != 0) {
    tParseEscape = outer;
    return nullptr;
  }
  tParseEscape = &escape;
  GumboOutput* out = gumbo_parse_with_options(options, html.data(), html.size());
  tParseEscape = outer;
  return out;
}

}  // namespace

// What a parse may allocate in all. Real pages take about 12 times their
// size; formatting elements rebuilt inside every later block (a thousand
// distinct <b>s, then a thousand <div>x</div>) took 3 GB and 2 s for 69 KB,
// and no count of the page's tags foresees it.
constexpr size_t kBudgetFloor = 64u << 20;
constexpr size_t kBudgetPerByte = 32;

ParsedHTML::ParsedHTML(std::string_view html)
    : options_(kGumboDefaultOptions),
      budget_(kBudgetFloor + (html.size() > (SIZE_MAX - kBudgetFloor) / kBudgetPerByte
                                  ? SIZE_MAX - kBudgetFloor
                                  : html.size() * kBudgetPerByte)) {
  static_assert(sizeof(Block) <= kHeader);
  options_.allocator = &ParsedHTML::allocate;
  options_.deallocator = &ParsedHTML::deallocate;
  options_.userdata = this;
  // Nothing reads the parser's error list, and each error keeps a copy of
  // the open elements: a hostile page of stray end tags deep in a tree made
  // it hundreds of times its own size. The tree does not depend on it.
  options_.max_errors = 0;
  out_ = parseOrDrop(&options_, html);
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
  p->spent_ += size;
  // Past the budget the parse is dropped as one that failed: its blocks are
  // all on the ring, and only the parser's C frames lie between here and
  // the setjmp.
  if (p->spent_ > p->budget_ && tParseEscape != nullptr) std::longjmp(*tParseEscape, 1);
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

// Every failed assertion of the program and its libraries comes here: one
// inside the parser ends that parse; any other reports and aborts as the C
// library's does.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file, unsigned int line,
                                           const char* function) noexcept {
  if (kr::htmltok::tParseEscape != nullptr) std::longjmp(*kr::htmltok::tParseEscape, 1);
  std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function != nullptr ? function : "?",
               assertion);
  std::abort();
}
