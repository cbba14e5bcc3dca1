/*
 * Tests the CORS middleware through a real Router, and the two origin checks directly on
 * hand-built requests. The middleware tests send contexts from MakeCtx through the router and read
 * the answer headers back. The origin tests are tables: each row fills in a request's headers,
 * leaving out those that are unset, and the row's name is printed when its expectation fails.
 */
#include "pkg/http/cors.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kuvo::http {
namespace {

// Builds a context for the one path these tests use. Both path fields get the same value, and
// headers are added in the order given.
Ctx MakeCtx(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = std::move(method);
  r.path = r.raw_path = "/api/x";
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return Ctx(std::move(r), Context::Background());
}

// Covers a list with one origin: a preflight, an ordinary request from that origin, and one from
// an origin outside the list.
TEST(CorsTest, AnswersPreflightAndDecoratesRequests) {
  Router router;
  CorsConfig cfg;
  cfg.allow_origins = {"https://app.example"};
  cfg.allow_methods = "GET,POST";
  cfg.allow_headers = "Content-Type,X-Kuvo-Auth";
  cfg.expose_headers = "Content-Length";
  cfg.max_age = 3600;
  router.Use(Cors(cfg));
  // Only GET has a route, so the 204 to the OPTIONS request below can come only from the
  // middleware.
  router.Get("/api/x", [](Ctx& c) { return c.SendString("ok"); });

  Ctx pre = MakeCtx("OPTIONS", {{"Origin", "https://app.example"},
                                {"Access-Control-Request-Method", "POST"}});
  // Handle returns an Error that tests false on success, so EXPECT_FALSE here means the request
  // went through.
  EXPECT_FALSE(router.Handle(pre));
  EXPECT_EQ(pre.Res().status, 204);
  EXPECT_EQ(pre.Res().headers.Get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(pre.Res().headers.Get("Access-Control-Allow-Methods"), "GET,POST");
  EXPECT_EQ(pre.Res().headers.Get("Access-Control-Allow-Headers"), "Content-Type,X-Kuvo-Auth");
  EXPECT_EQ(pre.Res().headers.Get("Access-Control-Max-Age"), "3600");
  // allow_credentials keeps its default of false, so the header must be absent and not merely
  // "false".
  EXPECT_FALSE(pre.Res().headers.Has("Access-Control-Allow-Credentials"));

  Ctx get = MakeCtx("GET", {{"Origin", "https://app.example"}});
  EXPECT_FALSE(router.Handle(get));
  EXPECT_EQ(get.Res().body, "ok");
  EXPECT_EQ(get.Res().headers.Get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(get.Res().headers.Get("Access-Control-Expose-Headers"), "Content-Length");

  // An unlisted origin is no error to the middleware: the request succeeds, and only the missing
  // allow header tells the browser to keep the answer from the page.
  Ctx other = MakeCtx("GET", {{"Origin", "https://evil.example"}});
  EXPECT_FALSE(router.Handle(other));
  EXPECT_FALSE(other.Res().headers.Has("Access-Control-Allow-Origin"));
}

// With a default config the origin is answered with "*" instead of being echoed, and the empty
// allow_headers makes the preflight repeat the header names the browser asked for.
TEST(CorsTest, EmptyListAllowsAnyOrigin) {
  Router router;
  router.Use(Cors({}));
  Ctx pre = MakeCtx("OPTIONS", {{"Origin", "https://x.example"},
                                {"Access-Control-Request-Method", "GET"},
                                {"Access-Control-Request-Headers", "X-Kuvo-User"}});
  EXPECT_FALSE(router.Handle(pre));
  EXPECT_EQ(pre.Res().status, 204);
  EXPECT_EQ(pre.Res().headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.Res().headers.Get("Access-Control-Allow-Headers"), "X-Kuvo-User");
  // A plain OPTIONS is not a preflight: it goes on and finds no route.
  Ctx plain = MakeCtx("OPTIONS", {});
  // Without Access-Control-Request-Method the middleware calls Next, and since this router has no
  // routes the error comes from there.
  EXPECT_TRUE(router.Handle(plain));
}

TEST(OriginTest, WhoMayOpenTheSocket) {
  struct Case {
    std::string name;
    // An unset value leaves the header out, which is allowed, while "" sends an empty Origin,
    // which has no host and must be found in the list.
    std::optional<std::string> origin;
    std::string host;
    std::vector<std::string> allowed;
    bool want;
  };
  const std::vector<std::string> one = {"http://app.example:4200"};
  const Case cases[] = {
      {"no Origin header", std::nullopt, "kuvo:8080", one, true},
      {"own host and port", "http://kuvo:8080", "kuvo:8080", one, true},
      {"own host in other letter case", "https://KUVO:8080", "kuvo:8080", one, true},
      {"own host, other port", "http://kuvo:9090", "kuvo:8080", one, false},
      {"listed origin", "http://app.example:4200", "kuvo:8080", one, true},
      {"listed origin differs in case", "http://APP.example:4200", "kuvo:8080", one, false},
      {"foreign origin", "http://evil.example", "kuvo:8080", one, false},
      {"empty Origin header", "", "kuvo:8080", one, false},
      {"empty list", "http://evil.example", "kuvo:8080", {}, true},
      {"star", "http://evil.example", "kuvo:8080", {"http://x", "*"}, true},
  };
  for (const auto& c : cases) {
    Request req;
    req.headers.Set("Host", c.host);
    // Set only when the row has a value, because OriginAllowed tests for the header's presence
    // before it looks at its content.
    if (c.origin) req.headers.Set("Origin", *c.origin);
    EXPECT_EQ(OriginAllowed(req, c.allowed), c.want) << c.name;
  }
}

// Which requests a page of another site sends that must not act: the browser's word
// (Sec-Fetch-Site) first, the Origin against the Host when a browser does not give it.
TEST(OriginTest, CrossSiteWrites) {
  struct Case {
    std::string name;
    std::string method;
    // Unset selects the fallback to OriginAllowed; a value that is present, even an unknown one,
    // keeps the decision on the Sec-Fetch-Site path.
    std::optional<std::string> site;    // Sec-Fetch-Site
    std::optional<std::string> origin;  // Origin
    std::vector<std::string> allowed;
    bool refused;
  };
  // The listed origin differs from the Host used below, so a row passes by the list or by the Host
  // but not by both.
  const std::vector<std::string> one = {"http://localhost:4200"};
  const Case cases[] = {
      {"curl: neither header", "POST", std::nullopt, std::nullopt, one, false},
      {"foreign origin, old browser", "POST", std::nullopt, "http://evil.example", one, true},
      {"foreign origin, no site", "DELETE", std::nullopt, "http://evil.example", one, true},
      {"opaque origin", "POST", std::nullopt, "null", one, true},
      {"own origin, old browser", "POST", std::nullopt, "http://127.0.0.1:8080", one, false},
      {"own host, other port", "POST", std::nullopt, "http://127.0.0.1:9090", one, true},
      {"listed origin, old browser", "PUT", std::nullopt, "http://localhost:4200", one, false},
      {"cross-site", "POST", "cross-site", "http://evil.example", one, true},
      {"cross-site without Origin", "POST", "cross-site", std::nullopt, one, true},
      {"same-site is another origin", "POST", "same-site", "http://localhost:3000", one, true},
      {"same-site from a listed origin", "POST", "same-site", "http://localhost:4200", one, false},
      {"cross-site from a listed origin", "PATCH", "cross-site", "http://localhost:4200", one,
       false},
      {"the browser's word over the Host", "POST", "cross-site", "http://127.0.0.1:8080", one,
       true},
      {"unknown site value", "POST", "elsewhere", "http://127.0.0.1:8080", one, true},
      {"same-origin", "POST", "same-origin", "http://127.0.0.1:8080", one, false},
      {"typed by the user", "POST", "none", std::nullopt, one, false},
      {"any origin allowed: empty list", "POST", "cross-site", "http://evil.example", {}, false},
      {"any origin allowed: star", "POST", std::nullopt, "http://evil.example", {"*"}, false},
      {"reading is never refused", "GET", "cross-site", "http://evil.example", one, false},
      {"HEAD", "HEAD", std::nullopt, "http://evil.example", one, false},
      {"preflight", "OPTIONS", "cross-site", "http://evil.example", one, false},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.headers.Set("Host", "127.0.0.1:8080");
    if (c.site) req.headers.Set("Sec-Fetch-Site", *c.site);
    if (c.origin) req.headers.Set("Origin", *c.origin);
    EXPECT_EQ(CrossSiteWrite(req, c.allowed), c.refused) << c.name;
  }
}

}  // namespace
}  // namespace kuvo::http
