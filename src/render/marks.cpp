// Preview field marks: recording in the request, the template helpers, and
// the pass over the assembled document.
#include "render/marks.h"

#include "render/render_internal.h"
#include "render/renderer.h"
#include "util/format.h"

namespace kr::render {

namespace {

void appendCodePoint(std::string& out, char32_t c) {
  // Plane 15 code points are always four bytes.
  out += static_cast<char>(0xF0 | (c >> 18));
  out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

std::string fieldAttr(std::string_view field) {
  std::string out = " data-kr-field=\"";
  AppendHTMLEscaped(out, field);
  out += '"';
  return out;
}

}  // namespace

std::string BlockFileID::String() const { return Format("{}", id_); }

tmpl::Value BlockFileID::Make(int64_t id) { return tmpl::Value(std::make_shared<const BlockFileID>(id)); }

std::optional<int64_t> BlockFileID::Of(const tmpl::Value& v) {
  auto o = v.AsObject();
  if (!o) return std::nullopt;
  auto b = std::dynamic_pointer_cast<const BlockFileID>(o);
  if (!b) return std::nullopt;
  return b->id();
}

std::string fmCode(char32_t role, size_t number) {
  std::string out;
  out.reserve(4 * (kMaxMarkDigits + 2));
  appendCodePoint(out, role);
  char32_t digits[16];
  size_t n = 0;
  do {
    digits[n++] = kMarkDigit0 + static_cast<char32_t>(number & 0xF);
    number >>= 4;
  } while (number != 0);
  while (n > 0) appendCodePoint(out, digits[--n]);
  appendCodePoint(out, kMarkTerm);
  return out;
}

std::string markText(Request& req, std::string_view field, FieldMarkKind kind, std::string_view text) {
  if (!req.Preview) return std::string(text);
  auto& marks = RequestPrivate::of(req).fieldMarks;
  size_t n = marks.size();
  marks.push_back(FieldMark{std::string(field), kind, std::string(text)});
  std::string out = fmCode(kMarkStart, n);
  out += text;
  out += fmCode(kMarkEnd, n);
  return out;
}

std::string markImage(Request& req, std::string_view field) {
  if (!req.Preview) return "";
  auto& marks = RequestPrivate::of(req).fieldMarks;
  size_t n = marks.size();
  marks.push_back(FieldMark{std::string(field), FieldMarkKind::Image, ""});
  return fmCode(kMarkImage, n);
}

const std::vector<FieldMark>& fieldMarks(const Request& req) { return RequestPrivate::of(req).fieldMarks; }

void pushFieldBlock(Request& req, FieldBlock b) { RequestPrivate::of(req).fieldStack.push_back(std::move(b)); }

void popFieldBlock(Request& req) {
  auto& stack = RequestPrivate::of(req).fieldStack;
  if (!stack.empty()) stack.pop_back();
}

std::string blockFieldAttr(const Request& req, std::string_view name) {
  const auto& stack = RequestPrivate::of(req).fieldStack;
  if (!req.Preview || stack.empty()) return "";
  const FieldBlock& b = stack.back();
  if (!b.params.contains(name)) return "";
  return fieldAttr(b.path + "/" + std::string(name));
}

std::string imageFieldAttr(const Request& req, const tmpl::Value& value) {
  auto id = BlockFileID::Of(value);
  const auto& stack = RequestPrivate::of(req).fieldStack;
  if (!id || stack.empty()) return "";
  const FieldBlock& b = stack.back();
  auto it = b.images.find(*id);
  if (it == b.images.end() || it->second.size() != 1) return "";
  return fieldAttr(b.path + "/" + it->second.front());
}

}  // namespace kr::render
