/*
 * Drives the API server from outside and compares status codes, JSON error bodies, headers and log
 * records with what each mode should give. Most tests start an App that listens on a real port,
 * send it requests, and read its captured log through app.cap.sink. A few build a server with New
 * and call resolveUserID, checkAuth or Listen directly, to see identity details and errors that no
 * response shows. Config picks the mode: open, API key, accounts, or accounts with a key;
 * FakeAccounts answers for the accounts where fixed tokens are enough. Servers are not shared
 * between tests, but log lines pile up within one App, so tests clear the sink or remember an
 * index before they search it.
 */
#include "internal/api/api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "internal/api/test_app.hpp"
#include "internal/api/ws/hub.hpp"
#include "internal/storage/errors.hpp"
#include "internal/tool/permission.hpp"
#include "testing/eventually.hpp"
#include "testing/ws_client.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;

// Tokens: "user-tok" (u1, user), "admin-tok" (a1, admin), "panic" throws, anything else fails.
class FakeAccounts final : public user::Accounts {
 public:
  Result<user::User> Register(const Context&, std::string_view, std::string_view,
                              std::string_view, const user::HashGate&) override {
    return Fail(errors::New("desteklenmiyor"));
  }
  // Fails with the credentials error rather than a generic one, so a 401 saying "kullanıcı adı
  // veya parola hatalı" proves that the login handler itself ran. The identity step refuses with
  // other texts, and the tests tell the two apart by the body.
  Result<user::LoginResult> Login(const Context&, std::string_view, std::string_view) override {
    return Fail(user::ErrInvalidCredentials);
  }
  Result<user::LoginResult> StartSession(const Context&, const user::User&) override {
    return Fail(errors::New("desteklenmiyor"));
  }
  void Logout(std::string_view) override {}
  Result<user::User> ByID(const Context&, const std::string&) override {
    return Fail(user::ErrNotFound);
  }
  Result<std::vector<user::User>> List(const Context&, int) override {
    return std::vector<user::User>{};
  }
  // Fills in only ID and Role. The text of the final failure must not reach a client: for "Bearer
  // nope" AccountsMode expects the server's own "oturum geçersiz veya süresi dolmuş" instead. The
  // throw comes before any answer is formed, which lets a test raise an exception from inside the
  // identity step.
  Result<user::User> Validate(const Context&, std::string_view token) override {
    user::User a;
    if (token == "user-tok") {
      a.ID = "u1";
      a.Role = "user";
      return a;
    }
    if (token == "admin-tok") {
      a.ID = "a1";
      a.Role = "admin";
      return a;
    }
    if (token == "panic") throw std::runtime_error("hesap deposu patladı");
    return Fail(errors::New("kullanıcı adı veya parola hatalı"));
  }
  // Knows the same two tokens as Validate and SessionOwner. A token added to one of the three has
  // to be added to the others, or a session would be valid in one call and unknown in the next.
  std::optional<std::chrono::nanoseconds> SessionLeft(std::string_view token) override {
    if (token == "user-tok" || token == "admin-tok") return std::chrono::hours(1);
    return std::nullopt;
  }
  // Gives the IDs that Validate puts in the user, so both ways from a token to its owner agree.
  std::optional<std::string> SessionOwner(std::string_view token) override {
    if (token == "user-tok") return "u1";
    if (token == "admin-tok") return "a1";
    return std::nullopt;
  }
};

// Runs with neither key nor accounts, so every answer comes from the router or from a handler. A
// feature without its dependency answers 503, while the account routes answer 404 when accounts
// are off. Error texts repeat the path as it was sent: "/api/x%3Cy" stays encoded.
TEST(ApiTest, RoutingAndFrameworkErrors) {
  Config cfg;
  // Set low so that the 65-byte body posted at the end is one byte over the limit and gets 413.
  cfg.BodyLimit = 64;
  App app(cfg);
  RunCases(app, {
      {"GET", "/api/health", {}, 200, ""},
      {"GET", "/API/Health/", {}, 200, ""},
      {"HEAD", "/api/health", {}, 200, ""},
      {"GET", "/nope", {}, 404, Body("not_found", "Cannot GET /nope")},
      {"GET", "/api/nope", {}, 404, Body("not_found", "Cannot GET /api/nope")},
      {"DELETE", "/api/x%3Cy", {}, 404,
       Body("not_found", "Cannot DELETE /api/x%3Cy")},
      {"POST", "/api/health", {}, 405, Body("bad_request", "Method Not Allowed")},
      {"GET", "/api/conversations/c1/messages", {}, 404, Body("not_found", "konuşma bulunamadı")},
      {"GET", "/api/settings", {}, 503, Body("internal", "ayarlar yapılandırılmamış")},
      {"GET", "/API/Skills/", {}, 503, Body("internal", "skill sistemi yapılandırılmamış")},
      {"POST", "/api/skills/s1/execute", {}, 503, Body("internal", "skill sistemi yapılandırılmamış")},
      {"GET", "/api/tools", {}, 503, Body("internal", "tool sistemi yapılandırılmamış")},
      {"GET", "/api/knowledge/documents", {}, 503, Body("internal", "bilgi tabanı yapılandırılmamış")},
      {"GET", "/api/notifications", {}, 503, Body("internal", "bildirim özelliği yapılandırılmamış")},
      {"GET", "/api/workflows/runs", {}, 503, Body("internal", "akış sistemi yapılandırılmamış")},
      {"GET", "/api/memories", {}, 503,
       Body("internal", "kalıcı bellek yapılandırılmamış (MEMORY_ENABLED=false olabilir)")},
      {"GET", "/api/admin/users", {}, 404,
       Body("not_found", "üyelik sistemi kapalı (KUVO_USERS_ENABLED=true yap)")},
      {"GET", "/api/me/page", {}, 404,
       Body("not_found", "üyelik sistemi kapalı (KUVO_USERS_ENABLED=true yap)")},
      {"POST", "/api/auth/login", {}, 404,
       Body("not_found", "üyelik sistemi kapalı (KUVO_USERS_ENABLED=true yap)")},
      // Without a hub /ws is not served.
      {"GET", "/ws", {}, 404, Body("not_found", "Cannot GET /ws")},
  });
  // Asked again outside the table to look at the body itself: HEAD has the status of GET but sends
  // no content.
  Reply head = app.Do("HEAD", "/api/health");
  EXPECT_EQ(head.body, "");
  Reply big = app.Do("POST", "/api/conversations", {}, std::string(65, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, Body("too_large", "Request Entity Too Large"));
}

TEST(ApiTest, ApiKeyMode) {
  Config cfg;
  // The blanks and the tab around the key are deliberate: the cases send the bare "s3cret-key" and
  // must be accepted, so the configured key is trimmed before it is compared.
  cfg.AuthKey = "  s3cret-key \t";
  App app(cfg);
  const std::string deny =
      Body("unauthorized", "yetkilendirme gerekli: X-Kuvo-Auth başlığı eksik veya hatalı");
  // The wrong keys are near misses: one has the right length and differs in its last letter, the
  // other starts with the whole key. Both must fail, so neither a prefix nor an equal length is
  // enough. The right key in the query string is refused too, because ordinary API paths take it
  // only from the header.
  RunCases(app, {
      {"GET", "/api/health", {}, 200, ""},
      {"GET", "/api/conversations", {}, 401, deny},
      {"GET", "/api/conversations", {"X-Kuvo-Auth: s3cret-key"}, 200, ""},
      {"GET", "/api/conversations", {"X-Kuvo-Auth: s3cret-kez"}, 401, deny},
      {"GET", "/api/conversations", {"X-Kuvo-Auth: s3cret-key-longer"}, 401, deny},
      {"GET", "/api/conversations?key=s3cret-key", {}, 401, deny},
      // An unknown /api path answers 401 before it can answer 404.
      {"GET", "/api/unknown", {}, 401, deny},
      {"GET", "/api/unknown", {"X-Kuvo-Auth: s3cret-key"}, 404,
       Body("not_found", "Cannot GET /api/unknown")},
      // Accounts are off, so the key holder passes the administrator gate but not the accounts
      // gate before it.
      {"GET", "/api/admin/users", {"X-Kuvo-Auth: s3cret-key"}, 404,
       Body("not_found", "üyelik sistemi kapalı (KUVO_USERS_ENABLED=true yap)")},
  });
  // Neither the key nor a query string reaches the log.
  app.Do("GET", "/api/conversations?key=s3cret-key&token=tok-123", {"X-Kuvo-Auth: wrong"});
  EXPECT_FALSE(app.cap.sink->Contains("s3cret")) << app.cap.sink->Text();
  EXPECT_FALSE(app.cap.sink->Contains("tok-123"));
  // The record holds the path cut off at the "?", which is what keeps query values out of the log
  // while the refusal can still be traced.
  EXPECT_TRUE(app.cap.sink->Contains("path=/api/conversations status=401"));
}

// Two 401 texts are told apart. A request that offers no credential gets "giriş gerekli"; one that
// offers a refused credential, even an empty "Bearer ", gets "oturum geçersiz veya süresi dolmuş".
// A refused token is final: sending the valid key beside it does not help. On the admin route an
// ordinary user gets 404, as if the route did not exist, while the administrator and the key
// holder get through to the 503 about the permission system.
TEST(ApiTest, AccountsMode) {
  Config cfg;
  cfg.UsersEnabled = true;
  cfg.AuthKey = "k";
  cfg.StaticDir = "/srv/web";
  Deps deps = BaseDeps();
  deps.Users = std::make_shared<FakeAccounts>();
  App app(cfg, deps);
  const std::string login = Body("unauthorized", "giriş gerekli");
  const std::string invalid = Body("unauthorized", "oturum geçersiz veya süresi dolmuş");
  const std::string admin_missing =
      Body("internal", "yönetim için hesap ve izin sistemi gerekli");
  RunCases(app, {
      {"GET", "/api/health", {}, 200, ""},
      {"GET", "/api/health", {"Authorization: Bearer nope"}, 200, ""},
      // Public paths are public in every spelling the router takes.
      {"GET", "/API/HEALTH", {}, 200, ""},
      {"GET", "/api/conversations", {}, 401, login},
      {"GET", "/api/conversations", {"Authorization: bearer user-tok"}, 200, ""},
      {"GET", "/api/conversations", {"Cookie: kuvo_session=user-tok"}, 200, ""},
      {"GET", "/api/conversations", {"Authorization: Bearer "}, 401, invalid},
      {"GET", "/api/conversations", {"Authorization: Bearer nope", "X-Kuvo-Auth: k"}, 401,
       invalid},
      {"GET", "/api/conversations?token=user-tok", {}, 401, login},
      {"GET", "/api/conversations", {"X-Kuvo-Auth: k"}, 200, ""},
      {"GET", "/api/admin/users", {"Authorization: Bearer user-tok"}, 404,
       Body("not_found", "bulunamadı")},
      {"GET", "/api/admin/users", {"Authorization: Bearer admin-tok"}, 503, admin_missing},
      {"GET", "/api/admin/users", {"X-Kuvo-Auth: k"}, 503, admin_missing},
      {"GET", "/api/me/page", {"Authorization: Bearer user-tok"}, 503,
       Body("internal", "hesap ve izin sistemi gerekli")},
      // The auth paths need no identity: the handler itself answers.
      {"POST", "/api/auth/login", {}, 401,
       Body("unauthorized", "kullanıcı adı veya parola hatalı")},
      // Static assets pass without identity; "/apidocs.html" is not one.
      {"GET", "/index.html", {}, 404, Body("not_found", "Cannot GET /index.html")},
      {"GET", "/apidocs.html", {}, 401, login},
      // Letter case does not turn an API path into a static one.
      {"GET", "/API/Conversations", {}, 401, login},
      {"GET", "/WS", {}, 401, login},
  });
}

// The routes open without an account answer alike in every spelling the router takes them in
// (letter case, a doubled or trailing "/"); every other route is refused in all of them.
TEST(ApiTest, OpenRoutesAnswerAlikeInEverySpellingTheRouterTakes) {
  Config cfg;
  cfg.UsersEnabled = true;
  Deps deps = BaseDeps();
  deps.Users = std::make_shared<FakeAccounts>();
  App app(cfg, deps);
  const std::string login = Body("unauthorized", "giriş gerekli");
  // Gives four variants of a path. For "/api/auth/me" they are "/API/AUTH/ME", "/Api/Auth/Me",
  // "/api/auth/me/" and "//api/auth/me".
  auto spellings = [](const std::string& path) {
    std::string upper = path;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string capitalised = path;
    // Starts at 1 because each step looks at the character before it; index 0 is the leading
    // slash, which has no case.
    for (std::size_t i = 1; i < capitalised.size(); ++i) {
      if (capitalised[i - 1] == '/') capitalised[i] = static_cast<char>(::toupper(capitalised[i]));
    }
    return std::vector<std::string>{upper, capitalised, path + "/", "/" + path};
  };
  const std::pair<std::string, std::string> open[] = {
      {"GET", "/api/health"},         {"GET", "/api/system"},        {"GET", "/api/auth/me"},
      {"POST", "/api/auth/login"},    {"POST", "/api/auth/register"}, {"POST", "/api/auth/logout"}};
  for (const auto& [method, path] : open) {
    // The answer to the plain spelling is the reference for the others. It must not be the login
    // refusal itself, or the comparisons below would pass with every spelling refused alike.
    const Reply want = app.Do(method, path, {"Content-Type: application/json"}, "{}");
    ASSERT_NE(want.body, login) << path;
    for (const std::string& spelled : spellings(path)) {
      SCOPED_TRACE(method + " " + spelled);
      const Reply r = app.Do(method, spelled, {"Content-Type: application/json"}, "{}");
      EXPECT_EQ(r.status, want.status);
      // For these two paths only the status is compared, not the body.
      if (path != "/api/health" && path != "/api/system") {
        EXPECT_EQ(r.body, want.body);
      }
    }
  }
  // "/api/auth" is a parent of open routes and "/api/healthz" extends one by a letter. Both must
  // stay closed, so the open list has to match whole paths and not prefixes.
  for (const char* closed : {"/api/conversations", "/api/auth", "/api/healthz"}) {
    for (const std::string& spelled : spellings(closed)) {
      SCOPED_TRACE(spelled);
      const Reply r = app.Do("GET", spelled);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, login);
    }
  }
}

TEST(ApiTest, PanicBecomesA500WithOneRecord) {
  Config cfg;
  cfg.UsersEnabled = true;
  Deps deps = BaseDeps();
  deps.Users = std::make_shared<FakeAccounts>();
  App app(cfg, deps);
  // Drops the records written while the server started, so the searches below see this request
  // alone.
  app.cap.sink->Clear();
  Reply r = app.Do("GET", "/api/conversations", {"Authorization: Bearer panic"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Body("internal", "beklenmeyen sunucu hatası"));
  EXPECT_TRUE(app.cap.sink->Contains("msg=\"http handler panic\"")) << app.cap.sink->Text();
  EXPECT_TRUE(app.cap.sink->Contains("hesap deposu patladı"));
  // The blank after "msg=http" matters: it matches the ordinary request line but not the panic
  // record, whose message is quoted. A request that throws leaves the panic record in place of a
  // request line, not both.
  EXPECT_FALSE(app.cap.sink->Contains("msg=http ")) << app.cap.sink->Text();
  // The server goes on.
  EXPECT_EQ(app.Do("GET", "/api/health").status, 200);
}

TEST(ApiTest, RequestLogLevels) {
  Config cfg;
  cfg.AuthKey = "k";
  App app(cfg);
  // has_user covers two fields at once: the lines that carry "user=" also carry "bytes=". The 404
  // for "/nope", outside /api, has neither and is logged at DEBUG, whereas the 401 is WARN, the
  // 503 ERROR and the 200 INFO.
  struct LogCase {
    std::string path;
    std::vector<std::string> headers;
    std::string want;
    bool has_user;
  } cases[] = {
      {"/nope", {}, "level=DEBUG msg=http method=GET path=/nope status=404 ms=", false},
      {"/api/conversations", {}, "level=WARN msg=http method=GET path=/api/conversations status=401",
       true},
      {"/api/settings", {"X-Kuvo-Auth: k"},
       "level=ERROR msg=http method=GET path=/api/settings status=503", true},
      {"/api/health", {"X-Kuvo-User: ayşe"}, "level=INFO msg=http method=GET path=/api/health status=200",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    app.cap.sink->Clear();
    app.Do("GET", tc.path, tc.headers);
    auto lines = app.cap.sink->Lines();
    // Exactly one record per request. The check is an ASSERT because lines[0] is read next and
    // would be out of range on an empty log.
    ASSERT_EQ(lines.size(), 1u) << app.cap.sink->Text();
    EXPECT_NE(lines[0].find(tc.want), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find(" bytes=") != std::string::npos, tc.has_user) << lines[0];
    EXPECT_EQ(lines[0].find(" user=") != std::string::npos, tc.has_user) << lines[0];
  }
  app.cap.sink->Clear();
  app.Do("GET", "/api/health", {"X-Kuvo-User: ayşe"});
  EXPECT_TRUE(app.cap.sink->Contains("user=ayşe")) << app.cap.sink->Text();
}

// A conversation store whose database cannot be reached.
class UnreachableConversations final : public conversation::MemoryRepo {
 public:
  // Buries ErrUnavailable two levels down, as the cause of one error inside a wrapping one. The
  // 503 expected below therefore depends on the error handler searching the whole chain and not
  // just the outermost error.
  Result<std::vector<conversation::Conversation>> ListConversations(const Context&,
                                                                    const std::string&, int,
                                                                    int) override {
    return Fail(
        errors::Wrap(errors::WithCause("No suitable servers found", storage::ErrUnavailable),
                     "mongostore: konuşmalar listelenemedi"));
  }
};

// The request line tells the status the client got, also when the error handler chose it.
TEST(ApiTest, RequestLogTellsTheStatusSent) {
  Deps deps = BaseDeps();
  deps.Conversations = conversation::NewService(std::make_shared<UnreachableConversations>());
  App app(Config{}, deps);
  Reply r = app.Do("GET", "/api/conversations");
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(
      app.cap.sink->Contains("level=ERROR msg=http method=GET path=/api/conversations status=503"))
      << app.cap.sink->Text();
  // A 500 here would mean that the line was written from the raw handler error, before the error
  // handler turned it into the 503 the client received.
  EXPECT_FALSE(app.cap.sink->Contains("status=500")) << app.cap.sink->Text();
}

TEST(ApiTest, CorsPreflightAndIdentityRefusals) {
  Config cfg;
  cfg.AuthKey = "k";
  cfg.AllowedOrigins = {"https://a.example", "https://b.example"};
  App app(cfg);
  // The preflight carries no key although the server has one, since browsers send none with it. It
  // must get 204 before the key is asked for, or no page of a listed origin could go on to send
  // the real request.
  Reply pre = app.Do("OPTIONS", "/api/conversations",
                     {"Origin: https://b.example", "Access-Control-Request-Method: PUT"});
  EXPECT_EQ(pre.status, 204);
  // With two origins configured, the answer names just the one that asked. The header can hold a
  // single origin, so the list cannot be sent as it is.
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "https://b.example");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"),
            "Origin,Content-Type,Accept,Authorization,X-Kuvo-User,X-Kuvo-Auth");
  EXPECT_EQ(pre.Header("Access-Control-Max-Age"), "3600");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Credentials"), "");

  Reply get = app.Do("GET", "/api/health", {"Origin: https://a.example"});
  EXPECT_EQ(get.Header("Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(get.Header("Access-Control-Expose-Headers"), "Content-Length");

  // An answer of the identity step comes before CORS and carries none of its headers.
  Reply too_long = app.Do("GET", "/api/health",
                          {"Origin: https://a.example", "X-Kuvo-User: " + std::string(129, 'u')});
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body, Body("bad_request", "kullanıcı kimliği çok uzun"));
  EXPECT_EQ(too_long.Header("Access-Control-Allow-Origin"), "");
  Reply exactly = app.Do("GET", "/api/health", {"X-Kuvo-User: " + std::string(128, 'u')});
  EXPECT_EQ(exactly.status, 200);
}

// The application with the key "k" and a hub without an agent behind /ws.
std::unique_ptr<App> keyedAppWithHub() {
  Config cfg;
  cfg.AuthKey = "k";
  Deps deps = BaseDeps();
  deps.Hub = ws::NewHub(nullptr, log::NewCaptureLogger().logger, {});
  return std::make_unique<App>(cfg, deps);
}

TEST(ApiTest, WebSocketMountedWithAHub) {
  auto served = keyedAppWithHub();
  App& app = *served;
  // Sends no key and still gets 426 rather than 401: the route looks for an upgrade first and
  // checks the key only after that. The "no api key" case of the next test sends the upgrade
  // headers and does get 401.
  Reply plain = app.Do("GET", "/ws");
  EXPECT_EQ(plain.status, 426);
  EXPECT_EQ(plain.body, Body("bad_request", "Upgrade Required"));
  EXPECT_EQ(plain.Header("Upgrade"), "websocket");
  // The hub's route also takes the paths below /ws, so this is not the 404 of an unknown path.
  EXPECT_EQ(app.Do("GET", "/ws/deeper").status, 426);
}

// The request's line carries what the client was sent: a handshake that the protocol layer
// refuses after the route accepted it logs that refusal, not the 101 the route asked for, and
// the route's own refusals log the bytes of their bodies.
TEST(ApiTest, UpgradeRequestsAreLoggedWithTheAnswerSent) {
  auto served = keyedAppWithHub();
  App& app = *served;
  const std::vector<std::string> upgrade = {"X-Kuvo-Auth: k", "Connection: Upgrade",
                                            "Upgrade: websocket"};
  // Puts the key and the upgrade headers in front of a case's own, so that each case using it
  // passes the route and differs only in what the protocol layer checks.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), upgrade.begin(), upgrade.end());
    return more;
  };
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
  };
  // The first two cases are refused by the protocol layer, for version 8 and for the absent
  // Sec-WebSocket-Key. The last two are refused by the route, which finds no upgrade or no API
  // key.
  const Case cases[] = {
      {"wrong version", with({"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                              "Sec-WebSocket-Version: 8"}), 426},
      {"no key", with({"Sec-WebSocket-Version: 13"}), 400},
      {"no upgrade", {"X-Kuvo-Auth: k"}, 426},
      {"no api key", {"Connection: Upgrade", "Upgrade: websocket"}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Remembers where this case's records begin. Two cases expect 426, so without the index the
    // third would find the first one's line and compare its byte count with the wrong body.
    const std::size_t before = app.cap.sink->Lines().size();
    Reply r = app.Do("GET", "/ws", c.headers);
    ASSERT_EQ(r.status, c.status) << r.body;
    ASSERT_FALSE(r.body.empty());
    const std::string want = "msg=http method=GET path=/ws status=" + std::to_string(c.status) +
                             " ms=";
    // The blank on each side makes the number match whole: a body of 40 bytes must not be
    // satisfied by "bytes=400".
    const std::string bytes = " bytes=" + std::to_string(r.body.size()) + " ";
    std::string line;
    // The record may be written after the client already has its answer, so the log is polled
    // instead of being read once.
    EXPECT_TRUE(testing::Eventually([&] {
      const auto lines = app.cap.sink->Lines();
      for (std::size_t i = before; i < lines.size(); ++i) {
        if (lines[i].find(want) != std::string::npos) line = lines[i];
      }
      return !line.empty();
    })) << app.cap.sink->Text();
    EXPECT_NE(line.find(bytes), std::string::npos) << line;
    // Looks at the whole log so far, which is why the successful handshake comes after the loop:
    // that one does log a 101.
    EXPECT_EQ(app.cap.sink->Text().find("status=101"), std::string::npos);
  }

  testing::WsClient::Options o;
  o.port = app.Port();
  o.path = "/ws";
  o.headers = {{"X-Kuvo-Auth", "k"}};
  auto client = testing::WsClient::Dial(o);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(testing::Eventually([&] {
    return app.cap.sink->Contains("path=/ws status=101 ms=");
  })) << app.cap.sink->Text();
  // An accepted upgrade has no body to count. The key holder appears as "local", which is the
  // default user ID when the config names none.
  EXPECT_TRUE(app.cap.sink->Contains(" bytes=0 user=local"));
  client->SendClose(1000);
  EXPECT_TRUE(client->ReadClose());
}

// The key opens the socket as a query parameter only without accounts: with accounts the
// identity step wants a session or the key's header.
TEST(ApiTest, WebSocketKeyInTheQueryOnlyWithoutAccounts) {
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;        // 0: upgraded
    std::string body;  // of a refusal
  };
  // The two bodies show who refused. "Unauthorized" comes from the socket's own key check; "giriş
  // gerekli" comes from the identity step, which runs before it when accounts are on.
  const std::string no_key = Body("unauthorized", "Unauthorized");
  const std::string login = Body("unauthorized", "giriş gerekli");
  struct Mode {
    std::string name;
    bool accounts;
    std::vector<Case> cases;
  };
  const Mode modes[] = {
      {"api key",
       false,
       {{"/ws", {}, 401, no_key},
        {"/ws?key=k", {}, 0, ""},
        {"/ws?key=kk", {}, 401, no_key},
        {"/ws", {{"X-Kuvo-Auth", "k"}}, 0, ""}}},
      {"accounts and api key",
       true,
       {{"/ws", {}, 401, login},
        {"/ws?key=k", {}, 401, login},
        {"/ws", {{"X-Kuvo-Auth", "k"}}, 0, ""},
        {"/ws?token=user-tok", {}, 0, ""},
        // The router takes the socket's path in any spelling, and so does the token's check.
        {"/WS/?token=user-tok", {}, 0, ""}}},
  };
  // Each mode gets a server of its own. In the accounts mode "?key=k" is refused although the key
  // is right, because the identity step stops the request before the socket's check could read the
  // query.
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    Config cfg;
    cfg.AuthKey = "k";
    cfg.UsersEnabled = mode.accounts;
    Deps deps = BaseDeps();
    deps.Hub = ws::NewHub(nullptr, log::NewCaptureLogger().logger, {});
    if (mode.accounts) deps.Users = std::make_shared<FakeAccounts>();
    App app(cfg, deps);
    for (const Case& tc : mode.cases) {
      SCOPED_TRACE(tc.path);
      testing::WsClient::Options o;
      o.port = app.Port();
      o.path = tc.path;
      o.headers = tc.headers;
      testing::WsRefusal refusal;
      auto c = testing::WsClient::Dial(o, &refusal);
      // A non-zero status means that the dial has to fail, and the refusal then holds the HTTP
      // answer. For 0 the socket must open and is closed in an orderly way.
      if (tc.status != 0) {
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(refusal.status, tc.status);
        EXPECT_EQ(refusal.body, tc.body);
        continue;
      }
      ASSERT_NE(c, nullptr) << refusal.status << " " << refusal.body;
      c->SendClose(1000);
      EXPECT_TRUE(c->ReadClose());
    }
  }
}

TEST(ApiTest, LoopbackHostNames) {
  struct HostCase {
    std::string host;
    bool loopback;
  } cases[] = {
      {"localhost", true},       {"LocalHost:8080", true},   {"127.0.0.1", true},
      {"127.0.0.1:443", true},   {"[::1]", true},            {"[::1]:8080", true},
      // Any address of the loopback network, as a listener there is named.
      {"127.0.0.2", true},       {"127.10.20.30:8080", true}, {"[0:0:0:0:0:0:0:1]:80", true},
      {"[::ffff:127.0.0.1]", true},
      {"", false},               {"evil.example", false},    {"evil.example:8080", false},
      {"localhost:", false},     {"localhost:80x", false},   {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false}, {"128.0.0.1", false}, {"127.1", false},
      {"2130706433", false},     {"::1", false},             {"[127.0.0.1]", false},
      {"[localhost]", false},    {"[::1]x", false},          {"[::2]:80", false},
      {"[::ffff:10.0.0.1]", false}, {"0.0.0.0", false},      {"[::]", false},
      {"localhost:80:80", false}, {"user@localhost", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(isLoopbackHost(tc.host), tc.loopback) << tc.host;
}

// A page whose name its owner re-pointed at 127.0.0.1 sends that name as Host and as its Origin,
// and its browser calls the request same-origin. On a loopback listener such requests and
// upgrades are refused before anyone is identified, in every mode: with accounts the page would
// otherwise register the first account, the administrator. Loopback names go on as before.
TEST(ApiTest, ARebindingHostIsRefusedOnALoopbackListenerInEveryMode) {
  const std::string refused =
      Body("unauthorized", "Host başlığı kabul edilmedi: yerel adreste dinleyen sunucuya "
                           "yalnızca localhost ya da 127.0.0.1, [::1] gibi yerel bir adresle "
                           "erişilebilir");
  const std::string accounts_off =
      Body("not_found", "üyelik sistemi kapalı (KUVO_USERS_ENABLED=true yap)");
  struct Mode {
    std::string name;
    bool key, accounts;
  };
  for (const Mode& mode : std::vector<Mode>{{"local", false, false},
                                            {"api key", true, false},
                                            {"accounts", false, true},
                                            {"accounts and api key", true, true}}) {
    SCOPED_TRACE(mode.name);
    Config cfg;
    if (mode.key) cfg.AuthKey = "anahtar";
    cfg.UsersEnabled = mode.accounts;
    Deps deps = BaseDeps();
    deps.Hub = ws::NewHub(nullptr, log::NewCaptureLogger().logger, {});
    // Real accounts are needed because the test watches who becomes the first user. They are
    // supplied in every mode, so the 404 expected without accounts comes from the config and not
    // from an absent dependency. Cost 4 is the lowest bcrypt takes and keeps the many
    // registrations quick.
    deps.Users = *user::NewService(user::NewMemoryStore(), std::chrono::hours(1),
                                   user::ServiceOptions{.BcryptCost = 4});
    // The admin route needs the grant store besides the accounts; without it the administrator
    // would get a 503 instead of the user list.
    deps.Grants = tool::NewGrantStore({});
    App app(cfg, deps);
    const std::string port = std::to_string(app.Port());

    // Sent as the page's browser sends it, with what the mode asks of a caller. An upgrade's
    // connection ends once the client stops sending, whatever the answer.
    auto send = [&](const std::string& method, const std::string& target,
                    const std::string& host, std::vector<std::string> headers = {},
                    const std::string& body = "") {
      std::string req = method + " " + target + " HTTP/1.1\r\n";
      // An empty host leaves out all three headers, which gives the request without any Host.
      // Otherwise Origin repeats the Host and the browser's own header says same-origin, so a
      // check of the origin alone would let the request pass.
      if (!host.empty()) {
        req += "Host: " + host + "\r\nOrigin: http://" + host + "\r\nSec-Fetch-Site: same-origin\r\n";
      }
      for (const std::string& h : headers) req += h + "\r\n";
      if (!body.empty()) {
        req += "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
      }
      // The target decides the kind of exchange: "/ws" asks for an upgrade, and anything else asks
      // the server to close the connection, which marks the end of the answer.
      const bool upgrade = target == "/ws";
      req += upgrade ? "Connection: Upgrade\r\n\r\n" : "Connection: close\r\n\r\n";
      return RawExchange(app.Port(), req + body, upgrade);
    };
    auto registration = [](const std::string& name) {
      return R"({"username":")" + name + R"(","password":"parola123"})";
    };
    // What an entitled caller sends in this mode: nothing in the open mode, the key in key mode.
    // With accounts the assignment below replaces the whole list, so even with a key configured
    // the caller acts through the administrator's session.
    std::vector<std::string> caller;
    if (mode.key) caller.push_back("X-Kuvo-Auth: anahtar");
    if (mode.accounts) {
      // The machine's owner registers first and is the administrator.
      RawReply owner = send("POST", "/api/auth/register", "127.0.0.1:" + port, {},
                            registration("sahip"));
      ASSERT_EQ(owner.status, 200) << owner.body;
      const nlohmann::json body = nlohmann::json::parse(owner.body);
      EXPECT_EQ(body["user"]["role"], "admin");
      caller = {"Authorization: Bearer " + body["token"].get<std::string>()};
    }
    // Copied only now, after the caller's headers are settled, so that the handshake carries the
    // session where there is one.
    std::vector<std::string> upgrade = caller;
    for (const char* h : {"Upgrade: websocket", "Sec-WebSocket-Version: 13",
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}) {
      upgrade.push_back(h);
    }

    struct HostCase {
      std::string host;
      bool loopback;
    };
    const std::vector<HostCase> hosts = {
        {"evil.example:" + port, false},
        {"evil.example", false},
        {"localhost.evil.example:" + port, false},
        {"127.0.0.1.evil.example:" + port, false},
        {"", false},  // no Host at all
        {"127.0.0.1:" + port, true},
        {"localhost:" + port, true},
        {"LOCALHOST", true},
        {"[::1]:" + port, true},
    };
    // Counts the stored accounts and also names the next one. It grows only after an accepted
    // registration, so the five refused hosts all send "kullanici1", and the first loopback host
    // must still be able to register that name.
    int registered = mode.accounts ? 1 : 0;
    for (const HostCase& tc : hosts) {
      SCOPED_TRACE(tc.host);
      const std::string name = "kullanici" + std::to_string(registered);
      // Four kinds of request are sent to every host before the verdict: a write, an
      // administrator's read, a public read and an upgrade. Registration and health go without
      // credentials, since both are open to anyone who gets past the Host check.
      RawReply reg = send("POST", "/api/auth/register", tc.host, {}, registration(name));
      RawReply admin = send("GET", "/api/admin/users", tc.host, caller);
      RawReply health = send("GET", "/api/health", tc.host);
      RawReply ws = send("GET", "/ws", tc.host, upgrade);
      if (!tc.loopback) {
        // Even the public health route is refused, and the valid credentials on the admin and
        // socket requests change nothing: the Host is judged before the caller.
        for (const RawReply* r : {&reg, &admin, &health, &ws}) {
          EXPECT_EQ(r->status, 403);
          EXPECT_EQ(r->body, refused);
        }
        continue;
      }
      // Without accounts the registration answers 404 in key mode too, although no key was sent:
      // the auth paths are not held back by the key.
      EXPECT_EQ(reg.status, mode.accounts ? 200 : 404) << reg.body;
      if (mode.accounts) {
        ++registered;
        // The owner already took the first place, so every later account has to be an ordinary
        // user.
        EXPECT_EQ(nlohmann::json::parse(reg.body)["user"]["role"], "user");
      } else {
        EXPECT_EQ(reg.body, accounts_off);
      }
      EXPECT_EQ(admin.status, mode.accounts ? 200 : 404) << admin.body;
      EXPECT_EQ(health.status, 200);
      EXPECT_EQ(ws.status, 101) << ws.head;
    }
    if (mode.accounts) {
      // Nothing the page sent was stored: the accounts are the owner's and the loopback ones.
      RawReply users = send("GET", "/api/admin/users", "localhost", caller);
      ASSERT_EQ(users.status, 200) << users.body;
      // With accounts the list must hold 5 entries: the owner plus one for each of the 4 loopback
      // hosts. Any account stored by a refused request would raise the number.
      EXPECT_EQ(nlohmann::json::parse(users.body)["users"].size(),
                static_cast<std::size_t>(registered));
    }
  }
}

// A listener on any loopback address is one: the address it is reached by is a loopback Host.
TEST(ApiTest, AListenerOnAnotherLoopbackAddressTakesItsOwnAddressAsHost) {
  Config cfg;
  cfg.AuthKey = "anahtar";
  App app(cfg, BaseDeps(), "127.0.0.2:0");
  const std::string port = std::to_string(app.Port());
  // Addr gives the port actually bound in place of the requested 0, so the Host values built from
  // it are those a real client would send.
  ASSERT_EQ(app.srv->Addr(), "127.0.0.2:" + port);
  EXPECT_EQ(app.Do("GET", "/api/health").status, 200);  // Host: 127.0.0.2:<port>
  EXPECT_EQ(app.Do("GET", "/api/conversations", {"X-Kuvo-Auth: anahtar"}).status, 200);
  // The same route that answered 200 above is refused under a foreign name, so accepting another
  // loopback address does not open the listener to any name.
  EXPECT_EQ(app.Do("GET", "/api/health", {"Host: evil.example:" + port}).status, 403);
}

// A listener on every interface is reached by names this server cannot know (the machine's name
// on the network), so it takes any Host; the key still decides who may act. ctest runs this in a
// network namespace of its own (testing/in_netns.sh), so that the listener is reachable from
// nowhere else.
TEST(ApiTest, AListenerOnEveryInterfaceTakesAnyHost) {
  if (std::getenv("KUVO_NETNS") == nullptr) {
    GTEST_SKIP() << "listens on every interface: runs through ctest, in a network namespace";
  }
  Config cfg;
  cfg.AuthKey = "anahtar";
  // Takes every interface on a port the system picks. The key is needed for the start itself:
  // Listen refuses such an address when there is neither a key nor accounts, as ListenRefusals
  // shows.
  App app(cfg, BaseDeps(), ":0");
  auto get = [&](const std::string& target, const std::string& extra) {
    return RawExchange(app.Port(), "GET " + target + " HTTP/1.1\r\nHost: kuvo.lan:" +
                                       std::to_string(app.Port()) + "\r\n" + extra +
                                       "Connection: close\r\n\r\n");
  };
  EXPECT_EQ(get("/api/health", "").status, 200);
  // 401 and not 403: the unknown Host was accepted, and the request failed only for want of the
  // key.
  EXPECT_EQ(get("/api/conversations", "").status, 401);
  EXPECT_EQ(get("/api/conversations", "X-Kuvo-Auth: anahtar\r\n").status, 200);
}

// Any page the user opens can post a form here without asking first. In every mode such a
// request from another site acts on nothing; clients that are not browsers, the server's own
// pages and the listed origins go on as before.
TEST(ApiTest, APageOfAnotherSiteChangesNothing) {
  const std::string refused =
      Body("unauthorized",
           "başka bir siteden gönderilen istek kabul edilmedi: bir web sayfası bu sunucuda "
           "değişiklik yapamaz; izin verilecek kaynaklar HTTP_ALLOWED_ORIGINS ile verilir");
  Config open;
  open.AllowedOrigins = {"http://localhost:4200"};
  Config accounts = open;
  accounts.UsersEnabled = true;
  struct Mode {
    std::string name;
    Config cfg;
    std::string identity;  // the header a browser or client of this mode sends
  };
  for (const Mode& mode : {Mode{"open", open, "X-Kuvo-User: local"},
                           Mode{"accounts", accounts, "Cookie: kuvo_session=user-tok"}}) {
    SCOPED_TRACE(mode.name);
    Deps deps = BaseDeps();
    // Present in both modes; UsersEnabled alone decides whether the server asks for a session.
    deps.Users = std::make_shared<FakeAccounts>();
    App app(mode.cfg, deps);
    const std::string own = "http://127.0.0.1:" + std::to_string(app.Port());
    // The origin decides, not the site. A page on localhost:3000 is same-site but a different
    // origin and is refused, while the listed localhost:4200 passes with the same Sec-Fetch-Site
    // value. An Origin of "null" counts as foreign. A request with neither header, as curl sends
    // it, is no browser's and passes.
    struct FormCase {
      std::string title;
      std::vector<std::string> headers;
      bool stored;
    } cases[] = {
        {"curl", {}, true},
        {"foreign", {"Origin: http://evil.example"}, false},
        {"cross-site", {"Sec-Fetch-Site: cross-site", "Origin: http://evil.example"}, false},
        {"same-site", {"Sec-Fetch-Site: same-site", "Origin: http://localhost:3000"}, false},
        {"opaque", {"Origin: null"}, false},
        {"own", {"Origin: " + own}, true},
        {"same-origin", {"Sec-Fetch-Site: same-origin", "Origin: " + own}, true},
        {"listed", {"Sec-Fetch-Site: same-site", "Origin: http://localhost:4200"}, true},
    };
    std::vector<std::string> stored;
    for (auto& tc : cases) {
      tc.headers.push_back(mode.identity);
      // A form type is one that browsers post to another origin without a preflight, so CORS would
      // not stop it and the server has to refuse the request by itself.
      tc.headers.push_back("Content-Type: application/x-www-form-urlencoded");
      Reply r = app.Do("POST", "/api/conversations", tc.headers, "title=" + tc.title);
      if (tc.stored) {
        EXPECT_EQ(r.status, 201) << tc.title << " " << r.body;
        stored.push_back(tc.title);
      } else {
        // The request carries a valid identity, cookie included, and is refused all the same: a
        // browser attaches the cookie whichever page started the request.
        EXPECT_EQ(r.status, 403) << tc.title;
        EXPECT_EQ(r.body, refused) << tc.title;
      }
    }
    auto titles = [&] {
      std::vector<std::string> out;
      // Reading is never refused, whoever asks.
      Reply list =
          app.Do("GET", "/api/conversations", {mode.identity, "Origin: http://evil.example"});
      EXPECT_EQ(list.status, 200) << list.body;
      const auto body = nlohmann::json::parse(list.body);
      for (const auto& item : body["items"]) out.push_back(item["title"]);
      std::sort(out.begin(), out.end());
      return out;
    };
    // Both sides are sorted because the order of the list is not what is tested. The titles left
    // are "curl", "listed", "own" and "same-origin"; a refused request that had stored something
    // would show up as an extra one.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(titles(), stored);

    // Nor does it delete: only the same request without the foreign Origin does.
    Reply created = app.Do("POST", "/api/conversations", {mode.identity});
    // Created after the titles were compared, since this conversation would otherwise be counted
    // among them.
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string path =
        "/api/conversations/" +
        nlohmann::json::parse(created.body)["conversation"]["id"].get<std::string>();
    Reply del = app.Do("DELETE", path, {mode.identity, "Origin: http://evil.example"});
    EXPECT_EQ(del.status, 403);
    // The 403 alone would not prove that nothing was deleted; the conversation must still be
    // readable. The delete that follows, without the foreign Origin, shows that the request was
    // otherwise good.
    EXPECT_EQ(app.Do("GET", path, {mode.identity}).status, 200);
    EXPECT_EQ(app.Do("DELETE", path, {mode.identity}).status, 204);
  }
}

TEST(ApiTest, IdentityResolutionSetsTheLocals) {
  Config cfg;
  cfg.UsersEnabled = true;
  cfg.AuthKey = "k";
  // The blanks show which path a result took: the key holder gets the trimmed "root", while the
  // public health path gets the configured value as it stands, " root ".
  cfg.DefaultUserID = " root ";
  Deps deps = BaseDeps();
  deps.Users = std::make_shared<FakeAccounts>();
  auto srv = New(Context::Background(), log::NewCaptureLogger().logger, cfg, deps);

  // A token in the query counts on "/ws" only: "token=admin-tok" identifies a1 there and fails on
  // "/api/x". With accounts on, X-Kuvo-User names nobody. The key makes its holder an
  // administrator, but not through a session.
  struct IdCase {
    std::string path, query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string id;  // "" = error expected
    std::string role;
    bool via_session;
  } cases[] = {
      {"/api/x", "", {{"Authorization", "Bearer user-tok"}}, "u1", "user", true},
      {"/ws", "token=admin-tok", {}, "a1", "admin", true},
      {"/api/x", "token=admin-tok", {}, "", "", false},
      {"/api/x", "", {{"X-Kuvo-Auth", "k"}}, "root", "admin", false},
      {"/api/health", "", {}, " root ", "", false},
      {"/api/x", "", {{"X-Kuvo-User", "someone"}}, "", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + "?" + tc.query);
    http::Request r;
    r.method = "GET";
    r.path = r.raw_path = tc.path;
    r.raw_query = tc.query;
    for (auto& [k, v] : tc.headers) r.headers.Add(k, v);
    http::Ctx c(std::move(r), Context::Background());
    // Planted to prove that resolving an identity clears what an earlier step left behind. After a
    // refusal the role must be gone, and on the public path it must not be "stale"; a leftover
    // role could grant rights that nobody proved.
    c.SetLocal(kLocalUserRole, std::string("stale"));
    auto id = srv->resolveUserID(c);
    if (tc.id.empty()) {
      EXPECT_FALSE(id);
      EXPECT_EQ(c.Local(kLocalUserRole), nullptr);
      continue;
    }
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(*id, tc.id);
    const std::string* role = c.LocalAs<std::string>(kLocalUserRole);
    EXPECT_EQ(role ? *role : "", tc.role);
    const bool* via = c.LocalAs<bool>(kLocalViaSession);
    // An unset local counts as false, so a caller without a session may leave it out.
    EXPECT_EQ(via != nullptr && *via, tc.via_session);
  }
}

TEST(ApiTest, LocalModeUsesTheUserHeader) {
  auto srv = New(Context::Background(), log::NewCaptureLogger().logger, Config{}, BaseDeps());
  http::Request r;
  r.method = "GET";
  r.path = "/api/conversations";
  r.headers.Add("X-Kuvo-User", "  ayşe ");
  http::Ctx c(std::move(r), Context::Background());
  // The header is trimmed before use: "  ayşe " becomes "ayşe". The callerID check that follows
  // uses the same context and must agree.
  EXPECT_EQ(srv->resolveUserID(c).value_or(""), "ayşe");
  EXPECT_EQ(srv->callerID(c), "ayşe");
  http::Ctx none(http::Request{}, Context::Background());
  // Without the header the user is the default, "local", so the open mode resolves everyone to
  // some ID. It sets no role, as the last check shows.
  EXPECT_EQ(srv->resolveUserID(none).value_or(""), "local");
  EXPECT_EQ(c.Local(kLocalUserRole), nullptr);
}

// Calls checkAuth without the identity step in front of it, so "?key=k" passes even though
// accounts are supplied. The keyed server takes the key from the header or the query, or a valid
// token; "kk" fails because the whole value is compared. The server without a key accepts
// everything, wrong keys included.
TEST(ApiTest, CheckAuthForTheUpgrade) {
  Config cfg;
  cfg.AuthKey = "k";
  Deps deps = BaseDeps();
  deps.Users = std::make_shared<FakeAccounts>();
  auto keyed = New(Context::Background(), log::NewCaptureLogger().logger, cfg, deps);
  auto open = New(Context::Background(), log::NewCaptureLogger().logger, Config{}, BaseDeps());
  struct AuthCase {
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    bool keyed_ok, open_ok;
  } cases[] = {
      {"", {}, false, true},
      {"token=user-tok", {}, true, true},
      {"key=k", {}, true, true},
      {"key=kk", {}, false, true},
      {"", {{"X-Kuvo-Auth", "k"}}, true, true},
  };
  for (const auto& tc : cases) {
    http::Request r;
    r.method = "GET";
    r.path = "/ws";
    r.raw_query = tc.query;
    for (auto& [k, v] : tc.headers) r.headers.Add(k, v);
    // Each server gets a context built from its own copy of the request, so whatever one check
    // leaves in its context cannot influence the other.
    http::Ctx a(r, Context::Background());
    http::Ctx b(r, Context::Background());
    EXPECT_EQ(keyed->checkAuth(a), tc.keyed_ok) << tc.query;
    EXPECT_EQ(open->checkAuth(b), tc.open_ok) << tc.query;
  }
}

TEST(ApiTest, ListenRefusals) {
  struct ListenCase {
    Config cfg;
    std::string addr;
    std::string error;
  };
  // Half of a certificate pair is an error rather than a fallback to plain HTTP.
  Config key_only;
  key_only.TLSKeyFile = "/nonexistent/key.pem";
  Config both;
  both.TLSCertFile = "/nonexistent/cert.pem";
  both.TLSKeyFile = "/nonexistent/key.pem";
  // Neither key nor accounts: this config may listen on a loopback address only, and ":0" means
  // every interface.
  Config open;
  ListenCase cases[] = {
      {key_only, "127.0.0.1:0", "api: TLSCertFile ve TLSKeyFile BİRLİKTE verilmelidir"},
      {both, "127.0.0.1:0",
       "api: TLS sertifikası yüklenemedi (/nonexistent/cert.pem, /nonexistent/key.pem): open "
       "/nonexistent/cert.pem: no such file or directory"},
      {open, ":0",
       "api: :0 adresinde kimlik doğrulamasız dinlenemez: KUVO_API_KEY ya da "
       "KUVO_USERS_ENABLED olmadan yalnızca yerel adres (127.0.0.1, [::1], localhost) "
       "kullanılabilir"},
  };
  for (const auto& tc : cases) {
    auto srv = New(Context::Background(), log::NewCaptureLogger().logger, tc.cfg, BaseDeps());
    // Listen runs in the test's own thread, so each case must be refused before serving begins; a
    // server that did start would block here. The error must also differ from ErrServerClosed,
    // which marks an orderly stop.
    Error err = srv->Listen(tc.addr);
    EXPECT_EQ(err.Message(), tc.error);
    EXPECT_FALSE(errors::Is(err, http::ErrServerClosed));
  }
}

// The line names the address as bound: the port the system picked for ":0", not 0.
TEST(ApiTest, ListenLogsTheBoundAddress) {
  App app(Config{});
  const std::string line = "msg=\"HTTP dinleniyor\" adres=127.0.0.1:" + std::to_string(app.Port());
  EXPECT_NE(app.Port(), 0);
  EXPECT_TRUE(app.cap.sink->Contains(line)) << app.cap.sink->Text();
}

TEST(ApiTest, ListenReturnsServerClosedAfterShutdown) {
  auto app = std::make_unique<App>(Config{});
  app->srv->Shutdown(Context::Background());
  // Listen runs on this thread and returns once the server is shut down. Joining first makes sure
  // listen_err has been written before it is read.
  app->listener.join();
  EXPECT_TRUE(errors::Is(app->listen_err, http::ErrServerClosed));
  // The old thread is joined already, and joining it again would throw. An empty thread takes its
  // place, so that the App's teardown has something to join.
  app->listener = std::thread([] {});
}

// Conversations is the one dependency the message names as required. The constructor function
// reports its absence by throwing, not through a returned error, so a wrong setup fails at start
// and not at the first request.
TEST(ApiTest, NewRequiresConversations) {
  try {
    New(Context::Background(), nullptr, Config{}, Deps{});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "api: Deps.Conversations zorunlu");
  }
}

TEST(ApiTest, ConfigDefaults) {
  // Zero means unset and gives 50 and 200. A maximum below the default page size is replaced by
  // 200, so {20, 10} ends as {20, 200}. The default size is not cut down to the maximum: {300, 0}
  // ends as {300, 200}.
  struct DefCase {
    int def, max;
    int want_def, want_max;
  } cases[] = {{0, 0, 50, 200}, {0, 100, 50, 100}, {300, 0, 300, 200}, {20, 10, 20, 200}};
  for (const auto& tc : cases) {
    Config c;
    c.DefaultPageSize = tc.def;
    c.MaxPageSize = tc.max;
    c.defaults();
    EXPECT_EQ(c.DefaultPageSize, tc.want_def);
    EXPECT_EQ(c.MaxPageSize, tc.want_max);
  }
  Config c;
  c.defaults();
  EXPECT_EQ(c.DefaultUserID, "local");
  // 1 << 20 is 1048576 bytes, or 1 MiB, the largest request body taken when the config sets no
  // limit.
  EXPECT_EQ(c.BodyLimit, 1 << 20);
  EXPECT_EQ(c.ReadTimeout, std::chrono::seconds(30));
  EXPECT_EQ(c.WriteTimeout, std::chrono::seconds(60));
  EXPECT_EQ(c.IdleTimeout, std::chrono::seconds(120));
}

}  // namespace
}  // namespace kuvo::api
