// SnippetsAPI: the routes of snippets (named templates, block types, page
// layouts). Creates, updates and deletes are apply operations (apply.h) that
// announce block-type and page-layout changes as schema events.
//
// Every write checks the block schema and the page-layout mark of the
// snippet as it will be stored; schema warnings come back with the answer.
//
// Owned by Server; handlers are called from any request thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/apply.h"
#include "server/block_schema.h"
#include "server/route.h"
#include "store/records_material.h"

namespace kr::server {

// The snippet name rule and the page-layout check.
Result<void> validSnippet(store::Snippet& s);

// `warnings`, when given, receives the block-schema warnings of the write.
Result<store::Snippet> applyCreateSnippet(ApplyCtx& a, std::string_view body,
                                          std::vector<SchemaWarning>* warnings = nullptr);
Result<store::Snippet> applyUpdateSnippet(ApplyCtx& a, int64_t id, std::string_view body, int64_t base,
                                          std::vector<SchemaWarning>* warnings = nullptr);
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
