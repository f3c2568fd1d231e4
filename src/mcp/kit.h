// The MCP endpoint kit: turns typed tools into one HTTP endpoint that speaks
// the Model Context Protocol over stateless streamable HTTP with JSON answers.
// It knows nothing of the CMS: the system gives it a token verifier, an
// error writer, a client-IP function and the tools.
//
// What the kit adds around the protocol: a rule against browser origins,
// bearer sign-in through the verifier, a rate limit per verified token
// (keyed on its token record, however the header spells it) with refusals
// counted per client network instead, and two protocol servers, one for
// callers that may only read and one for callers that may also write, so
// that a read-only caller never sees the write tools.
//
// Protocol revisions served: 2024-11-05, 2025-03-26, 2025-06-18 and
// 2025-11-25. No session is kept: every POST is verified and served on its
// own, and tools/call needs no earlier initialize.
//
// Thread-safety: add every tool and prompt before the first request;
// afterwards ServeHTTP may be called from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "http/http.h"
#include "mcp/schema.h"
#include "util/context.h"

namespace kr::mcp {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The verified caller of one request.
class Caller {
 public:
  std::string ID;    // stable identifier
  std::string Name;  // display name
  bool Write = false;
  std::shared_ptr<const void> Data;  // free slot for the verifier

  // The raw bearer token and the Host of the MCP request, set by the kit
  // after verification.
  const std::string& Token() const { return token_; }
  const std::string& Host() const { return host_; }

 private:
  friend class Handler;
  friend struct KitTestAccess;
  std::string token_, host_;
};

struct Options {
  std::string Name, Title, Version;  // the implementation announced to clients
  std::string Instructions;          // sent in the initialize answer
  // Who the caller is; nullptr or an error refuses the token. Without it
  // every token is refused.
  std::function<Result<std::shared_ptr<Caller>>(const Context&, std::string_view token, const http::Request&)> Verify;
  // Extra browser origins to admit (the Origin header as sent).
  std::function<bool(const http::Request&, std::string_view origin)> AllowOrigin;
  // Requests per verified token and window, and refusals per client
  // network and window; 0: 600; negative: off.
  int Limit = 0;
  std::chrono::seconds Window{0};      // 0: 10 minutes
  // The client address that refusals are counted under; default: the host
  // part of the remote address.
  std::function<std::string(const http::Request&)> ClientIP;
  // Writes the kit's own refusals; default: {"code","error"} as JSON.
  std::function<void(http::ResponseWriter&, int status, std::string_view code, std::string_view message)> WriteError;
  Clock Now;                           // default: the system clock
  int64_t MaxBody = 0;                 // 0: 1 MiB
};

struct Annotations {
  std::string Title;
  std::optional<bool> ReadOnlyHint, DestructiveHint, IdempotentHint, OpenWorldHint;
};

// A tool as tools/list shows it (the input schema comes from the record).
struct Tool {
  std::string Name, Title, Description;
  std::optional<Annotations> Annotate;
};

// A tool's answer: one text item.
struct ToolResult {
  std::string Text;
  bool IsError = false;
};

// What a tool handler learns of the protocol request.
struct CallRequest {
  const Caller* Who = nullptr;  // nullptr: no verified caller
  std::string_view Tool;
};

// A handler's error becomes a tool error: "code: message" for a coded
// error (see Error in result.h), else its text.
template <class In>
using ToolFn = std::function<Result<ToolResult>(const Context&, const CallRequest&, const In&)>;

// One protocol server: the tools and prompts a class of callers sees.
class ProtocolServer {
 public:
  using RawFn = std::function<Result<ToolResult>(const Context&, const CallRequest&, JSONView args)>;
  struct Entry {
    Tool Desc;
    const InputSchema* Schema;
    RawFn Fn;
  };
  struct Prompt {
    std::string Name, Description;
    std::function<Result<std::string>(const Context&, const CallRequest&)> Fn;  // the user message text
  };

  // Adds a tool whose arguments `in` validates and decodes.
  template <class In>
  void AddTool(Tool t, ToolFn<In> fn) {
    const InputTable<In>& table = In::Input();
    RawFn raw = [&table, fn = std::move(fn)](const Context& ctx, const CallRequest& rq, JSONView args) -> Result<ToolResult> {
      auto in = table.Read(args);
      if (!in) return ToolResult{in.error().Message(), true};
      return fn(ctx, rq, *in);
    };
    addRaw(std::move(t), &table.Schema(), std::move(raw));
  }
  void AddPrompt(Prompt p) { prompts_.push_back(std::move(p)); }

  const std::vector<Entry>& Tools() const { return tools_; }
  const Entry* Find(std::string_view name) const;
  const std::vector<Prompt>& Prompts() const { return prompts_; }

 private:
  void addRaw(Tool t, const InputSchema* schema, RawFn fn);
  std::vector<Entry> tools_;
  std::vector<Prompt> prompts_;
};

class Limiter;

// The endpoint. One per process; build it, add every tool, then serve.
class Handler {
 public:
  static std::unique_ptr<Handler> New(Options opts);
  ~Handler();

  // Serves one request of the endpoint (any method).
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  ProtocolServer& Read() { return read_; }
  ProtocolServer& Write() { return write_; }
  const Options& Opts() const { return opts_; }

  // A tool every caller sees; without annotations it is marked read-only.
  template <class In>
  void AddRead(Tool t, ToolFn<In> fn) {
    if (!t.Annotate) {
      t.Annotate.emplace();
      t.Annotate->ReadOnlyHint = true;
    }
    read_.AddTool<In>(t, fn);
    write_.AddTool<In>(std::move(t), std::move(fn));
  }
  // A tool only writing callers see; a caller without write permission that
  // reaches it anyway is refused before the handler runs.
  template <class In>
  void AddWrite(Tool t, ToolFn<In> fn) {
    write_.AddTool<In>(std::move(t), [fn = std::move(fn)](const Context& ctx, const CallRequest& rq, const In& in) -> Result<ToolResult> {
      if (rq.Who == nullptr || !rq.Who->Write) return Fail(Error::Plain("auth.tokenReadOnly: this token can only read"));
      return fn(ctx, rq, in);
    });
  }
  void AddPrompt(ProtocolServer::Prompt p) {
    read_.AddPrompt(p);
    write_.AddPrompt(std::move(p));
  }

 private:
  explicit Handler(Options opts);
  bool originOK(const http::Request& r) const;
  // The bearer middleware: the verified caller, or nullptr and the text of
  // its 401.
  std::shared_ptr<Caller> signIn(http::Request& r, std::string_view& refusal);
  // Counts one request of a verified caller, or one refusal of the client's
  // network; false when that budget is spent.
  bool budgetOK(const Caller& c);
  bool refusalOK(const http::Request& r);
  void transport(http::ResponseWriter& w, http::Request& r, const Caller& c);
  std::string dispatch(const Context& ctx, const ProtocolServer& srv, const Caller& c, const struct Message& m,
                       int& status);

  Options opts_;
  ProtocolServer read_, write_;
  std::unique_ptr<Limiter> budgets_, refusals_;
};

// The caller the kit stored in a request's context, or nullptr.
const Caller* CallerFromContext(const Context& ctx);

// The protocol revisions served, oldest first.
std::span<const std::string_view> ProtocolVersions();

}  // namespace kr::mcp
