/*
 * Checks hashing, content and tag validation, the JSON form of a hit, and the in-memory store. The
 * store tests build memories with mem, which derives the hash from the content, and then go
 * through the public calls, so uniqueness, paging, copying and budget charges are seen as a caller
 * sees them. The scan tests compare the views after each kind of write and check that a scan held
 * open for one user does not block another. Expected messages are compared as exact Turkish text,
 * so rewording one breaks its test.
 */
#include "internal/memory/memory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "testing/eventually.hpp"

namespace kuvo::memory {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HashTest, KnownVectorAndEquivalentSpellings) {
  // Pins the exact output, 32 hex digits, because a change in folding or hashing would stop new
  // hashes from matching those already stored.
  EXPECT_EQ(HashOf("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(HashOf("  ABC \n"), "ba7816bf8f01cfea414140de5dae2223");
  // Letter case, dotted and dotless i, accents and runs of spaces all fold away, so both spellings
  // count as one memory. The last check shows that a different city still gives a different hash.
  EXPECT_EQ(HashOf("Kullanıcı İzmir'de yaşıyor."), HashOf("kullanici   izmir'de yasiyor."));
  EXPECT_EQ(HashOf("Hâlâ çalışıyor"), HashOf("hala calisiyor"));
  EXPECT_NE(HashOf("Kullanıcı İzmir'de yaşıyor."), HashOf("Kullanıcı Ankara'da yaşıyor."));
}

TEST(ValidateContentTest, Table) {
  struct Case {
    std::string in;
    std::string normalised;
    std::string problem;  // "" for none
  };
  // Length is judged after whitespace is collapsed: the first input has 9 characters but becomes
  // "a b", which is 3 and under the minimum of 4. Both ends of the range, 4 and 400, are allowed.
  const std::vector<Case> cases = {
      {"  a \n b  ", "a b", "en az 4 karakter olmalı"},
      {"abcd", "abcd", ""},
      {repeat("x", 400), repeat("x", 400), ""},
      {repeat("x", 401), repeat("x", 401), "en fazla 400 karakter olabilir"},
      {repeat("ğ", 400), repeat("ğ", 400), ""},  // runes, not bytes
      {" Kahve   sever. ", "Kahve sever.", ""},
  };
  for (const auto& c : cases) {
    auto [n, problem] = validateContent(c.in);
    // The normalised text is returned on refusal too, so it is checked for each case.
    EXPECT_EQ(n, c.normalised);
    if (c.problem.empty()) {
      EXPECT_FALSE(problem) << c.in;
    } else {
      ASSERT_TRUE(problem) << c.in;
      EXPECT_EQ(*problem, (FieldError{"content", c.problem}));
    }
  }
}

TEST(CleanTagsTest, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> out;
    std::string problem;
  };
  // nine holds t0 to t8. nine_with_repeat holds t0 to t7 plus " T3 ", which cleans to t3 and so
  // leaves eight distinct tags, just within the limit.
  std::vector<std::string> nine, nine_with_repeat;
  for (int i = 0; i < 9; ++i) nine.push_back("t" + std::to_string(i));
  for (int i = 0; i < 8; ++i) nine_with_repeat.push_back("t" + std::to_string(i));
  nine_with_repeat.push_back(" T3 ");
  // Tags are trimmed, lower-cased, stripped of empties and merged, keeping the place of the first
  // occurrence. The limit of 8 applies after merging. In the too-long case there are ten tags as
  // well, yet the length error is the one reported, because the check stops at the first bad tag.
  const std::vector<Case> cases = {
      {"merged", {" Proje X ", "proje x", "", "PROJE X"}, {"proje x"}, ""},
      {"order kept", {"b", "A", "b"}, {"b", "a"}, ""},
      {"nine distinct", nine, nine, "en fazla 8 etiket olabilir"},
      {"nine with a repeat", nine_with_repeat,
       std::vector<std::string>(nine.begin(), nine.begin() + 8), ""},
      {"too long stops at once", {repeat("x", 33), "a", "b", "c", "d", "e", "f", "g", "h", "i"},
       {}, "etiket en fazla 32 karakter olabilir"},
      {"32 runes pass", {repeat("ş", 32)}, {repeat("ş", 32)}, ""},
  };
  for (const auto& c : cases) {
    auto [tags, problem] = cleanTags(c.in);
    if (c.problem.empty()) {
      EXPECT_FALSE(problem) << c.name;
      EXPECT_EQ(tags, c.out) << c.name;
    } else {
      // On refusal only the problem is compared; the tags returned with it are left unchecked.
      ASSERT_TRUE(problem) << c.name;
      EXPECT_EQ(*problem, (FieldError{"tags", c.problem})) << c.name;
    }
  }
}

TEST(ValidationErrorTest, TextListsEveryItem) {
  Error err = Invalid({{"kind", "kind long_term, semantic veya episodic olmalı"},
                       {"content", "en az 4 karakter olmalı"}});
  EXPECT_EQ(err.Message(),
            "memory: geçersiz anı: kind: kind long_term, semantic veya episodic olmalı; content: "
            "en az 4 karakter olmalı");
  // As finds the typed error inside the general one, so a caller can read the items without
  // parsing the text.
  const ValidationError* v = errors::As<ValidationError>(err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Errors.size(), 2u);
}

TEST(MemoryJSONTest, HidesStoreFields) {
  Memory m;
  m.ID = "mem_1";
  m.UserID = "u";
  m.Kind = KindLongTerm;
  m.Content = "Kahve sever.";
  m.Origin = OriginAuto;
  m.Importance = 0.6;
  m.Hash = HashOf(m.Content);
  m.Embedding = {1, 2};
  m.EmbedModel = "e";
  // The hit is written flat: the memory's fields and the score share one object. Hash, vector and
  // model name are set above so that their absence means something. The comparison with dump also
  // pins the field order, and shows that empty tags come out as null and unset times as year 1.
  nlohmann::ordered_json j = Hit{m, 0.5};
  EXPECT_EQ(j.dump(),
            R"({"id":"mem_1","userId":"u","kind":"long_term","content":"Kahve sever.","tags":null,)"
            R"("origin":"auto","importance":0.6,"useCount":0,"createdAt":"0001-01-01T00:00:00Z",)"
            R"("updatedAt":"0001-01-01T00:00:00Z","score":0.5})");
}

// --- the in-memory store ---

Memory mem(std::string id, std::string user, std::string content, int updated_sec = 0) {
  Memory m;
  m.ID = std::move(id);
  m.UserID = std::move(user);
  m.Kind = KindLongTerm;
  m.Content = std::move(content);
  m.Origin = OriginUser;
  // Taken from m.Content because the parameter has already been moved from.
  m.Hash = HashOf(m.Content);
  // Lists are ordered by this time, so tests choose the order through updated_sec; leaving it at 0
  // makes memories tie.
  m.UpdatedAt = timefmt::Time{} + std::chrono::seconds(updated_sec);
  return m;
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty store and may
// reuse ids such as m1.
class MemoryRepoTest : public ::testing::Test {
 protected:
  Context ctx = Context::Background();
  MemoryRepo repo;
};

TEST_F(MemoryRepoTest, UniquenessPerUserAndHash) {
  ASSERT_FALSE(repo.Create(ctx, mem("m1", "u1", "Kullanıcı İzmir'de yaşıyor.")));
  // A new id but a text that folds to the same hash, so the hash check refuses it.
  EXPECT_TRUE(errors::Is(repo.Create(ctx, mem("m2", "u1", "kullanici izmir'de yasiyor.")),
                         ErrDuplicate));
  // Here the text is new and the id is taken: ids are unique across users. The next line shows
  // that the same text is fine for a second user.
  EXPECT_TRUE(errors::Is(repo.Create(ctx, mem("m1", "u2", "Başka bir şey.")), ErrDuplicate));
  EXPECT_FALSE(repo.Create(ctx, mem("m3", "u2", "Kullanıcı İzmir'de yaşıyor.")));

  ASSERT_FALSE(repo.Create(ctx, mem("m4", "u1", "Kahve sever.")));
  Memory m4 = *repo.Get(ctx, "u1", "m4");
  m4.Content = "KAHVE sever.";
  m4.Hash = HashOf(m4.Content);
  EXPECT_FALSE(repo.Update(ctx, m4));  // same hash as itself
  // This text belongs to m1, so m4 cannot take it over, although an update that keeps its own hash
  // passed just above.
  m4.Content = "Kullanıcı İzmir'de yaşıyor.";
  m4.Hash = HashOf(m4.Content);
  EXPECT_TRUE(errors::Is(repo.Update(ctx, m4), ErrDuplicate));
}

TEST_F(MemoryRepoTest, OtherUsersMemoryIsMissing) {
  ASSERT_FALSE(repo.Create(ctx, mem("m1", "u1", "Kahve sever.")));
  // A foreign id gives the same answer as one that does not exist, so callers cannot tell the two
  // apart.
  EXPECT_TRUE(errors::Is(repo.Get(ctx, "u2", "m1").error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(repo.Delete(ctx, "u2", "m1"), ErrNotFound));
  EXPECT_TRUE(errors::Is(repo.SetEmbedding(ctx, "u2", "m1", {1}, "e"), ErrNotFound));
  Memory foreign = mem("m1", "u2", "Kahve sever.");
  EXPECT_TRUE(errors::Is(repo.Update(ctx, foreign), ErrNotFound));
  // The refused calls above must have left the owner's memory in place.
  EXPECT_TRUE(repo.Get(ctx, "u1", "m1").has_value());
}

TEST_F(MemoryRepoTest, CopiesInAndOut) {
  Memory m = mem("m1", "u1", "Kahve sever.");
  m.Tags = {"kahve"};
  ASSERT_FALSE(repo.Create(ctx, m));
  // Changes the caller's object after Create, and below a returned copy; neither may reach the
  // stored tags.
  m.Tags.push_back("dış");
  Memory got = *repo.Get(ctx, "u1", "m1");
  got.Tags.push_back("değişti");
  EXPECT_EQ(repo.Get(ctx, "u1", "m1")->Tags, std::vector<std::string>{"kahve"});
}

TEST_F(MemoryRepoTest, ListFiltersOrdersAndPages) {
  // Three memories share the time 10, so they fall back to id order: mem_c is created first but
  // listed last. mem_z is newer and leads, and mem_o belongs to another user and must not appear.
  Memory a = mem("mem_c", "u1", "Sabah KAHVE içer.", 10);
  a.Tags = {"proje"};
  a.Embedding = {1, 2};
  a.EmbedModel = "e";
  ASSERT_FALSE(repo.Create(ctx, a));
  ASSERT_FALSE(repo.Create(ctx, mem("mem_a", "u1", "Çay sever.", 10)));
  ASSERT_FALSE(repo.Create(ctx, mem("mem_b", "u1", "Kedi besler.", 10)));
  ASSERT_FALSE(repo.Create(ctx, mem("mem_z", "u1", "Yeni bilgi.", 20)));
  ASSERT_FALSE(repo.Create(ctx, mem("mem_o", "u2", "kahve başka.", 30)));

  auto ids = [](const std::vector<Memory>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.ID);
    return out;
  };
  // The filter's fields are user, kind, query and tag, in that order; empty ones filter nothing.
  auto all = *repo.List(ctx, Filter{"u1", "", "", ""}, 0, 0);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"mem_z", "mem_a", "mem_b", "mem_c"}));
  // List leaves the vectors out but keeps the model name, so a caller can still see that mem_c was
  // embedded.
  for (const auto& m : all) EXPECT_TRUE(m.Embedding.empty());
  EXPECT_EQ(all.back().EmbedModel, "e");

  // The query is lower-case and the content has KAHVE, so this passes only if case is folded. The
  // next check does the same for a tag with spaces and a capital.
  EXPECT_EQ(ids(*repo.List(ctx, Filter{"u1", "", "kahve", ""}, 0, 0)),
            std::vector<std::string>{"mem_c"});
  EXPECT_EQ(ids(*repo.List(ctx, Filter{"u1", "", "", " Proje "}, 0, 0)),
            std::vector<std::string>{"mem_c"});
  EXPECT_EQ(ids(*repo.List(ctx, Filter{"u1", "semantic", "", ""}, 0, 0)).size(), 0u);
  // Limit 2 and offset 1 skip mem_z and take the next two.
  EXPECT_EQ(ids(*repo.List(ctx, Filter{"u1", "", "", ""}, 2, 1)),
            (std::vector<std::string>{"mem_a", "mem_b"}));
  EXPECT_EQ(ids(*repo.List(ctx, Filter{"u1", "", "", ""}, 0, -3)).size(), 4u);
  // Offset 4 is just past the last of four memories and gives an empty page, not an error.
  auto beyond = repo.List(ctx, Filter{"u1", "", "", ""}, 10, 4);
  ASSERT_TRUE(beyond.has_value());
  EXPECT_TRUE(beyond->empty());

  // Searchable keeps the order of List but does carry the vectors.
  auto searchable = *repo.Searchable(ctx, "u1");
  EXPECT_EQ(ids(searchable), ids(all));
  EXPECT_EQ(searchable.back().Embedding, (std::vector<float>{1, 2}));
}

TEST_F(MemoryRepoTest, TouchCountsUseOnly) {
  ASSERT_FALSE(repo.Create(ctx, mem("m1", "u1", "Kahve sever.", 5)));
  const auto at = timefmt::Time{} + std::chrono::hours(1);
  // The unknown id is skipped without an error, and m1 is still counted.
  EXPECT_FALSE(repo.Touch(ctx, "u1", {"m1", "unknown"}, at));
  EXPECT_FALSE(repo.Touch(ctx, "u2", {"m1"}, at));  // another user's touch is skipped
  Memory got = *repo.Get(ctx, "u1", "m1");
  EXPECT_EQ(got.UseCount, 1);
  ASSERT_TRUE(got.LastUsedAt.has_value());
  EXPECT_EQ(*got.LastUsedAt, at);
  // Use must not move a memory up in the list, so its update time stays as created.
  EXPECT_EQ(got.UpdatedAt, timefmt::Time{} + std::chrono::seconds(5));
}

// What a scan shows, by id: the folded text, the vector and its norm. Each write is followed by
// a scan, so one that a scan made before it does not reflect it.
std::map<std::string, std::tuple<std::string, std::vector<float>, double>> scanned(
    MemoryRepo& repo, const std::string& user) {
  std::map<std::string, std::tuple<std::string, std::vector<float>, double>> out;
  EXPECT_FALSE(repo.ScanSearchable(Context::Background(), user,
                                   [&](std::span<const ScannedMemory> all) {
                                     for (const ScannedMemory& v : all) {
                                       // Text and vector are copied here because the views are
                                       // good only while the callback runs.
                                       out[v.Memory->ID] = {
                                           std::string(v.Haystack),
                                           {v.Embedding.begin(), v.Embedding.end()},
                                           v.Norm};
                                     }
                                   }));
  return out;
}

TEST_F(MemoryRepoTest, ScanShowsEveryWriteSinceTheLastScan) {
  using Seen = std::map<std::string, std::tuple<std::string, std::vector<float>, double>>;
  Memory a = mem("m1", "u1", "Kahve sever.");
  a.Embedding = {3, 4};
  a.EmbedModel = "e";
  ASSERT_FALSE(repo.Create(ctx, a));
  ASSERT_FALSE(repo.Create(ctx, mem("m9", "u2", "Başka kullanıcı.")));
  struct step {
    const char* name;
    std::function<void()> write;
    Seen want;
  };
  // The steps run in order on one store, so each expected state builds on the ones before it. The
  // norm is the vector's length: {3, 4} gives 5, {0, 2} gives 2, and a memory without a vector
  // shows 0.
  const std::vector<step> steps = {
      {"first scan", [] {}, {{"m1", {fold("Kahve sever."), {3, 4}, 5}}}},
      {"create",
       [&] { ASSERT_FALSE(repo.Create(ctx, mem("m2", "u1", "Çay içer."))); },
       {{"m1", {fold("Kahve sever."), {3, 4}, 5}}, {"m2", {fold("Çay içer."), {}, 0}}}},
      {"update",
       [&] {
         Memory b = *repo.Get(ctx, "u1", "m2");
         b.Content = "Yeşil çay içer.";
         b.Hash = HashOf(b.Content);
         // Tags are part of the searched text, after the content, which is why the word joins the
         // expected haystack.
         b.Tags = {"içecek"};
         ASSERT_FALSE(repo.Update(ctx, b));
       },
       {{"m1", {fold("Kahve sever."), {3, 4}, 5}}, {"m2", {fold("Yeşil çay içer. içecek"), {}, 0}}}},
      {"set embedding",
       [&] { ASSERT_FALSE(repo.SetEmbedding(ctx, "u1", "m2", {0, 2}, "e")); },
       {{"m1", {fold("Kahve sever."), {3, 4}, 5}}, {"m2", {fold("Yeşil çay içer. içecek"), {0, 2}, 2}}}},
      {"touch changes nothing scanned",
       [&] { ASSERT_FALSE(repo.Touch(ctx, "u1", {"m1", "m2"}, timefmt::Time{})); },
       {{"m1", {fold("Kahve sever."), {3, 4}, 5}}, {"m2", {fold("Yeşil çay içer. içecek"), {0, 2}, 2}}}},
      {"delete",
       [&] { ASSERT_FALSE(repo.Delete(ctx, "u1", "m1")); },
       {{"m2", {fold("Yeşil çay içer. içecek"), {0, 2}, 2}}}},
      {"delete all", [&] { ASSERT_EQ(*repo.DeleteAll(ctx, "u1"), 1); }, {}},
      {"create after delete all",
       [&] { ASSERT_FALSE(repo.Create(ctx, mem("m3", "u1", "Kedi besler."))); },
       {{"m3", {fold("Kedi besler."), {}, 0}}}},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    s.write();
    EXPECT_EQ(scanned(repo, "u1"), s.want);
    // u2's single memory must stay visible through all steps, including u1's delete all.
    EXPECT_EQ(scanned(repo, "u2").size(), 1u);
  }
}

TEST_F(MemoryRepoTest, CountAndDeleteAll) {
  ASSERT_FALSE(repo.Create(ctx, mem("m1", "u1", "Kahve sever.")));
  ASSERT_FALSE(repo.Create(ctx, mem("m2", "u1", "Çay sever.")));
  ASSERT_FALSE(repo.Create(ctx, mem("m3", "u2", "Çay sever.")));
  EXPECT_EQ(*repo.Count(ctx, "u1"), 2);
  EXPECT_EQ(*repo.DeleteAll(ctx, "u1"), 2);
  // Deleting from an empty account succeeds and reports 0.
  EXPECT_EQ(*repo.DeleteAll(ctx, "u1"), 0);
  EXPECT_EQ(*repo.Count(ctx, "u2"), 1);
}

// One user's scan held in the middle (its memories are being shown) holds nothing another
// user's writes or reads need.
TEST_F(MemoryRepoTest, AnotherUsersWritesPassWhileAScanIsHeld) {
  ASSERT_FALSE(repo.Create(ctx, mem("a1", "a", "Kahve sever.")));
  ASSERT_FALSE(repo.Create(ctx, mem("b1", "b", "Çay sever.")));
  // Declared before the futures, so they outlive the threads that use them by reference.
  std::promise<void> held, release;
  // std::launch::async matters: a deferred task would not start until get, and the wait on held
  // below would never end.
  auto scan = std::async(std::launch::async, [&] {
    return repo.ScanSearchable(ctx, "a", [&](std::span<const ScannedMemory>) {
      held.set_value();
      release.get_future().wait();
    });
  });
  // From here on the scan is known to be inside its callback, so the writes below do overlap it.
  held.get_future().wait();

  // Returns the name of the first step that fails, or an empty string, so that a failure shows
  // which call went wrong.
  auto writes = std::async(std::launch::async, [&]() -> std::string {
    if (repo.Create(ctx, mem("b2", "b", "Kedi besler."))) return "create";
    Memory b2 = *repo.Get(ctx, "b", "b2");
    b2.Content = "İki kedi besler.";
    b2.Hash = HashOf(b2.Content);
    if (repo.Update(ctx, b2)) return "update";
    if (repo.SetEmbedding(ctx, "b", "b2", {1, 2}, "e")) return "embed";
    if (repo.Touch(ctx, "b", {"b2"}, timefmt::Time{})) return "touch";
    if (repo.Delete(ctx, "b", "b1")) return "delete";
    if (repo.List(ctx, Filter{"b", "", "kedi", ""}, 0, 0)->size() != 1) return "list";
    // b1 is already deleted, so only b2 is left to count.
    if (*repo.DeleteAll(ctx, "b") != 1) return "delete all";
    // An id is the store's, whoever holds it.
    if (!errors::Is(repo.Create(ctx, mem("a1", "b", "Başka.")), ErrDuplicate)) return "id";
    return "";
  });
  const bool passed = kuvo::testing::Finishes(writes);
  // Released before the assertion, which returns early on failure: the destructor of a future from
  // std::async waits for its thread, and a scan still held would hang the test.
  release.set_value();
  ASSERT_TRUE(passed) << "another user's writes waited for the held scan";
  EXPECT_EQ(writes.get(), "");
  EXPECT_FALSE(scan.get());
}

// Memories count against their owner's share of the in-memory stores: a write past it changes
// nothing, and deletes (one or all) give the bytes back.
TEST(MemoryRepoBudget, MemoriesPastTheAccountsShareAreRefused) {
  // The first figure is what one account may hold, and it is the limit that the refusals below run
  // into.
  auto budget = std::make_shared<limits::Budget>(3000, 1000000);
  MemoryRepo repo(budget);
  const Context ctx = Context::Background();
  ASSERT_FALSE(repo.Create(ctx, mem("m1", "u1", "Kahve sever.")));
  ASSERT_FALSE(repo.SetEmbedding(ctx, "u1", "m1", {1, 2}, "e"));
  // Read after the vector is set, so that the refused writes can be checked to change no byte of
  // the charge.
  const std::size_t held = budget->Held("u1");
  // A vector that does not fit leaves the old one.
  EXPECT_TRUE(errors::Is(repo.SetEmbedding(ctx, "u1", "m1", std::vector<float>(1000, 1), "e"),
                         limits::ErrStoreFull));
  EXPECT_EQ(repo.Get(ctx, "u1", "m1")->Embedding, (std::vector<float>{1, 2}));
  Memory grown = *repo.Get(ctx, "u1", "m1");
  // 100 tags of 30 characters make 3000 bytes of text alone, which already fills the share before
  // anything else is counted.
  grown.Tags = std::vector<std::string>(100, std::string(30, 't'));
  const Error full = repo.Update(ctx, grown);
  EXPECT_TRUE(errors::Is(full, limits::ErrStoreFull));
  EXPECT_TRUE(full.Message().starts_with("memory: hesabın bellek içi depolardaki yeri doldu"));
  EXPECT_TRUE(repo.Get(ctx, "u1", "m1")->Tags.empty());
  EXPECT_EQ(budget->Held("u1"), held);

  ASSERT_FALSE(repo.Create(ctx, mem("m2", "u1", "Çay sevmez.")));
  ASSERT_FALSE(repo.Create(ctx, mem("m3", "u2", "Kedisi var.")));
  ASSERT_FALSE(repo.Delete(ctx, "u1", "m1"));
  // m1 is gone by now, so only m2 is counted; afterwards both the single and the bulk delete must
  // have returned their bytes.
  EXPECT_EQ(*repo.DeleteAll(ctx, "u1"), 1);
  EXPECT_EQ(budget->Held("u1"), 0u);
  ASSERT_FALSE(repo.Delete(ctx, "u2", "m3"));
  // Without a user, Held covers all accounts, so nothing may be left once u2's memory is deleted
  // too.
  EXPECT_EQ(budget->Held(), 0u);
}

}  // namespace
}  // namespace kuvo::memory
