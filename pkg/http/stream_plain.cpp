// The plain TCP stream behind the erased Stream.

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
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

ConstBuffers Consume(const ConstBuffers& bufs, std::size_t n) {
  ConstBuffers rest;
  for (std::size_t i = 0; i < bufs.n; ++i) {
    asio::const_buffer b = bufs.bufs[i];
    if (n >= b.size()) {
      n -= b.size();
      continue;
    }
    b += n;
    n = 0;
    rest.bufs[rest.n++] = b;
  }
  return rest;
}

void StreamImpl::WriteAll(ConstBuffers bufs, IoHandler h) {
  if (writing_) {
    queued_writes_.push_back(QueuedWrite{bufs, std::move(h)});
    return;
  }
  writing_ = true;
  ContinueWrite(bufs, 0, std::move(h));
}

void StreamImpl::ContinueWrite(ConstBuffers bufs, std::size_t written, IoHandler h) {
  // The pending operation's handler carries the caller's, which keeps the stream's owner (and
  // so this object) alive until it runs.
  WriteSome(bufs, [this, bufs, written, h = std::move(h)](error_code ec, std::size_t n) mutable {
    written += n;
    ConstBuffers rest = Consume(bufs, n);
    if (!ec && rest.n > 0) {
      ContinueWrite(rest, written, std::move(h));
      return;
    }
    // The next writer starts before this one's handler runs, which may end the stream.
    if (queued_writes_.empty()) {
      writing_ = false;
    } else {
      QueuedWrite next = std::move(queued_writes_.front());
      queued_writes_.pop_front();
      ContinueWrite(next.bufs, 0, std::move(next.h));
    }
    h(ec, written);
  });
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

// Most bytes and time a WebSocket teardown spends reading what the peer still sends.
constexpr std::size_t kDrainBytes = 64 << 20;
constexpr auto kDrainTime = std::chrono::seconds(5);
// Most a teardown reads at one wake before the thread's other connections have their turn.
constexpr std::size_t kDrainTurnBytes = 256 << 10;

// DrainTcp's reads. It waits for the peer's bytes without a buffer and reads them into one on
// the thread's stack: every connection a caller fails on purpose is drained, and a buffer each
// would be held in no total. Past kDrainBytes or kDrainTime the socket is closed all the same.
// Closing with the peer's bytes unread would send a reset, and a reset makes the peer's side
// throw the close frame away before the peer reads it.
class TeardownDrain : public std::enable_shared_from_this<TeardownDrain> {
 public:
  TeardownDrain(tcp::socket& socket, VoidHandler h)
      : socket_(socket), timer_(socket.get_executor()), h_(std::move(h)) {}

  void Start() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) {
      Finish();
      return;
    }
    timer_.expires_after(kDrainTime);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->done_) return;
      error_code ignored;
      self->socket_.close(ignored);  // the wait under way ends and finishes the teardown
    });
    Wait();
  }

 private:
  void Wait() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec) {
        self->Finish();
        return;
      }
      self->ReadWhatCame();
    });
  }

  void ReadWhatCame() {
    std::array<char, 16 * 1024> buf;
    std::size_t turn = 0;
    error_code ec;
    while (!ec && turn < kDrainTurnBytes && drained_ < kDrainBytes) {
      const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      turn += n;
      drained_ += n;
    }
    const bool more = !ec || ec == asio::error::would_block || ec == asio::error::try_again;
    if (more && drained_ < kDrainBytes) {
      Wait();
      return;
    }
    Finish();
  }

  void Finish() {
    done_ = true;
    timer_.cancel();
    error_code ignored;
    socket_.close(ignored);
    asio::post(socket_.get_executor(), [h = std::move(h_)]() mutable { h(error_code{}); });
  }

  tcp::socket& socket_;  // owned by the stream, which the pending handler keeps alive
  asio::steady_timer timer_;
  VoidHandler h_;
  std::size_t drained_ = 0;
  bool done_ = false;
};

}  // namespace

void DrainTcp(tcp::socket& socket, VoidHandler h) {
  std::make_shared<TeardownDrain>(socket, std::move(h))->Start();
}

namespace {

class PlainStream final : public StreamImpl {
 public:
  explicit PlainStream(tcp::socket s) : socket_(std::move(s)) {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
    // Only TryWrite's synchronous write sees this; asynchronous operations are unaffected.
    socket_.non_blocking(true, ec);
  }

  asio::any_io_executor Executor() override { return socket_.get_executor(); }

  void ReadSome(asio::mutable_buffer buf, IoHandler h) override {
    if (ReadFromUnread(*this, buf, h)) return;
    socket_.async_read_some(buf, std::move(h));
  }

  void WriteSome(ConstBuffers bufs, IoHandler h) override {
    socket_.async_write_some(bufs, std::move(h));
  }

  std::size_t TryRead(asio::mutable_buffer buf) override {
    if (!unread.empty()) return 0;
    error_code ec;
    const std::size_t n = socket_.read_some(buf, ec);
    return ec ? 0 : n;
  }

  std::size_t TryWrite(asio::const_buffer buf, error_code& ec) override {
    std::size_t n = socket_.write_some(buf, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return n;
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
    if (role == beast::role_type::server) {
      // The protocol layer's own teardown reads the peer once and closes, which resets a peer
      // that is still sending.
      DrainTcp(socket_, std::move(h));
      return;
    }
    beast::websocket::async_teardown(role, socket_, std::move(h));
  }

  void CloseSocket() override {
    error_code ec;
    socket_.close(ec);
  }
  bool IsOpen() const override { return socket_.is_open(); }
  bool Tls() const override { return false; }
  tcp::socket& Socket() override { return socket_; }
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
