// A workflow's delete on a database that holds its writes on the way: no run is served once its
// workflow is gone.

#include <chrono>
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

// A run whose record is held on its way while its workflow is deleted, and lands after the
// delete: whether its start was answered saved or unknown, the record goes with its workflow
// once the run that was cancelled for it has ended.
TEST(WorkflowFaults, ARunStartedAsItsWorkflowIsDeletedLeavesNoRecord) {
  FaultyDB db(kStoreTimeout);
  Flows f(db);
  const std::string id = f.Save();
  const int inserts = db.proxy.Seen("insert");
  db.proxy.HoldNext("insert", "workflow_executions");
  std::thread starter([&] { (void)f.svc->Start(bg, "u1", id, "geç kalan", ""); });
  ASSERT_TRUE(Eventually([&] { return db.proxy.Seen("insert") > inserts; }));
  EXPECT_FALSE(f.svc->Delete(bg, "u1", id));
  EXPECT_TRUE(db.proxy.Deliver());
  starter.join();
  ASSERT_TRUE(Eventually([&] { return f.EndedAll() == 1; }));
  EXPECT_TRUE(f.Runs().empty());
}

}  // namespace
}  // namespace kuvo::mongostore
