/*
 * Checks how a request body is parsed once and then read in two ways, as single members and as a
 * record filled through its field table, and how the lock base guards an update. Failures are
 * followed to the answer a client gets, with its status and error code.
 */
#include "api/body.h"

#include <gtest/gtest.h>

#include "api/errors.h"
#include "api/route.h"
#include "http/reply.h"
#include "http/http.h"
#include "http/recorder.h"

namespace kr::api {
namespace {

struct Doc {
  int64_t ID = 0;
  std::string Title;
  std::vector<std::string> Tags{};
  std::string Meta{};  // JSON text
  static const FieldTable<Doc>& Fields() {
    static const FieldTable<Doc> t{
        {"id", &Doc::ID}, {"title", &Doc::Title}, {"tags", &Doc::Tags}, {"meta", &Doc::Meta, kRaw}};
    return t;
  }
};

// One parse serves the record, the lock base and the members beside it; a
// body that is no object parses and fails only where a record is decoded.
TEST(Body, MembersAndTheRecordFromOneParse) {
  auto b = Body::Parse(R"({"Title":"a","assets":[1],"ASSETS":null,"base_updated_at":7,"title":"b"})");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Has("assets"));
  ASSERT_TRUE(b->Member("Assets"));
  EXPECT_TRUE(b->Member("assets")->IsNull()) << "the last of any case wins";
  EXPECT_FALSE(b->Has("tags"));
  EXPECT_EQ(b->BaseUpdatedAt(), 7);
  Doc d;
  // Filled in beforehand to show that a key missing from the body leaves the field untouched; the
  // returned set tells which keys were given.
  d.Tags = {"kept"};
  auto given = b->Into(d);
  ASSERT_TRUE(given);
  EXPECT_EQ(d.Title, "b");
  EXPECT_EQ(d.Tags, std::vector<std::string>{"kept"});
  EXPECT_TRUE(given->Has("title"));
  EXPECT_FALSE(given->Has("tags"));

  for (const char* text : {"[1]", "\"x\"", "3"}) {
    SCOPED_TRACE(text);
    auto other = Body::Parse(text);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->Has("title"));
    EXPECT_EQ(other->BaseUpdatedAt(), 0);
    auto bad = other->Into(d);
    ASSERT_FALSE(bad);
    ErrAnswer answer = errAnswer(bad.error());
    EXPECT_EQ(answer.Status, 400);
    EXPECT_NE(answer.Body().find(R"("code":"common.invalidJSON")"), std::string::npos) << answer.Body();
  }
  EXPECT_FALSE(Body::Parse(" "));
  EXPECT_FALSE(Body::Parse("{"));
  EXPECT_EQ(Body::Empty().Text(), "{}");
}

TEST(Conflict, OnlyWhenBaseDiffers) {
  // A base of 0 is what a body without base_updated_at yields, so it passes without a comparison.
  // A base of 99 against 100 is a conflict, and the answer carries the current 100.
  EXPECT_TRUE(checkBase(0, 100));
  EXPECT_TRUE(checkBase(100, 100));
  auto differs = checkBase(99, 100);
  ASSERT_FALSE(differs);
  http::Recorder w;
  writeReply(w, Fail(differs.error()));
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(w.Body(),
            R"({"code":"common.conflict","conflict":true,"error":"changed by someone else since it was loaded","updated_at":100})"
            "\n");
}

}  // namespace
}  // namespace kr::api
