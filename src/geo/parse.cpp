// Reading the registries' delegation files.
#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>

#include "geo/geo.h"
#include "util/format.h"
#include "util/strings.h"

namespace kr::geo {

namespace {

// Turns a registry's delegation text into sorted, merged address ranges. Both Parse overloads
// drive one Parser: Feed cuts the input at newlines and holds an unfinished line in pending_, line
// takes the first line that is neither blank nor a comment as the header and turns later records
// into ranges_, and Finish handles a last line without a newline and passes the ranges through
// Merge. The first failure is kept in err_ and stops the parsing.
const std::array<Source, 5> kSources = {{
    {"afrinic", "https://ftp.afrinic.net/pub/stats/afrinic/delegated-afrinic-extended-latest"},
    {"apnic", "https://ftp.apnic.net/stats/apnic/delegated-apnic-extended-latest"},
    {"arin", "https://ftp.arin.net/pub/stats/arin/delegated-arin-extended-latest"},
    {"lacnic", "https://ftp.lacnic.net/pub/stats/lacnic/delegated-lacnic-extended-latest"},
    {"ripencc", "https://ftp.ripe.net/pub/stats/ripencc/delegated-ripencc-extended-latest"},
}};

bool knownRIR(std::string_view rir) {
  return std::any_of(kSources.begin(), kSources.end(), [&](const Source& s) { return s.RIR == rir; });
}

// At most 8 fields are looked at; the rest of a line is opaque.
size_t splitFields(std::string_view l, std::array<std::string_view, 8>& out) {
  size_t n = 0;
  while (n < out.size()) {
    auto bar = l.find('|');
    // An empty field still counts, so "a||b" gives three fields with the middle one empty. Entries
    // from the returned count on are left untouched, so line checks the count before it relies on
    // a field.
    out[n++] = l.substr(0, bar);
    if (bar == std::string_view::npos) return n;
    l.remove_prefix(bar + 1);
  }
  return n;
}

std::optional<uint64_t> positive(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole field: "256x", "0", an empty field and a value beyond 64 bits
  // give nothing. Ruling out zero keeps the end of an IPv4 range from falling below its start and
  // the IPv6 shift in line below 64.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

std::optional<std::string> country(std::string_view s) {
  if (s.size() != 2) return std::nullopt;
  std::string cc = UpperASCII(s);
  // ZZ has the form of a country code but is turned down, so its records add no range.
  if (cc[0] < 'A' || cc[0] > 'Z' || cc[1] < 'A' || cc[1] > 'Z' || cc == "ZZ") return std::nullopt;
  return cc;
}

uint64_t upper64(const IP& ip) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | ip.Octets[static_cast<size_t>(i)];
  return v;
}

}  // namespace

std::span<const Source> DefaultSources() { return kSources; }

void Parser::fail(Error e) {
  // The first error wins; the line buffer is dropped because nothing is added to it after a
  // failure.
  if (!err_) err_ = std::move(e);
  pending_.clear();
  pending_.shrink_to_fit();
}

bool Parser::Feed(std::string_view data) {
  while (!err_ && !data.empty()) {
    auto nl = data.find('\n');
    if (nl == std::string_view::npos) {
      if (pending_.size() + data.size() > kMaxLineBytes) {
        fail(Error::Plain("line longer than 1 MiB"));
        break;
      }
      pending_.append(data);
      break;
    }
    // A line that lies whole in this piece is parsed in place; only a line split over pieces is
    // copied through pending_.
    if (pending_.empty()) {
      if (nl > kMaxLineBytes) {
        fail(Error::Plain("line longer than 1 MiB"));
        break;
      }
      line(data.substr(0, nl));
    } else {
      if (pending_.size() + nl > kMaxLineBytes) {
        fail(Error::Plain("line longer than 1 MiB"));
        break;
      }
      pending_.append(data.substr(0, nl));
      line(pending_);
      pending_.clear();
    }
    data.remove_prefix(nl + 1);
  }
  return !err_;
}

void Parser::line(std::string_view l) {
  if (err_) return;
  l = TrimSpace(l);
  if (l.empty() || l.front() == '#') return;
  std::array<std::string_view, 8> f;
  const size_t n = splitFields(l, f);
  if (!header_) {
    std::string rir = n >= 2 ? LowerASCII(f[1]) : std::string();
    if (n < 3 || (f[0] != "2" && f[0] != "2.3") || !knownRIR(rir)) {
      fail(Error::Plain("not an RIR delegation list (delegated-*-extended)"));
      return;
    }
    header_ = true;
    rir_ = std::move(rir);
    return;
  }
  // Summary lines have six fields and drop out here, as do asn records and other states.
  if (n < 7 || (f[2] != "ipv4" && f[2] != "ipv6") || (f[6] != "allocated" && f[6] != "assigned")) return;
  auto cc = country(f[1]);
  auto ip = ParseIP(f[3]);
  auto value = positive(f[4]);
  if (!cc || !ip || !value) return;
  Range r;
  r.CC = std::move(*cc);
  if (f[2] == "ipv4" && ip->V4) {
    const uint64_t start = (uint64_t{ip->Octets[0]} << 24) | (uint64_t{ip->Octets[1]} << 16) |
                           (uint64_t{ip->Octets[2]} << 8) | ip->Octets[3];
    // A count past the end of the address space; compared without the sum,
    // which would wrap for huge counts.
    if (*value > (uint64_t{1} << 32) - start) return;
    r.Start = start;
    r.End = start + *value - 1;
  } else if (f[2] == "ipv6" && !ip->V4) {
    const uint64_t prefix = std::min<uint64_t>(*value, 64);
    r.V6 = true;
    r.Start = upper64(*ip);
    // For IPv6 the value is a prefix length: 2001:200:: with 32 sets the low 32 bits, ending at
    // 0x20010200ffffffff. From 64 on, the range is a single value of the upper half.
    r.End = prefix >= 64 ? r.Start : r.Start | ((uint64_t{1} << (64 - prefix)) - 1);
  } else {
    return;
  }
  ranges_.push_back(std::move(r));
}

Result<Parsed> Parser::Finish() {
  if (!err_ && !pending_.empty()) {
    std::string last = std::move(pending_);
    pending_.clear();
    line(last);
  }
  if (err_) return Fail(*err_);
  if (!header_) return Fail(Error::Plain("empty file"));
  if (ranges_.empty()) return Fail(Error::Plain(Format("{}: no allocated address ranges found", rir_)));
  // The ranges are moved out, so Finish can deliver them once.
  return Parsed{rir_, Merge(std::move(ranges_))};
}

Result<Parsed> Parse(const Reader& read) {
  Parser p;
  std::string buf(64 << 10, '\0');
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (!p.Feed(std::string_view(buf.data(), *n))) break;
  }
  return p.Finish();
}

Result<Parsed> Parse(std::string_view data) {
  Parser p;
  p.Feed(data);
  return p.Finish();
}

std::vector<Range> Merge(std::vector<Range> ranges) {
  // A total order: with ranges of one start in any order, ranges of one
  // country would join or not by chance, and merging again would change them.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return std::tie(a.V6, a.Start, a.CC, a.End) < std::tie(b.V6, b.Start, b.CC, b.End);  // IPv4 first
  });
  size_t out = 0;
  for (size_t i = 0; i < ranges.size(); i++) {
    if (out > 0) {
      Range& last = ranges[out - 1];
      const Range& r = ranges[i];
      // Ends are inclusive, so 10-19 and 20-29 are adjacent and join to 10-29. The UINT64_MAX test
      // keeps last.End + 1 from wrapping to 0.
      const bool touches = last.End >= r.Start || (last.End != UINT64_MAX && r.Start == last.End + 1);
      if (last.V6 == r.V6 && last.CC == r.CC && touches) {
        // r may lie inside last: 10-30 followed by 12-15 must stay 10-30.
        last.End = std::max(last.End, r.End);
        continue;
      }
    }
    // out never passes i, so kept ranges move down the same vector without overwriting unread
    // ones.
    if (out != i) ranges[out] = std::move(ranges[i]);
    out++;
  }
  ranges.resize(out);
  return ranges;
}

}  // namespace kr::geo
