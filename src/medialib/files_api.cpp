// The file routes of the media library: list, detail, upload, metadata,
// replacement, deletion; the signed-URL handler; fileJSON.
#include "medialib/files_api.h"
#include "medialib/errors.h"

#include <charconv>
#include <vector>

#include "access/media_sign.h"
#include "api/apply.h"
#include "api/errors.h"
#include "api/reply_helpers.h"
#include "api/trash.h"
#include "http/http.h"
#include "http/multipart.h"
#include "media/media.h"
#include "medialib/cleanup.h"
#include "medialib/files_usage.h"
#include "render/renderer.h"
#include "store/db.h"
#include "store/files.h"
#include "util/fields.h"
#include "util/log.h"
#include "util/strings.h"

namespace kr::medialib {

namespace {

// The budget is 65 MiB against a file bound of 64 MiB, which leaves room for the form's framing
// and fields. Raising the file bound alone stops the build here instead of letting a request hold
// more than the listener charged for.
static_assert(kMaxHeldUploadBytes > media::kMaxFileBytes);
// Bounds the whole form, which may carry several files; the size of a single file is left to the
// media service. The operand is widened before the shift so the arithmetic is 64-bit.
constexpr int64_t kUploadBodyLimit = int64_t{256} << 20;
constexpr int64_t kReplaceBodyLimit = int64_t{128} << 20;

// The part being read, as the media service's byte source. It remembers
// whether a failure came from the request body rather than from storage.
class PartReader : public storage::Reader {
 public:
  // Keeps a reference and reads whatever part `mr` currently stands on, so it must be dropped
  // before the next call to Next().
  explicit PartReader(http::MultipartReader& mr) : mr_(mr) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = mr_.Read(buf, n);
    // The error is kept as well as returned, because after SaveFile fails the caller could not
    // otherwise tell a broken request body from a storage failure.
    if (!r) bodyErr_ = r.error();
    return r;
  }
  const std::optional<Error>& bodyError() const { return bodyErr_; }

 private:
  http::MultipartReader& mr_;
  std::optional<Error> bodyErr_;
};

Error bodyTooLarge(int64_t limit) {
  // Shifting back by 20 gives whole megabytes, 256 << 20 becoming 256; a limit that is not a
  // multiple of 1 MiB would be reported rounded down.
  const int64_t mb = limit >> 20;
  return Error::Of(kBodyTooLarge, "request body too large (max " + std::to_string(mb) + " MB)",
                   {{"max", ParamInt(mb)}});
}

// A body that failed to arrive whole: over its limit, malformed, or cut off.
Error badBody(const Error& e, int64_t limit) {
  // The two specific causes are tested first, since everything that falls through is reported as
  // malformed, a connection cut off midway included.
  if (e.Is(http::ErrBodyTooLarge)) return bodyTooLarge(limit);
  if (e.Is(http::ErrMultipartTooManyParts)) return e;
  return Error::Of(kMalformed);
}

Error noFile() { return Error::Of(kNoFile, "no file uploaded (field name: file)"); }

// A failure of the media service: coded errors (too large) are the
// client's, answered by their rows; anything else is storage.
Error uploadError(const Error& e) {
  if (e.As()) return e;
  // The full cause goes to the log here because the answer below says no more than "storage
  // error".
  log::Printf("upload: {}", e);
  return Error::Kinded(Error::Of(kUploadFailed, "upload failed: storage error", {{"error", ParamText("storage error")}}),
                       Kind::Internal);
}

// The alt text a form part may carry; the form is read as it streams, so
// each text part has a bound.
constexpr size_t kMaxUploadAltBytes = 64 << 10;

Error altTooLong() { return Error::Of(kAltTooLong, {{"max", ParamInt(int64_t{kMaxUploadAltBytes})}}); }

// A folder id that names no folder fails the row's reference check.
bool isFolderRefFailure(const Error& e) { return e.Is(store::ErrConstraint) && !store::IsUniqueViolation(e); }

// A unique violation is also a constraint failure but says nothing about the folder, so it passes
// through unchanged like other store errors.
Error fileStoreError(const Error& e) { return isFolderRefFailure(e) ? ErrFolderInvalid : e; }

// Case and surrounding space do not matter: " On " is true. Text outside the four words, the empty
// text included, is false.
bool truthy(std::string_view v) {
  std::string s = LowerASCII(TrimSpace(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

// For changes announced outside an apply transaction; inside one, `a.content` records them
// instead.
api::Change fileChange(std::string action, int64_t id) {
  api::Change c;
  c.Kind = "file";
  c.Action = std::move(action);
  c.ID = id;
  return c;
}

}  // namespace

const FieldTable<FileJSON>& FileJSON::Fields() {
  static const FieldTable<FileJSON> t{
      {&FileJSON::File},
      {"url", &FileJSON::URL},
      {"srcset", &FileJSON::Srcset},
      {"webp_srcset", &FileJSON::WebPSrcset},
      {"tag", &FileJSON::Tag, kOmitEmpty},
  };
  return t;
}

FileJSON toFileJSON(const store::File& f) {
  const media::URLFor urlFor = [](std::string_view key) { return media::Media::URL(key); };
  FileJSON j;
  j.File = f;
  j.URL = media::Media::URL(f.Path);
  j.Srcset = media::Media::SrcsetURL(f, urlFor);
  j.WebPSrcset = media::Media::WebPSrcsetURL(f, urlFor);
  // Other types, a PDF for example, keep an empty Tag, which the field table then leaves out of
  // the JSON.
  if (f.Mime.starts_with("image/")) j.Tag = render::ImageTag(f, "100vw", "", urlFor);
  return j;
}

// `move` exists because an absent folder_id already means the top level. {"folder_id": 5} alone
// moves nothing, {"move": true} alone moves the file to the top level, and both together move it
// to folder 5.
const FieldTable<FileUpdate>& FileUpdate::Fields() {
  static const FieldTable<FileUpdate> t{
      {"name", &FileUpdate::Name},
      {"alt", &FileUpdate::Alt},
      {"folder_id", &FileUpdate::FolderID},
      {"move", &FileUpdate::Move},
      {"private", &FileUpdate::Private},
  };
  return t;
}

std::optional<std::optional<int64_t>> parseOptID(std::string_view s) {
  // The outer optional is set and the inner one empty: a valid answer meaning top level, unlike
  // the std::nullopt below, which means unreadable.
  if (s.empty() || s == "root" || s == "null") return std::optional<int64_t>{};
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text, so "12a" fails although 12 was parsed; `ec` covers text
  // without digits and values beyond 64 bits. Leading space and "+" are refused too, so callers
  // trim first where space may occur.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return std::optional<int64_t>{v};
}

// Loads the row, overlays the fields the request set and writes name, alt and folder back
// together, so fields left out keep their values. A missing file fails at the load, before
// anything is written.
Result<store::File> applyUpdateFile(api::ApplyCtx& a, int64_t id, const FileUpdate& u) {
  auto f = store::GetFile(a.St, id);
  if (!f) return Fail(f.error());
  if (u.Name) {
    std::string_view name = TrimSpace(*u.Name);
    if (!name.empty()) f->Name = std::string(name);
  }
  // Unlike the name, an empty alt text is taken as given and clears the old one.
  if (u.Alt) f->Alt = *u.Alt;
  if (u.Move) f->FolderID = u.FolderID;
  if (auto r = store::UpdateFileMeta(a.St, id, f->Name, f->Alt, f->FolderID); !r) {
    if (isFolderRefFailure(r.error())) return Fail(ErrFolderInvalid);
    return Fail(r.error());
  }
  // Compared with the stored flag first, so that repeating the current value neither writes nor
  // causes a reload of the private set.
  if (u.Private && *u.Private != f->Private) {
    if (auto r = store::SetFilePrivate(a.St, id, *u.Private); !r) return Fail(r.error());
    f->Private = *u.Private;
    // Only marks the effect; it runs after the commit, when the new flag can be read by others.
    a.Fx.ReloadPrivate = true;
  }
  a.content("file", "updated", id);
  return f;
}

// The record is loaded first because its private flag is still needed once the row is gone. The
// trash step gets just the id, so it has to run before DeleteFile removes the row; the caller's
// transaction holds both steps together.
Result<void> applyDeleteFile(api::ApplyCtx& a, int64_t id) {
  auto f = store::GetFile(a.St, id);
  if (!f) return Fail(f.error());
  if (auto e = api::toTrash(a.St, a.Author, "file", id); !e) return Fail(e.error());
  if (auto r = store::DeleteFile(a.St, id); !r) return Fail(r.error());
  if (f->Private) a.Fx.ReloadPrivate = true;
  a.content("file", "deleted", id);
  return Ok();
}

// The callback holds a reference to the private set, not a copy, so what `c.Private` names must
// outlive the returned object.
std::unique_ptr<FilesAPI> FilesAPI::New(api::FamilyContext& c) {
  return std::make_unique<FilesAPI>(
      Deps{c.Store, c.Apply, c.Media, c.Signer, [&priv = c.Private](std::string_view key) { priv.DonePending(key); }});
}

std::span<const api::Route<FilesAPI>> FilesAPI::Routes() {
  using R = api::Route<FilesAPI>;
  // Static, so the returned span stays valid. Access does not follow the HTTP method: the usage
  // lookup and the signed URL are POSTs that need Read, while the cleanup list is a GET that needs
  // Write.
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/folders", api::Access::Read, "listFolders", &FilesAPI::listFolders),
      R::guarded("POST", "/api/v1/folders", api::Access::Write, "createFolder", &FilesAPI::createFolder),
      R::guarded("PUT", "/api/v1/folders/{id}", api::Access::Write, "renameFolder", &FilesAPI::renameFolder),
      R::guarded("DELETE", "/api/v1/folders/{id}", api::Access::Write, "deleteFolder", &FilesAPI::deleteFolder),
      R::guarded("GET", "/api/v1/files", api::Access::Read, "listFiles", &FilesAPI::listFiles),
      R::guarded("POST", "/api/v1/files", api::Access::Write, "uploadFiles", &FilesAPI::uploadFiles),
      R::guarded("POST", "/api/v1/files/usage", api::Access::Read, "postFilesUsage", &FilesAPI::postFilesUsage),
      R::guarded("GET", "/api/v1/files/{id}", api::Access::Read, "getFile", &FilesAPI::getFile),
      R::guarded("PUT", "/api/v1/files/{id}", api::Access::Write, "updateFile", &FilesAPI::updateFile),
      R::guarded("DELETE", "/api/v1/files/{id}", api::Access::Write, "deleteFile", &FilesAPI::deleteFile),
      R::guarded("POST", "/api/v1/files/{id}/replace", api::Access::Write, "replaceFile", &FilesAPI::replaceFile),
      R::guarded("POST", "/api/v1/files/{id}/signed-url", api::Access::Read, "createSignedURL",
                 &FilesAPI::createSignedURL),
      R::guarded("GET", "/api/v1/cleanup", api::Access::Write, "getCleanup", &FilesAPI::getCleanup),
      R::guarded("POST", "/api/v1/cleanup", api::Access::Write, "runCleanup", &FilesAPI::runCleanup),
  };
  return table;
}

// `media_` may be null on a server without the media service, and `donePrivate_` may be empty; the
// handlers test them before an upload or replacement starts and before the callback is called.
FilesAPI::FilesAPI(Deps d)
    : store_(d.Store),
      apply_(d.Apply),
      media_(std::move(d.Media)),
      donePrivate_(std::move(d.DonePrivate)),
      signer_(&d.Signer) {}
FilesAPI::~FilesAPI() = default;

Result<http::Reply> FilesAPI::createSignedURL(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  access::SignedURLRequest body;
  // The body is optional: with a length of 0 the request keeps its defaults instead of failing to
  // decode.
  if (r.ContentLength() != 0)
    if (auto d = api::decodeBody(r, body); !d) return Fail(d.error());
  return access::CreateSignedURL(store_, *signer_, *id, body);
}

Result<http::Reply> FilesAPI::listFiles(http::Request& r) {
  auto folder = parseOptID(r.Query("folder"));
  if (!folder) return Fail(ErrFolderInvalid);
  auto files = store::ListFiles(store_, *folder, r.Query("all") == "1", r.Query("q"));
  if (!files) return Fail(files.error());
  const std::string type = r.Query("type");
  std::vector<FileJSON> out;
  for (const auto& f : *files) {
    // The added "/" makes the filter match a whole top-level type: "image" finds image/png, "ima"
    // finds nothing, and neither does "image/png", which would have to be followed by another
    // slash.
    if (!type.empty() && !f.Mime.starts_with(type + "/")) continue;
    out.push_back(toFileJSON(f));
  }
  return http::Reply::Value(200, out);
}

Result<http::Reply> FilesAPI::getFile(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto f = store::GetFile(store_, *id);
  if (!f) return Fail(f.error());
  return http::Reply::Value(200, toFileJSON(*f));
}

// Parts in order: `private`, `folder_id` and `alt` set the flag, the folder
// and the alternative text of the file parts after them. A request that fails part-way stores nothing:
// the files it had stored are taken out again.
Result<http::Reply> FilesAPI::uploadFiles(http::Request& r) {
  if (!media_) return Fail(Error::Of(kNoMedia));
  // Refuses a declared length early, before any part is read; LimitBody below catches bodies whose
  // length was not declared or turns out larger.
  if (r.ContentLength() > kUploadBodyLimit) return Fail(bodyTooLarge(kUploadBodyLimit));
  auto boundary = http::FormBoundary(r.Header().Get("Content-Type"));
  if (!boundary) return Fail(Error::Of(kMultipartExpected));
  r.LimitBody(kUploadBodyLimit);
  http::MultipartReader mr(r.Body(), *boundary);

  std::optional<int64_t> folder;
  bool priv = false;
  std::string alt;
  std::vector<store::File> created;

  // Every failure inside the loop must leave through this, or files stored by earlier parts would
  // remain. The returns above it need no undo because nothing is stored yet.
  auto failed = [&](Error e) -> Result<http::Reply> {
    undoUpload(r, created);
    return Fail(std::move(e));
  };
  for (;;) {
    auto next = mr.Next();
    if (!next) return failed(badBody(next.error(), kUploadBodyLimit));
    // A successful but empty result marks the end of the form, as opposed to an error.
    if (!*next) break;
    const http::FormPart& part = **next;
    if (part.Name == "private" || part.Name == "folder_id") {
      // The bounds are ample for real values: the longest 64-bit integer, sign included, takes 20
      // characters.
      auto v = mr.ReadUpTo(part.Name == "private" ? 16 : 32);
      if (!v) return failed(badBody(v.error(), kUploadBodyLimit));
      if (part.Name == "private") {
        priv = truthy(*v);
      } else if (auto id = parseOptID(TrimSpace(*v))) {
        // `*id` may itself be empty, so a later "root" sends the following files back to the top
        // level.
        folder = *id;
      }
      continue;
    }
    if (part.Name == "alt") {
      // As the metadata change takes it: unchanged, not trimmed.
      auto v = mr.ReadUpTo(kMaxUploadAltBytes + 1);
      if (!v) return failed(badBody(v.error(), kUploadBodyLimit));
      // One byte more than the limit was requested, so a text of exactly 65536 bytes passes and a
      // longer one shows up as 65537 instead of being cut silently.
      if (v->size() > kMaxUploadAltBytes) return failed(altTooLong());
      alt = std::move(*v);
      continue;
    }
    // Browsers send a file field with an empty name when nothing was chosen; such parts are
    // skipped, as are unknown fields.
    if (part.Name != "file" || part.FileName.empty()) continue;

    PartReader in(mr);
    auto f = media_->SaveFile(r.Ctx(), part.FileName, in, priv);
    if (!f) {
      // The body is asked first: when it broke, SaveFile's error is merely a consequence, and the
      // client should get the 4xx rather than a storage failure.
      if (in.bodyError()) return failed(badBody(*in.bodyError(), kUploadBodyLimit));
      return failed(uploadError(f.error()));
    }
    f->FolderID = folder;
    f->Private = priv;
    f->Alt = alt;
    // This file is not in `created` yet, so undoUpload would miss it; its objects and its pending
    // private key are cleared here before the earlier files are taken back.
    if (auto c = store::CreateFile(store_, *f); !c) {
      media_->Remove(r.Ctx(), *f);
      if (priv && donePrivate_) donePrivate_(f->Path);
      return failed(fileStoreError(c.error()));
    }
    // Added once the row exists, so undoUpload deals with files that have both a row and objects.
    created.push_back(*f);
    // The path went into the private set when its bytes were stored; the
    // set is not read again (that made each private part cost as much as
    // all the private files).
    if (priv && donePrivate_) donePrivate_(f->Path);
  }
  if (created.empty()) return Fail(noFile());
  std::vector<api::Change> changes;
  std::vector<FileJSON> out;
  for (const auto& f : created) {
    changes.push_back(fileChange("created", f.ID));
    out.push_back(toFileJSON(f));
  }
  // Announced once, after the last part, so a request that fails midway does not report files it
  // then takes back.
  apply_.notifyContent(r.Ctx(), std::move(changes));
  return http::Reply::Value(201, out);
}

// Reached from uploadFiles after its null check, so `media_` is set here.
void FilesAPI::undoUpload(const http::Request& r, const std::vector<store::File>& created) {
  std::vector<api::Change> kept;
  bool anyPrivate = false;
  for (const auto& f : created) {
    // The row goes first. If it cannot be deleted, the objects are left in place so that the
    // surviving row still has its bytes, and the file is announced as created.
    if (auto d = store::DeleteFile(store_, f.ID); !d) {
      log::Printf("upload: cannot take back file {}: {}", f.ID, d.error());
      kept.push_back(fileChange("created", f.ID));
      continue;
    }
    media_->Remove(r.Ctx(), f);
    anyPrivate = anyPrivate || f.Private;
  }
  // One reload after the loop covers all the private files removed.
  if (anyPrivate) apply_.reloadPrivate();
  apply_.notifyContent(r.Ctx(), std::move(kept));
}

Result<http::Reply> FilesAPI::updateFile(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  FileUpdate u;
  if (auto d = api::decodeBody(r, u); !d) return Fail(d.error());
  // Filled inside the transaction but answered after inTx succeeds, so the client never receives
  // values that were not committed.
  store::File out;
  auto res = apply_.inTx(r, {}, [&](api::ApplyCtx& a) -> Result<void> {
    auto f = applyUpdateFile(a, *id, u);
    if (!f) return Fail(f.error());
    out = std::move(*f);
    return Ok();
  });
  if (!res) return Fail(res.error());
  return http::Reply::Value(200, toFileJSON(out));
}

Result<http::Reply> FilesAPI::deleteFile(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  if (r.Query("if_unused") == "1") {
    // The scan reads all content texts, which is why it runs on request only, and it runs before
    // the transaction because it uses the store's plain connection.
    auto usage = fileUsage(store_, r.Ctx(), {*id});
    if (!usage) return Fail(ScanError(usage.error()));
    // An id without an entry is not refused here; applyDeleteFile loads the file and reports a
    // missing one.
    if (auto it = usage->find(*id); it != usage->end() && it->second.Used) {
      // Written by hand because the answer carries `refs` and `more` beside the usual `error` and
      // `code`; the 409 still comes from the kFileInUse row.
      JSONWriter jw;
      jw.BeginObject().Key("error").String(kFileInUse.Message).Key("code").String(kFileInUse.Code);
      jw.Key("refs");
      fields::encodeValue(jw, it->second.Refs);
      jw.Key("more").Int(it->second.More).EndObject();
      return Fail(Error::WithBody(Error::Of(kFileInUse), jw.Take()));
    }
  }
  auto res = apply_.inTx(r, {}, [&](api::ApplyCtx& a) { return applyDeleteFile(a, *id); });
  if (!res) return Fail(res.error());
  return http::Reply::NoContent();
}

// New bytes under the same key: the object is written before its row, and
// a row that cannot be updated afterwards is retried so that row and bytes
// agree.
Result<http::Reply> FilesAPI::replaceFile(http::Request& r) {
  if (!media_) return Fail(Error::Of(kNoMedia));
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  // Loaded before the body is read, so an unknown id fails without taking in the upload.
  auto file = store::GetFile(store_, *id);
  if (!file) return Fail(file.error());
  if (r.ContentLength() > kReplaceBodyLimit) return Fail(bodyTooLarge(kReplaceBodyLimit));
  auto boundary = http::FormBoundary(r.Header().Get("Content-Type"));
  if (!boundary) return Fail(Error::Of(kMultipartExpected));
  r.LimitBody(kReplaceBodyLimit);
  http::MultipartReader mr(r.Body(), *boundary);

  std::optional<http::FormPart> part;
  for (;;) {
    auto next = mr.Next();
    if (!next) {
      if (next.error().Is(http::ErrBodyTooLarge)) return Fail(bodyTooLarge(kReplaceBodyLimit));
      return Fail(noFile());
    }
    if (!*next) return Fail(noFile());
    if ((*next)->Name == "file" && !(*next)->FileName.empty()) {
      // `next` ends with this iteration, so the part is moved out. The reader stays positioned on
      // the part's data, which ReadUpTo below consumes; parts after it are not read.
      part = std::move(**next);
      break;
    }
  }
  // A view into `file->Path`, used before Replace is handed the record. The key and so its
  // extension stay the same, hence the check: "photo.JPG" may replace a .jpg file, "photo.jpeg"
  // may not.
  const std::string_view want = FileExt(file->Path);
  if (!EqualFoldASCII(FileExt(part->FileName), want))
    return Fail(Error::Of(kReplaceTypeMismatch, {{"ext", ParamText(want)}}));
  // The extra byte lets the media service see that a file is over the limit; reading exactly the
  // limit would pass on a truncated file as if it were whole.
  auto data = mr.ReadUpTo(media::kMaxFileBytes + 1);
  if (!data) {
    if (data.error().Is(http::ErrBodyTooLarge)) return Fail(bodyTooLarge(kReplaceBodyLimit));
    return Fail(noFile());
  }
  if (auto rep = media_->Replace(r.Ctx(), *file, *data); !rep) return Fail(uploadError(rep.error()));
  Result<void> saved = Ok();
  // Up to three tries in a row without a pause. ErrNotFound ends them early, since a row that is
  // gone will not come back.
  for (int attempt = 0; attempt < 3; ++attempt) {
    saved = store::UpdateFileMedia(store_, *file);
    if (saved || saved.error().Is(store::ErrNotFound)) break;
  }
  if (!saved) return Fail(saved.error());
  // No apply transaction surrounds this handler, so it calls the reload itself where
  // applyUpdateFile would set `a.Fx.ReloadPrivate`.
  if (file->Private) apply_.reloadPrivate();
  apply_.notifyContent(r.Ctx(), {fileChange("updated", *id)});
  return http::Reply::Value(200, toFileJSON(*file));
}

}  // namespace kr::medialib
