// Lexing, expressions, output and escaping, errors with positions.
#include "tmpl_cases.h"

namespace kr::tmpl::test {
namespace {

// Decimal{1050, 2} is 1050 with two decimal places and prints as 10.50. No entry is called
// "missing", so cases can tell an absent name from "nil", which is present and holds no value.
Map syntaxVars() {
  Map user{{"name", Value("Ann")}, {"tags", Value(List{Value("a"), Value("b")})}};
  return Map{{"user", Value(user)},
             {"html", Value("<b>\"x\" & 'y'</b>")},
             {"safe_html", Value::Safe("<i>ok</i>")},
             {"n", Value(3)},
             {"zero", Value(0)},
             {"pi", Value(3.25)},
             {"price", Value(Decimal{1050, 2})},
             {"empty", Value(List{})},
             {"list", Value(List{Value(1), Value(2), Value(3)})},
             {"yes", Value(true)},
             {"nil", Value()}};
}

// Text outside tags must come out unchanged, and a tag or comment leaves nothing behind, not even
// a line break.
TEST(Syntax, TextIsCopiedByteForByte) {
  RunCases({{"  a\n\t{# c #} b  \r\n", "  a\n\t b  \r\n"},
            {"x {% if true %} y {% endif %} z", "x  y  z"},
            {"{%- if true -%} y {%- endif -%}", " y "},
            {"{ {x} }% #}", "{ {x} }% #}"},
            {"{# multi\nline #}ok", "ok"},
            {"ü{{ 1 }}ß", "ü1ß"},
            {"a{% comment %} {{ nothing }} {% bogus %} {% endcomment %}b", "ab"},
            {"{% verbatim %}{{ raw }}{% if %}{% endverbatim %}", "{{ raw }}{% if %}"},
            {"{% verbatim v1 %}{% endverbatim %}{% endverbatim v1 %}", "{% endverbatim %}"}},
           syntaxVars());
}

TEST(Syntax, ExpressionsAndLiterals) {
  RunCases({{"{{ user.name }}", "Ann"},
            {"{{ user.tags.1 }}", "b"},
            {"{{ user.tags.9 }}|{{ missing }}|{{ missing.deep.x }}|{{ nil }}", "|||"},
            {"{{ 42 }} {{ -7 }} {{ 1.50 }} {{ \"s\" }} {{ 'q' }} {{ true }} {{ nil }}", "42 -7 1.50 s q true "},
            {"{{ 99999999999999999999 }}", "100000000000000000000"},
            {"{{ pi }} {{ price }} {{ n }}", "3.25 10.50 3"},
            {"{{ list }} {{ user }}", "[1 2 3] map[name:Ann tags:[a b]]"},
            {"{{ \"a\\\"b\" }}", "a\"b"},
            {"{% if n > 2 and not zero %}y{% endif %}", "y"},
            {"{% if (n == 3 or zero) and yes %}y{% endif %}", "y"},
            {"{% if n == 3.0 %}y{% endif %}{% if price == 10.5 %}d{% endif %}", "yd"},
            {"{% if 2 in list %}a{% endif %}{% if 5 not in list %}b{% endif %}{% if 'nn' in user.name %}c{% endif %}",
             "abc"},
            {"{% if 'name' in user %}k{% endif %}{% if 'An' in user.name %}s{% endif %}", "ks"},
            {"{% if nil is None %}a{% endif %}{% if zero is not None %}b{% endif %}", "ab"},
            {"{% if 'b' > 'a' %}s{% endif %}{% if list < 3 %}x{% endif %}", "s"},
            {"{% if not not yes %}y{% endif %}", "y"},
            {"{{ n > 2 }}|{{ not n }}|{{ zero or n }}|{{ n and zero }}|{{ zero or '' }}", "true|false|true|false|false"},
            {"{% if -5 < n %}a{% endif %}{% if n >= 3 %}b{% endif %}{% if n <= 2 %}c{% endif %}{% if n > 2.5 %}d{% endif %}"
             "{% if 3 == n %}e{% endif %}{% if n != 3 %}f{% endif %}{% if n < 99999999999999999999 %}g{% endif %}",
             "abdeg"},
            {"{{ 0.1|add:0.2 }}", "0"}},
           syntaxVars());
}

TEST(Syntax, Truthiness) {
  RunCases({{"{% if zero %}t{% else %}f{% endif %}", "f"},
            {"{% if empty %}t{% else %}f{% endif %}", "f"},
            {"{% if '' %}t{% else %}f{% endif %}", "f"},
            {"{% if nil %}t{% else %}f{% endif %}", "f"},
            {"{% if 0.0 %}t{% else %}f{% endif %}", "f"},
            {"{% if list %}t{% else %}f{% endif %}", "t"},
            {"{% if 'x' %}t{% else %}f{% endif %}", "t"},
            {"{% if user %}t{% else %}f{% endif %}", "t"}},
           syntaxVars());
}

// Escaping happens on output and depends on a mark carried by the value, so these cases follow the
// mark through filters, with, and macros.
TEST(Syntax, Autoescape) {
  RunCases({{"{{ html }}", "&lt;b&gt;&quot;x&quot; &amp; &#x27;y&#x27;&lt;/b&gt;"},
            {"{{ safe_html }}", "<i>ok</i>"},
            {"{{ html|safe }}", "<b>\"x\" & 'y'</b>"},
            {"{{ html|escape|escape }}", "&lt;b&gt;&quot;x&quot; &amp; &#x27;y&#x27;&lt;/b&gt;"},
            {"{{ safe_html|force_escape }}", "&lt;i&gt;ok&lt;/i&gt;"},
            {"{% autoescape off %}{{ html }}{% endautoescape %}", "<b>\"x\" & 'y'</b>"},
            {"{{ safe_html|lower }}", "<i>ok</i>"},
            {"{{ safe_html|upper }}", "&lt;I&gt;OK&lt;/I&gt;"},
            {"{% with x=html|safe %}{{ x }}{% endwith %}", "<b>\"x\" & 'y'</b>"},
            {"{% macro m(v) %}{{ v }}{% endmacro %}{{ m(safe_html) }}{{ m(html) }}",
             "<i>ok</i>&lt;b&gt;&quot;x&quot; &amp; &#x27;y&#x27;&lt;/b&gt;"},
            {"{% filter upper %}{{ html }}<br>{% endfilter %}",
             "&LT;B&GT;&QUOT;X&QUOT; &AMP; &#X27;Y&#X27;&LT;/B&GT;<BR>"}},
           syntaxVars());
}

TEST(Syntax, ErrorsCarryPositionTokenAndSender) {
  // Columns count from 1: two spaces, the braces at 3 and 4, a space, user at 6 to 9, and the dot
  // at 10.
  RunCases({{"a\n  {{ user. }}", "error: t, line 2, column 10, near \".\" (parser): name expected after '.'"},
            {"{{ user.name", "error: t, line 1, column 1, near \"{{\" (lexer): unclosed output"},
            {"x{% if %}", "error: (parser): expression expected"},
            {"{% if true %}x", "error: t, line 1, column 4, near \"if\" (parser): missing end tag {% elif %} or "
                               "{% else %} or {% endif %} for {% if %}"},
            {"{% endif %}", "error: unexpected tag 'endif'"},
            {"{% nosuch %}", "error: line 1, column 4, near \"nosuch\" (parser): unknown tag 'nosuch'"},
            {"{{ x|nosuch }}", "error: line 1, column 6, near \"nosuch\" (parser): filter 'nosuch' does not exist"},
            {"{{ a b }}", "error: unexpected 'b' in output"},
            {"{{ 'abc }}", "error: unterminated string"},
            {"{{ x $ }}", "error: unexpected character '$'"},
            {"{# open", "error: unclosed comment"},
            {"{% verbatim %}x", "error: missing {% endverbatim %}"},
            {"{{ nofunc(1) }}", "error: line 1, column 4, near \"nofunc\" (execution): 'nofunc' is not a function"},
            {"{{ 5|divisibleby:0 }}", "error: line 1, column 6, near \"divisibleby\" (filter:divisibleby): division by zero"}},
           syntaxVars());
}

// Parentheses, "not" and open tags each nest in their own way, so each needs its own check that
// 500 levels end in an error.
TEST(Syntax, ExpressionDepthIsBounded) {
  std::string deep = "{{ " + std::string(500, '(') + "1" + std::string(500, ')') + " }}";
  EXPECT_NE(Render(deep).find("nested too deep"), std::string::npos);
  std::string nots = "{% if " + std::string(20, ' ');
  for (int i = 0; i < 500; ++i) nots += "not ";
  nots += "x %}{% endif %}";
  EXPECT_NE(Render(nots).find("nested too deep"), std::string::npos);
  // These tags are left unclosed, so the depth error has to come before the one for a missing end
  // tag.
  std::string tags;
  for (int i = 0; i < 500; ++i) tags += "{% if 1 %}";
  EXPECT_NE(Render(tags).find("tags nested too deep"), std::string::npos);
}

}  // namespace
}  // namespace kr::tmpl::test
