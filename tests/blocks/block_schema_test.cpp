// Block schemas: the parameter and slot rules, defaults through the entry
// validator, and the slot-tag warnings.
#include "blocks_fixture.h"
#include "blocks/block_schema.h"

namespace kr::blocks {
namespace {

// Wraps decoding, validation and printing in check, so that a case needs only a schema and the
// string expected for it.
class BlockSchemaTest : public BlocksStoreTest {
 protected:
  // The normalised schema JSON, or the refusal's code and name param.
  std::string check(const std::string& schema, const std::string& content = "",
                    std::vector<blocks::SchemaWarning>* warnings = nullptr) {
    store::Snippet s;
    // The schema is pasted in as bare JSON, whereas the content goes through quoted, so template
    // text with quotes in it stays a single JSON string.
    auto d = DecodeJSON(R"({"name":"t","content":)" + quoted(content) + R"(,"schema":)" + schema + "}", s);
    EXPECT_TRUE(d);
    // The validator changes s.Schema in place, so what is printed at the end is the normalised
    // form and not the text sent in.
    auto r = blocks::validateBlockSchema(*store_, s);
    if (!r) {
      auto e = r.error().As();
      EXPECT_TRUE(e);
      auto n = e->ParamsMap().find("name");
      // The params hold JSON text, so the name appears with its quotes, as in
      // block.paramNameInvalid "1a". A dash stands for a refusal without a name param.
      return e->Code() + " " + (n == e->ParamsMap().end() ? "-" : n->second);
    }
    // Warnings are handed over only when the schema passes; after a refusal the caller's vector is
    // as it was.
    if (warnings) *warnings = *r;
    return s.Schema ? ToJSON(*s.Schema) : "null";
  }
  // A reference parameter has to point to a collection that exists, so the tests need a real one;
  // the case with id 999 shows the refusal.
  int64_t coll() {
    store::Collection c;
    c.Slug = "news";
    c.Name = "News";
    EXPECT_TRUE(store::CreateCollection(*store_, c));
    return c.ID;
  }
};

TEST_F(BlockSchemaTest, ParametersAndSlotsAreNormalisedOrRefused) {
  const std::string ref = std::to_string(coll());
  // The start shared by the normalised schemas without texts of their own: the four texts are
  // written out even when they are empty.
  const std::string empty = R"({"block":true,"label":"","description":"","icon":"","category":"",)";
  // Options and defaults follow the type. #ABC becomes #aabbcc, which makes the next option a
  // repeat, and the repeat and the blank are dropped. A collection or options on a number are
  // dropped without a refusal. The number default "12" turns into 12, but the boolean default
  // "true" is refused as text.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Names are trimmed before they are judged: " title " is kept as title, while a blank one is
  // refused as the empty name. They are compared with their case, so a1 and A1 may stand together.
  // Types are not trimmed, so "text " is refused. Without a label, a parameter or slot shows its
  // name. An unnamed slot is called default, so two of them clash, and a max of -1 is left out.
  const Case cases[] = {
      {"only block", R"({"block":true})", empty + R"("params":[],"slots":[]})"},
      {"texts trimmed", R"({"block":true,"label":" L ","icon":" i "})",
       R"({"block":true,"label":"L","description":"","icon":"i","category":"","params":[],"slots":[]})"},
      {"names pass", R"({"block":true,"params":[{"name":" title ","type":"text"},{"name":"_x","type":"text"},{"name":"a1","type":"text"},{"name":"A1","type":"text"}]})",
       empty + R"("params":[{"name":"title","label":"title","type":"text","required":false},{"name":"_x","label":"_x","type":"text","required":false},{"name":"a1","label":"a1","type":"text","required":false},{"name":"A1","label":"A1","type":"text","required":false}],"slots":[]})"},
      {"digit first", R"({"block":true,"params":[{"name":"1a","type":"text"}]})", R"(block.paramNameInvalid "1a")"},
      {"hyphen", R"({"block":true,"params":[{"name":"a-b","type":"text"}]})", R"(block.paramNameInvalid "a-b")"},
      {"blank", R"({"block":true,"params":[{"name":"  ","type":"text"}]})", R"(block.paramNameInvalid "")"},
      {"repeat", R"({"block":true,"params":[{"name":"a","type":"text"},{"name":"a","type":"number"}]})", R"(block.paramNameInvalid "a")"},
      {"reserved", R"({"block":true,"params":[{"name":"slots","type":"text"}]})", R"(block.paramNameInvalid "slots")"},
      {"type blocks", R"({"block":true,"params":[{"name":"a","type":"blocks"}]})", R"(block.paramTypeInvalid "a")"},
      {"type with space", R"({"block":true,"params":[{"name":"a","type":"text "}]})", R"(block.paramTypeInvalid "a")"},
      {"type empty", R"({"block":true,"params":[{"name":"a","type":""}]})", R"(block.paramTypeInvalid "a")"},
      {"reference without collection", R"({"block":true,"params":[{"name":"a","type":"reference"}]})", R"(block.paramLinkMissing "a")"},
      {"reference to a missing collection", R"({"block":true,"params":[{"name":"a","type":"references","collection":999}]})", R"(block.paramLinkMissing "a")"},
      {"reference kept", R"({"block":true,"params":[{"name":"a","type":"reference","collection":)" + ref + "}]}",
       empty + R"("params":[{"name":"a","label":"a","type":"reference","required":false,"collection":)" + ref + R"(}],"slots":[]})"},
      {"collection dropped elsewhere, options too", R"({"block":true,"params":[{"name":"a","type":"number","collection":5,"options":["x"]}]})",
       empty + R"("params":[{"name":"a","label":"a","type":"number","required":false}],"slots":[]})"},
      {"colour options", R"({"block":true,"params":[{"name":"c","type":"color","options":["#ABC","#aabbcc"," "]}]})",
       empty + R"("params":[{"name":"c","label":"c","type":"color","required":false,"options":["#aabbcc"]}],"slots":[]})"},
      {"colour option refused", R"({"block":true,"params":[{"name":"c","type":"color","options":["red"]}]})", R"(block.paramColorOption "c")"},
      {"select default outside options", R"({"block":true,"params":[{"name":"s","type":"select","options":["a","b"],"default":"c"}]})", R"(block.paramDefaultInvalid "s")"},
      {"select default", R"({"block":true,"params":[{"name":"s","type":"select","options":["a","b"],"default":"a"}]})",
       empty + R"("params":[{"name":"s","label":"s","type":"select","required":false,"options":["a","b"],"default":"a"}],"slots":[]})"},
      {"number default as text", R"({"block":true,"params":[{"name":"n","type":"number","default":"12"}]})",
       empty + R"("params":[{"name":"n","label":"n","type":"number","required":false,"default":12}],"slots":[]})"},
      {"boolean default as text", R"({"block":true,"params":[{"name":"b","type":"boolean","default":"true"}]})", R"(block.paramDefaultInvalid "b")"},
      {"empty default dropped", R"({"block":true,"params":[{"name":"t","type":"text","default":""}]})",
       empty + R"("params":[{"name":"t","label":"t","type":"text","required":false}],"slots":[]})"},
      {"slot defaults", R"({"block":true,"slots":[{"name":" ","max":-1,"allow":[" card","","card","hero"]},{"name":"side","allow":[" "]}]})",
       empty + R"("params":[],"slots":[{"name":"default","label":"default","allow":["card","hero"]},{"name":"side","label":"side"}]})"},
      {"two unnamed slots", R"({"block":true,"slots":[{},{}]})", R"(block.slotNameInvalid "default")"},
      {"slot name invalid", R"({"block":true,"slots":[{"name":"a b"}]})", R"(block.slotNameInvalid "a b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.in), c.out);
  }
  // A snippet without a schema is not compared with its content at all: the slot tag here gives
  // neither a refusal nor a warning.
  store::Snippet none;
  none.Content = "{% slot 'x' %}";
  auto r = blocks::validateBlockSchema(*store_, none);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(BlockSchemaTest, SlotTagsAreComparedWithTheDeclaredSlots) {
  struct Case {
    const char* name;
    const char* schema;
    const char* content;
    std::vector<std::string> warnings;  // "code slot"
  };
  // The comparison goes both ways. A declared slot without a tag warns whether or not the schema
  // is a block, but a tag without a declared slot warns only when block is true. A tag with no
  // name counts as default. The unquoted {% slot main %} names nothing, so main still counts as
  // missing from the content.
  const Case cases[] = {
      {"declared, not in content, even without block", R"({"block":false,"slots":[{"name":"main"}]})", "",
       {"block.slotNotInContent main"}},
      {"unnamed tag, block", R"({"block":true})", "{% slot %}", {"block.slotNotInSchema default"}},
      {"unnamed tag, no block", R"({"block":false})", "{% slot %}", {}},
      {"repeated tag warns once", R"({"block":true})", R"({% slot "side" %}{%slot "side"%})", {"block.slotNotInSchema side"}},
      {"single quotes and dashes count", R"({"block":true,"slots":[{"name":"a"},{"name":"b"}]})",
       "{%- slot 'a' -%}{% slot \"b\" -%}", {}},
      {"unquoted name names no slot", R"({"block":true,"slots":[{"name":"main"}]})", "{% slot main %}",
       {"block.slotNotInContent main"}},
      {"tag inside a comment counts", R"({"block":true,"slots":[{"name":"main"}]})", "{# {% slot \"main\" %} #}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<blocks::SchemaWarning> w;
    check(c.schema, c.content, &w);
    std::vector<std::string> got;
    // Unlike the params of a refusal, a warning's params hold the bare name, so it is joined here
    // without quotes and gets them only in ToJSON.
    for (const blocks::SchemaWarning& x : w) got.push_back(x.Code + " " + (x.Params.empty() ? "" : x.Params.at("slot")));
    EXPECT_EQ(got, c.warnings);
  }
  std::vector<blocks::SchemaWarning> w;
  check(R"({"block":true,"slots":[{"name":"main"}]})", "", &w);
  // An assertion rather than an expectation, because the lines below read w[0].
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Error, R"(slot "main" is not used in the snippet ({% slot "main" %}))");
  EXPECT_EQ(ToJSON(w[0]),
            R"j({"code":"block.slotNotInContent","error":"slot \"main\" is not used in the snippet ({% slot \"main\" %})","params":{"slot":"main"}})j");
}

}  // namespace
}  // namespace kr::blocks
