#include "pkg/http/cors.hpp"

#include <gtest/gtest.h>

namespace kuvo::http {
namespace {

Ctx MakeCtx(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = std::move(method);
  r.path = r.raw_path = "/api/x";
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return Ctx(std::move(r), Context::Background());
}

TEST(CorsTest, AnswersPreflightAndDecoratesRequests) {
  Router router;
  CorsConfig cfg;
  cfg.allow_origins = {"https://app.example"};
  cfg.allow_methods = "GET,POST";
  cfg.allow_headers = "Content-Type,X-Kuvo-Auth";
  cfg.expose_headers = "Content-Length";
  cfg.max_age = 3600;
  router.Use(Cors(cfg));
  router.Get("/api/x", [](Ctx& c) { return c.SendString("ok"); });

  Ctx pre = MakeCtx("OPTIONS", {{"Origin", "https://app.example"},
                                {"Access-Control-Request-Method", "POST"}});
  EXPECT_FALSE(router.Handle(pre));
  EXPECT_EQ(pre.Res().status, 204);
  EXPECT_EQ(pre.Res().headers.Get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(pre.Res().headers.Get("Access-Control-Allow-Methods"), "GET,POST");
  EXPECT_EQ(pre.Res().headers.Get("Access-Control-Allow-Headers"), "Content-Type,X-Kuvo-Auth");
  EXPECT_EQ(pre.Res().headers.Get("Access-Control-Max-Age"), "3600");
  EXPECT_FALSE(pre.Res().headers.Has("Access-Control-Allow-Credentials"));

  Ctx get = MakeCtx("GET", {{"Origin", "https://app.example"}});
  EXPECT_FALSE(router.Handle(get));
  EXPECT_EQ(get.Res().body, "ok");
  EXPECT_EQ(get.Res().headers.Get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(get.Res().headers.Get("Access-Control-Expose-Headers"), "Content-Length");

  Ctx other = MakeCtx("GET", {{"Origin", "https://evil.example"}});
  EXPECT_FALSE(router.Handle(other));
  EXPECT_FALSE(other.Res().headers.Has("Access-Control-Allow-Origin"));
}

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
  EXPECT_TRUE(router.Handle(plain));
}

}  // namespace
}  // namespace kuvo::http
