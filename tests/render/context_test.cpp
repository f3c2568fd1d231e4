// The template context: page, route and site maps, published-only listings,
// media URLs and picture markup, cache hints and the hooks' functions.
#include "render/internal/render.h"
#include "render_fixture.h"

namespace kr::render::test {
namespace {

using Context_ = RenderTest;

// Below the page are a published, an unpublished and a nav-hidden child, plus "other" with
// children of its own. The rows vary the function's arguments and the two request flags
// separately.
TEST_F(Context_, ListingsArePublishedOnlyUnlessPreviewOrDrafts) {
  store::Page page = AddPage("a", "");
  Child(page.ID, "pub");
  Child(page.ID, "draft", false);
  int64_t hidden = Child(page.ID, "hidden");
  // Child returns just an id, so the row is read back, changed and stored again to hide it from
  // navigation.
  store::Page h = Get(hidden);
  h.HideInNav = true;
  ASSERT_TRUE(store::UpdatePage(*store_, h));
  int64_t other = Child(page.ID, "other");
  Child(other, "deep");
  // In spite of its slug this child stays visible. HideInNav is set on deep-hidden2 alone, which
  // is why children(other) still lists deep-hidden.
  Child(other, "deep-hidden");
  store::Page dh = Get(Child(other, "deep-hidden2"));
  dh.HideInNav = true;
  ASSERT_TRUE(store::UpdatePage(*store_, dh));

  std::string list = "{% for p in children(ARGS) %}{{ p.slug }},{% endfor %}";
  // Puts the arguments in place of the four letters ARGS. An empty string gives children(), which
  // lists the children of the page being rendered.
  auto with = [&](const std::string& args) {
    std::string s = list;
    s.replace(s.find("ARGS"), 4, args);
    return s;
  };
  // Either flag alone brings in the unpublished child, and neither brings in the hidden one; that
  // takes true as an argument. A number selects another parent, and true may follow it. The
  // preview variable is also true when just Drafts is set.
  struct Case {
    std::string src;
    bool preview, drafts;
    const char* want;
  } cases[] = {
      {with(""), false, false, "pub,other,"},
      {with(""), true, false, "pub,draft,other,"},
      {with(""), false, true, "pub,draft,other,"},
      {with("true"), false, false, "pub,hidden,other,"},
      {with(std::to_string(other)), false, false, "deep,deep-hidden,"},
      {with(std::to_string(other) + ", true"), false, false, "deep,deep-hidden,deep-hidden2,"},
      {"{% for p in nav() %}{{ p.slug }},{% endfor %}", false, false, "a,"},
      {"{{ preview }}", false, true, "true"},
      {"{{ preview }}", false, false, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src + (c.preview ? " preview" : "") + (c.drafts ? " drafts" : ""));
    EXPECT_EQ(Str(c.src, page, [&](Request& r) {
                r.Preview = c.preview;
                r.Drafts = c.drafts;
              }),
              c.want);
  }
}

TEST_F(Context_, PageRouteAndSiteMaps) {
  // Domains holds one name per line and site.domain is the first of them. The language set here on
  // the site is what page.lang shows for the page below it.
  EditSite([](store::Page& p) {
    p.Domains = "example.org\nwww.example.org";
    p.Lang = "en";
  });
  store::Page page = AddPage("a", "", 0, [](store::Page& p) { p.Description = "d"; });
  // The expected day and year are constants, so these rows depend on the fixture's clock rather
  // than the real one. The date filter takes a layout in which 2006 stands for the year.
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"{{ page.title }}|{{ page.path }}|{{ page.lang }}|{{ page.parent_id }}|{{ page.blocks|length }}",
       "a|/a|en|SITE|0"},
      {"{{ route.path }}|{{ route.slug }}|{{ route.rest|join:\",\" }}|{{ route.query.q }}", "/a|x/y|x,y|1"},
      {"{{ site.title }}|{{ site.domain }}|{{ site.domains|join:\",\" }}|{{ site.favicon }}|{{ site.parent_id }}",
       "Site|example.org|example.org,www.example.org||"},
      {"{{ today }}", "2024-03-09"},
      {"{{ now|date:\"2006\" }}", "2024"},
      {"{{ language_name(\"pt_BR\") }}", "Português (BR)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    std::string want = c.want;
    // The site's id is known only at run time, so the table holds SITE in its place. The search is
    // case-sensitive and leaves the title "Site" in another row alone.
    if (auto at = want.find("SITE"); at != std::string::npos) want.replace(at, 4, std::to_string(site_));
    EXPECT_EQ(Str(c.src, page, [](Request& r) {
                // The two rest segments appear joined as route.slug and as a list in route.rest,
                // while route.path stays the page's own path. Of the two values of q the first is
                // shown, and a key with no values at all must not break the map.
                r.Rest = {"x", "y"};
                r.Query = {{"q", {"1", "2"}}, {"empty", {}}};
              }),
              want);
  }
  // An unsaved page of an unknown site still renders with a site map of its id.
  store::Page loose;
  // No site is stored under this id. The id still reaches site.id, the title stays empty and the
  // language falls back to "de".
  loose.RootID = 9999;
  loose.Title = "Loose";
  EXPECT_EQ(Str("{{ site.id }}|{{ site.title }}|{{ page.lang }}|{{ route.slug }}", loose), "9999||de|");
}

// The caller's root stands in for the render's own read of it (the front
// door has just chosen it), but only as the root of the page rendered.
TEST_F(Context_, TheCallersRootServesItsOwnPages) {
  store::Page page = AddPage("a", "");
  // A copy of the stored root with another title, so the output tells which of the two the render
  // used: "Chosen" for the caller's object, "Site" for the stored row.
  auto given = std::make_shared<store::Page>(*store::GetPageOutline(*store_, site_));
  given->Title = "Chosen";
  EXPECT_EQ(Str("{{ site.title }}", page, [&](Request& r) { r.Root = given; }), "Chosen");
  // With a different id the object no longer matches the page's RootID, and the render has to
  // ignore it and read the stored root.
  given->ID = site_ + 1000;
  EXPECT_EQ(Str("{{ site.title }}", page, [&](Request& r) { r.Root = given; }), "Site");
}

// A page's own children are completed from the page instead of its chain:
// they must list as the same children asked for from another page.
TEST_F(Context_, OwnChildrenListAsFromElsewhere) {
  // The language is set two levels above the children. "kid" must get "en" through its parent,
  // while "fr" keeps its own.
  store::Page section = AddPage("section", "", 0, [](store::Page& p) { p.Lang = "en"; });
  store::Page page = AddPage("page", "", section.ID);
  store::Page other = AddPage("other", "", section.ID);
  AddPage("kid", "", page.ID, [](store::Page& p) { p.Description = "d"; });
  AddPage("fr", "", page.ID, [](store::Page& p) { p.Lang = "fr"; });
  // Path, language and parent are the fields that depend on where a page hangs in the tree, so
  // these are where the two ways of listing could differ.
  const std::string list = "{% for c in children() %}{{ c.path }} {{ c.lang }} {{ c.parent_id }};{% endfor %}";
  const std::string own = Str(list, page);
  // The second listing is rendered from a sibling and names the parent by id, so the page being
  // rendered cannot supply the values.
  EXPECT_EQ(own, Str("{% for c in children(" + std::to_string(page.ID) + ") %}{{ c.path }} {{ c.lang }} "
                     "{{ c.parent_id }};{% endfor %}",
                     other));
  // Equal strings could both be empty or both be wrong. This pins the full path and the inherited
  // language of one child.
  EXPECT_NE(own.find("/section/page/kid en"), std::string::npos) << own;
}

// Rows from a listing and a map built straight from a page take separate routes to the template,
// and authors rely on both offering the same names.
TEST_F(Context_, PageMapsOfPagesAndListedRowsHoldTheSameKeysAndValues) {
  store::Page parent = AddPage("parent", "");
  // Every optional field is filled and every flag set, so that a key left out for an empty value
  // would not go unnoticed.
  store::Page kid = AddPage("kid", "", parent.ID, [](store::Page& p) {
    p.Title = "Kid";
    p.Description = "d";
    p.MetaTitle = "m";
    p.NoIndex = p.NoFollow = p.HideInNav = true;
  });
  // Ids and times come from the stored pages because they differ from run to run. The keys stand
  // in sorted order, the order in which the json filter writes them.
  const std::string want = R"({"created_at":)" + std::to_string(kid.CreatedAt) +
                           R"(,"description":"d","hidden":true,"id":)" + std::to_string(kid.ID) +
                           R"(,"lang":"de","meta_title":"m","nofollow":true,"noindex":true,"parent_id":)" +
                           std::to_string(parent.ID) + R"(,"path":"/parent/kid","slug":"kid","title":"Kid","updated_at":)" +
                           std::to_string(kid.UpdatedAt) + "}";
  // The argument true is needed because the child is hidden from navigation; without it the loop
  // would print nothing.
  EXPECT_EQ(Str("{% for p in children(true) %}{{ p|json|safe }}{% endfor %}", parent), want);
  tmpl::Map m = pageMap(kid);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // The same thirteen keys as in the JSON above. A key added to one side must be added to the
  // other and to both expectations.
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "description", "hidden", "id", "lang", "meta_title",
                                            "nofollow", "noindex", "parent_id", "path", "slug", "title",
                                            "updated_at"}));
  EXPECT_EQ(m.at("title").String(), "Kid");
  EXPECT_EQ(m.at("path").String(), "/parent/kid");
  EXPECT_EQ(*m.at("hidden").AsBool(), true);
}

// The language root is the page itself when it sets the language, otherwise the ancestor that
// does: "below" finds "en". An id as argument starts the search at that page instead.
TEST_F(Context_, LangRootAndAssetURL) {
  int64_t en = Child(site_, "en", true, false, "en");
  int64_t below = Child(en, "below");
  int64_t css = Asset("css", "c", "x{}");
  // The asset is read back for its UpdatedAt, which ends the URL as v. A changed asset thus gets a
  // new address and browsers do not keep using the old copy.
  store::Asset a = *store::GetAsset(*store_, css);
  // An unknown page or asset id is an error that names the id, unlike image() and file(), which
  // print nothing for one.
  struct Case {
    int64_t page;
    std::string src;
    std::string want;
  } cases[] = {
      {en, "{{ lang_root().slug }}", "en"},
      {below, "{{ lang_root().slug }}|{{ lang_root().lang }}", "en|en"},
      {below, "{{ lang_root(" + std::to_string(site_) + ").title }}", "Site"},
      {below, "{{ lang_root(99999) }}", "error: lang_root(99999): not found"},
      {below, "{{ asset_url(" + std::to_string(css) + ") }}",
       "/_assets/css/" + std::to_string(css) + ".css?v=" + std::to_string(a.UpdatedAt)},
      {below, "{{ asset_url(99999) }}", "error: asset 99999: not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    ExpectRendered(Str(c.src, Get(c.page)), c.want);
  }
}

TEST_F(Context_, FileAndImageFunctionsSignPrivateMediaOnlyInPreviewAndDrafts) {
  auto o = Opts();
  o.SignMedia = [](std::string_view file, std::string_view url) {
    return "/media/" + std::string(url) + "?sig=" + std::string(file);
  };
  SetOptions(o);
  store::File jpg;
  jpg.Name = "photo";
  jpg.Path = "p/photo.jpg";
  jpg.Mime = "image/jpeg";
  jpg.Width = 800;
  jpg.Height = 600;
  jpg.Alt = "A & B";
  // Two smaller sizes are stored; the original closes the srcset as the 800w entry.
  jpg.Variants = {{320, 240, "p/photo-320w.jpg"}, {640, 480, "p/photo-640w.jpg"}};
  jpg = AddFile(jpg);
  store::File gif;
  gif.Name = "anim";
  gif.Path = "p/anim.gif";
  gif.Mime = "image/gif";
  gif = AddFile(gif);
  store::File secret = jpg;
  // The copy carries the id of the stored photo, which is cleared before it is added as a file of
  // its own.
  secret.ID = 0;
  secret.Path = "p/secret.png";
  secret.Mime = "image/png";
  // Without variants the srcset is a single URL with no width after it, although the copied width
  // of 800 is still set.
  secret.Variants = {};
  secret.Private = true;
  secret = AddFile(secret);
  store::Page page = AddPage("a", "");
  auto id = [](const store::File& f) { return std::to_string(f.ID); };

  // The WebP source lists each JPEG address with .webp appended, and the img keeps the JPEGs for
  // browsers that cannot use it. The alt text comes from the file and is escaped.
  EXPECT_EQ(Str("{{ image(" + id(jpg) + ") }}", page),
            "<picture><source type=\"image/webp\" srcset=\"/media/p/photo-320w.jpg.webp 320w, "
            "/media/p/photo-640w.jpg.webp 640w, /media/p/photo.jpg.webp 800w\" sizes=\"100vw\">"
            "<img src=\"/media/p/photo.jpg\" srcset=\"/media/p/photo-320w.jpg 320w, /media/p/photo-640w.jpg 640w, "
            "/media/p/photo.jpg 800w\" sizes=\"100vw\" width=\"800\" height=\"600\" alt=\"A &amp; B\" "
            "loading=\"lazy\" decoding=\"async\"></picture>");
  // No variants and no dimensions: a plain img without picture, srcset, width or height. The alt
  // attribute stays even when empty.
  EXPECT_EQ(Str("{{ image(" + id(gif) + ", \"\", \"hero\") }}", page),
            "<img src=\"/media/p/anim.gif\" alt=\"\" class=\"hero\" loading=\"lazy\" decoding=\"async\">");
  EXPECT_EQ(Str("[{{ image(99999) }}][{{ file(99999) }}][{{ file(\"\") }}]", page), "[][][]");
  EXPECT_EQ(Str("{{ file(" + id(jpg) + ").srcset }}|{{ file(" + id(jpg) + ").private }}", page),
            "/media/p/photo-320w.jpg 320w, /media/p/photo-640w.jpg 640w, /media/p/photo.jpg 800w|false");

  // A private file keeps its ordinary address in a live render. In preview or drafts the WebP
  // address is signed as well, but for the path of the original: sig=p/secret.png.
  struct Case {
    bool preview, drafts;
    const char* want;
  } cases[] = {
      {false, false, "/media/p/secret.png|/media/p/secret.png.webp"},
      {true, false, "/media/p/secret.png?sig=p/secret.png|/media/p/secret.png.webp?sig=p/secret.png"},
      {false, true, "/media/p/secret.png?sig=p/secret.png|/media/p/secret.png.webp?sig=p/secret.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Str("{{ file(" + id(secret) + ").url }}|{{ file(" + id(secret) + ").webp_srcset }}", page,
                  [&](Request& r) {
                    r.Preview = c.preview;
                    r.Drafts = c.drafts;
                  }),
              c.want);
  }
}

TEST_F(Context_, CacheHintsAndHookFunctions) {
  // The numbers are floating point, as JSON decoding tends to give them. Whole ones must print
  // without a fraction, up to 2^53 here, while 2.5 keeps its own.
  auto shared = std::make_shared<tmpl::Value>(
      tmpl::Value(tmpl::Map{{"n", tmpl::Value(3.0)}, {"half", tmpl::Value(2.5)}, {"big", tmpl::Value(9007199254740992.0)}}));
  std::vector<bool> memos;
  std::vector<std::string> seen;
  auto o = Opts();
  // Records the memo flag and the path with the first argument in key order, then hands out a copy
  // of the shared answer.
  o.Workflow = [&](const Context&, std::string_view path, const std::map<std::string, std::string>& args,
                   bool memo) -> Result<tmpl::Value> {
    memos.push_back(memo);
    seen.push_back(std::string(path) + "?" + (args.empty() ? "" : args.begin()->first + "=" + args.begin()->second));
    return *shared;
  };
  // Answers with JSON text that repeats the fixed parameter k, which shows that search("k", "v")
  // passed its pair on. The count check covers search() without arguments.
  o.Search = [](const Request&, const QueryValues& fixed) -> Result<SearchResult> {
    return SearchResult{"{\"total\":2.0,\"hits\":[{\"excerpt\":\"<mark>x</mark>\"}],\"q\":\"" +
                            (fixed.count("k") ? fixed.at("k").front() : std::string()) + "\"}",
                        {}};
  };
  SetOptions(o);
  store::Page page = AddPage("a", "");

  Request req;
  req.Page = page;
  // Arguments after the path are read as name and value pairs, here a=1. The last one has no
  // partner, and the call still succeeds.
  auto out = R().RenderString(req, "{% with w=workflow(\"flow\", \"a\", \"1\", \"odd\") %}{{ w.n }} {{ w.half }} {{ w.big }}{% endwith %}");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "3 2.5 9007199254740992");
  // Calling a workflow limits how long the page may be cached, here to 60 seconds.
  EXPECT_EQ(req.CacheFor, std::chrono::seconds(60));
  EXPECT_EQ(seen, std::vector<std::string>{"flow?a=1"});
  // The hook's shared answer is left as it was.
  EXPECT_NE(shared->Attr("n").AsFloat(), nullptr);

  // The shortest limit wins, whatever the order.
  Request lower;
  lower.Page = page;
  // The limit of 30 seconds is set before the render, so the workflow's 60 must not raise it.
  // Afterwards 10 lowers it and 20 changes nothing.
  lower.limitCache(std::chrono::seconds(30));
  ASSERT_TRUE(R().RenderString(lower, "{{ workflow(\"flow\") }}"));
  EXPECT_EQ(lower.CacheFor, std::chrono::seconds(30));
  lower.limitCache(std::chrono::seconds(10));
  lower.limitCache(std::chrono::seconds(20));
  EXPECT_EQ(lower.CacheFor, std::chrono::seconds(10));

  // search(): no caching; the excerpt is HTML; recorded only live.
  Request live;
  live.Page = page;
  // The total arrives as 2.0 and prints as 2. The mark element comes through unescaped, so the
  // highlighting works without a safe filter in the template.
  EXPECT_EQ(Text(R().RenderString(live, "{% with s=search(\"k\", \"v\") %}{{ s.total }} {{ s.q }} {{ s.hits.0.excerpt }}{% endwith %}")),
            "2 v <mark>x</mark>");
  EXPECT_TRUE(live.NoCache);
  EXPECT_EQ(live.Searches.size(), 1u);
  Request prev;
  prev.Page = page;
  prev.Preview = true;
  // A preview search still forbids caching but leaves no record, so editors trying out a page do
  // not add to the searches collected.
  ASSERT_TRUE(R().RenderString(prev, "{{ search() }}{{ workflow(\"flow\") }}"));
  EXPECT_TRUE(prev.NoCache);
  EXPECT_TRUE(prev.Searches.empty());
  // One entry for each of the three workflow calls in order: two live renders, then the preview.
  EXPECT_EQ(memos, (std::vector<bool>{false, false, true})) << "previews may reuse remembered answers";

  // Without hooks and for unknown names: clear errors.
  SetOptions(Opts());
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {{"{{ workflow(\"x\") }}", "workflow(): not available"},
               {"{{ search() }}", "search(): not available"},
               {"{{ data(\"posts\") }}", "data source \"posts\" not found"},
               {"{{ item(\"posts\", \"slug\", \"a\") }}", "data source \"posts\" not found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    std::string got = Str(c.src, page);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

// The part before the first - or _ is looked up with case and outer blanks ignored; the rest is
// put in capitals in brackets, so zh-Hant-TW ends in (HANT-TW). A code with an unknown first part
// comes back as written.
TEST(RenderText, LanguageNamesAndNormalize) {
  struct Case {
    const char* code;
    const char* name;
  } cases[] = {{"de", "Deutsch"},   {"pt_BR", "Português (BR)"}, {"zh-Hant-TW", "中文 (HANT-TW)"},
               {"xx", "xx"},        {"Deutsch", "Deutsch"},       {" EN ", "English"},
               {"", ""},            {"xx-yy", "xx-yy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(LanguageName(c.code), c.name);
  }
  // Whole floats become integers, inside nested maps too. 1e300 is whole but far beyond a 64-bit
  // integer, so it has to stay a float.
  tmpl::Value in(tmpl::List{tmpl::Value(3.0), tmpl::Value(-2.5), tmpl::Value(1e300), tmpl::Value(tmpl::Map{{"x", tmpl::Value(7.0)}})});
  tmpl::Value out = Normalize(in);
  EXPECT_EQ(out.String(), "[3 -2.5 " + tmpl::FormatFloat(1e300) + " map[x:7]]");
  EXPECT_NE(out.AsList()->at(0).AsInt(), nullptr);
  EXPECT_NE(in.AsList()->at(0).AsFloat(), nullptr) << "the input is not changed";
  // The nested map must be a new object. Sharing it would let the conversion reach into a value
  // that a hook may still hold.
  EXPECT_NE(out.AsList()->at(3).Identity(), in.AsList()->at(3).Identity());
}

// Compares the function entries of a real context with the published list, order included. A
// function added to the context fails here until it is listed at the matching place.
TEST_F(Context_, TemplateFunctionsListsEveryFunctionOfTheContext) {
  store::Page page = AddPage("a", "");
  Request req;
  req.Page = page;
  std::vector<std::string> funcs;
  for (const auto& [k, v] : buildContext(R(), req))
    if (v.AsFunc() != nullptr) funcs.push_back(k);
  std::vector<std::string> listed(TemplateFunctions().begin(), TemplateFunctions().end());
  EXPECT_EQ(funcs, listed);
}

}  // namespace
}  // namespace kr::render::test
