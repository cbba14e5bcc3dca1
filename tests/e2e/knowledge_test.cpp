// The knowledge base through the real binary: a file uploaded over REST is embedded in the
// background and, once ready, quoted in the next chat turn's prompt; on a database that fails in
// the middle of writes, what was deleted is never served and what was saved is kept.

#include <gtest/gtest.h>

#include <set>

#include "testing/mongo_fault_proxy.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using json = nlohmann::json;

class KnowledgeTest : public ServerTest {
 protected:
  // Uploads the text as a JSON document.
  HttpReply UploadText(const std::string& text) {
    return HttpDo("POST", URL("/api/knowledge/documents"), json{{"text", text}}.dump());
  }
  // The ids of the documents whose chunks a keyword search for the query finds.
  std::set<std::string> Found(const std::string& query) {
    HttpReply r = HttpDo("POST", URL("/api/knowledge/search"),
                         json{{"query", query}, {"mode", "keyword"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::string> docs;
    for (const json& hit : r.Json().value("items", json::array())) docs.insert(hit["documentId"]);
    return docs;
  }
};

const std::string kPolicy =
    "# İade politikası\n\nİade süresi teslimattan itibaren 30 gündür. Kargo ücreti müşteriye "
    "aittir.";

TEST_F(KnowledgeTest, UploadedFileReachesTheNextTurnsPrompt) {
  StartServer({{"OLLAMA_EMBED_MODEL", "nomic-embed-text"}});
  HttpReply up = HttpUpload(URL("/api/knowledge/documents"), "iade.md", "text/markdown", kPolicy,
                            {{"title", "İade politikası"}, {"tags", "politika, satış"}});
  ASSERT_EQ(up.status, 201) << up.body;
  json doc = up.Json()["document"];
  const std::string id = doc["id"];
  EXPECT_EQ(doc["filename"], "iade.md");
  EXPECT_EQ(doc["tags"], json::array({"politika", "satış"}));

  // The chunks are embedded in the background; the client reads the document until it is ready.
  json current = PollJSON("/api/knowledge/documents/" + id, [](const json& body) {
    return body.value("document", json::object()).value("status", "") == "ready";
  })["document"];
  EXPECT_EQ(current["embeddedCount"], current["chunkCount"]);

  // The same text again is refused, naming the first document.
  HttpReply again =
      HttpUpload(URL("/api/knowledge/documents"), "kopya.md", "text/markdown", kPolicy);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Json()["error"]["message"], "aynı içerik zaten yüklü (belge " + id + ")");

  std::string conv = CreateConversation();
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  std::string system = TurnSystemPrompt(*ws, conv, "r1", "İade süresi kaç gün?");
  EXPECT_NE(system.find("Bilgi tabanı:"), std::string::npos) << system;
  EXPECT_NE(system.find("İade süresi teslimattan itibaren 30 gündür."), std::string::npos)
      << system;

  // Another user's turn does not see it.
  auto other_conv = HttpDo("POST", URL("/api/conversations"), "{}", {"X-Kuvo-User: veli"});
  ASSERT_EQ(other_conv.status, 201) << other_conv.body;
  auto other = DialWS("veli");
  ASSERT_TRUE(other);
  std::string theirs = TurnSystemPrompt(
      *other, other_conv.Json()["conversation"]["id"], "r2", "İade süresi kaç gün?");
  EXPECT_FALSE(theirs.empty());
  EXPECT_EQ(theirs.find("30 gündür"), std::string::npos) << theirs;
}

// The database fails in the middle of deletes while the server runs: what the client deleted is
// found by no search and quoted in no chat turn, and a delete that failed ends with its retry.
TEST_F(KnowledgeTest, DeletesCutByTheDatabaseServeNothingOfTheirDocument) {
  kuvo::testing::MongoFaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(StartServerOnDatabase(proxy.URI(), {{"MONGO_CONNECT_TIMEOUT", "5s"}}));
  auto remove = [&](const std::string& id) {
    return HttpDo("DELETE", URL("/api/knowledge/documents/" + id)).status;
  };
  HttpReply policy = UploadText("İade süresi teslimattan itibaren 30 gündür.");
  HttpReply shipping = UploadText("İade kargosu on iş gününde depoya ulaşır.");
  HttpReply fee = UploadText("İade ücretini alıcı öder.");
  ASSERT_EQ(policy.status, 201) << policy.body;
  ASSERT_EQ(shipping.status, 201) << shipping.body;
  ASSERT_EQ(fee.status, 201) << fee.body;
  const std::string a = policy.Json()["document"]["id"];
  const std::string b = shipping.Json()["document"]["id"];
  const std::string c = fee.Json()["document"]["id"];
  ASSERT_EQ(Found("iade"), (std::set<std::string>{a, b, c}));
  const std::string conv = CreateConversation();
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  int turns = 0;
  auto prompt = [&] {
    return TurnSystemPrompt(*ws, conv, "r" + std::to_string(++turns), "İade süresi kaç gün?");
  };
  std::string quoted = prompt();
  EXPECT_NE(quoted.find("30 gündür"), std::string::npos) << quoted;
  EXPECT_NE(quoted.find("on iş gününde"), std::string::npos) << quoted;

  // The document's delete reached the database, its reply did not: read back, it is done.
  proxy.LoseReplies("delete", 1, "knowledge_documents");
  EXPECT_EQ(remove(a), 204) << proc_->Stdout();
  EXPECT_EQ(Found("iade"), (std::set<std::string>{b, c}));
  quoted = prompt();
  EXPECT_EQ(quoted.find("30 gündür"), std::string::npos) << quoted;
  EXPECT_NE(quoted.find("on iş gününde"), std::string::npos) << quoted;

  // The chunks went, the reply did not: read back, they are gone, and the delete goes on.
  proxy.LoseReplies("delete", 1, "knowledge_chunks");
  EXPECT_EQ(remove(c), 204);
  EXPECT_EQ(proxy.Lost(), 2);
  EXPECT_EQ(Found("iade"), std::set<std::string>{b});

  // The chunks went and the document's delete was cut: it may still land, so the client is told
  // its fate is unknown, and the document stays until the retry ends it.
  proxy.CutAt("delete", /*stay_down=*/false, /*pass=*/1);
  EXPECT_EQ(remove(b), 503);
  EXPECT_EQ(proxy.Cuts(), 1);
  EXPECT_TRUE(Found("iade").empty());
  quoted = prompt();
  EXPECT_FALSE(quoted.empty());
  EXPECT_EQ(quoted.find("on iş gününde"), std::string::npos) << quoted;
  EXPECT_EQ(remove(b), 204);
  EXPECT_EQ(remove(b), 404);
  EXPECT_EQ(HttpDo("GET", URL("/api/knowledge/documents")).Json()["count"], 0);
}

// The document's insert reached the database and its reply was lost: the upload is read back
// and finished, so the client is told it was kept, and it was.
TEST_F(KnowledgeTest, AnUploadWhoseReplyWasLostIsKept) {
  kuvo::testing::MongoFaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(StartServerOnDatabase(proxy.URI(), {{"MONGO_CONNECT_TIMEOUT", "5s"}}));
  proxy.LoseReplies("insert", 1, "knowledge_documents");
  HttpReply kept = UploadText("İade süresi teslimattan itibaren 30 gündür.");
  ASSERT_EQ(kept.status, 201) << kept.body;
  EXPECT_EQ(proxy.Lost(), 1);
  const std::string id = kept.Json()["document"]["id"];
  json listed = HttpDo("GET", URL("/api/knowledge/documents")).Json();
  ASSERT_EQ(listed["count"], 1) << listed.dump();
  EXPECT_EQ(listed["items"][0]["id"], id);
  EXPECT_EQ(listed["items"][0]["status"], "ready");
  EXPECT_EQ(HttpDo("GET", URL("/api/knowledge/documents/" + id + "/chunks")).Json()["count"], 1);
  EXPECT_EQ(Found("iade"), std::set<std::string>{id});
  HttpReply again = UploadText("İade süresi teslimattan itibaren 30 gündür.");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Json()["error"]["message"], "aynı içerik zaten yüklü (belge " + id + ")");
}

// The database cuts the upload's last write, the one that marks its document ready: the upload
// is stored whole and answered 201 as still indexing, and its document is marked ready while the
// server runs, without waiting for the next start.
TEST_F(KnowledgeTest, AnUploadWhoseLastWriteWasCutIsFinishedWhileTheServerRuns) {
  kuvo::testing::MongoFaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(StartServerOnDatabase(proxy.URI(), {{"MONGO_CONNECT_TIMEOUT", "5s"}}));
  proxy.CutAt("update", /*stay_down=*/false);
  HttpReply up = UploadText("İade süresi teslimattan itibaren 30 gündür.");
  ASSERT_EQ(up.status, 201) << up.body;
  EXPECT_EQ(proxy.Cuts(), 1);
  EXPECT_EQ(up.Json()["document"]["status"], "indexing");
  const std::string id = up.Json()["document"]["id"];
  const json doc = PollJSON("/api/knowledge/documents/" + id, [](const json& body) {
    return body["document"]["status"] == "ready";
  });
  EXPECT_EQ(doc["document"]["chunkCount"], 1);
  EXPECT_EQ(Found("iade"), std::set<std::string>{id});
}

}  // namespace
}  // namespace kuvo::e2e
