// Placeholders through every variant.
#include "wf_cases.h"
#include "workflows/errors.h"
#include "workflows/placeholders.h"

namespace kr::workflows {
namespace {

using test::M;

// Built on the first call and then shared; it is const, so no case can change it for the next.
const Message& sample() {
  static const Message m = M(R"({"payload":{"name":"Ann","n":3,"list":["a","b"]}})");
  return m;
}

// Plain text gets values without any escaping.
TEST(Placeholders, Plain) {
  // A path that leads nowhere gives an empty string, and numbers index lists from 0, so list.1 is
  // "b". Anything not in the form of msg with plain path names stays as written. With three braces
  // only the inner pair belongs to the placeholder, which leaves "{Ann}".
  const std::pair<const char*, const char*> cases[] = {
      {"hello {{ msg.payload.name }}", "hello Ann"},
      {"{{msg.payload.n}}", "3"},
      {"{{ msg.payload.list.1 }}", "b"},
      {"[{{ msg.payload.list.5 }}][{{ msg.nothing }}][{{\tmsg.payload.name.x\n}}]", "[][][]"},
      {"{{ msg.payload }}", R"({"list":["a","b"],"n":3,"name":"Ann"})"},
      {"{{ msg }}", R"({"payload":{"list":["a","b"],"n":3,"name":"Ann"}})"},
      {"{{ payload.name }}|{{ msg.a b }}|{{ msg[0] }}|{{ msg. }}|{{msgx}}", "{{ payload.name }}|{{ msg.a b }}|{{ msg[0] }}|{{ msg. }}|{{msgx}}"},
      {"{{{ msg.payload.name }}}", "{Ann}"},
      {"{{ msg.payload.name }}}}{{", "Ann}}{{"},
      {"", ""},
  };
  for (const auto& [tpl, want] : cases) {
    SCOPED_TRACE(tpl);
    EXPECT_EQ(Interpolate(tpl, sample()), want);
  }
}

// The effect of a placeholder depends on whether it stands inside a string literal of the
// template.
TEST(Placeholders, JSON) {
  Message m = M(R"({"payload":{"name":"Ann","n":3,"list":["a","b"]},"q":"say \"hi\"\n","lt":"<b>"})");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name": "{{ msg.payload.name }}", "data": {{ msg.payload }}, "x": {{ msg.nothing }}})",
       R"({"name": "Ann", "data": {"list":["a","b"],"n":3,"name":"Ann"}, "x": null})"},
      {R"({"q": "{{ msg.q }}", "n": {{ msg.payload.n }}, "s": {{ msg.q }}})",
       R"({"q": "say \"hi\"\n", "n": 3, "s": "say \"hi\"\n"})"},
      {R"(["{{ msg.lt }}", {{ msg.lt }}])", R"(["\u003cb\u003e", "\u003cb\u003e"])"},
      {R"(["plain \u00e9 {{x}}", "esc \u00e9 {{ msg.payload.n }}"])", R"(["plain \u00e9 {{x}}", "esc é 3"])"},
      // A literal the decoder refuses stays as written (its placeholder too).
      {R"(["bad \x {{ msg.payload.n }}"])", R"(["bad \x {{ msg.payload.n }}"])"},
      // An unclosed quote is no literal: the placeholder after it is outside one.
      {R"(x " {{ msg.payload.n }})", R"(x " 3)"},
  };
  for (const auto& [tpl, want] : cases) {
    SCOPED_TRACE(tpl);
    EXPECT_EQ(InterpolateJSON(tpl, m), want);
  }
}

// The same value is treated differently in host, path, query and fragment, so that it cannot move
// into another part of the URL.
TEST(Placeholders, URLPerPart) {
  Message m = M(R"({"host":"a b.example/x","id":"a/b?c#d;e f","q":"x y&z=1","url":"https://h.example/p?q=1&r=2",
                   "user":"me@x","port":"8080"})");
  // In the host, characters that do not belong there are removed: "me@x" becomes "mex" and cannot
  // shift where the host begins. A space turns into %20 in the path but + in query and fragment.
  // The path keeps & and =, which separate nothing there.
  const std::pair<const char*, const char*> cases[] = {
      {"https://{{ msg.host }}/items/{{ msg.id }}?q={{ msg.q }}", "https://ab.examplex/items/a%2Fb%3Fc%23d%3Be%20f?q=x+y%26z%3D1"},
      {"  {{ msg.url }} ", "https://h.example/p?q=1&r=2"},  // a lone placeholder is the whole URL
      {"{{ msg.url }}/x", "httpsh.examplepq1r2/x"},  // no scheme: text before the first "/" counts as host
      {"http://{{ msg.user }}:{{ msg.port }}@h/{{ msg.user }}#{{ msg.q }}", "http://mex:8080@h/me@x#x+y%26z%3D1"},
      {"/p/{{ msg.q }}", "/p/x%20y&z=1"},
      {"https://h/p#{{ msg.id }}", "https://h/p#a%2Fb%3Fc%23d%3Be+f"},
  };
  for (const auto& [tpl, want] : cases) {
    SCOPED_TRACE(tpl);
    EXPECT_EQ(InterpolateURL(tpl, m), want);
  }
}

TEST(Placeholders, FormHTMLAndRecipients) {
  Message m = M(R"({"t":"1 < 2 & 3","q":"a b&c=d/é","to":"a@x.example","two":"a@x.example, b@x.example",
                   "semi":"a@x;b@x","nl":"a@x\nBcc: b@x","sneaky":"\u0000raw0\u0000"})");
  // The é becomes %C3%A9, one escape for each of its two UTF-8 bytes.
  EXPECT_EQ(InterpolateForm("a={{ msg.q }}&b=1", m), "a=a+b%26c%3Dd%2F%C3%A9&b=1");

  EXPECT_EQ(InterpolateHTML("{{ msg.t }} | {{{ msg.t }}}", m), "1 &lt; 2 &amp; 3 | 1 < 2 & 3");
  EXPECT_EQ(InterpolateHTML("<p title=\"{{ msg.q }}\">{{{msg.q}}}</p>", m),
            "<p title=\"a b&amp;c=d/é\">a b&c=d/é</p>");
  // Only the value is escaped; the quotes of the template itself stay.
  EXPECT_EQ(InterpolateHTML("'\"{{ msg.x }}", M(R"({"x":"'\"<>&"})")), "'\"&#39;&#34;&lt;&gt;&amp;");
  // Neither the template nor a value can take the place of a raw value.
  using namespace std::string_literals;
  // The s suffix keeps the whole text, since a plain literal would be read only up to its first
  // NUL.
  EXPECT_EQ(InterpolateHTML("{{ msg.sneaky }}|\0raw0\0|{{{ msg.t }}}"s, m), "\0raw0\0|\0raw0\0|1 < 2 & 3"s);

  auto one = InterpolateRecipients("boss@x.example, {{ msg.to }}", m);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "boss@x.example, a@x.example");
  // Comma, semicolon and line break each count as a second address, also when the template has a
  // fixed recipient next to the placeholder.
  for (const char* tpl : {"{{ msg.two }}", "{{ msg.semi }}", "x@y, {{ msg.nl }}"}) {
    SCOPED_TRACE(tpl);
    auto r = InterpolateRecipients(tpl, m);
    ASSERT_FALSE(r);
    // Being permanent, the error is not retried, in line with the mail node's case of several
    // recipients.
    EXPECT_TRUE(IsPermanent(r.error()));
    EXPECT_EQ(r.error().Message(),
              "a placeholder in the recipient yields several addresses \xE2\x80\x93 only one address per placeholder is allowed");
  }
}

}  // namespace
}  // namespace kr::workflows
