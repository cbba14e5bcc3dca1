#include "internal/workflow/memory_repo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "testing/eventually.hpp"
#include "testing/heap_meter.hpp"

namespace kuvo::workflow {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

const Context bg = Context::Background();
const timefmt::Time t0 = timefmt::Time{} + 1000h;

Workflow wf(std::string id, std::string user, std::string name, timefmt::Time updated) {
  Workflow w;
  w.ID = std::move(id);
  w.UserID = std::move(user);
  w.Name = std::move(name);
  w.UpdatedAt = updated;
  return w;
}

Execution ex(std::string id, std::string user, std::string workflow, std::string status,
             timefmt::Time started) {
  Execution e;
  e.ID = std::move(id);
  e.UserID = std::move(user);
  e.WorkflowID = std::move(workflow);
  e.Status = std::move(status);
  e.StartedAt = started;
  return e;
}

template <class T>
std::vector<std::string> ids(const Result<std::vector<T>>& list) {
  std::vector<std::string> out;
  for (const T& v : *list) out.push_back(v.ID);
  return out;
}

TEST(MemoryRepo, WorkflowsBelongToTheirOwner) {
  MemoryRepo repo;
  EXPECT_EQ(repo.Create(bg, wf("", "u1", "x", t0)).Message(), "workflow: kimlik gerekli");
  ASSERT_FALSE(repo.Create(bg, wf("wf_a", "u1", "Haftalık rapor", t0)));
  EXPECT_EQ(repo.Create(bg, wf("wf_a", "u1", "x", t0)).Message(), "workflow: bu kimlik zaten var");

  EXPECT_TRUE(errors::Is(repo.Get(bg, "u2", "wf_a").error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(repo.Update(bg, wf("wf_a", "u2", "x", t0)), ErrNotFound));
  EXPECT_TRUE(errors::Is(repo.Delete(bg, "u2", "wf_a"), ErrNotFound));

  auto got = repo.Get(bg, "u1", "wf_a");
  ASSERT_TRUE(got);
  got->Name = "changed";
  EXPECT_EQ(repo.Get(bg, "u1", "wf_a")->Name, "Haftalık rapor");
  EXPECT_FALSE(repo.Delete(bg, "u1", "wf_a"));
  EXPECT_TRUE(errors::Is(repo.Get(bg, "u1", "wf_a").error(), ErrNotFound));
}

TEST(MemoryRepo, ListFiltersSortsAndPages) {
  MemoryRepo repo;
  ASSERT_FALSE(repo.Create(bg, wf("wf_b", "u1", "Haftalık rapor", t0)));
  ASSERT_FALSE(repo.Create(bg, wf("wf_a", "u1", "Günlük RAPOR", t0)));
  ASSERT_FALSE(repo.Create(bg, wf("wf_c", "u1", "Yeni", t0 + 1s)));
  ASSERT_FALSE(repo.Create(bg, wf("wf_d", "u2", "rapor", t0)));

  EXPECT_THAT(ids(repo.List(bg, "u1", {}, 0, 0)), ElementsAre("wf_c", "wf_a", "wf_b"));
  EXPECT_THAT(ids(repo.List(bg, "u1", {" RAPOR "}, 0, 0)), ElementsAre("wf_a", "wf_b"));
  EXPECT_THAT(ids(repo.List(bg, "u1", {"rapor"}, 0, 2)), ElementsAre());
  EXPECT_THAT(ids(repo.List(bg, "u1", {}, 1, -3)), ElementsAre("wf_c"));
  EXPECT_THAT(ids(repo.List(bg, "u1", {}, 0, 1)), ElementsAre("wf_a", "wf_b"));
}

TEST(MemoryRepo, Executions) {
  MemoryRepo repo;
  EXPECT_EQ(repo.CreateExecution(bg, ex("", "u1", "wf_a", "running", t0)).Message(),
            "workflow: yürütme kimliği gerekli");
  Execution running = ex("exec_1", "u1", "wf_a", "running", t0);
  running.Steps = {Step{.Index = 1, .Status = "ok"}, Step{.Index = 2, .Status = "running"}};
  ASSERT_FALSE(repo.CreateExecution(bg, running));
  ASSERT_FALSE(repo.CreateExecution(bg, ex("exec_2", "u1", "wf_b", "running", t0 + 1s)));
  ASSERT_FALSE(repo.CreateExecution(bg, ex("exec_3", "u1", "wf_a", "succeeded", t0 + 2s)));
  ASSERT_FALSE(repo.CreateExecution(bg, ex("exec_4", "u2", "wf_a", "running", t0)));
  EXPECT_EQ(repo.CreateExecution(bg, running).Message(), "workflow: bu yürütme kimliği zaten var");

  EXPECT_THAT(ids(repo.ListExecutions(bg, "u1", {"", "running"}, 0, 0)),
              ElementsAre("exec_2", "exec_1"));
  EXPECT_THAT(ids(repo.ListExecutions(bg, "u1", {"wf_a", ""}, 0, 0)),
              ElementsAre("exec_3", "exec_1"));

  auto copy = repo.GetExecution(bg, "u1", "exec_1");
  ASSERT_TRUE(copy);
  copy->Steps[0].Status = "error";
  EXPECT_EQ(repo.GetExecution(bg, "u1", "exec_1")->Steps[0].Status, "ok");
  EXPECT_TRUE(errors::Is(repo.UpdateExecution(bg, ex("exec_1", "u2", "wf_a", "failed", t0)),
                         ErrNotFound));

  auto failed = repo.FailRunning(bg, "yarım kaldı", t0 + 5s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, 3);
  Execution closed = *repo.GetExecution(bg, "u1", "exec_1");
  EXPECT_EQ(closed.Status, "failed");
  EXPECT_EQ(closed.Error, "yarım kaldı");
  EXPECT_EQ(closed.LatencyMs, 5000);
  EXPECT_EQ(closed.Steps[0].Status, "ok");
  EXPECT_EQ(closed.Steps[1].Status, "error");
  EXPECT_EQ(closed.Steps[1].Error, "yarım kaldı");
  EXPECT_EQ(repo.GetExecution(bg, "u1", "exec_3")->Status, "succeeded");

  EXPECT_EQ(*repo.DeleteExecutionsByWorkflow(bg, "u1", "wf_a"), 2);
  EXPECT_EQ(*repo.DeleteExecutionsByWorkflow(bg, "u1", "wf_none"), 0);
  EXPECT_TRUE(repo.GetExecution(bg, "u2", "exec_4"));
}

// A list of one record out of a hundred large ones holds that record only: the store orders
// the others in place and copies nothing but the page.
TEST(MemoryRepo, ListingCopiesOnlyThePage) {
  if (!testing::HeapMeter::Available()) GTEST_SKIP() << "heap counting needs the sanitizer build";
  MemoryRepo repo;
  Execution big = ex("exec_x", "u1", "wf_a", "succeeded", t0);
  for (int i = 0; i < 20; ++i) {
    big.Steps.push_back(Step{.Index = i + 1, .Output = std::string(8000, 'c')});
  }
  Workflow large = wf("wf_x", "u1", "Rapor", t0);
  large.Description = std::string(100000, 'd');
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(100 + i);
    big.ID = "exec_" + n;
    big.StartedAt = t0 + std::chrono::seconds(i);
    ASSERT_FALSE(repo.CreateExecution(bg, big));
    large.ID = "wf_" + n;
    large.UpdatedAt = t0 + std::chrono::seconds(i);
    ASSERT_FALSE(repo.Create(bg, large));
  }

  std::int64_t one_execution = 0;
  std::int64_t one_workflow = 0;
  {
    testing::HeapMeter m;
    Execution copy = big;
    one_execution = m.Peak();
  }
  {
    testing::HeapMeter m;
    Workflow copy = large.Clone();
    one_workflow = m.Peak();
  }
  struct Case {
    int limit, offset;
    std::string want;
  };
  const Case cases[] = {{1, 0, "199"}, {1, 50, "149"}, {1, 99, "100"}};
  for (const Case& c : cases) {
    testing::HeapMeter m;
    auto runs = repo.ListExecutions(bg, "u1", {}, c.limit, c.offset);
    const std::int64_t runs_peak = m.Peak();
    EXPECT_THAT(ids(runs), ElementsAre("exec_" + c.want)) << c.offset;
    EXPECT_LT(runs_peak, 2 * one_execution) << c.offset;

    testing::HeapMeter m2;
    auto flows = repo.List(bg, "u1", {}, c.limit, c.offset);
    const std::int64_t flows_peak = m2.Peak();
    EXPECT_THAT(ids(flows), ElementsAre("wf_" + c.want)) << c.offset;
    EXPECT_LT(flows_peak, 2 * one_workflow) << c.offset;
  }

  // Handed over one at a time, the whole page holds one execution at a time.
  std::vector<std::string> seen;
  seen.reserve(100);
  std::int64_t each_peak = 0;
  {
    testing::HeapMeter m;
    ASSERT_FALSE(repo.ListExecutionsEach(bg, "u1", {}, 0, 0,
                                         [&](const Execution& e) { seen.push_back(e.ID); }));
    each_peak = m.Peak();
  }
  EXPECT_EQ(seen, ids(repo.ListExecutions(bg, "u1", {}, 0, 0)));
  EXPECT_LT(each_peak, 2 * one_execution);
}

// A run deleted after the page was chosen, or no longer matching its filter, is left out
// rather than handed over stale.
TEST(MemoryRepo, ListingOneAtATimeLeavesOutWhatChangedMeanwhile) {
  MemoryRepo repo;
  ASSERT_FALSE(repo.CreateExecution(bg, ex("exec_1", "u1", "wf_a", "running", t0 + 3s)));
  ASSERT_FALSE(repo.CreateExecution(bg, ex("exec_2", "u1", "wf_b", "running", t0 + 2s)));
  ASSERT_FALSE(repo.CreateExecution(bg, ex("exec_3", "u1", "wf_a", "running", t0 + 1s)));
  std::vector<std::string> seen;
  ASSERT_FALSE(repo.ListExecutionsEach(bg, "u1", {"", "running"}, 0, 0, [&](const Execution& e) {
    if (seen.empty()) {
      ASSERT_EQ(*repo.DeleteExecutionsByWorkflow(bg, "u1", "wf_b"), 1);
      ASSERT_FALSE(repo.UpdateExecution(bg, ex("exec_3", "u1", "wf_a", "succeeded", t0 + 1s)));
    }
    seen.push_back(e.ID);
  }));
  EXPECT_THAT(seen, ElementsAre("exec_1"));
}

// The history is bounded in bytes as well: each account keeps the newest finished runs that
// fit, a finished run saved again with more weighs its new size, and running ones are neither
// weighed nor dropped.
TEST(MemoryRepo, KeepsTheNewestFinishedExecutionsWithinTheByteBound) {
  constexpr std::size_t kText = 100000;
  MemoryRepo repo(950000);  // nine runs of a little over kText fit, ten do not
  auto heavy = [](std::string id, std::string user, std::string status, timefmt::Time at,
                  std::size_t text) {
    Execution e = ex(std::move(id), std::move(user), "wf_a", std::move(status), at);
    e.Steps = {Step{.Index = 1, .Status = "ok", .Output = std::string(text, 'x')}};
    return e;
  };
  auto listed = [&](const std::string& user) {
    return ids(repo.ListExecutions(bg, user, {}, 0, 0));
  };
  auto newest = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i >= to; --i) out.push_back("exec_" + std::to_string(i));
    return out;
  };

  // Heavier than the bound alone, and the oldest: kept while it runs.
  ASSERT_FALSE(repo.CreateExecution(bg, heavy("exec_run", "u1", "running", t0, 10 * kText)));
  ASSERT_FALSE(repo.CreateExecution(bg, heavy("exec_other", "u2", "failed", t0, kText)));
  for (int i = 101; i <= 112; ++i) {
    ASSERT_FALSE(repo.CreateExecution(
        bg, heavy("exec_" + std::to_string(i), "u1", "succeeded", t0 + (i - 100) * 1s, kText)));
  }
  std::vector<std::string> want = newest(112, 104);
  want.push_back("exec_run");
  EXPECT_EQ(listed("u1"), want);

  // The newest saved again three times as heavy: the two oldest make room for it.
  ASSERT_FALSE(repo.UpdateExecution(bg, heavy("exec_112", "u1", "succeeded", t0 + 12s, 3 * kText)));
  want = newest(112, 106);
  want.push_back("exec_run");
  EXPECT_EQ(listed("u1"), want);

  // Closed by a restart, the running one is the oldest finished and does not fit: it goes, and
  // nothing newer with it.
  EXPECT_EQ(*repo.FailRunning(bg, "yarım kaldı", t0 + 60s), 1);
  EXPECT_EQ(listed("u1"), newest(112, 106));
  EXPECT_THAT(listed("u2"), ElementsAre("exec_other"));
}

// Workflows count against their owner's share of the in-memory stores: a workflow past it is
// refused and what was stored stays; a refused update leaves the stored one; a delete gives the
// bytes back.
TEST(MemoryRepo, WorkflowsAreBoundedInBytesPerAccountAndInTotal) {
  auto budget = std::make_shared<limits::Budget>(40000, 60000);
  MemoryRepo repo(kMaxKeptExecutionBytes, limits::kKeptExecutionBytesTotal, budget);
  auto big = [](std::string id, std::string user, std::size_t bytes) {
    Workflow w = wf(std::move(id), std::move(user), "akış", t0);
    Node n;
    n.ID = "n1";
    n.Config = {{"prompt", std::string(bytes, 'x')}};
    w.Nodes.push_back(std::move(n));
    return w;
  };
  ASSERT_FALSE(repo.Create(bg, big("wf_1", "u1", 15000)));
  ASSERT_FALSE(repo.Create(bg, big("wf_2", "u1", 15000)));
  const Error full = repo.Create(bg, big("wf_3", "u1", 15000));
  EXPECT_TRUE(errors::Is(full, limits::ErrStoreFull));
  EXPECT_TRUE(full.Message().starts_with("workflow: hesabın bellek içi depolardaki yeri doldu"));
  EXPECT_TRUE(errors::Is(repo.Get(bg, "u1", "wf_3").error(), ErrNotFound));
  EXPECT_EQ(ids(repo.List(bg, "u1", {}, 0, 0)).size(), 2u);

  // Grown past the share, the update is refused and the stored workflow is as it was.
  const std::size_t held = budget->Held("u1");
  EXPECT_TRUE(errors::Is(repo.Update(bg, big("wf_1", "u1", 30000)), limits::ErrStoreFull));
  EXPECT_EQ(repo.Get(bg, "u1", "wf_1")->Nodes[0].Config["prompt"].get<std::string>().size(),
            15000u);
  EXPECT_EQ(budget->Held("u1"), held);

  // Another account meets the total that u1's workflows fill most of.
  ASSERT_FALSE(repo.Create(bg, big("wf_4", "u2", 15000)));
  const Error total = repo.Create(bg, big("wf_5", "u2", 15000));
  EXPECT_TRUE(total.Message().starts_with("workflow: sunucunun bellek içi depolarındaki yer doldu"));

  // A delete gives the bytes back, and the refused write now fits.
  ASSERT_FALSE(repo.Delete(bg, "u1", "wf_2"));
  EXPECT_LT(budget->Held("u1"), held);
  EXPECT_FALSE(repo.Create(bg, big("wf_3", "u1", 15000)));
  ASSERT_FALSE(repo.Delete(bg, "u1", "wf_1"));
  ASSERT_FALSE(repo.Delete(bg, "u1", "wf_3"));
  ASSERT_FALSE(repo.Delete(bg, "u2", "wf_4"));
  EXPECT_EQ(budget->Held(), 0u);
}

// The finished runs of all accounts together are bounded too: past it the account holding the
// most gives up its oldest finished run first, and a running one is never dropped.
TEST(MemoryRepo, FinishedExecutionsOfAllAccountsAreBoundedTogether) {
  constexpr std::size_t kText = 100000;
  // Each account may keep ten runs; all together a little under seven.
  MemoryRepo repo(10 * kText + 50000, 7 * kText);
  auto heavy = [](std::string id, std::string user, std::string status, timefmt::Time at) {
    Execution e = ex(std::move(id), std::move(user), "wf_a", std::move(status), at);
    e.Output = std::string(kText, 'x');
    return e;
  };
  auto has = [&](const std::string& user, const std::string& id) {
    return repo.GetExecution(bg, user, id).has_value();
  };
  ASSERT_FALSE(repo.CreateExecution(bg, heavy("exec_run", "u1", "running", t0)));
  for (int i = 1; i <= 4; ++i) {
    ASSERT_FALSE(repo.CreateExecution(
        bg, heavy("exec_u1_" + std::to_string(i), "u1", "succeeded", t0 + i * 1s)));
  }
  ASSERT_FALSE(repo.CreateExecution(bg, heavy("exec_u2_1", "u2", "failed", t0 + 10s)));
  ASSERT_FALSE(repo.CreateExecution(bg, heavy("exec_u2_2", "u2", "failed", t0 + 11s)));
  // Six finished fit; the seventh, u2's, makes u1 (holding the most) drop its oldest.
  EXPECT_TRUE(has("u1", "exec_u1_1"));
  ASSERT_FALSE(repo.CreateExecution(bg, heavy("exec_u2_3", "u2", "failed", t0 + 12s)));
  EXPECT_FALSE(has("u1", "exec_u1_1"));
  EXPECT_TRUE(has("u1", "exec_u1_2"));
  EXPECT_TRUE(has("u2", "exec_u2_1"));
  // With its next run u2 holds the most, so its own oldest goes.
  ASSERT_FALSE(repo.CreateExecution(bg, heavy("exec_u2_4", "u2", "failed", t0 + 13s)));
  EXPECT_FALSE(has("u2", "exec_u2_1"));
  EXPECT_TRUE(has("u1", "exec_u1_2"));
  EXPECT_EQ(repo.ListExecutions(bg, "u1", {}, 0, 0)->size() +
                repo.ListExecutions(bg, "u2", {}, 0, 0)->size(),
            7u);  // six finished and the running one
  EXPECT_TRUE(has("u1", "exec_run"));
  EXPECT_TRUE(has("u2", "exec_u2_4"));
}

// Each account keeps its newest finished runs up to the bound; the oldest finished go first,
// whichever way a run finishes, and a running one stays however old it is.
TEST(MemoryRepo, KeepsTheNewestFinishedExecutionsOfEachAccount) {
  MemoryRepo repo;
  ASSERT_FALSE(repo.CreateExecution(bg, ex("exec_run", "u1", "wf_a", "running", t0)));
  ASSERT_FALSE(repo.CreateExecution(bg, ex("exec_other", "u2", "wf_a", "failed", t0)));
  const int kept = static_cast<int>(kMaxKeptExecutions);
  for (int i = 1; i <= kept; ++i) {
    ASSERT_FALSE(repo.CreateExecution(
        bg, ex("exec_" + std::to_string(10000 + i), "u1", "wf_a", "succeeded", t0 + i * 1s)));
  }
  auto all = [&](const std::string& user) {
    return repo.ListExecutions(bg, user, {}, 0, 0)->size();
  };
  auto has = [&](const std::string& user, const std::string& id) {
    return repo.GetExecution(bg, user, id).has_value();
  };
  EXPECT_EQ(all("u1"), kMaxKeptExecutions + 1);
  EXPECT_TRUE(has("u1", "exec_10001"));

  // A run that finishes later drops the oldest finished one.
  Execution late = ex("exec_late", "u1", "wf_b", "running", t0 + (kept + 1) * 1s);
  ASSERT_FALSE(repo.CreateExecution(bg, late));
  EXPECT_TRUE(has("u1", "exec_10001"));
  late.Status = "succeeded";
  ASSERT_FALSE(repo.UpdateExecution(bg, late));
  EXPECT_FALSE(has("u1", "exec_10001"));
  EXPECT_TRUE(has("u1", "exec_10002"));
  EXPECT_TRUE(has("u1", "exec_late"));
  EXPECT_TRUE(has("u1", "exec_run"));
  EXPECT_EQ(all("u1"), kMaxKeptExecutions + 1);
  // Updating a finished run again neither drops nor counts it twice.
  late.Output = "tamam";
  ASSERT_FALSE(repo.UpdateExecution(bg, late));
  EXPECT_TRUE(has("u1", "exec_10002"));

  // One created finished counts as well; an older one than all kept is itself the one dropped.
  ASSERT_FALSE(repo.CreateExecution(bg, ex("exec_new", "u1", "wf_b", "cancelled", t0 + 5000s)));
  EXPECT_FALSE(has("u1", "exec_10002"));
  ASSERT_FALSE(repo.CreateExecution(bg, ex("exec_old", "u1", "wf_b", "failed", t0 - 1s)));
  EXPECT_FALSE(has("u1", "exec_old"));
  EXPECT_EQ(all("u1"), kMaxKeptExecutions + 1);

  // The running one, closed by a restart, is now the oldest finished.
  EXPECT_EQ(*repo.FailRunning(bg, "yarım kaldı", t0 + 6000s), 1);
  EXPECT_FALSE(has("u1", "exec_run"));
  EXPECT_EQ(all("u1"), kMaxKeptExecutions);

  // Deleted runs leave room: nothing more is dropped until the bound is reached again.
  EXPECT_EQ(*repo.DeleteExecutionsByWorkflow(bg, "u1", "wf_b"), 2);
  ASSERT_FALSE(repo.CreateExecution(bg, ex("exec_refill", "u1", "wf_c", "failed", t0 + 7000s)));
  EXPECT_TRUE(has("u1", "exec_10003"));
  ASSERT_FALSE(repo.CreateExecution(bg, ex("exec_more", "u1", "wf_c", "failed", t0 + 7001s)));
  ASSERT_FALSE(repo.CreateExecution(bg, ex("exec_most", "u1", "wf_c", "failed", t0 + 7002s)));
  EXPECT_FALSE(has("u1", "exec_10003"));
  EXPECT_EQ(all("u1"), kMaxKeptExecutions);

  EXPECT_TRUE(has("u2", "exec_other"));
}

// One account's read held under the store's lock (a run written out as its client takes it)
// holds nothing another account's writes need: its workflows and its running steps go on.
TEST(MemoryRepoLocks, AnotherAccountsWritesPassWhileAReadIsHeld) {
  MemoryRepo repo;
  ASSERT_FALSE(repo.CreateExecution(bg, ex("exec_a", "a", "wf_a", "succeeded", t0)));
  ASSERT_FALSE(repo.CreateExecution(bg, ex("exec_b", "b", "wf_b", "running", t0)));

  std::promise<void> held, release;
  auto read = std::async(std::launch::async, [&] {
    return repo.ReadExecution(bg, "a", "exec_a", [&](const Execution&) {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  auto writes = std::async(std::launch::async, [&]() -> std::string {
    if (repo.Create(bg, wf("wf_b", "b", "Rapor", t0))) return "create";
    if (repo.Update(bg, wf("wf_b", "b", "Haftalık rapor", t0 + 1s))) return "update";
    Execution step = ex("exec_b", "b", "wf_b", "succeeded", t0);
    if (repo.UpdateExecution(bg, step)) return "run";
    if (repo.List(bg, "b", {.Query = "haftalık"}, 0, 0)->size() != 1) return "list";
    if (repo.Delete(bg, "b", "wf_b")) return "delete";
    return "";
  });
  const bool passed = testing::Finishes(writes);
  release.set_value();
  ASSERT_TRUE(passed) << "another account's writes waited for the held read";
  EXPECT_EQ(writes.get(), "");
  EXPECT_FALSE(read.get());
}

// A listing by a phrase is one of the account's searches: beyond its share it waits for one of
// its own and is refused when none ends in time; plain listings and other accounts go on.
TEST(MemoryRepoLocks, AListingByAPhraseBeyondTheSharesIsRefused) {
  auto turns = std::make_shared<limits::Turns>();
  MemoryRepo repo(kMaxKeptExecutionBytes, limits::kKeptExecutionBytesTotal, nullptr, turns, 50ms);
  ASSERT_FALSE(repo.Create(bg, wf("wf_a", "a", "Haftalık rapor", t0)));
  ASSERT_FALSE(repo.Create(bg, wf("wf_b", "b", "Haftalık rapor", t0)));
  std::vector<limits::Turns::Turn> searching;
  for (int i = 0; i < limits::kAccountTextSearches; ++i) {
    searching.push_back(
        *turns->Take("a", bg, limits::Turns::Clock::now(), limits::ErrSearchesBusy));
  }
  const ListFilter phrase{.Query = "rapor"};
  auto refused = repo.List(bg, "a", phrase, 0, 0);
  EXPECT_TRUE(!refused && errors::Is(refused.error(), limits::ErrSearchesBusy));
  auto refused_ids = repo.ListIDs(bg, "a", phrase, 0, 0);
  EXPECT_TRUE(!refused_ids && errors::Is(refused_ids.error(), limits::ErrSearchesBusy));
  EXPECT_THAT(ids(repo.List(bg, "a", {}, 0, 0)), ElementsAre("wf_a"));
  EXPECT_THAT(ids(repo.List(bg, "b", phrase, 0, 0)), ElementsAre("wf_b"));
  searching.pop_back();
  EXPECT_THAT(ids(repo.List(bg, "a", phrase, 0, 0)), ElementsAre("wf_a"));
  EXPECT_EQ(turns->Held("a"), limits::kAccountTextSearches - 1);
}

}  // namespace
}  // namespace kuvo::workflow
