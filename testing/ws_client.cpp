/*
 * Speaks the client side of WebSocket over an IPv4 socket: Dial does the HTTP upgrade, and the
 * other methods build and parse frames by hand, which lets a test send unusual ones. Incoming
 * bytes pass through fill into buf_, and parsers take what they used from its front, so bytes that
 * arrive early wait for the next call. Timeouts are turned into a deadline at the start of a call,
 * so many small reads cannot stretch them. buf_ and eof_ have no lock, so reads must not overlap.
 */
#include "testing/ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace kuvo::testing {
namespace {

// send may take a part of the data, so the view moves on by what was taken. MSG_NOSIGNAL makes a
// closed connection a false result instead of a SIGPIPE that would end the test.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 may be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int WsFrame::CloseCode() const {
  // 1005 is the protocol's code for a close frame that carries no status. Otherwise the first two
  // bytes are the code, high byte first: 03 E8 gives 1000.
  if (payload.size() < 2) return 1005;
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

std::string WsFrame::CloseReason() const { return payload.size() > 2 ? payload.substr(2) : ""; }

std::unique_ptr<WsClient> WsClient::Dial(const Options& opts, WsRefusal* refusal) {
  WsRefusal local;
  if (!refusal) refusal = &local;
  *refusal = WsRefusal{};
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opts.port));
  ::inet_pton(AF_INET, opts.host.c_str(), &addr.sin_addr);
  // The port stays 0, so the kernel picks one and the source address alone is fixed.
  if (!opts.source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, opts.source.c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return nullptr;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::string req = "GET " + opts.path + " HTTP/1.1\r\nHost: " + opts.host + ":" +
                    std::to_string(opts.port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [k, v] : opts.headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  // From here the client owns fd, and an early return closes it through the destructor.
  std::unique_ptr<WsClient> c(new WsClient(fd, opts.auto_pong));
  if (!SendAll(fd, req)) return nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t end;
  // Asking for one byte more than is buffered waits for any progress, however the header is split.
  while ((end = c->buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!c->fill(c->buf_.size() + 1, deadline)) return nullptr;
  }
  std::string head = c->buf_.substr(0, end);
  // Frames the server sent right behind its header stay in buf_ for ReadFrame.
  c->buf_.erase(0, end + 4);
  refusal->head = head;
  // In "HTTP/1.1 101" the status takes the three characters from offset 9, hence at least 12.
  if (head.size() >= 12) refusal->status = std::atoi(head.substr(9, 3).c_str());
  if (refusal->status == 101) {
    // The well-known answer to the fixed key above.
    if (Lower(head).find("sec-websocket-accept: s3pplmbitxaq9kygzzhzrbk+xoo=") ==
        std::string::npos) {
      // Status 0 with a filled head marks a failed handshake, as distinct from an HTTP refusal.
      refusal->status = 0;
      return nullptr;
    }
    return c;
  }
  // Read a Content-Length body, if any.
  std::string lower = Lower(head);
  std::size_t cl = lower.find("content-length:");
  if (cl != std::string::npos) {
    // 15 is the length of "content-length:"; atol skips the blanks after it.
    std::size_t n = static_cast<std::size_t>(std::atol(lower.c_str() + cl + 15));
    // The result is not needed: a body cut short by a close or the deadline is given as far as it
    // came.
    c->fill(n, deadline);
    refusal->body = c->buf_.substr(0, n);
  }
  return nullptr;
}

WsClient::~WsClient() { Drop(); }

// Closes without a close frame. The -1 makes later sends and fills fail and a second Drop do
// nothing.
void WsClient::Drop() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Makes buf_ hold at least n bytes, perhaps more. On false the bytes received so far remain, so a
// later call can go on from them.
bool WsClient::fill(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (buf_.size() < n) {
    // Checked after the size, so bytes already buffered are still served once the peer has closed.
    if (fd_ < 0 || eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[16384];
    ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A timeout leaves eof_ false, which is how WaitEOF tells the two apart.
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(got));
  }
  return true;
}

// Neither the opcode nor the flags are checked against the protocol, so fragments and unmasked
// frames can be sent. A final text frame starts with 0x81.
bool WsClient::SendFrame(int opcode, std::string_view payload, bool fin, bool mask) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  const unsigned char mask_bit = mask ? 0x80 : 0;
  // Length 5 fits the second byte; 300 is sent as 126, 01, 2C; above 65535 comes 127 and eight
  // bytes, high byte first.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  if (mask) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    unsigned char key[4];
    for (auto& k : key) k = static_cast<unsigned char>(rng());
    f.append(reinterpret_cast<char*>(key), 4);
    // The four key bytes repeat over the payload; applying them again restores it.
    for (std::size_t i = 0; i < payload.size(); ++i) {
      f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    }
  } else {
    f.append(payload);
  }
  return SendRaw(f);
}

bool WsClient::SendRaw(std::string_view bytes) { return fd_ >= 0 && SendAll(fd_, bytes); }
bool WsClient::SendText(std::string_view text) { return SendFrame(1, text); }
bool WsClient::SendPing(std::string_view data) { return SendFrame(9, data); }

// Sends the frame but leaves the socket open, so the peer's answer can still be read with
// ReadClose.
bool WsClient::SendClose(int code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>((code >> 8) & 0xff));
  p.push_back(static_cast<char>(code & 0xff));
  p.append(reason);
  return SendFrame(8, p);
}

// Nothing leaves buf_ until the whole frame is there, so after a timeout the next call parses the
// same header again.
std::optional<WsFrame> WsClient::ReadFrame(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!fill(2, deadline)) return std::nullopt;
  auto b0 = static_cast<unsigned char>(buf_[0]);
  auto b1 = static_cast<unsigned char>(buf_[1]);
  std::size_t len = b1 & 0x7f;
  std::size_t pos = 2;
  if (len == 126) {
    if (!fill(4, deadline)) return std::nullopt;
    // The bytes 01 2C give 300.
    len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
    pos = 4;
  } else if (len == 127) {
    if (!fill(10, deadline)) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
    pos = 10;
  }
  const bool masked = b1 & 0x80;  // servers never mask; accepted anyway
  std::size_t key_pos = pos;
  if (masked) pos += 4;
  if (!fill(pos + len, deadline)) return std::nullopt;
  WsFrame f;
  f.fin = b0 & 0x80;
  f.opcode = b0 & 0x0f;
  f.payload = buf_.substr(pos, len);
  if (masked) {
    for (std::size_t i = 0; i < len; ++i) f.payload[i] ^= buf_[key_pos + i % 4];
  }
  buf_.erase(0, pos + len);
  // The pong repeats the ping's payload, and the ping itself is still returned to the caller.
  if (f.opcode == 9 && auto_pong_) SendFrame(10, f.payload);
  return f;
}

// Joins fragments until one has fin set and skips pings and pongs between them. A close frame or a
// timeout gives nullopt and drops what was gathered.
std::optional<std::string> WsClient::ReadText(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string msg;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time may be negative here; a frame already buffered is returned all the same.
    auto f = ReadFrame(left);
    if (!f) return std::nullopt;
    if (f->opcode == 8) return std::nullopt;
    if (f->opcode == 1 || f->opcode == 0) {
      msg += f->payload;
      if (f->fin) return msg;
    }
  }
}

// Data frames before the close are discarded, while pings on the way are still answered by
// ReadFrame.
std::optional<WsFrame> WsClient::ReadClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto f = ReadFrame(left);
    if (!f) return std::nullopt;
    if (f->opcode == 8) return f;
  }
}

bool WsClient::WaitEOF(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    // Emptied so that fill has to receive something new; what the peer sends before closing is
    // thrown away.
    buf_.clear();
    // fill also fails at end of file, so a false result counts as a timeout only while eof_ is
    // unset.
    if (!fill(1, deadline) && !eof_) return false;
  }
  return true;
}

}  // namespace kuvo::testing
