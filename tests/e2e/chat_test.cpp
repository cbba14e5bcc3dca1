/*
 * Follows chat turns over the WebSocket from the user's message to the last frame, with the fake
 * model's replies scripted in the order its requests are expected. The tests read frames with
 * ReadUntil, often collecting them on the way, and then judge their order and payloads, the stored
 * messages or the requests the model received. Scripted delays hold a turn open so that a delete
 * or a signal lands in the middle of it. The shutdown tests also check how the process itself
 * ends.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <thread>

#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Chunk;
using testing::Delay;
using testing::Done;
using testing::FakeToolCall;
using testing::ToolCalls;

// A frame without a type gives an empty string, so positions here match those in frames.
std::vector<std::string> typesOf(const std::vector<json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.value("type", ""));
  return out;
}

class ChatTest : public ServerTest {};

TEST_F(ChatTest, StreamsAnswerAndStoresTurn) {
  ollama_.ScriptChat({Chunk("Mer"), Chunk("haba!"), Done(12, 3)});
  StartServer();
  std::string conv = CreateConversation();
  ASSERT_FALSE(conv.empty());

  auto ws = DialWS();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->SendText(TextMessage("r1", conv, "Selam").dump()));
  std::vector<json> frames;
  auto final = ReadUntil(*ws, "assistant.text.final", &frames);
  ASSERT_TRUE(final.has_value()) << proc_->Stdout();
  // The same vector is passed to both reads, so it holds the turn from its opening state past the
  // final text to the closing state.
  auto idle = ReadUntil(*ws, "conversation.state", &frames);
  ASSERT_TRUE(idle.has_value());
  // What a new session is sent on connect answers no request.
  std::erase_if(frames, [](const json& f) {
    const std::string type = f.value("type", "");
    return type.starts_with("notify.") || type.starts_with("memory.");
  });

  std::string streamed;
  for (const auto& f : frames) {
    EXPECT_EQ(f.value("replyTo", ""), "r1") << f.dump();
    // The pieces are joined before comparing, so it does not matter how the server splits the
    // text: "Mer" and "haba!" pass, and so would "Merhaba!" in one piece.
    if (f["type"] == "assistant.text.delta") streamed += f["payload"].value("delta", "");
  }
  EXPECT_EQ(streamed, "Merhaba!");
  auto types = typesOf(frames);
  // Four frames are an opening state, one delta, the final text and a closing state.
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types.front(), "conversation.state");

  HttpReply msgs = HttpDo("GET", URL("/api/conversations/" + conv + "/messages"));
  ASSERT_EQ(msgs.status, 200) << msgs.body;
  std::string all = msgs.body;
  EXPECT_NE(all.find("Selam"), std::string::npos) << all;
  EXPECT_NE(all.find("Merhaba!"), std::string::npos) << all;
}

TEST_F(ChatTest, ModelCallsClockToolAndSeesResult) {
  ollama_.ScriptChat({ToolCalls({FakeToolCall{"kuvo.now", json::object()}}), Done(5, 1)});
  ollama_.ScriptChat({Chunk("Saat belli."), Done(9, 2)});
  StartServer();
  std::string conv = CreateConversation();
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->SendText(TextMessage("r2", conv, "saat kaç").dump()));
  std::vector<json> frames;
  ASSERT_TRUE(ReadUntil(*ws, "assistant.text.final", &frames).has_value()) << proc_->Stdout();
  auto types = typesOf(frames);
  EXPECT_NE(std::find(types.begin(), types.end(), "tool.start"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "tool.result"), types.end());

  // The second request of the turn carries the result (learning may send another afterwards).
  auto bodies = ollama_.Bodies("/api/chat");
  // Fatal because bodies[1] is read next and does not exist with fewer requests.
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_NE(bodies[1].dump().find("[kuvo.now tool sonucu]"), std::string::npos)
      << bodies[1].dump();
}

TEST_F(ChatTest, FormIsConfirmedOverTheSocket) {
  // fields is a list holding one object, with key "phone" and label "Telefon". The same key names
  // the value sent in the answer below.
  json formInput = {{"title", "İletişim"},
                    {"fields", json::array({{{"key", "phone"}, {"label", "Telefon"}}})}};
  ollama_.ScriptChat({ToolCalls({FakeToolCall{"ui.form", formInput}}), Done(5, 1)});
  ollama_.ScriptChat({Chunk("Formu doldurup gönder."), Done(9, 2)});
  StartServer();
  std::string conv = CreateConversation();
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->SendText(TextMessage("r3", conv, "bilgilerimi sor").dump()));
  auto confirm = ReadUntil(*ws, "tool.confirm");
  ASSERT_TRUE(confirm.has_value()) << proc_->Stdout();
  std::string confirmId = (*confirm)["payload"].value("confirmId", "");
  ASSERT_FALSE(confirmId.empty()) << confirm->dump();
  // The turn ends while the form is still open; the answer is sent afterwards, outside any running
  // turn.
  ASSERT_TRUE(ReadUntil(*ws, "assistant.text.final").has_value());

  json answer = {{"type", "tool.confirm.answer"},
                 {"id", "a1"},
                 {"conversationId", conv},
                 {"payload",
                  {{"confirmId", confirmId},
                   {"confirmed", true},
                   {"values", {{"phone", "555 0101"}}}}}};
  ASSERT_TRUE(ws->SendText(answer.dump()));
  auto resolved = ReadUntil(*ws, "tool.confirm.resolved");
  ASSERT_TRUE(resolved.has_value()) << proc_->Stdout();
  EXPECT_EQ((*resolved)["payload"].value("confirmId", ""), confirmId);
  EXPECT_EQ((*resolved)["payload"].value("confirmed", false), true) << resolved->dump();
}

// A conversation deleted over REST while its answer streams on /ws has that answer stopped by
// its delete: no piece of it comes after, and the turn ends telling the client that the
// conversation is gone, not to try again. The same user's answer in another conversation
// streams on to its end.
TEST_F(ChatTest, DeletingAConversationStopsItsAnswerAlone) {
  // The first script is meant for r1 and the second for r2. The 20 s pause leaves the doomed
  // answer unfinished when the delete comes, and the 2 s pause keeps the other one running across
  // it.
  ollama_.ScriptChat({Chunk("Uzun "), Delay(20s), Chunk("cevap"), Done(5, 2)});
  ollama_.ScriptChat({Chunk("Bir"), Delay(2s), Chunk(" iki"), Done(5, 2)});
  StartServer();
  const std::string doomed = CreateConversation();
  const std::string kept = CreateConversation();
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  std::vector<json> frames;
  ASSERT_TRUE(ws->SendText(TextMessage("r1", doomed, "anlat").dump()));
  // r2 is sent only after this delta, which shows that r1 has already taken the first script. r1
  // then stalls for 20 s, so the next delta read belongs to r2.
  ASSERT_TRUE(ReadUntil(*ws, "assistant.text.delta", &frames).has_value()) << proc_->Stdout();
  ASSERT_TRUE(ws->SendText(TextMessage("r2", kept, "başka").dump()));
  ASSERT_TRUE(ReadUntil(*ws, "assistant.text.delta", &frames).has_value()) << proc_->Stdout();

  HttpReply del = HttpDo("DELETE", URL("/api/conversations/" + doomed));
  ASSERT_EQ(del.status, 204) << del.body;
  // Both turns are read to their last frame: the doomed one's ends without the model's stream.
  std::map<std::string, std::vector<json>> of;
  // Frames of the two turns arrive interleaved, so they are sorted by the request they answer.
  // Those without a replyTo gather under the empty key.
  for (const auto& f : frames) of[f.value("replyTo", "")].push_back(f);
  // A turn counts as ended when a final text has been seen and its latest frame is the IDLE state.
  // Testing final first also keeps back() from being called on an empty list.
  auto ended = [&](const std::string& req) {
    const auto& fs = of[req];
    bool final = false;
    for (const auto& f : fs) final = final || f["type"] == "assistant.text.final";
    return final && fs.back()["type"] == "conversation.state" &&
           fs.back()["payload"].value("state", "") == "IDLE";
  };
  while (!ended("r1") || !ended("r2")) {
    // The wait is shorter than the model's pause. r2 ends after about 2 s, so an r1 that merely
    // sat out its 20 s would leave a silence of some 18 s and fail here.
    auto text = ws->ReadText(15s);
    ASSERT_TRUE(text.has_value()) << "a turn did not end; r1 got " << json(of["r1"]).dump();
    json f = json::parse(*text);
    of[f.value("replyTo", "")].push_back(f);
  }

  std::string streamed;
  for (const auto& f : of["r1"]) {
    if (f["type"] == "assistant.text.delta") streamed += f["payload"].value("delta", "");
  }
  // "cevap" lies behind the pause, so its absence shows that the delete cut the stream.
  EXPECT_EQ(streamed, "Uzun ");
  auto types = typesOf(of["r1"]);
  // Guards the iterator and index arithmetic below, which reaches five frames back from the end.
  // With 7 frames, for example, the closing five are at 2 to 6.
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 5, types.end()),
            (std::vector<std::string>{"assistant.text.final", "assistant.interrupted", "error",
                                      "conversation.state", "conversation.state"}));
  const auto& r1 = of["r1"];
  EXPECT_EQ(r1[r1.size() - 5]["payload"].value("status", ""), "interrupted");
  EXPECT_EQ(r1[r1.size() - 4]["payload"].value("reason", ""), "deleted");
  // The whole payload is compared, so an extra field would fail as well.
  EXPECT_EQ(r1[r1.size() - 3]["payload"],
            (json{{"code", "bad_request"}, {"message", "konuşma bulunamadı"}}));
  EXPECT_EQ(r1[r1.size() - 2]["payload"].value("state", ""), "INTERRUPTED");

  std::string other;
  for (const auto& f : of["r2"]) {
    EXPECT_NE(f["type"], "error") << f.dump();
    if (f["type"] == "assistant.text.final") {
      EXPECT_EQ(f["payload"].value("status", ""), "complete") << f.dump();
      other = f["payload"].value("content", "");
    }
  }
  EXPECT_EQ(other, "Bir iki");

  EXPECT_EQ(HttpDo("GET", URL("/api/conversations/" + doomed + "/messages")).status, 404);
  HttpReply msgs = HttpDo("GET", URL("/api/conversations/" + kept + "/messages"));
  EXPECT_NE(msgs.body.find("Bir iki"), std::string::npos) << msgs.body;
}

TEST_F(ChatTest, SigtermMidTurnInterruptsAndExitsCleanly) {
  ollama_.ScriptChat({Chunk("Uzun "), Delay(20s), Chunk("cevap"), Done(5, 2)});
  StartServer();
  std::string conv = CreateConversation();
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->SendText(TextMessage("r4", conv, "anlat").dump()));
  // The signal must wait for this piece: it proves that the turn is streaming, and the 20 s pause
  // then keeps it unfinished.
  ASSERT_TRUE(ReadUntil(*ws, "assistant.text.delta").has_value());

  proc_->Signal(SIGTERM);
  std::vector<json> frames;
  auto interrupted = ReadUntil(*ws, "assistant.interrupted", &frames);
  ASSERT_TRUE(interrupted.has_value()) << proc_->Stdout();
  EXPECT_EQ((*interrupted)["payload"].value("reason", ""), "shutdown") << interrupted->dump();
  // frames holds what was read up to assistant.interrupted, so finding the final text in it also
  // proves that it came first.
  bool sawFinal = false;
  for (const auto& f : frames) {
    if (f["type"] == "assistant.text.final") {
      sawFinal = true;
      EXPECT_EQ(f["payload"].value("status", ""), "interrupted") << f.dump();
    }
  }
  EXPECT_TRUE(sawFinal);

  auto st = proc_->Wait(30s);
  ASSERT_TRUE(st.has_value());
  // The process ends by itself with code 0 and prints its closing line, unlike the next test,
  // where the signal kills it and that line must be missing.
  EXPECT_EQ(st->code, 0) << proc_->Stderr();
  std::string out = proc_->Stdout();
  EXPECT_NE(out.find("kuvo-ai durdu"), std::string::npos) << out;
}

TEST_F(ChatTest, SecondSignalDuringShutdownEndsAtOnce) {
  // A model list that takes far longer than the test keeps one request open, so the graceful
  // shutdown waits for it until the second signal arrives.
  StartServer({{"HTTP_SHUTDOWN_TIMEOUT", "60s"}, {"OLLAMA_REQUEST_TIMEOUT", "120s"}});
  auto slowTags = testing::JSONReply(json{{"models", json::array()}});
  slowTags.head_delay = 60s;
  ollama_.QueueTags(slowTags);
  // Earlier requests for the list must not satisfy the wait below. If there had been 1 already, it
  // would wait for the count to reach 2.
  const std::size_t tags_before = ollama_.Count("/api/tags");
  // HttpDo blocks until the reply comes or the connection ends, so it needs its own thread. Its
  // result is ignored because the server is meant to die before replying.
  std::thread slow([this] { (void)HttpDo("GET", URL("/api/models")); });
  // The request is open once it has reached the model server.
  EXPECT_TRUE(ollama_.WaitForRequests("/api/tags", tags_before + 1, 10s)) << proc_->Stdout();

  proc_->Signal(SIGTERM);
  EXPECT_TRUE(proc_->WaitForOutput("kapatma sinyali alındı", 10s)) << proc_->Stdout();
  // The line is written just before the capture lets go of the signals, so a signal sent at
  // once may still be taken by it; the next one ends the process.
  std::optional<testing::ExitStatus> st;
  for (int i = 0; i < 50 && !st; ++i) {
    proc_->Signal(SIGTERM);
    st = proc_->Wait(200ms);
  }
  if (!st) {
    proc_->Signal(SIGKILL);  // so the open request ends and its thread can be joined
    (void)proc_->Wait(10s);
  }
  // No fatal assertion may come between the thread's start and this join: it would return with the
  // thread still joinable, and the destructor would then call std::terminate and take down the
  // whole test program.
  slow.join();
  ASSERT_TRUE(st.has_value()) << "a second signal did not end the process";
  // The process must have died from the signal itself, not exited with a code after a graceful
  // stop.
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(proc_->Stdout().find("kuvo-ai durdu"), std::string::npos);
}

}  // namespace
}  // namespace kuvo::e2e
