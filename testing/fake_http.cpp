/*
 * Serves HTTP/1.1 over blocking loopback sockets: an accept thread starts one thread per
 * connection, which parses a request, records it, runs the handler and finishes the reply before
 * it reads the next request. The server's mutex guards the stop flag, the open descriptors, the
 * recorded requests and the connection threads; one condition variable announces both new requests
 * and stopping. Stop shuts the sockets down to wake blocked threads and then joins them, leaving
 * each served connection's thread to close its own descriptor.
 */
#include "testing/fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kuvo::testing {

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A status outside the table still needs some phrase in the status line, so 304 goes out as
// "HTTP/1.1 304 Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Returns a bound descriptor that the caller must close; each failure after the socket is made
// closes it before throwing. A backlog of 0 skips listen, which is how RefusingPort gets a port
// that refuses connections.
int listenLoopback(const std::string& address, int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    close(fd);
    throw std::runtime_error("not a loopback address: " + address);
  }
  // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  if (backlog > 0 && listen(fd, backlog) != 0) {
    close(fd);
    throw std::runtime_error("listen failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Reads from a socket with a buffer that survives between requests of one connection.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Up to and including "\r\n\r\n"; nullopt when the peer closed first.
  std::optional<std::string> Head() {
    for (;;) {
      // One recv may bring more than the head. What follows the blank line stays in buf_ for
      // Exactly, Line or the next Head.
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> Exactly(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // The line comes without its "\r\n", so an empty line is an empty string and differs from
  // nullopt, which means the connection ended. The trailer loop in readRequest relies on this.
  std::optional<std::string> Line() {
    for (;;) {
      size_t end = buf_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

 private:
  // A recv of 0 is an orderly close and a negative one an error; both end the reading, and serve
  // then leaves its loop.
  bool fill() {
    char tmp[16384];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

std::optional<HttpRequest> readRequest(Reader& r) {
  auto head = r.Head();
  if (!head) return std::nullopt;
  HttpRequest req;
  std::string_view h = *head;
  size_t eol = h.find("\r\n");
  std::string_view line = h.substr(0, eol);
  // In "GET /a?b=1 HTTP/1.1" the first space is at 3 and the last at 10, so the target is the 6
  // characters from 4, "/a?b=1", split below into "/a" and "b=1". With no space, or just one,
  // there is no target and the request is given up.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  h.remove_prefix(eol + 2);
  while (!h.empty()) {
    size_t e = h.find("\r\n");
    std::string_view l = h.substr(0, e);
    h.remove_prefix(e == std::string_view::npos ? h.size() : e + 2);
    if (l.empty()) break;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(trim(l.substr(0, colon))),
                             std::string(trim(l.substr(colon + 1))));
  }
  // Chunked encoding is looked at before Content-Length; with neither header nothing more is read
  // and the body stays empty.
  if (auto te = req.Header("Transfer-Encoding"); te && equalFold(*te, "chunked")) {
    for (;;) {
      auto size_line = r.Line();
      if (!size_line) return std::nullopt;
      // strtoul stops at the first character that is not a hex digit, so a chunk extension is
      // ignored: "1a;x" gives 26.
      size_t n = std::strtoul(size_line->c_str(), nullptr, 16);
      if (n == 0) {
        // trailers, up to the empty line
        for (;;) {
          auto t = r.Line();
          if (!t) return std::nullopt;
          if (t->empty()) break;
        }
        break;
      }
      // The two extra bytes are the "\r\n" that closes each chunk. They must be consumed, or the
      // next Line would return an empty size line, but they are not part of the body.
      auto data = r.Exactly(n + 2);
      if (!data) return std::nullopt;
      req.body.append(*data, 0, n);
    }
  } else if (auto cl = req.Header("Content-Length")) {
    size_t n = std::strtoul(cl->c_str(), nullptr, 10);
    auto data = r.Exactly(n);
    if (!data) return std::nullopt;
    req.body = std::move(*data);
  }
  return req;
}

}  // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

// Appends without replacing, so a name set twice is sent twice.
void HttpResponseWriter::SetHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

bool HttpResponseWriter::send(std::string_view data) {
  if (dropped_) return false;
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; otherwise SIGPIPE could end the whole test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void HttpResponseWriter::WriteHead(int status) {
  if (head_written_ || dropped_) return;
  head_written_ = true;
  bool has_length = false;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers_) {
    if (equalFold(k, "Content-Length")) has_length = true;
    out += k + ": " + v + "\r\n";
  }
  // These statuses carry no body, so they get no chunked header. For the others without a length,
  // chunking is what tells the client where the body ends while the connection stays open.
  bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!has_length && !bodyless) {
    chunked_ = true;
    out += "Transfer-Encoding: chunked\r\n";
  }
  out += "\r\n";
  send(out);
}

bool HttpResponseWriter::Write(std::string_view data) {
  if (!head_written_) WriteHead(200);
  if (dropped_ || server_->stopping()) return false;
  // An empty chunk would be written as "0\r\n\r\n", which is the end of a chunked body, so empty
  // data sends nothing.
  if (data.empty()) return true;
  if (!chunked_) return send(data);
  char size[32];
  // The size is in hex: "hello" goes out as "5\r\nhello\r\n", and a piece of 26 bytes starts with
  // "1a".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out += "\r\n";
  return send(out);
}

void HttpResponseWriter::Reply(int status, std::string_view body, std::string_view content_type) {
  if (!content_type.empty()) SetHeader("Content-Type", std::string(content_type));
  SetHeader("Content-Length", std::to_string(body.size()));
  WriteHead(status);
  send(body);
}

bool HttpResponseWriter::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(server_->mu_);
  // New requests notify the same condition variable, so the predicate keeps them from ending the
  // pause early. wait_for returns the predicate's value, negated here: true after the full pause,
  // false once the server is stopping.
  return !server_->cv_.wait_for(lock, d, [&] { return server_->stopping_; });
}

void HttpResponseWriter::Drop() {
  if (dropped_) return;
  dropped_ = true;
  // Only shuts the connection down. The descriptor stays open and listed until serve closes it,
  // after finish has returned false.
  shutdown(fd_, SHUT_RDWR);
}

void HttpResponseWriter::Reset() {
  if (fd_ < 0) return;
  dropped_ = true;
  linger lg{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // A close with a zero linger time sends RST. The descriptor leaves the server's list first so
  // that Stop never touches a number the system may hand out again.
  std::lock_guard lock(server_->mu_);
  auto& fds = server_->open_fds_;
  fds.erase(std::remove(fds.begin(), fds.end(), fd_), fds.end());
  close(fd_);
  // Tells serve that the descriptor is already closed; closing the number again could hit a
  // connection that has since been given it.
  fd_ = -1;
}

bool HttpResponseWriter::finish() {
  if (dropped_) return false;
  // A handler that wrote nothing gets an empty 200, so the client is not left waiting.
  if (!head_written_) Reply(200, "", "");
  if (chunked_) return send("0\r\n\r\n");
  return true;
}

FakeHttpServer::FakeHttpServer(HttpHandler handler, std::string address)
    : handler_(std::move(handler)), address_(std::move(address)) {
  // The socket listens before the accept thread starts, so the port is known and clients can
  // connect as soon as the constructor returns; early connections wait in the backlog.
  listen_fd_ = listenLoopback(address_, 128, &port_);
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

std::string FakeHttpServer::BaseURL() const {
  return "http://" + address_ + ":" + std::to_string(port_);
}

bool FakeHttpServer::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void FakeHttpServer::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !accept_thread_.joinable() && conn_threads_.empty()) return;
    stopping_ = true;
    // The shutdown makes a blocked accept return. The listener is closed only after the accept
    // thread is joined, so that thread never calls accept on a reused number.
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // Once the accept thread has ended, no connection thread can be added, so the list taken next is
  // complete.
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    threads.swap(conn_threads_);
  }
  // Joined without the lock, because serve needs it to remove its descriptor before it ends;
  // holding it here would deadlock.
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
}

void FakeHttpServer::acceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The stop check and the registration below share one lock. A connection accepted while Stop
    // runs is therefore either listed in time for Stop to shut it down, or seen as late and closed
    // here.
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) continue;
    // Replies go out in several small writes; without this each could wait for a delayed ACK.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    open_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHttpServer::serve(int fd) {
  Reader reader(fd);
  for (;;) {
    auto req = readRequest(reader);
    if (!req) break;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
    }
    cv_.notify_all();
    HttpResponseWriter w(this, fd);
    // An exception leaving the thread would terminate the process. It becomes a 500 only while no
    // head has been sent, since the status cannot change afterwards.
    try {
      handler_(*req, w);
    } catch (...) {
      if (!w.HeadWritten()) w.Reply(500, "fake handler threw", "text/plain");
    }
    if (w.fd_ < 0) return;  // reset: already closed
    if (!w.finish()) break;
    if (auto c = req->Header("Connection"); c && equalFold(*c, "close")) break;
  }
  // The descriptor leaves the list and is closed under one lock, so Stop cannot shut down a number
  // that already belongs to something else.
  std::lock_guard lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  close(fd);
}

std::vector<HttpRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeHttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

size_t FakeHttpServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool FakeHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before waiting, so requests that came earlier count; stopping the
  // server does not cut the wait short.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

RefusingPort::RefusingPort() { fd_ = listenLoopback("127.0.0.1", 0, &port_); }

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

std::string RefusingPort::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace kuvo::testing
