// The TLS stream behind the erased Stream, and loading of the server certificate.

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "pkg/http/detail/stream.hpp"

namespace kuvo::http::detail {
namespace {

namespace ssl = asio::ssl;

class TlsStream final : public StreamImpl {
 public:
  TlsStream(tcp::socket s, ssl::context& ctx) : bare_(s.get_executor()) {
    error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
    tls_.emplace(std::move(s), ctx);
  }

  asio::any_io_executor Executor() override { return bare_.get_executor(); }

  void ReadSome(asio::mutable_buffer buf, IoHandler h) override {
    if (ReadFromUnread(*this, buf, h)) return;
    if (!tls_) {
      Gone(std::move(h));
      return;
    }
    tls_->async_read_some(buf, std::move(h));
  }

  void WriteSome(ConstBuffers bufs, IoHandler h) override {
    if (!tls_) {
      Gone(std::move(h));
      return;
    }
    tls_->async_write_some(bufs, std::move(h));
  }

  void Handshake(VoidHandler h) override {
    tls_->async_handshake(ssl::stream_base::server, std::move(h));
  }

  void Shutdown(VoidHandler h) override {
    tls_->async_shutdown([this, h = std::move(h)](error_code ec) mutable {
      error_code ignored;
      tls_->next_layer().shutdown(tcp::socket::shutdown_send, ignored);
      std::move(h)(ec);
    });
  }

  void Teardown(beast::role_type role, VoidHandler h) override {
    if (role == beast::role_type::server && teardown_at_once) {
      // Send close_notify but do not wait for the peer's: marking it as received lets the TLS
      // shutdown finish once ours is written.
      SSL* ssl = tls_->native_handle();
      SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
      tls_->async_shutdown([this, h = std::move(h)](error_code) mutable {
        // The WebSocket closing handshake is already complete; a failed close_notify (peer
        // gone) does not undo it.
        EndTcpAtOnce(tls_->next_layer());
        std::move(h)(error_code{});
      });
      return;
    }
    if (role == beast::role_type::server) {
      // The server failed the connection (its close frame is written): close_notify goes out
      // without waiting for the peer's, and TCP is drained as a plain connection's is. Nothing
      // is read or written through TLS after close_notify (the read that failed is over, the
      // close frame written), so the TLS layer goes before the drain: its state and buffers
      // (some 80 KiB, and OpenSSL's record buffer on top while part of a record is unread,
      // which SSL_free_buffers cannot give back) would otherwise stay for as long as the peer
      // stays silent, in no total.
      SSL* ssl = tls_->native_handle();
      SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
      tls_->async_shutdown([this, h = std::move(h)](error_code) mutable {
        bare_ = std::move(tls_->next_layer());
        tls_.reset();
        DrainTcp(bare_, std::move(h));
      });
      return;
    }
    boost::beast::async_teardown(role, *tls_, std::move(h));
  }

  void CloseSocket() override {
    error_code ec;
    Socket().close(ec);
  }
  bool IsOpen() const override { return tls_ ? tls_->next_layer().is_open() : bare_.is_open(); }
  bool Tls() const override { return true; }
  tcp::socket& Socket() override { return tls_ ? tls_->next_layer() : bare_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  // Once the TLS layer has gone, a read or write fails as one on a closed socket does.
  void Gone(IoHandler h) {
    asio::post(bare_.get_executor(),
               [h = std::move(h)]() mutable { h(asio::error::bad_descriptor, 0); });
  }

  // The TCP socket once the TLS layer over it has gone (the drain after a failed connection);
  // until then a socket of no descriptor, on the connection's executor.
  tcp::socket bare_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  std::string remote_;
};

// "open cert.pem: no such file or directory", as the C library words it, lower-cased.
std::string OpenError(const std::string& path) {
  std::ifstream f(path);
  if (f) return "";
  std::string msg = std::strerror(errno);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return "open " + path + ": " + msg;
}

}  // namespace

std::unique_ptr<StreamImpl> MakeTlsStream(tcp::socket socket, ssl::context& ctx) {
  return std::make_unique<TlsStream>(std::move(socket), ctx);
}

TlsContextResult LoadTlsContext(const std::string& cert_file, const std::string& key_file) {
  TlsContextResult out;
  if (auto e = OpenError(cert_file); !e.empty()) {
    out.error = e;
    return out;
  }
  if (auto e = OpenError(key_file); !e.empty()) {
    out.error = e;
    return out;
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                   ssl::context::single_dh_use);
  error_code ec;
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) {
    out.error = "tls: failed to load certificate " + cert_file + ": " + ec.message();
    return out;
  }
  ctx->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) {
    out.error = "tls: failed to load private key " + key_file + ": " + ec.message();
    return out;
  }
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    out.error = "tls: private key does not match public key";
    return out;
  }
  out.ctx = std::move(ctx);
  return out;
}

}  // namespace kuvo::http::detail
