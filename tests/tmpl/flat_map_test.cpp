// The map of template values against a tree of the same entries: one
// order of iteration, the same answers to lookups with any hint, and
// references to entries that outlive insertions and erasures of others.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tmpl/value.h"

namespace kr::tmpl::test {
namespace {

// Keys that meet in their first eight bytes, differ only in length, hold
// NUL and high bytes, or are empty: the places where a prefix comparison
// could go wrong.
std::vector<std::string> awkwardKeys() {
  std::vector<std::string> keys = {"",         "a",         "ab",        std::string("ab\0", 3),
                                   "abcdefgh", "abcdefghi", "abcdefgha", "abcdefgh\xff",
                                   "\xff",     "\x7f",      "b",         "title",
                                   "titles",   "price_eur", "price_usd", std::string(40, 'z')};
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string k = i % 2 ? "abcdefgh" : "";
    const size_t n = rng() % 12;
    for (size_t j = 0; j < n; ++j) k += static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 3);
    keys.push_back(k);
  }
  return keys;
}

TEST(FlatMap, OrdersAndFindsAsATreeDoes) {
  std::map<std::string, int> tree;
  Map m;
  int n = 0;
  for (const std::string& k : awkwardKeys()) {
    const bool fresh = tree.emplace(k, n).second;
    EXPECT_EQ(m.emplace(k, Value(n)).second, fresh);
    ++n;
  }
  ASSERT_EQ(m.size(), tree.size());
  auto t = tree.begin();
  for (const auto& [k, v] : m) {
    ASSERT_EQ(k, t->first);
    EXPECT_EQ(*v.AsInt(), t->second);
    ++t;
  }
  // Every hint, in range or not, right or wrong, gives the answer of find.
  for (const std::string& k : awkwardKeys()) {
    for (uint32_t hint : {0u, 3u, static_cast<uint32_t>(m.size() - 1), static_cast<uint32_t>(m.size() + 5)}) {
      uint32_t h = hint;
      const Value* got = m.findHinted(k, h);
      ASSERT_NE(got, nullptr) << k;
      EXPECT_EQ(*got->AsInt(), tree.at(k));
      EXPECT_EQ(got, &m.find(k)->second);
      EXPECT_EQ(m.findHinted(k, h), got) << "the hint it left";
    }
    uint32_t h = 0;
    EXPECT_EQ(m.findHinted(k + "\x01", h), m.contains(k + "\x01") ? &m.find(k + "\x01")->second : nullptr);
  }
}

TEST(FlatMap, EntriesStayInPlaceWhileOthersComeAndGo) {
  Map m{{"title", Value("Home")}, {"price", Value(5)}};
  Value& title = m["title"];
  const Value* price = &m.find("price")->second;
  for (int i = 0; i < 500; ++i) m["k" + std::to_string(i)] = Value(i);
  for (int i = 0; i < 500; i += 2) m.erase("k" + std::to_string(i));
  EXPECT_EQ(&m["title"], &title);
  EXPECT_EQ(*title.AsString(), "Home");
  EXPECT_EQ(*price->AsInt(), 5);
  EXPECT_EQ(m.size(), 252u);
  for (auto it = m.begin(); it != m.end();) it = it->first.starts_with("k") ? m.erase(it) : std::next(it);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, "price");
  EXPECT_EQ(&m.rbegin()->second, &title);
}

}  // namespace
}  // namespace kr::tmpl::test
