// The HTML fragment serialization algorithm over gumbo's tree.
#include "importer/html5.h"

#include <gumbo.h>

#include "util/strings.h"

namespace kr::importer {

// Turns a parsed gumbo tree back into HTML text, appended to the caller's string. The two public
// serializers enter a mutual recursion: serialize writes one node and hands its child list to
// children, which calls serialize for each child one level deeper. Edits are looked up by node or
// attribute pointer while writing, so the tree itself stays unchanged and the keys must point into
// that same tree. The first error ends the walk, and the text appended up to then stays in the
// output.
bool isElement(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

namespace {

// Judges by the tag alone. The caller checks the namespace first, because an SVG or MathML element
// can carry the same tag value and does get an end tag.
bool isVoid(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED: case GUMBO_TAG_FRAME: case GUMBO_TAG_HR:
    case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN: case GUMBO_TAG_LINK: case GUMBO_TAG_META:
    case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

// Escaping depends on where the text stands: a < b is written unchanged inside a script, but
// escaped inside a paragraph. A missing parent, or a style element of SVG, means escaped text.
bool rawTextParent(const GumboNode* n, const SerializeEdits& ed) {
  if (n == nullptr || !isElement(n) || n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  // Must come before the switch, which counts noscript among the raw-text elements.
  if (ed.NoscriptAsMarkup && n->v.element.tag == GUMBO_TAG_NOSCRIPT) return false;
  switch (n->v.element.tag) {
    case GUMBO_TAG_STYLE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT: case GUMBO_TAG_NOSCRIPT:
      return true;
    default:
      return false;
  }
}

bool droppedImgAttr(std::string_view name) { return name == "srcset" || name == "sizes" || name == "loading"; }

// Gumbo keeps the children in a different union member for documents and for elements. Any type
// but a document is read as an element here, so callers must rule out text and comment nodes.
const GumboVector& childrenOf(const GumboNode* n) {
  return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
}

Result<void> serialize(std::string& out, const GumboNode* n, const SerializeEdits& ed, int depth);

Result<void> children(std::string& out, const GumboNode* n, const SerializeEdits& ed, int depth) {
  const GumboVector& kids = childrenOf(n);
  for (unsigned i = 0; i < kids.length; ++i)
    if (auto r = serialize(out, static_cast<const GumboNode*>(kids.data[i]), ed, depth + 1); !r) return r;
  return Ok();
}

Result<void> serialize(std::string& out, const GumboNode* n, const SerializeEdits& ed, int depth) {
  // The recursion uses the call stack, so its depth has to be bounded. SerializeHTML starts at 0:
  // a node at depth 2000 is still written, one at 2001 fails.
  if (depth > kMaxTreeDepth) return Fail(ErrTooDeep);
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT: {
      const GumboDocument& d = n->v.document;
      if (d.has_doctype) out += std::string("<!DOCTYPE ") + (d.name && *d.name ? d.name : "html") + ">";
      return children(out, n, ed, depth);
    }
    // A replacement text wins over both other rules; without one, the parent decides between raw
    // and escaped.
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
      // The edit tables are looked into only when they hold anything: most
      // pages have no text to write raw, and every node asked them.
      if (auto raw = ed.RawText.empty() ? ed.RawText.end() : ed.RawText.find(n); raw != ed.RawText.end())
        out += raw->second;
      else if (rawTextParent(n->parent, ed)) out += n->v.text.text;
      else AppendHTMLSerialized(out, n->v.text.text, false);
      return Ok();
    case GUMBO_NODE_CDATA:
      out += std::string("<![CDATA[") + n->v.text.text + "]]>";
      return Ok();
    case GUMBO_NODE_COMMENT:
      out += "<!--";
      if (auto raw = ed.RawText.empty() ? ed.RawText.end() : ed.RawText.find(n); raw != ed.RawText.end())
        out += raw->second;
      else out += n->v.text.text;
      out += "-->";
      return Ok();
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      break;
  }
  // Reached only by elements and templates, as the other node types have returned above. Returning
  // here skips the whole subtree.
  if (!ed.Removed.empty() && ed.Removed.contains(n)) return Ok();
  const GumboElement& e = n->v.element;
  // A known HTML tag's name is gumbo's own text, not a copy of it.
  std::string own;
  // A view, used again for the end tag; `own` is declared outside the branch so that the name it
  // may point to lives that long.
  std::string_view name;
  if (e.tag != GUMBO_TAG_UNKNOWN && e.tag_namespace == GUMBO_NAMESPACE_HTML) {
    name = gumbo_normalized_tagname(e.tag);
  } else {
    own = TagName(n);
    name = own;
  }
  auto src = ed.ImgSrc.empty() ? ed.ImgSrc.end() : ed.ImgSrc.find(n);
  const bool img = e.tag == GUMBO_TAG_IMG && e.tag_namespace == GUMBO_NAMESPACE_HTML;
  out += '<';
  out += name;
  bool wroteSrc = false;
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    std::string_view an = a->name;
    if (img && ed.DropImgSources && a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && droppedImgAttr(an)) continue;
    std::string_view value = a->value;
    if (src != ed.ImgSrc.end() && an == "src" && a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE) {
      // The new value takes the place of the first src; any further one is skipped so that it is
      // written once.
      if (wroteSrc) continue;
      value = src->second;
      wroteSrc = true;
    }
    out += ' ';
    // The attribute name is stored without its prefix: href in the XLink namespace becomes
    // xlink:href. A plain xmlns declaration must not become xmlns:xmlns.
    switch (a->attr_namespace) {
      case GUMBO_ATTR_NAMESPACE_XLINK: out += "xlink:"; break;
      case GUMBO_ATTR_NAMESPACE_XML: out += "xml:"; break;
      case GUMBO_ATTR_NAMESPACE_XMLNS: if (an != "xmlns") out += "xmlns:"; break;
      default: break;
    }
    out += an;
    out += "=\"";
    // A raw value also wins over an image source set just above, since `value` is then not used.
    if (auto raw = ed.RawAttr.empty() ? ed.RawAttr.end() : ed.RawAttr.find(a); raw != ed.RawAttr.end())
      out += raw->second;
    else AppendHTMLSerialized(out, value, true);
    out += '"';
  }
  if (src != ed.ImgSrc.end() && !wroteSrc) {
    out += " src=\"";
    AppendHTMLSerialized(out, src->second, true);
    out += '"';
  }
  out += ">";
  if (e.tag_namespace == GUMBO_NAMESPACE_HTML && isVoid(e.tag)) return Ok();
  // An HTML parser drops one newline right after these start tags. Content that begins with a
  // newline therefore gets a second one, or it would lose its own when parsed again.
  if (e.tag_namespace == GUMBO_NAMESPACE_HTML &&
      (e.tag == GUMBO_TAG_PRE || e.tag == GUMBO_TAG_TEXTAREA || e.tag == GUMBO_TAG_LISTING) && e.children.length > 0) {
    const auto* first = static_cast<const GumboNode*>(e.children.data[0]);
    if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) && first->v.text.text[0] == '\n')
      out += '\n';
  }
  if (auto r = children(out, n, ed, depth); !r) return r;
  out += "</";
  out += name;
  out += '>';
  return Ok();
}

}  // namespace

std::string TagName(const GumboNode* n) {
  const GumboElement& e = n->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) {
    if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
      // Gumbo trims the piece in place, so it works on a copy and the tree keeps its original. A
      // null answer means the SVG name needs no special case, and the normalized name below
      // serves.
      GumboStringPiece orig = e.original_tag;
      gumbo_tag_from_original_text(&orig);
      if (const char* svg = gumbo_normalize_svg_tagname(&orig)) return svg;
    }
    return gumbo_normalized_tagname(e.tag);
  }
  GumboStringPiece orig = e.original_tag;
  gumbo_tag_from_original_text(&orig);
  std::string name(orig.data ? std::string(orig.data, orig.length) : std::string());
  // The original text may carry attributes after the name.
  size_t end = name.find_first_of(" \t\n\f\r/>");
  // For example, my-tag class=x is cut to my-tag.
  if (end != std::string::npos) name.resize(end);
  return e.tag_namespace == GUMBO_NAMESPACE_HTML ? LowerASCII(name) : name;
}

Result<void> SerializeHTML(std::string& out, const GumboNode* n, const SerializeEdits& edits) {
  return serialize(out, n, edits, 0);
}

Result<void> SerializeChildren(std::string& out, const GumboNode* n, const SerializeEdits& edits) {
  // Text and comments have no children: nothing is written, and childrenOf never reads the wrong
  // union member.
  if (n->type != GUMBO_NODE_DOCUMENT && !isElement(n)) return Ok();
  return children(out, n, edits, 0);
}

}  // namespace kr::importer
