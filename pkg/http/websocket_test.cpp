#include "pkg/http/websocket.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/http/server.hpp"
#include "testing/ws_client.hpp"

namespace kuvo::http {
namespace {

using testing::WsClient;

// A server whose only route upgrades "/ws" and runs the given session function.
struct WsServer {
  WsServer(WebSocketOptions ws_opts, std::function<void(WebSocket&)> session,
           ServerOptions opts = {})
      : server(std::move(opts), [this](Ctx& c) -> Error {
          if (!c.Req().IsWebSocketUpgrade()) return NewStatusError(426, "Upgrade Required");
          c.Upgrade(ws_opts_, session_);
          return {};
        }),
        ws_opts_(ws_opts),
        session_(std::move(session)) {
    EXPECT_FALSE(server.Bind("127.0.0.1:0"));
    serve = std::thread([this] { server.Serve(); });
  }
  ~WsServer() {
    server.Shutdown(Context::Background());
    serve.join();
  }
  std::unique_ptr<WsClient> Dial(bool auto_pong = true) {
    WsClient::Options o;
    o.port = server.Port();
    o.path = "/ws";
    o.auto_pong = auto_pong;
    return WsClient::Dial(o);
  }

  Server server;
  WebSocketOptions ws_opts_;
  std::function<void(WebSocket&)> session_;
  std::thread serve;
};

// Collects what a session thread saw, for the test thread.
struct Outcome {
  std::promise<Error> read_error;
};

void Echo(WebSocket& ws) {
  for (;;) {
    auto msg = ws.Read();
    if (!msg) return;
    ws.TrySend("echo:" + *msg);
  }
}

TEST(WebSocketTest, EchoesTextMessages) {
  WsServer s({}, Echo);
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendText("merhaba"));
  EXPECT_EQ(c->ReadText(), "echo:merhaba");
  // Binary messages are skipped by Read.
  ASSERT_TRUE(c->SendFrame(2, "bin"));
  ASSERT_TRUE(c->SendText(std::string(70000, 'x')));
  EXPECT_EQ(c->ReadText(), "echo:" + std::string(70000, 'x'));

}

TEST(WebSocketTest, PeerCloseEndsReadWithTheCloseStatus) {
  Outcome out;
  WsServer s({}, [&](WebSocket& ws) {
    auto msg = ws.Read();
    out.read_error.set_value(msg ? Error{} : msg.error());
  });
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendClose(1001, "gidiyorum"));
  // The server answers the close frame; the client then ends the TCP connection.
  auto f = c->ReadClose();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CloseCode(), 1001);
  c->Drop();
  Error err = out.read_error.get_future().get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrWebSocketClosed));
  const CloseError* ce = errors::As<CloseError>(err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 1001);
  EXPECT_EQ(ce->reason, "gidiyorum");
}

TEST(WebSocketTest, PeerThatClosesButKeepsTheSocketIsLetGo) {
  Outcome out;
  WebSocketOptions o;
  o.write_wait = std::chrono::milliseconds(100);
  WsServer s(o, [&](WebSocket& ws) {
    auto msg = ws.Read();
    out.read_error.set_value(msg ? Error{} : msg.error());
  });
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendClose(1000));
  Error err = out.read_error.get_future().get();  // the client never ends TCP
  const CloseError* ce = errors::As<CloseError>(err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 1000);
  EXPECT_TRUE(c->WaitEOF());
}

TEST(WebSocketTest, OversizedMessageClosesWith1009) {
  Outcome out;
  WebSocketOptions o;
  o.max_message_bytes = 16;
  WsServer s(o, [&](WebSocket& ws) {
    auto first = ws.Read();
    EXPECT_TRUE(first);
    auto msg = ws.Read();
    out.read_error.set_value(msg ? Error{} : msg.error());
    EXPECT_FALSE(ws.Close());  // the 1009 close frame counts as sent
    EXPECT_EQ(ws.TrySend("late"), SendStatus::kClosed);
  });
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendText(std::string(16, 'a')));
  ASSERT_TRUE(c->SendText(std::string(17, 'a')));
  auto f = c->ReadClose();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CloseCode(), 1009);
  c->Drop();
  EXPECT_TRUE(errors::Is(out.read_error.get_future().get(), ErrWebSocketTooBig));
}

TEST(WebSocketTest, CloseDrainsQueuedFramesThenSendsTheCloseFrame) {
  std::promise<Error> close_result;
  WsServer s({}, [&](WebSocket& ws) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ws.TrySend("m" + std::to_string(i)), SendStatus::kQueued);
    close_result.set_value(ws.Close(4000, "bitti"));
    EXPECT_FALSE(ws.Close());  // later calls do nothing
  });
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c->ReadText(), "m" + std::to_string(i));
  auto f = c->ReadClose();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CloseCode(), 4000);
  EXPECT_EQ(f->CloseReason(), "bitti");
  c->SendClose(4000);
  EXPECT_TRUE(c->WaitEOF());
  c->Drop();
  EXPECT_FALSE(close_result.get_future().get());
}

TEST(WebSocketTest, TrySendReportsAFullQueueWhenThePeerDoesNotRead) {
  std::promise<std::pair<bool, std::size_t>> result;
  WebSocketOptions o;
  o.queue_capacity = 2;
  o.write_wait = std::chrono::seconds(30);
  WsServer s(o, [&](WebSocket& ws) {
    const std::string big(256 * 1024, 'x');
    bool full = false;
    // The peer never reads, so the socket buffers fill, the writer stalls and the queue fills.
    for (int i = 0; i < 2000 && !full; ++i) full = ws.TrySend(big) == SendStatus::kFull;
    result.set_value({full, ws.Pending()});
    ws.Abort();
  });
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  auto [full, pending] = result.get_future().get();
  EXPECT_TRUE(full);
  EXPECT_GE(pending, 2u);
}

TEST(WebSocketTest, PingsAndPongsKeepTheReadDeadlineMoving) {
  std::atomic<int> pongs{0};
  Outcome out;
  WebSocketOptions o;
  o.ping_interval = std::chrono::milliseconds(20);
  o.pong_wait = std::chrono::milliseconds(200);
  WsServer s(o, [&](WebSocket& ws) {
    ws.SetPongHandler([&] { ++pongs; });
    auto msg = ws.Read();
    out.read_error.set_value(msg ? Error{} : msg.error());
  });
  auto c = s.Dial(/*auto_pong=*/true);
  ASSERT_NE(c, nullptr);
  // Answer pings until several pongs were seen; the deadline keeps moving meanwhile.
  int pings = 0;
  while (pongs.load() < 5) {
    auto f = c->ReadFrame(std::chrono::seconds(5));
    ASSERT_TRUE(f);
    if (f->opcode == 9) ++pings;
  }
  EXPECT_GE(pings, 5);
  ASSERT_TRUE(c->SendText("hâlâ burada"));
  EXPECT_FALSE(out.read_error.get_future().get());
}

TEST(WebSocketTest, SilentPeerTimesOutAfterPongWait) {
  Outcome out;
  WebSocketOptions o;
  o.pong_wait = std::chrono::milliseconds(100);
  WsServer s(o, [&](WebSocket& ws) {
    auto msg = ws.Read();
    out.read_error.set_value(msg ? Error{} : msg.error());
  });
  auto c = s.Dial(/*auto_pong=*/false);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(errors::Is(out.read_error.get_future().get(), ErrWebSocketTimeout));
  EXPECT_TRUE(c->WaitEOF());
}

TEST(WebSocketTest, ExplicitDeadlinesAndBlockingWrites) {
  Outcome out;
  WsServer s({}, [&](WebSocket& ws) {
    EXPECT_FALSE(ws.Write("direct", WsClock::now() + std::chrono::seconds(5)));
    EXPECT_FALSE(ws.Ping(WsClock::now() + std::chrono::seconds(5)));
    ws.SetReadDeadline(WsClock::now() + std::chrono::milliseconds(50));
    auto msg = ws.Read();
    out.read_error.set_value(msg ? Error{} : msg.error());
    EXPECT_TRUE(ws.Write("after", WsClock::now() + std::chrono::seconds(5)));
  });
  auto c = s.Dial(false);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ReadText(), "direct");
  auto f = c->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 9);
  EXPECT_TRUE(errors::Is(out.read_error.get_future().get(), ErrWebSocketTimeout));
}

TEST(WebSocketTest, HttpTimeoutsDoNotApplyAfterTheUpgrade) {
  ServerOptions opts;
  opts.read_timeout = std::chrono::milliseconds(50);
  opts.write_timeout = std::chrono::milliseconds(50);
  opts.idle_timeout = std::chrono::milliseconds(50);
  WsServer s({}, Echo, opts);
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  // Several times the HTTP limits pass without traffic; the connection stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(c->SendText("x"));
  EXPECT_EQ(c->ReadText(), "echo:x");
}

TEST(WebSocketTest, HandlerReturnClosesNormally) {
  WsServer s({}, [](WebSocket& ws) { ws.TrySend("bye"); });
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ReadText(), "bye");
  auto f = c->ReadClose();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CloseCode(), 1000);
}

TEST(WebSocketTest, ServerDestructionEndsOpenSessions) {
  auto s = std::make_unique<WsServer>(WebSocketOptions{}, Echo);
  auto c = s->Dial();
  ASSERT_NE(c, nullptr);
  s.reset();  // joins the session thread, which must end although the peer stays silent
  EXPECT_TRUE(c->WaitEOF());
}

}  // namespace
}  // namespace kuvo::http
