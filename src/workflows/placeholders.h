// Placeholders: {{ msg.payload.name }} in node settings, filled from the
// message when the node runs.
//
// A placeholder is two braces, optional white space, the word msg, zero or
// more steps (a point and one or more of A-Z a-z 0-9 _ $ -), optional white
// space and two closing braces. {{ msg }} stands for the whole message, a
// step that finds nothing for the missing value. Any other text in braces
// stays as written. Each variant inserts the value's text (ValueString) with
// the escaping its target needs:
//
//   Interpolate            plain text, unchanged
//   InterpolateJSON        JSON: inside a string literal as string content,
//                          elsewhere as the value's compact JSON (null when
//                          missing)
//   InterpolateURL         a lone placeholder is the whole URL, unescaped;
//                          otherwise host parts keep only A-Z a-z 0-9 . -,
//                          path parts are one escaped segment, query and
//                          fragment parts are escaped query components
//   InterpolateForm        every value as a query component
//   InterpolateHTML        HTML-escaped; {{{ msg.x }}} inserts raw text
//   InterpolateRecipients  unchanged, but a value that holds several
//                          addresses (, ; CR LF) is a permanent error
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "apierr/error.h"
#include "workflows/values.h"

namespace kr::workflows {

std::string Interpolate(std::string_view tpl, const Message& msg);
std::string InterpolateJSON(std::string_view tpl, const Message& msg);
std::string InterpolateURL(std::string_view tpl, const Message& msg);
std::string InterpolateForm(std::string_view tpl, const Message& msg);
std::string InterpolateHTML(std::string_view tpl, const Message& msg);
Result<std::string> InterpolateRecipients(std::string_view tpl, const Message& msg);

}  // namespace kr::workflows
