#include "pkg/http/websocket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/http/fetch_test_util.hpp"
#include "pkg/http/server.hpp"
#include "pkg/http/tls_test_util.hpp"
#include "pkg/limits/limits.hpp"
#include "testing/eventually.hpp"
#include "testing/ws_client.hpp"

namespace kuvo::http {
namespace {

using testing::WsClient;
using testutil::TestCert;

// A server whose only route upgrades "/ws" and runs the given session function.
struct WsServer {
  WsServer(WebSocketOptions ws_opts, std::function<void(WebSocket&)> session,
           ServerOptions opts = {}, const TestCert* tls = nullptr)
      : server(std::move(opts), [this](Ctx& c) -> Error {
          if (!c.Req().IsWebSocketUpgrade()) return NewStatusError(426, "Upgrade Required");
          c.Upgrade(ws_opts_, session_);
          return {};
        }),
        ws_opts_(ws_opts),
        session_(std::move(session)) {
    if (tls != nullptr) {
      EXPECT_FALSE(server.SetTLS(tls->cert, tls->key));
    }
    EXPECT_FALSE(server.Bind("127.0.0.1:0"));
    serve = std::thread([this] { server.Serve(); });
  }
  ~WsServer() {
    server.Shutdown(Context::Background());
    serve.join();
  }
  std::unique_ptr<WsClient> Dial(bool auto_pong = true, std::string source = "") {
    WsClient::Options o;
    o.port = server.Port();
    o.path = "/ws";
    o.auto_pong = auto_pong;
    o.source = std::move(source);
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

// Sets a promise when the scope ends, so that a session told to wait for it is never left
// hanging by a test that stops early.
struct Release {
  std::promise<void>& p;
  ~Release() { p.set_value(); }
};

// Just enough of a WebSocket client over TLS for a closing handshake, on blocking OpenSSL calls.
// Frames it reads must be short (server frames are unmasked); frames it sends are masked with a
// zero key, which leaves the payload as it is.
class TlsPeer {
 public:
  explicit TlsPeer(int port) : ctx_(SSL_CTX_new(TLS_client_method())) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};  // no read may hang the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    if (!Write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n")) {
      return;
    }
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char ch;
      if (SSL_read(ssl_, &ch, 1) != 1) return;
      head += ch;
    }
    upgraded_ = head.starts_with("HTTP/1.1 101");
  }
  ~TlsPeer() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  bool Upgraded() const { return upgraded_; }

  bool Send(int opcode, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    f.push_back(static_cast<char>(0x80 | payload.size()));
    f.append(4, '\0');
    f.append(payload);
    return Write(f);
  }
  bool SendClose(int code, std::string_view reason) {
    std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return Send(8, p.append(reason));
  }
  bool SendRaw(std::string_view bytes) { return Write(bytes); }

  // The next frame; nullopt when the connection ended or nothing came.
  std::optional<testing::WsFrame> ReadFrame() {
    std::string h = ReadN(2);
    if (h.size() != 2 || (h[1] & 0x7f) >= 126) return std::nullopt;
    testing::WsFrame f;
    f.opcode = h[0] & 0x0f;
    f.payload = ReadN(static_cast<std::size_t>(h[1] & 0x7f));
    return f;
  }

  // True when the server ended TLS with close_notify (not a time-out, not a bare TCP end).
  bool ReadsCloseNotify() {
    char ch;
    int r = SSL_read(ssl_, &ch, 1);
    return r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN;
  }

 private:
  bool Write(std::string_view data) {
    return ssl_ != nullptr &&
           SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
               static_cast<int>(data.size());
  }
  std::string ReadN(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      int r = SSL_read(ssl_, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool upgraded_ = false;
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

// Close or CloseAsync called from another thread while the session waits in Read: the close
// frame goes out, the peer's answer ends the waiting Read with the peer's status, and the server
// ends TCP without waiting for the peer to do it first.
TEST(WebSocketTest, CloseFromAnotherThreadEndsThePendingRead) {
  struct Case {
    const char* name;
    bool message_first;  // the session reads one message before the Read left waiting
    bool async;
  };
  const Case cases[] = {
      {"Close, nothing read before", false, false},
      {"Close, one message read before", true, false},
      {"CloseAsync, one message read before", true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<WebSocket*> session;
    std::promise<Error> read_error;
    std::promise<void> leave;
    WsServer s({}, [&](WebSocket& ws) {
      if (tc.message_first) {
        EXPECT_TRUE(ws.Read());
      }
      session.set_value(&ws);
      auto msg = ws.Read();
      read_error.set_value(msg ? Error{} : msg.error());
      leave.get_future().wait();  // the handle stays valid until the closer is done with it
    });
    Release release{leave};
    auto c = s.Dial();
    ASSERT_NE(c, nullptr);
    if (tc.message_first) {
      ASSERT_TRUE(c->SendText("merhaba"));
    }
    WebSocket* ws = session.get_future().get();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the second Read is waiting

    std::promise<Error> close_result;
    std::jthread closer([&] {
      if (tc.async) {
        ws->CloseAsync(kCloseGoingAway, "kapanıyor");
        close_result.set_value({});
      } else {
        close_result.set_value(ws->Close(kCloseGoingAway, "kapanıyor"));
      }
    });
    auto f = c->ReadClose();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->CloseCode(), kCloseGoingAway);
    EXPECT_EQ(f->CloseReason(), "kapanıyor");
    ASSERT_TRUE(c->SendClose(4000, "tamam"));
    EXPECT_TRUE(c->WaitEOF());  // the client keeps its socket open
    EXPECT_FALSE(close_result.get_future().get());
    Error err = read_error.get_future().get();
    EXPECT_TRUE(errors::Is(err, ErrWebSocketClosed)) << err.Message();
    const CloseError* ce = errors::As<CloseError>(err);
    ASSERT_NE(ce, nullptr) << err.Message();
    EXPECT_EQ(ce->code, 4000);
    EXPECT_EQ(ce->reason, "tamam");
  }
}

TEST(WebSocketTest, CloseOverTlsSendsCloseNotifyWithoutWaitingForThePeers) {
  TestCert cert;
  std::promise<WebSocket*> session;
  std::promise<Error> read_error;
  std::promise<void> leave;
  WsServer s(
      {},
      [&](WebSocket& ws) {
        EXPECT_TRUE(ws.Read());
        session.set_value(&ws);
        auto msg = ws.Read();
        read_error.set_value(msg ? Error{} : msg.error());
        leave.get_future().wait();
      },
      {}, &cert);
  Release release{leave};
  TlsPeer peer(s.server.Port());
  ASSERT_TRUE(peer.Upgraded());
  ASSERT_TRUE(peer.Send(1, "merhaba"));
  WebSocket* ws = session.get_future().get();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::promise<Error> close_result;
  std::jthread closer([&] { close_result.set_value(ws->Close(kCloseNormal, "")); });
  auto f = peer.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->CloseCode(), kCloseNormal);
  ASSERT_TRUE(peer.SendClose(kCloseNormal, ""));
  // The peer never sends close_notify of its own.
  EXPECT_TRUE(peer.ReadsCloseNotify());
  EXPECT_FALSE(close_result.get_future().get());
  const CloseError* ce = errors::As<CloseError>(read_error.get_future().get());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, kCloseNormal);
}

// A frame announcing more than the limit over TLS: the peer reads the 1009 close frame, then the
// server's close_notify, whether or not it ever sends its own; the session ends once the peer
// ends TCP.
TEST(WebSocketTest, OversizedMessageOverTlsClosesWith1009ThenCloseNotify) {
  TestCert cert;
  WebSocketOptions o;
  o.max_message_bytes = 1 << 10;
  std::promise<Error> read_error;
  WsServer s(
      o,
      [&](WebSocket& ws) {
        auto msg = ws.Read();
        read_error.set_value(msg ? Error{} : msg.error());
      },
      {}, &cert);
  auto peer = std::make_unique<TlsPeer>(s.server.Port());
  ASSERT_TRUE(peer->Upgraded());
  // A masked text frame's head announcing 4 GiB, and nothing after it.
  ASSERT_TRUE(peer->SendRaw(std::string("\x81\xff\x00\x00\x00\x01\x00\x00\x00\x00"
                                        "\x00\x00\x00\x00",
                                        14)));
  auto f = peer->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->CloseCode(), kCloseMessageTooBig);
  EXPECT_TRUE(peer->ReadsCloseNotify());
  peer.reset();
  auto fut = read_error.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_TRUE(errors::Is(fut.get(), ErrWebSocketTooBig));
}

TEST(WebSocketTest, CloseAsyncGivesUpOnAPeerThatStoppedReading) {
  std::promise<Error> read_error;
  std::promise<Error> write_error;
  WebSocketOptions o;
  o.queue_capacity = 2;
  o.write_wait = std::chrono::seconds(30);
  WsServer s(o, [&](WebSocket& ws) {
    const std::string big(256 * 1024, 'x');
    bool full = false;
    for (int i = 0; i < 2000 && !full; ++i) full = ws.TrySend(big) == SendStatus::kFull;
    EXPECT_TRUE(full);
    // A blocking Write waits behind the queue; dropping the queue fails it.
    std::jthread writer([&] {
      write_error.set_value(ws.Write("geç", WsClock::now() + std::chrono::seconds(30)));
    });
    ws.CloseAsync(kCloseGoingAway, "yavaş istemci");
    EXPECT_TRUE(ws.Closed());
    EXPECT_EQ(ws.TrySend("sonra"), SendStatus::kClosed);
    EXPECT_LE(ws.Pending(), 1u);  // at most the frame already being written
    writer.join();
    auto msg = ws.Read();
    read_error.set_value(msg ? Error{} : msg.error());
  });
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  // The close frame cannot get past the unread data, so the server ends the connection itself
  // instead of waiting out the 30 s write_wait of the frame in flight.
  EXPECT_TRUE(errors::Is(read_error.get_future().get(), ErrWebSocketTimeout));
  EXPECT_TRUE(errors::Is(write_error.get_future().get(), ErrWebSocketClosed));
  EXPECT_TRUE(c->WaitEOF());
}

TEST(WebSocketTest, LongCloseReasonIsCutOnACharacterBoundary) {
  std::string reason;
  for (int i = 0; i < 70; ++i) reason += "ş";  // 140 bytes, two per character
  WsServer s({}, [&](WebSocket& ws) { EXPECT_FALSE(ws.Close(4000, reason)); });
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  auto f = c->ReadClose();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CloseReason(), reason.substr(0, 122));
  c->SendClose(4000);
  EXPECT_TRUE(c->WaitEOF());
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

// Queues one frame and waits until the writer has taken it, so that a stall is seen before the
// next one: it was written, or it waits behind a stalled write and counts in the server's total.
// Nothing when it came to neither.
std::optional<SendStatus> SendPaced(WebSocket& ws, const std::atomic<Server*>& server,
                                    const std::string& frame) {
  const std::size_t before = server.load()->UnsentFrameBytes();
  const SendStatus st = ws.TrySend(frame);
  if (st == SendStatus::kQueued &&
      !testing::Eventually(
          [&] { return ws.Pending() == 0 || server.load()->UnsentFrameBytes() != before; })) {
    return std::nullopt;
  }
  return st;
}

// A server holding `target` bytes or more of frames behind stalled writes, over every socket.
bool HoldsAtLeast(const std::atomic<Server*>& server, std::size_t target) {
  return server.load()->UnsentFrameBytes() >= target;
}

TEST(WebSocketTest, TrySendReportsAFullQueueOnceTheBytesBehindAStalledWritePassTheirBound) {
  std::promise<std::pair<bool, std::size_t>> result;
  std::atomic<Server*> server{nullptr};
  WebSocketOptions o;
  o.queue_capacity = 100000;  // the count of frames alone never binds here
  o.queue_bytes = 256 << 10;
  o.write_wait = std::chrono::seconds(30);
  WsServer s(o, [&](WebSocket& ws) {
    const std::string frame(16 << 10, 'x');
    bool full = false;
    for (int i = 0; i < 4000 && !full; ++i) {
      auto st = SendPaced(ws, server, frame);
      if (!st) break;
      full = *st == SendStatus::kFull;
    }
    result.set_value({full, ws.Pending()});
    ws.Abort();
  });
  server = &s.server;
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  auto [full, pending] = result.get_future().get();
  EXPECT_TRUE(full);
  EXPECT_LE(pending, 256u / 16);
}

TEST(WebSocketTest, AtTheTotalOfUnsentFramesTheStalledSocketHoldingTheMostGivesWay) {
  constexpr std::size_t kHog = 600 << 10;
  ServerOptions so;
  so.ws_unsent_bytes = 1 << 20;
  WebSocketOptions o;
  o.write_wait = std::chrono::seconds(30);
  std::atomic<Server*> server{nullptr};
  std::promise<Error> hog_end;
  std::promise<std::vector<SendStatus>> other_sent;
  const std::string frame(16 << 10, 'x');
  WsServer s(
      o,
      [&](WebSocket& ws) {
        auto role = ws.Read();
        if (!role) return;
        if (*role == "hog") {
          // Its client reads nothing: its frames wait until it alone holds kHog of the total.
          for (int i = 0; i < 5000 && !HoldsAtLeast(server, kHog); ++i) {
            if (!SendPaced(ws, server, frame)) break;
          }
          auto msg = ws.Read();
          hog_end.set_value(msg ? Error{} : msg.error());
          return;
        }
        // Another client that does not read for now, until the total has let the hog go.
        std::vector<SendStatus> sent;
        for (int i = 0; i < 5000 && HoldsAtLeast(server, kHog); ++i) {
          auto st = SendPaced(ws, server, frame);
          if (!st) break;
          sent.push_back(*st);
        }
        other_sent.set_value(sent);
        Echo(ws);
      },
      so);
  server = &s.server;
  auto hog = s.Dial();
  auto other = s.Dial();
  ASSERT_TRUE(hog && other);
  ASSERT_TRUE(hog->SendText("hog"));
  ASSERT_TRUE(testing::Eventually([&] { return HoldsAtLeast(server, kHog); }));
  ASSERT_TRUE(other->SendText("other"));

  auto sent = other_sent.get_future().get();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), SendStatus::kQueued),
            static_cast<std::ptrdiff_t>(sent.size()));
  auto ended = hog_end.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(errors::Is(ended.get(), ErrWebSocketSlow));
  EXPECT_TRUE(hog->WaitEOF(std::chrono::seconds(30)));

  // The other one reads at last: every frame arrives, and it goes on being served.
  ASSERT_TRUE(other->SendText("son"));
  std::size_t frames = 0;
  for (;;) {
    auto text = other->ReadText(std::chrono::seconds(30));
    ASSERT_TRUE(text);
    if (*text != frame) {
      EXPECT_EQ(*text, "echo:son");
      break;
    }
    ++frames;
  }
  EXPECT_EQ(frames, sent.size());
  EXPECT_TRUE(testing::Eventually([&] { return s.server.UnsentFrameBytes() == 0; }));
}

// Many sockets of one address, each holding less than a lone socket of another address, hold
// more together: at the total one of theirs gives way, not the lone one.
TEST(WebSocketTest, AtTheTotalOfUnsentFramesTheAddressHoldingTheMostGivesWay) {
  constexpr int kHogs = 3;
  constexpr std::size_t kEach = 200 << 10;
  ServerOptions so;
  so.ws_unsent_bytes = 1 << 20;
  WebSocketOptions o;
  o.write_wait = std::chrono::minutes(5);  // only the total ends a hog here
  std::atomic<Server*> server{nullptr};
  std::promise<Error> hog_end[kHogs];
  std::promise<std::vector<SendStatus>> lone_sent;
  const std::string frame(16 << 10, 'x');
  WsServer s(
      o,
      [&](WebSocket& ws) {
        auto role = ws.Read();
        if (!role) return;
        if (role->starts_with("hog")) {
          // Its client reads nothing: it queues until the hogs so far hold kEach each.
          const int i = role->back() - '0';
          for (int n = 0; n < 5000 && !HoldsAtLeast(server, (i + 1) * kEach); ++n) {
            if (!SendPaced(ws, server, frame)) break;
          }
          auto msg = ws.Read();
          hog_end[i].set_value(msg ? Error{} : msg.error());
          return;
        }
        // The lone one does not read either, and queues until a send of its own made another
        // give way: by then it holds more than any hog.
        std::vector<SendStatus> sent;
        for (int n = 0; n < 5000; ++n) {
          const std::size_t before = server.load()->UnsentFrameBytes();
          auto st = SendPaced(ws, server, frame);
          if (!st) break;
          sent.push_back(*st);
          if (*st != SendStatus::kQueued || server.load()->UnsentFrameBytes() < before) break;
        }
        lone_sent.set_value(sent);
        (void)ws.Read();
      },
      so);
  server = &s.server;
  std::vector<std::unique_ptr<WsClient>> hogs;
  for (int i = 0; i < kHogs; ++i) {
    hogs.push_back(s.Dial(true, "127.0.0.1"));
    ASSERT_NE(hogs.back(), nullptr);
    ASSERT_TRUE(hogs.back()->SendText("hog" + std::to_string(i)));
    ASSERT_TRUE(testing::Eventually([&] { return HoldsAtLeast(server, (i + 1) * kEach); }));
  }
  auto lone = s.Dial(true, "127.0.0.2");
  ASSERT_NE(lone, nullptr);
  ASSERT_TRUE(lone->SendText("lone"));

  auto sent = lone_sent.get_future().get();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), SendStatus::kQueued) << "after " << sent.size() << " frames";
  std::vector<std::future<Error>> ends;
  for (auto& end : hog_end) ends.push_back(end.get_future());
  const auto ended = [&] {
    return std::count_if(ends.begin(), ends.end(), [](const auto& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  };
  ASSERT_TRUE(testing::Eventually([&] { return ended() > 0; }));
  EXPECT_EQ(ended(), 1);
  for (auto& f : ends) {
    if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      EXPECT_TRUE(errors::Is(f.get(), ErrWebSocketSlow));
    }
  }
  // The lone client reads at last and gets every frame queued for it.
  std::size_t frames = 0;
  while (frames < sent.size()) {
    auto text = lone->ReadText(std::chrono::seconds(30));
    ASSERT_TRUE(text && *text == frame) << "frame " << frames << " of " << sent.size();
    ++frames;
  }
}

// While a write is stalled, the frames being written are held once, in the write buffer, and
// what the server's total counts of a socket is what it holds of its frames.
TEST(WebSocketTest, TheUnsentFramesCountedAreTheBytesHeld) {
  WebSocketOptions o;
  o.write_wait = std::chrono::seconds(30);
  std::atomic<Server*> server{nullptr};
  std::promise<std::pair<std::size_t, WebSocketHeld>> seen;
  const std::string frame(16 << 10, 'x');
  WsServer s(o, [&](WebSocket& ws) {
    for (int i = 0; i < 5000 && !HoldsAtLeast(server, 256 << 10); ++i) {
      if (!SendPaced(ws, server, frame)) break;
    }
    // The same count on either side of the look, so that nothing moved in between.
    std::size_t counted = server.load()->UnsentFrameBytes();
    WebSocketHeld held = ws.Held();
    for (int i = 0; i < 100 && server.load()->UnsentFrameBytes() != counted; ++i) {
      counted = server.load()->UnsentFrameBytes();
      held = ws.Held();
    }
    seen.set_value({counted, held});
    (void)ws.Read();
  });
  server = &s.server;
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  auto [counted, held] = seen.get_future().get();
  ASSERT_GE(counted, std::size_t{256} << 10);
  EXPECT_EQ(counted, held.frames + held.write_buffer)
      << "frames " << held.frames << ", write buffer " << held.write_buffer;
  // The stalled write holds at most one batch of frames beyond those still queued.
  EXPECT_LE(held.write_buffer, std::size_t{260} << 10);
}

TEST(WebSocketTest, UnsentFramesAreLetGoWhenWrittenOrWhenTheSocketEnds) {
  enum class End { kClientReads, kClientLeaves, kServerAborts };
  for (End end : {End::kClientReads, End::kClientLeaves, End::kServerAborts}) {
    SCOPED_TRACE(static_cast<int>(end));
    WebSocketOptions o;
    o.write_wait = std::chrono::seconds(30);
    std::atomic<Server*> server{nullptr};
    std::promise<int> queued;
    const std::string frame(16 << 10, 'x');
    WsServer s(o, [&](WebSocket& ws) {
      int n = 0;
      for (int i = 0; i < 5000 && !HoldsAtLeast(server, 64 << 10); ++i) {
        auto st = SendPaced(ws, server, frame);
        if (!st) break;
        if (*st == SendStatus::kQueued) ++n;
      }
      queued.set_value(n);
      auto msg = ws.Read();
      if (msg && *msg == "abort") ws.Abort();
      (void)ws.Read();
    });
    server = &s.server;
    auto c = s.Dial();
    ASSERT_NE(c, nullptr);
    const int n = queued.get_future().get();
    ASSERT_GT(s.server.UnsentFrameBytes(), 0u);
    switch (end) {
      case End::kClientReads:
        for (int i = 0; i < n; ++i) {
          auto text = c->ReadText(std::chrono::seconds(30));
          ASSERT_TRUE(text && *text == frame) << "frame " << i << " of " << n;
        }
        break;
      case End::kClientLeaves:
        c->Drop();
        break;
      case End::kServerAborts:
        ASSERT_TRUE(c->SendText("abort"));
        break;
    }
    EXPECT_TRUE(testing::Eventually([&] { return s.server.UnsentFrameBytes() == 0; }));
  }
}

// Text frames the peer does not take end the connection once write_wait has passed, whether the
// socket took part of the batch or none of it.
TEST(WebSocketTest, TextThePeerDoesNotTakeEndsTheConnectionAfterWriteWait) {
  std::promise<Error> read_error;
  WebSocketOptions o;
  o.write_wait = std::chrono::milliseconds(200);
  WsServer s(o, [&](WebSocket& ws) {
    const std::string big(256 * 1024, 'x');
    for (int i = 0; i < 64; ++i) (void)ws.TrySend(big);
    auto msg = ws.Read();
    read_error.set_value(msg ? Error{} : msg.error());
  });
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  // The client reads nothing: the writer stalls and its deadline ends the connection, which
  // the cause names as a failed write of a frame.
  auto got = read_error.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Error err = got.get();
  EXPECT_TRUE(errors::Is(err, ErrWebSocketTimeout));
  const WriteFailure* failed = errors::As<WriteFailure>(err);
  ASSERT_NE(failed, nullptr) << err.Message();
  EXPECT_EQ(failed->of, WriteFailure::Of::kFrame);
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

// A server whose only route upgrades "/ws" to a connection served through events.
struct EventsServer {
  EventsServer(WebSocketOptions ws_opts, WebSocketOpenHandler on_open)
      : server({}, [this](Ctx& c) -> Error {
          c.UpgradeEvents(ws_opts_, on_open_);
          return {};
        }),
        ws_opts_(ws_opts),
        on_open_(std::move(on_open)) {
    EXPECT_FALSE(server.Bind("127.0.0.1:0"));
    serve = std::thread([this] { server.Serve(); });
  }
  ~EventsServer() {
    server.Shutdown(Context::Background());
    serve.join();
  }
  std::unique_ptr<WsClient> Dial() {
    WsClient::Options o;
    o.port = server.Port();
    o.path = "/ws";
    return WsClient::Dial(o);
  }

  Server server;
  WebSocketOptions ws_opts_;
  WebSocketOpenHandler on_open_;
  std::thread serve;
};

// Echoes every message; the messages that start with "slow" are answered from another thread
// while reading waits, as a handler that may block would be.
class EchoEvents final : public WebSocketEvents {
 public:
  EchoEvents(std::shared_ptr<WebSocket> ws, std::promise<Error>* closed,
             std::shared_future<void> slow_gate)
      : ws_(std::move(ws)), closed_(closed), slow_gate_(std::move(slow_gate)) {}
  ~EchoEvents() override {
    if (slow_.joinable()) slow_.join();
  }
  bool OnMessage(std::string text) override {
    if (!text.starts_with("slow")) {
      ws_->TrySend("echo:" + text);
      return true;
    }
    if (slow_.joinable()) slow_.join();
    slow_ = std::thread([ws = ws_, text, gate = slow_gate_] {
      gate.wait();
      ws->TrySend("done:" + text);
      ws->ResumeRead();
    });
    return false;
  }
  void OnClose(const Error& err) override {
    if (closed_) closed_->set_value(err);
  }

 private:
  std::shared_ptr<WebSocket> ws_;
  std::promise<Error>* closed_;
  std::shared_future<void> slow_gate_;
  std::thread slow_;
};

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(WebSocketEventsTest, ServesMessagesAndTheCloseWithoutAThreadPerConnection) {
  std::promise<Error> closed;
  std::promise<void> open_gate;
  open_gate.set_value();
  std::shared_future<void> gate = open_gate.get_future().share();
  std::atomic<bool> first{true};
  EventsServer s({}, [&](std::shared_ptr<WebSocket> ws) -> std::shared_ptr<WebSocketEvents> {
    // Only the first connection reports its close; the others are there to be counted.
    return std::make_shared<EchoEvents>(std::move(ws), first.exchange(false) ? &closed : nullptr,
                                        gate);
  });
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendText("merhaba"));
  EXPECT_EQ(c->ReadText(), "echo:merhaba");

  // Fifty more open sessions add no thread each.
  const std::size_t before = ThreadCount();
  std::vector<std::unique_ptr<WsClient>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(s.Dial());
    ASSERT_NE(idle.back(), nullptr);
    ASSERT_TRUE(idle.back()->SendText("x"));
    ASSERT_EQ(idle.back()->ReadText(), "echo:x");
  }
  EXPECT_LT(ThreadCount(), before + 10);

  ASSERT_TRUE(c->SendClose(1001, "gidiyorum"));
  auto f = c->ReadClose();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CloseCode(), 1001);
  c->Drop();
  Error err = closed.get_future().get();
  const CloseError* ce = errors::As<CloseError>(err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 1001);
  EXPECT_EQ(ce->reason, "gidiyorum");
}

TEST(WebSocketEventsTest, HeldReadingKeepsMessagesInOrder) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  EventsServer s({}, [&](std::shared_ptr<WebSocket> ws) -> std::shared_ptr<WebSocketEvents> {
    return std::make_shared<EchoEvents>(std::move(ws), nullptr, gate);
  });
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendText("slow-1"));
  ASSERT_TRUE(c->SendText("fast-2"));
  // While the slow message is handled nothing after it is.
  EXPECT_EQ(c->ReadText(std::chrono::milliseconds(200)), std::nullopt);
  release.set_value();
  EXPECT_EQ(c->ReadText(), "done:slow-1");
  EXPECT_EQ(c->ReadText(), "echo:fast-2");
}

TEST(WebSocketEventsTest, NullEventsObjectClosesNormally) {
  EventsServer s({}, [](std::shared_ptr<WebSocket>) { return nullptr; });
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  auto f = c->ReadClose();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CloseCode(), 1000);
}

// A handle of an ended connection that another thread still holds when the server goes, as a
// session closed elsewhere during shutdown is: the connection's socket and timers belong to the
// server's network state, so the server is gone only once the handle is let go.
TEST(WebSocketEventsTest, ServerDestructionWaitsForHandlesHeldElsewhere) {
  std::mutex mu;
  std::shared_ptr<WebSocket> kept;
  std::promise<void> opened;
  auto s = std::make_unique<EventsServer>(WebSocketOptions{}, [&](std::shared_ptr<WebSocket> ws) {
    {
      std::lock_guard lock(mu);
      kept = std::move(ws);
    }
    opened.set_value();
    return nullptr;  // the connection closes at once; the handle stays
  });
  auto c = s->Dial();
  ASSERT_NE(c, nullptr);
  opened.get_future().wait();
  std::atomic<bool> letGo{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::shared_ptr<WebSocket> last;
    {
      std::lock_guard lock(mu);
      last.swap(kept);
    }
    letGo = true;
    last.reset();
  });
  s.reset();
  EXPECT_TRUE(letGo);
  holder.join();
}

// Sends a burst of frames from a thread of its own as soon as the connection opens, counting
// the frames the queue refused.
class BurstEvents final : public WebSocketEvents {
 public:
  BurstEvents(std::shared_ptr<WebSocket> ws, int frames, std::atomic<int>* refused)
      : ws_(std::move(ws)), frames_(frames), refused_(refused) {}
  ~BurstEvents() override {
    if (sender_.joinable()) sender_.join();
  }
  bool OnOpen() override {
    sender_ = std::thread([ws = ws_, n = frames_, refused = refused_] {
      for (int i = 0; i < n; ++i) {
        if (ws->TrySend("{\"type\":\"assistant.delta\",\"seq\":" + std::to_string(i) + "}") !=
            SendStatus::kQueued) {
          ++*refused;
        }
      }
    });
    return true;
  }
  bool OnMessage(std::string) override { return true; }
  void OnClose(const Error&) override {}

 private:
  std::shared_ptr<WebSocket> ws_;
  int frames_;
  std::atomic<int>* refused_;
  std::thread sender_;
};

TEST(WebSocketEventsTest, PromptReadersGetEveryFrameOfABurst) {
  constexpr int kFrames = 1000;
  for (int sessions : {1, 100}) {
    SCOPED_TRACE("sessions: " + std::to_string(sessions));
    std::atomic<int> refused{0};
    WebSocketOptions o;  // the default queue of 256 frames
    EventsServer s(o, [&](std::shared_ptr<WebSocket> ws) -> std::shared_ptr<WebSocketEvents> {
      return std::make_shared<BurstEvents>(std::move(ws), kFrames, &refused);
    });
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < sessions; ++i) {
      clients.push_back(s.Dial());
      ASSERT_NE(clients.back(), nullptr);
    }
    std::vector<std::future<std::string>> readers;
    for (auto& c : clients) {
      readers.push_back(std::async(std::launch::async, [&c]() -> std::string {
        // A ping in the middle of the burst: its pong must come back as a whole frame between
        // the text frames.
        bool pinged = false, ponged = false;
        for (int want = 0; want < kFrames;) {
          auto f = c->ReadFrame(std::chrono::seconds(30));
          if (!f) return "frame " + std::to_string(want) + " did not arrive";
          if (f->opcode == 10) {
            ponged = true;
            continue;
          }
          if (f->opcode != 1) return "unexpected opcode " + std::to_string(f->opcode);
          const std::string expected =
              "{\"type\":\"assistant.delta\",\"seq\":" + std::to_string(want) + "}";
          if (f->payload != expected) return "got " + f->payload + ", want " + expected;
          ++want;
          if (want == kFrames / 2 && !pinged) pinged = c->SendPing("p");
        }
        while (pinged && !ponged) {
          auto f = c->ReadFrame(std::chrono::seconds(30));
          if (!f) return "no pong";
          ponged = f->opcode == 10;
        }
        return "";
      }));
    }
    for (auto& r : readers) EXPECT_EQ(r.get(), "");
    EXPECT_EQ(refused.load(), 0);
  }
}

// Connections that ended, cleanly or not, leave nothing behind in the server: an entry it kept
// would hold the connection's whole allocation for the life of the process.
TEST(WebSocketTest, EndedConnectionsAreForgotten) {
  auto events = [](std::shared_ptr<WebSocket> ws) -> std::shared_ptr<WebSocketEvents> {
    return std::make_shared<EchoEvents>(std::move(ws), nullptr, std::shared_future<void>());
  };
  WsServer threads({}, Echo);
  EventsServer evented({}, events);
  struct Case {
    std::string name;
    Server& server;
    std::function<std::unique_ptr<WsClient>()> dial;
    std::string reply;  // what the server answers to "x"
  };
  const Case cases[] = {
      {"thread per connection", threads.server, [&] { return threads.Dial(); }, "echo:x"},
      {"served through events", evented.server, [&] { return evented.Dial(); }, "echo:x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool clean : {true, false}) {
      for (int i = 0; i < 20; ++i) {
        auto client = c.dial();
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(client->SendText("x"));
        ASSERT_EQ(client->ReadText(), c.reply);
        if (clean) {
          ASSERT_TRUE(client->SendClose(1000));
          ASSERT_TRUE(client->ReadClose());
        }
        client->Drop();
      }
      EXPECT_TRUE(testing::Eventually([&] { return c.server.TrackedWebSockets() == 0; }))
          << (clean ? "closed" : "dropped") << ": " << c.server.TrackedWebSockets();
    }
  }
}

// A client frame as sent on the wire: masked with a zero key (which leaves the payload as it
// is), its first byte given whole so that reserved bits can be set.
std::string MaskedFrame(unsigned char first, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(first));
  f.push_back(static_cast<char>(0x80 | payload.size()));  // payloads here are under 126 bytes
  f.append(4, '\0');
  f.append(payload);
  return f;
}

// A frame that breaks the protocol arrives right behind a message whose answer is queued: the
// layer's close frame goes out, and the queued answer must not follow it.
TEST(WebSocketEventsTest, NothingIsWrittenAfterTheLayersOwnCloseFrame) {
  struct Case {
    std::string name;
    std::string bad;  // the frame that breaks the connection
    int code;
  };
  const Case cases[] = {
      {"reserved bit", MaskedFrame(0x80 | 0x40 | 0x1, "rsv"), 1002},
      {"invalid UTF-8", MaskedFrame(0x80 | 0x1, "\xff\xfe"), 1007},
      {"oversized", MaskedFrame(0x80 | 0x1, std::string(17, 'a')), 1009},
  };
  WebSocketOptions o;
  o.max_message_bytes = 16;
  EventsServer s(o, [](std::shared_ptr<WebSocket> ws) -> std::shared_ptr<WebSocketEvents> {
    return std::make_shared<EchoEvents>(std::move(ws), nullptr, std::shared_future<void>());
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 10; ++round) {
      auto client = s.Dial();
      ASSERT_NE(client, nullptr);
      ASSERT_TRUE(client->SendRaw(MaskedFrame(0x81, "x") + c.bad));
      std::optional<testing::WsFrame> close;
      while (auto f = client->ReadFrame()) {
        if (f->opcode == 8) {
          close = f;
          break;
        }
        // The answer may still go out ahead of the close frame.
        EXPECT_EQ(f->payload, "echo:x");
      }
      ASSERT_TRUE(close);
      EXPECT_EQ(close->CloseCode(), c.code);
      auto after = client->ReadFrame(std::chrono::milliseconds(200));
      EXPECT_FALSE(after) << "opcode " << after->opcode << " after the close frame: "
                          << after->payload;
    }
  }
}

// A peer that goes on sending far past the limit reads the 1009 close frame and then the end of
// the connection: the server takes in what the peer sends before it ends TCP instead of
// resetting the connection, which fails the peer's sending and, on many systems, throws the
// close frame away before the peer reads it.
TEST(WebSocketTest, PeerSendingFarPastTheLimitReadsThe1009Close) {
  WebSocketOptions o;
  o.max_message_bytes = 1 << 20;
  WsServer threads(o, Echo);
  EventsServer evented(o, [](std::shared_ptr<WebSocket> ws) -> std::shared_ptr<WebSocketEvents> {
    return std::make_shared<EchoEvents>(std::move(ws), nullptr, std::shared_future<void>());
  });
  // One text frame of 8 MiB, masked with a zero key (which leaves the payload as it is).
  const std::size_t size = 8 << 20;
  std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(size >> shift));
  frame.append(4, '\0');
  frame.append(size, 'a');
  for (int port : {threads.server.Port(), evented.server.Port()}) {
    int sent = 0, closed = 0, ended = 0;  // rounds
    for (int round = 0; round < 50; ++round) {
      WsClient::Options opts;
      opts.port = port;
      opts.path = "/ws";
      auto c = WsClient::Dial(opts);
      ASSERT_NE(c, nullptr);
      sent += c->SendRaw(frame);
      auto f = c->ReadClose();
      closed += f && f->CloseCode() == 1009;
      ended += c->WaitEOF();  // not a reset
    }
    EXPECT_EQ(sent, 50) << "port " << port;
    EXPECT_EQ(closed, 50) << "port " << port;
    EXPECT_EQ(ended, 50) << "port " << port;
  }
}

// A message counts its frames' headers and masks with its data, against its bound and an eighth
// more (as a chunked body's framing does): one begun with a byte and continued by empty frames,
// which carry no data at all, is closed with 1009 at that bound, the rest of what the client sends
// read and dropped so that it reads the close. A message of 256 KiB in 64-byte fragments (a tenth
// more in framing) is taken whole.
TEST(WebSocketTest, AMessageCountsItsFramingAgainstItsBound) {
  WebSocketOptions o;
  WsServer threads(o, Echo);
  EventsServer evented(o, [](std::shared_ptr<WebSocket> ws) -> std::shared_ptr<WebSocketEvents> {
    return std::make_shared<EchoEvents>(std::move(ws), nullptr, std::shared_future<void>());
  });
  const std::size_t bound = limits::FramedBodyBytes(std::size_t{1} << 20);
  // An empty continuation frame, masked with a zero key: six bytes.
  const std::string empty = {'\x00', static_cast<char>(0x80), '\0', '\0', '\0', '\0'};
  std::string empties;
  for (std::size_t i = 0; i < 2 * bound / empty.size(); ++i) empties += empty;
  const std::string big(256 << 10, 'b');
  for (int port : {threads.server.Port(), evented.server.Port()}) {
    SCOPED_TRACE(port);
    WsClient::Options opts;
    opts.port = port;
    opts.path = "/ws";
    auto c = WsClient::Dial(opts);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->SendFrame(1, "a", /*fin=*/false));
    c->SendRaw(empties);  // the server may end it halfway; what was sent is enough
    auto f = c->ReadClose();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->CloseCode(), 1009);
    EXPECT_TRUE(c->WaitEOF());

    auto fragments = WsClient::Dial(opts);
    ASSERT_NE(fragments, nullptr);
    for (std::size_t at = 0; at < big.size(); at += 64) {
      ASSERT_TRUE(fragments->SendFrame(at == 0 ? 1 : 0, std::string_view(big).substr(at, 64),
                                       /*fin=*/at + 64 >= big.size()));
    }
    const auto echoed = fragments->ReadText();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_TRUE(*echoed == "echo:" + big) << echoed->size() << " bytes echoed";
  }
}

// No answer of the server names its software, the handshake's included.
TEST(WebSocketTest, HandshakeAnswerCarriesNoServerField) {
  WsServer threads({}, Echo);
  EventsServer evented({}, [](std::shared_ptr<WebSocket> ws) -> std::shared_ptr<WebSocketEvents> {
    return std::make_shared<EchoEvents>(std::move(ws), nullptr, std::shared_future<void>());
  });
  for (int port : {threads.server.Port(), evented.server.Port()}) {
    WsClient::Options o;
    o.port = port;
    o.path = "/ws";
    testing::WsRefusal answer;
    auto c = WsClient::Dial(o, &answer);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(answer.status, 101);
    std::string head = answer.head;
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(head.find("\r\nserver:"), std::string::npos) << answer.head;
    // The connection works as ever.
    ASSERT_TRUE(c->SendText("merhaba"));
    EXPECT_EQ(c->ReadText(), "echo:merhaba");
  }
}

TEST(WebSocketTest, UnfinishedMessageEndsTheConnectionAfterPongWaitWhateverPongsCome) {
  Outcome out;
  WebSocketOptions o;
  o.pong_wait = std::chrono::milliseconds(300);
  WsServer s(o, [&](WebSocket& ws) {
    auto msg = ws.Read();
    out.read_error.set_value(msg ? Error{} : msg.error());
  });
  auto c = s.Dial(/*auto_pong=*/false);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendFrame(1, "yarım kalan", /*fin=*/false));
  // Pongs nobody asked for keep the read deadline moving, but not the message's.
  auto ended = out.read_error.get_future();
  for (int i = 0; i < 400 && ended.wait_for(std::chrono::milliseconds(50)) !=
                                 std::future_status::ready;
       ++i) {
    c->SendFrame(10, "");
  }
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(errors::Is(ended.get(), ErrWebSocketTimeout));
  EXPECT_TRUE(c->WaitEOF());
}

TEST(WebSocketTest, MessagesStillArrivingShareOneTotalAndTheLargestGivesWay) {
  ServerOptions so;
  so.ws_unfinished_bytes = 512 << 10;
  WebSocketOptions o;
  o.max_message_bytes = 1 << 20;
  WsServer s(o, Echo, so);
  auto hog = s.Dial();
  ASSERT_NE(hog, nullptr);
  ASSERT_TRUE(hog->SendFrame(1, std::string(200000, 'h'), /*fin=*/false));
  // Smaller messages left unfinished, one more each time, until together they pass the total.
  const std::string part(20000, 's');
  std::vector<std::unique_ptr<WsClient>> small;
  std::optional<testing::WsFrame> hog_close;
  for (int i = 0; i < 200 && !hog_close; ++i) {
    auto c = s.Dial();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->SendFrame(1, part, /*fin=*/false));
    small.push_back(std::move(c));
    hog_close = hog->ReadFrame(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(hog_close);
  EXPECT_EQ(hog_close->opcode, 8);
  EXPECT_EQ(hog_close->CloseCode(), 1009);
  EXPECT_TRUE(hog->WaitEOF());
  for (auto& c : small) {
    ASSERT_TRUE(c->SendFrame(0, "-son"));
    EXPECT_EQ(c->ReadText(), "echo:" + part + "-son");
  }
  // What the finished and the closed ones held is free again.
  auto late = s.Dial();
  ASSERT_NE(late, nullptr);
  ASSERT_TRUE(late->SendFrame(1, std::string(100000, 'a'), /*fin=*/false));
  ASSERT_TRUE(late->SendFrame(0, std::string(100000, 'b')));
  EXPECT_EQ(late->ReadText(), "echo:" + std::string(100000, 'a') + std::string(100000, 'b'));
}

// The total counts the bytes of the messages and the read buffer each arrives through (64 KiB
// once a message is that large), not the room the pieces of the messages take, so it is passed
// only when the messages pass it, and the socket whose message is the largest gives way,
// wherever it came in the order.
TEST(WebSocketTest, MessagesStillArrivingCountTheirBytesAndTheLargestGivesWay) {
  constexpr std::size_t kReadBuffer = 64 << 10;
  ServerOptions so;
  so.ws_unfinished_bytes = 4400000;
  WebSocketOptions o;
  o.max_message_bytes = 2 << 20;
  WsServer s(o, Echo, so);
  const std::size_t sizes[] = {1002000, 1004000, 1000000, 1003000, 1001000};
  const auto fill = [](std::size_t i) { return static_cast<char>('a' + i); };
  std::vector<std::unique_ptr<WsClient>> socks;
  std::size_t sum = 0;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    auto c = s.Dial();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->SendFrame(1, std::string(sizes[i], fill(i)), /*fin=*/false));
    socks.push_back(std::move(c));
    if (i + 1 == std::size(sizes)) break;
    // Four of them fit: each is counted whole before the next starts.
    sum += sizes[i] + kReadBuffer;
    ASSERT_TRUE(testing::Eventually([&] { return s.server.UnfinishedMessageBytes() == sum; }))
        << s.server.UnfinishedMessageBytes() << " counted for " << sum << " bytes";
  }
  // The fifth passes the total: the second, the largest, gives way, and nobody else.
  auto f = socks[1]->ReadClose();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CloseCode(), 1009);
  sum += sizes[4] - sizes[1];
  EXPECT_TRUE(testing::Eventually([&] { return s.server.UnfinishedMessageBytes() == sum; }))
      << s.server.UnfinishedMessageBytes() << " counted for " << sum << " bytes";
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    if (i == 1) continue;
    ASSERT_TRUE(socks[i]->SendFrame(0, "-son"));
    auto echo = socks[i]->ReadText(std::chrono::seconds(20));
    EXPECT_TRUE(echo && *echo == "echo:" + std::string(sizes[i], fill(i)) + "-son") << i;
  }
  EXPECT_EQ(s.server.UnfinishedMessageBytes(), 0u);
}

// What the client was sent next: "echo" when it is the text expected, else the start of the text,
// or the status of a close.
std::string EchoOrClose(WsClient& c, const std::string& expected) {
  for (;;) {
    auto f = c.ReadFrame(std::chrono::seconds(30));
    if (!f) return "nothing";
    if (f->opcode == 1) return f->payload == expected ? "echo" : f->payload.substr(0, 40);
    if (f->opcode == 8) return "close " + std::to_string(f->CloseCode());
  }
}

// Sockets of one address each holding as much of a message as a lone socket of another address
// holds: when the lone one's message takes the messages still arriving past the total, one of the
// address holding the most gives way, closed with 1009, and the lone one's message arrives whole.
TEST(WebSocketTest, AtTheTotalOfMessagesStillArrivingTheAddressHoldingTheMostGivesWay) {
  constexpr std::size_t kMessage = 900000;
  constexpr int kMany = 4;
  ServerOptions so;
  // The many fit, with the buffers they read through; the lone one's last bytes pass it.
  so.ws_unfinished_bytes = (kMany + 1) * kMessage - 1;
  WebSocketOptions o;
  o.max_message_bytes = 1 << 20;
  WsServer s(o, Echo, so);
  const std::string body(kMessage, 'm');
  std::vector<std::unique_ptr<WsClient>> many;
  for (int i = 0; i < kMany; ++i) {
    many.push_back(s.Dial(true, "127.0.0.1"));
    ASSERT_NE(many.back(), nullptr);
    ASSERT_TRUE(many.back()->SendFrame(1, body, /*fin=*/false));
  }
  ASSERT_TRUE(testing::Eventually(
      [&] { return s.server.UnfinishedMessageBytes() >= kMany * kMessage; }));
  auto lone = s.Dial(true, "127.0.0.2");
  ASSERT_NE(lone, nullptr);
  ASSERT_TRUE(lone->SendFrame(1, body, /*fin=*/false));
  ASSERT_TRUE(lone->SendFrame(0, "-son"));
  const std::string echo = "echo:" + body + "-son";
  EXPECT_EQ(EchoOrClose(*lone, echo), "echo");

  int closed = 0;
  for (auto& c : many) {
    c->SendFrame(0, "-son");
    const std::string got = EchoOrClose(*c, echo);
    if (got == "close 1009") {
      ++closed;
    } else {
      EXPECT_EQ(got, "echo");
    }
  }
  EXPECT_EQ(closed, 1);
}

// A socket waiting for its next message keeps no large buffer from the large message it sent
// before, nor from the large answer it was sent.
TEST(WebSocketTest, AnIdleSocketHoldsNoLargeBufferAfterALargeMessage) {
  std::promise<WebSocket*> answered;
  WsServer s({}, [&](WebSocket& ws) {
    auto msg = ws.Read();
    if (!msg) return;
    ws.TrySend(std::string(60 << 10, 'y'));
    answered.set_value(&ws);
    (void)ws.Read();
  });
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendText(std::string(64 << 10, 'x')));
  auto answer = c->ReadText();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), std::size_t{60} << 10);
  WebSocket* ws = answered.get_future().get();
  ASSERT_TRUE(testing::Eventually([&] { return ws->Pending() == 0; }));
  const WebSocketHeld held = ws->Held();
  EXPECT_LE(held.read_buffer, std::size_t{4} << 10);
  EXPECT_LE(held.write_buffer, std::size_t{4} << 10);
  EXPECT_EQ(held.message, 0u);
  EXPECT_EQ(held.frames, 0u);
  ASSERT_TRUE(c->SendText("son"));
}

// A message under way reads through a buffer no larger than what it holds already (a few KiB at
// first), and that buffer counts in the total with the message.
TEST(WebSocketTest, AMessageUnderWayCountsTheBufferItArrivesThrough) {
  std::promise<WebSocket*> opened;
  WsServer s({}, [&](WebSocket& ws) {
    opened.set_value(&ws);
    (void)ws.Read();
  });
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  WebSocket* ws = opened.get_future().get();
  // A frame announcing 1,000,000 bytes, of which 10 come.
  constexpr std::uint64_t kAnnounced = 1000000;
  std::string head = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) {
    head.push_back(static_cast<char>((kAnnounced >> shift) & 0xFF));
  }
  head.append(4, '\0');
  ASSERT_TRUE(c->SendRaw(head + "0123456789"));
  ASSERT_TRUE(testing::Eventually([&] { return ws->Held().message == 10; }));
  const WebSocketHeld held = ws->Held();
  EXPECT_LE(held.read_buffer, std::size_t{4} << 10);
  EXPECT_EQ(s.server.UnfinishedMessageBytes(), held.message + held.read_buffer);
}

TEST(WebSocketTest, MessageAlonePastTheTotalClosesWith1009) {
  Outcome out;
  ServerOptions so;
  so.ws_unfinished_bytes = 64 << 10;
  WebSocketOptions o;
  o.max_message_bytes = 1 << 20;
  WsServer s(
      o,
      [&](WebSocket& ws) {
        auto msg = ws.Read();
        out.read_error.set_value(msg ? Error{} : msg.error());
      },
      so);
  auto c = s.Dial();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendFrame(1, std::string(200000, 'x'), /*fin=*/false));
  auto f = c->ReadClose();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CloseCode(), 1009);
  c->Drop();
  EXPECT_TRUE(errors::Is(out.read_error.get_future().get(), ErrWebSocketTooBig));
}

TEST(WebSocketTest, AtTheConnectionLimitTheSocketIdleLongestGivesWayWhenNoRequestIsIdle) {
  ServerOptions so;
  so.max_connections = 3;
  WsServer s({}, Echo, so);
  auto writing = s.Dial();
  ASSERT_NE(writing, nullptr);
  ASSERT_TRUE(writing->SendFrame(1, "yarım", /*fin=*/false));
  // Frames are read in order: the pong shows the message has started arriving.
  ASSERT_TRUE(writing->SendPing("p"));
  auto pong = writing->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  auto quiet = s.Dial();
  auto talking = s.Dial();
  ASSERT_NE(quiet, nullptr);
  ASSERT_NE(talking, nullptr);
  ASSERT_TRUE(talking->SendText("merhaba"));
  EXPECT_EQ(talking->ReadText(), "echo:merhaba");

  // A newcomer from another address; the server answers it (426: it asks for no upgrade).
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in local{}, addr{};
  local.sin_family = addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  addr.sin_port = htons(static_cast<std::uint16_t>(s.server.Port()));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char buf[64] = {};
  EXPECT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
  EXPECT_TRUE(std::string_view(buf).starts_with("HTTP/1.1 426")) << buf;
  ::close(fd);

  auto f = quiet->ReadClose();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CloseCode(), 1001);
  ASSERT_TRUE(talking->SendText("hâlâ burada"));
  EXPECT_EQ(talking->ReadText(), "echo:hâlâ burada");
  ASSERT_TRUE(writing->SendFrame(0, " mesaj"));
  EXPECT_EQ(writing->ReadText(), "echo:yarım mesaj");
}

// A handshake of a version this server does not speak is refused with 426, which names both the
// version it speaks and the protocol to upgrade to, as the plain request's 426 does.
TEST(WebSocketTest, WrongVersionRefusalNamesTheUpgrade) {
  WsServer server({}, Echo);
  const auto r = testutil::Fetch(
      "http://127.0.0.1:" + std::to_string(server.server.Port()) + "/ws",
      testutil::Opts("GET", "",
                     {"Connection: Upgrade", "Upgrade: websocket",
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 8"}));
  EXPECT_EQ(r.status, 426) << r.head;
  EXPECT_EQ(r.Header("Sec-WebSocket-Version"), "13") << r.head;
  EXPECT_EQ(r.Header("Upgrade"), "websocket") << r.head;
}

}  // namespace
}  // namespace kuvo::http
