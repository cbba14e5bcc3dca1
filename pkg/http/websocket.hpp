#pragma once

// The server side of one accepted WebSocket connection, as a thread-safe handle. The network
// work happens on the server's I/O threads; the handle's blocking calls wait for it and its
// non-blocking calls only queue.
//
// Model: one reader, either a thread that calls Read or, for a connection served through
// WebSocketEvents, the connection's strand itself; one writer (inside the server) drains a
// bounded queue of outbound text frames that any thread fills with TrySend; Write, Ping and Close
// go through the same queue, so frames leave in the order they were handed over and only one
// write is ever in flight. The writer sends every text frame queued so far in one write.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/errors/errors.hpp"
#include "pkg/limits/limits.hpp"

namespace kuvo::http {

using WsClock = std::chrono::steady_clock;

// Returned by every operation once the connection is closed or failed.
inline const Error ErrWebSocketClosed = errors::New("websocket: connection closed");
// The cause when a deadline passed; the connection is then closed.
inline const Error ErrWebSocketTimeout = errors::New("websocket: i/o timeout");
// The cause when a received message was larger than the read limit, or when the bytes of
// messages still arriving over every connection reached the server's total and this connection
// held the most of the client address holding the most; a close frame with status 1009 was sent.
inline const Error ErrWebSocketTooBig = errors::New("websocket: message too big");
// The cause when the server closed a connection whose client does not take what it is sent,
// because the frames waiting for it over every connection reached the server's total and this
// connection held the most of the client address holding the most; it ended at once, without a
// close frame, as Abort ends it.
inline const Error ErrWebSocketSlow = errors::New("websocket: client too slow");

// Carried by the cause a connection ended with when a write of the server's own failed or
// passed its deadline (found with errors::As): which write it was. Read's error and OnClose's
// then say so; the cause below it is still ErrWebSocketClosed or ErrWebSocketTimeout.
struct WriteFailure {
  enum class Of { kFrame, kPing };
  Of of = Of::kFrame;
};

// Carried by Read's error when the peer sent a close frame.
struct CloseError {
  std::uint16_t code = 0;  // 1005 when the frame carried no status
  std::string reason;
};

// Close status codes used by this system.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;

struct WebSocketOptions {
  // Largest inbound message; a larger one closes the connection with status 1009.
  std::int64_t max_message_bytes = 1 << 20;
  // Capacity of the outbound queue that TrySend fills. It binds while the peer is not taking
  // the bytes already sent (a write to it is stalled); frames that merely wait for the writer,
  // which takes every queued frame at once, never make a prompt reader look slow.
  std::size_t queue_capacity = limits::kWsUnsentFramesPerSocket;
  // Bytes of TrySend's frames not yet written that the queue may hold, bound in the same way
  // (only behind a stalled write); 0 = limits::kWsUnsentBytesPerSocket.
  std::size_t queue_bytes = limits::kWsUnsentBytesPerSocket;
  // Deadline of each queued frame and of automatic pings, counted from the moment the writer
  // starts it; also bounds Close.
  std::chrono::nanoseconds write_wait = std::chrono::seconds(10);
  // When above zero, a ping is sent at this interval; a failed ping closes the connection.
  std::chrono::nanoseconds ping_interval{0};
  // When above zero, the read deadline is moved to now + pong_wait when the connection opens
  // and whenever a message or a pong arrives.
  std::chrono::nanoseconds pong_wait{0};
  // Time an inbound message may take to arrive whole, from its first bytes; pongs and the read
  // deadline do not extend it. Past it the connection ends as when the read deadline passes.
  // 0 = pong_wait, or 60 s without one.
  std::chrono::nanoseconds message_wait{0};
};

enum class SendStatus { kQueued, kFull, kClosed };

// What one connection holds in memory at a moment (WebSocket::Held).
struct WebSocketHeld {
  std::size_t read_buffer = 0;   // room of the buffer inbound frames are read into
  std::size_t message = 0;       // bytes of an inbound message still arriving
  std::size_t frames = 0;        // text of outbound frames queued or being written
  std::size_t write_buffer = 0;  // room of the buffer outbound frames are written from
};

class WebSocketConn;  // the network side, private to the server

class WebSocket {
 public:
  explicit WebSocket(std::shared_ptr<WebSocketConn> conn);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Blocks until the next text message arrives; binary messages are skipped. Control frames
  // (ping, pong, close) are handled while a Read is waiting. Fails with ErrWebSocketClosed
  // (wrapped, with a CloseError payload when the peer closed), ErrWebSocketTimeout when the read
  // deadline passed, ErrWebSocketTooBig, or the network error. Only one thread may read.
  Result<std::string> Read();

  // Queues one text frame without waiting: kFull when the queue holds queue_capacity frames, or
  // the frame would take it past queue_bytes, behind a stalled write, or when the frames waiting
  // for clients over every connection would pass the server's total and this connection holds
  // the most of them of the client address holding the most; kClosed once the connection is
  // closing or closed.
  SendStatus TrySend(std::string text);
  // Queues one text frame and waits until it is written; the deadline is the time by which it
  // must be written (a passed deadline closes the connection, as every deadline does).
  Error Write(std::string text, WsClock::time_point deadline);
  // Sends a ping with empty data by the deadline and waits for the write.
  Error Ping(WsClock::time_point deadline);
  // Frames queued by TrySend and not yet handed to the network.
  std::size_t Pending() const;
  // What the connection holds in memory now, looked at on its network strand; so not to be
  // called from there (an events callback would wait for itself).
  WebSocketHeld Held() const;
  // For a connection served through WebSocketEvents: reads the next message after OnOpen or
  // OnMessage returned false. Safe from any thread; does nothing once the connection ended.
  void ResumeRead();

  // Moves the read deadline; a default time_point removes it. When it passes, the connection
  // closes and Read fails with ErrWebSocketTimeout.
  void SetReadDeadline(WsClock::time_point deadline);
  // Runs fn (on a network thread; it must not block) whenever a pong arrives.
  void SetPongHandler(std::function<void()> fn);

  // Graceful close: frames already queued are written first, then a close frame with the code
  // and reason (cut to 123 bytes on a character boundary); waits for the peer's close frame and
  // then ends the connection at once (the peer's end of TCP is not awaited). Each queued frame and
  // the closing handshake are bounded by write_wait. A Read waiting meanwhile fails with the
  // peer's close status (CloseError). Returns success when the close frame was written, also when
  // the layer had already sent one (answering the peer's close, or status 1009); later calls
  // return success and do nothing. Safe to call while another thread waits in Read.
  Error Close(std::uint16_t code = kCloseNormal, std::string reason = "");
  // Close without waiting, for threads that must not block (closing a client that stopped
  // reading): frames queued and not yet started are dropped (Write and Ping waiting on them fail
  // with ErrWebSocketClosed), the close frame is queued, and the connection ends once the peer
  // answered it, or after one second from the call, whichever comes first (a frame already being
  // written counts against that second). Returns at once; does nothing once Close, CloseAsync or
  // Abort ran or the connection ended.
  void CloseAsync(std::uint16_t code = kCloseNormal, std::string reason = "");
  // Drops queued frames and ends the connection at once without a close frame.
  void Abort();
  // True once Close, CloseAsync or Abort ran or the connection failed.
  bool Closed() const;

  std::string RemoteAddr() const;

 private:
  std::shared_ptr<WebSocketConn> conn_;
};

// Runs one accepted WebSocket connection on a thread of its own, for as long as the connection
// lives; when it returns the connection is closed (status 1000 unless already closed).
using WebSocketHandler = std::function<void(WebSocket& ws)>;

// A connection served without a thread of its own: the server calls these on the connection's
// strand, one at a time, so none of them may block. Work that may block goes elsewhere and
// calls WebSocket::ResumeRead when it is done, which keeps messages handled in order.
class WebSocketEvents {
 public:
  virtual ~WebSocketEvents() = default;
  // Once the handshake completed; false holds reading back until ResumeRead.
  virtual bool OnOpen() { return true; }
  // Each text message, in order (binary ones are skipped); false holds the next read back
  // until ResumeRead.
  virtual bool OnMessage(std::string text) = 0;
  // Once, when the connection has ended, with the cause Read would have returned.
  virtual void OnClose(const Error& err) = 0;
};

// Makes the events object of a connection whose handshake completed (on the connection's
// strand). The handle is usable from any thread for as long as a copy lives. A null result
// closes the connection with status 1000.
using WebSocketOpenHandler =
    std::function<std::shared_ptr<WebSocketEvents>(std::shared_ptr<WebSocket> ws)>;

}  // namespace kuvo::http
