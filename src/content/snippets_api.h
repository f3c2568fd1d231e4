// SnippetsAPI: the routes of snippets (named templates, block types, page
// layouts). Creates, updates and deletes are apply operations (apply.h) that
// announce block-type and page-layout changes as schema events.
//
// Every write checks the block schema and the page-layout mark of the
// snippet as it will be stored; schema warnings come back with the answer.
//
// Owned by Server; handlers are called from any request thread.
#pragma once

#include <memory>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/apply.h"
#include "blocks/block_schema.h"
#include "api/family.h"
#include "store/records_material.h"

namespace kr::content {

// The snippet name rule and the page-layout check.
Result<void> validSnippet(store::Snippet& s);

// `warnings`, when given, receives the block-schema warnings of the write.
Result<store::Snippet> applyCreateSnippet(api::ApplyCtx& a, const api::Body& body,
                                          std::vector<blocks::SchemaWarning>* warnings = nullptr);
Result<store::Snippet> applyUpdateSnippet(api::ApplyCtx& a, int64_t id, const api::Body& body, int64_t base,
                                          std::vector<blocks::SchemaWarning>* warnings = nullptr);
Result<void> applyDeleteSnippet(api::ApplyCtx& a, int64_t id);

class SnippetsAPI : public api::Family {
 public:
  explicit SnippetsAPI(api::Applier& apply) : apply_(apply) {}
  // Built from what every family may use.
  static std::unique_ptr<SnippetsAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<SnippetsAPI>> Routes();

 private:
  Result<http::Reply> listSnippets(http::Request& r);
  Result<http::Reply> getSnippet(http::Request& r);
  Result<http::Reply> createSnippet(http::Request& r);
  Result<http::Reply> updateSnippet(http::Request& r);
  Result<http::Reply> deleteSnippet(http::Request& r);

  api::Applier& apply_;
};

}  // namespace kr::content
