/*
 * Holds the in-memory and the MongoDB skill repositories to one contract. The parameterised tests
 * run once per backend, build their records through the fixture's helpers and judge results
 * through the repository interface alone, so they cannot depend on how a store works inside. The
 * last two tests concern the MongoDB store by itself: they close its database first, then check
 * which error comes back and how it is worded.
 */
#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/skills.hpp"
#include "internal/skill/memory_repo.hpp"

namespace kuvo::mongostore {
namespace {

using nlohmann::json;

class SkillStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      repo_ = skill::NewMemoryRepo();
    } else {
      db_ = FreshDB();
      repo_ = std::make_shared<SkillRepo>(db_->Coll("skills"));
    }
  }

  // A valid active skill with fixed times. UpdatedAt lies 5000 past CreatedAt, so a store that
  // mixed up the two would fail the round trip.
  skill::Skill sk(std::string id, std::string name, std::string description = "Bir iş yapar.") {
    skill::Skill s;
    s.ID = std::move(id);
    s.Name = std::move(name);
    s.Description = std::move(description);
    s.Version = "1.0.0";
    s.Status = std::string(skill::kActive);
    s.ExecutorType = std::string(skill::kExecTool);
    s.ExecutorConfig = json{{"tool", "calc.eval"}};
    s.CreatedAt = At(1600000000000);
    s.UpdatedAt = At(1600000005000);
    return s;
  }

  // An ASSERT needs a void function and leaves only that function: after a failed create the test
  // is marked as failed, but its body runs on.
  void create(const skill::Skill& s) { ASSERT_FALSE(repo_->Create(ctx_, s)) << s.Name; }

  Context ctx_ = Context::Background();
  // Null in the memory run, so shared tests must not use it. Declared before repo_, it is
  // destroyed after it.
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<skill::Repository> repo_;
};

TEST_P(SkillStoreContract, SkillComesBackWhole) {
  skill::Skill s = sk("s1", "rapor_hazirla", "Aylık raporu hazırlar.");
  s.Version = "2.1.0";
  s.Parameters = {{.Name = "ay", .Type = "integer", .Description = "Ay", .Required = true,
                   .Default = 1},
                  {.Name = "biçim", .Type = "string", .Default = json::array({"pdf", 2.5})}};
  s.InputSchema = json{{"type", "object"}, {"properties", {{"ay", {{"type", "integer"}}}}}};
  // An empty object is a value, not an absence: it must come back as {} and not as an empty
  // optional.
  s.OutputSchema = json::object();
  s.ExecutorConfig = json{{"tool", "report.make"}, {"extra", {{"depth", {1, {{"a", true}}}}}}};
  s.Examples = {{.Input = "Mart raporu", .Arguments = json{{"ay", 3}}}, {.Input = "Rapor"}};
  s.Permissions = {"report:read"};
  s.Tags = {"rapor", "aylık"};
  // Both numbers are exact in binary, so the vectors can be compared with plain equality.
  s.Embedding = {0.5f, -0.25f};
  create(s);

  for (auto got : {repo_->Get(ctx_, "s1"), repo_->GetByName(ctx_, "rapor_hazirla")}) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ID, s.ID);
    EXPECT_EQ(got->Name, s.Name);
    EXPECT_EQ(got->Description, s.Description);
    EXPECT_EQ(got->Version, s.Version);
    EXPECT_EQ(got->Status, s.Status);
    ASSERT_EQ(got->Parameters.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got->Parameters[i].Name, s.Parameters[i].Name);
      EXPECT_EQ(got->Parameters[i].Type, s.Parameters[i].Type);
      EXPECT_EQ(got->Parameters[i].Description, s.Parameters[i].Description);
      EXPECT_EQ(got->Parameters[i].Required, s.Parameters[i].Required);
      EXPECT_EQ(got->Parameters[i].Default, s.Parameters[i].Default);
    }
    EXPECT_EQ(got->InputSchema, s.InputSchema);
    EXPECT_EQ(got->OutputSchema, s.OutputSchema);
    EXPECT_EQ(got->ExecutorType, s.ExecutorType);
    EXPECT_EQ(got->ExecutorConfig, s.ExecutorConfig);
    ASSERT_EQ(got->Examples.size(), 2u);
    EXPECT_EQ(got->Examples[0].Input, "Mart raporu");
    EXPECT_EQ(got->Examples[0].Arguments, s.Examples[0].Arguments);
    EXPECT_FALSE(got->Examples[1].Arguments.has_value());
    EXPECT_EQ(got->Permissions, s.Permissions);
    EXPECT_EQ(got->Tags, s.Tags);
    EXPECT_EQ(got->Embedding, s.Embedding);
    EXPECT_EQ(got->CreatedAt, s.CreatedAt);
    EXPECT_EQ(got->UpdatedAt, s.UpdatedAt);
  }
  // The opposite case: optional fields left unset must come back unset, not as null or an empty
  // object.
  auto bare = sk("s2", "sade");
  bare.ExecutorConfig.reset();
  create(bare);
  auto got = repo_->Get(ctx_, "s2");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->InputSchema.has_value());
  EXPECT_FALSE(got->ExecutorConfig.has_value());
  EXPECT_TRUE(got->Embedding.empty());

  // Names match exactly, letter case included.
  EXPECT_TRUE(errors::Is(repo_->GetByName(ctx_, "Rapor_hazirla").error(), skill::ErrNotFound));
  EXPECT_TRUE(errors::Is(repo_->Get(ctx_, "nope").error(), skill::ErrNotFound));
}

TEST_P(SkillStoreContract, NamesAreUniqueAcrossCreateAndUpdate) {
  create(sk("a", "alfa"));
  create(sk("b", "beta"));
  EXPECT_TRUE(errors::Is(repo_->Create(ctx_, sk("c", "alfa")), skill::ErrDuplicateName));
  // Here the id is taken while the name is free; a clash of ids is answered with the same error as
  // a clash of names.
  EXPECT_TRUE(errors::Is(repo_->Create(ctx_, sk("a", "gama")), skill::ErrDuplicateName));

  skill::Skill taken = sk("a", "beta", "Değişti.");
  // A refused update must change nothing: the new description sent along with the taken name must
  // not reach the record.
  EXPECT_TRUE(errors::Is(repo_->Update(ctx_, taken), skill::ErrDuplicateName));
  EXPECT_EQ(repo_->Get(ctx_, "a")->Description, "Bir iş yapar.");
  EXPECT_EQ(repo_->Get(ctx_, "b")->Name, "beta");

  // A rename frees the old name.
  ASSERT_FALSE(repo_->Update(ctx_, sk("a", "alfa2", "Yeni.")));
  EXPECT_TRUE(errors::Is(repo_->GetByName(ctx_, "alfa").error(), skill::ErrNotFound));
  EXPECT_EQ(repo_->GetByName(ctx_, "alfa2")->Description, "Yeni.");
  // Succeeds under an id whose first create was refused above, so that refusal cannot have left a
  // record behind.
  create(sk("c", "alfa"));

  EXPECT_TRUE(errors::Is(repo_->Update(ctx_, sk("zz", "zeta")), skill::ErrNotFound));
  EXPECT_TRUE(errors::Is(repo_->Get(ctx_, "zz").error(), skill::ErrNotFound));
}

// Eight threads create s0 to s7, all with one name, so the ids differ and the name alone can
// clash. One success and seven duplicate-name refusals account for all eight, which leaves no room
// for a create that failed in another way.
TEST_P(SkillStoreContract, OfRacingCreatesOfOneNameExactlyOneWins) {
  constexpr int kThreads = 8;
  RaceOutcome race = Race(
      kThreads, [&](int i) { return repo_->Create(ctx_, sk("s" + std::to_string(i), "ayni_ad")); },
      skill::ErrDuplicateName);
  EXPECT_EQ(race.won, 1);
  EXPECT_EQ(race.refused, kThreads - 1);
}

TEST_P(SkillStoreContract, ListFiltersSortsAndPages) {
  skill::Skill a = sk("1", "dosya_bul", "Dosya a.b biçiminde aranır.");
  a.Tags = {"report"};
  skill::Skill b = sk("2", "cevir", "Metni axb biçimine çevirir.");
  b.Tags = {"reports"};
  skill::Skill c = sk("3", "bekle", "Bekler.");
  c.Status = std::string(skill::kDraft);
  c.Tags = {"report", "zaman"};
  skill::Skill d = sk("4", "Zamanla", "BÜYÜK harfli ad.");
  for (const auto& s : {a, b, c, d}) create(s);

  struct Case {
    skill::ListFilter f;
    int limit, offset;
    std::vector<std::string> want;
  };
  // Names sort by byte value, so capital Z comes before the lower-case names. Limit 0 means no
  // limit; limit 2 with offset 1 skips Zamanla and gives bekle and cevir; an offset at or past the
  // end gives an empty list, not an error. Queries are trimmed, ignore case and are plain text: "
  // a.b " finds a.b but not axb. ZAMAN finds the name Zamanla but not bekle, which has the word in
  // a tag. The status that looks like an operator is compared as a string.
  const Case cases[] = {
      {{}, 0, 0, {"Zamanla", "bekle", "cevir", "dosya_bul"}},
      {{}, 2, 1, {"bekle", "cevir"}},
      {{}, 0, 4, {}},
      {{}, 3, 9, {}},
      {{.Status = std::string(skill::kDraft)}, 0, 0, {"bekle"}},
      {{.Tag = "report"}, 0, 0, {"bekle", "dosya_bul"}},
      {{.Tag = "REPORT"}, 0, 0, {}},
      {{.Query = " a.b "}, 0, 0, {"dosya_bul"}},
      {{.Query = "   "}, 0, 0, {"Zamanla", "bekle", "cevir", "dosya_bul"}},
      {{.Query = "ZAMAN"}, 0, 0, {"Zamanla"}},
      {{.Query = "harfli"}, 0, 0, {"Zamanla"}},
      {{.Query = "(.*)"}, 0, 0, {}},
      {{.Status = std::string(skill::kActive), .Tag = "report"}, 0, 0, {"dosya_bul"}},
      {{.Status = "{\"$ne\":\"\"}"}, 0, 0, {}},
  };
  for (const Case& tc : cases) {
    auto got = repo_->List(ctx_, tc.f, tc.limit, tc.offset);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Names(*got), tc.want) << "status " << tc.f.Status << " tag " << tc.f.Tag
                                    << " query " << tc.f.Query << " limit " << tc.limit
                                    << " offset " << tc.offset;
  }
}

TEST_P(SkillStoreContract, DeleteFreesTheName) {
  create(sk("a", "alfa"));
  EXPECT_TRUE(errors::Is(repo_->Delete(ctx_, "nope"), skill::ErrNotFound));
  ASSERT_FALSE(repo_->Delete(ctx_, "a"));
  EXPECT_TRUE(errors::Is(repo_->Get(ctx_, "a").error(), skill::ErrNotFound));
  EXPECT_TRUE(errors::Is(repo_->Delete(ctx_, "a"), skill::ErrNotFound));
  create(sk("b", "alfa"));
}

TEST_P(SkillStoreContract, EmbeddingIsStoredOnlyOnTheSkillAsItWasRead) {
  skill::Skill s = sk("a", "alfa");
  create(s);
  auto read = repo_->Get(ctx_, "a");
  ASSERT_TRUE(read);
  // The time as read is the condition for the write. The write must leave UpdatedAt alone, as
  // checked below, since storing a vector is not an edit.
  ASSERT_FALSE(repo_->SetEmbedding(ctx_, "a", {0.5f, 1.5f}, read->UpdatedAt));
  auto got = repo_->Get(ctx_, "a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Embedding, (std::vector<float>{0.5f, 1.5f}));
  EXPECT_EQ(got->UpdatedAt, s.UpdatedAt);
  EXPECT_EQ(got->Description, s.Description);

  // An edit in between wins over a vector made from the old text.
  skill::Skill edited = sk("a", "alfa", "Yeni metin.");
  // Moves the time on from 1600000005000 to 1600000009000, so the one held in read is out of date.
  edited.UpdatedAt = At(1600000009000);
  edited.Embedding = {9};
  ASSERT_FALSE(repo_->Update(ctx_, edited));
  // A stale time on an existing skill and a missing skill are told apart: ErrChanged here,
  // ErrNotFound below.
  EXPECT_TRUE(errors::Is(repo_->SetEmbedding(ctx_, "a", {1}, read->UpdatedAt), skill::ErrChanged));
  EXPECT_EQ(repo_->Get(ctx_, "a")->Embedding, std::vector<float>{9});
  EXPECT_TRUE(errors::Is(repo_->SetEmbedding(ctx_, "nope", {1}, read->UpdatedAt),
                         skill::ErrNotFound));
}

INSTANTIATE_TEST_SUITE_P(Stores, SkillStoreContract,
                         ::testing::Values(Backend::Memory, Backend::Mongo), BackendName);

// With the database closed, a call that reached it would fail with a different, wrapped message;
// exact equality shows that the id was checked first.
TEST(MongoSkillRepo, MissingIdIsRefusedBeforeAnyDatabaseCall) {
  auto db = FreshDB();
  SkillRepo repo(db->Coll("skills"));
  (void)db->Close(Context::Background());
  skill::Skill s;
  s.Name = "alfa";
  EXPECT_EQ(repo.Create(Context::Background(), s).Message(), "mongostore: skill kimliği gerekli");
  EXPECT_EQ(repo.Update(Context::Background(), s).Message(), "mongostore: skill kimliği gerekli");
}

TEST(MongoSkillRepo, DatabaseFailuresAreWrappedWithTheCauseKept) {
  auto db = FreshDB();
  SkillRepo repo(db->Coll("skills"));
  (void)db->Close(Context::Background());
  const Context ctx = Context::Background();
  skill::Skill s;
  s.ID = "a";
  struct Case {
    Error err;
    std::string prefix;
  };
  // The calls run while this array is built; the loop below only inspects their errors. Each
  // message must open with the text for its own operation, and the error must still be recognised
  // as ErrClosed beneath the wrapping.
  const Case cases[] = {
      {repo.Create(ctx, s), "mongostore: skill eklenemedi: "},
      {repo.Get(ctx, "a").error(), "mongostore: skill okunamadı: "},
      {repo.GetByName(ctx, "a").error(), "mongostore: skill okunamadı: "},
      {repo.Update(ctx, s), "mongostore: skill güncellenemedi: "},
      {repo.Delete(ctx, "a"), "mongostore: skill silinemedi: "},
      {repo.List(ctx, {}, 0, 0).error(), "mongostore: skill'ler listelenemedi: "},
      {repo.SetEmbedding(ctx, "a", {1}, At(0)), "mongostore: skill vektörü yazılamadı: "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.err.Message().starts_with(c.prefix)) << c.err.Message();
    EXPECT_TRUE(errors::Is(c.err, storage::ErrClosed)) << c.err.Message();
  }
}

}  // namespace
}  // namespace kuvo::mongostore
