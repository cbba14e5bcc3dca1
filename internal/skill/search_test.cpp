/*
 * Tests skill scoring, search and reindexing with a real in-memory store, a fake embedder, a fake
 * clock and a captured log. The helpers come first: one builds skills with a chosen vector, a
 * fixture wires up the service, and another reduces results to name and score. Cosine, tokenizer
 * and word score are then tested alone, before whole searches by mode, fallback and limit. The
 * reindex tests compare the report's counts and use the embedder's hook to cancel or edit in the
 * middle of a run.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "internal/skill/memory_repo.hpp"
#include "internal/skill/service.hpp"
#include "internal/skill/test_fakes.hpp"
#include "pkg/text/text.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::skill {
namespace {

using testing::FakeEmbedder;

const Context bg = Context::Background();

Skill stored(std::string name, std::string description, std::vector<float> vec,
             std::string status = "active") {
  Skill s;
  // Built before the name is moved from on the next line.
  s.ID = "skill_" + name;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Status = std::move(status);
  s.ExecutorType = "tool";
  s.Embedding = std::move(vec);
  return s;
}

// The members are initialised in the order they are declared, so the service has to follow the
// store, the log and the clock it is given.
struct Fixture {
  std::shared_ptr<MemoryRepo> repo = NewMemoryRepo();
  log::Capture log = log::NewCaptureLogger();
  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>();
  std::shared_ptr<timefmt::FakeClock> clock = std::make_shared<timefmt::FakeClock>();
  Service svc{repo, nullptr, log.logger, clock};

  explicit Fixture(bool with_embedder = true) {
    if (with_embedder) svc.SetEmbedder(embedder);
  }
  // Writes straight to the store, past the service, so the vector given is stored as it is and no
  // embedding call is counted. A failed ASSERT leaves just this helper, not the test.
  void add(const Skill& s) { ASSERT_FALSE(repo->Create(bg, s)); }
};

// A failed search also gives an empty list, so tests that expect no hits should check success
// separately.
std::vector<std::pair<std::string, double>> ranked(const Result<std::vector<SearchResult>>& r) {
  std::vector<std::pair<std::string, double>> out;
  if (r) {
    for (const SearchResult& h : *r) out.emplace_back(h.Skill.Name, h.Score);
  }
  return out;
}

TEST(Cosine, Cases) {
  struct Case {
    std::vector<float> a, b;
    double want;
  };
  // Opposite vectors give 0, not -1, since the result is clamped. Empty vectors, different lengths
  // and a zero vector also give 0 instead of an error or NaN.
  const std::vector<Case> cases = {
      {{1, 0}, {1, 0}, 1},   {{1, 0}, {0, 1}, 0},  {{1, 0}, {-1, 0}, 0},
      {{1, 1}, {1, 0}, 1 / std::sqrt(2.0)},        {{}, {}, 0},
      {{1, 0}, {1, 0, 0}, 0}, {{0, 0}, {1, 0}, 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(cosine(c.a, c.b), c.want, 1e-12);
}

// Scores stay the same bit for bit: the three sums taken element by element in double.
TEST(Cosine, SameBitsAsTheSumsElementByElement) {
  // A fixed seed gives the same numbers on each run.
  std::mt19937 rng(6);
  std::normal_distribution<float> normal(0, 1);
  for (int round = 0; round < 200; ++round) {
    // 67 is odd, so code that takes elements in pairs or wider groups is left with a tail to add.
    std::vector<float> a(67), b(67);
    for (float& x : a) x = normal(rng);
    for (float& x : b) x = normal(rng);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The cast comes before the product, so the multiplication itself is done in double; a float
      // product would already be rounded.
      ab += static_cast<double>(a[i]) * b[i];
      aa += static_cast<double>(a[i]) * a[i];
      bb += static_cast<double>(b[i]) * b[i];
    }
    // Compares exactly on purpose: a sum taken in another order can differ in its last bits.
    ASSERT_EQ(cosine(a, b), std::clamp(ab / (std::sqrt(aa) * std::sqrt(bb)), 0.0, 1.0));
  }
}

TEST(Tokenize, LowerCasedRunsOfTwoOrMore) {
  // "rapor" appears twice and is kept once; "a" and "1" are too short, and "x_y" falls apart at
  // the underscore into two single letters. "Aylık" becomes "aylik" because the dotless ı folds to
  // i.
  EXPECT_EQ(tokenize("Aylık RAPOR, rapor-özeti a 1 42 x_y İzmir"),
            (std::vector<std::string>{"aylik", "rapor", "özeti", "42", "izmir"}));
  EXPECT_TRUE(tokenize("a b c").empty());
  // Any case of Turkish capitals: I, ı, İ and i meet; other letters keep their marks.
  EXPECT_EQ(tokenize("IŞIK ışık Işık ŞİŞE sise"),
            (std::vector<std::string>{"işik", "şişe", "sise"}));
}

// All the query's tokens are looked for in one pass; the share is the same as looking for each
// in the lower-cased embedding text, long queries included.
TEST(KeywordScore, SameAsLookingForEachTokenAlone) {
  std::vector<Skill> skills(3);
  skills[0].Name = "aylik-rapor";
  skills[0].Description = "Aylık satış RAPORU hazırlar; özeti e-postayla gönderir.";
  skills[1].Name = "kargo-takip";
  skills[1].Description = "Kargo numarasıyla teslimat durumunu sorar.";
  skills[1].Tags = {"kargo", "lojistik"};
  skills[2].Name = "bos";
  std::string many;  // a long chat message: the skills' words among hundreds of others
  // Letters and digits form one token, so these are 600 different ones; with the four words added
  // below, the query has 604.
  for (int i = 0; i < 600; ++i) many += "kelime" + std::to_string(i) + " ";
  many += "rapor kargo teslimat özet";
  // "KARGO kargo" folds to one token, so the share is out of 1, not 2. "rap" is found inside
  // "rapor", and "a b" leaves no token, for a score of 0.
  for (const std::string& q : {std::string("aylık rapor özeti"), std::string("KARGO kargo"),
                               std::string("rap ort"), std::string("a b"), many}) {
    const std::vector<std::string> tokens = tokenize(q);
    for (const Skill& sk : skills) {
      // The plain way to the same number: one search for each token in the same folded text. Both
      // sides end in the same division, so they can be compared exactly.
      const std::string hay = text::FoldCase(EmbeddingText(sk));
      std::size_t found = 0;
      for (const std::string& t : tokens) found += hay.find(t) != std::string::npos ? 1 : 0;
      const double want =
          tokens.empty() ? 0 : static_cast<double>(found) / static_cast<double>(tokens.size());
      EXPECT_EQ(keywordScore(tokens, sk), want) << q << " | " << sk.Name;
    }
  }
}

TEST(Search, ValidatesTheRequest) {
  Fixture f;
  // Three faults in one request have to come back together, in field order. "Hybrid" is refused
  // because modes are compared in their exact case.
  auto r = f.svc.Search(bg, {.Query = "  ", .Mode = "Hybrid", .MinScore = 1.5});
  ASSERT_FALSE(r.has_value());
  const auto* v = errors::As<ValidationError>(r.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Errors, (std::vector<FieldError>{
                           {"query", "arama metni gerekli"},
                           {"mode", "mode semantic, keyword veya hybrid olmalı"},
                           {"minScore", "minScore 0..1 aralığında olmalı"}}));
  EXPECT_FALSE(f.svc.Search(bg, {.Query = "x", .MinScore = -0.1}).has_value());
}

// Query "rapor hazırla": tokens "rapor" and "hazırla"; query vector {1, 0}.
TEST(Search, ScoresByMode) {
  Fixture f;
  // The vector is registered under the trimmed text, while the searches below send it with spaces
  // around it, so the query must reach the embedder trimmed.
  f.embedder->Set("rapor hazırla", {1, 0});
  f.add(stored("alpha", "rapor hazırlar", {1, 0}));        // cos 1, kw 1
  f.add(stored("beta", "rapor okur", {0, 1}));             // cos 0, kw 0.5
  f.add(stored("gamma", "rapor yazar", {1, 0, 0}));        // other length, kw 0.5
  f.add(stored("delta", "hava durumu", {1, 1}));           // cos 0.707, kw 0
  // The draft and the disabled skill equal alpha in text and vector, so they would share first
  // place if the status filter let them in.
  f.add(stored("draft_one", "rapor hazırlar", {1, 0}, "draft"));
  f.add(stored("disabled_one", "rapor hazırlar", {1, 0}, "disabled"));
  const double c = 1 / std::sqrt(2.0);
  struct Case {
    std::string mode;
    double min_score;
    std::vector<std::pair<std::string, double>> want;
  };
  // In hybrid mode alpha gets 0.8 + 0.2 = 1, delta 0.8 * 0.707 = 0.566 and beta 0.2 * 0.5 = 0.1.
  // Gamma's vector has three elements, so it keeps its plain word score of 0.5 there and is left
  // out of semantic mode. The empty mode acts as hybrid, and a minimum of 0.5 or 1 still admits a
  // score equal to it.
  const std::vector<Case> cases = {
      {"keyword", 0, {{"alpha", 1}, {"beta", 0.5}, {"gamma", 0.5}}},
      {"semantic", 0, {{"alpha", 1}, {"delta", c}}},
      {"hybrid", 0, {{"alpha", 1}, {"delta", 0.8 * c}, {"gamma", 0.5}, {"beta", 0.1}}},
      {"", 0.5, {{"alpha", 1}, {"delta", 0.8 * c}, {"gamma", 0.5}}},
      {"hybrid", 1, {{"alpha", 1}}},
  };
  for (const Case& tc : cases) {
    auto got = ranked(f.svc.Search(bg, {.Query = " rapor hazırla ", .Mode = tc.mode,
                                        .MinScore = tc.min_score}));
    ASSERT_EQ(got.size(), tc.want.size()) << tc.mode;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, tc.want[i].first) << tc.mode << " #" << i;
      EXPECT_NEAR(got[i].second, tc.want[i].second, 1e-6) << tc.mode << " #" << i;
    }
  }
  // One embedding call per distinct (mode, query) pair; keyword makes none.
  EXPECT_EQ(f.embedder->Count(), 2u);
}

// A keyword search finds a skill's words in any case of their Turkish letters.
TEST(Search, KeywordsMeetInAnyCaseOfTurkishCapitals) {
  Fixture f(false);
  f.add(stored("isik", "Işık ve ÇAĞRI ayarlarını yapar", {}));
  f.add(stored("sise", "sise sayar", {}));
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, double>> want;
  };
  // The score of 1 for "ışık çağrı" means that both tokens were found; one of two would give 0.5.
  const std::vector<Case> cases = {
      {"IŞIK", {{"isik", 1}}},
      {"ışık çağrı", {{"isik", 1}}},
      {"AYARLARINI", {{"isik", 1}}},
      {"şişe", {}},  // ş and s stay apart
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ranked(f.svc.Search(bg, {.Query = tc.query, .Mode = "keyword"})), tc.want)
        << tc.query;
  }
}

TEST(Search, OneLetterWordsAndHighMinimum) {
  Fixture f;
  f.embedder->Set("a b", {1, 1});
  f.add(stored("alpha", "a b c", {1, 0}));
  // Single letters give no tokens, so each word score is 0 and nothing is found, although the text
  // contains "a b".
  EXPECT_TRUE(f.svc.Search(bg, {.Query = "a b", .Mode = "keyword"})->empty());
  auto hybrid = ranked(f.svc.Search(bg, {.Query = "a b"}));
  ASSERT_EQ(hybrid.size(), 1u);
  // The vector part alone: the cosine of {1, 1} and {1, 0} is 0.707, and the words add 0.
  EXPECT_NEAR(hybrid[0].second, 0.8 / std::sqrt(2.0), 1e-6);
  auto none = f.svc.Search(bg, {.Query = "a b", .Mode = "hybrid", .MinScore = 0.9});
  // Nothing above the minimum is a successful search with an empty list, not an error.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(Search, WithoutEmbedderOrWhenEmbeddingFails) {
  Fixture none(false);
  none.add(stored("alpha", "rapor hazırlar", {1, 0}));
  EXPECT_TRUE(errors::Is(none.svc.Search(bg, {.Query = "rapor", .Mode = "semantic"}).error(),
                         ErrEmbedderMissing));
  // A score of 1 shows that the fallback uses the plain word score; weighted, it would be 0.2.
  EXPECT_EQ(ranked(none.svc.Search(bg, {.Query = "rapor"})),
            (std::vector<std::pair<std::string, double>>{{"alpha", 1}}));

  Fixture failing;  // the fake has no vector for the query: every embed fails
  failing.add(stored("alpha", "rapor hazırlar", {1, 0}));
  auto sem = failing.svc.Search(bg, {.Query = "rapor", .Mode = "semantic"});
  ASSERT_FALSE(sem.has_value());
  // The embedder's own message has to stay at the end, so the caller sees the cause.
  EXPECT_EQ(sem.error().Message(), "skill: sorgu embedding'i üretilemedi: embed: model yok");
  EXPECT_EQ(ranked(failing.svc.Search(bg, {.Query = "rapor"})),
            (std::vector<std::pair<std::string, double>>{{"alpha", 1}}));
  EXPECT_TRUE(failing.log.sink->Contains("sorgu embedding'i üretilemedi; arama anahtar kelimeye düştü"));
}

TEST(Search, NoActiveSkillMeansNoEmbeddingCall) {
  struct Case {
    std::string name;
    std::vector<Skill> skills;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {"empty catalogue, hybrid", {}, "hybrid"},
      {"empty catalogue, semantic", {}, "semantic"},
      {"only a draft and a disabled skill", {stored("draft_one", "rapor hazırlar", {1, 0}, "draft"),
        stored("disabled_one", "rapor hazırlar", {1, 0}, "disabled")}, ""},
  };
  for (const Case& tc : cases) {
    Fixture f;
    // Any text would get a vector, so a needless call would succeed unnoticed but for the count
    // checked below.
    f.embedder->SetFallback({1, 0});
    for (const Skill& s : tc.skills) f.add(s);
    auto got = f.svc.Search(bg, {.Query = "rapor hazırla", .Mode = tc.mode});
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().Message();
    EXPECT_TRUE(got->empty()) << tc.name;
    EXPECT_EQ(f.embedder->Count(), 0u) << tc.name;
  }

  // Once a skill is active the query is embedded and scored as before.
  Fixture f;
  f.embedder->SetFallback({1, 0});
  f.add(stored("alpha", "hava durumu", {1, 0}));
  // The vectors are equal and no word matches: 0.8 * 1 + 0.2 * 0.
  EXPECT_EQ(ranked(f.svc.Search(bg, {.Query = "rapor hazırla"})),
            (std::vector<std::pair<std::string, double>>{{"alpha", 0.8}}));
  EXPECT_EQ(f.embedder->Count(), 1u);
  // Without an embedder, semantic search still says so whatever the catalogue holds.
  Fixture none(false);
  EXPECT_TRUE(errors::Is(none.svc.Search(bg, {.Query = "rapor", .Mode = "semantic"}).error(),
                         ErrEmbedderMissing));
}

TEST(Search, LimitsAndTies) {
  Fixture f(false);
  for (int i = 0; i < 60; ++i) {
    char name[16];
    // Added from s59 down to s00 with equal scores, so just the ordering by name can bring s00 to
    // the front; the two digits keep text order and number order the same.
    std::snprintf(name, sizeof name, "s%02d", 59 - i);
    f.add(stored(name, "rapor", {}));
  }
  // A limit of 0 gives the default of 5, and 100 is cut to the maximum of 50 although 60 skills
  // match.
  auto five = ranked(f.svc.Search(bg, {.Query = "rapor", .Limit = 0}));
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0].first, "s00");
  EXPECT_EQ(five[4].first, "s04");
  EXPECT_EQ(f.svc.Search(bg, {.Query = "rapor", .Limit = 100})->size(), 50u);
}

TEST(Reindex, FillsOnlyMissingVectors) {
  Fixture f;
  f.embedder->SetFallback({0.5f, 0.5f});
  f.add(stored("alpha", "a", {1, 0}));
  f.add(stored("beta", "b", {}, "draft"));
  f.add(stored("gamma", "c", {}));

  ReindexReport report;
  ASSERT_FALSE(f.svc.Reindex(bg, false, report));
  // The counts are total, embedded, skipped and failed. Alpha already has a vector and is skipped;
  // beta is filled although it is a draft, since a reindex doesn't filter by status.
  EXPECT_EQ(report, (ReindexReport{3, 2, 1, 0}));
  EXPECT_EQ(f.repo->Get(bg, "skill_beta")->Embedding, (std::vector<float>{0.5f, 0.5f}));

  const std::size_t calls = f.embedder->Count();
  ASSERT_FALSE(f.svc.Reindex(bg, false, report));
  EXPECT_EQ(report, (ReindexReport{3, 0, 3, 0}));
  // The second run finds no vector missing, so it must not call the embedder at all.
  EXPECT_EQ(f.embedder->Count(), calls);

  // Forced: every skill again, past the cache.
  ASSERT_FALSE(f.svc.Reindex(bg, true, report));
  EXPECT_EQ(report, (ReindexReport{3, 3, 0, 0}));
  EXPECT_EQ(f.embedder->Count(), calls + 3);
  EXPECT_EQ(f.repo->Get(bg, "skill_alpha")->Embedding, (std::vector<float>{0.5f, 0.5f}));
}

TEST(Reindex, CountsFailuresAndStopsWhenCancelled) {
  Fixture none(false);
  // Starts with old counts to show that the report is cleared even when the run is refused at
  // once.
  ReindexReport report{1, 1, 1, 1};
  EXPECT_TRUE(errors::Is(none.svc.Reindex(bg, false, report), ErrEmbedderMissing));
  EXPECT_EQ(report, ReindexReport{});

  Fixture f;  // no vectors known: every embed fails
  f.add(stored("alpha", "a", {}));
  f.add(stored("beta", "b", {}));
  ASSERT_FALSE(f.svc.Reindex(bg, false, report));
  // A skill that can't be embedded is counted and passed over; the run itself still succeeds.
  EXPECT_EQ(report, (ReindexReport{2, 0, 0, 2}));

  auto [ctx, cancel] = WithCancel(bg);
  // Cancels inside the first embedding call. Alpha is still counted as failed, and the check
  // before beta ends the run, which leaves one failure out of a total of two.
  f.embedder->before_return = cancel;
  EXPECT_TRUE(errors::Is(f.svc.Reindex(ctx, false, report), ErrCanceled));
  EXPECT_EQ(report, (ReindexReport{2, 0, 0, 1}));
}

TEST(Reindex, AnEditDuringTheRunSurvives) {
  Fixture f;
  f.embedder->SetFallback({0, 1});
  Skill s;
  s.Name = "report";
  s.Description = "eski metin";
  auto registered = f.svc.Register(bg, s);
  ASSERT_TRUE(registered.has_value());
  // Drop the vector so the run picks the skill up, and forget the cached one.
  Skill bare = *registered;
  bare.Embedding.clear();
  ASSERT_FALSE(f.repo->Update(bg, bare));
  // With the old vector still cached, the run might not call the embedder, and the hook below
  // would not fire.
  f.svc.cache().clear();

  Skill edited = *registered;
  edited.Description = "yeni metin";
  // The new text gets {1, 0} and other texts the fallback {0, 1}, so the stored vector tells which
  // text it was made from.
  f.embedder->Set(EmbeddingText(edited), {1, 0});
  std::atomic<bool> fired{false};
  f.embedder->before_return = [&] {
    // The update inside the hook embeds too and so calls the hook again; the flag stops it from
    // calling itself without end.
    if (fired.exchange(true)) return;
    // The fake clock stands still by itself. Without this step the edit could carry the same time
    // as the listed skill, and the old vector would be accepted.
    f.clock->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(f.svc.Update(bg, registered->ID, edited).has_value());
  };

  ReindexReport report;
  ASSERT_FALSE(f.svc.Reindex(bg, false, report));
  // The run's vector was refused because the skill had changed, which counts as skipped and not as
  // failed.
  EXPECT_EQ(report, (ReindexReport{1, 0, 1, 0}));
  Skill now = *f.repo->Get(bg, registered->ID);
  EXPECT_EQ(now.Description, "yeni metin");
  EXPECT_EQ(now.Embedding, (std::vector<float>{1, 0}));
}

}  // namespace
}  // namespace kuvo::skill
