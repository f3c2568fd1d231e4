// Reading a bundle: the size and manifest checks, JSON entries with numbers
// kept as text, table rows and the media keys of entry names.
#include <algorithm>
#include <charconv>

#include "bundle/bundle.h"
#include "bundle/errors.h"
#include "bundle/internal/decode.h"
#include "util/strings.h"

namespace kr::bundle {

namespace {

// Turns an opened archive into a checked manifest and a stream of table rows, refusing anything
// malformed with an error that carries the address of this tag. The manifest path weighs the sizes
// the archive declares before it unpacks anything, then reads the manifest and compares its format
// and schema with this server. The table path cuts one array element at a time out of a buffered
// entry, parses it alone and returns it as a sorted row. File rows and media entry names go
// through the same key check, so both obey one set of path rules.
const int kInvalidTag = 0;

// A small JSON entry of the archive (the manifest), at most `limit` unpacked.
Result<JSONLit> readJSON(const Archive& a, const Entry& e, uint64_t limit) {
  auto body = a.ReadAll(e, limit);
  if (!body) return Fail(body.error());
  return internal::parseJSON(*body);
}

// The whole text must be one integer: "12" gives 12, while "1e3" and "1.0" stop before their end
// and give nullopt, as does a number outside the int64 range.
std::optional<int64_t> intText(std::string_view t) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// A clean, local media key that is no staging name.
bool cleanKey(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.back() == '/' || key.ends_with(kStagingSuffix)) return false;
  // The explicit length 3 makes the NUL part of the searched set; a plain literal would end before
  // it.
  if (key.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (key.size() > internal::kMaxKey) return false;
  size_t start = 0;
  for (;;) {
    // Each pass takes the segment up to the next slash: "a/../b" passes "a" and is refused at
    // "..", and "a//b" is refused at its empty middle segment.
    size_t slash = key.find('/', start);
    std::string_view seg = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.size() > internal::kMaxKeyName) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Error pathInvalid(std::string_view path) {
  return internal::invalid(kPathInvalid, "illegal file path " + Quote(path), {{"path", ParamText(path)}});
}

// The storage keys a file row names (its own and its variants').
Result<void> checkFileRow(const internal::JRow& row) {
  if (const auto* p = internal::field(row, "path"); p && p->K == JSONLit::Kind::String && !cleanKey(p->Text))
    return Fail(pathInvalid(p->Text));
  const auto* v = internal::field(row, "variants");
  if (v == nullptr || v->K != JSONLit::Kind::String) return Ok();
  // Variants are a few records; a list of millions of tiny values would
  // weigh a hundred times its text once decoded.
  auto list = internal::parseJSON(v->Text, internal::kMaxRowValues);
  // Only the excess of values is a refusal here; other text that does not parse falls through to
  // the next test and names no keys.
  if (!list && IsTooManyJSONValues(list.error()))
    return Fail(internal::invalid(kTableInvalid, "tables/files.json: variants: " + list.error().Message(),
                                  {{"table", ParamText("files")}, {"error", ParamText(list.error().Message())}}));
  if (!list || list->K != JSONLit::Kind::Array) return Ok();
  for (const auto& item : list->Items) {
    if (item.K != JSONLit::Kind::Object) continue;
    for (const auto& [k, val] : item.Members)
      if (k == "path" && val.K == JSONLit::Kind::String && !cleanKey(val.Text)) return Fail(pathInvalid(val.Text));
  }
  return Ok();
}

}  // namespace

bool IsInvalidBundle(const Error& e) { return e.HasMark(&kInvalidTag); }

namespace internal {

Result<JSONLit> parseJSON(std::string_view text, size_t values) {
  JSONLitOptions opt;
  opt.MaxValues = values;
  opt.ReplaceInvalidUTF8 = true;
  // Receives the position where the value stopped. It is dropped here, which is why trailing text
  // goes unnoticed, whereas RowStream::Next looks at what follows.
  size_t end = 0;
  return ParseJSONLit(text, opt, &end);
}

Error invalid(const ErrorCode& row, std::string msg, Params params) {
  // The mark goes on first and the prefix around it, so IsInvalidBundle has to find the tag
  // through the wrapping.
  return Error::Mark(Error::Of(row, std::move(msg), std::move(params)), &kInvalidTag).Wrap("invalid bundle");
}

// Accepts a null pointer, so the result of field() can be passed on directly when the key may be
// missing.
std::optional<int64_t> asInt(const JSONLit* v) {
  if (v == nullptr || v->K != JSONLit::Kind::Number) return std::nullopt;
  return intText(v->Text);
}

const JSONLit* field(const JRow& row, std::string_view key) {
  // The binary search relies on the ascending, duplicate-free order that RowStream::Next produces.
  // The pointer returned refers into the row and lasts only as long as the row stays unchanged.
  auto it = std::lower_bound(row.begin(), row.end(), key, [](const auto& kv, std::string_view k) { return kv.first < k; });
  return it != row.end() && it->first == key ? &it->second : nullptr;
}

// One top-level element of the table's array at a time: its bytes are
// gathered (strings and nesting followed) and parsed alone.
struct RowStream::State {
  std::string table;
  std::unique_ptr<storage::Reader> in;
  std::string buf = std::string(256 << 10, '\0');
  // The unread bytes are buf[pos] up to buf[len]; equal values mean that peek must refill.
  size_t pos = 0, len = 0;
  uint64_t consumed = 0;  // bytes of the entry before buf[pos]
  // The first flag means that the entry has no more bytes, the second that there are no more rows.
  // A finished array sets only the second.
  bool eof = false, done = false;
  // Elements taken so far, hence also the index of the element to be read next.
  size_t index = 0;

  Error bad(const std::string& why) const {
    return invalid(kTableInvalid, "tables/" + table + ".json: " + why, {{"table", ParamText(table)}, {"error", ParamText(why)}});
  }
  // The next byte, or -1 at the end of the entry.
  Result<int> peek() {
    // Looks without consuming; the caller advances pos itself.
    if (pos == len) {
      if (eof) return -1;
      // Counts the spent buffer before len is cleared, so offset() does not jump at a refill:
      // after a full first buffer of 262144 bytes it goes from 0 + 262144 to 262144 + 0.
      consumed += len;
      pos = len = 0;
      auto n = in->Read(buf.data(), buf.size());
      if (!n) return Fail(bad(n.error().Message()));
      if (*n == 0) {
        eof = true;
        return -1;
      }
      len = *n;
    }
    // The cast keeps bytes above 0x7F positive, so that none is mistaken for the -1 of the end.
    return static_cast<unsigned char>(buf[pos]);
  }
  Result<int> skipSpace() {
    for (;;) {
      auto c = peek();
      if (!c) return c;
      if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') return c;
      ++pos;
    }
  }
  uint64_t offset() const { return consumed + pos; }
};

RowStream::RowStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it, and the header only declares that type.
RowStream::RowStream(RowStream&&) noexcept = default;
RowStream& RowStream::operator=(RowStream&&) noexcept = default;
RowStream::~RowStream() = default;

Result<RowStream> RowStream::Open(const Archive& a, std::string_view table) {
  auto s = std::make_unique<State>();
  s->table = std::string(table);
  const Entry* e = a.Find("tables/" + s->table + ".json");
  if (e == nullptr) {
    // Next tests this flag before anything else, so it never reaches for the reader that was not
    // opened.
    s->done = true;
    return RowStream(std::move(s));
  }
  auto r = a.OpenEntry(*e, kMaxEntry);
  if (!r) return Fail(s->bad(r.error().Message()));
  s->in = std::move(*r);
  auto c = s->skipSpace();
  if (!c) return Fail(c.error());
  if (*c == '[') {
    // Steps over the bracket: Next expects to start inside the array.
    ++s->pos;
    return RowStream(std::move(s));
  }
  // Not an array: `null` (no rows), or refused as the whole value would be.
  std::string head;
  while (head.size() < 4) {
    auto d = s->peek();
    if (!d) return Fail(d.error());
    if (*d < 0) break;
    head += char(*d);
    ++s->pos;
  }
  if (head == "null") {
    s->done = true;
    return RowStream(std::move(s));
  }
  auto v = parseJSON(head);
  // The head holds at most four bytes, so a valid value may fail to parse just because it was cut:
  // {"a":1} arrives as {"a". When the first byte could start a JSON value, the message is
  // therefore that the table is no array; the parser's own message is kept for an empty entry or a
  // first byte such as x.
  if (!v && (head.empty() || std::string_view("tfn\"{-0123456789").find(head[0]) == std::string_view::npos))
    return Fail(s->bad(v.error().Message()));
  return Fail(s->bad("the table is not an array of rows"));
}

// The counter is already one past the returned row: after the first row it is 1 and this gives 0.
// Before any row it gives 0 too.
size_t RowStream::Index() const { return s_->index == 0 ? 0 : s_->index - 1; }

Result<std::optional<JRow>> RowStream::Next() {
  State& s = *s_;
  if (s.done) return std::optional<JRow>();
  auto c = s.skipSpace();
  if (!c) return Fail(c.error());
  // A closing bracket counts as the end here only in an empty array. After a row it means a
  // trailing comma, as in [{},], and goes on to the parser as an empty element.
  if (*c == ']' && s.index == 0) {
    s.done = true;
    return std::optional<JRow>();
  }
  // The element's bytes up to the "," or "]" that ends it.
  const uint64_t at = s.offset();
  std::string text;
  // Counts the brackets open inside the element, not the table's own. In {"a":[1,2]},{ it rises to
  // 2, so the inner comma is passed over, and is back at 0 for the comma that ends the row. Kinds
  // of bracket are not matched here; that is left to the parser.
  int depth = 0;
  // These live outside the loop so that a string or an escape split between two buffers carries on
  // after the refill.
  bool inString = false, escaped = false, ended = false;
  for (;;) {
    if (s.pos == s.len) {
      auto p = s.peek();
      if (!p) return Fail(p.error());
      if (*p < 0) break;
    }
    // Whole runs inside a string go at once.
    const char* b = s.buf.data() + s.pos;
    const char* e = s.buf.data() + s.len;
    const char* q = b;
    for (; q < e; ++q) {
      const char ch = *q;
      if (inString) {
        if (escaped) escaped = false;
        else if (ch == '\\') escaped = true;
        else if (ch == '"') inString = false;
        continue;
      }
      if (ch == '"') inString = true;
      else if (ch == '{' || ch == '[') ++depth;
      else if ((ch == '}' || ch == ']') && depth > 0) --depth;
      else if (depth == 0 && (ch == ',' || ch == ']')) {
        // The delimiter stays unread at buf[pos]; it is looked at once the row has been parsed.
        ended = true;
        break;
      }
    }
    text.append(b, size_t(q - b));
    s.pos += size_t(q - b);
    // Checked after each run, so the text exceeds the bound by at most one buffer before it is
    // refused.
    if (text.size() > kMaxRow) return Fail(s.bad("row " + std::to_string(s.index) + " is larger than allowed"));
    if (ended) break;
  }
  JSONLitOptions opt;
  opt.Depth = 1;  // an element of the table's array
  opt.MaxValues = kMaxRowValues;
  opt.ReplaceInvalidUTF8 = true;
  // Makes the parser count positions from the start of the entry instead of from this element.
  opt.Offset = at;
  size_t end = 0;
  auto v = ParseJSONLit(text, opt, &end);
  if (!v) return Fail(s.bad(v.error().Message()));
  // Reached when the element itself is complete but the entry ends before a comma or bracket, as
  // in [{}.
  if (!ended) return Fail(s.bad("invalid JSON at offset " + std::to_string(s.offset()) + ": unexpected end of JSON input"));
  // Catches a second value without a comma between: in {} {} the first value ends at 2 and the
  // next brace is found behind it.
  if (text.find_first_not_of(" \t\n\r", end) != std::string::npos)
    return Fail(s.bad("invalid JSON at offset " + std::to_string(at) + ": after array element"));
  // The buffer has not been refilled since the delimiter was found, so this still reads that byte.
  if (s.buf[s.pos] == ']') s.done = true;
  ++s.pos;
  const size_t i = s.index++;
  if (v->K != JSONLit::Kind::Object && v->K != JSONLit::Kind::Null) return Fail(s.bad("row " + std::to_string(i) + " is not an object"));
  JRow row = std::move(v->Members);
  // The last of a repeated key counts, as when reading into a map.
  std::stable_sort(row.begin(), row.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  JRow dedup;
  dedup.reserve(row.size());
  for (auto& kv : row) {
    if (!dedup.empty() && dedup.back().first == kv.first) dedup.back() = std::move(kv);
    else dedup.push_back(std::move(kv));
  }
  // Runs on the finished row, since field() needs the sorted order and the check must see the
  // value that is kept.
  if (s.table == "files")
    KR_TRY(checkFileRow(dedup));
  return std::optional<JRow>(std::move(dedup));
}

Result<void> checkTables(const Archive& a) {
  for (std::string_view table : kTables) {
    auto rows = RowStream::Open(a, table);
    if (!rows) return Fail(rows.error());
    for (;;) {
      auto row = rows->Next();
      if (!row) return Fail(row.error());
      if (!*row) break;
    }
  }
  return Ok();
}

Result<std::optional<std::string>> mediaPath(std::string_view name) {
  // The prefix is 6 bytes long, so a name of exactly that size has no key. "media/2024/a.jpg"
  // gives "2024/a.jpg".
  if (!name.starts_with("media/") || name.size() == 6) return std::optional<std::string>();
  if (name.ends_with('/')) return std::optional<std::string>();
  std::string_view key = name.substr(6);
  if (!cleanKey(key)) return Fail(pathInvalid(name));
  return std::optional<std::string>(std::string(key));
}

}  // namespace internal

namespace {

// The declared sizes of all entries together: what unpacking may write is
// known from the directory, before the first byte is unpacked.
Result<void> checkUnpackedSize(const Archive& a) {
  const ArchiveLimits& lim = a.Limits();
  uint64_t total = 0;
  for (const Entry& e : a.Entries()) {
    // Capping each size at one above the limit still trips the test below, yet keeps the sum from
    // wrapping: the total is within the limit before each addition, so it stays below twice the
    // limit plus two.
    total += std::min<uint64_t>(e.Size, lim.MaxUnpacked + 1);
    if (total > lim.MaxUnpacked) {
      const int64_t gb = int64_t(lim.MaxUnpacked >> 30);
      return Fail(internal::invalid(kTooLarge, "bundle is larger than " + std::to_string(gb) + " GB unpacked",
                                    {{"max", ParamInt(gb)}}));
    }
  }
  return Ok();
}

// The whole archive's ratio, not each entry's: many small entries of zeros
// weigh little each and fill a disk together.
Result<void> checkRatio(const Archive& a) {
  const ArchiveLimits& lim = a.Limits();
  uint64_t total = 0;
  for (const Entry& e : a.Entries()) total += e.Size;  // at most MaxUnpacked, checked before
  // At least 1, because the next line divides by it.
  const uint64_t packed = uint64_t(std::max<int64_t>(a.Bytes(), 1));
  // Saturates instead of overflowing, so a very large ratio means no bound rather than a small
  // one.
  const uint64_t scaled = lim.MaxRatio > UINT64_MAX / packed ? UINT64_MAX : lim.MaxRatio * packed;
  // The floor lets small archives through whatever their ratio. With a ratio of 100, 1000 packed
  // bytes and a floor of 50000, the product 100000 decides; with 100 packed bytes, the floor does.
  const uint64_t allowed = std::max(lim.RatioFloor, scaled);
  if (total <= allowed) return Ok();
  return Fail(internal::invalid(kRatioTooHigh,
                                "bundle unpacks to " + std::to_string(total) + " bytes from " + std::to_string(packed) +
                                    ": more than " + std::to_string(lim.MaxRatio) + " times its size",
                                {{"size", ParamInt(int64_t(total))},
                                 {"packed", ParamInt(int64_t(packed))},
                                 {"ratio", ParamInt(int64_t(std::min<uint64_t>(lim.MaxRatio, INT64_MAX)))}}));
}

}  // namespace

Result<Manifest> ReadManifest(const Archive& a, int64_t localSchema) {
  // Refused before anything is unpacked, staged or backed up.
  if (a.Refusal()) return Fail(*a.Refusal());
  // Has to come before checkRatio, whose plain sum relies on the total being bounded.
  KR_TRY(checkUnpackedSize(a));
  for (const Entry& e : a.Entries()) {
    // The limits per entry apply just to names under which content is read; other entries still
    // count in the totals.
    const bool read = e.Name == "manifest.json" || e.Name.starts_with("tables/") || e.Name.starts_with("media/");
    const bool tooBig = read && e.Size > kMaxEntry;
    // The division rounds down, so an entry slightly above the ratio still passes, and a packed
    // size of 0 is taken as 1.
    const bool bomb = read && e.Size > kRatioFloor && e.Size / std::max<uint64_t>(e.CompressedSize, 1) > kMaxRatio;
    if (!tooBig && !bomb) continue;
    const std::string why = tooBig ? "more than " + std::to_string(kMaxEntry) + " bytes"
                                   : "more than " + std::to_string(kMaxRatio) + " times its packed size";
    return Fail(internal::invalid(kEntryTooLarge,
                                  "entry " + Quote(e.Name) + " unpacks to " + std::to_string(e.Size) + " bytes from " +
                                      std::to_string(e.CompressedSize) + ": " + why,
                                  {{"entry", ParamText(e.Name)},
                                   {"size", ParamInt(int64_t(std::min<uint64_t>(e.Size, INT64_MAX)))},
                                   {"packed", ParamInt(int64_t(std::min<uint64_t>(e.CompressedSize, INT64_MAX)))}}));
  }
  KR_TRY(checkRatio(a));
  const Entry* me = a.Find("manifest.json");
  if (me == nullptr)
    return Fail(internal::invalid(kManifestMissing, "manifest.json missing \u2013 is this an KorvaneCMS bundle?"));
  auto bad = [](const std::string& why) {
    return internal::invalid(kManifestInvalid, "manifest.json: " + why, {{"error", ParamText(why)}});
  };
  auto v = readJSON(a, *me, kMaxManifest);
  if (!v) return Fail(bad(v.error().Message()));
  if (v->K != JSONLit::Kind::Object) return Fail(bad("the manifest is not an object"));
  Manifest m;
  for (const auto& [k, val] : v->Members) {
    using K = JSONLit::Kind;
    // A null leaves the field at its default, as if the key were missing.
    if (val.K == K::Null) continue;
    auto wantInt = [&, &k = k, &val = val](int64_t& dst) -> Result<void> {
      auto n = internal::asInt(&val);
      if (!n) return Fail(Error::Plain(k + ": not an integer"));
      dst = *n;
      return Ok();
    };
    // Stays a success for a key that no branch knows, so unknown keys are ignored.
    Result<void> ok;
    if (k == "format" || k == "commit") {
      if (val.K != K::String) ok = Fail(Error::Plain(k + ": not a string"));
      else (k == "format" ? m.Format : m.Commit) = val.Text;
    } else if (k == "version") {
      ok = wantInt(m.Version);
    } else if (k == "schema") {
      ok = wantInt(m.Schema);
    } else if (k == "created_at") {
      ok = wantInt(m.CreatedAt);
    } else if (k == "media_files") {
      ok = wantInt(m.MediaFiles);
    } else if (k == "media_bytes") {
      ok = wantInt(m.MediaBytes);
    } else if (k == "no_media") {
      if (val.K != K::Bool) ok = Fail(Error::Plain("no_media: not a boolean"));
      else m.NoMedia = val.B;
    } else if (k == "counts") {
      if (val.K != K::Object) {
        ok = Fail(Error::Plain("counts: not an object"));
      } else {
        for (const auto& [table, n] : val.Members) {
          auto c = internal::asInt(&n);
          // A null count is accepted and stored as 0 below; any other value that is no integer is
          // refused.
          if (!c && n.K != K::Null) {
            ok = Fail(Error::Plain("counts." + table + ": not an integer"));
            // Leaves only the loop over the counts; the error is returned by the common check
            // after the branches.
            break;
          }
          m.Counts[table] = c.value_or(0);
        }
      }
    }
    if (!ok) return Fail(bad(ok.error().Message()));
  }
  // The format is settled first, since the version and schema numbers are compared on the
  // assumption that it is ours.
  if (m.Format != kFormat)
    return Fail(internal::invalid(kFormatUnknown, "unknown format " + Quote(m.Format), {{"format", ParamText(m.Format)}}));
  if (m.Version > kFormatVersion)
    return Fail(internal::invalid(kFormatNewer,
                                  "bundle format " + std::to_string(m.Version) + " is newer than this server (" +
                                      std::to_string(kFormatVersion) + ") \u2013 please update KorvaneCMS",
                                  {{"bundle", ParamInt(m.Version)}, {"server", ParamInt(kFormatVersion)}}));
  // An equal or older schema passes; only a newer one is refused.
  if (m.Schema > localSchema)
    return Fail(internal::invalid(kSchemaNewer,
                                  "bundle comes from a newer KorvaneCMS version (schema " + std::to_string(m.Schema) +
                                      ", this server: " + std::to_string(localSchema) + ") \u2013 please update the server",
                                  {{"bundle", ParamInt(m.Schema)}, {"server", ParamInt(localSchema)}}));
  return m;
}

}  // namespace kr::bundle
