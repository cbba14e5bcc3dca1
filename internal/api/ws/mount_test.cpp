// The gateway behind a real loopback HTTP server, driven by a WebSocket client: upgrade checks,
// the read limit, a client that stops reading, shutdown, and a whole chat turn through the
// real agent against a fake Ollama server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.hpp"
#include "internal/api/ws/hub.hpp"
#include "internal/api/ws/test_fakes.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"
#include "internal/llm/ollama/ollama.hpp"
#include "pkg/http/server.hpp"
#include "pkg/log/log.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/ws_client.hpp"

namespace kuvo::ws {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using kuvo::testing::WsClient;
using kuvo::testing::WsRefusal;
using testing::ClientFrame;
using testing::FakeAgent;
using testing::TurnFrame;

// The hub mounted at "/ws" of a loopback server.
class Served {
 public:
  Served(std::shared_ptr<Hub> hub, MountConfig cfg) : hub_(std::move(hub)) {
    Mount(router_, "/ws", Context::Background(), hub_, std::move(cfg));
    server_ = std::make_unique<http::Server>(http::ServerOptions{}, router_.AsHandler());
    EXPECT_FALSE(server_->Bind("127.0.0.1:0"));
    serve_ = std::thread([this] { server_->Serve(); });
  }
  ~Served() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    EXPECT_FALSE(hub_->Close(ctx));
    cancel();
    server_->Shutdown(Context::Background());
    serve_.join();
  }

  int Port() const { return server_->Port(); }

  std::unique_ptr<WsClient> Dial(std::vector<std::pair<std::string, std::string>> headers = {},
                                 std::string path = "/ws", WsRefusal* refusal = nullptr) {
    WsClient::Options o;
    o.port = Port();
    o.path = std::move(path);
    o.headers = std::move(headers);
    return WsClient::Dial(o, refusal);
  }

  // Status of a plain GET without upgrade headers.
  int PlainGet(const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(Port()));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return 0;
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got.size() >= 12 ? std::atoi(got.substr(9, 3).c_str()) : 0;
  }

 private:
  std::shared_ptr<Hub> hub_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
};

json Read(WsClient& c) {
  auto text = c.ReadText(10s);
  EXPECT_TRUE(text.has_value());
  return text ? json::parse(*text) : json();
}

// Waits until cond holds; false when it still does not after a generous limit.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(MountTest, UpgradeChecks) {
  auto hub = NewHub(nullptr, log::NewCaptureLogger().logger, {});
  MountConfig cfg;
  cfg.AllowedOrigins = {"http://app.example:4200"};
  cfg.AuthChecker = [](http::Ctx& c) { return c.Req().Header("X-Key") != "yanlış"; };
  cfg.UserResolver = [](http::Ctx& c) -> Result<std::string> {
    std::string user = c.Req().Header("X-User");
    if (user == "hata") return Fail(errors::New("kimlik çözülemedi"));
    return user == "boş" ? "" : "alice";
  };
  Served s(hub, cfg);

  EXPECT_EQ(s.PlainGet("/ws"), 426);
  EXPECT_EQ(s.PlainGet("/ws/alt"), 426);

  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    H headers;
    std::string path;
    int want;
  };
  const std::string own = "http://127.0.0.1:" + std::to_string(s.Port());
  const Case cases[] = {
      {"access check fails", {{"X-Key", "yanlış"}}, "/ws", 401},
      {"identity fails", {{"X-User", "hata"}}, "/ws", 401},
      {"empty identity", {{"X-User", "boş"}}, "/ws", 401},
      {"foreign origin", {{"Origin", "http://evil.example"}}, "/ws", 403},
      {"no origin", {}, "/ws", 101},
      {"listed origin", {{"Origin", "http://app.example:4200"}}, "/ws", 101},
      {"the server's own origin", {{"Origin", own}}, "/ws", 101},
      {"path below the mount", {}, "/ws/alt", 101},
  };
  for (const auto& c : cases) {
    WsRefusal refusal;
    auto client = s.Dial(c.headers, c.path, &refusal);
    EXPECT_EQ(client ? 101 : refusal.status, c.want) << c.name;
  }
}

TEST(MountTest, SessionBelongsToTheResolvedUser) {
  auto hub = NewHub(nullptr, log::NewCaptureLogger().logger, {});
  MountConfig cfg;
  cfg.UserResolver = [](http::Ctx&) -> Result<std::string> { return std::string("alice"); };
  Served s(hub, cfg);
  auto alice = s.Dial();
  ASSERT_TRUE(alice);
  ASSERT_TRUE(alice->SendText(ClientFrame("ping", "p1")));
  EXPECT_EQ(Read(*alice)["replyTo"], "p1");  // registered by now

  hub->BroadcastToUser("bob", "", protocol::kServerNotifyUnread, std::nullopt);
  hub->BroadcastToUser("alice", "c1", protocol::kServerMemoryQuestion,
                       nlohmann::ordered_json{{"questionId", "q1"}});
  auto f = Read(*alice);
  EXPECT_EQ(f["type"], "memory.question");
  EXPECT_EQ(f["conversationId"], "c1");
}

TEST(MountTest, RefusalsOverTheWire) {
  // Turns that run until their session ends.
  auto agent = std::make_shared<FakeAgent>(
      [](const Context& ctx, const agent::Emit& emit, const agent::Input& in) {
        emit(TurnFrame(in, protocol::kServerAssistantThinking, protocol::ThinkingPayload{"m"}));
        ctx.Wait();
      });
  auto hub = NewHub(agent, log::NewCaptureLogger().logger, {});
  Served s(hub, {});
  auto c = s.Dial();
  ASSERT_TRUE(c);

  ASSERT_TRUE(c->SendText("merhaba"));
  json f = Read(*c);
  f.erase("at");
  EXPECT_EQ(f, (json{{"type", "error"},
                     {"payload", {{"code", "bad_request"}, {"message", "geçersiz JSON"}}}}));

  ASSERT_TRUE(c->SendText(ClientFrame("sohbet", "u1", "c1")));
  f = Read(*c);
  EXPECT_EQ(f["payload"]["code"], "unknown_event");
  EXPECT_EQ(f["payload"]["message"], "bilinmeyen olay türü: \"sohbet\"");
  EXPECT_EQ(f["replyTo"], "u1");

  for (int i = 1; i <= 8; ++i) {
    ASSERT_TRUE(c->SendText(ClientFrame("text.message", "r" + std::to_string(i),
                                        "c" + std::to_string(i), json{{"text", "x"}})));
    EXPECT_EQ(Read(*c)["type"], "assistant.thinking");
  }
  ASSERT_TRUE(c->SendText(ClientFrame("text.message", "r9", "c9", json{{"text", "x"}})));
  f = Read(*c);
  EXPECT_EQ(f["payload"]["code"], "busy");
  EXPECT_EQ(f["conversationId"], "c9");
  EXPECT_EQ(f["replyTo"], "r9");
}

TEST(MountTest, MessageAboveTheReadLimitClosesWith1009) {
  auto hub = NewHub(nullptr, log::NewCaptureLogger().logger, {});
  MountConfig cfg;
  cfg.MaxMessageBytes = 1024;
  Served s(hub, cfg);
  auto c = s.Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(ClientFrame("ping", std::string(1000, 'a'))));  // within the limit
  EXPECT_EQ(Read(*c)["type"], "pong");
  ASSERT_TRUE(c->SendText(ClientFrame("ping", std::string(2000, 'a'))));
  auto closed = c->ReadClose(10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->CloseCode(), 1009);
  EXPECT_TRUE(c->WaitEOF(10s));
}

TEST(MountTest, ClientThatStopsReadingIsCutOffAndOthersGoOn) {
  // Every turn streams large chunks as fast as the session takes them, until the session ends.
  auto agent = std::make_shared<FakeAgent>(
      [](const Context& ctx, const agent::Emit& emit, const agent::Input& in) {
        const std::string chunk(32 * 1024, 'x');
        while (!ctx.Done()) {
          emit(TurnFrame(in, protocol::kServerAssistantTextDelta,
                         protocol::TextDeltaPayload{"m1", chunk}));
        }
      });
  auto capture = log::NewCaptureLogger();
  auto hub = NewHub(agent, capture.logger, {});
  MountConfig cfg;
  cfg.UserResolver = [](http::Ctx& c) -> Result<std::string> { return c.Req().Header("X-User"); };
  Served s(hub, cfg);

  auto stalled = s.Dial({{"X-User", "alice"}});
  auto other = s.Dial({{"X-User", "bob"}});
  ASSERT_TRUE(stalled && other);
  ASSERT_TRUE(stalled->SendText(ClientFrame("text.message", "r1", "c1", json{{"text", "x"}})));

  // Bob is answered while Alice's queue fills up and after she has been cut off.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(other->SendText(ClientFrame("ping", "p" + std::to_string(i))));
    EXPECT_EQ(Read(*other)["replyTo"], "p" + std::to_string(i));
  }
  // Reading would unstall her, so wait for the hub to give up on her first.
  EXPECT_TRUE(Eventually([&] {
    return capture.sink->Contains("ws istemcisi yavaş: giden kuyruk doldu, bağlantı kapatılıyor");
  }));
  EXPECT_TRUE(stalled->WaitEOF(30s));
  EXPECT_TRUE(Eventually([&] { return hub->Count() == 1; }));
  ASSERT_TRUE(other->SendText(ClientFrame("ping", "sonra")));
  EXPECT_EQ(Read(*other)["replyTo"], "sonra");
}

TEST(MountTest, CloseSendsQueuedFramesThenANormalClose) {
  auto hub = NewHub(nullptr, log::NewCaptureLogger().logger, {});
  Served s(hub, {});
  auto c = s.Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(ClientFrame("ping", "p1")));
  EXPECT_EQ(Read(*c)["type"], "pong");

  hub->BroadcastToUser("local", "", protocol::kServerNotifyUnread,
                       nlohmann::ordered_json{{"unread", 1}, {"pending", 0}});
  std::thread closer([&] { EXPECT_FALSE(hub->Close(Context::Background())); });
  EXPECT_EQ(Read(*c)["type"], "notify.unread");
  auto closed = c->ReadClose(10s);
  c->SendClose(1000);
  closer.join();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->CloseCode(), 1000);
  EXPECT_EQ(hub->Count(), 0);

  // A closed hub upgrades, then closes at once without a frame.
  auto late = s.Dial();
  ASSERT_TRUE(late);
  auto frame = late->ReadFrame(10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 8);
  late->SendClose(1000);
}

TEST(MountTest, AnAnswerThatWaitsHoldsBackNeitherWritesNorTheOrderOfFrames) {
  auto hub = NewHub(nullptr, log::NewCaptureLogger().logger, {});
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  MemoryBridge bridge;
  bridge.Get = [](const std::string& id) -> std::optional<MemoryQuestion> {
    MemoryQuestion q;
    q.ID = id;
    q.UserID = "local";
    return q;
  };
  bridge.Answer = [&](const Context&, const std::string&, const std::string&, MemoryAnswer) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return released; });
    return errors::New("disk dolu");
  };
  hub->SetMemory(bridge);
  Served s(hub, {});
  auto c = s.Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(ClientFrame("memory.answer", "m", "c1",
                                      json{{"questionId", "q1"}, {"confirmed", true}})));
  ASSERT_TRUE(c->SendText(ClientFrame("ping", "p")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered; }));
  }
  // While the answer waits on its store, frames for the session still go out.
  hub->BroadcastToUser("local", "", protocol::kServerNotifyUnread,
                       nlohmann::ordered_json{{"unread", 1}, {"pending", 0}});
  EXPECT_EQ(Read(*c)["type"], "notify.unread");
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // The ping sent after the answer is answered after it.
  json answer = Read(*c);
  EXPECT_EQ(answer["replyTo"], "m");
  EXPECT_EQ(answer["payload"]["code"], "internal");
  EXPECT_EQ(Read(*c)["replyTo"], "p");
}

// The real agent over a fake Ollama server and an in-memory conversation store.
struct RealChat {
  kuvo::testing::FakeOllama ollama;
  log::Capture capture = log::NewCaptureLogger();
  std::shared_ptr<conversation::Service> conversations =
      conversation::NewService(conversation::NewMemoryRepo());
  std::shared_ptr<agent::Agent> chat =
      agent::New(conversations, ollama::New(ollama.BaseURL(), "kuvo-test", 30s), std::nullopt,
                 nullptr, capture.logger, agent::Config{});
  std::shared_ptr<Hub> hub = NewHub(AgentPort(chat), capture.logger, {});
};

TEST(MountTest, TextMessageStreamsAWholeTurnThroughTheAgent) {
  RealChat rc;
  auto& chat = rc.chat;
  rc.ollama.ScriptChat({kuvo::testing::Chunk("Mer"), kuvo::testing::Chunk("haba"),
                        kuvo::testing::Done(12, 5)});
  auto conv = rc.conversations->Create(Context::Background(), "local");
  ASSERT_TRUE(conv);
  auto hub = rc.hub;
  {
    Served s(hub, {});
    auto c = s.Dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->SendText(ClientFrame("ping", "p1", conv->ID)));
    auto pong = Read(*c);
    EXPECT_EQ(pong["type"], "pong");
    EXPECT_EQ(pong["replyTo"], "p1");
    EXPECT_EQ(pong["conversationId"], conv->ID);
    EXPECT_FALSE(pong.contains("payload"));

    ASSERT_TRUE(c->SendText(ClientFrame("text.message", "r1", conv->ID, json{{"text", "Selam"}})));
    std::vector<std::string> seen;
    std::string streamed;
    json final;
    for (;;) {
      json f = Read(*c);
      if (f.is_null()) break;
      EXPECT_EQ(f["replyTo"], "r1");
      EXPECT_EQ(f["conversationId"], conv->ID);
      std::string type = f["type"];
      if (type == "conversation.state") type += ":" + f["payload"]["state"].get<std::string>();
      seen.push_back(type);
      if (f["type"] == "assistant.text.delta") streamed += f["payload"]["delta"];
      if (f["type"] == "assistant.text.final") final = f["payload"];
      if (type == "conversation.state:IDLE") break;
    }
    EXPECT_THAT(seen, ::testing::ElementsAre(
                          "conversation.updated", "conversation.state:THINKING",
                          "assistant.thinking", "conversation.state:SPEAKING",
                          "assistant.text.delta", "assistant.text.delta", "assistant.text.final",
                          "conversation.state:IDLE"));
    EXPECT_EQ(streamed, "Merhaba");
    EXPECT_EQ(final["content"], "Merhaba");
    EXPECT_EQ(final["status"], "complete");

    // Shutdown order: the agent first, then the hub (when s goes), then the server.
    EXPECT_FALSE(chat->Close(Context::Background()));
  }
}

// Another user who knows a conversation's id floods it with messages over their own socket; the
// owner's turns on the same conversation meanwhile all complete, none of them "busy".
TEST(MountTest, AnotherUsersFloodNeverMakesTheOwnersTurnBusy) {
  RealChat rc;
  auto& chat = rc.chat;
  auto conv = rc.conversations->Create(Context::Background(), "owner");
  ASSERT_TRUE(conv);
  auto hub = rc.hub;
  MountConfig mc;
  mc.UserResolver = [](http::Ctx& c) -> Result<std::string> { return c.Req().Header("X-User"); };
  {
    Served s(hub, std::move(mc));
    auto owner = s.Dial({{"X-User", "owner"}});
    auto intruder = s.Dial({{"X-User", "intruder"}});
    ASSERT_TRUE(owner);
    ASSERT_TRUE(intruder);

    std::atomic<bool> done{false};
    std::vector<json> foreign_errors;
    std::thread flood([&] {
      constexpr int kBatch = 16;
      for (int round = 0; !done; ++round) {
        for (int i = 0; i < kBatch; ++i) {
          intruder->SendText(ClientFrame("text.message", "f" + std::to_string(round * kBatch + i),
                                         conv->ID, json{{"text", "merhaba"}}));
        }
        // Every foreign message gets exactly one answer: an error frame.
        for (int i = 0; i < kBatch; ++i) {
          json f = Read(*intruder);
          if (f.is_null()) return;
          foreign_errors.push_back(f);
        }
      }
    });

    std::vector<json> owner_errors;
    int completed = 0;
    for (int turn = 0; turn < 5; ++turn) {
      ASSERT_TRUE(owner->SendText(ClientFrame("text.message", "o" + std::to_string(turn),
                                              conv->ID, json{{"text", "selam"}})));
      for (;;) {
        json f = Read(*owner);
        if (f.is_null()) break;
        if (f["type"] == "error") owner_errors.push_back(f);
        if (f["type"] == "assistant.text.final" && f["payload"]["status"] == "complete") {
          ++completed;
        }
        if (f["type"] == "conversation.state" && f["payload"]["state"] == "IDLE") break;
        if (f["type"] == "error" && f["payload"]["code"] == "busy") break;
      }
    }
    done = true;
    flood.join();

    EXPECT_TRUE(owner_errors.empty()) << json(owner_errors).dump();
    EXPECT_EQ(completed, 5);
    ASSERT_FALSE(foreign_errors.empty());
    for (const json& f : foreign_errors) {
      EXPECT_EQ(f["type"], "error");
      // Never "busy" from the owner's turn: either not found, or the intruder's own session
      // out of generation slots.
      if (f["payload"]["code"] == "busy") {
        EXPECT_NE(f["payload"]["message"], "bu konuşmada zaten bir yanıt üretiliyor");
      } else {
        EXPECT_EQ(f["payload"]["message"], "konuşma bulunamadı");
      }
    }
    EXPECT_FALSE(chat->Close(Context::Background()));
  }
}

// What a turn sends up to its last frame, without what differs from one turn to the next (times,
// ids, latency).
std::vector<json> TurnFrames(WsClient& c, const std::string& id) {
  std::vector<json> out;
  for (;;) {
    json f = Read(c);
    if (f.is_null()) return out;
    EXPECT_EQ(f["replyTo"], id) << f.dump();
    const bool last = f["type"] == "conversation.state" && f["payload"]["state"] == "IDLE";
    for (const char* field : {"at", "conversationId", "replyTo"}) f.erase(field);
    if (f.contains("payload")) {
      for (const char* field : {"messageId", "latencyMs"}) f["payload"].erase(field);
    }
    out.push_back(std::move(f));
    if (last) return out;
  }
}

// The stored messages of a conversation, without ids, times and latency.
std::vector<json> Stored(conversation::Service& svc, const std::string& user,
                         const std::string& conversation_id) {
  std::vector<json> out;
  auto got = svc.Messages(Context::Background(), user, conversation_id, 10);
  EXPECT_TRUE(got);
  if (!got) return out;
  for (const auto& m : *got) {
    nlohmann::ordered_json j = m;
    for (const char* field : {"id", "conversationId", "createdAt", "latencyMs"}) j.erase(field);
    out.push_back(json::parse(j.dump()));
  }
  return out;
}

// Every turn is taken by one account; another account's text.message starts a turn, and the
// holder's newest turn ends exactly as the client's own cancel ends one: the same frames, the
// same stored messages, only the reason telling why.
// A frame into a conversation whose answer is being made runs nothing and is answered "busy" for
// the conversation. It counts among the socket's 8 turns only until then: frames sent each after
// the answer to the one before never meet the socket's own "busy", a burst may, and once a burst
// has been answered every turn it took is free again.
TEST(MountTest, AFrameIntoAnAnsweringConversationHoldsATurnOnlyUntilItIsRefused) {
  RealChat rc;
  auto conv = rc.conversations->Create(Context::Background(), "local");
  ASSERT_TRUE(conv);
  const std::string conversation_busy = "bu konuşmada zaten bir yanıt üretiliyor";
  const std::string socket_busy = "bu bağlantıda çok fazla eşzamanlı yanıt üretiliyor";
  {
    Served s(rc.hub, {});
    auto c = s.Dial();
    ASSERT_TRUE(c);
    // The one turn that runs, its model stalled after its first words.
    rc.ollama.ScriptChat({kuvo::testing::Chunk("Yarım"), kuvo::testing::Delay(60s)});
    ASSERT_TRUE(c->SendText(ClientFrame("text.message", "run", conv->ID, json{{"text", "Selam"}})));
    for (;;) {
      json f = Read(*c);
      ASSERT_FALSE(f.is_null());
      if (f["type"] == "assistant.text.delta") break;
    }
    // The answer to frame id, skipping what the running turn sends.
    auto answer = [&](const std::string& id) {
      for (;;) {
        json f = Read(*c);
        if (f.is_null() || f["replyTo"] == id) return f;
      }
    };
    auto one_at_a_time = [&](const std::string& prefix, int n) {
      for (int i = 0; i < n; ++i) {
        const std::string id = prefix + std::to_string(i);
        ASSERT_TRUE(c->SendText(ClientFrame("text.message", id, conv->ID, json{{"text", "x"}})));
        const json f = answer(id);
        EXPECT_EQ(f["type"], "error") << f.dump();
        EXPECT_EQ(f["payload"]["code"], "busy") << f.dump();
        EXPECT_EQ(f["payload"]["message"], conversation_busy) << f.dump();
      }
    };
    one_at_a_time("a", 20);

    constexpr int kBurst = 24;
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_TRUE(c->SendText(
          ClientFrame("text.message", "b" + std::to_string(i), conv->ID, json{{"text", "x"}})));
    }
    // Their answers come in the order their refusals were made, one each.
    std::set<std::string> answered;
    while (answered.size() < kBurst) {
      const json f = Read(*c);
      ASSERT_FALSE(f.is_null());
      if (f["replyTo"] == "run") continue;
      EXPECT_TRUE(answered.insert(f["replyTo"].get<std::string>()).second) << f.dump();
      EXPECT_EQ(f["payload"]["code"], "busy") << f.dump();
      EXPECT_THAT(f["payload"]["message"].get<std::string>(),
                  ::testing::AnyOf(conversation_busy, socket_busy));
    }
    one_at_a_time("c", 20);

    EXPECT_FALSE(rc.chat->Close(Context::Background()));
  }
}

TEST(MountTest, ATurnThatGivesWayEndsAsTheClientsCancelWould) {
  RealChat rc;
  auto hub = NewHub(AgentPort(rc.chat), rc.capture.logger,
                    Options{.MaxTurnsPerAccount = 2, .MaxTurns = 2});
  MountConfig mc;
  mc.UserResolver = [](http::Ctx& c) -> Result<std::string> { return c.Req().Header("X-User"); };
  const std::vector<kuvo::testing::OllamaStep> stalls = {kuvo::testing::Chunk("Yarım"),
                                                         kuvo::testing::Delay(60s)};
  std::vector<std::string> convs;
  for (const char* user : {"a", "a", "a", "b"}) {
    auto conv = rc.conversations->Create(Context::Background(), user);
    ASSERT_TRUE(conv);
    convs.push_back(conv->ID);
  }
  {
    Served s(hub, std::move(mc));
    // A turn the client cancels once the model has said something.
    rc.ollama.ScriptChat(stalls);
    auto cancelled = s.Dial({{"X-User", "a"}});
    ASSERT_TRUE(cancelled);
    ASSERT_TRUE(cancelled->SendText(
        ClientFrame("text.message", "r", convs[0], json{{"text", "Uzun bir yanıt yaz"}})));
    for (;;) {
      json f = Read(*cancelled);
      ASSERT_FALSE(f.is_null());
      if (f["type"] == "assistant.text.delta") break;
    }
    ASSERT_TRUE(cancelled->SendText(ClientFrame("conversation.cancel", "x", convs[0])));
    std::vector<json> want = TurnFrames(*cancelled, "r");

    // Account a holds both turns, each stalled after its first words.
    std::vector<std::unique_ptr<WsClient>> held;
    for (int i = 1; i <= 2; ++i) {
      rc.ollama.ScriptChat(stalls);
      held.push_back(s.Dial({{"X-User", "a"}}));
      ASSERT_TRUE(held.back());
      const std::string id = "h" + std::to_string(i);
      ASSERT_TRUE(held.back()->SendText(
          ClientFrame("text.message", id, convs[i], json{{"text", "Uzun bir yanıt yaz"}})));
      for (;;) {
        json f = Read(*held.back());
        ASSERT_FALSE(f.is_null());
        if (f["type"] == "assistant.text.delta") break;
      }
    }

    auto newcomer = s.Dial({{"X-User", "b"}});
    ASSERT_TRUE(newcomer);
    ASSERT_TRUE(
        newcomer->SendText(ClientFrame("text.message", "n", convs[3], json{{"text", "Selam"}})));
    std::vector<json> theirs = TurnFrames(*newcomer, "n");
    ASSERT_GE(theirs.size(), 2u) << json(theirs).dump();
    EXPECT_NE(theirs.front()["type"], "error") << json(theirs).dump();
    EXPECT_EQ(theirs[theirs.size() - 2]["payload"]["content"], "Tamam.") << json(theirs).dump();

    // a's newest turn gave way: after its first words it sent what the cancelled one sent, but
    // for the reason.
    std::vector<json> gave = TurnFrames(*held[1], "h2");
    const auto reason = [](std::vector<json>& frames) {
      std::string out;
      for (json& f : frames) {
        if (f["type"] != "assistant.interrupted") continue;
        out = f["payload"].value("reason", "");
        f["payload"].erase("reason");
      }
      return out;
    };
    EXPECT_EQ(reason(want), "user");
    EXPECT_EQ(reason(gave), "preempted");
    EXPECT_EQ(gave, want) << json(gave).dump() << "\n" << json(want).dump();
    EXPECT_EQ(Stored(*rc.conversations, "a", convs[2]), Stored(*rc.conversations, "a", convs[0]));
    EXPECT_TRUE(rc.capture.sink->Contains(
        "sohbet turları dolu: en çok turu olan hesabın son turu yer açmak için durduruluyor"));

    EXPECT_FALSE(rc.chat->Close(Context::Background()));
  }
}

}  // namespace
}  // namespace kuvo::ws
