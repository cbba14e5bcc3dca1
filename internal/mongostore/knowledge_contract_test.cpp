/*
 * Runs one set of behaviour tests against two knowledge repositories, one in memory and one on
 * MongoDB, so that either can stand in for the other, and then tests what the database store alone
 * shows. The parameterised fixture builds a store for each test and the tests reach it through the
 * repository interface, casting to the scanning or vector interface where they need it. Small
 * builders make documents and chunks with fixed ids and times, so each expected list can be worked
 * out by hand. The later tests open the database themselves, some through a proxy that cuts
 * connections or drops replies, and check what a repository or a knowledge service leaves behind.
 * Forwarding wrappers around a store count how a search reads its chunks.
 */
#include <functional>
#include <random>
#include <set>
#include <stdexcept>

#include "internal/knowledge/memory_repo.hpp"
#include "internal/knowledge/search.hpp"
#include "internal/knowledge/service.hpp"
#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/knowledge_repo.hpp"
#include "testing/eventually.hpp"
#include "testing/mongo_fault_proxy.hpp"

namespace kuvo::mongostore {
namespace {

namespace kn = knowledge;

// Builds a ready document that claims two chunks; it stores neither the document nor the chunks.
// Tests that need real chunks add them separately, and tests about missing vectors or missing
// chunks rely on the claimed count of two.
kn::Document document(std::string id, std::string user = "u1", std::string hash = "",
                      std::int64_t created_ms = 1600000000000) {
  kn::Document d;
  d.ID = std::move(id);
  d.UserID = std::move(user);
  // A user may not hold two documents with one hash, so the default is derived from the id:
  // document("d1") gets "h-d1" and never collides with document("d2"). It reads d.ID because id
  // has already been moved from.
  d.Hash = hash.empty() ? "h-" + d.ID : std::move(hash);
  d.Title = "Belge " + d.ID;
  d.Tags = {"genel"};
  d.SizeBytes = 42;
  d.Status = kn::StatusReady;
  d.ChunkCount = 2;
  d.CreatedAt = At(created_ms);
  d.UpdatedAt = At(created_ms);
  return d;
}

// Builds a chunk with no project, source or embedding, so a test that wants one of those sets it
// itself. Text and title are made from the fields already filled, since the parameters have been
// moved from by then. The document it names need not exist.
kn::Chunk chunk(std::string id, std::string doc, int index, std::string user = "u1") {
  kn::Chunk c;
  c.ID = std::move(id);
  c.DocumentID = std::move(doc);
  c.UserID = std::move(user);
  c.Index = index;
  c.Text = "parça " + c.ID;
  c.Title = "Belge " + c.DocumentID;
  c.Tags = {"genel"};
  c.CreatedAt = At(1600000000000);
  return c;
}

// Each test instance gets its own fixture and so its own store, which lets the tests reuse ids
// such as "d1" and count what is stored without cleaning up.
class KnowledgeStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      // Unbounded: the contract holds more chunks than one account may keep, and the bound is
      // the memory store's own, tested beside it.
      repo_ = kn::NewMemoryRepo(std::make_shared<limits::Budget>(SIZE_MAX, SIZE_MAX));
    } else {
      db_ = FreshDB();
      repo_ = NewKnowledgeRepo(*db_);
    }
  }

  Context ctx_ = Context::Background();
  // Null for the memory store. Declared before repo_, so it is destroyed after it: members go in
  // reverse order, and the repository was built from a reference to this database.
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<kn::Repository> repo_;
};

// One document fills the optional fields and the other leaves them empty, so a store that drops a
// field and a store that invents a default are both caught.
TEST_P(KnowledgeStoreContract, DocumentComesBackAsStored) {
  kn::Document full = document("d1");
  full.ProjectID = "p1";
  full.Source = "https://örnek.test/kargo";
  full.Filename = "kargo.md";
  full.ContentType = "text/markdown";
  full.Tags = {"kargo", "iade"};
  full.Status = kn::StatusIndexing;
  full.EmbeddedCount = 1;
  full.UpdatedAt = At(1600000009000);
  kn::Document bare = document("d2");
  // The builder sets a tag, so it is cleared here: an empty tag list has to come back as an empty
  // list.
  bare.Tags = {};
  // An Error is true when it holds a failure, so ASSERT_FALSE on a write means that it succeeded.
  // A Result is the other way round and is true when it holds a value.
  ASSERT_FALSE(repo_->CreateDocument(ctx_, full));
  ASSERT_FALSE(repo_->CreateDocument(ctx_, bare));

  for (const kn::Document& want : {full, bare}) {
    auto got = repo_->GetDocument(ctx_, want.ID);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->UserID, want.UserID);
    EXPECT_EQ(got->ProjectID, want.ProjectID);
    EXPECT_EQ(got->Title, want.Title);
    EXPECT_EQ(got->Source, want.Source);
    EXPECT_EQ(got->Filename, want.Filename);
    EXPECT_EQ(got->ContentType, want.ContentType);
    EXPECT_EQ(got->Tags, want.Tags);
    EXPECT_EQ(got->Hash, want.Hash);
    EXPECT_EQ(got->SizeBytes, want.SizeBytes);
    EXPECT_EQ(got->Status, want.Status);
    EXPECT_EQ(got->ChunkCount, want.ChunkCount);
    EXPECT_EQ(got->EmbeddedCount, want.EmbeddedCount);
    EXPECT_EQ(got->CreatedAt, want.CreatedAt);
    EXPECT_EQ(got->UpdatedAt, want.UpdatedAt);
  }
  // The lookup by hash is per user: u1 finds d1 by this hash, while the same hash asked for u2
  // below is not found.
  auto byHash = repo_->GetDocumentByHash(ctx_, "u1", full.Hash);
  ASSERT_TRUE(byHash);
  EXPECT_EQ(byHash->ID, "d1");

  EXPECT_TRUE(errors::Is(repo_->GetDocument(ctx_, "yok").error(), kn::ErrNotFound));
  EXPECT_TRUE(errors::Is(repo_->GetDocumentByHash(ctx_, "u2", full.Hash).error(), kn::ErrNotFound));
}

// Two rules share one error: an id is unique across all users, a hash only within one user.
TEST_P(KnowledgeStoreContract, SameIdOrSameContentOfAUserIsADuplicate) {
  ASSERT_FALSE(repo_->CreateDocument(ctx_, document("d1", "u1", "h")));
  // A new id, but u1 already holds the content "h".
  EXPECT_TRUE(errors::Is(repo_->CreateDocument(ctx_, document("d2", "u1", "h")),
                         kn::ErrDuplicateDocument));
  // Another user and another hash, but the id "d1" is taken by u1's document.
  EXPECT_TRUE(errors::Is(repo_->CreateDocument(ctx_, document("d1", "u2", "x")),
                         kn::ErrDuplicateDocument));
  // The same content under another user is a separate document and is accepted.
  EXPECT_FALSE(repo_->CreateDocument(ctx_, document("d3", "u2", "h")));
  // One document each shows that the two refused inserts left nothing behind.
  EXPECT_EQ(*repo_->CountDocuments(ctx_, {.UserID = "u1"}), 1);
  EXPECT_EQ(*repo_->CountDocuments(ctx_, {.UserID = "u2"}), 1);
}

TEST_P(KnowledgeStoreContract, ListIsNewestFirstWithTiesByIdAndPages) {
  // "b" goes in before "a" with the same time, so a store that returned ties in insertion order
  // would fail. The newest document, "z", belongs to u2 and must not appear.
  ASSERT_FALSE(repo_->CreateDocument(ctx_, document("b", "u1", "", 2000)));
  ASSERT_FALSE(repo_->CreateDocument(ctx_, document("a", "u1", "", 2000)));
  ASSERT_FALSE(repo_->CreateDocument(ctx_, document("c", "u1", "", 1000)));
  ASSERT_FALSE(repo_->CreateDocument(ctx_, document("z", "u2", "", 3000)));
  struct Case {
    int limit, offset;
    std::vector<std::string> want;
  };
  // A limit of 0 means no limit, an offset past the end gives an empty page rather than an error,
  // and a negative offset counts as 0. From the order a, b, c, limit 1 with offset 1 gives just
  // "b".
  for (const Case& c : {Case{0, 0, {"a", "b", "c"}}, Case{0, 1, {"b", "c"}}, Case{1, 1, {"b"}},
                        Case{2, 0, {"a", "b"}}, Case{0, 10, {}}, Case{0, -3, {"a", "b", "c"}}}) {
    auto got = repo_->ListDocuments(ctx_, {.UserID = "u1"}, c.limit, c.offset);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(IDs(*got), c.want) << "limit " << c.limit << " offset " << c.offset;
  }
  EXPECT_EQ(*repo_->CountDocuments(ctx_, {.UserID = "u1"}), 3);
}

// Checks each filter field alone and then all together. The query text is matched as plain text,
// in any case, against the title and the source.
TEST_P(KnowledgeStoreContract, DocumentFilterConditions) {
  kn::Document a = document("a");
  a.ProjectID = "p1";
  a.Title = "Kargo A.B kuralları";
  a.Tags = {"kargo", "iade"};
  kn::Document b = document("b");
  b.Title = "axb notları";
  b.Source = "https://ornek.test/Fiyat(2024)";
  b.Status = kn::StatusIndexing;
  b.Tags = {"Fiyat"};
  kn::Document c = document("c");
  // The title is full of characters that mean something in a regular expression. It is found only
  // if the store escapes the query or compares it as text.
  c.Title = "[taslak] ^a$|b*";
  c.Tags = {};
  kn::Document other = document("o", "u2");
  other.Title = "Kargo A.B kuralları";
  // The document of u2 has the same title as "a", so a query that lost its user condition would
  // bring "o" into the results.
  for (const auto& d : {a, b, c, other}) ASSERT_FALSE(repo_->CreateDocument(ctx_, d));

  struct Case {
    std::string name;
    kn::DocumentFilter filter;
    std::vector<std::string> want;
  };
  // The query "a.b" must find "A.B" in document a but not "axb" in document b, which an unescaped
  // dot would also match. A filter without a user matches nothing, even when its query fits a
  // title. Spaces around a query are cut off, so a blank query is the same as none.
  const std::vector<Case> cases = {
      {"user only", {.UserID = "u1"}, {"a", "b", "c"}},
      {"no user matches nothing", {.Query = "kargo"}, {}},
      {"project", {.UserID = "u1", .ProjectID = "p1"}, {"a"}},
      {"status", {.UserID = "u1", .Status = kn::StatusIndexing}, {"b"}},
      {"tag is exact", {.UserID = "u1", .Tag = "iade"}, {"a"}},
      {"tag in another case", {.UserID = "u1", .Tag = "fiyat"}, {"b"}},
      {"title in any case", {.UserID = "u1", .Query = "KARGO"}, {"a"}},
      {"a dot is a dot", {.UserID = "u1", .Query = "a.b"}, {"a"}},
      {"source counts too", {.UserID = "u1", .Query = "fiyat(2024)"}, {"b"}},
      {"pattern characters are text", {.UserID = "u1", .Query = "[taslak] ^a$|b*"}, {"c"}},
      {"a pattern matches nothing", {.UserID = "u1", .Query = ".*"}, {}},
      {"trimmed", {.UserID = "u1", .Query = "  axb  "}, {"b"}},
      {"blank adds no condition", {.UserID = "u1", .Query = "   "}, {"a", "b", "c"}},
      {"all together", {.UserID = "u1", .ProjectID = "p1", .Status = kn::StatusReady,
                        .Tag = "kargo", .Query = "a.b"}, {"a"}},
  };
  for (const Case& tc : cases) {
    auto got = repo_->ListDocuments(ctx_, tc.filter, 0, 0);
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
    // Sorted before comparing, because the order has its own test and only membership matters
    // here.
    EXPECT_EQ(SortedIDs(*got), tc.want) << tc.name;
    // The count has to apply the same conditions as the list, or a pager built on both would show
    // wrong totals.
    auto n = repo_->CountDocuments(ctx_, tc.filter);
    ASSERT_TRUE(n) << tc.name;
    EXPECT_EQ(*n, static_cast<std::int64_t>(tc.want.size())) << tc.name;
  }
}

// A tag is found however a Turkish user writes it: "IĞDIR" is stored as "iğdir" and found by
// "ığdır" and "Iğdır" as much as by what was stored, in the document list and in the chunks a
// search reads alike; the tag's own characters are never a pattern.
TEST_P(KnowledgeStoreContract, TagsAreFoundAsTurkishUsersWriteThem) {
  struct Tagged {
    std::string id;
    std::vector<std::string> tags;
  };
  // The first two go through normalizeTags to get the form it gives them; "marks" is written
  // directly, so that its tags hold pattern characters exactly as shown.
  const std::vector<Tagged> stored = {
      {"igdir", kn::normalizeTags({"IĞDIR"}).Tags},
      {"istanbul", kn::normalizeTags({"İstanbul"}).Tags},
      {"marks", {"a.b", "[x]|y"}},
  };
  // Pins the stored form: both capital I's of "IĞDIR" become a dotted i. If this changed, the
  // cases below would no longer show that differing spellings meet the stored one.
  ASSERT_EQ(stored[0].tags, std::vector<std::string>{"iğdir"});  // stored as it always was
  for (const Tagged& t : stored) {
    kn::Document d = document(t.id);
    d.Tags = t.tags;
    ASSERT_FALSE(repo_->CreateDocument(ctx_, d));
    kn::Chunk c = chunk(t.id + "-0", t.id, 0);
    c.Tags = t.tags;
    ASSERT_FALSE(repo_->AddChunks(ctx_, {c}));
  }
  // The same tag under another user, which must stay out of every result below.
  kn::Document other = document("other", "u2");
  other.Tags = {"iğdir"};
  ASSERT_FALSE(repo_->CreateDocument(ctx_, other));

  struct Case {
    std::string tag;
    std::vector<std::string> want;
  };
  // A tag matches only as a whole: "ığdı" is one letter short of the stored tag and "ığdırı" one
  // too long, and neither finds it. "y" does not find "[x]|y", as it would if the bar were read as
  // an alternative.
  const std::vector<Case> cases = {
      {"ığdır", {"igdir"}},   {"Iğdır", {"igdir"}},       {"IĞDIR", {"igdir"}},
      {"iğdir", {"igdir"}},   {"igdir", {"igdir"}},       {"ığdı", {}},
      {"ığdırı", {}},         {"İstanbul", {"istanbul"}}, {"ISTANBUL", {"istanbul"}},
      {"a.b", {"marks"}},     {"axb", {}},                {"[X]|Y", {"marks"}},
      {"y", {}},              {".*", {}},
  };
  // Scanning is an interface apart from the repository, so it is reached by a cast. The contract
  // asks it of both stores, and a null pointer here fails the test.
  auto* scanner = dynamic_cast<kn::ChunkScanner*>(repo_.get());
  ASSERT_NE(scanner, nullptr);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.tag);
    auto docs = repo_->ListDocuments(ctx_, {.UserID = "u1", .Tag = tc.tag}, 0, 0);
    ASSERT_TRUE(docs) << docs.error().Message();
    EXPECT_EQ(SortedIDs(*docs), tc.want);
    EXPECT_EQ(*repo_->CountDocuments(ctx_, {.UserID = "u1", .Tag = tc.tag}),
              static_cast<std::int64_t>(tc.want.size()));

    std::vector<std::string> want_chunks;
    for (const std::string& id : tc.want) want_chunks.push_back(id + "-0");
    // The listed tags are alternatives. No chunk is tagged "yok", so whatever is found was matched
    // by the tag under test.
    const kn::ChunkFilter f{.UserID = "u1", .Tags = {"yok", tc.tag}};
    auto chunks = repo_->SearchableChunks(ctx_, f);
    ASSERT_TRUE(chunks) << chunks.error().Message();
    EXPECT_EQ(SortedIDs(*chunks), want_chunks);
    std::vector<std::string> scanned;
    EXPECT_FALSE(scanner->ScanChunks(ctx_, f, 10, [&](std::span<const kn::ScannedChunk> b) {
      // The ids are copied into strings of their own, so they can be sorted and compared after the
      // scan has ended.
      for (const kn::ScannedChunk& c : b) scanned.emplace_back(c.ID);
    }));
    std::sort(scanned.begin(), scanned.end());
    EXPECT_EQ(scanned, want_chunks);
    // Vector search is optional for a store and is checked only where the cast succeeds. No chunk
    // here has an embedding, so the chunks without a vector of "emb" are exactly those the tags
    // match.
    if (auto* vectors = dynamic_cast<kn::VectorSearcher*>(repo_.get())) {
      auto unembedded = vectors->UnembeddedChunks(ctx_, f, "emb", 0);
      ASSERT_TRUE(unembedded) << unembedded.error().Message();
      EXPECT_EQ(SortedIDs(*unembedded), want_chunks);
    }
  }
  // The stored tags are read back as they were given.
  EXPECT_EQ(repo_->GetDocument(ctx_, "igdir")->Tags, std::vector<std::string>{"iğdir"});
}

// Unlike the lists, this one spans all users. The ready document is the oldest of all and still
// must not appear.
TEST_P(KnowledgeStoreContract, PendingAreTheIndexingDocumentsOfEveryUserOldestFirst) {
  auto pending = [](std::string id, std::string user, std::int64_t ms) {
    kn::Document d = document(std::move(id), std::move(user), "", ms);
    d.Status = kn::StatusIndexing;
    return d;
  };
  // "y" is stored before "x" with the same time, so the expected v, x, y, w shows that ties are
  // settled by id and not by insertion.
  ASSERT_FALSE(repo_->CreateDocument(ctx_, pending("y", "u2", 2000)));
  ASSERT_FALSE(repo_->CreateDocument(ctx_, pending("x", "u1", 2000)));
  ASSERT_FALSE(repo_->CreateDocument(ctx_, pending("w", "u1", 3000)));
  ASSERT_FALSE(repo_->CreateDocument(ctx_, pending("v", "u3", 1000)));
  ASSERT_FALSE(repo_->CreateDocument(ctx_, document("ready", "u1", "", 500)));
  auto got = repo_->PendingDocuments(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"v", "x", "y", "w"}));
}

// A ready document is partial when its embedded count is below its chunk count. No chunks are
// stored in this test, so the answer has to come from the counts kept on the document.
TEST_P(KnowledgeStoreContract, PartialAreTheReadyDocumentsMissingVectorsOldestFirst) {
  auto stored = [](std::string id, std::string user, std::int64_t ms, kn::Status status,
                   int embedded) {
    kn::Document d = document(std::move(id), std::move(user), "", ms);  // two chunks
    d.Status = std::move(status);
    d.EmbeddedCount = embedded;
    return d;
  };
  // Of two claimed chunks, this document has one embedded, "none-yet" has none and "whole" has
  // both. "indexing" has none either but is left out by its status.
  ASSERT_FALSE(repo_->CreateDocument(ctx_, stored("one-missing", "u1", 2000, kn::StatusReady, 1)));
  ASSERT_FALSE(repo_->CreateDocument(ctx_, stored("none-yet", "u2", 1000, kn::StatusReady, 0)));
  ASSERT_FALSE(repo_->CreateDocument(ctx_, stored("whole", "u1", 500, kn::StatusReady, 2)));
  ASSERT_FALSE(repo_->CreateDocument(ctx_, stored("indexing", "u1", 400, kn::StatusIndexing, 0)));
  auto got = repo_->PartialDocuments(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"none-yet", "one-missing"}));
}

TEST_P(KnowledgeStoreContract, UpdateReplacesTheWholeDocumentButNeverInserts) {
  kn::Document d = document("d1");
  d.Source = "eski";
  d.Status = kn::StatusIndexing;
  ASSERT_FALSE(repo_->CreateDocument(ctx_, d));
  // A value is cleared, not just changed: an update that skipped empty fields would leave "eski"
  // in place.
  d.Source = "";
  d.Status = kn::StatusReady;
  d.EmbeddedCount = 2;
  d.UpdatedAt = At(1600000060000);
  ASSERT_FALSE(repo_->UpdateDocument(ctx_, d));
  auto got = repo_->GetDocument(ctx_, "d1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, "");
  EXPECT_EQ(got->Status, kn::StatusReady);
  EXPECT_EQ(got->EmbeddedCount, 2);
  EXPECT_EQ(got->UpdatedAt, At(1600000060000));

  // Updating an unknown id is an error, and the read that follows shows that no record was created
  // on the way.
  EXPECT_TRUE(errors::Is(repo_->UpdateDocument(ctx_, document("yok")), kn::ErrNotFound));
  EXPECT_TRUE(errors::Is(repo_->GetDocument(ctx_, "yok").error(), kn::ErrNotFound));
}

TEST_P(KnowledgeStoreContract, ChunksComeBackInOrderWithTheirEmbeddings) {
  kn::Chunk first = chunk("c0", "d1", 0);
  first.ProjectID = "p1";
  first.Source = "kaynak";
  // These values are exact in binary, so they can be compared with plain equality after the round
  // trip.
  first.Embedding = {0.5f, -1.25f, 3.0f};
  first.EmbedModel = "emb";
  // Handed over in the order 2, 0, 1, while reading gives them by index. Only the first carries a
  // project, a source and an embedding.
  ASSERT_FALSE(repo_->AddChunks(ctx_, {chunk("c2", "d1", 2), first, chunk("c1", "d1", 1)}));
  ASSERT_FALSE(repo_->AddChunks(ctx_, {chunk("x0", "d2", 0)}));
  // An empty list is a successful insert of nothing.
  ASSERT_FALSE(repo_->AddChunks(ctx_, {}));

  auto all = repo_->ChunksOfDocument(ctx_, "d1", 0, 0);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(IDs(*all), (std::vector<std::string>{"c0", "c1", "c2"}));
  const kn::Chunk& got = (*all)[0];
  EXPECT_EQ(got.DocumentID, "d1");
  EXPECT_EQ(got.UserID, "u1");
  EXPECT_EQ(got.ProjectID, "p1");
  EXPECT_EQ(got.Index, 0);
  EXPECT_EQ(got.Text, first.Text);
  EXPECT_EQ(got.Title, first.Title);
  EXPECT_EQ(got.Source, "kaynak");
  EXPECT_EQ(got.Tags, first.Tags);
  EXPECT_EQ(got.Embedding, first.Embedding);
  EXPECT_EQ(got.EmbedModel, "emb");
  EXPECT_EQ(got.CreatedAt, first.CreatedAt);
  // Its neighbours of the same document keep their own fields.
  for (const kn::Chunk& other : {(*all)[1], (*all)[2]}) {
    EXPECT_TRUE(other.ProjectID.empty()) << other.ID;
    EXPECT_TRUE(other.Source.empty()) << other.ID;
    EXPECT_TRUE(other.Embedding.empty()) << other.ID;
    EXPECT_TRUE(other.EmbedModel.empty()) << other.ID;
  }

  struct Case {
    int limit, offset;
    std::vector<std::string> want;
  };
  // Paging follows the rules of the document list: limit 0 means no limit, so offset 2 with no
  // limit leaves only c2, and offset 3 is past the end.
  for (const Case& c : {Case{2, 0, {"c0", "c1"}}, Case{0, 2, {"c2"}}, Case{1, 1, {"c1"}},
                        Case{0, 3, {}}}) {
    EXPECT_EQ(IDs(*repo_->ChunksOfDocument(ctx_, "d1", c.limit, c.offset)), c.want)
        << "limit " << c.limit << " offset " << c.offset;
  }
  // An unknown document gives an empty list, not ErrNotFound.
  EXPECT_TRUE(repo_->ChunksOfDocument(ctx_, "yok", 0, 0)->empty());

  // The id c1 is taken, so the chunk is refused even with an unused index. Chunks report it with
  // the same error as documents.
  EXPECT_TRUE(errors::Is(repo_->AddChunks(ctx_, {chunk("c1", "d1", 5)}), kn::ErrDuplicateDocument));
}

TEST_P(KnowledgeStoreContract, SearchableChunksMatchTheFilter) {
  kn::Chunk a = chunk("a", "d1", 0);
  a.ProjectID = "p1";
  a.Tags = {"kargo", "iade"};
  kn::Chunk b = chunk("b", "d2", 0);
  b.Tags = {"fiyat"};
  kn::Chunk c = chunk("c", "d3", 0);
  c.Tags = {};
  // u2's chunk belongs to d9, a document one case below asks for by id. It must stay hidden there,
  // since naming a document does not widen the user condition.
  ASSERT_FALSE(repo_->AddChunks(ctx_, {a, b, c, chunk("o", "d9", 0, "u2")}));

  struct Case {
    std::string name;
    kn::ChunkFilter filter;
    std::vector<std::string> want;
  };
  // An empty user matches nothing, and a user id shaped like a database operator is an ordinary
  // string that no chunk has. Document ids and tags are each a list of alternatives, so the tags
  // "iade" and "fiyat" together find both a and b.
  const std::vector<Case> cases = {
      {"user only", {.UserID = "u1"}, {"a", "b", "c"}},
      {"no user", {}, {}},
      {"operator-shaped user", {.UserID = R"({"$ne": ""})"}, {}},
      {"project", {.UserID = "u1", .ProjectID = "p1"}, {"a"}},
      {"documents", {.UserID = "u1", .DocumentIDs = {"d2", "d3", "d9"}}, {"b", "c"}},
      {"any of the tags", {.UserID = "u1", .Tags = {"iade", "fiyat"}}, {"a", "b"}},
      {"tags in another case", {.UserID = "u1", .Tags = {"Kargo"}}, {"a"}},
  };
  auto* scanner = dynamic_cast<kn::ChunkScanner*>(repo_.get());
  ASSERT_NE(scanner, nullptr);
  for (const Case& tc : cases) {
    auto got = repo_->SearchableChunks(ctx_, tc.filter);
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
    EXPECT_EQ(SortedIDs(*got), tc.want) << tc.name;

    // A scan shows the same chunks, one batch at a time, with their folded texts.
    std::vector<std::string> scanned;
    // With a batch size of 2, the cases that match three chunks need at least two batches, so the
    // joining of batches is tested as well as their size.
    Error err = scanner->ScanChunks(ctx_, tc.filter, 2, [&](std::span<const kn::ScannedChunk> b) {
      EXPECT_LE(b.size(), 2u);
      for (const kn::ScannedChunk& c : b) {
        scanned.emplace_back(c.ID);
        EXPECT_EQ(c.FoldedTitle, kn::fold(c.Title));
        EXPECT_EQ(c.FoldedText, kn::fold(c.Text));
      }
    });
    EXPECT_FALSE(err) << tc.name << ": " << err.Message();
    std::sort(scanned.begin(), scanned.end());
    EXPECT_EQ(scanned, tc.want) << tc.name;
  }
}

// A caller that leaves during a scan stops it before the next batch, with its context's error.
TEST_P(KnowledgeStoreContract, ScanStopsWhenTheCallerLeaves) {
  std::vector<kn::Chunk> chunks;
  // Fifty chunks in batches of ten would take at least five batches; the first one cancels, so a
  // count of 1 shows that the scan looked at the context in between.
  for (int i = 0; i < 50; ++i) chunks.push_back(chunk("c" + std::to_string(i), "d1", i));
  ASSERT_FALSE(repo_->AddChunks(ctx_, chunks));
  auto [ctx, cancel] = WithCancel(ctx_);
  int batches = 0;
  // The cast to a reference throws std::bad_cast if the store cannot scan, which also fails the
  // test. The capture gives cancel an initialiser, so the lambda holds an ordinary reference and
  // does not depend on compiler support for capturing structured bindings.
  Error err = dynamic_cast<kn::ChunkScanner&>(*repo_).ScanChunks(
      ctx, {.UserID = "u1"}, 10, [&, &cancel = cancel](std::span<const kn::ScannedChunk>) {
        ++batches;
        cancel();
      });
  EXPECT_TRUE(errors::Is(err, ErrCanceled)) << err.Message();
  EXPECT_EQ(batches, 1);
}

// Forwards every call to a store, counting the reads of whole chunk sets.
class forwardingRepo : public kn::Repository {
 public:
  explicit forwardingRepo(std::shared_ptr<kn::Repository> inner) : inner_(std::move(inner)) {}
  Error AddChunks(const Context& c, const std::vector<kn::Chunk>& v) override {
    return inner_->AddChunks(c, v);
  }
  Result<std::vector<kn::Chunk>> ChunksOfDocument(const Context& c, const std::string& d, int l,
                                                  int o) override {
    return inner_->ChunksOfDocument(c, d, l, o);
  }
  Result<std::int64_t> CountDocuments(const Context& c, const kn::DocumentFilter& f) override {
    return inner_->CountDocuments(c, f);
  }
  Error CreateDocument(const Context& c, const kn::Document& d) override {
    return inner_->CreateDocument(c, d);
  }
  Error DeleteChunks(const Context& c, const std::string& d) override {
    return inner_->DeleteChunks(c, d);
  }
  Error DeleteDocument(const Context& c, const std::string& id) override {
    return inner_->DeleteDocument(c, id);
  }
  Result<std::int64_t> RemoveOrphanChunks(const Context& c) override {
    return inner_->RemoveOrphanChunks(c);
  }
  Result<kn::Document> GetDocument(const Context& c, const std::string& id) override {
    return inner_->GetDocument(c, id);
  }
  Result<kn::Document> GetDocumentByHash(const Context& c, const std::string& u,
                                         const std::string& h) override {
    return inner_->GetDocumentByHash(c, u, h);
  }
  Result<std::vector<kn::Document>> ListDocuments(const Context& c, const kn::DocumentFilter& f,
                                                  int l, int o) override {
    return inner_->ListDocuments(c, f, l, o);
  }
  Result<std::vector<kn::Document>> PendingDocuments(const Context& c) override {
    return inner_->PendingDocuments(c);
  }
  Result<std::vector<kn::Document>> PartialDocuments(const Context& c) override {
    return inner_->PartialDocuments(c);
  }
  Result<std::vector<kn::Document>> ChunklessDocuments(const Context& c) override {
    return inner_->ChunklessDocuments(c);
  }
  // The one call that is counted, as it returns all matching chunks in a single vector. This class
  // is not a ChunkScanner, so a cast to that interface fails on it even when the store inside can
  // scan.
  Result<std::vector<kn::Chunk>> SearchableChunks(const Context& c,
                                                  const kn::ChunkFilter& f) override {
    ++whole_sets;
    return inner_->SearchableChunks(c, f);
  }
  Error SetChunkEmbedding(const Context& c, const std::string& id, const std::vector<float>& v,
                          const std::string& m) override {
    return inner_->SetChunkEmbedding(c, id, v, m);
  }
  Error UpdateDocument(const Context& c, const kn::Document& d) override {
    return inner_->UpdateDocument(c, d);
  }

  int whole_sets = 0;

 protected:
  // Protected rather than private, so that the scanning subclass can cast the inner store to its
  // own scanner.
  std::shared_ptr<kn::Repository> inner_;
};

// The same, scanning through the store's own scan and counting the chunks each batch shows.
class countingScanner : public forwardingRepo, public kn::ChunkScanner {
 public:
  using forwardingRepo::forwardingRepo;
  // Passes the filter and batch size on unchanged and wraps the callback, so each batch is
  // measured before the caller sees it. The inner store must itself be a ChunkScanner, or the cast
  // throws.
  Error ScanChunks(const Context& c, const kn::ChunkFilter& f, std::size_t batch,
                   const Batch& fn) override {
    asked_batch = batch;
    return dynamic_cast<kn::ChunkScanner&>(*inner_).ScanChunks(
        c, f, batch, [&](std::span<const kn::ScannedChunk> shown) {
          most_at_once = std::max(most_at_once, shown.size());
          total += shown.size();
          fn(shown);
        });
  }
  // The last batch size asked for, the largest batch shown and the number of chunks shown. The
  // first is overwritten by each scan, while the other two build up until the test resets them.
  std::size_t asked_batch = 0, most_at_once = 0, total = 0;
};

// Gives the same vector for any text, so semantic scores depend only on the stored vectors, and
// two services given the same vector search for the same thing.
class fixedEmbedder : public llm::Embedder {
 public:
  explicit fixedEmbedder(std::vector<float> v) : v_(std::move(v)) {}
  Result<std::vector<float>> Embed(const Context&, std::string_view) override { return v_; }

 private:
  std::vector<float> v_;
};

// A search holds one batch of the user's chunks at a time, never the whole set, and finds what a
// search over the whole set finds. 100,000 chunks in memory; 5,000 on the test server, where
// inserting more would only slow the suite.
TEST_P(KnowledgeStoreContract, SearchHoldsOneBatchOfChunksAtATime) {
  // Both sizes are multiples of 1000 and of 100, so the inserts and the documents below come out
  // full.
  const std::size_t n = GetParam() == Backend::Memory ? 100000 : 5000;
  // A fixed seed keeps the drawn words and vectors the same from run to run, so a failure can be
  // repeated.
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0, 1);
  auto vec = [&] {
    std::vector<float> v(8);
    for (float& x : v) x = normal(rng);
    return v;
  };
  const char* words[] = {"kargo", "iade", "fatura", "teslimat", "müşteri", "ödeme", "sözleşme"};
  std::vector<kn::Chunk> batch;
  for (std::size_t i = 0; i < n; ++i) {
    // A hundred chunks go to each document: i = 250 becomes chunk c250 with index 50 in document
    // d2.
    kn::Chunk c = chunk("c" + std::to_string(i), "d" + std::to_string(i / 100),
                        static_cast<int>(i % 100));
    // Few words and many chunks give many near-equal matches, while the number at the end keeps
    // the texts distinct.
    c.Text = std::string(words[rng() % 7]) + " " + words[rng() % 7] + " " + std::to_string(i);
    if (i % 10 != 0) {  // every tenth chunk not embedded yet
      c.Embedding = vec();
      c.EmbedModel = "emb";
    }
    batch.push_back(std::move(c));
    // Inserted a thousand at a time, and once more on the last round, so that a total that is no
    // multiple of 1000 would not lose its tail.
    if (batch.size() == 1000 || i + 1 == n) {
      ASSERT_FALSE(repo_->AddChunks(ctx_, batch));
      batch.clear();
    }
  }
  // One chunk of another user. If a scan showed it, the total would be n + 1 and the check below
  // would fail.
  ASSERT_FALSE(repo_->AddChunks(ctx_, {chunk("başka", "d-u2", 0, "u2")}));

  // Two services over the same store: one is given a wrapper that can scan, the other a wrapper
  // that cannot and whose results serve as the reference.
  auto counted = std::make_shared<countingScanner>(repo_);
  auto whole = std::make_shared<forwardingRepo>(repo_);
  auto quiet = log::NewCaptureLogger().logger;
  auto scanning = kn::NewService(counted, nullptr, {.Logger = quiet});
  auto reference = kn::NewService(whole, nullptr, {.Logger = quiet});
  const std::vector<float> query = vec();
  // Both get the same query vector, under the model name that the embedded chunks carry.
  for (const auto& svc : {scanning, reference}) {
    svc->SetEmbedder(std::make_shared<fixedEmbedder>(query), "emb");
  }
  for (const kn::SearchMode& mode : {kn::ModeHybrid, kn::ModeKeyword, kn::ModeSemantic}) {
    SCOPED_TRACE(mode);
    const kn::SearchRequest req{
        .UserID = "u1", .Query = "kargo iadesi", .Mode = mode, .Limit = 20, .MaxPerDocument = -1};
    // The counters add up over scans, so they are cleared before each mode for the exact total
    // below to hold.
    counted->total = counted->most_at_once = 0;
    auto got = scanning->Search(ctx_, req);
    auto want = reference->Search(ctx_, req);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(want) << want.error().Message();
    EXPECT_EQ(counted->whole_sets, 0);
    // Exactly n means one pass over the user's chunks in every mode, those without an embedding
    // included.
    EXPECT_EQ(counted->total, n);
    EXPECT_GT(counted->asked_batch, 0u);
    // The batch must be well below the whole set: under 1250 of 5000 chunks on the server, under
    // 25000 of 100000 in memory. A batch size as large as the set would meet the other checks and
    // still hold everything at once.
    EXPECT_LT(counted->asked_batch, n / 4);
    EXPECT_LE(counted->most_at_once, counted->asked_batch);
    ASSERT_EQ(got->size(), want->size());
    // Compared position by position with exact scores, so a difference in rounding or in the order
    // of ties between the two ways of reading counts as a failure.
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].ChunkID, (*want)[i].ChunkID) << i;
      EXPECT_EQ((*got)[i].Score, (*want)[i].Score) << i;
      EXPECT_EQ((*got)[i].Text, (*want)[i].Text) << i;
    }
  }
  (void)scanning->Close(ctx_);
  (void)reference->Close(ctx_);
}

// The second vector has three numbers where the first had two, so neither an append nor a partial
// overwrite would pass, and the model name must change along with it.
TEST_P(KnowledgeStoreContract, EmbeddingIsReplacedWithItsModel) {
  ASSERT_FALSE(repo_->AddChunks(ctx_, {chunk("c0", "d1", 0)}));
  ASSERT_FALSE(repo_->SetChunkEmbedding(ctx_, "c0", {1, 2}, "eski"));
  ASSERT_FALSE(repo_->SetChunkEmbedding(ctx_, "c0", {0.25f, 4, 8}, "yeni"));
  auto got = repo_->ChunksOfDocument(ctx_, "d1", 0, 0);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Embedding, (std::vector<float>{0.25f, 4, 8}));
  EXPECT_EQ((*got)[0].EmbedModel, "yeni");
  EXPECT_TRUE(errors::Is(repo_->SetChunkEmbedding(ctx_, "yok", {1}, "m"), kn::ErrNotFound));
}

TEST_P(KnowledgeStoreContract, DeleteTakesTheDocumentWithItsChunksOnly) {
  ASSERT_FALSE(repo_->CreateDocument(ctx_, document("d1")));
  ASSERT_FALSE(repo_->CreateDocument(ctx_, document("d2")));
  ASSERT_FALSE(repo_->AddChunks(ctx_, {chunk("a0", "d1", 0), chunk("a1", "d1", 1),
                                       chunk("b0", "d2", 0)}));

  // A delete of an unknown id must fail without touching anything; the next check finds all three
  // chunks still there.
  EXPECT_TRUE(errors::Is(repo_->DeleteDocument(ctx_, "yok"), kn::ErrNotFound));
  EXPECT_EQ(SortedIDs(*repo_->SearchableChunks(ctx_, {.UserID = "u1"})),
            (std::vector<std::string>{"a0", "a1", "b0"}));

  ASSERT_FALSE(repo_->DeleteDocument(ctx_, "d1"));
  EXPECT_TRUE(errors::Is(repo_->GetDocument(ctx_, "d1").error(), kn::ErrNotFound));
  EXPECT_TRUE(repo_->ChunksOfDocument(ctx_, "d1", 0, 0)->empty());
  // The chunk went with its document, so writing an embedding to it reports not found instead of
  // bringing it back.
  EXPECT_TRUE(errors::Is(repo_->SetChunkEmbedding(ctx_, "a0", {1}, "m"), kn::ErrNotFound));
  // A second delete is an error, so a caller can tell a document it removed from one already gone.
  EXPECT_TRUE(errors::Is(repo_->DeleteDocument(ctx_, "d1"), kn::ErrNotFound));
  EXPECT_EQ(IDs(*repo_->ChunksOfDocument(ctx_, "d2", 0, 0)), std::vector<std::string>{"b0"});

  // DeleteChunks is the narrower call: the document itself stays, and an unknown document is no
  // error, unlike with DeleteDocument.
  ASSERT_FALSE(repo_->DeleteChunks(ctx_, "d2"));
  ASSERT_FALSE(repo_->DeleteChunks(ctx_, "yok"));
  EXPECT_TRUE(repo_->ChunksOfDocument(ctx_, "d2", 0, 0)->empty());
  EXPECT_TRUE(repo_->GetDocument(ctx_, "d2").has_value());
}

// What a delete cut between its writes can leave: a "ready" document whose chunks are gone, or
// (in the order an earlier version wrote) chunks of a document that is gone.
TEST_P(KnowledgeStoreContract, LeftoversOfACutDeleteAreFound) {
  // "whole" will have both of its chunks. "chunkless" and "older" claim two and get none, and
  // belong to different users, since the search for leftovers spans all of them.
  kn::Document whole = document("whole", "u1", "", 1600000000000);
  kn::Document chunkless = document("chunkless", "u2", "", 1600000001000);
  kn::Document older = document("older", "u1", "", 1500000000000);
  // An indexing document has no chunks stored here but is not ready yet, so it must not be taken
  // for a leftover.
  kn::Document indexing = document("indexing", "u1", "", 1600000002000);
  indexing.Status = kn::StatusIndexing;
  // It claims no chunks, so having none is its proper state.
  kn::Document empty = document("empty", "u1", "", 1600000003000);
  empty.ChunkCount = 0;
  for (const kn::Document& d : {whole, chunkless, older, indexing, empty}) {
    ASSERT_FALSE(repo_->CreateDocument(ctx_, d));
  }
  // Three chunks name documents that were never created: g0 and g1 of u1 and h0 of u2. Those are
  // the three the cleanup has to report.
  ASSERT_FALSE(repo_->AddChunks(ctx_, {chunk("w0", "whole", 0), chunk("w1", "whole", 1),
                                       chunk("g0", "gone", 0), chunk("g1", "gone", 1),
                                       chunk("h0", "gone too", 0, "u2")}));

  // Oldest first: "older" was created before "chunkless".
  EXPECT_EQ(IDs(repo_->ChunklessDocuments(ctx_)),
            (std::vector<std::string>{"older", "chunkless"}));
  auto removed = repo_->RemoveOrphanChunks(ctx_);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 3);
  EXPECT_EQ(SortedIDs(*repo_->SearchableChunks(ctx_, {.UserID = "u1"})),
            (std::vector<std::string>{"w0", "w1"}));
  EXPECT_TRUE(repo_->SearchableChunks(ctx_, {.UserID = "u2"})->empty());
  // A second pass finds nothing, so the cleanup can be repeated.
  EXPECT_EQ(*repo_->RemoveOrphanChunks(ctx_), 0);
  // Removing orphan chunks leaves the documents alone, even the one whose chunks are missing. The
  // list is newest first.
  EXPECT_EQ(IDs(*repo_->ListDocuments(ctx_, {.UserID = "u1"}, 0, 0)),
            (std::vector<std::string>{"empty", "indexing", "whole", "older"}));
}

// Runs each test of the contract once per store, with the store's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Stores, KnowledgeStoreContract,
                         ::testing::Values(Backend::Memory, Backend::Mongo), BackendName);

// The stored shape: JSON names, the id as _id, times as dates, empty optional fields absent.
TEST(KnowledgeRepo, StoresRecordsUnderTheirJsonNames) {
  auto db = FreshDB();
  auto repo = NewKnowledgeRepo(*db);
  const Context ctx = Context::Background();
  ASSERT_FALSE(repo->CreateDocument(ctx, document("d1")));
  kn::Chunk c = chunk("c0", "d1", 0);
  ASSERT_FALSE(repo->AddChunks(ctx, {c}));

  // Read through the storage layer and not the repository, which would turn the names back and
  // hide a wrong one.
  auto d = db->Coll("knowledge_documents").FindOne(ctx, storage::Doc().Str("_id", "d1"));
  // Two checks in one: the query worked, and it found a record.
  ASSERT_TRUE(d && *d);
  const storage::View dv = (*d)->Read();
  for (const char* key : {"userId", "title", "tags", "hash", "sizeBytes", "status", "chunkCount",
                          "embeddedCount", "createdAt", "updatedAt"}) {
    EXPECT_TRUE(dv.Has(key)) << key;
  }
  // "id" is missing because it is stored as _id; the others are missing because the builder left
  // them empty.
  for (const char* key : {"id", "projectId", "source", "filename", "contentType"}) {
    EXPECT_FALSE(dv.Has(key)) << key;
  }
  EXPECT_EQ(dv.Time("createdAt"), At(1600000000000));

  auto stored = db->Coll("knowledge_chunks").FindOne(ctx, storage::Doc().Str("_id", "c0"));
  ASSERT_TRUE(stored && *stored);
  const storage::View cv = (*stored)->Read();
  EXPECT_EQ(cv.Str("documentId"), "d1");
  for (const char* key : {"id", "projectId", "source", "embedding", "embedModel"}) {
    EXPECT_FALSE(cv.Has(key)) << key;
  }
  ASSERT_FALSE(repo->SetChunkEmbedding(ctx, "c0", {0.5f, 2}, "emb"));
  // Read again, since the record fetched earlier was taken before the embedding was written.
  stored = db->Coll("knowledge_chunks").FindOne(ctx, storage::Doc().Str("_id", "c0"));
  EXPECT_EQ((*stored)->Read().Json("embedding"), nlohmann::json::parse("[0.5, 2.0]"));
  EXPECT_EQ((*stored)->Read().Str("embedModel"), "emb");
}

// The chunks go in as one ordered insert: those before a duplicate stay, and the knowledge
// service removes them with their document.
TEST(KnowledgeRepo, AnOrderedInsertKeepsTheChunksBeforeADuplicate) {
  auto db = FreshDB();
  auto repo = NewKnowledgeRepo(*db);
  const Context ctx = Context::Background();
  ASSERT_FALSE(repo->AddChunks(ctx, {chunk("c1", "d", 1)}));
  // c0 goes in, c1 is a duplicate and stops the insert, and c2 is never tried although its id is
  // free. What remains is c0 and the c1 stored before.
  EXPECT_TRUE(errors::Is(
      repo->AddChunks(ctx, {chunk("c0", "d", 0), chunk("c1", "d", 5), chunk("c2", "d", 2)}),
      kn::ErrDuplicateDocument));
  EXPECT_EQ(IDs(*repo->ChunksOfDocument(ctx, "d", 0, 0)),
            (std::vector<std::string>{"c0", "c1"}));
}

TEST(KnowledgeRepo, UnembeddedChunksLackAVectorOfTheModel) {
  auto db = FreshDB();
  auto repo = NewKnowledgeRepo(*db);
  const Context ctx = Context::Background();
  // The chunks cover the cases: no vector, a vector of another model, and a vector of the model
  // asked for. Only the last counts as embedded, because vectors of different models cannot be
  // compared.
  kn::Chunk none = chunk("none", "d1", 0);
  kn::Chunk other = chunk("other", "d1", 1);
  other.Embedding = {1, 0};
  other.EmbedModel = "eski";
  kn::Chunk same = chunk("same", "d1", 2);
  same.Embedding = {0, 1};
  same.EmbedModel = "emb";
  kn::Chunk elsewhere = chunk("elsewhere", "d2", 0);
  elsewhere.Tags = {"fiyat"};
  ASSERT_FALSE(repo->AddChunks(ctx, {none, other, same, elsewhere, chunk("u2", "d9", 0, "u2")}));

  auto got = repo->UnembeddedChunks(ctx, {.UserID = "u1"}, "emb", 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(SortedIDs(*got), (std::vector<std::string>{"elsewhere", "none", "other"}));
  // Even "other", which has a stored vector, comes back without it.
  for (const auto& c : *got) EXPECT_TRUE(c.Embedding.empty()) << "vectors are not read back";

  auto ofDocument = repo->UnembeddedChunks(ctx, {.UserID = "u1", .DocumentIDs = {"d1"}}, "emb", 0);
  EXPECT_EQ(SortedIDs(*ofDocument), (std::vector<std::string>{"none", "other"}));
  auto tagged = repo->UnembeddedChunks(ctx, {.UserID = "u1", .Tags = {"fiyat"}}, "emb", 0);
  EXPECT_EQ(SortedIDs(*tagged), (std::vector<std::string>{"elsewhere"}));
  // Three chunks qualify, so the limit of 2 is what cuts the result; the limit of 0 used above
  // means all of them.
  EXPECT_EQ(repo->UnembeddedChunks(ctx, {.UserID = "u1"}, "emb", 2)->size(), 2u);
  EXPECT_TRUE(repo->UnembeddedChunks(ctx, {}, "emb", 0)->empty());
}

// A search reads every chunk of its account: one account's chunk reads beyond its share wait for
// a turn of their own and give up for it alone, while another account's search goes straight to
// the database.
TEST(KnowledgeRepo, ChunkSearchesBeyondTheAccountsShareGiveUpForItAlone) {
  SlowFinds slow("knowledge_chunks");
  auto repo = NewKnowledgeRepo(*slow.db);
  const Context ctx = Context::Background();
  ASSERT_FALSE(repo->AddChunks(ctx, {chunk("a0", "da", 0, "a"), chunk("a1", "da", 1, "a")}));
  ASSERT_FALSE(repo->AddChunks(ctx, {chunk("b0", "db", 0, "b")}));
  // Each way of reading chunks is wrapped as a function of the user that gives only its error, so
  // one check can run all of them.
  struct Case {
    std::string name;
    std::function<Error(const std::string& user)> search;
  };
  const Case cases[] = {
      {"scan",
       [&](const std::string& user) {
         return repo->ScanChunks(ctx, {.UserID = user}, 10, [](auto) {});
       }},
      {"all chunks",
       [&](const std::string& user) {
         auto r = repo->SearchableChunks(ctx, {.UserID = user});
         return r ? Error() : r.error();
       }},
      {"chunks without a vector",
       [&](const std::string& user) {
         auto r = repo->UnembeddedChunks(ctx, {.UserID = user}, "emb", 50);
         return r ? Error() : r.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slow.SearchBeyondTheShare(c.search);
  }
}

// A delete cut off between its two writes, as by a crash, and the next start: the document is
// whole or gone, and no chunk of a gone document is left to be found.
TEST(KnowledgeRepo, ADeleteCutBetweenItsWritesLeavesTheDocumentWholeOrGone) {
  const Context ctx = Context::Background();
  struct Case {
    std::string name;
    int pass;  // delete commands that reach the database before it goes away
  };
  // Deleting a document takes two delete commands. Letting none through cuts the first, letting
  // one through cuts the second.
  const Case cases[] = {{"cut at the first write", 0}, {"cut at the second write", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is kept because a second connection, made past the proxy, must open the same
    // database after the cut.
    const std::string name = testing::FreshDatabase();
    testing::MongoFaultProxy proxy;
    // The limits are short, two seconds against ten for the direct connection below, because the
    // delete has to fail against a proxy that stays down and the test waits for it.
    auto cut = storage::Connect(ctx, proxy.URI(), name, std::chrono::seconds(2),
                                std::chrono::seconds(2));
    ASSERT_TRUE(cut) << cut.error().Message();
    auto before = NewKnowledgeRepo(**cut);
    ASSERT_FALSE(before->CreateDocument(ctx, document("d1")));
    ASSERT_FALSE(before->CreateDocument(ctx, document("d2")));
    ASSERT_FALSE(before->AddChunks(ctx, {chunk("a0", "d1", 0), chunk("a1", "d1", 1),
                                         chunk("b0", "d2", 0), chunk("b1", "d2", 1)}));
    // Armed only after the records are in, so the first delete command counted belongs to the
    // delete under test.
    proxy.CutAt("delete", /*stay_down=*/true, c.pass);
    // True means an error here: the caller must be told that the delete did not finish.
    EXPECT_TRUE(before->DeleteDocument(ctx, "d1"));
    EXPECT_EQ(proxy.Cuts(), 1);

    // The next start, straight to the database.
    auto db = storage::Connect(ctx, testing::MongoURI(), name, std::chrono::seconds(10),
                               std::chrono::seconds(10));
    ASSERT_TRUE(db) << db.error().Message();
    auto repo = NewKnowledgeRepo(**db);
    auto svc = kn::NewService(repo, nullptr, kn::Options{});
    ASSERT_TRUE(svc->Resume(ctx).has_value());
    // A document the cut left without its chunks goes in the job that Resume queued.
    EXPECT_TRUE(testing::Eventually([&] {
      // Both ends are accepted: the document is gone, or it still has its two chunks. Any other
      // error counts as not yet, so the check is tried again.
      auto d1 = repo->GetDocument(ctx, "d1");
      if (!d1) return errors::Is(d1.error(), kn::ErrNotFound);
      return repo->ChunksOfDocument(ctx, "d1", 0, 0)->size() == 2u;
    }));
    // The service is closed before the database is inspected, so that its queued work cannot
    // change the records between the reads below. The timeout keeps a stuck job from hanging the
    // test.
    auto [cc, cancel] = WithTimeout(ctx, std::chrono::seconds(20));
    EXPECT_FALSE(svc->Close(cc));
    cancel();

    // Gathers the chunks that can be reached through a listed document. A search reads chunks
    // directly, so a chunk left by a deleted document would show up in its result and not in this
    // list.
    std::vector<std::string> chunk_ids;
    auto listed = repo->ListDocuments(ctx, {.UserID = "u1"}, 0, 0);
    ASSERT_TRUE(listed) << listed.error().Message();
    for (const kn::Document& d : *listed) {
      auto chunks = repo->ChunksOfDocument(ctx, d.ID, 0, 0);
      EXPECT_EQ(static_cast<int>(chunks->size()), d.ChunkCount) << d.ID;
      for (const kn::Chunk& ch : *chunks) chunk_ids.push_back(ch.ID);
    }
    std::sort(chunk_ids.begin(), chunk_ids.end());
    EXPECT_EQ(SortedIDs(*repo->SearchableChunks(ctx, {.UserID = "u1"})), chunk_ids);
    // The other document must keep both of its chunks through the cut and the restart.
    EXPECT_EQ(IDs(*repo->ChunksOfDocument(ctx, "d2", 0, 0)),
              (std::vector<std::string>{"b0", "b1"}));
  }
}

// The knowledge service on a database reached through the fault proxy, with a fresh database.
struct proxiedKnowledge {
  proxiedKnowledge() {
    auto db = storage::Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(),
                               std::chrono::seconds(5), std::chrono::seconds(5));
    // A constructor cannot use ASSERT, which returns from the function, so it throws; the test
    // framework reports the exception as a failure of the test.
    if (!db) throw std::runtime_error(db.error().Message());
    repo = NewKnowledgeRepo(**db);
    svc = kn::NewService(repo, nullptr, kn::Options{.Logger = log::NewCaptureLogger().logger});
  }
  // The body of the destructor runs before any member is destroyed, so the service closes while
  // the repository and the proxy still exist.
  ~proxiedKnowledge() { (void)svc->Close(Context::Background()); }

  // The ids of the documents whose chunks a keyword search for the query finds.
  std::set<std::string> FoundDocuments(const std::string& query) {
    auto hits = svc->Search(Context::Background(),
                            {.UserID = "u1", .Query = query, .Mode = kn::ModeKeyword});
    // Not an ASSERT, because the function returns a value: a failed search is recorded and gives
    // an empty set. Several hits in one document collapse into one id.
    EXPECT_TRUE(hits) << hits.error().Message();
    std::set<std::string> out;
    if (hits) {
      for (const kn::Hit& h : *hits) out.insert(h.DocumentID);
    }
    return out;
  }

  // Declared first and so destroyed last, as the repository and the service reach the database
  // through it.
  testing::MongoFaultProxy proxy;
  std::shared_ptr<KnowledgeRepo> repo;
  std::shared_ptr<kn::Service> svc;
};

// The database fails in the middle of a delete while the server runs on: no search serves the
// document's chunks, and the delete, retried where it failed, leaves nothing of it.
TEST(KnowledgeService, ADeleteCutWhileRunningServesNothingOfTheDocumentAndItsRetryEndsIt) {
  const Context ctx = Context::Background();
  struct Case {
    std::string name;
    std::function<void(testing::MongoFaultProxy&)> fault;
    bool settled;  // the first delete learns that it landed
  };
  const Case cases[] = {
      {"cut at the second write",
       [](testing::MongoFaultProxy& p) { p.CutAt("delete", /*stay_down=*/false, /*pass=*/1); },
       false},
      {"reply of the documents' delete lost",
       [](testing::MongoFaultProxy& p) { p.LoseReplies("delete", 1, "knowledge_documents"); },
       true},
      // Read back, the chunks are gone, and the delete goes on.
      {"reply of the chunks' delete lost",
       [](testing::MongoFaultProxy& p) { p.LoseReplies("delete", 1, "knowledge_chunks"); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxiedKnowledge k;
    // Both texts contain "Kargo", so the search finds two documents before the delete, and the one
    // that stays shows that the delete took no more than it should.
    auto gone = k.svc->Ingest(ctx, {.UserID = "u1", .Text = "Kargo iade süresi otuz gündür."});
    auto kept = k.svc->Ingest(ctx, {.UserID = "u1", .Text = "Kargo ücreti alıcıya aittir."});
    ASSERT_TRUE(gone && kept);
    ASSERT_EQ(k.FoundDocuments("kargo"), (std::set<std::string>{gone->ID, kept->ID}));

    // Set only now, so the inserts of the two uploads pass undisturbed.
    c.fault(k.proxy);
    Error first = k.svc->Delete(ctx, "u1", gone->ID);
    // An empty Error means success. A cut write must be reported, while a lost reply must not, as
    // the write itself landed.
    EXPECT_EQ(!first, c.settled) << first.Message();
    // Each case causes a single fault, a cut or a lost reply, so the sum proves that the fault
    // really happened.
    EXPECT_EQ(k.proxy.Cuts() + k.proxy.Lost(), 1);
    // Checked before any retry: even when the delete has just failed, a search no longer shows the
    // document's text.
    EXPECT_EQ(k.FoundDocuments("kargo"), std::set<std::string>{kept->ID});

    // Only the cut case gets here. The proxy did not stay down, so the same call can now reach the
    // database.
    if (first) {
      EXPECT_FALSE(k.svc->Delete(ctx, "u1", gone->ID)) << "the retry ends the delete";
    }
    EXPECT_TRUE(errors::Is(k.svc->Get(ctx, "u1", gone->ID).error(), kn::ErrNotFound));
    EXPECT_TRUE(k.repo->ChunksOfDocument(ctx, gone->ID, 0, 0)->empty());
    // The short text of the kept document makes a single chunk, and it is still there.
    EXPECT_EQ(k.repo->ChunksOfDocument(ctx, kept->ID, 0, 0)->size(), 1u);
    EXPECT_EQ(k.FoundDocuments("kargo"), std::set<std::string>{kept->ID});
  }
}

// An upload whose insert reached the database but whose reply was lost is read back and
// finished: the client is told it was saved, and it was, whole.
TEST(KnowledgeService, AnUploadWhoseReplyWasLostIsReadBackAndFinished) {
  const Context ctx = Context::Background();
  std::string text;
  for (int i = 0; i < 3; ++i) {
    // Each paragraph is filled up to at least 600 bytes: "Paragraf 0." has 11, and 85 times the 7
    // bytes of " kelime" make 606. The three paragraphs are expected to become three chunks.
    std::string p = "Paragraf " + std::to_string(i) + ".";
    while (p.size() < 600) p += " kelime";
    text += (i ? "\n\n" : "") + p;
  }
  // An upload inserts into both collections, so the reply is lost once for the document and once
  // for its chunks.
  for (const std::string collection : {"knowledge_documents", "knowledge_chunks"}) {
    SCOPED_TRACE(collection);
    proxiedKnowledge k;
    k.proxy.LoseReplies("insert", 1, collection);
    auto doc = k.svc->Ingest(ctx, {.UserID = "u1", .Text = text});
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(k.proxy.Lost(), 1);
    EXPECT_EQ(doc->ChunkCount, 3);

    auto stored = k.svc->Get(ctx, "u1", doc->ID);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->Status, kn::StatusReady);
    EXPECT_EQ(k.repo->ChunksOfDocument(ctx, doc->ID, 0, 0)->size(), 3u);
    // Exactly one document: the lost reply did not lead to a second copy under another id.
    EXPECT_EQ(IDs(k.repo->ListDocuments(ctx, {.UserID = "u1"}, 0, 0)),
              std::vector<std::string>{doc->ID});
    // The same text again is a duplicate, and the error names the stored document, so the client
    // can be led to it.
    auto again = k.svc->Ingest(ctx, {.UserID = "u1", .Text = text});
    ASSERT_FALSE(again);
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(errors::As<kn::DuplicateError>(again.error()), nullptr);
    EXPECT_EQ(errors::As<kn::DuplicateError>(again.error())->DocumentID, doc->ID);
  }
}

TEST(KnowledgeRepo, RefusalsThatNeedNoDatabase) {
  auto db = FreshDB();
  auto repo = NewKnowledgeRepo(*db);
  (void)db->Close(Context::Background());
  const Context ctx = Context::Background();
  // Answered without a query, so a closed connection does not matter.
  EXPECT_TRUE(repo->ListDocuments(ctx, {}, 0, 0)->empty());
  EXPECT_EQ(*repo->CountDocuments(ctx, {}), 0);
  EXPECT_TRUE(repo->SearchableChunks(ctx, {})->empty());
  // A scan without a user succeeds and must not call the callback at all, not even with an empty
  // batch.
  EXPECT_FALSE(repo->ScanChunks(ctx, {}, 10, [](auto) { ADD_FAILURE() << "nothing to show"; }));
  EXPECT_TRUE(repo->UnembeddedChunks(ctx, {}, "emb", 0)->empty());
  EXPECT_FALSE(repo->AddChunks(ctx, {}));
  // A default document has no id and is refused with this message. A failure from the closed
  // connection would read differently, so the exact text shows that the check comes first.
  EXPECT_EQ(repo->CreateDocument(ctx, {}).Message(), "mongostore: belge kimliği gerekli");
  EXPECT_EQ(repo->UpdateDocument(ctx, {}).Message(), "mongostore: belge kimliği gerekli");
}

TEST(KnowledgeRepo, DatabaseFailuresAreWrappedWithTheCauseKept) {
  auto db = FreshDB();
  auto repo = NewKnowledgeRepo(*db);
  (void)db->Close(Context::Background());
  const Context ctx = Context::Background();
  struct Case {
    Error err;
    std::string prefix;
  };
  // Every filter names a user, since one without a user would be answered without a query and give
  // no error. DeleteDocument fails with the text for reading a document and RemoveOrphanChunks
  // with the text for reading chunks, because each reads before it deletes.
  const Case cases[] = {
      {repo->AddChunks(ctx, {chunk("c", "d", 0)}), "mongostore: parçalar eklenemedi: "},
      {repo->ChunksOfDocument(ctx, "d", 0, 0).error(), "mongostore: parçalar okunamadı: "},
      {repo->CountDocuments(ctx, {.UserID = "u"}).error(), "mongostore: belgeler sayılamadı: "},
      {repo->CreateDocument(ctx, document("d")), "mongostore: belge eklenemedi: "},
      {repo->DeleteChunks(ctx, "d"), "mongostore: parçalar silinemedi: "},
      {repo->DeleteDocument(ctx, "d"), "mongostore: belge okunamadı: "},
      {repo->GetDocument(ctx, "d").error(), "mongostore: belge okunamadı: "},
      {repo->GetDocumentByHash(ctx, "u", "h").error(), "mongostore: belge okunamadı: "},
      {repo->ListDocuments(ctx, {.UserID = "u"}, 0, 0).error(),
       "mongostore: belgeler listelenemedi: "},
      {repo->PendingDocuments(ctx).error(), "mongostore: belgeler listelenemedi: "},
      {repo->PartialDocuments(ctx).error(), "mongostore: belgeler listelenemedi: "},
      {repo->ChunklessDocuments(ctx).error(), "mongostore: parçalar okunamadı: "},
      {repo->RemoveOrphanChunks(ctx).error(), "mongostore: parçalar okunamadı: "},
      {repo->SearchableChunks(ctx, {.UserID = "u"}).error(), "mongostore: parçalar okunamadı: "},
      {repo->ScanChunks(ctx, {.UserID = "u"}, 10, [](auto) {}), "mongostore: parçalar okunamadı: "},
      {repo->SetChunkEmbedding(ctx, "c", {1}, "m"), "mongostore: embedding yazılamadı: "},
      {repo->UpdateDocument(ctx, document("d")), "mongostore: belge güncellenemedi: "},
      {repo->UnembeddedChunks(ctx, {.UserID = "u"}, "m", 0).error(),
       "mongostore: parçalar okunamadı: "},
  };
  for (const auto& c : cases) {
    // The text is compared only up to the colon, as the rest comes from the cause. The next check
    // finds that cause through the wrapping, which callers need to tell a closed store from other
    // failures.
    EXPECT_TRUE(c.err.Message().starts_with(c.prefix)) << c.err.Message();
    EXPECT_TRUE(errors::Is(c.err, storage::ErrClosed)) << c.err.Message();
  }
}

}  // namespace
}  // namespace kuvo::mongostore
