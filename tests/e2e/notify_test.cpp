#include <gtest/gtest.h>

#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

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

}  // namespace
}  // namespace kuvo::e2e
