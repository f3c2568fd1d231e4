// Fuzz target: a page as the importer reads it. The crawl's token links,
// the bounded parse, the reference table of every element, srcset lists,
// the stylesheet references of style attributes and elements, edits of the
// tree as the rewriting makes them, and the stored text in pieces. Nothing
// may crash, hang or read freed memory; the pieces joined without cuts are
// the stored text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "importer/css_refs.h"
#include "importer/html5.h"
#include "importer/internal/dom.h"
#include "importer/internal/run.h"
#include "importer/internal/save.h"
#include "importer/internal/scan.h"

using namespace kr::importer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string html(reinterpret_cast<const char*>(data), size);
  const PageLinks links = pageLinks(html);
  for (const std::string& h : links.Hrefs)
    if (h.size() > 3 * size) std::abort();  // at most U+FFFD (3 bytes) for each byte
  auto parsed = parseHTML(std::move(html));
  if (!parsed) return 0;
  std::shared_ptr<Doc> doc = *parsed;
  GumboNode* root = doc->root();
  (void)docTitle(root);
  (void)looksJSRendered(root);
  GumboNode* head = firstTag(root, GUMBO_TAG_HEAD);
  GumboNode* body = firstTag(root, GUMBO_TAG_BODY);
  std::unordered_map<const GumboNode*, int64_t> assetOf;
  std::vector<GumboNode*> headCuts, bodyCuts;
  int64_t id = 0;
  walk(root, [&](GumboNode* n) {
    for (const Ref& r : refs(n)) {
      const std::string value(attr(r.N, r.Attr));
      if (r.Kind == "srcset" || r.Kind == "img-pair") {
        auto list = parseSrcset(r.Kind == "srcset" ? value : std::string(attr(r.N, r.Srcset)));
        (void)largest(list);
        for (SrcCand& c : list) c.URL = "/media/x.png";
        setAttr(r.N, r.Kind == "srcset" ? r.Attr : r.Srcset, formatSrcset(list));
      } else if (r.Kind == "style") {
        (void)CSSRefs(value);
        removeAttr(r.N, "style");
        appendAttr(r.N, GUMBO_ATTR_NAMESPACE_NONE, "style", "color: red");
      } else if (r.Kind == "css-link" || r.Kind == "js") {
        assetOf[r.N] = ++id;
        if (r.N->parent == head && r.Kind == "css-link") headCuts.push_back(r.N);
        if (r.N->parent == body && r.Kind == "js") bodyCuts.push_back(r.N);
      } else {
        setAttr(r.N, r.Attr, "/media/" + std::to_string(++id));
      }
    }
    if (isTag(n, GUMBO_TAG_STYLE) && n->v.element.children.length > 0) {
      auto* t = static_cast<GumboNode*>(n->v.element.children.data[0]);
      if (t->type == GUMBO_NODE_TEXT) {
        (void)CSSRefs(t->v.text.text);
        setText(t, unescapeCSS(t->v.text.text));
      }
    }
  });
  std::string out;
  (void)SerializeHTML(out, root);
  auto whole = storedText(firstTag(root, GUMBO_TAG_HTML), head, body, assetOf);
  auto parts = storedParts(firstTag(root, GUMBO_TAG_HTML), head, body, assetOf, {}, headCuts, bodyCuts);
  if (whole.has_value() != parts.has_value()) std::abort();
  if (parts) {
    const StoredText joined = joinParts(*parts, 0, 0);
    if (joined.Head != whole->Head || joined.HTML != whole->HTML) std::abort();
    (void)joinParts(*parts, headCuts.size(), bodyCuts.size());
  }
  return 0;
}
