// The knowledge base through the real binary: a file uploaded over REST is embedded in the
// background and, once ready, quoted in the next chat turn's prompt.

#include <gtest/gtest.h>

#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using json = nlohmann::json;

class KnowledgeTest : public ServerTest {};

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

}  // namespace
}  // namespace kuvo::e2e
