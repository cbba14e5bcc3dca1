/*
 * Checks the address rules, host and URL parsing, and then the clients themselves, by sending real
 * HTTP requests to small servers on loopback addresses. The parsing and classification tests are
 * plain tables of input and expected result. In the client tests names are answered by an
 * in-process table or by a stub, and connection or request counters on the servers show whether a
 * refusal came before a socket was opened. Since the servers live on addresses the guard normally
 * refuses, a test that must reach one lifts or narrows the address check, pins the pair, or uses a
 * plain Client.
 */
#include "pkg/httpclient/guard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_http.hpp"

namespace kuvo::httpclient {
namespace {

using kuvo::testing::FakeHttpServer;
using kuvo::testing::HttpRequest;
using kuvo::testing::HttpResponseWriter;
using ::testing::HasSubstr;

// Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value.
// Text that does not parse marks the test as failed and yields a default address, so the rest of
// the table still runs.
IPAddress ip(std::string_view text) {
  auto a = IPAddress::Parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IPAddress());
}

TEST(IsBlockedIPTest, OnlyGlobalUnicastPasses) {
  struct Case {
    const char* address;
    bool blocked;
  };
  const std::vector<Case> cases = {
      // IPv4
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"10.1.2.3", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"169.254.169.254", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.0.0.8", true},
      {"192.0.2.1", true},
      {"192.88.99.1", true},
      {"192.168.1.1", true},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.51.100.7", true},
      {"203.0.113.9", true},
      {"224.0.0.1", true},
      {"239.1.2.3", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"1.1.1.1", false},
      {"93.184.216.34", false},
      // IPv6
      {"::", true},
      {"::1", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"ff02::1", true},
      {"ff0e::1", true},
      {"100::1", true},
      {"64:ff9b:1::808:808", true},
      {"5f00::1", true},
      {"2001:db8::1", true},
      {"2001:2::1", true},
      {"2001:10::1", true},
      {"3fff::1", true},
      {"2606:4700:4700::1111", false},
      {"2a00:1450:4001::200e", false},
      // IPv4 carried in IPv6
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"::8.8.8.8", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::808:808", false},
      {"2002:7f00:1::1", true},
      {"2002:c0a8:101::1", true},
      {"2002:808:808::1", false},
      // Teredo: the client address is the bitwise NOT of the last 32 bits.
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", true},   // client 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},   // client 192.0.2.45
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},  // client 8.8.8.8
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(IsBlockedIP(ip(tc.address)), tc.blocked) << tc.address;
  }
}

TEST(ParseIPv4LenientTest, ReadsTheNumericFormsTheSystemAccepts) {
  struct Case {
    const char* host;
    const char* want;  // nullptr: not an address
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0X7F000001", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"10.0.258", "10.0.1.2"},
      {"127.0.0.1.", "127.0.0.1"},
      {"0", "0.0.0.0"},
      {"256.0.0.1", nullptr},
      {"08.0.0.1", nullptr},
      {"0x", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1..2", nullptr},
      {"4294967296", nullptr},
      {"127.0.0.256", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
      {".", nullptr},
  };
  for (const auto& tc : cases) {
    auto got = ParseIPv4Lenient(tc.host);
    if (tc.want == nullptr) {
      // The streamed text is evaluated only when the expectation fails, that is when got holds an
      // address, so got is not dereferenced while empty.
      EXPECT_FALSE(got.has_value()) << tc.host << " -> " << got->String();
    } else {
      // ASSERT ends the test here because the next line dereferences got.
      ASSERT_TRUE(got.has_value()) << tc.host;
      EXPECT_EQ(got->String(), tc.want) << tc.host;
    }
  }
}

TEST(SplitURLTest, NeedsAnAuthorityAndNormalisesNumericHosts) {
  // The scheme comes back in lower case while the host keeps the case it was written in;
  // lower-casing for comparison is left to PinnedHost.
  auto ok = SplitURL("HTTP://Example.COM:8080/a?b=c#d");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->scheme, "http");
  EXPECT_EQ(ok->host, "Example.COM");
  EXPECT_EQ(ok->port, "8080");

  // The brackets are removed, and a missing port stays empty instead of becoming the scheme's
  // default.
  auto v6 = SplitURL("http://[::1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "");

  auto octal = SplitURL("http://0177.0.0.1/x");
  ASSERT_TRUE(octal);
  EXPECT_EQ(octal->host, "127.0.0.1");

  // "localhost:8080" fails because without "//" there is no authority, and what precedes the colon
  // reads as a scheme. The rows with braces stand for templates whose placeholders were never
  // filled in.
  for (const char* bad : {"http:///x", "http:/x", "http://", "/relative", "localhost:8080",
                          "http://{{host}}/", "http://h:{{port}}/", "plain words"}) {
    EXPECT_FALSE(SplitURL(bad)) << bad;
  }
  EXPECT_FALSE(SplitURL(std::string_view("http://a.example\0.b/", 20)));
}

// A loopback IPv6 listener (the shared fake serves IPv4 only) that answers every request with
// 200 "ok" and closes the connection.
class V6Server {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then writes back into addr. If a
  // step fails, for example on a machine without IPv6, fd_ ends as -1 and no thread is started, so
  // callers must ask Ok() before they rely on the port.
  V6Server() {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(addr.sin6_port);
    // Started last, once the socket is listening, because serve() uses fd_ straight away.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown makes the blocked accept return an error, which ends serve(), then
  // the thread is joined, and only then is the descriptor closed, so its number cannot be reused
  // while the thread still accepts on it. After a failed construction there is no thread to join.
  ~V6Server() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  int Port() const { return port_; }
  // Read by the test while the serving thread increments it, hence the atomic.
  size_t Connections() const { return connections_.load(); }

 private:
  void serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Counted before anything is read, so a connection that never sends a request still shows
      // up.
      ++connections_;
      std::string got;
      char buf[1024];
      // The blank line that ends the headers may be split between two reads, so the search covers
      // everything gathered so far. A request body is not waited for.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // Content-Length matches the two bytes of "ok", and "Connection: close" tells the client not
      // to keep for reuse a socket that is closed right after the reply.
      std::string_view reply =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!write(c, reply.data(), reply.size());
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<size_t> connections_{0};
  std::thread thread_;
};

// Answers from a fixed table; any other name fails the test, so no lookup ever leaves the
// process.
struct TableResolver {
  // Names are matched exactly, case included, and the values must be address literals that
  // IPAddress::Parse accepts.
  std::map<std::string, std::vector<std::string>> answers;
  // The lock and the log are held through shared pointers, so resolvers handed out by Get() write
  // to the same log that Asked() reads, and both stay alive as long as a client keeps its
  // resolver.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  // The callback takes its own copy of answers, so the table must be filled before Get() is
  // called; later changes do not reach it.
  Resolver Get() const {
    return [answers = answers, mu = mu, asked = asked](
               const Context&, const std::string& host) -> Result<std::vector<IPAddress>> {
      {
        // The lock covers only the shared log; answers is a private copy that is only read.
        std::lock_guard lock(*mu);
        asked->push_back(host);
      }
      auto it = answers.find(host);
      if (it == answers.end()) {
        ADD_FAILURE() << "unexpected lookup of " << host;
        return Fail(errors::New("no such host"));
      }
      std::vector<IPAddress> out;
      for (const auto& a : it->second) out.push_back(*IPAddress::Parse(a));
      return out;
    };
  }
  // Returns a copy made under the lock, so the caller can go through it while lookups continue.
  std::vector<std::string> Asked() const {
    std::lock_guard lock(*mu);
    return *asked;
  }
};

// Different 127.x addresses let one test run servers that count as different hosts.
FakeHttpServer okServer(std::string address = "127.0.0.1") {
  return FakeHttpServer([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "ok"); },
                        std::move(address));
}

TEST(GuardedClientTest, LoopbackInEveryDisguiseIsRefusedBeforeAnyConnection) {
  FakeHttpServer v4([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "ok"); });
  V6Server v6;
  const std::string p4 = std::to_string(v4.Port());
  const std::string p6 = std::to_string(v6.Port());
  TableResolver resolver;
  resolver.answers = {{"loopback.test", {"127.0.0.1"}},
                      {"mixed.test", {"127.0.0.1", "93.184.216.34"}},
                      {"public-first.test", {"93.184.216.34", "10.1.2.3"}}};

  struct Case {
    std::string url;
    std::string host;     // as the refusal names it
    std::string address;  // the first blocked address
    bool reachable;       // served by a fake here once private targets are allowed
    bool needs_v6;
  };
  // The host column follows SplitURL: numeric forms such as 0177.0.0.1 are named as the dotted
  // quad, while IPv6 literals keep their spelling and "127.0.0.1." keeps its dot. The address
  // column shows mapped addresses unmapped. In public-first.test the first address is acceptable
  // and the second is not, so the row passes only if every resolved address is checked.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + p4 + "/", "127.0.0.1", "127.0.0.1", true, false},
      {"http://[::1]:" + p6 + "/", "::1", "::1", true, true},
      {"http://[::ffff:127.0.0.1]:" + p4 + "/", "::ffff:127.0.0.1", "127.0.0.1", true, false},
      {"http://[::ffff:7f00:1]:" + p4 + "/", "::ffff:7f00:1", "127.0.0.1", true, false},
      {"http://0.0.0.0:" + p4 + "/", "0.0.0.0", "0.0.0.0", true, false},
      {"http://0177.0.0.1:" + p4 + "/", "127.0.0.1", "127.0.0.1", true, false},
      {"http://2130706433:" + p4 + "/", "127.0.0.1", "127.0.0.1", true, false},
      {"http://0x7f.1:" + p4 + "/", "127.0.0.1", "127.0.0.1", true, false},
      {"http://127.0.0.1.:" + p4 + "/", "127.0.0.1.", "127.0.0.1", true, false},
      {"http://loopback.test:" + p4 + "/", "loopback.test", "127.0.0.1", true, false},
      {"http://mixed.test:" + p4 + "/", "mixed.test", "127.0.0.1", true, false},
      // Nothing here answers for the public address, so this one is only ever refused.
      {"http://public-first.test:" + p4 + "/", "public-first.test", "10.1.2.3", false, false},
  };
  // The second pass, with private addresses allowed, proves that the same URLs do reach a server.
  // Without it, a refusal in the first pass could not be told from a URL that leads nowhere.
  for (bool allow : {false, true}) {
    auto client = NewGuardedClient({.allow_private = allow, .resolver = resolver.Get()});
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.url + (allow ? " (private allowed)" : ""));
      if (tc.needs_v6 && !v6.Ok()) continue;
      if (allow && !tc.reachable) continue;
      // The servers are shared by all rows, so each row compares against the counts from just
      // before its own request.
      size_t before4 = v4.Connections();
      size_t before6 = v6.Connections();
      auto resp = client->Do(Context::Background(), {.url = tc.url});
      if (allow) {
        ASSERT_TRUE(resp) << resp.error().Message();
        EXPECT_EQ(resp->body, "ok");
        continue;
      }
      // A plain branch instead of ASSERT_FALSE, so one address that gets through is reported and
      // the remaining rows still run.
      if (resp) {
        ADD_FAILURE() << "reached";
        continue;
      }
      EXPECT_TRUE(errors::Is(resp.error(), ErrDialBlocked)) << resp.error().Message();
      EXPECT_THAT(resp.error().Message(),
                  HasSubstr(ErrDialBlocked.Message() + ": " + tc.host + " (" + tc.address + ")"));
      EXPECT_EQ(v4.Connections(), before4);
      EXPECT_EQ(v6.Connections(), before6);
    }
  }
  // Literal hosts, however written, never reach a resolver.
  for (const auto& host : resolver.Asked()) EXPECT_THAT(host, ::testing::EndsWith(".test"));
}

TEST(GuardedClientTest, RedirectFromAnAllowedToAForbiddenAddressIsRefused) {
  // Declared before the redirecting server, whose handler holds a reference to it, so it is
  // destroyed after that server.
  FakeHttpServer forbidden = okServer("127.0.0.3");
  FakeHttpServer allowed([&](const HttpRequest&, HttpResponseWriter& w) {
    w.SetHeader("Location", forbidden.BaseURL() + "/");
    w.Reply(302, "");
  }, "127.0.0.2");
  // 127.0.0.2 stands for a public host here; everything else keeps the real rules.
  auto client = NewGuardedClient({.max_redirects = 5, .is_blocked = [](const IPAddress& a) {
                                    return a.String() != "127.0.0.2" && IsBlockedIP(a);
                                  }});
  auto resp = client->Do(Context::Background(), {.url = allowed.BaseURL() + "/"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::Is(resp.error(), ErrDialBlocked)) << resp.error().Message();
  EXPECT_THAT(resp.error().Message(), HasSubstr("127.0.0.3 (127.0.0.3)"));
  // One request shows that the first hop was allowed and answered; the zero below shows that the
  // redirect target was refused before a connection was opened.
  EXPECT_EQ(allowed.RequestCount(), 1u);
  EXPECT_EQ(forbidden.Connections(), 0u);
}

TEST(GuardedClientTest, ResolutionFailureIsReported) {
  Resolver failing = [](const Context&, const std::string&) -> Result<std::vector<IPAddress>> {
    return Fail(errors::New("lookup failed"));
  };
  // The host is a name and not a numeric address, so it has to go through the failing resolver.
  // The error must keep the resolver's own text and also count as a dial error, which tells
  // callers that nothing was sent.
  auto client = NewGuardedClient({.resolver = failing});
  auto resp = client->Do(Context::Background(), {.url = "http://broken.test/"});
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), HasSubstr("adres çözümlenemedi: lookup failed"));
  EXPECT_TRUE(IsDialError(resp.error()));
}

TEST(GuardedClientTest, WholeRequestLimitHoldsEvenWhenARequestAsksForMore) {
  // The headers and part of the body arrive at once and then the server stalls, so a limit that
  // covered only connecting or waiting for headers would not end this request.
  FakeHttpServer stalled([](const HttpRequest&, HttpResponseWriter& w) {
    w.WriteHead(200);
    w.Write("partial");
    w.Sleep(std::chrono::seconds(30));
  });
  // The client's 200 ms must win over the hour the request asks for, because the shorter of the
  // two limits applies.
  auto client = NewGuardedClient(
      {.allow_private = true, .timeout = std::chrono::milliseconds(200)});
  auto resp = client->Do(Context::Background(),
                         {.url = stalled.BaseURL() + "/", .timeout = std::chrono::hours(1)});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::Is(resp.error(), ErrTimeout)) << resp.error().Message();
}

// /r/N redirects to /r/N-1 until N is 0, which answers 200.
FakeHttpServer chainServer() {
  return FakeHttpServer([](const HttpRequest& req, HttpResponseWriter& w) {
    // Skips the three characters of "/r/", so "/r/2" gives 2.
    int n = std::stoi(req.path.substr(3));
    if (n == 0) return w.Reply(200, "done");
    // The target is a path without a host, so the client must resolve it against the URL that
    // answered.
    w.SetHeader("Location", "/r/" + std::to_string(n - 1));
    w.Reply(302, "");
  });
}

TEST(RedirectCapTest, EachClientFollowsExactlyItsCap) {
  FakeHttpServer srv = chainServer();
  // Every hop stays on this one host and port, so a single pair covers the whole chain for the
  // pinned client.
  const std::string pin = "127.0.0.1:" + std::to_string(srv.Port());
  struct Case {
    std::string name;
    std::shared_ptr<Client> client;
    int cap;
  };
  const std::vector<Case> cases = {
      {"guarded, none", NewGuardedClient({.allow_private = true, .max_redirects = 0}), 0},
      {"guarded, two", NewGuardedClient({.allow_private = true, .max_redirects = 2}), 2},
      {"guarded, five", NewGuardedClient({.allow_private = true, .max_redirects = 5}), 5},
      {"pinned", NewPinnedClient({.hosts = {pin}}), 2},
  };
  for (const auto& tc : cases) {
    // Tests each cap at its edge: with a cap of 2, a chain of 2 must succeed and a chain of 3 must
    // fail.
    for (int n : {tc.cap, tc.cap + 1}) {
      SCOPED_TRACE(tc.name + ", chain of " + std::to_string(n));
      size_t before = srv.RequestCount();
      auto resp = tc.client->Do(Context::Background(), {.url = srv.BaseURL() + "/r/" +
                                                                std::to_string(n)});
      if (n <= tc.cap) {
        ASSERT_TRUE(resp) << resp.error().Message();
        EXPECT_EQ(resp->body, "done");
      } else {
        ASSERT_FALSE(resp);
        EXPECT_TRUE(errors::Is(resp.error(), ErrTooManyRedirects));
        EXPECT_THAT(resp.error().Message(), HasSubstr("çok fazla yönlendirme"));
      }
      // The first request plus each redirect followed. With a cap of 2, a chain of 3 gives min(3,
      // 2) + 1 = 3 requests: the third redirect is received, but its target is not requested.
      EXPECT_EQ(srv.RequestCount() - before, static_cast<size_t>(std::min(n, tc.cap) + 1));
    }
  }
}

TEST(PinnedHostTest, HostAndPortAsTheAllowSetHoldsThem) {
  struct Case {
    const char* url;
    const char* want;
  };
  // A missing port becomes 443 or 80 by scheme, surrounding spaces are ignored and IPv6 hosts keep
  // their brackets. "localhost:8888" gives an empty result because it has no "//" authority, so an
  // address configured without a scheme adds no pair.
  const std::vector<Case> cases = {
      {"https://Search.Example.COM/search", "search.example.com:443"},
      {"http://Search.Example.com", "search.example.com:80"},
      {"  http://searx.local:8888/search?q=x  ", "searx.local:8888"},
      {"http://[::1]:8888/", "[::1]:8888"},
      {"https://[FE80::1]/", "[fe80::1]:443"},
      {"http://10.0.0.5:8080", "10.0.0.5:8080"},
      {"searxng", ""},
      {"localhost:8888", ""},
      {"http://", ""},
      {"http://bad host/", ""},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(PinnedHost(tc.url), tc.want) << tc.url;
}

TEST(PinnedClientTest, ConnectsOnlyToItsPairs) {
  // "/away?URL" redirects to the URL in the query, so a row can start at an allowed pair and leave
  // it.
  FakeHttpServer pinned([](const HttpRequest& req, HttpResponseWriter& w) {
    if (req.path == "/away") {
      w.SetHeader("Location", req.query);
      return w.Reply(302, "");
    }
    w.Reply(200, "ok");
  });
  FakeHttpServer other = okServer();
  V6Server v6;
  const std::string port = std::to_string(pinned.Port());
  TableResolver resolver;
  // The key has the spelling used in the request URL, because the table matches exactly, while the
  // allow-set below spells the same name differently. The row passes only if pairs are compared
  // without regard to case and the resolver gets the host as written.
  resolver.answers = {{"SEARCH.test", {"127.0.0.1"}}};
  // The padded and the empty entry check that the client trims its pairs and drops blank ones.
  std::vector<std::string> hosts = {" 127.0.0.1:" + port + " ", "", "Search.TEST:" + port};
  if (v6.Ok()) hosts.push_back("[::1]:" + std::to_string(v6.Port()));
  auto client = NewPinnedClient({.hosts = hosts, .resolver = resolver.Get()});

  struct Case {
    std::string url;
    std::string refused;  // empty: reached
  };
  // "localhost" would lead to the pinned server's own port, yet it is refused because pairs are
  // compared by name and not by the address behind them. It is also absent from the resolver's
  // table, so looking it up before refusing would fail the test.
  std::vector<Case> cases = {
      {pinned.BaseURL() + "/", ""},
      {"http://SEARCH.test:" + port + "/", ""},
      {other.BaseURL() + "/", "127.0.0.1:" + std::to_string(other.Port())},
      {"http://localhost:" + port + "/", "localhost:" + port},
      {pinned.BaseURL() + "/away?" + other.BaseURL() + "/",
       "127.0.0.1:" + std::to_string(other.Port())},
  };
  if (v6.Ok()) cases.push_back({"http://[::1]:" + std::to_string(v6.Port()) + "/", ""});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto resp = client->Do(Context::Background(), {.url = tc.url});
    if (tc.refused.empty()) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->body, "ok");
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_TRUE(errors::Is(resp.error(), ErrDialBlocked)) << resp.error().Message();
    EXPECT_THAT(resp.error().Message(),
                HasSubstr(ErrDialBlocked.Message() + ": " + tc.refused +
                          " (izinli arama adresi değil)"));
  }
  // Covers both the direct request to this server and the redirect to it.
  EXPECT_EQ(other.Connections(), 0u);
}

// Echoes which credential-like headers arrived; /to?URL redirects to URL.
FakeHttpServer credentialServer(std::string address) {
  // The query is everything after the first "?", so a target may carry a "/to?URL" of its own,
  // which makes chains over several servers possible.
  return FakeHttpServer([](const HttpRequest& req, HttpResponseWriter& w) {
    if (req.path == "/to") {
      w.SetHeader("Location", req.query);
      return w.Reply(307, "");
    }
    std::string seen;
    // Names are reported in this fixed order whatever order they arrived in, so the body can be
    // compared with one exact string.
    for (const char* name :
         {"Authorization", "Cookie", "Proxy-Authorization", "X-Api-Key", "X-Plain"}) {
      if (req.Header(name)) seen += seen.empty() ? name : std::string(",") + name;
    }
    w.Reply(200, seen);
  }, std::move(address));
}

TEST(RedirectCredentialsTest, StayWithTheirOrigin) {
  FakeHttpServer a = credentialServer("127.0.0.2");
  // Same address as the first server but another port, which already makes it a different origin.
  FakeHttpServer a_other_port = credentialServer("127.0.0.2");
  FakeHttpServer b = credentialServer("127.0.0.3");
  const std::string all = "Authorization,Cookie,Proxy-Authorization,X-Api-Key,X-Plain";
  struct Case {
    std::string name;
    std::string url;
    std::string want;
  };
  // The last row goes from a to b and back to a. The credentials dropped on the way to b must not
  // reappear, although the final request is again to the origin they were meant for.
  const std::vector<Case> cases = {
      {"same origin", a.BaseURL() + "/to?" + a.BaseURL() + "/end", all},
      {"other port", a.BaseURL() + "/to?" + a_other_port.BaseURL() + "/end", "X-Plain"},
      {"other host", a.BaseURL() + "/to?" + b.BaseURL() + "/end", "X-Plain"},
      {"there and back", a.BaseURL() + "/to?" + b.BaseURL() + "/to?" + a.BaseURL() + "/end",
       "X-Plain"},
  };
  // A default Client follows redirects and has no address check, so the loopback servers can be
  // reached directly.
  Client client;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The header is sent as "x-api-key" but declared sensitive as "X-API-Key", so it is dropped
    // only if the names are compared without regard to case. X-Plain is not declared and must
    // survive every redirect.
    auto resp = client.Do(Context::Background(), {.url = tc.url,
                                                  .headers = {{"Authorization", "Bearer s"},
                                                              {"Cookie", "c=1"},
                                                              {"Proxy-Authorization", "Basic x"},
                                                              {"x-api-key", "k"},
                                                              {"X-Plain", "p"}},
                                                  .sensitive_headers = {"X-API-Key"}});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, tc.want);
  }
}

TEST(RequestValidationTest, NothingThatCouldSplitARequestIsSent) {
  FakeHttpServer srv = okServer();
  struct Case {
    std::string name;
    std::string method;
    Headers headers;
  };
  // Written out unchecked, the first method would put a complete extra request ahead of the real
  // one, and a CR or LF in a header would start a new header line. The NUL row gives its length of
  // 3 explicitly, since the string would otherwise end at "1".
  const std::vector<Case> cases = {
      {"method with a request line", "GET / HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", {}},
      {"method with a space", "PO ST", {}},
      {"header name with CRLF", "GET", {{"X-A\r\nX-Injected", "1"}}},
      {"header name with a space", "GET", {{"X A", "1"}}},
      {"header name with a colon", "GET", {{"X-A:", "1"}}},
      {"empty header name", "GET", {{"", "1"}}},
      {"header value with CRLF", "GET", {{"X-A", "1\r\nX-Injected: 1"}}},
      {"header value with LF", "GET", {{"X-A", "1\nX-Injected: 1"}}},
      {"header value with NUL", "GET", {{"X-A", std::string("1\0X", 3)}}},
  };
  Client client;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto resp = client.Do(Context::Background(),
                          {.method = tc.method, .url = srv.BaseURL() + "/", .headers = tc.headers});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(errors::Is(resp.error(), ErrInvalidRequest)) << resp.error().Message();
  }
  // No connection at all was opened, so the requests were rejected before dialling and not merely
  // before sending.
  EXPECT_EQ(srv.Connections(), 0u);

  // Guards against checks that are too strict: "-" is a valid token character in a method, and a
  // tab is allowed in a header value.
  auto fine = client.Do(Context::Background(), {.method = "M-SEARCH",
                                                .url = srv.BaseURL() + "/",
                                                .headers = {{"X-Tab", "a\tb"}}});
  ASSERT_TRUE(fine) << fine.error().Message();
  EXPECT_EQ(srv.Requests().back().method, "M-SEARCH");
}

}  // namespace
}  // namespace kuvo::httpclient
