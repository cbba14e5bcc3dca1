#include "internal/workflow/service.hpp"

#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/storage/errors.hpp"
#include "internal/storage/told.hpp"
#include "internal/workflow/memory_repo.hpp"
#include "internal/workflow/test_fakes.hpp"
#include "pkg/log/log.hpp"
#include "testing/eventually.hpp"

namespace kuvo::workflow {
namespace {

using namespace testfakes;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Context bg = Context::Background();

// Collects finished executions so tests wait on a condition, not on time.
class finishes {
 public:
  void Add(const Execution& e) {
    std::lock_guard lock(mu_);
    done_.push_back(e);
    cv_.notify_all();
  }
  // The finished execution with the id; fails the test after a generous wait.
  Execution WaitFor(const std::string& id) {
    std::unique_lock lock(mu_);
    const Execution* found = nullptr;
    cv_.wait_for(lock, 30s, [&] {
      for (const Execution& e : done_) {
        if (e.ID == id) found = &e;
      }
      return found != nullptr;
    });
    if (found == nullptr) {
      ADD_FAILURE() << "execution " << id << " did not finish";
      return {};
    }
    return *found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Execution> done_;
};

// Refuses to save progress, so a test can see that the run goes on regardless.
class failingSaves : public MemoryRepo {
 public:
  Error UpdateExecution(const Context& ctx, const Execution& e) override {
    if (e.Status == kRunning) return errors::New("disk dolu");
    return MemoryRepo::UpdateExecution(ctx, e);
  }
};

// Hands out the first read of each execution as it was when it was created, as a reader that
// raced a finishing run would see it.
class staleFirstRead : public MemoryRepo {
 public:
  Error CreateExecution(const Context& ctx, const Execution& e) override {
    first_[e.ID] = e;
    return MemoryRepo::CreateExecution(ctx, e);
  }
  Result<Execution> GetExecution(const Context& ctx, const std::string& user,
                                 const std::string& id) override {
    if (auto it = first_.find(id); it != first_.end()) {
      Execution stale = it->second;
      first_.erase(it);
      return stale;
    }
    return MemoryRepo::GetExecution(ctx, user, id);
  }

 private:
  std::map<std::string, Execution> first_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void make(Options opts = {}, Deps deps = allDeps(), std::shared_ptr<Store> store = nullptr) {
    store_ = store ? store : NewMemoryRepo();
    opts.OnFinish = [this](const Execution& e) { finished_.Add(e); };
    llm_ = std::dynamic_pointer_cast<fakeLLM>(deps.LLM);
    svc_ = NewService(store_, std::move(opts), std::move(deps));
  }
  void TearDown() override {
    if (svc_) {
      EXPECT_FALSE(svc_->Close(bg));
    }
  }

  // input -> llm -> output, saved for u1.
  Workflow saveAsk(std::string user = "u1") {
    auto w = svc_->Create(bg, user,
                          graph({node("in", "input"),
                                 node("ask", "llm", json{{"prompt", "{{input}}"}}, "Modele sor"),
                                 node("out", "output")},
                                {edge("in", "ask"), edge("ask", "out")}));
    EXPECT_TRUE(w) << w.error().Message();
    return *w;
  }

  std::shared_ptr<Store> store_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<fakeLLM> llm_;
  finishes finished_;
};

TEST_F(ServiceTest, RunsInTheBackgroundAndStoresTheResult) {
  make();
  Workflow w = saveAsk();
  EXPECT_THAT(w.ID, ::testing::StartsWith("wf_"));
  auto started = svc_->Start(bg, "u1", w.ID, "  merhaba ", "conv_1");
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(started->Status, "running");
  EXPECT_EQ(started->Input, "merhaba");
  EXPECT_TRUE(started->Steps.empty());

  finished_.WaitFor(started->ID);
  auto stored = svc_->GetExecution(bg, "u1", started->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "succeeded");
  EXPECT_EQ(stored->Output, "yanıt:   merhaba ");
  EXPECT_EQ(stored->WorkflowName, "akış");
  EXPECT_EQ(stored->Steps.size(), 3u);
  EXPECT_TRUE(stored->FinishedAt.has_value());
  EXPECT_TRUE(errors::Is(svc_->GetExecution(bg, "u2", started->ID).error(), ErrNotFound));
}

// A run's tool calls count under the client address that started it, as its slot does.
TEST_F(ServiceTest, ToolCallsOfARunComeFromTheAddressThatStartedIt) {
  Deps deps = allDeps();
  auto tools = std::static_pointer_cast<fakeTools>(deps.Tools);
  tools->scripted["kuvo.echo"] = json{{"ok", true}};
  make({}, deps);
  auto w = svc_->Create(bg, "u1",
                        graph({node("in", "input"), node("t", "tool", json{{"name", "kuvo.echo"}}),
                               node("out", "output")},
                              {edge("in", "t"), edge("t", "out")}));
  ASSERT_TRUE(w) << w.error().Message();
  auto started = svc_->Start(bg, "u1", w->ID, "x", "", "2001:db8:9:9::");
  ASSERT_TRUE(started) << started.error().Message();
  finished_.WaitFor(started->ID);
  EXPECT_THAT(tools->groups, ElementsAre("2001:db8:9:9::"));
}

TEST_F(ServiceTest, StartRefusals) {
  make();
  Workflow w = saveAsk();
  auto too_long = svc_->Start(bg, "u1", w.ID, std::string(20001, 'a'), "");
  const auto* v = errors::As<ValidationError>(too_long.error());
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(v->NotRunnable);
  EXPECT_THAT(v->Errors, ElementsAre(FieldError{"input", "girdi en fazla 20000 karakter olabilir"}));
  auto exact = svc_->Start(bg, "u1", w.ID, std::string(20000, 'a'), "");
  ASSERT_TRUE(exact);
  finished_.WaitFor(exact->ID);

  EXPECT_TRUE(errors::Is(svc_->Start(bg, "u2", w.ID, "x", "").error(), ErrNotFound));

  // Saved without an output node: stored, inspected as not runnable, refused at start.
  auto unfinished = svc_->Create(bg, "u1", graph({node("in", "input")}, {}));
  ASSERT_TRUE(unfinished);
  Inspection ins = svc_->Inspect(*unfinished);
  EXPECT_TRUE(ins.SaveErrors.empty());
  EXPECT_FALSE(ins.Runnable);
  EXPECT_THAT(ins.RunErrors, ElementsAre(FieldError{"nodes", "en az bir output node'u gerekli"}));
  auto refused = svc_->Start(bg, "u1", unfinished->ID, "x", "");
  const auto* nr = errors::As<ValidationError>(refused.error());
  ASSERT_NE(nr, nullptr);
  EXPECT_TRUE(nr->NotRunnable);

  auto invalid = svc_->Create(bg, "u1", graph({node("prev", "input")}, {}));
  ASSERT_NE(errors::As<ValidationError>(invalid.error()), nullptr);
}

TEST_F(ServiceTest, MissingCapabilityIsRefusedAndDescribed) {
  Deps deps = allDeps();
  deps.Knowledge = nullptr;
  deps.LLM = nullptr;
  make({}, deps);
  auto w = svc_->Create(bg, "u1",
                        graph({node("in", "input"), node("ask", "llm", json{{"prompt", "x"}}),
                               node("out", "output")},
                              {edge("in", "ask"), edge("ask", "out")}));
  ASSERT_TRUE(w);
  auto refused = svc_->Start(bg, "u1", w->ID, "x", "");
  EXPECT_EQ(refused.error().Message(),
            "workflow: bu sunucuda şu node türleri çalıştırılamıyor: llm");
  Inspection ins = svc_->Inspect(*w);
  EXPECT_THAT(ins.RunErrors,
              ElementsAre(FieldError{
                  "nodes", "workflow: bu sunucuda şu node türleri çalıştırılamıyor: llm"}));

  ::kuvo::workflow::Meta m = svc_->Meta();
  std::vector<std::string> unavailable;
  for (const auto& [type, ok] : m.Available) {
    if (!ok) unavailable.push_back(type);
  }
  EXPECT_THAT(unavailable, ElementsAre("rag", "llm"));
  EXPECT_EQ(m.Available.size(), 10u);
  EXPECT_EQ(m.Limits.RunTimeoutSeconds, 300);
  EXPECT_EQ(m.Limits.MaxConcurrent, 4);
}

// Every slot is taken by accounts holding about as many runs as each other: a fifth start makes
// nobody give way, and goes through once a slot frees.
TEST_F(ServiceTest, FifthStartIsRefusedUntilASlotFrees) {
  make();
  llm_->block = true;
  Workflow w = saveAsk();
  std::vector<std::string> ids;
  for (const char* user : {"u1", "u1", "u2", "u3"}) {
    Workflow own = user == std::string("u1") ? w : saveAsk(user);
    auto s = svc_->Start(bg, user, own.ID, "x", "");
    ASSERT_TRUE(s) << s.error().Message();
    ids.push_back(s->ID);
  }
  Workflow third = saveAsk("u3");
  auto fifth = svc_->Start(bg, "u3", third.ID, "x", "");
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(errors::Is(fifth.error(), ErrTooManyConcurrent));
  EXPECT_EQ(fifth.error().Message(),
            "workflow: çok fazla eşzamanlı yürütme var, biraz sonra tekrar dene");

  ASSERT_TRUE(svc_->Cancel(bg, "u1", ids[0]));
  finished_.WaitFor(ids[0]);
  // The slot frees just after the final save and OnFinish; a start then goes through.
  Result<Execution> again = Fail(ErrTooManyConcurrent);
  kuvo::testing::Eventually([&] {
    again = svc_->Start(bg, "u3", third.ID, "x", "");
    return again || !errors::Is(again.error(), ErrTooManyConcurrent);
  });
  EXPECT_TRUE(again) << again.error().Message();
}

// Two accounts hold every run: a third account's run starts by making the newest run of the
// account holding the most give way, recorded as the user's cancel records it, and runs once
// that one has ended. The holders themselves make nobody give way.
TEST_F(ServiceTest, ANewcomersRunStartsWhileTwoAccountsHoldEveryRun) {
  log::Capture capture = log::NewCaptureLogger();
  Options opts;
  opts.Logger = capture.logger;
  make(opts);
  llm_->block = true;
  std::vector<std::string> ids;
  for (const char* user : {"u1", "u1", "u2", "u2"}) {
    auto s = svc_->Start(bg, user, saveAsk(user).ID, "x", "", "192.0.2.1");
    ASSERT_TRUE(s) << s.error().Message();
    ids.push_back(s->ID);
  }
  ASSERT_TRUE(kuvo::testing::Eventually([&] { return llm_->waiting == 4; }));

  auto newcomer = svc_->Start(bg, "u3", saveAsk("u3").ID, "x", "", "198.51.100.7");
  ASSERT_TRUE(newcomer) << newcomer.error().Message();
  EXPECT_EQ(newcomer->Status, "running");
  // u1 and u2 hold two each; u2 started its last run last.
  Execution gave = finished_.WaitFor(ids[3]);
  EXPECT_EQ(gave.Status, "cancelled");
  EXPECT_EQ(gave.Error, "yürütme iptal edildi");
  auto stored = svc_->GetExecution(bg, "u2", ids[3]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "cancelled");
  EXPECT_EQ(stored->Error, "yürütme iptal edildi");
  for (const Step& step : stored->Steps) EXPECT_NE(step.Status, "running") << step.NodeID;
  EXPECT_TRUE(capture.sink->Contains("akış yürütmeleri dolu: en çok yürütmesi olan hesabın son "
                                     "yürütmesi yer açmak için iptal ediliyor"));
  // The newcomer's run goes on in the slot it was handed.
  ASSERT_TRUE(kuvo::testing::Eventually([&] { return llm_->waiting == 5; }));
  EXPECT_EQ(svc_->GetExecution(bg, "u3", newcomer->ID)->Status, "running");

  // u1 at its share, u2 one short of u1: neither makes a run give way.
  for (const char* user : {"u1", "u2"}) {
    auto over = svc_->Start(bg, user, saveAsk(user).ID, "x", "", "192.0.2.1");
    ASSERT_FALSE(over) << user;
    EXPECT_TRUE(errors::Is(over.error(), ErrTooManyConcurrent)) << user;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(svc_->GetExecution(bg, i < 2 ? "u1" : "u2", ids[i])->Status, "running") << i;
  }
}

TEST_F(ServiceTest, OneAccountHoldsAtMostHalfTheSlots) {
  const std::string global = "workflow: çok fazla eşzamanlı yürütme var, biraz sonra tekrar dene";
  struct tc {
    int max;
    int share;
  };
  for (const tc& c : std::vector<tc>{{1, 1}, {3, 1}, {4, 2}, {5, 2}}) {
    Options opts;
    opts.MaxConcurrent = c.max;
    make(opts);
    llm_->block = true;
    const std::string account = "workflow: bu hesap aynı anda en çok " + std::to_string(c.share) +
                                " yürütme çalıştırabilir, biraz sonra tekrar dene";
    // Accounts take their share in turn until every slot is taken; each one's next start is
    // refused by its share while slots are left, by the server's limit once none is.
    int live = 0;
    for (int u = 1; live < c.max; ++u) {
      const std::string user = "u" + std::to_string(u);
      Workflow w = saveAsk(user);
      std::size_t mine = 0;
      for (; mine < static_cast<std::size_t>(c.share) && live < c.max; ++mine, ++live) {
        auto s = svc_->Start(bg, user, w.ID, "x", "");
        ASSERT_TRUE(s) << c.max << " " << user << ": " << s.error().Message();
      }
      auto over = svc_->Start(bg, user, w.ID, "x", "");
      ASSERT_FALSE(over) << c.max << " " << user;
      EXPECT_TRUE(errors::Is(over.error(), ErrTooManyConcurrent));
      EXPECT_EQ(over.error().Message(), live < c.max ? account : global) << c.max << " " << user;
      // A refused start stores nothing.
      EXPECT_EQ(svc_->ListExecutions(bg, user, {}, 0, 0)->size(), mine) << c.max << " " << user;
    }
    // A newcomer makes the account holding the most give way only when that one holds two
    // runs or more; otherwise it would hold as many.
    Workflow late = saveAsk("late");
    auto newcomer = svc_->Start(bg, "late", late.ID, "x", "");
    EXPECT_EQ(newcomer.has_value(), c.share > 1) << c.max;
    if (!newcomer) {
      EXPECT_EQ(newcomer.error().Message(), global) << c.max;
    }
    ASSERT_FALSE(svc_->Close(bg));
    svc_.reset();
  }
}

TEST_F(ServiceTest, ARunWhoseValuesOutgrowTheirCeilingIsRecordedFailed) {
  make();
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "{{prev}}";
  auto w = svc_->Create(
      bg, "u1",
      graph({node("in", "input"), node("t1", "transform", json{{"template", hundred}}),
             node("t2", "transform", json{{"template", hundred}}, "Çoğalt"), node("out", "output")},
            {edge("in", "t1"), edge("t1", "t2"), edge("t2", "out")}));
  ASSERT_TRUE(w);
  auto s = svc_->Start(bg, "u1", w->ID, std::string(20000, 'a'), "");
  ASSERT_TRUE(s) << s.error().Message();
  finished_.WaitFor(s->ID);

  auto stored = svc_->GetExecution(bg, "u1", s->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "failed");
  EXPECT_EQ(stored->Error, "Çoğalt: değer boyut sınırı aşıldı (bir değer en çok 2 MB olabilir)");
  EXPECT_EQ(stored->Output, "");
  ASSERT_EQ(stored->Steps.size(), 3u);
  EXPECT_EQ(stored->Steps[1].Status, "ok");
  EXPECT_EQ(stored->Steps[2].Status, "error");
  EXPECT_EQ(stored->Steps[2].Error, "değer boyut sınırı aşıldı (bir değer en çok 2 MB olabilir)");
}

TEST_F(ServiceTest, RunLimitEndsFailed) {
  Options opts;
  opts.RunTimeout = 50ms;
  make(opts);
  llm_->block = true;
  Workflow w = saveAsk();
  auto s = svc_->Start(bg, "u1", w.ID, "x", "");
  ASSERT_TRUE(s);
  Execution done = finished_.WaitFor(s->ID);
  EXPECT_EQ(done.Status, "failed");
  EXPECT_EQ(done.Error, "zaman aşımı: yürütme 50ms içinde bitmedi");
  EXPECT_EQ(svc_->GetExecution(bg, "u1", s->ID)->Error, done.Error);
}

TEST_F(ServiceTest, CancelStopsALiveRunAndLeavesNoStepRunning) {
  make();
  llm_->block = true;
  Workflow w = saveAsk();
  auto s = svc_->Start(bg, "u1", w.ID, "x", "");
  ASSERT_TRUE(s);
  ASSERT_TRUE(kuvo::testing::Eventually([&] { return llm_->waiting == 1; }));
  auto cancelled = svc_->Cancel(bg, "u1", s->ID);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->Status, "running");
  finished_.WaitFor(s->ID);

  auto stored = svc_->GetExecution(bg, "u1", s->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "cancelled");
  EXPECT_EQ(stored->Error, "yürütme iptal edildi");
  EXPECT_TRUE(stored->FinishedAt.has_value());
  for (const Step& step : stored->Steps) EXPECT_NE(step.Status, "running") << step.NodeID;
  // The interrupted node's step keeps its call's own error.
  bool interrupted = false;
  for (const Step& step : stored->Steps) {
    if (step.NodeID == "ask") {
      interrupted = true;
      EXPECT_EQ(step.Status, "error");
      EXPECT_THAT(step.Error, HasSubstr("model isteği yarıda kaldı"));
    }
  }
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(errors::Is(svc_->Cancel(bg, "u1", s->ID).error(), ErrAlreadyFinished));
  EXPECT_TRUE(errors::Is(svc_->Cancel(bg, "u2", s->ID).error(), ErrNotFound));
}

TEST_F(ServiceTest, CancelOfAnOrphanRecord) {
  make();
  Execution orphan;
  orphan.ID = "exec_orphan";
  orphan.UserID = "u1";
  orphan.Status = "running";
  orphan.StartedAt = std::chrono::system_clock::now() - 2s;
  ASSERT_FALSE(store_->CreateExecution(bg, orphan));
  auto c = svc_->Cancel(bg, "u1", orphan.ID);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Status, "cancelled");
  EXPECT_EQ(c->Error, "yürütme iptal edildi (yetim kayıt)");
  EXPECT_GE(c->LatencyMs, 2000);
  EXPECT_EQ(svc_->GetExecution(bg, "u1", orphan.ID)->Status, "cancelled");
}

TEST_F(ServiceTest, CancelNeverOverwritesARunThatJustFinished) {
  make({}, allDeps(), std::make_shared<staleFirstRead>());
  Workflow w = saveAsk();
  auto s = svc_->Start(bg, "u1", w.ID, "x", "");
  ASSERT_TRUE(s);
  finished_.WaitFor(s->ID);
  // Wait until the run has left the table, as a Cancel arriving just after it would.
  ASSERT_FALSE(svc_->Close(bg));
  // The first read still shows "running"; the run has stored "succeeded" meanwhile.
  EXPECT_TRUE(errors::Is(svc_->Cancel(bg, "u1", s->ID).error(), ErrAlreadyFinished));
  auto stored = svc_->GetExecution(bg, "u1", s->ID);
  EXPECT_EQ(stored->Status, "succeeded");
  EXPECT_EQ(stored->Output, "yanıt: x");
}

TEST_F(ServiceTest, RecoverFailsWhatACrashLeftRunning) {
  make();
  for (const char* id : {"exec_a", "exec_b"}) {
    Execution e;
    e.ID = id;
    e.UserID = "u1";
    e.Status = "running";
    e.Steps = {Step{.Index = 1, .NodeID = "in", .Status = "running"}};
    ASSERT_FALSE(store_->CreateExecution(bg, e));
  }
  auto n = svc_->Recover(bg);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto e = svc_->GetExecution(bg, "u1", "exec_b");
  EXPECT_EQ(e->Status, "failed");
  EXPECT_EQ(e->Error, "sunucu yeniden başlatıldı; yürütme yarım kaldı");
  EXPECT_EQ(e->Steps[0].Status, "error");
}

TEST_F(ServiceTest, DeletingAWorkflowDuringARunRemovesItsExecutions) {
  make();
  llm_->block = true;
  Workflow w = saveAsk();
  Workflow other = saveAsk();
  auto s = svc_->Start(bg, "u1", w.ID, "x", "");
  auto keep = svc_->Start(bg, "u1", other.ID, "x", "");
  ASSERT_TRUE(s && keep);
  ASSERT_FALSE(svc_->Delete(bg, "u1", w.ID));
  Execution done = finished_.WaitFor(s->ID);
  EXPECT_EQ(done.Status, "cancelled");
  EXPECT_EQ(done.Error, "yürütme iptal edildi");
  EXPECT_TRUE(errors::Is(svc_->GetExecution(bg, "u1", s->ID).error(), ErrNotFound));
  EXPECT_TRUE(svc_->ListExecutions(bg, "u1", {w.ID, ""}, 0, 0)->empty());
  EXPECT_EQ(svc_->GetExecution(bg, "u1", keep->ID)->Status, "running");
  EXPECT_TRUE(errors::Is(svc_->Delete(bg, "u1", w.ID), ErrNotFound));
}

// Holds the next read of a workflow, once armed, until the test lets it go: a run start then
// stands between its read of the workflow and the registration of its run.
class heldRead : public MemoryRepo {
 public:
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  // Waits until a read is held.
  bool Holding() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return holding_; });
  }
  void Let() {
    std::lock_guard lock(mu_);
    let_ = true;
    cv_.notify_all();
  }
  Result<Workflow> Get(const Context& ctx, const std::string& user_id,
                       const std::string& id) override {
    auto got = MemoryRepo::Get(ctx, user_id, id);
    std::unique_lock lock(mu_);
    if (std::exchange(armed_, false)) {
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return let_; });
    }
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool holding_ = false;
  bool let_ = false;
};

// A start that read its workflow before the workflow's delete, and registers its run after the
// delete removed the others, leaves no run of the workflow served once the delete is told done:
// the delete waits for the start, then cancels its run and removes its record.
TEST_F(ServiceTest, ARunStartedAsItsWorkflowIsDeletedDoesNotOutliveTheDelete) {
  auto store = std::make_shared<heldRead>();
  make({}, allDeps(), store);
  llm_->block = true;  // a run that began goes on until it is cancelled
  Workflow w = saveAsk();
  store->Arm();
  auto started = std::async(std::launch::async, [&] { return svc_->Start(bg, "u1", w.ID, "x", ""); });
  ASSERT_TRUE(store->Holding());
  auto deleted = std::async(std::launch::async, [&] { return svc_->Delete(bg, "u1", w.ID); });
  // A delete that does not wait for the start is done by now; one that waits is let go with it.
  (void)deleted.wait_for(1s);
  store->Let();
  ASSERT_FALSE(deleted.get());

  Result<Execution> run = started.get();
  auto gone = [](const auto& read) { return !read && errors::Is(read.error(), ErrNotFound); };
  EXPECT_TRUE(svc_->ListExecutions(bg, "u1", {w.ID, ""}, 0, 0)->empty())
      << "a run of a deleted workflow is served";
  EXPECT_TRUE(gone(svc_->Get(bg, "u1", w.ID)));
  if (run) {
    // Answered 202: cancelled before the delete was told done, its record gone with the others.
    EXPECT_TRUE(gone(svc_->GetExecution(bg, "u1", run->ID)));
    EXPECT_EQ(finished_.WaitFor(run->ID).Status, "cancelled");
    EXPECT_TRUE(gone(svc_->GetExecution(bg, "u1", run->ID)));
  } else {
    EXPECT_TRUE(errors::Is(run.error(), ErrNotFound)) << run.error().Message();
  }
}

TEST_F(ServiceTest, CloseCancelsRunsWithTheShutdownWording) {
  make();
  llm_->block = true;
  Workflow w = saveAsk();
  auto s = svc_->Start(bg, "u1", w.ID, "x", "");
  ASSERT_TRUE(s);
  ASSERT_FALSE(svc_->Close(bg));
  auto stored = svc_->GetExecution(bg, "u1", s->ID);
  EXPECT_EQ(stored->Status, "cancelled");
  EXPECT_EQ(stored->Error, "sunucu kapanırken yürütme iptal edildi");
  EXPECT_TRUE(errors::Is(svc_->Start(bg, "u1", w.ID, "x", "").error(), ErrShuttingDown));
  EXPECT_TRUE(errors::Is(svc_->Start(bg, "u1", "wf_missing", "x", "").error(), ErrNotFound));
}

// The server's stop reaches a run before its Close does: the step it cuts ends in error even
// though its call answered as usual, the next step never starts, the run is recorded cancelled
// as at Close, and no run starts after it, while nothing waits for the run yet.
TEST_F(ServiceTest, StopCutsTheRunningStepAndStartsNoFurtherStep) {
  Deps deps = allDeps();
  auto program = std::make_shared<programTools>();
  deps.Tools = program;
  make({}, deps);
  auto w = svc_->Create(bg, "u1", backupThenRecord());
  ASSERT_TRUE(w) << w.error().Message();
  auto s = svc_->Start(bg, "u1", w->ID, "x", "");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(kuvo::testing::Eventually([&] { return program->waiting.load() > 0; }));
  svc_->Stop();
  Execution done = finished_.WaitFor(s->ID);
  EXPECT_EQ(done.Status, "cancelled");
  EXPECT_EQ(done.Error, "sunucu kapanırken yürütme iptal edildi");
  std::vector<std::string> steps;
  for (const Step& st : done.Steps) steps.push_back(st.NodeID + ":" + st.Status + ":" + st.Error);
  EXPECT_THAT(steps, ElementsAre("in:ok:", "yedek:error:context canceled"));
  EXPECT_THAT(program->Calls(), ElementsAre("yedekle"));
  EXPECT_EQ(svc_->GetExecution(bg, "u1", s->ID)->Status, "cancelled");
  EXPECT_TRUE(errors::Is(svc_->Start(bg, "u1", w->ID, "x", "").error(), ErrShuttingDown));
}

TEST_F(ServiceTest, CloseReturnsOnlyOnceNoRunHoldsTheService) {
  // Owners close their store right after the service. A run's thread still holding the service
  // would destroy it, and the store with it, later on its own, possibly after the process ended.
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    make();
    Workflow w = saveAsk();
    ASSERT_TRUE(svc_->Start(bg, "u1", w.ID, "x", ""));
    ASSERT_FALSE(svc_->Close(bg));
    ASSERT_EQ(svc_.use_count(), 1);
  }
}

TEST_F(ServiceTest, CloseGivesUpAtItsDeadline) {
  // A capability that ignores cancellation keeps its run alive past Close's deadline.
  class stubborn : public LLM {
   public:
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> entered{false};
    Result<LLMResult> Complete(const Context&, const LLMRequest&) override {
      entered = true;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      return LLMResult{"geç", 0, 0};
    }
  };
  auto slow = std::make_shared<stubborn>();
  Deps deps = allDeps();
  deps.LLM = slow;
  make({}, deps);
  Workflow w = saveAsk();
  auto s = svc_->Start(bg, "u1", w.ID, "x", "");
  ASSERT_TRUE(s);
  ASSERT_TRUE(kuvo::testing::Eventually([&] { return slow->entered.load(); }));
  auto [ctx, cancel] = WithTimeout(bg, 20ms);
  EXPECT_TRUE(errors::Is(svc_->Close(ctx), ErrDeadlineExceeded));
  cancel();
  {
    std::lock_guard lock(slow->mu);
    slow->release = true;
  }
  slow->cv.notify_all();
  finished_.WaitFor(s->ID);
}

TEST_F(ServiceTest, PanicAndFailedProgressSaves) {
  class throwing : public LLM {
   public:
    Result<LLMResult> Complete(const Context&, const LLMRequest&) override {
      throw std::runtime_error("bozuk durum");
    }
  };
  Deps deps = allDeps();
  deps.LLM = std::make_shared<throwing>();
  auto capture = log::NewCaptureLogger();
  Options opts;
  opts.Logger = capture.logger;
  make(opts, deps, std::make_shared<failingSaves>());
  Workflow w = saveAsk();
  auto s = svc_->Start(bg, "u1", w.ID, "x", "");
  ASSERT_TRUE(s);
  finished_.WaitFor(s->ID);
  auto stored = svc_->GetExecution(bg, "u1", s->ID);
  EXPECT_EQ(stored->Status, "failed");
  EXPECT_EQ(stored->Error, "beklenmeyen hata (panic): bozuk durum");
  for (const Step& step : stored->Steps) EXPECT_NE(step.Status, "running");
  EXPECT_TRUE(capture.sink->Contains("workflow yürütmesinde panic"));
  // Only the first failed progress save of a run is logged.
  int warned = 0;
  for (const std::string& line : capture.sink->Lines()) {
    if (line.find("yürütme ilerlemesi kaydedilemedi") != std::string::npos) ++warned;
  }
  EXPECT_EQ(warned, 1);
}

// Keeps every copy of an execution the service saves, as a client reading the run in the
// middle or at the end would get it.
class savedCopies : public MemoryRepo {
 public:
  Error UpdateExecution(const Context& ctx, const Execution& e) override {
    nlohmann::ordered_json j;
    to_json(j, e);
    {
      std::lock_guard lock(mu_);
      copies_.push_back(j.dump());
    }
    return MemoryRepo::UpdateExecution(ctx, e);
  }
  std::vector<std::string> Copies() {
    std::lock_guard lock(mu_);
    return copies_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> copies_;
};

// A node that fails for the store is recorded in the house's words, in its step and in the
// run, whichever copy a client reads; the driver's words, which name the database, go to the
// log only. A node's own failure keeps its words.
TEST_F(ServiceTest, AStoreFailureIsRecordedInTheHousesWords) {
  const Error unreachable = errors::WithCause(
      "No suitable servers found: kuvo_test_db.conversations: connection refused",
      storage::ErrUnavailable);
  const Error refused = errors::WithCause(
      "E11000 duplicate key error collection: kuvo_test_db.messages", storage::ErrRefused);
  const Error own = errors::New("tool bulunamadı: hava.durumu");
  struct Case {
    const char* name;
    Error err;
    bool looped;
    std::string step;  // the failing node's step
    std::string run;   // the run's, and a loop's around the node
  };
  const std::vector<Case> cases = {
      {"unreachable", unreachable, false, std::string(storage::kToldUnavailable),
       std::string(storage::kToldUnavailable)},
      {"refused", refused, false, std::string(storage::kToldFailed),
       std::string(storage::kToldFailed)},
      {"unreachable in a loop", unreachable, true, std::string(storage::kToldUnavailable),
       std::string(storage::kToldUnavailable)},
      {"its own failure", own, false, "tool bulunamadı: hava.durumu",
       "Hava: tool bulunamadı: hava.durumu"},
      {"its own failure in a loop", own, true, "tool bulunamadı: hava.durumu",
       "Hava: tool bulunamadı: hava.durumu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deps deps = allDeps();
    std::static_pointer_cast<fakeTools>(deps.Tools)->scripted["hava"] = Fail(c.err);
    auto capture = log::NewCaptureLogger();
    Options opts;
    opts.Logger = capture.logger;
    auto store = std::make_shared<savedCopies>();
    make(opts, deps, store);
    const Node tool = node("t", "tool", json{{"name", "hava"}}, "Hava");
    auto w = svc_->Create(
        bg, "u1",
        c.looped ? graph({node("in", "input"), node("each", "loop", json{{"items", "{{input}}"}}),
                          tool, node("out", "output")},
                         {edge("in", "each"), edge("each", "t", "body"), edge("each", "out")})
                 : graph({node("in", "input"), tool, node("out", "output")},
                         {edge("in", "t"), edge("t", "out")}));
    ASSERT_TRUE(w) << w.error().Message();
    auto s = svc_->Start(bg, "u1", w->ID, "a\nb", "");
    ASSERT_TRUE(s) << s.error().Message();
    finished_.WaitFor(s->ID);

    auto stored = svc_->GetExecution(bg, "u1", s->ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Status, "failed");
    EXPECT_EQ(stored->Error, c.run);
    ASSERT_EQ(stored->Steps.size(), c.looped ? 3u : 2u);
    EXPECT_EQ(stored->Steps.back().Status, "error");
    EXPECT_EQ(stored->Steps.back().Error, c.step);
    // The loop's step ends as the run does.
    if (c.looped) {
      EXPECT_EQ(stored->Steps[1].Error, c.run);
    }
    const std::vector<std::string> copies = store->Copies();
    EXPECT_FALSE(copies.empty());
    for (const std::string& copy : copies) {
      EXPECT_THAT(copy, ::testing::Not(HasSubstr("kuvo_test_db")));
    }
    EXPECT_FALSE(svc_->Close(bg));
    svc_.reset();
    if (c.err.SameAs(own)) continue;
    EXPECT_TRUE(capture.sink->Contains("kuvo_test_db")) << "the log keeps the driver's words";
  }
}

TEST_F(ServiceTest, UpdateAndDuplicate) {
  make();
  Workflow w = saveAsk();
  Workflow changed = w;
  changed.Name = "  Yeni ad ";
  changed.ID = "wf_other";
  changed.UserID = "u9";
  auto updated = svc_->Update(bg, "u1", w.ID, changed);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->ID, w.ID);
  EXPECT_EQ(updated->UserID, "u1");
  EXPECT_EQ(updated->Name, "Yeni ad");
  EXPECT_EQ(updated->CreatedAt, w.CreatedAt);
  EXPECT_TRUE(errors::Is(svc_->Update(bg, "u2", w.ID, changed).error(), ErrNotFound));

  changed.Name = "";
  for (int i = 0; i < 100; ++i) changed.Name += "ğ";
  ASSERT_TRUE(svc_->Update(bg, "u1", w.ID, changed));
  auto copy = svc_->Duplicate(bg, "u1", w.ID);
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_NE(copy->ID, w.ID);
  EXPECT_EQ(copy->Name, changed.Name.substr(0, 92 * 2) + " (kopya)");
  EXPECT_EQ(svc_->List(bg, "u1", {"kopya"}, 0, 0)->size(), 1u);
}

}  // namespace
}  // namespace kuvo::workflow
