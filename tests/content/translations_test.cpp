// Translations: linking and unlinking pages and entries as sequences of
// requests with the lists they answer, and the language rules of page and
// collection writes.
#include <gtest/gtest.h>

#include "content/content_family.h"
#include "api/errors.h"
#include "collections/collection_rules.h"
#include "content/translations_api.h"
#include "store/activity.h"
#include "store/collections.h"
#include "store/languages.h"
#include "store/pages.h"

namespace kr::content {
namespace {

class TranslationsTest : public ContentFamilyTest {
 protected:
  // A list answer as "title title*": members in answer order, the current
  // one starred.
  static std::string members(const std::string& body) {
    auto doc = JSONDoc::Parse(body);
    // Returns a marked text with the whole body when the answer is no list, so the failed
    // comparison shows what came instead.
    if (!doc || doc->Root().kind() != JSONView::Kind::Array) return "<not a list> " + body;
    std::string out;
    for (size_t i = 0; i < doc->Root().Size(); ++i) {
      JSONView t = doc->Root().Item(i);
      if (!out.empty()) out += ' ';
      out += std::string(t.Find("title")->AsString());
      if (t.Find("current")->AsBool()) out += '*';
    }
    return out;
  }
  // Returns the raw JSON text of one error parameter: a string keeps its quotes, as in "de", and a
  // number comes bare, as in 2. A missing parameter gives an empty string.
  static std::string param(const std::string& body, std::string_view key) {
    auto doc = JSONDoc::Parse(body);
    if (!doc) return "";
    auto p = doc->Root().Find("params");
    if (!p) return "";
    auto v = p->Find(key);
    return v ? v->Text() : "";
  }
  // An empty string means that the page is in no group.
  std::string pageGroup(int64_t id) { return store::GetPage(*store_, id)->TranslationGroup; }

  // Creates the collection in the store directly, without a request. The store fills in c.ID,
  // which is returned.
  int64_t collection(const std::string& slug, const std::string& lang) {
    store::Collection c;
    c.Slug = slug;
    c.Name = slug;
    c.Lang = lang;
    EXPECT_TRUE(store::CreateCollection(*store_, c));
    return c.ID;
  }
  int64_t item(int64_t collection, const std::string& title) {
    store::Item it;
    it.CollectionID = collection;
    it.Data = R"({"title":")" + title + R"("})";
    EXPECT_TRUE(store::CreateItem(*store_, it));
    return it.ID;
  }
  // Looks the entry up by its id alone, so tests need not know its collection.
  std::string itemGroup(int64_t id) { return store::GetItemByID(*store_, id)->TranslationGroup; }

  struct Step {
    std::string method, target, body;
    int status;
    std::string code;  // or, for 200, the list answered
    // Left out in most rows; an empty value means that the parameter is not checked.
    std::string lang = {}, title = {};  // expected params of the error
  };
  void run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.method + " " + s.target + " " + s.body);
      Answer a = call(s.method, s.target, s.body);
      // A wrong status ends the run, since later steps build on the groups this one should have
      // left. It returns from run() only, so the calling test goes on with its own checks.
      ASSERT_EQ(a.status, s.status) << a.body;
      if (s.status == 200) {
        EXPECT_EQ(members(a.body), s.code);
        continue;
      }
      EXPECT_EQ(a.code(), s.code);
      if (!s.lang.empty()) {
        EXPECT_EQ(param(a.body, "lang"), "\"" + s.lang + "\"");
      }
      if (!s.title.empty()) {
        EXPECT_EQ(param(a.body, "title"), "\"" + s.title + "\"");
      }
    }
  }
};

TEST_F(TranslationsTest, LinkingAndUnlinkingPages) {
  const int64_t root = site();
  const int64_t de = page(root, "de", R"(,"lang":"de")");
  const int64_t en = page(root, "en", R"(,"lang":"en")");
  // Language tags are compared without regard to case: this page counts as "en" and is refused
  // below wherever the page "en" is already a member.
  const int64_t en2 = page(root, "en2", R"(,"lang":"EN")");
  const int64_t fr = page(root, "fr", R"(,"lang":"fr")");
  const int64_t it = page(root, "it", R"(,"lang":"it")");
  const int64_t plain = page(root, "plain");
  auto tr = [](int64_t id) { return "/api/v1/pages/" + std::to_string(id) + "/translations"; };
  // Leaves the move flag out unless it is wanted, so the plain form also tests what happens
  // without it.
  auto with = [](int64_t id, bool move = false) {
    return "{\"page_id\":" + std::to_string(id) + (move ? ",\"move\":true}" : "}");
  };

  // The page in the path is A and the one in the body is B. The groups develop as {de, en}, then
  // also {en2, fr}; moving fr to it gives {fr, it} and leaves en2 alone; moving it to de gives
  // {de, en, it} and leaves fr alone. A move gets past an existing link but not past a language
  // already taken. Repeating a link succeeds without change, and the list keeps its order
  // whichever member is asked.
  run({
      {"POST", tr(de), "{}", 400, "translation.targetRequired"},
      {"POST", tr(de), with(999999), 404, "common.notFound"},
      {"POST", tr(999999), with(de), 404, "common.notFound"},
      {"POST", "/api/v1/pages/x/translations", with(de), 400, "common.invalidParam"},
      {"POST", tr(de), "not json", 400, "common.invalidJSON"},
      // No language anywhere in either tree: both are "de".
      {"POST", tr(plain), with(root), 400, "translation.sameLang", "de"},
      {"POST", tr(plain), with(de), 400, "translation.sameLang", "de"},
      {"POST", tr(de), with(en), 200, "de* en"},
      {"POST", tr(de), with(en), 200, "de* en"},
      {"POST", tr(en), with(de), 200, "de en*"},
      {"POST", tr(de), with(en2), 409, "translation.langTaken", "en"},
      {"POST", tr(fr), with(en2), 200, "en2 fr*"},
      {"POST", tr(it), with(fr), 409, "translation.alreadyLinked", "", "fr"},
      // A without a group takes B out of its group, which dissolves.
      {"POST", tr(it), with(fr, true), 200, "fr it*"},
      // B joins A's group, never the other way round.
      {"POST", tr(de), with(it, true), 200, "de* en it"},
      {"POST", tr(de), with(en2, true), 409, "translation.langTaken", "en"},
      {"GET", tr(it), "", 200, "de en it*"},
      {"DELETE", tr(en), "", 200, "en*"},
      {"GET", tr(de), "", 200, "de* it"},
      {"DELETE", tr(it), "", 200, "it*"},
      {"DELETE", tr(plain), "", 200, "plain*"},
      {"DELETE", tr(999999), "", 404, "common.notFound"},
  });
  // Each page got here its own way: en and it were unlinked by request, de, en2 and fr were left
  // as the last member of a group, and plain never joined one.
  for (int64_t id : {de, en, en2, fr, it, plain}) EXPECT_EQ(pageGroup(id), "") << id;
}

TEST_F(TranslationsTest, PageLinksAnnounceBothPagesAndAreLogged) {
  const int64_t root = site();
  const int64_t de = page(root, "de", R"(,"lang":"de")");
  const int64_t en = page(root, "en", R"(,"lang":"en")");
  const std::string target = "/api/v1/pages/" + std::to_string(de) + "/translations";
  clearEvents();
  ASSERT_EQ(call("POST", target, "{\"page_id\":" + std::to_string(en) + "}").status, 200);
  // One event for each of the two pages, since the answer of either now lists the other.
  EXPECT_EQ(announced(), (std::vector<std::string>{"content.changed page updated", "content.changed page updated"}));
  clearEvents();
  ASSERT_EQ(call("POST", target, "{\"page_id\":" + std::to_string(en) + "}").status, 200);
  EXPECT_TRUE(announced().empty()) << "an existing link changes nothing";

  const std::string group = pageGroup(de);
  // The group name is 16 characters of the lower-case base32 alphabet, which at 5 bits each carry
  // 80 bits.
  EXPECT_EQ(group.size(), 16u);
  EXPECT_EQ(group.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << group;

  // The answer's record: language, path and address of each member.
  Answer a = call("GET", target);
  auto doc = JSONDoc::Parse(a.body);
  ASSERT_TRUE(doc);
  // The first member is the German page, as in the lists of the linking test.
  JSONView first = doc->Root().Item(0);
  EXPECT_EQ(first.Find("lang")->AsString(), "de");
  EXPECT_EQ(first.Find("path")->AsString(), "/de");
  EXPECT_EQ(first.Find("site_id")->AsInt(), root);
  EXPECT_EQ(first.Find("published")->AsBool(), true);
  EXPECT_FALSE(first.Find("collection")) << "pages carry no collection";

  store::ActivityFilter f;
  f.Kind = "page";
  auto log = store::ListActivity(*store_, f);
  ASSERT_TRUE(log);
  ASSERT_FALSE(log->empty());
  // The newest entry comes first, and it names the page in the path, not the one in the body.
  EXPECT_EQ(log->front().ObjectID, std::to_string(de));
  EXPECT_EQ(log->front().Action, "translations");
}

// The one-member-per-language rule counts effective languages, so changes
// above a group member are checked too.
TEST_F(TranslationsTest, PageWritesKeepOneMemberPerLanguage) {
  const int64_t root = site();
  const int64_t en = page(root, "en", R"(,"lang":"en")");
  const int64_t parent = page(root, "parent", R"(,"lang":"de")");
  const int64_t child = page(parent, "child");  // inherits de
  // Not part of the group; it serves as a parent from which a moved page would inherit "en".
  const int64_t other = page(root, "other", R"(,"lang":"en")");
  ASSERT_EQ(call("POST", "/api/v1/pages/" + std::to_string(child) + "/translations",
                 "{\"page_id\":" + std::to_string(en) + "}")
                .status,
            200);
  // The parent is in no group itself, but with "en" its child would inherit that language and
  // clash with the page it is linked to.
  Answer a = call("PUT", "/api/v1/pages/" + std::to_string(parent), R"({"lang":"en"})");
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(a.code(), "translation.langTaken");
  // The refused update left the parent at "de", so this is a separate route to the same clash:
  // under the new parent the child would become "en".
  a = call("POST", "/api/v1/pages/" + std::to_string(child) + "/move",
           "{\"parent_id\":" + std::to_string(other) + "}");
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(a.code(), "translation.langTaken");
  // French is free in the group, so the same kind of change passes; the two refusals come from the
  // clash and not from the link as such.
  EXPECT_EQ(call("PUT", "/api/v1/pages/" + std::to_string(parent), R"({"lang":"fr"})").status, 200);
}

TEST_F(TranslationsTest, LinkingAndUnlinkingEntries) {
  // Entries have no language of their own and take that of their collection, hence one collection
  // per language, a second English one, and one without any.
  const int64_t newsDE = collection("news-de", "de");
  const int64_t newsEN = collection("news-en", "en");
  collection("news-en2", "en");
  collection("news-fr", "fr");
  const int64_t none = collection("plain", "");
  const int64_t d1 = item(newsDE, "d1"), d2 = item(newsDE, "d2");
  const int64_t e1 = item(newsEN, "e1");
  const int64_t e2 = item(store::GetCollectionBySlug(*store_, "news-en2")->ID, "e2");
  const int64_t f1 = item(store::GetCollectionBySlug(*store_, "news-fr")->ID, "f1");
  const int64_t n1 = item(none, "n1");
  // The reference may be a slug or an id in digits, and the steps use both.
  auto tr = [](std::string_view ref, int64_t id) {
    return "/api/v1/collections/" + std::string(ref) + "/items/" + std::to_string(id) + "/translations";
  };
  // The collection is put in as raw JSON, so a row can pass null, a quoted slug, a quoted id or a
  // bare number.
  auto with = [](std::string collection, int64_t id, bool move = false) {
    return "{\"collection\":" + collection + ",\"item_id\":" + std::to_string(id) + (move ? ",\"move\":true}" : "}");
  };
  const std::string en = std::to_string(newsEN);

  // A null or empty collection stands for the one in the path, and an entry is found only in the
  // collection named for it. The groups develop as {d1, e1}, then also {e2, f1}; moving f1 gives
  // {d1, e1, f1} and dissolves the other, which frees e2 to join d2. Two groups with five entries
  // remain for the checks that follow.
  run({
      {"POST", tr("news-de", d1), "{}", 400, "translation.targetRequired"},
      {"POST", tr("news-en", d1), with("null", e1), 404, "common.notFound"},
      {"POST", tr("nope", d1), with("null", e1), 404, "common.notFound"},
      {"POST", tr("news-de", d1), with("\"nope\"", e1), 404, "common.notFound"},
      {"POST", tr("news-de", d1), with("\"news-fr\"", e1), 404, "common.notFound"},
      // The path's collection is named first, even when both lack a language.
      {"POST", tr("plain", n1), with("null", n1), 400, "translation.noLang"},
      {"POST", tr("news-de", d1), with("\"plain\"", n1), 400, "translation.noLang"},
      {"POST", tr("news-de", d1), with("null", d2), 400, "translation.sameLang", "de"},
      {"POST", tr("news-de", d1), with("\"\"", d2), 400, "translation.sameLang", "de"},
      {"POST", tr("news-de", d1), with("\"" + en + "\"", e1), 200, "d1* e1"},
      {"POST", tr("news-de", d1), with(en, e1), 200, "d1* e1"},
      {"POST", tr(std::to_string(newsDE), d1), with("\"news-en\"", e1), 200, "d1* e1"},
      {"POST", tr("news-de", d1), with("\"news-en2\"", e2), 409, "translation.langTaken", "en"},
      {"POST", tr("news-fr", f1), with("\"news-en2\"", e2), 200, "e2 f1*"},
      {"POST", tr("news-de", d1), with("\"news-fr\"", f1), 409, "translation.alreadyLinked", "", "f1"},
      {"POST", tr("news-de", d1), with("\"news-fr\"", f1, true), 200, "d1* e1 f1"},
      {"GET", tr("news-en2", e2), "", 200, "e2*"},
      {"POST", tr("news-de", d2), with("\"news-en2\"", e2), 200, "d2* e2"},
  });
  EXPECT_EQ(itemGroup(d1), itemGroup(f1));
  EXPECT_NE(itemGroup(d1), itemGroup(d2));

  // The collection language check sees both groups.
  const store::Collection de = *store::GetCollection(*store_, newsDE);
  // The language is tried on the collection of d1 and d2, which sit in different groups. "en"
  // clashes in both and "fr" only in the first, while "it" is free in both. An empty language is
  // refused because linked entries need one.
  struct LangCase {
    std::string lang;
    std::string code;
  } cases[] = {{"", "translation.collectionLinked"}, {"en", "translation.langTaken"}, {"fr", "translation.langTaken"},
               {"it", ""}};
  for (const LangCase& c : cases) {
    SCOPED_TRACE(c.lang);
    auto r = collections::CollectionLangErr(*store_, de, c.lang);
    // A result with a value means the language is allowed, so it must be present exactly where the
    // row names no code.
    ASSERT_EQ(r.has_value(), c.code.empty());
    if (r) continue;
    // Turns the error into the answer a client would get, so that status and code can be checked
    // without sending a request.
    api::ErrAnswer a = api::errAnswer(r.error());
    EXPECT_EQ(a.Status, 409);
    EXPECT_EQ(member(a.Body(), "code"), "\"" + c.code + "\"");
    if (c.lang.empty()) {
      EXPECT_EQ(param(a.Body(), "count"), "2") << "two groups, five entries";
    }
  }
  const store::Collection free = *store::GetCollection(*store_, none);
  // The attempts to link n1 were refused, so this collection has no linked entries and may go
  // without a language.
  EXPECT_TRUE(collections::CollectionLangErr(*store_, free, ""));

  clearEvents();
  // The first request shrinks the group to {d1, f1}; the second takes out d1, and f1 is left
  // alone.
  run({
      {"DELETE", tr("news-en", e1), "", 200, "e1*"},
      {"DELETE", tr("news-de", d1), "", 200, "d1*"},
  });
  EXPECT_EQ(itemGroup(f1), "") << "a group of one dissolves";
  // events_ is read directly here, so the test takes the lock itself, after the last request has
  // been answered.
  std::lock_guard lock(mu_);
  // One event for each request: dissolving the group of f1 does not add a third.
  ASSERT_EQ(events_.size(), 2u);
  ASSERT_EQ(events_[0].Changes.size(), 1u);
  EXPECT_EQ(events_[0].Changes[0].Kind, "item");
  EXPECT_EQ(events_[0].Changes[0].ID, e1);
  EXPECT_EQ(events_[0].Changes[0].Collection, "news-en");
}

TEST_F(TranslationsTest, ReadTokensMayOnlyRead) {
  const int64_t root = site();
  const int64_t de = page(root, "de", R"(,"lang":"de")");
  const std::string target = "/api/v1/pages/" + std::to_string(de) + "/translations";
  EXPECT_EQ(serve("GET", target, {bearer(readToken_)}).status, 200);
  // Page 1 need not be a valid target, since the token is refused whatever the body asks for.
  EXPECT_EQ(serveBody("POST", target, R"({"page_id":1})", {bearer(readToken_)}).status, 403);
  // Without a token the answer is 401, which keeps an unknown caller apart from a known one that
  // lacks the right to write.
  EXPECT_EQ(serve("GET", target).status, 401);
}

}  // namespace
}  // namespace kr::content
