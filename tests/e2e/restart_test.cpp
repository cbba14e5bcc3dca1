// What one run of the binary leaves on the database is there for the next: a knowledge document
// with its embedded chunks, a question sent by the assistant's tool, and a workflow with its
// finished execution, all read back over REST after a SIGTERM and a fresh start.

#include <gtest/gtest.h>

#include <chrono>

#include "testing/mongo_server.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Chunk;
using testing::Done;
using testing::FakeToolCall;
using testing::ToolCalls;

class RestartTest : public ServerTest {};

const std::string kPassage = "Depo her gün saat 18.00'de kapanır.";
const std::string kHandbook =
    "# Depo el kitabı\n\n" + kPassage + " Hafta sonu sevkiyat yapılmaz.";
const std::string kQuestion = "Cumartesi vardiyasına gelebilir misin?";

const std::vector<std::string> kAsBora = {"X-Kuvo-User: bora"};

json getJSON(const std::string& url, const std::vector<std::string>& headers = {}) {
  HttpReply r = HttpDo("GET", url, "", headers);
  EXPECT_EQ(r.status, 200) << url << ": " << r.body;
  return r.Json();
}

bool finished(const json& body) {
  return body.value("execution", json::object()).value("status", "running") != "running";
}

TEST_F(RestartTest, KnowledgeNotificationsAndWorkflowsSurvive) {
  const std::map<std::string, std::string> env = {
      {"MONGO_ENABLED", "true"},
      {"MONGO_URI", kuvo::testing::MongoURI()},
      {"MONGO_DATABASE", kuvo::testing::FreshDatabase()},
      {"OLLAMA_EMBED_MODEL", "nomic-embed-text"}};
  ollama_.ScriptChat({ToolCalls({FakeToolCall{
                          "notify.ask",
                          {{"to", "bora"}, {"text", kQuestion}, {"options", {"Evet", "Hayır"}}}}}),
                      Done(5, 1)});
  ollama_.ScriptChat({Chunk("Bora'ya sordum."), Done(9, 2)});
  StartServer(env);
  ASSERT_TRUE(proc_->WaitForOutput("MongoDB bağlandı", 30s)) << proc_->Stdout();

  // A document, embedded in the background until ready.
  HttpReply up = HttpUpload(URL("/api/knowledge/documents"), "depo.md", "text/markdown", kHandbook,
                            {{"title", "Depo el kitabı"}, {"tags", "depo"}});
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string doc_id = up.Json()["document"]["id"];
  const json ready = PollJSON("/api/knowledge/documents/" + doc_id, [](const json& body) {
    return body.value("document", json::object()).value("status", "") == "ready";
  })["document"];
  ASSERT_EQ(ready["status"], "ready") << ready.dump();
  ASSERT_GT(ready["chunkCount"].get<int>(), 0);

  // A question the assistant sends with its tool.
  const std::string conv = CreateConversation();
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(StartTurn(*ws, conv, "r1", "Bora'ya cumartesi gelip gelemeyeceğini sor"))
      << proc_->Stdout();
  ASSERT_TRUE(ReadUntil(*ws, "assistant.text.final").has_value()) << proc_->Stdout();
  ws.reset();
  json bora_box = PollJSON(
      "/api/notifications", [](const json& body) { return body.value("count", 0) > 0; }, kAsBora);
  ASSERT_EQ(bora_box.value("count", 0), 1) << bora_box.dump();
  const std::string question_id = bora_box["items"][0]["id"];

  // A workflow saved and run to its end.
  const json graph = json::parse(R"({
    "name": "Etiketle",
    "nodes": [
      {"id": "in", "type": "input"},
      {"id": "etiket", "type": "transform", "config": {"template": "[depo] {{prev}}"}},
      {"id": "out", "type": "output"}
    ],
    "edges": [{"from": "in", "to": "etiket"}, {"from": "etiket", "to": "out"}]
  })");
  HttpReply saved = HttpDo("POST", URL("/api/workflows"), graph.dump());
  ASSERT_EQ(saved.status, 201) << saved.body;
  const std::string wf_id = saved.Json()["workflow"]["id"];
  HttpReply run =
      HttpDo("POST", URL("/api/workflows/" + wf_id + "/run"), R"({"input":"sevkiyat hazır"})");
  ASSERT_EQ(run.status, 202) << run.body;
  const std::string exec_id = run.Json()["execution"]["id"];
  const json before = PollJSON("/api/workflows/runs/" + exec_id, finished)["execution"];
  ASSERT_EQ(before["status"], "succeeded") << before.dump();

  StopServer();
  StartServer(env);

  // The document is still ready, with every chunk and its embedding.
  const json doc = getJSON(URL("/api/knowledge/documents/" + doc_id))["document"];
  EXPECT_EQ(doc["status"], "ready") << doc.dump();
  EXPECT_EQ(doc["chunkCount"], ready["chunkCount"]);
  EXPECT_EQ(doc["embeddedCount"], ready["chunkCount"]);
  EXPECT_EQ(doc["tags"], json::array({"depo"}));
  const json chunks = getJSON(URL("/api/knowledge/documents/" + doc_id + "/chunks"));
  EXPECT_EQ(chunks["count"], ready["chunkCount"]) << chunks.dump();
  EXPECT_NE(chunks.dump().find(kPassage), std::string::npos) << chunks.dump();
  HttpReply found = HttpDo("POST", URL("/api/knowledge/search"),
                           json{{"query", "depo kaçta kapanır"}, {"mode", "semantic"}}.dump());
  ASSERT_EQ(found.status, 200) << found.body;
  ASSERT_GT(found.Json().value("count", 0), 0) << "the stored vectors still answer: " << found.body;
  EXPECT_EQ(found.Json()["items"][0]["documentId"], doc_id);
  HttpReply again =
      HttpUpload(URL("/api/knowledge/documents"), "kopya.md", "text/markdown", kHandbook);
  EXPECT_EQ(again.status, 409) << "the same text is still known: " << again.body;

  // The question still waits for bora, is in its sender's sent box, and can be answered.
  bora_box = getJSON(URL("/api/notifications"), kAsBora);
  ASSERT_EQ(bora_box.value("count", 0), 1) << bora_box.dump();
  EXPECT_EQ(bora_box["items"][0]["id"], question_id);
  EXPECT_EQ(bora_box["items"][0]["kind"], "question");
  EXPECT_EQ(bora_box["items"][0]["text"], kQuestion);
  EXPECT_EQ(bora_box["items"][0]["options"].size(), 2u) << bora_box.dump();
  EXPECT_EQ(bora_box["unread"], 1);
  EXPECT_EQ(bora_box["pending"], 1);
  {
    // A session bora opens now is handed the open question on connect.
    auto bora = DialWS("bora");
    ASSERT_TRUE(bora);
    std::vector<json> seen;
    auto counts = ReadUntil(*bora, "notify.unread", &seen);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ((*counts)["payload"]["pending"], 1) << counts->dump();
    bool replayed = false;
    for (const json& f : seen) {
      replayed |= f["type"] == "notify.received" && f["payload"]["questionId"] == question_id;
    }
    EXPECT_TRUE(replayed);
  }
  const json sent = getJSON(URL("/api/notifications?box=sent"));
  ASSERT_EQ(sent.value("count", 0), 1) << sent.dump();
  EXPECT_EQ(sent["items"][0]["id"], question_id);
  HttpReply answered = HttpDo("POST", URL("/api/notifications/" + question_id + "/answer"),
                              R"({"answer":"Evet"})", kAsBora);
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.Json()["pending"], 0);
  // The answer joins the asker's sent box, beside the question it answers.
  const json asker = getJSON(URL("/api/notifications?box=sent"));
  ASSERT_EQ(asker.value("count", 0), 2) << asker.dump();
  EXPECT_EQ(asker["items"][0]["kind"], "answer") << asker.dump();
  EXPECT_EQ(asker["items"][0]["questionId"], question_id);
  EXPECT_EQ(asker["items"][0]["answerText"], "Evet");

  // The workflow and its finished execution are as they were; start-up's recovery of
  // half-done runs leaves a finished one alone.
  const json wf = getJSON(URL("/api/workflows/" + wf_id))["workflow"];
  EXPECT_EQ(wf["name"], "Etiketle");
  EXPECT_EQ(wf["nodes"].size(), 3u) << wf.dump();
  const json after = getJSON(URL("/api/workflows/runs/" + exec_id))["execution"];
  EXPECT_EQ(after["status"], "succeeded") << after.dump();
  EXPECT_EQ(after["output"], "[depo] sevkiyat hazır");
  EXPECT_EQ(after["steps"], before["steps"]);
  const json runs = getJSON(URL("/api/workflows/runs?workflowId=" + wf_id));
  EXPECT_EQ(runs["count"], 1) << runs.dump();
  // The stored graph runs as it did.
  HttpReply rerun =
      HttpDo("POST", URL("/api/workflows/" + wf_id + "/run"), R"({"input":"ikinci sevkiyat"})");
  ASSERT_EQ(rerun.status, 202) << rerun.body;
  const json second =
      PollJSON("/api/workflows/runs/" + rerun.Json()["execution"]["id"].get<std::string>(),
               finished)["execution"];
  EXPECT_EQ(second["status"], "succeeded") << second.dump();
  EXPECT_EQ(second["output"], "[depo] ikinci sevkiyat");

  // The next turn's prompt still quotes the document.
  auto ws2 = DialWS();
  ASSERT_TRUE(ws2);
  const std::string system = TurnSystemPrompt(*ws2, conv, "r2", "Depo kaçta kapanır?");
  EXPECT_NE(system.find(kPassage), std::string::npos) << system;
}

}  // namespace
}  // namespace kuvo::e2e
