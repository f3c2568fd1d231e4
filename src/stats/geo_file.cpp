/*
 * Turns the chunks of one country data file, plain or gzip, into parsed ranges without holding the
 * whole file. Feed collects two bytes to tell the kind; feedKnown then hands plain data straight
 * to parse and unpacks gzip in steps of 64 KiB, and parse applies the size limit before the parser
 * sees anything. Call Feed until it returns false or the input ends, then Finish once.
 */
#include <zlib.h>

#include <algorithm>

#include "stats/internal/geo_file.h"

namespace kr::stats {

struct GeoFile::Inflater {
  z_stream s{};
  bool ended = false;  // the last member reached its end
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  Inflater() { inflateInit2(&s, 16 + MAX_WBITS); }
  ~Inflater() { inflateEnd(&s); }
};

GeoFile::GeoFile() = default;
GeoFile::~GeoFile() = default;

bool GeoFile::parse(std::string_view data) {
  if (full_) return false;
  const int64_t room = kMaxGeoFile - passed_;
  if (static_cast<int64_t>(data.size()) >= room) {
    data = data.substr(0, static_cast<size_t>(room));
    full_ = true;
  }
  passed_ += static_cast<int64_t>(data.size());
  if (!parser_.Feed(data)) return false;
  return !full_;
}

bool GeoFile::Feed(std::string_view data) {
  if (err_ || full_) return false;
  if (kind_ == Kind::Unknown) {
    // The two bytes may arrive apart: after a chunk of one byte head_ keeps it, and the next call
    // takes just one more.
    const size_t take = std::min(data.size(), 2 - head_.size());
    head_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (head_.size() < 2) return true;
    const bool gz = static_cast<unsigned char>(head_[0]) == 0x1f && static_cast<unsigned char>(head_[1]) == 0x8b;
    kind_ = gz ? Kind::Gzip : Kind::Plain;
    if (gz) z_ = std::make_unique<Inflater>();
    const std::string head = std::move(head_);
    head_.clear();
    if (!feedKnown(head)) return false;
  }
  return feedKnown(data);
}

bool GeoFile::feedKnown(std::string_view data) {
  if (kind_ == Kind::Plain) return parse(data);
  char out[64 << 10];
  z_stream& s = z_->s;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  while (s.avail_in > 0) {
    if (z_->ended) {
      // Another member follows (concatenated gzip files read as one).
      inflateReset(&s);
      z_->ended = false;
    }
    s.next_out = reinterpret_cast<Bytef*>(out);
    s.avail_out = sizeof out;
    const int rc = inflate(&s, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      err_ = Error::Plain(std::string("gzip: ") + (s.msg ? s.msg : "invalid data"));
      return false;
    }
    const size_t got = sizeof out - s.avail_out;
    if (got > 0 && !parse(std::string_view(out, got))) return false;
    if (rc == Z_STREAM_END) z_->ended = true;
    // Neither input nor output can advance, so another round would repeat the same call.
    if (rc == Z_BUF_ERROR && got == 0) break;
  }
  return true;
}

Result<geo::Parsed> GeoFile::Finish() {
  if (err_) return Fail(*err_);
  // A file of a single byte never showed its kind and is parsed as plain.
  if (kind_ == Kind::Unknown && !head_.empty()) {
    kind_ = Kind::Plain;
    std::string head = std::move(head_);
    parse(head);
  }
  // Reaching the size limit stops in the middle of a member, so a missing end is accepted in that
  // case.
  if (kind_ == Kind::Gzip && !z_->ended && !full_) return Fail(Error::Plain("gzip: unexpected end of data"));
  return parser_.Finish();
}

Result<geo::Parsed> ParseGeoFile(std::string_view data) {
  GeoFile f;
  f.Feed(data);
  return f.Finish();
}

}  // namespace kr::stats
