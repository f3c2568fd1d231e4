// ZIP archives read through their central directory, with random access to
// each entry. libarchive's reader does not hand out an entry's CRC-32, which
// the import compares against stored media, so the directory is parsed here
// and entries are inflated with zlib.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bundle/bundle.h"
#include "bundle/errors.h"
#include "bundle/internal/decode.h"
#include "util/strings.h"

namespace kr::bundle {

const Error ErrEntryTooLarge = Error::Plain("entry is larger than allowed");

namespace {

const Error ErrFormat = Error::Plain("zip: not a valid zip file");
const Error ErrChecksum = Error::Plain("zip: checksum error");

// Reads little-endian byte by byte, so the pointer needs no alignment. The uint8_t casts keep a
// char of 0x80 or above from sign-extending into the high bits.
uint16_t u16(const char* p) { return uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8); }
uint32_t u32(const char* p) { return uint32_t(u16(p)) | uint32_t(u16(p + 2)) << 16; }
uint64_t u64(const char* p) { return uint64_t(u32(p)) | uint64_t(u32(p + 4)) << 32; }

class MemSource final : public Source {
 public:
  explicit MemSource(std::string d) : d_(std::move(d)) {}
  int64_t Size() const override { return int64_t(d_.size()); }
  Result<void> ReadAt(int64_t off, char* buf, size_t n) override {
    // Compares n with the bytes that remain instead of adding off + n, which could overflow. With
    // 10 bytes and off 8, an n of 2 passes and 3 fails; off equal to the size passes for n = 0.
    if (off < 0 || uint64_t(off) > d_.size() || n > d_.size() - uint64_t(off)) return Fail(ErrFormat);
    std::memcpy(buf, d_.data() + off, n);
    return Ok();
  }

 private:
  std::string d_;
};

// Owns the descriptor and closes it on destruction. pread takes its own offset and leaves the file
// position alone, so several entry readers can share one source.
class FdSource final : public Source {
 public:
  FdSource(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~FdSource() override { ::close(fd_); }
  int64_t Size() const override { return size_; }
  Result<void> ReadAt(int64_t off, char* buf, size_t n) override {
    if (off < 0 || off > size_ || int64_t(n) > size_ - off) return Fail(ErrFormat);
    while (n > 0) {
      ssize_t got = ::pread(fd_, buf, n, off);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(Error::Plain(std::string("read: ") + std::strerror(errno)));
      // The file has become shorter than the size measured at opening. Without this exit n would
      // stop falling and the loop would not end.
      if (got == 0) return Fail(ErrFormat);
      buf += got;
      n -= size_t(got);
      off += got;
    }
    return Ok();
  }

 private:
  int fd_;
  int64_t size_;
};

// The content of one entry, inflated or copied, checked at its end.
class EntryReader final : public storage::Reader {
 public:
  // Copies the entry and shares the source, so a reader may outlive the Archive that made it.
  // left_ counts packed bytes not yet fetched, not bytes still to be delivered.
  EntryReader(std::shared_ptr<Source> src, const Entry& e, int64_t dataAt, uint64_t limit)
      : src_(std::move(src)), e_(e), at_(dataAt), left_(e.CompressedSize), limit_(limit) {
    if (e_.Method == 8) {
      // Negative window bits select raw deflate, the form ZIP uses, with no zlib header or
      // trailer. zlib therefore checks no checksum here, and Read keeps the CRC itself.
      inflating_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
      if (!inflating_) broken_ = true;
    }
  }
  ~EntryReader() override {
    if (inflating_) inflateEnd(&z_);
  }

  // For n above 0, a result of 0 means the end of a fully checked entry. Size and CRC are compared
  // in the call that reaches the end, so earlier chunks are already with the caller when a
  // mismatch shows; they must not be treated as final before the end is reached.
  Result<size_t> Read(char* buf, size_t n) override {
    if (broken_) return Fail(ErrFormat);
    if (n == 0) return size_t(0);
    if (done_) return size_t(0);
    size_t got = 0;
    if (e_.Method == 0) {
      size_t want = size_t(std::min<uint64_t>(n, left_));
      if (want > 0) {
        KR_TRY(src_->ReadAt(at_, buf, want));
        at_ += int64_t(want);
        left_ -= want;
        got = want;
      }
    } else {
      // inflate can take in input, such as a block header, without giving any output. Returning 0
      // then would look like the end, so the loop goes on until there is output or the stream
      // ends.
      while (got == 0) {
        if (z_.avail_in == 0 && left_ > 0) {
          size_t want = size_t(std::min<uint64_t>(in_.size(), left_));
          KR_TRY(src_->ReadAt(at_, in_.data(), want));
          at_ += int64_t(want);
          left_ -= want;
          z_.next_in = reinterpret_cast<Bytef*>(in_.data());
          z_.avail_in = uInt(want);
        }
        z_.next_out = reinterpret_cast<Bytef*>(buf);
        // avail_out is narrower than size_t. The cap keeps a very large n from being truncated,
        // and the caller just gets a shorter read.
        z_.avail_out = uInt(std::min<size_t>(n, 1 << 30));
        int rc = inflate(&z_, Z_NO_FLUSH);
        got = size_t(reinterpret_cast<char*>(z_.next_out) - buf);
        if (rc == Z_STREAM_END) {
          ended_ = true;
          break;
        }
        // Z_BUF_ERROR means that inflate could make no further progress; it is tolerated when this
        // call has produced bytes, since those can still be handed out.
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && got > 0)) return Fail(ErrFormat);
        if (got == 0 && z_.avail_in == 0 && left_ == 0) return Fail(ErrFormat);  // cut short
      }
    }
    out_ += got;
    // Tested on what really came out, in each call, so a stream that inflates past its declared
    // size is stopped within one read. With Size 10 and limit 100, an 11th byte gives ErrFormat;
    // the limit goes first so that passing both reports ErrEntryTooLarge.
    if (out_ > limit_) return Fail(ErrEntryTooLarge);
    if (out_ > e_.Size) return Fail(ErrFormat);
    // The CRC covers the unpacked bytes. crc32_z takes a size_t length, so a large stored read is
    // not cut to 32 bits.
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(buf), got);
    const bool atEnd = e_.Method == 0 ? left_ == 0 : ended_;
    if (atEnd) {
      done_ = true;
      if (out_ != e_.Size) return Fail(ErrFormat);
      if (crc_ != e_.CRC) return Fail(ErrChecksum);
    }
    // A 0 here would tell a caller such as ReadAll that the entry was complete.
    if (got == 0 && !done_) return Fail(ErrFormat);
    return got;
  }

 private:
  std::shared_ptr<Source> src_;
  Entry e_;
  int64_t at_;
  uint64_t left_;
  uint64_t limit_;
  uint64_t out_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
  z_stream z_{};
  std::string in_ = std::string(64 << 10, '\0');
  bool inflating_ = false, ended_ = false, done_ = false, broken_ = false;
};

// Sizes and offset from the Zip64 extra field where the directory says so.
Result<void> zip64Extra(std::string_view extra, Entry& e, bool needSize, bool needComp, bool needOff) {
  // Walks records of a 2-byte tag, a 2-byte length and the data. The Zip64 record holds just the
  // values whose 32-bit field is all ones, in the order size, packed size, offset, so the order of
  // the take calls matters. If only the offset is needed, the first 8 bytes are the offset.
  while (extra.size() >= 4) {
    uint16_t tag = u16(extra.data()), len = u16(extra.data() + 2);
    // A length that runs past the field ends the walk. That is an error only when a Zip64 value
    // was needed; otherwise the malformed field is ignored.
    if (len > extra.size() - 4) break;
    if (tag == 0x0001) {
      std::string_view f = extra.substr(4, len);
      auto take = [&](uint64_t& v) -> bool {
        if (f.size() < 8) return false;
        v = u64(f.data());
        f.remove_prefix(8);
        return true;
      };
      if (needSize && !take(e.Size)) return Fail(ErrFormat);
      if (needComp && !take(e.CompressedSize)) return Fail(ErrFormat);
      if (needOff && !take(e.Offset)) return Fail(ErrFormat);
      return Ok();
    }
    extra.remove_prefix(4 + size_t(len));
  }
  if (needSize || needComp || needOff) return Fail(ErrFormat);
  return Ok();
}

// The central directory a window at a time: held once, as entries, not
// also as its bytes.
class DirectoryReader {
 public:
  DirectoryReader(Source& src, uint64_t at, uint64_t size)
      : src_(src), next_(at), left_(size), buf_(size_t(std::min<uint64_t>(size, uint64_t(1) << 20)), '\0') {}
  // The next n bytes (a record: at most 46 + 3 * 65535), or a failure when
  // the directory ends first.
  Result<const char*> Need(size_t n) {
    // Does not consume anything: a second call starts at the same byte until Skip moves on. The
    // returned pointer holds until the next Need, which may shift or resize the buffer.
    if (end_ - pos_ >= n) return buf_.data() + pos_;
    // The subtraction cannot wrap, because the line above has returned when enough bytes are held.
    // With 30 held and n = 46, 16 more are needed, and a left_ of 10 fails.
    if (n - (end_ - pos_) > left_) return Fail(ErrFormat);
    // Moves the unread rest to the front; the two ranges may overlap, hence memmove.
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    if (buf_.size() < n) buf_.resize(n);
    // Fills the whole window rather than just n bytes, so that one read of the source serves many
    // small records.
    const size_t want = size_t(std::min<uint64_t>(buf_.size() - end_, left_));
    KR_TRY(src_.ReadAt(int64_t(next_), buf_.data() + end_, want));
    next_ += want, left_ -= want, end_ += want;
    return buf_.data();
  }
  // n must not exceed what the last Need granted; nothing is checked here, and end_ - pos_ would
  // wrap.
  void Skip(size_t n) { pos_ += n; }

 private:
  Source& src_;
  uint64_t next_, left_;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace

std::unique_ptr<Source> MemorySource(std::string data) { return std::make_unique<MemSource>(std::move(data)); }

Result<std::unique_ptr<Source>> FileSource(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Plain("open " + path + ": " + std::strerror(errno)));
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    ::close(fd);
    return Fail(Error::Plain("seek " + path + ": " + std::strerror(errno)));
  }
  // From here FdSource closes the descriptor; up to this point the failure path has to do it.
  return std::unique_ptr<Source>(std::make_unique<FdSource>(fd, int64_t(end)));
}

// Finds the end record in the tail, prefers the Zip64 figures where a locator precedes it, walks
// the directory once, then sorts an index by name and by offset to find duplicates and overlaps.
Result<Archive> Archive::Open(std::unique_ptr<Source> src, const ArchiveLimits& limits) {
  const int64_t size = src->Size();
  // 22 bytes is the end record without a comment, which is also the size of an empty archive; that
  // one opens with no entries.
  if (size < 22) return Fail(ErrFormat);
  // The end record sits in the last 64 KiB + 22 bytes (its comment).
  const int64_t tailLen = std::min<int64_t>(size, 65535 + 22);
  std::string tail(size_t(tailLen), '\0');
  KR_TRY(src->ReadAt(size - tailLen, tail.data(), tail.size()));
  int64_t eocd = -1;
  // Searches backwards from the last place where a whole record fits, so the signature nearest the
  // end of the file wins.
  for (int64_t i = tailLen - 22; i >= 0; --i) {
    if (u32(tail.data() + i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd < 0) return Fail(ErrFormat);
  const char* p = tail.data() + eocd;
  uint64_t count = u16(p + 10), cdSize = u32(p + 12), cdOff = u32(p + 16);
  const int64_t eocdAt = size - tailLen + eocd;
  // The Zip64 locator is 20 bytes long and sits directly before the end record. Without its
  // signature the smaller figures stand; with it, a bad Zip64 record fails the opening instead of
  // falling back to them.
  if (eocdAt >= 20) {
    char loc[20];
    if (auto r = src->ReadAt(eocdAt - 20, loc, 20); r && u32(loc) == 0x07064b50) {
      const uint64_t z64At = u64(loc + 8);
      char rec[56];
      if (z64At > uint64_t(size) - 56 || !src->ReadAt(int64_t(z64At), rec, 56) || u32(rec) != 0x06064b50)
        return Fail(ErrFormat);
      count = u64(rec + 32);
      cdSize = u64(rec + 40);
      cdOff = u64(rec + 48);
    }
  }
  // A directory record takes at least 46 bytes, so 460 bytes can list at most 10 entries. This
  // bounds the count before it drives the reserve and the loop, and it keeps the casts to int64_t
  // below within range.
  if (cdOff > uint64_t(size) || cdSize > uint64_t(size) - cdOff || count > cdSize / 46) return Fail(ErrFormat);

  Archive a;
  a.limits_ = limits;
  a.src_ = std::move(src);
  // Refused before the directory is read: what it holds is kept in memory.
  if (count > limits.MaxEntries || cdSize > limits.MaxDirectory) {
    a.refusal_ = internal::invalid(
        kDirectoryTooLarge,
        "the archive lists " + std::to_string(count) + " entries in " + std::to_string(cdSize) +
            " bytes: more than allowed (" + std::to_string(limits.MaxEntries) + " entries, " +
            std::to_string(limits.MaxDirectory) + " bytes)",
        {{"entries", ParamInt(int64_t(count))}, {"bytes", ParamInt(int64_t(cdSize))}});
    return a;
  }
  DirectoryReader cd(*a.src_, cdOff, cdSize);
  a.entries_.reserve(size_t(count));
  for (uint64_t i = 0; i < count; ++i) {
    auto fixed = cd.Need(46);
    if (!fixed) return Fail(fixed.error());
    if (u32(*fixed) != 0x02014b50) return Fail(ErrFormat);
    const size_t nameLen = u16(*fixed + 28), extraLen = u16(*fixed + 30), commentLen = u16(*fixed + 32);
    // This call may move the window, so the pointer from the first Need is stale afterwards. The
    // three lengths are therefore read before it, and the fields below go through h.
    auto whole = cd.Need(46 + nameLen + extraLen + commentLen);
    if (!whole) return Fail(whole.error());
    const char* h = *whole;
    Entry e;
    const uint16_t flags = u16(h + 8);
    e.Method = u16(h + 10);
    e.CRC = u32(h + 16);
    e.CompressedSize = u32(h + 20);
    e.Size = u32(h + 24);
    e.Offset = u32(h + 42);
    e.Name.assign(h + 46, nameLen);
    // All ones in a 32-bit field says that the real value is in the extra field. The three flags
    // are passed by value, so they are settled before zip64Extra overwrites the fields.
    if (auto r = zip64Extra(std::string_view(h + 46 + nameLen, extraLen), e, e.Size == 0xFFFFFFFF,
                            e.CompressedSize == 0xFFFFFFFF, e.Offset == 0xFFFFFFFF);
        !r) {
      return Fail(r.error());
    }
    cd.Skip(46 + nameLen + extraLen + commentLen);
    if (flags & 1) return Fail(Error::Plain("zip: encrypted entry " + e.Name));
    // Every entry's header and data lie before the directory.
    char lh[30];
    if (e.Offset > cdOff || cdOff - e.Offset < 30) return Fail(ErrFormat);
    if (auto r = a.src_->ReadAt(int64_t(e.Offset), lh, 30); !r || u32(lh) != 0x04034b50) return Fail(ErrFormat);
    // The name and extra lengths come from the local header, since its extra field may differ in
    // length from the directory's. Offset 100 with a name of 8 and an extra of 4 gives 100 + 30 +
    // 12 = 142.
    e.DataOffset = e.Offset + 30 + u16(lh + 26) + u16(lh + 28);
    // Keeps DataOffset + CompressedSize at or below cdOff, so the sum in the overlap check cannot
    // overflow.
    if (e.DataOffset > cdOff || e.CompressedSize > cdOff - e.DataOffset) return Fail(ErrFormat);
    a.entries_.push_back(std::move(e));
  }

  // Two records of one name would let readers disagree on the content, and
  // records that share bytes would unpack one stream many times over.
  const std::vector<Entry>& es = a.entries_;
  // Sorts indexes rather than entries, so entries_ stays in directory order. Ties go to the lower
  // index, which makes the reported pair predictable.
  std::vector<size_t> order(es.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return es[x].Name < es[y].Name || (es[x].Name == es[y].Name && x < y); });
  // Equal names are neighbours after the sort, so comparing each with the one before is enough.
  for (size_t k = 1; k < order.size() && !a.refusal_; ++k) {
    const Entry& e = es[order[k]];
    if (e.Name == es[order[k - 1]].Name)
      a.refusal_ = internal::invalid(kEntryDuplicate, "entry " + Quote(e.Name) + " appears more than once",
                                     {{"entry", ParamText(e.Name)}});
  }
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return es[x].Offset < es[y].Offset || (es[x].Offset == es[y].Offset && x < y); });
  size_t reach = 0;  // the entry whose bytes end last so far
  for (size_t k = 1; k < order.size() && !a.refusal_; ++k) {
    const Entry& prev = es[order[reach]];
    const Entry& e = es[order[k]];
    // An entry spans its local header through the end of its data. If one ends at 100, the next
    // may start at 100 but not at 99; even an empty entry takes up its header of 30 bytes or more.
    if (e.Offset < prev.DataOffset + prev.CompressedSize) {
      a.refusal_ = internal::invalid(kEntryOverlap,
                                     "entries " + Quote(prev.Name) + " and " + Quote(e.Name) + " share bytes of the archive",
                                     {{"entry", ParamText(prev.Name)}, {"other", ParamText(e.Name)}});
    } else {
      reach = k;
    }
  }
  if (a.refusal_) a.entries_.clear();
  return a;
}

// A linear scan, and nullptr for a refused archive, whose list is empty. The pointer leads into
// entries_, so it must not be used once the archive is gone.
const Entry* Archive::Find(std::string_view name) const {
  for (const Entry& e : entries_)
    if (e.Name == name) return &e;
  return nullptr;
}

// Checks the declared size here and leaves the real output to the reader. The entry comes from the
// caller, so its range is tested against the source again.
Result<std::unique_ptr<storage::Reader>> Archive::OpenEntry(const Entry& e, uint64_t limit) const {
  if (e.Size > limit) return Fail(ErrEntryTooLarge);
  if (e.Method != 0 && e.Method != 8) return Fail(Error::Plain("zip: unsupported compression algorithm"));
  const uint64_t dataAt = e.DataOffset;
  if (dataAt > uint64_t(src_->Size()) || e.CompressedSize > uint64_t(src_->Size()) - dataAt) return Fail(ErrFormat);
  // For stored entries Read counts packed bytes as output, so the two sizes have to agree.
  if (e.Method == 0 && e.CompressedSize != e.Size) return Fail(ErrFormat);
  return std::unique_ptr<storage::Reader>(std::make_unique<EntryReader>(src_, e, int64_t(dataAt), limit));
}

Result<std::string> Archive::ReadAll(const Entry& e, uint64_t limit) const {
  auto r = OpenEntry(e, limit);
  if (!r) return Fail(r.error());
  std::string out;
  // Size is merely declared, so at most 64 MiB is reserved on its word; a larger entry grows the
  // string as its bytes arrive.
  out.reserve(size_t(std::min<uint64_t>(e.Size, 64 << 20)));
  char buf[64 << 10];
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace kr::bundle
