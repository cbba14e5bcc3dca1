// The transport's end of a WebSocket connection the server failed.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "pkg/http/detail/stream.hpp"
#include "pkg/http/tls_test_util.hpp"
#include "testing/heap_meter.hpp"

namespace kuvo::http::detail {
namespace {

constexpr std::size_t kSent = 1 << 20;

// A blocking client socket connected to 127.0.0.1:port; no read waits more than 5 s.
int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Reads until the server's end of TCP: true for its FIN, false for a reset or a time-out.
bool ReadsTheEnd(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// What the server's end of a connection takes from the heap while it is torn down after a
// failed message, on the thread that runs it, while the peer (on a thread of its own, given the
// port) goes on sending. `open` makes the server's stream and readies it (a TLS handshake).
std::int64_t TeardownPeak(const std::function<std::unique_ptr<StreamImpl>(asio::io_context&,
                                                                          tcp::socket)>& open,
                          const std::function<void(int port)>& peer_fn) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread peer([&, port = acceptor.local_endpoint().port()] { peer_fn(port); });
  auto stream = open(ioc, acceptor.accept());
  bool done = false;
  std::int64_t peak;
  {
    kuvo::testing::HeapMeter meter;
    stream->Teardown(beast::role_type::server, [&](error_code) { done = true; });
    ioc.run();
    peak = meter.Peak();
  }
  peer.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(stream->IsOpen());
  return peak;
}

// A connection failed for a message over its limit is drained of what its peer still sends, so
// that the peer reads the close frame instead of a reset. Every connection a caller fails on
// purpose is drained, and no total counts what a drain holds, so it holds no buffer of its own:
// less than a socket keeps between messages (4 KiB), however much the peer sends.
TEST(StreamTest, ADrainedConnectionHoldsNoBufferOfItsOwn) {
  if (!kuvo::testing::HeapMeter::Available()) GTEST_SKIP() << "needs the sanitizer build";
  bool peer_read_the_end = false;
  const auto peak = TeardownPeak(
      [](asio::io_context&, tcp::socket s) { return MakePlainStream(std::move(s)); },
      [&](int port) {
        const int fd = Dial(port);
        const std::string data(kSent, 'a');
        for (std::size_t at = 0; at < data.size();) {
          const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        peer_read_the_end = ReadsTheEnd(fd);
        ::close(fd);
      });
  EXPECT_LT(peak, 4096) << "bytes held to drain " << kSent << " bytes";
  EXPECT_TRUE(peer_read_the_end) << "the peer was reset";
}

// The attack itself: a message's head announcing too much, then silence, from many sockets at
// once. Over TLS the end is the TLS shutdown and then the same drain of TCP, the TLS layer let go
// before it, so while the peer is silent neither kind holds anything more than the connection did.
TEST(StreamTest, ADrainWaitingOnASilentPeerHoldsNothingMore) {
  if (!kuvo::testing::HeapMeter::Available()) GTEST_SKIP() << "needs the sanitizer build";
  testutil::TestCert cert;
  auto tls = LoadTlsContext(cert.cert, cert.key);
  ASSERT_TRUE(tls.ctx) << tls.error;
  const std::string head = "\x81\xff\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00";
  for (bool over_tls : {false, true}) {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::promise<void> leave;
    std::thread peer([&, port = acceptor.local_endpoint().port(), left = leave.get_future()] {
      const int fd = Dial(port);
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      const bool ok = over_tls ? SSL_connect(ssl) == 1 &&
                                     SSL_write(ssl, head.data(), static_cast<int>(head.size())) > 0
                               : ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      EXPECT_TRUE(ok);
      left.wait();
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(fd);
    });
    auto stream = over_tls ? MakeTlsStream(acceptor.accept(), *tls.ctx)
                           : MakePlainStream(acceptor.accept());
    bool shook = false;
    stream->Handshake([&](error_code ec) { shook = !ec; });
    ioc.run();
    ioc.restart();
    EXPECT_TRUE(shook);
    bool done = false;
    std::int64_t held;
    {
      kuvo::testing::HeapMeter meter;
      stream->Teardown(beast::role_type::server, [&](error_code) { done = true; });
      ioc.run_for(std::chrono::milliseconds(300));
      held = meter.Held();
      leave.set_value();
      ioc.run();
    }
    peer.join();
    EXPECT_TRUE(done);
    EXPECT_LT(held, 1024) << (over_tls ? "TLS" : "plain") << ": bytes held while the peer is silent";
  }
}

// How the server's end of a TLS connection was left: the peer sent `record` through TLS as one
// record and `raw` as it is, together, then either the server waited for more (an idle
// connection) or it read what came as the protocol layer reads a frame's head, through a buffer
// of 1536 bytes, failed the connection and drained it.
struct TlsEnd {
  // What the server's end held all told (its stream, the TLS state and buffers) 300 ms on.
  std::int64_t held = 0;
  // Failed: the peer read the TLS close, then the end of TCP (not a reset) once it ended its own.
  bool close_notify = false;
  bool fin = false;
};

TlsEnd ServerEnd(asio::ssl::context& ctx, const std::string& record, const std::string& raw,
                 bool fail) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::promise<void> sent;
  std::promise<void> leave;
  TlsEnd end;
  std::thread peer([&, port = acceptor.local_endpoint().port(), left = leave.get_future()] {
    const int fd = Dial(port);
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(client);
    SSL_set_fd(ssl, fd);
    EXPECT_EQ(SSL_connect(ssl), 1);
    // Corked, so that the server finds both parts there at once.
    int cork = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    if (!record.empty()) {
      EXPECT_GT(SSL_write(ssl, record.data(), static_cast<int>(record.size())), 0);
    }
    if (!raw.empty()) {
      EXPECT_GT(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), 0);
    }
    cork = 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    sent.set_value();
    left.wait();
    if (fail) {
      char c;
      const int r = SSL_read(ssl, &c, 1);
      end.close_notify = r == 0 && SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN;
      ::shutdown(fd, SHUT_WR);
      end.fin = ReadsTheEnd(fd);
    }
    SSL_free(ssl);
    SSL_CTX_free(client);
    ::close(fd);
  });
  tcp::socket socket = acceptor.accept();
  bool torn_down = false;
  {
    kuvo::testing::HeapMeter meter;
    auto stream = MakeTlsStream(std::move(socket), ctx);
    bool shook = false;
    stream->Handshake([&](error_code ec) { shook = !ec; });
    ioc.run();
    ioc.restart();
    EXPECT_TRUE(shook);
    sent.get_future().wait();
    std::array<char, 1536> buf;
    stream->ReadSome(asio::buffer(buf), [&](error_code ec, std::size_t) {
      if (!fail) return;
      EXPECT_FALSE(ec);
      stream->Teardown(beast::role_type::server, [&](error_code) { torn_down = true; });
    });
    ioc.run_for(std::chrono::milliseconds(300));
    end.held = meter.Held();
    leave.set_value();
    if (!fail) stream->Close();
    ioc.restart();
    ioc.run();
    if (fail) {
      // Torn down, the stream reads and writes as a closed socket does.
      error_code read_ec, write_ec;
      stream->ReadSome(asio::buffer(buf), [&](error_code ec, std::size_t) { read_ec = ec; });
      ConstBuffers bufs;
      bufs.bufs[0] = asio::buffer(buf);
      bufs.n = 1;
      stream->WriteSome(bufs, [&](error_code ec, std::size_t) { write_ec = ec; });
      ioc.restart();
      ioc.run();
      EXPECT_TRUE(read_ec);
      EXPECT_TRUE(write_ec);
    }
  }
  peer.join();
  EXPECT_EQ(torn_down, fail);
  return end;
}

// A TLS connection failed for a message over its limit holds no more while it is drained than
// an idle one does, whatever the peer left unread: the rest of the record that brought the
// frame's head (which keeps OpenSSL's record buffer), or part of a record after it. Its peer
// still reads an ordinary close.
TEST(StreamTest, ADrainedTlsConnectionHoldsNoMoreThanAnIdleOne) {
  if (!kuvo::testing::HeapMeter::Available()) GTEST_SKIP() << "needs the sanitizer build";
  testutil::TestCert cert;
  auto tls = LoadTlsContext(cert.cert, cert.key);
  ASSERT_TRUE(tls.ctx) << tls.error;
  ServerEnd(*tls.ctx, "", "", false);  // what the first connection of a thread sets up for good
  const std::int64_t idle = ServerEnd(*tls.ctx, "", "", false).held;
  // A masked text frame's head announcing 4 GiB.
  const std::string head("\x81\xff\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00", 14);
  // A record's header announcing 16 KiB of application data, and 1,000 bytes of its body.
  const std::string part = std::string("\x17\x03\x03\x40\x00", 5) + std::string(1000, 'z');
  struct Case {
    const char* left;
    std::string record, raw;
  };
  const Case cases[] = {
      {"nothing", head, ""},
      {"the rest of the head's record", head + std::string(8000, 'a'), ""},
      {"part of the next record", head, part},
  };
  for (const auto& c : cases) {
    const TlsEnd end = ServerEnd(*tls.ctx, c.record, c.raw, true);
    EXPECT_LE(end.held, idle) << c.left << " unread: bytes held while drained";
    EXPECT_TRUE(end.close_notify) << c.left << " unread";
    EXPECT_TRUE(end.fin) << c.left << " unread: the peer was reset";
  }
}

}  // namespace
}  // namespace kuvo::http::detail
