/*
 * Checks the vector search of KnowledgeRepo without a search process, by replacing its search
 * commands with a recorder that stores each request as JSON and plays back scripted answers. Most
 * tests call prepare() first, which marks the index ready and clears the recorded aggregations,
 * then script the next answers and compare requests, results and errors. Time comes from a fake
 * clock, so the pause after a failure is tested without waiting. The last test uses a real
 * database instead and expects preparation to be refused.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/knowledge_repo.hpp"

namespace kuvo::mongostore {
namespace {

namespace kn = knowledge;
using namespace std::chrono_literals;
using storage::Doc;

// Sees every search command the store sends and answers with what the test scripted, the way a
// database with a search process would.
class recorder : public SearchCommands {
 public:
  // The request is recorded even when the scripted answer is an error. With nothing scripted the
  // answer is an empty list, which an index lookup reads as "no such index".
  Result<std::vector<Doc>> Aggregate(const Context&, const Doc& pipeline) override {
    std::lock_guard lock(mu_);
    aggregates.push_back(pipeline.DebugJSON());
    if (answers_.empty()) return std::vector<Doc>{};
    auto next = answers_.front();
    // The last answer is never removed, so a polling loop can ask any number of times and keep
    // seeing the final state.
    if (answers_.size() > 1) answers_.pop_front();
    return next;
  }
  Error Command(const Context&, const Doc& cmd) override {
    std::lock_guard lock(mu_);
    commands.push_back(cmd.DebugJSON());
    // The same result is given to each command until a test changes it; the default is success.
    return command_err;
  }

  // The answers of the next aggregations in turn; the last one repeats.
  void Answer(std::vector<Result<std::vector<Doc>>> answers) {
    std::lock_guard lock(mu_);
    // Replaces what is left of an earlier script, so a repeating last answer does not leak into
    // the next step.
    answers_.assign(answers.begin(), answers.end());
  }

  std::vector<std::string> aggregates;
  std::vector<std::string> commands;
  Error command_err;

 private:
  std::mutex mu_;
  std::deque<Result<std::vector<Doc>>> answers_;
};

// The search index as the database lists it.
Doc listed(int dimensions, bool queryable) {
  Doc fields = Doc::Array();
  // The filter field comes first on purpose: reading the size has to skip it and find the vector
  // field behind it.
  fields.Push(Doc().Str("type", "filter").Str("path", "userId"));
  fields.Push(
      Doc().Str("type", "vector").Str("path", "embedding").Int32("numDimensions", dimensions));
  Doc d;
  d.Str("id", "idx1").Str("name", "kb_chunk_vector").Str("status", queryable ? "READY" : "PENDING");
  d.Bool("queryable", queryable).Sub("latestDefinition", Doc().Arr("fields", fields));
  return d;
}

Doc result(std::string id, double score) {
  Doc d;
  d.Str("_id", id).Str("documentId", "d1").Str("userId", "u1").Int("index", 0);
  d.Str("text", "metin " + id).Str("title", "Belge").Strs("tags", {}).Str("embedModel", "emb");
  // Stands for the field that the pipeline's $addFields stage adds; the other fields are those of
  // a stored chunk.
  d.Double("score", score);
  return d;
}

Error serverError(std::uint32_t code, std::string code_name, std::string text) {
  // The typed DBError lets alreadyExists look at the code and the name, while the text is what
  // shows up in messages.
  return errors::Typed(storage::DBError{MONGOC_ERROR_SERVER, code, std::move(code_name)},
                       std::move(text));
}

// Compared as exact text, so the order of keys matters. The "0" is the position of the stage, as
// the pipeline is an array printed like a document.
const std::string kLookup = R"({ "0" : { "$listSearchIndexes" : { "name" : "kb_chunk_vector" } } })";

// The filter paths stand in the order in which definition() adds them; a path added or moved there
// has to change here too.
std::string definitionJSON(int dims) {
  return R"({ "fields" : [ { "type" : "vector", "path" : "embedding", "numDimensions" : )" +
         std::to_string(dims) +
         R"(, "similarity" : "cosine" }, { "type" : "filter", "path" : "userId" }, )"
         R"({ "type" : "filter", "path" : "projectId" }, { "type" : "filter", "path" : "documentId" }, )"
         R"({ "type" : "filter", "path" : "tags" }, { "type" : "filter", "path" : "embedModel" } ] })";
}

// The two collections are default-constructed, so tests here must stay on calls that go through
// the recorder. The short poll interval keeps the waiting loops fast.
class KnowledgeVectorSearch : public ::testing::Test {
 protected:
  KnowledgeVectorSearch()
      : rec_(std::make_shared<recorder>()),
        repo_(storage::Collection(), storage::Collection(),
              VectorOptions{.Commands = rec_, .Clock = &clock_, .PollEvery = 1ms}) {}

  // Prepares the index as a database with a search process would see it done.
  void prepare() {
    // One answer serves both lookups, the check for an existing index and the first poll, because
    // it repeats. The size already matches, so no command is sent.
    rec_->Answer({std::vector<Doc>{listed(3, true)}});
    ASSERT_FALSE(repo_.PrepareVectorIndex(ctx_, 3));
    // Cleared so that later counts and positions start with the test's own requests.
    rec_->aggregates.clear();
  }

  kn::VectorQuery query(int limit = 3) {
    // The vector has three components to match the prepared size, and its values are exact in
    // binary, so they print without rounding.
    return {.Filter = {.UserID = "u1"}, .Vector = {0.5f, -1, 2}, .Model = "emb", .Limit = limit};
  }

  Context ctx_ = Context::Background();
  // Declared before repo_, as rec_ is: members are built in this order, and the repository
  // receives both when it is constructed.
  timefmt::FakeClock clock_;
  std::shared_ptr<recorder> rec_;
  KnowledgeRepo repo_;
};

TEST_F(KnowledgeVectorSearch, SendsTheExactPipeline) {
  prepare();
  // The tags asked for are first looked up as the user's chunks store them: a vector search
  // filters on plain values only.
  rec_->Answer({std::vector<Doc>{Doc().Str("_id", "iğdir"), Doc().Str("_id", "kargo")},
                std::vector<Doc>{}});
  kn::VectorQuery q = query(5);
  // The second tag looks like a query operator. It has to arrive as escaped literal text inside a
  // pattern, never as a condition of its own.
  q.Filter = {.UserID = "u1", .ProjectID = "p1", .DocumentIDs = {"d1", "d2"},
              .Tags = {"Iğdır", R"({"$ne": ""})"}};
  ASSERT_TRUE(repo_.VectorSearch(ctx_, q));
  ASSERT_EQ(rec_->aggregates.size(), 2u);
  // Both $match stages carry the same patterns. Each form of the Turkish i stands for all of them,
  // which is how "Iğdır" can find the stored "iğdir".
  EXPECT_EQ(rec_->aggregates[0],
            R"({ "0" : { "$match" : { "userId" : "u1", "tags" : { "$in" : [ )"
            R"({ "$regularExpression" : { "pattern" : "^[iIÎîİı][gGĞğ][dD][iIÎîİı][rR]\\z", "options" : "" } }, )"
            R"({ "$regularExpression" : { "pattern" : "^\\{\\\"\\$[nN][eE]\\\"\\:\\ \\\"\\\"\\}\\z", "options" : "" } } ] } } }, )"
            R"("1" : { "$project" : { "_id" : 0, "tags" : 1 } }, "2" : { "$unwind" : "$tags" }, )"
            R"("3" : { "$match" : { "tags" : { "$in" : [ )"
            R"({ "$regularExpression" : { "pattern" : "^[iIÎîİı][gGĞğ][dD][iIÎîİı][rR]\\z", "options" : "" } }, )"
            R"({ "$regularExpression" : { "pattern" : "^\\{\\\"\\$[nN][eE]\\\"\\:\\ \\\"\\\"\\}\\z", "options" : "" } } ] } } }, )"
            R"("4" : { "$group" : { "_id" : "$tags" } } })");
  // The tags are now the plain values from the first answer, not the patterns. Five results would
  // ask for 50 candidates, so the floor of 100 applies.
  EXPECT_EQ(rec_->aggregates[1],
            R"({ "0" : { "$vectorSearch" : { "index" : "kb_chunk_vector", "path" : "embedding", )"
            R"("queryVector" : [ 0.5, -1.0, 2.0 ], "numCandidates" : 100, "limit" : 5, )"
            R"("filter" : { "userId" : "u1", "embedModel" : "emb", "projectId" : "p1", )"
            R"("documentId" : { "$in" : [ "d1", "d2" ] }, )"
            R"("tags" : { "$in" : [ "iğdir", "kargo" ] } } } }, )"
            R"("1" : { "$addFields" : { "score" : { "$meta" : "vectorSearchScore" } } }, )"
            R"("2" : { "$project" : { "embedding" : 0 } } })");

  // Without project, documents or tags only the owner and the model filter.
  ASSERT_TRUE(repo_.VectorSearch(ctx_, query(3)));
  // One more request, not two: without tags there is no lookup before the search.
  ASSERT_EQ(rec_->aggregates.size(), 3u);
  EXPECT_NE(rec_->aggregates[2].find(R"("filter" : { "userId" : "u1", "embedModel" : "emb" } })"),
            std::string::npos)
      << rec_->aggregates[2];

  // Tags the user's chunks do not hold find nothing, without a vector search.
  rec_->Answer({std::vector<Doc>{}});
  q.Filter = {.UserID = "u1", .Tags = {"yok"}};
  auto none = repo_.VectorSearch(ctx_, q);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The fourth request is the tag lookup alone; its empty answer ends the search.
  ASSERT_EQ(rec_->aggregates.size(), 4u);
  EXPECT_EQ(rec_->aggregates[3].find("$vectorSearch"), std::string::npos);
}

TEST_F(KnowledgeVectorSearch, CandidatesAreTenPerResultWithinBounds) {
  struct Case {
    int limit, want;
  };
  // 10 is the last limit on the floor of 100 and 11 the first above it; 1000 reaches the ceiling
  // of 10000 and larger limits stay there.
  for (const Case& c : {Case{1, 100}, Case{3, 100}, Case{10, 100}, Case{11, 110}, Case{50, 500},
                        Case{1000, 10000}, Case{1500, 10000}, Case{2000, 10000}}) {
    EXPECT_EQ(NumCandidates(c.limit), c.want) << c.limit;
  }
  prepare();
  ASSERT_TRUE(repo_.VectorSearch(ctx_, query(1500)));
  EXPECT_NE(rec_->aggregates.back().find(R"("numCandidates" : 10000, "limit" : 1500)"),
            std::string::npos);
}

TEST_F(KnowledgeVectorSearch, ScoresBecomeCosinesInTheirOrder) {
  prepare();
  // 0.5 is a cosine of exactly 0, and 0.2 would be -0.6 and is cut to 0. Four rows come back
  // although the query asks for three: the store passes on what the database returns.
  rec_->Answer({std::vector<Doc>{result("c1", 1.0), result("c2", 0.9), result("c3", 0.5),
                                 result("c4", 0.2)}});
  auto hits = repo_.VectorSearch(ctx_, query());
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 4u);
  const std::vector<std::pair<std::string, double>> want = {
      {"c1", 1.0}, {"c2", 0.8}, {"c3", 0.0}, {"c4", 0.0}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*hits)[i].Chunk.ID, want[i].first);
    // 2 * 0.9 - 1 is not exactly 0.8 in floating point, hence the tolerance.
    EXPECT_NEAR((*hits)[i].Similarity, want[i].second, 1e-12) << want[i].first;
  }
  EXPECT_EQ((*hits)[0].Chunk.Text, "metin c1");
  EXPECT_EQ((*hits)[0].Chunk.DocumentID, "d1");
  // A score above 1 would give 1.4 and is cut to 1.
  EXPECT_DOUBLE_EQ(SimilarityFromScore(1.2), 1.0);
}

TEST_F(KnowledgeVectorSearch, UnavailableUntilPreparedAndEmptyQueriesAskNothing) {
  auto before = repo_.VectorSearch(ctx_, query());
  ASSERT_FALSE(before);
  // SameAs asks for the bare sentinel, not an error that wraps it.
  EXPECT_TRUE(before.error().SameAs(kn::ErrVectorSearchUnavailable)) << "the sentinel itself";

  prepare();
  // Each query lacks one thing: the user, the vector or a positive limit. All three succeed with
  // no hits and send nothing.
  for (const kn::VectorQuery& q :
       {kn::VectorQuery{.Filter = {}, .Vector = {1}, .Model = "emb", .Limit = 3},
        kn::VectorQuery{.Filter = {.UserID = "u1"}, .Vector = {}, .Model = "emb", .Limit = 3},
        kn::VectorQuery{.Filter = {.UserID = "u1"}, .Vector = {1}, .Model = "emb", .Limit = 0}}) {
    auto got = repo_.VectorSearch(ctx_, q);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  EXPECT_TRUE(rec_->aggregates.empty());
}

TEST_F(KnowledgeVectorSearch, AFailedQueryPausesVectorSearchForThirtySeconds) {
  prepare();
  const Error refused = serverError(40324, "", "Unrecognized pipeline stage name: '$vectorSearch'");
  rec_->Answer({Fail(refused)});
  auto failed = repo_.VectorSearch(ctx_, query());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "mongostore: vektör arama başarısız: Unrecognized pipeline stage name: '$vectorSearch'");
  EXPECT_TRUE(errors::Is(failed.error(), refused));
  // The query that fails reports its own cause; the sentinel is returned only by the searches
  // refused during the pause.
  EXPECT_FALSE(errors::Is(failed.error(), kn::ErrVectorSearchUnavailable));

  rec_->Answer({std::vector<Doc>{result("c1", 0.9)}});
  // One second short of the end. The answer scripted above would succeed, so the error can come
  // only from the pause.
  clock_.Advance(29s);
  auto paused = repo_.VectorSearch(ctx_, query());
  ASSERT_FALSE(paused);
  EXPECT_TRUE(paused.error().SameAs(kn::ErrVectorSearchUnavailable));
  // The one request is the query that failed.
  EXPECT_EQ(rec_->aggregates.size(), 1u) << "no query while paused";

  // Exactly thirty seconds after the failure, the first moment at which a search is allowed again.
  clock_.Advance(1s);
  auto again = repo_.VectorSearch(ctx_, query());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
}

TEST_F(KnowledgeVectorSearch, ACallerThatGaveUpDoesNotPauseOthers) {
  prepare();
  // The context is cancelled before the search, so ctx.Done() holds when the error comes back and
  // no pause is set.
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  rec_->Answer({Fail(ErrCanceled)});
  auto failed = repo_.VectorSearch(ended, query());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("mongostore: vektör arama başarısız: "));

  rec_->Answer({std::vector<Doc>{result("c1", 0.9)}});
  // The clock has not moved since the failure, so success here proves that no pause was started.
  EXPECT_TRUE(repo_.VectorSearch(ctx_, query()));
}

TEST_F(KnowledgeVectorSearch, PreparingCreatesTheIndexAndWaitsUntilItAnswers) {
  // The first answer reports no index and triggers the creation; the next two are polls, and the
  // unqueryable one must not end the wait.
  rec_->Answer({std::vector<Doc>{}, std::vector<Doc>{listed(3, false)},
                std::vector<Doc>{listed(3, true)}});
  ASSERT_FALSE(repo_.PrepareVectorIndex(ctx_, 3));
  EXPECT_EQ(rec_->aggregates, (std::vector<std::string>{kLookup, kLookup, kLookup}));
  ASSERT_EQ(rec_->commands.size(), 1u);
  EXPECT_EQ(rec_->commands[0],
            R"({ "createSearchIndexes" : "knowledge_chunks", "indexes" : [ { "name" : "kb_chunk_vector", )"
            R"("type" : "vectorSearch", "definition" : )" + definitionJSON(3) + " } ] }");
  EXPECT_TRUE(repo_.VectorSearch(ctx_, query()));
}

TEST_F(KnowledgeVectorSearch, AnIndexOfAnotherSizeIsUpdatedAndPolledUntilItHasTheNewOne) {
  // The second answer is the first poll after the update: still queryable, but with the old size.
  // Accepting it would end the wait after two lookups instead of four.
  rec_->Answer({std::vector<Doc>{listed(768, true)}, std::vector<Doc>{listed(768, true)},
                std::vector<Doc>{listed(1024, false)}, std::vector<Doc>{listed(1024, true)}});
  ASSERT_FALSE(repo_.PrepareVectorIndex(ctx_, 1024));
  EXPECT_EQ(rec_->aggregates.size(), 4u);
  ASSERT_EQ(rec_->commands.size(), 1u);
  EXPECT_EQ(rec_->commands[0],
            R"({ "updateSearchIndex" : "knowledge_chunks", "name" : "kb_chunk_vector", )"
            R"("definition" : )" + definitionJSON(1024) + " }");

  // The same size again is left alone.
  rec_->commands.clear();
  // The last answer, a queryable index of size 1024, still repeats, so there is nothing to update.
  ASSERT_FALSE(repo_.PrepareVectorIndex(ctx_, 1024));
  EXPECT_TRUE(rec_->commands.empty());
}

TEST_F(KnowledgeVectorSearch, AnIndexCreatedMeanwhileCountsAsCreated) {
  for (const Error& exists :
       {serverError(68, "IndexAlreadyExists", "exists"), serverError(48, "", "exists"),
        serverError(0, "NamespaceExists", "exists")}) {
    rec_->command_err = exists;
    rec_->Answer({std::vector<Doc>{}, std::vector<Doc>{listed(3, true)}});
    EXPECT_FALSE(repo_.PrepareVectorIndex(ctx_, 3)) << exists.Message();
  }
}

TEST_F(KnowledgeVectorSearch, PreparationFailuresCarryTheUnavailableSentinel) {
  const Error db = serverError(40324, "", "Unrecognized pipeline stage name: '$listSearchIndexes'");
  struct Case {
    std::string name;
    std::vector<Result<std::vector<Doc>>> answers;
    Error command_err;
    std::string want;
  };
  // One case for each step that can fail. In "poll" the lookup finds nothing, the creation
  // succeeds and the next listing fails. The whole message is compared because it names the step
  // and keeps the cause as text.
  const std::vector<Case> cases = {
      {"lookup", {Fail(db)}, {},
       "knowledge: vektör arama kullanılamıyor: arama index komutları çalışmıyor (mongot bağlı "
       "mı?): Unrecognized pipeline stage name: '$listSearchIndexes'"},
      {"create", {std::vector<Doc>{}}, serverError(8, "", "no search node"),
       "knowledge: vektör arama kullanılamıyor: vektör index'i oluşturulamadı: no search node"},
      {"update", {std::vector<Doc>{listed(768, true)}}, serverError(8, "", "no search node"),
       "knowledge: vektör arama kullanılamıyor: vektör index'i güncellenemedi: no search node"},
      {"poll", {std::vector<Doc>{}, Fail(db)}, {},
       "knowledge: vektör arama kullanılamıyor: index durumu okunamadı: Unrecognized pipeline "
       "stage name: '$listSearchIndexes'"},
  };
  for (const Case& c : cases) {
    rec_->Answer(c.answers);
    rec_->command_err = c.command_err;
    Error err = repo_.PrepareVectorIndex(ctx_, 3);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_TRUE(errors::Is(err, kn::ErrVectorSearchUnavailable)) << c.name;
    // Whatever step failed, the repository is left not ready, so a search gets the bare sentinel.
    EXPECT_TRUE(repo_.VectorSearch(ctx_, query()).error().SameAs(kn::ErrVectorSearchUnavailable));
  }
}

TEST_F(KnowledgeVectorSearch, ADeadlineWhileTheIndexIsBuiltLeavesItUnready) {
  // The index has the right size but never becomes queryable, so no command is sent and only the
  // deadline can end the loop.
  rec_->Answer({std::vector<Doc>{listed(3, false)}});
  // This deadline runs on real time, not on the fake clock; at 1 ms between polls it leaves room
  // for several lookups.
  auto [ctx, cancel] = WithTimeout(ctx_, 50ms);
  Error err = repo_.PrepareVectorIndex(ctx, 3);
  cancel();
  EXPECT_EQ(err.Message(),
            "knowledge: vektör arama kullanılamıyor: index sorgulanabilir olmadı: context deadline "
            "exceeded");
  EXPECT_TRUE(errors::Is(err, kn::ErrVectorSearchUnavailable));
  EXPECT_GE(rec_->aggregates.size(), 2u) << "polled while waiting";
  EXPECT_TRUE(repo_.VectorSearch(ctx_, query()).error().SameAs(kn::ErrVectorSearchUnavailable));
}

TEST_F(KnowledgeVectorSearch, AnInvalidSizeChangesNothing) {
  prepare();
  for (int dims : {0, -3}) {
    Error err = repo_.PrepareVectorIndex(ctx_, dims);
    EXPECT_EQ(err.Message(), "mongostore: vektör boyutu geçersiz: " + std::to_string(dims));
    // A wrong argument is the caller's mistake and says nothing about the database, so it must not
    // look like unavailable search.
    EXPECT_FALSE(errors::Is(err, kn::ErrVectorSearchUnavailable));
  }
  // The size is refused before the first lookup and before readiness is cleared, which is why the
  // search below still works.
  EXPECT_TRUE(rec_->aggregates.empty());
  EXPECT_TRUE(repo_.VectorSearch(ctx_, query())) << "still ready";
}

// The test server has no search process: preparing fails as unavailable and search stays off.
TEST(KnowledgeRepo, ADatabaseWithoutSearchCannotPrepareTheIndex) {
  auto db = FreshDB();
  auto repo = NewKnowledgeRepo(*db);
  Error err = repo->PrepareVectorIndex(Context::Background(), 3);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, kn::ErrVectorSearchUnavailable)) << err.Message();
  // Only the start of the message is compared, as the rest is the server's own wording.
  EXPECT_TRUE(err.Message().starts_with(
      "knowledge: vektör arama kullanılamıyor: arama index komutları çalışmıyor"))
      << err.Message();
  auto search = repo->VectorSearch(
      Context::Background(), {.Filter = {.UserID = "u1"}, .Vector = {1}, .Model = "m", .Limit = 3});
  // The failed preparation never set the repository ready, so the search is refused without a
  // query.
  ASSERT_FALSE(search);
  EXPECT_TRUE(search.error().SameAs(kn::ErrVectorSearchUnavailable));
}

}  // namespace
}  // namespace kuvo::mongostore
