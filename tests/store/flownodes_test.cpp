/*
 * Tests two stores: the flow node definitions and the key-value pairs kept per workflow. Flow node
 * tests save a record, read it back and compare, with raw SQL planting stored values that the
 * reader has to cope with. The key-value tests centre on the limits for key length, value size and
 * number of keys. For the last of these, fill() writes rows directly, so a test can start at or
 * near 1000 keys.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/flownodes.h"
#include "store/records_accounts.h"
#include "support/result_status.h"
#include "support/store_fixture.h"
#include "util/fields.h"

namespace kr::store {
namespace {

using FlowNodesTest = StoreTest;

TEST_F(FlowNodesTest, StoredFormsOfOutputsAndParams) {
  // Gives what the caller sets beside what a later read returns, since the two differ for missing
  // values.
  struct Case {
    const char* name;
    std::vector<std::string> outputs;
    std::string params;
    std::vector<std::string> wantOutputs;
    std::string wantParams;
  };
  // Missing outputs become one unnamed output, and params that are empty or null become "[]".
  // Other params text is kept as given, even if it is not JSON.
  const Case cases[] = {
      {"nothing given", {}, "", {""}, "[]"},
      {"params null", {"ok", "err"}, "null", {"ok", "err"}, "[]"},
      {"an unnamed output kept", {"", "b"}, R"([{"name":"x"}])", {"", "b"}, R"([{"name":"x"}])"},
      {"params text not validated", {"a"}, "not json", {"a"}, "not json"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowNode n;
    // Keys must be unique, so the cases are numbered; the first, "k0", is the row that the loop
    // below overwrites.
    n.Key = "k" + std::to_string(i++);
    n.Name = "N";
    n.Inputs = 2;
    n.Outputs = c.outputs;
    n.Params = c.params;
    ASSERT_TRUE(store::CreateFlowNode(*store_, n));
    auto got = store::GetFlowNode(*store_, n.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Outputs, c.wantOutputs);
    EXPECT_EQ(got->Params, c.wantParams);
    EXPECT_EQ(got->Inputs, 2);
  }
  // Stored values that are not a list of strings read as one unnamed output.
  for (const char* stored : {"[1,2]", "{}", "[]", "garbage", ""}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(Q().Exec("UPDATE flow_nodes SET outputs = ?, params = '' WHERE key = 'k0'", {stored}));
    auto got = store::GetFlowNodeByKey(*store_, "k0");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Outputs, std::vector<std::string>{""});
    EXPECT_EQ(got->Params, "[]");
  }
}

TEST_F(FlowNodesTest, CreateUpdateDeleteAndOrder) {
  FlowNode n;
  n.Key = "fetch";
  n.Name = "fetch url";
  n.Color = "#abc";
  n.Outputs = {"out"};
  n.Code = "return msg;";
  ASSERT_TRUE(store::CreateFlowNode(*store_, n));
  EXPECT_GT(n.CreatedAt, 0);
  EXPECT_EQ(n.CreatedAt, n.UpdatedAt);
  // "params" is null because n still holds the empty text: CreateFlowNode does not put the default
  // into the caller's record. A record read from the table has "[]" instead.
  EXPECT_EQ(ToJSON(n), R"({"id":)" + std::to_string(n.ID) +
                           R"(,"key":"fetch","name":"fetch url","description":"","color":"#abc","inputs":0,)"
                           R"("outputs":["out"],"params":null,"code":"return msg;","created_at":)" +
                           std::to_string(n.CreatedAt) + R"(,"updated_at":)" + std::to_string(n.UpdatedAt) + "}");

  FlowNode dup;
  dup.Key = "fetch";
  dup.Name = "again";
  auto clash = store::CreateFlowNode(*store_, dup);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(IsUniqueViolation(clash.error()));
  EXPECT_NE(clash.error().Message().find("UNIQUE"), std::string::npos);

  // Moves the stored time away from the one in n. An update that wrote n.CreatedAt would replace
  // the 7.
  ASSERT_TRUE(Q().Exec("UPDATE flow_nodes SET created_at = 7 WHERE id = ?", {n.ID}));
  n.Key = "changed";
  n.Name = "Fetch URL";
  n.Outputs = {"a", "b"};
  ASSERT_TRUE(store::UpdateFlowNode(*store_, n));
  auto got = store::GetFlowNode(*store_, n.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Key, "fetch") << "the key never changes";
  EXPECT_EQ(got->Name, "Fetch URL");
  EXPECT_EQ(got->CreatedAt, 7);
  EXPECT_EQ(got->Outputs, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(store::GetFlowNodeByKey(*store_, "changed"));

  // The expected order is apply, Fetch URL, Zip. It is neither the order of creation, which starts
  // with fetch, nor the byte order of the names, which would put the capitals first.
  FlowNode a;
  a.Key = "a";
  a.Name = "apply";
  ASSERT_TRUE(store::CreateFlowNode(*store_, a));
  FlowNode z;
  z.Key = "z";
  z.Name = "Zip";
  ASSERT_TRUE(store::CreateFlowNode(*store_, z));
  auto list = store::ListFlowNodes(*store_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Key, "a");
  EXPECT_EQ((*list)[1].Key, "fetch");
  EXPECT_EQ((*list)[2].Key, "z");

  FlowNode ghost;
  ghost.ID = 999;
  // The reads return a value and the writes do not, so status() reduces the reads to the same
  // type, which the list needs.
  for (auto r : {store::UpdateFlowNode(*store_, ghost), store::DeleteFlowNode(*store_, 999),
                 status(store::GetFlowNode(*store_, 999)),
                 status(store::GetFlowNodeByKey(*store_, "nope"))}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(SameError(r.error(), ErrNotFound));
  }
  ASSERT_TRUE(store::DeleteFlowNode(*store_, a.ID));
  EXPECT_EQ(store::ListFlowNodes(*store_)->size(), 2u);
}

class KVTest : public StoreTest {
 protected:
  // Fills `n` keys without going through the limit check.
  void fill(int64_t wf, int n) {
    // Binds n first and the workflow second, and writes key1 up to key n. The seed row is inserted
    // in any case, so n has to be at least 1.
    ASSERT_TRUE(Q().Exec(
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ?)"
        " INSERT INTO workflow_kv (workflow_id, key, value, updated_at) SELECT ?, 'key' || i, 'v', 1 FROM c",
        {n, wf}));
  }
  int64_t keys(int64_t wf) { return *Q().QueryInt("SELECT COUNT(*) FROM workflow_kv WHERE workflow_id = ?", {wf}); }
};

TEST_F(KVTest, KeyAndValueLimits) {
  // A null wantErr means that the value must be stored and read back at its full size.
  struct Case {
    const char* name;
    std::string key;
    size_t valueBytes;
    const char* wantErr;  // nullptr: stored
  };
  // Each limit is tried at its last allowed size and one byte above: 200 and 201 for keys, 65536
  // and 65537 for values. The last case makes the message quote an awkward key: the quote,
  // backslash, newline, control byte and invalid byte are escaped, while the valid two-byte
  // character stays as it is.
  const Case cases[] = {
      {"key of 200 bytes", std::string(200, 'k'), 1, nullptr},
      {"key of 201 bytes", std::string(201, 'k'), 1, "key is missing or longer than 200 characters"},
      {"empty key", "", 1, "key is missing or longer than 200 characters"},
      {"value of 64 KiB", "big", 65536, nullptr},
      {"value one byte over", "big2", 65537, "value for \"big2\" is larger than 64 KB"},
      {"quoted key", "a\"b\\c\n\x01\xff\xc3\xa4", 65537,
       "value for \"a\\\"b\\\\c\\n\\x01\\xff\xc3\xa4\" is larger than 64 KB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store::SetWorkflowKV(*store_, 1, c.key, std::string(c.valueBytes, 'v'));
    if (c.wantErr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.wantErr);
      EXPECT_FALSE(r.error().Coded());
      // A read of an absent key succeeds with the flag in second set to false, so it is the flag
      // that shows nothing was stored.
      EXPECT_FALSE(store::GetWorkflowKV(*store_, 1, c.key)->second) << "a refusal writes nothing";
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      auto got = store::GetWorkflowKV(*store_, 1, c.key);
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->second);
      EXPECT_EQ(got->first.size(), c.valueBytes);
    }
  }
}

TEST_F(KVTest, ThousandKeysPerWorkflow) {
  fill(1, 1000);
  auto full = store::SetWorkflowKV(*store_, 1, "new", "v");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "at most 1000 keys per workflow");
  // Overwriting adds no key, so it is allowed at 1000, where "new" was refused just before.
  ASSERT_TRUE(store::SetWorkflowKV(*store_, 1, "key500", "overwritten")) << "an existing key can always be overwritten";
  EXPECT_EQ(store::GetWorkflowKV(*store_, 1, "key500")->first, "overwritten");
  ASSERT_TRUE(store::SetWorkflowKV(*store_, 2, "new", "v")) << "the limit is per workflow";

  // Deleting one key makes room for exactly one: "new" now fits and brings the count back to 1000,
  // and "newer" is refused again.
  ASSERT_TRUE(store::DeleteWorkflowKV(*store_, 1, "key1"));
  ASSERT_TRUE(store::SetWorkflowKV(*store_, 1, "new", "v"));
  EXPECT_EQ(keys(1), 1000);
  EXPECT_FALSE(store::SetWorkflowKV(*store_, 1, "newer", "v"));
}

TEST_F(KVTest, LimitHoldsUnderConcurrentWriters) {
  // Leaves room for 10 keys while four threads try 10 different ones each. Of the 40 writes 10
  // must pass and 30 be refused. If counting and writing were separate steps, two threads could
  // both see 999 and both write.
  fill(1, 990);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = store::SetWorkflowKV(*store_, 1, "t" + std::to_string(t) + "-" + std::to_string(i), "v");
        (r ? ok : refused)++;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(refused.load(), 30);
  EXPECT_EQ(keys(1), 1000);
}

TEST_F(KVTest, FailedCountRefusesTheWrite) {
  // With the table gone the count cannot be read: no write may pass unchecked.
  ASSERT_TRUE(Q().Exec("DROP TABLE workflow_kv"));
  auto r = store::SetWorkflowKV(*store_, 1, "k", "v");
  ASSERT_FALSE(r);
  // The message names the table, which shows that the failed query's own error is passed on and
  // not the one about the key limit.
  EXPECT_NE(r.error().Message().find("workflow_kv"), std::string::npos) << r.error().Message();
}

TEST_F(KVTest, ReadListAndDelete) {
  // A missing key is no error: the answer is an empty value with false. That lets a caller tell it
  // from a stored value that is empty.
  auto missing = store::GetWorkflowKV(*store_, 1, "nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->first, "");
  EXPECT_FALSE(missing->second);

  ASSERT_TRUE(store::SetWorkflowKV(*store_, 1, "b", "2"));
  ASSERT_TRUE(store::SetWorkflowKV(*store_, 1, "B", "capital"));
  ASSERT_TRUE(store::SetWorkflowKV(*store_, 1, "a", "1"));
  ASSERT_TRUE(store::SetWorkflowKV(*store_, 2, "a", "other"));
  auto list = store::WorkflowKV(*store_, 1);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // Capital B is 0x42 and small a is 0x61, so B comes first; the two spellings of b are also
  // separate keys.
  EXPECT_EQ((*list)[0].Key, "B") << "byte order";
  EXPECT_EQ((*list)[1].Key, "a");
  EXPECT_EQ((*list)[2].Key, "b");
  EXPECT_GT((*list)[0].UpdatedAt, 0);
  EXPECT_EQ(ToJSON((*list)[1]), R"({"key":"a","value":"1","updated_at":)" + std::to_string((*list)[1].UpdatedAt) + "}");
  EXPECT_TRUE(store::WorkflowKV(*store_, 3)->empty());

  // Deleting a key that does not exist succeeds and changes nothing, so two of the three keys are
  // left after the next delete.
  ASSERT_TRUE(store::DeleteWorkflowKV(*store_, 1, "missing"));
  ASSERT_TRUE(store::DeleteWorkflowKV(*store_, 1, "a"));
  EXPECT_EQ(keys(1), 2);
  // This one call removes both remaining keys, clearing the workflow as a whole. Workflow 2 keeps
  // its own "a".
  ASSERT_TRUE(store::DeleteWorkflowKV(*store_, 1, ""));
  EXPECT_EQ(keys(1), 0);
  EXPECT_EQ(store::GetWorkflowKV(*store_, 2, "a")->first, "other");
}

}  // namespace
}  // namespace kr::store
