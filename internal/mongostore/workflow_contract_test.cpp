/*
 * Holds the in-memory workflow store and the database one to the same behaviour for workflows and
 * their executions, then checks how the database store reports failures and shares out searches.
 * The parameterised tests work through wf::Store, some of them with a workflow service on top, so
 * a difference between the stores shows up as a failure of one backend. Records are built by two
 * small helpers around one fixed time, and ordering and durations are worked out from offsets to
 * it. The last tests put a fault proxy between the repository and the database to cut or delay
 * chosen commands.
 */
#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/workflows.hpp"
#include "internal/workflow/memory_repo.hpp"
#include "internal/workflow/service.hpp"
#include "internal/workflow/test_fakes.hpp"
#include "pkg/json/json.hpp"
#include "pkg/log/log.hpp"
#include "testing/mongo_fault_proxy.hpp"

#include <future>

#include "pkg/limits/limits.hpp"

namespace kuvo::mongostore {
namespace {

namespace wf = workflow;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A fixed base time in milliseconds; the tests write other times as offsets from it, so expected
// orders and durations can be read off directly.
const timefmt::Time t0 = At(1700000000000);

// Builds a workflow without nodes or edges. Its creation lies an hour before t0, so it differs
// from the default update time and a mix-up of the two would show.
wf::Workflow flow(std::string id, std::string user, std::string name, timefmt::Time updated = t0,
                  std::string description = "") {
  wf::Workflow w;
  w.ID = std::move(id);
  w.UserID = std::move(user);
  w.Name = std::move(name);
  w.Description = std::move(description);
  w.CreatedAt = t0 - 1h;
  w.UpdatedAt = updated;
  return w;
}

// Builds an execution that has started and not finished: the end time, the latency and the steps
// keep their defaults until a test sets them.
wf::Execution run(std::string id, std::string user, std::string workflow_id,
                  std::string_view status, timefmt::Time started = t0) {
  wf::Execution e;
  e.ID = std::move(id);
  e.UserID = std::move(user);
  e.WorkflowID = std::move(workflow_id);
  e.WorkflowName = "Rapor";
  e.Status = std::string(status);
  e.StartedAt = started;
  return e;
}

// db_ is set for the database backend alone, so the shared tests must stay with store_.
class WorkflowStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      store_ = wf::NewMemoryRepo();
    } else {
      db_ = FreshDB();
      store_ = NewWorkflowRepo(*db_);
    }
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<wf::Store> store_;
};

TEST_P(WorkflowStoreContract, WorkflowComesBackAsStored) {
  wf::Workflow w = flow("wf_1", "u1", "Haftalık rapor", t0, "Her pazartesi");
  // The nodes cover a missing configuration, nested lists and objects with null and false inside,
  // and positions with a fraction and a negative value.
  w.Nodes = {
      {"in", "input", "", nullptr, {0, 0}},
      {"ask", "llm", "Özetle",
       {{"prompt", "{{input}} özetle"}, {"temperature", 0.25}, {"n", 3},
        {"nested", {{"list", {1, "iki", true, nullptr}}, {"on", false}}}},
       {120.5, -40.25}},
      {"out", "output", "", {{"template", "{{prev}}"}}, {300, 0}},
  };
  w.Edges = {{"e1-in-ask", "in", "ask", ""}, {"e2-ask-out", "ask", "out", "true"}};
  ASSERT_FALSE(store_->Create(ctx_, w));
  auto got = store_->Get(ctx_, "u1", "wf_1");
  ASSERT_TRUE(got) << got.error().Message();
  // The records are compared in their JSON form, so a field that form leaves out would not be
  // noticed here.
  EXPECT_EQ(Json(*got), Json(w));

  // Without nodes and edges the lists come back as empty arrays, not as null, while an empty
  // description is left out of the JSON altogether.
  wf::Workflow bare = flow("wf_2", "u1", "Boş");
  ASSERT_FALSE(store_->Create(ctx_, bare));
  Json empty = *store_->Get(ctx_, "u1", "wf_2");
  EXPECT_EQ(empty["nodes"], Json::array());
  EXPECT_EQ(empty["edges"], Json::array());
  EXPECT_FALSE(empty.contains("description"));

  // A create with an empty id has to return an error.
  EXPECT_TRUE(store_->Create(ctx_, flow("", "u1", "kimliksiz")));
}

// The integers of a node's configuration come back as the same numbers, the ones beyond the
// signed 64-bit range included, through a create and through a replacement.
TEST_P(WorkflowStoreContract, IntegersOfEveryRangeComeBackAsTheSameNumbers) {
  // 9223372036854775807 is the largest signed 64-bit integer and 18446744073709551615 the largest
  // unsigned one. The value 10000000000000000000 lies between them, so a store that knows signed
  // integers alone cannot keep it as a number of the same kind.
  auto config = json::Parse(R"({"input": {"big": 10000000000000000000, "max": 18446744073709551615,
      "min": -9223372036854775808, "top": 9223372036854775807,
      "list": [18446744073709551615, {"n": 10000000000000000000}]}})");
  ASSERT_TRUE(config);
  wf::Workflow w = flow("wf_1", "u1", "Sayılar");
  w.Nodes = {{"in", "input", "", *config, {0, 0}}, {"out", "output", "", nullptr, {1, 0}}};
  ASSERT_FALSE(store_->Create(ctx_, w));
  auto got = store_->Get(ctx_, "u1", "wf_1");
  ASSERT_TRUE(got) << got.error().Message();
  // Compared as text: equality of numbers of two kinds goes through a double.
  EXPECT_EQ(json::Encode(Json(*got)), json::Encode(Json(w)));

  // The replacement gives a node that had no configuration one holding the largest unsigned value,
  // so the update has to keep such numbers just as the create does.
  w.Nodes[1].Config = {{"template", "{{input}}"}, {"n", (*config)["input"]["max"]}};
  w.UpdatedAt = t0 + 1s;
  ASSERT_FALSE(store_->Update(ctx_, w));
  got = store_->Get(ctx_, "u1", "wf_1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(json::Encode(Json(*got)), json::Encode(Json(w)));
  EXPECT_EQ(json::Encode(got->Nodes[1].Config["n"]), "18446744073709551615");

  // Past both ranges the parser's nearest double is what there is to keep, and it is kept.
  w.Nodes[1].Config["past"] = *json::Parse("[-9223372036854775809, 18446744073709551616]");
  w.UpdatedAt = t0 + 2s;
  ASSERT_FALSE(store_->Update(ctx_, w));
  got = store_->Get(ctx_, "u1", "wf_1");
  ASSERT_TRUE(got) << got.error().Message();
  // The inputs lie one below the smallest signed and one above the largest unsigned value. Their
  // nearest doubles are printed with just the digits needed to tell them apart and zeros after
  // those, hence the 6000 and 2000 at the ends.
  EXPECT_EQ(json::Encode(got->Nodes[1].Config["past"]),
            "[-9223372036854776000,18446744073709552000]");
}

// A run of a saved workflow hands its tool node's input to the tool with the integers it was
// saved with, those a double cannot hold included, on every store alike.
TEST_P(WorkflowStoreContract, ARunHandsAToolTheIntegersItsNodeWasSavedWith) {
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold: passing through one
  // would make it 9007199254740992. In the same way 123456789012345678 would become
  // 123456789012345680.
  auto body = json::Parse(R"({"name": "Sayılar", "nodes": [
      {"id": "in", "type": "input"},
      {"id": "t", "type": "tool", "config": {"name": "kaydet", "input": {
          "id": 9007199254740993, "ref": 123456789012345678, "max": 18446744073709551615}}},
      {"id": "out", "type": "output"}],
    "edges": [{"id": "e1", "from": "in", "to": "t"}, {"id": "e2", "from": "t", "to": "out"}]})");
  ASSERT_TRUE(body);
  auto w = wf::DecodeWorkflow(*body);
  ASSERT_TRUE(w) << w.error().Message();
  auto tools = std::make_shared<wf::testfakes::fakeTools>();
  tools->scripted["kaydet"] = nlohmann::json{{"ok", true}};
  // Carries the finished execution from the service's callback to this test. It is declared before
  // the service and captured by reference, so it outlives it.
  std::promise<wf::Execution> finished;
  auto svc = wf::NewService(store_,
                            wf::Options{.Logger = log::NewCaptureLogger().logger,
                                        .OnFinish = [&](const wf::Execution& e) {
                                          // A promise takes one value, so a second finish of the
                                          // same run would throw here.
                                          finished.set_value(e);
                                        }},
                            wf::Deps{.Tools = tools});
  auto saved = svc->Create(ctx_, "u1", *w);
  ASSERT_TRUE(saved) << saved.error().Message();
  auto started = svc->Start(ctx_, "u1", saved->ID, "", "");
  ASSERT_TRUE(started) << started.error().Message();
  auto done = finished.get_future();
  // The wait is bounded, so a run that never finishes fails the test and does not block it for
  // good.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get().Status, wf::kSucceeded);
  svc->Close(ctx_);
  ASSERT_EQ(tools->calls.size(), 1u);
  // The expected text has its keys in sorted order, although the node was saved with id, ref and
  // max in that order.
  EXPECT_EQ(json::Encode(tools->calls[0].second),
            R"({"id":9007199254740993,"max":18446744073709551615,"ref":123456789012345678})");
}

// A key no store keeps as it is is refused at save with the field named, on every store alike;
// nothing is stored and the stored version stays.
TEST_P(WorkflowStoreContract, AKeyNoStoreKeepsIsRefusedAtSaveWithTheFieldNamed) {
  wf::Service svc(store_, {.Logger = log::NewCaptureLogger().logger}, {});
  // Id and user are left empty: the user is given to the service with the call, and the id is read
  // from the saved workflow it returns.
  wf::Workflow w = flow("", "", "Anahtar");
  w.Nodes = {{"in", "input", "", nullptr, {0, 0}},
             {"fmt", "transform", "", {{"template", "{{input}}"}}, {1, 0}},
             {"out", "output", "", nullptr, {2, 0}}};
  w.Edges = {{"", "in", "fmt", ""}, {"", "fmt", "out", ""}};
  auto saved = svc.Create(ctx_, "u1", w);
  ASSERT_TRUE(saved) << saved.error().Message();
  // Taken before the refused saves, to prove at the end that the stored version did not change.
  const Json before = Json(*store_->Get(ctx_, "u1", saved->ID));

  struct Case {
    const char* name;
    nlohmann::json config;
    std::string field, key;
  };
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just "a".
  const std::string nul_key("a\0b", 3);
  // The field names the object that holds the bad key, not the key itself. In the second case the
  // list's element 0 is the number 1 and element 1 is the object whose "ok" holds the empty key,
  // hence list[1].ok. The key follows in the message, quoted and with its NUL written as \x00.
  const Case cases[] = {
      {"NUL key",
       {{"template", "x"}, {"input", {{nul_key, 1}, {"n", 2}}}},
       "nodes[1].config.input",
       "\"a\\x00b\""},
      {"empty key deep in a list",
       {{"template", "x"}, {"list", {1, {{"ok", {{"", 1}}}}}}},
       "nodes[1].config.list[1].ok",
       "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wf::Workflow bad = w;
    bad.Nodes[1].Config = c.config;
    const std::vector<errors::FieldError> want = {
        {c.field, "anahtar boş olamaz ve NUL karakteri içeremez: " + c.key}};
    // Both ways of saving have to refuse the same configuration with the same field error.
    for (bool update : {false, true}) {
      auto r = update ? svc.Update(ctx_, "u1", saved->ID, bad) : svc.Create(ctx_, "u1", bad);
      ASSERT_FALSE(r) << (update ? "update" : "create");
      const auto* v = errors::As<wf::ValidationError>(r.error());
      ASSERT_NE(v, nullptr) << r.error().Message();
      EXPECT_EQ(v->Errors, want);
      EXPECT_FALSE(v->NotRunnable);
    }
  }
  // One id in the listing shows that none of the refused creates left a workflow behind.
  EXPECT_EQ(IDs(store_->List(ctx_, "u1", {}, 0, 0)), std::vector<std::string>{saved->ID});
  EXPECT_EQ(Json(*store_->Get(ctx_, "u1", saved->ID)), before);
  svc.Close(ctx_);
}

// A record of another user gives the same error as one that does not exist, so the answer does not
// tell that the id is in use.
TEST_P(WorkflowStoreContract, AnotherUsersRecordsLookMissing) {
  ASSERT_FALSE(store_->Create(ctx_, flow("wf_1", "u1", "Rapor")));
  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_1", "u1", "wf_1", wf::kRunning)));

  EXPECT_TRUE(errors::Is(store_->Get(ctx_, "u2", "wf_1").error(), wf::ErrNotFound));
  // For an update the user comes from the record itself, so a record naming another user must not
  // match the stored one, let alone take it over.
  EXPECT_TRUE(errors::Is(store_->Update(ctx_, flow("wf_1", "u2", "Ele geçirildi")), wf::ErrNotFound));
  EXPECT_TRUE(errors::Is(store_->Delete(ctx_, "u2", "wf_1"), wf::ErrNotFound));
  EXPECT_TRUE(errors::Is(store_->GetExecution(ctx_, "u2", "exec_1").error(), wf::ErrNotFound));
  EXPECT_TRUE(errors::Is(store_->UpdateExecution(ctx_, run("exec_1", "u2", "wf_1", wf::kFailed)),
                         wf::ErrNotFound));
  // The owner's records are read again to show that the refused calls changed nothing.
  EXPECT_EQ(store_->Get(ctx_, "u1", "wf_1")->Name, "Rapor");
  EXPECT_EQ(store_->GetExecution(ctx_, "u1", "exec_1")->Status, wf::kRunning);

  // Updates never insert.
  EXPECT_TRUE(errors::Is(store_->Update(ctx_, flow("wf_9", "u1", "Yok")), wf::ErrNotFound));
  EXPECT_TRUE(errors::Is(store_->UpdateExecution(ctx_, run("exec_9", "u1", "wf_1", wf::kFailed)),
                         wf::ErrNotFound));
  EXPECT_TRUE(errors::Is(store_->Get(ctx_, "u1", "wf_9").error(), wf::ErrNotFound));
  EXPECT_TRUE(errors::Is(store_->GetExecution(ctx_, "u1", "exec_9").error(), wf::ErrNotFound));

  // The same calls made by the owner succeed, so the refusals above were due to the user and not
  // to the id.
  wf::Workflow renamed = flow("wf_1", "u1", "Yeni ad", t0 + 1s);
  ASSERT_FALSE(store_->Update(ctx_, renamed));
  EXPECT_EQ(Json(*store_->Get(ctx_, "u1", "wf_1")), Json(renamed));
  ASSERT_FALSE(store_->Delete(ctx_, "u1", "wf_1"));
  EXPECT_TRUE(errors::Is(store_->Get(ctx_, "u1", "wf_1").error(), wf::ErrNotFound));
  EXPECT_TRUE(errors::Is(store_->Delete(ctx_, "u1", "wf_1"), wf::ErrNotFound));
  // Deleting a workflow does not take its executions along; removing those is a call of its own.
  EXPECT_TRUE(store_->GetExecution(ctx_, "u1", "exec_1")) << "executions stay with the workflow gone";
}

// A create under a taken id, the same user's or another's, is refused with an error of its own
// and leaves the stored workflow as it was.
TEST_P(WorkflowStoreContract, ACreateUnderATakenIdIsRefusedAsSuch) {
  ASSERT_FALSE(store_->Create(ctx_, flow("wf_1", "u1", "Rapor")));
  // Ids are shared by all users: u2 cannot create wf_1 either, although reading it tells u2 that
  // it does not exist.
  for (const std::string user : {"u1", "u2"}) {
    SCOPED_TRACE(user);
    const Error err = store_->Create(ctx_, flow("wf_1", user, "Başka"));
    EXPECT_TRUE(errors::Is(err, wf::ErrDuplicateID)) << err.Message();
  }
  EXPECT_EQ(store_->Get(ctx_, "u1", "wf_1")->Name, "Rapor");
  EXPECT_TRUE(errors::Is(store_->Get(ctx_, "u2", "wf_1").error(), wf::ErrNotFound));
}

TEST_P(WorkflowStoreContract, ListMatchesTheQueryAsLiteralTextSortsAndPages) {
  // wf_a and wf_b have the same update time and are stored in the order b, a, so a listing that
  // kept the order of insertion among equals would fail. The expected order is newest update
  // first, then id ascending. wf_d belongs to another user and must not appear.
  ASSERT_FALSE(store_->Create(ctx_, flow("wf_b", "u1", "Haftalık rapor", t0)));
  ASSERT_FALSE(store_->Create(ctx_, flow("wf_a", "u1", "Günlük RAPOR", t0)));
  ASSERT_FALSE(store_->Create(ctx_, flow("wf_c", "u1", "Yeni", t0 + 1s, "aylık rapor da")));
  ASSERT_FALSE(store_->Create(ctx_, flow("wf_p", "u1", "Rapor (a)", t0 - 1s)));
  ASSERT_FALSE(store_->Create(ctx_, flow("wf_q", "u1", "Rapor a", t0 - 2s)));
  ASSERT_FALSE(store_->Create(ctx_, flow("wf_x", "u1", "axb", t0 - 3s)));
  ASSERT_FALSE(store_->Create(ctx_, flow("wf_d", "u2", "rapor", t0)));

  struct Case {
    std::string query;
    int limit, offset;
    std::vector<std::string> want;
  };
  // Worked rows: " RAPOR " is trimmed and matched in any case, and finds wf_c through its
  // description. "(a)" matches "Rapor (a)" but not "Rapor a", and "a.b" does not match "axb". With
  // six workflows, limit 2 at offset 2 gives the third and fourth, offset -3 counts as 0, and
  // offset 6 gives an empty page. A limit of 0 means no limit.
  const Case cases[] = {
      {"", 0, 0, {"wf_c", "wf_a", "wf_b", "wf_p", "wf_q", "wf_x"}},
      {" RAPOR ", 0, 0, {"wf_c", "wf_a", "wf_b", "wf_p", "wf_q"}},
      {"(a)", 0, 0, {"wf_p"}},
      {"a.b", 0, 0, {}},
      {"r.*", 0, 0, {}},
      {"", 2, 0, {"wf_c", "wf_a"}},
      {"", 2, 2, {"wf_b", "wf_p"}},
      {"", 1, -3, {"wf_c"}},
      {"", 0, 4, {"wf_q", "wf_x"}},
      {"", 5, 6, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IDs(store_->List(ctx_, "u1", {c.query}, c.limit, c.offset)), c.want)
        << "'" << c.query << "' " << c.limit << "/" << c.offset;
    // The ids alone are the same page.
    auto ids = store_->ListIDs(ctx_, "u1", {c.query}, c.limit, c.offset);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, c.want) << "'" << c.query << "' " << c.limit << "/" << c.offset;
  }
  // A user without workflows gets an empty list and no error.
  EXPECT_EQ(IDs(store_->List(ctx_, "u3", {}, 0, 0)), std::vector<std::string>{});
  EXPECT_EQ(store_->ListIDs(ctx_, "u3", {"rapor"}, 0, 0).value(), std::vector<std::string>{});
}

TEST_P(WorkflowStoreContract, ExecutionComesBackAsStored) {
  wf::Execution e = run("exec_1", "u1", "wf_1", wf::kSucceeded);
  e.ConversationID = "conv_1";
  e.Input = "girdi";
  e.Output = "çıktı";
  e.ToolCalls = 2;
  e.PromptTokens = 120;
  e.CompletionTokens = 45;
  e.FinishedAt = t0 + 1500ms;
  e.LatencyMs = 1500;
  // The three steps differ in what they leave out: the first has no texts, the second uses label,
  // iteration, branch, input and output, and the third failed without an end time, which has to
  // come back as still unset.
  e.Steps = {
      {.Index = 1, .NodeID = "in", .NodeType = "input", .Status = "ok", .StartedAt = t0,
       .FinishedAt = t0, .DurationMs = 0},
      {.Index = 2, .NodeID = "c", .NodeType = "condition", .Label = "Koşul", .Iteration = 3,
       .Status = "ok", .Branch = "true", .Input = "x", .Output = "y", .StartedAt = t0 + 1ms,
       .FinishedAt = t0 + 2ms, .DurationMs = 1},
      {.Index = 3, .NodeID = "t", .NodeType = "tool", .Status = "error", .Error = "olmadı",
       .StartedAt = t0 + 3ms},
  };
  ASSERT_FALSE(store_->CreateExecution(ctx_, e));
  auto got = store_->GetExecution(ctx_, "u1", "exec_1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Json(*got), Json(e));

  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_2", "u1", "wf_1", wf::kRunning)));
  // An execution that has no steps yet shows them as an empty array, not as null.
  EXPECT_EQ(Json(*store_->GetExecution(ctx_, "u1", "exec_2"))["steps"], Json::array());

  e.Status = std::string(wf::kFailed);
  // The update carries one step fewer, so a store that merged the steps and did not replace them
  // would keep the third.
  e.Steps.pop_back();
  ASSERT_FALSE(store_->UpdateExecution(ctx_, e));
  EXPECT_EQ(Json(*store_->GetExecution(ctx_, "u1", "exec_1")), Json(e));
  // Read in place, it is the record read whole; another user's or a missing one is not found.
  Json read;
  // ReadExecution hands the record to a callback and returns just an error, so the callback keeps
  // a JSON copy to compare afterwards.
  auto note = [&](const wf::Execution& got) { read = Json(got); };
  EXPECT_FALSE(store_->ReadExecution(ctx_, "u1", "exec_1", note));
  EXPECT_EQ(read, Json(e));
  EXPECT_TRUE(errors::Is(store_->ReadExecution(ctx_, "u2", "exec_1", note), wf::ErrNotFound));
  EXPECT_TRUE(errors::Is(store_->ReadExecution(ctx_, "u1", "exec_9", note), wf::ErrNotFound));
  // As with workflows, an execution without an id is refused.
  EXPECT_TRUE(store_->CreateExecution(ctx_, run("", "u1", "wf_1", wf::kRunning)));
}

TEST_P(WorkflowStoreContract, ExecutionListsFilterSortAndPage) {
  // exec_b and exec_a start at the same time and are stored in that order, so the listing has to
  // break the tie by id. exec_z shares its workflow id with two of u1's executions but belongs to
  // u2, and must stay out of u1's lists.
  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_b", "u1", "wf_1", wf::kRunning, t0)));
  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_a", "u1", "wf_2", wf::kSucceeded, t0)));
  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_c", "u1", "wf_1", wf::kFailed, t0 + 1s)));
  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_d", "u1", "wf_2", wf::kRunning, t0 - 1s)));
  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_z", "u2", "wf_1", wf::kRunning, t0)));
  struct Case {
    wf::ExecutionFilter filter;
    int limit, offset;
    std::vector<std::string> want;
  };
  // Newest start first gives c, a, b, d. Limit 2 at offset 1 therefore skips c and gives a and b,
  // offset -1 counts as 0, and offset 4 is past the end. When workflow and status are both set,
  // both have to match, which leaves exec_d alone.
  const Case cases[] = {
      {{}, 0, 0, {"exec_c", "exec_a", "exec_b", "exec_d"}},
      {{.Status = "running"}, 0, 0, {"exec_b", "exec_d"}},
      {{.WorkflowID = "wf_1"}, 0, 0, {"exec_c", "exec_b"}},
      {{.WorkflowID = "wf_2", .Status = "running"}, 0, 0, {"exec_d"}},
      {{}, 2, 1, {"exec_a", "exec_b"}},
      {{}, 0, -1, {"exec_c", "exec_a", "exec_b", "exec_d"}},
      {{}, 3, 4, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IDs(store_->ListExecutions(ctx_, "u1", c.filter, c.limit, c.offset)), c.want)
        << c.filter.WorkflowID << "/" << c.filter.Status << " " << c.limit << "/" << c.offset;
    // Handed over one at a time, the page is the same.
    std::vector<std::string> each;
    EXPECT_FALSE(store_->ListExecutionsEach(ctx_, "u1", c.filter, c.limit, c.offset,
                                            [&](const wf::Execution& e) { each.push_back(e.ID); }));
    EXPECT_EQ(each, c.want) << c.filter.WorkflowID << "/" << c.filter.Status << " " << c.limit
                            << "/" << c.offset;
    // So are its ids alone.
    auto ids = store_->ListExecutionIDs(ctx_, "u1", c.filter, c.limit, c.offset);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, c.want) << c.filter.WorkflowID << "/" << c.filter.Status << " " << c.limit
                            << "/" << c.offset;
  }
}

TEST_P(WorkflowStoreContract, DeletingAWorkflowsExecutionsCountsThem) {
  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_1", "u1", "wf_1", wf::kSucceeded)));
  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_2", "u1", "wf_1", wf::kFailed)));
  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_3", "u1", "wf_2", wf::kFailed)));
  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_4", "u2", "wf_1", wf::kFailed)));
  // The count covers exec_1 and exec_2. Asking again, or for a workflow without executions, gives
  // 0 and no error, and exec_4 stays because it is another user's although its workflow id is the
  // same.
  EXPECT_EQ(store_->DeleteExecutionsByWorkflow(ctx_, "u1", "wf_1").value(), 2);
  EXPECT_EQ(store_->DeleteExecutionsByWorkflow(ctx_, "u1", "wf_1").value(), 0);
  EXPECT_EQ(store_->DeleteExecutionsByWorkflow(ctx_, "u1", "wf_none").value(), 0);
  EXPECT_EQ(IDs(store_->ListExecutions(ctx_, "u1", {}, 0, 0)), std::vector<std::string>{"exec_3"});
  EXPECT_TRUE(store_->GetExecution(ctx_, "u2", "exec_4"));
}

// One execution goes, the owner's only; one already gone, or another user's, is no error.
TEST_P(WorkflowStoreContract, DeletingOneExecutionTakesThatOne) {
  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_1", "u1", "wf_1", wf::kRunning)));
  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_2", "u1", "wf_1", wf::kSucceeded)));
  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_3", "u2", "wf_1", wf::kSucceeded)));
  // An execution still marked as running can be deleted as well, and deleting it again is answered
  // in the same way.
  EXPECT_FALSE(store_->DeleteExecution(ctx_, "u1", "exec_1"));
  EXPECT_FALSE(store_->DeleteExecution(ctx_, "u1", "exec_1"));
  // No error does not mean that something was deleted: exec_3 belongs to u2, and the last check
  // finds it still there.
  EXPECT_FALSE(store_->DeleteExecution(ctx_, "u1", "exec_3"));
  EXPECT_EQ(IDs(store_->ListExecutions(ctx_, "u1", {}, 0, 0)), std::vector<std::string>{"exec_2"});
  EXPECT_TRUE(store_->GetExecution(ctx_, "u2", "exec_3"));
}

// An execution stored again under its id is refused as taken, by any user, and the first stays.
TEST_P(WorkflowStoreContract, AnExecutionIdIsTakenOnce) {
  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_1", "u1", "wf_1", wf::kRunning)));
  for (const std::string user : {"u1", "u2"}) {
    // The second record has another status than the first, so reading "running" afterwards shows
    // that nothing was overwritten.
    Error again = store_->CreateExecution(ctx_, run("exec_1", user, "wf_1", wf::kFailed));
    EXPECT_TRUE(errors::Is(again, wf::ErrDuplicateID)) << user << ": " << again.Message();
  }
  EXPECT_EQ(store_->GetExecution(ctx_, "u1", "exec_1")->Status, wf::kRunning);
}

TEST_P(WorkflowStoreContract, FailRunningClosesTheRunsOfEveryUser) {
  // One finished and one running step, so the test can tell that closing the execution also closes
  // the open step and leaves the finished one alone.
  wf::Execution a = run("exec_a", "u1", "wf_1", wf::kRunning, t0);
  a.Steps = {{.Index = 1, .NodeID = "in", .NodeType = "input", .Status = "ok", .StartedAt = t0,
              .FinishedAt = t0 + 5ms, .DurationMs = 5},
             {.Index = 2, .NodeID = "ask", .NodeType = "llm", .Status = "running",
              .StartedAt = t0 + 5ms, .DurationMs = 0}};
  ASSERT_FALSE(store_->CreateExecution(ctx_, a));
  ASSERT_FALSE(store_->CreateExecution(ctx_, run("exec_b", "u2", "wf_2", wf::kRunning, t0 + 1s)));
  // Already finished, so the pass must neither count nor change it.
  wf::Execution done = run("exec_done", "u1", "wf_1", wf::kSucceeded, t0);
  done.FinishedAt = t0 + 2s;
  done.LatencyMs = 2000;
  ASSERT_FALSE(store_->CreateExecution(ctx_, done));

  const std::string reason = "sunucu yeniden başlatıldı; yürütme yarım kaldı";
  // The odd milliseconds show that latencies are not rounded: exec_a started at t0 and gets 10999,
  // exec_b started a second later and gets 9999.
  const timefmt::Time now = t0 + 10s + 999ms;
  EXPECT_EQ(store_->FailRunning(ctx_, reason, now).value(), 2);

  // The expectation starts from the stored record, so whatever is not changed here must stay as it
  // was. That includes the duration of the closed step, which remains 0 although the step gets an
  // end time.
  wf::Execution want = a;
  want.Status = std::string(wf::kFailed);
  want.Error = reason;
  want.FinishedAt = now;
  want.LatencyMs = 10999;
  want.Steps[1].Status = std::string(wf::kStepError);
  want.Steps[1].Error = reason;
  want.Steps[1].FinishedAt = now;
  EXPECT_EQ(Json(*store_->GetExecution(ctx_, "u1", "exec_a")), Json(want));
  auto b = store_->GetExecution(ctx_, "u2", "exec_b");
  EXPECT_EQ(b->Status, wf::kFailed);
  EXPECT_EQ(b->LatencyMs, 9999);
  EXPECT_EQ(Json(*store_->GetExecution(ctx_, "u1", "exec_done")), Json(done));

  // No execution is running any more, so a second pass closes none and the end times of the first
  // pass stand.
  EXPECT_EQ(store_->FailRunning(ctx_, reason, now + 1s).value(), 0);
}

// Runs each of the tests above once per backend; BackendName supplies the name of the run.
INSTANTIATE_TEST_SUITE_P(Stores, WorkflowStoreContract,
                         ::testing::Values(Backend::Memory, Backend::Mongo), BackendName);

TEST(WorkflowRepo, DatabaseFailuresAreWrapped) {
  auto db = FreshDB();
  // The repository is built while the database is open and used after it is closed, so the calls
  // below fail in the database layer and not during construction.
  WorkflowRepo repo(*db);
  (void)db->Close(Context::Background());
  const Context ctx = Context::Background();
  struct Case {
    Error err;
    std::string prefix;
  };
  // The calls are made while the array is being filled. Reads of one record, listings and writes
  // have texts of their own, and the three ways of listing executions share one.
  const Case cases[] = {
      {repo.Create(ctx, flow("wf_1", "u1", "x")), "mongostore: akış eklenemedi: "},
      {repo.Get(ctx, "u1", "wf_1").error(), "mongostore: akış okunamadı: "},
      {repo.Update(ctx, flow("wf_1", "u1", "x")), "mongostore: akış güncellenemedi: "},
      {repo.Delete(ctx, "u1", "wf_1"), "mongostore: akış silinemedi: "},
      {repo.List(ctx, "u1", {}, 0, 0).error(), "mongostore: akışlar listelenemedi: "},
      {repo.ListIDs(ctx, "u1", {"rapor"}, 0, 0).error(), "mongostore: akışlar listelenemedi: "},
      {repo.CreateExecution(ctx, run("exec_1", "u1", "wf_1", "running")),
       "mongostore: yürütme eklenemedi: "},
      {repo.GetExecution(ctx, "u1", "exec_1").error(), "mongostore: yürütme okunamadı: "},
      {repo.UpdateExecution(ctx, run("exec_1", "u1", "wf_1", "failed")),
       "mongostore: yürütme güncellenemedi: "},
      {repo.ListExecutions(ctx, "u1", {}, 0, 0).error(), "mongostore: yürütmeler listelenemedi: "},
      {repo.ListExecutionsEach(ctx, "u1", {}, 0, 0, [](const wf::Execution&) {}),
       "mongostore: yürütmeler listelenemedi: "},
      {repo.ListExecutionIDs(ctx, "u1", {}, 0, 0).error(),
       "mongostore: yürütmeler listelenemedi: "},
      {repo.DeleteExecution(ctx, "u1", "exec_1"), "mongostore: yürütme silinemedi: "},
      {repo.DeleteExecutionsByWorkflow(ctx, "u1", "wf_1").error(),
       "mongostore: yürütmeler silinemedi: "},
      {repo.FailRunning(ctx, "r", t0).error(), "mongostore: yarım kalan yürütmeler bulunamadı: "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.err.Message().starts_with(c.prefix)) << c.err.Message();
    // The wrapped error must still be recognisable by its cause, so that callers can test for it
    // without reading the text.
    EXPECT_TRUE(errors::Is(c.err, storage::ErrClosed)) << c.err.Message();
  }
  // With an empty id the message is about the id even though the database is closed, so the check
  // comes before any database call.
  EXPECT_EQ(repo.Create(ctx, flow("", "u1", "x")).Message(), "mongostore: akış kimliği gerekli");
  EXPECT_EQ(repo.UpdateExecution(ctx, run("", "u1", "wf_1", "failed")).Message(),
            "mongostore: yürütme kimliği gerekli");
}

// A replacement that fails stops the pass and says how many runs were closed before it.
TEST(WorkflowRepo, FailRunningThatStopsPartWaySaysHowManyItClosed) {
  // The repository connects through the proxy, which lets the test break one kind of command while
  // the others still pass.
  testing::MongoFaultProxy proxy;
  auto db = storage::Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(), 5s, 5s);
  ASSERT_TRUE(db) << db.error().Message();
  WorkflowRepo repo(**db);
  const Context ctx = Context::Background();
  ASSERT_FALSE(repo.CreateExecution(ctx, run("exec_1", "u1", "wf_1", wf::kRunning)));
  // Set after the execution is stored, so that the replacement made by FailRunning is the command
  // that gets cut. The connection may come back afterwards, which the last call of this test
  // depends on.
  proxy.CutAt("update", /*stay_down=*/false);
  auto r = repo.FailRunning(ctx, "r", t0 + 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("mongostore: yarım kalan yürütme kapatılamadı (exec_1): "))
      << r.error().Message();
  // The number of executions closed before the failure travels inside the error. Here the first
  // and sole one failed, so it is 0.
  const auto* closed = errors::As<wf::ClosedCount>(r.error());
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->Count, 0);
  EXPECT_EQ(repo.FailRunning(ctx, "r", t0 + 1s).value(), 1) << "the run stayed open and closes now";
}

// A search reads every workflow of its account: one account's searches beyond its share wait for
// a turn of their own and give up for it alone, while its plain listings and another account's
// search go to the database.
TEST(WorkflowRepo, SearchesBeyondTheAccountsShareGiveUpForItAlone) {
  testing::MongoFaultProxy proxy;
  auto db = storage::Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(), 4s, 4s);
  ASSERT_TRUE(db) << db.error().Message();
  WorkflowRepo repo(**db);
  const Context ctx = Context::Background();
  ASSERT_FALSE(repo.Create(ctx, flow("wf_a", "a", "rapor")));
  ASSERT_FALSE(repo.Create(ctx, flow("wf_b", "b", "rapor")));
  // Reduces a listing to its outcome. The lambda holds repo and ctx by reference; the futures are
  // declared after both, and those of std::async wait for their thread when destroyed, so no
  // thread outlives what it uses.
  auto list = [&](const std::string& user, const std::string& query) {
    wf::ListFilter f;
    f.Query = query;
    auto r = repo.List(ctx, user, f, 20, 0);
    return r ? Error() : r.error();
  };

  // Slower than the wait for a turn (1 s of the 4), quicker than the socket wait (2 s).
  proxy.Delay("find", 1500ms, "workflows");
  const int share = limits::kAccountTextSearches;
  std::vector<std::future<Error>> searches;
  std::vector<std::future<Error>> listings;
  // The loop runs share + 1 times, one search more than the account may have at once, and starts
  // as many plain listings of the same account beside them. An empty query makes a listing plain.
  for (int i = 0; i <= share; ++i) {
    searches.push_back(std::async(std::launch::async, list, "a", "rap"));
    listings.push_back(std::async(std::launch::async, list, "a", ""));
  }
  // Runs on this thread while the searches of account "a" are under way, and has to succeed
  // although that account's share is used up.
  Error theirs = list("b", "rap");
  EXPECT_FALSE(theirs) << theirs.Message();
  int busy = 0;
  for (auto& f : searches) {
    Error err = f.get();
    if (err) {
      // Being refused a turn is the one failure allowed here; a socket time-out would mean that
      // the delay chosen above is too long.
      EXPECT_TRUE(errors::Is(err, storage::ErrBusy)) << err.Message();
      ++busy;
    }
  }
  // Each search holds its turn for at least 1.5 s and the extra one waits 1 s, so no turn comes
  // free in time and exactly one of the share + 1 searches gives up.
  EXPECT_EQ(busy, 1);
  for (auto& f : listings) {
    Error err = f.get();
    EXPECT_FALSE(err) << err.Message();
  }
  proxy.Delay("find", 0ms);
}

}  // namespace
}  // namespace kuvo::mongostore
