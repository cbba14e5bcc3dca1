#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "testing/mongo_server.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Chunk;
using testing::Done;

json mongoRow(const std::string& url) {
  HttpReply r = HttpDo("GET", url);
  EXPECT_EQ(r.status, 200) << r.body;
  for (const auto& row : r.Json().value("features", json::array())) {
    if (row.value("key", "") == "mongo") return row;
  }
  return nullptr;
}

class PersistenceTest : public ServerTest {
 protected:
  void stop() {
    proc_->Signal(SIGTERM);
    auto st = proc_->Wait(30s);
    ASSERT_TRUE(st.has_value()) << proc_->Stdout() << proc_->Stderr();
    EXPECT_EQ(st->code, 0) << proc_->Stderr();
  }
};

TEST_F(PersistenceTest, ConversationSurvivesARestart) {
  const std::map<std::string, std::string> db = {{"MONGO_ENABLED", "true"},
                                                 {"MONGO_URI", kuvo::testing::MongoURI()},
                                                 {"MONGO_DATABASE", kuvo::testing::FreshDatabase()}};
  ollama_.ScriptChat({Chunk("Kalıcı "), Chunk("cevap"), Done(7, 2)});
  StartServer(db);
  ASSERT_TRUE(proc_->WaitForOutput("MongoDB bağlandı", 10s)) << proc_->Stdout();
  json row = mongoRow(URL("/api/system"));
  EXPECT_EQ(row.value("enabled", false), true) << row.dump();

  HttpReply made = HttpDo("POST", URL("/api/conversations"), R"({"title":"Kalıcı"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string conv = made.Json()["conversation"].value("id", "");
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  json msg = {{"type", "text.message"},
              {"id", "r1"},
              {"conversationId", conv},
              {"payload", {{"text", "Aklında tut"}}}};
  ASSERT_TRUE(ws->SendText(msg.dump()));
  ASSERT_TRUE(ReadUntil(*ws, "assistant.text.final").has_value()) << proc_->Stdout();
  ASSERT_TRUE(ReadUntil(*ws, "conversation.state").has_value());
  ws.reset();
  stop();

  StartServer(db);
  HttpReply list = HttpDo("GET", URL("/api/conversations"));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find(conv), std::string::npos) << list.body;
  HttpReply msgs = HttpDo("GET", URL("/api/conversations/" + conv + "/messages"));
  ASSERT_EQ(msgs.status, 200) << msgs.body;
  const auto question = msgs.body.find("Aklında tut");
  const auto answer = msgs.body.find("Kalıcı cevap");
  ASSERT_NE(question, std::string::npos) << msgs.body;
  ASSERT_NE(answer, std::string::npos) << msgs.body;
  EXPECT_LT(question, answer) << "the question comes before its answer";
}

TEST_F(PersistenceTest, DeadDatabaseServesFromMemoryAndSaysSo) {
  StartServer({{"MONGO_ENABLED", "true"},
               {"MONGO_URI", "mongodb://127.0.0.1:1"},
               {"MONGO_CONNECT_TIMEOUT", "500ms"}});
  json row = mongoRow(URL("/api/system"));
  EXPECT_EQ(row.value("enabled", true), false) << row.dump();
  EXPECT_EQ(row.value("detail", ""), "yok (bellek içi — veriler sunucu kapanınca kaybolur)");
  EXPECT_TRUE(proc_->WaitForOutput("BELLEK İÇİ depolara düşüldü", 10s)) << proc_->Stdout();
  HttpReply made = HttpDo("POST", URL("/api/conversations"), R"({"title":"x"})");
  EXPECT_EQ(made.status, 201) << made.body;
}

}  // namespace
}  // namespace kuvo::e2e
