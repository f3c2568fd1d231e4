#include "api/body.h"

#include <gtest/gtest.h>

#include "api/errors.h"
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

http::Request post(std::string body) { return std::move(*http::Request::Make("PUT", "/x", std::move(body))); }

TEST(DecodeWithBase, ReadsBaseFromTheSameBody) {
  const std::pair<std::string, int64_t> cases[] = {
      {R"({"title":"t","base_updated_at":1700000000})", 1700000000},
      {R"({"title":"t","Base_Updated_At":5})", 5},
      {R"({"title":"t"})", 0},
      {R"({"title":"t","base_updated_at":null})", 0},
      {R"({"title":"t","base_updated_at":"12"})", 0},
      {R"({"title":"t","base_updated_at":1.5})", 0},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    Doc d;
    auto r = post(body);
    http::Recorder w;
    auto base = decodeWithBase(w, r, d);
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, want);
    EXPECT_EQ(d.Title, "t");
  }
  auto bad = post("{");
  http::Recorder w;
  Doc d;
  EXPECT_FALSE(decodeWithBase(w, bad, d));
  EXPECT_EQ(w.Status(), 400);
}

TEST(Conflict, OnlyWhenBaseDiffers) {
  http::Recorder none, same, differs;
  EXPECT_FALSE(conflict(none, 0, 100));
  EXPECT_FALSE(conflict(same, 100, 100));
  EXPECT_EQ(none.Body() + same.Body(), "");
  EXPECT_TRUE(conflict(differs, 99, 100));
  EXPECT_EQ(differs.Status(), 409);
  EXPECT_EQ(differs.Body(),
            R"({"code":"common.conflict","conflict":true,"error":"changed by someone else since it was loaded","updated_at":100})"
            "\n");
}

}  // namespace
}  // namespace kr::api
