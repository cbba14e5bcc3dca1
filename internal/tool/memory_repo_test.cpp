#include <gtest/gtest.h>

#include "internal/tool/repository.hpp"

namespace kuvo::tool {
namespace {

Tool record(std::string id, std::string name) {
  Tool t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Description = "açıklama";
  Normalize(t);
  return t;
}

std::vector<std::string> names(const std::vector<Tool>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.Name);
  return out;
}

class MemoryRepoTest : public ::testing::Test {
 protected:
  Context ctx = Context::Background();
  MemoryRepo repo;
};

TEST_F(MemoryRepoTest, CreateRefusesMissingIdAndTakenIdOrName) {
  ASSERT_FALSE(repo.Create(ctx, record("1", "a")));
  EXPECT_EQ(repo.Create(ctx, record("", "b")).Message(), "tool: kimlik gerekli");
  EXPECT_TRUE(errors::Is(repo.Create(ctx, record("1", "new")), ErrDuplicateName));
  EXPECT_TRUE(errors::Is(repo.Create(ctx, record("2", "a")), ErrDuplicateName));
  EXPECT_TRUE(errors::Is(repo.Get(ctx, "2").error(), ErrNotFound));
}

TEST_F(MemoryRepoTest, RenameKeepsIndexRight) {
  ASSERT_FALSE(repo.Create(ctx, record("1", "x")));
  ASSERT_FALSE(repo.Create(ctx, record("2", "other")));

  EXPECT_FALSE(repo.Update(ctx, record("1", "x")));  // its own name
  EXPECT_TRUE(errors::Is(repo.Update(ctx, record("1", "other")), ErrDuplicateName));
  EXPECT_EQ(repo.GetByName(ctx, "x")->ID, "1");
  EXPECT_EQ(repo.GetByName(ctx, "other")->ID, "2");

  ASSERT_FALSE(repo.Update(ctx, record("1", "y")));
  EXPECT_TRUE(errors::Is(repo.GetByName(ctx, "x").error(), ErrNotFound));
  EXPECT_EQ(repo.GetByName(ctx, "y")->ID, "1");
  EXPECT_FALSE(repo.Create(ctx, record("3", "x")));
}

TEST_F(MemoryRepoTest, UpdateOfUnknownIdIsNotFoundEvenWhenNameCollides) {
  ASSERT_FALSE(repo.Create(ctx, record("1", "a")));
  EXPECT_TRUE(errors::Is(repo.Update(ctx, record("9", "a")), ErrNotFound));
  EXPECT_EQ(repo.Update(ctx, record("", "a")).Message(), "tool: kimlik gerekli");
}

TEST_F(MemoryRepoTest, ReturnedRecordsAreCopies) {
  Tool t = record("1", "a");
  t.Config = {{"nested", {{"k", 1}}}};
  ASSERT_FALSE(repo.Create(ctx, t));
  t.Config["nested"]["k"] = 99;  // the caller's record is not kept
  auto got = repo.Get(ctx, "1");
  ASSERT_TRUE(got.has_value());
  got->Config["nested"]["k"] = 2;
  EXPECT_EQ(repo.Get(ctx, "1")->Config["nested"]["k"], 1);
}

TEST_F(MemoryRepoTest, DeleteFreesTheName) {
  ASSERT_FALSE(repo.Create(ctx, record("1", "a")));
  EXPECT_FALSE(repo.Delete(ctx, "1"));
  EXPECT_TRUE(errors::Is(repo.Delete(ctx, "1"), ErrNotFound));
  EXPECT_TRUE(errors::Is(repo.GetByName(ctx, "a").error(), ErrNotFound));
  EXPECT_FALSE(repo.Create(ctx, record("2", "a")));
}

TEST_F(MemoryRepoTest, ListPaging) {
  for (const char* n : {"c", "a", "b"}) ASSERT_FALSE(repo.Create(ctx, record(n, n)));
  struct Case {
    int limit, offset;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {0, 0, {"a", "b", "c"}}, {0, 5, {}},         {0, 3, {}},         {0, -1, {"a", "b", "c"}},
      {2, 2, {"c"}},           {2, 0, {"a", "b"}}, {-1, 1, {"b", "c"}}, {5, 0, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    auto got = repo.List(ctx, {}, c.limit, c.offset);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(names(*got), c.want) << "limit " << c.limit << " offset " << c.offset;
  }
}

TEST_F(MemoryRepoTest, ListFilters) {
  Tool web = record("1", "web.search");
  web.Title = "Web araması";
  web.Tags = {"web", "arama"};
  web.Risk = "medium";
  Tool fs = record("2", "fs.read");
  fs.Description = "Dosya OKUR";
  fs.Kind = "builtin";
  fs.Status = "disabled";
  Tool calc = record("3", "calc");
  for (const auto& t : {web, fs, calc}) ASSERT_FALSE(repo.Create(ctx, t));

  struct Case {
    const char* name;
    ListFilter filter;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no filter", {}, {"calc", "fs.read", "web.search"}},
      {"query trimmed and folded", {.Query = "  WEB "}, {"web.search"}},
      {"query in description", {.Query = "okur"}, {"fs.read"}},
      {"tag exact", {.Tag = "web"}, {"web.search"}},
      {"tag not folded", {.Tag = "Web"}, {}},
      {"status", {.Status = "disabled"}, {"fs.read"}},
      {"kind", {.Kind = "custom"}, {"calc", "web.search"}},
      {"risk", {.Risk = "medium"}, {"web.search"}},
      {"all conditions at once", {.Kind = "custom", .Risk = "low"}, {"calc"}},
  };
  for (const auto& c : cases) {
    auto got = repo.List(ctx, c.filter, 0, 0);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(names(*got), c.want) << c.name;
  }
}

// Tools belong to no account: together they are bounded as one account of their own.
TEST(MemoryRepoBudget, ToolsTogetherAreBoundedInBytes) {
  auto budget = std::make_shared<limits::Budget>(21000, 1000000);
  MemoryRepo repo(budget);
  const Context ctx = Context::Background();
  auto big = [](std::string id, std::string name, std::size_t bytes) {
    Tool t = record(std::move(id), std::move(name));
    t.Description = std::string(bytes, 'd');
    return t;
  };
  ASSERT_FALSE(repo.Create(ctx, big("1", "a", 8000)));
  ASSERT_FALSE(repo.Create(ctx, big("2", "b", 8000)));
  EXPECT_TRUE(errors::Is(repo.Create(ctx, big("3", "c", 8000)), limits::ErrStoreFull));
  EXPECT_TRUE(errors::Is(repo.Get(ctx, "3").error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(repo.Update(ctx, big("1", "a", 16000)), limits::ErrStoreFull));
  EXPECT_EQ(repo.Get(ctx, "1")->Description.size(), 8000u);
  ASSERT_FALSE(repo.Delete(ctx, "2"));
  EXPECT_FALSE(repo.Create(ctx, big("3", "c", 8000)));
  ASSERT_FALSE(repo.Delete(ctx, "1"));
  ASSERT_FALSE(repo.Delete(ctx, "3"));
  EXPECT_EQ(budget->Held(), 0u);
}

}  // namespace
}  // namespace kuvo::tool
