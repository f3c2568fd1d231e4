/*
 * Pins the exact bytes of the JSON answers and the numbers that pathID accepts. Each test gives a
 * helper a fresh Recorder in place of a connection, then compares what it kept. Bodies are
 * compared whole, final newline included, so a change in key order or escaping fails here.
 */
#include "http/json_answer.h"

#include <gtest/gtest.h>

#include "http/recorder.h"

namespace kr::http {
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

TEST(WriteJSON, ExactForm) {
  Recorder w;
  // Tags and Meta are left unset: the list must come out as [] and the raw field as null. With <,
  // > and & escaped, a title cannot close a script element if the JSON is embedded in a page.
  writeJSON(w, 201, Doc{.ID = 7, .Title = "</script>&"});
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.Body(), "{\"id\":7,\"title\":\"\\u003c/script\\u003e\\u0026\",\"tags\":[],\"meta\":null}\n");
  Recorder list;
  writeJSON(list, 200, std::vector<Doc>{});
  EXPECT_EQ(list.Body(), "[]\n");
  Recorder map;
  writeJSON(map, 200, std::map<std::string, int>{{"b", 2}, {"a", 1}});
  EXPECT_EQ(map.Body(), "{\"a\":1,\"b\":2}\n");
}

TEST(WriteCode, Pairs) {
  struct Case {
    std::string name, body;
    std::function<void(Recorder&)> write;
  };
  // Key and value pairs follow the message. The key 5 is no string, so its pair is skipped, and
  // with no pair left params is omitted altogether.
  const Case cases[] = {
      {"text pair", R"({"code":"c","error":"m","params":{"header":"X-KR-CSRF"}})",
       [](Recorder& w) { writeCode(w, 403, "c", "m", "header", "X-KR-CSRF"); }},
      {"number value", R"({"code":"c","error":"m","params":{"max":100}})",
       [](Recorder& w) { writeCode(w, 403, "c", "m", "max", 100); }},
      {"trailing key ignored", R"({"code":"c","error":"m","params":{"a":1}})",
       [](Recorder& w) { writeCode(w, 403, "c", "m", "a", 1, "b"); }},
      {"number key skipped", R"({"code":"c","error":"m"})", [](Recorder& w) { writeCode(w, 403, "c", "m", 5, "x"); }},
      {"later key wins", R"({"code":"c","error":"m","params":{"a":2}})",
       [](Recorder& w) { writeCode(w, 403, "c", "m", "a", 1, "a", 2); }},
      {"no pairs", R"({"code":"c","error":"m"})", [](Recorder& w) { writeCode(w, 403, "c", "m"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    c.write(w);
    EXPECT_EQ(w.Status(), 403);
    EXPECT_EQ(w.Body(), c.body + "\n");
  }
}

// The whole value must be a number: 1e3 and "12 " are refused although they start with digits.
TEST(PathID, Values) {
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"12", 12}, {"-3", -3}, {"0", 0}, {"+4", 4}, {"9223372036854775807", INT64_MAX},
      {"1e3", std::nullopt}, {"12 ", std::nullopt}, {" 12", std::nullopt}, {"", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"+-1", std::nullopt}, {"-", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    Request r;
    r.SetPathValue("id", value);
    Recorder w;
    auto got = pathID(w, r, "id");
    EXPECT_EQ(got, want);
    // On nullopt the 400 answer is already written, so a caller must not write another.
    if (!want) {
      EXPECT_EQ(w.Status(), 400);
      EXPECT_EQ(w.Body(), R"({"code":"common.invalidParam","error":"invalid id","params":{"name":"id"}})" "\n");
    }
  }
}

}  // namespace
}  // namespace kr::http
