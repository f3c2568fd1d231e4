// The field values: values by field type, the id parsers, form keys and
// colours.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "blocks/blocks_clean.h"
#include "blocks/field_values.h"

namespace kr::blocks {
namespace {

namespace json = boost::json;

// Runs single JSON values through blocks::cleanItemData and compares the cleaned value, or the
// error code, with an expected string. field() builds a field with a fixed name and label, and
// one() puts it into a one-field collection, so a table row needs only a field, an input and a
// result. The other tests look at the form key check, the error text with its parameters, and the
// list of colour options. No store or server takes part, and the tests share no state.
store::Field field(std::string type, bool required = false, std::vector<std::string> options = {}) {
  store::Field f;
  f.Name = "f";
  f.Label = "Feld";
  f.Type = std::move(type);
  f.Required = required;
  f.Options = std::move(options);
  return f;
}

// The stored value as canonical JSON, or the error code.
std::string one(const store::Field& f, const std::string& value) {
  store::Collection c;
  c.Fields = {f};
  json::object data;
  // An empty value leaves the key out, which differs from R"("")", a key that is present with an
  // empty string.
  if (!value.empty()) data["f"] = json::parse(value);
  // No field declares this key, so cleaning has to drop it. The size check below also proves that
  // a missing "f" still gets an entry, null or false.
  data["extra"] = 1;
  auto r = blocks::cleanItemData(c, &data);
  if (!r) return r.error().Code();
  EXPECT_EQ(r->size(), 1u);
  // Comparing JSON text keeps types apart: the number 12.5 and the string "12.5" give different
  // results.
  return blocks::CanonicalJSON((*r)["f"]);
}

TEST(ItemData, ValuesAreCheckedAndConvertedByFieldType) {
  struct Case {
    store::Field f;
    const char* in;  // "" for a missing key
    const char* out;
  };
  // Numbers in text fields keep six significant digits, so 1000000 becomes "1e+06" while 123456
  // stays whole. Text is not trimmed, hence " " satisfies a required field, but number and
  // reference strings are. Reference lists drop repeats and keep first-seen order: "3, 1;3 2"
  // gives [3,1,2]. A number in a form field turns into an empty string, which then fails if the
  // field is required.
  const Case cases[] = {
      {field("text"), R"("")", "null"},
      {field("text"), "", "null"},
      {field("text", true), R"("")", "item.fieldRequired"},
      {field("text", true), R"(" ")", R"(" ")"},
      {field("text"), "1000000", R"("1e+06")"},
      {field("text"), "123456", R"("123456")"},
      {field("text"), "0.5", R"("0.5")"},
      {field("text"), "0.00001", R"("1e-05")"},
      {field("text"), "false", R"("false")"},
      {field("boolean"), "", "false"},
      {field("boolean"), R"("true")", "item.fieldBoolean"},
      {field("number"), "", "null"},
      {field("number"), R"(" 12.5 ")", "12.5"},
      {field("number"), R"("12,5")", "item.fieldNumber"},
      {field("number"), R"("1e3")", "1000"},
      {field("number"), R"("inf")", "item.fieldNumber"},
      {field("number"), R"("NaN")", "item.fieldNumber"},
      {field("number"), R"("0x1p3")", "item.fieldNumber"},
      {field("number"), "true", "item.fieldNumber"},
      {field("image"), "-3.5", "-3.5"},
      {field("select", false, {"News", "Tech"}), R"("news")", "item.fieldOption"},
      {field("select", false, {"News", "Tech"}), R"("Tech")", R"("Tech")"},
      {field("select"), R"("any")", R"("any")"},
      {field("color"), R"("#ABC")", R"("#aabbcc")"},
      {field("color"), R"("red")", "item.fieldColor"},
      {field("color"), "5", "item.fieldColor"},
      {field("form"), R"("contact-us")", R"("contact-us")"},
      {field("form"), R"("Contact")", "item.fieldForm"},
      {field("form"), R"("a--b")", "item.fieldForm"},
      {field("form"), "5", R"("")"},
      {field("form", true), "5", "item.fieldRequired"},
      {field("booking"), R"("-x")", "item.fieldBooking"},
      {field("reference"), R"(" 12 ")", "12"},
      {field("reference"), "0", "item.fieldReference"},
      {field("reference"), "-3", "item.fieldReference"},
      {field("reference"), "2.5", "item.fieldReference"},
      {field("reference"), R"("abc")", "item.fieldReference"},
      {field("references"), R"("3, 1;3 2")", "[3,1,2]"},
      {field("references"), R"([4,"4",5])", "[4,5]"},
      {field("references"), "4", "item.fieldReferences"},
      {field("references"), R"(",")", "null"},
      {field("references", true), R"(",")", "item.fieldRequired"},
      {field("blocks"), R"("  ")", "null"},
      {field("blocks"), R"("[{\"type\":\"x\"}]")", R"([{"type":"x"}])"},
      {field("blocks"), "{}", "block.fieldInvalid"},
      {field("blocks", true), "[]", "item.fieldRequired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f.Type + " " + c.in);
    EXPECT_EQ(one(c.f, c.in), c.out);
  }
}

TEST(ItemData, AFormKeyIsAtMost60BytesOfLowerCaseGroups) {
  // 29 + 1 + 30 makes exactly 60 bytes, so the added "c" in the next row tests length alone.
  const std::string sixty = std::string(29, 'a') + "-" + std::string(30, 'b');
  struct Case {
    std::string key;
    bool valid;
  };
  const Case cases[] = {
      {sixty, true}, {sixty + "c", false}, {"a--b", false}, {"-a", false}, {"a-", false}, {"aB", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(blocks::validFormKey(c.key), c.valid);
  }
}

TEST(ItemData, ErrorsNameTheFieldLabel) {
  store::Collection c;
  c.Fields = {field("select", false, {"a"})};
  json::object data{{"f", "b"}};
  auto r = blocks::cleanItemData(c, &data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(field "Feld": "b" is not an allowed option)");
  // Parameters hold JSON-encoded values, so the quotes are part of the string.
  EXPECT_EQ(r.error().ParamsMap().at("field"), R"("Feld")");
  EXPECT_EQ(r.error().ParamsMap().at("value"), R"("b")");
}

TEST(ItemData, ColorOptionsAreNormalisedAndTheFirstBadOneReported) {
  auto ok = blocks::cleanColorOptions({"#ABC", " ", "#aabbcc", "#1E40AF"});
  EXPECT_TRUE(ok.OK);
  // "#ABC" expands to "#aabbcc", the blank is skipped, and the third entry then repeats the first,
  // which leaves two colours.
  EXPECT_EQ(ok.Clean, (std::vector<std::string>{"#aabbcc", "#1e40af"}));
  auto bad = blocks::cleanColorOptions({"#fff", " red ", "blue"});
  EXPECT_FALSE(bad.OK);
  // The bad option is reported as it was entered, spaces included, and "blue" after it is not
  // mentioned.
  EXPECT_EQ(bad.Bad, " red ");
}

}  // namespace
}  // namespace kr::blocks
