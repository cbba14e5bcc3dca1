#pragma once

// A small blocking HTTP/1.1 server on 127.0.0.1 for tests: every connection gets its own thread
// and the handler writes the reply piece by piece, so tests can stream, stall, cut a connection
// in the middle of a body or close it before any reply.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kuvo::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of the header (ASCII case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
};

class FakeHttpServer;

// Writes one reply. Nothing is buffered: each call reaches the socket before it returns.
class HttpResponseWriter {
 public:
  void SetHeader(std::string name, std::string value);
  // Sends the status line and the headers set so far. Without a Content-Length header the body
  // is sent chunked.
  void WriteHead(int status);
  // Sends one piece of the body (one chunk when chunked), writing a 200 head first if needed.
  // False when the peer is gone or the server is stopping.
  bool Write(std::string_view data);
  // A whole reply with a Content-Length.
  void Reply(int status, std::string_view body, std::string_view content_type = "application/json");
  // Waits for d, or less when the server is stopping (then returns false).
  bool Sleep(std::chrono::milliseconds d);
  // Ends the connection at once, without finishing the reply: the client sees the reply cut
  // short (or no reply at all when nothing was written yet).
  void Drop();
  // Ends the connection with a TCP reset.
  void Reset();

  bool HeadWritten() const { return head_written_; }
  bool Dropped() const { return dropped_; }

 private:
  friend class FakeHttpServer;
  HttpResponseWriter(FakeHttpServer* server, int fd) : server_(server), fd_(fd) {}
  bool send(std::string_view data);
  // Ends the reply properly; false when the connection must not be reused.
  bool finish();

  FakeHttpServer* server_;
  int fd_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool head_written_ = false;
  bool chunked_ = false;
  bool dropped_ = false;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponseWriter&)>;

class FakeHttpServer {
 public:
  // Starts listening at a free port of a loopback IPv4 address (127.0.0.1 unless another
  // 127.x.y.z is given); handler runs on the connection's thread.
  explicit FakeHttpServer(HttpHandler handler, std::string address = "127.0.0.1");
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  const std::string& Address() const { return address_; }

  // Every request received so far, in arrival order (recorded before the handler runs).
  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;
  // Connections accepted so far.
  size_t Connections() const;
  // Waits until at least n requests have arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Closes the listener and every connection, wakes sleeping handlers and joins all threads.
  void Stop();

 private:
  friend class HttpResponseWriter;
  void acceptLoop();
  void serve(int fd);
  bool stopping() const;

  HttpHandler handler_;
  std::string address_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<HttpRequest> requests_;
  size_t connections_ = 0;
  std::vector<std::thread> conn_threads_;
  std::thread accept_thread_;
};

// A loopback port where connections are refused: the socket is bound but never listens, so no
// other process can take the port while the test runs.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int Port() const { return port_; }
  std::string BaseURL() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kuvo::testing
