/*
 * Serves the MCP endpoint: each request passes the origin rule, then bearer sign-in, then a rate
 * count, and only then the protocol checks and the method dispatch. Sign-in decides which limiter
 * counts the request and which of the two protocol servers answers it, so a read-only caller's
 * lookups never reach the write tools. The verified caller is also stored in the request context,
 * where code further down can find it. Failures before dispatch use HTTP error statuses; from
 * dispatch on, errors travel inside a JSON-RPC answer with status 200.
 */
#include "mcp/kit.h"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>

#include "apierr/text.h"
#include "mcp/errors.h"
#include "mcp/internal/limit.h"
#include "mcp/jsonrpc.h"
#include "util/crypto.h"
#include "util/ip.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::mcp {

namespace {

// With the window below this averages one request per second, but all 600 may come in a single
// burst.
constexpr int kDefaultLimit = 600;
constexpr std::chrono::seconds kDefaultWindow{600};
constexpr int64_t kDefaultMaxBody = 1 << 20;

// The refusal of a request without a bearer token (the other is "invalid token").
constexpr std::string_view kNoBearer = "no bearer token";

// Keep these oldest first: initialize falls back to the last entry as the newest revision.
constexpr std::array<std::string_view, 4> kVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

bool versionServed(std::string_view v) { return std::find(kVersions.begin(), kVersions.end(), v) != kVersions.end(); }

// The token record the middleware keeps in the request context.
struct TokenInfo {
  std::string UserID;
  std::chrono::system_clock::time_point Expiration;
  // Shared ownership keeps the caller alive for as long as the context holds this record.
  std::shared_ptr<const Caller> Who;  // extra data "mcpkit.caller"
};
// Only the address serves as the context key, so no other package's key can equal it; the value is
// never read.
const int tokenKey = 0;

// "host:port" or "[v6]:port" to its host; the whole text when it has no port.
std::string_view hostOf(std::string_view addr) {
  // "[::1]:8080" has its bracket end at index 4, so the three characters from index 1, "::1", are
  // returned.
  if (addr.starts_with("[")) {
    auto end = addr.find(']');
    return end == std::string_view::npos ? addr : addr.substr(1, end - 1);
  }
  auto colon = addr.rfind(':');
  // More than one colon means a bare IPv6 address such as "::1", whose last group must not be cut
  // off as a port.
  if (colon == std::string_view::npos || addr.find(':') != colon) return addr;
  return addr.substr(0, colon);
}

bool loopbackHost(std::string_view host) {
  host = hostOf(host);
  if (EqualFoldASCII(host, "localhost")) return true;
  auto ip = ParseIP(host);
  return ip && ip->IsLoopback();
}

void writeDefaultError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  JSONWriter j;
  j.BeginObject().Key("code").String(code).Key("error").String(message).EndObject();
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(j.str());
}

void writePlain(http::ResponseWriter& w, int status, std::string_view text) { http::TextError(w, text, status); }

void writeJSONBody(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

// Fields as strings.Fields splits: at runs of white space.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    // Trailing white space leaves i at start, and no empty field is added: " Bearer  abc " gives
    // exactly two fields.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The error text of a tool error: "code: message" for a coded error.
std::string toolErrorText(const Error& e) {
  if (e.Coded()) return e.Code() + ": " + e.Message();
  return e.Message();
}

void appendAnnotations(JSONWriter& j, const Annotations& a) {
  j.BeginObject();
  if (!a.Title.empty()) j.Key("title").String(a.Title);
  // An unset hint is left out, while a hint set to false is written, so clients can tell the two
  // apart.
  if (a.ReadOnlyHint) j.Key("readOnlyHint").Bool(*a.ReadOnlyHint);
  if (a.DestructiveHint) j.Key("destructiveHint").Bool(*a.DestructiveHint);
  if (a.IdempotentHint) j.Key("idempotentHint").Bool(*a.IdempotentHint);
  if (a.OpenWorldHint) j.Key("openWorldHint").Bool(*a.OpenWorldHint);
  j.EndObject();
}

std::string toolList(const ProtocolServer& srv) {
  JSONWriter j;
  j.BeginObject().Key("tools").BeginArray();
  for (const auto& t : srv.Tools()) {
    j.BeginObject().Key("name").String(t.Desc.Name);
    if (!t.Desc.Title.empty()) j.Key("title").String(t.Desc.Title);
    j.Key("description").String(t.Desc.Description);
    j.Key("inputSchema").Raw(t.Schema->JSON());
    if (t.Desc.Annotate) {
      j.Key("annotations");
      appendAnnotations(j, *t.Desc.Annotate);
    }
    j.EndObject();
  }
  j.EndArray().EndObject();
  return j.Take();
}

// The tool's text goes in as an escaped JSON string, so a tool that answers with JSON has it
// delivered as text, not as nested objects.
std::string toolResultJSON(const ToolResult& r) {
  JSONWriter j;
  j.BeginObject().Key("content").BeginArray();
  j.BeginObject().Key("type").String("text").Key("text").String(r.Text).EndObject();
  j.EndArray().Key("isError").Bool(r.IsError).EndObject();
  return j.Take();
}

// Missing params, a missing key and a value of another kind all give nullopt. The view points into
// the message's document and must not outlive it.
std::optional<std::string_view> stringParam(const Message& m, std::string_view key) {
  if (!m.params) return std::nullopt;
  auto v = m.params->Find(key);
  if (!v || v->kind() != JSONView::Kind::String) return std::nullopt;
  return v->AsString();
}

}  // namespace

std::span<const std::string_view> ProtocolVersions() { return kVersions; }

// Gives the first match if a name was added twice. The pointer stays valid only until the next
// tool is added, since the vector may then move its entries.
const ProtocolServer::Entry* ProtocolServer::Find(std::string_view name) const {
  for (const auto& t : tools_)
    if (t.Desc.Name == name) return &t;
  return nullptr;
}

// The schema is kept as a bare pointer and must outlive the server. Tools are listed in the order
// they are added.
void ProtocolServer::addRaw(Tool t, const InputSchema* schema, RawFn fn) {
  tools_.push_back({std::move(t), schema, std::move(fn)});
}

const Caller* CallerFromContext(const Context& ctx) {
  const std::any* v = ctx.Value(&tokenKey);
  if (v == nullptr) return nullptr;
  // The cast must name exactly the type signIn stores; with any other type it yields nullptr, and
  // the request would look as if it had no caller.
  const auto* info = std::any_cast<std::shared_ptr<const TokenInfo>>(v);
  return info && *info ? (*info)->Who.get() : nullptr;
}

// Budgets are keyed on verified token records only, which the store bounds;
// refusals on client networks, which anyone can make up, so that table is
// capped.
Handler::Handler(Options opts)
    : opts_(std::move(opts)),
      budgets_(std::make_unique<Limiter>(Limiter::kUnbounded)),
      refusals_(std::make_unique<Limiter>(Limiter::kMaxKeys)) {}
// Defined here, where Limiter is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
Handler::~Handler() = default;

std::unique_ptr<Handler> Handler::New(Options o) {
  // Only zero is replaced: a limit of -1 stays negative, which budgetOK and refusalOK read as
  // switched off.
  if (o.Limit == 0) o.Limit = kDefaultLimit;
  if (o.Window.count() == 0) o.Window = kDefaultWindow;
  if (!o.ClientIP) o.ClientIP = [](const http::Request& r) { return std::string(hostOf(r.RemoteAddr())); };
  if (!o.WriteError) o.WriteError = writeDefaultError;
  if (!o.Now) o.Now = [] { return std::chrono::system_clock::now(); };
  if (o.MaxBody == 0) o.MaxBody = kDefaultMaxBody;
  return std::unique_ptr<Handler>(new Handler(std::move(o)));
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  auto refuse = [&](const ErrorCode& row) { opts_.WriteError(w, row.HTTPStatus(), row.Code, row.Message); };
  // The origin rule comes before sign-in, so a refused origin never reaches the verifier and is
  // counted in neither limiter.
  if (!originOK(r)) return refuse(kOriginNotAllowed);
  auto tooMany = [&] { refuse(kTooMany); };
  std::string_view refusal;
  std::shared_ptr<Caller> c = signIn(r, refusal);
  if (!c) {
    // The refusal is counted before it is answered; once the network's budget is spent, the client
    // gets the too-many answer without a challenge.
    if (!refusalOK(r)) return tooMany();
    // What the REST API answers a caller without a valid token, with the
    // challenge a client's sign-in flow starts from.
    w.Header().Set("WWW-Authenticate", refusal == kNoBearer ? "Bearer" : "Bearer error=\"invalid_token\"");
    return opts_.WriteError(w, kAuthRequired.HTTPStatus(), kAuthRequired.Code, refusal);
  }
  if (!budgetOK(*c)) return tooMany();
  transport(w, r, *c);
}

bool Handler::originOK(const http::Request& r) const {
  std::string_view origin = r.Header().Get("Origin");
  // Clients that are not browsers usually send no Origin, so its absence is accepted.
  if (origin.empty()) return true;
  auto u = boost::urls::parse_uri_reference(origin);
  if (!u) return false;
  const std::string_view host(u->encoded_host_and_port());
  // An opaque origin, sent as the text "null", parses as a relative path without a host and is
  // refused before AllowOrigin is asked.
  if (u->encoded_host().empty()) return false;
  // Both sides include the port, so a page on another port of the same host is not the same
  // origin.
  if (EqualFoldASCII(host, r.Host())) return true;
  return opts_.AllowOrigin && opts_.AllowOrigin(r, origin);
}

bool Handler::budgetOK(const Caller& c) {
  if (opts_.Limit <= 0) return true;
  return budgets_->Allow("id:" + c.ID, opts_.Now(), opts_.Limit, opts_.Window);
}

// Every address of one IPv6 subscriber's /64 shares the count, as failed
// logins do: rotating through them must not multiply it.
bool Handler::refusalOK(const http::Request& r) {
  if (opts_.Limit <= 0) return true;
  const std::string addr = opts_.ClientIP(r);
  auto ip = ParseIP(addr);
  // Hashing gives every key the same 32 characters, however long the address text is. Text that
  // does not parse as an IP is counted as it stands.
  const std::string key = Sha256Hex("ip:" + (ip ? NetworkKey(*ip) : addr)).substr(0, 32);
  return refusals_->Allow(key, opts_.Now(), opts_.Limit, opts_.Window);
}

std::shared_ptr<Caller> Handler::signIn(http::Request& r, std::string_view& refusal) {
  const auto parts = splitFields(r.Header().Get("Authorization"));
  // Exactly two fields are required, so "Bearer a b" is refused as having no token. The scheme
  // matches in any letter case.
  if (parts.size() != 2 || !EqualFoldASCII(parts[0], "bearer")) {
    refusal = kNoBearer;
    return nullptr;
  }
  // Set ahead for every failing return below. The view outlives this call, so it may only refer to
  // static text.
  refusal = "invalid token";
  std::shared_ptr<Caller> c;
  if (opts_.Verify) {
    auto v = opts_.Verify(r.Ctx(), parts[1], r);
    if (v) c = std::move(*v);
  }
  if (!c) return nullptr;
  // The kit writes into the object the verifier returned, so each request needs a Caller of its
  // own; a shared one would be overwritten by concurrent requests.
  c->token_ = std::string(parts[1]);
  c->host_ = r.Host();
  auto info = std::make_shared<const TokenInfo>(TokenInfo{c->ID, opts_.Now() + std::chrono::hours(1), c});
  if (info->Expiration < opts_.Now()) return nullptr;
  // Must happen before transport, which passes this context on to the tools; CallerFromContext
  // reads it there.
  r.SetContext(r.Ctx().WithValue(&tokenKey, info));
  return c;
}

void Handler::transport(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  if (r.Method() != "POST") {
    w.Header().Set("Allow", "POST");
    return writePlain(w, 405, "method not allowed");
  }
  // A listener on loopback reached under another name is a page in a
  // browser rebinding its own host name to this machine.
  if (!r.LocalAddr().empty() && loopbackHost(r.LocalAddr()) && !loopbackHost(r.Host()))
    return writePlain(w, 403, "Forbidden: invalid Host header");
  // A missing header is accepted, because the request that negotiates the version cannot name it
  // yet. The echoed value is cut to 64 characters.
  if (std::string_view v = r.Header().Get("MCP-Protocol-Version"); !v.empty() && !versionServed(v)) {
    return writeJSONBody(w, 400, ErrorJSON({kInvalidRequest, "unsupported protocol version " + Quote(v.substr(0, 64))}));
  }
  // A declared length over the limit is refused without reading anything; the limit given to
  // ReadAll covers bodies that declare none.
  if (r.ContentLength() > opts_.MaxBody) {
    return writeJSONBody(w, 413, ErrorJSON({kInvalidRequest, "request body too large"}));
  }
  auto body = r.ReadAll(opts_.MaxBody);
  if (!body) {
    if (body.error().Is(http::ErrBodyTooLarge)) return writeJSONBody(w, 413, ErrorJSON({kInvalidRequest, "request body too large"}));
    return writeJSONBody(w, 400, ErrorJSON({kParseError, "reading the body failed"}));
  }
  auto m = ParseMessage(*body);
  if (!m) return writeJSONBody(w, 400, ErrorJSON(m.error()));
  // Notifications and client responses expect no answer, so they are acknowledged with an empty
  // 202 and never dispatched.
  if (m->kind != Message::Kind::Request) {
    w.WriteHeader(202);
    return;
  }
  const ProtocolServer& srv = c.Write ? write_ : read_;
  int status = 200;
  std::string answer = dispatch(r.Ctx(), srv, c, *m, status);
  writeJSONBody(w, status, answer);
}

std::string Handler::dispatch(const Context& ctx, const ProtocolServer& srv, const Caller& c, const Message& m,
                              int& status) {
  auto fail = [&](int code, std::string msg) { return ErrorJSON({code, std::move(msg), m.id}); };
  status = 200;
  if (m.method == "initialize") {
    auto asked = stringParam(m, "protocolVersion");
    // A served revision is echoed and anything else gets the newest: "2025-03-26" returns itself,
    // "2023-01-01" returns "2025-11-25".
    const std::string_view v = asked && versionServed(*asked) ? *asked : kVersions.back();
    JSONWriter j;
    j.BeginObject().Key("protocolVersion").String(v);
    j.Key("capabilities").BeginObject().Key("tools").BeginObject().Key("listChanged").Bool(false).EndObject();
    // Announced only when prompts exist, in step with the prompt methods below, which are
    // otherwise answered as not found.
    if (!srv.Prompts().empty()) j.Key("prompts").BeginObject().Key("listChanged").Bool(false).EndObject();
    j.EndObject();
    j.Key("serverInfo").BeginObject().Key("name").String(opts_.Name);
    if (!opts_.Title.empty()) j.Key("title").String(opts_.Title);
    j.Key("version").String(opts_.Version).EndObject();
    if (!opts_.Instructions.empty()) j.Key("instructions").String(opts_.Instructions);
    j.EndObject();
    return ResultJSON(m.id, j.str());
  }
  if (m.method == "ping") return ResultJSON(m.id, "{}");
  if (m.method == "tools/list") return ResultJSON(m.id, toolList(srv));
  if (m.method == "tools/call") {
    auto name = stringParam(m, "name");
    if (!name) return fail(kInvalidParams, "params.name must be a tool name");
    const ProtocolServer::Entry* t = srv.Find(*name);
    if (t == nullptr) return fail(kInvalidParams, "unknown tool " + Quote(name->substr(0, 100)));
    // params is present here, since stringParam found the name in it.
    std::optional<JSONView> args = m.params->Find("arguments");
    // Static because args is a view into this document and is still used after this block's
    // checks. Absent or null arguments thus reach the tool as {}.
    static const JSONDoc empty = *JSONDoc::Parse("{}");
    if (!args || args->IsNull()) args = empty.Root();
    if (args->kind() != JSONView::Kind::Object) return fail(kInvalidParams, "params.arguments must be an object");
    CallRequest rq{&c, t->Desc.Name};
    auto res = t->Fn(ctx, rq, *args);
    // A tool's failure is a normal result with isError true, which the client's model can read;
    // only a bad call, such as an unknown name, is a JSON-RPC error.
    ToolResult out = res ? std::move(*res) : ToolResult{toolErrorText(res.error()), true};
    return ResultJSON(m.id, toolResultJSON(out));
  }
  if (!srv.Prompts().empty() && m.method == "prompts/list") {
    JSONWriter j;
    j.BeginObject().Key("prompts").BeginArray();
    for (const auto& p : srv.Prompts()) j.BeginObject().Key("name").String(p.Name).Key("description").String(p.Description).EndObject();
    j.EndArray().EndObject();
    return ResultJSON(m.id, j.str());
  }
  if (!srv.Prompts().empty() && m.method == "prompts/get") {
    auto name = stringParam(m, "name");
    const ProtocolServer::Prompt* p = nullptr;
    // The loop runs to the end, so the last prompt of a repeated name wins.
    for (const auto& x : srv.Prompts())
      if (name && x.Name == *name) p = &x;
    if (p == nullptr) return fail(kInvalidParams, "unknown prompt");
    CallRequest rq{&c, p->Name};
    auto text = p->Fn(ctx, rq);
    // A prompt result has no isError flag, so a failing prompt becomes a JSON-RPC error.
    if (!text) return fail(kInternalError, toolErrorText(text.error()));
    JSONWriter j;
    j.BeginObject().Key("description").String(p->Description).Key("messages").BeginArray();
    j.BeginObject().Key("role").String("user").Key("content").BeginObject().Key("type").String("text").Key("text").String(*text).EndObject().EndObject();
    j.EndArray().EndObject();
    return ResultJSON(m.id, j.str());
  }
  return fail(kMethodNotFound, "method not found: " + Quote(std::string_view(m.method).substr(0, 100)));
}

}  // namespace kr::mcp
