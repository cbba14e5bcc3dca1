// Load client for the chat WebSocket. For each session count N it starts a fresh kuvo-ai (or
// uses one that is already running), opens N WebSocket sessions, sends one chat message on each
// and lets a fake Ollama server inside this program answer every message with P chunks written
// as fast as it can (or, with --gap, one every G milliseconds, as a model streams). Each chunk
// carries the monotonic time at which the fake wrote it, so the client can tell how long it took
// to come out of the server.
//
// Reported per N: frames per second through the server, median and p99 delay from the fake
// writing a chunk to the client reading it, chunks lost, the server's CPU time per relayed chunk,
// its peak thread count while streaming, and its resident memory: peak, before the sessions
// opened (idle) and two seconds after they all closed.
//
//   kuvo_ws_load --server build/release/cmd/server/kuvo-ai [--sessions 1,100,1000]
//                [--chunks 200] [--gap 0] [--threads 4] [--timeout 120] [--server-cpus 4-5]
//   kuvo_ws_load --addr 127.0.0.1:8080 --ollama-port 11555 [--pid PID] ...
//
// With --server the program starts the binary once per N with in-memory stores, memory off and
// OLLAMA_BASE_URL pointing at its fake, and stops it with SIGTERM afterwards; --server-cpus (a
// taskset list) keeps that server on those CPUs, away from this program's own threads. With
// --addr the server must already run with OLLAMA_BASE_URL=http://127.0.0.1:<ollama-port>; the
// peak RSS is then read only when --pid names the server's process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Runs one measuring round per session count, with both ends of the traffic in this process.
// RunRound owns the round: it starts FakeOllama first, because the server needs its port, then the
// server, the conversations and the handshakes, and only then starts the clock. A time stamp
// leaves the fake inside a chat chunk, passes through the server and comes back in a WebSocket
// frame, where Pump cuts the frame out and OnText takes the difference. Workers share nothing but
// Totals, which RunRound reads after joining them. Die may be called at many points and relies on
// the two server globals to clean up.
extern char** environ;

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// CLOCK_MONOTONIC in nanoseconds: the same clock in this process and in the server's.
std::int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The cast comes before the multiplication, so the product is computed in 64 bits whatever the
  // width of tv_sec.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The server this program started and its directory, so that no failure leaves them behind.
std::atomic<pid_t> g_server_pid{-1};
std::string g_server_dir;

// Ends the program from any depth. StartServer fills the two globals once the child exists and
// StopServer clears them, so only a server that is still ours is killed and only its directory
// removed.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "ws_load: %s\n", msg.c_str());
  // The exchange hands the pid out once, so the process is killed and reaped a single time.
  if (pid_t pid = g_server_pid.exchange(-1); pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (!g_server_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_server_dir, ec);
  }
  // _Exit runs no static destructors, which matters while the threads of the fake may still be
  // running. It need not flush stdout either, which is why main flushes after each round.
  std::_Exit(1);
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. On a non-blocking socket a full send buffer also gives false,
// and part of the data may then already be on its way.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Takes an IPv4 address in dotted form, since inet_pton resolves no names. Returns a blocking
// socket that the caller must close, or -1.
int Connect(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY the kernel could hold back small writes until earlier ones are
  // acknowledged, and that wait would show up in the measured delays.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, so each char passes through unsigned char first;
  // UTF-8 bytes above 127 would otherwise be negative where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---------------------------------------------------------------------------------------------
// Fake Ollama: one thread per connection, keep-alive, streamed chat replies with time stamps.

class FakeOllama {
 public:
  // Port 0 lets the kernel pick a free port; getsockname then reads back the real one for Port().
  // Any other value is used as given, and failing to bind it ends the program.
  FakeOllama(int port, int chunks, std::chrono::microseconds gap)
      : chunks_(chunks), gap_(gap) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4096) != 0) {
      Die("fake ollama: cannot listen on port " + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last in the constructor body, when every member is built and the socket is
    // listening, because the loop uses them at once.
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeOllama() {
    // Set before the listening socket is shut down, so that the accept call which then fails finds
    // the flag and ends its loop.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Once the accept thread is gone, no one adds to fds_ or conns_, so the steps below see the
    // complete lists.
    accept_.join();
    std::lock_guard lock(mu_);
    // The order is shutdown, join, close. Shutdown wakes a thread blocked in recv and makes later
    // sends fail; closing only after the joins keeps a descriptor number from being reused while a
    // thread still works with it. The threads in conns_ never take mu_, so joining under the lock
    // cannot deadlock.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  int Port() const { return port_; }
  std::int64_t ChunksWritten() const { return written_.load(); }
  std::int64_t Streams() const { return streams_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        // An interrupted call or a client that gave up before being accepted concerns that one
        // call only; other errors end the loop.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      // The descriptor stays in fds_ until the destructor closes it; serve returns without closing
      // it.
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Handles the requests of one connection in turn until the peer closes or a send fails. buf
  // outlives each request, because a recv may bring bytes that already belong to the next one.
  void serve(int fd) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      std::string lower = Lower(head);
      std::string method = head.substr(0, head.find(' '));
      std::size_t p1 = head.find(' ');
      // For "POST /api/chat HTTP/1.1" the first space is at 4 and the second at 14, so the path
      // starts at 5 and has 14 - 4 - 1 = 9 characters.
      std::string path = head.substr(p1 + 1, head.find(' ', p1 + 1) - p1 - 1);
      // A client that sends this header may hold the body back until it sees the interim answer,
      // so it must go out before the body is read.
      if (lower.find("expect: 100-continue") != std::string::npos) {
        SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      std::string body;
      if (auto cl = lower.find("content-length:"); cl != std::string::npos) {
        // 15 is the length of "content-length:"; strtoul skips the spaces after it. The search and
        // the number both use the lowered copy, so the spelling of the header name does not
        // matter.
        std::size_t want = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
        while (buf.size() < want) {
          ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
          if (n <= 0) return;
          buf.append(tmp, static_cast<std::size_t>(n));
        }
        body = buf.substr(0, want);
        buf.erase(0, want);
      } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        for (;;) {
          std::size_t eol;
          while ((eol = buf.find("\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            buf.append(tmp, static_cast<std::size_t>(n));
          }
          std::size_t size = std::strtoul(buf.c_str(), nullptr, 16);
          // A chunk is its size line, the data and a closing line break, and all of it must be
          // there before it is cut off. For "5\r\nhello\r\n" eol is 1 and the sum is 1 + 2 + 5 + 2
          // = 10 bytes. The final chunk of size 0 takes the same path and is removed before the
          // loop ends.
          while (buf.size() < eol + 2 + size + 2) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            buf.append(tmp, static_cast<std::size_t>(n));
          }
          body += buf.substr(eol + 2, size);
          buf.erase(0, eol + 2 + size + 2);
          if (size == 0) break;
        }
      }
      if (!answer(fd, method, path, body)) return;
    }
  }

  // Content-Length marks where the body ends, so the connection can stay open for the next
  // request. A status other than 200 is sent with the words "Not Found".
  static bool reply(int fd, int status, const std::string& body) {
    std::string r = "HTTP/1.1 " + std::to_string(status) +
                    (status == 200 ? " OK" : " Not Found") +
                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
    return SendAll(fd, r);
  }

  // Picks the reply by method and path; false means that a send failed and makes serve drop the
  // connection. The model is called "bench" throughout, the name StartServer also passes in
  // OLLAMA_MODEL.
  bool answer(int fd, const std::string& method, const std::string& path,
              const std::string& body) {
    if (method == "GET" && path == "/api/tags") {
      return reply(fd, 200,
                   R"({"models":[{"name":"bench","model":"bench","size":1,)"
                   R"("modified_at":"2026-01-01T00:00:00Z"}]})");
    }
    if (method == "POST" && path == "/api/embed") {
      return reply(fd, 200, R"({"model":"bench","embeddings":[[0.1,0.2,0.3]]})");
    }
    if (method != "POST" || path != "/api/chat") return reply(fd, 404, R"({"error":"yok"})");
    // Parsing without exceptions gives a discarded value for a bad body. That is not an object, so
    // it takes the same branch as a request that does not ask for a stream and gets one complete
    // reply, counted neither in streams_ nor in written_.
    json req = json::parse(body, nullptr, false);
    if (!req.is_object() || !req.value("stream", false)) {
      return reply(fd, 200,
                   R"({"model":"bench","created_at":"2026-01-01T00:00:00Z",)"
                   R"("message":{"role":"assistant","content":"[]"},"done":true,)"
                   R"("done_reason":"stop","prompt_eval_count":1,"eval_count":1})");
    }
    ++streams_;
    if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n")) {
      return false;
    }
    // Wraps one JSON line as an HTTP chunk: the length in hexadecimal, the line, a line break. A
    // line of 200 bytes is announced as "c8".
    auto chunk = [&](const std::string& line) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", line.size());
      return SendAll(fd, std::string(size) + line + "\r\n");
    };
    for (int i = 0; i < chunks_; ++i) {
      // The first chunk goes out at once, so 200 chunks with a gap of 10 ms take at least 199 * 10
      // = 1990 ms.
      if (i > 0 && gap_.count() > 0) std::this_thread::sleep_for(gap_);
      // The content has the form index:time; which OnText takes apart again, so the two must
      // change together. The closing semicolon lets several stamps stand in one delta. The time is
      // read before the send, so the cost of sending counts as delay.
      const std::string line =
          R"({"model":"bench","created_at":"2026-01-01T00:00:00Z","message":{"role":"assistant",)"
          R"("content":")" +
          std::to_string(i) + ":" + std::to_string(MonoNs()) + R"(;"},"done":false})" + "\n";
      if (!chunk(line)) return false;
      ++written_;
    }
    const std::string done =
        R"({"model":"bench","created_at":"2026-01-01T00:00:00Z","message":{"role":"assistant",)"
        R"("content":""},"done":true,"done_reason":"stop","prompt_eval_count":10,"eval_count":)" +
        std::to_string(chunks_) + "}\n";
    // The zero-size chunk ends the HTTP body but not the connection, which can then carry another
    // request.
    return chunk(done) && SendAll(fd, "0\r\n\r\n");
  }

  const int chunks_;
  const std::chrono::microseconds gap_;  // between two chunks of a reply
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> written_{0};
  std::atomic<std::int64_t> streams_{0};
  std::thread accept_;
  // Guards fds_ and conns_, which the accept thread fills and the destructor empties.
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

// ---------------------------------------------------------------------------------------------
// A small blocking HTTP client for the REST calls.

struct HttpReply {
  // Stays 0 when connecting or sending fails or when the reply is too short to hold a status, so
  // callers only need to compare with the code they expect.
  int status = 0;
  std::string body;
};

// Sends one request on a connection of its own and asks the server to close it afterwards. The end
// of the reply is thus the end of the stream, and the call blocks until then.
HttpReply HttpDo(const std::string& host, int port, const std::string& method,
                 const std::string& path, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  HttpReply out;
  int fd = Connect(host, port);
  if (fd < 0) return out;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                    std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST without a body still announces a length of 0, so the server need not wait for one.
  if (!body.empty() || method == "POST") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
  }
  req += "\r\n" + body;
  if (!SendAll(fd, req)) {
    ::close(fd);
    return out;
  }
  std::string got;
  char tmp[16384];
  ssize_t n;
  while ((n = ::recv(fd, tmp, sizeof tmp, 0)) > 0) got.append(tmp, static_cast<std::size_t>(n));
  ::close(fd);
  if (got.size() < 12) return out;
  // "HTTP/1.1 " is 9 characters, so the three digits at offset 9 are the status; this is also why
  // fewer than 12 bytes are no usable reply.
  out.status = std::atoi(got.substr(9, 3).c_str());
  auto end = got.find("\r\n\r\n");
  if (end != std::string::npos) out.body = got.substr(end + 4);
  if (Lower(got.substr(0, end)).find("transfer-encoding: chunked") != std::string::npos) {
    std::string raw = std::move(out.body), decoded;
    std::size_t pos = 0;
    // Joins the chunks up to the one of size 0. If the reply was cut short, substr takes what is
    // there and the next find starts past the end and finds nothing, so the loop stops with the
    // part that arrived.
    for (;;) {
      std::size_t eol = raw.find("\r\n", pos);
      if (eol == std::string::npos) break;
      std::size_t size = std::strtoul(raw.c_str() + pos, nullptr, 16);
      if (size == 0) break;
      decoded += raw.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    out.body = std::move(decoded);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// WebSocket sessions, driven by a few epoll threads.

struct Session {
  int fd = -1;
  std::string user;
  std::string conversation;
  // Bytes received but not yet parsed; between two calls of Pump it may hold the start of an
  // unfinished frame.
  std::string rbuf;
  std::vector<bool> seen;  // chunks received, by index
  std::int64_t frames = 0;
  bool done = false;
  bool failed = false;
  std::string error;
};

// Builds one complete client frame. The WebSocket protocol requires clients to mask what they
// send, so the payload is XORed with a fresh four-byte key that travels in front of it.
std::string MaskedFrame(int opcode, std::string_view payload, std::mt19937& rng) {
  std::string f;
  // The top bit marks the frame as the last one of its message; the low bits carry the opcode: 1
  // for text, 8 for close, 10 for pong.
  f.push_back(static_cast<char>(0x80 | opcode));
  // Lengths below 126 fit in the second byte. 126 there announces two length bytes and 127 eight,
  // most significant byte first; the top bit says that the frame is masked. A payload of 300 bytes
  // gives 0xfe 0x01 0x2c.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  unsigned char key[4];
  for (auto& k : key) k = static_cast<unsigned char>(rng());
  f.append(reinterpret_cast<char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  }
  return f;
}

bool Handshake(Session& s, const std::string& host, int port) {
  s.fd = Connect(host, port);
  if (s.fd < 0) return false;
  std::string req = "GET /ws HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                    "X-Kuvo-User: " +
                    s.user + "\r\n\r\n";
  if (!SendAll(s.fd, req)) return false;
  char tmp[4096];
  while (s.rbuf.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(s.fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    s.rbuf.append(tmp, static_cast<std::size_t>(n));
  }
  if (s.rbuf.compare(0, 12, "HTTP/1.1 101") != 0) return false;
  // Removes the HTTP head only. The server may send frames directly behind it, and those bytes
  // must stay in rbuf for Pump.
  s.rbuf.erase(0, s.rbuf.find("\r\n\r\n") + 4);
  ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
  return true;
}

struct Totals {
  // Each worker takes this lock once, at its end, to merge its own results, so there is no
  // contention while chunks are being timed.
  std::mutex mu;
  std::vector<std::int64_t> delays_ns;
  std::int64_t frames = 0;
  Clock::time_point last_done{};
};

// One frame's worth of work: chunks of deltas are timed, IDLE after the final ends the turn.
void OnText(Session& s, std::string_view text, std::vector<std::int64_t>& delays) {
  // Read before the JSON is parsed, so that the parsing of this frame is not part of its delay.
  const std::int64_t now = MonoNs();
  ++s.frames;
  json f = json::parse(text, nullptr, false);
  if (!f.is_object()) return;
  const std::string type = f.value("type", "");
  if (type == "assistant.text.delta") {
    std::string delta = f["payload"].value("delta", "");
    std::size_t pos = 0;
    // One delta may hold several stamps. With "3:1000;4:1500;" and now at 2500, the first pass
    // marks chunk 3 with a delay of 1500 and moves pos to 7, the second marks chunk 4 with 1000.
    // Text of another form ends the scan.
    while (pos < delta.size()) {
      std::size_t colon = delta.find(':', pos);
      std::size_t semi = delta.find(';', pos);
      if (colon == std::string::npos || semi == std::string::npos || colon > semi) break;
      long idx = std::strtol(delta.c_str() + pos, nullptr, 10);
      std::int64_t t = std::strtoll(delta.c_str() + colon + 1, nullptr, 10);
      // The index comes from the wire, so it is checked against the size before use. A chunk that
      // arrives twice sets the same bit again but adds a second delay.
      if (idx >= 0 && static_cast<std::size_t>(idx) < s.seen.size()) s.seen[idx] = true;
      delays.push_back(now - t);
      pos = semi + 1;
    }
  } else if (type == "error") {
    s.failed = true;
    s.error = f["payload"].value("message", "");
  } else if (type == "conversation.state" && f["payload"].value("state", "") == "IDLE") {
    s.done = true;
  }
}

// Reads what is there; false when the connection ended.
bool Pump(Session& s, std::mt19937& rng, std::vector<std::int64_t>& delays) {
  char tmp[65536];
  // Empties the socket before parsing. The session is non-blocking, so EAGAIN is the normal way
  // out; 0 bytes or another error means that the connection is over.
  for (;;) {
    ssize_t n = ::recv(s.fd, tmp, sizeof tmp, 0);
    if (n > 0) {
      s.rbuf.append(tmp, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  std::size_t pos = 0;
  for (;;) {
    if (s.rbuf.size() - pos < 2) break;
    // b and the payload below point into rbuf, which must therefore not change until the loop is
    // done; that is why processed bytes are only skipped with pos.
    const auto* b = reinterpret_cast<const unsigned char*>(s.rbuf.data() + pos);
    const int opcode = b[0] & 0x0f;
    // Frames from a server carry no mask, so the payload follows the length directly. Values 126
    // and 127 say that the real length comes in the next 2 or 8 bytes: 126, 1, 44 means 1 * 256 +
    // 44 = 300 with a header of 4 bytes.
    std::uint64_t len = b[1] & 0x7f;
    std::size_t hdr = 2;
    if (len == 126) {
      if (s.rbuf.size() - pos < 4) break;
      len = (std::uint64_t(b[2]) << 8) | b[3];
      hdr = 4;
    } else if (len == 127) {
      if (s.rbuf.size() - pos < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      hdr = 10;
    }
    // An unfinished frame stays in rbuf and is looked at again from its first byte when more data
    // has come.
    if (s.rbuf.size() - pos < hdr + len) break;
    std::string_view payload(s.rbuf.data() + pos + hdr, len);
    if (opcode == 1) {
      OnText(s, payload, delays);
    } else if (opcode == 9) {
      // A pong has to repeat the payload of the ping it answers.
      SendAll(s.fd, MaskedFrame(10, payload, rng));
    } else if (opcode == 8) {
      s.rbuf.erase(0, pos + hdr + len);
      return false;
    }
    pos += hdr + len;
  }
  // One erase for all the frames handled, instead of moving the remaining bytes after each frame.
  s.rbuf.erase(0, pos);
  return true;
}

// Drives its share of the sessions with one epoll instance until each has finished or the deadline
// has passed. Sessions still open at the deadline are left with neither done nor failed set, which
// RunRound reports as a timeout.
void RunSessions(std::vector<Session*> sessions, Totals& totals, Clock::time_point deadline) {
  std::mt19937 rng(std::random_device{}());
  int ep = ::epoll_create1(0);
  std::size_t open = 0;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The index travels with the event and leads back to the session.
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, sessions[i]->fd, &ev);
    ++open;
  }
  std::vector<std::int64_t> delays;
  delays.reserve(sessions.size() * 256);
  std::vector<epoll_event> events(256);
  std::size_t finished = 0;
  while (finished < sessions.size() && Clock::now() < deadline) {
    // The wait is limited to 200 ms so that the deadline is still noticed when nothing arrives.
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
    for (int i = 0; i < n; ++i) {
      Session& s = *sessions[events[i].data.u64];
      if (s.done || s.failed) continue;
      bool alive = Pump(s, rng, delays);
      // A connection that ends after its turn is complete is no failure. An error text from the
      // server is kept, as it says more than the fact that the connection closed.
      if (!alive && !s.done) {
        s.failed = true;
        if (s.error.empty()) s.error = "bağlantı kapandı";
      }
      if (s.done || s.failed) {
        // The session no longer wakes this loop, so frames that arrive after the end of its turn
        // are not counted.
        ++finished;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
      }
    }
  }
  ::close(ep);
  std::lock_guard lock(totals.mu);
  totals.delays_ns.insert(totals.delays_ns.end(), delays.begin(), delays.end());
  for (auto* s : sessions) totals.frames += s->frames;
  // The latest worker sets the end of the round, and the frame rate is computed over that whole
  // time.
  totals.last_done = std::max(totals.last_done, Clock::now());
}

// ---------------------------------------------------------------------------------------------
// The server under test.

struct ServerProc {
  pid_t pid = -1;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string dir;
};

// Binds to port 0, notes the port the kernel chose and closes the socket again so that the server
// can bind it. The port is not reserved in between.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A CPU list as taskset takes it ("4", "2-3,6"); an empty set when it cannot be read.
cpu_set_t ParseCpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    int lo = -1, hi = -1;
    // A single number fills only lo, so "4" becomes the range 4 to 4, while "2-3,6" sets 2, 3 and
    // 6. An item without a number leaves lo at -1, and one bad item empties the whole set.
    if (std::sscanf(item.c_str(), "%d-%d", &lo, &hi) == 1) hi = lo;
    if (lo < 0 || hi < lo || hi >= CPU_SETSIZE) {
      CPU_ZERO(&set);
      return set;
    }
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
  }
  return set;
}

// Returns only once /api/health answers 200; otherwise it ends the program through Die. The caller
// must pass the result to StopServer.
ServerProc StartServer(const std::string& binary, int ollama_port, const cpu_set_t* cpus) {
  ServerProc p;
  p.port = FreePort();
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/kuvo-ws-load-XXXXXX";
  if (!::mkdtemp(dir_template)) Die("mkdtemp");
  p.dir = dir_template;
  // This is the server's whole environment: nothing is inherited from the shell, so a setting
  // there cannot change the measurement.
  std::vector<std::string> env = {
      "HTTP_ADDR=127.0.0.1:" + std::to_string(p.port),
      "OLLAMA_BASE_URL=http://127.0.0.1:" + std::to_string(ollama_port),
      "OLLAMA_MODEL=bench",
      "MONGO_ENABLED=false",
      "MEMORY_ENABLED=false",
      "LOG_LEVEL=warn",
      "SETTINGS_PATH=" + p.dir + "/settings.json",
      "AUDIT_LOG_PATH=" + p.dir + "/audit.log",
      "PATH=/usr/bin:/bin",
  };
  p.pid = ::fork();
  if (p.pid < 0) Die("fork");
  if (p.pid == 0) {
    if (::chdir(p.dir.c_str()) != 0) _exit(127);
    // The CPU set survives execve, so it applies to the server from its first instruction. Exit
    // codes 126 and 127 let the parent tell a refused CPU set from a binary that did not run.
    if (cpus != nullptr && ::sched_setaffinity(0, sizeof *cpus, cpus) != 0) _exit(126);
    // Its log stays in its directory: a pipe of ours inherited by the server would outlive us.
    int log = ::open("server.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit leaves the stdio buffers copied from the parent
    // unflushed, so nothing is printed twice.
    _exit(127);
  }
  g_server_pid = p.pid;
  g_server_dir = p.dir;
  for (int i = 0; i < 300; ++i) {
    if (HttpDo(p.host, p.port, "GET", "/api/health", "").status == 200) return p;
    int status;
    if (::waitpid(p.pid, &status, WNOHANG) == p.pid) {
      // waitpid has already reaped the child, so Die must not signal this pid, which the kernel
      // may give to another process.
      g_server_pid = -1;
      // The log has to be shown before Die, which deletes the directory it lies in.
      std::ifstream log(p.dir + "/server.log");
      std::string line;
      while (std::getline(log, line)) std::fprintf(stderr, "server: %s\n", line.c_str());
      Die("the server exited at start-up (" +
          (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                             : "signal " + std::to_string(WTERMSIG(status))) +
          (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? ": could not run " + binary : "") +
          (WIFEXITED(status) && WEXITSTATUS(status) == 126 ? ": --server-cpus refused" : "") +
          ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Die("the server did not answer /api/health within 30 s");
}

// Asks with SIGTERM, polls for up to 300 * 100 ms = 30 s and then uses SIGKILL. The pid becomes -1
// as soon as the process is reaped, which keeps the forced kill below from running.
void StopServer(ServerProc& p) {
  if (p.pid <= 0) return;
  g_server_pid = -1;
  g_server_dir.clear();
  ::kill(p.pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    int status;
    if (::waitpid(p.pid, &status, WNOHANG) == p.pid) {
      p.pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (p.pid > 0) {
    ::kill(p.pid, SIGKILL);
    ::waitpid(p.pid, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(p.dir, ec);
  if (ec) {
    std::fprintf(stderr, "ws_load: could not remove %s: %s\n", p.dir.c_str(),
                 ec.message().c_str());
  }
}

// A field of /proc/PID/status as a number ("VmHWM:" in KiB, "Threads:"), or -1.
long StatusField(pid_t pid, std::string_view field) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test. For "VmHWM:   2048 kB" strtol starts after the colon,
    // skips the blanks and stops at the unit, giving 2048.
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

// The kernel keeps this peak for the life of the process. With --server each round has a process
// of its own; with --addr the value also covers what the server did earlier.
long PeakRSSKiB(pid_t pid) { return StatusField(pid, "VmHWM:"); }

// User plus system CPU time of a process in microseconds, or -1. The process's CPU-time clock
// counts in nanoseconds, threads that already ended included; /proc/PID/stat counts in clock
// ticks (10 ms here), a coarse grain next to the 0.1 to 0.5 s that a round of 100 sessions
// costs, so it is only the fallback.
double CpuMicros(pid_t pid) {
  if (pid <= 0) return -1;
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0) {
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: state is the 3rd field.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the closing parenthesis and the space, so the first word read is field 3. Counting from
  // there, 14 is the user time and 15 the system time.
  std::istringstream rest(stat.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::atol(f.c_str());
    if (i == 15) stime = std::atol(f.c_str());
  }
  // At 100 ticks per second, 25 ticks are 25 * 1e6 / 100 = 250000 microseconds.
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------------------------------------

struct Options {
  // When this is set the program starts and stops the server itself; RunRound looks at it first,
  // so --server wins over --addr.
  std::string server;
  std::string host = "127.0.0.1";
  int port = 0;
  int ollama_port = 0;
  pid_t pid = -1;
  std::vector<int> sessions = {1, 100, 1000};
  int chunks = 200;
  std::chrono::microseconds gap{0};
  int threads = 4;
  int timeout_s = 120;
  std::optional<cpu_set_t> server_cpus;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value, so the loop does not take it for an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--server") {
      // The server runs in a temporary directory of its own: a relative path would miss.
      std::string path = next();
      char* abs = ::realpath(path.c_str(), nullptr);
      if (abs == nullptr) Die("--server " + path + ": " + std::strerror(errno));
      o.server = abs;
      std::free(abs);
    } else if (a == "--addr") {
      std::string v = next();
      auto colon = v.rfind(':');
      if (colon == std::string::npos) Die("--addr wants host:port");
      o.host = v.substr(0, colon);
      o.port = std::atoi(v.c_str() + colon + 1);
    } else if (a == "--ollama-port") {
      o.ollama_port = std::atoi(next().c_str());
    } else if (a == "--pid") {
      o.pid = std::atoi(next().c_str());
    } else if (a == "--sessions") {
      o.sessions.clear();
      std::stringstream ss(next());
      std::string item;
      while (std::getline(ss, item, ',')) o.sessions.push_back(std::atoi(item.c_str()));
    } else if (a == "--chunks") {
      o.chunks = std::atoi(next().c_str());
    } else if (a == "--gap") {
      // The option is in milliseconds and may have a fraction: 2.5 becomes 2500 microseconds.
      o.gap = std::chrono::microseconds(std::llround(std::atof(next().c_str()) * 1000));
    } else if (a == "--threads") {
      o.threads = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--timeout") {
      o.timeout_s = std::atoi(next().c_str());
    } else if (a == "--server-cpus") {
      std::string list = next();
      o.server_cpus = ParseCpus(list);
      if (CPU_COUNT(&*o.server_cpus) == 0) Die("--server-cpus " + list + ": not a CPU list");
    } else {
      Die("unknown argument " + a + " (see the comment at the top of ws_load.cpp)");
    }
  }
  if (o.server.empty() && o.port == 0) Die("give --server PATH or --addr HOST:PORT");
  if (o.server.empty() && o.ollama_port == 0) Die("--addr needs --ollama-port");
  return o;
}

struct RoundResult {
  int sessions = 0;
  std::int64_t frames = 0;
  double seconds = 0;
  double frames_per_s = 0;
  double median_ms = 0;
  double p99_ms = 0;
  std::int64_t lost = 0;
  int failed = 0;
  // In this and the other fields that start at -1, that value means the figure could not be read,
  // for example with --addr and no --pid.
  long peak_rss_kib = -1;
  long idle_rss_kib = -1;
  long closed_rss_kib = -1;
  long peak_threads = -1;
  double cpu_us_per_chunk = -1;
  std::string first_error;
};

// Measures one session count from start to finish. A server given by --addr keeps running, and
// because it was configured with a fixed Ollama port, the fake must listen on exactly that one.
RoundResult RunRound(const Options& o, int n) {
  FakeOllama fake(o.server.empty() ? o.ollama_port : 0, o.chunks, o.gap);
  ServerProc proc;
  if (!o.server.empty()) {
    proc = StartServer(o.server, fake.Port(), o.server_cpus ? &*o.server_cpus : nullptr);
  } else {
    proc.host = o.host;
    proc.port = o.port;
    proc.pid = o.pid;
  }

  const long idle_rss = StatusField(proc.pid, "VmRSS:");
  // Sized once and never grown, because the workers hold pointers to its elements.
  std::vector<Session> sessions(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Session& s = sessions[i];
    s.user = "bench-" + std::to_string(i);
    s.seen.assign(static_cast<std::size_t>(o.chunks), false);
    auto r = HttpDo(proc.host, proc.port, "POST", "/api/conversations", "{}",
                    {{"X-Kuvo-User", s.user}});
    // The new conversation comes back as {"conversation": {"id": ...}, ...}.
    json body = json::parse(r.body, nullptr, false);
    const json* conv = nullptr;
    if (body.is_object() && body.contains("conversation") && body["conversation"].is_object()) {
      conv = &body["conversation"];
    }
    // Any answer without a string id ends the program, since the round would otherwise run with
    // fewer sessions than it reports.
    if (r.status != 201 || conv == nullptr || !conv->contains("id") ||
        !(*conv)["id"].is_string()) {
      Die("POST /api/conversations answered " + std::to_string(r.status) + ": " + r.body);
    }
    s.conversation = (*conv)["id"].get<std::string>();
    if (!Handshake(s, proc.host, proc.port)) Die("WebSocket handshake failed for " + s.user);
  }

  std::mt19937 rng(42);
  // The server's thread count, sampled while the turns stream.
  std::atomic<bool> sampling{true};
  // A first sample is taken before the thread starts, so there is a value even for a very short
  // round. Only the sampler writes afterwards, so its separate load and store lose nothing.
  std::atomic<long> peak_threads{StatusField(proc.pid, "Threads:")};
  std::thread sampler([&] {
    while (sampling.load()) {
      long t = StatusField(proc.pid, "Threads:");
      if (t > peak_threads.load()) peak_threads.store(t);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Read after all connections are set up, so that creating conversations and handshakes do not
  // count towards the cost per chunk.
  const double cpu_before = CpuMicros(proc.pid);
  const auto start = Clock::now();
  // The messages go out before the workers start. Replies that arrive in the meantime wait in the
  // sockets, and that wait is part of their delay.
  for (int i = 0; i < n; ++i) {
    json msg = {{"type", "text.message"},
                {"id", "r" + std::to_string(i)},
                {"conversationId", sessions[i].conversation},
                {"payload", {{"text", "Merhaba"}}}};
    if (!SendAll(sessions[i].fd, MaskedFrame(1, msg.dump(), rng))) Die("send failed");
  }

  Totals totals;
  const auto deadline = start + std::chrono::seconds(o.timeout_s);
  std::vector<std::thread> workers;
  // No more workers than sessions, so none is started without work.
  const int threads = std::min(o.threads, n);
  for (int t = 0; t < threads; ++t) {
    std::vector<Session*> mine;
    // Deals the sessions out in turn: with 10 sessions and 4 threads, worker 1 gets 1, 5 and 9.
    // Each session belongs to one worker, so its fields need no lock.
    for (int i = t; i < n; i += threads) mine.push_back(&sessions[i]);
    workers.emplace_back(RunSessions, std::move(mine), std::ref(totals), deadline);
  }
  for (auto& w : workers) w.join();
  const double cpu_after = CpuMicros(proc.pid);
  sampling.store(false);
  sampler.join();

  RoundResult r;
  r.sessions = n;
  r.peak_rss_kib = PeakRSSKiB(proc.pid);
  r.idle_rss_kib = idle_rss;
  r.peak_threads = peak_threads.load();
  if (cpu_before >= 0 && !totals.delays_ns.empty()) {
    // Divides by the stamps that came back, not by the chunks the fake wrote.
    r.cpu_us_per_chunk = (cpu_after - cpu_before) / static_cast<double>(totals.delays_ns.size());
  }
  const double secs = std::chrono::duration<double>(totals.last_done - start).count();
  r.frames = totals.frames;
  r.seconds = secs;
  r.frames_per_s = secs > 0 ? static_cast<double>(totals.frames) / secs : 0;
  auto& d = totals.delays_ns;
  if (!d.empty()) {
    std::sort(d.begin(), d.end());
    // For an even count this is the upper of the two middle values. With 200 delays the median is
    // element 100 and p99 is element 198.
    r.median_ms = static_cast<double>(d[d.size() / 2]) / 1e6;
    r.p99_ms = static_cast<double>(d[std::min(d.size() - 1, d.size() * 99 / 100)]) / 1e6;
  }
  for (auto& s : sessions) {
    // Sessions that failed or timed out are included, so the chunks they never received count as
    // lost.
    for (bool got : s.seen) r.lost += got ? 0 : 1;
    if (!s.done) {
      ++r.failed;
      if (r.first_error.empty()) r.first_error = s.error.empty() ? "zaman aşımı" : s.error;
    }
    // A close frame starts with its status code, most significant byte first: 0x03e8 is 1000, a
    // normal closure. The socket is closed without waiting for the server's answer.
    std::string close_frame = MaskedFrame(8, std::string("\x03\xe8", 2), rng);
    SendAll(s.fd, close_frame);
    ::close(s.fd);
  }
  // What the server keeps once every session is gone.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Must be read before StopServer, as the status file disappears with the process.
  r.closed_rss_kib = StatusField(proc.pid, "VmRSS:");
  if (!o.server.empty()) StopServer(proc);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  // An ignored signal stays ignored across execve, so a server started here inherits this as well.
  signal(SIGPIPE, SIG_IGN);
  // Every session needs a socket here and two at the server (its own and the one to the fake).
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    // Raises the soft limit as far as the hard one allows. Child processes inherit it, so this has
    // to happen before the first server is started.
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::printf("%8s %10s %8s %12s %12s %12s %8s %8s %10s %8s %10s %10s %10s\n", "sessions",
              "frames", "seconds", "frames/s", "median ms", "p99 ms", "lost", "failed",
              "CPU us/ch", "threads", "idle MiB", "peak MiB", "after MiB");
  for (int n : o.sessions) {
    RoundResult r = RunRound(o, n);
    // Keeps -1 as the mark for an unknown value instead of scaling it; 2048 KiB becomes 2.0.
    auto mib = [](long kib) { return kib < 0 ? -1.0 : static_cast<double>(kib) / 1024.0; };
    std::printf("%8d %10" PRId64 " %8.3f %12.0f %12.3f %12.3f %8" PRId64
                " %8d %10.2f %8ld %10.1f %10.1f %10.1f\n",
                r.sessions, r.frames, r.seconds, r.frames_per_s, r.median_ms, r.p99_ms, r.lost,
                r.failed, r.cpu_us_per_chunk, r.peak_threads, mib(r.idle_rss_kib),
                mib(r.peak_rss_kib), mib(r.closed_rss_kib));
    if (!r.first_error.empty()) std::printf("         first failure: %s\n", r.first_error.c_str());
    // Makes a finished round visible at once, also when stdout is a pipe, and keeps it from being
    // lost if a later round ends in Die.
    std::fflush(stdout);
  }
  return 0;
}
