// The extension API as the renderer uses it: custom tags that read tokens,
// collect bodies, keep internal variables and execute other templates.
#include "tmpl/ext.h"
#include "tmpl_cases.h"
#include "util/format.h"

namespace kr::tmpl::test {
namespace {

// {% mark 7 "name" %}: one number and one string, recorded when executed.
std::vector<std::string>* gMarks = nullptr;
struct MarkNode : Node {
  std::string rec;
  // Writes nothing to the output; its effect is the entry in gMarks. A mark inside a branch that
  // isn't taken is parsed but leaves no entry.
  kr::Result<void> Execute(Exec&, std::string&) const override {
    if (gMarks) gMarks->push_back(rec);
    return {};
  }
};

// {% box expr %}: exactly one expression, rendered in brackets.
struct BoxNode : Node {
  Token tok;
  std::unique_ptr<Expr> e;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    auto v = ex.Eval(*e);
    if (!v) return std::unexpected(v.error());
    if (v->IsNil()) return Fail(ex.ErrorAt(tok, "{% box %} needs a value."));
    if (auto r = ex.Write(out, "["); !r) return r;
    if (auto r = ex.WriteValue(out, *v); !r) return r;
    return ex.Write(out, "]");
  }
};

// {% comp "name" key=expr ... %}body{% endcomp %} with {% part "k" %} inside
// and {% hole "k" %}fallback{% endhole %} in the executed template.
class Parts : public Object {
 public:
  // Mutable because the object is stored as a shared_ptr to const Object, and PartNode has to add
  // to it through that const view.
  mutable std::map<std::string, std::string> parts;
};

struct PartNode : Node {
  Token tok;
  std::string key;
  NodeList body;
  kr::Result<void> Execute(Exec& ex, std::string&) const override {
    const Value* c = ex.Internal("_parts");
    // obj holds the object for the whole call. c may no longer be usable once the body runs, since
    // a nested comp in it replaces the internal variable; parts, taken from obj, still is.
    auto obj = c ? c->AsObject() : nullptr;
    auto* parts = dynamic_cast<const Parts*>(obj.get());
    if (!parts) return Fail(ex.ErrorAt(tok, "{% part %} is only allowed inside {% comp %}."));
    std::string buf;
    auto r = ex.Render(body, buf);
    if (!r) return r;
    // Appends, so two parts of one name are joined in the order they run: bodies a and c under
    // title give ac.
    parts->parts[key] += buf;
    return {};
  }
};

// Renders the body first, which lets the part tags inside fill a fresh Parts, then evaluates the
// parameters, then loads the named template and executes it with both. Body text outside any part
// is gathered separately in own.
struct CompNode : Node {
  Token tok;
  std::unique_ptr<Expr> name;
  std::vector<std::pair<std::string, std::unique_ptr<Expr>>> params;
  NodeList body;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    auto n = ex.Eval(*name);
    if (!n) return std::unexpected(n.error());
    auto parts = std::make_shared<Parts>();
    const Value* prevPtr = ex.Internal("_parts");
    // A copy, since SetInternal below replaces the value that prevPtr refers to.
    std::optional<Value> prev = prevPtr ? std::optional<Value>(*prevPtr) : std::nullopt;
    ex.SetInternal("_parts", Value(std::shared_ptr<const Object>(parts)));
    std::string own;
    // r is checked only after _parts is back in its former state, so a failing body doesn't leave
    // this tag's object behind. Restoring also sends a part that follows a nested comp to the
    // outer comp again.
    auto r = ex.Render(body, own);
    if (prev) {
      ex.SetInternal("_parts", *prev);
    } else {
      ex.EraseInternal("_parts");
    }
    if (!r) return r;
    // A copy, so parameters and _holes reach the executed template without changing the caller's
    // variables. Parameters are evaluated against ex, not against vars, so one can't see another
    // of the same tag; a name given twice keeps the last value.
    Map vars = ex.Public();
    for (const auto& [k, e] : params) {
      auto v = ex.Eval(*e);
      if (!v) return std::unexpected(v.error());
      // A string whose expression applies the safe filter is passed on as safe text, so it stays
      // unescaped in the executed template; other values are handed over as evaluated.
      vars[k] = e->AppliesFilter("safe") && v->IsString() ? Value::Safe(v->String()) : *v;
    }
    Map holes;
    // The parts were escaped as needed while they rendered; marking them safe keeps the hole from
    // escaping them again.
    for (auto& [k, v] : parts->parts) holes[k] = Value::Safe(v);
    // Loose body text fills the unnamed hole, replacing a part stored under that key, but not when
    // it is just spaces and newlines: the gaps between part tags would otherwise count as content
    // and suppress the fallback. The text isn't trimmed, so " body " keeps its spaces.
    if (own.find_first_not_of(" \n") != std::string::npos) holes[""] = Value::Safe(own);
    // Set even when holes is empty, so that an outer template's _holes, if among the copied
    // variables, doesn't fill this one's.
    vars["_holes"] = Value(holes);
    // Loaded at render time, because the name is an expression. A template can thus execute
    // itself, and such a loop ends in the engine's error about nesting depth.
    auto t = ex.TemplateSet().FromName(n->String());
    if (!t) {
      if (t.error().Is(ErrResolve())) return Fail(ex.ErrorAt(tok, kr::Format("snippet \"{}\" does not exist", n->String())));
      return Fail(ex.ErrorAt(tok, t.error()));
    }
    std::string html;
    auto x = ex.ExecuteTemplate(**t, vars, html);
    if (!x) return Fail(ex.ErrorAt(tok, x.error().Wrap(kr::Format("comp \"{}\"", n->String()))));
    return ex.Write(out, html);
  }
};

struct HoleNode : Node {
  std::string key;
  NodeList fallback;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    Value h = ex.Lookup("_holes").Attr(key);
    // An empty part counts as unfilled: a title part with no body is stored as an empty string,
    // and the hole shows its fallback.
    if (h.IsString() && !h.AsString()->empty()) return ex.WriteValue(out, h);
    return ex.Render(fallback, out);
  }
};

// No name and "default" both give the empty key, the one under which loose body text is stored.
// Whatever is left after the optional string, such as a second name or an unquoted word, is
// refused.
kr::Result<std::string> slotName(TagParser& p) {
  std::string key;
  if (const Token* s = p.Match(TokKind::String)) key = s->val;
  if (p.Remaining()) return Fail(p.Error(kr::Format("{{% {} %}} expects at most one name in quotes.", p.TagToken().val)));
  return key == "default" ? "" : key;
}

void registerTestTags() {
  static bool done = false;
  // SetUp calls this before each test, while the registration outlives a test; the flag limits it
  // to one per process.
  if (done) return;
  done = true;
  RegisterTag("mark", [](TagParser& p) -> kr::Result<std::unique_ptr<Node>> {
    const Token* n = p.Match(TokKind::Number);
    // The string is tried only after a number matched. For a mark that starts with "hero" no token
    // is consumed, so the error points at that string, column 9.
    const Token* s = n ? p.Match(TokKind::String) : nullptr;
    if (!n || !s || p.Remaining()) return Fail(p.Error("mark is internal"));
    auto node = std::make_unique<MarkNode>();
    node->rec = n->val + ":" + s->val;
    return node;
  });
  RegisterTag("box", [](TagParser& p) -> kr::Result<std::unique_ptr<Node>> {
    auto node = std::make_unique<BoxNode>();
    node->tok = p.TagToken();
    auto e = p.ParseExpr();
    if (!e) return std::unexpected(e.error());
    if (p.Remaining()) return Fail(p.Error("{% box %} expects exactly one expression."));
    node->e = std::move(*e);
    return node;
  });
  RegisterTag("comp", [](TagParser& p) -> kr::Result<std::unique_ptr<Node>> {
    auto node = std::make_unique<CompNode>();
    node->tok = p.TagToken();
    auto e = p.ParseExpr();
    if (!e) return std::unexpected(e.error());
    node->name = std::move(*e);
    // The optional word is consumed whatever follows, so a parameter called with can't come first:
    // for with=1 the loop then meets the equals sign and asks for name=value.
    p.Match(TokKind::Identifier, "with");
    while (p.Remaining()) {
      const Token* k = p.Match(TokKind::Identifier);
      if (!k) return Fail(p.Error("parameters expected in the form name=value."));
      Token key = *k;
      if (!p.Match(TokKind::Symbol, "=")) return Fail(p.ErrorAt(key, kr::Format("'=' expected after parameter \"{}\".", key.val)));
      auto v = p.ParseExpr();
      if (!v) return std::unexpected(v.error());
      node->params.emplace_back(key.val, std::move(*v));
    }
    auto body = p.ParseBody({"endcomp"});
    if (!body) return std::unexpected(body.error());
    if (body->args->Remaining()) return Fail(body->args->Error("endcomp expects no arguments."));
    node->body = std::move(body->nodes);
    return node;
  });
  RegisterTag("part", [](TagParser& p) -> kr::Result<std::unique_ptr<Node>> {
    auto node = std::make_unique<PartNode>();
    node->tok = p.TagToken();
    auto key = slotName(p);
    if (!key) return std::unexpected(key.error());
    node->key = *key;
    auto body = p.ParseBody({"endpart"});
    if (!body) return std::unexpected(body.error());
    node->body = std::move(body->nodes);
    return node;
  });
  RegisterTag("hole", [](TagParser& p) -> kr::Result<std::unique_ptr<Node>> {
    auto node = std::make_unique<HoleNode>();
    auto key = slotName(p);
    if (!key) return std::unexpected(key.error());
    node->key = *key;
    auto body = p.ParseBody({"endhole"});
    if (!body) return std::unexpected(body.error());
    node->fallback = std::move(body->nodes);
    return node;
  });
  RegisterFilter("inttype", [](const Value& in, const Value*) -> kr::Result<Value> { return Value(in.IntType()); });
  RegisterFilter("twice", [](const Value& in, const Value* arg) -> kr::Result<Value> {
    if (arg && arg->String() == "fail") return Fail(kr::Error::Plain("cannot"));
    return Value(in.String() + in.String());
  });
}

class Extension : public ::testing::Test {
 protected:
  void SetUp() override { registerTestTags(); }
  std::map<std::string, std::string, std::less<>> files{
      {"card", "<div class=\"{{ kind }}\">{% hole \"title\" %}T?{% endhole %}|{% hole %}empty{% endhole %}|{{ text }}</div>"},
      {"outer", "{% comp 'card' kind='in' %}{% part 'title' %}inner{% endpart %}{% endcomp %}"},
      {"loop", "{% comp 'loop' %}{% endcomp %}"}};
};

TEST_F(Extension, TagsReadTokensAndReportErrorsAtTokens) {
  std::vector<std::string> marks;
  // Points at a local vector, so it is cleared before the test ends; a later mark would otherwise
  // write through a dangling pointer.
  gMarks = &marks;
  RunCases({{"{% mark 12 \"hero\" %}{% if false %}{% mark 13 \"no\" %}{% endif %}x", "x"},
            {"{% mark \"hero\" %}", "error: line 1, column 9, near \"hero\" (parser): mark is internal"},
            {"{% mark 1 \"a\" 2 %}", "error: mark is internal"},
            {"{% box page.title %}|{% box page.lt %}|{% box '<' %}", "[T]|[&lt;]|[<]"},
            {"{% box a b %}", "error: line 1, column 10, near \"b\" (parser): {% box %} expects exactly one expression."},
            {"\n  {% box nothing %}", "error: t, line 2, column 6, near \"box\" (execution): {% box %} needs a value."}},
           Map{{"page", Value(Map{{"title", Value("T")}, {"lt", Value("<")}})}});
  gMarks = nullptr;
  EXPECT_EQ(marks, (std::vector<std::string>{"12:hero"}));
}

TEST_F(Extension, BodiesInternalVariablesAndNestedTemplates) {
  Map v{{"page", Value("P")}, {"md", Value("<b>x</b>")}};
  RunCases(
      {{"{% comp 'card' kind='k' %}{% part 'title' %}<h1>{{ page }}</h1>{% endpart %} body {% endcomp %}",
        "<div class=\"k\"><h1>P</h1>| body |</div>"},
       {"{% comp 'card' with text=md|safe %}{% endcomp %}|{% comp 'card' text=md %}{% endcomp %}",
        "<div class=\"\">T?|empty|<b>x</b></div>|<div class=\"\">T?|empty|&lt;b&gt;x&lt;/b&gt;</div>"},
       {"{% comp 'card' %}{% part 'title' %}a{% endpart %}{% comp 'card' %}{% part 'title' %}b{% endpart %}{% endcomp %}"
        "{% part 'title' %}c{% endpart %}{% endcomp %}",
        "<div class=\"\">ac|<div class=\"\">b|empty|</div>|</div>"},
       {"{% for i in '12' %}{% comp 'card' kind=i %}{% endcomp %}{% endfor %}",
        "<div class=\"1\">T?|empty|</div><div class=\"2\">T?|empty|</div>"},
       {"{% comp 'outer' %}{% endcomp %}", "<div class=\"in\">inner|empty|</div>"},
       {"{% part 'x' %}{% endpart %}", "error: (execution): {% part %} is only allowed inside {% comp %}."},
       {"{% comp 'nope' %}{% endcomp %}", "error: near \"comp\" (execution): snippet \"nope\" does not exist"},
       {"{% comp 'card' with=1 %}{% endcomp %}", "error: parameters expected in the form name=value."},
       {"{% comp 'card' a %}{% endcomp %}", "error: near \"a\" (parser): '=' expected after parameter \"a\"."},
       {"{% comp 'card' %}{% endcomp x %}", "error: endcomp expects no arguments."},
       {"{% comp 'card' %}", "error: missing end tag {% endcomp %} for {% comp %}"},
       {"{% hole 'a' 'b' %}{% endhole %}", "error: {% hole %} expects at most one name in quotes."},
       {"{% comp 'loop' %}{% endcomp %}", "error: templates nested more than 256 levels deep"}},
      v, files);
}

// An integer of the program's own type is an integer to templates, and the
// program finds its type again on the values the template hands back.
TEST_F(Extension, TypedIntegersReadAsIntegersAndKeepTheirType) {
  // n carries type 1 and m is a plain 7. They compare equal, and n also equals the float 7.0 in
  // second place of the list. Even add:0 yields a plain integer of type 0, while binding n to x
  // keeps its type.
  RunCases({{"{% if n == 7 %}eq{% endif %}{% if n == m %}same{% endif %}{% if n > 6 and n < 8 %}in{% endif %}",
             "eqsamein"},
            {"{{ n }}|{{ n|add:1 }}|{{ n|floatformat:1 }}|{{ n|divisibleby:7 }}|{{ n|stringformat:'03d' }}",
             "7|8|7.0|true|007"},
            {"{% for i in list %}{% if i == n %}{{ forloop.counter }}{% endif %}{% endfor %}", "2"},
            {"{{ n|inttype }}|{{ m|inttype }}|{{ n|add:0|inttype }}|{% with x=n %}{{ x|inttype }}{% endwith %}",
             "1|0|0|1"}},
           Map{{"n", Value::TypedInt(7, 1)}, {"m", Value(7)}, {"list", Value(List{Value(6), Value(7.0)})}});
}

TEST_F(Extension, CustomFiltersNameTheirSender) {
  RunCases({{"{{ 'ab'|twice }}|{{ '<'|twice }}", "abab|&lt;&lt;"},
            {"{{ 'x'|twice:'fail' }}", "error: t, line 1, column 8, near \"twice\" (filter:twice): cannot"}});
  EXPECT_TRUE(HasFilter("twice"));
  EXPECT_TRUE(HasFilter("date"));
  EXPECT_FALSE(HasFilter("json"));
  EXPECT_FALSE(HasFilter("markdown"));
}

}  // namespace
}  // namespace kr::tmpl::test
