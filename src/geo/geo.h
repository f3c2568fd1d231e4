// The country table: which country a client address is registered in,
// built from the registries' delegation files (the delegated-*-extended
// statistics files). Parse reads one file into merged address ranges,
// NewTable builds an immutable table from ranges of any number of files,
// and Lookup answers by binary search over plain values.
//
// Thread-safety: a Table never changes after NewTable; any number of threads
// may call Lookup and Len on it at once. A Parser belongs to one task.
// Failure: Parse fails with "empty file", "not an RIR delegation list
// (delegated-*-extended)", "<rir>: no allocated address ranges found", a
// line longer than 1 MiB, or the reader's own error; malformed records are
// skipped, never an error. Lookup and Len never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "util/ip.h"

namespace kr::geo {

// One address range of one country: the 32-bit address value for IPv4, the
// upper 64 bits of the address for IPv6; both ends inclusive.
struct Range {
  bool V6 = false;
  uint64_t Start = 0;
  uint64_t End = 0;
  std::string CC;  // two letters A-Z
};

// A registry and the address of its delegation file.
struct Source {
  std::string RIR;  // lower case, as in the file's header
  std::string URL;
};

// The five registries in the order afrinic, apnic, arin, lacnic, ripencc;
// also the registries Parse accepts.
std::span<const Source> DefaultSources();

// A line may be this long (its line end not counted).
inline constexpr size_t kMaxLineBytes = 1 << 20;

struct Parsed {
  std::string RIR;
  std::vector<Range> Ranges;  // merged
};

// Parses a delegation file fed in pieces of any size: the file is never
// held whole, only the line being read. After a failure Feed does nothing
// and Finish returns that failure.
class Parser {
 public:
  // False once the parse has failed (the caller may stop reading).
  bool Feed(std::string_view data);
  Result<Parsed> Finish();

 private:
  void line(std::string_view l);
  void fail(Error e);

  std::string pending_;  // the unfinished last line
  std::string rir_;
  bool header_ = false;
  std::vector<Range> ranges_;
  std::optional<Error> err_;
};

// Reads into buf up to n bytes; 0 at the end of the input.
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;

// The whole input of `read` through a 64 KiB buffer.
Result<Parsed> Parse(const Reader& read);
Result<Parsed> Parse(std::string_view data);

// Sorts (IPv4 first, then by Start) and joins overlapping or adjacent ranges
// of one family and country. Takes the list and gives it back merged.
std::vector<Range> Merge(std::vector<Range> ranges);

class Table {
 public:
  // Ranges of both families, both lists.
  size_t Len() const { return v4_.size() + v6_.size(); }
  // The country of `ip` ("" when in no range); IPv4-mapped addresses are
  // looked up as IPv4. The view points into the table. No allocation.
  std::string_view Lookup(const IP& ip) const;

 private:
  friend std::shared_ptr<const Table> NewTable(std::vector<Range> ranges);
  struct Span {
    uint64_t Start;
    uint64_t End;
    char CC[2];
  };
  static std::string_view find(const std::vector<Span>& list, uint64_t key);
  std::vector<Span> v4_, v6_;
};

// A table of ranges of any order and of both families.
std::shared_ptr<const Table> NewTable(std::vector<Range> ranges);
// The ranges of `t`; 0 for no table.
inline size_t Len(const Table* t) { return t ? t->Len() : 0; }

}  // namespace kr::geo
