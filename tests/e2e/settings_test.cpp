#include <gtest/gtest.h>

#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Chunk;
using testing::Done;

class SettingsTest : public ServerTest {
 protected:
  void StartWithAccounts() {
    StartServer({{"KUVO_USERS_ENABLED", "true"},
                 {"KUVO_BOOTSTRAP_USER", "yonetici"},
                 {"KUVO_BOOTSTRAP_PASSWORD", "kurulum-parolasi"}});
  }
  std::string Login(const std::string& user, const std::string& password) {
    HttpReply r = HttpDo("POST", URL("/api/auth/login"),
                         R"({"username":")" + user + R"(","password":")" + password + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return "Authorization: Bearer " + r.Json().value("token", "");
  }
};

TEST_F(SettingsTest, AdministratorChangesTheModelForTheNextTurnAndItSurvivesARestart) {
  ollama_.SetDefaultChat({Chunk("Merhaba!"), Done(5, 2)});
  StartWithAccounts();
  const std::string admin = Login("yonetici", "kurulum-parolasi");
  ASSERT_EQ(HttpDo("POST", URL("/api/auth/register"),
                   R"({"username":"deneme","password":"parola123"})")
                .status,
            200);
  const std::string plain = Login("deneme", "parola123");

  // A plain user may read the settings but not change them for everyone.
  EXPECT_EQ(HttpDo("GET", URL("/api/settings"), "", {plain}).Json()["model"], "kuvo-test");
  HttpReply refused = HttpDo("PUT", URL("/api/settings"), R"({"model":"baska"})", {plain});
  EXPECT_EQ(refused.status, 404) << refused.body;

  HttpReply put =
      HttpDo("PUT", URL("/api/settings"), R"({"model":"kuvo-yeni","temperature":0.3})", {admin});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Json()["model"], "kuvo-yeni");

  // The plain user's next turn goes to the new model.
  HttpReply conv = HttpDo("POST", URL("/api/conversations"), "{}", {plain});
  ASSERT_EQ(conv.status, 201) << conv.body;
  testing::WsClient::Options o;
  o.port = port_;
  o.path = "/ws";
  o.headers = {{"Authorization", plain.substr(std::string("Authorization: ").size())}};
  auto ws = testing::WsClient::Dial(o);
  ASSERT_TRUE(ws);
  json msg = {{"type", "text.message"},
              {"id", "r1"},
              {"conversationId", conv.Json()["conversation"]["id"]},
              {"payload", {{"text", "selam"}}}};
  ASSERT_TRUE(ws->SendText(msg.dump()));
  ASSERT_TRUE(ReadUntil(*ws, "assistant.text.final").has_value()) << proc_->Stdout();
  auto chats = ollama_.Requests("/api/chat");
  ASSERT_FALSE(chats.empty());
  EXPECT_EQ(chats.back().Json()["model"], "kuvo-yeni");
  ws.reset();

  // The settings file carries the change over a restart (accounts kept in memory do not, so
  // only the bootstrap administrator is there again).
  proc_.reset();
  StartWithAccounts();
  HttpReply after =
      HttpDo("GET", URL("/api/settings"), "", {Login("yonetici", "kurulum-parolasi")});
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.Json()["model"], "kuvo-yeni");
  EXPECT_EQ(after.Json()["temperature"], 0.3);
}

}  // namespace
}  // namespace kuvo::e2e
