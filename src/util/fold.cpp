// Search folding with its cache: pages of 256 code points made on first use,
// each slot 0 until computed, so readers never take a lock; two threads that
// fold the same new code point store the same value.
#include "util/fold.h"

#include <utf8proc.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include "util/utf8.h"

namespace kr {

namespace {

constexpr char32_t kMaxRune = 0x10FFFF;
constexpr size_t kPageBits = 8;
constexpr size_t kPages = (kMaxRune >> kPageBits) + 1;

struct Page {
  std::array<std::atomic<char32_t>, 1 << kPageBits> slots{};
};

std::array<std::atomic<Page*>, kPages>& pages() {
  static std::array<std::atomic<Page*>, kPages> p{};
  return p;
}

bool isLetter(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

char32_t computeFold(char32_t cp) {
  auto lower = static_cast<utf8proc_int32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
  utf8proc_int32_t buf[8];
  utf8proc_ssize_t n = utf8proc_decompose_char(lower, buf, 8, UTF8PROC_DECOMPOSE, nullptr);
  if (n <= 0 || n > 8 || !isLetter(buf[0])) return static_cast<char32_t>(lower);
  for (utf8proc_ssize_t i = 1; i < n; ++i) {
    if (utf8proc_category(buf[i]) != UTF8PROC_CATEGORY_MN) return static_cast<char32_t>(lower);
  }
  return static_cast<char32_t>(buf[0]);
}

}  // namespace

char32_t FoldRune(char32_t cp) {
  if (cp < 128) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  if (cp > kMaxRune || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
  auto& slot = pages()[cp >> kPageBits];
  Page* page = slot.load(std::memory_order_acquire);
  if (page == nullptr) {
    auto fresh = std::make_unique<Page>();
    if (slot.compare_exchange_strong(page, fresh.get(), std::memory_order_acq_rel)) page = fresh.release();
  }
  auto& cell = page->slots[cp & ((1 << kPageBits) - 1)];
  char32_t v = cell.load(std::memory_order_relaxed);
  if (v != 0) return v;
  v = computeFold(cp);
  cell.store(v, std::memory_order_relaxed);
  return v;
}

std::u32string FoldRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(FoldRune(NextCodePoint(s, i)));
  return out;
}

std::string Fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) AppendUTF8(out, FoldRune(NextCodePoint(s, i)));
  return out;
}

std::string CollapseSpace(std::string_view s) {
  // Written through a pointer into a buffer of the input's size, which the
  // output never exceeds (a run of spaces becomes one): appending word by
  // word cost twice as much on extracted page text.
  std::string out(s.size(), '\0');
  char* const begin = out.data();
  char* o = begin;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      if (b == ' ' || (b >= '\t' && b <= '\r')) {
        space = o != begin;
        continue;
      }
      if (space) *o++ = ' ';
      space = false;
      *o++ = static_cast<char>(b);
      continue;
    }
    const size_t at = i;
    if (IsUnicodeSpace(NextCodePoint(s, i))) {
      space = o != begin;
      continue;
    }
    if (space) *o++ = ' ';
    space = false;
    std::memcpy(o, s.data() + at, i - at);
    o += i - at;
  }
  out.resize(static_cast<size_t>(o - begin));
  return out;
}

}  // namespace kr
