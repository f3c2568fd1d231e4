#include "util/heap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// Zeroing hands whole pages back unread and writes only the partial pages at
// either end; the bytes around the block keep their value.
TEST(ZeroBlock, ZeroesExactlyTheBlockAndHandsItsPagesBack) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t pages = 64;
  void* map = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* base = static_cast<unsigned char*>(map);
  struct Case {
    size_t from, size;
  } cases[] = {
      {page + 7, 40 * page + 100},  // both ends inside a page
      {2 * page, 16 * page},        // whole pages only
      {3 * page + 1, page - 2},     // within one page
      {5, 1},                       // a single byte
      {page - 1, 2},                // across a page boundary, no whole page
      {0, 0},                       // nothing
  };
  for (const Case& c : cases) {
    std::memset(base, 0xAB, pages * page);
    kr::ZeroBlock(base + c.from, c.size);
    size_t wrong = 0;
    for (size_t i = 0; i < pages * page; ++i) {
      bool inside = i >= c.from && i < c.from + c.size;
      if (base[i] != (inside ? 0 : 0xAB)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "block at " << c.from << " of " << c.size;
  }
  // The pages wholly inside a block are not resident after it is zeroed.
  std::memset(base, 0xAB, pages * page);
  kr::ZeroBlock(base + page + 7, 40 * page + 100);
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(mincore(base, pages * page, resident.data()), 0);
  for (size_t i = 0; i < pages; ++i) {
    bool whole = i >= 2 && i < 41;
    EXPECT_EQ(resident[i] & 1, whole ? 0 : 1) << "page " << i;
  }
  munmap(map, pages * page);
}

}  // namespace
