// The system's MCP endpoint, POST /mcp: the kit configured for this CMS
// (what the server announces, who may sign in) and the tool set's shared
// helpers (in-process REST calls under the caller's token, lookups of
// websites, pages and named objects, the refusal of fields only a person
// may change, cutting long text). The endpoint carries its own sign-in and
// passes no guard; its tools reach the data only through the REST API.
//
// Thread-safety: built once; serve and the helpers may be called from any
// number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "api/family.h"
#include "api/route.h"
#include "mcp/api_client.h"
#include "mcp/kit.h"

namespace kr::mcp {

// The instructions every client gets in the initialize answer.
extern const std::string_view kInstructions;

// num: a JSON number truncated to an integer, a number in a string parsed
// as a decimal integer (0 when it does not parse), anything else 0.
int64_t Num(JSONView v);
// The first `max` code points of `text` and a notice of the cut (max <= 0:
// 50,000); the text unchanged when it is not longer.
std::string Cut(std::string_view text, int64_t max);
// A copy of the changes object (JSON text), or mcp.fieldNotAllowed for the
// first forbidden key present (compared without regard to letter case, as
// the REST decoder matches keys), whatever its value.
Result<std::string> Clean(std::string_view changes, std::span<const std::string_view> forbidden);

// The part of a manual's Markdown under every heading that contains
// `section` (any case; fenced code never counts), or the table of headings
// for an empty section; found is false with a hint text when none matched.
std::pair<std::string, bool> ManualPart(std::string_view markdown, std::string_view section);

class McpAPI : public api::Family {
 public:
  static std::unique_ptr<McpAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<McpAPI>> Routes();

  // The kit, for the tools to register on and for tests.
  Handler& Kit() { return *kit_; }
  const API& Client() const { return api_; }

  // GET of a REST path under the caller of `rq`: the answer's JSON text.
  Result<std::string> get(const Context& ctx, const CallRequest& rq, std::string_view path, const Query& q = {}) const;
  // A write: the answer re-indented as the tool result.
  Result<ToolResult> send(const Context& ctx, const CallRequest& rq, std::string_view method, std::string_view path,
                          const std::string& body) const;
  // A GET passed through re-indented.
  Result<ToolResult> passGet(const Context& ctx, const CallRequest& rq, std::string_view path, const Query& q = {}) const;

  // The id of the website (root page) that `ref` names: id, title or one of
  // its domains; empty only when there is exactly one website.
  Result<int64_t> site(const Context& ctx, const CallRequest& rq, std::string_view ref) const;
  // The id of the page that `ref` names: a positive id, or a path of the
  // website `siteRef`.
  Result<int64_t> page(const Context& ctx, const CallRequest& rq, std::string_view siteRef, std::string_view ref) const;
  // The id of the object of a list (snippets, assets, global blocks) that
  // `ref` names: a positive id or the exact name.
  Result<int64_t> named(const Context& ctx, const CallRequest& rq, std::string_view listPath, std::string_view ref,
                        std::string_view label) const;

 private:
  friend struct McpTestAccess;
  explicit McpAPI(api::FamilyContext& c);
  void serveMCP(http::ResponseWriter& w, http::Request& r);
  void methodNotAllowed(http::ResponseWriter& w, http::Request& r);
  Result<std::shared_ptr<Caller>> verify(std::string_view token) const;
  void readTools();
  void writeTools();
  // PUT of changes (without id and kind) to an object found by name.
  Result<ToolResult> update(const Context& ctx, const CallRequest& rq, const std::string& path, int64_t baseUpdatedAt,
                            const Object& changes) const;

  store::Store& store_;
  const api::StartOptions& opts_;
  API api_;
  std::unique_ptr<Handler> kit_;
};

}  // namespace kr::mcp
