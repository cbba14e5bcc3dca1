/*
 * Exercises the router in memory, with no socket or server. A test declares routes, builds a Ctx
 * from a method and a path, then hands it to Handle and checks the returned Error or the body left
 * in the response. Handlers made by Named answer with their own name, so the body tells which
 * route was chosen. The lane and body limit tests instead ask the router about a request before
 * any handler runs. Declaration order matters throughout, because an earlier matching route
 * shadows a later one.
 */
#include "pkg/http/router.hpp"

#include <gtest/gtest.h>

namespace kuvo::http {
namespace {

// The path is copied unchanged into the raw, routed and target fields. The server would unescape
// and normalise it first (ToRequest), so here doubled slashes, letter case and "%C3%A7" reach the
// router's own matching as written.
Ctx MakeCtx(std::string method, std::string raw_path) {
  Request r;
  r.method = std::move(method);
  r.raw_path = raw_path;
  r.path = raw_path;
  r.target = raw_path;
  return Ctx(std::move(r), Context::Background());
}

// A handler that records its name as the body.
Handler Named(std::string name) {
  // The name is captured by value because the handler outlives this call.
  return [name](Ctx& c) {
    // Only a parameter called "id" shows in the body: "/api/workflows/w1/run" gives "run:w1",
    // while a route without one gives the bare name.
    const std::string id = c.Param("id");
    return c.SendString(name + (id.empty() ? "" : ":" + id));
  };
}

TEST(RouterTest, MatchingTable) {
  Router r;
  r.Get("/api/health", Named("health"));
  // Declared before "/:id", which would also match "runs" as a parameter.
  r.Get("/api/workflows/runs", Named("runs"));
  r.Get("/api/workflows/:id", Named("workflow"));
  r.Post("/api/workflows/:id/run", Named("run"));
  r.Delete("/api/items/:id", Named("delete"));
  r.Put("/api/items/:id", Named("put"));
  r.Patch("/api/items/:id", Named("patch"));

  struct Case {
    std::string method, path;
    std::string body;  // expected handler output, or "" when an error is expected
    int status;        // expected error status when body is ""
    std::string message;
  } cases[] = {
      {"GET", "/api/health", "health", 0, ""},
      {"GET", "/API/Health", "health", 0, ""},
      {"GET", "/api/health/", "health", 0, ""},
      {"GET", "/api/health//", "health", 0, ""},
      {"HEAD", "/api/health", "health", 0, ""},
      {"GET", "/api/workflows/runs", "runs", 0, ""},
      {"GET", "/api/workflows/RunX", "workflow:RunX", 0, ""},
      {"POST", "/api/workflows/w1/run", "run:w1", 0, ""},
      // Parameters keep the letter case they were sent in; empty segments do not count.
      {"POST", "//API/Workflows//AbC/RUN/", "run:AbC", 0, ""},
      {"GET", "/api/workflows/%C3%A7", "workflow:%C3%A7", 0, ""},
      {"DELETE", "/api/items/7", "delete:7", 0, ""},
      {"PUT", "/api/items/7", "put:7", 0, ""},
      {"PATCH", "/api/items/7", "patch:7", 0, ""},
      {"POST", "/api/health", "", 405, "Method Not Allowed"},
      {"HEAD", "/api/items/7", "", 405, "Method Not Allowed"},
      {"GET", "/api/nope", "", 404, "Cannot GET /api/nope"},
      {"GET", "/api/<b>", "", 404, "Cannot GET /api/&lt;b&gt;"},
      {"GET", "/api/health/extra", "", 404, "Cannot GET /api/health/extra"},
      {"GET", "/api", "", 404, "Cannot GET /api"},
      {"GET", "/", "", 404, "Cannot GET /"},
      {"DELETE", "/API//items/7/", "delete:7", 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    // A new context for each row, so no response or parameter carries over from the row before.
    Ctx c = MakeCtx(tc.method, tc.path);
    Error err = r.Handle(c);
    // An empty body selects the error branch, so this table cannot describe a handler that answers
    // with an empty body.
    if (tc.body.empty()) {
      ASSERT_TRUE(err);
      const StatusError* se = AsStatusError(err);
      // Must be an ASSERT, since se is dereferenced next; a failure ends the whole test, remaining
      // rows included.
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->status, tc.status);
      EXPECT_EQ(se->message, tc.message);
      // Without an error handler the server sends this text as the body, so it has to equal the
      // status error's message.
      EXPECT_EQ(err.Message(), tc.message);
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(c.Res().body, tc.body);
    }
  }
}

TEST(RouterTest, MiddlewareRunsInOrderAndGroupsGateTheirPrefix) {
  Router r;
  std::string trace;
  auto mark = [&](std::string m) {
    // The trace is shared by reference, but m is copied: it is a parameter of the outer lambda and
    // gone once that returns.
    return [&trace, m](Ctx& c) {
      trace += m + ",";
      return c.Next();
    };
  };
  r.Use(mark("global"));
  // Declared before the "/api" group and answers without calling Next, so "protected" does not run
  // for it.
  r.Get("/api/health", [&](Ctx& c) {
    trace += "health,";
    return c.SendString("ok");
  });
  auto api = r.Group("/api", {mark("protected")});
  // Returns an error without calling Next, which ends the chain: the "skill" handler below is
  // never reached.
  auto skills = api.Group("/skills", {[&](Ctx&) -> Error {
                            trace += "skills-gate,";
                            return NewStatusError(503, "off");
                          }});
  skills.Get("/:id", Named("skill"));
  api.Get("/conversations", Named("list"));
  // The prefix matches whole segments, ignoring case: "/WS/deeper" passes through it, "/wsx" does
  // not.
  r.Use("/ws", mark("ws"));

  struct Case {
    std::string path, trace;
    int status;  // 0 = answered by a handler
  } cases[] = {
      {"/api/health", "global,health,", 0},
      {"/api/conversations", "global,protected,", 0},
      {"/api/skills/x", "global,protected,skills-gate,", 503},
      {"/api/skills", "global,protected,skills-gate,", 503},
      // Gates of a prefix run even when no route below it matches.
      {"/api/unknown", "global,protected,", 404},
      {"/apix", "global,", 404},
      {"/ws", "global,ws,", 404},
      {"/WS/deeper", "global,ws,", 404},
      {"//ws//", "global,ws,", 404},
      {"/wsx", "global,", 404},
      {"/Api/SKILLS/x", "global,protected,skills-gate,", 503},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    // Every row appends to the same string; uncleared, the second row would start with
    // "global,health,".
    trace.clear();
    Ctx c = MakeCtx("GET", tc.path);
    Error err = r.Handle(c);
    EXPECT_EQ(trace, tc.trace);
    const StatusError* se = AsStatusError(err);
    EXPECT_EQ(se ? se->status : 0, tc.status);
  }
}

TEST(RouterTest, NextOutsideARouterIsANoOp) {
  // This context never goes through Handle, so it has no chain to continue and Next returns an
  // empty Error.
  Ctx c = MakeCtx("GET", "/");
  EXPECT_FALSE(c.Next());
}

TEST(RouterTest, LocalsAndUpgrade) {
  Ctx c = MakeCtx("GET", "/");
  c.SetLocal("kuvo.userID", std::string("u1"));
  c.SetLocal("kuvo.viaSession", true);
  ASSERT_NE(c.LocalAs<std::string>("kuvo.userID"), nullptr);
  EXPECT_EQ(*c.LocalAs<std::string>("kuvo.userID"), "u1");
  EXPECT_EQ(c.LocalAs<std::string>("kuvo.viaSession"), nullptr);  // wrong type
  EXPECT_TRUE(*c.LocalAs<bool>("kuvo.viaSession"));
  c.DelLocal("kuvo.userID");
  EXPECT_EQ(c.Local("kuvo.userID"), nullptr);

  EXPECT_FALSE(c.UpgradeRequested());
  // Records the upgrade and sets status 101. The server starts a WebSocket only when it finds both
  // after the handler.
  c.Upgrade({}, [](WebSocket&) {});
  EXPECT_TRUE(c.UpgradeRequested());
  EXPECT_EQ(c.Res().status, 101);
}

TEST(RouterTest, LaneIsThatOfTheRouteThatAnswers) {
  Router r;
  // Matches every path yet is no route, so it must not decide the lane: GET "/api/health" is still
  // inline.
  r.Use(Named("middleware"));
  r.Get("/api/items/:id", Named("item"));
  r.Get("/api/health", NonBlocking{}, Named("health"));
  r.Get("/api/items/special", NonBlocking{}, Named("special"));  // shadowed by :id
  r.Post("/api/health", Named("post"));
  RouteGroup g = r.Group("/api/g");
  g.Get("/fast", NonBlocking{}, Named("fast"));
  g.Get("/file", Brief{}, Named("file"));
  g.Put("/file", Brief{}, Named("put file"));
  g.Get("/:name", Named("named"));
  g.Get("/shadowed", Brief{}, Named("shadowed"));  // shadowed by :name

  // The workers lane is also the answer when no route matches, as for "/api/missing" or DELETE
  // "/api/g/file".
  const Lane kW = Lane::kWorkers, kI = Lane::kInline, kB = Lane::kBrief;
  struct Case {
    std::string method, path;
    Lane lane;
  } cases[] = {
      {"GET", "/api/health", kI},       {"HEAD", "/API/Health/", kI},
      {"POST", "/api/health", kW},      {"GET", "/api/items/special", kW},
      {"GET", "/api/items/7", kW},      {"GET", "/api/g/fast", kI},
      {"GET", "/api/missing", kW},      {"GET", "/api/g/file", kB},
      {"HEAD", "/api/g/FILE/", kB},     {"PUT", "/api/g/file", kB},
      {"DELETE", "/api/g/file", kW},    {"GET", "/api/g/shadowed", kW},
  };
  for (const auto& tc : cases) {
    Ctx c = MakeCtx(tc.method, tc.path);
    EXPECT_EQ(r.LaneOf(c.Req()), tc.lane) << tc.method << " " << tc.path;
  }
  // Declaring a route non-blocking changes where it runs, not what it answers.
  Ctx c = MakeCtx("GET", "/api/health");
  // A separate router is needed because the middleware of r answers without calling Next, so the
  // body would be "middleware".
  Router plain;
  plain.Get("/api/health", NonBlocking{}, Named("health"));
  ASSERT_FALSE(plain.Handle(c));
  EXPECT_EQ(c.Res().body, "health");
}

TEST(RouterTest, BodyLimitIsThatOfTheRouteThatAnswers) {
  const Handler pass = [](Ctx& c) { return c.Next(); };
  Router r;
  r.Use(pass);
  r.Post("/api/items/:id", Named("item"));
  r.Post("/api/items/special", BodyLimit{16}, Named("special"));  // shadowed by :id
  // The bound belongs to the route even with a middleware ahead of its handler.
  r.Post("/api/auth/login", BodyLimit{8192}, pass, Named("login"));
  RouteGroup g = r.Group("/api/g");
  g.Post("/small", BodyLimit{64}, Named("small"));
  struct Case {
    std::string method, path;
    // 0 means the route sets no bound; the server then keeps its own body limit.
    std::size_t bound;
  } cases[] = {
      {"POST", "/api/auth/login", 8192}, {"POST", "/API/Auth/Login/", 8192},
      {"PUT", "/api/auth/login", 0},     {"POST", "/api/auth/login/x", 0},
      {"POST", "/api/g/small", 64},      {"POST", "/api/items/special", 0},
      {"POST", "/api/missing", 0},
  };
  for (const auto& tc : cases) {
    // Takes a method and path rather than a whole request, because the server asks once the head
    // is read and the body is not.
    EXPECT_EQ(r.BodyLimitOf(tc.method, tc.path), tc.bound) << tc.method << " " << tc.path;
  }
  // A bound changes what the server reads, not what the route answers.
  Ctx c = MakeCtx("POST", "/api/auth/login");
  ASSERT_FALSE(r.Handle(c));
  EXPECT_EQ(c.Res().body, "login");
}

}  // namespace
}  // namespace kuvo::http
