/*
 * Runs the start-up wiring of the knowledge base against in-memory stores, scripted embedders and,
 * in two tests, a real test database. The log is the main thing observed: the setup functions
 * report each decision as a line, in part from a background thread, so the vector tests wait for a
 * line, then stop the work, then look at the stored state. Closers that setup registers are
 * collected and run in reverse order. The restart test runs the whole service twice on one
 * database to check what a second start repairs, and the last test covers the retriever that feeds
 * passages to the agent.
 */
#include "cmd/server/knowledge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/knowledge/memory_repo.hpp"
#include "internal/llm/ollama/ollama.hpp"
#include "internal/mongostore/knowledge_repo.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/mongo_server.hpp"

namespace kuvo::server {
namespace {

using namespace std::chrono_literals;

// An embedder with a fixed outcome: a set error wins over the vector, and the default error is
// unset, so one argument means success. The vector's length is what setup measures as the index
// dimension, so {1, 2, 3} stands for a model with 3 dimensions.
class fixedEmbedder : public llm::Embedder {
 public:
  explicit fixedEmbedder(std::vector<float> v, Error err = {}) : v_(std::move(v)), err_(err) {}
  Result<std::vector<float>> Embed(const Context&, std::string_view) override {
    if (err_) return Fail(err_);
    return v_;
  }

 private:
  std::vector<float> v_;
  Error err_;
};

// A store that keeps a vector index, answering PrepareVectorIndex with a set error.
class indexingRepo : public knowledge::MemoryRepo, public knowledge::VectorIndexer {
 public:
  explicit indexingRepo(Error err) : err_(err) {}
  Error PrepareVectorIndex(const Context&, int dimensions) override {
    // Recorded before the error is returned, so a test can tell an index that was tried and failed
    // (3) from one never asked for (0).
    dims = dimensions;
    return err_;
  }
  int dims = 0;

 private:
  Error err_;
};

// Log lines in memory, with a wait for a line that the index thread writes.
class waitingLog {
 public:
  // The sink captures this, so the object must outlive every thread that still logs through the
  // logger; the mutex member already rules out copying and moving it.
  waitingLog()
      : logger(std::make_shared<log::Logger>(
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              text_ += line;
              cv_.notify_all();
            },
            log::Options{.level = log::Level::kDebug})) {}

  bool WaitFor(std::string_view part) {
    std::unique_lock lock(mu_);
    // The text only grows and the predicate is tested before sleeping, so a line written before
    // the call is found at once. After 20 s without a match the result is false.
    return cv_.wait_for(lock, 20s, [&] { return text_.find(part) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::size_t Lines() {
    std::lock_guard lock(mu_);
    // The sink adds no separator of its own, so this counts the newlines that the logger puts into
    // its output.
    return static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n'));
  }

  std::shared_ptr<log::Logger> logger;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

config::Config configWith(std::string mode, std::string model) {
  config::Config cfg;
  cfg.Knowledge.VectorSearch = std::move(mode);
  cfg.Ollama.EmbedModel = std::move(model);
  return cfg;
}

TEST(SetupKnowledgeVectorSearch, LogsWhyAndWhatItPrepared) {
  // One error serves two rows below, so the change from INFO to WARN between them comes from the
  // mode alone.
  const Error unavailable =
      errors::Wrap(knowledge::ErrVectorSearchUnavailable, "mongot yanıt vermedi");
  struct tc {
    std::string name;
    std::string mode;
    std::string model;
    bool indexer;
    Error prepare;
    std::string want;  // part of the one line expected
    // 0 means that PrepareVectorIndex was not reached; 3 is the length of the probe vector {1, 2,
    // 3}.
    int want_dims;
  };
  // In the first row both the mode and the empty model name are reasons to skip, and the expected
  // line shows that the mode is judged first. The model " " checks that a name of only spaces
  // counts as none.
  const std::vector<tc> cases = {
      {"off comes first", "off", "", true, {},
       "level=INFO msg=\"bilgi tabanı vektör arama kapalı (KNOWLEDGE_VECTOR_SEARCH=off)", 0},
      {"in-memory store", "", "emb", false, {},
       "level=DEBUG msg=\"depo vektör aramayı desteklemiyor; skorlama süreç içinde\"", 0},
      {"no embedding model", "auto", " ", true, {},
       "level=INFO msg=\"bilgi tabanı vektör arama atlandı: embedding kapalı", 0},
      {"prepared", "on", "emb", true, {}, "msg=\"MongoDB $vectorSearch ETKİN\" index=kb_chunk_vector boyut=3", 3},
      {"unavailable in auto", "auto", "emb", true, unavailable,
       "level=INFO msg=\"MongoDB $vectorSearch kullanılamıyor", 3},
      {"unavailable in on", "on", "emb", true, unavailable,
       "level=WARN msg=\"MongoDB vektör index'i hazırlanamadı", 3},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    waitingLog cap;
    std::shared_ptr<knowledge::Repository> repo;
    // Built for each row, also when the plain memory store is the one handed over; its dims then
    // stays 0, which is what that row expects.
    auto indexing = std::make_shared<indexingRepo>(c.prepare);
    if (c.indexer) {
      repo = indexing;
    } else {
      repo = knowledge::NewMemoryRepo();
    }
    auto stop = setupKnowledgeVectorSearch(Context::Background(), repo,
                                           std::make_shared<fixedEmbedder>(std::vector<float>{1, 2, 3}),
                                           cap.logger, configWith(c.mode, c.model));
    // The wait comes before stop(), because the line may come from the index thread and stopping
    // first could cut that work short. The exact line count is read only after stop().
    EXPECT_TRUE(cap.WaitFor(c.want)) << cap.Text();
    stop();
    EXPECT_EQ(cap.Lines(), 1u) << cap.Text();
    EXPECT_EQ(indexing->dims, c.want_dims);
  }
}

TEST(SetupKnowledgeVectorSearch, FailedProbeLeavesTheIndexAlone) {
  waitingLog cap;
  auto repo = std::make_shared<indexingRepo>(Error());
  auto stop = setupKnowledgeVectorSearch(
      Context::Background(), repo,
      std::make_shared<fixedEmbedder>(std::vector<float>{}, errors::New("bağlantı reddedildi")),
      cap.logger, configWith("auto", "emb"));
  EXPECT_TRUE(cap.WaitFor("vektör index'i için embedding boyutu ölçülemedi"));
  stop();
  // This store would have accepted an index, so 0 shows that the failed probe ended the work
  // before a dimension was passed on.
  EXPECT_EQ(repo->dims, 0);
}

// The test database has no search process: the index cannot be prepared, the mode picks the log
// level, and search keeps answering by scanning the stored chunks.
TEST(SetupKnowledgeVectorSearch, ADatabaseWithoutSearchIsLoggedByModeAndSearchScans) {
  struct tc {
    std::string mode;
    std::string want;
    // A piece of the other mode's message: auto must not warn, and on must not use the milder
    // sentence.
    std::string never;
  };
  const std::vector<tc> cases = {
      {"auto", "level=INFO msg=\"MongoDB $vectorSearch kullanılamıyor (mongot yok ya da bağlı değil): "
               "skorlama süreç içinde\" neden=\"knowledge: vektör arama kullanılamıyor: arama index "
               "komutları çalışmıyor (mongot bağlı mı?): ",
       "level=WARN"},
      {"on", "level=WARN msg=\"MongoDB vektör index'i hazırlanamadı: skorlama süreç içinde "
             "(KNOWLEDGE_VECTOR_SEARCH=off ile sessize al)\" err=\"knowledge: vektör arama kullanılamıyor: ",
       "kullanılamıyor (mongot yok"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.mode);
    // A fresh database for each mode keeps the document of the first case out of the second, where
    // exactly one hit is expected.
    auto db = storage::Connect(Context::Background(), kuvo::testing::MongoURI(),
                               kuvo::testing::FreshDatabase(), 10s, 10s);
    ASSERT_TRUE(db) << db.error().Message();
    auto repo = mongostore::NewKnowledgeRepo(**db);
    auto embedder = std::make_shared<fixedEmbedder>(std::vector<float>{1, 2, 3});
    waitingLog cap;
    auto stop = setupKnowledgeVectorSearch(Context::Background(), repo, embedder, cap.logger,
                                           configWith(c.mode, "emb"));
    EXPECT_TRUE(cap.WaitFor(c.want)) << cap.Text();
    stop();
    // Checked before the knowledge service begins to log to the same capture, so only the lines of
    // the setup are judged.
    EXPECT_EQ(cap.Text().find(c.never), std::string::npos) << cap.Text();

    auto svc = knowledge::NewService(repo, nullptr, knowledge::Options{.Logger = cap.logger});
    svc->SetEmbedder(embedder, "emb");
    ASSERT_TRUE(svc->Ingest(Context(), {.UserID = "ali",
                                        .Title = "Kargo",
                                        .Text = "Kargo iki günde teslim edilir."})
                    .has_value());
    auto hits = svc->Search(Context(), {.UserID = "ali", .Query = "kargo teslim", .Limit = 3});
    ASSERT_TRUE(hits) << hits.error().Message();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].Text, "Kargo iki günde teslim edilir.");
    // The hit alone does not tell which path found it; this line shows that the search gave up on
    // the vector index and scanned inside the process.
    EXPECT_TRUE(cap.WaitFor("vektör arama hazır değil; süreç içi taramaya düşülüyor"));
    (void)svc->Close(Context());
    (void)(*db)->Close(Context());
  }
}

TEST(SetupKnowledge, ResumesInterruptedDocumentsAndClosesLast) {
  auto repo = knowledge::NewMemoryRepo();
  knowledge::Document d;
  d.ID = "doc_yarim";
  d.UserID = "u";
  d.Hash = "h";
  // Planted straight in the store with no chunks, this is the state of a document whose indexing
  // was cut off.
  d.Status = knowledge::StatusIndexing;
  // An Error converts to true when it is set, so ASSERT_FALSE demands success here and in the
  // calls like it below.
  ASSERT_FALSE(repo->CreateDocument(Context(), d));

  auto cap = log::NewCaptureLogger();
  std::vector<std::function<void()>> closes;
  // The embedding model name is empty, yet the resume line is still expected: unfinished documents
  // are looked for regardless of vector search.
  auto svc = setupKnowledge(Context::Background(), repo, nullptr,
                            std::make_shared<fixedEmbedder>(std::vector<float>{1}), cap.logger,
                            configWith("auto", ""), [&](std::function<void()> fn) {
                              closes.push_back(std::move(fn));
                            });
  ASSERT_TRUE(svc);
  EXPECT_TRUE(cap.sink->Contains("msg=\"yarım kalan belgelerin embedding işi sürdürülüyor\" belge=1"))
      << cap.sink->Text();
  ASSERT_EQ(closes.size(), 2u);
  // Last registered runs first, so what was set up later stops before the things it may build on.
  for (auto it = closes.rbegin(); it != closes.rend(); ++it) (*it)();
  // The phrase means "did not finish in time"; its absence shows that the closers ended within
  // their limits.
  EXPECT_FALSE(cap.sink->Contains("zamanında bitmedi"));
}

// Run 1 leaves a document partly embedded by an outage and another stored without its chunks,
// as a kill between the two writes does; run 2 starts on the same database and finishes both.
TEST(SetupKnowledge, ARestartOnTheDatabaseLeavesEveryDocumentWhole) {
  kuvo::testing::FakeOllama ollama;
  auto client = ollama::New(ollama.BaseURL(), "test-model", 30s);
  client->WithEmbedModel("emb-model").WithRetry(1, 0ms);
  // No index probe, so every embedding request is a chunk's.
  const config::Config cfg = configWith("off", "emb-model");
  // Both runs connect to this one name, which is how the second start sees what the first left
  // behind.
  const std::string database = kuvo::testing::FreshDatabase();
  const Context bg = Context::Background();
  // One life of the process. stop() runs the closers first and closes the database after them,
  // since a job that is still winding down may need to write to it.
  struct run {
    std::shared_ptr<storage::DB> db;
    std::shared_ptr<mongostore::KnowledgeRepo> repo;
    std::shared_ptr<knowledge::Service> svc;
    std::vector<std::function<void()>> closes;
    void stop() {
      for (auto it = closes.rbegin(); it != closes.rend(); ++it) (*it)();
      (void)db->Close(Context::Background());
    }
  };
  auto start = [&](const std::shared_ptr<log::Logger>& logger) {
    run r;
    auto db = storage::Connect(bg, kuvo::testing::MongoURI(), database, 10s, 10s);
    // EXPECT is used because ASSERT returns without a value, which does not compile in a lambda
    // that returns a run.
    EXPECT_TRUE(db) << db.error().Message();
    r.db = *db;
    r.repo = mongostore::NewKnowledgeRepo(*r.db);
    // The registering callback refers to the local r, so it may be called only while
    // setupKnowledge runs, not after r has been returned.
    r.svc = setupKnowledge(bg, r.repo, nullptr, client, logger, cfg,
                           [&](std::function<void()> fn) { r.closes.push_back(std::move(fn)); });
    return r;
  };
  // Embedding goes on after Ingest returns, so the state is polled. Ready does not mean complete:
  // the exact count is compared too, and a document with 11 of 12 chunks embedded also settles as
  // ready.
  auto settled = [&](run& r, const std::string& id, int embedded) {
    return kuvo::testing::Eventually([&] {
      auto d = r.repo->GetDocument(bg, id);
      return d && d->Status == knowledge::StatusReady && d->EmbeddedCount == embedded;
    });
  };
  // Starts at 9 bytes and grows by 7 a step, so it stops at 9 + 85 * 7 = 604 bytes.
  std::string partial = "Paragraf.";
  while (partial.size() < 600) partial += " kelime";
  std::string twelve = partial;
  // Eleven more paragraphs, numbered so that they differ and split by blank lines. At this size
  // each is expected to become a chunk of its own, which the check for 12 chunks confirms.
  for (int i = 1; i < 12; ++i) twelve += "\n\n" + std::to_string(i) + ". " + partial;
  const std::string lost = "Depo her gün saat 18.00'de kapanır.";

  auto cap1 = log::NewCaptureLogger();
  run first = start(cap1.logger);
  auto ghost = first.svc->Ingest(bg, {.UserID = "ali", .Text = lost});
  ASSERT_TRUE(ghost) << ghost.error().Message();
  // This document must be fully embedded before replies are scripted, or its request would use up
  // one of those meant for the second document.
  ASSERT_TRUE(settled(first, ghost->ID, 1));
  // Five good replies and then a 400: the sixth request fails and the later ones get the fake's
  // default answer, so 5 + 6 = 11 of the 12 chunks end up embedded.
  for (int i = 0; i < 5; ++i) ollama.ScriptEmbed({{0.1f, 0.2f, 0.3f}});
  ollama.QueueEmbed(kuvo::testing::StatusReply(400, "girdi reddedildi"));
  auto doc = first.svc->Ingest(bg, {.UserID = "ali", .Text = twelve});
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_EQ(doc->ChunkCount, 12);
  ASSERT_TRUE(settled(first, doc->ID, 11)) << cap1.sink->Text();
  // What a kill after storing the document and before its chunks leaves on the database.
  ASSERT_FALSE(first.repo->DeleteChunks(bg, ghost->ID));
  ASSERT_FALSE(first.repo->UpdateDocument(bg, *ghost));  // as ingest stored it: "indexing", 0
  first.stop();
  // Taken after the first run has stopped, so its jobs cannot add to the count; this is the
  // baseline for the requests of the second run.
  const std::size_t calls = ollama.Count("/api/embed");

  auto cap2 = log::NewCaptureLogger();
  run second = start(cap2.logger);
  // The count is 2 although one of the two documents is already marked ready: with 11 of 12 chunks
  // embedded it still has work left, while the other is marked as indexing.
  EXPECT_TRUE(cap2.sink->Contains("msg=\"yarım kalan belgelerin embedding işi sürdürülüyor\" belge=2"))
      << cap2.sink->Text();
  ASSERT_TRUE(settled(second, doc->ID, 12)) << cap2.sink->Text();
  auto chunks = second.repo->ChunksOfDocument(bg, doc->ID, 0, 0);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 12u);
  for (const knowledge::Chunk& c : *chunks) EXPECT_TRUE(c.HasEmbedding("emb-model")) << c.Index;
  // With its chunks gone there is nothing to embed, so the record is expected to be removed. The
  // test of !d comes first because error() may be read only when there is no value.
  EXPECT_TRUE(kuvo::testing::Eventually([&] {
    auto d = second.repo->GetDocument(bg, ghost->ID);
    return !d && errors::Is(d.error(), knowledge::ErrNotFound);
  })) << "the document without chunks stayed";
  // The 11 vectors of the first run are kept, and dropping the document without chunks costs no
  // request.
  EXPECT_EQ(ollama.Count("/api/embed"), calls + 1) << "only the missing chunk is embedded";

  // The same text for the same user must be accepted again, so the removed record leaves nothing
  // that blocks it; one embedded chunk shows that it is whole this time.
  auto again = second.svc->Ingest(bg, {.UserID = "ali", .Text = lost});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(settled(second, again->ID, 1));
  second.stop();
}

}  // namespace
}  // namespace kuvo::server

namespace kuvo::server {
namespace {

// Counts the scans a search makes, so a test can tell that none was run.
class countingRepo : public knowledge::MemoryRepo {
 public:
  Error ScanChunks(const Context& ctx, const knowledge::ChunkFilter& f, std::size_t batch,
                   const Batch& fn) override {
    ++scans;
    return MemoryRepo::ScanChunks(ctx, f, batch, fn);
  }
  std::atomic<int> scans{0};
};

TEST(KnowledgeRetriever, PassagesOnlyForOwnersAboveTheMinimum) {
  auto repo = std::make_shared<countingRepo>();
  auto svc = knowledge::NewService(repo, nullptr, {});
  ASSERT_TRUE(svc->Ingest(Context(), {.UserID = "ali",
                                      .Title = "Kargo",
                                      .Source = "k.md",
                                      .Text = "Kargo iki günde teslim edilir."})
                  .has_value());
  knowledgeRetriever r(svc, kKnowledgeMinScore);

  auto got = r.Passages(Context(), "ali", "kargo teslim", 3);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Title, "Kargo");
  EXPECT_EQ(got[0].Source, "k.md");
  EXPECT_EQ(got[0].Text, "Kargo iki günde teslim edilir.");
  // No embedder is set, so the words decide: both query words occur in the chunk, and 2 of 2 gives
  // 1.0.
  EXPECT_DOUBLE_EQ(got[0].Score, 1.0);

  // One of three words found scores 0.33, below the minimum of 0.35.
  EXPECT_TRUE(r.Passages(Context(), "ali", "kargo fiyat indirim", 3).empty());
  // The queries above may already have scanned, so the count is compared with this snapshot and
  // not with zero.
  const int scans = repo->scans;
  EXPECT_TRUE(r.Passages(Context(), "veli", "kargo", 3).empty());
  EXPECT_EQ(repo->scans, scans);  // a user without documents is not searched
  (void)svc->Close(Context());
}

}  // namespace
}  // namespace kuvo::server
