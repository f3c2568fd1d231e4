// Small builders for page-tree tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store/pages.h"
#include "store/records_content.h"
#include "store/sites.h"
#include "support/store_fixture.h"

namespace kr::store {

// Adds page-tree builders to the store fixture. The builders that return a value use EXPECT, so a
// failed call marks the test failed but lets it run on.
class ContentTest : public StoreTest {
 protected:
  // A website root (published).
  int64_t Site(const std::string& title = "Site", const std::string& domains = "") {
    auto s = store::CreateSite(*store_, title, domains);
    EXPECT_TRUE(s) << s.error().Message();
    // An ID of 0 stands for a site that could not be created.
    return s ? s->ID : 0;
  }
  // A published child page.
  int64_t Child(int64_t parent, const std::string& slug, bool published = true, bool catchAll = false,
                const std::string& lang = "") {
    Page p;
    p.ParentID = parent;
    p.Slug = slug;
    p.Title = slug;
    p.Published = published;
    p.CatchAll = catchAll;
    p.Lang = lang;
    auto r = store::CreatePage(*store_, p);
    EXPECT_TRUE(r) << r.error().Message();
    // The ID is read from the same p handed to CreatePage, so this depends on that call filling it
    // in.
    return p.ID;
  }
  Page Get(int64_t id) {
    auto p = store::GetPage(*store_, id);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : Page{};
  }
  void Exec(const std::string& sql) {
    auto r = Q().Exec(sql);
    // ASSERT returns only from this helper; the calling test carries on.
    ASSERT_TRUE(r) << r.error().Message();
  }
};

}  // namespace kr::store
