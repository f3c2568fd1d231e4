/*
 * Checks the field tables that tie the members of a struct to JSON keys and SQL columns. Each
 * record type here returns one static table from Fields(), and that table drives encoding,
 * decoding, the column list, the reading of rows and the cells for writing; options on a field
 * take it out of some of these paths. Decoding and row scanning change an existing record in
 * place, so the tests preset members to tell a value that was kept from one that was set or
 * cleared.
 */
#include "util/fields.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kr {
namespace {

// Element type of Rec::Links. It has a table of its own, which lets a list of links encode as
// objects and lets errors name a member inside an element.
struct Link {
  int64_t AssetID = 0;
  std::string Name;
  static const FieldTable<Link>& Fields();
};
// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. It holds pointers to members, not to an object, so one table serves every Link.
const FieldTable<Link>& Link::Fields() {
  static const FieldTable<Link> t{{"asset_id", &Link::AssetID}, {"name", &Link::Name, kOmitEmpty}};
  return t;
}

// Embedded in other records by a table entry without a key, which puts its fields at the outer
// level: the JSON has "label" directly, not inside an object.
struct Base {
  std::string Label;
  bool Required = false;
  static const FieldTable<Base>& Fields();
};
const FieldTable<Base>& Base::Fields() {
  static const FieldTable<Base> t{{"label", &Base::Label}, {"required", &Base::Required, kOmitEmpty}};
  return t;
}

struct Rec {
  int64_t ID = 0;
  // Has no omit option in the table, so an empty value is written as null instead of being left
  // out.
  std::optional<int64_t> ParentID;
  std::string Title;
  bool Published = false;
  int Sort = 0;
  double Weight = 0;
  Base Common;
  std::vector<std::string> Tags;
  std::vector<Link> Links;
  std::map<std::string, int64_t> Counts;
  std::optional<std::vector<std::string>> Hosts;  // JSON text column, may be absent
  std::string Blocks;  // JSON text
  std::string Secret;  // column only
  std::string Path;    // derived
  std::string Note;    // own column name
  static const FieldTable<Rec>& Fields();
};
// The order of the entries is the order of the JSON keys and of the columns, and an embedded
// record's fields appear where its entry stands. Moving an entry therefore changes the exact texts
// expected below.
const FieldTable<Rec>& Rec::Fields() {
  static const FieldTable<Rec> t{
      {"id", &Rec::ID},
      {"parent_id", &Rec::ParentID},
      {"title", &Rec::Title},
      {"published", &Rec::Published},
      {"sort", &Rec::Sort, kOmitEmpty},
      {"weight", &Rec::Weight, kOmitEmpty},
      {&Rec::Common},
      {"tags", &Rec::Tags},
      {"links", &Rec::Links, kOmitEmpty | kDerived},
      {"counts", &Rec::Counts, kOmitEmpty},
      {"hosts", &Rec::Hosts, kOmitEmpty},
      {"blocks", &Rec::Blocks, kRaw | kOmitEmpty},
      {"secret", &Rec::Secret, kNoJSON},
      {"path", &Rec::Path, kDerived},
      {"note", &Rec::Note, kOmitEmpty, "note_text"},
  };
  return t;
}

TEST(Fields, EncodeOrderOmitAndRaw) {
  Rec r;
  // Zero values are left out only for fields with kOmitEmpty: sort, weight and required vanish,
  // while id, published and the empty tags list are still written.
  EXPECT_EQ(ToJSON(r), R"({"id":0,"parent_id":null,"title":"","published":false,"label":"","tags":[],"path":""})");

  r.ID = 7;
  r.ParentID = 3;
  r.Title = "<b>";
  r.Published = true;
  r.Sort = 2;
  r.Weight = 1.5;
  r.Common.Label = "L";
  r.Common.Required = true;
  r.Tags = {"a", "b"};
  r.Links = {{1, "x"}, {2, ""}};
  // The keys come out sorted, a before z, because std::map keeps them in order whatever the order
  // of insertion.
  r.Counts = {{"z", 1}, {"a", 2}};
  // Raw text is put in as a JSON value and not as a quoted string, so the output holds an array
  // here.
  r.Blocks = R"([{"t":1}])";
  // Set only to show that it does not turn up in the JSON, while its column is still in the list
  // below.
  r.Secret = "s";
  r.Path = "/p";
  r.Note = "n";
  EXPECT_EQ(ToJSON(r),
            R"({"id":7,"parent_id":3,"title":"\u003cb\u003e","published":true,"sort":2,"weight":1.5,)"
            R"("label":"L","required":true,"tags":["a","b"],"links":[{"asset_id":1,"name":"x"},{"asset_id":2}],)"
            R"("counts":{"a":2,"z":1},"blocks":[{"t":1}],"path":"/p","note":"n"})");
  EXPECT_EQ(ToJSON(std::vector<Rec>{}), "[]");
  // Derived fields, links and path, have no column, and note goes by its own column name
  // note_text.
  EXPECT_EQ(Rec::Fields().ColumnList(), "id, parent_id, title, published, sort, weight, label, required, tags, counts, hosts, blocks, secret, note_text");
}

TEST(Fields, DecodeMergesGivenKeys) {
  Rec r;
  r.ID = 9;
  r.Title = "old";
  r.Tags = {"keep"};
  r.Links = {{1, "a"}, {2, "b"}};
  r.Common.Label = "old label";
  r.Secret = "stays";
  // Keys match without regard to case, as Title and LINKS show, and an unknown key is skipped
  // without an error.
  auto given = DecodeJSON(R"({"Title":"new","LINKS":[{"asset_id":5}],"label":"x","unknown":1,"parent_id":4})", r);
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(r.ID, 9);
  EXPECT_EQ(r.Title, "new");
  EXPECT_EQ(r.Tags, std::vector<std::string>{"keep"});
  ASSERT_EQ(r.Links.size(), 1u);  // replaced whole, not merged element by element
  EXPECT_EQ(r.Links[0].AssetID, 5);
  EXPECT_EQ(r.Links[0].Name, "");
  EXPECT_EQ(r.Common.Label, "x");
  EXPECT_EQ(r.ParentID, 4);
  EXPECT_EQ(r.Secret, "stays");
  // The result tells which fields the body named, asked for by the names in the table. This
  // differs from being filled: tags holds "keep" but was not given, so a caller can tell a kept
  // value from a sent one.
  EXPECT_TRUE(given->Has("title"));
  EXPECT_TRUE(given->Has("links"));
  EXPECT_TRUE(given->Has("label"));
  EXPECT_TRUE(given->Has("parent_id"));
  EXPECT_FALSE(given->Has("tags"));
  EXPECT_FALSE(given->Has("unknown"));
  EXPECT_FALSE(given->Has("secret"));

  // null gives the zero value; the last of a repeated key wins; raw keeps any value.
  given = DecodeJSON(R"({"parent_id":null,"tags":null,"title":"a","title":"b","blocks":{"k": [1, 2.5, "<"]}})", r);
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_FALSE(r.ParentID.has_value());
  EXPECT_TRUE(r.Tags.empty());
  EXPECT_EQ(r.Title, "b");
  // The raw value is parsed and written anew, not copied: the spaces are gone and < is escaped.
  EXPECT_EQ(r.Blocks, R"({"k":[1,2.5,"\u003c"]})");
  // For a raw field null means empty text, not the word null. The secret key is ignored like an
  // unknown one, because the field has no part in JSON.
  given = DecodeJSON(R"({"blocks":null,"secret":"x"})", r);
  ASSERT_TRUE(given);
  EXPECT_EQ(r.Blocks, "");
  EXPECT_EQ(r.Secret, "stays");

  // Compares the JSON and not the members, since a field without JSON, such as Secret, cannot
  // survive this trip.
  Rec back;
  ASSERT_TRUE(DecodeJSON(ToJSON(r), back));
  EXPECT_EQ(ToJSON(back), ToJSON(r));
}

// The merge rules of PUT: nested records merge key by key, null keeps
// scalars and records but clears lists and optionals, an outer key is never
// claimed by an embedded record.
struct Schema {
  std::string Label;
  std::vector<std::string> Params;
  static const FieldTable<Schema>& Fields();
};
const FieldTable<Schema>& Schema::Fields() {
  static const FieldTable<Schema> t{{"label", &Schema::Label}, {"params", &Schema::Params}};
  return t;
}
struct Holder {
  Base Common;
  std::string Label;  // shadows the embedded label
  int64_t Sort = 0;
  // Has the same type as Fixed but is optional, so the cases can show that null clears the one and
  // leaves the other as it was.
  std::optional<Schema> Sch;
  Schema Fixed;
  static const FieldTable<Holder>& Fields();
};
const FieldTable<Holder>& Holder::Fields() {
  static const FieldTable<Holder> t{{&Holder::Common},
                                    {"label", &Holder::Label},
                                    {"sort", &Holder::Sort},
                                    {"schema", &Holder::Sch},
                                    {"fixed", &Holder::Fixed}};
  return t;
}

TEST(Fields, DecodeMergesNestedRecordsAndKeepsScalarsOnNull) {
  struct Case {
    const char* body;
    // Only the end of the output, from the schema key on; the members before it are checked one by
    // one in the loop.
    const char* want;
  };
  // The first body names only schema.label, so params keeps "p"; in the fourth, a null inside
  // fixed empties params to [] but leaves the label "f".
  const Case cases[] = {
      {R"({"schema":{"label":"new"}})", R"("schema":{"label":"new","params":["p"]},"fixed":{"label":"f","params":["q"]})"},
      {R"({"schema":null})", R"("schema":null,"fixed":{"label":"f","params":["q"]})"},
      {R"({"fixed":null,"sort":null,"label":null})", R"("schema":{"label":"s","params":["p"]},"fixed":{"label":"f","params":["q"]})"},
      {R"({"fixed":{"params":null}})", R"("schema":{"label":"s","params":["p"]},"fixed":{"label":"f","params":[]})"},
      {R"({"fixed":{}})", R"("schema":{"label":"s","params":["p"]},"fixed":{"label":"f","params":["q"]})"},
      {R"({"LABEL":"outer"})", R"("schema":{"label":"s","params":["p"]},"fixed":{"label":"f","params":["q"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A new record for each body, because decoding merges and an earlier case would otherwise show
    // through.
    Holder h;
    h.Common.Label = "embedded";
    h.Label = "own";
    h.Sort = 3;
    h.Sch = Schema{"s", {"p"}};
    h.Fixed = Schema{"f", {"q"}};
    ASSERT_TRUE(DecodeJSON(c.body, h));
    // The key LABEL in the last body belongs to the outer member, so the embedded label must not
    // change even though its name matches too.
    EXPECT_EQ(h.Common.Label, "embedded");
    EXPECT_EQ(h.Sort, 3);
    std::string json = ToJSON(h);
    EXPECT_NE(json.find(c.want), std::string::npos) << json;
  }
  // With no schema to merge into, decoding has to create one first.
  Holder absent;
  ASSERT_TRUE(DecodeJSON(R"({"schema":{"label":"x"}})", absent));
  ASSERT_TRUE(absent.Sch.has_value());
  EXPECT_EQ(absent.Sch->Label, "x");
}

TEST(Fields, RawTextThatIsNotJSONIsWrittenAsNull) {
  Rec r;
  // Put in as it stands, this unclosed array would make the whole object unreadable; null keeps
  // the output valid.
  r.Blocks = "[1,";
  EXPECT_NE(ToJSON(r).find(R"("blocks":null)"), std::string::npos);
}

// A decimal reads as its nearest double, so a record saved unchanged writes
// the same number again, in raw JSON text and in a number member alike.
TEST(Fields, DecimalsReadExactlyAndWriteBackUnchanged) {
  struct Case {
    const char* sent;
    const char* written;
  } cases[] = {
      {"1666666666600000656285", "1.6666666666000007e+21"},
      {"1.6666666666000007e21", "1.6666666666000007e+21"},
      {"0.1", "0.1"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"5e-324", "5e-324"},
      {"-123.456e-7", "-0.0000123456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    Rec r;
    // Sends the same number to a double member and into raw text, which take different paths to
    // the output.
    ASSERT_TRUE(DecodeJSON(std::string(R"({"weight":)") + c.sent + R"(,"blocks":[)" + c.sent + "]}", r));
    EXPECT_EQ(r.Blocks, std::string("[") + c.written + "]");
    const std::string once = ToJSON(r);
    Rec again;
    ASSERT_TRUE(DecodeJSON(once, again));
    // Exact equality is meant: the written digits must lead back to the very same double, down to
    // 5e-324, the smallest one above zero.
    EXPECT_EQ(again.Weight, r.Weight);
    EXPECT_EQ(ToJSON(again), once);
  }
}

TEST(Fields, DecodeErrors) {
  struct Case {
    const char* body;
    // An empty text is found in any message, so such a case asks only that decoding fails.
    const char* want;  // part of the message
  };
  // Messages give the path to the bad value, with indexes from zero: the 2 in ["a",2] is tags[1].
  // Numbers out of range are refused, not cut: 3000000000 is above the 2147483647 that a 32-bit
  // int can hold.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"[1]", "cannot decode array as object"},
      {R"({"id":"7"})", "field id: cannot decode string as integer"},
      {R"({"id":1.5})", "field id"},
      {R"({"id":99999999999999999999})", "field id"},
      {R"({"sort":3000000000})", "field sort"},
      {R"({"published":1})", "field published"},
      {R"({"tags":["a",2]})", "field tags[1]"},
      {R"({"links":[{"asset_id":"x"}]})", "field links[0].asset_id"},
      {R"({"title":"x")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Rec r;
    auto res = DecodeJSON(c.body, r);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find(c.want), std::string::npos) << res.error().Message();
  }
  std::string deep(300, '[');
  Rec r;
  EXPECT_FALSE(DecodeJSON(R"({"blocks":)" + deep + "}", r));
}

// A stand-in for a SQL row: names, storage classes and values.
struct FakeRow {
  // ScanRow works on any type with the methods below and asks for columns by index, so no database
  // is needed.
  struct Cell {
    std::string name;
    SqlCell v;
  };
  std::vector<Cell> cells;
  int Columns() const { return static_cast<int>(cells.size()); }
  std::string_view Name(int i) const { return cells[i].name; }
  int Type(int i) const { return cells[i].v.type; }
  int64_t Int(int i) const { return cells[i].v.i; }
  double Real(int i) const { return cells[i].v.d; }
  std::string_view TextView(int i) const { return cells[i].v.text; }
};
SqlCell I(int64_t v) { return {SqlCell::Int, v, 0, {}}; }
SqlCell T(std::string_view s) { return {SqlCell::Text, 0, 0, s}; }
// A default SqlCell stands for NULL.
SqlCell N() { return {}; }

TEST(Fields, ScanRowByColumnName) {
  // The columns are in another order than the table, as they are matched by name. The column extra
  // matches no field and is skipped.
  FakeRow row{{{"note_text", T("n")},
               {"id", I(4)},
               {"parent_id", N()},
               {"title", T("t")},
               {"published", I(1)},
               {"tags", T(R"(["x","y"])")},
               {"counts", T("not json")},
               {"secret", T("s")},
               {"path", T("ignored: derived")},
               {"extra", I(1)},
               {"blocks", T("[]")},
               {"hosts", T("null")}}};
  Rec r;
  // Preset so that the text "not json" can be seen to empty the map; an empty map at the start
  // would prove nothing.
  r.Counts = {{"old", 1}};
  ScanRow(row, r);
  EXPECT_EQ(r.ID, 4);
  EXPECT_FALSE(r.ParentID);
  EXPECT_EQ(r.Title, "t");
  EXPECT_TRUE(r.Published);
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(r.Counts.empty());
  EXPECT_EQ(r.Secret, "s");
  // A derived field is not read even if the row has a column of that name.
  EXPECT_EQ(r.Path, "");
  EXPECT_EQ(r.Note, "n");
  EXPECT_EQ(r.Blocks, "[]");
  // The column holds the JSON text null, not an SQL NULL, and this too means absent.
  EXPECT_FALSE(r.Hosts.has_value());

  FakeRow row2{{{"parent_id", I(2)}, {"label", T("from embedded column")}, {"hosts", T(R"(["h"])")}}};
  ScanRow(row2, r);
  EXPECT_EQ(r.ParentID, 2);
  EXPECT_EQ(r.Common.Label, "from embedded column");
  EXPECT_EQ(r.Hosts, std::vector<std::string>{"h"});
}


// A record with every write option.
struct Stored {
  int64_t ID = 0;
  std::string UUID;
  int64_t CreatedAt = 0;
  int64_t Hits = 0;
  std::optional<int64_t> ParentID;
  bool Published = false;
  double Weight = 0;
  Base Common;
  std::vector<std::string> Tags;
  std::vector<std::string> Marks;  // stored in a form of its own
  std::string Feed;                // read by its own scanner
  std::string Path;                // derived
  static const FieldTable<Stored>& Fields();
};
// The marks entry carries its own function for the column text: three marks are stored as n=3, and
// an empty list as empty text. The feed field is written like others but is not filled from a row.
const FieldTable<Stored>& Stored::Fields() {
  static const FieldTable<Stored> t{
      {"id", &Stored::ID, kNoWrite},
      {"uuid", &Stored::UUID, kKey},
      {"created_at", &Stored::CreatedAt, kNoUpdate},
      {"hits", &Stored::Hits, kNoWrite},
      {"parent_id", &Stored::ParentID, kNoInsert},
      {"published", &Stored::Published},
      {"weight", &Stored::Weight},
      {&Stored::Common},
      {"tags", &Stored::Tags},
      {"marks", &Stored::Marks, FieldOpt::None,
       [](const std::vector<std::string>& m) { return m.empty() ? std::string() : "n=" + std::to_string(m.size()); }},
      {"feed", &Stored::Feed, kNoScan},
      {"path", &Stored::Path, kDerived},
  };
  return t;
}

TEST(Fields, WriteColumnsFollowTheWriteOptions) {
  struct Want {
    const char* name;
    // The key column is set on insert but not on update. kNoUpdate and kNoInsert each take away
    // one of the two writes, and kNoWrite takes away both.
    bool key, inserted, updated;
  };
  const Want want[] = {
      {"id", false, false, false},      {"uuid", true, true, false},        {"created_at", false, true, false},
      {"hits", false, false, false},    {"parent_id", false, false, true},  {"published", false, true, true},
      {"weight", false, true, true},    {"label", false, true, true},       {"required", false, true, true},
      {"tags", false, true, true},      {"marks", false, true, true},       {"feed", false, true, true},
  };
  const auto& cols = Stored::Fields().WriteColumns();
  // Must stop the test on a mismatch, because the loop uses the same index for both lists and
  // could read past the end of want.
  ASSERT_EQ(cols.size(), std::size(want));  // derived fields have no column; embedded ones are in place
  for (size_t i = 0; i < cols.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(cols[i].Name(), want[i].name);
    EXPECT_EQ(cols[i].IsKey(), want[i].key);
    EXPECT_EQ(cols[i].Inserted(), want[i].inserted);
    EXPECT_EQ(cols[i].Updated(), want[i].updated);
  }
}

TEST(Fields, WriteColumnsGiveTheColumnForms) {
  Stored s;
  s.UUID = "u";
  s.Published = true;
  s.Weight = 0.5;
  s.Common.Label = "l";
  s.Tags = {"a", "b"};
  s.Marks = {"x", "y", "z"};
  // Text that must be built first, such as the JSON of tags, needs a place to live. The cell holds
  // only a view, so the caller's scratch has to outlive every use of the returned cell.
  auto cell = [&](std::string_view name, std::string& scratch) {
    for (const auto& c : Stored::Fields().WriteColumns())
      if (c.Name() == name) return c.Cell(s, scratch);
    // The ASSERT macros return without a value and cannot be used in a lambda that returns a cell,
    // so the failure is recorded and a NULL cell handed back.
    ADD_FAILURE() << "no column " << name;
    return SqlCell{};
  };
  struct Case {
    const char* name;
    int type;
    int64_t i;
    double d;
    std::string text;
  };
  // A bool is stored as the integer 1 or 0, an unset optional as NULL and a list as JSON text. The
  // slots that a type does not use are expected to be zero or empty.
  const Case cases[] = {
      {"uuid", SqlCell::Text, 0, 0, "u"},        {"parent_id", SqlCell::Null, 0, 0, ""},
      {"published", SqlCell::Int, 1, 0, ""},     {"weight", SqlCell::Real, 0, 0.5, ""},
      {"label", SqlCell::Text, 0, 0, "l"},       {"required", SqlCell::Int, 0, 0, ""},
      {"tags", SqlCell::Text, 0, 0, R"(["a","b"])"}, {"marks", SqlCell::Text, 0, 0, "n=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string scratch;
    SqlCell got = cell(c.name, scratch);
    EXPECT_EQ(got.type, c.type);
    EXPECT_EQ(got.i, c.i);
    EXPECT_EQ(got.d, c.d);
    EXPECT_EQ(got.text, c.text);
  }
  s.ParentID = 7;
  std::string scratch;
  SqlCell parent = cell("parent_id", scratch);
  EXPECT_EQ(parent.type, SqlCell::Int);
  EXPECT_EQ(parent.i, 7);

  // A column its own scanner reads is left alone by the row mapping.
  FakeRow row{{{"feed", T("from the row")}, {"uuid", T("v")}}};
  Stored r;
  r.Feed = "kept";
  ScanRow(row, r);
  EXPECT_EQ(r.Feed, "kept");
  EXPECT_EQ(r.UUID, "v");
}

}  // namespace
}  // namespace kr
