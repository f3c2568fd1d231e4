// Extraction over the gumbo tree. The walks keep an explicit stack, so a
// deeply nested document costs memory, never the thread's stack.
#include "search/extract.h"

#include <gumbo.h>

#include <memory>
#include <vector>

#include "htmltok/tree_depth.h"
#include "util/fold.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace kr::search {

namespace {

bool isBlock(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_BR: case GUMBO_TAG_LI: case GUMBO_TAG_TD:
    case GUMBO_TAG_TH: case GUMBO_TAG_TR: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_DT: case GUMBO_TAG_DD:
    case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_OPTION: case GUMBO_TAG_LABEL: case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_HR:
      return true;
    default:
      return false;
  }
}

bool alwaysSkipped(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_HEAD: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT: case GUMBO_TAG_SVG:
      return true;
    default:
      return false;
  }
}

bool isChrome(GumboTag t) {
  return t == GUMBO_TAG_NAV || t == GUMBO_TAG_HEADER || t == GUMBO_TAG_FOOTER || t == GUMBO_TAG_ASIDE;
}

// gumbo keeps attribute names in lower case, as the HTML parser rules ask.
const GumboAttribute* attr(const GumboElement& e, const char* name) {
  return gumbo_get_attribute(&e.attributes, name);
}
bool hasAttr(const GumboElement& e, const char* name) { return attr(e, name) != nullptr; }

bool skipped(const GumboNode* n, bool chrome) {
  if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) return false;
  const GumboElement& e = n->v.element;
  if (alwaysSkipped(e.tag) || n->type == GUMBO_NODE_TEMPLATE) return true;
  if (chrome && isChrome(e.tag)) return true;
  if (hasAttr(e, "hidden") || hasAttr(e, "data-nosearch")) return true;
  const GumboAttribute* ah = attr(e, "aria-hidden");
  return ah != nullptr && std::string_view(ah->value) == "true";
}

const GumboVector* childrenOf(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  return nullptr;
}

bool isElement(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

// Appends the text below n: text nodes as they are, a block's text between
// spaces, skipped elements left out.
void writeText(const GumboNode* root, bool chrome, std::string& out) {
  struct Frame {
    const GumboNode* node;
    bool closing;
  };
  std::vector<Frame> stack{{root, false}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    const GumboNode* n = f.node;
    if (f.closing) {
      out += ' ';
      continue;
    }
    switch (n->type) {
      case GUMBO_NODE_TEXT: case GUMBO_NODE_WHITESPACE: case GUMBO_NODE_CDATA:
        out += n->v.text.text;
        continue;
      case GUMBO_NODE_COMMENT:
        continue;
      default:
        break;
    }
    if (skipped(n, chrome)) continue;
    const bool block = isElement(n) && isBlock(n->v.element.tag);
    if (block) {
      out += ' ';
      stack.push_back({n, true});
    }
    if (const GumboVector* kids = childrenOf(n)) {
      for (unsigned i = kids->length; i-- > 0;) stack.push_back({static_cast<const GumboNode*>(kids->data[i]), false});
    }
  }
}

std::string textOf(const GumboNode* n) {
  std::string buf;
  writeText(n, false, buf);
  return CollapseSpace(buf);
}

// The first element of `tag` below n, depth first; skipped elements (outside
// chrome mode) are not searched, though one of the tag itself is returned.
const GumboNode* find(const GumboNode* root, GumboTag tag) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n != root && isElement(n)) {
      if (n->v.element.tag == tag) return n;
      if (skipped(n, false)) continue;
    }
    if (const GumboVector* kids = childrenOf(n)) {
      for (unsigned i = kids->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
    }
  }
  return nullptr;
}

// The HTML parser spends time quadratic in the nesting depth and frees its
// tree recursively, so a document whose tree would nest deeper than this
// (counted as the parser's tree builder nests it, omitted end tags closing
// implicitly) is taken as one that cannot be parsed.
constexpr size_t kMaxTreeDepth = 4096;

struct Output {
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

}  // namespace

Extracted Extract(std::string_view html) {
  Extracted out;
  if (htmltok::TreeDepth(html, kMaxTreeDepth) > kMaxTreeDepth) return out;
  std::unique_ptr<GumboOutput, Output> doc(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  if (!doc || !doc->document) return out;

  const GumboNode* title = nullptr;
  const GumboNode* main = nullptr;
  const GumboNode* body = nullptr;
  std::vector<const GumboNode*> regions;
  // One walk over every node; `inRegion` counts the data-search ancestors.
  struct Frame {
    const GumboNode* node;
    bool leaving;
  };
  std::vector<Frame> stack{{doc->document, false}};
  int inRegion = 0;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.leaving) {
      --inRegion;
      continue;
    }
    const GumboNode* n = f.node;
    if (isElement(n)) {
      const GumboElement& e = n->v.element;
      if (e.tag == GUMBO_TAG_TITLE && title == nullptr) title = n;
      if (e.tag == GUMBO_TAG_MAIN && main == nullptr) main = n;
      if (e.tag == GUMBO_TAG_BODY) body = n;
      if (e.tag == GUMBO_TAG_META && out.Description.empty()) {
        const GumboAttribute* name = attr(e, "name");
        const GumboAttribute* content = attr(e, "content");
        if (name != nullptr && EqualFoldASCII(name->value, "description") && content != nullptr) {
          out.Description = CollapseSpace(content->value);
        }
      }
      if (hasAttr(e, "data-search")) {
        if (inRegion == 0) regions.push_back(n);
        ++inRegion;
        stack.push_back({n, true});
      }
    }
    if (const GumboVector* kids = childrenOf(n)) {
      for (unsigned i = kids->length; i-- > 0;) stack.push_back({static_cast<const GumboNode*>(kids->data[i]), false});
    }
  }

  if (title != nullptr) {
    // The title element lies in head, which writeText skips: read its children.
    std::string buf;
    const GumboVector& kids = title->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) writeText(static_cast<const GumboNode*>(kids.data[i]), false, buf);
    out.Title = CollapseSpace(buf);
  }
  bool chrome = false;
  if (regions.empty() && main != nullptr) regions.push_back(main);
  if (regions.empty() && body != nullptr) {
    regions.push_back(body);
    chrome = true;
  }
  std::string buf;
  bool heading = false;
  for (const GumboNode* r : regions) {
    if (!heading) {
      if (const GumboNode* h1 = find(r, GUMBO_TAG_H1)) {
        std::string t = textOf(h1);
        if (!t.empty()) {
          out.Title = std::move(t);
          heading = true;
        }
      }
    }
    writeText(r, chrome, buf);
    buf += ' ';
  }
  out.Body = CollapseSpace(buf);
  if (out.Body.size() > kMaxBodyBytes) out.Body.resize(CutUTF8(out.Body, kMaxBodyBytes).size());
  return out;
}

}  // namespace kr::search
