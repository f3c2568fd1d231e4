// Preview field marks: how an editor preview tells a visual editor which
// element shows which block parameter, through the attribute data-kr-field
// carrying the parameter's field path ("page.blocks/0/title").
//
// While a preview renders blocks, parameter values are wrapped in invisible
// codes from the private-use plane 15 (markText, markImage) and recorded in
// the Request. After the page document is assembled, applyFieldMarks walks it
// once, gives data-kr-field to elements whose whole content is a marked value
// (or whose start tag carries an image code), and removes every mark, also in
// its percent-encoded, JSON-escaped and HTML-reference forms. block_field()
// and image() in templates use blockFieldAttr and imageFieldAttr for the
// cases the automatic pass leaves out.
//
// A code is: a role code point (kMarkStart, kMarkEnd or kMarkImage), the mark
// number in lower-case hexadecimal, one code point kMarkDigit0 + digit per
// digit, most significant first, then kMarkTerm. A mark's number is its
// position in the request's list; numbers of more than kMaxMarkDigits digits
// do not parse, so a crafted document cannot overflow one.
//
// Renders without Request::Preview record nothing: markText gives its text
// back unchanged, markImage gives "", the field stack stays unused, and
// RenderPage runs no pass (it runs only when marks were recorded).
//
// Thread-safety: the Request functions belong to the request's thread;
// applyFieldMarks, stripMarks and parseMark are pure. Nothing here fails:
// codes that do not parse are dropped, unknown numbers are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/value.h"

namespace kr::render {

class Request;

inline constexpr char32_t kMarkStart = 0xF0000;   // before a marked text value
inline constexpr char32_t kMarkEnd = 0xF0001;     // after a marked text value
inline constexpr char32_t kMarkImage = 0xF0002;   // before an image URL
inline constexpr char32_t kMarkTerm = 0xF0003;    // ends every code
inline constexpr char32_t kMarkDigit0 = 0xF0010;  // hex digit d is kMarkDigit0 + d
inline constexpr size_t kMaxMarkDigits = 8;

enum class FieldMarkKind : int {
  Text = 0,      // "text" and "textarea" parameters, output HTML-escaped
  Markdown = 1,  // "markdown" parameters, output as converted HTML
  Image = 2,     // "image" parameters, a code before the file's URL
};

// One recorded mark.
struct FieldMark {
  std::string field;  // the field path: block path + "/" + parameter name
  FieldMarkKind kind = FieldMarkKind::Text;
  std::string value;  // the exact text wrapped (kinds Text and Markdown); "" for Image
};

// The block whose snippet is running.
struct FieldBlock {
  std::string path;                           // the block's path without a leading "/"
  std::set<std::string, std::less<>> params;  // every parameter its schema declares
  // File id -> the block's "image" parameters showing that file, in schema order.
  std::map<int64_t, std::vector<std::string>> images;
};

// The "id" of a block image's file map in a preview: a file id that image()
// recognises as a block image. To templates it is the integer itself, so a
// preview reads, compares and prints it as the live page does.
struct BlockFileID {
  static constexpr uint8_t kIntType = 1;
  static tmpl::Value Make(int64_t id) { return tmpl::Value::TypedInt(id, kIntType); }
  // The id when v holds a BlockFileID.
  static std::optional<int64_t> Of(const tmpl::Value& v) {
    if (v.IntType() != kIntType) return std::nullopt;
    return *v.AsInt();
  }
};

// ---- recording (block rendering, in preview) ----

// A code: role, the number in hex digit code points, kMarkTerm.
std::string fmCode(char32_t role, size_t number);
// Records {field, kind, text} and returns the text between its start and end
// codes; the text unchanged outside previews.
std::string markText(Request& req, std::string_view field, FieldMarkKind kind, std::string_view text);
// Records an image mark for field and returns the code to put in front of the
// file's "url"; "" outside previews.
std::string markImage(Request& req, std::string_view field);
// The marks recorded so far in this page render.
const std::vector<FieldMark>& fieldMarks(const Request& req);

// The field stack: block rendering pushes a block before executing its
// snippet and pops it afterwards.
void pushFieldBlock(Request& req, FieldBlock b);
void popFieldBlock(Request& req);
class FieldBlockScope {
 public:
  FieldBlockScope(Request& req, FieldBlock b) : req_(req) { pushFieldBlock(req_, std::move(b)); }
  ~FieldBlockScope() { popFieldBlock(req_); }
  FieldBlockScope(const FieldBlockScope&) = delete;
  FieldBlockScope& operator=(const FieldBlockScope&) = delete;

 private:
  Request& req_;
};

// ---- template functions ----

// ` data-kr-field="<block path>/<name>"` for a parameter the running block
// declares, in preview; "" otherwise (block_field()).
std::string blockFieldAttr(const Request& req, std::string_view name);
// The attribute for image(value) when value is a BlockFileID shown by exactly
// one image parameter of the running block; "" otherwise.
std::string imageFieldAttr(const Request& req, const tmpl::Value& value);

// ---- the pass ----

// The page with attributes added where a marked value is an element's whole
// content or an image code sits in a start tag, and every mark removed.
std::string applyFieldMarks(std::string_view page, std::span<const FieldMark> marks);
// The text without mark code points and their encoded forms; text without any
// of the characters that can start one comes back untouched.
std::string stripMarks(std::string_view text);

struct ParsedMark {
  char32_t role = 0;
  size_t number = 0;
  size_t length = 0;  // bytes, up to and including kMarkTerm
};
// The code at the start of text, if one is there.
std::optional<ParsedMark> parseMark(std::string_view text);

}  // namespace kr::render
