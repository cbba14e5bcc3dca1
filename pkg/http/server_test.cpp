#include "pkg/http/server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/http/detail/request_parser.hpp"
#include "pkg/http/detail/wire.hpp"
#include "pkg/http/fetch_test_util.hpp"
#include "pkg/http/tls_test_util.hpp"
#include "pkg/limits/limits.hpp"
#include "testing/eventually.hpp"

namespace kuvo::http {
namespace {

using testutil::Fetch;
using testutil::Opts;
using testutil::TestCert;

// A server on 127.0.0.1:0 serving in a background thread.
struct Running {
  explicit Running(Handler h, ServerOptions opts = {}) : server(std::move(opts), std::move(h)) {}
  ~Running() {
    server.Shutdown(WithTimeout(Context::Background(), std::chrono::seconds(5)).first);
    if (serve.joinable()) serve.join();
  }
  Error Start(const std::string& cert = "", const std::string& key = "") {
    if (!cert.empty()) {
      if (Error err = server.SetTLS(cert, key)) return err;
    }
    if (Error err = server.Bind("127.0.0.1:0")) return err;
    serve = std::thread([this] { serve_err.set_value(server.Serve()); });
    return {};
  }
  std::string URL(const std::string& path, bool tls = false) const {
    return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server.Port()) +
           path;
  }

  Server server;
  std::thread serve;
  std::promise<Error> serve_err;
};

// Error handler used by the tests: "<status> <message>".
void PlainErrors(Ctx& c, const Error& err) {
  const StatusError* se = AsStatusError(err);
  c.Res().status = se ? se->status : 500;
  c.Res().body = "E " + std::to_string(c.Res().status) + " " + err.Message();
}

TEST(ServerTest, ServesRequestFieldsAndAnswer) {
  Request seen;
  Running r([&](Ctx& c) {
    seen = c.Req();
    c.Status(201).SetHeader("X-Answer", "42");
    return c.SendString("merhaba");
  });
  ASSERT_FALSE(r.Start());
  auto reply = Fetch(r.URL("/a%20b//c?x=1&y=%C3%A7+d"),
                     Opts("POST", "gövde", {"X-Custom: v", "Cookie: kuvo_session=abc; k=2"}));
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "merhaba");
  EXPECT_EQ(reply.Header("X-Answer"), "42");
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/a b/c");
  EXPECT_EQ(seen.raw_path, "/a%20b//c");
  EXPECT_EQ(seen.raw_query, "x=1&y=%C3%A7+d");
  EXPECT_EQ(seen.Query("y"), "ç d");
  EXPECT_EQ(seen.Header("x-custom"), "v");
  EXPECT_EQ(seen.Cookie("kuvo_session"), "abc");
  EXPECT_EQ(seen.body, "gövde");
  EXPECT_TRUE(seen.remote_addr.starts_with("127.0.0.1:")) << seen.remote_addr;
  EXPECT_FALSE(seen.tls);
}

TEST(ServerTest, HeadAnswersWithoutBody) {
  Running r([](Ctx& c) { return c.SendString("hello"); });
  ASSERT_FALSE(r.Start());
  auto reply = Fetch(r.URL("/"), Opts("HEAD"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Length"), "5");
  EXPECT_EQ(reply.body, "");
}

TEST(ServerTest, ErrorsAndExceptionsReachTheErrorHandler) {
  ServerOptions opts;
  opts.error_handler = PlainErrors;
  Running r(
      [](Ctx& c) -> Error {
        if (c.Path() == "/throw") throw std::runtime_error("boom");
        if (c.Path() == "/499") return NewStatusError(499, "istek iptal edildi");
        return NewStatusError(409, "çakışma");
      },
      opts);
  ASSERT_FALSE(r.Start());
  auto reply = Fetch(r.URL("/x"));
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, "E 409 çakışma");
  reply = Fetch(r.URL("/throw"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "E 500 http: handler exception: boom");
  reply = Fetch(r.URL("/499"));
  EXPECT_EQ(reply.status, 499);
  EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 499 status code 499\r\n")) << reply.head;
}

// A server whose handler answers with the size of the body it got, counting its calls; its
// errors answered by PlainErrors.
struct BodySizes {
  explicit BodySizes(ServerOptions opts)
      : r(
            [this](Ctx& c) {
              ++calls;
              return c.SendString(std::to_string(c.Req().body.size()));
            },
            with_plain_errors(std::move(opts))) {
    EXPECT_FALSE(r.Start());
  }
  static ServerOptions with_plain_errors(ServerOptions opts) {
    opts.error_handler = PlainErrors;
    return opts;
  }

  std::atomic<int> calls{0};
  Running r;  // last, so that it stops before what its handler uses goes
};

TEST(ServerTest, BodyLimitRefusesWith413BeforeTheHandler) {
  ServerOptions opts;
  opts.body_limit = 10;
  BodySizes sizes(opts);
  Running& r = sizes.r;
  std::atomic<int>& calls = sizes.calls;
  auto ok = Fetch(r.URL("/"), Opts("POST", std::string(10, 'a')));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "10");
  auto big = Fetch(r.URL("/"), Opts("POST", std::string(11, 'a')));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "E 413 Request Entity Too Large");
  auto chunked =
      Fetch(r.URL("/"), Opts("POST", std::string(64, 'a'), {"Transfer-Encoding: chunked"}));
  EXPECT_EQ(chunked.status, 413);
  EXPECT_EQ(calls.load(), 1);
}

TEST(ServerTest, MalformedRequestGets400) {
  ServerOptions opts;
  opts.error_handler = PlainErrors;
  Running r([](Ctx& c) { return c.SendString("x"); }, opts);
  ASSERT_FALSE(r.Start());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(r.server.Port()));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string bad = "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n";
  ASSERT_EQ(::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request")) << got;
  EXPECT_NE(got.find("E 400 Bad Request"), std::string::npos) << got;
}

TEST(ServerTest, ReadTimeoutClosesASlowConnection) {
  ServerOptions opts;
  opts.read_timeout = std::chrono::milliseconds(100);
  Running r([](Ctx& c) { return c.SendString("x"); }, opts);
  ASSERT_FALSE(r.Start());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(r.server.Port()));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
  ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  char buf[64];
  // The server ends the connection by itself; recv then reports the end of the stream.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
}

TEST(ServerTest, ShutdownWaitsForOpenRequestsUntilTheDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Running r([&](Ctx& c) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return c.SendString("done");
  });
  ASSERT_FALSE(r.Start());
  auto pending = std::async(std::launch::async, [&] { return Fetch(r.URL("/slow")); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // The request is held in its handler, so a short deadline passes first.
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  Error err = r.server.Shutdown(short_ctx);
  cancel();
  EXPECT_TRUE(errors::Is(err, ErrDeadlineExceeded)) << err.Message();
  // Serve has returned already: the listener is closed.
  EXPECT_TRUE(errors::Is(r.serve_err.get_future().get(), ErrServerClosed));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  auto reply = pending.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "done");
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_FALSE(r.server.Shutdown(Context::Background()));
  // A new connection is refused.
  EXPECT_NE(Fetch(r.URL("/")).code, CURLE_OK);
}

TEST(ServerTest, ListenErrorsAreDistinctFromServerClosed) {
  Running first([](Ctx& c) { return c.SendString("x"); });
  ASSERT_FALSE(first.Start());
  const std::string addr = "127.0.0.1:" + std::to_string(first.server.Port());

  Server second({}, [](Ctx& c) { return c.SendString("y"); });
  Error err = second.Listen(addr);
  ASSERT_TRUE(err);
  EXPECT_FALSE(errors::Is(err, ErrServerClosed));
  EXPECT_EQ(err.Message(), "listen tcp " + addr + ": bind: address already in use");

  Server third({}, [](Ctx& c) { return c.SendString("z"); });
  EXPECT_TRUE(third.Listen("no-port"));
  EXPECT_FALSE(third.Shutdown(Context::Background()));
  EXPECT_TRUE(errors::Is(third.Serve(), ErrServerClosed));
}

TEST(ServerTest, DestructionEndsARunningServe) {
  auto s = std::make_unique<Server>(ServerOptions{}, [](Ctx& c) { return c.SendString("x"); });
  ASSERT_FALSE(s->Bind("127.0.0.1:0"));
  Server* raw = s.get();
  std::promise<Error> served;
  std::thread t([raw, &served] { served.set_value(raw->Serve()); });
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(s->Port()) + "/").status, 200);
  s.reset();
  EXPECT_TRUE(errors::Is(served.get_future().get(), ErrServerClosed));
  t.join();
}

TEST(ServerTest, ServesTLS) {
  TestCert tc;
  Running r([](Ctx& c) { return c.SendString(c.Req().tls ? "tls" : "plain"); });
  ASSERT_FALSE(r.Start(tc.cert, tc.key));
  auto reply = Fetch(r.URL("/", true), Opts("GET", "", {}, true));
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "tls");
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_EQ(Fetch(r.URL("/")).status, 0);
}

TEST(ServerTest, SetTLSReportsUnreadableFiles) {
  TestCert tc;
  Server s({}, [](Ctx& c) { return c.SendString(""); });
  Error err = s.SetTLS(tc.cert, (tc.dir / "missing.pem").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "open " + (tc.dir / "missing.pem").string() + ": no such file or directory");
  err = s.SetTLS(tc.key, tc.key);  // a key where the certificate belongs
  EXPECT_TRUE(err);
}

// A blocking TCP connection to the server that sends nothing.
int DialSilent(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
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

// Lowers this process's descriptor limit for the scope of a test.
struct DescriptorLimit {
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lim = saved;
    lim.rlim_cur = std::min(soft, saved.rlim_max);
    ok = ::setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur == soft;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
  bool ok = false;
};

TEST(ServerTest, AnswersWhileThousandsOfSilentConnectionsAreHeld) {
  // The client's 2,000 sockets and as many accepted ones do not fit under this limit: a server
  // that takes every connection runs out of descriptors and stops accepting.
  DescriptorLimit limit(3000);
  if (!limit.ok) GTEST_SKIP() << "cannot set a descriptor limit of 3000";
  ServerOptions opts;
  opts.max_connections = 500;
  opts.first_request_timeout = std::chrono::minutes(5);  // the limit alone has to make room
  Running r([](Ctx& c) { return c.SendString("ok"); }, opts);
  ASSERT_FALSE(r.Start());
  std::vector<int> silent;
  for (int i = 0; i < 2000; ++i) {
    int fd = DialSilent(r.server.Port());
    ASSERT_GE(fd, 0) << "connection " << i;
    silent.push_back(fd);
  }
  auto reply = Fetch(r.URL("/api/health"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok");
  for (int fd : silent) ::close(fd);
}

// A blocking TCP connection to the server from the given loopback address; reads give up after
// a few seconds.
int DialFrom(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the bytes and reads the answer, a 200 whose body is "ok"; false when the connection
// ended first.
bool AnsweredOk(int fd, std::string_view bytes) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    return false;
  }
  std::string got;
  char buf[512];
  while (!got.ends_with("\r\n\r\nok")) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200");
}

// One keep-alive GET on the connection, answered.
bool KeepAliveGet(int fd) { return AnsweredOk(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"); }

// Starts a request whose body waits for the server's go-ahead: once that came, the server is in
// the middle of the request.
bool StartRequest(int fd) {
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n";
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    return false;
  }
  std::string got;
  char ch;
  while (!got.ends_with("\r\n\r\n")) {
    if (::recv(fd, &ch, 1, 0) != 1) return false;
    got.push_back(ch);
  }
  return got.starts_with("HTTP/1.1 100");
}

// Sends the body of the request StartRequest began and reads its answer.
bool FinishRequest(int fd) { return AnsweredOk(fd, "hi"); }

// A server answering "ok" that holds at most max_connections connections.
struct OkServer : Running {
  explicit OkServer(int max_connections)
      : Running([](Ctx& c) { return c.SendString("ok"); }, [&] {
          ServerOptions opts;
          opts.max_connections = max_connections;
          return opts;
        }()) {}
};

// n connections from the address, each answered once and then left idle.
std::vector<int> HoldIdle(int port, const char* from, int n) {
  std::vector<int> held;
  for (int i = 0; i < n; ++i) {
    const int fd = DialFrom(port, from);
    if (fd < 0 || !KeepAliveGet(fd)) {
      ADD_FAILURE() << "connection " << i;
      if (fd >= 0) ::close(fd);
      break;
    }
    held.push_back(fd);
  }
  return held;
}

// One newcomer from `from` at the connection limit, answered and left idle. The server marks a
// connection idle once the write of its answer completes, which can be just after the client
// read it; a newcomer arriving in between meets nothing idle and is closed at once, so it comes
// again a little later, a bounded number of times.
std::vector<int> NewcomerOnceIdle(int port, const char* from) {
  for (int i = 0; i < 100; ++i) {
    const int fd = DialFrom(port, from);
    if (fd >= 0 && KeepAliveGet(fd)) return {fd};
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no place for a newcomer from " << from;
  return {};
}

// True when the server ended the connection in order (not a reset, not a time-out).
bool EndsInOrder(int fd) {
  char buf[64];
  return ::recv(fd, buf, sizeof buf, 0) == 0;
}

TEST(ServerTest, AtTheLimitAConnectionInTheMiddleOfARequestGivesWayToo) {
  OkServer r(1);
  ASSERT_FALSE(r.Start());
  // The only connection is in the middle of its request: it is ended, in order, and the
  // newcomer from its own address is served in its place.
  int busy = DialFrom(r.server.Port(), "127.0.0.1");
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(KeepAliveGet(busy));
  ASSERT_TRUE(StartRequest(busy));
  auto served = Fetch(r.URL("/"));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "ok");
  EXPECT_TRUE(EndsInOrder(busy));
  ::close(busy);
}

TEST(ServerTest, AnotherAddressIsAnsweredWhileOneHoldsEverySlotIdle) {
  OkServer r(20);
  ASSERT_FALSE(r.Start());
  std::vector<int> held = HoldIdle(r.server.Port(), "127.0.0.1", 20);
  ASSERT_EQ(held.size(), 20u);
  const auto other = NewcomerOnceIdle(r.server.Port(), "127.0.0.2");
  EXPECT_EQ(other.size(), 1u);
  // The one that gave way went idle first (the first or, when the server marked the second idle
  // before it, the second), and it was shut in order.
  pollfd ends[2] = {{held[0], POLLIN, 0}, {held[1], POLLIN, 0}};
  ASSERT_EQ(::poll(ends, 2, 5000), 1);
  const std::size_t gone = ends[0].revents != 0 ? 0 : 1;
  EXPECT_TRUE(EndsInOrder(held[gone]));
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i != gone) {
      EXPECT_TRUE(KeepAliveGet(held[i])) << i;
    }
  }
  for (int fd : held) ::close(fd);
  for (int fd : other) ::close(fd);
}

TEST(ServerTest, TheAddressHoldingTheMostGivesWayNotTheLongestIdle) {
  OkServer r(3);
  ASSERT_FALSE(r.Start());
  const auto few = HoldIdle(r.server.Port(), "127.0.0.2", 1);  // idle longest of all
  const auto many = HoldIdle(r.server.Port(), "127.0.0.1", 2);
  ASSERT_EQ(few.size() + many.size(), 3u);
  const auto late = NewcomerOnceIdle(r.server.Port(), "127.0.0.3");
  EXPECT_EQ(late.size(), 1u);
  // One of the address's two gives way: which went idle first is the server's to see, since it
  // marks a connection idle once its answer is written, which may be after the client read it.
  EXPECT_TRUE(KeepAliveGet(few[0]));
  pollfd ends[2] = {{many[0], POLLIN, 0}, {many[1], POLLIN, 0}};
  ASSERT_EQ(::poll(ends, 2, 5000), 1);
  const int gone = ends[0].revents != 0 ? 0 : 1;
  EXPECT_TRUE(EndsInOrder(many[gone]));
  EXPECT_TRUE(KeepAliveGet(many[1 - gone]));
  for (const auto* fds : {&few, &many, &late}) {
    for (int fd : *fds) ::close(fd);
  }
}

TEST(ServerTest, AnIdleConnectionGivesWayBeforeOneInTheMiddleOfARequest) {
  OkServer r(2);
  ASSERT_FALSE(r.Start());
  // The address holds both places; the connection idle longest starts a request before the
  // newcomer arrives, so the other one gives way.
  const auto held = HoldIdle(r.server.Port(), "127.0.0.1", 2);
  ASSERT_EQ(held.size(), 2u);
  const int busy = held[0], idle = held[1];
  ASSERT_TRUE(StartRequest(busy));
  const auto other = NewcomerOnceIdle(r.server.Port(), "127.0.0.2");
  EXPECT_EQ(other.size(), 1u);
  EXPECT_TRUE(EndsInOrder(idle));
  EXPECT_TRUE(FinishRequest(busy));
  for (int fd : held) ::close(fd);
  for (int fd : other) ::close(fd);
}

// `n` connections from `from`, each in the middle of a request it never finishes (it sent
// `start` only), opened again as soon as the server ends one, until this is destroyed.
class SlowRequests {
 public:
  SlowRequests(int port, const char* from, int n, std::string start)
      : port_(port), from_(from), start_(std::move(start)) {
    for (int i = 0; i < n; ++i) fds_.push_back(Dial());
    loop_ = std::thread([this] { Run(); });
  }
  ~SlowRequests() {
    stop_ = true;
    loop_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Connections the server ended so far.
  int Ended() const { return ended_.load(); }

 private:
  int Dial() {
    const int fd = DialFrom(port_, from_);
    if (fd >= 0) ::send(fd, start_.data(), start_.size(), MSG_NOSIGNAL);
    return fd;
  }
  void Run() {
    while (!stop_) {
      std::vector<pollfd> ends;
      for (int fd : fds_) ends.push_back({fd, POLLIN, 0});
      if (::poll(ends.data(), ends.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < ends.size(); ++i) {
        if (ends[i].revents == 0) continue;
        char buf[256];
        if (fds_[i] >= 0 && ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
        if (fds_[i] >= 0) ::close(fds_[i]);
        ++ended_;
        fds_[i] = Dial();
      }
    }
  }

  const int port_;
  const char* from_;
  const std::string start_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ended_{0};
  std::thread loop_;
};

TEST(ServerTest, AnotherAddressIsAnsweredWhileOneHoldsEverySlotWithSlowRequests) {
  const struct {
    const char* what;
    std::string start;
  } cases[] = {
      {"a head that never ends", "GET / HTTP/1.1\r\nHost: x\r\nX-Yavas: 1"},
      {"a body that never ends", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab"},
  };
  for (const auto& tc : cases) {
    constexpr int kCap = 20;
    OkServer r(kCap);
    ASSERT_FALSE(r.Start());
    SlowRequests slow(r.server.Port(), "127.0.0.1", kCap, tc.start);
    // Every request from the other address, made while they hold every place, is answered the
    // first time.
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(kuvo::testing::Eventually([&] { return r.server.OpenConnections() == kCap; }))
          << tc.what;
      const int fd = DialFrom(r.server.Port(), "127.0.0.2");
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(AnsweredOk(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
          << tc.what << ", request " << i;
      ::close(fd);
    }
    // Each took the place of one of them.
    EXPECT_TRUE(kuvo::testing::Eventually([&] { return slow.Ended() >= 10; })) << tc.what;
  }
}

// Sockets held open whose local end is 127.0.0.1:port (the server's end of its connections;
// orphaned and closing sockets hold no descriptor and are not counted). The address counts too:
// another process's client may have the same port number on another loopback address.
int ServerSockets(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retrans, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >>
        inode;
    const int local_port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    if (local.starts_with("0100007F:") && local_port == port && state != "0A" && inode != "0") ++n;
  }
  return n;
}

TEST(ServerTest, RacingNewcomersNeverTakeTheConnectionsPastTheLimit) {
  constexpr int kCap = 20;
  OkServer r(kCap);
  ASSERT_FALSE(r.Start());
  const int port = r.server.Port();
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  // Keep-alive connections that go idle and busy again all the time, each opened again when the
  // server ends it.
  for (int i = 0; i < kCap; ++i) {
    clients.emplace_back([&] {
      int fd = -1;
      while (!stop) {
        if (fd < 0) fd = DialFrom(port, "127.0.0.1");
        if (fd >= 0 && !KeepAliveGet(fd)) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  // Newcomers that each send an unfinished head and stay.
  std::mutex mu;
  std::vector<int> newcomers;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 150 && !stop; ++j) {
        const int fd = DialFrom(port, "127.0.0.1");
        if (fd < 0) continue;
        ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
        std::lock_guard lock(mu);
        newcomers.push_back(fd);
      }
    });
  }
  int most = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) most = std::max(most, ServerSockets(port));
  stop = true;
  for (auto& t : clients) t.join();
  for (int fd : newcomers) ::close(fd);
  // Beyond the limit only the newcomers waiting for a place, and the one being refused.
  EXPECT_LE(most, kCap + limits::kNewcomersWaitingForRoom + 1);
  EXPECT_GT(most, 0);
}

// How many of the connections the server has neither answered nor ended.
int StillOpen(const std::vector<int>& fds) {
  int n = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ++n;
  }
  return n;
}

TEST(ServerTest, BodiesInProgressFromOneAddressStayWithinTheTotal) {
  // Each announces 1 MiB and sends all but its last byte; four of them fill the total.
  constexpr std::size_t kBody = 1 << 20;
  constexpr int kSenders = 8;
  ServerOptions opts;
  opts.request_bytes_total = 4 * kBody;
  Running r([](Ctx& c) { return c.SendString(std::to_string(c.Req().body.size())); }, opts);
  ASSERT_FALSE(r.Start());
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string body(kBody - 1, 'a');
  std::vector<int> senders;
  for (int i = 0; i < kSenders; ++i) {
    const int fd = DialFrom(r.server.Port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // The server may end it halfway; what was sent is enough.
    ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    senders.push_back(fd);
    EXPECT_LE(r.server.RequestBytesHeld(), opts.request_bytes_total);
  }
  // Those that gave way were ended without an answer; the rest fit the total.
  auto open = [&] { return StillOpen(senders); };
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return open() <= 4; })) << open() << " open";
  for (int fd : senders) {
    char buf[64];
    EXPECT_LE(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0);
  }
  EXPECT_LE(r.server.RequestBytesHeld(), opts.request_bytes_total);
  // Another address's request fits: the address holding the most gives way for it.
  auto other = Fetch(r.URL("/"), Opts("POST", std::string(kBody / 2, 'b')));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, std::to_string(kBody / 2));
  for (int fd : senders) ::close(fd);
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return r.server.RequestBytesHeld() == 0; }));
}

// A connection waiting for a request holds no read buffer, whether it has not asked yet or was
// answered and waits for its next request; one in the middle of a request holds one, counted in
// the total of requests in progress.
TEST(ServerTest, ConnectionsWaitingForARequestHoldNoReadBuffer) {
  constexpr int kConns = 20;
  OkServer r(1000);
  ASSERT_FALSE(r.Start());
  std::vector<int> idle = HoldIdle(r.server.Port(), "127.0.0.1", kConns);
  ASSERT_EQ(idle.size(), static_cast<std::size_t>(kConns));
  std::vector<int> silent;
  for (int i = 0; i < kConns; ++i) silent.push_back(DialFrom(r.server.Port(), "127.0.0.1"));
  ASSERT_TRUE(kuvo::testing::Eventually([&] { return r.server.OpenConnections() == 2 * kConns; }));
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return r.server.ReadBufferBytes() == 0; }))
      << r.server.ReadBufferBytes();
  EXPECT_EQ(r.server.RequestBytesHeld(), 0u);

  // Half a request head each: each holds a buffer of 4 KiB now, and the total counts it with
  // the copies of its method (3 bytes) and target (a byte) that its request line made.
  for (int fd : silent) ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  constexpr std::size_t kLineMade =
      3 * detail::RequestParser::kMethodCopies + detail::RequestParser::kTargetCopies;
  EXPECT_TRUE(kuvo::testing::Eventually([&] {
    return r.server.ReadBufferBytes() == kConns * 4096u &&
           r.server.RequestBytesHeld() == r.server.ReadBufferBytes() + kConns * kLineMade;
  })) << r.server.RequestBytesHeld() << " counted for " << r.server.ReadBufferBytes();
  // Answered, they hold none again.
  for (int fd : silent) EXPECT_TRUE(AnsweredOk(fd, "Host: x\r\n\r\n"));
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return r.server.ReadBufferBytes() == 0; }))
      << r.server.ReadBufferBytes();
  EXPECT_EQ(r.server.RequestBytesHeld(), 0u);
  for (int fd : idle) ::close(fd);
  for (int fd : silent) ::close(fd);
}

TEST(ServerTest, OneAddressMayUseEverySlotWhileThereIsRoom) {
  OkServer r(20);
  ASSERT_FALSE(r.Start());
  std::vector<int> held = HoldIdle(r.server.Port(), "127.0.0.1", 20);
  ASSERT_EQ(held.size(), 20u);
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(KeepAliveGet(held[i])) << i;
  for (int fd : held) ::close(fd);
}

TEST(ServerTest, SilentConnectionIsClosedAfterTheFirstRequestWait) {
  ServerOptions opts;
  opts.first_request_timeout = std::chrono::milliseconds(100);
  Running r([](Ctx& c) { return c.SendString("x"); }, opts);
  ASSERT_FALSE(r.Start());
  int fd = DialSilent(r.server.Port());
  ASSERT_GE(fd, 0);
  char buf[64];
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
}

TEST(ServerTest, DefaultConnectionLimitFitsTheDescriptorLimit) {
  DescriptorLimit limit(1024);
  if (!limit.ok) GTEST_SKIP() << "cannot set a descriptor limit of 1024";
  EXPECT_EQ(DefaultMaxConnections(), 480);
}

// Handlers that never block, and those that block only briefly, do not queue behind a handler
// that holds every worker.
TEST(ServerTest, NonBlockingAndBriefHandlersAnswerWhileEveryWorkerIsBusy) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, blocked = false;
  ServerOptions opts;
  opts.worker_threads = 1;
  opts.lane_of = [](const Request& req) {
    return req.path == "/fast" ? Lane::kInline : req.path == "/brief" ? Lane::kBrief : Lane::kWorkers;
  };
  Running r(
      [&](Ctx& c) {
        if (c.Path() == "/slow") {
          std::unique_lock lock(mu);
          blocked = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        }
        return c.SendString(c.Path());
      },
      opts);
  ASSERT_FALSE(r.Start());
  auto slow = std::async(std::launch::async, [&] { return Fetch(r.URL("/slow")); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return blocked; }));
  }
  for (const char* path : {"/fast", "/brief"}) {
    auto answer = Fetch(r.URL(path));
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.body, path);
  }
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(slow.get().body, "/slow");
}

// Deferred answers come from another thread after the handler returned: waiting for them holds
// no worker thread, a fill's error goes to the error handler, and a client that leaves ends the
// handle's Gone context, its answer still filled but not sent.
TEST(ServerTest, DeferredAnswersHoldNoWorkerThread) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Deferred>> waiting;
  std::vector<std::string> filled;  // "<path> <status>", as the after hooks saw it
  ServerOptions opts;
  opts.worker_threads = 1;
  opts.error_handler = PlainErrors;
  Running r(
      [&](Ctx& c) {
        if (!c.Path().starts_with("/later")) return c.SendString(c.Path());
        auto later = c.Defer();
        later->AfterAnswer([&](Ctx& c, const Error&) {
          std::lock_guard lock(mu);
          filled.push_back(c.Path() + " " +
                           std::to_string(c.Res().status == 0 ? 200 : c.Res().status));
          cv.notify_all();
        });
        std::lock_guard lock(mu);
        waiting.push_back(later);
        cv.notify_all();
        return Error{};
      },
      opts);
  ASSERT_FALSE(r.Start());
  auto waitFor = [&](auto pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  };
  auto ok = std::async(std::launch::async, [&] { return Fetch(r.URL("/later/ok")); });
  ASSERT_TRUE(waitFor([&] { return waiting.size() == 1; }));
  auto failed = std::async(std::launch::async, [&] { return Fetch(r.URL("/later/failed")); });
  ASSERT_TRUE(waitFor([&] { return waiting.size() == 2; }));

  auto now = Fetch(r.URL("/now"));
  EXPECT_EQ(now.status, 200);
  EXPECT_EQ(now.body, "/now");

  waiting[0]->Answer([](Ctx& c) { return c.Status(202).SendString("sonra"); });
  waiting[1]->Answer([](Ctx&) { return NewStatusError(503, "meşgul"); });
  auto got = ok.get();
  EXPECT_EQ(got.status, 202);
  EXPECT_EQ(got.body, "sonra");
  got = failed.get();
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, "E 503 meşgul");

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(r.server.Port()));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET /later/gone HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(waitFor([&] { return waiting.size() == 3; }));
  EXPECT_FALSE(waiting[2]->Gone().Done());
  ::close(fd);
  EXPECT_TRUE(waiting[2]->Gone().WaitFor(std::chrono::seconds(10)));
  waiting[2]->Answer([](Ctx& c) { return c.SendString("kimse yok"); });
  EXPECT_TRUE(waitFor([&] { return filled.size() == 3; }));
  std::lock_guard lock(mu);
  // The two answers given together are sent on their own connections, so their hooks may run
  // in either order.
  EXPECT_THAT(filled, ::testing::UnorderedElementsAre("/later/ok 202", "/later/failed 503",
                                                      "/later/gone 200"));
}

// Sends every byte, giving up after a few seconds of the peer not taking them.
bool SendAllWithin(int fd, std::string_view data) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the server sends until it ends the connection (or a few seconds pass).
std::string ReadToEnd(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// Sends the bytes on a new connection from 127.0.0.1 without ending its sending side, and reads
// what the server sends until it ends the connection: "" when the bytes could not be sent.
std::string ExchangeLeavingOpen(int port, std::string_view bytes) {
  const int fd = DialFrom(port, "127.0.0.1");
  if (fd < 0) return "";
  const std::string got = SendAllWithin(fd, bytes) ? ReadToEnd(fd) : "";
  ::close(fd);
  return got;
}

// A route's own body bound refuses a larger body as the server's bound does, from the head
// alone: a length past it is answered before any of the body is sent (and without the go-ahead
// a client asks for), a chunked body once its bytes pass it. Bodies within it, and other routes,
// are read as before.
TEST(ServerTest, ARouteBodyBoundRefusesALargerBodyFromItsHead) {
  ServerOptions opts;
  opts.body_limit = 1000;
  opts.body_limit_of = [](std::string_view method, std::string_view path) -> std::size_t {
    return method == "POST" && path == "/small" ? 10 : 0;
  };
  BodySizes sizes(opts);
  auto post = [](std::string_view path, std::string_view fields) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
           std::string(fields) + "\r\n";
  };
  const char* kTooLarge = "HTTP/1.1 413 Request Entity Too Large";
  struct Case {
    std::string what, bytes;
    const char* want;
  } cases[] = {
      {"within", post("/small", "Content-Length: 10\r\n") + std::string(10, 'a'),
       "HTTP/1.1 200 OK"},
      {"past, unsent", post("/small", "Content-Length: 11\r\n"), kTooLarge},
      {"past, asking for the go-ahead",
       post("/%73mall", "Content-Length: 11\r\nExpect: 100-continue\r\n"), kTooLarge},
      {"chunked past", post("/small", "Transfer-Encoding: chunked\r\n") +
                           "6\r\naaaaaa\r\n6\r\naaaaaa\r\n0\r\n\r\n",
       kTooLarge},
      {"another route", post("/big", "Content-Length: 11\r\n") + std::string(11, 'a'),
       "HTTP/1.1 200 OK"},
      {"past the server's bound", post("/big", "Content-Length: 1001\r\n"), kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = ExchangeLeavingOpen(sizes.r.server.Port(), c.bytes);
    EXPECT_TRUE(got.starts_with(c.want)) << got.substr(0, 80);
    if (c.want == kTooLarge) {
      EXPECT_TRUE(got.ends_with("E 413 Request Entity Too Large")) << got;
    }
  }
  EXPECT_EQ(sizes.calls.load(), 2);
}

// Whatever its framing, a body counts whole against its bound: a chunked body's sizes,
// extensions and trailer with its data, up to an eighth past the bound (at least 1 KiB). One
// whose framing passes that is refused as a body past its bound; an unfinished one as soon as
// its bytes pass it, without waiting for the rest, and nothing more of it is read.
TEST(ServerTest, AChunkedBodysFramingCountsAgainstItsBound) {
  ServerOptions opts;
  opts.body_limit = 4096;
  opts.body_limit_of = [](std::string_view, std::string_view path) -> std::size_t {
    return path == "/small" ? 10 : 0;
  };
  BodySizes sizes(opts);
  ASSERT_EQ(limits::FramedBodyBytes(10), 10 + 1024);
  ASSERT_EQ(limits::FramedBodyBytes(4096), 4096 + 1024);
  auto post = [](std::string_view path) {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  };
  // A chunk of data with an extension of `ext` bytes (none at 0).
  auto chunk = [](const std::string& data, std::size_t ext) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size) + (ext > 0 ? ";" + std::string(ext, 'e') : "") + "\r\n" + data +
           "\r\n";
  };
  const std::string last = "0\r\n\r\n";
  const std::string half(2000, 'a');
  const char* kOK = "HTTP/1.1 200 OK";
  const char* kTooLarge = "HTTP/1.1 413 Request Entity Too Large";
  struct Case {
    std::string what, bytes;
    const char* want;
  } cases[] = {
      {"within, in small chunks", post("/small") + chunk("aaaaa", 0) + chunk("aaaaa", 4) + last,
       kOK},
      {"data within, extensions past",
       post("/small") + chunk("a", 400) + chunk("a", 400) + chunk("a", 400) + last, kTooLarge},
      {"data within, a trailer past",
       post("/small") + chunk("a", 0) + "0\r\nX-Pad: " + std::string(1100, 'p') + "\r\n\r\n",
       kTooLarge},
      {"unfinished, extensions past", post("/small") + chunk("a", 600) + chunk("a", 600),
       kTooLarge},
      {"the server's bound, within", post("/big") + chunk(half, 100) + chunk(half, 100) + last,
       kOK},
      {"the server's bound, extensions past",
       post("/big") + chunk(half, 600) + chunk(half, 600) + last, kTooLarge},
  };
  int answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The sending side stays open: an unfinished body is refused without the rest.
    const std::string got = ExchangeLeavingOpen(sizes.r.server.Port(), c.bytes);
    EXPECT_TRUE(got.starts_with(c.want)) << got.substr(0, 80);
    if (c.want == kOK) ++answered;
  }
  EXPECT_EQ(sizes.calls.load(), answered);
}

// A head makes a field of every line, and so does a chunked body's trailer: each makes at most
// kRequestHeadFields of them, the field past that refused with 431 before it is made, however few
// bytes its lines take; a trailer is refused as soon as it passes the bytes of a head. Heads of the hundred lines
// clients and proxies may send, and a trailer of a few fields, are taken as before.
TEST(ServerTest, AHeadAndATrailerMakeNoMoreFieldsThanTheirBound) {
  ServerOptions opts;
  opts.body_limit = 1 << 20;
  opts.error_handler = PlainErrors;
  Running r([](Ctx& c) { return c.SendString(std::to_string(c.Req().headers.All().size())); },
            opts);
  ASSERT_FALSE(r.Start());
  constexpr std::size_t kBound = limits::kRequestHeadFields;
  // n fields in all: Host, Connection, then lines "a:" (Transfer-Encoding among them if chunked).
  auto head = [](std::size_t n, bool chunked = false) {
    std::string out = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    n -= 2;
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
      --n;
    }
    for (std::size_t i = 0; i < n; ++i) out += "a:\r\n";
    return out;
  };
  auto lines = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "a:\r\n";
    return out;
  };
  auto trailer = [&](std::size_t n) { return "2\r\n{}\r\n0\r\n" + lines(n) + "\r\n"; };
  const char* k431 = "HTTP/1.1 431 Request Header Fields Too Large";
  struct Case {
    std::string what, bytes;
    std::string want;  // the answer's first line, then its body when it is 200
  } cases[] = {
      {"a hundred lines", head(100) + "\r\n", "HTTP/1.1 200 OK|100"},
      {"as many as the bound", head(kBound) + "\r\n", "HTTP/1.1 200 OK|256"},
      {"one past the bound", head(kBound + 1) + "\r\n", k431},
      {"16,300 short lines", head(16300) + "\r\n", k431},
      {"a trailer of two fields", head(3, true) + "\r\n" + trailer(2), "HTTP/1.1 200 OK|5"},
      {"a trailer as long as the bound", head(3, true) + "\r\n" + trailer(kBound),
       "HTTP/1.1 200 OK|259"},
      {"a trailer one past the bound", head(3, true) + "\r\n" + trailer(kBound + 1), k431},
      {"a trailer of 280,000 short lines", head(3, true) + "\r\n" + trailer(280000), k431},
      {"a trailer past the bytes of a head",
       head(3, true) + "\r\n2\r\n{}\r\n0\r\nX-Pad: " + std::string(limits::kRequestHeadBytes, 'p') +
           "\r\n\r\n",
       k431},
      // Refused as it comes, as a head is, not once the whole of it has come, whatever the last
      // chunk's size line holds.
      {"an unfinished trailer past the bytes of a head",
       head(3, true) + "\r\n2\r\n{}\r\n0\r\n" + lines(25000), k431},
      {"after a last chunk with an extension",
       head(3, true) + "\r\n2\r\n{}\r\n0;a=b\r\n" + lines(25000), k431},
      {"after a last chunk with white space before its extension",
       head(3, true) + "\r\n2\r\n{}\r\n0 ;a=b\r\n" + lines(25000), k431},
      // Malformed (white space before nothing): refused as soon as its line has ended.
      {"a last chunk with white space before nothing", head(3, true) + "\r\n2\r\n{}\r\n0 \r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a last chunk of many zeros",
       head(3, true) + "\r\n2\r\n{}\r\n" + std::string(100000, '0') + "\r\n\r\n",
       "HTTP/1.1 200 OK|3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = ExchangeLeavingOpen(r.server.Port(), c.bytes);
    const std::size_t bar = c.want.find('|');
    EXPECT_TRUE(got.starts_with(c.want.substr(0, bar))) << got.substr(0, 80);
    if (bar != std::string::npos) {
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.want.substr(bar + 1))) << got;
    }
  }
}

// What a head's parse makes counts with its bytes in the requests in progress: heads of short
// lines announcing bodies that never come hold little of their bytes but much of what their
// fields take, and from one address they give way at the total as bodies do.
TEST(ServerTest, AHeadOfShortLinesCountsWhatItsFieldsTake) {
  constexpr int kHeads = 20;
  ServerOptions opts;
  opts.request_bytes_total = 256 << 10;
  Running r([](Ctx& c) { return c.SendString("x"); }, opts);
  ASSERT_FALSE(r.Start());
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n";
  for (std::size_t i = 2; i < limits::kRequestHeadFields; ++i) head += "a:\r\n";
  head += "\r\n";
  ASSERT_LT(head.size(), 4096u) << "the head fits the first read buffer";

  const int first = DialFrom(r.server.Port(), "127.0.0.1");
  ASSERT_GE(first, 0);
  ASSERT_TRUE(SendAllWithin(first, head));
  const std::size_t fields_take =
      limits::kRequestHeadFields * detail::RequestParser::kFieldEntryBytes;
  EXPECT_TRUE(kuvo::testing::Eventually(
      [&] { return r.server.RequestBytesHeld() >= r.server.ReadBufferBytes() + fields_take; }))
      << r.server.RequestBytesHeld() << " counted for " << r.server.ReadBufferBytes()
      << " of read buffers";

  std::vector<int> held{first};
  for (int i = 1; i < kHeads; ++i) {
    const int fd = DialFrom(r.server.Port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  // Those that gave way were ended without an answer; the rest fit the total.
  auto open = [&] { return StillOpen(held); };
  const int fit = static_cast<int>(opts.request_bytes_total / (4096 + fields_take));
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return open() <= fit; }))
      << open() << " open, " << fit << " fit";
  EXPECT_GT(open(), 0);
  EXPECT_LE(r.server.RequestBytesHeld(), opts.request_bytes_total);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return r.server.RequestBytesHeld() == 0; }));
}

// A head's method counts as its target does: heads whose method is as long as a head allows,
// announcing bodies that never come, hold what they are counted at, and from one address they
// give way at the total as bodies do.
TEST(ServerTest, AHeadsMethodCountsAsItsTargetDoes) {
  constexpr int kHeads = 12;
  const std::string method(60000, 'M');
  ServerOptions opts;
  opts.request_bytes_total = 1 << 20;
  Running r([](Ctx& c) { return c.SendString("x"); }, opts);
  ASSERT_FALSE(r.Start());
  const std::string head = method + " /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";

  const int first = DialFrom(r.server.Port(), "127.0.0.1");
  ASSERT_GE(first, 0);
  ASSERT_TRUE(SendAllWithin(first, head));
  const std::size_t method_takes = detail::RequestParser::kMethodCopies * method.size();
  ASSERT_TRUE(kuvo::testing::Eventually([&] { return r.server.RequestBytesHeld() > 0; }));
  const std::size_t buffer = r.server.ReadBufferBytes();
  EXPECT_TRUE(kuvo::testing::Eventually(
      [&] { return r.server.RequestBytesHeld() >= buffer + method_takes; }))
      << r.server.RequestBytesHeld() << " counted for " << buffer << " of read buffer";

  std::vector<int> held{first};
  for (int i = 1; i < kHeads; ++i) {
    const int fd = DialFrom(r.server.Port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    SendAllWithin(fd, head);
    held.push_back(fd);
  }
  auto open = [&] { return StillOpen(held); };
  const int fit = static_cast<int>(opts.request_bytes_total / (buffer + method_takes));
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return open() <= fit; }))
      << open() << " open, " << fit << " fit";
  EXPECT_GT(open(), 0);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return r.server.RequestBytesHeld() == 0; }));
}

// Transfer codings other than chunked are not undone by this server: a body in one is refused
// with 501 rather than read as if it were plain, and one said to be chunked twice with 400.
// Chunked alone, in any letter case or with parameters, is read as before.
TEST(ServerTest, ATransferCodingOtherThanChunkedIsRefused) {
  BodySizes sizes({});
  auto post = [](std::string_view fields) {
    return "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + std::string(fields) +
           "\r\n2\r\n{}\r\n0\r\n\r\n";
  };
  const char* k501 = "HTTP/1.1 501 Not Implemented";
  const char* k400 = "HTTP/1.1 400 Bad Request";
  const char* kOK = "HTTP/1.1 200 OK";
  struct Case {
    std::string what, bytes;
    const char* want;
  } cases[] = {
      {"chunked", post("Transfer-Encoding: chunked\r\n"), kOK},
      {"chunked in capitals", post("Transfer-Encoding: CHUNKED\r\n"), kOK},
      {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n"), k501},
      {"gzip in a field of its own",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), k501},
      {"deflate with a parameter", post("Transfer-Encoding: deflate;q=1 , chunked\r\n"), k501},
      {"chunked with a parameter", post("Transfer-Encoding: chunked;x=1\r\n"), kOK},
      // Chunked may be applied once only: a body said to be chunked twice is not what its head
      // says, and is refused from the head.
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n"), k400},
      {"chunked twice, in two letter cases", post("Transfer-Encoding: Chunked , chunked;x=1\r\n"),
       k400},
  };
  int read = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = ExchangeLeavingOpen(sizes.r.server.Port(), c.bytes);
    EXPECT_TRUE(got.starts_with(c.want)) << got.substr(0, 80);
    if (c.want == kOK) {
      ++read;
      EXPECT_TRUE(got.ends_with("\r\n\r\n2")) << got;
    }
  }
  EXPECT_EQ(sizes.calls.load(), read);
}

TEST(ServerTest, RequestHeadPastItsBoundGets431) {
  ServerOptions opts;
  opts.error_handler = PlainErrors;
  Running r([](Ctx& c) { return c.SendString("x"); }, opts);
  ASSERT_FALSE(r.Start());
  struct Case {
    std::size_t pad;
    const char* want;
  } cases[] = {
      {limits::kRequestHeadBytes / 2, "HTTP/1.1 200 OK"},
      {limits::kRequestHeadBytes, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    const int fd = DialFrom(r.server.Port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAllWithin(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: " +
                                      std::string(c.pad, 'p') + "\r\n\r\n"));
    const std::string got = ReadToEnd(fd);
    ::close(fd);
    EXPECT_TRUE(got.starts_with(c.want)) << c.pad << ": " << got.substr(0, 80);
  }
}

// A server that answers the path "/later" later, through the handles it keeps in the order
// their requests came; any other path is answered at once with itself.
struct LaterServer {
  explicit LaterServer(const TestCert* tls = nullptr)
      : r([this](Ctx& c) -> Error {
          if (c.Path() != "/later") return c.SendString(c.Path());
          std::lock_guard lock(mu);
          waiting.push_back(c.Defer());
          cv.notify_all();
          return {};
        }) {
    EXPECT_FALSE(tls ? r.Start(tls->cert, tls->key) : r.Start());
  }
  // The i-th handle, once its request has come (null after a while without it).
  std::shared_ptr<Deferred> At(std::size_t i) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting.size() > i; });
    return i < waiting.size() ? waiting[i] : nullptr;
  }
  int Port() const { return r.server.Port(); }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Deferred>> waiting;
  Running r;  // last, so that it stops before what its handler uses goes
};

// A client that leaves while its answer is deferred is seen leaving whatever it sent after the
// request: a stray byte, a whole next request, more than the server keeps; closed or reset.
TEST(ServerTest, DeferredAnswerSeesItsClientLeaveWhateverFollowsTheRequest) {
  struct Case {
    std::string name;
    std::string after;  // sent right behind the request
    bool reset;
  };
  const Case cases[] = {
      {"nothing", "", false},
      {"one byte", "G", false},
      {"one byte, then a reset", "G", true},
      {"a whole request", "GET /next HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"more than is kept", std::string(200 * 1024, 'x'), false},
  };
  LaterServer s;
  std::size_t i = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int fd = DialSilent(s.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAllWithin(fd, "GET /later HTTP/1.1\r\nHost: x\r\n\r\n" + tc.after));
    auto later = s.At(i++);
    ASSERT_NE(later, nullptr);
    if (tc.reset) {
      linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(fd);
    EXPECT_TRUE(later->Gone().WaitFor(std::chrono::seconds(5)));
    later->Answer([](Ctx& c) { return c.SendString("kimse yok"); });
  }
}

// Requests that follow a deferred one on its connection are answered after it, in order. Past
// what the server keeps meanwhile, the rest is dropped and the connection ends after the
// deferred answer, which says so.
TEST(ServerTest, RequestsPipelinedBehindADeferredAnswerAreServedAfterIt) {
  LaterServer s;
  const std::string later = "GET /later HTTP/1.1\r\nHost: x\r\n\r\n";

  int fd = DialSilent(s.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAllWithin(fd, later + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = s.At(0);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(SendAllWithin(fd, "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  first->Answer([](Ctx& c) { return c.SendString("sonra"); });
  std::string got = ReadToEnd(fd);
  ::close(fd);
  const std::size_t a = got.find("\r\n\r\nsonra"), b = got.find("\r\n\r\n/next"),
                    c = got.find("\r\n\r\n/last");
  EXPECT_TRUE(a != got.npos && b != got.npos && c != got.npos && a < b && b < c) << got;

  fd = DialSilent(s.Port());
  ASSERT_GE(fd, 0);
  // A small send buffer: the whole body is sent only once the server has read most of it.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::size_t big = 4 << 20;
  ASSERT_TRUE(SendAllWithin(fd, later + "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                    std::to_string(big) + "\r\n\r\n" + std::string(big, 'b')));
  auto second = s.At(1);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->Gone().Done());
  second->Answer([](Ctx& c) { return c.SendString("sonra"); });
  got = ReadToEnd(fd);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), got.npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nsonra")) << got;
}

// Over TLS too, a connection that waited for a deferred answer serves the next request.
TEST(ServerTest, DeferredAnswerOverTlsLeavesTheConnectionUsable) {
  TestCert tc;
  LaterServer s(&tc);
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  std::string body;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, testutil::AppendCb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const std::string base = s.r.URL("", true);
  curl_easy_setopt(c, CURLOPT_URL, (base + "/later").c_str());
  auto first = std::async(std::launch::async, [c] { return curl_easy_perform(c); });
  auto later = s.At(0);
  ASSERT_NE(later, nullptr);
  later->Answer([](Ctx& c) { return c.SendString("sonra"); });
  EXPECT_EQ(first.get(), CURLE_OK);
  curl_easy_setopt(c, CURLOPT_URL, (base + "/next").c_str());
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  long connects = -1;
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_cleanup(c);
  EXPECT_EQ(connects, 0) << "the second request needed a new connection";
  EXPECT_EQ(body, "sonra/next");
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Handler threads start as requests need them: a server that serves nothing yet holds only its
// network threads (and the one running Serve here).
TEST(ServerTest, IdleServerHoldsNoHandlerThreads) {
  const std::size_t before = ThreadCount();
  ServerOptions opts;
  opts.io_threads = 2;
  Running r([](Ctx& c) { return c.SendString("ok"); }, opts);
  ASSERT_FALSE(r.Start());
  ASSERT_EQ(Fetch(r.URL("/")).status, 200);  // Serve has started its threads
  // The one request may have started one handler thread.
  EXPECT_LE(ThreadCount(), before + 2 + 1 + 1);
}

// Handlers that block get threads side by side up to the ceiling; the requests beyond it wait
// for a free one and are answered all the same.
TEST(ServerTest, SlowHandlersRunInParallelUpToTheCeiling) {
  constexpr int kWorkers = 4;
  constexpr int kRequests = 10;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool release = false;
  ServerOptions opts;
  opts.worker_threads = kWorkers;
  Running r(
      [&](Ctx& c) {
        std::unique_lock lock(mu);
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        --running;
        return c.SendString("ok");
      },
      opts);
  ASSERT_FALSE(r.Start());
  std::vector<std::future<testutil::Reply>> replies;
  for (int i = 0; i < kRequests; ++i) {
    replies.push_back(std::async(std::launch::async, [&] { return Fetch(r.URL("/slow")); }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return running == kWorkers; }));
    release = true;
    cv.notify_all();
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get().status, 200);
  EXPECT_EQ(most, kWorkers);
}

// Handlers that hold their worker thread until released, counted by the caller they ran for:
// the request's "X-Account" header, else its address. "/" answers "ok" at once.
struct HeldHandlers {
  Handler Handle() {
    return [this](Ctx& c) {
      if (c.Path() == "/") return c.SendString("ok");
      const std::string who = c.Req().Header("X-Account");
      std::unique_lock lock(mu);
      ++entered;
      most[who] = std::max(most[who], ++running[who]);
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      --running[who];
      return c.SendString("done");
    };
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // Waits until n handlers are held at once.
  bool AwaitHeld(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] {
      int held = 0;
      for (const auto& [who, k] : running) held += k;
      return held >= n;
    });
  }
  int Most(const std::string& who) {
    std::lock_guard lock(mu);
    return most[who];
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> running, most;
  int entered = 0;
  bool released = false;
};

// Releases the held handlers when a test leaves, however it leaves, before the server and the
// requests are waited for.
struct ReleaseOnExit {
  HeldHandlers& h;
  ~ReleaseOnExit() { h.Release(); }
};

// Server options whose requests count against the account named in "X-Account".
ServerOptions SharedOut(int threads, int per_address, int per_account) {
  ServerOptions opts;
  opts.worker_threads = threads;
  opts.worker_threads_per_address = per_address;
  opts.worker_threads_per_account = per_account;
  opts.account_of = [](const Request& r) { return r.Header("X-Account"); };
  return opts;
}

std::vector<std::future<testutil::Reply>> SendHeld(Running& r, const std::string& account, int n) {
  std::vector<std::future<testutil::Reply>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::async(std::launch::async, [&r, account] {
      testutil::FetchOptions o = Opts("GET", "", {"X-Account: " + account});
      o.timeout_ms = 60000;
      return Fetch(r.URL("/held"), o);
    }));
  }
  return out;
}

// One account sending more slow requests than there are worker threads holds only its share of
// them: another account's request is answered while every one of the first is still held, and
// the first's requests beyond its share wait for its own and are answered in the end.
TEST(ServerTest, AnotherAccountIsAnsweredWhileOneHoldsItsShareOfTheWorkers) {
  HeldHandlers h;
  Running r(h.Handle(), SharedOut(4, 0, 2));
  ASSERT_FALSE(r.Start());
  auto held = SendHeld(r, "a", 6);
  ReleaseOnExit release{h};
  ASSERT_TRUE(h.AwaitHeld(2));
  auto other = std::async(std::launch::async, [&] {
    return Fetch(r.URL("/"), Opts("GET", "", {"X-Account: b"}));
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the other account's request waited for the first account's";
  EXPECT_EQ(other.get().status, 200);
  EXPECT_EQ(h.Most("a"), 2);
  h.Release();
  for (auto& reply : held) EXPECT_EQ(reply.get().body, "done");
}

// The accounts using one address together hold at most the address's share, so a request from
// another address finds a thread.
TEST(ServerTest, TheAccountsOfOneAddressTogetherHoldOnlyItsShare) {
  HeldHandlers h;
  Running r(h.Handle(), SharedOut(4, 2, 2));
  ASSERT_FALSE(r.Start());
  std::vector<std::future<testutil::Reply>> held;
  for (const char* account : {"a", "b", "c"}) {
    for (auto& f : SendHeld(r, account, 2)) held.push_back(std::move(f));
  }
  ReleaseOnExit release{h};
  ASSERT_TRUE(h.AwaitHeld(2));
  const int fd = DialFrom(r.server.Port(), "127.0.0.2");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(KeepAliveGet(fd)) << "the other address's request found no thread";
  ::close(fd);
  {
    std::lock_guard lock(h.mu);
    int from_first = 0;
    for (const auto& [who, n] : h.running) from_first += n;
    EXPECT_EQ(from_first, 2);
  }
  h.Release();
  for (auto& reply : held) EXPECT_EQ(reply.get().body, "done");
}

// A request that finds no thread of its caller's free within the wait is answered with
// ErrNoWorker through the error handler, and its handler never runs.
TEST(ServerTest, ARequestThatWaitsPastItsTimeForAThreadIsRefusedUnrun) {
  HeldHandlers h;
  ServerOptions opts = SharedOut(2, 0, 1);
  opts.worker_wait = std::chrono::milliseconds(200);
  opts.error_handler = [](Ctx& c, const Error& err) {
    c.Res().status = AsStatusError(err) ? AsStatusError(err)->status : 500;
    c.Res().body = errors::Is(err, ErrNoWorker) ? "no worker" : err.Message();
  };
  Running r(h.Handle(), opts);
  ASSERT_FALSE(r.Start());
  auto first = SendHeld(r, "a", 1);
  ReleaseOnExit release{h};
  ASSERT_TRUE(h.AwaitHeld(1));
  auto second = SendHeld(r, "a", 1);
  const testutil::Reply refused = second[0].get();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "no worker");
  h.Release();
  EXPECT_EQ(first[0].get().body, "done");
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.entered, 1);
}

// Sends a whole POST of `body` bytes to the path on the connection; false when the server ended
// the connection first.
bool SendPost(int fd, const std::string& path, std::size_t body) {
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(body) + "\r\n\r\n" + std::string(body, 'a');
  return SendAllWithin(fd, request);
}

// What the server sends until n answers have come whole (or it ends the connection, or a few
// seconds pass); the answers' bodies are short, so a whole answer ends with its body.
std::string ReadAnswers(int fd, int n) {
  std::string got;
  char buf[4096];
  auto whole = [&] {
    int heads = 0;
    for (std::size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
         at = got.find("HTTP/1.1 ", at + 1)) {
      ++heads;
    }
    return heads >= n && got.rfind("\r\n\r\n") != std::string::npos &&
           got.size() > got.rfind("\r\n\r\n") + 4;
  };
  while (!whole()) {
    const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    got.append(buf, static_cast<std::size_t>(k));
  }
  return got;
}

// True once the server ended the connection without a byte of answer.
bool EndedUnanswered(int fd) {
  char buf[64];
  return ::recv(fd, buf, sizeof buf, 0) <= 0;
}

// Handlers held as HeldHandlers holds them on "/held"; "/late" notes the size of each body it
// was given to run.
struct LateRequests {
  Handler Handle() {
    return [this](Ctx& c) {
      if (c.Path() != "/late") return held.Handle()(c);
      std::lock_guard lock(mu);
      ran.push_back(c.Req().body.size());
      return c.SendString("ran");
    };
  }
  std::vector<std::size_t> Ran() {
    std::lock_guard lock(mu);
    return ran;
  }

  HeldHandlers held;
  std::mutex mu;
  std::vector<std::size_t> ran;
};

// A request that waits for a worker thread still holds its bytes; when it gives way for the
// total of requests in progress it is taken back at once and never runs, even once threads
// come free.
TEST(ServerTest, ARequestWaitingForAThreadThatGivesWayNeverRuns) {
  constexpr std::size_t kMiB = 1 << 20;
  LateRequests late;
  ServerOptions opts = SharedOut(1, 0, 0);
  opts.request_bytes_total = 3 * kMiB;
  Running r(late.Handle(), opts);
  ASSERT_FALSE(r.Start());
  auto busy = SendHeld(r, "a", 1);
  ReleaseOnExit release{late.held};
  ASSERT_TRUE(late.held.AwaitHeld(1));

  const int larger = DialFrom(r.server.Port(), "127.0.0.1");
  ASSERT_GE(larger, 0);
  ASSERT_TRUE(SendPost(larger, "/late", 2 * kMiB));
  ASSERT_TRUE(kuvo::testing::Eventually([&] { return r.server.WaitingForWorkers() == 1; }));
  EXPECT_GE(r.server.RequestBytesHeld(), 2 * kMiB) << "a waiting request holds its bytes";

  // The second passes the total: the same address's larger request gives way.
  const int smaller = DialFrom(r.server.Port(), "127.0.0.1");
  ASSERT_GE(smaller, 0);
  ASSERT_TRUE(SendPost(smaller, "/late", kMiB + kMiB / 2));
  EXPECT_TRUE(EndedUnanswered(larger));
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return r.server.WaitingForWorkers() == 1; }))
      << "the request that gave way still waits for a thread";
  EXPECT_LE(r.server.RequestBytesHeld(), opts.request_bytes_total);

  late.held.Release();
  EXPECT_EQ(busy[0].get().body, "done");
  EXPECT_THAT(ReadAnswers(smaller, 1), ::testing::HasSubstr("ran"));
  ::close(larger);
  ::close(smaller);
  EXPECT_THAT(late.Ran(), ::testing::ElementsAre(kMiB + kMiB / 2));
}

// What a handler holds besides its request's bytes (the values parsed from its body) counts with
// them in the total of requests in progress until it is answered; a handler that would pass the
// total makes its own connection give way, is told so, and its answer is never sent.
TEST(ServerTest, WhatAHandlerHoldsBesidesItsBytesCountsInTheTotal) {
  constexpr std::size_t kMiB = 1 << 20;
  ServerOptions opts;
  opts.request_bytes_total = 4 * kMiB;
  std::atomic<Server*> server{nullptr};
  std::mutex mu;
  std::vector<std::pair<bool, std::size_t>> seen;  // room given, bytes held while it ran
  Running r(
      [&](Ctx& c) {
        const bool room = c.HoldBesides(std::stoul(c.Req().Query("mib")) * kMiB);
        std::lock_guard lock(mu);
        seen.emplace_back(room, server.load()->RequestBytesHeld());
        return c.SendString(room ? "room" : "none");
      },
      opts);
  server = &r.server;
  ASSERT_FALSE(r.Start());
  const auto last = [&] {
    std::lock_guard lock(mu);
    return seen.empty() ? std::pair<bool, std::size_t>{} : seen.back();
  };

  auto fits = Fetch(r.URL("/?mib=3"), Opts("POST", "x"));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, "room");
  EXPECT_GE(last().second, 3 * kMiB);
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return r.server.RequestBytesHeld() == 0; }));

  const int fd = DialFrom(r.server.Port(), "127.0.0.1");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendPost(fd, "/?mib=5", 1));
  EXPECT_TRUE(EndedUnanswered(fd));
  ::close(fd);
  EXPECT_TRUE(kuvo::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  }));
  EXPECT_FALSE(last().first);
  EXPECT_LE(last().second, opts.request_bytes_total);
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return r.server.RequestBytesHeld() == 0; }));
}

// A request whose client goes away while it waits for a worker thread (closing, or resetting,
// the connection) is taken back at once and never runs.
TEST(ServerTest, ARequestWhoseClientLeavesWhileItWaitsForAThreadNeverRuns) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    LateRequests late;
    ServerOptions opts = SharedOut(1, 0, 0);
    // Longer than the test waits: the request must not end by its wait's time-out.
    opts.worker_wait = std::chrono::minutes(5);
    Running r(late.Handle(), opts);
    ASSERT_FALSE(r.Start());
    auto busy = SendHeld(r, "a", 1);
    ReleaseOnExit release{late.held};
    ASSERT_TRUE(late.held.AwaitHeld(1));
    const std::size_t busy_holds = r.server.RequestBytesHeld();

    const int leaving = DialFrom(r.server.Port(), "127.0.0.1");
    ASSERT_GE(leaving, 0);
    ASSERT_TRUE(SendPost(leaving, "/late", 10));
    ASSERT_TRUE(kuvo::testing::Eventually([&] { return r.server.WaitingForWorkers() == 1; }));
    if (reset) {
      linger l{1, 0};
      ::setsockopt(leaving, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(leaving);
    EXPECT_TRUE(kuvo::testing::Eventually([&] { return r.server.WaitingForWorkers() == 0; }));
    EXPECT_TRUE(
        kuvo::testing::Eventually([&] { return r.server.RequestBytesHeld() == busy_holds; }));

    late.held.Release();
    EXPECT_EQ(busy[0].get().body, "done");
    // A request after it is served: the one taken back had its turn and never ran.
    const int next = DialFrom(r.server.Port(), "127.0.0.1");
    ASSERT_GE(next, 0);
    ASSERT_TRUE(SendPost(next, "/late", 20));
    EXPECT_THAT(ReadAnswers(next, 1), ::testing::HasSubstr("ran"));
    ::close(next);
    EXPECT_THAT(late.Ran(), ::testing::ElementsAre(20));
  }
}

// A running request's context ends as soon as its client goes away, so that what it waits on
// lets its thread go; a client that stays, and sends its next request behind the first, is
// answered both.
TEST(ServerTest, ARunningRequestsContextEndsWhenItsClientLeaves) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  std::vector<bool> ended;
  Running r([&](Ctx& c) {
    {
      std::lock_guard lock(mu);
      ++entered;
      cv.notify_all();
    }
    const bool done = c.RequestContext().WaitFor(std::chrono::milliseconds(
        c.Path() == "/quick" ? 300 : 30000));
    std::lock_guard lock(mu);
    ended.push_back(done);
    cv.notify_all();
    return c.SendString("ok");
  });
  ASSERT_FALSE(r.Start());
  auto await = [&](auto pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), pred);
  };

  const int leaving = DialFrom(r.server.Port(), "127.0.0.1");
  ASSERT_GE(leaving, 0);
  ASSERT_TRUE(SendAllWithin(leaving, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(await([&] { return entered == 1; }));
  ::close(leaving);
  ASSERT_TRUE(await([&] { return ended.size() == 1; }));
  EXPECT_TRUE(ended[0]) << "the request ran on after its client left";

  const int staying = DialFrom(r.server.Port(), "127.0.0.1");
  ASSERT_GE(staying, 0);
  ASSERT_TRUE(SendAllWithin(staying, "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"
                                     "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answers = ReadAnswers(staying, 2);
  EXPECT_TRUE(answers.starts_with("HTTP/1.1 200")) << answers;
  ::close(staying);
  std::lock_guard lock(mu);
  EXPECT_THAT(ended, ::testing::ElementsAre(true, false, false));
}

// The answer's bytes are written directly for every ordinary response; they must be the bytes
// Beast's message and serializer give, in every framing the server uses.
TEST(ResponseHeadTest, DirectBytesAreTheBeastBytes) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    int status;
    Fields fields;
    std::string body;
  };
  const Case cases[] = {
      {"health",
       200,
       {{"Vary", "Origin"},
        {"Access-Control-Expose-Headers", "Content-Length"},
        {"Content-Type", "application/json"}},
       R"({"status":"ok"})"},
      {"status left unset, text without a type", 0, {}, "merhaba"},
      {"empty body", 200, {{"X-A", "1"}}, ""},
      {"lower-case type counts as a type", 200, {{"content-type", "text/html"}}, "<p>"},
      {"fields the server writes itself are replaced",
       200,
       {{"Date", "yesterday"},
        {"content-length", "999"},
        {"Transfer-Encoding", "chunked"},
        {"DATE", "again"},
        {"X-B", "2"}},
       "abc"},
      {"blanks and tabs around values", 201, {{"X-Pad", " \t padded \t "}, {"X-Empty", ""}}, "x"},
      {"a value of blanks only", 200, {{"X-Blank", "  \t "}}, "x"},
      {"a value holding a line end", 200, {{"X-Odd", "a\r\nb"}}, "x"},
      {"cookie", 200, {{"Set-Cookie", "kuvo_session=abc; Path=/; HttpOnly"}}, "{}"},
      {"no content", 204, {{"X-C", "3"}}, "dropped"},
      {"not modified", 304, {{"Content-Type", "text/plain"}}, "dropped"},
      {"informational", 100, {}, "dropped"},
      {"switching", 101, {{"Upgrade", "websocket"}}, ""},
      {"not found", 404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Cannot GET /x"},
      {"no registered phrase", 499, {}, "kapandı"},
      {"largest status", 999, {}, "x"},
      {"server error", 503, {{"Retry-After", "1"}}, "{\"error\":1}"},
  };
  const std::string date = "Tue, 15 Dec 2026 04:18:28 GMT";
  for (const Case& tc : cases) {
    for (const bool head_only : {false, true}) {
      for (const unsigned version : {10u, 11u}) {
        for (const bool keep_alive : {false, true}) {
          SCOPED_TRACE(tc.name + (head_only ? " HEAD" : " GET") + " HTTP/" +
                       std::to_string(version) + (keep_alive ? " keep-alive" : " close"));
          Response res;
          res.status = tc.status;
          for (const auto& [k, v] : tc.fields) res.headers.Add(k, v);
          res.body = tc.body;
          std::string direct = "(left before)";
          ASSERT_TRUE(detail::AppendResponseHead(direct, res, keep_alive, version, date));
          direct.erase(0, std::string("(left before)").size());
          const int status = tc.status == 0 ? 200 : tc.status;
          if (!head_only && !detail::StatusHasNoBody(status)) direct += res.body;
          EXPECT_EQ(direct,
                    detail::ResponseBytesThroughBeast(res, head_only, keep_alive, version, date));
        }
      }
    }
  }
}

// What the direct bytes leave to Beast, which writes those answers itself.
TEST(ResponseHeadTest, UnusualAnswersAreLeftToBeast) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    int status;
    Fields fields;
  };
  const Case cases[] = {
      {"a Connection field", 200, {{"connection", "upgrade"}}},
      {"a name given twice", 200, {{"Set-Cookie", "a=1"}, {"X-Mid", "m"}, {"Set-Cookie", "b=2"}}},
      {"a name given twice in two spellings", 200, {{"Vary", "Origin"}, {"vary", "Accept"}}},
      {"a value too long for Beast", 200, {{"X-Big", std::string(70000, 'a')}}},
      {"a status below 100", 42, {}},
      {"a status above 999", 1000, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Response res;
    res.status = tc.status;
    for (const auto& [k, v] : tc.fields) res.headers.Add(k, v);
    std::string out = "kept";
    EXPECT_FALSE(detail::AppendResponseHead(out, res, true, 11, "now"));
    EXPECT_EQ(out, "kept");
  }
  // A repeated field the server replaces anyway does not stand in the way.
  Response res;
  res.headers.Add("Date", "a");
  res.headers.Add("Date", "b");
  std::string out;
  EXPECT_TRUE(detail::AppendResponseHead(out, res, true, 11, "now"));
  EXPECT_EQ(out, detail::ResponseBytesThroughBeast(res, false, true, 11, "now"));
}

TEST(ServerTest, ServesBothKindsOfAnswerOnOneConnection) {
  // An answer of the direct kind, then one that Beast writes, then a direct one again.
  Running r([](Ctx& c) {
    if (c.Path() == "/twice") {
      // Beast writes a repeated name's fields together, where the first one stood.
      c.Res().headers.Add("Set-Cookie", "a=1");
      c.Res().headers.Add("X-Mid", "m");
      c.Res().headers.Add("Set-Cookie", "b=2");
    }
    return c.SendString("body of " + c.Path());
  });
  ASSERT_FALSE(r.Start());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(r.server.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string reqs =
      "GET /once HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /twice HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /once HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, reqs.data(), reqs.size()), static_cast<ssize_t>(reqs.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Dates aside, the three answers exactly.
  std::string masked;
  for (std::size_t pos = 0; pos < got.size();) {
    std::size_t eol = got.find("\r\n", pos);
    if (eol == std::string::npos) eol = got.size();
    const std::string line = got.substr(pos, eol - pos);
    masked += line.starts_with("Date: ") ? "Date: D" : line;
    masked += eol < got.size() ? "\r\n" : "";
    pos = eol + 2;
  }
  EXPECT_EQ(masked,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
            "Content-Length: 13\r\n\r\nbody of /once"
            "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Mid: m\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nDate: D\r\nContent-Length: 14\r\n\r\n"
            "body of /twice"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
            "Content-Length: 13\r\nConnection: close\r\n\r\n");
}

TEST(RequestPathTest, NormalizedAsHandlersSeeIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"/api/health", "/api/health"},
      {"/api/health/", "/api/health/"},
      {"", "/"},
      {"api", "/api"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/b//", "/a/b/"},
      {"/./a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/../b", "/b"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/.a/..b/...", "/.a/..b/..."},
      {"/a b/ç", "/a b/ç"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(detail::NormalizePath(in), want) << in;
  }
}

}  // namespace
}  // namespace kuvo::http
