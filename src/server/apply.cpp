// The apply transaction, its effects, the shared error answers and the
// author label.
#include "server/apply.h"

#include <array>

#include "http/http.h"
#include "server/auth.h"
#include "server/guard_rules.h"
#include "store/errors.h"
#include "store/store.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace kr::server {

namespace {

// Marks: statuses a statusError may carry, and the conflict.
constexpr std::array<int, 9> kStatuses = {400, 401, 403, 404, 409, 413, 422, 501, 502};
// Only the addresses of these bytes matter: each status has its own, conflictTag is one more, and
// errResponse recognises an error by the address it was marked with. The bytes themselves are
// never read.
char statusTags[kStatuses.size()];
char conflictTag;

// The tag has the same index as its status in kStatuses, so 404 gives &statusTags[3], and
// errResponse can turn the index back into the status.
const void* statusTag(int status) {
  for (size_t i = 0; i < kStatuses.size(); ++i)
    if (kStatuses[i] == status) return &statusTags[i];
  return &statusTags[0];  // any other status is answered as a validation failure
}

std::string bodyOf(const Error& e) { return http::errorJSON(e); }

std::string codeBody(std::string_view code, std::string_view msg) {
  JSONWriter jw;
  jw.BeginObject().Key("code").String(code).Key("error").String(msg).EndObject();  // keys sorted, as every error body
  return jw.Take();
}

}  // namespace

void ApplyCtx::content(std::string kind, std::string action, int64_t id) {
  Change c;
  c.Kind = std::move(kind);
  c.Action = std::move(action);
  c.ID = id;
  Fx.Content.push_back(std::move(c));
}

Applier::Applier(store::Store& st, Hooks hooks) : st_(st), hooks_(std::move(hooks)) {}

// Starts from the background context and copies three values one by one, so any other request
// value is lost here unless it is added. A hop count or depth of 0 is not stored.
Context Detached(const Context& ctx) {
  Context d = Context::Background();
  if (const Principal* p = PrincipalIn(ctx)) d = WithPrincipal(d, *p);
  if (int hop = WebhookHop(ctx)) d = WithWebhookHop(d, hop);
  if (int depth = InternalDepth(ctx)) d = WithInternalDepth(d, depth);
  return d;
}

Result<void> Applier::runTx(const Context& ctx, std::string author, const Op& op) {
  // Holds the effects outside the callback until the outcome of the transaction is known.
  std::optional<ApplyCtx> done;
  auto r = st_.WithTx(Detached(ctx), [&](store::Store& tx) -> Result<void> {
    // Cleared at the start of each run, so a repeated callback could not leave the effects of an
    // earlier run behind.
    done.reset();
    ApplyCtx a{ctx, tx, author, {}};
    if (auto res = op(a); !res) return res;
    // The copy for afterCommit refers to st_ instead of tx, since the transaction-bound store must
    // not be used once the transaction has ended.
    done.emplace(ApplyCtx{ctx, st_, std::move(a.Author), std::move(a.Fx)});
    return Ok();
  });
  // This check has to come before done is looked at: when the commit itself fails, op has already
  // succeeded and done is filled.
  if (!r) return r;
  if (done) afterCommit(*done);
  return Ok();
}

Result<void> Applier::inTx(const http::Request& r, std::string_view onBehalf, const Op& op) {
  return runTx(r.Ctx(), authorOf(r, onBehalf), op);
}

// Works on a const context, so the two change lists are copied into the notify calls, which drop
// empty lists and skip hooks that are not set.
void Applier::afterCommit(const ApplyCtx& a) {
  if (a.Fx.ReloadPrivate) reloadPrivate();
  if (hooks_.CollectionEvent)
    for (const ItemEvent& ev : a.Fx.Events) hooks_.CollectionEvent(a.Ctx, ev);
  notifyContent(a.Ctx, a.Fx.Content);
  notifySchema(a.Ctx, a.Fx.Schema);
}

void Applier::notifyContent(const Context& ctx, std::vector<Change> changes) const {
  if (!changes.empty() && hooks_.NotifyContent) hooks_.NotifyContent(ctx, std::move(changes));
}
void Applier::notifySchema(const Context& ctx, std::vector<Change> changes) const {
  if (!changes.empty() && hooks_.NotifySchema) hooks_.NotifySchema(ctx, std::move(changes));
}
void Applier::reloadPrivate() const {
  if (hooks_.ReloadPrivate) hooks_.ReloadPrivate();
}

// Runs under the background context, so a cancelled request does not stop the step. The caller
// gets no result; the log line is the only trace of a failure.
void ignorable(store::Store& st, std::string_view what, const std::function<Result<void>(store::Store&)>& step) {
  auto r = st.WithTx(Context::Background(), step);
  if (!r) log::Printf("{}: {}", what, r.error());
}

// ---- errors ----

Error conflictError(int64_t current) {
  // The mark selects the 409 answer, while the updated_at param carries the stored value to
  // errResponse, which reads it back from there.
  return Error::Mark(Error::New("common.conflict", "changed by someone else since it was loaded",
                                {{"updated_at", ParamInt(current)}}),
                     &conflictTag);
}

// A base of 0 means the caller sent none and skips the check. With current 120, base 120 passes,
// and base 100 fails with a conflict that carries 120.
Result<void> checkBase(int64_t base, int64_t current) {
  if (base != 0 && base != current) return Fail(conflictError(current));
  return Ok();
}

Error statusError(int status, const Error& err) { return Error::Mark(err, statusTag(status)); }
Error statusError(int status, std::string code, std::string message, Params params) {
  return statusError(status, Error::New(std::move(code), std::move(message), std::move(params)));
}

Error invalidJSON(const Error& cause) {
  const std::string& text = cause.Message();
  return statusError(400, "common.invalidJSON", "invalid JSON: " + text, {{"error", ParamText(text)}});
}

// The order of the checks matters: marks come before the store's own errors, so a store error
// wrapped by statusError is answered with the status its handler chose.
ErrAnswer errResponse(const Error& e) {
  if (e.HasMark(&conflictTag)) {
    int64_t current = 0;
    // The conflict may be wrapped in other errors, so the cause chain is walked to the first one
    // with the conflict code. If none has it, or its param is absent, current stays 0.
    for (std::optional<Error> c = e; c; c = c->Cause()) {
      if (c->Code() != "common.conflict") continue;
      auto it = c->ParamsMap().find("updated_at");
      if (it != c->ParamsMap().end()) current = std::stoll(it->second);
      break;
    }
    return {409, http::conflictJSON(current)};
  }
  // With several status marks on one error, the order of kStatuses decides: 404 wins over 409,
  // whichever was set first.
  for (size_t i = 0; i < kStatuses.size(); ++i)
    if (e.HasMark(&statusTags[i])) return {kStatuses[i], bodyOf(e)};
  if (e.Is(store::ErrNotFound)) return {404, codeBody("common.notFound", "not found")};
  if (e.Is(store::ErrSlugTaken)) return {409, bodyOf(e)};
  if (e.Is(store::ErrPageCycle) || e.Is(store::ErrRootPage)) return {400, bodyOf(e)};
  // Matches the text SQLite gives for a violated unique constraint, so a change to that wording in
  // the message would turn this 409 into a 500.
  if (e.Message().find("UNIQUE constraint failed") != std::string::npos)
    return {409, codeBody("common.nameOrSlugTaken", "name or slug already exists")};
  // The details go to the log only; the client gets a fixed text.
  log::Printf("internal error: {}", e);
  return {500, codeBody("common.internalError", "internal error")};
}

void respondErr(http::ResponseWriter& w, const Error& e) {
  ErrAnswer a = errResponse(e);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(a.Status);
  w.Write(a.Body + "\n");
}

// ---- bodies ----

std::optional<std::string> readBody(http::ResponseWriter& w, http::Request& r) {
  // On nullopt the answer has already been written, so the caller must return without writing
  // another.
  auto body = http::readJSONBody(w, r);
  if (!body) return std::nullopt;
  if (auto doc = JSONDoc::Parse(*body); !doc) {
    http::answerInvalidJSON(w, doc.error());
    return std::nullopt;
  }
  return body;
}

// Parses the body again on its own. Invalid JSON or a root that is not an object counts as not
// holding the key.
bool hasKey(std::string_view body, std::string_view key) {
  auto doc = JSONDoc::Parse(body);
  if (!doc || doc->Root().kind() != JSONView::Kind::Object) return false;
  JSONView root = doc->Root();
  for (size_t i = 0; i < root.Size(); ++i)
    if (EqualFoldASCII(root.KeyAt(i), key)) return true;
  return false;
}

// ---- authorship ----

std::string cleanOnBehalf(std::string_view s) {
  std::string norm = normOnBehalf(s);
  size_t i = 0;
  // NextCodePoint moves the byte offset i past one whole code point, so the cut never splits a
  // character: 101 two-byte letters, 202 bytes, are cut to 200 bytes.
  for (int n = 0; i < norm.size() && n < kOnBehalfMax; ++n) NextCodePoint(norm, i);
  norm.resize(i);
  return norm;
}

std::string authorOf(const http::Request& r, std::string_view onBehalf) {
  const Principal* p = PrincipalIn(r.Ctx());
  if (p == nullptr) return "";
  // A session user is named alone; onBehalf and the header count only for tokens.
  if (p->User) return p->User->Username;
  if (!p->Token) return "";
  std::string label = "Token \u201E" + p->Token->Name + "\u201C";
  // The header is read only when onBehalf is empty. An explicit name that is cleaned down to
  // nothing gives the plain token label, without falling back to the header.
  std::string name = cleanOnBehalf(onBehalf.empty() ? onBehalfFromHeader(r.Header().Get("X-KR-On-Behalf-Of"))
                                                    : std::string(onBehalf));
  if (!name.empty()) label += " \u2013 im Auftrag von " + name;
  return label;
}

}  // namespace kr::server
