// The chat turn as the client sees it: frames, stored messages and events.

#include "internal/agent/agent_test_support.hpp"
#include "testing/eventually.hpp"

namespace kuvo::agent {
namespace {

using kuvo::testing::Chunk;
using kuvo::testing::Delay;
using kuvo::testing::Done;
using kuvo::testing::StreamError;

std::vector<std::string> v(std::initializer_list<std::string> l) { return l; }

void expectError(const Frames& f, std::string code, std::string message, bool retryable) {
  auto errs = f.payloads("error");
  ASSERT_EQ(errs.size(), 1u) << f.types().size();
  ordered_json want = {{"code", code}, {"message", message}};
  if (retryable) want["retryable"] = true;
  EXPECT_EQ(errs[0], want);
}

TEST_F(AgentTest, NormalTurnFrames) {
  const std::string conv = newConversation();
  ollama.ScriptChat({Chunk("Mer"), Chunk("haba!"), Done(12, 5)});
  turn(input(conv, "  Merhaba  "));

  EXPECT_EQ(frames.types(),
            v({"conversation.updated", "conversation.state", "assistant.thinking",
               "conversation.state", "assistant.text.delta", "assistant.text.delta",
               "assistant.text.final", "conversation.state"}));
  for (const auto& f : frames.all()) {
    EXPECT_EQ(f.ReplyTo, "req-1") << f.Type;
    EXPECT_EQ(f.ConversationID, conv) << f.Type;
  }
  EXPECT_EQ(frames.payloads("conversation.updated")[0], (ordered_json{{"title", "Merhaba"}}));
  auto states = frames.payloads("conversation.state");
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0]["state"], "THINKING");
  EXPECT_EQ(states[1]["state"], "SPEAKING");
  EXPECT_EQ(states[2]["state"], "IDLE");
  const std::string reply_id = frames.payloads("assistant.thinking")[0]["messageId"];
  EXPECT_TRUE(reply_id.starts_with("msg_"));
  auto deltas = frames.payloads("assistant.text.delta");
  EXPECT_EQ(deltas[0], (ordered_json{{"messageId", reply_id}, {"delta", "Mer"}}));
  EXPECT_EQ(deltas[1]["delta"], "haba!");
  auto final = frames.payloads("assistant.text.final")[0];
  EXPECT_EQ(final["messageId"], reply_id);
  EXPECT_EQ(final["content"], "Merhaba!");
  EXPECT_EQ(final["status"], "complete");
  EXPECT_EQ(final["model"], "test-model");
  EXPECT_EQ(final["promptTokens"], 12);
  EXPECT_EQ(final["completionTokens"], 5);

  auto msgs = stored(conv);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Role, "user");
  EXPECT_EQ(msgs[0].Content, "Merhaba");
  EXPECT_EQ(msgs[1].ID, reply_id);
  EXPECT_EQ(msgs[1].Role, "assistant");
  EXPECT_EQ(msgs[1].Content, "Merhaba!");
  EXPECT_EQ(msgs[1].Status, "complete");
  EXPECT_EQ(msgs[1].Model, "test-model");
  EXPECT_EQ(msgs[1].PromptTokens, 12);
  EXPECT_EQ(msgs[1].CompletionTokens, 5);

  EXPECT_EQ(bus->Types(), v({"UserMessageReceived", "AgentStarted", "AgentCompleted"}));
  auto events = bus->Events();
  EXPECT_EQ(events[1].Data, (json{{"messageId", reply_id}}));
  EXPECT_EQ(events[2].Data["messageId"], reply_id);
  EXPECT_TRUE(events[2].Data["latencyMs"].is_number_integer());
  for (const auto& e : events) {
    EXPECT_EQ(e.UserID, "u1");
    EXPECT_EQ(e.ConversationID, conv);
  }

  auto sent = modelMessages();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.front()["role"], "system");
  EXPECT_EQ(sent.back(), (ordered_json{{"role", "user"}, {"content", "Merhaba"}}));

  // Later messages do not rename the conversation, and the history goes to the model.
  frames.clear();
  turn(input(conv, "Nasılsın?", "u1", "req-2"));
  EXPECT_EQ(frames.types().front(), "conversation.state");
  sent = modelMessages(1);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], (ordered_json{{"role", "assistant"}, {"content", "Merhaba!"}}));
}

TEST_F(AgentTest, RequestedModelWins) {
  const std::string conv = newConversation();
  Input in = input(conv, "Selam");
  in.Payload.Model = " baska-model ";
  turn(in);
  EXPECT_EQ(ollama.Bodies("/api/chat")[0]["model"], "baska-model");
  EXPECT_EQ(frames.payloads("assistant.text.final")[0]["model"], "baska-model");
  EXPECT_EQ(stored(conv)[1].Model, "baska-model");
}

TEST_F(AgentTest, MessagesRejectedBeforeAnythingIsStored) {
  Config cfg;
  cfg.MaxInputRunes = 5;
  make(cfg);
  const std::string conv = newConversation();
  struct Case {
    std::string conv;
    std::string text;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"", "merhaba", "bad_request", "conversationId gerekli"},
      {conv, " \n\t ", "bad_request", "mesaj boş olamaz"},
      {conv, "çğüşöı", "too_large", "mesaj en fazla 5 karakter olabilir"},
  };
  for (const auto& c : cases) {
    frames.clear();
    turn(input(c.conv, c.text));
    EXPECT_EQ(frames.types(), v({"error"})) << c.message;
    expectError(frames, c.code, c.message, false);
  }
  EXPECT_TRUE(stored(conv).empty());
  EXPECT_EQ(ollama.Count("/api/chat"), 0u);

  // Five characters of two bytes each are within the limit.
  frames.clear();
  turn(input(conv, "çğüşö"));
  EXPECT_TRUE(frames.payloads("error").empty());
  EXPECT_EQ(stored(conv).size(), 2u);
}

TEST_F(AgentTest, AnotherUsersConversationIsNotFound) {
  const std::string conv = newConversation("owner");
  turn(input(conv, "merhaba", "intruder"));
  EXPECT_EQ(frames.types(), v({"error"}));
  expectError(frames, "bad_request", "konuşma bulunamadı", false);
  EXPECT_TRUE(stored(conv, "owner").empty());

  // The run slot is free again at once.
  frames.clear();
  turn(input(conv, "merhaba", "owner"));
  EXPECT_EQ(frames.payloads("assistant.text.final").size(), 1u);
}

TEST_F(AgentTest, StoreFailures) {
  const std::string conv = newConversation();
  repo->failAppendUser = true;
  turn(input(conv, "merhaba"));
  EXPECT_EQ(frames.types(), v({"error"}));
  expectError(frames, "internal", "mesaj kaydedilemedi", true);
  EXPECT_TRUE(logs.sink->Contains("kullanıcı mesajı kaydedilemedi"));
  repo->failAppendUser = false;

  frames.clear();
  repo->failMessages = true;
  turn(input(conv, "merhaba"));
  // The title came from the stored message before the history read failed.
  EXPECT_EQ(frames.types(), v({"conversation.updated", "error"}));
  expectError(frames, "internal", "konuşma geçmişi okunamadı", true);
  EXPECT_TRUE(logs.sink->Contains("geçmiş okunamadı"));
  repo->failMessages = false;

  // A reply the store keeps refusing is tried a few times; the client still gets its frames
  // and, after the final one, the news that the reply was not kept.
  frames.clear();
  repo->failAppendAssistant = true;
  turn(input(conv, "merhaba"));
  EXPECT_EQ(frames.payloads("assistant.text.final")[0]["status"], "complete");
  auto types = frames.types();
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
            v({"assistant.text.final", "error", "conversation.state"}));
  expectError(frames, "internal", "yanıt kaydedilemedi", true);
  EXPECT_EQ(frames.all()[types.size() - 2].ReplyTo, "req-1");
  EXPECT_EQ(frames.payloads("conversation.state").back()["state"], "IDLE");
  EXPECT_EQ(repo->assistantAppends, 4);
  EXPECT_TRUE(logs.sink->Contains("asistan mesajı kaydedilemedi, yeniden denenecek"));
  EXPECT_TRUE(logs.sink->Contains("msg=\"asistan mesajı kaydedilemedi\""));
  for (const auto& m : stored(conv)) EXPECT_EQ(m.Role, "user");
  EXPECT_EQ(ollama.Count("/api/chat"), 1u);
}

// A store that comes back within the retries keeps the reply and the client hears of nothing;
// one that does not is reported after the turn's own closing frame, whatever the outcome.
TEST_F(AgentTest, AReplyIsStoredAgainWhileTheStoreRecovers) {
  struct Case {
    std::string name;
    std::vector<kuvo::testing::OllamaStep> script;
    int failures;  // replies refused before the store answers again
    std::vector<std::string> tail;
    int attempts;
  };
  const std::vector<Case> cases = {
      {"recovers", {Chunk("Tamam."), Done(1, 1)}, 3,
       v({"assistant.text.delta", "assistant.text.final", "conversation.state"}), 4},
      {"stays down", {Chunk("Tamam."), Done(1, 1)}, 100,
       v({"assistant.text.final", "error", "conversation.state"}), 4},
      {"failed generation", {Chunk("Yarı"), StreamError("model çöktü")}, 100,
       v({"assistant.text.final", "error", "error", "conversation.state", "conversation.state"}),
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conv = newConversation();
    frames.clear();
    repo->assistantAppends = 0;
    repo->assistantFailures = c.failures;
    ollama.ScriptChat(c.script);
    turn(input(conv, "merhaba"));
    repo->assistantFailures = 0;

    EXPECT_EQ(repo->assistantAppends, c.attempts);
    auto types = frames.types();
    ASSERT_GE(types.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(types.end() - c.tail.size(), types.end()), c.tail);
    const auto final = frames.payloads("assistant.text.final")[0];
    auto errs = frames.payloads("error");
    auto msgs = stored(conv);
    if (c.failures < c.attempts) {
      EXPECT_TRUE(errs.empty());
      ASSERT_EQ(msgs.size(), 2u);
      EXPECT_EQ(msgs[1].Content, final["content"]);
      EXPECT_EQ(msgs[1].ID, final["messageId"]);
      continue;
    }
    EXPECT_EQ(msgs.size(), 1u);
    ASSERT_FALSE(errs.empty());
    EXPECT_EQ(errs.back(), (ordered_json{{"code", "internal"},
                                         {"message", "yanıt kaydedilemedi"},
                                         {"retryable", true}}));
    for (const auto& f : frames.all()) EXPECT_EQ(f.ReplyTo, "req-1") << f.Type;
  }
}

// A write that reached the store but whose acknowledgement was lost is tried again, and the
// repeat finds its own message; when every try loses its acknowledgement, reading the message
// back finds it. The turn goes on as if nothing happened and each message is kept once, so a
// client has no reason to send its message again.
TEST_F(AgentTest, AWriteWhoseAcknowledgementWasLostCountsAsSaved) {
  struct Case {
    std::string name;
    int userAcksLost;
    int assistantAcksLost;
  };
  // Four is every try: only reading the message back shows that it was kept.
  const Case cases[] = {{"user message", 1, 0},          {"reply", 0, 1},
                        {"both", 1, 1},                  {"user message, every try", 4, 0},
                        {"reply, every try", 0, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conv = turnLosingAcks(c.userAcksLost, c.assistantAcksLost);

    EXPECT_TRUE(frames.payloads("error").empty()) << frames.payloads("error")[0];
    auto finals = frames.payloads("assistant.text.final");
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["status"], "complete");
    EXPECT_EQ(frames.payloads("conversation.updated").size(), 1u);
    auto msgs = stored(conv);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].Role, "user");
    EXPECT_EQ(msgs[0].Content, "merhaba");
    EXPECT_EQ(msgs[1].ID, finals[0]["messageId"]);
    EXPECT_EQ(logs.sink->Contains("kullanıcı mesajı kaydedilemedi, yeniden denenecek"),
              c.userAcksLost > 0);
    EXPECT_EQ(logs.sink->Contains("asistan mesajı kaydedilemedi, yeniden denenecek"),
              c.assistantAcksLost > 0);
    EXPECT_FALSE(logs.sink->Contains("level=ERROR")) << logs.sink->Text();
  }
}

// When every try lost its acknowledgement and the message cannot be read back either, for as
// long as the store's time allows, nobody knows whether it was kept: the client is told just
// that, never that it was not kept.
TEST_F(AgentTest, AMessageThatCannotBeReadBackIsReportedUnknown) {
  struct Case {
    std::string name;
    int userAcksLost;
    int assistantAcksLost;
    std::string message;
  };
  const Case cases[] = {{"user message", 4, 0, "mesajın kaydedilip kaydedilmediği bilinmiyor"},
                        {"reply", 0, 4, "yanıtın kaydedilip kaydedilmediği bilinmiyor"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repo->failReadBack = true;
    turnLosingAcks(c.userAcksLost, c.assistantAcksLost);
    repo->failReadBack = false;

    auto errs = frames.payloads("error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0], (ordered_json{{"code", "internal"}, {"message", c.message},
                                     {"retryable", true}}));
    EXPECT_TRUE(logs.sink->Contains(
        "msg=\"kayıt geri okunamadı, saklanıp saklanmadığı bilinmiyor\" err=\"okuma hatası\""))
        << logs.sink->Text();
  }
}

// A frame sent again with its id after the turn's reply was stored (the client never saw how it
// ended) gets that reply as the turn ended, not a second one: the model is not asked again and
// the conversation keeps one reply.
TEST_F(AgentTest, AMessageSentAgainAfterItsReplyWasStoredGetsThatReply) {
  struct Case {
    std::string name;
    std::vector<kuvo::testing::OllamaStep> script;
    std::vector<std::string> states;  // the closing states of the turn, sent again
  };
  const Case cases[] = {
      {"complete", {Chunk("Mer"), Chunk("haba!"), Done(12, 5)}, v({"IDLE"})},
      {"failed generation", {Chunk("Yarı"), StreamError("model çöktü")}, v({"ERROR", "IDLE"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conv = newConversation();
    frames.clear();
    const std::size_t asked = ollama.Count("/api/chat");
    ollama.ScriptChat(c.script);
    turn(input(conv, "merhaba"));
    const ordered_json first = frames.payloads("assistant.text.final").at(0);
    const std::size_t events = bus->Events().size();

    frames.clear();
    turn(input(conv, "merhaba"));
    EXPECT_EQ(ollama.Count("/api/chat"), asked + 1) << "the model was asked again";
    std::vector<std::string> want = {"assistant.text.final"};
    for (std::size_t i = 0; i < c.states.size(); ++i) want.push_back("conversation.state");
    EXPECT_EQ(frames.types(), want);
    EXPECT_EQ(frames.payloads("assistant.text.final").at(0), first);
    std::vector<std::string> states;
    for (const auto& s : frames.payloads("conversation.state")) states.push_back(s["state"]);
    EXPECT_EQ(states, c.states);
    for (const auto& f : frames.all()) {
      EXPECT_EQ(f.ReplyTo, "req-1") << f.Type;
      EXPECT_EQ(f.ConversationID, conv) << f.Type;
    }
    auto msgs = stored(conv);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].ID, first["messageId"]);
    // No second turn began: nothing started, completed or failed again.
    for (std::size_t i = events; i < bus->Events().size(); ++i) {
      EXPECT_EQ(bus->Events()[i].Type, "UserMessageReceived");
    }
  }
}

// A frame sent again whose first turn stored no reply runs as a turn of its own, and the reply
// it makes is kept once.
TEST_F(AgentTest, AMessageSentAgainWithoutAStoredReplyIsAnsweredAnew) {
  const std::string conv = newConversation();
  repo->failAppendAssistant = true;
  turn(input(conv, "merhaba"));
  repo->failAppendAssistant = false;
  ASSERT_EQ(stored(conv).size(), 1u);

  frames.clear();
  turn(input(conv, "merhaba"));
  EXPECT_EQ(ollama.Count("/api/chat"), 2u);
  EXPECT_TRUE(frames.payloads("error").empty());
  auto msgs = stored(conv);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].ID, frames.payloads("assistant.text.final").at(0)["messageId"]);
}

// A user message held on its way lands while the turn reads it back. The tries after it were
// refused before they were sent, but the held one may still land, so the read-back keeps looking
// instead of taking "not found" for "not kept": it finds the message and the turn goes on.
TEST_F(AgentTest, AMessageHeldOnItsWayIsFoundWhileItMayStillLand) {
  const std::string conv = newConversation();
  repo->userHeldUntilRead = 3;
  turn(input(conv, "merhaba"));
  EXPECT_TRUE(frames.payloads("error").empty()) << frames.payloads("error")[0];
  EXPECT_EQ(frames.payloads("assistant.text.final").size(), 1u);
  auto msgs = stored(conv);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Content, "merhaba");
  EXPECT_FALSE(logs.sink->Contains("level=ERROR")) << logs.sink->Text();
}

// A user message is tried again like the reply while the store is down for a moment.
TEST_F(AgentTest, AUserMessageIsStoredAgainWhileTheStoreRecovers) {
  const std::string conv = newConversation();
  repo->failAppendUser = true;
  std::thread recover([&] {
    EXPECT_TRUE(kuvo::testing::Eventually([&] {
      return logs.sink->Contains("kullanıcı mesajı kaydedilemedi, yeniden denenecek");
    }));
    repo->failAppendUser = false;
  });
  turn(input(conv, "merhaba"));
  recover.join();
  EXPECT_TRUE(frames.payloads("error").empty());
  EXPECT_EQ(frames.payloads("assistant.text.final").size(), 1u);
  EXPECT_EQ(stored(conv).size(), 2u);
}

// The message is kept when only naming the conversation fails: the turn goes on without the
// new title, and the log says why the conversation has none.
TEST_F(AgentTest, ATitleThatCannotBeSetDoesNotStopTheTurn) {
  const std::string conv = newConversation();
  repo->failTitle = true;
  ollama.ScriptChat({Chunk("Tamam."), Done(1, 1)});
  turn(input(conv, "merhaba"));
  EXPECT_TRUE(frames.payloads("error").empty());
  EXPECT_TRUE(frames.payloads("conversation.updated").empty());
  auto finals = frames.payloads("assistant.text.final");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["status"], "complete");
  EXPECT_EQ(stored(conv).size(), 2u);
  EXPECT_TRUE(logs.sink->Contains(
      "level=WARN msg=\"konuşma başlığı güncellenemedi\" err=\"başlık yazılamadı\""))
      << logs.sink->Text();
  EXPECT_FALSE(logs.sink->Contains("kullanıcı mesajı kaydedilemedi")) << logs.sink->Text();
}

// Shutdown does not wait out the retries: the turn gives up at once and says so.
TEST_F(AgentTest, ClosingTheAgentEndsTheReplyRetries) {
  const std::string conv = newConversation();
  repo->failAppendAssistant = true;
  ollama.ScriptChat({Chunk("Tamam."), Done(1, 1)});
  std::thread running([&] { turn(input(conv, "merhaba")); });
  ASSERT_TRUE(kuvo::testing::Eventually([&] { return repo->assistantAppends >= 1; }));
  EXPECT_FALSE(agent->Close(Context::Background()));
  running.join();
  EXPECT_LT(repo->assistantAppends, 4);
  auto errs = frames.payloads("error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["message"], "yanıt kaydedilemedi");
  EXPECT_EQ(frames.types().back(), "conversation.state");
}

// Runs a turn on its own thread whose model stalls after one piece.
class StalledTurn {
 public:
  StalledTurn(kuvo::testing::FakeOllama& ollama, Agent& agent, Frames& frames, Input in,
              Context ctx = Context::Background())
      : in_(std::move(in)) {
    ollama.ScriptChat({Chunk("Yarım"), Delay(60s), Done(1, 1)});
    thread_ = std::thread([&agent, &frames, ctx, this] {
      agent.HandleText(ctx, frames.emit(), in_);
    });
    EXPECT_TRUE(frames.waitFor("assistant.text.delta"));
  }
  ~StalledTurn() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  Input in_;
  std::thread thread_;
};

TEST_F(AgentTest, BusyWhileATurnRuns) {
  const std::string conv = newConversation();
  const std::string other = newConversation();
  StalledTurn running(ollama, *agent, frames, input(conv, "uzun anlat"));

  Frames second;
  agent->HandleText(Context::Background(), second.emit(), input(conv, "ikinci", "u1", "req-2"));
  EXPECT_EQ(second.types(), v({"error"}));
  expectError(second, "busy", "bu konuşmada zaten bir yanıt üretiliyor", true);
  EXPECT_EQ(second.all()[0].ReplyTo, "req-2");

  // Another conversation runs at once.
  Frames third;
  agent->HandleText(Context::Background(), third.emit(), input(other, "başka", "u1", "req-3"));
  EXPECT_EQ(third.payloads("assistant.text.final")[0]["status"], "complete");

  EXPECT_TRUE(agent->Cancel("u1", conv, "user"));
  running.join();
  EXPECT_EQ(frames.payloads("assistant.text.final")[0]["status"], "interrupted");
}

// A message to someone else's conversation never touches its run slot: while the owner's turn
// runs it is answered exactly as a missing conversation, not "busy".
TEST_F(AgentTest, ForeignConversationLooksMissingWhileItsTurnRuns) {
  const std::string conv = newConversation("owner");
  StalledTurn running(ollama, *agent, frames, input(conv, "uzun anlat", "owner"));

  Frames foreign, missing;
  agent->HandleText(Context::Background(), foreign.emit(), input(conv, "merhaba", "intruder"));
  agent->HandleText(Context::Background(), missing.emit(),
                    input("conv-yok", "merhaba", "intruder"));
  EXPECT_EQ(foreign.types(), v({"error"}));
  expectError(foreign, "bad_request", "konuşma bulunamadı", false);
  EXPECT_EQ(foreign.payloads("error"), missing.payloads("error"));
  // Nor can the intruder stop the owner's turn.
  EXPECT_FALSE(agent->Cancel("intruder", conv, "user"));

  EXPECT_TRUE(agent->Cancel("owner", conv, "user"));
  running.join();
  EXPECT_EQ(frames.payloads("assistant.text.final")[0]["status"], "interrupted");
}

// Many foreign messages caught in the middle of their checks leave the owner's turn alone.
TEST_F(AgentTest, FloodOfForeignMessagesNeverMakesTheOwnerBusy) {
  const std::string conv = newConversation("owner");
  constexpr int kIntruders = 8;
  repo->holdNextReads(kIntruders);
  std::vector<Frames> foreign(kIntruders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kIntruders; ++i) {
    threads.emplace_back([&, i] {
      agent->HandleText(Context::Background(), foreign[i].emit(),
                        input(conv, "merhaba", "intruder", "req-" + std::to_string(i)));
    });
  }
  const bool all_held = repo->waitHeld(kIntruders);

  turn(input(conv, "merhaba", "owner"));
  repo->releaseReads();
  for (auto& t : threads) t.join();

  EXPECT_TRUE(all_held);
  EXPECT_TRUE(frames.payloads("error").empty());
  ASSERT_EQ(frames.payloads("assistant.text.final").size(), 1u);
  EXPECT_EQ(frames.payloads("assistant.text.final")[0]["status"], "complete");
  for (const Frames& f : foreign) expectError(f, "bad_request", "konuşma bulunamadı", false);
  EXPECT_EQ(stored(conv, "owner").size(), 2u);
}

// A client that sends its next message the moment its turn's last frame arrives finds the
// conversation free, whichever way the turn ended.
TEST_F(AgentTest, SlotIsFreeWhenTheLastFrameArrives) {
  struct Case {
    std::string name;
    bool failHistory;
    std::string lastType;
  };
  for (const Case& c : std::vector<Case>{
           {"completed turn", false, "conversation.state"},
           {"failed history read", true, "error"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string conv = newConversation();
    repo->failMessages = c.failHistory;
    Frames first, next;
    bool sent = false;
    // Counts the frames still to come after the one that triggers the next message.
    int after = 0;
    Emit emit = [&](protocol::Outbound f) {
      if (sent) ++after;
      const bool last = f.Type == c.lastType &&
                        (f.Type != "conversation.state" || (*f.Payload)["state"] == "IDLE");
      first.emit()(std::move(f));
      if (last && !sent) {
        sent = true;
        agent->HandleText(Context::Background(), next.emit(),
                          input(conv, "hemen ikinci", "u1", "req-2"));
      }
    };
    agent->HandleText(Context::Background(), emit, input(conv, "birinci"));
    repo->failMessages = false;

    ASSERT_TRUE(sent);
    EXPECT_EQ(after, 0);
    for (const auto& e : next.payloads("error")) EXPECT_NE(e["code"], "busy");
    EXPECT_FALSE(next.all().empty());
  }
}

TEST_F(AgentTest, CancelInterruptsAndKeepsThePartialReply) {
  const std::string conv = newConversation();
  StalledTurn running(ollama, *agent, frames, input(conv, "uzun anlat"));

  // Another user cannot stop the turn, and a conversation without a turn has nothing to stop.
  EXPECT_FALSE(agent->Cancel("u2", conv, "user"));
  EXPECT_FALSE(agent->Cancel("u1", "conv_none", "user"));
  EXPECT_TRUE(agent->Cancel("u1", conv, ""));
  running.join();

  EXPECT_EQ(frames.types(),
            v({"conversation.updated", "conversation.state", "assistant.thinking",
               "conversation.state", "assistant.text.delta", "assistant.text.final",
               "assistant.interrupted", "conversation.state", "conversation.state"}));
  const std::string reply_id = frames.payloads("assistant.thinking")[0]["messageId"];
  auto final = frames.payloads("assistant.text.final")[0];
  EXPECT_EQ(final["status"], "interrupted");
  EXPECT_EQ(final["content"], "Yarım");
  EXPECT_EQ(frames.payloads("assistant.interrupted")[0],
            (ordered_json{{"messageId", reply_id}, {"partial", "Yarım"}, {"reason", "user"}}));
  auto states = frames.payloads("conversation.state");
  EXPECT_EQ(states[2]["state"], "INTERRUPTED");
  EXPECT_EQ(states[3]["state"], "IDLE");

  auto msgs = stored(conv);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Content, "Yarım");
  EXPECT_EQ(msgs[1].Status, "interrupted");
  auto events = bus->Events();
  EXPECT_EQ(events.back().Type, "ConversationInterrupted");
  EXPECT_EQ(events.back().Data, (json{{"messageId", reply_id}, {"reason", "user"}}));
  EXPECT_FALSE(agent->Cancel("u1", conv, "user")) << "the run removed itself";
}

// A cancel that names a turn stops that turn only: a turn of the conversation that it does not
// name (a later one, once the named one has ended) runs on.
TEST_F(AgentTest, ACancelNamingATurnStopsOnlyThatTurn) {
  const std::string conv = newConversation();
  Input in = input(conv, "uzun anlat");
  in.Turn = 7;
  StalledTurn running(ollama, *agent, frames, in);
  // Had it stopped the turn, its reason would be the one kept.
  EXPECT_FALSE(agent->Cancel("u1", conv, "another turn's", 6));
  EXPECT_TRUE(agent->Cancel("u1", conv, "preempted", 7));
  running.join();
  EXPECT_EQ(frames.payloads("assistant.interrupted")[0]["reason"], "preempted");
}

TEST_F(AgentTest, FirstCancelReasonIsKept) {
  const std::string conv = newConversation();
  StalledTurn running(ollama, *agent, frames, input(conv, "uzun anlat"));
  EXPECT_TRUE(agent->Cancel("u1", conv, "interrupt"));
  agent->Cancel("u1", conv, "user");
  running.join();
  EXPECT_EQ(frames.payloads("assistant.interrupted")[0]["reason"], "interrupt");
}

// A conversation deleted while its answer streams stops the answer there: nothing further is
// streamed, no reply is stored, and its client learns that the conversation is gone, which no
// retry mends. Another conversation's answer of the same user streams on to its end.
TEST_F(AgentTest, DeletingAConversationStopsItsAnswerAlone) {
  const std::string conv = newConversation();
  const std::string other = newConversation();
  ollama.ScriptChat({Chunk("Yarım"), Delay(20s), Chunk(" devamı"), Done(1, 2)});
  std::thread running([&] { turn(input(conv, "uzun anlat")); });
  ASSERT_TRUE(frames.waitFor("assistant.text.delta"));
  ollama.ScriptChat({Chunk("Bir"), Delay(2s), Chunk(" iki"), Done(1, 2)});
  Frames second;
  std::thread streaming([&] {
    agent->HandleText(Context::Background(), second.emit(), input(other, "başka", "u1", "req-2"));
  });
  ASSERT_TRUE(second.waitFor("assistant.text.delta"));

  // Another user's delete finds nothing of theirs and stops nothing.
  EXPECT_TRUE(errors::Is(svc->Delete(Context::Background(), "u2", conv), conversation::ErrNotFound));
  ASSERT_TRUE(second.payloads("assistant.text.final").empty()) << "the other answer still streams";
  const std::size_t before_delete = frames.all().size();
  ASSERT_FALSE(svc->Delete(Context::Background(), "u1", conv));
  // The turn ends without waiting for the model's stream.
  const bool ended = frames.waitFor("assistant.text.final", 10s);
  running.join();
  streaming.join();
  ASSERT_TRUE(ended) << "the answer went on after its conversation was deleted";

  EXPECT_EQ(before_delete, 5u);
  EXPECT_EQ(frames.types(),
            v({"conversation.updated", "conversation.state", "assistant.thinking",
               "conversation.state", "assistant.text.delta", "assistant.text.final",
               "assistant.interrupted", "error", "conversation.state", "conversation.state"}));
  for (const auto& f : frames.all()) EXPECT_EQ(f.ReplyTo, "req-1") << f.Type;
  const std::string reply_id = frames.payloads("assistant.thinking")[0]["messageId"];
  auto final = frames.payloads("assistant.text.final")[0];
  EXPECT_EQ(final["status"], "interrupted");
  EXPECT_EQ(final["content"], "Yarım");
  EXPECT_EQ(frames.payloads("assistant.interrupted")[0],
            (ordered_json{{"messageId", reply_id}, {"partial", "Yarım"}, {"reason", "deleted"}}));
  expectError(frames, "bad_request", "konuşma bulunamadı", false);
  auto states = frames.payloads("conversation.state");
  EXPECT_EQ(states[2]["state"], "INTERRUPTED");
  EXPECT_EQ(states[3]["state"], "IDLE");
  // Nothing was stored under the deleted conversation, nor tried.
  EXPECT_EQ(repo->assistantAppends, 1) << "only the other conversation's reply";
  EXPECT_TRUE(errors::Is(repo->inner->Messages(Context::Background(), conv, 0).error(),
                         conversation::ErrNotFound));
  EXPECT_FALSE(agent->Cancel("u1", conv, "user")) << "the run removed itself";

  // The other conversation's answer was left to stream on.
  auto other_final = second.payloads("assistant.text.final");
  ASSERT_EQ(other_final.size(), 1u);
  EXPECT_EQ(other_final[0]["status"], "complete");
  EXPECT_EQ(other_final[0]["content"], "Bir iki");
  EXPECT_TRUE(second.payloads("error").empty());
  auto kept = stored(other);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].Content, "Bir iki");
}

// A conversation deleted at another step of its turn ends the turn the same way: the client is
// told the conversation is gone, never that trying again may help.
TEST_F(AgentTest, AConversationDeletedAtAnyStepIsToldGone) {
  struct Case {
    std::string name;
    std::atomic<bool> FlakyRepo::*gone;
    std::vector<std::string> types;
    std::string status;  // of "assistant.text.final", when the turn got that far
  };
  const std::vector<Case> cases = {
      {"as the history is read", &FlakyRepo::goneAtHistory,
       v({"conversation.updated", "error"}), ""},
      {"as the reply is stored", &FlakyRepo::goneAtReply,
       v({"conversation.updated", "conversation.state", "assistant.thinking",
          "conversation.state", "assistant.text.delta", "assistant.text.final", "error",
          "conversation.state"}),
       "complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conv = newConversation();
    frames.clear();
    (*repo).*c.gone = true;
    ollama.ScriptChat({Chunk("Tamam."), Done(1, 1)});
    turn(input(conv, "merhaba"));
    (*repo).*c.gone = false;
    EXPECT_EQ(frames.types(), c.types);
    expectError(frames, "bad_request", "konuşma bulunamadı", false);
    if (!c.status.empty()) {
      EXPECT_EQ(frames.payloads("assistant.text.final")[0]["status"], c.status);
      EXPECT_EQ(frames.payloads("conversation.state").back()["state"], "IDLE");
    }
    EXPECT_FALSE(logs.sink->Contains("kaydedilemedi"));
    EXPECT_FALSE(logs.sink->Contains("okunamadı"));
  }
}

TEST_F(AgentTest, ClientDisconnectStillStoresBothMessages) {
  const std::string conv = newConversation();
  auto [session, hang_up] = WithCancel(Context::Background());
  {
    StalledTurn running(ollama, *agent, frames, input(conv, "uzun anlat"), session);
    hang_up();
  }
  EXPECT_EQ(frames.payloads("assistant.interrupted")[0]["reason"], "disconnect");
  auto msgs = stored(conv);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Content, "uzun anlat");
  EXPECT_EQ(msgs[1].Content, "Yarım");
  EXPECT_EQ(msgs[1].Status, "interrupted");
}

TEST_F(AgentTest, GenerationDeadline) {
  Config cfg;
  cfg.GenerationTimeout = 300ms;
  make(cfg);
  const std::string conv = newConversation();
  ollama.ScriptChat({Chunk("Ya"), Delay(60s), Done(1, 1)});
  turn(input(conv, "uzun anlat"));

  EXPECT_EQ(frames.payloads("assistant.text.final")[0]["status"], "error");
  EXPECT_EQ(frames.payloads("assistant.text.final")[0]["content"], "Ya");
  expectError(frames, "llm_error", "yanıt süresi aşıldı", true);
  auto states = frames.payloads("conversation.state");
  EXPECT_EQ(states[states.size() - 2]["state"], "ERROR");
  EXPECT_EQ(states.back()["state"], "IDLE");
  EXPECT_EQ(bus->Events().back().Data["error"], "timeout");
  auto msgs = stored(conv);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Status, "error");
}

TEST_F(AgentTest, ProviderFailureKeepsWhatCame) {
  const std::string conv = newConversation();
  ollama.ScriptChat({Chunk("Kıs"), StreamError("model çöktü")});
  turn(input(conv, "anlat"));

  EXPECT_EQ(frames.types(),
            v({"conversation.updated", "conversation.state", "assistant.thinking",
               "conversation.state", "assistant.text.delta", "assistant.text.final", "error",
               "conversation.state", "conversation.state"}));
  expectError(frames, "llm_error", "LLM isteği başarısız: ollama: model çöktü", true);
  EXPECT_EQ(frames.payloads("assistant.text.final")[0]["content"], "Kıs");
  EXPECT_TRUE(logs.sink->Contains("LLM üretimi başarısız"));
  EXPECT_EQ(bus->Events().back().Data["error"], "ollama: model çöktü");
  EXPECT_EQ(stored(conv)[1].Status, "error");
}

TEST_F(AgentTest, EmptyAnswer) {
  const std::string conv = newConversation();
  ollama.ScriptChat({Chunk("  \n"), Done(4, 0)});
  turn(input(conv, "merhaba"));

  // A blank piece still reaches the client; the reply is judged as a whole.
  EXPECT_EQ(frames.types(),
            v({"conversation.updated", "conversation.state", "assistant.thinking",
               "conversation.state", "assistant.text.delta", "assistant.text.final", "error",
               "conversation.state", "conversation.state"}));
  expectError(frames, "llm_error", "model boş yanıt döndürdü", true);
  EXPECT_EQ(frames.payloads("assistant.text.final")[0]["status"], "error");
  EXPECT_EQ(bus->Events().back().Data["error"], "empty response");
  EXPECT_EQ(stored(conv).size(), 1u) << "a blank reply is not stored";
}

TEST_F(AgentTest, NoSpeakingWithoutText) {
  const std::string conv = newConversation();
  ollama.ScriptChat({Done(4, 0)});
  turn(input(conv, "merhaba"));
  EXPECT_EQ(frames.types(),
            v({"conversation.updated", "conversation.state", "assistant.thinking",
               "assistant.text.final", "error", "conversation.state", "conversation.state"}));
}

TEST_F(AgentTest, CloseCancelsTurnsAndWaitsForLearning) {
  auto learner = std::make_shared<FakeLearner>();
  learner->waitForContext = true;
  agent->SetMemory(nullptr, learner);
  const std::string done_conv = newConversation();
  turn(input(done_conv, "Benim adım Ayşe"));
  ASSERT_TRUE(learner->waitForRequest());
  const LearnRequest req = learner->requests()[0];
  EXPECT_EQ(req.UserID, "u1");
  EXPECT_EQ(req.ConversationID, done_conv);
  EXPECT_EQ(req.Text, "Benim adım Ayşe");
  EXPECT_EQ(req.Model, "test-model");

  frames.clear();
  const std::string conv = newConversation();
  StalledTurn running(ollama, *agent, frames, input(conv, "uzun anlat"));
  EXPECT_FALSE(agent->Close(Context::Background()));
  // Close returned only after the turn ended and the learner was released by the shutdown.
  EXPECT_TRUE(errors::Is(learner->sawEnd, ErrCanceled));
  EXPECT_EQ(frames.payloads("assistant.interrupted")[0]["reason"], "shutdown");
  EXPECT_EQ(stored(conv)[1].Status, "interrupted");
  EXPECT_EQ(learner->requests().size(), 1u) << "an interrupted turn is not learned from";
  running.join();

  Frames after;
  agent->HandleText(Context::Background(), after.emit(), input(done_conv, "yeniden"));
  EXPECT_EQ(after.types(), v({"error"}));
  expectError(after, "busy", "bu konuşmada zaten bir yanıt üretiliyor", true);
}

TEST_F(AgentTest, CloseGivesUpAtItsDeadline) {
  auto learner = std::make_shared<FakeLearner>();
  learner->waitForRelease = true;
  agent->SetMemory(nullptr, learner);
  turn(input(newConversation(), "Benim adım Ayşe"));
  ASSERT_TRUE(learner->waitForRequest());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  EXPECT_TRUE(errors::Is(agent->Close(ctx), ErrDeadlineExceeded));
  cancel();
  learner->release();
  EXPECT_FALSE(agent->Close(Context::Background()));
}

TEST_F(AgentTest, LearningIsLogged) {
  auto learner = std::make_shared<FakeLearner>();
  learner->saved = 2;
  agent->SetMemory(nullptr, learner);
  const std::string conv = newConversation();
  turn(input(conv, "Kızımın adı Zeynep"));
  EXPECT_FALSE(agent->Close(Context::Background()));
  EXPECT_TRUE(logs.sink->Contains("kalıcı belleğe anı yazıldı"));
  EXPECT_TRUE(logs.sink->Contains("anı=2"));
}

TEST_F(AgentTest, HistoryIsFittedToTheWindow) {
  Config cfg;
  cfg.Options.ContextSize = 600;
  make(cfg);
  const std::string conv = newConversation();
  for (int i = 0; i < 30; ++i) {
    turn(input(conv, "soru " + std::to_string(i) + " " + std::string(200, 'x')));
  }
  logs.sink->Clear();
  turn(input(conv, "son soru"));
  EXPECT_TRUE(logs.sink->Contains("bağlam kırpıldı"));
  EXPECT_TRUE(logs.sink->Contains("conversation=" + conv));
  EXPECT_TRUE(logs.sink->Contains("window=600"));
  auto sent = modelMessages(30);
  ASSERT_FALSE(sent.empty());
  const std::string system = sent.front()["content"];
  EXPECT_NE(system.find("[Bağlam notu: konuşmanın en eski "), std::string::npos);
  EXPECT_EQ(sent.back()["content"], "son soru");
  EXPECT_LT(sent.size(), 61u);
}

TEST_F(AgentTest, MaxHistoryLimitsWhatIsRead) {
  Config cfg;
  cfg.MaxHistory = 3;
  make(cfg);
  const std::string conv = newConversation();
  turn(input(conv, "bir"));
  turn(input(conv, "iki"));
  turn(input(conv, "üç"));
  auto sent = modelMessages(2);
  // The system prompt, then the last three stored messages: "iki", its reply, "üç".
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1]["content"], "iki");
  EXPECT_EQ(sent[3]["content"], "üç");
}

}  // namespace
}  // namespace kuvo::agent
