/*
 * Exercises the in-memory tool store: its id and name rules, copying on the way in and out, paging
 * and filters, then the byte budget, sliced listings and search turns per caller. The first tests
 * share a fixture with default limits; the later ones build their own store with a small budget, a
 * chosen slice size or a turns object that the test also holds. Pages are compared as lists of
 * names, which checks their order too. An Error is truthy when it carries a failure, so
 * ASSERT_FALSE on a write means that it went through.
 */
#include <gtest/gtest.h>

#include <future>

#include "internal/tool/repository.hpp"
#include "testing/eventually.hpp"
#include "testing/heap_meter.hpp"

namespace kuvo::tool {

struct MemoryRepoInternals {
  // Listings read `slice` records per hold of the lock, and run `between` between slices.
  static void Slices(MemoryRepo& repo, std::size_t slice, std::function<void()> between = {}) {
    // Both are plain writes without the lock, so call this before a listing runs on another
    // thread.
    repo.slice_ = slice;
    repo.between_slices_ = std::move(between);
  }
};

namespace {

using namespace std::chrono_literals;

// Builds a tool that has passed through Normalize. The filter tests count on the kind "custom" and
// the risk "low" that such a tool has when neither was set.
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

// GoogleTest builds a new fixture for each test, so no record carries over from one to the next.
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
  // The create refused for its name must not have left a record under its id.
  EXPECT_TRUE(errors::Is(repo.Get(ctx, "2").error(), ErrNotFound));
}

// Takes one record through an update that keeps its name, a refused rename and a real one, reading
// the name index after the last two.
TEST_F(MemoryRepoTest, RenameKeepsIndexRight) {
  ASSERT_FALSE(repo.Create(ctx, record("1", "x")));
  ASSERT_FALSE(repo.Create(ctx, record("2", "other")));

  EXPECT_FALSE(repo.Update(ctx, record("1", "x")));  // its own name
  EXPECT_TRUE(errors::Is(repo.Update(ctx, record("1", "other")), ErrDuplicateName));
  // The refused rename must leave both names with their old owners.
  EXPECT_EQ(repo.GetByName(ctx, "x")->ID, "1");
  EXPECT_EQ(repo.GetByName(ctx, "other")->ID, "2");

  ASSERT_FALSE(repo.Update(ctx, record("1", "y")));
  EXPECT_TRUE(errors::Is(repo.GetByName(ctx, "x").error(), ErrNotFound));
  EXPECT_EQ(repo.GetByName(ctx, "y")->ID, "1");
  // The rename gave "x" up, so a new record can take it.
  EXPECT_FALSE(repo.Create(ctx, record("3", "x")));
}

// Update looks for the id before it compares names, so record 9 is reported as not found although
// "a" belongs to record 1. A missing id is refused earlier still.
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
  // Changes only the returned clone, so the next Get must still read 1, neither this 2 nor the 99
  // above.
  got->Config["nested"]["k"] = 2;
  EXPECT_EQ(repo.Get(ctx, "1")->Config["nested"]["k"], 1);
}

TEST_F(MemoryRepoTest, DeleteFreesTheName) {
  ASSERT_FALSE(repo.Create(ctx, record("1", "a")));
  EXPECT_FALSE(repo.Delete(ctx, "1"));
  EXPECT_TRUE(errors::Is(repo.Delete(ctx, "1"), ErrNotFound));
  EXPECT_TRUE(errors::Is(repo.GetByName(ctx, "a").error(), ErrNotFound));
  // The name is free only if Delete removed it from the name index as well as the record from the
  // id map.
  EXPECT_FALSE(repo.Create(ctx, record("2", "a")));
}

TEST_F(MemoryRepoTest, ListPaging) {
  // Created out of order, so the sorted pages below have to come from the store.
  for (const char* n : {"c", "a", "b"}) ASSERT_FALSE(repo.Create(ctx, record(n, n)));
  struct Case {
    int limit, offset;
    std::vector<std::string> want;
  };
  // A limit of 0 or -1 sets no bound, and an offset of -1 counts as 0. An offset at or past the
  // end gives an empty page, not an error. With limit 2 and offset 2 over a, b, c, the first two
  // are skipped and only c is left.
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
  // The capitals make the query "okur" match only if the description is folded too.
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
  // The query is a folded substring search over name, title and description, while the other
  // fields compare exactly, so the tag "Web" finds nothing where "web" does. In the last case
  // web.search has the right kind but medium risk and fs.read is a builtin, which leaves calc
  // alone.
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
  // Two descriptions of 8000 bytes with their overhead fit in 21000; three come to 24000 before
  // any overhead.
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
  // Growing the first tool to 16000 beside the second's 8000 would again pass 21000, even with its
  // old charge given back.
  EXPECT_TRUE(errors::Is(repo.Update(ctx, big("1", "a", 16000)), limits::ErrStoreFull));
  // The refused update must leave the stored record at its old size.
  EXPECT_EQ(repo.Get(ctx, "1")->Description.size(), 8000u);
  ASSERT_FALSE(repo.Delete(ctx, "2"));
  EXPECT_FALSE(repo.Create(ctx, big("3", "c", 8000)));
  ASSERT_FALSE(repo.Delete(ctx, "1"));
  ASSERT_FALSE(repo.Delete(ctx, "3"));
  // Reaches zero only if each release matches its charge and the refused create and update left
  // nothing behind.
  EXPECT_EQ(budget->Held(), 0u);
}

// However many slices a listing reads, its page is the one a single read would give.
TEST(MemoryRepoSlices, APageIsTheSameWhateverTheSlice) {
  // Slices of 1, 2 and 3 cut five records at different places, so pages begin and end both inside
  // a slice and at its edge.
  for (const std::size_t slice : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                  limits::kSharedStoreReadSlice}) {
    SCOPED_TRACE("slice " + std::to_string(slice));
    MemoryRepo repo;
    const Context ctx = Context::Background();
    MemoryRepoInternals::Slices(repo, slice);
    for (const char* n : {"e", "c", "a", "d", "b"}) {
      Tool t = record(n, n);
      if (std::string(n) != "c") t.Tags = {"tek"};
      ASSERT_FALSE(repo.Create(ctx, t));
    }
    struct Case {
      ListFilter filter;
      int limit, offset;
      std::vector<std::string> want;
    };
    // Offset and limit count matching records only. With the tag "tek" the matches are a, b, d, e,
    // so offset 1 and limit 2 give b and d, and offset 3 leaves e.
    const std::vector<Case> cases = {
        {{}, 0, 0, {"a", "b", "c", "d", "e"}}, {{}, 2, 2, {"c", "d"}},
        {{}, 2, 4, {"e"}},                     {{}, 0, 5, {}},
        {{.Tag = "tek"}, 2, 1, {"b", "d"}},    {{.Tag = "tek"}, 0, 3, {"e"}},
    };
    for (const auto& c : cases) {
      auto got = repo.List(ctx, c.filter, c.limit, c.offset);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(names(*got), c.want) << "limit " << c.limit << " offset " << c.offset;
    }
  }
}

// Every caller reads the one catalogue: a listing held between two of its slices holds nothing
// a writer needs, and goes on after the last name it read, wherever the writes moved the rest.
TEST(MemoryRepoSlices, WritesPassWhileAListingIsHeldBetweenSlices) {
  MemoryRepo repo;
  const Context ctx = Context::Background();
  for (const char* n : {"a", "b", "c", "d", "e"}) ASSERT_FALSE(repo.Create(ctx, record(n, n)));
  // held tells the test that the listing has stopped between slices; release lets it go on.
  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  MemoryRepoInternals::Slices(repo, 2, [&] {
    // Only the first gap blocks. Later gaps return at once, which also keeps set_value from being
    // called twice on held, as that would throw.
    if (!std::exchange(first, false)) return;
    held.set_value();
    released.wait();
  });
  // launch::async gives the listing its own thread; a deferred one would not start before get(),
  // and the wait below would never end.
  auto listing = std::async(std::launch::async, [&] { return repo.List(ctx, {}, 0, 0); });
  held.get_future().wait();

  // Runs on its own thread so that a blocked write shows up as a failed check and not as a stuck
  // test. The text it returns names the step that failed.
  auto writes = std::async(std::launch::async, [&]() -> std::string {
    if (repo.Create(ctx, record("bb", "bb"))) return "create after the slice";
    if (repo.Create(ctx, record("aa", "aa"))) return "create before it";
    if (repo.Update(ctx, record("c", "cc"))) return "rename";
    if (repo.Delete(ctx, "e")) return "delete";
    if (!repo.Get(ctx, "a")) return "get";
    return "";
  });
  const bool passed = testing::Finishes(writes);
  // Must come before the assertion: a future from std::async waits in its destructor, so leaving
  // the test with the listing still held would hang.
  release.set_value();
  ASSERT_TRUE(passed) << "a write waited for the held listing";
  EXPECT_EQ(writes.get(), "");
  auto listed = listing.get();
  ASSERT_TRUE(listed.has_value());
  // The first slice ended at "b". "aa" sorts before that point and is missed, "bb" and the renamed
  // "cc" lie after it and are found, and "e" was deleted before the listing got there.
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"a", "b", "bb", "cc", "d"}));
}

// A page is copied, the records before it only counted: what a listing holds is its page,
// however far into the catalogue it starts.
TEST(MemoryRepoSlices, AListingCopiesOnlyItsPage) {
  if (!testing::HeapMeter::Available()) GTEST_SKIP() << "needs the sanitizer build";
  MemoryRepo repo;
  const Context ctx = Context::Background();
  constexpr int kTools = 200;
  for (int i = 0; i < kTools; ++i) {
    // Starting at 1000 keeps every number at four digits, so the order of the names is the order
    // of the numbers.
    Tool t = record("t" + std::to_string(1000 + i), "tool." + std::to_string(1000 + i));
    t.Description = std::string(1900, 'a');
    ASSERT_FALSE(repo.Create(ctx, t));
  }
  for (const std::string q : {"", "TOOL"}) {
    SCOPED_TRACE("phrase '" + q + "'");
    std::int64_t peak = 0;
    {
      testing::HeapMeter meter;
      // Offset 190 of 200 skips the records 1000 to 1189, so the page of two starts at tool.1190.
      auto page = repo.List(ctx, {.Query = q}, 2, kTools - 10);
      ASSERT_TRUE(page.has_value());
      EXPECT_EQ(names(*page), (std::vector<std::string>{"tool.1190", "tool.1191"}));
      peak = meter.Peak();
    }
    // Two tools of about 2 KB each, and a little more; every tool would be 400 KB.
    EXPECT_LT(peak, 16 * 1024);
  }
}

// A listing made for a caller is one of its searches: beyond its share it waits for one of its
// own and is refused when none ends in time, while its plain listings and other callers go on.
TEST(MemoryRepoSlices, AListingForACallerBeyondItsShareIsRefused) {
  auto turns = std::make_shared<limits::Turns>();
  // The null budget makes the store use one of its own. The 50ms bounds how long a listing waits
  // for a turn, which keeps the refusal below quick.
  MemoryRepo repo(nullptr, turns, 50ms);
  const Context ctx = Context::Background();
  ASSERT_FALSE(repo.Create(ctx, record("1", "web.search")));
  std::vector<limits::Turns::Turn> searching;
  // Uses up the whole share of "a" and keeps the turns alive in the vector.
  for (int i = 0; i < limits::kAccountTextSearches; ++i) {
    searching.push_back(
        *turns->Take("a", ctx, limits::Turns::Clock::now(), limits::ErrSearchesBusy));
  }
  const ListFilter mine{.Query = "web", .Caller = "a"};
  auto refused = repo.List(ctx, mine, 10, 0);
  EXPECT_TRUE(!refused && errors::Is(refused.error(), limits::ErrSearchesBusy));
  EXPECT_EQ(names(*repo.List(ctx, {.Query = "web"}, 10, 0)),
            std::vector<std::string>{"web.search"});
  EXPECT_EQ(names(*repo.List(ctx, {.Query = "web", .Caller = "b"}, 10, 0)),
            std::vector<std::string>{"web.search"});
  // Destroying one turn gives it back, which is enough for the same listing to go through.
  searching.pop_back();
  EXPECT_EQ(names(*repo.List(ctx, mine, 10, 0)), std::vector<std::string>{"web.search"});
  // The listings must have returned their own turns: "a" is left with those still in the vector,
  // and "b" with none.
  EXPECT_EQ(turns->Held("a"), limits::kAccountTextSearches - 1);
  EXPECT_EQ(turns->Held("b"), 0);
}

}  // namespace
}  // namespace kuvo::tool
