#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "testing/mongo_fault_proxy.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Chunk;
using testing::Done;
using testing::FakeToolCall;
using testing::ToolCalls;

class NotifyTest : public ServerTest {};

TEST_F(NotifyTest, QuestionTravelsToTheReceiverAndTheAnswerBack) {
  ollama_.ScriptChat({ToolCalls({FakeToolCall{
                          "notify.ask",
                          {{"to", "bora"},
                           {"text", "Yarınki toplantıya gelir misin?"},
                           {"options", {"Evet", "Hayır"}}}}}),
                      Done(5, 1)});
  ollama_.ScriptChat({Chunk("Bora'ya sordum."), Done(9, 2)});
  StartServer();

  HttpReply conv = HttpDo("POST", URL("/api/conversations"), "{}", {"X-Kuvo-User: ayse"});
  ASSERT_EQ(conv.status, 201) << conv.body;
  const std::string conv_id = conv.Json()["conversation"]["id"];

  auto ayse = DialWS("ayse");
  auto bora = DialWS("bora");
  ASSERT_TRUE(ayse && bora);
  ASSERT_TRUE(ReadUntil(*bora, "notify.unread").has_value());  // the empty replay on connect

  json msg = {{"type", "text.message"},
              {"id", "r1"},
              {"conversationId", conv_id},
              {"payload", {{"text", "Bora'ya yarın gelip gelmeyeceğini sor"}}}};
  ASSERT_TRUE(ayse->SendText(msg.dump()));
  ASSERT_TRUE(ReadUntil(*ayse, "assistant.text.final").has_value()) << proc_->Stdout();

  // The question reaches the receiver live.
  auto received = ReadUntil(*bora, "notify.received");
  ASSERT_TRUE(received.has_value()) << proc_->Stdout();
  const json& q = (*received)["payload"];
  EXPECT_EQ(q["kind"], "question");
  EXPECT_EQ(q["fromUserId"], "ayse");
  EXPECT_EQ(q["text"], "Yarınki toplantıya gelir misin?");
  EXPECT_EQ(q["options"].size(), 2u);
  const std::string qid = q["questionId"];

  // A second connection of the receiver, opened later, is told what waits for it.
  auto bora2 = DialWS("bora");
  ASSERT_TRUE(bora2);
  std::vector<json> seen;
  auto unread = ReadUntil(*bora2, "notify.unread", &seen);
  ASSERT_TRUE(unread.has_value());
  EXPECT_EQ((*unread)["payload"]["unread"], 1);
  EXPECT_EQ((*unread)["payload"]["pending"], 1);
  bool replayed = false;
  for (const auto& f : seen) {
    if (f["type"] == "notify.received" && f["payload"]["questionId"] == qid) replayed = true;
  }
  EXPECT_TRUE(replayed);

  json answer = {{"type", "notify.answer"},
                 {"id", "a1"},
                 {"payload", {{"questionId", qid}, {"answer", "Evet"}}}};
  ASSERT_TRUE(bora->SendText(answer.dump()));
  auto answered = ReadUntil(*ayse, "notify.answered");
  ASSERT_TRUE(answered.has_value()) << proc_->Stdout();
  EXPECT_EQ((*answered)["payload"]["questionId"], qid);
  EXPECT_EQ((*answered)["payload"]["answer"], "Evet");
  EXPECT_EQ((*answered)["payload"]["fromUserId"], "bora");

  // The model's next request carries what the tool reported.
  bool tool_result = false;
  for (const auto& r : ollama_.Requests()) {
    if (r.path == "/api/chat" && r.body.find("soru gönderildi") != std::string::npos) {
      tool_result = true;
    }
  }
  EXPECT_TRUE(tool_result);
}

// With accounts on, the assistant's message or question goes only to an account's id: one to an
// id no account has, or to a username, is refused in words that send the model to notify.users,
// and nothing reaches anyone; in a list it fails alone, the others sent, and a list of such
// receivers only is a failed call naming each.
TEST_F(NotifyTest, WithAccountsOnAReceiverMustBeAnAccount) {
  StartServer({{"KUVO_USERS_ENABLED", "true"}});
  const Account ayse = RegisterAndLogin("ayse");
  const Account bora = RegisterAndLogin("bora");
  auto execute = [&](const std::string& tool, const json& input) {
    return HttpDo("POST", URL("/api/tools/" + tool + "/execute"), json{{"input", input}}.dump(),
                  {ayse.bearer});
  };
  const std::string told = "kimlikli etkin bir kullanıcı yok";

  for (const auto& [tool, to] : {std::pair{"notify.send", "bora"},
                                 std::pair{"notify.ask", "usr_000000000000000000000000"}}) {
    SCOPED_TRACE(std::string(tool) + " " + to);
    HttpReply r = execute(tool, {{"to", to}, {"text", "Toplantı yarın mı?"}});
    EXPECT_NE(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(told), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("notify.users"), std::string::npos) << r.body;
  }

  HttpReply none = execute("notify.send",
                           {{"toMany", {"usr_yok", "bora"}}, {"text", "Toplantı yarın saat üçte"}});
  EXPECT_NE(none.status, 200) << none.body;
  const std::string why = none.Json()["error"].value("message", "");
  EXPECT_NE(why.find("hiçbir alıcıya gönderilemedi: \"usr_yok\": "), std::string::npos) << why;
  EXPECT_NE(why.find("\"bora\" " + told), std::string::npos) << why;

  HttpReply many = execute("notify.send", {{"to", bora.id},
                                           {"toMany", {"usr_yok"}},
                                           {"text", "Toplantı yarın saat üçte"}});
  ASSERT_EQ(many.status, 200) << many.body;
  const json out = many.Json()["output"];
  EXPECT_EQ(out["count"], 1) << out;
  EXPECT_EQ(out["sent"][0]["to"], bora.id) << out;
  ASSERT_TRUE(out["failed"].contains("usr_yok")) << out;
  EXPECT_NE(out["failed"]["usr_yok"].get<std::string>().find(told), std::string::npos) << out;

  const json inbox = HttpDo("GET", URL("/api/notifications"), "", {bora.bearer}).Json();
  ASSERT_EQ(inbox["total"], 1) << inbox;
  EXPECT_EQ(inbox["items"][0]["fromUserId"], ayse.id);
  const json sent = HttpDo("GET", URL("/api/notifications?box=sent"), "", {ayse.bearer}).Json();
  EXPECT_EQ(sent["total"], 1) << sent;
}

// The server on a database behind a fault proxy, its store's time-out 2 s.
class NotifyFaultTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartServerOnDatabase(proxy_.URI(),
                          {{"MONGO_CONNECT_TIMEOUT", "2s"}, {"MEMORY_AUTO_LEARN", "false"}});
  }

  // How many messages with the text bora's inbox lists.
  int inBoras(const std::string& text) {
    const json page = HttpDo("GET", URL("/api/notifications?limit=200"), "", {kAsBora}).Json();
    int n = 0;
    for (const json& item : page["items"]) n += item.value("text", "") == text;
    return n;
  }

  static constexpr const char* kAsAyse = "X-Kuvo-User: ayse";
  static constexpr const char* kAsBora = "X-Kuvo-User: bora";
  kuvo::testing::MongoFaultProxy proxy_;
};

// A notification or question sent through the tool route whose insert is carried out with its
// reply lost is read back and answered as sent, once; one whose insert the network holds past
// the reply wait is answered unknown (503), never failed, and sent again it is kept once: bora
// sees it once.
TEST_F(NotifyFaultTest, ASendThroughTheToolRouteIsNeverToldFailedWhileStored) {
  for (const std::string tool : {"notify.send", "notify.ask"}) {
    SCOPED_TRACE(tool);
    auto execute = [&](const std::string& text) {
      return HttpDo("POST", URL("/api/tools/" + tool + "/execute"),
                    json{{"input", {{"to", "bora"}, {"text", text}}}}.dump(), {kAsAyse});
    };

    const std::string lost = tool + ": yanıtı kaybolan";
    proxy_.LoseReplies("insert", 1, "notifications");
    const int before = proxy_.Lost();
    HttpReply r = execute(lost);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(proxy_.Lost(), before + 1);
    EXPECT_EQ(inBoras(lost), 1);

    const std::string held = tool + ": yolda tutulan";
    proxy_.HoldNext("insert", "notifications");
    r = execute(held);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.Json()["error"]["message"],
              "veritabanı yanıt vermedi; isteğin kaydedilip kaydedilmediği bilinmiyor, aynı "
              "isteği biraz sonra yeniden gönderebilirsiniz")
        << r.body;
    r = execute(held);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(proxy_.Deliver()) << "the late first took no record";
    EXPECT_EQ(inBoras(held), 1);
  }
}

// The same as a chat turn's tool call: a lost reply is a sent notification; a held insert is told
// to the client and the model as of unknown outcome, in the storage's words, never as failed.
TEST_F(NotifyFaultTest, AChatTurnsSendIsNeverToldFailedWhileStored) {
  struct Case {
    std::string name;
    std::function<void()> fault;
    std::string status;
    std::string error;
  };
  const Case cases[] = {
      {"lost reply", [&] { proxy_.LoseReplies("insert", 1, "notifications"); }, "success", ""},
      {"held insert", [&] { proxy_.HoldNext("insert", "notifications"); }, "error",
       "storage: kaydın saklanıp saklanmadığı bilinmiyor"},
  };
  const std::string conv = CreateConversation();
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  int turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "Toplantı saat üçte: " + c.name;
    ollama_.ScriptChat(
        {ToolCalls({FakeToolCall{"notify.send", {{"to", "bora"}, {"text", text}}}}), Done(5, 1)});
    ollama_.ScriptChat({Chunk("Tamam."), Done(9, 2)});
    c.fault();
    const std::string req = "r" + std::to_string(++turn);
    ASSERT_TRUE(StartTurn(*ws, conv, req, "Bora'ya toplantıyı haber ver")) << proc_->Stdout();
    auto result = ReadUntil(*ws, "tool.result");
    ASSERT_TRUE(result.has_value()) << proc_->Stdout();
    const json& p = (*result)["payload"];
    EXPECT_EQ(p.value("status", ""), c.status) << p.dump();
    EXPECT_EQ(p.value("error", ""), c.error) << p.dump();
    ASSERT_TRUE(ReadUntil(*ws, "assistant.text.final").has_value()) << proc_->Stdout();
    if (c.status == "success") {
      EXPECT_EQ(inBoras(text), 1);
    }
    // The model is told the same.
    if (!c.error.empty()) {
      bool told = false;
      for (const auto& body : ollama_.Bodies("/api/chat")) {
        told |= body.dump().find("[notify.send tool HATASI] " + c.error) != std::string::npos;
      }
      EXPECT_TRUE(told);
    }
  }
  // The held insert, delivered late, is stored once.
  EXPECT_TRUE(proxy_.Deliver());
  EXPECT_EQ(inBoras("Toplantı saat üçte: held insert"), 1);
}

}  // namespace
}  // namespace kuvo::e2e
