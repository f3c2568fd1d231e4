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
// "{{ asset_url(id) }}". Text, attributes and comments holding "{{", "{%"
// or "{#" are written inside verbatim blocks (HTML-escaped where the
// parser decodes them). Elements in `removed` are left out. Fails on a tree
// nested too deeply.
Result<StoredText> storedText(GumboNode* html, GumboNode* head, GumboNode* body,
                              const std::unordered_map<const GumboNode*, int64_t>& assetOf,
                              const std::unordered_set<const GumboNode*>& removed = {});

// The attributes of an element as `name="value"` joined by single spaces,
// values HTML-escaped (& ' < > " as &amp; &#39; &lt; &gt; &#34;); "" for
// none. Written without template processing, so nothing in them runs.
std::string attrString(const GumboNode* el);

// A slug as a title: "-" and "_" as spaces, the first letter upper-cased;
// "Page" for an empty slug.
std::string prettify(std::string_view slug);

// The HTML escaping of stored text.
std::string escapeStored(std::string_view s);

}  // namespace kr::importer
