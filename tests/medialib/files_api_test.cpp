// The media library over real HTTP: uploads through curl's multipart
// client, file metadata, folders, replacement and deletion.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "http/server.h"
#include "media/image.h"
#include "support/file_uploads.h"
#include "media/media.h"
#include "store/files.h"
#include "store/trash.h"
#include "medialib/medialib_family.h"

namespace kr::medialib {
namespace {

using test::bigFile;
using test::field;
using test::file;
using test::image;
using test::kGIF;
using test::kPDF;
using test::kSVG;
using test::Part;

// Records, at every Put, whether the key was already protected.
class WatchingStorage : public storage::Storage {
 public:
  // Wraps the storage already in use and forwards every call to it, so uploads behave as usual
  // while Put keeps its record.
  WatchingStorage(std::shared_ptr<storage::Storage> in, std::function<bool(std::string_view)> guarded)
      : in_(std::move(in)), guarded_(std::move(guarded)) {}
  Result<void> Delete(const Context& c, std::string_view k) override { return in_->Delete(c, k); }
  Result<std::pair<std::unique_ptr<storage::Object>, storage::Info>> Open(const Context& c,
                                                                          std::string_view k) override {
    return in_->Open(c, k);
  }
  Result<void> Put(const Context& c, std::string_view k, storage::Reader& r) override {
    // The check has to run before the forwarded Put. Asked afterwards, it would also report true
    // for a key that was protected only once its object had been written.
    puts.emplace_back(std::string(k), guarded_(k));
    return in_->Put(c, k, r);
  }
  Result<void> Rename(const Context& c, std::string_view a, std::string_view b) override { return in_->Rename(c, a, b); }
  Result<storage::Info> Stat(const Context& c, std::string_view k) override { return in_->Stat(c, k); }
  Result<void> Walk(const Context& c, const storage::WalkFn& fn) override { return in_->Walk(c, fn); }

  // One pair per Put in call order, the key and the answer at that moment. A Put that then fails
  // is recorded too.
  std::vector<std::pair<std::string, bool>> puts;

 private:
  std::shared_ptr<storage::Storage> in_;
  std::function<bool(std::string_view)> guarded_;
};

// Adds folder creation, a protection lookup and a direct look into the media directory, so a test
// can compare the HTTP answer with what is really on disk.
class FilesAPITest : public test::UploadCalls<test::Loopback<FilesFamilyTest>> {
 protected:
  // The parent is pasted into the JSON as it stands: the default gives a literal null for the top
  // level, and a number as text names a parent folder. The name is not escaped, so it must not
  // contain quotes or backslashes.
  int64_t folder(const std::string& name, const std::string& parent = "null") {
    Answer a = call("POST", "/api/v1/folders", R"({"name":")" + name + R"(","parent_id":)" + parent + "}");
    EXPECT_EQ(a.status, 201) << a.body;
    return num(a.body, "id");
  }
  bool protectedPath(const std::string& key) {
    // As the media route asks: the key and the originals it may stand for.
    return private_.Original(media::Media::OriginalPath(key)).has_value();
  }
  bool objectExists(const std::string& key) { return std::filesystem::exists(dir_.File("media") + "/" + key); }
  size_t objectCount() {
    size_t n = 0;
    // The recursive iterator throws on a missing directory, and a directory that is not there
    // counts as zero objects.
    if (!std::filesystem::exists(dir_.File("media"))) return 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_.File("media"))) n += e.is_regular_file();
    return n;
  }

};

TEST_F(FilesAPITest, UploadAppliesPrivateAndFolderPartsToTheFilesAfterThem) {
  const int64_t f = folder("Fotos");
  // The parts count in the order they are sent, and a field holds until the next one of its name.
  // Thus " Yes " makes b.png and c.gif private until "0" opens d.svg again. The folder applies
  // from c.gif on, "abc" leaves it in place for d.svg, and "root" clears it for e.pdf. Neither the
  // unknown field nor the last part adds a sixth file.
  Answer a = upload({file("a.jpg", image(400, 300, false)), field("private", " Yes "), field("alt", " Ein Bild "),
                     file("b.png", image(10, 8, true)), field("folder_id", std::to_string(f)), file("c.gif", kGIF),
                     field("private", "0"), field("alt", ""), field("folder_id", "abc"), file("d.svg", kSVG),
                     field("folder_id", "root"), field("alt", "K\xC3\xB6ln <Dom>"), file("e.pdf", kPDF),
                     field("other", "ignored"), {"file", "no name", "", -1}});
  ASSERT_EQ(a.status, 201) << a.body;
  auto got = ids(a.body);
  ASSERT_EQ(got.size(), 5u);

  // The four flags at the end say whether the stored file has variants, whether its two srcset
  // strings are non-empty, and whether the answer has a tag key. The small b.png has no variants
  // but still a webp_srcset.
  struct Want {
    const char* name;
    const char* mime;
    std::optional<int64_t> folder;
    bool priv;
    const char* alt;
    bool variants, srcset, webp, tag;
  } want[] = {
      {"a.jpg", "image/jpeg", std::nullopt, false, "", true, true, true, true},
      {"b.png", "image/png", std::nullopt, true, " Ein Bild ", false, false, true, true},
      {"c.gif", "image/gif", f, true, " Ein Bild ", false, false, false, true},
      {"d.svg", "image/svg+xml", f, false, "", false, false, false, true},
      {"e.pdf", "application/pdf", std::nullopt, false, "K\xC3\xB6ln <Dom>", false, false, false, false},
  };
  auto doc = JSONDoc::Parse(a.body);
  ASSERT_TRUE(doc);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    // Item i of the answer, got[i] and want[i] must describe the same upload, so this also fixes
    // that the answer keeps the order of the parts.
    JSONView j = doc->Root().Item(i);
    store::File s = stored(got[i]);
    EXPECT_EQ(s.Name, want[i].name);
    EXPECT_EQ(s.Mime, want[i].mime);
    EXPECT_EQ(s.FolderID, want[i].folder);
    EXPECT_EQ(s.Private, want[i].priv);
    EXPECT_EQ(s.Alt, want[i].alt);
    EXPECT_EQ(j.Find("alt")->AsString(), want[i].alt);
    EXPECT_EQ(protectedPath(s.Path), want[i].priv);
    EXPECT_EQ(j.Find("url")->AsString(), "/media/" + s.Path);
    EXPECT_EQ(!s.Variants.empty(), want[i].variants);
    EXPECT_EQ(!j.Find("srcset")->AsString().empty(), want[i].srcset);
    EXPECT_EQ(!j.Find("webp_srcset")->AsString().empty(), want[i].webp);
    EXPECT_EQ(j.Find("tag").has_value(), want[i].tag);
    EXPECT_FALSE(j.Find("source_hash").has_value());
  }
  EXPECT_EQ(stored(got[0]).Width, 400);
  // Index 3 is d.svg, which is stored with width 0 rather than refused.
  EXPECT_EQ(stored(got[3]).Width, 0);
  // One event for each stored file, not one for the request.
  EXPECT_EQ(announced(), std::vector<std::string>(5, "content.changed file created"));
}

TEST_F(FilesAPITest, PrivateUploadIsProtectedBeforeItsObjectExists) {
  auto& sw = (*media_).Storage();
  // The current storage is taken before the watcher replaces it, so the watcher forwards to the
  // real one. The callback runs during the upload and therefore sees the protection as it stands
  // at each Put.
  auto watch = std::make_shared<WatchingStorage>(sw.Current(), [this](std::string_view k) {
    return protectedPath(std::string(k));
  });
  sw.Set(watch);
  // The public file goes along so that some keys must be recorded as unguarded. With the private
  // one alone, protecting everything would pass too.
  Answer a = upload({file("open.png", image(4, 4, true)), field("private", "true"), file("secret.jpg", image(400, 300, false))});
  ASSERT_EQ(a.status, 201) << a.body;
  const store::File secret = stored(ids(a.body).at(1));
  // Without any recorded Put the loop below would pass while checking nothing.
  ASSERT_FALSE(watch->puts.empty());
  for (const auto& [key, guarded] : watch->puts) {
    SCOPED_TRACE(key);
    // The original and its variants all lie under the private file's stem.
    EXPECT_EQ(guarded, key.starts_with(secret.Path.substr(0, secret.Path.size() - 4)));
  }
  EXPECT_TRUE(protectedPath(secret.Path));
}

// A full disk is the server's condition, not a fault of the upload: the
// coded no-space error, and nothing kept of the request.
TEST_F(FilesAPITest, UploadOnAFullDiskAnswers507AndStoresNothing) {
  // Opening /dev/full succeeds and writing to it fails with ENOSPC, so the error comes up while
  // the object is being written, without filling a real disk.
  media_->Storage().Set(std::make_shared<storage::Local>(
      dir_.File("media"), storage::Local::Options{[] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }}));
  Answer a = upload({file("a.png", image(4, 4, true))});
  EXPECT_EQ(a.status, 507) << a.body;
  EXPECT_EQ(a.body, "{\"code\":\"common.noSpace\",\"error\":\"no space left\"}\n");
  EXPECT_EQ(get("/api/v1/files?all=1"), "[]\n");
  EXPECT_EQ(objectCount(), 0u);
  EXPECT_TRUE(announced().empty());
}

TEST_F(FilesAPITest, SixtyFourMebibytesPassAndOneByteMoreStoresNothing) {
  // 64 shifted left by 20 is 67,108,864 bytes. The limit itself is still accepted, and 67,108,865
  // is refused.
  constexpr int64_t kMax = int64_t{64} << 20;
  // The small image comes first so that the request has already accepted a file when the oversized
  // one fails.
  Answer over = upload({file("first.png", image(4, 4, true)), bigFile("big.bin", kMax + 1)});
  EXPECT_EQ(over.status, 400) << over.body;
  EXPECT_EQ(over.code(), "upload.tooLarge");
  // The error gives the limit in mebibytes, not in bytes.
  EXPECT_NE(over.body.find(R"("max":64)"), std::string::npos) << over.body;
  // The earlier file of the failed request is taken back, unannounced.
  EXPECT_EQ(get("/api/v1/files?all=1"), "[]\n");
  EXPECT_EQ(objectCount(), 0u);
  EXPECT_TRUE(announced().empty());

  Answer exact = upload({bigFile("big.bin", kMax)});
  ASSERT_EQ(exact.status, 201) << exact.body;
  EXPECT_EQ(stored(ids(exact.body).at(0)).Size, kMax);
}

TEST_F(FilesAPITest, BadUploadsAreClientErrorsThatStoreNothing) {
  const std::string bnd = "multipart/form-data; boundary=XX";
  struct Case {
    const char* name;
    std::string contentType, body;
    int64_t declared;  // -1: the body's length
    int status;
    const char* code;
  } cases[] = {
      {"not multipart", "application/json", "{}", -1, 400, "upload.multipartExpected"},
      {"no boundary", "multipart/form-data", "", -1, 400, "upload.multipartExpected"},
      {"no file part", bnd, "--XX\r\nContent-Disposition: form-data; name=\"private\"\r\n\r\n1\r\n--XX--", -1, 400,
       "upload.noFile"},
      {"file part without name", bnd, "--XX\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nab\r\n--XX--", -1,
       400, "upload.noFile"},
      {"cut off inside a file", bnd,
       "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nabc", -1, 400,
       "upload.malformed"},
      {"malformed header", bnd, "--XX\r\nbroken\r\n\r\nab\r\n--XX--", -1, 400, "upload.malformed"},
      {"declared over the limit", bnd, "--XX--", (int64_t{256} << 20) + 1, 413, "upload.bodyTooLarge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These requests are built by hand and passed straight to the mux, because their bodies are
    // broken on purpose and one declares a length it does not have.
    auto req = http::Request::Make("POST", "/api/v1/files", c.body);
    ASSERT_TRUE(req);
    // The declared length is set apart from the body. The last case claims 268,435,457 bytes over
    // a body of six, so its 413 must come from the declaration alone.
    req->SetContentLength(c.declared >= 0 ? c.declared : int64_t(c.body.size()));
    req->Header().Add("Content-Type", c.contentType);
    req->Header().Add("Authorization", "Bearer " + writeToken_);
    http::Recorder rec;
    mux_->ServeHTTP(rec, *req);
    EXPECT_EQ(rec.Status(), c.status) << rec.Body();
    // The closing quote is part of the search, so a longer code that merely starts the same does
    // not match.
    EXPECT_NE(rec.Body().find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << rec.Body();
  }
  EXPECT_EQ(objectCount(), 0u);

  // A folder that does not exist is the client's mistake, and its object goes again.
  Answer a = upload({field("folder_id", "987654"), file("a.png", image(4, 4, true))});
  // An unreadable folder_id such as "abc" is passed over in the first test, but a well-formed id
  // without a folder fails the request.
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.code(), "file.folderInvalid");
  EXPECT_EQ(objectCount(), 0u);

  // An alt text past its bound is refused whole, and the file before it goes again.
  a = upload({file("a.png", image(4, 4, true)), field("alt", std::string(65536, 'a')), file("b.png", image(4, 4, true))});
  // 65,536 characters are exactly the bound and still pass; one more is refused below.
  EXPECT_EQ(a.status, 201) << a.body;
  a = upload({file("c.png", image(4, 4, true)), field("alt", std::string(65537, 'a')), file("d.png", image(4, 4, true))});
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.code(), "upload.altTooLong");
  // The two files are a.png and b.png of the accepted request. c.png, sent before the long alt
  // text, must not be among them.
  EXPECT_EQ(ids(call("GET", "/api/v1/files?all=1").body).size(), 2u);
}

TEST_F(FilesAPITest, MetadataChangesFollowTheirKeys) {
  const int64_t f = folder("F");
  Answer up = upload({file("pic.png", image(4, 4, true))});
  ASSERT_EQ(up.status, 201) << up.body;
  const int64_t id = ids(up.body).at(0);
  const std::string path = stored(id).Path;
  // The upload sent no alt text, so one is written directly. The first case can then show that a
  // change of name alone leaves it untouched.
  exec("UPDATE files SET alt = 'old alt' WHERE id = " + std::to_string(id));
  const std::string fid = std::to_string(f);
  // Each row gives the state expected after its request. The rows run in order on the same file,
  // so a row inherits what the earlier ones changed and cannot be moved freely.
  struct Case {
    std::string body;
    int status;
    const char* name;
    const char* alt;
    std::optional<int64_t> folder;
    bool priv;
  } cases[] = {
      {R"({"name":"  New  "})", 200, "New", "old alt", std::nullopt, false},
      {R"({"name":"   ","alt":""})", 200, "New", "", std::nullopt, false},
      {R"({"folder_id":)" + fid + "}", 200, "New", "", std::nullopt, false},
      {R"({"move":true,"private":true,"folder_id":)" + fid + "}", 200, "New", "", f, true},
      {R"({"move":true,"private":false})", 200, "New", "", std::nullopt, false},
      {R"({"move":true,"folder_id":99999})", 400, "New", "", std::nullopt, false},
      {R"({"name":)", 400, "New", "", std::nullopt, false},
  };
  // Names are trimmed and a blank one is ignored, while an empty alt clears the text. A folder_id
  // counts only together with move, so the third row changes nothing and the fourth moves the
  // file. A move without folder_id, as in the fifth, puts it at the top level. The two refused
  // rows leave everything as it was.
  for (const auto& c : cases) {
    const std::string& body = c.body;
    SCOPED_TRACE(body);
    Answer a = call("PUT", "/api/v1/files/" + std::to_string(id), body);
    EXPECT_EQ(a.status, c.status) << a.body;
    store::File s = stored(id);
    EXPECT_EQ(s.Name, c.name);
    EXPECT_EQ(s.Alt, c.alt);
    EXPECT_EQ(s.FolderID, c.folder);
    EXPECT_EQ(s.Private, c.priv);
    // Switching private on and off changes the protection of the key, never the key itself.
    EXPECT_EQ(protectedPath(path), c.priv);
    EXPECT_EQ(s.Path, path);
  }
  EXPECT_EQ(call("PUT", "/api/v1/files/999", "{}").status, 404);
  EXPECT_EQ(call("PUT", "/api/v1/files/x", "{}").code(), "common.invalidParam");
  EXPECT_EQ(call("GET", "/api/v1/files?folder=abc&all=1").code(), "file.folderInvalid");
  EXPECT_EQ(ids(get("/api/v1/files?all=1&type=image")), std::vector<int64_t>{id});
  // The type filter is case-sensitive, and an unknown type gives an empty list rather than an
  // error.
  EXPECT_EQ(get("/api/v1/files?all=1&type=Image"), "[]\n");
}

TEST_F(FilesAPITest, FoldersRenameMoveAndDeleteAsOneChange) {
  const int64_t top = folder("Top");
  const int64_t child = folder("Child", std::to_string(top));
  const std::string t = "/api/v1/folders/" + std::to_string(top);
  struct Case {
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"{}", 400, "common.nameRequired"},
      {R"({"name":"  "})", 400, "common.nameRequired"},
      {R"({"name":"Renamed","move":true,"parent_id":)" + std::to_string(child) + "}", 400, "folder.cycle"},
      {R"({"move":true,"parent_id":)" + std::to_string(top) + "}", 400, "folder.cycle"},
      {R"({"move":true,"parent_id":424242})", 404, "common.notFound"},
  };
  // Top can go neither under its own child nor under itself. The third row sends a valid new name
  // along with the cycle, so that a half-applied change would show in the list below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = call("PUT", t, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code);
  }
  // The refused move left the name as it was.
  EXPECT_NE(get("/api/v1/folders").find("\"Top\""), std::string::npos);
  // An unknown parent is reported differently here: creating a folder gives file.folderInvalid,
  // while moving one gives common.notFound.
  EXPECT_EQ(call("POST", "/api/v1/folders", R"({"name":"X","parent_id":424242})").code(), "file.folderInvalid");
  EXPECT_EQ(call("PUT", "/api/v1/folders/" + std::to_string(child), R"({"name":"Moved","move":true,"parent_id":null})")
                .status,
            204);

  // Child goes back under Top so that deleting Top has a nested folder with a file in it to deal
  // with.
  EXPECT_EQ(call("PUT", "/api/v1/folders/" + std::to_string(child),
                 R"({"move":true,"parent_id":)" + std::to_string(top) + "}")
                .status,
            204);
  Answer up = upload({field("folder_id", std::to_string(child)), file("in.png", image(4, 4, true))});
  ASSERT_EQ(up.status, 201) << up.body;
  EXPECT_EQ(call("DELETE", t).status, 204);
  EXPECT_EQ(get("/api/v1/folders"), "[]\n");
  // Deleting Top takes Child with it, but the file inside survives and lands at the top level.
  EXPECT_EQ(stored(ids(up.body).at(0)).FolderID, std::nullopt);
  // The single event is the upload's own.
  EXPECT_TRUE(announced().size() == 1) << "folders announce nothing";
}

TEST_F(FilesAPITest, ReplacementKeepsTheFileAndNeedsItsExtension) {
  // The image must be large enough to get variants, since the check on the old variant below reads
  // the first one.
  Answer up = upload({field("private", "1"), file("photo.jpg", image(400, 300, false))});
  ASSERT_EQ(up.status, 201) << up.body;
  const int64_t id = ids(up.body).at(0);
  // This copy must be taken before the replacement, which drops the old variant paths from the
  // stored file.
  const store::File before = stored(id);
  const std::string path = "/api/v1/files/" + std::to_string(id) + "/replace";

  Answer other = upload({file("photo.png", image(4, 4, true))}, path);
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.code(), "file.replaceTypeMismatch");
  EXPECT_NE(other.body.find(R"("ext":".jpg")"), std::string::npos) << other.body;

  clearEvents();
  // The extension is compared without regard to case, so .JPG fits .jpg. At 200 by 100 the new
  // image gets no variants, and the old one's must disappear from disk as well.
  Answer same = upload({field("ignored", "x"), file("OTHER.JPG", image(200, 100, false))}, path);
  ASSERT_EQ(same.status, 200) << same.body;
  const store::File after = stored(id);
  EXPECT_EQ(after.Path, before.Path);
  // The name of the incoming file is ignored.
  EXPECT_EQ(after.Name, "photo.jpg");
  EXPECT_TRUE(after.Private);
  EXPECT_EQ(after.Width, 200);
  EXPECT_TRUE(after.Variants.empty());
  EXPECT_FALSE(objectExists(before.Variants.at(0).Path));
  EXPECT_TRUE(protectedPath(after.Path));
  EXPECT_EQ(announced(), std::vector<std::string>{"content.changed file updated"});
  EXPECT_EQ(upload({field("file", "no filename")}, path).code(), "upload.noFile");
}

TEST_F(FilesAPITest, DeletionMovesTheFileIntoTheTrashAndKeepsItsMediaProtected) {
  Answer up = upload({field("private", "on"), file("secret.png", image(4, 4, true))});
  ASSERT_EQ(up.status, 201) << up.body;
  const int64_t id = ids(up.body).at(0);
  const std::string key = stored(id).Path;
  clearEvents();
  EXPECT_EQ(call("DELETE", "/api/v1/files/" + std::to_string(id)).status, 204);
  EXPECT_FALSE(store::GetFile(*store_, id));
  // The record is gone but the object stays at its key, so the protection must outlive the record
  // or the private image would become readable there.
  EXPECT_TRUE(objectExists(key));
  EXPECT_TRUE(protectedPath(key));
  auto trash = store::ListTrash(*store_);
  ASSERT_TRUE(trash);
  ASSERT_EQ(trash->size(), 1u);
  EXPECT_EQ(trash->at(0).Kind, "file");
  EXPECT_EQ(announced(), std::vector<std::string>{"content.changed file deleted"});
  // A second deletion no longer finds the file, although it is still in the trash.
  EXPECT_EQ(call("DELETE", "/api/v1/files/" + std::to_string(id)).status, 404);
}

}  // namespace
}  // namespace kr::medialib
