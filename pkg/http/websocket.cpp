// The WebSocket side of the server: the opening handshake on an upgraded connection, the reader
// and the single writer on the connection's strand, and the thread-safe handle.

#include "pkg/http/websocket.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "pkg/http/detail/stream.hpp"
#include "pkg/http/detail/upgrade.hpp"

namespace kuvo::http {

namespace asio = boost::asio;
namespace bws = boost::beast::websocket;
using detail::error_code;

namespace {

struct Waiter {
  bool done = false;
  Error err;
};

struct OutItem {
  enum class Kind { kText, kPing, kClose };
  Kind kind = Kind::kText;
  std::string data;
  std::uint16_t code = 0;
  // Zero: write_wait from the moment the writer starts the item.
  WsClock::time_point deadline{};
  bool counted = false;  // queued by TrySend, part of Pending()
  std::shared_ptr<Waiter> waiter;
};

// How long a close started by CloseAsync may take, counted from the call: the frame being written
// when it is called, the close frame and the peer's answer all have to fit.
constexpr std::chrono::seconds kCloseAsyncWait{1};

// A close reason cut to the 123 bytes a control frame allows, on a character boundary so that the
// peer does not reject it as broken UTF-8.
std::string CloseReasonText(std::string reason) {
  constexpr std::size_t kMax = 123;
  if (reason.size() <= kMax) return reason;
  std::size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  reason.resize(n);
  return reason;
}

Error CloseErrorFrom(const bws::close_reason& cr) {
  std::uint16_t code = cr.code == bws::close_code::none ? 1005 : cr.code;
  std::string msg = "websocket: close " + std::to_string(code);
  if (!cr.reason.empty()) msg += ": " + std::string(cr.reason.data(), cr.reason.size());
  return errors::Typed(CloseError{code, std::string(cr.reason.data(), cr.reason.size())}, msg,
                       ErrWebSocketClosed);
}

}  // namespace

class WebSocketConn : public std::enable_shared_from_this<WebSocketConn> {
 public:
  WebSocketConn(detail::Stream stream, const WebSocketOptions& opts)
      : ex_(stream.get_executor()),
        remote_(stream.Impl().RemoteAddr()),
        ws_(std::move(stream)),
        opts_(opts),
        read_timer_(ex_),
        ping_timer_(ex_),
        write_timer_(ex_),
        close_timer_(ex_) {
    if (opts_.max_message_bytes < 1) opts_.max_message_bytes = 1 << 20;
    if (opts_.queue_capacity < 1) opts_.queue_capacity = 1;
    if (opts_.write_wait <= std::chrono::nanoseconds::zero()) {
      opts_.write_wait = std::chrono::seconds(10);
    }
  }

  // --- strand side -------------------------------------------------------------------------

  void Accept(detail::UpgradeHost& host,
              boost::beast::http::request<boost::beast::http::string_body> req,
              std::shared_ptr<Ctx::UpgradeRequest> up) {
    req_ = std::move(req);
    bws::stream_base::timeout t{};
    t.handshake_timeout = host.HandshakeTimeout();
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(static_cast<std::size_t>(opts_.max_message_bytes));
    ws_.auto_fragment(false);
    ws_.set_option(bws::stream_base::decorator(
        [](bws::response_type& res) { res.erase(boost::beast::http::field::server); }));
    ws_.control_callback([this](bws::frame_type kind, boost::beast::string_view) {
      if (kind == bws::frame_type::close) {
        // The layer answers the close frame and then ends the connection without waiting for
        // the peer's end of TCP; a peer that does not read the answer must not hold the session.
        peer_closing_ = true;
        boost::beast::get_lowest_layer(ws_).Impl().teardown_at_once = true;
        ArmRead(WsClock::now() + opts_.write_wait);
        return;
      }
      if (kind != bws::frame_type::pong) return;
      if (opts_.pong_wait > std::chrono::nanoseconds::zero() && !peer_closing_) {
        ArmRead(WsClock::now() + opts_.pong_wait);
      }
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        fn = pong_handler_;
      }
      if (fn) fn();
    });
    auto self = shared_from_this();
    host.Track(self);
    ws_.async_accept(req_, [self, &host, up = std::move(up)](error_code ec) mutable {
      self->req_ = {};
      if (ec) {
        self->End(errors::WithCause("websocket: handshake: " + ec.message(), ErrWebSocketClosed));
        return;
      }
      // Close operations are bounded by write_wait from now on.
      bws::stream_base::timeout t{};
      t.handshake_timeout = self->opts_.write_wait;
      t.idle_timeout = bws::stream_base::none();
      t.keep_alive_pings = false;
      self->ws_.set_option(t);
      if (self->opts_.pong_wait > std::chrono::nanoseconds::zero()) {
        self->ArmRead(WsClock::now() + self->opts_.pong_wait);
      }
      if (self->opts_.ping_interval > std::chrono::nanoseconds::zero()) self->SchedulePing();
      host.SpawnThread([self, up] {
        WebSocket ws(self);
        try {
          up->handler(ws);
        } catch (...) {
          // The handler's owner reports its own failures; the connection just ends.
        }
        ws.Close(kCloseNormal, "");
      });
    });
  }

  void ArmRead(WsClock::time_point deadline) {
    if (deadline == WsClock::time_point{}) {
      read_timer_.cancel();
      return;
    }
    read_timer_.expires_at(deadline);
    read_timer_.async_wait([w = weak_from_this()](error_code ec) {
      if (ec) return;
      auto self = w.lock();
      if (!self) return;
      if (self->peer_closing_) {
        {
          std::lock_guard lock(self->mu_);
          self->close_sent_ = true;
        }
        self->End(CloseErrorFrom(self->ws_.reason()));
      } else {
        self->End(ErrWebSocketTimeout);
      }
    });
  }

  void SchedulePing() {
    ping_timer_.expires_after(opts_.ping_interval);
    ping_timer_.async_wait([w = weak_from_this()](error_code ec) {
      if (ec) return;
      auto self = w.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mu_);
        if (self->state_ != State::kOpen) return;
        OutItem item;
        item.kind = OutItem::Kind::kPing;
        self->out_.push_back(std::move(item));
      }
      self->DoWrite();
      self->SchedulePing();
    });
  }

  void DoRead() {
    ws_.async_read(rbuf_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(error_code ec) {
    if (ec) {
      Error err;
      if (ec == bws::error::closed) {
        err = CloseErrorFrom(ws_.reason());
        std::lock_guard lock(mu_);
        close_sent_ = true;  // the layer answered the peer's close frame
      } else if (ec == bws::error::message_too_big) {
        err = ErrWebSocketTooBig;
        std::lock_guard lock(mu_);
        close_sent_ = true;  // status 1009 went out
      } else {
        err = errors::WithCause("websocket: " + ec.message(), ErrWebSocketClosed);
      }
      End(err);
      std::lock_guard lock(mu_);
      read_result_ = kuvo::Fail(fail_ ? fail_ : err);
      cv_.notify_all();
      return;
    }
    if (!ws_.got_text()) {  // binary messages are not part of this system's protocol
      rbuf_.consume(rbuf_.size());
      DoRead();
      return;
    }
    std::string msg = boost::beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    if (opts_.pong_wait > std::chrono::nanoseconds::zero()) {
      ArmRead(WsClock::now() + opts_.pong_wait);
    }
    std::lock_guard lock(mu_);
    read_result_ = std::move(msg);
    cv_.notify_all();
  }

  void DoWrite() {
    if (writing_) return;
    {
      std::lock_guard lock(mu_);
      if (out_.empty() || state_ == State::kClosed) return;
      current_ = std::move(out_.front());
      out_.pop_front();
    }
    writing_ = true;
    auto deadline = current_.deadline == WsClock::time_point{}
                        ? WsClock::now() + opts_.write_wait
                        : current_.deadline;
    write_timer_.expires_at(deadline);
    write_timer_.async_wait([w = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->End(ErrWebSocketTimeout);
    });
    auto done = [self = shared_from_this()](error_code ec, std::size_t = 0) {
      self->OnWritten(ec);
    };
    switch (current_.kind) {
      case OutItem::Kind::kText:
        ws_.text(true);
        ws_.async_write(asio::buffer(current_.data), done);
        break;
      case OutItem::Kind::kPing:
        ws_.async_ping({}, done);
        break;
      case OutItem::Kind::kClose:
        // The close operation reads until the peer's close frame (a pending async_read hands
        // it the read side), then tears the connection down; the peer's FIN is not awaited.
        boost::beast::get_lowest_layer(ws_).Impl().teardown_at_once = true;
        current_.data = CloseReasonText(std::move(current_.data));
        ws_.async_close(
            bws::close_reason(static_cast<bws::close_code>(current_.code), current_.data), done);
        break;
    }
  }

  void OnWritten(error_code ec) {
    write_timer_.cancel();
    writing_ = false;
    OutItem item = std::move(current_);
    current_ = OutItem{};
    Error err;
    if (item.kind == OutItem::Kind::kClose) {
      // The close frame went out unless the write itself failed; what the closing handshake
      // does afterwards (peer silent, TCP reset) does not change that.
      {
        std::lock_guard lock(mu_);
        if (!ec || peer_closing_ || ec == bws::error::closed || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == boost::beast::error::timeout) {
          close_sent_ = true;
        }
        if (!close_sent_) {
          err = errors::WithCause("websocket: close: " + ec.message(), ErrWebSocketClosed);
        }
      }
      // Without an error the peer's close frame was read: a Read still waiting (it handed its
      // read side to the close) learns the peer's status from it.
      End((!ec || peer_closing_) ? CloseErrorFrom(ws_.reason()) : ErrWebSocketClosed);
    } else if (ec) {
      err = fail_ ? fail_ : errors::WithCause("websocket: " + ec.message(), ErrWebSocketClosed);
      End(err);
    }
    {
      std::lock_guard lock(mu_);
      if (item.counted) --pending_;
      if (item.waiter) {
        item.waiter->done = true;
        item.waiter->err = err;
      }
      cv_.notify_all();
    }
    if (!ec) DoWrite();
  }

  // Ends the connection (once): queued items fail, the socket closes, waiters wake.
  void End(const Error& err) {
    std::deque<OutItem> dropped;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kClosed) return;
      state_ = State::kClosed;
      fail_ = err;
      dropped.swap(out_);
      for (auto& item : dropped) {
        if (item.counted) --pending_;
        if (item.waiter) {
          item.waiter->done = true;
          item.waiter->err = ErrWebSocketClosed;
        }
      }
      cv_.notify_all();
    }
    read_timer_.cancel();
    ping_timer_.cancel();
    close_timer_.cancel();
    boost::beast::get_lowest_layer(ws_).Impl().Close();
  }

  // --- any thread --------------------------------------------------------------------------

  Result<std::string> Read() {
    std::unique_lock lock(mu_);
    if (state_ == State::kClosed) return kuvo::Fail(ReadErrorLocked());
    read_result_.reset();
    asio::post(ex_, [self = shared_from_this()] {
      bool closed;
      {
        std::lock_guard lock(self->mu_);
        closed = self->state_ == State::kClosed;
        if (closed) {
          self->read_result_ = kuvo::Fail(self->ReadErrorLocked());
          self->cv_.notify_all();
        }
      }
      if (!closed) self->DoRead();
    });
    cv_.wait(lock, [&] { return read_result_.has_value(); });
    auto r = std::move(*read_result_);
    read_result_.reset();
    return r;
  }

  SendStatus TrySend(std::string text) {
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kOpen) return SendStatus::kClosed;
      if (queued_counted() >= opts_.queue_capacity) return SendStatus::kFull;
      OutItem item;
      item.data = std::move(text);
      item.counted = true;
      out_.push_back(std::move(item));
      ++pending_;
    }
    asio::post(ex_, [self = shared_from_this()] { self->DoWrite(); });
    return SendStatus::kQueued;
  }

  Error Enqueue(OutItem item) {
    auto waiter = std::make_shared<Waiter>();
    item.waiter = waiter;
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kOpen) return ErrWebSocketClosed;
      if (item.kind == OutItem::Kind::kClose) state_ = State::kClosing;
      out_.push_back(std::move(item));
    }
    asio::post(ex_, [self = shared_from_this()] { self->DoWrite(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiter->done; });
    return waiter->err;
  }

  Error Write(std::string text, WsClock::time_point deadline) {
    OutItem item;
    item.data = std::move(text);
    item.deadline = deadline;
    return Enqueue(std::move(item));
  }

  Error Ping(WsClock::time_point deadline) {
    OutItem item;
    item.kind = OutItem::Kind::kPing;
    item.deadline = deadline;
    return Enqueue(std::move(item));
  }

  Error Close(std::uint16_t code, std::string reason) {
    {
      std::lock_guard lock(mu_);
      if (close_called_) return {};
      close_called_ = true;
      if (state_ != State::kOpen) {
        return close_sent_ ? Error{} : ErrWebSocketClosed;
      }
    }
    OutItem item;
    item.kind = OutItem::Kind::kClose;
    item.code = code;
    item.data = std::move(reason);
    item.deadline = WsClock::now() + opts_.write_wait;
    Error err = Enqueue(std::move(item));
    // Queued frames ahead of the close frame may have ended the connection first.
    std::lock_guard lock(mu_);
    if (close_sent_) return {};
    return err ? err : ErrWebSocketClosed;
  }

  void CloseAsync(std::uint16_t code, std::string reason) {
    std::deque<OutItem> dropped;
    const auto deadline = WsClock::now() + kCloseAsyncWait;
    {
      std::lock_guard lock(mu_);
      if (close_called_ || state_ != State::kOpen) {
        close_called_ = true;
        return;
      }
      close_called_ = true;
      state_ = State::kClosing;
      dropped.swap(out_);
      for (auto& item : dropped) {
        if (item.counted) --pending_;
        if (item.waiter) {
          item.waiter->done = true;
          item.waiter->err = ErrWebSocketClosed;
        }
      }
      OutItem item;
      item.kind = OutItem::Kind::kClose;
      item.code = code;
      item.data = std::move(reason);
      item.deadline = deadline;
      out_.push_back(std::move(item));
      cv_.notify_all();
    }
    asio::post(ex_, [self = shared_from_this(), deadline] {
      {
        std::lock_guard lock(self->mu_);
        if (self->state_ == State::kClosed) return;
      }
      // A frame already being written (to a peer that stopped reading, say) would hold the
      // close frame back for its own write_wait; this bounds the whole close instead.
      self->close_timer_.expires_at(deadline);
      self->close_timer_.async_wait([w = self->weak_from_this()](error_code ec) {
        if (ec) return;
        if (auto s = w.lock()) s->End(ErrWebSocketTimeout);
      });
      self->DoWrite();
    });
  }

  void Abort() {
    asio::post(ex_, [self = shared_from_this()] { self->End(ErrWebSocketClosed); });
    std::lock_guard lock(mu_);
    close_called_ = true;
  }

  std::size_t Pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return state_ != State::kOpen || close_called_;
  }

  void SetReadDeadline(WsClock::time_point t) {
    asio::post(ex_, [self = shared_from_this(), t] {
      std::lock_guard lock(self->mu_);
      if (self->state_ == State::kClosed) return;
      self->ArmRead(t);
    });
  }

  void SetPongHandler(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    pong_handler_ = std::move(fn);
  }

  const std::string& RemoteAddr() const { return remote_; }

 private:
  enum class State { kOpen, kClosing, kClosed };

  Error ReadErrorLocked() const { return fail_ ? fail_ : ErrWebSocketClosed; }

  std::size_t queued_counted() const {
    std::size_t n = 0;
    for (const auto& item : out_) n += item.counted ? 1 : 0;
    return n;
  }

  asio::any_io_executor ex_;
  std::string remote_;
  bws::stream<detail::Stream> ws_;
  WebSocketOptions opts_;
  boost::beast::http::request<boost::beast::http::string_body> req_;
  boost::beast::flat_buffer rbuf_;
  asio::steady_timer read_timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer write_timer_;
  asio::steady_timer close_timer_;  // bounds a close started by CloseAsync
  bool writing_ = false;  // strand only
  bool peer_closing_ = false;  // strand only: the peer's close frame arrived
  OutItem current_;       // strand only: the item being written

  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kOpen;
  Error fail_;
  bool close_called_ = false;
  bool close_sent_ = false;
  std::deque<OutItem> out_;
  std::size_t pending_ = 0;
  std::optional<Result<std::string>> read_result_;
  std::function<void()> pong_handler_;
};

WebSocket::WebSocket(std::shared_ptr<WebSocketConn> conn) : conn_(std::move(conn)) {}
WebSocket::~WebSocket() = default;
Result<std::string> WebSocket::Read() { return conn_->Read(); }
SendStatus WebSocket::TrySend(std::string text) { return conn_->TrySend(std::move(text)); }
Error WebSocket::Write(std::string text, WsClock::time_point deadline) {
  return conn_->Write(std::move(text), deadline);
}
Error WebSocket::Ping(WsClock::time_point deadline) { return conn_->Ping(deadline); }
std::size_t WebSocket::Pending() const { return conn_->Pending(); }
void WebSocket::SetReadDeadline(WsClock::time_point deadline) { conn_->SetReadDeadline(deadline); }
void WebSocket::SetPongHandler(std::function<void()> fn) { conn_->SetPongHandler(std::move(fn)); }
Error WebSocket::Close(std::uint16_t code, std::string reason) {
  return conn_->Close(code, std::move(reason));
}
void WebSocket::CloseAsync(std::uint16_t code, std::string reason) {
  conn_->CloseAsync(code, std::move(reason));
}
void WebSocket::Abort() { conn_->Abort(); }
bool WebSocket::Closed() const { return conn_->Closed(); }
std::string WebSocket::RemoteAddr() const { return conn_->RemoteAddr(); }

namespace detail {

void StartWebSocket(UpgradeHost& host, Stream stream,
                    boost::beast::http::request<boost::beast::http::string_body> req,
                    std::shared_ptr<Ctx::UpgradeRequest> upgrade) {
  auto conn = std::make_shared<WebSocketConn>(std::move(stream), upgrade->opts);
  conn->Accept(host, std::move(req), std::move(upgrade));
}

void AbortWebSocket(WebSocketConn& conn) { conn.Abort(); }

}  // namespace detail
}  // namespace kuvo::http
