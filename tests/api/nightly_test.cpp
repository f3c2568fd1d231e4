// The maintenance loop's passes: every job in order, whatever the others
// did, at the pacing of its clock.
#include "api/nightly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kr::api {
namespace {

using Pass = std::chrono::system_clock::time_point;

TEST(NightlyJobs, PassesRunEveryJobInOrder) {
  std::vector<std::string> ran;
  std::vector<std::chrono::steady_clock::duration> waits;
  int passes = 0;
  const NightlyJob jobs[] = {
      {"nightly backup", [&](const Context&, Pass) -> Result<std::string> {
         ran.push_back("backup");
         // A failing job must not end the pass: trash still runs after it, and backup is tried
         // again in the next pass.
         return Fail(Error::Plain("disk full"));
       }},
      {"trash", [&](const Context&, Pass) -> Result<std::string> {
         ran.push_back("trash");
         return std::string();
       }},
  };
  NightlyJobs(Context::Background(), jobs,
              {[&](std::chrono::steady_clock::duration d) {
                 waits.push_back(d);
                 // True for the first two waits and false for the third, so two passes run and the
                 // loop then ends.
                 return passes++ < 2;
               },
               [] { return std::chrono::system_clock::from_time_t(1791213660); }});
  EXPECT_EQ(ran, (std::vector<std::string>{"backup", "trash", "backup", "trash"}));
  // One minute before the first pass, then ten before each later one. The third wait is the one
  // answered with false, so no pass follows it.
  EXPECT_EQ(waits, (std::vector<std::chrono::steady_clock::duration>{std::chrono::minutes(1), std::chrono::minutes(10),
                                                                     std::chrono::minutes(10)}));
}

}  // namespace
}  // namespace kr::api
