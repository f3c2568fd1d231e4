// The stored form of an imported document: head and body as template text
// in which everything that looks like template syntax renders as it was
// written and never runs, asset references through asset_url, and the
// attributes of html and body.
//
// Thread-safety: pure functions over a document the caller owns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apierr/error.h"
#include "importer/internal/dom.h"

namespace kr::importer {

struct StoredText {
  std::string Head;       // inner HTML of head
  std::string HTML;       // inner HTML of body
  std::string HTMLAttrs;  // attributes of html
  std::string BodyAttrs;  // attributes of body
};

// `assetOf`: link and script elements whose stylesheet or script became
// the asset with that id; their href (link) or src is written as
// "{{ asset_url(id) }}". Text, attributes and comments that could open
// template syntax are written in their literal template form (HTML-escaped
// where the parser decodes them). Elements in `removed` are left out.
// Fails on a tree nested too deeply.
Result<StoredText> storedText(GumboNode* html, GumboNode* head, GumboNode* body,
                              const std::unordered_map<const GumboNode*, int64_t>& assetOf,
                              const std::unordered_set<const GumboNode*>& removed = {});

// The stored text in pieces, so that a page's text can be made as soon as
// its tree is ready and the tree freed, while the run decides later which
// of its leading stylesheets and trailing scripts move to the root page:
// Head and Body hold the inner HTML of head and body with every cut element
// (a direct child) as a piece of its own, piece 2i+1 being cut i.
struct StoredParts {
  std::vector<std::string> Head, Body;
  std::string HTMLAttrs, BodyAttrs;
};
Result<StoredParts> storedParts(GumboNode* html, GumboNode* head, GumboNode* body,
                                const std::unordered_map<const GumboNode*, int64_t>& assetOf,
                                const std::unordered_set<const GumboNode*>& removed,
                                const std::vector<GumboNode*>& headCuts, const std::vector<GumboNode*>& bodyCuts);
// The stored text without the first `dropHead` head cuts and the last
// `dropBody` body cuts.
StoredText joinParts(const StoredParts& parts, size_t dropHead, size_t dropBody);

// The attributes of an element as `name="value"` joined by single spaces,
// values HTML-escaped (& ' < > " as &amp; &#39; &lt; &gt; &#34;); "" for
// none. Written without template processing, so nothing in them runs.
std::string attrString(const GumboNode* el);

// A slug as a title: "-" and "_" as spaces, the first letter upper-cased;
// "Page" for an empty slug.
std::string prettify(std::string_view slug);


// Whether a text taken from a source page must be stored in its literal
// template form: it holds "{{", "{%" or "{#", or ends with "{" (which the
// next stored text could complete).
bool needsLiteral(std::string_view text);
// Template text that renders as `text`, byte for byte, whatever it holds:
// it opens no template syntax of its own.
std::string literalTemplate(std::string_view text);
// A meta description as stored: the renderer renders one that holds
// template syntax and unescapes the output, so such a text is stored
// escaped in its literal form; any other text unchanged.
std::string literalDescription(std::string_view desc);

}  // namespace kr::importer
