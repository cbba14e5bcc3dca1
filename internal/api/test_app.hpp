#pragma once

// Test fixture of the package's tests: the application listening on a loopback port with its
// log captured, and helpers for exact error bodies and tables of requests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"
#include "pkg/http/fetch_test_util.hpp"

namespace kuvo::api::apitest {

using http::testutil::Fetch;
using http::testutil::Opts;
using http::testutil::Reply;

inline Deps BaseDeps() {
  Deps d;
  d.Conversations = conversation::NewService(conversation::NewMemoryRepo());
  return d;
}

struct App {
  explicit App(Config cfg, Deps deps = BaseDeps(), std::string addr = "127.0.0.1:0") {
    cap = log::NewCaptureLogger();
    srv = New(Context::Background(), cap.logger, std::move(cfg), std::move(deps));
    listener = std::thread([this, addr] { listen_err = srv->Listen(addr); });
    // Bound, and the line that names the address written, so that a test reading the log
    // finds no line of the start among its own.
    for (int i = 0; i < 10000 && !cap.sink->Contains("dinleniyor"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(srv->Addr().empty());
  }
  ~App() {
    srv->Shutdown(Context::Background());
    listener.join();
  }
  Reply Do(const std::string& method, const std::string& path,
           std::vector<std::string> headers = {}, std::string body = "") {
    return Fetch("http://" + srv->Addr() + path, Opts(method, std::move(body), std::move(headers)));
  }
  int Port() const { return std::stoi(srv->Addr().substr(srv->Addr().rfind(':') + 1)); }

  log::Capture cap;
  std::unique_ptr<Server> srv;
  std::thread listener;
  Error listen_err;
};

// The exact error body.
inline std::string Body(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})";
}

struct Case {
  std::string method, path;
  std::vector<std::string> headers;
  int status;
  std::string body;  // exact body; "" = not checked
};

inline void RunCases(App& app, const std::vector<Case>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    Reply r = app.Do(tc.method, tc.path, tc.headers);
    EXPECT_EQ(r.status, tc.status);
    if (!tc.body.empty()) {
      EXPECT_EQ(r.body, tc.body);
    }
  }
}

struct RawReply {
  int status = 0;  // 0: the connection ended without a status line
  std::string head, body;
};

// A connection to the port on loopback whose reads give up after timeout_s; -1 when refused.
inline int ConnectLoopback(int port, int timeout_s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends bytes exactly as given on a fresh connection (curl would clean the target first),
// optionally ends the sending side, and reads until the server closes (at most 10 s).
inline RawReply RawExchange(int port, const std::string& bytes, bool half_close = false) {
  RawReply out;
  const int fd = ConnectLoopback(port, 10);
  if (fd < 0) return out;
  // A refused body may reset the connection while it is still being sent; that is an answer.
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const std::size_t split = got.find("\r\n\r\n");
  out.head = got.substr(0, split);
  out.body = split == std::string::npos ? "" : got.substr(split + 4);
  if (got.starts_with("HTTP/1.1 ") && got.size() >= 12) out.status = std::stoi(got.substr(9, 3));
  return out;
}

// A GET of target on a connection that closes after the answer.
inline RawReply RawGet(int port, const std::string& target) {
  return RawExchange(port,
                     "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

}  // namespace kuvo::api::apitest
