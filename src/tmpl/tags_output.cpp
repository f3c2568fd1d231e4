// Tags that write computed text: firstof, spaceless, templatetag, widthratio.
#include <cmath>

#include "tmpl/internal/engine.h"
#include "util/format.h"

namespace kr::tmpl {

namespace {

using NodeP = std::unique_ptr<Node>;
using EPtr = std::unique_ptr<ExprImpl>;

// ---- firstof ---------------------------------------------------------------

struct FirstofNode : Node {
  std::vector<EPtr> vars;
  std::string as;
  // Stops at the first true value, so later expressions are not evaluated and cannot fail. If none
  // is true the text is empty, and with `as` the name is still bound to it.
  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    std::string text;
    for (const auto& e : vars) {
      auto v = e->eval(ex);
      if (!v) return std::unexpected(v.error());
      if (!v->Truth()) continue;
      KR_TRY(ex.WriteValue(text, *v));
      break;
    }
    if (!as.empty()) {
      // The text has already been through WriteValue. Value::Safe marks it as finished, and the
      // other branch appends it directly for the same reason.
      ex.state().bind(as, Value::Safe(std::move(text)));
      return {};
    }
    out += text;
    return {};
  }
};

kr::Result<NodeP> parseFirstof(TagParser& p) {
  auto n = std::make_unique<FirstofNode>();
  n->as = trailingAs(p);
  // With a trailing `as name`, its two tokens are kept out of the value list and skipped
  // afterwards.
  auto vars = parseExprList(p, n->as.empty() ? 0 : 2);
  p.skip(p.Remaining());
  if (!vars) return std::unexpected(vars.error());
  if (vars->empty()) return std::unexpected(p.ErrorAt(p.TagToken(), "firstof needs at least one value"));
  n->vars = std::move(*vars);
  return NodeP(std::move(n));
}

// ---- spaceless -------------------------------------------------------------

bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Drops the whitespace between tags (and around the whole text).
std::string spaceless(std::string_view s) {
  while (!s.empty() && isHTMLSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isHTMLSpace(s.back())) s.remove_suffix(1);
  // Example: `<p> <b> x </b> </p>` becomes `<p><b> x </b></p>`. Spaces beside the x stay, because
  // they do not lie between a `>` and a `<`.
  std::string out;
  // Characters are only copied or dropped, so the result fits in the input's size.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    out += s[i];
    // The index moves past the character in either case, so the loop always progresses.
    if (s[i++] != '>') continue;
    size_t j = i;
    while (j < s.size() && isHTMLSpace(s[j])) ++j;
    // Jumps over the gap only when `<` follows. Otherwise i stays put and the next rounds copy the
    // spaces as ordinary text.
    if (j > i && j < s.size() && s[j] == '<') i = j;
  }
  return out;
}

struct SpacelessNode : Node {
  NodeList body;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    // A separate buffer limits the trimming to this body, and leaves `out` untouched if rendering
    // fails.
    std::string buf;
    KR_TRY(ex.Render(body, buf));
    out += spaceless(buf);
    return {};
  }
};

kr::Result<NodeP> parseSpaceless(TagParser& p) {
  KR_TRY(noMoreArgs(p));
  auto n = std::make_unique<SpacelessNode>();
  auto body = p.ParseBody({"endspaceless"});
  if (!body) return std::unexpected(body.error());
  n->body = std::move(body->nodes);
  return NodeP(std::move(n));
}

// ---- templatetag -----------------------------------------------------------

struct TextOut : Node {
  // A view is enough here: it points at string literals in parseTemplatetag's table, which outlive
  // the node.
  std::string_view text;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override { return ex.Write(out, text); }
};

kr::Result<NodeP> parseTemplatetag(TagParser& p) {
  static constexpr std::pair<std::string_view, std::string_view> kBits[] = {
      {"openblock", "{%"},    {"closeblock", "%}"},    {"openvariable", "{{"}, {"closevariable", "}}"},
      {"openbrace", "{"},     {"closebrace", "}"},     {"opencomment", "{#"},  {"closecomment", "#}"}};
  const Token* which = p.Match(TokKind::Identifier);
  if (!which) return std::unexpected(p.Error("templatetag expects one of openblock, closeblock, openvariable, "
                                             "closevariable, openbrace, closebrace, opencomment, closecomment"));
  KR_TRY(noMoreArgs(p));
  for (auto [name, text] : kBits)
    if (which->val == name) {
      auto n = std::make_unique<TextOut>();
      n->text = text;
      return NodeP(std::move(n));
    }
  return std::unexpected(p.ErrorAt(*which, kr::Format("unknown templatetag '{}'", which->val)));
}

// ---- widthratio ------------------------------------------------------------

// value/max*width rounded half to even, as Python's round; "" when a side
// is no number.
std::string ratio(const Value& v, const Value& max, int64_t width) {
  // Both sides must convert to numbers; otherwise the tag yields empty text, not an error.
  auto fv = v.ToFloat(), fm = max.ToFloat();
  if (!fv || !fm) return std::string();
  // Tested before dividing, so a zero maximum gives "0" instead of an infinity or NaN.
  if (*fm == 0) return std::string(1, '0');
  // Uses the current floating-point rounding mode, which is half to even by default: 1/2*5 = 2.5
  // gives 2, and 3/4*2 = 1.5 gives 2.
  double r = std::nearbyint(*fv / *fm * static_cast<double>(width));
  // Catches overflow and NaN operands.
  if (!std::isfinite(r)) return std::string();
  // Turns negative zero into plain zero: -1/4*1 = -0.25 rounds to -0, which would otherwise keep
  // its sign.
  return FormatFloat(r == 0 ? 0.0 : r);
}

struct WidthratioNode : Node {
  EPtr value, max, width;
  std::string as;
  kr::Result<void> Execute(Exec& ex, std::string& out) const override {
    auto v = value->eval(ex);
    if (!v) return std::unexpected(v.error());
    auto m = max->eval(ex);
    if (!m) return std::unexpected(m.error());
    auto w = width->eval(ex);
    if (!w) return std::unexpected(w.error());
    // The width is held to a stricter rule than the other two: one that pyInt cannot convert fails
    // the render, while a bad value or maximum only empties the text.
    auto wi = pyInt(*w);
    if (!wi) return Fail(nodeError(ex, *this, "widthratio's width must be a whole number"));
    std::string text = ratio(*v, *m, *wi);
    if (!as.empty()) {
      ex.state().bind(as, Value(std::move(text)));
      return {};
    }
    return ex.Write(out, text);
  }
};

kr::Result<NodeP> parseWidthratio(TagParser& p) {
  auto n = std::make_unique<WidthratioNode>();
  n->as = trailingAs(p);
  auto args = parseExprList(p, n->as.empty() ? 0 : 2);
  p.skip(p.Remaining());
  if (!args) return std::unexpected(args.error());
  // The count must be exact, because the expressions are taken by position below.
  if (args->size() != 3)
    return std::unexpected(p.ErrorAt(p.TagToken(), "widthratio expects: value max width [as name]"));
  n->value = std::move((*args)[0]);
  n->max = std::move((*args)[1]);
  n->width = std::move((*args)[2]);
  return NodeP(std::move(n));
}

}  // namespace

void registerOutputTags() {
  registerBuiltinTag("firstof", parseFirstof);
  registerBuiltinTag("spaceless", parseSpaceless);
  registerBuiltinTag("templatetag", parseTemplatetag);
  registerBuiltinTag("widthratio", parseWidthratio);
}

}  // namespace kr::tmpl
