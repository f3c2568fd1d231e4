// Shared preview links over real HTTP: the link routes, and the kr_preview
// road with drafts, the linked subtree, expiry and its headers.
#include <gtest/gtest.h>

#include <memory>

#include "http/server.h"
#include "delivery/delivery_family.h"
#include "delivery/preview_links.h"
#include "support/raw_client.h"
#include "util/time.h"

namespace kr::delivery {

namespace {

using http::testing::RawConn;
using http::testing::RawResponse;

}  // namespace

// The subtree check behind a preview link is tested on its own first, with made-up page loaders,
// because a chain of 150 pages is cheaper to invent than to store. The tests after it send real
// requests: one creates a link through the JSON routes, takes the token from the answer and puts
// it into the kr_preview query of an ordinary page address. The status and a marker text in the
// body then tell whether the token, the host and the page's place in the tree were accepted.
TEST(IsWithin, LooksAtThePageAndNinetyNineAncestors) {
  // Page i's parent is page i - 1; page 1 is a root.
  const delivery::PageLoader load = [](int64_t id) -> Result<store::Page> {
    store::Page p;
    p.ID = id;
    // Page 1 keeps no parent, which ends every chain.
    if (id > 1) p.ParentID = id - 1;
    return p;
  };
  const delivery::PageLoader failing = [](int64_t) -> Result<store::Page> { return Fail(Error::Plain("disk gone")); };
  store::Page deep;
  deep.ID = 150;
  deep.ParentID = 149;
  // From page 150, 99 steps up lead to 150 - 99 = 51, the last one that counts, and page 50 is one
  // step too far. The bound also ends the walk if parents ever formed a loop. In the last row the
  // linked id equals the parent id already known from the page, yet the answer is false: an
  // ancestor counts only once it has been read, and a read error refuses access.
  const struct {
    int64_t linked;
    const delivery::PageLoader* loader;
    bool want;
  } cases[] = {
      {150, &load, true},    // the page itself
      {149, &load, true},    // its parent
      {51, &load, true},     // the 99th ancestor
      {50, &load, false},    // the 100th ancestor is not looked at
      {151, &load, false},   // a page below it
      {149, &failing, false},  // a parent that cannot be read
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delivery::isWithin(deep, c.linked, *c.loader), c.want) << c.linked;
  }
  store::Page root;
  root.ID = 1;
  // A root has no parent to go on to, so the walk ends at once with false.
  EXPECT_FALSE(delivery::isWithin(root, 2, load));
}

// Provides one website with an unpublished page and an unpublished child, a published sibling and
// a page whose template does not parse. Requests are written to the socket by hand, so target and
// Host arrive exactly as a test spells them, percent signs included.
class PreviewLinksTest : public test::Loopback<DeliveryFamilyTest> {
 protected:
  void SetUp() override {
    test::Loopback<DeliveryFamilyTest>::SetUp();
    home_ = site("Home", "home.test");
    draft_ = page(home_, "draft", R"(,"html":"DRAFT {{ page.title }}","published":false)");
    kid_ = page(draft_, "kid", R"(,"html":"KID","published":false)");
    page(home_, "sibling", R"(,"html":"SIBLING")");
    page(home_, "broken", R"(,"html":"{% if %}","published":false)");
  }

  // Sends one request over a fresh connection and returns the answer. The write token is added
  // only when auth is set, so by default the caller is a plain visitor.
  RawResponse request(const std::string& method, const std::string& target, const std::string& host = "home.test",
                      const std::string& body = "", bool auth = false) {
    RawConn c(listener_->Port());
    // Connection: close tells the server to end the connection after this single answer.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (auth) req += "Authorization: Bearer " + writeToken_ + "\r\n";
    // A POST without a body still announces a Content-Length of 0.
    if (!body.empty() || method == "POST") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // so a failure is recorded here and an empty response is handed back.
    EXPECT_TRUE(c.Send(req));
    auto r = c.Read();
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : RawResponse{};
  }
  RawResponse api(const std::string& method, const std::string& target, const std::string& body = "") {
    return request(method, target, "home.test", body, true);
  }
  // A new link of `page`; its token.
  std::string link(int64_t page) {
    // The empty object asks for the default lifetime, which is seven days.
    RawResponse r = api("POST", "/api/v1/pages/" + std::to_string(page) + "/preview-links", "{}");
    EXPECT_EQ(r.status, 201) << r.body;
    auto doc = JSONDoc::Parse(r.body);
    return doc ? std::string(doc->Root().Find("token")->AsString()) : "";
  }

  int64_t home_ = 0, draft_ = 0, kid_ = 0;
};

TEST_F(PreviewLinksTest, CreatesListsAndDeletesLinks) {
  const std::string base = "/api/v1/pages/" + std::to_string(draft_) + "/preview-links";
  // Zero and a missing value both mean the default of 7 days, 1 and 90 are the accepted ends of
  // the range, and everything outside it or not a number is a 400.
  const struct {
    const char* body;
    int status;
    int64_t days;  // of the lifetime
  } cases[] = {
      {R"({"days":0})", 201, 7}, {"{}", 201, 7},           {R"({"days":1})", 201, 1}, {R"({"days":90})", 201, 90},
      {R"({"days":91})", 400, 0}, {R"({"days":-1})", 400, 0}, {R"({"days":"x"})", 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RawResponse r = api("POST", base, c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 201) continue;
    // Compares the difference of the two stamps, so the moment of the request does not matter: 7
    // days are 7 * 86400 = 604800 seconds.
    EXPECT_EQ(num(r.body, "expires_at") - num(r.body, "created_at"), c.days * 86400);
    EXPECT_EQ(num(r.body, "page_id"), draft_);
    EXPECT_EQ(member(r.body, "author"), "\"Token \u201ewriter\u201c\"");
    const std::string token = member(r.body, "token");
    // 36 characters of token plus the two quotes of the raw JSON text.
    ASSERT_EQ(token.size(), 38u) << token;
    // The search starts behind the opening quote. The first character that is not a lowercase hex
    // digit must be the closing quote at index 37, so all 36 between are hex.
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 1), 37u) << token;
  }
  RawResponse range = api("POST", base, R"({"days":91})");
  EXPECT_NE(range.body.find(R"("code":"preview.daysRange")"), std::string::npos) << range.body;
  EXPECT_NE(range.body.find("days must be between 1 and 90"), std::string::npos) << range.body;
  EXPECT_NE(range.body.find(R"("params":{"max":90,"min":1})"), std::string::npos) << range.body;
  EXPECT_EQ(api("POST", "/api/v1/pages/99999/preview-links", "{}").status, 404);
  EXPECT_EQ(api("POST", "/api/v1/pages/x/preview-links", "{}").status, 400);
  EXPECT_EQ(request("GET", base).status, 401) << "write access is needed to list";

  RawResponse list = api("GET", base);
  ASSERT_EQ(list.status, 200);
  auto doc = JSONDoc::Parse(list.body);
  ASSERT_TRUE(doc);
  // Four of the seven requests above were accepted. The refused ones must leave no link behind.
  ASSERT_EQ(doc->Root().Size(), 4u);
  const int64_t newest = doc->Root().Item(0).Find("id")->AsInt();
  // The list runs from newest to oldest. Ids are compared because the links may all have been made
  // within the same second.
  EXPECT_GT(newest, doc->Root().Item(3).Find("id")->AsInt());
  // Listing an unknown page gives an empty list, while creating a link for it above is a 404.
  EXPECT_EQ(api("GET", "/api/v1/pages/99999/preview-links").body, "[]\n");

  EXPECT_EQ(api("DELETE", "/api/v1/preview-links/" + std::to_string(newest)).status, 204);
  // The link is already gone, so a second delete finds nothing.
  EXPECT_EQ(api("DELETE", "/api/v1/preview-links/" + std::to_string(newest)).status, 404);
}

TEST_F(PreviewLinksTest, ShowsTheLinkedSubtreeWithDrafts) {
  const std::string token = link(draft_);
  const std::string q = "?kr_preview=" + token;
  struct Case {
    const char* name;
    std::string target;
    const char* host;
    int status;
    const char* mark;
  };
  // The sibling is published and still refused, because the link covers only its own page and what
  // lies below. A missing page gets the same text, so the answer does not tell which addresses
  // exist. The encoded rows use %5F for the underscore: the parameter must be recognised after
  // decoding, as the wrong token there has to get the preview refusal and not an ordinary page
  // answer.
  const Case cases[] = {
      {"the unpublished linked page", "/draft" + q, "home.test", 200, "DRAFT draft"},
      {"its unpublished child", "/draft/kid" + q, "home.test", 200, "KID"},
      {"under any host name", "/draft" + q, "unknown.test", 200, "DRAFT draft"},
      {"a sibling", "/sibling" + q, "home.test", 404, "This address does not belong to the preview link."},
      {"the website root", "/" + q, "home.test", 404, "This address does not belong to the preview link."},
      {"no such page", "/draft/none" + q, "home.test", 404, "This address does not belong to the preview link."},
      {"a wrong token", "/draft?kr_preview=" + std::string(36, 'a'), "home.test", 404,
       "This preview link is invalid or has expired."},
      {"an empty token", "/draft?kr_preview", "home.test", 404, "This preview link is invalid or has expired."},
      {"a percent-encoded name", "/draft?kr%5Fpreview=" + token, "home.test", 200, "DRAFT draft"},
      {"a percent-encoded name, wrong token", "/draft?kr%5fpreview=" + std::string(36, 'a'), "home.test", 404,
       "This preview link is invalid or has expired."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = request("GET", c.target, c.host);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.mark), std::string::npos) << r.body;
    // These headers are checked on refusals as well. With no-store, a draft or an old refusal is
    // not kept by the browser or a proxy.
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(r.headers.Get("X-Robots-Tag"), "noindex, nofollow");
    // The token is part of the address, and without this header a link clicked on the page could
    // pass it on to another site as the referrer.
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(r.headers.Has("X-Cache")) << "the page cache is never asked";
  }
  // Nothing may have been written to the page cache either, or a later visitor without a token
  // could be served a draft.
  EXPECT_EQ(cache_.get()->Stats().Entries, 0);

  // Linking the root page puts the whole website below the link, including the page with the
  // broken template.
  const std::string all = link(home_);
  RawResponse broken = request("GET", "/broken?kr_preview=" + all);
  EXPECT_EQ(broken.status, 500);
  EXPECT_NE(broken.body.find("The page could not be rendered."), std::string::npos) << broken.body;
  EXPECT_EQ(broken.body.find("HTML: "), std::string::npos) << "no template error text";
  EXPECT_EQ(request("GET", "/sibling?kr_preview=" + all).status, 200) << "a root link opens the whole website";
  EXPECT_EQ(request("GET", "/draft").status, 404) << "without the token the draft stays hidden";
}

// A link is bound to its website: under another website's host it reads as
// a bad token, so that its drafts never run in that website's origin.
TEST_F(PreviewLinksTest, RefusedUnderAnotherWebsitesHost) {
  // The second website claims two host names, and the link must be refused under both.
  const int64_t shop = site("Shop", "shop.test, www.shop.test");
  const std::string token = link(draft_);
  const std::string shopToken = link(page(shop, "sale", R"(,"html":"SALE","published":false)"));
  // Port and letter case of the Host are ignored, so HOME.test:8080 counts as home.test. A host
  // that belongs to no website is accepted, since there is no other website whose origin the draft
  // could run in. The last two rows repeat the check in the other direction with a link of the
  // shop.
  const struct {
    const char* name;
    std::string target;
    const char* host;
    int status;
    const char* mark;
  } cases[] = {
      {"its own host", "/draft?kr_preview=" + token, "home.test", 200, "DRAFT draft"},
      {"its own host with a port, any case", "/draft?kr_preview=" + token, "HOME.test:8080", 200, "DRAFT draft"},
      {"a host no website claims", "/draft?kr_preview=" + token, "127.0.0.1", 200, "DRAFT draft"},
      {"another website's host", "/draft?kr_preview=" + token, "shop.test", 404, "This preview link is invalid or has expired."},
      {"another website's second host", "/draft?kr_preview=" + token, "www.shop.test:443", 404,
       "This preview link is invalid or has expired."},
      {"the other website's own link", "/sale?kr_preview=" + shopToken, "shop.test", 200, "SALE"},
      {"the other link under this website's host", "/sale?kr_preview=" + shopToken, "home.test", 404,
       "This preview link is invalid or has expired."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = request("GET", c.target, c.host);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.mark), std::string::npos) << r.body;
    if (c.status != 200) {
      // A refusal must not carry the content of either website's draft, whatever else it says.
      EXPECT_EQ(r.body.find("DRAFT"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("SALE"), std::string::npos) << r.body;
    }
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  }
}

TEST_F(PreviewLinksTest, ExpiredLinksAreRefused) {
  const std::string token = link(kid_);  // seven days
  // Read after the link was made, so this is never earlier than its creation time.
  const int64_t made = NowUnix();
  // The clock closure keeps its own reference to the number, so it stays valid after this test
  // returns, and the test moves time by writing through the pointer.
  auto now = std::make_shared<int64_t>(made);
  ServerTestAccess::now(family<PreviewLinksAPI>()) = [now] { return *now; };
  // Shows that the link works under the replaced clock, so the refusal below is due to the time
  // alone.
  EXPECT_EQ(request("GET", "/draft/kid?kr_preview=" + token).status, 200);
  *now = made + 7 * 86400 + 5;  // past its expiry, whatever second it was made in
  RawResponse r = request("GET", "/draft/kid?kr_preview=" + token);
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("Preview expired"), std::string::npos) << r.body;
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
}

}  // namespace kr::delivery
