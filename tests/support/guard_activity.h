// A family fixture whose guard writes the activity log around guarded
// handlers, as the server's guard writes it, when one of its families is
// the activity log.
#pragma once

#include <optional>
#include <string_view>

#include "api/status_recorder.h"
#include "content/activity.h"
#include "http/http.h"

namespace kr::test {

template <class Base>
class GuardActivity : public Base {
 protected:
  // The guard's activity entry around a logged write.
  int runGuarded(const http::Handler& h, http::ResponseWriter& w, http::Request& r, std::string_view pattern) override {
    auto* log = this->ctx_->Objects.template Find<content::ActivityLog>();
    std::optional<store::Activity> entry = log ? log->activityStart(r, pattern) : std::nullopt;
    api::StatusRecorder rec(w, entry ? api::kActivityCapture : 0);
    h(rec, r);
    if (entry && rec.status() < 400) log->activityFinish(*entry, r, rec);
    return rec.status();
  }
};

}  // namespace kr::test
