// Answers whose body is written a piece at a time as the client reads it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <thread>

#include "pkg/http/detail/wire.hpp"
#include "pkg/http/fetch_test_util.hpp"
#include "pkg/http/server.hpp"
#include "pkg/limits/limits.hpp"

namespace kuvo::http {
namespace {

using testutil::Fetch;
using testutil::Opts;

constexpr std::size_t kPiece = limits::kAnswerPieceBytes;

// A server on 127.0.0.1:0 whose every path answers with pieces of `want` bytes, the i-th of them
// all the letter 'a' + i % 26, until `bytes` were written; "/fail-first" and "/fail-later" fail
// at their first and third piece. Counts the pieces made, and the most unsent bytes the server
// held as a piece was asked for.
struct PiecesServer {
  explicit PiecesServer(std::size_t bytes, ServerOptions opts = {},
                        const std::string& at = "127.0.0.1:0")
      : bytes(bytes), server(withErrors(std::move(opts)), [this](Ctx& c) { return serve(c); }) {
    EXPECT_FALSE(server.Bind(at));
    serving = std::thread([this] { server.Serve(); });
  }
  ~PiecesServer() {
    server.Shutdown(WithTimeout(Context::Background(), std::chrono::seconds(5)).first);
    serving.join();
  }

  static ServerOptions withErrors(ServerOptions o) {
    o.error_handler = [](Ctx& c, const Error& err) {
      c.Res().status = 500;
      c.Res().body = "E " + err.Message();
    };
    return o;
  }

  Error serve(Ctx& c) {
    const std::string path = c.Path();
    auto written = std::make_shared<std::size_t>(0);
    auto n = std::make_shared<int>(0);
    return c.SendJSONPieces(
        [this, path, written, n](std::string& out, std::size_t want) -> Result<bool> {
          ++made;
          held_most = std::max(held_most.load(), server.UnsentAnswerBytes());
          const int i = (*n)++;
          if ((path == "/fail-first" && i == 0) || (path == "/fail-later" && i == 2)) {
            return Fail(errors::New("parça yazılamadı"));
          }
          const std::size_t size = std::min(want, bytes - *written);
          out.append(size, static_cast<char>('a' + i % 26));
          *written += size;
          return *written == bytes;
        });
  }

  // The whole body the server writes.
  std::string Body() const {
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i) {
      out.append(std::min(kPiece, bytes - out.size()), static_cast<char>('a' + i % 26));
    }
    return out;
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
  }

  const std::size_t bytes;
  std::atomic<int> made{0};
  std::atomic<std::size_t> held_most{0};
  Server server;
  std::thread serving;
};

// A connection that has sent the request and reads only when told; an IPv6 one (to ::1) when it
// is made from an IPv6 address.
struct RawClient {
  RawClient(int port, const std::string& request, const char* from6 = nullptr) {
    fd = ::socket(from6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // A small window keeps what the kernel takes for the client small.
    int window = 64 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (from6) {
      sockaddr_in6 local{};
      local.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, from6, &local.sin6_addr);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from6;
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ~RawClient() { ::close(fd); }

  // Everything until the server ends the connection.
  std::string ReadToEnd() {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

  int fd = -1;
};

std::string Get(const std::string& path, const std::string& version = "1.1") {
  return "GET " + path + " HTTP/" + version + "\r\nHost: t\r\nConnection: close\r\n\r\n";
}

struct Dechunked {
  std::string body;
  bool whole = false;  // the last chunk came
};

// The body of a chunked answer (head included in `raw`).
Dechunked Dechunk(const std::string& raw) {
  Dechunked out;
  std::size_t at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return out;
  at += 4;
  for (;;) {
    const std::size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return out;
    const std::size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (size == 0) {
      out.whole = raw.compare(eol, 4, "\r\n\r\n") == 0;
      return out;
    }
    if (raw.size() < eol + 2 + size + 2) return out;
    out.body.append(raw, eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

// The most the kernel may hold of one connection in both directions' buffers.
std::size_t KernelBuffers() {
  std::size_t total = 0;
  for (const char* f : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
    std::ifstream in(f);
    std::size_t lo = 0, mid = 0, hi = 0;
    in >> lo >> mid >> hi;
    total += hi > 0 ? hi : std::size_t{8} << 20;
  }
  return total;
}

// Waits until the count has stopped moving (a writer blocked on its client), within a bound.
int Settled(const std::atomic<int>& count) {
  int last = -1;
  int still = 0;
  for (int i = 0; i < 400 && still < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = count.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

// The head of an answer in pieces is the one Beast writes for such an answer.
TEST(AnswerPiecesTest, DirectHeadIsTheBeastHead) {
  const std::string date = "Tue, 15 Dec 2026 04:18:28 GMT";
  for (const auto framing : {detail::BodyFraming::kChunked, detail::BodyFraming::kToClose}) {
    for (const bool typed : {false, true}) {
      for (const bool keep_alive : {false, true}) {
        for (const unsigned version : {10u, 11u}) {
          SCOPED_TRACE(std::to_string(static_cast<int>(framing)) + (typed ? " typed" : "") +
                       (keep_alive ? " keep-alive " : " close ") + std::to_string(version));
          Response res;
          res.headers.Add("Vary", "Origin");
          res.headers.Add("Transfer-Encoding", "gzip");
          if (typed) res.headers.Add("Content-Type", "application/json");
          res.body = "{";
          std::string direct;
          ASSERT_TRUE(detail::AppendResponseHead(direct, res, keep_alive, version, date, framing));
          EXPECT_EQ(direct,
                    detail::PiecesHeadThroughBeast(res, keep_alive, version, date, framing));
        }
      }
    }
  }
}

TEST(AnswerPiecesTest, TheBodyComesWholeInChunks) {
  PiecesServer s(3 * kPiece + 1000);
  const auto r = Fetch(s.URL("/liste"));
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Header("Content-Length"), "");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_TRUE(r.body == s.Body()) << r.body.size();
  EXPECT_EQ(s.made.load(), 4);
}

// An HTTP/1.0 client has no chunks: the body ends with the connection, also when the client
// asked to keep it.
TEST(AnswerPiecesTest, AnOldClientReadsTheBodyToTheEnd) {
  PiecesServer s(2 * kPiece + 7);
  for (const std::string connection : {"close", "keep-alive"}) {
    SCOPED_TRACE(connection);
    RawClient c(s.server.Port(),
                "GET /liste HTTP/1.0\r\nHost: t\r\nConnection: " + connection + "\r\n\r\n");
    const std::string got = c.ReadToEnd();
    const std::size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = got.substr(0, head_end);
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(head.find("Connection"), std::string::npos) << head;
    EXPECT_TRUE(got.substr(head_end + 4) == s.Body());
  }
}

// A body that fits one piece is an ordinary answer with its length; HEAD is answered with the
// head GET gets, without its body.
TEST(AnswerPiecesTest, OnePieceIsAnOrdinaryAnswerAndHeadGetsTheHead) {
  PiecesServer small(100);
  const auto r = Fetch(small.URL("/kisa"));
  EXPECT_EQ(r.body, std::string(100, 'a'));
  EXPECT_EQ(r.Header("Content-Length"), "100");
  EXPECT_EQ(r.Header("Transfer-Encoding"), "");

  PiecesServer big(2 * kPiece);
  for (const auto& [path, framing] : {std::pair{"/kisa", "Content-Length: 100"},
                                      std::pair{"/uzun", "Transfer-Encoding: chunked"}}) {
    PiecesServer& s = std::string(path) == "/kisa" ? small : big;
    RawClient c(s.server.Port(), "HEAD " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n");
    char buf[4096];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    const std::string head(buf, static_cast<std::size_t>(n));
    EXPECT_NE(head.find(std::string("\r\n") + framing + "\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  }
  EXPECT_EQ(big.made.load(), 1);  // HEAD made the first piece only, to tell the framing
}

// A failure before the status went out is answered as an error; one after it ends the
// connection before the last chunk, so the client cannot take what it got for the whole body.
TEST(AnswerPiecesTest, AFailureEndsTheAnswerSoundly) {
  PiecesServer s(5 * kPiece);
  const auto first = Fetch(s.URL("/fail-first"));
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body, "E parça yazılamadı");
  EXPECT_EQ(first.Header("Content-Length"), std::to_string(first.body.size()));

  RawClient c(s.server.Port(), Get("/fail-later"));
  const std::string got = c.ReadToEnd();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
  const Dechunked body = Dechunk(got);
  EXPECT_FALSE(body.whole);
  EXPECT_EQ(body.body.size(), 2 * kPiece);
  EXPECT_EQ(s.server.UnsentAnswerBytes(), 0u);
}

// A client that reads nothing makes the server hold one piece: the next is made only once the
// client (and the kernel's buffers) took the last.
TEST(AnswerPiecesTest, AClientThatDoesNotReadHoldsOnePiece) {
  PiecesServer s(std::size_t{256} << 20);
  RawClient c(s.server.Port(), Get("/liste"));
  const int made = Settled(s.made);
  EXPECT_LE(s.server.MostUnsentAnswerBytes(), kPiece);
  EXPECT_LE(s.server.UnsentAnswerBytes(), kPiece);
  EXPECT_GT(made, 1);
  EXPECT_LE(static_cast<std::size_t>(made) * kPiece, KernelBuffers() + 2 * kPiece);
  ::close(c.fd);
  c.fd = -1;
  const auto r = Fetch(s.URL("/fail-later"));  // the server goes on serving
  EXPECT_EQ(r.status, 200);
}

// At the bound of all connections together, the connection that has waited longest for its
// client to read gives way to one that needs room, and no more than the bound is held.
TEST(AnswerPiecesTest, AtTheTotalBoundTheLongestWaitingGivesWay) {
  ServerOptions o;
  o.unsent_answer_total = kPiece;
  PiecesServer s(std::size_t{64} << 20, o);
  RawClient stalled(s.server.Port(), Get("/durgun"));
  Settled(s.made);
  ASSERT_GT(s.server.UnsentAnswerBytes(), 0u);

  RawClient reader(s.server.Port(), Get("/okuyan"));
  const Dechunked read = Dechunk(reader.ReadToEnd());
  EXPECT_TRUE(read.whole);
  EXPECT_TRUE(read.body == s.Body());
  const Dechunked cut = Dechunk(stalled.ReadToEnd());
  EXPECT_FALSE(cut.whole);
  EXPECT_LT(cut.body.size(), s.bytes);
  EXPECT_LE(s.held_most.load(), o.unsent_answer_total);
}

// Whether this machine has the IPv6 address (a client can be made from it).
bool HasAddress(const char* addr6) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, addr6, &a.sin6_addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Unsent pieces are counted by address group, an IPv6 client by its /64: many addresses of one
// /64 give way before one client of another holding more than each of them. ctest runs this in a
// network namespace of its own, whose loopback has the addresses (testing/in_netns.sh).
TEST(AnswerPiecesTest, AnIpv6ClientCountsByItsSlash64) {
  const char* client = "2001:db8:1::1";
  const char* many[] = {"2001:db8:2::1", "2001:db8:2::2", "2001:db8:2::3"};
  const char* reader_from = "2001:db8:3::1";
  if (!HasAddress(reader_from)) {
    if (std::getenv("KUVO_NETNS") != nullptr) FAIL() << "no address " << reader_from;
    GTEST_SKIP() << "needs IPv6 addresses on loopback (run through ctest)";
  }
  ServerOptions o;
  o.unsent_answer_total = 5 * kPiece;
  PiecesServer s(std::size_t{16} << 20, o, "[::1]:0");
  const int port = s.server.Port();
  // The client holds two pieces, each of the /64's addresses one: five fill the total.
  RawClient c1(port, Get("/bir"), client), c2(port, Get("/iki"), client);
  std::vector<std::unique_ptr<RawClient>> others;
  for (const char* from : many) {
    others.push_back(std::make_unique<RawClient>(port, Get("/x"), from));
  }
  Settled(s.made);
  ASSERT_EQ(s.server.UnsentAnswerBytes(), 5 * kPiece);

  RawClient reader(port, Get("/okuyan"), reader_from);
  EXPECT_TRUE(Dechunk(reader.ReadToEnd()).whole);
  int cut = 0;
  for (auto& other : others) cut += Dechunk(other->ReadToEnd()).whole ? 0 : 1;
  EXPECT_EQ(cut, 1);
  EXPECT_TRUE(Dechunk(c1.ReadToEnd()).whole);
  EXPECT_TRUE(Dechunk(c2.ReadToEnd()).whole);
}

}  // namespace
}  // namespace kuvo::http
