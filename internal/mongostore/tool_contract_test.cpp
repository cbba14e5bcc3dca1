/*
 * Holds the in-memory tool store and the database one to the same expectations, then checks what
 * belongs to the database store alone. The parameterised tests reach whichever store their run was
 * given through the repository interface, so they can tell nothing of what lies beneath. The plain
 * tests build a repository over a collection themselves. Some close the database first, which
 * shows whether an error was raised before or by a database call; another makes searches for a
 * caller slow enough to compete for a turn.
 */
#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/skills.hpp"
#include "internal/mongostore/tools.hpp"

namespace kuvo::mongostore {
namespace {

using nlohmann::json;

// db_ stays null when the in-memory store is under test, so the shared tests must work through
// repo_.
class ToolStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      repo_ = tool::NewMemoryRepo();
    } else {
      db_ = FreshDB();
      repo_ = std::make_shared<ToolRepo>(db_->Coll("tools"));
    }
  }

  // Fills a complete record, so that a test sets just the fields it looks at. The two times lie
  // five seconds apart: a store that swapped them would fail a comparison of whole records.
  tool::Tool tl(std::string id, std::string name, std::string description = "Bir iş yapar.") {
    tool::Tool t;
    t.ID = std::move(id);
    t.Name = std::move(name);
    t.Description = std::move(description);
    t.Version = "1.0.0";
    t.Status = tool::kStatusEnabled;
    t.Kind = tool::kKindCustom;
    t.UI = tool::kUIAuto;
    t.Risk = tool::kRiskLow;
    t.TimeoutMs = 10000;
    t.Config = json::object();
    t.CreatedAt = At(1600000000000);
    t.UpdatedAt = At(1600000005000);
    return t;
  }

  // A failed ASSERT leaves this helper and not the test that called it, so that test goes on
  // without the record.
  void create(const tool::Tool& t) { ASSERT_FALSE(repo_->Create(ctx_, t)) << t.Name; }

  Context ctx_ = Context::Background();
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<tool::Repository> repo_;
};

TEST_P(ToolStoreContract, ToolComesBackWhole) {
  tool::Tool t = tl("t1", "web.fetch", "Bir sayfayı getirir.");
  t.Title = "Sayfa getir";
  t.Kind = tool::kKindHTTP;
  // JSON Schema keywords start with "$"; header names and URLs hold dots.
  t.InputSchema = json{{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                       {"type", "object"},
                       {"required", {"url"}}};
  t.OutputSchema = json{{"type", "object"}};
  t.UI = "table";
  t.Permissions = {"web:read"};
  t.Risk = tool::kRiskHigh;
  t.Retry = {.MaxAttempts = 2, .BackoffMs = 250};
  // The list mixes an integer, a fraction, null and false, so a store that drops the null or
  // shifts the positions fails the comparison of the whole record.
  t.Config = json{{"url", "http://127.0.0.1/x"},
                  {"headers", {{"X-Kim", "kuvo"}, {"x.trace", "1"}}},
                  {"limits", {1, 2.5, nullptr, false}}};
  t.Tags = {"web", "ağ"};
  t.Builtin = true;
  create(t);
  // Both ways of finding the tool have to give the same complete record.
  for (auto got : {repo_->Get(ctx_, "t1"), repo_->GetByName(ctx_, "web.fetch")}) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, t);
  }
  // The optional parts left empty come back empty; an absent configuration as an empty object.
  tool::Tool bare = tl("t2", "calc.eval");
  bare.UI = "";
  bare.TimeoutMs = 0;
  // A null configuration goes in and an empty object is expected back, which is why bare is
  // changed after the read and before the comparison.
  bare.Config = nullptr;
  create(bare);
  auto got = repo_->Get(ctx_, "t2");
  ASSERT_TRUE(got);
  bare.Config = json::object();
  EXPECT_EQ(*got, bare);

  // A name is looked up exactly as written: "Calc.Eval" does not find "calc.eval", although the
  // free-text query of a listing ignores case.
  EXPECT_TRUE(errors::Is(repo_->GetByName(ctx_, "Calc.Eval").error(), tool::ErrNotFound));
  EXPECT_TRUE(errors::Is(repo_->Get(ctx_, "nope").error(), tool::ErrNotFound));
}

TEST_P(ToolStoreContract, NamesAreUniqueAcrossCreateAndUpdate) {
  create(tl("a", "alfa.bir"));
  create(tl("b", "beta.iki"));
  EXPECT_TRUE(errors::Is(repo_->Create(ctx_, tl("c", "alfa.bir")), tool::ErrDuplicateName));
  // A taken id under a free name gives the same error as a taken name; callers cannot tell the two
  // apart.
  EXPECT_TRUE(errors::Is(repo_->Create(ctx_, tl("a", "gama.uc")), tool::ErrDuplicateName));

  // The refused update carries a new description as well, so the reads after it show that no part
  // of it was written.
  EXPECT_TRUE(errors::Is(repo_->Update(ctx_, tl("a", "beta.iki", "Değişti.")),
                         tool::ErrDuplicateName));
  EXPECT_EQ(repo_->Get(ctx_, "a")->Description, "Bir iş yapar.");
  EXPECT_EQ(repo_->Get(ctx_, "b")->Name, "beta.iki");

  // Renaming releases the old name: it is no longer found, and the create below takes it again
  // under another id.
  ASSERT_FALSE(repo_->Update(ctx_, tl("a", "alfa.yeni", "Yeni.")));
  EXPECT_TRUE(errors::Is(repo_->GetByName(ctx_, "alfa.bir").error(), tool::ErrNotFound));
  EXPECT_EQ(repo_->GetByName(ctx_, "alfa.yeni")->Description, "Yeni.");
  create(tl("c", "alfa.bir"));

  // An update never inserts. The three records counted at the end are a, b and c; zz is not among
  // them, and a limit of 0 means no limit.
  EXPECT_TRUE(errors::Is(repo_->Update(ctx_, tl("zz", "zeta.z")), tool::ErrNotFound));
  EXPECT_TRUE(errors::Is(repo_->Get(ctx_, "zz").error(), tool::ErrNotFound));
  EXPECT_EQ(repo_->List(ctx_, {}, 0, 0)->size(), 3u);
}

// The eight creates use the ids s0 to s7, so the name is the one thing they can collide on: one is
// stored and seven are refused.
TEST_P(ToolStoreContract, OfRacingCreatesOfOneNameExactlyOneWins) {
  constexpr int kThreads = 8;
  RaceOutcome race = Race(
      kThreads, [&](int i) { return repo_->Create(ctx_, tl("s" + std::to_string(i), "ayni.ad")); },
      tool::ErrDuplicateName);
  EXPECT_EQ(race.won, 1);
  EXPECT_EQ(race.refused, kThreads - 1);
}

TEST_P(ToolStoreContract, ListFiltersSortsAndPages) {
  // The names "a.b" and "axb" differ just where a dot read as a pattern would match both, and the
  // tag "reports" contains "report", so a partial tag match would show.
  tool::Tool a = tl("1", "a.b", "Noktalı ad.");
  a.Tags = {"report"};
  tool::Tool b = tl("2", "axb", "Noktasız ad.");
  b.Tags = {"reports"};
  b.Kind = tool::kKindHTTP;
  tool::Tool c = tl("3", "calc.eval", "Hesaplar.");
  c.Title = "Hesap MAKINASI";
  c.Status = tool::kStatusDisabled;
  c.Risk = tool::kRiskCritical;
  c.Tags = {"report", "matematik"};
  tool::Tool d = tl("4", "zaman.simdi", "Saati SÖYLER.");
  for (const auto& t : {a, b, c, d}) create(t);

  struct Case {
    tool::ListFilter f;
    int limit, offset;
    std::vector<std::string> want;
  };
  // Worked rows: limit 2 at offset 1 skips "a.b" and gives the next two names; offset 4 is past
  // the four records and gives an empty page, not an error. A blank query filters nothing,
  // "makina" is found in a title in capitals, and "a|z" has to occur as those three characters.
  // The last tag looks like a query operator but is compared as text.
  const Case cases[] = {
      {{}, 0, 0, {"a.b", "axb", "calc.eval", "zaman.simdi"}},
      {{}, 2, 1, {"axb", "calc.eval"}},
      {{}, 0, 4, {}},
      {{.Status = tool::kStatusDisabled}, 0, 0, {"calc.eval"}},
      {{.Kind = tool::kKindHTTP}, 0, 0, {"axb"}},
      {{.Risk = tool::kRiskCritical}, 0, 0, {"calc.eval"}},
      {{.Tag = "report"}, 0, 0, {"a.b", "calc.eval"}},
      {{.Query = "a.b"}, 0, 0, {"a.b"}},
      {{.Query = " \t "}, 0, 0, {"a.b", "axb", "calc.eval", "zaman.simdi"}},
      {{.Query = "makina"}, 0, 0, {"calc.eval"}},
      {{.Query = "saati"}, 0, 0, {"zaman.simdi"}},
      {{.Query = "a|z"}, 0, 0, {}},
      {{.Status = tool::kStatusEnabled, .Tag = "report"}, 0, 0, {"a.b"}},
      {{.Tag = "{\"$exists\":true}"}, 0, 0, {}},
  };
  for (const Case& tc : cases) {
    auto got = repo_->List(ctx_, tc.f, tc.limit, tc.offset);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Names(*got), tc.want) << "status " << tc.f.Status.str() << " kind "
                                    << tc.f.Kind.str() << " risk " << tc.f.Risk.str() << " tag "
                                    << tc.f.Tag << " query " << tc.f.Query;
  }
}

// Deleting a tool twice reports the second time as not found, and the freed name can be given to a
// new id.
TEST_P(ToolStoreContract, DeleteFreesTheName) {
  create(tl("a", "alfa.bir"));
  EXPECT_TRUE(errors::Is(repo_->Delete(ctx_, "nope"), tool::ErrNotFound));
  ASSERT_FALSE(repo_->Delete(ctx_, "a"));
  EXPECT_TRUE(errors::Is(repo_->Get(ctx_, "a").error(), tool::ErrNotFound));
  EXPECT_TRUE(errors::Is(repo_->Delete(ctx_, "a"), tool::ErrNotFound));
  create(tl("b", "alfa.bir"));
}

INSTANTIATE_TEST_SUITE_P(Stores, ToolStoreContract,
                         ::testing::Values(Backend::Memory, Backend::Mongo), BackendName);

// Stores the record in a catalogue over the collection, and answers a search of a caller for
// "rap" there.
template <class Repo, class Record>
std::function<Error(const std::string&)> searchFor(storage::Collection coll, const Record& r) {
  // The returned function holds a shared pointer to the repository, which keeps it alive after
  // this helper has returned.
  auto repo = std::make_shared<Repo>(std::move(coll));
  // EXPECT is needed here: ASSERT returns without a value and does not compile in a function that
  // has to return one.
  EXPECT_FALSE(repo->Create(Context::Background(), r));
  return [repo](const std::string& caller) {
    auto got = repo->List(Context::Background(), {.Query = "rap", .Caller = caller}, 10, 0);
    return got ? Error() : got.error();
  };
}

// A listing made for a caller reads the catalogue as one of the caller's searches: beyond its
// share it waits for a turn of its own and gives up for that caller alone. Tools and skills share
// the catalogue's code.
TEST(MongoCatalogue, ListingsForACallerBeyondItsShareGiveUpForItAlone) {
  struct Case {
    std::string collection;
    // Repository and record types differ between the cases, so each case hides them behind a plain
    // function from caller to error.
    std::function<std::function<Error(const std::string&)>(storage::Collection)> store;
  };
  const Case cases[] = {
      {"tools",
       [](storage::Collection coll) {
         tool::Tool t;
         t.ID = "t1";
         t.Name = "rapor.yaz";
         return searchFor<ToolRepo>(std::move(coll), t);
       }},
      {"skills",
       [](storage::Collection coll) {
         skill::Skill s;
         s.ID = "s1";
         s.Name = "rapor";
         return searchFor<SkillRepo>(std::move(coll), s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collection);
    SlowFinds slow(c.collection);
    slow.SearchBeyondTheShare(c.store(slow.db->Coll(c.collection)));
  }
}

// The database is closed before the calls, so getting the message about the id, and not a
// closed-database error, shows that the id is checked first.
TEST(MongoToolRepo, MissingIdIsRefusedBeforeAnyDatabaseCall) {
  auto db = FreshDB();
  ToolRepo repo(db->Coll("tools"));
  (void)db->Close(Context::Background());
  tool::Tool t;
  t.Name = "alfa.bir";
  EXPECT_EQ(repo.Create(Context::Background(), t).Message(), "mongostore: tool kimliği gerekli");
  EXPECT_EQ(repo.Update(Context::Background(), t).Message(), "mongostore: tool kimliği gerekli");
}

TEST(MongoToolRepo, DatabaseFailuresAreWrappedWithTheCauseKept) {
  auto db = FreshDB();
  ToolRepo repo(db->Coll("tools"));
  (void)db->Close(Context::Background());
  const Context ctx = Context::Background();
  tool::Tool t;
  t.ID = "a";
  struct Case {
    Error err;
    std::string prefix;
  };
  // The calls run while this array is being filled, against the closed database. The loop then
  // wants the operation's own text in front and storage::ErrClosed still recognisable behind it.
  const Case cases[] = {
      {repo.Create(ctx, t), "mongostore: tool eklenemedi: "},
      {repo.Get(ctx, "a").error(), "mongostore: tool okunamadı: "},
      {repo.GetByName(ctx, "a").error(), "mongostore: tool okunamadı: "},
      {repo.Update(ctx, t), "mongostore: tool güncellenemedi: "},
      {repo.Delete(ctx, "a"), "mongostore: tool silinemedi: "},
      {repo.List(ctx, {}, 0, 0).error(), "mongostore: tool'lar listelenemedi: "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.err.Message().starts_with(c.prefix)) << c.err.Message();
    EXPECT_TRUE(errors::Is(c.err, storage::ErrClosed)) << c.err.Message();
  }
}

}  // namespace
}  // namespace kuvo::mongostore
