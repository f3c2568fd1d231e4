// FlatMap: the map of template values, by name. The entries live in blocks
// of their own (a reference to an entry stays valid until it is erased, as
// in a tree), and the map keeps one sorted array of their places, each with
// the key's first eight bytes: a lookup is a binary search over that array
// that reads an entry only to confirm its key, where a tree lookup follows
// a pointer per level. The order of iteration is the keys' byte order.
//
// Unlike a tree's, iterators do not survive an insertion or an erasure.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tmpl/pool.h"

namespace kr::tmpl {

template <class V>
class FlatMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<const std::string, V>;
  using size_type = size_t;

 private:
  struct Slot {
    uint64_t pre;  // the key's first eight bytes, big-endian, zero-padded
    value_type* e;
  };

  template <bool Const>
  class iter {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = FlatMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    iter() = default;
    explicit iter(const Slot* s) : s_(s) {}
    template <bool C = Const, class = std::enable_if_t<C>>
    iter(const iter<false>& o) : s_(o.s_) {}
    reference operator*() const { return *s_->e; }
    pointer operator->() const { return s_->e; }
    iter& operator++() {
      ++s_;
      return *this;
    }
    iter operator++(int) { return iter(s_++); }
    iter& operator--() {
      --s_;
      return *this;
    }
    iter operator--(int) { return iter(s_--); }
    template <bool C>
    bool operator==(const iter<C>& o) const {
      return s_ == o.s_;
    }

   private:
    friend class FlatMap;
    template <bool>
    friend class iter;
    const Slot* s_ = nullptr;
  };

 public:
  using iterator = iter<false>;
  using const_iterator = iter<true>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  FlatMap() = default;
  FlatMap(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }
  template <class It>
  FlatMap(It first, It last) {
    insert(first, last);
  }
  FlatMap(const FlatMap& o) {
    slots_.reserve(o.slots_.size());
    for (const Slot& s : o.slots_) slots_.push_back(Slot{s.pre, make(s.e->first, s.e->second)});
  }
  FlatMap(FlatMap&& o) noexcept : slots_(std::move(o.slots_)) { o.slots_.clear(); }
  FlatMap& operator=(const FlatMap& o) {
    if (this != &o) {
      FlatMap copy(o);
      swap(copy);
    }
    return *this;
  }
  FlatMap& operator=(FlatMap&& o) noexcept {
    if (this != &o) {
      clear();
      slots_ = std::move(o.slots_);
      o.slots_.clear();
    }
    return *this;
  }
  FlatMap& operator=(std::initializer_list<value_type> init) {
    FlatMap m(init);
    swap(m);
    return *this;
  }
  ~FlatMap() { clear(); }

  iterator begin() { return iterator(slots_.data()); }
  iterator end() { return iterator(slots_.data() + slots_.size()); }
  const_iterator begin() const { return const_iterator(slots_.data()); }
  const_iterator end() const { return const_iterator(slots_.data() + slots_.size()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  // A key's first eight bytes, big-endian, zero-padded. Loads of a fixed
  // size (overlapping for short keys): a copy of a variable length is a
  // call to memcpy, and every lookup makes one.
  static uint64_t Prefix(std::string_view k) {
    const char* d = k.data();
    const size_t n = k.size();
    uint64_t p = 0;
    if (n >= 8) {
      std::memcpy(&p, d, 8);
    } else if (n >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, d, 4);
      std::memcpy(&hi, d + n - 4, 4);
      p = lo | (uint64_t{hi} << (8 * (n - 4)));
    } else if (n > 0) {
      p = uint64_t{static_cast<unsigned char>(d[0])} | uint64_t{static_cast<unsigned char>(d[n / 2])} << (8 * (n / 2)) |
          uint64_t{static_cast<unsigned char>(d[n - 1])} << (8 * (n - 1));
    }
    return __builtin_bswap64(p);
  }
  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  void clear() {
    for (Slot& s : slots_) drop(s.e);
    slots_.clear();
  }
  void swap(FlatMap& o) noexcept { slots_.swap(o.slots_); }

  iterator find(std::string_view k) { return iterator(at_(k)); }
  const_iterator find(std::string_view k) const { return const_iterator(at_(k)); }
  // The value of `k`, or nullptr. `hint` names the place to try first and
  // is set to where the key was found: maps of one shape (the rows of a
  // list) keep a key in one place.
  const V* findHinted(std::string_view k, uint32_t& hint) const { return findHinted(k, Prefix(k), hint); }
  // The same with k's Prefix, for a name looked up again and again.
  const V* findHinted(std::string_view k, uint64_t p, uint32_t& hint) const {
    if (hint < slots_.size() && holds(slots_[hint], k, p)) {
      return &slots_[hint].e->second;
    }
    const size_t i = lower(k, p);
    if (i == slots_.size() || !holds(slots_[i], k, p)) return nullptr;
    hint = static_cast<uint32_t>(i);
    return &slots_[i].e->second;
  }
  const V* find(std::string_view k, uint64_t p) const {
    const size_t i = lower(k, p);
    return i < slots_.size() && holds(slots_[i], k, p) ? &slots_[i].e->second : nullptr;
  }
  size_t count(std::string_view k) const { return contains(k) ? 1 : 0; }
  bool contains(std::string_view k) const { return at_(k) != slots_.data() + slots_.size(); }
  iterator lower_bound(std::string_view k) { return iterator(slots_.data() + lower(k, Prefix(k))); }
  const_iterator lower_bound(std::string_view k) const { return const_iterator(slots_.data() + lower(k, Prefix(k))); }

  V& at(std::string_view k) {
    const Slot* s = at_(k);
    if (s == slots_.data() + slots_.size()) throw std::out_of_range("FlatMap::at");
    return s->e->second;
  }
  const V& at(std::string_view k) const {
    const Slot* s = at_(k);
    if (s == slots_.data() + slots_.size()) throw std::out_of_range("FlatMap::at");
    return s->e->second;
  }
  V& operator[](const std::string& k) { return try_emplace(k).first->second; }
  V& operator[](std::string&& k) { return try_emplace(std::move(k)).first->second; }
  V& operator[](std::string_view k) { return try_emplace(k).first->second; }
  V& operator[](const char* k) { return try_emplace(std::string_view(k)).first->second; }

  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& k, Args&&... args) {
    const std::string_view kv(k);
    const uint64_t p = Prefix(kv);
    const size_t i = lower(kv, p);
    if (i < slots_.size() && holds(slots_[i], kv, p)) {
      return {iterator(slots_.data() + i), false};
    }
    value_type* e = make(std::forward<K>(k), V(std::forward<Args>(args)...));
    return {put(i, p, e), true};
  }
  template <class K, class M>
  std::pair<iterator, bool> insert_or_assign(K&& k, M&& v) {
    auto r = try_emplace(std::forward<K>(k));
    r.first->second = std::forward<M>(v);
    return r;
  }
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& k, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      // A pair.
      return try_emplace(std::forward<K>(k).first, std::forward<K>(k).second);
    } else {
      return try_emplace(std::forward<K>(k), std::forward<Args>(args)...);
    }
  }
  template <class... Args>
  iterator emplace_hint(const_iterator, Args&&... args) {
    return emplace(std::forward<Args>(args)...).first;
  }
  std::pair<iterator, bool> insert(const value_type& kv) { return try_emplace(kv.first, kv.second); }
  std::pair<iterator, bool> insert(value_type&& kv) { return try_emplace(kv.first, std::move(kv.second)); }
  template <class P>
  std::pair<iterator, bool> insert(P&& kv) {
    return try_emplace(std::forward<P>(kv).first, std::forward<P>(kv).second);
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) try_emplace(first->first, first->second);
  }
  void insert(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }

  size_t erase(std::string_view k) {
    const Slot* s = at_(k);
    if (s == slots_.data() + slots_.size()) return 0;
    erase(const_iterator(s));
    return 1;
  }
  iterator erase(const_iterator it) {
    const size_t i = static_cast<size_t>(it.s_ - slots_.data());
    drop(slots_[i].e);
    slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
    return iterator(slots_.data() + i);
  }
  iterator erase(iterator it) { return erase(const_iterator(it)); }
  iterator erase(const_iterator first, const_iterator last) {
    const size_t i = static_cast<size_t>(first.s_ - slots_.data()), j = static_cast<size_t>(last.s_ - slots_.data());
    for (size_t n = i; n < j; ++n) drop(slots_[n].e);
    slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i), slots_.begin() + static_cast<std::ptrdiff_t>(j));
    return iterator(slots_.data() + i);
  }

 private:
  // Whether slot s holds k (p: k's prefix). A key of at most eight bytes
  // is all in its prefix, so then only the lengths remain to compare.
  static bool holds(const Slot& s, std::string_view k, uint64_t p) {
    if (s.pre != p) return false;
    const std::string& key = s.e->first;
    if (key.size() != k.size()) return false;
    for (size_t i = 8; i < k.size(); ++i)
      if (key[i] != k[i]) return false;
    return true;
  }
  // Whether slot s's key sorts before k, for equal prefixes.
  static bool belowSamePrefix(const Slot& s, std::string_view k) {
    const std::string& key = s.e->first;
    if (key.size() <= 8 && k.size() <= 8) return key.size() < k.size();
    return std::string_view(key) < k;
  }
  // The first place whose key is not below k.
  size_t lower(std::string_view k, uint64_t p) const {
    size_t lo = 0, hi = slots_.size();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      const Slot& s = slots_[mid];
      const bool below = s.pre != p ? s.pre < p : belowSamePrefix(s, k);
      if (below) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  const Slot* at_(std::string_view k) const {
    const uint64_t p = Prefix(k);
    const size_t i = lower(k, p);
    if (i < slots_.size() && holds(slots_[i], k, p)) return &slots_[i];
    return slots_.data() + slots_.size();
  }
  iterator put(size_t i, uint64_t p, value_type* e) {
    try {
      slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(i), Slot{p, e});
    } catch (...) {
      drop(e);
      throw;
    }
    return iterator(slots_.data() + i);
  }
  template <class K, class M>
  static value_type* make(K&& k, M&& v) {
    void* mem = pool::Get(sizeof(value_type));
    try {
      return new (mem) value_type(std::string(std::forward<K>(k)), std::forward<M>(v));
    } catch (...) {
      pool::Put(mem, sizeof(value_type));
      throw;
    }
  }
  static void drop(value_type* e) {
    e->~value_type();
    pool::Put(e, sizeof(value_type));
  }

  std::vector<Slot> slots_;
};

}  // namespace kr::tmpl
