// The plain TCP stream behind the erased Stream.

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <cstring>
#include <boost/beast/websocket/teardown.hpp>

#include "pkg/http/detail/stream.hpp"

namespace kuvo::http::detail {

bool ReadFromUnread(StreamImpl& impl, asio::mutable_buffer buf, IoHandler& h) {
  if (impl.unread.empty()) return false;
  std::size_t n = std::min(buf.size(), impl.unread.size());
  std::memcpy(buf.data(), impl.unread.data(), n);
  impl.unread.erase(0, n);
  asio::post(impl.Executor(), [h = std::move(h), n]() mutable { h(error_code{}, n); });
  return true;
}

void EndTcpAtOnce(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.non_blocking(true, ec);
  if (!ec) {
    // Bounded so that a peer that keeps sending cannot hold the strand.
    std::array<char, 4096> buf;
    for (int i = 0; i < 64; ++i) {
      socket.read_some(asio::buffer(buf), ec);
      if (ec) break;
    }
  }
  socket.close(ec);
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

namespace {

class PlainStream final : public StreamImpl {
 public:
  explicit PlainStream(tcp::socket s) : socket_(std::move(s)) {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
  }

  asio::any_io_executor Executor() override { return socket_.get_executor(); }

  void ReadSome(asio::mutable_buffer buf, IoHandler h) override {
    if (ReadFromUnread(*this, buf, h)) return;
    socket_.async_read_some(buf, std::move(h));
  }

  void WriteSome(ConstBuffers bufs, IoHandler h) override {
    socket_.async_write_some(bufs, std::move(h));
  }

  void Handshake(VoidHandler h) override {
    asio::post(socket_.get_executor(), [h = std::move(h)]() mutable { h(error_code{}); });
  }

  void Shutdown(VoidHandler h) override {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    asio::post(socket_.get_executor(), [h = std::move(h), ec]() mutable { h(ec); });
  }

  void Teardown(beast::role_type role, VoidHandler h) override {
    if (role == beast::role_type::server && teardown_at_once) {
      EndTcpAtOnce(socket_);
      asio::post(socket_.get_executor(), [h = std::move(h)]() mutable { h(error_code{}); });
      return;
    }
    beast::websocket::async_teardown(role, socket_, std::move(h));
  }

  void Close() override {
    error_code ec;
    socket_.close(ec);
  }
  bool IsOpen() const override { return socket_.is_open(); }
  bool Tls() const override { return false; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  tcp::socket socket_;
  std::string remote_;
};

}  // namespace

std::unique_ptr<StreamImpl> MakePlainStream(tcp::socket socket) {
  return std::make_unique<PlainStream>(std::move(socket));
}

}  // namespace kuvo::http::detail
