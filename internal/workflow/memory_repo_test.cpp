#include "internal/workflow/memory_repo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kuvo::workflow
