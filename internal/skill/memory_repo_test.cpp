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

// Skills belong to no account: together they are bounded as one account of their own. A skill
// past the bound is refused, one that grows past it keeps its old form, a delete makes room.
TEST(MemoryRepo, SkillsTogetherAreBoundedInBytes) {
  auto budget = std::make_shared<limits::Budget>(20000, 1000000);
  auto repo = NewMemoryRepo(budget);
  auto big = [](std::string id, std::string name) {
    Skill s = make(std::move(id), std::move(name));
    s.Description = std::string(8000, 'd');
    return s;
  };
  ASSERT_FALSE(repo->Create(bg, big("s1", "a")));
  ASSERT_FALSE(repo->Create(bg, big("s2", "b")));
  const Error full = repo->Create(bg, big("s3", "c"));
  EXPECT_TRUE(errors::Is(full, limits::ErrStoreFull));
  EXPECT_TRUE(full.Message().starts_with("skill: paylaşılan kayıtların bellek içi"));
  EXPECT_TRUE(errors::Is(repo->Get(bg, "s3").error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(repo->GetByName(bg, "c").error(), ErrNotFound));

  Skill grown = big("s1", "a");
  grown.Description = std::string(16000, 'd');
  EXPECT_TRUE(errors::Is(repo->Update(bg, grown), limits::ErrStoreFull));
  EXPECT_EQ(repo->Get(bg, "s1")->Description.size(), 8000u);
  const Skill s1 = *repo->Get(bg, "s1");
  EXPECT_TRUE(errors::Is(repo->SetEmbedding(bg, "s1", std::vector<float>(4000, 1), s1.UpdatedAt),
                         limits::ErrStoreFull));
  EXPECT_TRUE(repo->Get(bg, "s1")->Embedding.empty());

  ASSERT_FALSE(repo->Delete(bg, "s2"));
  EXPECT_FALSE(repo->Create(bg, big("s3", "c")));
  ASSERT_FALSE(repo->Delete(bg, "s1"));
  ASSERT_FALSE(repo->Delete(bg, "s3"));
  EXPECT_EQ(budget->Held(), 0u);
}

}  // namespace
}  // namespace kuvo::skill
