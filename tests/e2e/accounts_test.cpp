/*
 * Drives the server with accounts switched on, over HTTP and WebSocket: one account registers,
 * logs in, chats and logs out, and the bootstrap administrator logs in. The fake model's default
 * answer is set before the server starts. The token from the login then carries the later requests
 * as a bearer header, a cookie or a query parameter; Dial opens a socket with either of the last
 * two and Chat runs a turn over it, so both are tried before and after logout.
 */
#include <gtest/gtest.h>

#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using json = nlohmann::json;
using testing::Chunk;
using testing::Done;

class AccountsTest : public ServerTest {
 protected:
  // The bootstrap account exists before a test's first request, so an account registered by a test
  // cannot count on becoming administrator.
  void StartWithAccounts() {
    StartServer({{"KUVO_USERS_ENABLED", "true"},
                 {"KUVO_BOOTSTRAP_USER", "yonetici"},
                 {"KUVO_BOOTSTRAP_PASSWORD", "kurulum-parolasi"}});
  }
  std::unique_ptr<testing::WsClient> Dial(const std::string& path,
                                          std::vector<std::pair<std::string, std::string>> headers,
                                          testing::WsRefusal* refusal = nullptr) {
    testing::WsClient::Options o;
    o.port = port_;
    o.path = path;
    o.headers = std::move(headers);
    return testing::WsClient::Dial(o, refusal);
  }
  // One streamed turn over an open session, answered by the fake model.
  void Chat(testing::WsClient& ws, const std::string& conv, const std::string& text) {
    // The request id is built from the text, so turns with different texts keep distinct ids:
    // "selam" gives r-selam and "tekrar" gives r-tekrar.
    json msg = {{"type", "text.message"},
                {"id", "r-" + text},
                {"conversationId", conv},
                {"payload", {{"text", text}}}};
    ASSERT_TRUE(ws.SendText(msg.dump()));
    auto final = ReadUntil(ws, "assistant.text.final");
    ASSERT_TRUE(final.has_value()) << proc_->Stdout();
    // This is the default answer the calling test sets on the fake model; a test that sets another
    // one cannot use Chat as it is.
    EXPECT_EQ((*final)["payload"].value("content", ""), "Merhaba!");
  }
};

TEST_F(AccountsTest, RegisterLoginChatLogout) {
  ollama_.SetDefaultChat({Chunk("Merhaba!"), Done(5, 2)});
  StartWithAccounts();

  // Without a session nothing under /api but the public paths answers.
  EXPECT_EQ(HttpDo("GET", URL("/api/conversations")).status, 401);

  // The name goes in with spaces and a capital, logs in as DENEME and is read back as deneme,
  // which covers both trimming and case folding.
  HttpReply reg = HttpDo("POST", URL("/api/auth/register"),
                         R"({"username":"  Deneme ","password":"parola123"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  // The bootstrap administrator came first, so this account is a plain user.
  EXPECT_EQ(reg.Json()["user"]["role"], "user");
  const std::string cookie = reg.Header("Set-Cookie");
  EXPECT_NE(cookie.find("kuvo_session="), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);

  HttpReply login = HttpDo("POST", URL("/api/auth/login"),
                           R"({"username":"DENEME","password":"parola123"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = login.Json()["token"];
  const std::string bearer = "Authorization: Bearer " + token;

  HttpReply me = HttpDo("GET", URL("/api/auth/me"), "", {bearer});
  EXPECT_EQ(me.Json()["user"]["username"], "deneme");

  HttpReply conv = HttpDo("POST", URL("/api/conversations"), "{}", {bearer});
  ASSERT_EQ(conv.status, 201) << conv.body;
  const std::string conv_id = conv.Json()["conversation"]["id"];

  {
    auto ws = Dial("/ws", {{"Cookie", "kuvo_session=" + token}});
    ASSERT_TRUE(ws);
    Chat(*ws, conv_id, "selam");
  }
  {
    auto ws = Dial("/ws?token=" + token, {});
    ASSERT_TRUE(ws);
    Chat(*ws, conv_id, "tekrar");
  }
  HttpReply msgs = HttpDo("GET", URL("/api/conversations/" + conv_id + "/messages"), "", {bearer});
  // Two turns ran, one on each socket, and each stored a question and an answer: 2 x 2 = 4.
  EXPECT_EQ(msgs.Json()["items"].size(), 4u) << msgs.body;

  HttpReply out = HttpDo("POST", URL("/api/auth/logout"), "", {bearer});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(HttpDo("GET", URL("/api/conversations"), "", {bearer}).status, 401);
  testing::WsRefusal refusal;
  // A null client could also mean a network failure, which leaves the status at 0; the 401 shows
  // that the server itself turned the ended session away.
  EXPECT_FALSE(Dial("/ws?token=" + token, {}, &refusal));
  EXPECT_EQ(refusal.status, 401);
  EXPECT_FALSE(Dial("/ws", {{"Cookie", "kuvo_session=" + token}}, &refusal));
  EXPECT_EQ(refusal.status, 401);

  // The session token sent in the WebSocket query never reaches the log.
  EXPECT_EQ(proc_->Stdout().find(token), std::string::npos);
  EXPECT_EQ(proc_->Stderr().find(token), std::string::npos);
}

TEST_F(AccountsTest, BootstrapAdministratorCanLogIn) {
  StartWithAccounts();
  HttpReply login = HttpDo("POST", URL("/api/auth/login"),
                           R"({"username":"yonetici","password":"kurulum-parolasi"})");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.Json()["user"]["role"], "admin");
  EXPECT_NE(proc_->Stdout().find("yönetici hesabı hazır"), std::string::npos);
  // The administrator passes the admin gate (answered by what lies behind it).
  HttpReply users = HttpDo("GET", URL("/api/admin/users"), "",
                           {"Authorization: Bearer " + login.Json()["token"].get<std::string>()});
  EXPECT_NE(users.status, 404) << users.body;
}

}  // namespace
}  // namespace kuvo::e2e
