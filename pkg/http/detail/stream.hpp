#pragma once

// Private to pkg/http: a type-erased byte stream (plain TCP or TLS over TCP) so that the HTTP
// and WebSocket protocol code is compiled once for both instead of once per stream type.
// Only the .cpp files of pkg/http include this header.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/http/detail/conn_table.hpp"
#include "pkg/http/detail/frame_meter.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kuvo::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Completion callbacks of the erased operations. They carry no executor of their own, so the
// underlying socket completes them on its executor: the connection's strand, which is also the
// executor of every operation of that connection.
using IoHandler = std::move_only_function<void(error_code, std::size_t)>;
using VoidHandler = std::move_only_function<void(error_code)>;

// Up to 16 buffers of one gather write; a longer sequence is written in several calls.
struct ConstBuffers {
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  std::array<asio::const_buffer, 16> bufs;
  std::size_t n = 0;
  const_iterator begin() const { return bufs.data(); }
  const_iterator end() const { return bufs.data() + n; }
};

class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual asio::any_io_executor Executor() = 0;
  virtual void ReadSome(asio::mutable_buffer buf, IoHandler h) = 0;
  virtual void WriteSome(ConstBuffers bufs, IoHandler h) = 0;
  // The TLS handshake; plain streams complete at once.
  virtual void Handshake(VoidHandler h) = 0;
  // Orderly end of an HTTP connection: TLS close_notify, then the TCP send side is shut.
  virtual void Shutdown(VoidHandler h) = 0;
  // WebSocket closing handshake's transport part.
  virtual void Teardown(beast::role_type role, VoidHandler h) = 0;
  // Closes the socket at once; pending operations fail with operation_aborted. The connection
  // leaves the server's count of open connections then.
  void Close() {
    CloseSocket();
    if (slot) ConnTable::Leave(*slot);
  }
  virtual bool IsOpen() const = 0;
  virtual bool Tls() const = 0;
  // The TCP socket under the stream.
  virtual tcp::socket& Socket() = 0;
  virtual std::string RemoteAddr() const = 0;

  // Writes every byte of bufs before it completes, one call at a time in call order: a call made
  // while another is under way waits for it. Whatever one caller hands over whole (a WebSocket
  // frame, or a run of them) therefore never mixes with another writer's bytes, which lets the
  // WebSocket writer send frames of its own next to the protocol layer's control frames. The
  // buffers must stay valid until the handler runs. Strand only.
  void WriteAll(ConstBuffers bufs, IoHandler h);
  // No write under way or waiting.
  bool WriteIdle() const { return !writing_; }
  // Writes what the socket takes at once without waiting and returns how much that was; 0 also
  // for a stream that cannot tell (TLS). Only while WriteIdle. Strand only.
  virtual std::size_t TryWrite(asio::const_buffer buf, error_code& ec) {
    (void)buf;
    ec = {};
    return 0;
  }
  // Reads what has arrived already without waiting and returns how much that was; 0 when
  // nothing has, on an error (the next read reports it), and for a stream that cannot tell
  // (TLS). Only while no read is under way. Strand only.
  virtual std::size_t TryRead(asio::mutable_buffer buf) {
    (void)buf;
    return 0;
  }

  // Bytes read past the end of an HTTP request before an upgrade, served before the socket.
  std::string unread;
  // While not empty, a buffer of exactly these bytes in a write is left out (and counted as
  // written). The WebSocket handshake uses it to drop the one header field of its answer that
  // the protocol layer adds by itself whatever the answer's decorator removed.
  std::string omit_buffer;
  // Set once the WebSocket closing handshake is under way (the peer's close frame arrived or
  // ours is being sent). The server's teardown then ends the connection as soon as the close
  // frames are exchanged instead of waiting for the peer to end TCP, which a peer may put off
  // for as long as it likes; the server is the side meant to end TCP first.
  bool teardown_at_once = false;
  // The connection's place in the server's count of open connections; given back when the
  // stream is closed or goes away, whether it served HTTP or an upgraded WebSocket.
  std::shared_ptr<ConnTable::Slot> slot;
  // Set once the stream carries WebSocket frames: every byte read goes through it, and the read
  // that brings a message past its bound fails with asio::error::message_size.
  std::optional<FrameMeter> frame_meter;

 protected:
  virtual void CloseSocket() = 0;

 private:
  struct QueuedWrite {
    ConstBuffers bufs;
    IoHandler h;
  };
  void ContinueWrite(ConstBuffers bufs, std::size_t written, IoHandler h);

  bool writing_ = false;
  std::deque<QueuedWrite> queued_writes_;
};

// The erased stream: satisfies Asio's AsyncReadStream/AsyncWriteStream and Beast's teardown and
// close customisation points.
class Stream {
 public:
  using executor_type = asio::any_io_executor;

  explicit Stream(std::unique_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}
  Stream(Stream&&) = default;
  Stream& operator=(Stream&&) = default;

  executor_type get_executor() const noexcept { return impl_->Executor(); }
  StreamImpl& Impl() { return *impl_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, StreamImpl* impl, asio::mutable_buffer buf) {
          impl->ReadSome(buf, [h = std::move(handler), impl, buf](error_code ec,
                                                                  std::size_t n) mutable {
            if (!ec && impl->frame_meter &&
                !impl->frame_meter->Feed(static_cast<const unsigned char*>(buf.data()), n)) {
              ec = asio::error::message_size;
            }
            std::move(h)(ec, n);
          });
        },
        token, impl_.get(), first);
  }

  template <class ConstBufferSeq, class Token>
  auto async_write_some(const ConstBufferSeq& buffers, Token&& token) {
    ConstBuffers seq;
    std::size_t omitted = 0;
    const std::string& omit = impl_->omit_buffer;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && seq.n < seq.bufs.size(); ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (!omit.empty() && b.size() == omit.size() &&
          std::memcmp(b.data(), omit.data(), omit.size()) == 0) {
        omitted += b.size();
        continue;
      }
      seq.bufs[seq.n++] = b;
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, StreamImpl* impl, ConstBuffers seq, std::size_t omitted) {
          // Every buffer handed over is written whole, so the omitted one, which lies among
          // them, counts as written too.
          impl->WriteAll(seq,
                         [h = std::move(handler), omitted](error_code ec, std::size_t n) mutable {
                           std::move(h)(ec, n + omitted);
                         });
        },
        token, impl_.get(), seq, omitted);
  }

  template <class Token>
  friend void async_teardown(beast::role_type role, Stream& s, Token&& handler) {
    s.impl_->Teardown(role, [h = std::forward<Token>(handler)](error_code ec) mutable {
      std::move(h)(ec);
    });
  }
  friend void beast_close_socket(Stream& s) { s.impl_->Close(); }

 private:
  std::unique_ptr<StreamImpl> impl_;
};

// What is left of bufs once n bytes of it were written.
ConstBuffers Consume(const ConstBuffers& bufs, std::size_t n);

// Serves ReadSome from `unread` first; returns true when it completed the read that way.
bool ReadFromUnread(StreamImpl& impl, asio::mutable_buffer buf, IoHandler& h);

std::unique_ptr<StreamImpl> MakePlainStream(tcp::socket socket);
std::unique_ptr<StreamImpl> MakeTlsStream(tcp::socket socket, asio::ssl::context& ctx);

// Loads a PEM certificate chain and key into a new TLS server context.
struct TlsContextResult {
  std::shared_ptr<asio::ssl::context> ctx;
  std::string error;  // empty on success
};
TlsContextResult LoadTlsContext(const std::string& cert_file, const std::string& key_file);

// Ends a TCP connection without waiting for the peer: the send side is shut (so what was written
// still goes out, followed by FIN), bytes that already arrived are discarded so that closing does
// not turn into a reset, then the socket is closed.
void EndTcpAtOnce(tcp::socket& socket);

// The server's end of TCP after it failed a WebSocket connection (a message over the limit, a
// broken frame), once its close frame is written: the send side is shut, then what the peer
// still sends is read and dropped until the peer ends TCP too, so that the peer reads the close
// frame rather than a reset; at most 64 MiB and 5 s. It holds no buffer while it waits. h runs
// without error on the socket's executor once the socket is closed.
void DrainTcp(tcp::socket& socket, VoidHandler h);

// "ip:port", IPv6 in brackets.
std::string FormatEndpoint(const tcp::endpoint& ep);

}  // namespace kuvo::http::detail
