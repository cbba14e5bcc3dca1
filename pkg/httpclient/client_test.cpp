/*
 * Runs Client against scripted servers on loopback addresses and compares what the caller gets
 * back with what the server recorded. A handler lambda plays the server side of a test, while the
 * client side goes through Do for a whole reply, Send for a reply that is read step by step, or
 * Stream for callbacks. Failures are matched in two ways: errors::Is finds a cause inside a
 * wrapped error, while SameAs demands the context's own error with nothing around it. Handlers and
 * option callbacks capture locals by reference, so those locals have to outlive the servers and
 * clients that use them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/httpclient/httpclient.hpp"
#include "testing/fake_http.hpp"

namespace kuvo::httpclient {
namespace {

using namespace std::chrono_literals;
using kuvo::testing::FakeHttpServer;
using kuvo::testing::HttpRequest;
using kuvo::testing::HttpResponseWriter;
using kuvo::testing::RefusingPort;
using ::testing::HasSubstr;

TEST(ClientTest, SendsRequestAndReadsWholeReply) {
  FakeHttpServer srv([](const HttpRequest& req, HttpResponseWriter& w) {
    w.SetHeader("X-Echo-Method", req.method);
    w.Reply(201, "{\"ok\":true}");
  });
  Client c;
  Request req;
  req.method = "POST";
  req.url = srv.BaseURL() + "/api/thing?x=1";
  req.headers = {{"Content-Type", "application/json"}, {"X-Token", "abc"}};
  req.body = "{\"a\":1}";
  auto resp = c.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "{\"ok\":true}");
  // The server set X-Echo-Method in mixed case, so this lookup passes only if header names are
  // matched without regard to case.
  EXPECT_EQ(GetHeader(resp->headers, "x-echo-method"), "POST");

  auto got = srv.Requests();
  // An ASSERT rather than an EXPECT, because the lines below index got[0] and must not run on an
  // empty list.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  // "/api/thing?x=1" is recorded in two parts, and the question mark belongs to neither.
  EXPECT_EQ(got[0].path, "/api/thing");
  EXPECT_EQ(got[0].query, "x=1");
  EXPECT_EQ(got[0].body, "{\"a\":1}");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("X-Token"), "abc");
  // libcurl can add "Expect: 100-continue" to a POST by itself, which makes the client wait before
  // it sends the body. nullopt means the header was absent, not merely empty.
  EXPECT_EQ(got[0].Header("Expect"), std::nullopt);
}

// libcurl marks a POST body as application/x-www-form-urlencoded when no Content-Type is given.
// The client has to suppress that default, or a server could parse an arbitrary body as form
// fields.
TEST(ClientTest, PostWithoutContentTypeIsNotLabelledAsForm) {
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, ""); });
  Client c;
  auto resp = c.Do(Context::Background(), {.method = "POST", .url = srv.BaseURL(), .body = "x"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(srv.Requests()[0].Header("Content-Type"), std::nullopt);
}

TEST(ClientTest, ConnectionsAreReused) {
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "hi"); });
  Client c;
  // Do reads each reply to its end before the next turn, which leaves the connection free for
  // reuse. Opening a new one per request would make the count below 3 instead of 1.
  for (int i = 0; i < 3; ++i) {
    auto resp = c.Do(Context::Background(), {.url = srv.BaseURL()});
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  EXPECT_EQ(srv.Connections(), 1u);
}

TEST(ClientTest, StreamsPiecesInOrderAndStopsWhenAsked) {
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) {
    for (const char* piece : {"one", "two", "three", "four"}) {
      // The pause keeps neighbouring pieces from arriving in one read; without it "onetwo" could
      // reach the callback as a single piece. A false result from either call ends the handler
      // early.
      if (!w.Write(piece) || !w.Sleep(20ms)) return;
    }
  });
  Client c;
  std::vector<std::string> pieces;
  int status = 0;
  Error err = c.Stream(
      Context::Background(), {.url = srv.BaseURL()},
      [&](const Response& r) {
        status = r.Status();
        return true;
      },
      [&](std::string_view d) {
        pieces.emplace_back(d);
        // Returning false stops the stream. After "one" the test is 1 < 2 and reading goes on;
        // after "two" it is 2 < 2, so "three" is never recorded.
        return pieces.size() < 2;
      });
  // A stop requested by the callback counts as success, so the returned Error must be empty.
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(status, 200);
  EXPECT_THAT(pieces, ::testing::ElementsAre("one", "two"));
}

// Each row makes the server misbehave in one way and names the error the caller must be able
// to tell apart.
TEST(ClientTest, FailuresAreDistinguishable) {
  // One failure scenario: cap is passed as max_response_bytes, and the rows that do not test the
  // limit leave it at 0. The wanted error is compared with errors::Is, so added context around it
  // is allowed.
  struct Case {
    const char* name;
    std::function<void(const HttpRequest&, HttpResponseWriter&)> handler;
    Options opts;
    int64_t cap;
    Error want;
  };
  // Ten times the 1000-byte cap used below. The handlers hold it by reference, so it must stay
  // alive while the servers in the loop run.
  std::string big(10000, 'x');
  Options header_limit;
  header_limit.header_timeout = 100ms;
  std::vector<Case> cases = {
      {"cap with length", [&](auto&, auto& w) { w.Reply(200, big, "text/plain"); }, {}, 1000,
       ErrResponseTooLarge},
      {"cap chunked",
       [&](auto&, auto& w) {
         // No Content-Length is set here, so the excess shows only by counting. The first write
         // fills the cap exactly and the failure belongs to the bytes after it.
         for (int i = 0; i < 10; ++i) w.Write(big.substr(0, 1000));
       },
       {}, 1000, ErrResponseTooLarge},
      {"cut mid body",
       [](auto&, auto& w) {
         w.Write("partial");
         w.Drop();
       },
       {}, 0, ErrUnexpectedEOF},
      {"cut mid length",
       [](auto&, auto& w) {
         // Promises 100 bytes but sends the 9 of "only some" before dropping, so the client can
         // tell that 91 are missing.
         w.SetHeader("Content-Length", "100");
         w.WriteHead(200);
         w.Write("only some");
         w.Drop();
       },
       {}, 0, ErrUnexpectedEOF},
      {"headers late", [](auto&, auto& w) { w.Sleep(30s); }, header_limit, 0, ErrTimeout},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeHttpServer srv(tc.handler);
    Client c(tc.opts);
    auto resp = c.Send(Context::Background(),
                       {.url = srv.BaseURL(), .max_response_bytes = tc.cap});
    // A failure may come from Send itself, as when the headers never arrive, or from a later Read.
    // Both routes end up in err so that the same checks serve every row.
    Error err;
    std::string body;
    if (!resp) {
      err = resp.error();
    } else {
      char buf[512];
      // The buffer is smaller than the cap, so the capped rows need at least two reads to collect
      // their 1000 bytes.
      for (;;) {
        auto n = (*resp)->Read(buf, sizeof buf);
        if (!n) {
          err = n.error();
          break;
        }
        // A count of zero is the regular end of the body. It leaves err empty, so a truncated
        // reply mistaken for a complete one fails the ASSERT below.
        if (*n == 0) break;
        body.append(buf, *n);
      }
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, tc.want)) << err.Message();
    // Every row gets as far as a connection, so none of these failures may be reported as a dial
    // error.
    EXPECT_FALSE(IsDialError(err)) << err.Message();
    if (tc.cap > 0) {
      // The limit does not discard what came before it: the caller still receives exactly 1000
      // bytes, and only then the error.
      EXPECT_EQ(body.size(), static_cast<size_t>(tc.cap));
    }
  }
}

TEST(ClientTest, RefusedConnectionIsADialFailure) {
  RefusingPort port;
  Client c;
  auto resp = c.Send(Context::Background(), {.method = "POST", .url = port.BaseURL() + "/x"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::Is(resp.error(), ErrConnectionRefused)) << resp.error().Message();
  EXPECT_TRUE(IsDialError(resp.error()));
  // Compares the whole text, including the method written as "Post" although the request said
  // "POST".
  EXPECT_EQ(resp.error().Message(), "Post \"" + port.BaseURL() + "/x\": dial tcp 127.0.0.1:" +
                                        std::to_string(port.Port()) +
                                        ": connect: connection refused");
}

TEST(ClientTest, TheErrorShowsTheAddressWithoutItsPassword) {
  RefusingPort port;
  const std::string host = "127.0.0.1:" + std::to_string(port.Port());
  Client c;
  auto resp = c.Send(Context::Background(), {.url = "http://ali:s3cret@" + host + "/api/tags"});
  ASSERT_FALSE(resp);
  // Only the password is masked; the user name stays. The message starts with "Get" because the
  // request names no method.
  EXPECT_EQ(resp.error().Message(), "Get \"http://ali:***@" + host + "/api/tags\": dial tcp " +
                                        host + ": connect: connection refused");
  // The masking must also hold in the structured error, since a caller can print its url field
  // without going through Message().
  const auto* u = errors::As<URLError>(resp.error());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->url.find("s3cret"), std::string::npos) << u->url;
}

TEST(ClientTest, ConnectionClosedBeforeReplyIsNotADialFailure) {
  // The connection is accepted and then dropped, so the request may already have reached the
  // server. That is why IsDialError has to be false here, unlike for a refused port.
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) { w.Drop(); });
  Client c;
  auto resp = c.Send(Context::Background(), {.url = srv.BaseURL()});
  ASSERT_FALSE(resp);
  EXPECT_FALSE(IsDialError(resp.error())) << resp.error().Message();
  EXPECT_THAT(resp.error().Message(), HasSubstr("Get \"" + srv.BaseURL() + "\": "));
}

TEST(ClientTest, CancelWhileIdleMidBodyReturnsTheContextsOwnError) {
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) {
    // This piece lets Send return and the first Read succeed, so the silence that follows falls in
    // the middle of the body.
    w.Write("first");
    w.Sleep(30s);
    w.Write("late");
  });
  Client c;
  // The context given to Send keeps governing later Read calls on the response, which is what the
  // second Read below depends on.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto resp = c.Send(ctx, {.url = srv.BaseURL()});
  ASSERT_TRUE(resp) << resp.error().Message();
  char buf[64];
  auto n = (*resp)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first");
  // The cancel arrives while the reader waits on a connection that carries nothing.
  std::jthread canceller([cancel = cancel] {
    // The delay gives the main thread time to block in Read. The jthread joins when it goes out of
    // scope, so it cannot outlive the test.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  n = (*resp)->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  // SameAs is stricter than errors::Is: the error must not carry the method and URL prefix that
  // other failures get.
  EXPECT_TRUE(n.error().SameAs(ErrCanceled)) << n.error().Message();
  // The error sticks.
  EXPECT_TRUE((*resp)->Read(buf, sizeof buf).error().SameAs(ErrCanceled));
}

TEST(ClientTest, DeadlineWhileWaitingForHeadersIsReturnedUnwrapped) {
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) { w.Sleep(30s); });
  Client c;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto resp = c.Send(ctx, {.url = srv.BaseURL()});
  ASSERT_FALSE(resp);
  // A deadline on the context gives ErrDeadlineExceeded, whereas the request's own timeout field
  // gives ErrTimeout, as RequestTimeoutCoversTheBody shows.
  EXPECT_TRUE(resp.error().SameAs(ErrDeadlineExceeded)) << resp.error().Message();
  cancel();
}

TEST(ClientTest, AlreadyCancelledContextSendsNothing) {
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, ""); });
  Client c;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto resp = c.Send(ctx, {.url = srv.BaseURL()});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().SameAs(ErrCanceled));
  // The error alone would not prove that nothing was sent; the server's count does.
  EXPECT_EQ(srv.RequestCount(), 0u);
}

TEST(ClientTest, RequestTimeoutCoversTheBody) {
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) {
    w.Write("a");
    w.Sleep(30s);
  });
  Client c;
  // The "a" arrives in time and the body then stalls. A timer that stopped at the headers would
  // leave Do waiting through the server's 30 seconds.
  auto resp = c.Do(Context::Background(), {.url = srv.BaseURL(), .timeout = 100ms});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::Is(resp.error(), ErrTimeout)) << resp.error().Message();
}

// Redirect server: /start answers with the status of the query to /end, which echoes what it
// received.
class RedirectTest : public ::testing::Test {
 protected:
  RedirectTest()
      : srv_([](const HttpRequest& req, HttpResponseWriter& w) {
          if (req.path == "/start") {
            // A relative address, so the client has to resolve it against the URL it requested.
            w.SetHeader("Location", "/end");
            // The bare query is the status, so "/start?302" answers 302. std::stoi throws on an
            // empty or non-numeric query, so tests must always supply a number.
            w.Reply(std::stoi(req.query), "");
          } else if (req.path == "/loop") {
            w.SetHeader("Location", "/loop");
            w.Reply(302, "");
          } else {
            // The space is always written, so a GET without a body echoes as "GET " with a
            // trailing blank.
            w.Reply(200, req.method + " " + req.body);
          }
        }) {}
  // Googletest builds a new fixture for each test, so request counts start from zero every time.
  FakeHttpServer srv_;
};

TEST_F(RedirectTest, MethodAndBodyFollowTheStatus) {
  struct Case {
    int status;
    std::string want;
  };
  // 301, 302 and 303 turn the POST into a GET and drop the body; 307 and 308 must repeat both
  // method and body.
  for (const auto& tc : std::vector<Case>{{301, "GET "},
                                          {302, "GET "},
                                          {303, "GET "},
                                          {307, "POST payload"},
                                          {308, "POST payload"}}) {
    SCOPED_TRACE(tc.status);
    Client c;
    auto resp = c.Do(Context::Background(),
                     {.method = "POST",
                      .url = srv_.BaseURL() + "/start?" + std::to_string(tc.status),
                      .body = "payload"});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, tc.want);
    // The reply carries the address that finally answered, not the one first requested.
    EXPECT_EQ(resp->url, srv_.BaseURL() + "/end");
  }
}

TEST_F(RedirectTest, HookSeesEachRedirectAndCanRefuseIt) {
  std::vector<RedirectInfo> seen;
  Error refused = errors::New("redirect refused");
  Options opts;
  // A non-empty Error refuses the redirect and becomes the cause of the request's failure. An
  // empty one lets it proceed, which is how redirectCap in guard.cpp allows hops within its cap.
  opts.check_redirect = [&](const RedirectInfo& info) {
    seen.push_back(info);
    return refused;
  };
  Client c(opts);
  auto resp = c.Do(Context::Background(), {.url = srv_.BaseURL() + "/start?302"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::Is(resp.error(), refused));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 302);
  EXPECT_EQ(seen[0].from, srv_.BaseURL() + "/start?302");
  // The hook receives the target already resolved: the server sent "/end", but the hook sees the
  // full URL.
  EXPECT_EQ(seen[0].to, srv_.BaseURL() + "/end");
  // Hops count from 1. The test info.hop > cap in redirectCap relies on this: a cap of 2 admits
  // hops 1 and 2 and refuses hop 3.
  EXPECT_EQ(seen[0].hop, 1);
  // Only /start was fetched, so the hook ran before anything was sent to the target.
  EXPECT_EQ(srv_.RequestCount(), 1u);
}

TEST_F(RedirectTest, NotFollowingReturnsTheRedirect) {
  Options opts;
  opts.follow_redirects = false;
  Client c(opts);
  auto resp = c.Do(Context::Background(), {.url = srv_.BaseURL() + "/start?302"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  // With following switched off the header is handed over as the server wrote it, not resolved to
  // a full URL.
  EXPECT_EQ(GetHeader(resp->headers, "Location"), "/end");
}

TEST_F(RedirectTest, EndlessRedirectsStop) {
  Options opts;
  opts.max_redirects = 3;
  Client c(opts);
  auto resp = c.Do(Context::Background(), {.url = srv_.BaseURL() + "/loop"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::Is(resp.error(), ErrTooManyRedirects)) << resp.error().Message();
  EXPECT_THAT(resp.error().Message(), HasSubstr("stopped after 3 redirects"));
  // The first request plus three followed redirects make four. The fourth 302 exceeds the limit
  // and fails without a fifth request.
  EXPECT_EQ(srv_.RequestCount(), 4u);
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // Stores the name as a bare pointer, so it must outlive the object; a string literal does. The
  // old value is copied before setenv, which may invalidate the pointer that getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist, so it is removed again rather than left
    // behind as an empty string.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClientTest, EnvironmentProxyIsIgnoredUnlessAsked) {
  FakeHttpServer proxy([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "proxy"); });
  FakeHttpServer target([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "direct"); });
  // libcurl reads the proxy for http URLs from the lower-case name only.
  ScopedEnv env("http_proxy", proxy.BaseURL());
  for (bool from_env : {false, true}) {
    SCOPED_TRACE(from_env);
    Options opts;
    opts.proxy_from_environment = from_env;
    Client c(opts);
    // A loopback target is never proxied, so both modes go direct.
    auto resp = c.Do(Context::Background(), {.url = target.BaseURL()});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, "direct");
  }
  EXPECT_EQ(proxy.RequestCount(), 0u);
}

TEST(DialCheckTest, SeesEveryAddressUnmappedAndPinsTheConnection) {
  // The server listens on 127.0.0.2 only; the resolver's answer is the only way to reach it,
  // since curl's own idea of "localhost" is 127.0.0.1 / ::1.
  FakeHttpServer srv([](const HttpRequest& req, HttpResponseWriter& w) {
    // Echoes the Host header, so the test can see that the name from the URL is kept although the
    // connection goes to an address chosen by the resolver.
    w.Reply(200, req.Header("Host").value_or(""));
  }, "127.0.0.2");
  // Guards the two vectors that the resolver and check_dial callbacks fill.
  std::mutex mu;
  std::vector<std::string> resolved_hosts;
  std::vector<IPAddress> seen;
  Options opts;
  opts.resolver = [&](const Context&, const std::string& host) -> Result<std::vector<IPAddress>> {
    std::lock_guard lock(mu);
    resolved_hosts.push_back(host);
    return std::vector<IPAddress>{*IPAddress::Parse("::ffff:127.0.0.2")};
  };
  opts.check_dial = [&](std::string_view, const IPAddress& a) {
    std::lock_guard lock(mu);
    seen.push_back(a);
    return Error();
  };
  Client c(opts);
  std::string url = "http://localhost:" + std::to_string(srv.Port()) + "/";
  auto resp = c.Do(Context::Background(), {.url = url});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "localhost:" + std::to_string(srv.Port()));
  EXPECT_THAT(resolved_hosts, ::testing::ElementsAre("localhost"));
  ASSERT_EQ(seen.size(), 1u);
  // Is4 decides which branch IsBlockedIP takes, so a check must be given the unmapped form to have
  // the address treated as IPv4.
  EXPECT_TRUE(seen[0].Is4());
  EXPECT_EQ(seen[0].String(), "127.0.0.2");
}

TEST(DialCheckTest, LiteralMappedAddressIsCheckedAsIPv4) {
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "ok"); },
                     "127.0.0.2");
  std::vector<std::string> seen;
  Options opts;
  opts.check_dial = [&](std::string_view host, const IPAddress& a) {
    // Records both arguments: the host as written in the URL but without its brackets, and the
    // address after unmapping.
    seen.push_back(std::string(host) + " " + a.String());
    return Error();
  };
  Client c(opts);
  auto resp = c.Do(Context::Background(),
                   {.url = "http://[::ffff:127.0.0.2]:" + std::to_string(srv.Port()) + "/"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "ok");
  EXPECT_THAT(seen, ::testing::ElementsAre("::ffff:127.0.0.2 127.0.0.2"));
}

TEST(DialCheckTest, OneRefusedAddressRefusesTheRequest) {
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "ok"); },
                     "127.0.0.2");
  Error blocked = errors::New("blocked address");
  std::vector<std::string> seen;
  Options opts;
  opts.resolver = [](const Context&, const std::string&) -> Result<std::vector<IPAddress>> {
    // The first address is acceptable and has a listener; the second is the one refused. Checking
    // only the address about to be used would let this request through.
    return std::vector<IPAddress>{*IPAddress::Parse("127.0.0.2"), *IPAddress::Parse("127.0.0.3")};
  };
  opts.check_dial = [&](std::string_view, const IPAddress& a) {
    seen.push_back(a.String());
    return a.String() == "127.0.0.3" ? blocked : Error();
  };
  Client c(opts);
  auto resp =
      c.Do(Context::Background(), {.url = "http://localhost:" + std::to_string(srv.Port())});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::Is(resp.error(), blocked)) << resp.error().Message();
  EXPECT_THAT(seen, ::testing::ElementsAre("127.0.0.2", "127.0.0.3"));
  // Counts connections rather than requests: the whole answer is checked before even the
  // acceptable address is dialled.
  EXPECT_EQ(srv.Connections(), 0u);
}

TEST(DialCheckTest, RedirectTargetsAreCheckedToo) {
  // Declared before the first server because that server's handler refers to it for the redirect
  // target.
  FakeHttpServer second([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "ok"); },
                        "127.0.0.3");
  FakeHttpServer first([&](const HttpRequest&, HttpResponseWriter& w) {
    w.SetHeader("Location", second.BaseURL() + "/");
    w.Reply(302, "");
  }, "127.0.0.2");
  Error blocked = errors::New("blocked address");
  Options opts;
  opts.check_dial = [&](std::string_view, const IPAddress& a) {
    return a.String() == "127.0.0.3" ? blocked : Error();
  };
  Client c(opts);
  auto resp = c.Do(Context::Background(), {.url = first.BaseURL()});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::Is(resp.error(), blocked)) << resp.error().Message();
  EXPECT_EQ(first.RequestCount(), 1u);
  // The refusal comes before a connection is opened, so the second server sees nothing at all.
  EXPECT_EQ(second.Connections(), 0u);
}

}  // namespace
}  // namespace kuvo::httpclient
