// The WebSocket side of the server: the opening handshake on an upgraded connection, the reader
// and the single writer on the connection's strand, and the thread-safe handle.

#include "pkg/http/websocket.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/http/detail/stream.hpp"
#include "pkg/http/detail/upgrade.hpp"
#include "pkg/limits/limits.hpp"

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
  std::size_t size = 0;  // of a counted item's text, kept once the text went to the write buffer
  std::shared_ptr<Waiter> waiter;
};

// The bytes of a text frame's head for a payload of n bytes.
std::size_t TextFrameHeadBytes(std::size_t n) { return n < 126 ? 2 : n <= 0xFFFF ? 4 : 10; }

// A text frame as a server sends it: final, unmasked, uncompressed.
void AppendTextFrame(std::string& out, const std::string& payload) {
  const std::size_t n = payload.size();
  out.push_back(static_cast<char>(0x81));
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
  }
  out.append(payload);
}

// Text frames gathered into one write stop growing past this; a single larger frame still goes
// whole.
constexpr std::size_t kGatherBytes = 256 * 1024;
// The gather buffer gives its memory back after a write larger than this, so that a socket
// waiting for more to send holds little whatever it was sent before.
constexpr std::size_t kGatherKeep = 4 * 1024;
// Writes the socket takes at once are finished inside the call that made them, this many deep at
// most: a queue that refills as fast as it is written then goes through the strand now and then
// instead of nesting calls without end.
constexpr int kNestedWrites = 8;

// Most bytes one read adds to a message still arriving, so that what it holds is counted as it
// grows, not only once it is whole.
constexpr std::size_t kReadChunk = 64 * 1024;
// The read buffer gives its memory back after a message that grew it past this, so that a socket
// waiting for its next message holds little whatever it sent before; and a message under way
// reads at most as much at once as it holds already, from this up to kReadChunk, so that the
// buffer grows with what the client has sent, not with what its frame announces.
constexpr std::size_t kReadKeep = 4 * 1024;

// The text of a message still arriving, kept in pieces of at most kReadChunk bytes, so that it
// takes about as much memory as it has bytes, which is what the server's total counts. A string
// grown by doubling may take up to twice as much, and counted by its room the total would be
// reached early, by the sockets whose buffers doubled last rather than those sending the most.
class UnfinishedText {
 public:
  void Append(std::string_view data) {
    while (!data.empty()) {
      if (pieces_.empty() || pieces_.back().size() == kReadChunk) pieces_.emplace_back();
      std::string& piece = pieces_.back();
      const std::size_t n = std::min(data.size(), kReadChunk - piece.size());
      if (piece.capacity() < piece.size() + n) {
        piece.reserve(std::min(kReadChunk, std::max(piece.size() + n, 2 * piece.capacity())));
      }
      piece.append(data.substr(0, n));
      data.remove_prefix(n);
      bytes_ += n;
    }
  }

  std::size_t Bytes() const { return bytes_; }

  // The whole text, ending with tail; the pieces are let go as they are copied.
  std::string Take(std::string_view tail) {
    std::string out;
    if (!pieces_.empty()) out = std::move(pieces_.front());
    out.reserve(bytes_ + tail.size());
    for (std::size_t i = 1; i < pieces_.size(); ++i) {
      out.append(pieces_[i]);
      std::string().swap(pieces_[i]);
    }
    out.append(tail);
    Clear();
    return out;
  }

  void Clear() {
    std::vector<std::string>().swap(pieces_);
    bytes_ = 0;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t bytes_ = 0;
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
    if (opts_.queue_bytes < 1) opts_.queue_bytes = limits::kWsUnsentBytesPerSocket;
    if (opts_.write_wait <= std::chrono::nanoseconds::zero()) {
      opts_.write_wait = std::chrono::seconds(10);
    }
    if (opts_.message_wait <= std::chrono::nanoseconds::zero()) {
      opts_.message_wait = opts_.pong_wait > std::chrono::nanoseconds::zero()
                               ? opts_.pong_wait
                               : std::chrono::seconds(limits::kWsMessageWaitSeconds);
    }
  }

  // --- strand side -------------------------------------------------------------------------

  void Accept(detail::UpgradeHost& host,
              boost::beast::http::request<boost::beast::http::string_body> req,
              std::shared_ptr<Ctx::UpgradeRequest> up, std::string group) {
    req_ = std::move(req);
    group_ = std::move(group);
    bws::stream_base::timeout t{};
    t.handshake_timeout = host.HandshakeTimeout();
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(static_cast<std::size_t>(opts_.max_message_bytes));
    // The layer counts a message's data only; its frames' headers and masks count here, with an
    // allowance for framing as a chunked body's, so that a message of empty or tiny frames ends
    // by its size too.
    boost::beast::get_lowest_layer(ws_).Impl().frame_meter.emplace(
        opts_.max_message_bytes,
        limits::FramedBodyBytes(static_cast<std::size_t>(opts_.max_message_bytes)));
    ws_.auto_fragment(false);
    // No answer of this server names its software. The protocol layer adds its own Server field
    // to the handshake's answer whenever the decorator left none, so the field is dropped from
    // the bytes instead: the layer writes each header field as a buffer of its own.
    boost::beast::get_lowest_layer(ws_).Impl().omit_buffer =
        "Server: " BOOST_BEAST_VERSION_STRING "\r\n";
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
    // The layer builds the handshake's answer itself, the refusal of a malformed handshake
    // included; what it sent is noted here for whoever records the request.
    ws_.set_option(bws::stream_base::decorator([this](bws::response_type& res) {
      // The layer's refusal of a version it does not speak names the version but not the
      // protocol, which a 426 must name as well.
      if (res.result() == boost::beast::http::status::upgrade_required) {
        res.set(boost::beast::http::field::upgrade, "websocket");
      }
      handshake_status_ = res.result_int();
      handshake_bytes_ = static_cast<std::int64_t>(res.body().size());
    }));
    auto self = shared_from_this();
    if (auto& slot = boost::beast::get_lowest_layer(ws_).Impl().slot) {
      detail::ConnTable::Upgraded(*slot, weak_from_this());
    }
    host_ = &host;
    server_hold_ = host.Hold();
    host.Track(self);
    ws_.async_accept(req_, [self, &host, up = std::move(up)](error_code ec) mutable {
      self->req_ = {};
      boost::beast::get_lowest_layer(self->ws_).Impl().omit_buffer.clear();
      if (up->after_handshake && self->handshake_status_ != 0) {
        try {
          up->after_handshake(static_cast<int>(self->handshake_status_), self->handshake_bytes_);
        } catch (...) {
          // Only a record; the connection goes on as the handshake decided.
        }
        up->after_handshake = nullptr;
      }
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
      self->opened_ = true;
      self->MarkIdle();
      if (up->on_open) {
        self->StartEvents(*up);
        return;
      }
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

  // Serves the connection through its events object, on the strand.
  void StartEvents(const Ctx::UpgradeRequest& up) {
    std::shared_ptr<WebSocketEvents> events;
    try {
      events = up.on_open(std::make_shared<WebSocket>(shared_from_this()));
    } catch (...) {
      events = nullptr;
    }
    if (!events) {
      CloseAsync(kCloseNormal, "");
      return;
    }
    Error ended;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kClosed) ended = ReadErrorLocked();
    }
    if (ended) {
      // Ended while the events object was made: it still hears of it.
      Deliver([&] {
        events->OnClose(ended);
        return false;
      });
      return;
    }
    events_ = std::move(events);
    if (Deliver([&] { return events_->OnOpen(); })) DoRead();
  }

  // Runs an events callback; one that throws ends the connection.
  template <class Fn>
  bool Deliver(Fn fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      End(errors::WithCause(std::string("websocket: handler: ") + e.what(), ErrWebSocketClosed));
    } catch (...) {
      End(errors::WithCause("websocket: handler failed", ErrWebSocketClosed));
    }
    return false;
  }

  void ResumeRead() {
    asio::post(ex_, [self = shared_from_this()] {
      if (!self->events_ || self->reading_) return;
      self->DoRead();
    });
  }

  void ArmRead(WsClock::time_point deadline) {
    read_deadline_ = deadline;
    RearmRead();
  }

  // The read timer wakes at the read deadline, or earlier when a message under way must be
  // whole by then.
  void RearmRead() {
    WsClock::time_point deadline = read_deadline_;
    if (message_deadline_ != WsClock::time_point{} &&
        (deadline == WsClock::time_point{} || message_deadline_ < deadline)) {
      deadline = message_deadline_;
    }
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
    if (gave_way_) {
      // The connection is closing with status 1009; the close reads what the peer still sends.
      std::lock_guard lock(mu_);
      read_result_ = kuvo::Fail(gave_way_);
      read_cv_.notify_all();
      return;
    }
    reading_ = true;
    ws_.async_read_some(rbuf_, ReadLimit(),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          self->reading_ = false;
                          self->OnRead(ec);
                        });
  }

  // How much the next read may bring (see kReadKeep).
  std::size_t ReadLimit() const { return std::clamp(partial_.Bytes(), kReadKeep, kReadChunk); }

  // Counts what the message under way holds in the server's total; false when this connection
  // gave way for it. Once it gave way the total names it again until it has held 0, which
  // GiveWay and End count.
  bool HoldUnfinished(std::size_t bytes) {
    if (host_ == nullptr || bytes == held_) return true;
    held_ = bytes;
    if (!SendAway(host_->Budget().Hold(group_, this, weak_from_this(), bytes),
                  &WebSocketConn::GiveWay)) {
      return true;
    }
    GiveWay();
    return false;
  }

  // Has each connection that gave way for a total, other than this one, run `out` on its own
  // strand; true when this one gave way too.
  bool SendAway(const std::vector<std::weak_ptr<void>>& gone, void (WebSocketConn::*out)()) {
    bool self_out = false;
    for (const auto& w : gone) {
      auto other = std::static_pointer_cast<WebSocketConn>(w.lock());
      if (other.get() == this) {
        self_out = true;
      } else if (other) {
        asio::post(other->ex_, [other, out] { (other.get()->*out)(); });
      }
    }
    return self_out;
  }

  // Counts what the frames waiting for the client hold in the server's total while a write is
  // stalled, nothing otherwise: TrySend's frames still queued, and the write buffer, which holds
  // the frames being written (their text is let go once copied there). Returns the connections
  // that give way for it, as GroupBudget::Hold does; a lower count never makes any. One that gave
  // way is named again until it has held 0, which it does once it ends.
  std::vector<std::weak_ptr<void>> HoldUnsentLocked() {
    const std::size_t bytes =
        stalled_ && state_ != State::kClosed ? queued_bytes_ + wire_held_ : 0;
    if (host_ == nullptr || bytes == unsent_held_) return {};
    unsent_held_ = bytes;
    return host_->OutboundBudget().Hold(group_, this, weak_from_this(), bytes);
  }

  // The connection held the most of the frames waiting for clients that do not read when they
  // reached the server's total: it ends at once, as a client too slow for its queue is ended.
  void GiveWaySlow() { End(ErrWebSocketSlow); }

  // Between messages the connection may make room for a newcomer at the server's connection
  // limit, the one idle longest first.
  void MarkIdle() {
    if (auto& slot = boost::beast::get_lowest_layer(ws_).Impl().slot) {
      detail::ConnTable::Idle(*slot);
    }
  }

  // Picked to make room at the connection limit (any thread): it goes whatever it is doing, with
  // status 1001 once its handshake is done, at once before.
  void Shed() {
    asio::post(ex_, [self = shared_from_this()] {
      // Already on its way out, closed with 1009.
      if (self->gave_way_) return;
      if (!self->opened_) {
        self->End(ErrWebSocketClosed);
        return;
      }
      self->CloseAsync(kCloseGoingAway, "");
    });
  }

  // The connection held the most of the messages still arriving when they reached the server's
  // total: it is closed with status 1009, and what it held is let go.
  void GiveWay() {
    if (gave_way_) return;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kClosed) return;
    }
    gave_way_ = ErrWebSocketTooBig;
    HoldUnfinished(0);
    message_deadline_ = {};
    // No read ever points into it, so it goes at once, a read under way or not.
    partial_.Clear();
    // The close goes first: a handler told of the failed read returns and closes normally, and
    // that close must find this one already on its way.
    CloseAsync(kCloseMessageTooBig, "");
    if (!reading_) {
      rbuf_.clear();
      rbuf_.shrink_to_fit();
      std::lock_guard lock(mu_);
      read_result_ = kuvo::Fail(gave_way_);
      read_cv_.notify_all();
    }
  }

  // The message under way passed its bound counting its framing, which the protocol layer does
  // not: the stream failed its read, so the layer, which closes a message too large itself, can
  // send nothing more. Its close is done here the same way: the frame (status 1009) goes
  // straight to the stream, whose writes never mix with another's, then the transport's
  // teardown, which reads and drops what the peer still sends so that it is not reset before it
  // reads the frame; the connection ends once that is over, or within the write wait.
  void CloseOverFraming() {
    std::deque<OutItem> dropped;
    {
      std::lock_guard lock(mu_);
      close_called_ = true;
      if (state_ == State::kOpen) state_ = State::kClosing;
      DropQueuedLocked(dropped);
      HoldUnsentLocked();  // only lower: nobody gives way for it
      read_result_ = kuvo::Fail(ErrWebSocketTooBig);
      read_cv_.notify_all();
    }
    HoldUnfinished(0);
    message_deadline_ = {};
    close_timer_.expires_after(opts_.write_wait);
    close_timer_.async_wait([w = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->End(ErrWebSocketTooBig);
    });
    static constexpr unsigned char kFrame[] = {0x88, 0x02, kCloseMessageTooBig >> 8,
                                               kCloseMessageTooBig & 0xFF};
    detail::ConstBuffers bufs;
    bufs.bufs[0] = asio::buffer(kFrame);
    bufs.n = 1;
    auto& stream = boost::beast::get_lowest_layer(ws_).Impl();
    stream.WriteAll(bufs, [self = shared_from_this(), &stream](error_code ec, std::size_t) {
      if (ec) {
        self->End(ErrWebSocketTooBig);
        return;
      }
      {
        std::lock_guard lock(self->mu_);
        self->close_sent_ = true;
      }
      stream.Teardown(boost::beast::role_type::server,
                      [self](error_code) { self->End(ErrWebSocketTooBig); });
    });
  }

  // What the last read brought.
  std::string_view LastRead() const {
    const auto data = rbuf_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  void OnRead(error_code ec) {
    if (ec) {
      rbuf_.clear();
      rbuf_.shrink_to_fit();
      partial_.Clear();
      if (!gave_way_ && boost::beast::get_lowest_layer(ws_).Impl().frame_meter->Passed()) {
        CloseOverFraming();
        return;
      }
      Error err;
      if (gave_way_) {
        err = gave_way_;
      } else if (ec == bws::error::closed) {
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
      read_cv_.notify_all();
      return;
    }
    // Binary messages are not part of this system's protocol: skipped as they arrive.
    const bool text = ws_.got_text();
    if (!text) rbuf_.consume(rbuf_.size());
    if (!ws_.is_message_done()) {
      // Gathered apart from the read buffer, so that a connection giving way for the total lets
      // it go while its read is still under way.
      partial_.Append(LastRead());
      rbuf_.consume(rbuf_.size());
      if (message_deadline_ == WsClock::time_point{}) {
        message_deadline_ = WsClock::now() + opts_.message_wait;
        RearmRead();
        if (auto& slot = boost::beast::get_lowest_layer(ws_).Impl().slot) {
          detail::ConnTable::Busy(*slot);
        }
      }
      // The buffer the rest arrives through counts with the message: it is made as large as the
      // next read may bring before it is counted, so that reading never grows it uncounted.
      rbuf_.reserve(ReadLimit());
      if (HoldUnfinished(partial_.Bytes() + rbuf_.capacity())) DoRead();
      return;
    }
    std::string msg;
    if (text) msg = partial_.Take(LastRead());
    rbuf_.consume(rbuf_.size());
    if (rbuf_.capacity() > kReadKeep) rbuf_.shrink_to_fit();
    HoldUnfinished(0);
    message_deadline_ = {};
    MarkIdle();
    if (opts_.pong_wait > std::chrono::nanoseconds::zero()) {
      ArmRead(WsClock::now() + opts_.pong_wait);
    } else {
      RearmRead();
    }
    if (!text) {
      DoRead();
      return;
    }
    if (events_) {
      if (Deliver([&] { return events_->OnMessage(std::move(msg)); })) DoRead();
      return;
    }
    std::lock_guard lock(mu_);
    read_result_ = std::move(msg);
    read_cv_.notify_all();
  }

  void DoWrite() {
    if (writing_) return;
    {
      std::lock_guard lock(mu_);
      if (out_.empty() || state_ == State::kClosed) {
        wake_pending_ = false;
        return;
      }
      if (out_.front().kind == OutItem::Kind::kText) {
        // Every text frame queued so far leaves in one write.
        std::size_t bytes = 0;
        while (!out_.empty() && out_.front().kind == OutItem::Kind::kText &&
               (batch_.empty() || bytes + out_.front().data.size() <= kGatherBytes)) {
          bytes += out_.front().data.size();
          if (out_.front().counted) {
            --queued_counted_;
            queued_bytes_ -= out_.front().size;
          }
          batch_.push_back(std::move(out_.front()));
          out_.pop_front();
        }
      } else {
        current_ = std::move(out_.front());
        out_.pop_front();
      }
    }
    writing_ = true;
    if (!batch_.empty()) {
      WriteBatch();
      return;
    }
    ArmWrite(current_.deadline, current_.kind == OutItem::Kind::kPing
                                    ? std::optional(WriteFailure::Of::kPing)
                                    : std::nullopt);
    auto done = [self = shared_from_this()](error_code ec, std::size_t = 0) {
      self->OnWritten(ec);
    };
    switch (current_.kind) {
      case OutItem::Kind::kText:
        break;  // gathered above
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

  // The write deadline: the item's own, else write_wait from now. of names the write that
  // passing it ends the connection for (none for the close frame).
  void ArmWrite(WsClock::time_point deadline, std::optional<WriteFailure::Of> of) {
    if (deadline == WsClock::time_point{}) deadline = WsClock::now() + opts_.write_wait;
    write_timer_.expires_at(deadline);
    write_timer_.async_wait([w = weak_from_this(), of](error_code ec) {
      if (ec) return;
      auto self = w.lock();
      if (!self) return;
      self->End(of ? failedWrite(*of, ErrWebSocketTimeout.Message(), ErrWebSocketTimeout)
                   : ErrWebSocketTimeout);
    });
  }

  // The cause of a connection ended by a write of its own.
  static Error failedWrite(WriteFailure::Of of, std::string message, Error cause) {
    return errors::Typed(WriteFailure{of}, std::move(message), std::move(cause));
  }

  // Writes the gathered text frames straight to the stream, whose writes are serialised with
  // the protocol layer's own (pongs, the close frame), so a frame is never split by another.
  void WriteBatch() {
    WsClock::time_point deadline{};
    for (const auto& item : batch_) {
      if (item.deadline != WsClock::time_point{} &&
          (deadline == WsClock::time_point{} || item.deadline < deadline)) {
        deadline = item.deadline;
      }
    }
    if (peer_closing_) {
      // The layer has answered (or is answering) the peer's close: no data may follow it.
      asio::post(ex_, [self = shared_from_this()] {
        self->OnBatchWritten(bws::error::closed, /*end=*/true, /*wrote=*/false);
      });
      return;
    }
    if (!ws_.is_open()) {
      // The layer is sending a close frame of its own (a frame that broke the protocol, a
      // message over the limit): no data may follow it. The read under way ends the
      // connection with the cause once that close is done.
      asio::post(ex_, [self = shared_from_this()] {
        self->OnBatchWritten(bws::error::closed, /*end=*/false, /*wrote=*/false);
      });
      return;
    }
    // The frames leave from one buffer of exactly their bytes (not one grown by doubling), and
    // each frame's text is let go once copied there, so that a stalled write holds them once.
    std::size_t wire = 0;
    for (const auto& item : batch_) wire += TextFrameHeadBytes(item.data.size()) + item.data.size();
    if (wbuf_.capacity() < wire) std::string().swap(wbuf_);
    wbuf_.clear();
    wbuf_.reserve(wire);
    for (auto& item : batch_) {
      AppendTextFrame(wbuf_, item.data);
      std::string().swap(item.data);
    }
    auto& stream = boost::beast::get_lowest_layer(ws_).Impl();
    error_code ec;
    std::size_t sent = stream.WriteIdle() ? stream.TryWrite(asio::buffer(wbuf_), ec) : 0;
    if (ec || sent == wbuf_.size()) {
      if (!ec && nested_writes_ < kNestedWrites) {
        // Finished already: no hand-off through the strand's queue is needed.
        ++nested_writes_;
        OnBatchWritten(ec);
        --nested_writes_;
        return;
      }
      asio::post(ex_, [self = shared_from_this(), ec] { self->OnBatchWritten(ec); });
      return;
    }
    // Only a write that has to wait for the peer needs its deadline; arming one for every
    // batch the socket takes at once cost a timer in the reactor per frame.
    ArmWrite(deadline, WriteFailure::Of::kFrame);
    {
      // The peer is not taking what it is sent: from now until this write completes, the
      // queue's bound applies.
      std::vector<std::weak_ptr<void>> gone;
      {
        std::lock_guard lock(mu_);
        stalled_ = true;
        wire_held_ = wbuf_.capacity();
        gone = HoldUnsentLocked();
      }
      if (SendAway(gone, &WebSocketConn::GiveWaySlow)) {
        asio::post(ex_, [self = shared_from_this()] { self->GiveWaySlow(); });
      }
    }
    detail::ConstBuffers bufs;
    bufs.bufs[0] = asio::buffer(wbuf_) + sent;
    bufs.n = 1;
    stream.WriteAll(bufs, [self = shared_from_this()](error_code ec, std::size_t) {
      self->OnBatchWritten(ec);
    });
  }

  // end: a failed write ends the connection; false when another operation ends it. wrote:
  // the frames were handed to the network, rather than refused for a close under way.
  void OnBatchWritten(error_code ec, bool end = true, bool wrote = true) {
    write_timer_.cancel();
    writing_ = false;
    if (wbuf_.capacity() > kGatherKeep) std::string().swap(wbuf_);
    std::vector<OutItem> done;
    done.swap(batch_);
    Error err;
    if (ec && fail_) {
      err = fail_;
    } else if (ec && wrote) {
      err = failedWrite(WriteFailure::Of::kFrame, "websocket: " + ec.message(), ErrWebSocketClosed);
    } else if (ec) {
      err = errors::WithCause("websocket: " + ec.message(), ErrWebSocketClosed);
    }
    {
      std::lock_guard lock(mu_);
      stalled_ = false;
      wire_held_ = 0;
      bool woke = false;
      for (auto& item : done) {
        if (item.counted) {
          --pending_;
          unsent_bytes_ -= item.size;
        }
        if (item.waiter) {
          item.waiter->done = true;
          item.waiter->err = err;
          woke = true;
        }
      }
      if (woke) write_cv_.notify_all();
      HoldUnsentLocked();  // only lower: nobody gives way for it
    }
    if (ec && end) {
      End(err);
      return;
    }
    DoWrite();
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
      if (fail_) {
        err = fail_;
      } else if (item.kind == OutItem::Kind::kPing) {
        err = failedWrite(WriteFailure::Of::kPing, "websocket: ping: " + ec.message(),
                          ErrWebSocketClosed);
      } else {
        err = errors::WithCause("websocket: " + ec.message(), ErrWebSocketClosed);
      }
      End(err);
    }
    {
      std::lock_guard lock(mu_);
      if (item.counted) --pending_;
      if (item.waiter) {
        item.waiter->done = true;
        item.waiter->err = err;
      }
      write_cv_.notify_all();
    }
    if (!ec) DoWrite();
  }

  // Ends the connection (once): queued items fail, the socket closes, waiters wake.
  void End(const Error& cause) {
    // A connection that gave way ends for that, whatever its closing handshake reports.
    const Error err = gave_way_ ? gave_way_ : cause;
    HoldUnfinished(0);
    partial_.Clear();
    std::deque<OutItem> dropped;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kClosed) return;
      state_ = State::kClosed;
      fail_ = err;
      DropQueuedLocked(dropped);
      HoldUnsentLocked();  // none once closed
      read_cv_.notify_all();
      write_cv_.notify_all();
    }
    read_timer_.cancel();
    ping_timer_.cancel();
    close_timer_.cancel();
    boost::beast::get_lowest_layer(ws_).Impl().Close();
    if (events_) {
      // Dropping the events object here also breaks the cycle through the handle it holds.
      auto events = std::move(events_);
      try {
        events->OnClose(err);
      } catch (...) {
        // The connection is over either way.
      }
    }
    // The server's entry is the last reference that would keep this object's memory after the
    // handles are gone. The host outlives every strand handler, so it is still there.
    if (host_ != nullptr) host_->Untrack(this);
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
          self->read_cv_.notify_all();
        }
      }
      if (!closed) self->DoRead();
    });
    read_cv_.wait(lock, [&] { return read_result_.has_value(); });
    auto r = std::move(*read_result_);
    read_result_.reset();
    return r;
  }

  SendStatus TrySend(std::string text) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kOpen) return SendStatus::kClosed;
      // Frames wait on the network only while a write is stalled; until then they wait for the
      // writer, which takes them all at once, and a peer that reads promptly keeps up however
      // fast they come.
      if (stalled_ && (queued_counted_ >= opts_.queue_capacity ||
                       unsent_bytes_ + text.size() > opts_.queue_bytes)) {
        return SendStatus::kFull;
      }
      const std::size_t size = text.size();
      OutItem item;
      item.data = std::move(text);
      item.counted = true;
      item.size = size;
      out_.push_back(std::move(item));
      ++queued_counted_;
      ++pending_;
      unsent_bytes_ += size;
      queued_bytes_ += size;
      if (SendAway(HoldUnsentLocked(), &WebSocketConn::GiveWaySlow)) {
        // This connection holds the most of what waits for clients over the server: the frame
        // is refused as when its own queue is full.
        out_.pop_back();
        --queued_counted_;
        --pending_;
        unsent_bytes_ -= size;
        queued_bytes_ -= size;
        return SendStatus::kFull;
      }
      // The writer looks at the queue again after each write; only an idle one needs waking.
      wake = !wake_pending_;
      wake_pending_ = true;
    }
    if (wake) asio::post(ex_, [self = shared_from_this()] { self->DoWrite(); });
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
    write_cv_.wait(lock, [&] { return waiter->done; });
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
      DropQueuedLocked(dropped);
      HoldUnsentLocked();  // only lower: nobody gives way for it
      OutItem item;
      item.kind = OutItem::Kind::kClose;
      item.code = code;
      item.data = std::move(reason);
      item.deadline = deadline;
      out_.push_back(std::move(item));
      write_cv_.notify_all();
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

  // End runs on the strand and wakes the readers once the state is closed.
  void AwaitEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    read_cv_.wait_for(lock, limit, [&] { return state_ == State::kClosed; });
  }

  std::size_t Pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

  WebSocketHeld Held() {
    std::promise<WebSocketHeld> out;
    asio::post(ex_, [self = shared_from_this(), &out] {
      WebSocketHeld h;
      h.read_buffer = self->rbuf_.capacity();
      h.message = self->partial_.Bytes();
      h.write_buffer = self->wbuf_.capacity();
      std::lock_guard lock(self->mu_);
      for (const auto& item : self->out_) h.frames += item.data.size();
      for (const auto& item : self->batch_) h.frames += item.data.size();
      h.frames += self->current_.data.size();
      out.set_value(h);
    });
    return out.get_future().get();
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

  // Takes every item not yet started out of the queue; those waited for fail.
  void DropQueuedLocked(std::deque<OutItem>& dropped) {
    dropped.swap(out_);
    queued_counted_ = 0;
    queued_bytes_ = 0;
    for (auto& item : dropped) {
      if (item.counted) {
        --pending_;
        unsent_bytes_ -= item.size;
      }
      if (item.waiter) {
        item.waiter->done = true;
        item.waiter->err = ErrWebSocketClosed;
      }
    }
  }


  // First, so it is let go last, after the socket and the timers.
  std::shared_ptr<const void> server_hold_;
  asio::any_io_executor ex_;
  std::string remote_;
  bws::stream<detail::Stream> ws_;
  WebSocketOptions opts_;
  boost::beast::http::request<boost::beast::http::string_body> req_;
  boost::beast::flat_buffer rbuf_;
  UnfinishedText partial_;  // strand only: the text of a message still arriving
  asio::steady_timer read_timer_;
  WsClock::time_point read_deadline_{};     // strand only: set by pongs, messages, SetReadDeadline
  WsClock::time_point message_deadline_{};  // strand only: the message under way must be whole
  std::size_t held_ = 0;  // strand only: what the message under way holds in the server's total
  Error gave_way_;        // strand only: set once the connection gave way for that total
  bool opened_ = false;   // strand only: the opening handshake is done
  asio::steady_timer ping_timer_;
  asio::steady_timer write_timer_;
  asio::steady_timer close_timer_;  // bounds a close started by CloseAsync
  bool writing_ = false;  // strand only
  int nested_writes_ = 0;  // strand only: finished writes in the current call chain
  bool reading_ = false;  // strand only: a read is under way
  bool peer_closing_ = false;  // strand only: the peer's close frame arrived
  OutItem current_;       // strand only: the control item being written
  std::vector<OutItem> batch_;  // strand only: the text frames being written
  std::string wbuf_;            // strand only: their bytes
  std::shared_ptr<WebSocketEvents> events_;  // strand only; set when served through events
  detail::UpgradeHost* host_ = nullptr;      // the server tracking the connection, from Accept
  std::string group_;                        // the client's address group, from Accept
  unsigned handshake_status_ = 0;            // the handshake's answer, once the layer built it
  std::int64_t handshake_bytes_ = 0;         // and the bytes of its body

  mutable std::mutex mu_;
  // Separate signals, so a frame written never wakes the reader nor a message read the writers.
  std::condition_variable read_cv_;
  std::condition_variable write_cv_;
  State state_ = State::kOpen;
  Error fail_;
  bool close_called_ = false;
  bool close_sent_ = false;
  std::deque<OutItem> out_;
  std::size_t queued_counted_ = 0;  // TrySend's frames in out_
  std::size_t unsent_bytes_ = 0;    // the bytes of TrySend's frames in out_ and batch_
  std::size_t queued_bytes_ = 0;    // of those, the bytes still in out_
  std::size_t wire_held_ = 0;       // the write buffer's room while a write is stalled
  std::size_t unsent_held_ = 0;     // what the server's outbound total counts of them
  bool wake_pending_ = false;  // the writer will look at out_ again without being posted
  bool stalled_ = false;  // a write of queued frames waits for the peer to take bytes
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
WebSocketHeld WebSocket::Held() const { return conn_->Held(); }
void WebSocket::ResumeRead() { conn_->ResumeRead(); }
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
                    std::shared_ptr<Ctx::UpgradeRequest> upgrade, std::string group) {
  auto conn = std::make_shared<WebSocketConn>(std::move(stream), upgrade->opts);
  conn->Accept(host, std::move(req), std::move(upgrade), std::move(group));
}

void AbortWebSocket(WebSocketConn& conn) { conn.Abort(); }

void ShedWebSocket(std::shared_ptr<WebSocketConn> conn) { conn->Shed(); }

void AwaitWebSocketEnd(WebSocketConn& conn, std::chrono::milliseconds limit) {
  conn.AwaitEnd(limit);
}

}  // namespace detail
}  // namespace kuvo::http
