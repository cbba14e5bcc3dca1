#include "internal/skill/memory_repo.hpp"

#include <gtest/gtest.h>

namespace kuvo::skill {
namespace {

const Context bg = Context::Background();

Skill make(std::string id, std::string name, std::string status = "active",
           std::vector<std::string> tags = {}) {
  Skill s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Description = "Rapor Hazırlar";
  s.Status = std::move(status);
  s.Tags = std::move(tags);
  return s;
}

std::vector<std::string> names(const Result<std::vector<Skill>>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const Skill& s : *list) out.push_back(s.Name);
  }
  return out;
}

TEST(MemoryRepo, CreateRefusesTakenIdsAndNames) {
  auto repo = NewMemoryRepo();
  EXPECT_EQ(repo->Create(bg, make("", "a")).Message(), "skill: kimlik gerekli");
  ASSERT_FALSE(repo->Create(bg, make("s1", "a")));
  EXPECT_TRUE(errors::Is(repo->Create(bg, make("s1", "b")), ErrDuplicateName));
  EXPECT_TRUE(errors::Is(repo->Create(bg, make("s2", "a")), ErrDuplicateName));
  EXPECT_TRUE(errors::Is(repo->Get(bg, "s2").error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(repo->Delete(bg, "s2"), ErrNotFound));
}

TEST(MemoryRepo, RenameKeepsTheNameIndexExact) {
  auto repo = NewMemoryRepo();
  ASSERT_FALSE(repo->Create(bg, make("a", "alpha")));
  ASSERT_FALSE(repo->Create(bg, make("b", "beta")));

  Skill a = *repo->Get(bg, "a");
  a.Name = "beta";
  a.Description = "changed";
  EXPECT_TRUE(errors::Is(repo->Update(bg, a), ErrDuplicateName));
  EXPECT_EQ(repo->Get(bg, "a")->Description, "Rapor Hazırlar");
  EXPECT_EQ(repo->GetByName(bg, "beta")->ID, "b");

  a.Name = "gamma";
  ASSERT_FALSE(repo->Update(bg, a));
  EXPECT_TRUE(errors::Is(repo->GetByName(bg, "alpha").error(), ErrNotFound));
  EXPECT_EQ(repo->GetByName(bg, "gamma")->ID, "a");
  EXPECT_FALSE(repo->Create(bg, make("c", "alpha")));

  ASSERT_FALSE(repo->Delete(bg, "a"));
  EXPECT_TRUE(errors::Is(repo->GetByName(bg, "gamma").error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(repo->Update(bg, a), ErrNotFound));
}

TEST(MemoryRepo, CopiesInAndOut) {
  auto repo = NewMemoryRepo();
  Skill s = make("a", "alpha");
  s.Embedding = {1, 2};
  ASSERT_FALSE(repo->Create(bg, s));
  s.Embedding[0] = 7;
  Skill got = *repo->Get(bg, "a");
  got.Embedding[0] = 9;
  got.Tags.push_back("x");
  EXPECT_EQ(repo->Get(bg, "a")->Embedding, (std::vector<float>{1, 2}));
  EXPECT_TRUE(repo->Get(bg, "a")->Tags.empty());
}

TEST(MemoryRepo, ListFiltersSortsAndPages) {
  auto repo = NewMemoryRepo();
  ASSERT_FALSE(repo->Create(bg, make("1", "zeta", "active", {"rapor"})));
  ASSERT_FALSE(repo->Create(bg, make("2", "alpha", "draft", {"rapor", "ofis"})));
  ASSERT_FALSE(repo->Create(bg, make("3", "mid_report", "active")));
  struct Case {
    ListFilter filter;
    int limit, offset;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0, {"alpha", "mid_report", "zeta"}},
      {{}, 2, 0, {"alpha", "mid_report"}},
      {{}, 0, -1, {"alpha", "mid_report", "zeta"}},
      {{}, 1, 1, {"mid_report"}},
      {{}, 0, 3, {}},
      {{}, 0, 5, {}},
      {{.Status = "active"}, 0, 0, {"mid_report", "zeta"}},
      {{.Tag = "rapor"}, 0, 0, {"alpha", "zeta"}},
      {{.Tag = "RAPOR"}, 0, 0, {}},
      {{.Query = "  REPORT "}, 0, 0, {"mid_report"}},
      {{.Query = "hazırlar"}, 0, 0, {"alpha", "mid_report", "zeta"}},
      {{.Status = "active", .Tag = "ofis"}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(repo->List(bg, c.filter, c.limit, c.offset)), c.want)
        << c.filter.Status << "/" << c.filter.Tag << "/" << c.filter.Query << " " << c.limit
        << "," << c.offset;
  }
}

TEST(MemoryRepo, SetEmbeddingOnlyWhileUnchanged) {
  auto repo = NewMemoryRepo();
  Skill s = make("a", "alpha");
  s.UpdatedAt = timefmt::Time(std::chrono::seconds(100));
  ASSERT_FALSE(repo->Create(bg, s));

  EXPECT_TRUE(errors::Is(repo->SetEmbedding(bg, "a", {1}, s.UpdatedAt + std::chrono::nanoseconds(1)),
                         ErrChanged));
  EXPECT_TRUE(repo->Get(bg, "a")->Embedding.empty());
  EXPECT_TRUE(errors::Is(repo->SetEmbedding(bg, "x", {1}, s.UpdatedAt), ErrNotFound));
  ASSERT_FALSE(repo->SetEmbedding(bg, "a", {1, 2}, s.UpdatedAt));
  Skill got = *repo->Get(bg, "a");
  EXPECT_EQ(got.Embedding, (std::vector<float>{1, 2}));
  EXPECT_EQ(got.UpdatedAt, s.UpdatedAt);
}

}  // namespace
}  // namespace kuvo::skill
