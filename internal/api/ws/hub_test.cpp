// Sessions driven through an in-memory connection: dispatch of every inbound frame, chat turns
// with their slots and cancellation, broadcasts, the slow-client rule, shutdown draining, and
// the memory and notification bridges.

#include "internal/api/ws/hub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/api/ws/test_fakes.hpp"
#include "pkg/limits/limits.hpp"
#include "pkg/log/log.hpp"
#include "testing/eventually.hpp"

namespace kuvo::ws {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ClientFrame;
using testing::FakeAgent;
using testing::FakeConn;
using testing::Served;
using testing::TurnFrame;

json WithoutAt(json f) {
  f.erase("at");
  return f;
}

// The "busy" error frame (without its time) answering a text.message that found no slot.
json BusyFrame(const std::string& conversation, const std::string& reply_to) {
  return json{{"type", "error"},
              {"conversationId", conversation},
              {"replyTo", reply_to},
              {"payload",
               {{"code", "busy"},
                {"message", "bu bağlantıda çok fazla eşzamanlı yanıt üretiliyor"},
                {"retryable", true}}}};
}

// A turn that announces itself and then waits until it is released or cancelled.
struct HeldTurns {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, bool> release;
  std::vector<agent::Input> inputs;

  FakeAgent::Turn Turn() {
    return [this](const Context& ctx, const agent::Emit& emit, const agent::Input& in) {
      {
        std::lock_guard lock(mu);
        inputs.push_back(in);
      }
      emit(TurnFrame(in, protocol::kServerConversationState,
                     protocol::StatePayload{std::string(protocol::kStateThinking)}));
      {
        std::unique_lock lock(mu);
        while (!release[in.ConversationID] && !ctx.Done()) cv.wait_for(lock, 5ms);
      }
      emit(TurnFrame(in, protocol::kServerConversationState,
                     protocol::StatePayload{std::string(protocol::kStateIdle)}));
    };
  }
  void Release(const std::string& conversation) {
    std::lock_guard lock(mu);
    release[conversation] = true;
    cv.notify_all();
  }
  // The conversation's next turn waits again.
  void Hold(const std::string& conversation) {
    std::lock_guard lock(mu);
    release[conversation] = false;
  }
};

// Runs sessions of one hub, each served as the parameter says, and ends them at the end of the
// test.
class HubTest : public ::testing::TestWithParam<Served> {
 protected:
  void SetUp() override { capture_ = log::NewCaptureLogger(); }

  void TearDown() override { testing::EndAll(hub_, conns_, threads_); }

  void MakeHub(std::shared_ptr<ChatAgent> agent, Options opts = {}) {
    hub_ = NewHub(std::move(agent), capture_.logger, opts);
  }

  // Serves conn in the background until the test ends.
  // group: the client's address group.
  void Start(std::shared_ptr<FakeConn> conn, const std::string& user,
             std::optional<Login> login = std::nullopt, const std::string& group = {}) {
    conns_.push_back(conn);
    threads_.emplace_back([how = GetParam(), hub = hub_, conn, user, login, group] {
      testing::Serve(how, hub, conn, user, login, group);
    });
  }

  // A served connection, registered and reading once this returns.
  std::shared_ptr<FakeConn> Connect(const std::string& user, std::size_t capacity = 256,
                                    std::optional<Login> login = std::nullopt,
                                    const std::string& group = {}) {
    auto conn = std::make_shared<FakeConn>(capacity);
    Start(conn, user, std::move(login), group);
    conn->Push(ClientFrame("ping", "hazır"));
    auto pong = conn->NextOf("pong");
    EXPECT_TRUE(pong.has_value());
    return conn;
  }

  // Everything the session answers to one client message: the frames written before the
  // answer to a ping sent right after it.
  std::vector<json> Exchange(FakeConn& conn, const std::string& msg) {
    static std::atomic<int> n{0};
    const std::string marker = "işaret-" + std::to_string(++n);
    conn.Push(msg);
    conn.Push(ClientFrame("ping", marker));
    std::vector<json> out;
    for (;;) {
      auto f = conn.Next();
      if (!f) {
        ADD_FAILURE() << "no answer to the marker";
        return out;
      }
      if ((*f)["type"] == "pong" && f->value("replyTo", "") == marker) return out;
      out.push_back(WithoutAt(*f));
    }
  }

  // Sends one text.message and tells how the session took it: "started" once the turn's first
  // frame comes, "busy" for the busy error frame (which must be the socket's own).
  std::string Turn(FakeConn& conn, const std::string& id, const std::string& conversation) {
    conn.Push(ClientFrame("text.message", id, conversation, json{{"text", "x"}}));
    for (;;) {
      auto f = conn.Next();
      if (!f) return "no answer";
      if (f->value("replyTo", "") != id) continue;
      if ((*f)["type"] == "conversation.state") return "started";
      EXPECT_EQ(WithoutAt(*f), BusyFrame(conversation, id));
      return (*f)["type"] == "error" ? "busy" : "unexpected";
    }
  }
  // Tries a turn until it starts, as a client that retries after "busy" does; a slot comes back
  // only once the thread of the turn that held it has let go of it.
  bool TurnOnceFree(FakeConn& conn, const std::string& id, const std::string& conversation) {
    for (int attempt = 0; attempt < 3000; ++attempt) {
      if (Turn(conn, id, conversation) == "started") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  log::Capture capture_;
  HeldTurns turns_;  // outlives the sessions, which TearDown ends
  std::shared_ptr<Hub> hub_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
  std::vector<std::thread> threads_;
};

TEST(OptionsTest, Defaults) {
  struct Case {
    Options in;
    timefmt::Duration ping, pong;
  };
  const Case cases[] = {
      {{}, 20s, 50s},
      {{.PingInterval = 60s}, 60s, 180s},
      {{.PingInterval = 30s, .PongWait = 40s}, 30s, 40s},
      {{.PingInterval = 30s, .PongWait = 30s}, 30s, 50s},
  };
  for (const auto& c : cases) {
    auto hub = NewHub(nullptr, nullptr, c.in);
    EXPECT_EQ(hub->Opts().PingInterval, c.ping);
    EXPECT_EQ(hub->Opts().PongWait, c.pong);
    EXPECT_EQ(hub->Opts().WriteWait, 10s);
    EXPECT_EQ(hub->Opts().OutboundBuffer, 256);
    EXPECT_EQ(hub->Opts().MaxConcurrent, 8);
    EXPECT_EQ(hub->Opts().MaxTurnsPerAccount, 16);
    EXPECT_EQ(hub->Opts().MaxTurns, 64);
    // Sixteen addresses holding all they may fit in the total.
    EXPECT_GE(hub->Opts().FrameThreads, 256);
    EXPECT_GE(hub->Opts().FrameThreads, 16 * hub->Opts().FrameThreadsPerAddress);
    EXPECT_EQ(hub->Opts().FrameThreadsPerAddress, 16);
    EXPECT_EQ(hub->Opts().FrameThreadsPerAccount, 8);
  }
}

TEST_P(HubTest, AnswersEveryInboundFrame) {
  MakeHub(nullptr);
  auto conn = Connect("u1");
  auto err = [](json conv, json reply, std::string code, std::string message) {
    json f = {{"type", "error"}};
    if (!conv.is_null()) f["conversationId"] = conv;
    if (!reply.is_null()) f["replyTo"] = reply;
    f["payload"] = {{"code", code}, {"message", message}};
    return f;
  };
  struct Case {
    std::string name;
    std::string msg;
    std::vector<json> want;
  };
  // About 300 KB: a third of the largest message, past the values one may hold.
  std::string tiny = R"({"type":"ping","id":"t","payload":[{})";
  for (int i = 1; i < 100000; ++i) tiny += ",{}";
  tiny += "]}";
  const std::vector<Case> cases = {
      {"not JSON", "{bozuk", {err(nullptr, nullptr, "bad_request", "geçersiz JSON")}},
      {"tiny values past the bound", tiny,
       {err(nullptr, nullptr, "bad_request", "geçersiz JSON")}},
      {"JSON array", "[1,2]", {err(nullptr, nullptr, "bad_request", "geçersiz JSON")}},
      {"unknown type", ClientFrame("chat", "1", "c1"),
       {err("c1", "1", "unknown_event", "bilinmeyen olay türü: \"chat\"")}},
      {"type in capitals", ClientFrame("PING", "2"),
       {err(nullptr, "2", "unknown_event", "bilinmeyen olay türü: \"PING\"")}},
      {"quoted type", ClientFrame("a\"b\n", "3"),
       {err(nullptr, "3", "unknown_event", "bilinmeyen olay türü: \"a\\\"b\\n\"")}},
      {"no type", R"({"id":"4"})", {err(nullptr, "4", "unknown_event", "bilinmeyen olay türü: \"\"")}},
      {"null frame", "null", {err(nullptr, nullptr, "unknown_event", "bilinmeyen olay türü: \"\"")}},
      {"ping with ids", ClientFrame("ping", "5", "c1"),
       {{{"type", "pong"}, {"conversationId", "c1"}, {"replyTo", "5"}}}},
      {"bare ping", ClientFrame("ping"), {{{"type", "pong"}}}},
      {"text without payload", ClientFrame("text.message", "6", "c1"),
       {err("c1", "6", "bad_request", "text.message payload'ı geçersiz")}},
      {"text with a string payload", ClientFrame("text.message", "7", "c1", json("merhaba")),
       {err("c1", "7", "bad_request", "text.message payload'ı geçersiz")}},
      {"interrupt without conversation", ClientFrame("interrupt", "8"),
       {err(nullptr, "8", "bad_request", "conversationId gerekli")}},
      {"cancel of a conversation never started here", ClientFrame("conversation.cancel", "9", "c1"),
       {}},
      {"confirmation answer", ClientFrame("tool.confirm.answer", "10", "c1", json::object()),
       {err(nullptr, "10", "not_implemented", "onay akışı kapalı")}},
      {"memory answer", ClientFrame("memory.answer", "11", "c1", json::object()),
       {err(nullptr, "11", "not_implemented", "bellek onay akışı kapalı")}},
      {"notification answer", ClientFrame("notify.answer", "12", "c1", json::object()),
       {err("c1", "12", "not_implemented", "bildirim akışı kapalı")}},
      {"voice start", ClientFrame("voice.start", "13", "c1"),
       {err("c1", "13", "not_implemented", "sesli giriş yapılandırılmamış (STT_URL)")}},
      {"voice audio", ClientFrame("voice.audio", "14", "c1"),
       {err("c1", "14", "not_implemented", "sesli giriş yapılandırılmamış")}},
      {"voice stop", ClientFrame("voice.stop", "15", "c1"),
       {err("c1", "15", "not_implemented", "sesli giriş yapılandırılmamış")}},
      {"speech mode", ClientFrame("tts.mode", "16", "c1", json{{"enabled", true}}),
       {err("c1", "16", "not_implemented", "sesli çıkış yapılandırılmamış (TTS_URL)")}},
      {"speech stop with nothing spoken", ClientFrame("tts.stop", "17", "c1"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exchange(*conn, c.msg), c.want) << c.name;
  }
}

// A socket whose own write or ping failed says so at debug level, with the cause, before the
// end of reading that the failure brought; a peer that simply went away logs only the latter.
TEST_P(HubTest, AFailedWriteOrPingIsLoggedWithItsCause) {
  MakeHub(nullptr);
  using Of = http::WriteFailure::Of;
  struct Case {
    std::string name;
    Error err;
    std::string line;  // empty: neither write line
  };
  const std::vector<Case> cases = {
      {"write", errors::Typed(http::WriteFailure{Of::kFrame}, "websocket: Broken pipe",
                              http::ErrWebSocketClosed),
       "ws yazma hatası"},
      {"ping", errors::Typed(http::WriteFailure{Of::kPing}, "websocket: i/o timeout",
                             http::ErrWebSocketTimeout),
       "ws ping hatası"},
      {"peer gone", testing::ErrPeerGone, ""},
  };
  auto count = [&](std::string_view part) {
    auto lines = capture_.sink->Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto writes = count("ws yazma hatası"), pings = count("ws ping hatası");
    const auto ended = count("ws okuma bitti");
    auto conn = Connect("u1");
    conn->Hangup(c.err);
    ASSERT_TRUE(::kuvo::testing::Eventually([&] { return count("ws okuma bitti") > ended; }));
    EXPECT_EQ(count("ws yazma hatası") - writes, c.line == "ws yazma hatası" ? 1 : 0);
    EXPECT_EQ(count("ws ping hatası") - pings, c.line == "ws ping hatası" ? 1 : 0);
    if (c.line.empty()) continue;
    auto lines = capture_.sink->Lines();
    auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(c.line) != std::string::npos;
    });
    ASSERT_NE(at, lines.end());
    EXPECT_NE(at->find("level=DEBUG"), std::string::npos) << *at;
    EXPECT_NE(at->find(c.err.Message()), std::string::npos) << *at;
  }
}

TEST_P(HubTest, TextMessageRunsTurnWithTheFramesIdentity) {
  MakeHub(std::make_shared<FakeAgent>(turns_.Turn()));
  auto conn = Connect("u1", 256, std::nullopt, "2001:db8:5:6::");
  turns_.Release("c1");
  turns_.Release("c2");

  conn->Push(ClientFrame("text.message", "r1", "c1", json{{"text", "merhaba"}, {"model", "m1"}}));
  auto thinking = conn->Next();
  ASSERT_TRUE(thinking);
  EXPECT_EQ(WithoutAt(*thinking),
            (json{{"type", "conversation.state"},
                  {"conversationId", "c1"},
                  {"replyTo", "r1"},
                  {"payload", {{"state", "THINKING"}}}}));
  ASSERT_TRUE(conn->Next());

  // A null payload is an empty message; the agent answers that itself.
  conn->Push(ClientFrame("text.message", "r2", "c2", json(nullptr)));
  ASSERT_TRUE(conn->Next());
  ASSERT_TRUE(conn->Next());

  std::lock_guard lock(turns_.mu);
  ASSERT_EQ(turns_.inputs.size(), 2u);
  EXPECT_EQ(turns_.inputs[0].UserID, "u1");
  EXPECT_EQ(turns_.inputs[0].ConversationID, "c1");
  EXPECT_EQ(turns_.inputs[0].RequestID, "r1");
  EXPECT_EQ(turns_.inputs[0].Payload.Text, "merhaba");
  EXPECT_EQ(turns_.inputs[0].Payload.Model, "m1");
  // The socket's client address goes with the turn, for its tool calls to count under.
  EXPECT_EQ(turns_.inputs[0].AddressGroup, "2001:db8:5:6::");
  EXPECT_NE(turns_.inputs[0].Turn, turns_.inputs[1].Turn);
  EXPECT_EQ(turns_.inputs[1].Payload.Text, "");
}

TEST_P(HubTest, NinthConcurrentTurnIsBusyUntilOneEnds) {
  MakeHub(std::make_shared<FakeAgent>(turns_.Turn()));
  auto conn = Connect("u1");
  for (int i = 1; i <= 8; ++i) {
    const std::string c = "c" + std::to_string(i);
    conn->Push(ClientFrame("text.message", "r" + std::to_string(i), c, json{{"text", "x"}}));
    ASSERT_TRUE(conn->NextOf("conversation.state"));
  }
  auto busy = Exchange(*conn, ClientFrame("text.message", "r9", "c9", json{{"text", "x"}}));
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0], BusyFrame("c9", "r9"));

  turns_.Release("c1");
  turns_.Release("c9");
  // The slot is free once the ended turn's thread has let go of it.
  bool started = false;
  for (int attempt = 0; attempt < 500 && !started; ++attempt) {
    auto got = Exchange(*conn, ClientFrame("text.message", "again", "c9", json{{"text", "x"}}));
    for (const auto& f : got) {
      if (f["type"] == "conversation.state" && f["replyTo"] == "again") started = true;
    }
    if (!started) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(started);
  for (int i = 2; i <= 8; ++i) turns_.Release("c" + std::to_string(i));
}

TEST_P(HubTest, TurnsAreBoundedPerAccountAcrossItsSocketsAndInTotal) {
  MakeHub(std::make_shared<FakeAgent>(turns_.Turn()),
          Options{.MaxTurnsPerAccount = 3, .MaxTurns = 5});
  auto first = Connect("u1");
  auto second = Connect("u1");
  auto other = Connect("u2");

  EXPECT_EQ(Turn(*first, "r1", "c1"), "started");
  EXPECT_EQ(Turn(*first, "r2", "c2"), "started");
  EXPECT_EQ(Turn(*second, "r3", "c3"), "started");
  // The account's bound holds across its sockets, though each has slots to spare.
  EXPECT_EQ(Turn(*second, "r4", "c4"), "busy");
  EXPECT_EQ(Turn(*first, "r5", "c5"), "busy");
  // Another account still gets its turns, up to the bound over every account; holding almost
  // as many as u1 then, it makes none of u1's give way.
  EXPECT_EQ(Turn(*other, "o1", "d1"), "started");
  EXPECT_EQ(Turn(*other, "o2", "d2"), "started");
  EXPECT_EQ(Turn(*other, "o3", "d3"), "busy");

  // An ended turn gives its place back to whoever asks next.
  turns_.Release("c1");
  EXPECT_TRUE(TurnOnceFree(*other, "o4", "d4"));
  EXPECT_EQ(Turn(*second, "r6", "c6"), "busy");

  for (const char* c : {"c2", "c3", "d1", "d2", "d4"}) turns_.Release(c);
}

TEST_P(HubTest, TurnsComeBackWhenCancelledOrWhenTheirSocketCloses) {
  auto agent = std::make_shared<FakeAgent>(turns_.Turn());
  agent->OnCancel([this](const std::string& conversation) { turns_.Release(conversation); });
  MakeHub(agent, Options{.MaxTurnsPerAccount = 2});
  auto first = Connect("u1");
  auto second = Connect("u1");

  EXPECT_EQ(Turn(*first, "r1", "c1"), "started");
  EXPECT_EQ(Turn(*second, "r2", "c2"), "started");
  EXPECT_EQ(Turn(*second, "r3", "c3"), "busy");

  second->Push(ClientFrame("conversation.cancel", "x", "c2"));
  EXPECT_TRUE(TurnOnceFree(*first, "r4", "c4"));
  EXPECT_EQ(Turn(*second, "r5", "c5"), "busy");

  // The socket holding both turns goes away; its held turns stop with it.
  first->Hangup();
  EXPECT_TRUE(TurnOnceFree(*second, "r6", "c6"));
  EXPECT_TRUE(TurnOnceFree(*second, "r7", "c7"));
  EXPECT_EQ(Turn(*second, "r8", "c8"), "busy");
  turns_.Release("c6");
  turns_.Release("c7");
}

// Two accounts hold every turn; a third account's turn starts by making the newest turn of the
// account holding the most give way, interrupted as the client's cancel would be. Nobody else
// makes anyone give way: not an account at its own bound, nor one holding almost as many.
TEST_P(HubTest, AtTheTotalTheAccountHoldingTheMostGivesWayToOneHoldingFewer) {
  auto agent = std::make_shared<FakeAgent>(turns_.Turn());
  agent->OnCancel([this](const std::string& conversation) { turns_.Release(conversation); });
  MakeHub(agent, Options{.MaxTurnsPerAccount = 3, .MaxTurns = 6});
  auto a = Connect("a");
  auto b = Connect("b");
  auto n = Connect("n");
  for (const char* c : {"a1", "a2", "a3"}) EXPECT_EQ(Turn(*a, c, c), "started") << c;
  for (const char* c : {"b1", "b2", "b3"}) EXPECT_EQ(Turn(*b, c, c), "started") << c;
  EXPECT_EQ(Turn(*a, "a4", "a4"), "busy");

  // a and b hold three each; b took its last turn last.
  EXPECT_EQ(Turn(*n, "n1", "n1"), "started");
  using C = std::tuple<std::string, std::string, std::string>;
  EXPECT_THAT(agent->Cancels(), ::testing::ElementsAre(C{"b", "b3", "preempted"}));
  auto ended = b->NextOf("conversation.state");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["replyTo"], "b3");
  EXPECT_TRUE(capture_.sink->Contains(
      "sohbet turları dolu: en çok turu olan hesabın son turu yer açmak için durduruluyor"));

  // a holds three at its own bound, b two: neither gets a slot back.
  EXPECT_EQ(Turn(*a, "a5", "a5"), "busy");
  EXPECT_EQ(Turn(*b, "b4", "b4"), "busy");
  // n, holding one, still holds fewer than a by two.
  EXPECT_EQ(Turn(*n, "n2", "n2"), "started");
  EXPECT_THAT(agent->Cancels(), ::testing::ElementsAre(C{"b", "b3", "preempted"},
                                                       C{"a", "a3", "preempted"}));
  // Two each now: nobody gives way to anybody.
  for (auto* conn : {a.get(), b.get(), n.get()}) EXPECT_EQ(Turn(*conn, "x", "x"), "busy");
  EXPECT_EQ(agent->Cancels().size(), 2u);

  for (const char* c : {"a1", "a2", "b1", "b2", "n1", "n2"}) turns_.Release(c);
}

// Four accounts of one address hold a turn each, every turn there is. An account asking from
// another address makes that address give way, though each of its accounts holds one turn
// only; an account asking from the same address does not.
TEST_P(HubTest, TheAddressHoldingTheMostGivesWayToAnotherAddress) {
  auto agent = std::make_shared<FakeAgent>(turns_.Turn());
  agent->OnCancel([this](const std::string& conversation) { turns_.Release(conversation); });
  MakeHub(agent, Options{.MaxTurnsPerAccount = 2, .MaxTurns = 4});
  for (const char* user : {"a", "b", "c", "d"}) {
    auto conn = Connect(user, 256, std::nullopt, "192.0.2.1");
    EXPECT_EQ(Turn(*conn, user, user), "started");
  }
  auto neighbour = Connect("e", 256, std::nullopt, "192.0.2.1");
  EXPECT_EQ(Turn(*neighbour, "e", "e"), "busy");
  auto stranger = Connect("s", 256, std::nullopt, "198.51.100.7");
  EXPECT_EQ(Turn(*stranger, "s", "s"), "started");
  using C = std::tuple<std::string, std::string, std::string>;
  EXPECT_THAT(agent->Cancels(), ::testing::ElementsAre(C{"d", "d", "preempted"}));
  for (const char* c : {"a", "b", "c", "s"}) turns_.Release(c);
}

// The turn chosen to give way is stopped once the hub has let go of its lock. If it has ended
// by then, and its account has started another turn in the same conversation, that turn is not
// the one chosen: it runs on, and nothing is stopped.
TEST_P(HubTest, ATurnChosenToGiveWayThatEndedMeanwhileStopsNoOtherTurn) {
  auto agent = std::make_shared<FakeAgent>(turns_.Turn());
  agent->OnCancel([this](const std::string& conversation) { turns_.Release(conversation); });
  // The hub logs whose turn gives way just before it stops it: the test holds it there.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false;
    bool open = false;
  };
  auto held = std::make_shared<gate>();
  auto logger = std::make_shared<log::Logger>(
      [held](std::string_view line) {
        if (line.find("sohbet turları dolu") == std::string_view::npos) return;
        std::unique_lock lock(held->mu);
        held->reached = true;
        held->cv.notify_all();
        held->cv.wait_for(lock, 30s, [&] { return held->open; });
      },
      log::Options{.level = log::Level::kInfo});
  hub_ = NewHub(agent, logger, Options{.MaxTurnsPerAccount = 2, .MaxTurns = 3});
  auto a = Connect("a");
  auto c = Connect("c");
  auto b = Connect("b");
  EXPECT_EQ(Turn(*a, "x", "x"), "started");
  EXPECT_EQ(Turn(*c, "z", "z"), "started");
  EXPECT_EQ(Turn(*a, "y", "y"), "started");

  // b's turn makes a's newest, in "y", give way; the hub is held before it stops it.
  b->Push(ClientFrame("text.message", "b1", "b1", json{{"text", "x"}}));
  {
    std::unique_lock lock(held->mu);
    ASSERT_TRUE(held->cv.wait_for(lock, 30s, [&] { return held->reached; }));
  }
  // Meanwhile that turn ends on its own, b's starts in its place, c's ends, and a starts
  // another turn in "y".
  turns_.Release("y");
  auto ended = a->NextOf("conversation.state");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["replyTo"], "y");
  auto started = b->NextOf("conversation.state");
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["replyTo"], "b1");
  turns_.Hold("y");
  turns_.Release("z");
  EXPECT_TRUE(TurnOnceFree(*a, "y2", "y"));

  {
    std::lock_guard lock(held->mu);
    held->open = true;
    held->cv.notify_all();
  }
  // b's socket answers a ping once the hub is done admitting its turn.
  b->Push(ClientFrame("ping", "sonra"));
  ASSERT_TRUE(b->NextOf("pong"));
  EXPECT_THAT(agent->Cancels(), ::testing::IsEmpty());
  for (const char* t : {"x", "y", "b1"}) turns_.Release(t);
}

// A turn admitted while the turn giving way for it still runs starts once that one has ended;
// if it has to give way in turn before then, it is answered "busy" and never runs.
TEST_P(HubTest, ATurnWaitingForItsSlotStartsWhenTheTurnGivingWayEnds) {
  std::mutex mu;
  std::set<std::string> cancelled;
  auto agent = std::make_shared<FakeAgent>(turns_.Turn());
  // Cancelled turns end only when the test says so.
  agent->OnCancel([&](const std::string& conversation) {
    std::lock_guard lock(mu);
    cancelled.insert(conversation);
  });
  MakeHub(agent, Options{.MaxTurnsPerAccount = 4, .MaxTurns = 4});
  auto a = Connect("a");
  for (const char* c : {"a1", "a2", "a3", "a4"}) EXPECT_EQ(Turn(*a, c, c), "started") << c;
  auto b = Connect("b");
  b->Push(ClientFrame("text.message", "b1", "b1", json{{"text", "x"}}));
  b->Push(ClientFrame("text.message", "b2", "b2", json{{"text", "x"}}));
  ASSERT_TRUE(kuvo::testing::Eventually([&] { return agent->Cancels().size() == 2; }));
  // a and b hold two each; b's b2 (still waiting) is the newest.
  auto c = Connect("c");
  c->Push(ClientFrame("text.message", "c1", "c1", json{{"text", "x"}}));
  // Nothing of b's or c's runs while a's turns that give way have not ended.
  EXPECT_FALSE(b->Next(100ms));
  EXPECT_FALSE(c->Next(100ms));
  EXPECT_EQ(agent->Cancels().size(), 2u);

  turns_.Release("a4");
  auto started = b->Next();
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["replyTo"], "b1");
  EXPECT_EQ((*started)["type"], "conversation.state");
  turns_.Release("a3");
  auto refused = b->Next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(WithoutAt(*refused), BusyFrame("b2", "b2"));
  auto c_started = c->Next();
  ASSERT_TRUE(c_started);
  EXPECT_EQ((*c_started)["replyTo"], "c1");
  EXPECT_EQ((*c_started)["type"], "conversation.state");
  // Only a's turns were interrupted: b2 never ran, so there was nothing to cancel.
  EXPECT_EQ(agent->Cancels().size(), 2u);
  for (const char* t : {"a1", "a2", "b1", "c1"}) turns_.Release(t);
}

TEST_P(HubTest, CancelReachesOnlyTurnsTheAgentAccepted) {
  // "theirs" belongs to another user: the agent refuses the turn with its one error frame.
  auto agent = std::make_shared<FakeAgent>(
      [](const Context& ctx, const agent::Emit& emit, const agent::Input& in) {
        if (in.ConversationID == "theirs") {
          emit(TurnFrame(in, protocol::kServerError,
                         protocol::ErrorPayload{"bad_request", "konuşma bulunamadı", false}));
          return;
        }
        emit(TurnFrame(in, protocol::kServerAssistantThinking, protocol::ThinkingPayload{"m1"}));
        ctx.Wait();
      });
  MakeHub(agent);
  auto conn = Connect("u1");

  conn->Push(ClientFrame("text.message", "r1", "theirs", json{{"text", "x"}}));
  ASSERT_TRUE(conn->NextOf("error"));
  EXPECT_TRUE(Exchange(*conn, ClientFrame("interrupt", "i1", "theirs")).empty());
  EXPECT_TRUE(agent->Cancels().empty());

  conn->Push(ClientFrame("text.message", "r2", "mine", json{{"text", "x"}}));
  ASSERT_TRUE(conn->NextOf("assistant.thinking"));
  EXPECT_TRUE(Exchange(*conn, ClientFrame("interrupt", "i2", "mine")).empty());
  EXPECT_TRUE(
      Exchange(*conn, ClientFrame("conversation.cancel", "i3", "mine", json{{"reason", "vazgeç"}}))
          .empty());
  // A broken payload is ignored; the reason is then the user's.
  EXPECT_TRUE(Exchange(*conn, ClientFrame("interrupt", "i4", "mine", json(5))).empty());

  using C = std::tuple<std::string, std::string, std::string>;
  EXPECT_THAT(agent->Cancels(), ::testing::ElementsAre(C{"u1", "mine", "user"},
                                                       C{"u1", "mine", "vazgeç"},
                                                       C{"u1", "mine", "user"}));
}

TEST_P(HubTest, ExceptionInTurnGivesOneInternalErrorAndSessionGoesOn) {
  auto held = turns_.Turn();
  MakeHub(std::make_shared<FakeAgent>(
      [held](const Context& ctx, const agent::Emit& emit, const agent::Input& in) {
        if (in.ConversationID == "boom") throw std::runtime_error("patladı");
        held(ctx, emit, in);
      }));
  auto conn = Connect("u1");
  conn->Push(ClientFrame("text.message", "r1", "calm", json{{"text", "x"}}));
  ASSERT_TRUE(conn->NextOf("conversation.state"));

  conn->Push(ClientFrame("text.message", "r2", "boom", json{{"text", "x"}}));
  auto err = conn->Next();
  ASSERT_TRUE(err);
  EXPECT_EQ(WithoutAt(*err), (json{{"type", "error"},
                                   {"conversationId", "boom"},
                                   {"replyTo", "r2"},
                                   {"payload",
                                    {{"code", "internal"},
                                     {"message", "beklenmeyen sunucu hatası"},
                                     {"retryable", true}}}}));
  EXPECT_TRUE(Exchange(*conn, ClientFrame("ping")).size() == 1);  // only the bare pong
  EXPECT_TRUE(capture_.sink->Contains("ws üretim işleyicisinde panik"));
  EXPECT_TRUE(capture_.sink->Contains("patladı"));

  // The calm turn still runs and ends normally.
  turns_.Release("calm");
  auto idle = conn->NextOf("conversation.state");
  ASSERT_TRUE(idle);
  EXPECT_EQ((*idle)["payload"]["state"], "IDLE");
}

TEST_P(HubTest, FrameOfAnEndedLoginRunsNothingAndClosesTheSocket) {
  MakeHub(std::make_shared<FakeAgent>(turns_.Turn()));
  turns_.Release("c1");
  turns_.Release("c2");
  auto live = std::make_shared<std::atomic<bool>>(true);
  auto conn = Connect("u1", 256,
                      Login{"oturum-1", [live](const Context&) { return live->load(); },
                            [live]() -> std::optional<std::chrono::nanoseconds> {
                              if (!live->load()) return std::nullopt;
                              return std::chrono::hours(1);
                            }});
  conn->Push(ClientFrame("text.message", "r1", "c1", json{{"text", "merhaba"}}));
  ASSERT_TRUE(conn->NextOf("conversation.state"));
  ASSERT_TRUE(conn->NextOf("conversation.state"));

  // The session was logged out or expired where the hub did not hear of it, and the socket was
  // not told.
  live->store(false);
  conn->Push(ClientFrame("text.message", "r2", "c2", json{{"text", "hâlâ burada mısın"}}));
  ASSERT_TRUE(conn->WaitEnded());
  EXPECT_EQ(conn->ClosedWith(),
            std::make_pair(1008, std::string("oturum geçersiz veya süresi dolmuş")));
  EXPECT_FALSE(conn->Next(200ms));
  std::lock_guard lock(turns_.mu);
  ASSERT_EQ(turns_.inputs.size(), 1u);
  EXPECT_EQ(turns_.inputs[0].RequestID, "r1");
}

TEST_P(HubTest, ALoginThatEndedBeforeItsSocketJoinedClosesItWithoutAFrame) {
  // The session was checked at the handshake and logged out before the socket joined the hub,
  // so EndLogin found nothing to close; the socket must not stay open until its first frame.
  MakeHub(std::make_shared<FakeAgent>(turns_.Turn()));
  auto ended = std::make_shared<FakeConn>(256);
  Start(ended, "u1", Login{"oturum-1", [](const Context&) { return false; }});
  ASSERT_TRUE(ended->WaitEnded());
  EXPECT_EQ(ended->ClosedWith(),
            std::make_pair(1008, std::string("oturum geçersiz veya süresi dolmuş")));
  EXPECT_FALSE(ended->Next(200ms));

  // A login that holds opens as before.
  auto live = Connect("u1", 256, Login{"oturum-2", [](const Context&) { return true; }});
  const std::vector<json> pong = {{{"type", "pong"}, {"replyTo", "p"}}};
  EXPECT_EQ(Exchange(*live, ClientFrame("ping", "p")), pong);
  EXPECT_FALSE(live->ClosedWith());
}

// A login whose check fails as its socket opens (the account store cannot be read) is not told
// that it ended: the socket closes as the store's failure, and the client keeps its session.
TEST_P(HubTest, ALoginWhoseCheckFailsAtOpenClosesAsTheStoresFailure) {
  MakeHub(std::make_shared<FakeAgent>(turns_.Turn()));
  auto conn = std::make_shared<FakeConn>(256);
  Start(conn, "u1", Login{"oturum-1", [](const Context&) -> Result<bool> {
                            return Fail(errors::New("Failed to read 4 bytes: socket error"));
                          }});
  ASSERT_TRUE(conn->WaitEnded());
  EXPECT_EQ(conn->ClosedWith(),
            std::make_pair(1013, std::string("veritabanına şu anda ulaşılamıyor; biraz sonra "
                                             "yeniden deneyin")));
  EXPECT_FALSE(conn->Next(200ms));
}

// A login that ends while its socket is silent closes the socket by itself: at the moment it
// expires, and within a few seconds of its account being disabled. One whose account store no
// longer answers for it closes as well, told as the store's failure: nothing says it ended.
TEST_P(HubTest, ALoginThatEndsClosesItsSocketsWithoutAFrame) {
  using Clock = std::chrono::steady_clock;
  const std::pair<int, std::string> ended_close = {1008, "oturum geçersiz veya süresi dolmuş"};
  const std::pair<int, std::string> store_close = {
      1013, "veritabanına şu anda ulaşılamıyor; biraz sonra yeniden deneyin"};
  struct Case {
    std::string name;
    bool expires;       // the session runs out two seconds after it opened
    bool store_stalls;  // once ended, the check does not answer until its deadline
    std::pair<int, std::string> closed;
  };
  const Case cases[] = {
      {"expiry", true, false, ended_close},
      {"account disabled", false, false, ended_close},
      {"account store stalled", false, true, store_close},
  };
  MakeHub(std::make_shared<FakeAgent>(turns_.Turn()), Options{.LoginRecheck = 200ms});
  auto other = Connect("u2", 256, Login{"oturum-diğer", [](const Context&) { return true; }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const Clock::time_point expiry = Clock::now() + 2s;
    // A stalled store answers as the real one does: with its context's error, once it ends.
    Login login{"oturum-" + c.name,
                [ended, stalls = c.store_stalls](const Context& ctx) -> Result<bool> {
                  if (!ended->load()) return true;
                  if (stalls) {
                    ctx.Wait();
                    return Fail(ctx.Err());
                  }
                  return false;
                }};
    if (c.expires) {
      login.Left = [expiry]() -> std::optional<std::chrono::nanoseconds> {
        const auto now = Clock::now();
        if (now > expiry) return std::nullopt;
        return expiry - now;
      };
    }
    auto conn = Connect("u1", 256, login);
    if (!c.expires) ended->store(true);
    ASSERT_TRUE(conn->WaitEnded());
    if (c.expires) {
      EXPECT_GE(Clock::now(), expiry);
    }
    EXPECT_EQ(conn->ClosedWith(), c.closed);
    EXPECT_FALSE(conn->Next(100ms));
  }
  // Another login's socket goes on.
  const std::vector<json> pong = {{{"type", "pong"}, {"replyTo", "p"}}};
  EXPECT_EQ(Exchange(*other, ClientFrame("ping", "p")), pong);
  EXPECT_FALSE(other->ClosedWith());
}

// Accounts whose checks are slow, each answering within its time, hold back neither each other
// nor a fast one: every login is checked in time and every socket stays open. Asked one after
// another, two checks of 150 ms every 200 ms left each next check too late to vouch.
TEST_P(HubTest, SlowChecksOfSomeLoginsLetEveryLoginBeCheckedInTime) {
  MakeHub(std::make_shared<FakeAgent>(turns_.Turn()), Options{.LoginRecheck = 200ms});
  auto slow = [](const Context& ctx) {
    ctx.WaitFor(150ms);
    return !ctx.Done();
  };
  std::vector<std::shared_ptr<FakeConn>> conns = {
      Connect("u1", 256, Login{"oturum-yavaş-1", slow}),
      Connect("u2", 256, Login{"oturum-yavaş-2", slow}),
      Connect("u3", 256, Login{"oturum-hızlı", [](const Context&) { return true; }}),
  };
  std::this_thread::sleep_for(1500ms);
  const std::vector<json> pong = {{{"type", "pong"}, {"replyTo", "p"}}};
  for (const auto& conn : conns) {
    EXPECT_FALSE(conn->ClosedWith());
    EXPECT_EQ(Exchange(*conn, ClientFrame("ping", "p")), pong);
  }
}

// A frame is checked against what the hub knows of its login: with the account store stalled,
// frames are still answered, and the store is asked once, when the socket opened.
TEST_P(HubTest, FramesOfALoginNeverWaitForTheAccountStore) {
  MakeHub(std::make_shared<FakeAgent>(turns_.Turn()), Options{.LoginRecheck = 1h});
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto conn = Connect("u1", 256, Login{"oturum-1", [stalled, calls](const Context& ctx) {
                                         ++*calls;
                                         while (stalled->load() && !ctx.Done()) {
                                           std::this_thread::sleep_for(1ms);
                                         }
                                         return true;
                                       }});
  stalled->store(true);
  struct Unstall {
    std::shared_ptr<std::atomic<bool>> s;
    ~Unstall() { s->store(false); }
  } unstall{stalled};
  for (int i = 0; i < 20; ++i) {
    const std::string id = "p" + std::to_string(i);
    conn->Push(ClientFrame("ping", id));
    auto pong = conn->NextOf("pong");
    ASSERT_TRUE(pong) << id;
    EXPECT_EQ((*pong)["replyTo"], id);
  }
  EXPECT_EQ(calls->load(), 1);
}

TEST_P(HubTest, EndLoginClosesEverySocketOfThatLoginAndStopsItsTurns) {
  MakeHub(std::make_shared<FakeAgent>(turns_.Turn()));
  auto always = [](const Context&) { return true; };
  auto first = Connect("u1", 256, Login{"oturum-1", always});
  auto second = Connect("u1", 256, Login{"oturum-1", always});
  auto other = Connect("u1", 256, Login{"oturum-2", always});
  auto keyed = Connect("u1");  // the API key or the user header: no login session
  first->Push(ClientFrame("text.message", "r1", "c1", json{{"text", "uzun bir iş"}}));
  ASSERT_TRUE(first->NextOf("conversation.state"));

  hub_->EndLogin("oturum-1");
  for (auto* c : {&first, &second}) {
    ASSERT_TRUE((*c)->WaitEnded());
    EXPECT_EQ((*c)->ClosedWith(),
              std::make_pair(1008, std::string("oturum geçersiz veya süresi dolmuş")));
  }
  // The held turn was never released: the sessions can only end because it was stopped.
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return hub_->Count() == 2; }));
  for (auto* c : {&other, &keyed}) {
    const std::vector<json> pong = {{{"type", "pong"}, {"replyTo", "p"}}};
    EXPECT_EQ(Exchange(**c, ClientFrame("ping", "p")), pong);
    EXPECT_FALSE((*c)->ClosedWith());
  }
}

TEST_P(HubTest, BroadcastReachesEverySessionOfTheUser) {
  MakeHub(nullptr);
  auto a1 = Connect("alice");
  auto a2 = Connect("alice");
  auto b = Connect("bob");
  hub_->BroadcastToUser("alice", "c1", protocol::kServerMemoryQuestion,
                        nlohmann::ordered_json{{"questionId", "q1"}});
  hub_->BroadcastToUser("", "c1", protocol::kServerMemoryQuestion, std::nullopt);
  auto f1 = a1->Next();
  auto f2 = a2->Next();
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(*f1, *f2);  // the same frame, the same time
  EXPECT_EQ(WithoutAt(*f1), (json{{"type", "memory.question"},
                                  {"conversationId", "c1"},
                                  {"payload", {{"questionId", "q1"}}}}));
  EXPECT_TRUE(Exchange(*b, ClientFrame("tts.stop")).empty());
  EXPECT_EQ(hub_->Count(), 3);
}

TEST_P(HubTest, SlowSessionIsCutOffWithoutHoldingOthers) {
  MakeHub(nullptr);
  auto slow = Connect("alice", 4);
  auto fast = Connect("alice", 4);
  slow->SetStalled(true);
  for (int i = 0; i < 5; ++i) {
    hub_->BroadcastToUser("alice", "", protocol::kServerNotifyUnread,
                          nlohmann::ordered_json{{"unread", i}});
    ASSERT_TRUE(fast->Next());  // the other session keeps receiving
  }
  EXPECT_TRUE(slow->WaitEnded());
  EXPECT_EQ(slow->Aborts(), 1);
  EXPECT_TRUE(capture_.sink->Contains("ws istemcisi yavaş: giden kuyruk doldu, bağlantı kapatılıyor"));
  EXPECT_EQ(Exchange(*fast, ClientFrame("ping", "p", "c")).size(), 1u);
}

// The server itself ends a socket whose client does not read when the frames waiting for all
// such clients reach its total: the session ends as one cut off for a full queue does.
TEST_P(HubTest, SocketTheServerEndedAsSlowIsCutOffAsSlow) {
  MakeHub(nullptr);
  auto conn = std::make_shared<FakeConn>();
  auto events = hub_->Open(Context::Background(), conn, "alice", std::nullopt);
  ASSERT_NE(events, nullptr);
  events->OnOpen();
  events->OnClose(http::ErrWebSocketSlow);
  EXPECT_TRUE(capture_.sink->Contains("ws istemcisi yavaş: giden kuyruk doldu, bağlantı kapatılıyor"));
  EXPECT_TRUE(conn->WaitEnded());
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return hub_->Count() == 0; }));
}

TEST_P(HubTest, CloseWithoutSessionsReturnsAtOnceAndRefusesLaterOnes) {
  MakeHub(nullptr);
  EXPECT_FALSE(hub_->Close(Context::Background()));
  auto conn = std::make_shared<FakeConn>();
  testing::Serve(GetParam(), hub_, conn, "u1");  // returns at once
  EXPECT_EQ(conn->Closes(), 1);
  EXPECT_EQ(conn->Written(), 0u);
  EXPECT_EQ(hub_->Count(), 0);
}

TEST_P(HubTest, CloseLetsQueuedFramesOutFirst) {
  MakeHub(nullptr);
  auto conn = Connect("u1");
  conn->SetStalled(true);
  for (int i = 0; i < 3; ++i) {
    hub_->BroadcastToUser("u1", "", protocol::kServerNotifyUnread,
                          nlohmann::ordered_json{{"unread", i}});
  }
  Error closed;
  std::thread closer([&] { closed = hub_->Close(Context::Background()); });
  EXPECT_FALSE(conn->WaitEnded(50ms));  // still waiting for the queued frames
  conn->SetStalled(false);
  closer.join();
  EXPECT_FALSE(closed);
  EXPECT_EQ(conn->Written(), 3u);
  EXPECT_EQ(conn->Closes(), 1);
  EXPECT_EQ(conn->Aborts(), 0);
  EXPECT_EQ(hub_->Count(), 0);
}

TEST_P(HubTest, CloseCutsOffPeersThatTakeNothingWhenTheDeadlinePasses) {
  MakeHub(nullptr);
  auto conn = Connect("u1");
  conn->SetStalled(true);
  hub_->BroadcastToUser("u1", "", protocol::kServerNotifyUnread, nlohmann::ordered_json::object());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  EXPECT_TRUE(errors::Is(hub_->Close(ctx), ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(conn->WaitEnded());
  EXPECT_EQ(conn->Aborts(), 1);
}

TEST_P(HubTest, ConfirmationAnswerSettlesTheFormOfTheLatestConversation) {
  auto agent = std::make_shared<FakeAgent>(turns_.Turn());
  agent->SetHoldsForms(true);
  MakeHub(agent);
  auto conn = Connect("u1");

  auto bad = [](std::string conv, std::string msg) {
    json f = {{"type", "error"}};
    if (!conv.empty()) f["conversationId"] = conv;
    f["replyTo"] = "a";
    f["payload"] = {{"code", "bad_request"}, {"message", msg}};
    return std::vector<json>{f};
  };
  EXPECT_EQ(Exchange(*conn, ClientFrame("tool.confirm.answer", "a", "c1")),
            bad("c1", "tool.confirm.answer payload'ı geçersiz"));
  EXPECT_EQ(Exchange(*conn, ClientFrame("tool.confirm.answer", "a", "c1",
                                        json{{"confirmId", " \t"}})),
            bad("c1", "confirmId zorunlu"));
  EXPECT_EQ(
      Exchange(*conn, ClientFrame("tool.confirm.answer", "a", "", json{{"confirmId", "f1"}})),
      bad("", "konuşma bulunamadı"));

  turns_.Release("c7");
  conn->Push(ClientFrame("text.message", "r1", "c7", json{{"text", "x"}}));
  ASSERT_TRUE(conn->NextOf("conversation.state"));
  ASSERT_TRUE(conn->NextOf("conversation.state"));
  auto got = Exchange(*conn, ClientFrame("tool.confirm.answer", "a", "",
                                         json{{"confirmId", "f1"}, {"confirmed", true}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (json{{"type", "tool.confirm.resolved"},
                          {"conversationId", "c7"},
                          {"replyTo", "a"},
                          {"payload", {{"confirmId", "f1"}, {"confirmed", true}, {"summary", "tamam"}}}}));
  using R = std::tuple<std::string, std::string, std::string>;
  EXPECT_THAT(agent->Resolved(), ::testing::ElementsAre(R{"c7", "u1", "f1"}));
}

// ---------------------------------------------------------------------------------------------
// Memory questions

MemoryQuestion Question(std::string id, std::string user) {
  MemoryQuestion q;
  q.ID = std::move(id);
  q.UserID = std::move(user);
  q.ConversationID = "c1";
  q.Content = "kahveyi şekersiz içer";
  q.TargetID = "mem1";
  q.Text = "Güncelleyeyim mi?";
  q.Options = {{"Evet", true, false}, {"Yeni kaydet", true, true}};
  q.Previous = "kahveyi şekerli içer";
  q.ExpiresAt = timefmt::Time(std::chrono::seconds(1767605400));  // 2026-01-05T09:30:00Z
  return q;
}

TEST_P(HubTest, PendingMemoryQuestionsAreReplayedOnConnect) {
  MakeHub(nullptr);
  MemoryBridge bridge;
  bridge.PendingFor = [](const std::string& user, const std::string& conv) {
    EXPECT_EQ(conv, "");
    return std::vector<MemoryQuestion>{Question("q1", user), Question("q2", user)};
  };
  hub_->SetMemory(bridge);
  auto conn = std::make_shared<FakeConn>();
  Start(conn, "u1");
  auto first = conn->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(WithoutAt(*first),
            (json{{"type", "memory.question"},
                  {"conversationId", "c1"},
                  {"payload",
                   {{"questionId", "q1"},
                    {"text", "Güncelleyeyim mi?"},
                    {"options",
                     {{{"text", "Evet"}, {"confirmed", true}},
                      {{"text", "Yeni kaydet"}, {"confirmed", true}, {"saveAsNew", true}}}},
                    {"previous", "kahveyi şekerli içer"},
                    {"newValue", "kahveyi şekersiz içer"},
                    {"targetId", "mem1"},
                    {"expiresAt", "2026-01-05T09:30:00Z"}}}}));
  auto second = conn->Next();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["payload"]["questionId"], "q2");
}

TEST_P(HubTest, MemoryAnswerOutcomes) {
  MakeHub(nullptr);
  const Error taken = errors::New("bellek sorusu bulunamadı veya süresi doldu");
  const Error invalid = errors::New("memory: geçersiz anı: content: boş");
  Error next_answer;
  std::vector<std::string> answered;
  MemoryBridge bridge;
  bridge.Get = [](const std::string& id) -> std::optional<MemoryQuestion> {
    if (id == "mine") return Question("mine", "u1");
    if (id == "theirs") return Question("theirs", "u2");
    return std::nullopt;
  };
  bridge.Answer = [&](const Context&, const std::string& user, const std::string& id,
                      MemoryAnswer a) {
    answered.push_back(user + "/" + id + "/" + (a.Confirmed ? "evet" : "hayır"));
    return next_answer;
  };
  bridge.QuestionNotFound = taken;
  bridge.IsValidation = [&](const Error& e) { return errors::Is(e, invalid); };
  hub_->SetMemory(bridge);
  auto conn = Connect("u1");

  struct Case {
    std::string name;
    std::string question;
    Error answer_err;
    std::string code;  // empty: no frame
    std::string message;
    bool retryable = false;
  };
  const Case cases[] = {
      {"applied", "mine", {}, "", ""},
      {"unknown or expired", "gone", {}, "bad_request", "soru bulunamadı veya süresi doldu"},
      {"another user's", "theirs", {}, "permission_denied", "yetkisiz"},
      {"taken meanwhile", "mine", errors::Wrap(taken, "uygula"), "bad_request", "soru bulunamadı"},
      {"refused content", "mine", invalid, "bad_request",
       "bu bilgi kaydedilemedi: memory: geçersiz anı: content: boş"},
      {"store failure", "mine", errors::New("disk dolu"), "internal", "bellek güncellenemedi", true},
  };
  for (const auto& c : cases) {
    next_answer = c.answer_err;
    auto got = Exchange(*conn, ClientFrame("memory.answer", "m", "c1",
                                           json{{"questionId", c.question}, {"confirmed", true}}));
    if (c.code.empty()) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    json payload = {{"code", c.code}, {"message", c.message}};
    if (c.retryable) payload["retryable"] = true;
    EXPECT_EQ(got[0], (json{{"type", "error"},
                            {"conversationId", "c1"},
                            {"replyTo", "m"},
                            {"payload", payload}}))
        << c.name;
  }
  EXPECT_TRUE(capture_.sink->Contains("bellek onayı uygulanamadı"));
  // Unknown and foreign questions never reach the memory service.
  EXPECT_EQ(answered.size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// Notifications

NotifyMessage Message(std::string id, std::string kind, int minute) {
  NotifyMessage m;
  m.ID = std::move(id);
  m.Kind = std::move(kind);
  m.Text = "metin " + m.ID;
  m.FromUserID = "u2";
  m.FromName = "Ayşe";
  m.ConversationID = "c" + m.ID;
  m.CreatedAt = timefmt::Time(std::chrono::seconds(1767605400) + std::chrono::minutes(minute));
  return m;
}

NotifyBridge Notifications(std::vector<NotifyMessage> inbox, std::vector<NotifyMessage> sent) {
  NotifyBridge b;
  b.List = [inbox, sent](const Context&, const std::string&, const std::string& box)
      -> Result<std::vector<NotifyMessage>> { return box == "inbox" ? inbox : sent; };
  b.Answer = [](const Context&, const std::string&, const std::string&, const std::string&) {
    return Error{};
  };
  b.Counts = [](const Context&, const std::string&) { return std::pair<std::int64_t, std::int64_t>{2, 1}; };
  return b;
}

TEST_P(HubTest, NotificationsAreReplayedOldestFirstThenTheCounts) {
  MakeHub(nullptr);
  // Lists come newest first.
  auto question = Message("n3", "question", 3);
  question.ExpiresAt = question.CreatedAt + std::chrono::hours(1);
  question.Options = {{"Evet"}, {"Hayır"}};
  auto answer = Message("s2", "answer", 2);
  answer.QuestionID = "q9";
  answer.AnswerText = "olur";
  answer.FromName = "";
  auto bridge = Notifications({question, Message("n2", "info", 2), Message("n1", "info", 1)},
                              {answer, Message("s1", "question", 1)});
  bridge.DisplayName = [](const Context&, const std::string& user) { return "Ad " + user; };
  hub_->SetNotify(bridge);

  auto conn = std::make_shared<FakeConn>();
  Start(conn, "u1");
  std::vector<json> got;
  for (int i = 0; i < 6; ++i) {
    auto f = conn->Next();
    ASSERT_TRUE(f);
    got.push_back(WithoutAt(*f));
  }
  std::vector<std::string> order;
  for (const auto& f : got) {
    order.push_back(f["type"].get<std::string>() + ":" +
                    f["payload"].value("id", f["payload"].value("questionId", "")));
  }
  EXPECT_THAT(order, ::testing::ElementsAre("notify.received:n1", "notify.received:n2",
                                            "notify.received:n3", "notify.received:s1",
                                            "notify.answered:q9", "notify.unread:"));
  EXPECT_EQ(got[2], (json{{"type", "notify.received"},
                          {"conversationId", "cn3"},
                          {"payload",
                           {{"id", "n3"},
                            {"questionId", "n3"},
                            {"kind", "question"},
                            {"text", "metin n3"},
                            {"fromUserId", "u2"},
                            {"fromName", "Ayşe"},
                            {"options", {{{"text", "Evet"}}, {{"text", "Hayır"}}}},
                            {"expiresAt", "2026-01-05T10:33:00Z"},
                            {"pending", true},
                            {"at", "2026-01-05T09:33:00Z"}}}}));
  EXPECT_EQ(got[4], (json{{"type", "notify.answered"},
                          {"payload",
                           {{"questionId", "q9"},
                            {"question", "metin s2"},
                            {"answer", "olur"},
                            {"fromUserId", "u2"},
                            {"fromName", "Ad u2"},
                            {"at", "2026-01-05T09:32:00Z"}}}}));
  EXPECT_EQ(got[5], (json{{"type", "notify.unread"}, {"payload", {{"unread", 2}, {"pending", 1}}}}));
}

// A store that does not answer: the replay's reads wait on it, the socket does not. Once the
// store answers, the replay's frames come as they would have.
TEST_P(HubTest, AReplayWaitingOnTheStoreHoldsBackNoFrame) {
  MakeHub(nullptr);
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void Open() {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
  };
  auto store = std::make_shared<gate>();
  struct openAtEnd {
    gate& g;
    ~openAtEnd() { g.Open(); }
  } release{*store};  // whatever the test found, the session can end
  auto bridge = Notifications({Message("n2", "info", 2), Message("n1", "info", 1)}, {});
  auto list = bridge.List;
  bridge.List = [store, list](const Context& ctx, const std::string& user, const std::string& box)
      -> Result<std::vector<NotifyMessage>> {
    std::unique_lock lock(store->mu);
    ++store->waiting;
    store->cv.notify_all();
    store->cv.wait(lock, [&] { return store->open; });
    return list(ctx, user, box);
  };
  hub_->SetNotify(bridge);

  auto conn = std::make_shared<FakeConn>();
  Start(conn, "u1");
  {
    std::unique_lock lock(store->mu);
    ASSERT_TRUE(store->cv.wait_for(lock, 10s, [&] { return store->waiting > 0; }));
  }
  conn->Push(ClientFrame("ping", "p1"));
  auto pong = conn->Next(5s);
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["type"], "pong");
  EXPECT_EQ((*pong)["replyTo"], "p1");

  store->Open();
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto f = conn->Next();
    ASSERT_TRUE(f);
    order.push_back((*f)["type"].get<std::string>() + ":" +
                    (*f)["payload"].value("id", std::string()));
  }
  EXPECT_THAT(order, ::testing::ElementsAre("notify.received:n1", "notify.received:n2",
                                            "notify.unread:"));
}

// Every read of the replay ends by one deadline, and a read that found the database unreachable
// ends the others: a store that does not answer, and gives up only after its own time-out or
// early as unreachable, is waited for once, not once per read.
TEST_P(HubTest, AReplayWaitsOnceForAStoreThatDoesNotAnswer) {
  const Error unreachable = errors::New("veritabanına ulaşılamıyor");
  struct reads {
    std::mutex mu;
    std::chrono::milliseconds stall{0};
    int calls = 0;
    int waited = 0;            // reads that found time left and waited for the store
    int without_deadline = 0;  // reads given no deadline at all
    // A store that answers nothing and does not look at the deadline while it waits; it only
    // refuses to start once the deadline has passed.
    void wait(const Context& ctx) {
      {
        std::lock_guard lock(mu);
        ++calls;
        if (!ctx.Deadline()) ++without_deadline;
        if (ctx.Err()) return;
        ++waited;
      }
      std::this_thread::sleep_for(stall);
    }
  };
  struct Case {
    std::string name;
    timefmt::Duration replay_wait;
    std::chrono::milliseconds stall;
    Error failure;
  };
  const Case cases[] = {
      {"gives up after the deadline", 100ms, 300ms, errors::New("zaman aşımı")},
      {"gives up early, unreachable", 10s, 50ms, errors::Wrap(unreachable, "listelenemedi")},
  };
  MakeHub(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<reads>();
    seen->stall = c.stall;
    NotifyBridge bridge = Notifications({}, {});
    bridge.ReplayWait = c.replay_wait;
    bridge.Unreachable = unreachable;
    bridge.List = [seen, failure = c.failure](const Context& ctx, const std::string&,
                                              const std::string&)
        -> Result<std::vector<NotifyMessage>> {
      seen->wait(ctx);
      return Fail(failure);
    };
    bridge.Counts = [seen](const Context& ctx, const std::string&) {
      seen->wait(ctx);
      return std::pair<std::int64_t, std::int64_t>{0, 0};
    };
    hub_->SetNotify(bridge);

    auto conn = std::make_shared<FakeConn>();
    Start(conn, "u1");
    auto unread = conn->NextOf("notify.unread");
    ASSERT_TRUE(unread);
    EXPECT_EQ((*unread)["payload"], (json{{"unread", 0}, {"pending", 0}}));
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->calls, 3);  // the two boxes and the counts
    EXPECT_EQ(seen->waited, 1);
    EXPECT_EQ(seen->without_deadline, 0);
  }
  EXPECT_TRUE(capture_.sink->Contains("bildirim geri yüklenemedi (gönendiler)"));
}

TEST_P(HubTest, NotificationAnswerOutcomes) {
  MakeHub(nullptr);
  auto bridge = Notifications({}, {});
  bridge.NotOwner = errors::New("notify: bu bildirim başka bir kullanıcıya ait");
  bridge.NotFound = errors::New("notify: bildirim bulunamadı");
  bridge.Invalid = errors::New("notify: geçersiz bildirim");
  bridge.OutcomeUnknown = errors::New("storage: kaydın saklanıp saklanmadığı bilinmiyor");
  Error next;
  bridge.Answer = [&](const Context&, const std::string&, const std::string&, const std::string&) {
    return next;
  };
  hub_->SetNotify(bridge);
  auto conn = Connect("u1");

  struct Case {
    std::string name;
    std::string answer;
    Error err;
    json want;  // the one frame expected
  };
  auto error = [](std::string code, std::string msg, bool retry = false) {
    json p = {{"code", code}, {"message", msg}};
    if (retry) p["retryable"] = true;
    return json{{"type", "error"}, {"conversationId", "c1"}, {"replyTo", "n"}, {"payload", p}};
  };
  const Case cases[] = {
      {"recorded", "evet", {},
       {{"type", "notify.unread"}, {"replyTo", "n"}, {"payload", {{"unread", 2}, {"pending", 1}}}}},
      {"blank", " \n", {}, error("bad_request", "yanıt boş olamaz")},
      {"not the receiver", "evet", errors::Wrap(bridge.NotOwner, "yanıt"),
       error("permission_denied", "yetkisiz")},
      {"unknown", "evet", bridge.NotFound, error("bad_request", "soru bulunamadı veya süresi doldu")},
      {"invalid", "evet", errors::WithCause("soru zaten yanıtlandı", bridge.Invalid),
       error("bad_request", "soru zaten yanıtlandı")},
      {"store failure", "evet", errors::New("disk"), error("internal", "yanıt kaydedilemedi", true)},
      // The answer may be stored: never told as failed.
      {"outcome unknown", "evet", errors::WithCause("yanıt okunamadı", bridge.OutcomeUnknown),
       error("internal", "yanıtın kaydedilip kaydedilmediği bilinmiyor", true)},
  };
  for (const auto& c : cases) {
    next = c.err;
    auto got = Exchange(*conn, ClientFrame("notify.answer", "n", "c1",
                                           json{{"questionId", "q1"}, {"answer", c.answer}}));
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], c.want) << c.name;
  }
}

TEST_P(HubTest, DeliverPushesToEverySessionOfTheReceiver) {
  MakeHub(nullptr);
  hub_->SetNotify(Notifications({}, {}));
  auto a1 = Connect("alice");
  auto a2 = Connect("alice");
  auto b = Connect("bob");

  hub_->Deliver("alice", Message("n1", "question", 0));
  hub_->Deliver("", Message("n2", "info", 0));
  for (auto& c : {a1, a2}) {
    auto received = c->Next();
    ASSERT_TRUE(received);
    EXPECT_EQ((*received)["type"], "notify.received");
    EXPECT_EQ((*received)["conversationId"], "cn1");
    EXPECT_EQ((*received)["payload"]["pending"], true);
    auto unread = c->Next();
    ASSERT_TRUE(unread);
    EXPECT_EQ((*unread)["type"], "notify.unread");
  }
  EXPECT_EQ(b->Written(), 0u);

  auto answer = Message("a1", "answer", 1);
  answer.QuestionID = "n1";
  hub_->Deliver("alice", answer);
  for (auto& c : {a1, a2}) {
    auto f = c->Next();
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["type"], "notify.answered");
    EXPECT_FALSE(f->contains("conversationId"));
    EXPECT_EQ(c->Written(), 0u);  // an answer brings no counts
  }
}

INSTANTIATE_TEST_SUITE_P(Served, HubTest, ::testing::Values(Served::kThread, Served::kEvents),
                         testing::ServedName);

TEST_P(HubTest, EveryAnswerCarriesTheIdOfTheFrameItAnswers) {
  auto agent = std::make_shared<FakeAgent>(turns_.Turn());
  agent->SetHoldsForms(true);
  MakeHub(agent);
  MemoryBridge memory;
  memory.Get = [](const std::string&) { return std::nullopt; };
  hub_->SetMemory(memory);
  hub_->SetNotify(Notifications({}, {}));
  auto conn = Connect("u1");
  // A conversation of the socket, for the answers that need one.
  turns_.Release("c1");
  conn->Push(ClientFrame("text.message", "t", "c1", json{{"text", "x"}}));
  ASSERT_TRUE(conn->NextOf("conversation.state"));
  ASSERT_TRUE(conn->NextOf("conversation.state"));

  struct Case {
    std::string type;
    std::optional<json> payload;
    // Whether anything comes back at all, for a frame with a conversation and one without.
    bool answered, answeredWithout;
  };
  const Case cases[] = {
      {"ping", std::nullopt, true, true},
      {"text.message", json("metin"), true, true},
      {"conversation.cancel", std::nullopt, false, true},
      {"interrupt", std::nullopt, false, true},
      {"tool.confirm.answer", json{{"confirmId", "f1"}, {"confirmed", true}}, true, true},
      {"memory.answer", json{{"questionId", "mq1"}, {"confirmed", true}}, true, true},
      {"notify.answer", json{{"questionId", "nt1"}, {"answer", "evet"}}, true, true},
      {"voice.start", json::object(), true, true},
      {"voice.audio", json{{"data", "AA=="}}, true, true},
      {"voice.stop", std::nullopt, true, true},
      {"tts.mode", json{{"enabled", true}}, true, true},
      {"tts.stop", std::nullopt, false, false},
      {"sohbet", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    for (const std::string conversation : {"c1", ""}) {
      const std::string id = "id-" + c.type + "-" + conversation;
      auto got = Exchange(*conn, ClientFrame(c.type, id, conversation, c.payload));
      EXPECT_EQ(!got.empty(), conversation.empty() ? c.answeredWithout : c.answered) << id;
      for (const auto& f : got) EXPECT_EQ(f.value("replyTo", ""), id) << f.dump();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Threads of a socket's work that may wait

// A store call that holds its callers until opened, counting how many it holds at once.
struct HeldCalls {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int in = 0;
  int most = 0;
  std::vector<std::string> calls;  // what each call was asked, in order

  void Call(std::string what) {
    std::unique_lock lock(mu);
    calls.push_back(std::move(what));
    most = std::max(most, ++in);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --in;
  }
  bool WaitIn(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return in >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Whatever a test found, the calls it held end, so its sessions can end.
struct OpenAtEnd {
  std::shared_ptr<HeldCalls> held;
  ~OpenAtEnd() { held->Open(); }
};

// Notifications whose answers wait in held, those of the user `passes` aside.
NotifyBridge HeldAnswers(std::shared_ptr<HeldCalls> held, std::string passes = {}) {
  NotifyBridge bridge = Notifications({}, {});
  bridge.Answer = [held, passes](const Context&, const std::string& user,
                                 const std::string& question, const std::string&) {
    if (user != passes) held->Call(question);
    return Error{};
  };
  return bridge;
}

// The answer to the frame with that id, skipping other frames (a replay's may come late).
std::optional<json> AnswerTo(FakeConn& conn, const std::string& id) {
  for (auto f = conn.Next(); f; f = conn.Next()) {
    if (f->value("replyTo", "") == id) return WithoutAt(*f);
  }
  return std::nullopt;
}

// Only sockets served through events share threads out by caller: Serve gives each socket a
// thread of its own.
class FrameThreadsTest : public HubTest {
 protected:
  // Ends the sessions of the hub, so the next case can make its own.
  void EndHub() {
    testing::EndAll(hub_, conns_, threads_);
    conns_.clear();
    threads_.clear();
  }
};

INSTANTIATE_TEST_SUITE_P(Served, FrameThreadsTest, ::testing::Values(Served::kEvents),
                         testing::ServedName);

// However many sockets one account (or one address) has, its work that waits on a store holds
// at most its share of the threads, the rest waiting for one without holding any; another
// caller's frame is answered meanwhile, and once the store answers, every held frame is
// answered in its turn.
TEST_P(FrameThreadsTest, OneCallersWorkThatWaitsHoldsOnlyItsShareOfThreads) {
  struct Case {
    std::string name;
    bool account;   // the sockets are one account's (opened with its login), else one address's
    bool at_open;   // what waits: the login check or the replay at open, else a notify.answer
    int share;
  };
  const Case cases[] = {
      {"frames of one account", true, false, limits::kWsFrameThreadsPerAccount},
      {"frames of one address", false, false, limits::kWsFrameThreadsPerAddress},
      {"login checks at open of one account", true, true, limits::kWsFrameThreadsPerAccount},
      {"replays at open of one address", false, true, limits::kWsFrameThreadsPerAddress},
  };
  const std::string other = "diğer";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeHub(nullptr, Options{.LoginRecheck = 1h});
    auto held = std::make_shared<HeldCalls>();
    OpenAtEnd release{held};
    NotifyBridge bridge = HeldAnswers(held, other);
    if (c.at_open && !c.account) {
      bridge.List = [held, other](const Context&, const std::string& user, const std::string& box)
          -> Result<std::vector<NotifyMessage>> {
        if (user != other && box == "inbox") held->Call(user);
        return std::vector<NotifyMessage>{};
      };
    }
    hub_->SetNotify(bridge);
    auto login = [&](const std::string& key) -> std::optional<Login> {
      if (!c.account) return std::nullopt;
      return Login{key, [held, key, wait = c.at_open](const Context&) {
                     if (wait) held->Call(key);
                     return true;
                   }};
    };

    // Every socket opens first: frames already held would hold its opening back too.
    const int sockets = c.share + 4;
    std::vector<std::shared_ptr<FakeConn>> conns;
    for (int i = 0; i < sockets; ++i) {
      const std::string n = std::to_string(i);
      const std::string user = c.account ? "hesap" : "k" + n;
      if (c.at_open) {
        conns.push_back(std::make_shared<FakeConn>());
        Start(conns.back(), user, login("oturum-" + n), "adres-1");
      } else {
        conns.push_back(Connect(user, 256, login("oturum-" + n), "adres-1"));
      }
    }
    for (int i = 0; i < sockets && !c.at_open; ++i) {
      const std::string n = std::to_string(i);
      conns[i]->Push(ClientFrame("notify.answer", "r" + n, "",
                                 json{{"questionId", "q" + n}, {"answer", "evet"}}));
    }
    ASSERT_TRUE(held->WaitIn(c.share));

    // Another account from another address is served in full meanwhile.
    auto conn = Connect(other, 256, Login{"oturum-diğer", [](const Context&) { return true; }},
                        "adres-2");
    conn->Push(
        ClientFrame("notify.answer", "b", "", json{{"questionId", "qb"}, {"answer", "evet"}}));
    auto got = AnswerTo(*conn, "b");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["type"], "notify.unread");

    held->Open();
    for (int i = 0; i < sockets; ++i) {
      const std::string n = std::to_string(i);
      const std::string id = c.at_open ? "p" : "r" + n;
      if (c.at_open) conns[i]->Push(ClientFrame("ping", id));
      auto answer = AnswerTo(*conns[i], id);
      ASSERT_TRUE(answer) << n;
      EXPECT_EQ((*answer)["type"], c.at_open ? "pong" : "notify.unread") << n;
    }
    {
      std::lock_guard lock(held->mu);
      EXPECT_EQ(held->most, c.share);
      EXPECT_EQ(held->calls.size(), static_cast<std::size_t>(sockets));
    }
    EndHub();
  }
}

// A frame waiting for a thread holds nothing of its socket's end: the socket closes, its session
// leaves the hub, and the frame never runs.
TEST_P(FrameThreadsTest, ASocketClosedWhileItsFrameWaitsNeverRunsIt) {
  MakeHub(nullptr, Options{.LoginRecheck = 1h});
  auto held = std::make_shared<HeldCalls>();
  OpenAtEnd release{held};
  NotifyBridge bridge = HeldAnswers(held);
  hub_->SetNotify(bridge);
  auto login = [](const std::string& key) {
    return Login{key, [](const Context&) { return true; }};
  };
  const int share = limits::kWsFrameThreadsPerAccount;
  auto late = Connect("hesap", 256, login("oturum-geç"), "adres-1");
  std::vector<std::shared_ptr<FakeConn>> conns;
  for (int i = 0; i < share; ++i) {
    conns.push_back(Connect("hesap", 256, login("oturum-" + std::to_string(i)), "adres-1"));
  }
  for (int i = 0; i < share; ++i) {
    const std::string n = std::to_string(i);
    conns[i]->Push(ClientFrame("notify.answer", "r" + n, "",
                               json{{"questionId", "q" + n}, {"answer", "evet"}}));
  }
  ASSERT_TRUE(held->WaitIn(share));

  late->Push(ClientFrame("notify.answer", "geç", "",
                         json{{"questionId", "q-geç"}, {"answer", "evet"}}));
  // Read, and so handed to the session before the connection's end is.
  ASSERT_TRUE(kuvo::testing::Eventually([&] { return late->Unread() == 0; }));
  const int open = hub_->Count();
  late->Hangup();
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return hub_->Count() == open - 1; }));

  held->Open();
  for (int i = 0; i < share; ++i) {
    auto answer = AnswerTo(*conns[i], "r" + std::to_string(i));
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ((*answer)["type"], "notify.unread");
  }
  std::lock_guard lock(held->mu);
  EXPECT_THAT(held->calls, ::testing::Not(::testing::Contains("q-geç")));
  EXPECT_EQ(held->calls.size(), static_cast<std::size_t>(share));
}

// A frame that runs on after its socket ended may hold the hub's last owner: the hub then ends
// on the frame's thread, which its pool of frame threads cannot join.
TEST(FrameThreadsEndTest, AFrameMayEndTheHub) {
  // The agent goes with the rest of the hub, once the hub's end is complete.
  struct endMark final : ChatAgent {
    std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
    ~endMark() override { ended->set_value(); }
    void HandleText(const Context&, const agent::Emit&, agent::Input) override {}
    bool Cancel(std::string_view, std::string_view, std::string) override { return false; }
    bool CancelTurn(const agent::Input&, std::string) override { return false; }
  };
  auto agent = std::make_shared<endMark>();
  std::future<void> ended = agent->ended->get_future();
  auto held = std::make_shared<HeldCalls>();
  OpenAtEnd release{held};
  auto hub = NewHub(std::move(agent), log::NewCaptureLogger().logger, {});
  NotifyBridge bridge = HeldAnswers(held);
  hub->SetNotify(bridge);
  auto conn = std::make_shared<FakeConn>();
  std::thread serving([hub, conn] { testing::Serve(Served::kEvents, hub, conn, "u1"); });
  conn->Push(ClientFrame("notify.answer", "n", "", json{{"questionId", "q1"}, {"answer", "evet"}}));
  ASSERT_TRUE(held->WaitIn(1));
  conn->Hangup();
  serving.join();
  hub.reset();
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);  // the frame holds it
  held->Open();
  EXPECT_TRUE(kuvo::testing::Finishes(ended));
}

}  // namespace
}  // namespace kuvo::ws
