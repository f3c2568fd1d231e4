// A store with block types and global blocks made directly, for the tests of
// tree cleaning, schemas and the site-wide walks.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store/blocks.h"
#include "store/collections.h"
#include "store/records_material.h"
#include "store/snippets.h"
#include "support/store_fixture.h"
#include "apierr/text.h"
#include "util/fields.h"

namespace kr::blocks {

class BlocksStoreTest : public store::StoreTest {
 protected:
  // A snippet with the given schema JSON ("" for none) and template.
  int64_t snippet(const std::string& name, const std::string& schema, const std::string& content = "") {
    store::Snippet s;
    std::string body = R"({"name":")" + name + R"(","content":)" + quoted(content) +
                       (schema.empty() ? "" : R"(,"schema":)" + schema) + "}";
    auto d = DecodeJSON(body, s);
    EXPECT_TRUE(d) << (d ? "" : d.error().Message());
    auto r = store::CreateSnippet(*store_, s);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return s.ID;
  }
  int64_t global(const std::string& name, const std::string& tree) {
    store::GlobalBlock g;
    g.Name = name;
    g.Blocks = tree;
    auto r = store::CreateGlobalBlock(*store_, g);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return g.ID;
  }
  void setGlobal(int64_t id, const std::string& tree) {
    auto g = store::GetGlobalBlock(*store_, id);
    ASSERT_TRUE(g);
    g->Blocks = tree;
    ASSERT_TRUE(store::UpdateGlobalBlock(*store_, *g));
  }
  static std::string quoted(const std::string& s) {
    std::string out;
    AppendJSONString(out, s);
    return out;
  }
  // The block types most tests use: card (one text), hero (typed params,
  // a restricted slot main and a free slot side), box (a free slot in),
  // plain (no schema) and off (a schema that is no block).
  void standardTypes() {
    snippet("card", R"({"block":true,"params":[{"name":"text","type":"text"},{"name":"file","type":"file"}]})");
    snippet("hero", R"({"block":true,"params":[
        {"name":"title","type":"text","required":true,"default":"Hi"},
        {"name":"count","type":"number"},
        {"name":"on","type":"boolean"},
        {"name":"tone","type":"color"},
        {"name":"pick","type":"select","options":["a","b"]},
        {"name":"img","type":"image"},
        {"name":"must","type":"text","required":true}],
      "slots":[{"name":"main","allow":["card"],"max":2},{"name":"side"}]})");
    snippet("box", R"({"block":true,"slots":[{"name":"in"}]})");
    snippet("plain", "");
    snippet("off", R"({"block":false})");
  }
};

}  // namespace kr::blocks
