#include "internal/knowledge/memory_repo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "testing/eventually.hpp"

namespace kuvo::knowledge {

struct MemoryRepoInternals {
  // True while a writer waits for the account's records, which a reader holds meanwhile.
  static bool WriterWaits(const MemoryRepo& repo, const std::string& user) {
    auto p = repo.accounts_.Find(user);
    if (!p->mu.try_lock_shared()) return true;
    p->mu.unlock_shared();
    return false;
  }
};

namespace {

using namespace std::chrono_literals;

using std::chrono::seconds;

Document doc(std::string id, std::string user, std::string hash, int age_s = 0) {
  Document d;
  d.ID = std::move(id);
  d.UserID = std::move(user);
  d.Hash = std::move(hash);
  d.Title = "Belge " + d.ID;
  d.Status = StatusReady;
  d.Tags = {"etiket"};
  d.CreatedAt = timefmt::Time{} + std::chrono::hours(1000) - seconds(age_s);
  return d;
}

Chunk chunk(std::string id, std::string document, int index) {
  Chunk c;
  c.ID = std::move(id);
  c.DocumentID = std::move(document);
  c.UserID = "u";
  c.Index = index;
  return c;
}

class MemoryRepoTest : public ::testing::Test {
 protected:
  Context ctx;
  MemoryRepo repo;
};

TEST_F(MemoryRepoTest, DuplicateHashPerUser) {
  ASSERT_FALSE(repo.CreateDocument(ctx, doc("d1", "u", "h")));
  EXPECT_TRUE(errors::Is(repo.CreateDocument(ctx, doc("d2", "u", "h")), ErrDuplicateDocument));
  EXPECT_TRUE(errors::Is(repo.CreateDocument(ctx, doc("d1", "v", "x")), ErrDuplicateDocument));
  EXPECT_FALSE(repo.CreateDocument(ctx, doc("d3", "v", "h")));
  auto byHash = repo.GetDocumentByHash(ctx, "v", "h");
  ASSERT_TRUE(byHash.has_value());
  EXPECT_EQ(byHash->ID, "d3");
  EXPECT_TRUE(errors::Is(repo.GetDocumentByHash(ctx, "w", "h").error(), ErrNotFound));
}

TEST_F(MemoryRepoTest, AddChunksIsAllOrNothing) {
  ASSERT_FALSE(repo.AddChunks(ctx, {chunk("c1", "d", 0)}));
  EXPECT_TRUE(errors::Is(repo.AddChunks(ctx, {chunk("c2", "d", 1), chunk("c1", "d", 2)}),
                         ErrDuplicateDocument));
  auto all = repo.ChunksOfDocument(ctx, "d", 0, 0);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID, "c1");
  EXPECT_FALSE(repo.AddChunks(ctx, {}));
}

TEST_F(MemoryRepoTest, DeletingADocumentTakesItsChunks) {
  ASSERT_FALSE(repo.CreateDocument(ctx, doc("d", "u", "h")));
  ASSERT_FALSE(repo.AddChunks(ctx, {chunk("c1", "d", 1), chunk("c0", "d", 0), chunk("x", "e", 0)}));
  auto ordered = repo.ChunksOfDocument(ctx, "d", 0, 0);
  ASSERT_EQ(ordered->size(), 2u);
  EXPECT_EQ((*ordered)[0].ID, "c0");

  ASSERT_FALSE(repo.DeleteDocument(ctx, "d"));
  EXPECT_TRUE(repo.ChunksOfDocument(ctx, "d", 0, 0)->empty());
  EXPECT_TRUE(errors::Is(repo.SetChunkEmbedding(ctx, "c0", {1.0f}, "m"), ErrNotFound));
  EXPECT_TRUE(errors::Is(repo.DeleteDocument(ctx, "d"), ErrNotFound));
  EXPECT_EQ(repo.ChunksOfDocument(ctx, "e", 0, 0)->size(), 1u);
}

TEST_F(MemoryRepoTest, ListPagesNewestFirst) {
  ASSERT_FALSE(repo.CreateDocument(ctx, doc("b", "u", "1", 0)));
  ASSERT_FALSE(repo.CreateDocument(ctx, doc("a", "u", "2", 0)));
  ASSERT_FALSE(repo.CreateDocument(ctx, doc("c", "u", "3", 10)));
  ASSERT_FALSE(repo.CreateDocument(ctx, doc("z", "v", "4", 0)));
  struct tc {
    int limit, offset;
    std::vector<std::string> want;
  };
  const std::vector<tc> cases = {
      {0, 0, {"a", "b", "c"}}, {0, 1, {"b", "c"}}, {1, 1, {"b"}},
      {0, 10, {}},             {0, -3, {"a", "b", "c"}},
  };
  for (const tc& c : cases) {
    auto got = repo.ListDocuments(ctx, DocumentFilter{.UserID = "u"}, c.limit, c.offset);
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> ids;
    for (const auto& d : *got) ids.push_back(d.ID);
    EXPECT_EQ(ids, c.want) << c.limit << "/" << c.offset;
  }
  EXPECT_EQ(*repo.CountDocuments(ctx, DocumentFilter{.UserID = "u"}), 3);

  auto pending_doc = doc("p", "v", "5", 20);
  pending_doc.Status = StatusIndexing;
  ASSERT_FALSE(repo.CreateDocument(ctx, pending_doc));
  auto pending = repo.PendingDocuments(ctx);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ID, "p");
}

TEST_F(MemoryRepoTest, RecordsAreCopiedInAndOut) {
  Document d = doc("d", "u", "h");
  ASSERT_FALSE(repo.CreateDocument(ctx, d));
  d.Tags.push_back("sonradan");
  auto got = repo.GetDocument(ctx, "d");
  got->Tags.push_back("değişti");
  EXPECT_EQ(repo.GetDocument(ctx, "d")->Tags, std::vector<std::string>{"etiket"});

  ASSERT_FALSE(repo.AddChunks(ctx, {chunk("c", "d", 0)}));
  std::vector<float> v{1, 2};
  ASSERT_FALSE(repo.SetChunkEmbedding(ctx, "c", v, "m"));
  v[0] = 9;
  auto chunks = repo.SearchableChunks(ctx, ChunkFilter{.UserID = "u"});
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].Embedding, (std::vector<float>{1, 2}));
  EXPECT_EQ((*chunks)[0].EmbedModel, "m");

  EXPECT_TRUE(errors::Is(repo.UpdateDocument(ctx, doc("nope", "u", "x")), ErrNotFound));
}

// Chunks with text, of a user, for the budget tests.
std::vector<Chunk> chunksOf(const std::string& document, const std::string& user, int n,
                            std::size_t bytes) {
  std::vector<Chunk> out;
  for (int i = 0; i < n; ++i) {
    Chunk c = chunk(document + "_c" + std::to_string(i), document, i);
    c.UserID = user;
    c.Text = std::string(bytes, 'a');
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> chunkIDs(const Result<std::vector<Chunk>>& got) {
  std::vector<std::string> out;
  for (const Chunk& c : *got) out.push_back(c.ID);
  return out;
}

// Documents and their chunks count against the owner's share of the in-memory stores: the write
// past it stores nothing, what was stored stays, and deletes give the bytes back.
TEST(MemoryRepoBudget, RefusesPastTheAccountsShareAndKeepsWhatIsStored) {
  auto budget = std::make_shared<limits::Budget>(200000, 300000);
  MemoryRepo repo(budget);
  Context ctx;
  ASSERT_FALSE(repo.CreateDocument(ctx, doc("d1", "u", "h1")));
  ASSERT_FALSE(repo.AddChunks(ctx, chunksOf("d1", "u", 10, 5000)));
  ASSERT_FALSE(repo.CreateDocument(ctx, doc("d2", "u", "h2")));
  const std::size_t held = budget->Held("u");

  // Ten more chunks do not fit: none of them is stored.
  const Error full = repo.AddChunks(ctx, chunksOf("d2", "u", 10, 5000));
  EXPECT_TRUE(errors::Is(full, limits::ErrStoreFull));
  EXPECT_TRUE(full.Message().starts_with("knowledge: hesabın bellek içi depolardaki yeri doldu"));
  EXPECT_TRUE(repo.ChunksOfDocument(ctx, "d2", 0, 0)->empty());
  EXPECT_EQ(repo.ChunksOfDocument(ctx, "d1", 0, 0)->size(), 10u);
  EXPECT_EQ(budget->Held("u"), held);

  // A vector longer than the room kept for it is charged when set; refused, the chunk keeps the
  // one it had.
  ASSERT_FALSE(repo.SetChunkEmbedding(ctx, "d1_c0", {1, 2}, "m"));
  EXPECT_TRUE(errors::Is(repo.SetChunkEmbedding(ctx, "d1_c0", std::vector<float>(200000, 1), "m"),
                         limits::ErrStoreFull));
  EXPECT_EQ((*repo.ChunksOfDocument(ctx, "d1", 1, 0))[0].Embedding, (std::vector<float>{1, 2}));

  // Another account is bounded by what is left of the total.
  ASSERT_FALSE(repo.CreateDocument(ctx, doc("v1", "v", "h1")));
  const Error total = repo.AddChunks(ctx, chunksOf("v1", "v", 13, 5000));
  EXPECT_TRUE(total.Message().starts_with("knowledge: sunucunun bellek içi depolarındaki yer doldu"));
  EXPECT_TRUE(repo.ChunksOfDocument(ctx, "v1", 0, 0)->empty());

  // Deleting the first document makes room for the second's chunks.
  ASSERT_FALSE(repo.DeleteDocument(ctx, "d1"));
  EXPECT_FALSE(repo.AddChunks(ctx, chunksOf("d2", "u", 10, 5000)));
  ASSERT_FALSE(repo.DeleteDocument(ctx, "d2"));
  ASSERT_FALSE(repo.DeleteDocument(ctx, "v1"));
  EXPECT_EQ(budget->Held(), 0u);
}

// Every way chunks leave the store gives their bytes back.
TEST(MemoryRepoBudget, EveryRemovalGivesTheBytesBack) {
  auto budget = std::make_shared<limits::Budget>();
  MemoryRepo repo(budget);
  Context ctx;
  ASSERT_FALSE(repo.CreateDocument(ctx, doc("d", "u", "h")));
  ASSERT_FALSE(repo.AddChunks(ctx, chunksOf("d", "u", 3, 100)));
  ASSERT_FALSE(repo.SetChunkEmbedding(ctx, "d_c1", std::vector<float>(3000, 1), "m"));
  ASSERT_FALSE(repo.DeleteChunks(ctx, "d"));
  Document grown = doc("d", "u", "h");
  grown.Title = std::string(1000, 't');
  ASSERT_FALSE(repo.UpdateDocument(ctx, grown));
  ASSERT_FALSE(repo.DeleteDocument(ctx, "d"));
  // Chunks whose document is gone, the same id given twice in one list.
  std::vector<Chunk> orphans = chunksOf("gone", "u", 2, 100);
  orphans.push_back(orphans.front());
  ASSERT_FALSE(repo.AddChunks(ctx, orphans));
  EXPECT_EQ(chunkIDs(repo.ChunksOfDocument(ctx, "gone", 0, 0)),
            (std::vector<std::string>{"gone_c0", "gone_c1"}));
  EXPECT_EQ(*repo.RemoveOrphanChunks(ctx), 2);
  EXPECT_EQ(budget->Held(), 0u);
}

// A document's chunks are found by its id alone, whoever else has documents, and stay right
// through the removals that move the others.
TEST_F(MemoryRepoTest, ChunksOfOneDocumentAmongOthers) {
  for (const std::string user : {"u", "v"}) {
    for (int d = 0; d < 5; ++d) {
      const std::string id = user + std::to_string(d);
      ASSERT_FALSE(repo.AddChunks(ctx, chunksOf(id, user, 4, 10)));
    }
  }
  ASSERT_FALSE(repo.DeleteChunks(ctx, "u1"));
  ASSERT_FALSE(repo.DeleteChunks(ctx, "v3"));
  EXPECT_TRUE(repo.ChunksOfDocument(ctx, "u1", 0, 0)->empty());
  EXPECT_EQ(chunkIDs(repo.ChunksOfDocument(ctx, "u2", 0, 0)),
            (std::vector<std::string>{"u2_c0", "u2_c1", "u2_c2", "u2_c3"}));
  EXPECT_EQ(chunkIDs(repo.ChunksOfDocument(ctx, "v4", 2, 1)),
            (std::vector<std::string>{"v4_c1", "v4_c2"}));
  ASSERT_FALSE(repo.SetChunkEmbedding(ctx, "u4_c3", {3, 4}, "m"));
  EXPECT_EQ((*repo.ChunksOfDocument(ctx, "u4", 1, 3))[0].Embedding, (std::vector<float>{3, 4}));
  EXPECT_EQ(repo.SearchableChunks(ctx, ChunkFilter{.UserID = "v"})->size(), 16u);
}

std::vector<std::string> chunkIDs(std::span<const ScannedChunk> shown) {
  std::vector<std::string> out;
  for (const ScannedChunk& c : shown) out.push_back(std::string(c.ID));
  return out;
}

// A scan of one account held in the middle (its batch is being shown) holds nothing another
// account's writes or reads need.
TEST(MemoryRepoLocks, AnotherAccountsWritesPassWhileASearchIsHeldMidScan) {
  MemoryRepo repo;
  Context ctx;
  ASSERT_FALSE(repo.CreateDocument(ctx, doc("a1", "a", "h1")));
  ASSERT_FALSE(repo.AddChunks(ctx, chunksOf("a1", "a", 3, 10)));
  ASSERT_FALSE(repo.CreateDocument(ctx, doc("b1", "b", "h1")));
  ASSERT_FALSE(repo.AddChunks(ctx, chunksOf("b1", "b", 2, 10)));

  std::promise<void> held, release;
  auto scan = std::async(std::launch::async, [&] {
    bool first = true;
    return repo.ScanChunks(ctx, ChunkFilter{.UserID = "a"}, 1, [&](auto) {
      if (!std::exchange(first, false)) return;
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();

  auto writes = std::async(std::launch::async, [&]() -> std::string {
    if (repo.CreateDocument(ctx, doc("b2", "b", "h2"))) return "create";
    if (repo.AddChunks(ctx, chunksOf("b2", "b", 2, 10))) return "add chunks";
    if (repo.SetChunkEmbedding(ctx, "b2_c0", {1, 2}, "m")) return "embed";
    Document renamed = doc("b2", "b", "h2");
    renamed.Title = "Yeni";
    if (repo.UpdateDocument(ctx, renamed)) return "update";
    if (!repo.GetDocument(ctx, "b2")) return "get";
    if (repo.DeleteDocument(ctx, "b1")) return "delete";
    auto listed = repo.ListDocuments(ctx, DocumentFilter{.UserID = "b", .Query = "yeni"}, 0, 0);
    if (!listed || listed->size() != 1) return "list";
    return "";
  });
  const bool passed = testing::Finishes(writes);
  release.set_value();
  ASSERT_TRUE(passed) << "another account's writes waited for the held scan";
  EXPECT_EQ(writes.get(), "");
  EXPECT_FALSE(scan.get());
}

// Within one account a scan holds the account's records a batch at a time: a write of the same
// account waiting meanwhile goes in before the next batch, and the scan goes on after the last
// chunk it showed, wherever the write moved the others.
TEST(MemoryRepoLocks, TheAccountsOwnWriterGoesInBetweenBatches) {
  MemoryRepo repo;
  Context ctx;
  ASSERT_FALSE(repo.AddChunks(ctx, chunksOf("d1", "a", 3, 10)));
  ASSERT_FALSE(repo.AddChunks(ctx, chunksOf("d2", "a", 2, 10)));

  std::vector<std::string> shown;
  std::future<Error> write;
  Error scanned = repo.ScanChunks(ctx, ChunkFilter{.UserID = "a"}, 1, [&](auto batch) {
    const std::vector<std::string> ids = chunkIDs(batch);
    shown.insert(shown.end(), ids.begin(), ids.end());
    if (shown.size() == 1) {
      // Takes the rest of d1 out, moving d2's chunks up, while this batch is shown.
      write = std::async(std::launch::async, [&] { return repo.DeleteChunks(ctx, "d1"); });
      ASSERT_TRUE(testing::Eventually([&] { return MemoryRepoInternals::WriterWaits(repo, "a"); }));
    }
  });
  EXPECT_FALSE(scanned);
  EXPECT_FALSE(write.get());
  // Shown after the write: d1's other chunks are gone, and d2's come once each.
  EXPECT_EQ(shown, (std::vector<std::string>{"d1_c0", "d2_c0", "d2_c1"}));
}

// An account runs its share of searches at once: one more waits for one of its own to end, and
// is refused when none ends within the wait. Another account searches at once meanwhile.
TEST(MemoryRepoLocks, AnAccountsSearchesBeyondItsShareWaitForItsOwn) {
  for (const bool ends : {false, true}) {
    SCOPED_TRACE(ends ? "one of its own ends" : "none of its own ends");
    auto turns = std::make_shared<limits::Turns>();
    MemoryRepo repo(nullptr, turns, ends ? 60s : 50ms);
    Context ctx;
    ASSERT_FALSE(repo.CreateDocument(ctx, doc("a1", "a", "h1")));
    ASSERT_FALSE(repo.AddChunks(ctx, chunksOf("a1", "a", 2, 10)));
    ASSERT_FALSE(repo.AddChunks(ctx, chunksOf("b1", "b", 2, 10)));

    const int share = limits::kAccountTextSearches;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding = 0;
    std::atomic<bool> one_ended = false;
    std::vector<std::future<Error>> held;
    for (int i = 0; i < share; ++i) {
      held.push_back(std::async(std::launch::async, [&] {
        return repo.ScanChunks(ctx, ChunkFilter{.UserID = "a"}, 10, [&](auto) {
          ++holding;
          released.wait();
          one_ended = true;
        });
      }));
    }
    // Nothing below returns before the held scans are let go.
    EXPECT_TRUE(testing::Eventually([&] { return holding == share; }));

    EXPECT_FALSE(repo.ScanChunks(ctx, ChunkFilter{.UserID = "b"}, 10, [](auto) {}));
    std::atomic<bool> shown_while_held = false;
    auto beyond = std::async(std::launch::async, [&] {
      return repo.ScanChunks(ctx, ChunkFilter{.UserID = "a"}, 10,
                             [&](auto) { shown_while_held = !one_ended; });
    });
    if (!ends) {
      const Error refused = beyond.get();
      EXPECT_TRUE(errors::Is(refused, limits::ErrSearchesBusy))
          << (refused ? refused.Message() : "searched");
      auto listed = repo.ListDocuments(ctx, DocumentFilter{.UserID = "a", .Query = "belge"}, 0, 0);
      EXPECT_TRUE(!listed && errors::Is(listed.error(), limits::ErrSearchesBusy));
      EXPECT_EQ(repo.ListDocuments(ctx, DocumentFilter{.UserID = "a"}, 0, 0)->size(), 1u);
    } else {
      EXPECT_EQ(beyond.wait_for(200ms), std::future_status::timeout);
    }
    release.set_value();
    for (auto& h : held) EXPECT_FALSE(h.get());
    if (ends) {
      EXPECT_FALSE(beyond.get());
      EXPECT_FALSE(shown_while_held);
    }
    EXPECT_EQ(turns->Held("a"), 0);
  }
}

}  // namespace
}  // namespace kuvo::knowledge
