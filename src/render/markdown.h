// Markdown to HTML with tables, strikethrough, bare-address links and task
// lists; typographic quotes, dashes, ellipses and guillemets written as
// named entities (characters the author typed stay as typed); every heading
// gets an id, unique within one text.
//
// Three fixed configurations: Markdown (safe: raw HTML left out, script
// links emptied), MarkdownHTML (raw HTML and every link target pass
// unchanged: only for trusted text), MarkdownDoc (safe, without dedent, with
// "{#id .class key=value}" at the end of a heading line).
//
// Thread-safety: any number of conversions may run at once. Any input
// converts; an error means the converter ran out of memory.
#pragma once

#include <string>
#include <string_view>

#include "apierr/error.h"

namespace kr::render {

Result<std::string> Markdown(std::string_view text);
Result<std::string> MarkdownHTML(std::string_view text);
Result<std::string> MarkdownDoc(std::string_view text);

// The text without the indentation its lines share (an unindented first
// line does not count).
std::string Dedent(std::string_view text);
// The id form of a heading text: lower case, letters and digits of every
// script, German and Western accents spelled in ASCII, runs of spaces, "-"
// and "_" as one "-", everything else dropped.
std::string HeadingSlug(std::string_view text);

}  // namespace kr::render
