// Block types, global blocks and pages with trees on top of the render
// fixture, and a capture of the process log.
#pragma once

#include <mutex>
#include <sstream>

#include "render_fixture.h"
#include "store/blocks.h"
#include "util/log.h"

namespace kr::render::test {

// Builds the stored data that block tests render: block types, global blocks, and pages whose tree
// is JSON text. Block and Global return the new row's id, which tests paste into trees or hand to
// SetParamCollection and SetGlobal for a later change. The counters keep generated global names
// and page names distinct within one test.
class BlocksTest : public RenderTest {
 public:
  // A block type: params as "name:type" or "name:type=default-json", slots by name.
  int64_t Block(const std::string& name, const std::string& content, std::vector<std::string> params = {},
                std::vector<std::string> slots = {}) {
    store::Snippet s;
    s.Name = name;
    s.Content = content;
    store::BlockSchema schema;
    schema.Block = true;
    for (const auto& p : params) {
      store::BlockParam bp;
      // For p:text="dflt" the colon is at 1 and the equals sign at 6, so the type is the 4
      // characters from index 2 and the default is the JSON text after the equals sign, quotes
      // included.
      size_t colon = p.find(':'), eq = p.find('=');
      bp.Field.Name = p.substr(0, colon);
      bp.Field.Type = p.substr(colon + 1, eq == std::string::npos ? std::string::npos : eq - colon - 1);
      if (eq != std::string::npos) bp.Default = p.substr(eq + 1);
      schema.Params.push_back(bp);
    }
    for (const auto& sl : slots) schema.Slots.push_back(store::BlockSlot{sl, sl, {}, 0});
    s.Schema = schema;
    auto r = store::CreateSnippet(*store_, s);
    // EXPECT rather than ASSERT, because a failed ASSERT returns without a value and this method
    // must return an id.
    EXPECT_TRUE(r) << r.error().Message();
    return s.ID;
  }
  // A reference parameter's target collection is set on the stored type.
  void SetParamCollection(int64_t snippetID, const std::string& param, int64_t collection) {
    auto s = store::GetSnippet(*store_, snippetID);
    ASSERT_TRUE(s);
    for (auto& p : s->Schema->Params)
      if (p.Field.Name == param) p.Field.Collection = collection;
    auto u = store::UpdateSnippet(*store_, *s);
    ASSERT_TRUE(u) << u.error().Message();
  }
  int64_t Global(const std::string& tree) {
    store::GlobalBlock g;
    g.Name = "g" + std::to_string(++globals_);
    g.Blocks = tree;
    auto r = store::CreateGlobalBlock(*store_, g);
    EXPECT_TRUE(r) << r.error().Message();
    return g.ID;
  }
  void SetGlobal(int64_t id, const std::string& tree) {
    auto g = store::GetGlobalBlock(*store_, id);
    ASSERT_TRUE(g);
    g->Blocks = tree;
    ASSERT_TRUE(store::UpdateGlobalBlock(*store_, *g));
  }
  store::Page TreePage(const std::string& tree, const std::string& html = "{% blocks page.blocks %}") {
    return AddPage("p" + std::to_string(++pages_), html, 0, [&](store::Page& p) { p.Blocks = tree; });
  }
  static void Preview(Request& r) { r.Preview = true; }

  int globals_ = 0, pages_ = 0;
};

// Collects log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The lines are static and outlive each capture, so text left by an earlier one is dropped
    // before the sink starts to receive.
    lines().clear();
    log::SetSink(&sink);
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::string Text() const {
    std::lock_guard lk(mu());
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  // Static because the sink is a plain function without an object to reach; every capture
  // therefore shares one buffer and one mutex, and two live at once would mix their lines.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static void sink(std::string_view line) {
    std::lock_guard lk(mu());
    lines().emplace_back(line);
  }
};

}  // namespace kr::render::test
