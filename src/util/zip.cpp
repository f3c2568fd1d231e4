#include "util/zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <utility>

#include "util/dynlib.h"

namespace kr {

namespace {

// The part of libarchive the writer uses.
struct ArchiveLib {
  decltype(&::archive_write_new) write_new;
  decltype(&::archive_write_free) write_free;
  decltype(&::archive_write_set_format_zip) set_format_zip;
  decltype(&::archive_write_set_bytes_per_block) set_bytes_per_block;
  decltype(&::archive_write_set_format_option) set_format_option;
  decltype(&::archive_write_open) open;
  decltype(&::archive_write_header) header;
  decltype(&::archive_write_data) data;
  decltype(&::archive_write_close) close;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_write_zip_set_compression_deflate) compression_deflate;
  decltype(&::archive_write_zip_set_compression_store) compression_store;
  decltype(&::archive_entry_new) entry_new;
  decltype(&::archive_entry_free) entry_free;
  decltype(&::archive_entry_set_pathname_utf8) entry_set_pathname_utf8;
  decltype(&::archive_entry_set_filetype) entry_set_filetype;
  decltype(&::archive_entry_set_perm) entry_set_perm;
  decltype(&::archive_entry_set_size) entry_set_size;
  decltype(&::archive_entry_set_mtime) entry_set_mtime;
};

Result<ArchiveLib> loadArchive() {
  auto lib = DynLib::Open("libarchive.so.13");
  if (!lib) return Fail(lib.error());
  ArchiveLib a{};
  for (auto r : {lib->Symbol("archive_write_new", a.write_new), lib->Symbol("archive_write_free", a.write_free),
                 lib->Symbol("archive_write_set_format_zip", a.set_format_zip),
                 lib->Symbol("archive_write_set_bytes_per_block", a.set_bytes_per_block),
                 lib->Symbol("archive_write_set_format_option", a.set_format_option),
                 lib->Symbol("archive_write_open", a.open), lib->Symbol("archive_write_header", a.header),
                 lib->Symbol("archive_write_data", a.data), lib->Symbol("archive_write_close", a.close),
                 lib->Symbol("archive_error_string", a.error_string),
                 lib->Symbol("archive_write_zip_set_compression_deflate", a.compression_deflate),
                 lib->Symbol("archive_write_zip_set_compression_store", a.compression_store),
                 lib->Symbol("archive_entry_new", a.entry_new), lib->Symbol("archive_entry_free", a.entry_free),
                 lib->Symbol("archive_entry_set_pathname_utf8", a.entry_set_pathname_utf8),
                 lib->Symbol("archive_entry_set_filetype", a.entry_set_filetype),
                 lib->Symbol("archive_entry_set_perm", a.entry_set_perm),
                 lib->Symbol("archive_entry_set_size", a.entry_set_size),
                 lib->Symbol("archive_entry_set_mtime", a.entry_set_mtime)}) {
    if (!r) return Fail(r.error());
  }
  return a;
}

Result<const ArchiveLib*> archiveLib() {
  static const Result<ArchiveLib> lib = loadArchive();
  if (!lib) return Fail(lib.error());
  return &*lib;
}

}  // namespace

struct ZipWriter::Impl {
  explicit Impl(Sink o) : out(std::move(o)) {}

  // A sink that failed, and an archive given up, take no more bytes, but
  // libarchive is told they were written: on a failed write it leaves its
  // compressor and format state behind. The calls look at gone.
  static la_ssize_t write(struct archive*, void* self, const void* buf, size_t n) {
    auto* z = static_cast<Impl*>(self);
    if (!z->discard && !z->gone && !z->out(std::string_view(static_cast<const char*>(buf), n))) z->gone = true;
    return static_cast<la_ssize_t>(n);
  }
  Result<void> fail(std::string_view what) const {
    if (gone) return Fail(Error::Plain("zip: the client went away"));
    const char* msg = a != nullptr ? lib->error_string(a) : nullptr;
    return Fail(Error::Plain("zip: " + std::string(what) + ": " + (msg ? msg : "failed")));
  }

  Sink out;  // a copy: a lambda passed in need not outlive the call
  const ArchiveLib* lib = nullptr;
  struct archive* a = nullptr;
  bool gone = false, closed = false, discard = false;
};

ZipWriter::ZipWriter(Sink out) : d_(std::make_unique<Impl>(std::move(out))) {}

// Freeing an archive not closed writes its central directory, which must
// not reach the sink and make a broken archive look whole. (Marking the
// archive failed instead leaks its state.)
ZipWriter::~ZipWriter() {
  if (d_->a == nullptr) return;
  if (!d_->closed) d_->discard = true;
  d_->lib->write_free(d_->a);
}

Result<void> ZipWriter::Open() {
  auto lib = archiveLib();
  if (!lib) return Fail(lib.error().Wrap("zip"));
  d_->lib = *lib;
  d_->a = d_->lib->write_new();
  if (d_->a == nullptr) return Fail(Error::Plain("zip: out of memory"));
  if (d_->lib->set_format_zip(d_->a) != ARCHIVE_OK) return d_->fail("format");
  // Names are UTF-8 whatever the process's locale: this marks the ones that
  // are not plain ASCII as such (the library does so by itself only under a
  // UTF-8 locale, and the server runs in C).
  if (d_->lib->set_format_option(d_->a, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK) return d_->fail("format");
  d_->lib->set_bytes_per_block(d_->a, 0);
  if (d_->lib->open(d_->a, d_.get(), nullptr, &Impl::write, nullptr) != ARCHIVE_OK) return d_->fail("open");
  return Ok();
}

Result<void> ZipWriter::Begin(const std::string& name, int64_t size, time_t mtime, bool deflate) {
  if (d_->a == nullptr) return Fail(Error::Plain("zip: the archive is not open"));
  const ArchiveLib& l = *d_->lib;
  struct archive_entry* e = l.entry_new();
  if (e == nullptr) return Fail(Error::Plain("zip: out of memory"));
  l.entry_set_pathname_utf8(e, name.c_str());
  l.entry_set_filetype(e, AE_IFREG);
  l.entry_set_perm(e, 0644);
  l.entry_set_size(e, size);
  l.entry_set_mtime(e, mtime, 0);
  if (deflate) l.compression_deflate(d_->a);
  else l.compression_store(d_->a);
  const bool written = l.header(d_->a, e) >= ARCHIVE_WARN;
  l.entry_free(e);
  if (!written || d_->gone) return d_->fail(name);
  return Ok();
}

Result<void> ZipWriter::Data(const std::string& name, const char* p, size_t n) {
  if (d_->a == nullptr) return Fail(Error::Plain("zip: the archive is not open"));
  while (n > 0) {
    la_ssize_t done = d_->lib->data(d_->a, p, n);
    if (done <= 0 || d_->gone) return d_->fail(name);
    p += done;
    n -= static_cast<size_t>(done);
  }
  return Ok();
}

Result<void> ZipWriter::Close() {
  if (d_->a == nullptr) return Fail(Error::Plain("zip: the archive is not open"));
  d_->closed = true;
  if (d_->lib->close(d_->a) != ARCHIVE_OK || d_->gone) return d_->fail("finish");
  return Ok();
}

}  // namespace kr
