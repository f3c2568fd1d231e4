/*
 * Checks how the store keeps workflows, their runs and their key-value entries. Tests go through
 * the store's functions and drop to raw SQL where they need a state those calls don't produce, or
 * a count across a table. The fixture's helpers return the record as the store left it, with its
 * id filled in, so later steps can address the row. Much of what is checked ties the tables
 * together: deleting a workflow takes its runs and entries along, and a workflow's last-run fields
 * follow the runs stored for it.
 */
#include <gtest/gtest.h>

#include "store/flownodes.h"
#include "store/records_accounts.h"
#include "store/workflows.h"
#include "support/result_status.h"
#include "support/store_fixture.h"
#include "util/fields.h"
#include "util/time.h"

namespace kr::store {
namespace {

class WorkflowsTest : public StoreTest {
 protected:
  Workflow create(const std::string& name, const std::string& flow = "") {
    Workflow w;
    w.Name = name;
    w.Flow = flow;
    w.Enabled = true;
    // The call writes the new id, the timestamps and the normalised flow into w, so the returned
    // record matches the row. A failure is reported with EXPECT because ASSERT macros can't be
    // used in a function that returns a value.
    auto r = store::CreateWorkflow(*store_, w);
    EXPECT_TRUE(r) << r.error().Message();
    return w;
  }
  WorkflowRun run(int64_t wf, int64_t startedAt, const std::string& status = "ok") {
    WorkflowRun r;
    r.WorkflowID = wf;
    r.Trigger = "manual";
    r.Status = status;
    r.StartedAt = startedAt;
    r.DurationMS = 12;
    auto ok = store::AddWorkflowRun(*store_, r);
    EXPECT_TRUE(ok) << ok.error().Message();
    return r;
  }
};

TEST_F(WorkflowsTest, EmptyFlowsReadAsTheEmptyGraph) {
  const std::string empty = R"({"nodes":[],"wires":[]})";
  struct Case {
    const char* flow;
    std::string want;
  };
  // Only the empty string and the exact text null turn into the empty graph. The padded null keeps
  // its spaces, which shows that the text is compared as it stands and not parsed or trimmed.
  const Case cases[] = {
      {"", empty},
      {"null", empty},
      {" null ", " null "},
      {R"({"nodes":[{"id":"a"}],"wires":[]})", R"({"nodes":[{"id":"a"}],"wires":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flow);
    Workflow w = create("w", c.flow);
    EXPECT_EQ(w.Flow, c.want) << "the record itself is normalised";
    auto got = store::GetWorkflow(*store_, w.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Flow, c.want);
  }
  // A row written with an empty flow by other means reads the same.
  ASSERT_TRUE(Q().Exec("INSERT INTO workflows (id, name, created_at, updated_at) VALUES (99, 'raw', 1, 1)"));
  EXPECT_EQ(store::GetWorkflow(*store_, 99)->Flow, empty);
}

TEST_F(WorkflowsTest, CreateUpdateGetDelete) {
  int64_t before = NowUnix();
  Workflow w = create("First");
  EXPECT_GT(w.ID, 0);
  EXPECT_GE(w.CreatedAt, before);
  EXPECT_EQ(w.CreatedAt, w.UpdatedAt);

  // Backdates the row behind the record's back. w still holds its original creation time, so an
  // update that wrote the record's CreatedAt would replace the 5, while updated_at has to move
  // from 5 to the present.
  ASSERT_TRUE(Q().Exec("UPDATE workflows SET created_at = 5, updated_at = 5 WHERE id = ?", {w.ID}));
  w.Name = "Renamed";
  w.Description = "does things";
  w.Enabled = false;
  w.Flow = "null";
  ASSERT_TRUE(store::UpdateWorkflow(*store_, w));
  auto got = store::GetWorkflow(*store_, w.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Renamed");
  EXPECT_EQ(got->Description, "does things");
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->CreatedAt, 5) << "created_at is untouched";
  EXPECT_GE(got->UpdatedAt, before);
  EXPECT_EQ(got->Flow, R"({"nodes":[],"wires":[]})");
  // The flow goes into the JSON as a nested object, not as a quoted string, and the keys come in a
  // fixed order.
  EXPECT_EQ(ToJSON(*got), R"({"id":)" + std::to_string(w.ID) +
                              R"(,"name":"Renamed","description":"does things","enabled":false,)"
                              R"("flow":{"nodes":[],"wires":[]},"created_at":5,"updated_at":)" +
                              std::to_string(got->UpdatedAt) + R"(,"last_run_at":0,"last_status":""})");

  Workflow ghost;
  ghost.ID = 999;
  // status drops the value of the read, so that all three results have one type and can share the
  // loop.
  for (auto r : {store::UpdateWorkflow(*store_, ghost), store::DeleteWorkflow(*store_, 999),
                 status(store::GetWorkflow(*store_, 999))}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(SameError(r.error(), ErrNotFound));
  }
  EXPECT_TRUE(store::ClearWorkflowRuns(*store_, 999)) << "no rows is no error";

  run(w.ID, 1000);
  ASSERT_TRUE(store::SetWorkflowKV(*store_, w.ID, "k", "v"));
  // Uses the same key under a second workflow: the delete must go by workflow id, which leaves
  // exactly one entry in the table.
  Workflow other = create("other");
  ASSERT_TRUE(store::SetWorkflowKV(*store_, other.ID, "k", "v"));
  ASSERT_TRUE(store::DeleteWorkflow(*store_, w.ID));
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM workflow_runs"), 0);
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM workflow_kv WHERE workflow_id = ?", {w.ID}), 0);
  EXPECT_EQ(*Q().QueryInt("SELECT COUNT(*) FROM workflow_kv"), 1);
}

TEST_F(WorkflowsTest, ListOrderFoldsOnlyASCII) {
  auto empty = store::ListWorkflows(*store_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  Workflow b = create("Beta");
  Workflow a1 = create("alpha");
  Workflow a2 = create("alpha");
  Workflow uml = create("\xc3\x84rger");  // "Ärger": not folded, sorts after ASCII
  Workflow c = create("Charlie");
  auto list = store::ListWorkflows(*store_);
  ASSERT_TRUE(list);
  std::vector<int64_t> ids;
  for (const auto& w : *list) ids.push_back(w.ID);
  // Plain byte order would put Beta and Charlie before alpha, as capitals sort lower. Folding puts
  // alpha first, and the two equal names follow in the order of their ids.
  EXPECT_EQ(ids, (std::vector<int64_t>{a1.ID, a2.ID, b.ID, c.ID, uml.ID}));
}

TEST_F(WorkflowsTest, NewestRunAndRetention) {
  Workflow w = create("w");
  Workflow other = create("other");
  auto fresh = store::GetWorkflow(*store_, w.ID);
  EXPECT_EQ(fresh->LastRunAt, 0);
  EXPECT_EQ(fresh->LastStatus, "");

  WorkflowRun first = run(w.ID, 1'700'000'000'123, "error");
  EXPECT_GT(first.ID, 0);
  // Logs and trace were left empty; the store writes the empty JSON array back into the caller's
  // record.
  EXPECT_EQ(first.Logs, "[]");
  EXPECT_EQ(first.Trace, "[]");
  auto after = store::GetWorkflow(*store_, w.ID);
  EXPECT_EQ(after->LastRunAt, 1'700'000'000'123) << "milliseconds";
  EXPECT_EQ(after->LastStatus, "error");

  // The newest run is the highest id, not the latest start.
  run(w.ID, 5, "ok");
  auto listed = store::ListWorkflows(*store_);
  ASSERT_TRUE(listed);
  // Finds the workflow by id, so the check doesn't depend on the list's order.
  const auto& lw = (*listed)[1].ID == w.ID ? (*listed)[1] : (*listed)[0];
  EXPECT_EQ(lw.LastRunAt, 5);
  EXPECT_EQ(lw.LastStatus, "ok");

  run(other.ID, 1);
  // Adds 49 runs to the two already there, 51 in all, so exactly one has to go. The first run has
  // the lowest id but by far the latest start, so dropping it proves that age goes by id. The run
  // with start 5 is then the oldest left.
  for (int i = 3; i <= 51; ++i) run(w.ID, 1000 + i);
  auto runs = store::ListWorkflowRuns(*store_, w.ID);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 50u);
  EXPECT_EQ(runs->front().StartedAt, 1051) << "newest first";
  EXPECT_EQ(runs->back().StartedAt, 5) << "the oldest of 51 is gone";
  for (const auto& r : *runs) EXPECT_NE(r.ID, first.ID);
  EXPECT_EQ(store::ListWorkflowRuns(*store_, other.ID)->size(), 1u) << "other workflows keep their runs";

  const WorkflowRun& newest = runs->front();
  EXPECT_EQ(ToJSON(newest), R"({"id":)" + std::to_string(newest.ID) + R"(,"workflow_id":)" + std::to_string(w.ID) +
                                R"(,"trigger":"manual","status":"ok","error":"","result":"","logs":[],"trace":[],)"
                                R"("started_at":1051,"duration_ms":12})");

  ASSERT_TRUE(store::ClearWorkflowRuns(*store_, w.ID));
  EXPECT_TRUE(store::ListWorkflowRuns(*store_, w.ID)->empty());
  // The last-run time falls back to 0 once the runs are gone.
  EXPECT_EQ(store::GetWorkflow(*store_, w.ID)->LastRunAt, 0);
  EXPECT_EQ(store::ListWorkflowRuns(*store_, other.ID)->size(), 1u);
}

TEST_F(WorkflowsTest, RunKeepsLogsAndTrace) {
  Workflow w = create("w");
  WorkflowRun r;
  r.WorkflowID = w.ID;
  r.Trigger = "http";
  r.Status = "error";
  r.Error = "boom";
  r.Result = "3 items";
  r.Logs = R"([{"t":1,"m":"hi"}])";
  r.Trace = R"([{"node":"a"}])";
  ASSERT_TRUE(store::AddWorkflowRun(*store_, r));
  auto runs = store::ListWorkflowRuns(*store_, w.ID);
  ASSERT_EQ(runs->size(), 1u);
  const auto& got = runs->front();
  EXPECT_EQ(got.Trigger, "http");
  EXPECT_EQ(got.Error, "boom");
  EXPECT_EQ(got.Result, "3 items");
  EXPECT_EQ(got.Logs, r.Logs);
  EXPECT_EQ(got.Trace, r.Trace);

  WorkflowRun orphan;
  orphan.WorkflowID = 4242;
  auto bad = store::AddWorkflowRun(*store_, orphan);
  EXPECT_FALSE(bad) << "a run needs its workflow";
}

}  // namespace
}  // namespace kr::store
