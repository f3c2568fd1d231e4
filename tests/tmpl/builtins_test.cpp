// Built-in tags and filters of the Django language that site templates use,
// with the outputs of Django's own engine, and the engine's faults they fixed.
#include "tmpl_cases.h"

namespace kr::tmpl::test {
namespace {

// Builds a new map on each call, so a caller can change or pick from its copy without affecting
// another test. Plain Value text is escaped when printed, Value::Safe text is printed as it
// stands, and Value() is nil; most escaping cases turn on that difference between `html` and
// `safe`. Several tests read the same entries, so changing one here changes expected strings well
// away from it.
Map builtinVars() {
  // Makes one `people` entry. The g values run a, a, b, a, so that regroup has a key that comes
  // back after a break: it must give three groups, a:12, b:3 and a:4, not two.
  auto row = [](std::string g, int n) { return Value(Map{{"g", Value(std::move(g))}, {"n", Value(n)}}); };
  // The order and shape of these entries carry the cases. `d` lists b before a, yet loops must
  // yield a first. `keyed` holds a real key called items, which must win over the built-in one and
  // print 5. `nums` returns to 1 at its end, so a change detector prints 121. `nested` has its a.b
  // values in falling order, so an ascending sort has to swap the two and print 21.
  return Map{{"d", Value(Map{{"b", Value(2)}, {"a", Value(1)}})},
             {"keyed", Value(Map{{"items", Value(5)}})},
             {"rows", Value(List{Value(List{Value(1), Value(2), Value(3)}), Value(List{Value(4), Value(5), Value(6)})})},
             {"nums", Value(List{Value(1), Value(1), Value(2), Value(2), Value(1)})},
             {"people", Value(List{row("a", 1), row("a", 2), row("b", 3), row("a", 4)})},
             {"nested", Value(List{Value(Map{{"a", Value(Map{{"b", Value(2)}})}, {"n", Value(1)}}),
                                   Value(Map{{"a", Value(Map{{"b", Value(1)}})}, {"n", Value(2)}})})},
             {"tags", Value(List{Value("<i>"), Value("b")})},
             {"html", Value("<b>")},
             {"safe", Value::Safe("<x>&amp;")},
             {"nil", Value()},
             {"page", Value::Safe("<p>Hello <b>wide</b> <br/>world <i>x</i></p>")},
             {"since", Value("2024-01-01T10:00:00Z")},
             {"now", Value("2024-03-09T14:05:07Z")},
             {"tree", Value(List{Value("States"),
                                 Value(List{Value("Kansas"), Value(List{Value("Lawrence"), Value("Topeka")}),
                                            Value("Illinois")}),
                                 Value("<b>")})}};
}

// Each pair is a template and its expected output, or text starting with "error:" where it must
// fail. Literals written in a template count as safe, but '<b>'|upper loses that and is escaped.
// With `safe` as <x>&amp;, cutting x keeps it safe and gives <>&amp;, while cutting the semicolon
// would break the entity, so the result is escaped to &lt;x&gt;&amp;amp. Adding two safe texts
// stays safe; adding an unsafe one escapes the whole sum. Sorting by a path that no item has, a.z,
// prints nothing.
TEST(Builtins, FaultsFixed) {
  RunCases(
      {{"{% for k, v in d.items %}{{ k }}={{ v }};{% endfor %}{% for k in d.keys %}{{ k }}{% endfor %}"
        "{% for v in d.values %}{{ v }}{% endfor %}",
        "a=1;b=2;ab12"},
       {"{{ keyed.items }}|{{ d.items }}", "5|[[a 1] [b 2]]"},
       {"{{ nil|default:'&mdash;' }}|{{ tags|join:'<br>' }}|{{ '<b>' }}|{{ '<b>'|upper }}",
        "&mdash;|&lt;i&gt;<br>b|<b>|&lt;B&gt;"},
       {"{% with a='<b>' %}{{ a }}{% endwith %}|{% macro m(v='<i>') %}{{ v }}{% endmacro %}{{ m() }}", "<b>|<i>"},
       {"{{ safe|cut:'x' }}|{{ html|cut:'x' }}|{{ safe|cut:';' }}|{{ safe|add:safe }}|{{ safe|add:html }}",
        "<>&amp;|&lt;b&gt;|&lt;x&gt;&amp;amp|<x>&amp;<x>&amp;|&lt;x&gt;&amp;amp;&lt;b&gt;"},
       {"{{ tags|safeseq|join:'<br>' }}|{{ tags|join:html }}", "<i><br>b|&lt;i&gt;&lt;b&gt;b"},
       {"{% for p in nested|dictsort:'a.b' %}{{ p.n }}{% endfor %}|{% for p in nested|dictsortreversed:'a.b' %}"
        "{{ p.n }}{% endfor %}|{{ nested|dictsort:'a.z' }}",
        "21|12|"},
       {"{{ \"O'Neil o'neil they're d'ARTAGNAN 1st\"|title }}", "O'Neil O'Neil They're D'Artagnan 1st"},
       {"{% for a, b, c in rows %}{{ a }}{{ b }}{{ c }};{% endfor %}", "123;456;"},
       {"{% for a, b in rows %}{% endfor %}",
        "error: t, line 1, column 4, near \"for\" (execution): need 2 values to unpack in for loop; got 3"},
       {"{% for a, 1 in rows %}{% endfor %}", "error: another loop variable expected"}},
      builtinVars());
}

// A limit error must point at the node that was running. The ten by ten loops ask for 100 inner
// passes against 50 steps, and column 6 is the outer `for`, after two spaces and the tag opening.
// In the output case the first newline plus five passes of 18 bytes make 91; the sixth pass adds a
// newline and a space for 93, then 16 more bytes pass 100, so the error names the braces on the
// template's third line.
TEST(Builtins, BoundErrorsNameTheRunningNode) {
  Options small;
  small.Limits.MaxSteps = 50;
  small.Limits.MaxOutput = 100;
  RunCases({{"ok\n  {% for a in '0123456789' %}{% for b in '0123456789' %}{% endfor %}{% endfor %}",
              "error: t, line 2, column 6, near \"for\" (execution): the template ran more than 50 steps"},
             {"\n{% for a in '0123456789' %}\n {{ '0123456789abcdef' }}{% endfor %}",
              "error: t, line 3, column 2, near \"{{\" (execution): the output exceeds 100 bytes"}},
           {}, {}, small);
  // A join written straight to the output keeps the bound its value has.
  Options tight;
  // With 8 bytes allowed per value, abc-de takes 6 and fits, but abc----de takes 9 and must fail
  // both when printed and when stored by `with`.
  tight.Limits.MaxValue = 8;
  RunCases({{"{{ l|join:'-' }}", "abc-de"},
            {"{{ l|join:'----' }}", "error: the joined text is too large"},
            {"{% with j=l|join:'----' %}{% endwith %}", "error: the joined text is too large"}},
           Map{{"l", Value(List{Value("abc"), Value("de")})}}, {}, tight);
}

// Covers state that lives across loop passes. A named cycle and `cycle r` share one position, so
// two values and two advances per pass show [a] both times. A plain resetcycle acts on the last
// cycle, a named one only on its own: a restarts each pass while x and y go on alternating. An
// included cycle starts afresh at each include, giving aa. An inner ifchanged forgets its value
// when the outer loop moves on; if it did not, the second row would print 21 instead of 121.
// Regroup joins only neighbours with equal keys.
TEST(Builtins, LoopTags) {
  std::map<std::string, std::string, std::less<>> files{{"c", "{% cycle 'a' 'b' %}"}};
  RunCases(
      {{"{% for i in nums %}{% cycle 'a' 'b' 'c' %}{% endfor %}", "abcab"},
       {"{% for i in tags %}{% cycle 'a' html as r %}[{{ r }}]{% endfor %}", "a[a]&lt;b&gt;[&lt;b&gt;]"},
       {"{% for i in tags %}{% cycle 'a' 'b' as r silent %}[{{ r }}]{% cycle r %}{% endfor %}", "[a][a]"},
       {"{% for i in nums %}{% cycle 'a' 'b' 'c' as r %}{% if i == 2 %}{% resetcycle %}{% endif %}{% endfor %}",
        "abcaa"},
       {"{% for i in nums %}{% cycle 'a' 'b' as r %}{% cycle 'x' 'y' %}{% resetcycle r %}{% endfor %}", "axayaxayax"},
       {"{% for i in tags %}{% include 'c' %}{% endfor %}", "aa"},
       {"{% cycle 'a' %}", "error: cycle needs at least two values"},
       {"{% cycle nope %}", "error: near \"nope\" (parser): no cycle named 'nope'"},
       {"{% cycle 'a' 'b' as x foo %}", "error: only 'silent' may follow the cycle's name, not 'foo'"},
       {"{% resetcycle %}", "error: resetcycle without a cycle before it"},
       {"{% for i in nums %}{% ifchanged %}{{ i }}{% endifchanged %}{% endfor %}", "121"},
       {"{% for i in nums %}{% ifchanged i %}{{ i }}{% else %}-{% endifchanged %}{% endfor %}", "1-2-1"},
       {"{% for r in rows %}{% for i in nums %}{% ifchanged %}{{ i }}{% endifchanged %}{% endfor %};{% endfor %}",
        "121;121;"},
       {"{% for p in people %}{% ifchanged p.g html %}{{ p.g }}{% endifchanged %}{% endfor %}", "aba"},
       {"{% ifchanged %}x{% endifchanged %}{% ifchanged %}{% endif %}", "error: unexpected tag 'endif'"},
       {"{% regroup people by g as gs %}{% for x in gs %}{{ x.grouper }}:{% for p in x.list %}{{ p.n }}"
        "{% endfor %};{% endfor %}",
        "a:12;b:3;a:4;"},
       {"{% regroup people by g|upper as gs %}{% for k, v in gs %}{{ k }}={{ v|length }};{% endfor %}"
        "{% regroup nil by g as e %}[{{ e|length }}]",
        "A=2;B=1;A=1;[0]"},
       {"{% regroup tags by x as gs %}{% for g in gs %}{{ g.list|join:'' }}{% endfor %}", "&lt;i&gt;b"},
       {"{% regroup people g as x %}", "error: 'by' expected"},
       {"{% regroup people by g ax x %}", "error: regroup expects: list by key as name"}},
      builtinVars(), files);
}

// The `as` forms store the result and print nothing themselves. Spaceless drops blanks only
// between two tags and at the block's ends, so the blanks around the escaped text inside the link
// and around x stay. Widthratio rounds halves to the even number: 175/200*100 is 87.5 and gives
// 88, 3/8*4 is 1.5 and gives 2, but 1/8*4 is 0.5 and gives 0. A zero maximum gives 0, and a value
// that is not a number gives empty text, while a bad width is an error.
TEST(Builtins, OutputTags) {
  RunCases({{"{% firstof nil html 'c<' %}|{% firstof nil '<i>' %}|{% firstof nil html as z %}[{{ z }}]", "&lt;b&gt;|<i>|[&lt;b&gt;]"},
            {"{% firstof nil 0 %}[]", "[]"},
            {"{% firstof %}", "error: firstof needs at least one value"},
            {"{% spaceless %}  <p>\n  <a href='x'> {{ html }} </a>  </p>  x <i> </i>{% endspaceless %}",
             "<p><a href='x'> &lt;b&gt; </a></p>  x <i></i>"},
            {"{% templatetag openblock %}{% templatetag closeblock %}{% templatetag openvariable %}"
             "{% templatetag closevariable %}{% templatetag openbrace %}{% templatetag closebrace %}"
             "{% templatetag opencomment %}{% templatetag closecomment %}",
             "{%%}{{}}{}{##}"},
            {"{% templatetag foo %}", "error: unknown templatetag 'foo'"},
            {"{% templatetag %}", "error: templatetag expects one of"},
            {"{% widthratio 175 200 100 %}|{% widthratio 5 0 100 %}|{% widthratio html 200 100 %}|{% widthratio 1 8 4 %}"
             "|{% widthratio 3 8 4 %}|{% widthratio 175 200 100 as w %}[{{ w }}]|{% widthratio '175' '200.0' 100 %}",
             "88|0||0|2|[88]|88"},
            {"{% widthratio 1 2 'x' %}", "error: (execution): widthratio's width must be a whole number"},
            {"{% widthratio 1 2 %}", "error: widthratio expects: value max width [as name]"},
            {"{% widthratio 1 2 3 ax b %}", "error: widthratio expects"}},
           builtinVars());
}

TEST(Builtins, HTMLFilters) {
  RunCases(
      {{"{{ page|truncatechars_html:9 }}|{{ page|truncatechars_html:1 }}|{{ page|truncatechars_html:0 }}"
        "|{{ page|truncatechars_html:'x' }}",
        "<p>Hello <b>wi…</b></p>|…|…|<p>Hello <b>wide</b> <br/>world <i>x</i></p>"},
       {"{{ page|truncatewords_html:2 }}|{{ page|truncatewords_html:9 }}|{{ page|truncatewords_html:0 }}",
        "<p>Hello <b>wide …</b></p>|<p>Hello <b>wide</b> <br/>world <i>x</i></p>|"},
       {"{{ '<<a<b>cdef</b>> < b>xy</A>'|truncatechars_html:4 }}|{{ '<a>one <b>two</a> three <<<<'|truncatewords_html:2 }}",
        "<<a<b>cde…</<a<b>|<a>one <b>two …</b></a>"},
       {"{{ html|truncatewords_html:1 }}{{ '<b>a b</b>'|truncatewords_html:1 }}", "&lt;b&gt;<b>a …</b>"},
       {"{{ 'x'|truncatechars_html }}", "error: near \"truncatechars_html\" (parser): filter 'truncatechars_html' needs an argument"},
       {"{{ 'Visit www.example.com, or (http://example.org/a?b=c d&e=f) and mail a.b@example.com! <script>'|urlize }}",
        "Visit <a href=\"http://www.example.com\" rel=\"nofollow\">www.example.com</a>, or (<a "
        "href=\"http://example.org/a?b=c\" rel=\"nofollow\">http://example.org/a?b=c</a> d&e=f) and mail <a "
        "href=\"mailto:a.b@example.com\">a.b@example.com</a>! <script>"},
       {"{{ u|urlize }}", "<a href=\"https://x.org/p%20q?x=1&amp;y=%2F2#frag\" rel=\"nofollow\">https://x.org/p%20q?x=1&amp;"
                          "y=/2#frag</a> &lt;b&gt; <a href=\"http://xn--mnchen-3ya.de/%C3%A4\" rel=\"nofollow\">"
                          "http://münchen.de/ä</a> <a href=\"mailto:user@xn--bcher-kva.de\">user@bücher.de</a> "
                          "foo.co.uk x@y [<a href=\"http://www.a.com\" rel=\"nofollow\">www.a.com</a>] "
                          "<a href=\"http://example.ORG\" rel=\"nofollow\">example.ORG</a>."},
       {"{{ 'x'|urlizetrunc:'x' }}",
        "error: (filter:urlizetrunc): the length must be a whole number"},
       {"{{ 'http://example.com/long/path'|urlizetrunc:10 }}",
        "<a href=\"http://example.com/long/path\" rel=\"nofollow\">http://ex…</a>"},
       {"{{ 'x'|urlize:1 }}", "error: filter 'urlize' takes no argument"},
       {"{{ tree|unordered_list }}",
        "\t<li>States\n\t<ul>\n\t\t<li>Kansas\n\t\t<ul>\n\t\t\t<li>Lawrence</li>\n\t\t\t<li>Topeka</li>\n\t\t</ul>\n"
        "\t\t</li>\n\t\t<li>Illinois</li>\n\t</ul>\n\t</li>\n\t<li>&lt;b&gt;</li>"},
       {"{% autoescape off %}{{ tags|unordered_list }}{% endautoescape %}", "\t<li><i></li>\n\t<li>b</li>"},
       {"{{ 'a<\nb'|linenumbers }}|{{ html|linenumbers }}|{{ safe|linenumbers }}", "1. a<\n2. b|1. &lt;b&gt;|1. <x>&amp;"},
       {"{{ d|json_script:'my-id' }}|{{ tags|json_script:html }}",
        "<script id=\"my-id\" type=\"application/json\">{\"a\":1,\"b\":2}</script>|<script id=\"&lt;b&gt;\" "
        "type=\"application/json\">[\"\\u003ci\\u003e\",\"b\"]</script>"},
       {"{{ d|json_script }}", "error: filter 'json_script' needs an argument"},
       {"{{ tags|escapeseq|join:',' }}|{% autoescape off %}{{ tags|escapeseq|join:',' }}{% endautoescape %}",
        "&lt;i&gt;,b|&lt;i&gt;,b"}},
      Map{{"page", builtinVars()["page"]},
          {"html", Value("<b>")},
          {"safe", Value::Safe("<x>&amp;")},
          {"tags", builtinVars()["tags"]},
          {"tree", builtinVars()["tree"]},
          {"d", builtinVars()["d"]},
          {"u", Value("https://x.org/p%20q?x=1&y=/2#frag <b> http://münchen.de/ä user@bücher.de foo.co.uk x@y "
                      "[www.a.com] example.ORG.")}});
}

// Sizes step by 1024, so 1536000 is 1.46 and prints 1.5 MB. Timesince shows at most two
// neighbouring units: from 1 January to 9 March is 2 months and 8 days, printed as 2 months, 1
// week, but 4 years and 9 days prints only 4 years because the months between are zero. Without an
// argument it uses the render clock, not the `now` entry, which would give over an hour. Get_digit
// counts from the right: 123 gives 3 at 1, 0 past its left end, and is returned unchanged for 0.
TEST(Builtins, ValueFilters) {
  RunCases(
      {{"{{ 0|filesizeformat }}|{{ 1|filesizeformat }}|{{ 1023|filesizeformat }}|{{ 1024|filesizeformat }}"
        "|{{ 1536000|filesizeformat }}|{{ 9223372036854775807|filesizeformat }}|{{ -5000|filesizeformat }}"
        "|{{ 'x'|filesizeformat }}",
        "0\u00a0bytes|1\u00a0byte|1023\u00a0bytes|1.0\u00a0KB|1.5\u00a0MB|8192.0\u00a0PB|-4.9\u00a0KB|0\u00a0bytes"},
       {"{{ since|timesince:now }}|{{ now|timesince:since }}|{{ since|timeuntil:now }}|{{ now|timeuntil:since }}",
        "2\u00a0months, 1\u00a0week|0\u00a0minutes|0\u00a0minutes|2\u00a0months, 1\u00a0week"},
       {"{{ '2020-02-29'|timesince:now }}|{{ '2024-03-09T14:04:30Z'|timesince:now }}|{{ '2024-03-09T13:00:00Z'|timesince }}"
        "|{{ nil|timesince }}|{{ 'soon'|timeuntil }}",
        "4\u00a0years|0\u00a0minutes|5\u00a0minutes||"},
       {"{{ 'Joel is a slug and <b>'|wordwrap:5 }}|{{ html|wordwrap:1 }}", "Joel\nis a\nslug\nand\n<b>|&lt;b&gt;"},
       {"{{ 'a\n\nb  c\td   eeeeeeeee f\r\ng  '|wordwrap:5 }}", "a\nb  c\nd\neeeeeeeee\nf\ng"},
       {"{{ 'x'|wordwrap:0 }}", "error: (filter:wordwrap): invalid width 0"},
       {"{{ 'x'|wordwrap }}", "error: filter 'wordwrap' needs an argument"},
       {"{{ 123|get_digit:1 }}{{ 123|get_digit:3 }}{{ 123|get_digit:4 }}|{{ 123|get_digit:0 }}|{{ html|get_digit:1 }}"
        "|{{ '456'|get_digit:2 }}|{{ -12|get_digit:3 }}",
        "310|123|&lt;b&gt;|5|0"},
       {"{{ tags|length_is:2 }}|{{ tags|length_is:3 }}|{{ 'ab'|length_is:2 }}|{{ 5|length_is:1 }}|{{ d|length_is:'x' }}",
        "true|false|true||"},
       {"{{ html|iriencode }}|{{ 'a b/c?d=é&f#g%20~'|iriencode }}", "%3Cb%3E|a%20b/c?d=%C3%A9&f#g%20~"},
       {"{{ 'x'|iriencode:1 }}", "error: filter 'iriencode' takes no argument"}},
      builtinVars());
  // random picks an element, and keeps it as it was (escaped unless safe).
  for (int i = 0; i < 8; ++i) {
    // The pick differs between runs, so the template is rendered several times and each result is
    // checked against the possible set. Nil has no element to pick and must print nothing rather
    // than fail.
    std::string got = Render("{{ tags|random }}|{{ 'ab'|random }}|{{ nil|random }}", builtinVars());
    // Two tags times two letters give four valid results. An unescaped <i> matches none of them,
    // and the closing bar with nothing after it pins the empty nil pick. The text is streamed so
    // that a failure shows which pick came out.
    EXPECT_TRUE(got == "&lt;i&gt;|a|" || got == "&lt;i&gt;|b|" || got == "b|a|" || got == "b|b|") << got;
  }
}

}  // namespace
}  // namespace kr::tmpl::test
