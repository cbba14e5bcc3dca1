// A workflow's delete and a run's start on a database that holds their writes on the way: no run
// is served once its workflow is gone, and a run start answered unknown runs once, sent again or
// not, leaving no record that says it runs when nothing does.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/workflows.hpp"
#include "internal/storage/readback.hpp"
#include "internal/workflow/service.hpp"
#include "testing/eventually.hpp"

namespace kuvo::mongostore {
namespace {

using namespace std::chrono_literals;
namespace wf = workflow;
using ::kuvo::testing::Eventually;

const Context bg = Context::Background();

// The store's time-out of the database seen through the proxy: the driver waits half of it
// for a reply, so a write held on its way is answered unknown.
constexpr std::chrono::milliseconds kStoreTimeout = 2s;

// The workflow service of u1 over the proxied database, beside a reader of the database itself,
// counting how often each run ended.
struct Flows {
  explicit Flows(FaultyDB& db) : direct(NewWorkflowRepo(*db.direct)) {
    // Room for the runs of one account that wait for the database.
    wf::Options opts{.Logger = log::NewCaptureLogger().logger, .MaxConcurrent = 8};
    opts.OnFinish = [this](const wf::Execution& e) {
      std::lock_guard lock(mu);
      ++ended[e.ID];
    };
    svc = wf::NewService(NewWorkflowRepo(*db.proxied), std::move(opts), {});
  }
  ~Flows() { EXPECT_FALSE(svc->Close(bg)); }

  // input -> output, saved while the database answers; its id.
  std::string Save() {
    wf::Workflow w;
    w.Name = "Haftalık rapor";
    w.Nodes = {{"in", "input", "", nullptr, {0, 0}}, {"out", "output", "", nullptr, {200, 0}}};
    w.Edges = {{"e1", "in", "out", ""}};
    auto made = svc->Create(bg, "u1", w);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->ID : "";
  }
  // Starts a run as a client would: sent again while told that the database does not answer,
  // as it is for a moment after a write held past the wait for its reply, or that the outcome
  // is not known yet.
  Result<wf::Execution> StartAgain(const std::string& workflow_id, const std::string& input,
                                   const std::string& conversation_id = "") {
    auto r = svc->Start(bg, "u1", workflow_id, input, conversation_id);
    for (int i = 0; i < 50 && !r && errors::Is(r.error(), storage::ErrUnavailable); ++i) {
      std::this_thread::sleep_for(100ms);
      r = svc->Start(bg, "u1", workflow_id, input, conversation_id);
    }
    return r;
  }
  // How often the run ended.
  int Ended(const std::string& id) {
    std::lock_guard lock(mu);
    return ended[id];
  }
  int EndedAll() {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& [id, times] : ended) n += times;
    return n;
  }
  // The runs of u1 the database holds, with that input when one is given.
  std::vector<wf::Execution> Runs(const std::string& input = "") {
    auto all = direct->ListExecutions(bg, "u1", {}, 0, 0);
    EXPECT_TRUE(all) << all.error().Message();
    std::vector<wf::Execution> out;
    if (!all) return out;
    for (wf::Execution& e : *all) {
      if (input.empty() || e.Input == input) out.push_back(std::move(e));
    }
    return out;
  }
  // Whether the workflow, or the run, is still served.
  bool Served(const std::string& workflow_id, const std::string& exec_id) {
    return direct->Get(bg, "u1", workflow_id) || direct->GetExecution(bg, "u1", exec_id);
  }

  std::shared_ptr<WorkflowRepo> direct;
  std::shared_ptr<wf::Service> svc;
  std::mutex mu;
  std::map<std::string, int> ended;
};

// A delete whose runs' removal, or whose own delete, is held past the wait for its reply: told
// done, nothing of the workflow is served; told unknown (never failed), the same delete sent
// again finishes it, even when it finds the workflow gone (404), and leaves no run behind.
TEST(WorkflowFaults, ADeleteHeldOnItsWayLeavesNoRunOfItsWorkflow) {
  for (const std::string collection : {"workflow_executions", "workflows"}) {
    SCOPED_TRACE(collection);
    FaultyDB db(kStoreTimeout);
    Flows f(db);
    const std::string id = f.Save();
    auto started = f.svc->Start(bg, "u1", id, "rapor", "");
    ASSERT_TRUE(started) << started.error().Message();
    ASSERT_TRUE(Eventually([&] { return f.Ended(started->ID) == 1; }));

    db.proxy.HoldNext("delete", collection);
    Error first = f.svc->Delete(bg, "u1", id);
    if (!first) {
      EXPECT_FALSE(f.Served(id, started->ID));
    } else {
      EXPECT_TRUE(errors::Is(first, storage::ErrOutcomeUnknown)) << first.Message();
    }
    EXPECT_TRUE(db.proxy.Deliver());
    if (first) {
      Error again = f.svc->Delete(bg, "u1", id);
      EXPECT_TRUE(!again || errors::Is(again, wf::ErrNotFound)) << again.Message();
    }
    EXPECT_FALSE(f.Served(id, started->ID));
  }
}

// A run whose record is held on its way while its workflow is deleted, and lands while the
// delete waits for its start: whether the start was answered saved or unknown, the record goes
// with its workflow before the delete is answered done. (One that lands only after that is
// removed within seconds, as ARunRecordLandingAfterItsWorkflowsDeleteIsRemoved shows.)
TEST(WorkflowFaults, ARunStartedAsItsWorkflowIsDeletedLeavesNoRecord) {
  FaultyDB db(kStoreTimeout);
  Flows f(db);
  const std::string id = f.Save();
  const int inserts = db.proxy.Seen("insert");
  db.proxy.HoldNext("insert", "workflow_executions");
  std::thread starter([&] { (void)f.svc->Start(bg, "u1", id, "geç kalan", ""); });
  ASSERT_TRUE(Eventually([&] { return db.proxy.Seen("insert") > inserts; }));
  auto deleted = std::async(std::launch::async, [&] { return f.svc->Delete(bg, "u1", id); });
  // A delete that does not wait for the start is done by now; one that waits still waits, the
  // start waiting a second for the reply its insert does not get.
  (void)deleted.wait_for(500ms);
  EXPECT_TRUE(db.proxy.Deliver());
  EXPECT_FALSE(deleted.get());
  EXPECT_TRUE(f.Runs().empty()) << "a run served once its workflow's delete was told done";
  starter.join();
  ASSERT_TRUE(Eventually([&] { return f.EndedAll() == 1; }));
  EXPECT_TRUE(f.Runs().empty());
}

// A run start whose record is answered unknown: it landed as the database stopped answering,
// or it is held on its way past the run and meets its id taken when it lands. Sent again or not,
// one run is made and it runs once: the start sent again is answered with it, and no record is
// left saying it runs.
TEST(WorkflowFaults, ARunStartAnsweredUnknownRunsOnce) {
  struct Case {
    std::string name;
    bool held;  // held on its way, else carried out with its reply lost in a stall
    bool sent_again;
  };
  const Case cases[] = {
      {"landed in a stall, not sent again", false, false},
      {"landed in a stall, sent again", false, true},
      {"held past its run, not sent again", true, false},
      {"held past its run, sent again", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyDB db(kStoreTimeout);
    Flows f(db);
    const std::string id = f.Save();
    if (c.held) {
      db.proxy.HoldNext("insert", "workflow_executions");
    } else {
      db.proxy.LoseReplies("insert", 1, "workflow_executions", 0, /*stall_after=*/true);
    }
    auto first = f.svc->Start(bg, "u1", id, c.name, "");
    ASSERT_FALSE(first);
    EXPECT_TRUE(errors::Is(first.error(), storage::ErrOutcomeUnknown)) << first.error().Message();
    db.proxy.Stall(false);

    std::string again_id;
    if (c.sent_again) {
      auto again = f.StartAgain(id, c.name);
      ASSERT_TRUE(again) << again.error().Message();
      again_id = again->ID;
    }
    ASSERT_TRUE(Eventually([&] {
      auto runs = f.Runs(c.name);
      return runs.size() == 1 && runs[0].Status == wf::kSucceeded && f.Ended(runs[0].ID) == 1;
    })) << f.Runs(c.name).size() << " runs";
    // Held until now, it meets its id taken.
    if (c.held) {
      EXPECT_FALSE(db.proxy.Deliver());
    }
    const auto runs = f.Runs(c.name);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Status, wf::kSucceeded);
    EXPECT_EQ(f.EndedAll(), 1);
    if (c.sent_again) {
      EXPECT_EQ(again_id, runs[0].ID);
    }
  }
}

// A run start answered unknown whose record was sent again by its run: a copy held on its way
// lands after the run has ended and its workflow has been deleted. The server removes it
// within seconds, unasked.
TEST(WorkflowFaults, ARunRecordLandingAfterItsWorkflowsDeleteIsRemoved) {
  FaultyDB db(kStoreTimeout);
  Flows f(db);
  const std::string id = f.Save();
  db.proxy.LoseReplies("insert", 1, "workflow_executions", 0, /*stall_after=*/true);
  auto first = f.svc->Start(bg, "u1", id, "geç gelen kopya", "");
  ASSERT_FALSE(first);
  // The run sends its record again: that copy is held on its way, and the run goes on once it
  // finds the record the first send stored.
  const int inserts = db.proxy.Seen("insert");
  db.proxy.HoldNext("insert", "workflow_executions");
  db.proxy.Stall(false);
  ASSERT_TRUE(Eventually([&] { return db.proxy.Seen("insert") > inserts; }));
  ASSERT_TRUE(Eventually([&] { return f.EndedAll() == 1; }));
  Error deleted;
  ASSERT_TRUE(Eventually([&] {
    deleted = f.svc->Delete(bg, "u1", id);
    return !errors::Is(deleted, storage::ErrUnavailable);
  }));
  ASSERT_FALSE(deleted) << deleted.Message();
  EXPECT_TRUE(db.proxy.Deliver());
  EXPECT_TRUE(Eventually([&] { return f.Runs().empty(); }));
}

// The last save of a run cut on its way, the database answering again at once: the record is
// saved as the run ended, not left saying that it runs.
TEST(WorkflowFaults, ARunsLastSaveCutOnItsWayIsSavedOnceTheDatabaseAnswers) {
  FaultyDB db(kStoreTimeout);
  Flows f(db);
  const std::string id = f.Save();
  // Its input and output nodes save the run as each begins and ends: the fifth update is its
  // last.
  db.proxy.CutAt("update", false, /*pass=*/4);
  auto started = f.svc->Start(bg, "u1", id, "son kayıt", "");
  ASSERT_TRUE(started) << started.error().Message();
  ASSERT_TRUE(Eventually([&] { return f.Ended(started->ID) == 1; }));
  EXPECT_EQ(db.proxy.Cuts(), 1);
  auto stored = f.direct->GetExecution(bg, "u1", started->ID);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Status, wf::kSucceeded);
  EXPECT_EQ(stored->Steps.size(), 2u);
}

// What a start answered unknown is remembered by: its workflow, input and conversation. Another
// input, or another conversation, is another run.
TEST(WorkflowFaults, AnotherRunStartIsAnotherRun) {
  FaultyDB db(kStoreTimeout);
  Flows f(db);
  const std::string id = f.Save();
  db.proxy.HoldNext("insert", "workflow_executions");
  auto first = f.svc->Start(bg, "u1", id, "bir", "");
  ASSERT_FALSE(first);
  auto input = f.StartAgain(id, "iki");
  ASSERT_TRUE(input) << input.error().Message();
  auto conversation = f.StartAgain(id, "bir", "conv_1");
  ASSERT_TRUE(conversation) << conversation.error().Message();
  ASSERT_TRUE(Eventually([&] { return f.EndedAll() == 3; }));
  EXPECT_FALSE(db.proxy.Deliver());
  EXPECT_EQ(f.Runs().size(), 3u);
  EXPECT_EQ(f.Runs("bir").size(), 2u);
}

}  // namespace
}  // namespace kuvo::mongostore
