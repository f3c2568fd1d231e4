/*
 * Runs API requests by calling a handler directly and recording its answer in memory. Raw builds
 * the request in the caller's name and hands back status, headers and body; an answer of 400 or
 * above is still a result there, with the parsed error in Failed. Do goes through Raw, turns
 * Failed into an error and lets a body through only if it is empty or parses as JSON.
 */
#include "mcp/api_client.h"

#include "http/recorder.h"
#include "util/json_reader.h"
#include "util/strings.h"
#include "util/url.h"

namespace kr::mcp {

namespace {

constexpr int64_t kDefaultMaxResponse = int64_t{16} << 20;

}  // namespace

// Starts from defaults made of the status and overwrites them with what the body offers; a code at
// the root is read last and wins over one inside "error". For status 404 and {"error":"no such
// page","code":"page.missing"}, Code goes from "http.404" to "page.missing" and Message becomes
// "no such page".
APIError ParseAPIError(int status, std::string_view body) {
  APIError e;
  e.Status = status;
  e.Code = "http." + std::to_string(status);
  e.Message = std::string(http::StatusText(status));
  auto doc = JSONDoc::Parse(body);
  if (!doc || doc->Root().kind() != JSONView::Kind::Object) {
    std::string_view t = TrimSpace(body);
    // A short plain-text body serves as the message; at 300 bytes or more the status text stays.
    if (!t.empty() && t.size() < 300) e.Message = std::string(t);
    return e;
  }
  const JSONView root = doc->Root();
  if (auto err = root.Find("error")) {
    if (err->kind() == JSONView::Kind::Object) {
      if (auto c = err->Find("code"); c && c->kind() == JSONView::Kind::String && !c->AsString().empty())
        e.Code = std::string(c->AsString());
      if (auto m = err->Find("message"); m && m->kind() == JSONView::Kind::String && !m->AsString().empty())
        e.Message = std::string(m->AsString());
    } else if (err->kind() == JSONView::Kind::String) {
      e.Message = std::string(err->AsString());
    }
  }
  if (auto c = root.Find("code"); c && c->kind() == JSONView::Kind::String && !c->AsString().empty())
    e.Code = std::string(c->AsString());
  if (auto p = root.Find("params"); p && p->kind() == JSONView::Kind::Object) {
    for (size_t i = 0; i < p->Size(); ++i) e.ParamsMap.insert_or_assign(std::string(p->KeyAt(i)), p->ValueAt(i).Text());
  }
  return e;
}

Result<Response> API::Raw(const Context& ctx, const Caller* who, std::string_view method, std::string_view path,
                          const Query& query, const std::optional<std::string>& body) const {
  // Without a caller there is no token to send, so the 401 is made here and the handler never
  // runs.
  if (who == nullptr) return Fail(APIError{401, "auth.required", "authentication required", {}}.ToError());
  std::string target = Prefix + std::string(path);
  AppendQuery(target, query);
  auto req = http::Request::Make(method, target, body.value_or(""));
  if (!req) return Fail(req.error());
  req->SetContentLength(body ? static_cast<int64_t>(body->size()) : 0);
  req->SetContext(http::WithInProcess(ctx));
  if (!who->Host().empty()) req->SetHost(who->Host());
  req->SetRemoteAddr("127.0.0.1:0");
  http::Headers& h = req->Header();
  h.Set("Authorization", "Bearer " + who->Token());
  h.Set("Accept", "application/json");
  if (body) h.Set("Content-Type", "application/json");
  for (const auto& [k, v] : Header.Entries()) h.Set(k, v);

  http::Recorder rec;
  Handler(rec, *req);
  Response out;
  out.Status = rec.Status();
  out.Header = rec.SentHeader();
  // Zero or a negative MaxResponse means the default of 16 * 1048576 = 16777216 bytes. The cut
  // comes after the handler has finished and is not reported by Raw; a JSON object cut short then
  // fails to parse in Do.
  const auto limit = static_cast<size_t>(MaxResponse > 0 ? MaxResponse : kDefaultMaxResponse);
  out.Body = rec.Body().substr(0, limit);
  if (out.Status >= 400) out.Failed = ParseAPIError(out.Status, out.Body);
  return out;
}

Result<std::string> API::Do(const Context& ctx, const Caller* who, std::string_view method, std::string_view path,
                            const Query& query, const std::optional<std::string>& body) const {
  auto r = Raw(ctx, who, method, path, query, body);
  if (!r) return Fail(r.error());
  if (r->Failed) return Fail(r->Failed->ToError());
  // An empty body, as with a 204, is a success and is returned as an empty string.
  if (!r->Body.empty()) {
    if (auto doc = JSONDoc::Parse(r->Body); !doc)
      return Fail(Error::WithCause("decode " + std::string(method) + " " + std::string(path) + ": " + doc.error().Message(), doc.error()));
  }
  return std::move(r->Body);
}

}  // namespace kr::mcp
