// The transport's end of a WebSocket connection the server failed.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

#include "pkg/http/detail/stream.hpp"
#include "testing/heap_meter.hpp"

namespace kuvo::http::detail {
namespace {

// A connection failed for a message over its limit is drained of what its peer still sends, so
// that the peer reads the close frame instead of a reset. Every connection a caller fails on
// purpose is drained, and no total counts what a drain holds, so it holds no buffer of its own:
// less than a socket keeps between messages (4 KiB), however much the peer sends.
TEST(StreamTest, ADrainedConnectionHoldsNoBufferOfItsOwn) {
  if (!kuvo::testing::HeapMeter::Available()) GTEST_SKIP() << "needs the sanitizer build";
  asio::io_context ioc;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor acceptor(ioc, tcp::endpoint(loopback, 0));
  const auto port = acceptor.local_endpoint().port();
  const std::size_t sent_bytes = 1 << 20;
  error_code peer_end;
  std::thread peer([&] {
    asio::io_context own;
    tcp::socket s(own);
    s.connect(tcp::endpoint(loopback, port));
    asio::write(s, asio::buffer(std::string(sent_bytes, 'a')));
    s.shutdown(tcp::socket::shutdown_send);
    char buf[64];
    while (!peer_end) s.read_some(asio::buffer(buf), peer_end);
  });
  auto stream = MakePlainStream(acceptor.accept());
  bool done = false;
  {
    kuvo::testing::HeapMeter meter;
    stream->Teardown(beast::role_type::server, [&](error_code) { done = true; });
    ioc.run();
    EXPECT_LT(meter.Peak(), 4096) << "bytes held to drain " << sent_bytes << " bytes";
  }
  peer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(peer_end, asio::error::eof) << "the peer is not reset: " << peer_end.message();
  EXPECT_FALSE(stream->IsOpen());
}

}  // namespace
}  // namespace kuvo::http::detail
