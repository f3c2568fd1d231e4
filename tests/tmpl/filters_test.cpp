// Built-in filters and reference-time layouts.
#include <tuple>

#include "tmpl_cases.h"

namespace kr::tmpl::test {
namespace {

Map filterVars() {
  return Map{{"s", Value("hello wide world")},
             {"quote", Value("O'neil said \"hi\"")},
             {"lt", Value("1 < 2")},
             {"lines", Value("<x>\ny")},
             {"html", Value("<p>a & b</p>")},
             {"safe", Value::Safe("<em>x</em>")},
             {"list", Value(List{Value("a"), Value("<b>"), Value("c")})},
             {"nums", Value(List{Value(1), Value(2), Value(3), Value(4), Value(5)})},
             {"one", Value(List{Value(1)})},
             {"people", Value(List{Value(Map{{"name", Value("Zoe")}, {"age", Value(30)}}),
                                   Value(Map{{"name", Value("Al")}, {"age", Value(41)}})})},
             {"f", Value(34.23234)},
             {"f0", Value(34.0)},
             {"half", Value(2.675)},
             {"big", Value(1234567.891)},
             {"d", Value(Decimal{-5, 3})},
             {"price", Value(Decimal{1999, 2})},
             {"t", Value(Time{1709989507, 123456789, 3600})},
             {"utc", Value(Time{1709989507, 0, 0})},
             {"nil", Value()},
             {"yes", Value(true)},
             {"no", Value(false)}};
}

// Case mapping folds ASCII runs on their own and maps the rest by code
// point: a letter outside ASCII at either end or inside, letters whose other
// case is shorter or longer in bytes, and invalid bytes kept as they are.
TEST(Filters, CaseAroundLettersOutsideASCII) {
  Map vars{{"start", Value("\xc3\x89" "COLE <A>")},
           {"mid", Value("ABC \xc3\x84 DEF & ghi")},
           {"end", Value("abc\xc3\xb1")},
           {"bad", Value("AB\xff" "C\xc3(\xe2\x82 z\xc3")},
           {"latin", Value("\xc3\x80\xc3\x9e\xc3\x97\xc3\xa0\xc3\xbe\xc3\xb7\xc3\x9f\xc3\xbf\xc3")},  // ÀÞ×àþ÷ßÿ
           {"shrinks", Value("X\xc4\xb0Y \xc4\xb1")},                          // İ to i, ı to I
           {"grows", Value("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\xc8\xba\xc8\xba\xc8\xba\xc9\x90")}};  // Ⱥ and ɐ to three bytes
  RunCases({{"{{ start|lower }}|{{ start|upper }}", "\xc3\xa9" "cole &lt;a&gt;|\xc3\x89" "COLE &lt;A&gt;"},
            {"{{ mid|lower }}|{{ mid|upper }}", "abc \xc3\xa4 def &amp; ghi|ABC \xc3\x84 DEF &amp; GHI"},
            {"{{ end|lower }}|{{ end|upper }}", "abc\xc3\xb1|ABC\xc3\x91"},
            {"{{ bad|lower }}|{{ bad|upper }}", "ab\xff" "c\xc3(\xe2\x82 z\xc3|AB\xff" "C\xc3(\xe2\x82 Z\xc3"},
            {"{{ shrinks|lower }}|{{ shrinks|upper }}", "xiy \xc4\xb1|X\xc4\xb0Y I"},
            // The capitals of ÿ and ß lie outside Latin-1; × and ÷ are signs.
            {"{{ latin|lower }}", "\xc3\xa0\xc3\xbe\xc3\x97\xc3\xa0\xc3\xbe\xc3\xb7\xc3\x9f\xc3\xbf\xc3"},
            {"{{ latin|upper }}", "\xc3\x80\xc3\x9e\xc3\x97\xc3\x80\xc3\x9e\xc3\xb7\xe1\xba\x9e\xc5\xb8\xc3"},
            {"{{ grows|lower }}", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\xe2\xb1\xa5\xe2\xb1\xa5\xe2\xb1\xa5\xc9\x90"},
            {"{{ grows|upper }}", "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\xc8\xba\xc8\xba\xc8\xba\xe2\xb1\xaf"}},
           vars);
}

// Texts are read in blocks of sixteen and eight bytes and short ones in
// overlapping loads: a sign to escape or a letter outside ASCII at every
// place of every length up to a few blocks is found and cased where it is.
TEST(Filters, CaseAndEscapeAtEveryPlace) {
  for (size_t n = 1; n <= 40; ++n) {
    for (size_t k = 0; k < n; ++k) {
      for (const auto& [odd, lowered, raised] : {std::tuple<std::string, std::string, std::string>{"<", "&lt;", "&lt;"},
                                                 {"\xc3\x84", "\xc3\xa4", "\xc3\x84"}}) {
        std::string text = std::string(k, 'B') + odd + std::string(n - k - 1, 'b');
        Map vars{{"t", Value(text)}};
        std::string want = std::string(k, 'b') + lowered + std::string(n - k - 1, 'b') + "|" + std::string(k, 'B') +
                           raised + std::string(n - k - 1, 'B') + "|" + std::string(k, 'B') +
                           (odd == "<" ? "&lt;" : odd) + std::string(n - k - 1, 'b');
        ASSERT_EQ(Render("{{ t|lower }}|{{ t|upper }}|{{ t }}", vars), want) << "length " << n << ", place " << k;
      }
    }
  }
}

TEST(Filters, Text) {
  RunCases({{"{{ s|upper }}|{{ 'ÄÖü'|lower }}|{{ 'éa'|upper }}", "HELLO WIDE WORLD|äöü|ÉA"},
            {"{{ s|title }}|{{ \"they're bill's 1st\"|title }}|{{ quote|title }}", "Hello Wide World|They're Bill's 1st|O&#x27;Neil Said &quot;Hi&quot;"},
            {"{{ \"o'neil d'ARTAGNAN x1st 2ND éa\"|title }}", "O'Neil D'Artagnan X1st 2nd Éa"},
            {"{{ s|capfirst }}|{{ 'élan'|capfirst }}", "Hello wide world|Élan"},
            {"{{ s|truncatechars:9 }}|{{ s|truncatechars:100 }}|{{ 'äöüß'|truncatechars:3 }}",
             "hello wi…|hello wide world|äö…"},
            {"{{ s|truncatewords:2 }}|{{ '  a  b  '|truncatewords:5 }}", "hello wide …|a b"},
            {"{{ s|wordcount }}|{{ s|length }}|{{ 'äöü'|length }}|{{ list|length }}|{{ nil|length }}", "3|16|3|3|0"},
            {"[{{ 'ab'|center:6 }}][{{ 'ab'|center:5 }}][{{ 'ab'|ljust:4 }}][{{ 'ab'|rjust:4 }}][{{ 'abc'|rjust:2 }}]",
             "[  ab  ][  ab ][ab  ][  ab][abc]"},
            {"{{ s|cut:' ' }}|{{ quote|addslashes }}|{{ 'a\"b'|addslashes }}", "hellowideworld|O\\&#x27;neil said \\&quot;hi\\&quot;|a\\\"b"},
            {"{{ 'Ünïcode & Spaces -- x_'|slugify }}", "unicode-spaces-x"},
            {"{{ html|striptags }}|{{ '1 < 2 <br/>ok<!-- c -->'|striptags }}|{{ lt|striptags }}", "a &amp; b|1 < 2 ok|1 &lt; 2"},
            {"{{ 'a\nb\r\nc'|linebreaksbr }}|{{ '<x>\ny'|linebreaksbr }}|{{ lines|linebreaksbr }}", "a<br>b<br>c|<x><br>y|&lt;x&gt;<br>y"},
            {"{{ 'p1\nl2\n\n\np2'|linebreaks }}", "<p>p1<br>l2</p>\n\n<p>p2</p>"},
            {"{{ safe|linebreaksbr }}", "<em>x</em>"},
            {"{{ 'a\\'b\"<c>\n\u2028'|escapejs }}", "a\\u0027b\\u0022\\u003Cc\\u003E\\u000A\\u2028"},
            {"{{ 'a b/c?d=é'|urlencode }}|{{ 'a/b'|urlencode:'' }}", "a%20b/c%3Fd%3D%C3%A9|a%2Fb"}},
           filterVars());
}

TEST(Filters, Values) {
  RunCases({{"{{ nil|default:'d' }}|{{ ''|default:'d' }}|{{ 0|default:'d' }}|{{ 'x'|default:'d' }}", "d|d|d|x"},
            {"{{ nil|default_if_none:'d' }}|{{ ''|default_if_none:'d' }}", "d|"},
            {"{{ list|join:', ' }}|{{ safe|join:'-' }}|{{ list|safeseq|join:'' }}", "a, &lt;b&gt;, c|&lt;-e-m-&gt;-x-&lt;-/-e-m-&gt;|a<b>c"},
            {"{{ list|first }}{{ list|last }}|{{ 'xyz'|first }}{{ 'xyz'|last }}|{{ nums|slice:'1:3' }}", "ac|xz|[2 3]"},
            {"{{ nums|slice:'2' }}|{{ nums|slice:'-2:' }}|{{ nums|slice:'::2' }}|{{ nums|slice:'::-1' }}|{{ 'hello'|slice:'1:-1' }}",
             "[1 2]|[4 5]|[1 3 5]|[5 4 3 2 1]|ell"},
            {"{{ 'abc'|make_list }}|{{ people|dictsort:'name'|first }}", "[a b c]|map[age:41 name:Al]"},
            {"{% for p in people|dictsortreversed:'age' %}{{ p.name }}{% endfor %}", "AlZoe"},
            {"{{ yes|yesno }}|{{ no|yesno }}|{{ nil|yesno }}|{{ nil|yesno:'y,n' }}|{{ yes|yesno:'on,off,?' }}",
             "yes|no|maybe|n|on"},
            {"x{{ 1|pluralize }}|{{ 2|pluralize }}|{{ one|pluralize:'es' }}|{{ nums|pluralize:'y,ies' }}|{{ '1'|pluralize }}",
             "x|s||ies|"},
            {"{{ 5|add:3 }}|{{ '5'|add:'3' }}|{{ 'a'|add:'b' }}|{{ one|add:one }}|{{ price|add:1 }}|{{ 9223372036854775806|add:1 }}",
             "8|8|ab|[1 1]|20|9223372036854775807"},
            {"{{ 9223372036854775807|add:1 }}", "error: (filter:add): integer overflow"},
            {"{{ -9223372036854775807|add:-2 }}", "error: (filter:add): integer overflow"},
            // Whole numbers first, as Django's add: floats truncated, "1.5" is text.
            {"{{ 1.5|add:f }}|{{ 'x'|add:1 }}|{{ '1.5'|add:'2' }}|{{ yes|add:1 }}", "35||1.52|2"},
            {"{{ 10|divisibleby:5 }}|{{ 10|divisibleby:3 }}|{{ 'x'|divisibleby:2 }}", "true|false|false"}},
           filterVars());
}

TEST(Filters, Numbers) {
  // More digits than the short number's buffer holds.
  const std::string wide = "0.125" + std::string(82, '0');
  RunCases({{"{{ f|floatformat }}|{{ f0|floatformat }}|{{ f|floatformat:3 }}|{{ f0|floatformat:3 }}", "34.2|34|34.232|34.000"},
            {"{{ f|floatformat:'-3' }}|{{ f0|floatformat:'-3' }}|{{ 34.26|floatformat:-3 }}", "34.232|34|34.260"},
            {"{{ half|floatformat:2 }}|{{ 0.5|floatformat:0 }}|{{ -0.5|floatformat:0 }}|{{ -0.01|floatformat }}", "2.68|1|-1|0.0"},
            {"{{ big|floatformat:'2g' }}|{{ 999.96|floatformat:1 }}|{{ d|floatformat:2 }}|{{ price|floatformat }}",
             "1,234,567.89|1000.0|-0.01|20.0"},
            {"{{ 'abc'|floatformat }}|{{ '1.25'|floatformat:1 }}|{{ 7|floatformat:2 }}|{{ f|floatformat:'x' }}",
             "|1.3|7.00|34.23234"},
            // Floats of few digits round in whole numbers: carries into a new
            // digit, halves away from zero, a rounded-off sign, the widest
            // precision that way and the next (Django's outputs).
            {"{{ 9.995|floatformat:2 }}|{{ -9.995|floatformat:2 }}|{{ 99.5|floatformat:0 }}|{{ -0.004|floatformat:2 }}",
             "10.00|-10.00|100|0.00"},
            {"{{ 0.045|floatformat:2 }}|{{ 1.005|floatformat:2 }}|{{ 123456789.125|floatformat:2 }}|{{ 1.25|floatformat:-1 }}",
             "0.05|1.01|123456789.13|1.3"},
            {"{{ 0.30000000000000004|floatformat:15 }}|{{ 0.30000000000000004|floatformat:16 }}|{{ 0.7|floatformat:15 }}",
             "0.300000000000000|0.3000000000000000|0.700000000000000"},
            {"{{ 3.0|floatformat:-2 }}|{{ 0.30000000000000004|floatformat }}|{{ 999999999999.995|floatformat:2 }}|{{ 0.0000001|floatformat:6 }}",
             "3|0.3|1000000000000.00|0.000000"},
            // Exact halves, and floats a bit either side of one.
            {"{{ 0.125|floatformat:2 }}|{{ 2.5|floatformat:0 }}|{{ 0.12499999999999999|floatformat:2 }}|{{ 0.12500000000000003|floatformat:2 }}",
             "0.13|3|0.12|0.13"},
            {"{{ f|floatformat:99999 }}", "error: (filter:floatformat): precision must be between"},
            {"{{ 0.125|floatformat:85 }}", wide.c_str()},
            {"{{ 42|stringformat:'05d' }}|{{ 3.14159|stringformat:'.2f' }}|{{ 255|stringformat:'x' }}|{{ -255|stringformat:'X' }}",
             "00042|3.14|ff|-FF"},
            {"[{{ 'ab'|stringformat:'5s' }}][{{ 'ab'|stringformat:'-5s' }}][{{ 'abc'|stringformat:'.2s' }}][{{ 'x'|stringformat:'d' }}]",
             "[   ab][ab   ][ab][]"},
            {"{{ 1.5|stringformat:'e' }}|{{ 'x'|stringformat:'q' }}|{{ 1|stringformat:'999999d' }}",
             "error: (filter:stringformat): width and precision must be at most"}},
           filterVars());
}

// Output tags have filters that end them write straight into the output:
// the text must be the one the filter's value writes, escaped or not.
TEST(Filters, OutputWritesWhatTheValueWrites) {
  Map v{{"markup", Value("<a href='x'>Tom &amp; \"Jerry\"</a> & more words here")},
        {"safe", Value::Safe("<em>Tom</em> &amp; Jerry")},
        {"umlauts", Value("Ärger über <Öl> und  viel   mehr")},
        {"spaced", Value("  one\ttwo  three\nfour five ")},
        {"path", Value("/blog/a b&c?d=é<x>")},
        {"empty", Value("")},
        {"neg", Value(-1234567)},
        {"zero", Value(0)},
        {"half", Value(2.675)},
        {"dec", Value(Decimal{-5, 3})},
        {"list", Value(List{Value("<b>"), Value(1)})},
        {"day", Value("2024-03-09T14:05:07+01:00")},
        {"when", Value(Time{1709989507, 123456789, -3600})},
        {"nil", Value()}};
  const char* names[] = {"markup", "safe", "umlauts", "spaced", "path", "empty", "neg",
                         "zero",   "half", "dec",     "list",   "day",  "when",  "nil"};
  const char* filters[] = {"upper", "lower", "truncatechars:1", "truncatechars:12", "truncatechars:200",
                           "truncatechars:0", "truncatechars:'5'", "truncatewords:1", "truncatewords:3",
                           "truncatewords:50", "truncatewords:-1", "floatformat", "floatformat:2", "floatformat:-2",
                           "floatformat:'3g'", "floatformat:0", "floatformat:'x'", "floatformat:99999", "urlencode",
                           "urlencode:''", "urlencode:'&<'", "truncatewords:2|upper", "default:'<d>'|lower",
                           "default:safe", "default_if_none:markup|upper", "default|truncatechars:3",
                           "truncatewords:3|capfirst", "truncatechars:8|lower", "urlencode|lower|capfirst",
                           "floatformat:2|capfirst", "upper|lower", "join:', '", "join:'<br>'", "join:safe|upper",
                           "join", "date", "date:'02.01.2006 Mon Jan PM -07:00 .000'", "date:'<b>2006</b> & co'",
                           "date:safe", "date|upper", "date:'Jan 2'|lower"};
  for (const char* mode : {"on", "off"})
    for (const char* f : filters)
      for (const char* n : names) {
        std::string expr = std::string(n) + "|" + f;
        SCOPED_TRACE(expr + " autoescape " + mode);
        std::string wrap = std::string("{% autoescape ") + mode + " %}";
        std::string direct = Render(wrap + "{{ " + expr + " }}{% endautoescape %}", v);
        std::string viaValue = Render(wrap + "{% with y=" + expr + " %}{{ y }}{% endwith %}{% endautoescape %}", v);
        if (viaValue.starts_with("error: ")) {
          EXPECT_TRUE(direct.starts_with("error: ")) << direct;
        } else {
          EXPECT_EQ(direct, viaValue);
        }
      }
}

// Texts are scanned for words in blocks of bytes: words and gaps of every
// kind fall on the blocks' edges here, and the result must still be the
// first n words joined by single spaces.
TEST(Filters, TruncatewordsAcrossLongTexts) {
  const char* gaps[] = {" ", "  ", "\t", " \n ", "\r\n"};
  uint32_t seed = 7;
  auto next = [&](uint32_t mod) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % mod;
  };
  for (int text = 0; text < 60; ++text) {
    std::vector<std::string> words;
    std::string s(next(3), ' ');
    bool plain = text % 2 == 0;  // single spaces only
    while (s.size() < 40 + static_cast<size_t>(text) * 3) {
      if (!words.empty()) s += plain ? " " : gaps[next(5)];
      words.push_back(std::string(1 + next(text % 7 == 0 ? 70 : 9), static_cast<char>('a' + next(26))));
      s += words.back();
    }
    s += std::string(next(2), '\t');
    for (size_t n : {size_t{1}, size_t{2}, words.size() / 2, words.size() - 1, words.size(), words.size() + 1}) {
      if (n == 0) continue;
      std::string want;
      for (size_t k = 0; k < n && k < words.size(); ++k) want += (k ? " " : "") + words[k];
      if (n < words.size()) want += " \u2026";
      std::string arg = std::to_string(n);
      SCOPED_TRACE(s + " | " + arg);
      EXPECT_EQ(Render("{{ t|truncatewords:" + arg + " }}", Map{{"t", Value(s)}}), want);
      EXPECT_EQ(Render("{{ t|truncatewords:" + arg + "|safe }}", Map{{"t", Value(s)}}), want);
    }
  }
}

// Escaping scans blocks of sixteen bytes and reads a tail as the last
// sixteen: every special character at every place of texts of 0 to 40 bytes,
// and two of them next to each other, must be escaped exactly once, as the
// byte-wise scan of a short text escapes it.
TEST(Filters, EscapeAtEveryPlace) {
  // One byte at a time, none of it goes through the block scan.
  auto slow = [](std::string_view t) {
    std::string r;
    for (char c : t) r += Escape(std::string_view(&c, 1));
    return r;
  };
  for (size_t n = 0; n <= 40; ++n)
    for (size_t at = 0; at <= n; ++at)
      for (std::string_view sp : {"&", "<", ">", "\"", "'", "<&"}) {
        std::string t(n, 'x');
        for (size_t k = 0; k < n; ++k) t[k] = static_cast<char>('a' + k % 26);
        t.insert(at, sp);
        SCOPED_TRACE(t);
        EXPECT_EQ(Escape(t), slow(t));
      }
}

TEST(Filters, DateLayouts) {
  RunCases({{"{{ t|date:'2006-01-02 15:04:05' }}", "2024-03-09 14:05:07"},
            {"{{ t|date:'02.01.06 3:4:5 PM pm' }}", "09.03.24 2:5:7 PM pm"},
            {"{{ t|date:'Monday, January 2 _2 002 __2' }}", "Saturday, March 9  9 069  69"},
            {"{{ t|date:'Mon Jan 1 2' }}", "Sat Mar 3 9"},
            {"{{ t|date:'15:04:05.000 .999999 ,000000000' }}", "14:05:07.123 .123456 ,123456789"},
            {"{{ t|date:'-0700 -07:00 -07 Z07:00 MST' }}", "+0100 +01:00 +01 +01:00 +0100"},
            {"{{ utc|date:'Z07:00 Z0700 MST -0700' }}", "Z Z UTC +0000"},
            {"{{ t|date:'2006_2006' }}|{{ t|date:'x.0y' }}", "2024_2024|x.1y"},
            {"{{ '2024-12-31'|date:'02/01/2006' }}|{{ '2024-02-29T23:59:58Z'|date:'15:04:05 -07:00' }}",
             "31/12/2024|23:59:58 +00:00"},
            {"{{ '2024-06-01T10:00:00+02:00'|date:'15:04 -0700' }}|{{ '2024-13-01'|date }}|{{ 'soon'|date }}|{{ nil|date }}",
             "10:00 +0200|||"},
            {"{{ t }}", "2024-03-09 14:05:07 +0100"},
            {"{{ '1969-12-31T23:59:59Z'|date:'2006-01-02 15:04:05 Mon' }}", "1969-12-31 23:59:59 Wed"}},
           filterVars());
}

}  // namespace
}  // namespace kr::tmpl::test
