#include "internal/memory/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include "internal/memory/test_support.hpp"
#include "testing/executor.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::memory {
namespace {

using memtest::Fixture;
using memtest::Req;
using Strings = std::vector<std::string>;

const Context bg = Context::Background();

TEST(TokenizeTest, Table) {
  struct Case {
    std::string in;
    Strings out;
  };
  const std::vector<Case> cases = {
      {"İstanbul'daki toplantılarım", {"istanbul", "daki", "toplantilarim"}},
      {"ben ve sen", {"ben", "ve", "sen"}},  // stop words only: kept
      {"ben kahve ve çay", {"kahve", "cay"}},
      {"a b c", {}},
      {"kahve, KAHVE; Kahve!", {"kahve"}},
      {"2024 yılı x1", {"2024", "yili", "x1"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.in), c.out) << c.in;
}

TEST(MatchTokenTest, Table) {
  struct Case {
    std::string token, text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"toplantilarim", "kullanicinin toplantilari sali gunu.", true},  // cut 1
      {"toplantisi", "toplanti", true},
      {"kahve", "kahv", true},       // 5 runes: tried at 4
      {"kahve", "kah", false},       // never below 4
      {"evler", "ev", false},
      {"abcdefghij", "abcdef", true},   // 10 runes: down to 6
      {"abcdefghij", "abcde", false},   // a 5th cut is never tried
      {"ankara", "istanbul", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchToken(c.token, c.text), c.match) << c.token << " in " << c.text;
  }
}

TEST(KeywordScoreTest, ShareOfTokens) {
  auto tokens = tokenize("İstanbul'daki toplantılarım");
  EXPECT_DOUBLE_EQ(keywordScore(tokens, fold("Kullanıcının toplantıları salı günü.")), 1.0 / 3);
  EXPECT_EQ(keywordScore({}, "her şey"), 0);
}

// The keyword score as the rule reads: each token looked for on its own, whole and then cut by
// 1, 2, 3 and 4 characters while at least 4 are left.
double referenceKeywordScore(const std::vector<std::string>& tokens, const std::string& folded) {
  if (tokens.empty()) return 0;
  int found = 0;
  for (const std::string& t : tokens) {
    const std::u32string runes = unicode::ToRunes(t);
    bool hit = folded.find(t) != std::string::npos;
    for (std::size_t cut = 1; !hit && cut <= 4 && runes.size() >= cut + 4; ++cut) {
      hit = folded.find(unicode::FromRunes(runes.substr(0, runes.size() - cut))) !=
            std::string::npos;
    }
    found += hit ? 1 : 0;
  }
  return static_cast<double>(found) / static_cast<double>(tokens.size());
}

// All the query's words are looked for in one pass; the share is the same as looking for each.
TEST(KeywordScoreTest, SameAsLookingForEachWordAlone) {
  const std::vector<std::string> memories = {
      "Kullanıcının toplantıları salı günü. toplanti",
      "Sabahları sade kahve içer. kahve içecek",
      "İstanbul'da yaşıyor; Ankara'daki ofise gidiyor.",
      "Kızının adı Elif, kedisinin adı Tekir.",
      "Hâlâ 2024 model 3D-yazıcı kullanıyor.",
  };
  std::string many;  // a long chat message: the memories' words among hundreds of others
  for (int i = 0; i < 600; ++i) many += "kelime" + std::to_string(i) + " ";
  many += "kahveler toplantılarım istanbul yazıcı";
  for (const std::string& q :
       {std::string("İstanbul'daki toplantılarım"), std::string("kahve kahve KAHVE"),
        std::string("toplantılar toplantısı toplantıcı"), std::string("elif, kedisi! (tekir)?"),
        std::string("hala HÂLÂ 2024 3d"), std::string("ben ve sen"), std::string("a b c"),
        std::string(""), many}) {
    const std::vector<std::string> tokens = tokenize(q);
    for (const std::string& m : memories) {
      EXPECT_EQ(keywordScore(tokens, fold(m)), referenceKeywordScore(tokens, fold(m)))
          << q << " | " << m;
    }
  }
}

TEST(CosineTest, Table) {
  struct Case {
    std::vector<float> a, b;
    double want;
  };
  const std::vector<Case> cases = {
      {{1, 0}, {1, 0}, 1},      {{1, 0}, {0, 1}, 0},   {{1, 0}, {-1, 0}, 0},  // negative: 0
      {{1, 1}, {1, 0}, 0.7071067811865475},            {{}, {}, 0},
      {{1, 2}, {1, 2, 3}, 0},   {{0, 0}, {1, 1}, 0},
  };
  for (const auto& c : cases) EXPECT_NEAR(cosine(c.a, c.b), c.want, 1e-12);
}

std::vector<std::string> idsOf(const std::vector<Hit>& hits) {
  Strings out;
  for (const auto& h : hits) out.push_back(h.Memory.ID);
  return out;
}

TEST(SearchTest, KeywordsTagsAndValidation) {
  Fixture f(0, /*with_embedder=*/false);
  AddRequest tagged = Req("u1", "Sabahları sade içer.");
  tagged.Tags = {"kahve"};
  Written t = f.MustAdd(tagged);
  f.MustAdd(Req("u1", "Kullanıcının toplantıları salı günü."));
  f.MustAdd(Req("u2", "Kahve sever."));

  auto hits = *f.svc->Search(bg, "u1", "kahve", 5, 0);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Memory.ID, t.Memory.ID);
  EXPECT_DOUBLE_EQ(hits[0].Score, 1);

  hits = *f.svc->Search(bg, "u1", "İstanbul'daki toplantılarım", 5, 0);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_DOUBLE_EQ(hits[0].Score, 1.0 / 3);
  EXPECT_TRUE(f.svc->Search(bg, "u1", "İstanbul'daki toplantılarım", 5, 0.4)->empty());
  EXPECT_TRUE(f.svc->Search(bg, "u1", "a b c", 5, 0)->empty());

  auto refused = f.svc->Search(bg, " ", "  ", 5, 1.5);
  ASSERT_FALSE(refused.has_value());
  const auto* v = errors::As<ValidationError>(refused.error());
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->Errors.size(), 3u);
  EXPECT_EQ(v->Errors[0], (FieldError{"userId", "kullanıcı gerekli"}));
  EXPECT_EQ(v->Errors[1], (FieldError{"query", "arama metni gerekli"}));
  EXPECT_EQ(v->Errors[2], (FieldError{"minScore", "minScore 0..1 aralığında olmalı"}));
}

TEST(SearchTest, VectorsCountOnlyFromTheCurrentModelAndSize) {
  Fixture f;
  f.embedder->Set("Kullanıcı Angular kullanıyor.", {1, 0, 0});
  f.embedder->Set("Kızının adı Elif.", {0, 1, 0});
  f.embedder->Set("Kedisi var.", {0, 0, 1});
  f.embedder->Set("önyüz çatısı", {1, 0, 0});
  Written same_model = f.MustAdd(Req("u1", "Kullanıcı Angular kullanıyor."));
  Written other_model = f.MustAdd(Req("u1", "Kızının adı Elif."));
  Written other_size = f.MustAdd(Req("u1", "Kedisi var."));
  ASSERT_FALSE(f.repo->SetEmbedding(bg, "u1", other_model.Memory.ID, {1, 0, 0}, "embed-b"));
  ASSERT_FALSE(f.repo->SetEmbedding(bg, "u1", other_size.Memory.ID, {1, 0}, "embed-a"));

  // No shared word: only the cosine of the same-model vector finds anything.
  auto hits = *f.svc->Search(bg, "u1", "önyüz çatısı", 5, 0.35);
  ASSERT_EQ(idsOf(hits), Strings{same_model.Memory.ID});
  EXPECT_DOUBLE_EQ(hits[0].Score, 0.8);
  EXPECT_TRUE(hits[0].Memory.Embedding.empty());

  // With a word in common, the other two score by keywords alone.
  f.embedder->Set("elif kedisi", {1, 0, 0});
  hits = *f.svc->Search(bg, "u1", "elif kedisi", 5, 0);
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) {
    if (h.Memory.ID == same_model.Memory.ID) EXPECT_DOUBLE_EQ(h.Score, 0.8);
    else EXPECT_DOUBLE_EQ(h.Score, 0.5);
  }

  // A vector made again by the current model counts from the next search on.
  ASSERT_FALSE(f.repo->SetEmbedding(bg, "u1", other_model.Memory.ID, {1, 0, 0}, "embed-a"));
  hits = *f.svc->Search(bg, "u1", "önyüz çatısı", 5, 0.35);
  EXPECT_EQ(idsOf(hits).size(), 2u);
}

// Over many memories the hits and their scores are those of the plain formulas, bit for bit:
// the cosine with every sum taken element by element in double, and the share of words found,
// weighted 0.8 and 0.2; the same whether the store shows its memories in place or copies them.
TEST(SearchTest, ScoresAreThoseOfThePlainFormulas) {
  std::mt19937 rng(4);
  std::normal_distribution<float> normal(0, 1);
  auto vec = [&](std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = normal(rng);
    return v;
  };
  auto plainCosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      dot += static_cast<double>(a[i]) * b[i];
      na += static_cast<double>(a[i]) * a[i];
      nb += static_cast<double>(b[i]) * b[i];
    }
    return na == 0 || nb == 0 ? 0.0 : std::clamp(dot / (std::sqrt(na) * std::sqrt(nb)), 0.0, 1.0);
  };
  const std::string query = "kahve toplantıları";
  const std::vector<float> qvec = vec(67);
  const char* topics[] = {"kahve", "toplantı", "tatil", "kitap", "spor"};
  auto repo = std::make_shared<MemoryRepo>();
  std::vector<std::pair<std::string, double>> want;
  for (int i = 0; i < 500; ++i) {
    Memory m;
    m.ID = "mem_" + std::to_string(1000 + i);
    m.UserID = "u1";
    m.Content = std::string("Not ") + topics[i % 5] + " " + std::to_string(i);
    m.Hash = HashOf(m.Content);
    m.Importance = 0.5;
    m.Embedding = vec(i % 50 == 0 ? 3 : 67);  // a few of another size: keywords alone
    m.EmbedModel = i % 45 == 0 ? "embed-b" : "embed-a";  // a few of another model: the same
    ASSERT_FALSE(repo->Create(bg, m));
    const double kw = referenceKeywordScore(tokenize(query), fold(m.Content));
    const bool counts = m.Embedding.size() == 67 && m.EmbedModel == "embed-a";
    const double score = counts ? 0.8 * plainCosine(qvec, m.Embedding) + 0.2 * kw : kw;
    if (score > 0) want.emplace_back(m.ID, score);
  }
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // Few hits out of many and a minimum score: the search may pass over memories that cannot be
  // among the best, but finds the same hits as scoring them all.
  struct Case {
    int limit;
    double min_score;
  };
  for (Case c : {Case{50, 0}, Case{5, 0}, Case{1, 0}, Case{5, 0.25}, Case{50, 0.3}}) {
    std::vector<std::pair<std::string, double>> best;
    for (const auto& w : want) {
      if (w.second >= c.min_score && best.size() < static_cast<std::size_t>(c.limit)) {
        best.push_back(w);
      }
    }
    for (const std::shared_ptr<Repository>& store :
         {std::shared_ptr<Repository>(repo),
          std::shared_ptr<Repository>(std::make_shared<memtest::ForwardingRepo>(repo))}) {
      auto embedder = std::make_shared<memtest::FakeEmbedder>(qvec);
      auto svc = NewService(store, nullptr, Options{.Logger = log::NewCaptureLogger().logger});
      svc->SetEmbedder(embedder, "embed-a");
      auto hits = svc->Search(bg, "u1", query, c.limit, c.min_score);
      ASSERT_TRUE(hits.has_value());
      ASSERT_EQ(hits->size(), best.size()) << c.limit << " " << c.min_score;
      for (std::size_t i = 0; i < best.size(); ++i) {
        EXPECT_EQ((*hits)[i].Memory.ID, best[i].first) << i;
        EXPECT_EQ((*hits)[i].Score, best[i].second) << i;
        EXPECT_TRUE((*hits)[i].Memory.Embedding.empty());
      }
      (void)svc->Close(bg);
    }
  }
}

TEST(SearchTest, FailingQueryEmbeddingFallsBackToKeywords) {
  Fixture f;
  f.MustAdd(Req("u1", "Kullanıcı kahve sever."));
  f.embedder->SetFailing(true);
  auto hits = f.svc->Search(bg, "u1", "kahve", 5, 0);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_DOUBLE_EQ((*hits)[0].Score, 1);
  EXPECT_TRUE(f.logs.sink->Contains("sorgu embedding'i üretilemedi; arama anahtar kelimeye düştü"));
}

TEST(SearchTest, LimitsAndTieOrder) {
  Fixture f(0, false);
  for (int i = 0; i < 60; ++i) f.MustAdd(Req("u1", "Not numara " + std::to_string(100 + i)));
  struct Case {
    int limit;
    std::size_t want;
  };
  for (Case c : {Case{0, 5}, Case{-1, 5}, Case{7, 7}, Case{100, 50}}) {
    EXPECT_EQ(f.svc->Search(bg, "u1", "numara", c.limit, 0)->size(), c.want) << c.limit;
  }
  // Equal score, importance and update time: identifier order.
  auto hits = *f.svc->Search(bg, "u1", "numara", 50, 0);
  for (std::size_t i = 1; i < hits.size(); ++i) {
    EXPECT_LT(hits[i - 1].Memory.ID, hits[i].Memory.ID);
  }
}

TEST(SearchTest, TieBreaksByImportanceThenRecency) {
  Fixture f(0, false);
  AddRequest low = Req("u1", "Kahve notu bir.");
  low.Importance = 0.3;
  Written w_low = f.MustAdd(low);
  f.clock->Advance(std::chrono::seconds(1));
  AddRequest high = Req("u1", "Kahve notu iki.");
  high.Importance = 0.9;
  Written w_high = f.MustAdd(high);
  f.clock->Advance(std::chrono::seconds(1));
  AddRequest newer = Req("u1", "Kahve notu üç.");
  newer.Importance = 0.3;
  Written w_newer = f.MustAdd(newer);
  EXPECT_EQ(idsOf(*f.svc->Search(bg, "u1", "kahve", 5, 0)),
            (Strings{w_high.Memory.ID, w_newer.Memory.ID, w_low.Memory.ID}));
}

TEST(RecallTest, UserWithoutMemoriesCostsNoEmbedding) {
  Fixture f;
  f.MustAdd(Req("u2", "Kullanıcı kahve sever."));
  const int calls = f.embedder->Calls();
  EXPECT_TRUE(f.svc->Recall(bg, "u1", "kahve", 5, 0).empty());
  EXPECT_EQ(f.embedder->Calls(), calls);
  EXPECT_TRUE(f.svc->Recall(bg, "u2", "  ", 5, 0).empty());  // errors give nothing
}

// A store whose use-count writes wait until the test lets them go.
class HeldTouchRepo final : public MemoryRepo {
 public:
  memtest::Hold hold;
  Error Touch(const Context& ctx, const std::string& user_id, const std::vector<std::string>& ids,
              timefmt::Time at) override {
    hold.Enter();
    return MemoryRepo::Touch(ctx, user_id, ids, at);
  }
};

TEST(RecallTest, CountsUseInTheBackgroundAndCloseWaitsForIt) {
  auto repo = std::make_shared<HeldTouchRepo>();
  auto clock = std::make_shared<timefmt::FakeClock>();
  Options opt;
  opt.Now = clock;
  opt.Logger = log::NewCaptureLogger().logger;
  auto svc = NewService(repo, nullptr, opt);
  Written w = *svc->Add(bg, Req("u1", "Kullanıcı kahve sever."));

  auto hits = svc->Recall(bg, "u1", "kahve", 5, 0);  // returns while the write is held
  ASSERT_EQ(idsOf(hits), Strings{w.Memory.ID});
  ASSERT_TRUE(repo->hold.WaitEntered());

  auto [short_ctx, cancel] = WithCancel(bg);
  cancel();
  EXPECT_TRUE(errors::Is(svc->Close(short_ctx), ErrCanceled));

  repo->hold.Release();
  EXPECT_FALSE(svc->Close(bg));
  Memory m = *repo->Get(bg, "u1", w.Memory.ID);
  EXPECT_EQ(m.UseCount, 1);
  EXPECT_EQ(m.LastUsedAt, clock->Now());

  // Closed: recall still answers, but counts no more use.
  EXPECT_EQ(svc->Recall(bg, "u1", "kahve", 5, 0).size(), 1u);
  EXPECT_EQ(repo->Get(bg, "u1", w.Memory.ID)->UseCount, 1);
}

// Counting a use is handed to the service's executor, never to a thread of its own per call:
// one job writes every count queued while it is pending, so recalls in a row wake no thread
// each, and a recall without hits queues none. Close still waits for the handed-off job.
TEST(RecallTest, CountsUseOnTheExecutorWithoutAThreadPerCall) {
  auto repo = std::make_shared<MemoryRepo>();
  auto executor = std::make_shared<kuvo::testing::CountingExecutor>();  // holds the jobs
  Options opt;
  opt.Logger = log::NewCaptureLogger().logger;
  opt.Background = executor;
  auto svc = NewService(repo, nullptr, opt);
  Written w = *svc->Add(bg, Req("u1", "Kullanıcı kahve sever."));
  Written other = *svc->Add(bg, Req("u1", "Kullanıcı çay içer."));

  for (int i = 0; i < 3; ++i) ASSERT_EQ(svc->Recall(bg, "u1", "kahve", 5, 0).size(), 1u);
  ASSERT_EQ(svc->Recall(bg, "u1", "çay", 5, 0).size(), 1u);
  EXPECT_TRUE(svc->Recall(bg, "u1", "zeytinyağı", 5, 0).empty());
  EXPECT_EQ(executor->Posted(), 1);
  // Nothing ran anywhere else: the counts wait for the executor.
  EXPECT_EQ(repo->Get(bg, "u1", w.Memory.ID)->UseCount, 0);
  EXPECT_EQ(executor->RunHeld(), 1);
  EXPECT_EQ(repo->Get(bg, "u1", w.Memory.ID)->UseCount, 3);
  EXPECT_EQ(repo->Get(bg, "u1", other.Memory.ID)->UseCount, 1);

  // The job ended with the queue empty: the next count hands off a new one.
  ASSERT_EQ(svc->Recall(bg, "u1", "kahve", 5, 0).size(), 1u);
  EXPECT_EQ(executor->Posted(), 2);
  auto [short_ctx, cancel] = WithCancel(bg);
  cancel();
  EXPECT_TRUE(errors::Is(svc->Close(short_ctx), ErrCanceled));  // the job is still held
  EXPECT_EQ(executor->RunHeld(), 1);
  EXPECT_EQ(repo->Get(bg, "u1", w.Memory.ID)->UseCount, 4);
  EXPECT_FALSE(svc->Close(bg));
  // Closed: nothing more is handed off or counted.
  EXPECT_EQ(svc->Recall(bg, "u1", "kahve", 5, 0).size(), 1u);
  EXPECT_EQ(executor->Posted(), 2);
  EXPECT_EQ(repo->Get(bg, "u1", w.Memory.ID)->UseCount, 4);
}

TEST(ReindexTest, QueuesWhatLacksACurrentVector) {
  Fixture f;
  Written a = f.MustAdd(Req("u1", "Birinci bilgi."));
  Written b = f.MustAdd(Req("u1", "İkinci bilgi."));
  EXPECT_EQ(f.svc->Reindex(bg, "u1", false)->Queued, 0);

  ASSERT_FALSE(f.repo->SetEmbedding(bg, "u1", b.Memory.ID, {}, ""));
  f.embedder->Set("İkinci bilgi.", {0, 1, 0});
  ReindexReport r = *f.svc->Reindex(bg, "u1", false);
  EXPECT_EQ(r.Total, 2);
  EXPECT_EQ(r.Queued, 1);
  ASSERT_TRUE(memtest::WaitUntil([&] { return f.logs.sink->Contains("yazilan=1"); }));
  EXPECT_EQ(f.svc->Reindex(bg, "u1", true)->Queued, 2);
  ASSERT_TRUE(memtest::WaitUntil([&] { return f.logs.sink->Contains("yazilan=2"); }));

  EXPECT_EQ(f.repo->Get(bg, "u1", b.Memory.ID)->Embedding, (std::vector<float>{0, 1, 0}));
  EXPECT_EQ(f.repo->Get(bg, "u1", a.Memory.ID)->EmbedModel, "embed-a");
  EXPECT_TRUE(f.logs.sink->Contains("anı yeniden indeksleme bitti"));

  // Closed: a job is refused.
  ASSERT_FALSE(f.svc->Close(bg));
  auto refused = f.svc->Reindex(bg, "u1", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "memory: servis kapanıyor");
}

TEST(ReindexTest, NeedsAnEmbedder) {
  Fixture f(0, false);
  EXPECT_TRUE(errors::Is(f.svc->Reindex(bg, "u1", false).error(), ErrEmbedderMissing));
}

}  // namespace
}  // namespace kuvo::memory
