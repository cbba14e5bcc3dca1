#include "internal/knowledge/memory_repo.hpp"

#include <gtest/gtest.h>

namespace kuvo::knowledge {
namespace {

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

}  // namespace
}  // namespace kuvo::knowledge
