// Notifications and workflows kept on the database outlive the process: the stores, services
// and start-up steps as run() builds them, opened twice on one database.

#include <gtest/gtest.h>

#include "cmd/server/notify.hpp"
#include "cmd/server/stores.hpp"
#include "cmd/server/test_support.hpp"
#include "cmd/server/workflows.hpp"
#include "internal/mongostore/notifications.hpp"
#include "internal/mongostore/workflows.hpp"
#include "testing/mongo_server.hpp"

namespace kuvo::server {
namespace {

const Context bg = Context::Background();

TEST(Restart, NotificationsAndWorkflowRunsSurviveOnTheDatabase) {
  // Removed before the configuration is built, so a value inherited from the shell has no part in
  // choosing the stores.
  unsetenv("MONGO_ENABLED");
  // FreshDatabase runs once here and both openings take the same cfg, which is what makes the
  // second one find the first one's records.
  auto cfg = testing::configWith({{"MONGO_URI", kuvo::testing::MongoURI()},
                                  {"MONGO_DATABASE", kuvo::testing::FreshDatabase()}});
  std::string question_id, workflow_id;
  {
    auto cap = log::NewCaptureLogger();
    auto [stores, close] = openStores(bg, *cap.logger, cfg);
    // Fatal, because with in-memory stores nothing could outlive the block and the second half
    // would check nothing.
    ASSERT_FALSE(stores.inMemory);
    EXPECT_NE(std::dynamic_pointer_cast<mongostore::NotifyRepo>(stores.notifications), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<mongostore::WorkflowRepo>(stores.workflows), nullptr);

    // The three null arguments take the places where run() passes the accounts, the hub and the
    // tool registry; the last one is run()'s users-enabled flag.
    auto notes = setupNotify(bg, stores.notifications, nullptr, nullptr, nullptr, cap.logger,
                             std::chrono::seconds(10), false);
    EXPECT_TRUE(cap.sink->Contains("depo=\"mongo (kalıcı)\""));
    auto asked = notes->Ask(bg, {.FromUserID = "alice", .ToUserID = "bob", .Text = "Yarın gelir misin?"});
    ASSERT_TRUE(asked) << asked.error().Message();
    question_id = asked->ID;

    auto flows = setupWorkflows(bg, stores.workflows, workflow::Deps{}, cap.logger, config::Config{});
    workflow::Workflow w;
    w.Name = "Yankı";
    w.Nodes = {{"in", "input", "", nullptr, {}}, {"out", "output", "", nullptr, {}}};
    w.Edges = {{"", "in", "out", ""}};
    auto saved = flows->Create(bg, "alice", w);
    ASSERT_TRUE(saved) << saved.error().Message();
    workflow_id = saved->ID;
    // A run the process never finished, as a crash would leave it.
    workflow::Execution left;
    // Written straight to the store, not started through the service, so nothing in this process
    // carries the run on and its status stays kRunning.
    left.ID = "exec_left";
    left.UserID = "alice";
    left.WorkflowID = workflow_id;
    left.Status = std::string(workflow::kRunning);
    left.StartedAt = std::chrono::system_clock::now();
    ASSERT_FALSE(stores.workflows->CreateExecution(bg, left));
    // An Error converts to true when something failed, so ASSERT_FALSE demands a clean close. The
    // service closes before the store connection it works on.
    ASSERT_FALSE(flows->Close(bg));
    close();
  }

  // A new capture, so the line about unfinished runs looked for below can only come from the
  // second start.
  auto cap = log::NewCaptureLogger();
  auto [stores, close] = openStores(bg, *cap.logger, cfg);
  auto notes = setupNotify(bg, stores.notifications, nullptr, nullptr, nullptr, cap.logger,
                           std::chrono::seconds(10), false);
  // The first service went out of scope with the block, so the question can only come from the
  // database.
  auto pending = notes->PendingQuestions(bg, "bob");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ID, question_id);
  EXPECT_EQ(pending[0].Text, "Yarın gelir misin?");
  // Answering shows that the reloaded question is still open and still belongs to bob, not merely
  // that it can be listed.
  auto answered = notes->Answer(bg, "bob", question_id, "evet");
  ASSERT_TRUE(answered) << answered.error().Message();

  auto flows = setupWorkflows(bg, stores.workflows, workflow::Deps{}, cap.logger, config::Config{});
  // The count is 1 because exec_left is the only execution stored; creating the workflow started
  // none. The line is looked for right after setupWorkflows, so the marking has to be finished
  // when that call returns.
  EXPECT_TRUE(cap.sink->Contains(
      "msg=\"sunucu yeniden başladı: yarım kalan yürütmeler başarısız olarak işaretlendi\" adet=1"));
  auto w = flows->Get(bg, "alice", workflow_id);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->Name, "Yankı");
  auto run = flows->GetExecution(bg, "alice", "exec_left");
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->Status, workflow::kFailed);
  EXPECT_EQ(run->Error, "sunucu yeniden başlatıldı; yürütme yarım kaldı");
  ASSERT_FALSE(flows->Close(bg));
  close();
}

}  // namespace
}  // namespace kuvo::server
