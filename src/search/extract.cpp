// Extraction over the document tree (search/internal/doc_tree.h): most pages
// go through the simple tree builder, several times as fast as the HTML
// parser (which was over half of an index build's time); the rest through
// the parser. The walks follow the tree's links, so
// a deeply nested document costs no call stack.
#include "search/extract.h"

#include <gumbo.h>

#include <memory>
#include <vector>

#include "htmltok/parse.h"
#include "htmltok/tree_depth.h"
#include "search/internal/doc_tree.h"
#include "util/fold.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace kr::search {

namespace {

bool skipped(const DocNode& n, bool chrome) {
  return !n.IsText && ((n.Flags & kNodeSkipped) || (chrome && (n.Flags & kNodeChrome)));
}

// The node after `cur` in document order below `root`, 0 at the end;
// `into` false steps over cur's children.
uint32_t nextNode(const DocTree& t, uint32_t root, uint32_t cur, bool into) {
  if (into && t.Nodes[cur].First != 0) return t.Nodes[cur].First;
  while (cur != root) {
    if (t.Nodes[cur].Next != 0) return t.Nodes[cur].Next;
    cur = t.Nodes[cur].Parent;
  }
  return 0;
}

// Appends the text below root: texts as they are, a block's text between
// spaces, skipped elements left out.
void writeText(const DocTree& t, uint32_t root, bool chrome, std::string& out) {
  uint32_t cur = root;
  for (;;) {
    const DocNode& n = t.Nodes[cur];
    if (n.IsText) {
      out += n.Text;
    } else if (!skipped(n, chrome)) {
      if (n.Flags & kNodeBlock) out += ' ';
      if (n.First != 0) {
        cur = n.First;
        continue;
      }
    }
    // Leave cur, and each ancestor whose last child it is.
    for (;;) {
      const DocNode& m = t.Nodes[cur];
      if (!m.IsText && !skipped(m, chrome) && (m.Flags & kNodeBlock)) out += ' ';
      if (cur == root) return;
      if (m.Next != 0) {
        cur = m.Next;
        break;
      }
      cur = m.Parent;
    }
  }
}

std::string textOf(const DocTree& t, uint32_t n) {
  std::string buf;
  writeText(t, n, false, buf);
  return CollapseSpace(buf);
}

// The first element of `tag` below root, in document order; skipped
// elements (outside chrome mode) are not searched, though one of the tag
// itself is returned.
uint32_t find(const DocTree& t, uint32_t root, DocTag tag) {
  for (uint32_t cur = nextNode(t, root, root, true); cur != 0;) {
    const DocNode& n = t.Nodes[cur];
    if (!n.IsText && n.Tag == tag) return cur;
    cur = nextNode(t, root, cur, !skipped(n, false));
  }
  return 0;
}

bool inRegion(const DocTree& t, uint32_t n) {
  for (n = t.Nodes[n].Parent; n != 0; n = t.Nodes[n].Parent)
    if (t.Nodes[n].Flags & kNodeRegion) return true;
  return false;
}

Extracted extractFrom(const DocTree& t) {
  Extracted out;
  uint32_t title = 0, main = 0, body = 0;
  std::vector<uint32_t> regions;
  // One walk over every node.
  for (uint32_t cur = nextNode(t, 0, 0, true); cur != 0; cur = nextNode(t, 0, cur, true)) {
    const DocNode& n = t.Nodes[cur];
    if (n.IsText) continue;
    if (n.Tag == DocTag::Title && title == 0) title = cur;
    if (n.Tag == DocTag::Main && main == 0) main = cur;
    if (n.Tag == DocTag::Body) body = cur;
    if (n.Tag == DocTag::Meta && out.Description.empty() && (n.Flags & kNodeDescription)) {
      out.Description = CollapseSpace(n.Text);
    }
    if ((n.Flags & kNodeRegion) && !inRegion(t, cur)) regions.push_back(cur);
  }

  if (title != 0) {
    // The title element lies in head, which writeText skips: read its children.
    std::string buf;
    for (uint32_t c = t.Nodes[title].First; c != 0; c = t.Nodes[c].Next) writeText(t, c, false, buf);
    out.Title = CollapseSpace(buf);
  }
  bool chrome = false;
  if (regions.empty() && main != 0) regions.push_back(main);
  if (regions.empty() && body != 0) {
    regions.push_back(body);
    chrome = true;
  }
  std::string buf;
  bool heading = false;
  for (uint32_t r : regions) {
    if (!heading) {
      if (const uint32_t h1 = find(t, r, DocTag::H1); h1 != 0) {
        std::string s = textOf(t, h1);
        if (!s.empty()) {
          out.Title = std::move(s);
          heading = true;
        }
      }
    }
    writeText(t, r, chrome, buf);
    buf += ' ';
  }
  out.Body = CollapseSpace(buf);
  if (out.Body.size() > kMaxBodyBytes) out.Body.resize(CutUTF8(out.Body, kMaxBodyBytes).size());
  return out;
}

// The HTML parser spends time quadratic in the nesting depth and frees its
// tree recursively, so a document whose tree would nest deeper than this
// (counted as the parser's tree builder nests it, omitted end tags closing
// implicitly) is taken as one that cannot be parsed.
constexpr size_t kMaxTreeDepth = 4096;
static_assert(kMaxSimpleDepth < kMaxTreeDepth);

}  // namespace

std::optional<Extracted> ExtractSimple(std::string_view html) {
  auto t = BuildSimpleTree(html);
  if (!t) return std::nullopt;
  return extractFrom(*t);
}

Extracted ExtractParsed(std::string_view html) {
  if (htmltok::TreeDepth(html, kMaxTreeDepth) > kMaxTreeDepth) return {};
  auto doc = std::make_shared<htmltok::ParsedHTML>(html);
  const GumboNode* root = doc->Document();
  if (root == nullptr) return {};
  return extractFrom(TreeFromParser(root, std::move(doc)));
}

Extracted Extract(std::string_view html) {
  if (auto e = ExtractSimple(html)) return std::move(*e);
  return ExtractParsed(html);
}

}  // namespace kr::search
