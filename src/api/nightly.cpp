// The maintenance loop.
#include "api/nightly.h"

#include "util/log.h"

namespace kr::api {

void NightlyJobs(const Context& ctx, std::span<const NightlyJob> jobs, const NightlyClock& clock) {
  // A context that ends within this first minute means no job runs at all.
  if (!clock.Sleep(std::chrono::minutes(1))) return;
  do {
    const auto pass = clock.Now();
    // The context is not checked between jobs, so each one must notice its end itself.
    for (const NightlyJob& job : jobs) {
      auto r = job.Run(ctx, pass);
      if (!r) log::Printf("{}: {}", job.Log, r.error());
      else if (!r->empty()) log::Printf("{}: {}", job.Log, *r);
    }
  } while (clock.Sleep(std::chrono::minutes(10)));
}

}  // namespace kr::api
