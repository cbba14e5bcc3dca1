#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "internal/api/test_app.hpp"
#include "pkg/json/json.hpp"
#include "testing/eventually.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;

// Whatever a client sends, the process answers or closes the connection, never answers with a
// server fault, and keeps serving the next client.
TEST(BadInputTest, MalformedRequestsNeverEndTheServer) {
  Config cfg;
  cfg.BodyLimit = 1024;
  App app(cfg);

  std::string junk(4096, '\0');
  std::mt19937 rng(7);
  for (char& ch : junk) ch = static_cast<char>(rng() & 0xff);
  std::string chunked_flood =
      "POST /api/conversations HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 64; ++i) chunked_flood += "8000\r\n" + std::string(0x8000, 'a') + "\r\n";
  chunked_flood += "0\r\n\r\n";

  static constexpr char kControl[] =
      "GET /api/health HTTP/1.1\r\nHost: localhost\r\nX-A: a\0b\r\n\r\n";

  struct Case {
    std::string name, bytes;
    bool half_close;
  } cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", false},
      {"binary junk", junk, true},
      {"unknown version", "GET /api/health HTTP/9.9\r\nHost: localhost\r\n\r\n", false},
      {"missing target", "GET HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
      {"header without colon", "GET /api/health HTTP/1.1\r\nHost: localhost\r\nBozukBaslik\r\n\r\n",
       false},
      {"control byte in a header", std::string(kControl, sizeof kControl - 1), false},
      {"huge header", "GET /api/health HTTP/1.1\r\nHost: localhost\r\nX-Big: " +
                          std::string(200 * 1024, 'h') + "\r\n\r\n",
       false},
      {"huge target",
       "GET /" + std::string(200 * 1024, 'p') + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
       false},
      {"negative length",
       "POST /api/conversations HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n", false},
      {"length past 64 bits",
       "POST /api/conversations HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
       "184467440737095516160\r\n\r\n",
       false},
      {"two lengths",
       "POST /api/conversations HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n"
       "Content-Length: 5\r\n\r\n{}",
       false},
      {"bad chunk size",
       "POST /api/conversations HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\n",
       false},
      {"truncated body",
       "POST /api/conversations HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
       "Content-Length: 100\r\n\r\n{\"title\":",
       true},
      {"truncated chunked body",
       "POST /api/conversations HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10\r\nabc",
       true},
      {"declared body far above the limit",
       "POST /api/conversations HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1073741824\r\n\r\n" +
           std::string(64 * 1024, 'b'),
       false},
      {"chunked body far above the limit", chunked_flood, false},
      {"headers never finished", "GET /api/health HTTP/1.1\r\nHost: localhost\r\nX-A: b", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawReply r = RawExchange(app.Port(), tc.bytes, tc.half_close);
    // An answer, when there is one, blames the request, not the server.
    EXPECT_TRUE(r.status == 0 || (r.status >= 400 && r.status < 500)) << r.head;
    Reply health = app.Do("GET", "/api/health");
    EXPECT_EQ(health.status, 200);
  }
  // The declared oversized body is refused before it is read.
  RawReply big = RawExchange(app.Port(),
                             "POST /api/conversations HTTP/1.1\r\nHost: localhost\r\n"
                             "Content-Length: 1073741824\r\n\r\n");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, Body("too_large", "Request Entity Too Large"));
}

// A body of tiny values makes some forty times its bytes once parsed: whatever route reads it,
// the parse stops at the bound of values, answered 400 with its own message, and what it made
// is counted with the request until it is answered.
TEST(BadInputTest, BodiesOfTinyValuesStopAtTheBoundOfValues) {
  App app(Config{});
  // Close to the largest body: 1 MiB.
  constexpr std::size_t kItems = 340000;
  std::string tiny = R"({"title":"t","username":"ad","password":"parola123","x":[)";
  for (std::size_t i = 0; i < kItems; ++i) tiny += i == 0 ? "{}" : ",{}";
  tiny += "]}";
  std::string fields;
  for (std::size_t i = 0; i < 100000; ++i) fields += "a" + std::to_string(i) + "=&";
  std::string within = R"({"title":"t","x":[)";
  for (std::size_t i = 0; i < 60000; ++i) within += i == 0 ? "0" : ",0";
  within += "]}";
  // A multipart form's parts count as its fields, a part without a name too: the shortest named
  // part takes some forty bytes, an empty one nine.
  const std::string titled = "--b\r\nContent-Disposition: form-data; name=title\r\n\r\nt\r\n";
  std::string parts = titled;
  for (std::size_t i = 0; i < 70000; ++i) parts += "--b\r\n\r\n\r\n";
  parts += "--b--\r\n";
  std::string named = titled;
  for (std::size_t i = 0; i < 15000; ++i) {
    named += "--b\r\nContent-Disposition: form-data; name=a" + std::to_string(i) + "\r\n\r\n\r\n";
  }
  named += "--b--\r\n";
  // A part's header lines are values too: five parts of 15,000 short lines each pass the bound
  // together, one of 300,000 passes the bound of a head by itself.
  std::string lined = titled;
  for (std::size_t i = 0; i < 5; ++i) {
    lined += "--b\r\n";
    for (std::size_t j = 0; j < 15000; ++j) lined += "a:\r\n";
    lined += "\r\n\r\n";
  }
  lined += "--b--\r\n";
  std::string long_head = titled + "--b\r\n";
  for (std::size_t j = 0; j < 300000; ++j) long_head += ":\r\n";
  long_head += "\r\n\r\n--b--\r\n";
  const std::string json = "Content-Type: application/json";
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const std::string multipart = "Content-Type: multipart/form-data; boundary=b";
  struct Case {
    std::string path, type, body;
    int status;
    std::string answer;  // "" = not checked
  } cases[] = {
      {"/api/conversations", json, tiny, 400, Body("bad_request", kBodyTooManyValues)},
      {"/api/conversations", form, fields, 400, Body("bad_request", kBodyTooManyValues)},
      {"/api/conversations", multipart, parts, 400, Body("bad_request", kBodyTooManyValues)},
      {"/api/conversations", json, within, 201, ""},
      {"/api/conversations", multipart, named, 201, ""},
      {"/api/conversations", multipart, lined, 400, Body("bad_request", kBodyTooManyValues)},
      {"/api/conversations", multipart, long_head, 400,
       Body("bad_request", kBodyPartHeadTooLarge)},
      {"/api/conversations", json, "{", 400, Body("bad_request", kBadBody)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.type + " " + std::to_string(c.body.size()) + " bytes");
    ASSERT_LE(c.body.size(), std::size_t{1} << 20);
    Reply r = app.Do("POST", c.path, {c.type, "X-Kuvo-User: ayse"}, c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // Given back once each answer is written, which the client may see before the server is done.
  const http::Server& server = app.srv->httpServer();
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return server.RequestBytesHeld() == 0; }))
      << server.RequestBytesHeld();
}

// Whatever kind of body a route reads, what its parse makes is counted with the request before
// it grows: a JSON body of tiny values, and forms of as many tiny fields, URL-encoded or
// multipart, ask for room for at least their values (a JSON text and a multipart form step by
// step as they are made, so that one whose request gave way stops at its next step; a
// URL-encoded form at once, before any is made), and a refusal stops the parse.
TEST(BadInputTest, EveryKindOfBodyCountsWhatItsParseMakes) {
  constexpr std::size_t kFields = 20000;
  std::string tiny = R"({"x":[)", fields, parts, head = "--b\r\n";
  for (std::size_t i = 0; i < kFields; ++i) {
    tiny += i == 0 ? "{}" : ",{}";
    fields += "a" + std::to_string(i) + "=&";
    parts += "--b\r\nContent-Disposition: form-data; name=a" + std::to_string(i) + "\r\n\r\n\r\n";
    head += ":\r\n";
  }
  tiny += "]}";
  parts += "--b--\r\n";
  // One part whose head is as many short lines: each is a value.
  head += "\r\n\r\n--b--\r\n";
  struct Case {
    std::string type, body;
    bool in_steps;
  } cases[] = {
      {"application/json", tiny, true},
      {"application/x-www-form-urlencoded", fields, false},
      {"multipart/form-data; boundary=b", parts, true},
      {"multipart/form-data; boundary=b", head, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body.substr(0, 40));
    http::Request req;
    req.headers.Add("Content-Type", c.type);
    req.body = c.body;
    http::Ctx ctx(std::move(req), Context::Background());
    std::size_t asked = 0;
    int asks = 0;
    ctx.SetHoldBesides([&](std::size_t bytes) {
      asked = std::max(asked, bytes);
      ++asks;
      return true;
    });
    ASSERT_TRUE(parseBody(ctx).has_value());
    EXPECT_GE(asked, kFields * json::kParsedValueBytes);
    EXPECT_EQ(asks > 1, c.in_steps) << asks;
    ctx.SetHoldBesides([](std::size_t) { return false; });
    auto refused = parseBody(ctx);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(errors::Is(refused.error(), json::kErrNoRoom)) << refused.error().Message();
  }
}

}  // namespace
}  // namespace kuvo::api
