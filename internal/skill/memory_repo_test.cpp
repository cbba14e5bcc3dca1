/*
 * Tests the in-memory skill store through its public methods, with a friend struct that reaches
 * into the listing's slice size and the hook between slices. The first tests check single calls:
 * taken ids and names, renames, copies, filters, conditional vectors and the byte budget. The
 * slice tests then stop a listing halfway, measure its heap use and use up a caller's turns of
 * searching. Errors convert to true, so ASSERT_FALSE on a write means that it succeeded.
 */
#include "internal/skill/memory_repo.hpp"

#include <gtest/gtest.h>

#include <future>

#include "testing/eventually.hpp"
#include "testing/heap_meter.hpp"

namespace kuvo::skill {

// Sets fields that List reads without the lock, so it has to be called before a listing starts.
struct MemoryRepoInternals {
  // Listings read `slice` skills per hold of the lock, and run `between` between slices.
  static void Slices(MemoryRepo& repo, std::size_t slice, std::function<void()> between = {}) {
    repo.slice_ = slice;
    repo.between_slices_ = std::move(between);
  }
};

namespace {

using namespace std::chrono_literals;

const Context bg = Context::Background();

// Leaves UpdatedAt and Embedding at their defaults, so a default Time matches such a skill in
// SetEmbedding. The shared description lets one query find all of these skills.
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

// A failed listing also gives an empty vector, so comparing with a list of names that is not empty
// proves success too.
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
  // The create refused for its name must not have left its id behind.
  EXPECT_TRUE(errors::Is(repo->Get(bg, "s2").error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(repo->Delete(bg, "s2"), ErrNotFound));
}

TEST(MemoryRepo, RenameKeepsTheNameIndexExact) {
  auto repo = NewMemoryRepo();
  ASSERT_FALSE(repo->Create(bg, make("a", "alpha")));
  ASSERT_FALSE(repo->Create(bg, make("b", "beta")));

  Skill a = *repo->Get(bg, "a");
  // The new description travels with a name that belongs to "b": the refusal must drop the whole
  // update, not just the rename.
  a.Name = "beta";
  a.Description = "changed";
  EXPECT_TRUE(errors::Is(repo->Update(bg, a), ErrDuplicateName));
  EXPECT_EQ(repo->Get(bg, "a")->Description, "Rapor Hazırlar");
  EXPECT_EQ(repo->GetByName(bg, "beta")->ID, "b");

  a.Name = "gamma";
  ASSERT_FALSE(repo->Update(bg, a));
  // A finished rename moves the index entry: the old name finds nothing and is free for another
  // skill, which the create of "c" shows.
  EXPECT_TRUE(errors::Is(repo->GetByName(bg, "alpha").error(), ErrNotFound));
  EXPECT_EQ(repo->GetByName(bg, "gamma")->ID, "a");
  EXPECT_FALSE(repo->Create(bg, make("c", "alpha")));

  ASSERT_FALSE(repo->Delete(bg, "a"));
  // The delete has to remove the entry of the current name, "gamma", not that of the name the
  // skill was created with.
  EXPECT_TRUE(errors::Is(repo->GetByName(bg, "gamma").error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(repo->Update(bg, a), ErrNotFound));
}

TEST(MemoryRepo, CopiesInAndOut) {
  auto repo = NewMemoryRepo();
  Skill s = make("a", "alpha");
  s.Embedding = {1, 2};
  ASSERT_FALSE(repo->Create(bg, s));
  // Changes the caller's skill after the create, then a skill that was handed out; neither may
  // reach the stored one.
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
  // Names come back sorted although they were created as zeta, alpha, mid_report. A limit of 0
  // means no limit, a negative offset counts as 0, and an offset at or past the end gives an empty
  // page, not an error. The query is trimmed and lower-cased, while the tag has to match in its
  // exact case.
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

  // One nanosecond off is already another version of the skill: the times are compared for
  // equality, not for which is newer.
  EXPECT_TRUE(errors::Is(repo->SetEmbedding(bg, "a", {1}, s.UpdatedAt + std::chrono::nanoseconds(1)),
                         ErrChanged));
  EXPECT_TRUE(repo->Get(bg, "a")->Embedding.empty());
  EXPECT_TRUE(errors::Is(repo->SetEmbedding(bg, "x", {1}, s.UpdatedAt), ErrNotFound));
  ASSERT_FALSE(repo->SetEmbedding(bg, "a", {1, 2}, s.UpdatedAt));
  Skill got = *repo->Get(bg, "a");
  EXPECT_EQ(got.Embedding, (std::vector<float>{1, 2}));
  // Storing a vector leaves UpdatedAt alone, so a second SetEmbedding with the same time would
  // still be accepted.
  EXPECT_EQ(got.UpdatedAt, s.UpdatedAt);
}

// Skills belong to no account: together they are bounded as one account of their own. A skill
// past the bound is refused, one that grows past it keeps its old form, a delete makes room.
TEST(MemoryRepo, SkillsTogetherAreBoundedInBytes) {
  // Each big skill has 8000 bytes of description plus its overhead. Two stay within 20000, but a
  // third would need more than 24000.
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
  // Neither map may know the refused skill.
  EXPECT_TRUE(errors::Is(repo->Get(bg, "s3").error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(repo->GetByName(bg, "c").error(), ErrNotFound));

  Skill grown = big("s1", "a");
  // With the 8000 bytes of s2 beside it, a description of 16000 again passes 24000.
  grown.Description = std::string(16000, 'd');
  EXPECT_TRUE(errors::Is(repo->Update(bg, grown), limits::ErrStoreFull));
  EXPECT_EQ(repo->Get(bg, "s1")->Description.size(), 8000u);
  const Skill s1 = *repo->Get(bg, "s1");
  // 4000 floats are 16000 bytes on top of the two skills already held, so the vector alone breaks
  // the bound.
  EXPECT_TRUE(errors::Is(repo->SetEmbedding(bg, "s1", std::vector<float>(4000, 1), s1.UpdatedAt),
                         limits::ErrStoreFull));
  EXPECT_TRUE(repo->Get(bg, "s1")->Embedding.empty());

  ASSERT_FALSE(repo->Delete(bg, "s2"));
  EXPECT_FALSE(repo->Create(bg, big("s3", "c")));
  ASSERT_FALSE(repo->Delete(bg, "s1"));
  ASSERT_FALSE(repo->Delete(bg, "s3"));
  // Exactly zero shows that the releases match the charges, and that the refused create, update
  // and vector left nothing charged.
  EXPECT_EQ(budget->Held(), 0u);
}

// Every caller reads the one catalogue: a listing held between two of its slices holds nothing
// a writer needs, and goes on after the last name it read, wherever the writes moved the rest.
TEST(MemoryRepoSlices, WritesPassWhileAListingIsHeldBetweenSlices) {
  auto repo = NewMemoryRepo();
  for (const char* n : {"a", "b", "c", "d", "e"}) ASSERT_FALSE(repo->Create(bg, make(n, n)));
  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  // With two skills per slice, the listing has read "a" and "b" when the hook first runs.
  MemoryRepoInternals::Slices(*repo, 2, [&] {
    // Blocks in the first gap alone. A second call of set_value on the same promise would throw.
    if (!std::exchange(first, false)) return;
    held.set_value();
    released.wait();
  });
  auto listing = std::async(std::launch::async, [&] { return repo->List(bg, {}, 0, 0); });
  // Makes sure the first slice has been read before any write starts; otherwise "aa" could end up
  // in the listing.
  held.get_future().wait();

  auto writes = std::async(std::launch::async, [&]() -> std::string {
    // "bb" sorts after the last name read, "b", so the listing still meets it; "aa" sorts before
    // and is missed.
    if (repo->Create(bg, make("bb", "bb"))) return "create after the slice";
    if (repo->Create(bg, make("aa", "aa"))) return "create before it";
    if (repo->Update(bg, make("c", "cc"))) return "rename";
    if (repo->SetEmbedding(bg, "d", {1, 2}, timefmt::Time())) return "embed";
    if (repo->Delete(bg, "e")) return "delete";
    if (!repo->GetByName(bg, "a")) return "get";
    return "";
  });
  const bool passed = testing::Finishes(writes);
  // Has to come before the assertion. A failed ASSERT returns from the test, and the futures of
  // std::async wait in their destructors, so a listing still held would hang there.
  release.set_value();
  ASSERT_TRUE(passed) << "a write waited for the held listing";
  EXPECT_EQ(writes.get(), "");
  // After "b" come "bb", then "c" under its new name "cc", then "d"; "e" was deleted before the
  // listing reached it.
  EXPECT_EQ(names(listing.get()), (std::vector<std::string>{"a", "b", "bb", "cc", "d"}));
}

// However many slices a listing reads, its page is the one a single read would give; the skills
// before the page are only counted, never copied.
TEST(MemoryRepoSlices, AListingCopiesOnlyItsPage) {
  auto repo = NewMemoryRepo();
  constexpr int kSkills = 200;
  for (int i = 0; i < kSkills; ++i) {
    // Adding 1000 gives every number four digits, so the order of the names is the order of the
    // numbers.
    Skill s = make("s" + std::to_string(1000 + i), "skill_" + std::to_string(1000 + i),
                   i % 2 == 0 ? "active" : "draft");
    s.Description = std::string(1900, 'a');
    ASSERT_FALSE(repo->Create(bg, s));
  }
  // A slice of 1 pauses after each skill, and 7 does not divide 200, so slices also end unevenly.
  for (const std::size_t slice : {std::size_t{1}, std::size_t{7}, limits::kSharedStoreReadSlice}) {
    SCOPED_TRACE("slice " + std::to_string(slice));
    MemoryRepoInternals::Slices(*repo, slice);
    std::int64_t peak = 0;
    {
      const bool metered = testing::HeapMeter::Available();
      testing::HeapMeter meter;
      // The odd numbers are drafts, 100 in all: skill_1001, skill_1003 and so on. Offset 97 is
      // 1001 + 2 * 97 = 1195, and the limit of 2 adds 1197.
      auto page = repo->List(bg, {.Status = "draft", .Query = "SKILL"}, 2, kSkills / 2 - 3);
      EXPECT_EQ(names(page), (std::vector<std::string>{"skill_1195", "skill_1197"}));
      // Read while the page is still alive. Where the heap can't be metered the peak counts as 0,
      // and just the names are tested.
      peak = metered ? meter.Peak() : 0;
    }
    // Two skills of about 2 KB each, and a little more; every draft would be 200 KB.
    EXPECT_LT(peak, 16 * 1024);
  }
}

// A listing made for a caller is one of its searches: beyond its share it waits for one of its
// own and is refused when none ends in time, while its plain listings and other callers go on.
TEST(MemoryRepoSlices, AListingForACallerBeyondItsShareIsRefused) {
  auto turns = std::make_shared<limits::Turns>();
  // A short wait lets the refusal below come after 50 ms instead of the default number of seconds.
  MemoryRepo repo(nullptr, turns, 50ms);
  ASSERT_FALSE(repo.Create(bg, make("1", "rapor")));
  std::vector<limits::Turns::Turn> searching;
  // Uses up the whole share of caller "a"; the turns stay taken for as long as the vector holds
  // them.
  for (int i = 0; i < limits::kAccountTextSearches; ++i) {
    searching.push_back(
        *turns->Take("a", bg, limits::Turns::Clock::now(), limits::ErrSearchesBusy));
  }
  const ListFilter mine{.Query = "rap", .Caller = "a"};
  auto refused = repo.List(bg, mine, 10, 0);
  EXPECT_TRUE(!refused && errors::Is(refused.error(), limits::ErrSearchesBusy));
  // The same query without a caller, and then for caller "b", is answered while "a" has no turn
  // left.
  EXPECT_EQ(names(repo.List(bg, {.Query = "rap"}, 10, 0)), std::vector<std::string>{"rapor"});
  EXPECT_EQ(names(repo.List(bg, {.Query = "rap", .Caller = "b"}, 10, 0)),
            std::vector<std::string>{"rapor"});
  // Destroying one turn gives it back, which is enough for the next listing.
  searching.pop_back();
  EXPECT_EQ(names(repo.List(bg, mine, 10, 0)), std::vector<std::string>{"rapor"});
  // The listing returned its own turn when it ended, so the turns still in the vector are the ones
  // left.
  EXPECT_EQ(turns->Held("a"), limits::kAccountTextSearches - 1);
}

}  // namespace
}  // namespace kuvo::skill
