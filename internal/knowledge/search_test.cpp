#include "internal/knowledge/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "internal/knowledge/memory_repo.hpp"
#include "internal/knowledge/service.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::knowledge {
namespace {

// Always answers the same query vector.
class queryEmbedder : public llm::Embedder {
 public:
  explicit queryEmbedder(std::vector<float> v) : v_(std::move(v)) {}
  Result<std::vector<float>> Embed(const Context& ctx, std::string_view) override {
    if (ctx.Done()) return Fail(ctx.Err());
    return v_;
  }

 private:
  std::vector<float> v_;
};

// A vector of two dimensions whose cosine with {1, 0} is sim.
std::vector<float> withSimilarity(double sim) {
  return {static_cast<float>(sim), static_cast<float>(std::sqrt(1 - sim * sim))};
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(repo); }
  void TearDown() override { (void)svc->Close(Context::Background()); }

  void Open(std::shared_ptr<Repository> r) {
    auto cap = log::NewCaptureLogger();
    logs = cap.sink;
    if (svc) (void)svc->Close(Context::Background());
    svc = NewService(std::move(r), nullptr, Options{.Logger = cap.logger});
  }
  void WithEmbedder() { svc->SetEmbedder(std::make_shared<queryEmbedder>(std::vector<float>{1, 0}), "m"); }

  void Add(const std::string& doc, int index, const std::string& text,
           std::vector<float> vec = {}, const std::string& model = "m",
           const std::string& title = "", const std::string& user = "u") {
    Chunk c;
    c.ID = doc + "#" + std::to_string(index);
    c.DocumentID = doc;
    c.UserID = user;
    c.Index = index;
    c.Text = text;
    c.Title = title;
    c.Embedding = std::move(vec);
    c.EmbedModel = c.Embedding.empty() ? "" : model;
    ASSERT_FALSE(repo->AddChunks(ctx, {c}));
  }

  Result<std::vector<Hit>> Find(SearchRequest req) {
    if (req.UserID.empty()) req.UserID = "u";
    return svc->Search(ctx, req);
  }

  std::vector<std::string> Ids(const SearchRequest& req) {
    auto hits = Find(req);
    EXPECT_TRUE(hits.has_value()) << (hits ? "" : hits.error().Message());
    std::vector<std::string> out;
    if (hits) {
      for (const Hit& h : *hits) out.push_back(h.ChunkID);
    }
    return out;
  }

  Context ctx;
  std::shared_ptr<MemoryRepo> repo = NewMemoryRepo();
  std::shared_ptr<Service> svc;
  std::shared_ptr<log::CaptureSink> logs;
};

TEST_F(SearchTest, RefusesBadRequests) {
  struct tc {
    SearchRequest req;
    std::vector<FieldError> want;
  };
  const std::vector<tc> cases = {
      {{.UserID = " ", .Query = " "},
       {{"userId", "kullanıcı gerekli"}, {"query", "arama metni gerekli"}}},
      {{.UserID = "u", .Query = "x", .Mode = "Hybrid"},
       {{"mode", "mode semantic, keyword veya hybrid olmalı"}}},
      {{.UserID = "u", .Query = "x", .MinScore = 1.5}, {{"minScore", "minScore 0..1 aralığında olmalı"}}},
      {{.UserID = "u", .Query = "x", .MinScore = -0.1}, {{"minScore", "minScore 0..1 aralığında olmalı"}}},
  };
  for (const tc& c : cases) {
    auto got = svc->Search(ctx, c.req);
    ASSERT_FALSE(got.has_value());
    const ValidationError* v = errors::As<ValidationError>(got.error());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Errors, c.want);
  }
  auto semantic = Find({.Query = "x", .Mode = ModeSemantic});
  EXPECT_TRUE(errors::Is(semantic.error(), ErrEmbedderMissing));
  auto empty = Find({.Query = "hiçbir şey"});
  ASSERT_TRUE(empty.has_value());  // hybrid without an embedder falls back to keywords
  EXPECT_TRUE(empty->empty());
}

TEST_F(SearchTest, KeywordMatching) {
  Add("d1", 0, "Kargo teslimatı yarın yapılacak.");
  Add("d2", 0, "İADE ŞARTLARI VE ĞÜÇ KURALLARI");
  Add("d3", 0, "fatura bilgisi");
  Add("d4", 0, "bu ve şu");
  Add("d5", 0, "a b c");
  Add("d6", 0, "kurs");
  struct tc {
    std::string query;
    std::vector<std::string> want;
  };
  const std::vector<tc> cases = {
      {"teslimatlar", {"d1#0"}},       // 11 letters: found as "teslimat" (shortened by 3)
      {"kargom", {"d1#0"}},            // 6 letters: found by its first 5
      {"fatuk", {"d3#0"}},             // 5 letters: found by its first 4
      {"kurslar", {"d6#0"}},           // shortened down to 4 letters
      {"kars", {}},                    // 4 letters only whole
      {"iade sartlari", {"d2#0"}},     // capitals with Turkish letters fold to plain ASCII
      {"ĞÜÇ", {"d2#0"}},
      {"ve bu", {"d2#0", "d4#0"}},     // only stop words: searched for all the same
      {"a b", {}},                     // one-letter words give no tokens
  };
  for (const tc& c : cases) {
    std::vector<std::string> got = Ids({.Query = c.query, .Mode = ModeKeyword, .MaxPerDocument = -1});
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST_F(SearchTest, TokenizeAndFold) {
  EXPECT_EQ(fold("İŞĞÜÖÇ ıi ÂÎÛ âîû Straße"), "isguoc ii aiu aiu straße");
  EXPECT_EQ(tokenize("Kargo, kargo! ve 3D-yazıcı x"), (std::vector<std::string>{"kargo", "3d", "yazici"}));
  EXPECT_EQ(tokenize("ve bu"), (std::vector<std::string>{"ve", "bu"}));
  EXPECT_EQ(cosine({1, 0}, {-1, 0}), 0);  // negative similarity is raised to 0
  EXPECT_EQ(cosine({1, 0}, {1, 0, 0}), 0);
  EXPECT_EQ(cosine({0, 0}, {1, 0}), 0);
  EXPECT_DOUBLE_EQ(cosine({3, 4}, {4, 3}), 24.0 / 25.0);
}

// The keyword score as the rule reads: each token looked for on its own, whole and then cut by
// 1, 2, 3 and 4 characters while at least 4 are left.
double referenceKeywordScore(const std::vector<std::string>& tokens, const std::string& haystack) {
  if (tokens.empty()) return 0;
  int found = 0;
  for (const std::string& t : tokens) {
    const std::u32string runes = unicode::ToRunes(t);
    bool hit = haystack.find(t) != std::string::npos;
    for (std::size_t cut = 1; !hit && cut <= 4 && runes.size() >= cut + 4; ++cut) {
      hit = haystack.find(unicode::FromRunes(runes.substr(0, runes.size() - cut))) !=
            std::string::npos;
    }
    found += hit ? 1 : 0;
  }
  return static_cast<double>(found) / static_cast<double>(tokens.size());
}

TEST(KeywordScoreTest, SameAsLookingForEachWordAlone) {
  const std::vector<std::pair<std::string, std::string>> chunks = {
      {"Kargo", "Kargo teslimatı yarın yapılacak; teslimatların takibi SMS ile."},
      {"İade", "İADE ŞARTLARI: ürün 14 gün içinde, faturasıyla geri gönderilir."},
      {"", "İstanbul'daki toplantılar salı günü, Ankara'dakiler çarşamba."},
      {"Yazıcı", "3D-yazıcı 2024 modeli; kargocu teslim etti."},
      {"Boş", "a b c"},
      {"Hâlâ", "Hâlâ bekleyen siparişler: kargolar, kargocular, kargoculuk."},
  };
  std::string many;  // a long chat message: the fixture's words among hundreds of others
  for (int i = 0; i < 600; ++i) many += "kelime" + std::to_string(i) + " ";
  many += "teslimat fatura toplantılarım istanbul kargoculuk yazıcı";
  const std::vector<std::string> queries = {
      "İstanbul'daki toplantılarım",      // Turkish letters and suffixes
      "kargo kargo KARGO Kargo",          // one word repeated: counted once
      "kargolar kargocu kargoculuk",      // three words with the same shortest form "karg"
      "kargo, teslimat! (iade)? fatura.", // punctuation
      "teslimatların faturalandırma",     // suffixes cut off
      "İADE ŞARTLARI",                    // capitals
      "hala hâlâ HÂLÂ",                   // circumflex folded
      "ve bu",                            // stop words only
      "a b c",                            // one-letter words: no tokens
      "",                                 // nothing
      "3d 2024",                          // digits
      "kars kurslar",                     // four letters only whole
      many,
  };
  for (const std::string& q : queries) {
    const std::vector<std::string> tokens = tokenize(q);
    keywordMatcher matcher(tokens);
    for (const auto& [title, text] : chunks) {
      Chunk c;
      c.Title = title;
      c.Text = text;
      const std::string haystack = haystackOf(c);
      const double want = referenceKeywordScore(tokens, haystack);
      EXPECT_EQ(keywordScore(tokens, haystack), want) << q << " | " << text;
      EXPECT_EQ(matcher.Score({haystack}), want) << q << " | " << text;
    }
  }
}

TEST_F(SearchTest, HybridScoresAndOrder) {
  WithEmbedder();
  Add("b", 1, "metin", withSimilarity(0.5));
  Add("b", 0, "metin", withSimilarity(0.5));
  Add("a", 3, "metin", withSimilarity(0.5));
  Add("c", 0, "kargo takibi", {});                   // not embedded: keywords alone
  Add("e", 0, "kargo", withSimilarity(0.1));
  Add("f", 0, "kargo", withSimilarity(0.9), "other");  // another model: keywords alone
  auto hits = Find({.Query = "kargo", .Limit = 10, .MaxPerDocument = -1});
  ASSERT_TRUE(hits.has_value());
  std::vector<std::pair<std::string, double>> got;
  for (const Hit& h : *hits) got.emplace_back(h.ChunkID, h.Score);
  // Boost: "kargo" has 5 characters and the chunk texts of c, e and f hold it. The chunk not
  // yet embedded (c) outranks the embedded one with a low similarity (e).
  const std::vector<std::pair<std::string, double>> want = {
      {"c#0", 1.0}, {"f#0", 1.0}, {"a#3", 0.4},
      {"b#0", 0.4}, {"b#1", 0.4}, {"e#0", 0.8 * 0.1 + 0.2 + 0.1}};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << i;
    EXPECT_NEAR(got[i].second, want[i].second, 1e-6) << i;
  }

  // One-letter words: no tokens, so hybrid scores by similarity alone.
  auto sim_only = Find({.Query = "x y", .Limit = 1});
  ASSERT_EQ(sim_only->size(), 1u);
  EXPECT_NEAR((*sim_only)[0].Score, 0.8 * 0.5, 1e-6);
}

// Hybrid scores over many chunks are those of the plain formulas, bit for bit: the cosine summed
// over four interleaved sums in double, and the share of words found, weighted 0.8 and 0.2.
TEST_F(SearchTest, HybridScoresAreThoseOfThePlainFormulas) {
  std::mt19937 rng(9);
  std::normal_distribution<float> normal(0, 1);
  // 67 dimensions: long enough for the order of the additions to show in the last bits, and
  // not a multiple of four.
  std::vector<float> query(67);
  for (float& x : query) x = normal(rng);
  svc->SetEmbedder(std::make_shared<queryEmbedder>(query), "m");
  const char* words[] = {"kargo", "iade", "fatura", "teslim", "ödeme", "fiyat", "destek", "ürün"};
  struct row {
    std::string id;
    double score;
  };
  std::vector<row> want;
  auto plainCosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    auto dot = [](const std::vector<float>& x, const std::vector<float>& y) {
      double s[4] = {0, 0, 0, 0};
      std::size_t i = 0;
      for (; i + 4 <= x.size(); i += 4) {
        for (std::size_t k = 0; k < 4; ++k) s[k] += static_cast<double>(x[i + k]) * y[i + k];
      }
      for (; i < x.size(); ++i) s[0] += static_cast<double>(x[i]) * y[i];
      return (s[0] + s[1]) + (s[2] + s[3]);
    };
    const double na = std::sqrt(dot(a, a)), nb = std::sqrt(dot(b, b));
    return na == 0 || nb == 0 ? 0.0 : std::clamp(dot(a, b) / (na * nb), 0.0, 1.0);
  };
  for (int i = 0; i < 3000; ++i) {
    std::string text = words[rng() % 8];
    text += std::string(" ") + words[rng() % 8];
    std::vector<float> vec(i % 97 == 0 ? 0 : (i % 89 == 0 ? 3 : 67));  // a few none, a few short
    for (float& x : vec) x = normal(rng);
    const std::string doc = "d" + std::to_string(i % 100);
    Add(doc, i / 100, text, vec);
    const double kw = referenceKeywordScore(tokenize("kargo, teslim"), fold(" " + text));
    const double score = vec.size() == 67 ? 0.8 * plainCosine(query, vec) + 0.2 * kw : kw;
    if (score > 0) want.push_back({doc + "#" + std::to_string(i / 100), score});
  }
  std::stable_sort(want.begin(), want.end(), [](const row& a, const row& b) {
    if (a.score != b.score) return a.score > b.score;
    const std::string da = a.id.substr(0, a.id.find('#')), db = b.id.substr(0, b.id.find('#'));
    if (da != db) return da < db;
    return std::stoi(a.id.substr(a.id.find('#') + 1)) < std::stoi(b.id.substr(b.id.find('#') + 1));
  });
  want.resize(50);
  // Two words; the query as a whole (with its comma) is in no text, so no boost.
  auto hits = Find({.Query = "kargo, teslim", .Limit = 50, .MaxPerDocument = -1});
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*hits)[i].ChunkID, want[i].id) << i;
    EXPECT_EQ((*hits)[i].Score, want[i].score) << i;
  }
}

TEST_F(SearchTest, LateChunkWithAllWordsStillWins) {
  WithEmbedder();
  // Limit 1 keeps four hits while scanning; they fill up before the last chunk comes.
  for (int i = 0; i < 6; ++i) Add("d" + std::to_string(i), 0, "başka", withSimilarity(0.5));
  Add("x", 0, "kargo", withSimilarity(0.3));   // 0.24 + 0.2 = 0.44 beats 0.4
  Add("y", 0, "kargo", withSimilarity(0.05));  // 0.04 + 0.2 = 0.24 cannot
  auto hits = Find({.Query = "kargo", .Limit = 1});
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].ChunkID, "x#0");
  EXPECT_NEAR((*hits)[0].Score, 0.44 + 0.1, 1e-6);
}

TEST_F(SearchTest, SemanticSkipsForeignVectors) {
  WithEmbedder();
  Add("a", 0, "x", withSimilarity(0.7));
  Add("b", 0, "x", withSimilarity(0.9), "other");
  Add("c", 0, "x", {1, 0, 0});
  Add("d", 0, "x");
  EXPECT_EQ(Ids({.Query = "x", .Mode = ModeSemantic}), std::vector<std::string>{"a#0"});
  EXPECT_TRUE(Ids({.Query = "x", .Mode = ModeSemantic, .MinScore = 0.75}).empty());
}

TEST_F(SearchTest, PhraseBoost) {
  WithEmbedder();
  Add("a", 0, "iade süreci hakkında", withSimilarity(0.5), "m", "başlık");
  Add("b", 0, "iade ve süreç", withSimilarity(0.5), "m", "iade süreci");  // phrase in the title
  Add("c", 0, "kısa abc", withSimilarity(0.5));
  Add("d", 0, "iade süreci", withSimilarity(0.9375));  // 0.8 x 0.9375 + 0.2 = 0.95
  auto hits = Find({.Query = "İade Süreci", .Limit = 10, .MaxPerDocument = -1});
  ASSERT_TRUE(hits.has_value());
  std::map<std::string, double> score;
  for (const Hit& h : *hits) score[h.DocumentID] = h.Score;
  EXPECT_NEAR(score["a"], 0.8 * 0.5 + 0.2 + 0.1, 1e-6);  // two words, whole phrase in the text
  EXPECT_NEAR(score["b"], 0.8 * 0.5 + 0.2, 1e-6);        // the title does not count
  EXPECT_DOUBLE_EQ(score["d"], 1.0);                     // 0.95 + 0.1 stops at 1

  auto three = Find({.Query = "abc", .Limit = 10, .DocumentIDs = {"c"}});
  ASSERT_FALSE(three->empty());
  EXPECT_EQ((*three)[0].DocumentID, "c");
  EXPECT_NEAR((*three)[0].Score, 0.8 * 0.5 + 0.2, 1e-6);  // three characters: no boost
}

TEST_F(SearchTest, LimitsAndPerDocumentCap) {
  WithEmbedder();
  for (int i = 0; i < 6; ++i) Add("strong", i, "x", withSimilarity(0.95 - 0.01 * i));
  for (int i = 0; i < 4; ++i) Add("weak" + std::to_string(i), 0, "x", withSimilarity(0.5));
  EXPECT_EQ(Ids({.Query = "x", .Mode = ModeSemantic, .Limit = 5}),
            (std::vector<std::string>{"strong#0", "strong#1", "weak0#0", "weak1#0", "weak2#0"}));
  EXPECT_EQ(Ids({.Query = "x", .Mode = ModeSemantic, .Limit = 5, .MaxPerDocument = -1}),
            (std::vector<std::string>{"strong#0", "strong#1", "strong#2", "strong#3", "strong#4"}));

  for (int i = 0; i < 60; ++i) Add("many" + std::to_string(i), 0, "x", withSimilarity(0.3));
  EXPECT_EQ(Ids({.Query = "x", .Mode = ModeSemantic, .Limit = 0}).size(), 5u);
  EXPECT_EQ(Ids({.Query = "x", .Mode = ModeSemantic, .Limit = 100}).size(), 50u);
}

// A store with vector search whose answers the test sets.
class vectorRepo : public MemoryRepo, public VectorSearcher {
 public:
  Result<std::vector<Chunk>> UnembeddedChunks(const Context&, const ChunkFilter&,
                                              const std::string&, int) override {
    ++unembedded_calls;
    if (fail_unembedded) return Fail(errors::New("okunamadı"));
    return unembedded;
  }
  Result<std::vector<VectorHit>> VectorSearch(const Context&, const VectorQuery& q) override {
    last_limit = q.Limit;
    if (search_err) return Fail(search_err);
    return hits;
  }
  Error search_err;
  bool fail_unembedded = false;
  std::vector<VectorHit> hits;
  std::vector<Chunk> unembedded;
  int last_limit = 0;
  int unembedded_calls = 0;
};

TEST_F(SearchTest, StoreVectorSearchAndItsFallbacks) {
  auto vrepo = std::make_shared<vectorRepo>();
  repo = vrepo;
  Open(vrepo);
  WithEmbedder();
  Add("a", 0, "kargo takibi", withSimilarity(0.9));
  Add("b", 0, "kargo", withSimilarity(0.2));
  Add("c", 0, "başka bir şey", {});
  const SearchRequest req{.Query = "kargo", .Limit = 5, .MaxPerDocument = -1};
  vrepo->search_err = errors::Wrap(ErrVectorSearchUnavailable, "index hazır değil");
  auto scan = Find(req);
  ASSERT_TRUE(scan.has_value());

  // Unavailable: exactly the hits of the in-process scan, and a debug line.
  Open(repo = NewMemoryRepo());
  WithEmbedder();
  Add("a", 0, "kargo takibi", withSimilarity(0.9));
  Add("b", 0, "kargo", withSimilarity(0.2));
  Add("c", 0, "başka bir şey", {});
  auto plain = Find(req);
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(scan->size(), plain->size());
  for (std::size_t i = 0; i < scan->size(); ++i) {
    EXPECT_EQ((*scan)[i].ChunkID, (*plain)[i].ChunkID);
    EXPECT_DOUBLE_EQ((*scan)[i].Score, (*plain)[i].Score);
  }

  repo = vrepo;
  Open(vrepo);
  WithEmbedder();
  ASSERT_TRUE(Find(req).has_value());
  EXPECT_TRUE(logs->Contains("level=DEBUG msg=\"vektör arama hazır değil"));

  // Another failure: a warning, and the search still answers by scanning.
  vrepo->search_err = errors::New("bağlantı koptu");
  auto failed = Find(req);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->size(), plain->size());
  EXPECT_TRUE(logs->Contains("level=WARN msg=\"vektör arama başarısız"));

  // Working: the store's ranking plus unembedded chunks by keywords; no scan.
  vrepo->search_err = {};
  Chunk a = *repo->SearchableChunks(ctx, ChunkFilter{.UserID = "u", .DocumentIDs = {"a"}})->begin();
  Chunk fresh;
  fresh.ID = "n#0";
  fresh.DocumentID = "n";
  fresh.UserID = "u";
  fresh.Text = "kargo";
  vrepo->hits = {{a, 0.9}};
  vrepo->unembedded = {a, fresh};  // a was already seen and is not scored twice
  auto store = Find(req);
  ASSERT_TRUE(store.has_value());
  ASSERT_EQ(store->size(), 2u);
  EXPECT_EQ(vrepo->last_limit, 50);
  EXPECT_EQ((*store)[0].ChunkID, "a#0");
  EXPECT_DOUBLE_EQ((*store)[0].Score, 1.0);  // 0.8 x 0.9 + 0.2 + the boost, capped
  EXPECT_EQ((*store)[1].ChunkID, "n#0");
  EXPECT_DOUBLE_EQ((*store)[1].Score, 1.0);

  vrepo->fail_unembedded = true;
  auto only_vector = Find(req);
  ASSERT_EQ(only_vector->size(), 1u);
  EXPECT_TRUE(logs->Contains("vektörsüz parçalar okunamadı"));
  ASSERT_TRUE(Find({.Query = "kargo", .Mode = ModeSemantic}).has_value());
  EXPECT_EQ(vrepo->unembedded_calls, 2);  // semantic mode never asks for them
}

TEST_F(SearchTest, CancelledContextEndsTheSearch) {
  Add("a", 0, "kargo");
  auto [c, cancel] = WithCancel(Context::Background());
  cancel();
  WithEmbedder();
  auto hybrid = svc->Search(c, {.UserID = "u", .Query = "kargo"});
  ASSERT_FALSE(hybrid.has_value());
  EXPECT_TRUE(errors::Is(hybrid.error(), ErrCanceled));
  auto keyword = svc->Search(c, {.UserID = "u", .Query = "kargo", .Mode = ModeKeyword});
  ASSERT_FALSE(keyword.has_value());
  EXPECT_TRUE(errors::Is(keyword.error(), ErrCanceled));
}

}  // namespace
}  // namespace kuvo::knowledge
