// A store with a website and helpers to add snippets, assets, files and
// pages, and a renderer over it; renders answer their text or "error: ...".
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "render/renderer.h"
#include "store/assets.h"
#include "store/collections.h"
#include "store/files.h"
#include "store/pages.h"
#include "store/snippets.h"
#include "support/content_fixture.h"

namespace kr::render::test {

// The fixed clock of these tests: 2024-03-09 13:05:07 UTC.
inline constexpr int64_t kNow = 1709989507;

// Tests share one lazily built renderer per test object. Set options first, then add content and
// render through Str or Doc; the store helpers report a failure without stopping the test, so an
// id returned after one is not to be relied on.
class RenderTest : public store::ContentTest {
 public:
  void SetUp() override {
    ContentTest::SetUp();
    site_ = Site("Site");
  }
  // SetOptions replaces the options as a whole, so a test that changes one of them should start
  // from this result to keep the fixed clock.
  Renderer::Options Opts() {
    Renderer::Options o;
    o.Now = [] { return kNow; };
    return o;
  }
  // Built on first use from the options in force at that moment, then kept, so later renders in
  // the same test meet the same renderer.
  Renderer& R() {
    if (!r_) r_.emplace(*store_, opts_ ? *opts_ : Opts());
    return *r_;
  }
  // Dropping the renderer makes the next R() build one with the new options. References obtained
  // from R() before this call are dead afterwards.
  void SetOptions(Renderer::Options o) {
    opts_ = std::move(o);
    r_.reset();
  }

  // The id is read from the struct after the create call, which fills it in.
  int64_t Snippet(const std::string& name, const std::string& content) {
    store::Snippet s;
    s.Name = name;
    s.Content = content;
    auto r = store::CreateSnippet(*store_, s);
    EXPECT_TRUE(r) << r.error().Message();
    return s.ID;
  }
  int64_t Asset(const std::string& kind, const std::string& name, const std::string& content) {
    store::Asset a;
    a.Kind = kind;
    a.Name = name;
    a.Content = content;
    auto r = store::CreateAsset(*store_, a);
    EXPECT_TRUE(r) << r.error().Message();
    return a.ID;
  }
  store::File AddFile(store::File f) {
    auto r = store::CreateFile(*store_, f);
    EXPECT_TRUE(r) << r.error().Message();
    return f;
  }
  // A stored page below `parent` (the website when 0) with these templates.
  store::Page AddPage(const std::string& slug, const std::string& html, int64_t parent = 0,
                      const std::function<void(store::Page&)>& edit = {}) {
    // Creating the child comes first because the templates are set by updating an existing page.
    int64_t id = Child(parent ? parent : site_, slug);
    store::Page p = Get(id);
    p.HTML = html;
    // Runs after the HTML is set, so it can override that too.
    if (edit) edit(p);
    auto u = store::UpdatePage(*store_, p);
    EXPECT_TRUE(u) << u.error().Message();
    // Read again, so the caller gets the page as stored and not the edited copy.
    return Get(id);
  }
  // Reads the whole page, changes the copy and writes it back, so fields that edit leaves alone
  // keep their values.
  void EditSite(const std::function<void(store::Page&)>& edit) {
    store::Page p = Get(site_);
    edit(p);
    auto u = store::UpdatePage(*store_, p);
    EXPECT_TRUE(u) << u.error().Message();
  }

  int64_t Collection(const std::string& slug, std::vector<store::Field> fields, bool singleton = false,
                     const std::function<void(store::Collection&)>& edit = {}) {
    store::Collection c;
    c.Slug = slug;
    c.Name = slug;
    c.Fields = std::move(fields);
    c.Singleton = singleton;
    // Last before the create call, so it may replace whatever the parameters set, the name taken
    // from the slug included.
    if (edit) edit(c);
    auto r = store::CreateCollection(*store_, c);
    EXPECT_TRUE(r) << r.error().Message();
    return c.ID;
  }
  // data is the entry's JSON text, passed on as it stands; keys need not be declared as fields of
  // the collection.
  int64_t Item(int64_t collection, const std::string& data, bool published = true) {
    store::Item it;
    it.CollectionID = collection;
    it.Data = data;
    it.Published = published;
    auto r = store::CreateItem(*store_, it);
    EXPECT_TRUE(r) << r.error().Message();
    return it.ID;
  }
  static store::Field F(const std::string& name, const std::string& type, int64_t target = 0) {
    store::Field f;
    f.Name = name;
    f.Type = type;
    f.Collection = target;
    return f;
  }

  // Folds success and failure into one string, which lets a test table hold both kinds and
  // ExpectRendered tell them apart by the prefix.
  static std::string Text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); }
  // RenderString of `src` against the page.
  std::string Str(const std::string& src, const store::Page& page, const std::function<void(Request&)>& edit = {}) {
    // The page is used as passed in, not read from the store, so a test can render changes it
    // never saved. edit sees the request with page and path already set.
    Request req;
    req.Page = page;
    req.Path = page.Path;
    if (edit) edit(req);
    return Text(R().RenderString(req, src));
  }
  // Like Str, but renders the page's own templates into a full document, head included.
  std::string Doc(const store::Page& page, const std::function<void(Request&)>& edit = {}) {
    Request req;
    req.Page = page;
    req.Path = page.Path;
    if (edit) edit(req);
    return Text(R().RenderPage(req));
  }

  int64_t site_ = 0;
  // Empty means that R() falls back to Opts().
  std::optional<Renderer::Options> opts_;
  std::optional<Renderer> r_;
};

// The output equals `want`, or, for a `want` beginning with "error: ", is an
// error whose text contains the rest.
inline void ExpectRendered(const std::string& got, const std::string& want) {
  if (want.starts_with("error: ")) {
    EXPECT_TRUE(got.starts_with("error: ")) << got;
    EXPECT_NE(got.find(want.substr(7)), std::string::npos) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// Every part must appear in the text, in this order.
inline void ExpectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& p : parts) {
    size_t hit = text.find(p, at);
    EXPECT_NE(hit, std::string::npos) << "missing (in order): " << p << "\nin:\n" << text;
    // Without a hit there is no position to search on from, so the remaining parts are not tried.
    if (hit == std::string::npos) return;
    // Moves past the whole hit, so parts cannot overlap and a part listed twice must occur twice.
    at = hit + p.size();
  }
}

}  // namespace kr::render::test
