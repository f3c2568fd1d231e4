// The apply transaction, its effects, the shared error answers and the
// author label.
#include "api/apply.h"
#include "api/author.h"

#include <array>

#include "http/http.h"
#include "api/principal.h"
#include "api/guard_rules.h"
#include "store/errors.h"
#include "store/store.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace kr::api {


void ApplyCtx::content(std::string kind, std::string action, int64_t id) {
  Change c;
  c.Kind = std::move(kind);
  c.Action = std::move(action);
  c.ID = id;
  Fx.Content.push_back(std::move(c));
}

Applier::Applier(store::Store& st, Hooks hooks) : st_(st), hooks_(std::move(hooks)) {}

// Runs the operation inside one transaction and calls the hooks only once that has succeeded, so a
// failed operation or commit announces nothing.
Result<void> Applier::runTx(const Context& ctx, std::string author, const Op& op) {
  std::optional<ApplyCtx> done;
  // The transaction gets a context without the request's cancellation, so a client that hangs up
  // midway does not abort the write.
  auto r = st_.WithTx(ctx.WithoutCancel(), [&](store::Store& tx) -> Result<void> {
    // Clears what an earlier run of this callback would have left, so only the last run's effects
    // can reach the hooks.
    done.reset();
    ApplyCtx a{ctx, tx, author, {}};
    if (auto res = op(a); !res) return res;
    // The kept context names st_ instead of tx, because the hooks run after the transaction has
    // ended and must not use its handle.
    done.emplace(ApplyCtx{ctx, st_, std::move(a.Author), std::move(a.Fx)});
    return Ok();
  });
  if (!r) return r;
  if (done) afterCommit(*done);
  return Ok();
}

Result<void> Applier::inTx(const http::Request& r, std::string_view onBehalf, const Op& op) {
  return runTx(r.Ctx(), authorOf(r, onBehalf), op);
}

void Applier::afterCommit(const ApplyCtx& a) {
  if (a.Fx.ReloadPrivate) reloadPrivate();
  if (hooks_.CollectionEvent)
    for (const ItemEvent& ev : a.Fx.Events) hooks_.CollectionEvent(a.Ctx, ev);
  notifyContent(a.Ctx, a.Fx.Content);
  notifySchema(a.Ctx, a.Fx.Schema);
}

void Applier::notifyContent(const Context& ctx, std::vector<Change> changes) const {
  // An empty list or an unset hook means no call.
  if (!changes.empty() && hooks_.NotifyContent) hooks_.NotifyContent(ctx, std::move(changes));
}
void Applier::notifySchema(const Context& ctx, std::vector<Change> changes) const {
  if (!changes.empty() && hooks_.NotifySchema) hooks_.NotifySchema(ctx, std::move(changes));
}
void Applier::reloadPrivate() const {
  if (hooks_.ReloadPrivate) hooks_.ReloadPrivate();
}

// Runs the step in its own transaction; a failure is logged under `what` and not passed on to the
// caller.
void ignorable(store::Store& st, std::string_view what, const std::function<Result<void>(store::Store&)>& step) {
  auto r = st.WithTx(Context::Background(), step);
  if (!r) log::Printf("{}: {}", what, r.error());
}

}  // namespace kr::api
