#pragma once

// A minimal blocking WebSocket client for tests, written straight on POSIX sockets so it shares
// no code with the server it tests. It can send what a well-behaved client sends and also what
// a broken one sends (oversized or unmasked frames, raw bytes).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuvo::testing {

struct WsFrame {
  int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
  bool fin = true;

  // Status code of a close frame (1005 when it carries none).
  int CloseCode() const;
  std::string CloseReason() const;
};

// The server's answer to the opening handshake when it was not 101.
struct WsRefusal {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
};

class WsClient {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string path = "/";  // with the query, if any
    std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
    bool auto_pong = true;  // answer pings while reading
    std::string source;     // a local address to connect from ("127.0.0.2"); empty: any
  };

  // Connects and completes the handshake. On a refusal (any status but 101) returns nullptr and
  // fills *refusal; on a network failure returns nullptr with refusal->status 0.
  static std::unique_ptr<WsClient> Dial(const Options& opts, WsRefusal* refusal = nullptr);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool SendText(std::string_view text);
  bool SendPing(std::string_view data = "");
  bool SendClose(int code, std::string_view reason = "");
  // One frame with any opcode; masked unless told otherwise.
  bool SendFrame(int opcode, std::string_view payload, bool fin = true, bool mask = true);
  bool SendRaw(std::string_view bytes);

  // The next frame, or nullopt when the connection ended or nothing came in time. Pings are
  // answered (auto_pong) and still returned.
  std::optional<WsFrame> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next text message, skipping control frames; nullopt on close, end or time-out.
  std::optional<std::string> ReadText(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for the server's close frame (skipping other frames); nullopt when the connection
  // ended without one or nothing came in time.
  std::optional<WsFrame> ReadClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server closed the TCP connection (reads return end of stream) in time.
  bool WaitEOF(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Closes the socket without a close frame.
  void Drop();

 private:
  WsClient(int fd, bool auto_pong) : fd_(fd), auto_pong_(auto_pong) {}
  bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool auto_pong_ = true;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace kuvo::testing
