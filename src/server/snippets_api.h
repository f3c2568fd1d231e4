// SnippetsAPI: the routes of snippets (named templates, block types, page
// layouts). Creates, updates and deletes are apply operations (apply.h) that
// announce block-type and page-layout changes as schema events.
//
// Block schemas and page-layout marks need their checks (block schemas,
// page layouts), which are not built yet: a write that sets or changes one
// is refused with 501, never stored unchecked.
//
// Owned by Server; handlers are called from any request thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/apply.h"
#include "server/route.h"
#include "store/records_material.h"

namespace kr::server {

// The snippet name rule and the page-layout check.
Result<void> validSnippet(store::Snippet& s);
// The fingerprint of the set of page layouts: it changes when a layout is
// added, removed, renamed, or its mark or template changes.
Result<std::string> layoutsKey(store::Store& st);

Result<store::Snippet> applyCreateSnippet(ApplyCtx& a, std::string_view body);
Result<store::Snippet> applyUpdateSnippet(ApplyCtx& a, int64_t id, std::string_view body, int64_t base);
Result<void> applyDeleteSnippet(ApplyCtx& a, int64_t id);

class SnippetsAPI {
 public:
  explicit SnippetsAPI(Applier& apply) : apply_(apply) {}
  static std::span<const Route<SnippetsAPI>> Routes();

 private:
  void listSnippets(http::ResponseWriter& w, http::Request& r);
  void getSnippet(http::ResponseWriter& w, http::Request& r);
  void createSnippet(http::ResponseWriter& w, http::Request& r);
  void updateSnippet(http::ResponseWriter& w, http::Request& r);
  void deleteSnippet(http::ResponseWriter& w, http::Request& r);

  Applier& apply_;
};

}  // namespace kr::server
