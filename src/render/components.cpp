// Components: snippets used as wrappers. The body of a component tag runs in
// the calling template and fills the snippet's slots; the snippet sees only
// the render variables and its parameters.
#include "render/internal/blocks.h"
#include "util/format.h"
#include "util/strings.h"

namespace kr::render {

namespace {

using tmpl::Map;
using tmpl::Value;


// The fills collected while one component body runs.
class FillCollector : public tmpl::Object {
 public:
  // Mutable because the collector travels as a pointer to const while the fill tags still write to
  // it. The empty key is the unnamed slot.
  mutable std::map<std::string, std::string, std::less<>> fills;
};

constexpr std::string_view kFills = "_kr_fills";

// The value a component parameter hands to the snippet. Safety applied by a
// `safe` filter in the caller's expression lives in the expression, so it is
// put on the value here.
Value paramValue(const Value& v, const tmpl::Expr& e) {
  if (e.AppliesFilter("safe") && v.IsString() && !v.IsSafe()) return Value::Safe(*v.AsString());
  return v;
}

struct ComponentParam {
  std::string key;
  std::unique_ptr<tmpl::Expr> val;
};

// Runs the body first, with a collector in place for its fill tags, then evaluates the parameters
// and hands both to the snippet through ComponentFunc.
struct ComponentNode : tmpl::Node {
  tmpl::Token tok;
  std::unique_ptr<tmpl::Expr> name;
  std::vector<ComponentParam> params;
  tmpl::NodeList body;

  Result<void> Execute(tmpl::Exec& ex, std::string& out) const override {
    auto nv = ex.Eval(*name);
    if (!nv) return Fail(nv.error());
    std::string snippet = nv->String();
    const Value* fv = findIn(ex.Public(), "_kr_component");
    auto fn = fv ? std::dynamic_pointer_cast<const ComponentFunc>(fv->AsObject()) : nullptr;
    if (!fn) return Fail(ex.ErrorAt(tok, "{% component %} is not available here."));

    auto collector = std::make_shared<const FillCollector>();
    // A component may stand in the body of another. The outer collector is put back once the inner
    // body has run, even if it failed; otherwise later fills of the outer body would miss their
    // own collector.
    std::optional<Value> outer;
    if (const Value* prev = ex.Internal(kFills)) outer = *prev;
    ex.SetInternal(std::string(kFills), Value(std::shared_ptr<const tmpl::Object>(collector)));
    std::string own;
    auto body_ = ex.Render(body, own);
    if (outer) {
      ex.SetInternal(std::string(kFills), *outer);
    } else {
      ex.EraseInternal(kFills);
    }
    if (!body_) return Fail(body_.error());
    auto& fills = collector->fills;
    // Text outside the fills goes to the unnamed slot, ahead of unnamed fills whatever their
    // position: a fill B followed by loose text A gives AB. Loose whitespace alone is dropped.
    if (!blank(own)) fills[""] = own + fills[""];

    Map vars = ex.Public();
    // Evaluated in the calling template after its body has run; a later parameter replaces an
    // earlier one of the same name.
    for (const auto& p : params) {
      auto v = ex.Eval(*p.val);
      if (!v) return Fail(v.error());
      vars[p.key] = paramValue(*v, *p.val);
    }
    Map slotHTML, filled;
    for (auto& [k, html] : fills) {
      if (!blank(html)) filled[k.empty() ? "default" : k] = Value(true);
      // Moves the text out, so the blank test has to come first. Blank fills are still passed on
      // but don't show up in slots.
      slotHTML[k] = Value::Safe(std::move(html));
    }
    vars["_kr_slots"] = Value(std::move(slotHTML));
    // Inside a block's snippet in a preview, the public variables carry that block's slot paths.
    // Left in, the component's own slots could be marked as slots of the block.
    vars.erase("_kr_slot_marks");
    vars["slots"] = Value(std::move(filled));

    auto html = fn->Render(ex, snippet, vars);
    if (!html) {
      // Only the innermost text: every level in between would add its own.
      if (auto inner = componentDepthFailure(html.error())) return Fail(ex.ErrorAt(tok, *inner));
      return Fail(ex.ErrorAt(tok, html.error().Wrap(Format("component {}", Quote(snippet)))));
    }
    return ex.Write(out, *html);
  }

  static const Value* findIn(const Map& m, std::string_view k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  }
};

struct FillNode : tmpl::Node {
  tmpl::Token tok;
  std::string name;
  tmpl::NodeList body;

  Result<void> Execute(tmpl::Exec& ex, std::string&) const override {
    const Value* c = ex.Internal(kFills);
    auto collector = c ? std::dynamic_pointer_cast<const FillCollector>(c->AsObject()) : nullptr;
    if (!collector) {
      return Fail(ex.ErrorAt(tok, "{% fill %} is only allowed inside {% component %} … {% endcomponent %}."));
    }
    // Collected apart, so a fill that fails halfway adds nothing. Repeated fills of one name are
    // joined in the order they run.
    std::string buf;
    if (auto r = ex.Render(body, buf); !r) return r;
    collector->fills[name] += buf;
    return {};
  }
};

// A map of texts among the snippet's variables; nullptr for anything else.
std::shared_ptr<Map> textMap(const Map& vars, std::string_view name) {
  auto it = vars.find(name);
  return it == vars.end() ? nullptr : it->second.AsMap();
}

// The view points into the map, so the caller has to hold m while using it, as SlotNode does.
std::string_view textAt(const std::shared_ptr<Map>& m, std::string_view key) {
  if (!m) return {};
  auto it = m->find(key);
  if (it == m->end()) return {};
  const std::string* s = it->second.AsString();
  return s ? std::string_view(*s) : std::string_view();
}

struct SlotNode : tmpl::Node {
  std::string name;
  tmpl::NodeList fallback;

  Result<void> Execute(tmpl::Exec& ex, std::string& out) const override {
    auto slots = textMap(ex.Public(), "_kr_slots");
    auto marks = textMap(ex.Public(), "_kr_slot_marks");
    std::string_view html = textAt(slots, name);
    // block() sets marks in previews, for the slots its schema names. The fallback is rendered
    // into text first because it has to go inside the marks as well.
    if (marks && marks->contains(name)) {
      std::string text;
      if (!blank(html)) {
        text = html;
      } else {
        if (auto r = ex.Render(fallback, text); !r) return r;
      }
      return ex.Write(out, listMark("kr-slot", textAt(marks, name), text));
    }
    if (blank(html)) return ex.Render(fallback, out);
    return ex.Write(out, html);
  }
};

// The slot key of a fill or slot tag: its one optional quoted name, with
// "default" the same as none.
Result<std::string> parseSlotName(tmpl::TagParser& p, std::string_view tag) {
  std::string key;
  if (const tmpl::Token* s = p.Match(tmpl::TokKind::String)) key = s->val;
  if (p.Remaining()) return Fail(p.Error(Format("{{% {} %}} expects at most one name in quotes.", tag)));
  if (key == "default") key.clear();
  return key;
}

Result<std::unique_ptr<tmpl::Node>> parseComponent(tmpl::TagParser& p) {
  auto n = std::make_unique<ComponentNode>();
  n->tok = p.TagToken();
  auto name = p.ParseExpr();
  if (!name) return Fail(name.error());
  n->name = std::move(*name);
  // The keyword is optional. Because it is consumed here, a first parameter that is itself named
  // with needs the keyword before it: with with=1.
  p.Match(tmpl::TokKind::Identifier, "with");
  while (p.Remaining()) {
    const tmpl::Token* id = p.Match(tmpl::TokKind::Identifier);
    if (!id) return Fail(p.Error("parameters expected in the form name=value."));
    std::string key = id->val;
    if (!p.Match(tmpl::TokKind::Symbol, "=")) {
      return Fail(p.ErrorAt(*id, Format("'=' expected after parameter {}.", Quote(key))));
    }
    auto v = p.ParseExpr();
    if (!v) return Fail(v.error());
    n->params.push_back({std::move(key), std::move(*v)});
  }
  auto body = p.ParseBody({"endcomponent"});
  if (!body) return Fail(body.error());
  if (body->args->Remaining()) return Fail(body->args->Error("endcomponent expects no arguments."));
  n->body = std::move(body->nodes);
  return n;
}

Result<std::unique_ptr<tmpl::Node>> parseFill(tmpl::TagParser& p) {
  auto n = std::make_unique<FillNode>();
  // Needed at run time: whether the fill stands inside a component is checked when it executes,
  // not while parsing.
  n->tok = p.TagToken();
  auto key = parseSlotName(p, "fill");
  if (!key) return Fail(key.error());
  n->name = std::move(*key);
  auto body = p.ParseBody({"endfill"});
  if (!body) return Fail(body.error());
  n->body = std::move(body->nodes);
  return n;
}

Result<std::unique_ptr<tmpl::Node>> parseSlot(tmpl::TagParser& p) {
  auto n = std::make_unique<SlotNode>();
  auto key = parseSlotName(p, "slot");
  if (!key) return Fail(key.error());
  n->name = std::move(*key);
  auto body = p.ParseBody({"endslot"});
  if (!body) return Fail(body.error());
  n->fallback = std::move(body->nodes);
  return n;
}

}  // namespace

const Error& errComponentTooDeep() {
  // One shared object that callers compare with to recognise this failure, whatever text was
  // wrapped around it.
  static const Error e = Error::Plain(Format("nested more than {} levels deep", kMaxComponentDepth));
  return e;
}

// Follows the causes down to the error directly above the shared one. If a wraps b and b wraps the
// shared error, b is returned; the shared error alone has no cause and gives nullopt.
std::optional<Error> componentDepthFailure(const Error& e) {
  for (std::optional<Error> at = e; at; at = at->Cause()) {
    auto next = at->Cause();
    if (next && SameError(*next, errComponentTooDeep())) return at;
  }
  return std::nullopt;
}

Result<std::string> ComponentFunc::Render(tmpl::Exec& ex, const std::string& name, const tmpl::Map& vars) const {
  // Tested before the increment, so a refused call leaves depth_ as it was. The shared error goes
  // along as the cause, which is how callers find it.
  if (depth_ >= kMaxComponentDepth) {
    const Error& deep = errComponentTooDeep();
    return Fail(Error::WithCause(Format("component {}: {} (does it call itself?)", Quote(name), deep.Message()), deep));
  }
  ++depth_;
  // Lowers depth_ on the early failure returns too; a missed one would use up the limit for later,
  // unrelated components.
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  auto it = cache_.find(name);
  if (it == cache_.end()) {
    // Failures are not cached, so a missing snippet is looked up again at its next use.
    auto t = set_->FromName(name);
    if (!t) {
      if (tmpl::IsLoadFailure(t.error())) return Fail(Error::Plain(Format("snippet {} does not exist", Quote(name))));
      return Fail(t.error());
    }
    it = cache_.emplace(name, std::move(*t)).first;
  }
  // Filled apart from the caller's output, which gets nothing from a template that fails halfway.
  std::string out;
  KR_TRY(ex.ExecuteTemplate(*it->second, vars, out));
  return out;
}

void registerComponentTags() {
  tmpl::RegisterTag("component", parseComponent);
  tmpl::RegisterTag("fill", parseFill);
  tmpl::RegisterTag("slot", parseSlot);
}

}  // namespace kr::render
