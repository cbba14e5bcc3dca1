#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/api/test_app.hpp"
#include "internal/api/ws/hub.hpp"
#include "internal/protocol/protocol.hpp"
#include "internal/storage/errors.hpp"
#include "testing/ws_client.hpp"
#include "pkg/http/tls_test_util.hpp"
#include "pkg/limits/limits.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;
using namespace std::chrono_literals;
using nlohmann::json;

const std::vector<std::string> kJSON = {"Content-Type: application/json"};

// What the driver says of a command whose connection broke, naming the database as it can.
const std::string kDriverWords = "Failed to read 4 bytes: socket error or timeout (kuvo_ai.users)";

// Accounts in memory whose stored records the test can disable, as an administrator would in
// the database, and whose every call it can make fail as the database does when it cannot be
// reached.
class ControlledStore final : public user::Store {
 public:
  void Disable(const std::string& id) {
    std::lock_guard lock(mu_);
    disabled_.insert(id);
  }
  void Break(bool broken) { broken_ = broken; }

  Result<user::User> ByID(const Context& ctx, const std::string& id) override {
    if (broken_) return Fail(failure());
    return mark(mem_->ByID(ctx, id));
  }
  Result<user::User> ByUsername(const Context& ctx, const std::string& name) override {
    if (broken_) return Fail(failure());
    return mark(mem_->ByUsername(ctx, name));
  }
  Error Create(const Context& ctx, const user::User& u) override {
    if (broken_) return failure();
    return mem_->Create(ctx, u);
  }
  Result<std::vector<user::User>> List(const Context& ctx, int limit) override {
    if (broken_) return Fail(failure());
    return mem_->List(ctx, limit);
  }
  Error UpdateLastLogin(const Context& ctx, const std::string& id, std::int64_t s) override {
    if (broken_) return failure();
    return mem_->UpdateLastLogin(ctx, id, s);
  }

 private:
  static Error failure() { return errors::WithCause(kDriverWords, storage::ErrNoReply); }
  Result<user::User> mark(Result<user::User> u) {
    std::lock_guard lock(mu_);
    if (u && disabled_.contains(u->ID)) u->Disabled = true;
    return u;
  }
  std::shared_ptr<user::Store> mem_ = user::NewMemoryStore();
  std::atomic<bool> broken_{false};
  std::mutex mu_;
  std::set<std::string> disabled_;
};

struct Accounts {
  explicit Accounts(Config cfg = Config{}, std::shared_ptr<user::Store> accounts = nullptr) {
    if (accounts) store = std::move(accounts);
    cfg.UsersEnabled = true;
    cfg.Clock = &clock;
    svc = *user::NewService(store, 1h,
                            user::ServiceOptions{.BcryptCost = 4,
                                                 .Clock = &clock,
                                                 .PasswordCheck = [this](auto hash, auto pw) {
                                                   ++hashes;
                                                   if (during_check) during_check();
                                                   return user::CheckPassword(hash, pw);
                                                 },
                                                 .PasswordHash = [this](auto pw, int cost) {
                                                   ++made;
                                                   return user::HashPassword(pw, cost);
                                                 }});
    Deps deps = BaseDeps();
    deps.Users = svc;
    app = std::make_unique<App>(cfg, deps);
  }
  Reply Post(const std::string& path, const std::string& body,
             std::vector<std::string> headers = kJSON) {
    return app->Do("POST", path, std::move(headers), body);
  }
  // The accounts' clock and the throttles'.
  timefmt::FakeClock clock{std::chrono::system_clock::now()};
  std::atomic<int> hashes{0};  // bcrypt comparisons of logins
  std::atomic<int> made{0};    // bcrypt hashes of new passwords
  std::function<void()> during_check;  // runs inside every comparison, when set
  std::shared_ptr<user::Store> store = user::NewMemoryStore();
  std::shared_ptr<user::Service> svc;
  std::unique_ptr<App> app;
};

TEST(AuthEndpoints, AccountsOffAnswersNotFound) {
  Config cfg;
  Deps deps = BaseDeps();
  deps.Users = *user::NewService(user::NewMemoryStore(), 1h);
  App app(cfg, deps);
  const std::string off =
      Body("not_found", "üyelik sistemi kapalı (KUVO_USERS_ENABLED=true yap)");
  RunCases(app, {
      {"POST", "/api/auth/register", kJSON, 404, off},
      {"POST", "/api/auth/login", kJSON, 404, off},
      {"POST", "/api/auth/logout", {}, 404, off},
      {"GET", "/api/auth/me", {}, 404, off},
  });
}

TEST(AuthEndpoints, RegisterIssuesSessionAndCookie) {
  Accounts a;
  Reply r = a.Post("/api/auth/register",
                   R"({"username":"  Deneme ","password":"parola123","displayName":"Deneme K"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json body = json::parse(r.body);
  const std::string token = body["token"];
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(body["user"]["username"], "deneme");
  EXPECT_EQ(body["user"]["role"], "admin");
  EXPECT_EQ(body["user"]["lastLoginAt"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(body["user"].contains("passwordHash"));
  const std::string expires = body["expiresAt"];
  EXPECT_TRUE(expires.ends_with("Z"));
  EXPECT_EQ(expires.find('.'), std::string::npos);  // whole seconds

  const std::string cookie = r.Header("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("kuvo_session=" + token + "; Path=/; Expires=")) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(cookie.find("Max-Age"), std::string::npos);
  EXPECT_EQ(cookie.find("Domain"), std::string::npos);

  // The token works as a bearer token and as the cookie.
  Reply me = a.app->Do("GET", "/api/auth/me", {"Authorization: Bearer " + token});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(json::parse(me.body)["role"], "admin");
  EXPECT_EQ(a.app->Do("GET", "/api/conversations", {"Cookie: kuvo_session=" + token}).status, 200);
}

TEST(AuthEndpoints, RegisterAndLoginErrors) {
  Accounts a;
  ASSERT_EQ(a.Post("/api/auth/register", R"({"username":"deneme","password":"parola123"})").status,
            200);
  const std::string pw100(100, 'x');
  struct Case {
    std::string path, body;
    std::vector<std::string> headers;
    int status;
    std::string want;
  } cases[] = {
      {"/api/auth/register", R"({"username":"DENEME","password":"parola123"})", kJSON, 409,
       Body("bad_request", "kullanıcı adı zaten kullanılıyor")},
      {"/api/auth/register", R"({"username":"yeni","password":"1234567"})", kJSON, 400,
       Body("bad_request", "parola en az 8 karakter olmalı")},
      {"/api/auth/register", R"({"username":"yeni","password":")" + pw100 + R"("})", kJSON, 400,
       Body("bad_request", "parola en fazla 72 bayt olabilir")},
      {"/api/auth/register", R"({"username":"ab","password":"parola123"})", kJSON, 400,
       Body("bad_request", "kullanıcı adı en az 3 karakter olmalı")},
      {"/api/auth/register", "", kJSON, 400, Body("bad_request", "geçersiz istek gövdesi")},
      {"/api/auth/register", R"({"username":{"$ne":""},"password":"parola123"})", kJSON, 400,
       Body("bad_request", "geçersiz istek gövdesi")},
      {"/api/auth/register", R"({"username":"yeni","password":"parola123"})",
       {"Content-Type: text/plain"}, 400,
       Body("bad_request", "geçersiz istek gövdesi")},
      {"/api/auth/login", R"({"username":"deneme","password":"yanlis-parola"})", kJSON, 401,
       Body("unauthorized", "kullanıcı adı veya parola hatalı")},
      {"/api/auth/login", R"({"username":"kimse","password":"parola123"})", kJSON, 401,
       Body("unauthorized", "kullanıcı adı veya parola hatalı")},
      {"/api/auth/login", "[]", kJSON, 400, Body("bad_request", "geçersiz istek gövdesi")},
      // bcrypt would stop reading at the NUL byte.
      {"/api/auth/register", R"({"username":"yeni","password":"parola12\u0000gizli-kisim"})",
       kJSON, 400, Body("bad_request", "parola NUL karakteri içeremez")},
      {"/api/auth/register",
       R"({"username":"yeni","password":"\u0000\u0000\u0000\u0000\u0000\u0000\u0000\u0000"})",
       kJSON, 400, Body("bad_request", "parola NUL karakteri içeremez")},
      {"/api/auth/login", R"({"username":"deneme","password":"parola123\u0000baska"})", kJSON,
       400, Body("bad_request", "parola NUL karakteri içeremez")},
      {"/api/auth/login", R"({"username":"kimse","password":"parola123\u0000baska"})", kJSON,
       400, Body("bad_request", "parola NUL karakteri içeremez")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " " + tc.body.substr(0, 60));
    Reply r = a.Post(tc.path, tc.body, tc.headers);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.want);
  }
  EXPECT_FALSE(a.store->ByUsername(Context::Background(), "yeni"));
}

TEST(AuthEndpoints, DisabledAccountIsForbiddenOnlyWithTheRightPassword) {
  Accounts a;
  ASSERT_EQ(a.Post("/api/auth/register", R"({"username":"kapali","password":"parola123"})").status,
            200);
  // Accounts are disabled only in their stored record: rebuild the store with the flag set.
  auto rec = a.store->ByUsername(Context::Background(), "kapali");
  ASSERT_TRUE(rec);
  rec->Disabled = true;
  Accounts b;
  ASSERT_FALSE(b.store->Create(Context::Background(), *rec));
  EXPECT_EQ(b.Post("/api/auth/login", R"({"username":"kapali","password":"parola123"})").body,
            Body("unauthorized", "hesap devre dışı"));
  EXPECT_EQ(b.Post("/api/auth/login", R"({"username":"kapali","password":"parola123"})").status,
            403);
  EXPECT_EQ(b.Post("/api/auth/login", R"({"username":"kapali","password":"yanlis!!"})").status,
            401);
}

TEST(AuthEndpoints, LogoutEndsTheSessionAndClearsTheCookie) {
  Accounts a;
  Reply reg = a.Post("/api/auth/register", R"({"username":"cikis","password":"parola123"})");
  const std::string token = json::parse(reg.body)["token"];
  Reply login = a.Post("/api/auth/login", R"({"username":"cikis","password":"parola123"})");
  const std::string other = json::parse(login.body)["token"];

  Reply out = a.Post("/api/auth/logout", "", {"Authorization: Bearer " + token});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"ok":true})");
  const std::string clear = out.Header("Set-Cookie");
  EXPECT_TRUE(clear.starts_with("kuvo_session=; Path=/; Expires=")) << clear;
  EXPECT_NE(clear.find("HttpOnly"), std::string::npos);
  EXPECT_EQ(clear.find("Secure"), std::string::npos);

  EXPECT_EQ(a.app->Do("GET", "/api/conversations", {"Authorization: Bearer " + token}).body,
            Body("unauthorized", "oturum geçersiz veya süresi dolmuş"));
  EXPECT_EQ(a.app->Do("GET", "/api/conversations", {"Authorization: Bearer " + other}).status,
            200);
  // Without any token logout still succeeds.
  EXPECT_EQ(a.Post("/api/auth/logout", "", {}).body, R"({"ok":true})");
}

// A database that cannot be reached is told as such, in the house's words: never as an ended
// session, a wrong password or a refused registration, and never in the driver's words, which
// the log keeps. The session outlives the failure, and nothing was registered.
TEST(AuthEndpoints, AStoreThatFailsIsToldAsItsFailure) {
  auto store = std::make_shared<ControlledStore>();
  Accounts a(Config{}, store);
  Reply reg = a.Post("/api/auth/register", R"({"username":"deneme","password":"parola123"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string bearer =
      "Authorization: Bearer " + json::parse(reg.body)["token"].get<std::string>();
  store->Break(true);
  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    std::string body;
  } cases[] = {
      {"a request of the session", "GET", "/api/conversations", {bearer}, ""},
      {"who am I", "GET", "/api/auth/me", {bearer}, ""},
      {"the right password", "POST", "/api/auth/login", kJSON,
       R"({"username":"deneme","password":"parola123"})"},
      {"a new account", "POST", "/api/auth/register", kJSON,
       R"({"username":"yeni","password":"parola123"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = a.app->Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body,
              Body("internal", "veritabanına şu anda ulaşılamıyor; biraz sonra yeniden deneyin"));
  }
  EXPECT_TRUE(a.app->cap.sink->Contains(kDriverWords));

  store->Break(false);
  EXPECT_EQ(a.app->Do("GET", "/api/conversations", {bearer}).status, 200);
  EXPECT_TRUE(errors::Is(store->ByUsername(Context::Background(), "yeni").error(),
                         user::ErrNotFound));
}

// A login that the store could not answer learnt nothing of the password: it counts as no
// failed attempt of the name or of the address.
TEST(AuthEndpoints, ALoginTheStoreFailedIsNoFailedAttempt) {
  auto store = std::make_shared<ControlledStore>();
  Accounts a(Config{}, store);
  ASSERT_EQ(a.Post("/api/auth/register", R"({"username":"deneme","password":"parola123"})").status,
            200);
  auto login = [&](const std::string& password) {
    return a.Post("/api/auth/login",
                  json{{"username", "deneme"}, {"password", password}}.dump()).status;
  };
  for (int i = 0; i < user::kLoginFailuresPerName - 1; ++i) EXPECT_EQ(login("yanlis-parola"), 401);
  store->Break(true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("parola123"), 503);
  store->Break(false);
  EXPECT_EQ(login("parola123"), 200);
}

TEST(AuthEndpoints, FailedLoginsAreThrottledBeforeAnyHashing) {
  Accounts a;
  for (const char* name : {"deneme", "ikinci"}) {
    ASSERT_EQ(a.Post("/api/auth/register",
                     json{{"username", name}, {"password", "parola123"}}.dump()).status,
              200);
  }
  auto login = [&](const std::string& name, const std::string& password) {
    return a.Post("/api/auth/login", json{{"username", name}, {"password", password}}.dump());
  };
  const std::string too_many =
      Body("conflict", "çok fazla başarısız giriş denemesi; biraz sonra yeniden deneyin");
  // A known and an unknown name meet the same wall at the same count.
  for (const std::string name : {"deneme", "kimse"}) {
    SCOPED_TRACE(name);
    a.hashes = 0;
    for (int i = 0; i < user::kLoginFailuresPerName; ++i) {
      EXPECT_EQ(login(name, "yanlis-parola").status, 401);
    }
    EXPECT_EQ(a.hashes, user::kLoginFailuresPerName);
    // Past the limit even the right password is refused, and nothing is hashed.
    for (const std::string pw : {"yanlis-parola", "parola123"}) {
      Reply r = login(name, pw);
      EXPECT_EQ(r.status, 429);
      EXPECT_EQ(r.body, too_many);
      const int retry = std::stoi(r.Header("Retry-After"));
      EXPECT_GE(retry, 1);
      EXPECT_LE(retry, 15 * 60);
    }
    EXPECT_EQ(a.hashes, user::kLoginFailuresPerName);
  }

  // A success clears the name's count.
  for (int i = 0; i < user::kLoginFailuresPerName - 1; ++i) {
    EXPECT_EQ(login("ikinci", "yanlis-parola").status, 401);
  }
  EXPECT_EQ(login("IKINCI", "parola123").status, 200);
  for (int i = 0; i < user::kLoginFailuresPerName - 1; ++i) {
    EXPECT_EQ(login("ikinci", "yanlis-parola").status, 401);
  }

  // Every failure so far came from this test's address, which has a limit of its own.
  int failures = 4 * user::kLoginFailuresPerName - 2;
  for (; failures < user::kLoginFailuresPerAddress; ++failures) {
    EXPECT_EQ(login("ad" + std::to_string(failures), "yanlis-parola").status, 401);
  }
  EXPECT_EQ(login("hic-denenmemis", "parola123").body, too_many);
}

// A keep-alive connection from a loopback address of the test's choosing (any of 127.0.0.0/8),
// so that one test can act as many clients.
class ClientFrom {
 public:
  ClientFrom(int port, const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ClientFrom() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClientFrom(const ClientFrom&) = delete;
  ClientFrom& operator=(const ClientFrom&) = delete;

  // The status of a POST of the JSON body; 0 when the connection failed.
  int Post(const std::string& path, const std::string& body) {
    if (fd_ < 0) return 0;
    const std::string req = "POST " + path +
                            " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return 0;
    }
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    std::string head = buf_.substr(0, end);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t length = 0;
    if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(head.substr(at + 17));
    }
    while (buf_.size() < end + 4 + length) {
      if (!fill()) return 0;
    }
    body_ = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    head_ = head;
    return head.starts_with("http/1.1 ") ? std::stoi(head.substr(9, 3)) : 0;
  }
  // The head of the last answer, lower-cased.
  const std::string& Head() const { return head_; }
  // The body of the last answer.
  const std::string& Body() const { return body_; }

 private:
  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
  std::string head_;
  std::string body_;
};

// What the client's address alone refuses (its failures, its pace) needs no name, so it is
// answered before the body is read: a body that does not parse, or one of tiny values, from
// such an address is answered 429 as any login from it would be, and its parse costs nothing.
TEST(AuthEndpoints, ALoginItsAddressRefusesIsAnsweredBeforeItsBodyIsRead) {
  Accounts a;
  for (const char* name : {"birinci", "ikinci", "ucuncu"}) {
    ASSERT_EQ(a.Post("/api/auth/register",
                     json{{"username", name}, {"password", "parola123"}}.dump()).status,
              200);
  }
  auto login = [](const std::string& name, const std::string& password) {
    return json{{"username", name}, {"password", password}}.dump();
  };
  // As many tiny values as the bound of the account routes' bodies lets in.
  std::string tiny = R"({"username":"birinci","password":"parola123","x":[)";
  while (tiny.size() + 5 <= limits::kAccountBodyBytes) tiny += tiny.ends_with("[") ? "{}" : ",{}";
  tiny += "]}";
  struct Case {
    std::string what, source;
    std::function<void(ClientFrom&)> exhaust;
    std::string message;
  } cases[] = {
      {"failures", "127.0.9.1",
       [&](ClientFrom& from) {
         for (int i = 0; i < user::kLoginFailuresPerAddress; ++i) {
           ASSERT_EQ(from.Post("/api/auth/login", login("kimse" + std::to_string(i), "yanlis")),
                     401);
         }
       },
       "çok fazla başarısız giriş denemesi; biraz sonra yeniden deneyin"},
      {"pace", "127.0.9.2",
       [&](ClientFrom& from) {
         for (int i = 0; i < user::kCheckBurstPerAddress; ++i) {
           const char* name = i % 3 == 0 ? "birinci" : i % 3 == 1 ? "ikinci" : "ucuncu";
           ASSERT_EQ(from.Post("/api/auth/login", login(name, "parola123")), 200) << i;
         }
       },
       "çok fazla giriş denemesi; biraz sonra yeniden deneyin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientFrom from(a.app->Port(), c.source);
    c.exhaust(from);
    const int compared = a.hashes;
    for (const std::string& body : {std::string("{"), tiny}) {
      EXPECT_EQ(from.Post("/api/auth/login", body), 429);
      EXPECT_EQ(from.Body(), Body("conflict", c.message));
    }
    EXPECT_EQ(a.hashes, compared);
    // Another address's bad body is still read, and refused as such.
    EXPECT_EQ(ClientFrom(a.app->Port(), "127.0.9.9").Post("/api/auth/login", "{"), 400);
  }
}

// A registration or a login holds a name, a password and a display name: a body past the bound
// of these routes is refused as any body too large is, before it is read (a chunked one once its
// bytes pass the bound), so a stranger's large body is never parsed and nothing is hashed. The
// longest legal fields fit even with every character escaped, and other routes keep the
// server's bound. A body in a transfer coding the server does not undo is refused (501), not read
// as if plain.
TEST(AuthEndpoints, BodiesPastTheBoundOfTheAccountRoutesAreRefusedUnread) {
  Accounts a;
  constexpr std::size_t kBound = limits::kAccountBodyBytes;
  auto escaped = [](std::string_view ascii) {
    std::string out;
    for (const char ch : ascii) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(ch));
      out += buf;
    }
    return out;
  };
  const std::string name(32, 'u');
  const std::string password = "p" + std::string(user::kMaxBcryptPassword - 1, '9');
  std::string longest = R"({"username":"  )" + escaped(name) + R"(  ","password":")" +
                        escaped(password) + R"(","displayName":")";
  for (int i = 0; i < 1000; ++i) longest += "\\u015f";  // ş
  longest += R"("})";
  ASSERT_LE(longest.size(), kBound);
  // Bodies of exactly the bound and of one byte more, padded after the fields.
  auto padded = [](std::size_t size) {
    std::string body = R"({"username":"kimse","password":"parola123","pad":")";
    body += std::string(size - body.size() - 2, 'x') + R"("})";
    return body;
  };
  std::string tiny = R"({"username":"kimse","password":"parola123","x":[)";
  for (int i = 0; i < 340000; ++i) tiny += i == 0 ? "{}" : ",{}";
  tiny += "]}";
  std::string keys = "{";
  for (int i = 0; keys.size() < 1000000; ++i) keys += "\"k" + std::to_string(i) + "\":0,";
  keys += R"("username":"kimse","password":"parola123"})";
  auto post = [](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  std::string chunked =
      "POST /api/auth/register HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += "1000\r\n" + std::string(4096, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", longest.size());
  const std::string gzip_login =
      "POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: gzip, chunked\r\n\r\n" + std::string(size) + "\r\n" + longest +
      "\r\n0\r\n\r\n";
  const std::string too_large = Body("too_large", "Request Entity Too Large");
  struct Case {
    std::string what, bytes;
    bool half_close;  // the body is not sent: the answer must come from the head alone
    int status;
    std::string body;  // "" = not checked
  } cases[] = {
      {"the longest fields, escaped", post("/api/auth/register", longest), false, 200, ""},
      {"their login", post("/api/auth/login/", longest), false, 200, ""},
      {"a body of the bound", post("/api/auth/login", padded(kBound)), false, 401, ""},
      {"a byte past the bound", post("/api/auth/login", padded(kBound + 1)), false, 413,
       too_large},
      {"a registration of tiny values", post("/api/auth/register", tiny), false, 413, too_large},
      {"a login of many keys", post("/api/auth/login", keys), false, 413, too_large},
      {"a megabyte announced and never sent",
       "POST /api/auth/register HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
       "Content-Length: 1048576\r\n\r\n",
       true, 413, too_large},
      {"a chunked body past the bound", chunked, false, 413, too_large},
      {"a login in a coding not undone, its body plain", gzip_login, false, 501,
       Body("internal", "Not Implemented")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int made = a.made, compared = a.hashes;
    RawReply r = RawExchange(a.app->Port(), c.bytes, c.half_close);
    EXPECT_EQ(r.status, c.status) << r.head << "\n" << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 413 || c.status == 501) {
      EXPECT_EQ(a.made, made);
      EXPECT_EQ(a.hashes, compared);
    }
  }
  // The display name came through whole.
  Reply login = a.Post("/api/auth/login",
                       json{{"username", name}, {"password", password}}.dump());
  ASSERT_EQ(login.status, 200);
  std::string shown;
  for (int i = 0; i < 1000; ++i) shown += "ş";
  EXPECT_EQ(json::parse(login.body)["user"]["displayName"], shown);
  // A route of an account keeps the server's bound.
  const std::string token = json::parse(login.body)["token"];
  Reply conv = a.Post("/api/conversations", padded(64 * 1024),
                      {"Content-Type: application/json", "Authorization: Bearer " + token});
  EXPECT_EQ(conv.status, 201);
}

TEST(AuthEndpoints, PasswordsRefusedUncheckedCountAgainstNothing) {
  Accounts a;
  ASSERT_EQ(a.Post("/api/auth/register",
                   json{{"username", "deneme"}, {"password", "parola123"}}.dump()).status,
            200);
  const int compared = a.hashes;  // the registration's own login
  // More than either limit allows, all for one name from one address.
  const std::string nul =
      json{{"username", "deneme"}, {"password", std::string("parola123\0x", 11)}}.dump();
  for (int i = 0; i <= user::kLoginFailuresPerAddress; ++i) {
    Reply r = a.Post("/api/auth/login", nul);
    ASSERT_EQ(r.status, 400) << i;
    EXPECT_EQ(r.body, Body("bad_request", "parola NUL karakteri içeremez"));
  }
  EXPECT_EQ(a.hashes, compared);
  EXPECT_EQ(a.Post("/api/auth/login",
                   json{{"username", "deneme"}, {"password", "parola123"}}.dump()).status,
            200);
}

TEST(AuthEndpoints, OtherNamesFromManyAddressesCannotPushOutAVictim) {
  Accounts a;
  auto login = [](const std::string& name, const std::string& password) {
    return json{{"username", name}, {"password", password}}.dump();
  };
  ASSERT_EQ(a.Post("/api/auth/register", login("kurban", "parola123")).status, 200);
  for (int i = 0; i < user::kLoginFailuresPerName; ++i) {
    ASSERT_EQ(a.Post("/api/auth/login", login("kurban", "yanlis-parola")).status, 401) << i;
  }
  // Far more other names than the throttle follows one by one, each address within its limit;
  // a password with a NUL byte is refused without any bcrypt work.
  const int names = static_cast<int>(user::kLoginTrackedKeys) + 400;
  int answered = 0;
  for (int n = 0; n < names;) {
    const int client = n / user::kLoginFailuresPerAddress;
    ClientFrom c(a.app->Port(),
                 "127.1." + std::to_string(client / 200) + "." + std::to_string(client % 200 + 1));
    for (int j = 0; j < user::kLoginFailuresPerAddress && n < names; ++j, ++n) {
      if (c.Post("/api/auth/login", login("ad" + std::to_string(n), std::string("x\0y", 3))) ==
          400) {
        ++answered;
      }
    }
  }
  EXPECT_EQ(answered, names);
  // The sixth guess at the victim's password is refused, even the right one.
  Reply r = a.Post("/api/auth/login", login("kurban", "parola123"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body,
            Body("conflict", "çok fazla başarısız giriş denemesi; biraz sonra yeniden deneyin"));
}

TEST(AuthEndpoints, RegistrationIsThrottledPerAddressAndOnlyHashedOnesCount) {
  Accounts a;
  auto reg = [](const std::string& name, const std::string& password = "parola123") {
    return json{{"username", name}, {"password", password}}.dump();
  };
  ASSERT_EQ(a.Post("/api/auth/register", reg("sahip")).status, 200);
  ASSERT_EQ(a.made, 1);
  // Registrations refused before any hashing, more than the address's limit of them, take
  // nothing from it.
  for (int i = 0; i < user::kRegistrationsPerAddress; ++i) {
    Reply taken = a.Post("/api/auth/register", reg("SAHIP"));
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(taken.body, Body("bad_request", "kullanıcı adı zaten kullanılıyor"));
    EXPECT_EQ(a.Post("/api/auth/register", reg("kisa" + std::to_string(i), "kisa")).status, 400);
  }
  EXPECT_EQ(a.made, 1);

  for (int i = 1; i < user::kRegistrationsPerAddress; ++i) {
    ASSERT_EQ(a.Post("/api/auth/register", reg("ad" + std::to_string(i))).status, 200) << i;
  }
  const int made = a.made;
  const int compared = a.hashes;
  for (const std::string name : {"fazla", "sahip"}) {
    Reply r = a.Post("/api/auth/register", reg(name));
    EXPECT_EQ(r.status, name == "sahip" ? 409 : 429);
    if (r.status != 429) continue;
    EXPECT_EQ(r.body, Body("conflict", "çok fazla kayıt denemesi; biraz sonra yeniden deneyin"));
    const int retry = std::stoi(r.Header("Retry-After"));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 15 * 60);
  }
  EXPECT_EQ(a.made, made);
  EXPECT_EQ(a.hashes, compared);
  EXPECT_FALSE(a.store->ByUsername(Context::Background(), "fazla"));
  // Another client is not held back, and logins from the refused one go on.
  EXPECT_EQ(ClientFrom(a.app->Port(), "127.0.0.2").Post("/api/auth/register", reg("fazla")), 200);
  EXPECT_EQ(a.Post("/api/auth/login", reg("sahip")).status, 200);
}

// Logins whose password checks wait for the test, so it sees how many run at once: one per
// name and two per address, whatever the outcome; the others are refused once a check in their
// way has ended.
TEST(AuthEndpoints, PasswordChecksRunOneAtATimePerNameAndTwoPerAddress) {
  struct Login {
    std::string name, from;
  };
  struct Case {
    std::string what;
    std::vector<Login> logins;
    int at_once;
  } cases[] = {
      {"one name from four addresses",
       {{"ortak", "127.0.3.1"}, {"ortak", "127.0.3.2"}, {"ortak", "127.0.3.3"},
        {"ORTAK", "127.0.3.4"}},
       1},
      {"four names from one address",
       {{"ad1", "127.0.4.1"}, {"ad2", "127.0.4.1"}, {"ad3", "127.0.4.1"}, {"kimse", "127.0.4.1"}},
       2},
      {"three names from three addresses",
       {{"ad1", "127.0.5.1"}, {"ad2", "127.0.5.2"}, {"ad3", "127.0.5.3"}},
       3},
  };
  Accounts a;
  for (const char* name : {"ortak", "ad1", "ad2", "ad3"}) {
    ASSERT_EQ(a.Post("/api/auth/register",
                     json{{"username", name}, {"password", "parola123"}}.dump()).status,
              200);
  }
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, entered = 0;
  bool open = false;
  a.during_check = [&] {
    std::unique_lock lock(mu);
    ++entered;
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait_for(lock, 60s, [&] { return open; });
    --running;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    {
      std::lock_guard lock(mu);
      most = entered = 0;
      open = false;
    }
    const int n = static_cast<int>(tc.logins.size());
    std::vector<int> statuses(tc.logins.size());
    std::vector<std::string> heads(tc.logins.size());
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([&, i] {
        ClientFrom c(a.app->Port(), tc.logins[i].from);
        statuses[i] = c.Post("/api/auth/login", json{{"username", tc.logins[i].name},
                                                     {"password", "parola123"}}.dump());
        heads[i] = c.Head();
        ++answered;
        std::lock_guard lock(mu);
        cv.notify_all();
      });
    }
    {
      // Until the allowed checks have started and every other login waits for its refusal, or
      // one check too many has started.
      std::unique_lock lock(mu);
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline && entered <= tc.at_once &&
             (entered < tc.at_once ||
              a.app->srv->loginThrottle().Waiting() < static_cast<std::size_t>(n - tc.at_once))) {
        cv.wait_for(lock, 1ms);
      }
      EXPECT_EQ(answered, 0);
      open = true;
      cv.notify_all();
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(most, tc.at_once);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), n - tc.at_once);
    for (int i = 0; i < n; ++i) {
      if (statuses[i] != 429) continue;
      EXPECT_NE((heads[i] + "\r\n").find("\r\nretry-after: 1\r\n"), std::string::npos);
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429) +
                  std::count(statuses.begin(), statuses.end(), 200) +
                  std::count(statuses.begin(), statuses.end(), 401),
              n);
  }
  a.during_check = nullptr;
  Reply busy_free = a.Post("/api/auth/login", R"({"username":"ortak","password":"parola123"})");
  EXPECT_EQ(busy_free.status, 200);
}

// One name logging in with its right password again and again: past its burst the next login
// is refused, and held back until a check would pass; other names, and an owner that strangers
// guessed at, still log in.
TEST(AuthEndpoints, RightPasswordsOfOneNameArePacedPastItsBurst) {
  Accounts a;
  for (const char* name : {"sel", "diger", "sahip"}) {
    ASSERT_EQ(a.Post("/api/auth/register",
                     json{{"username", name}, {"password", "parola123"}}.dump()).status,
              200);
  }
  auto login = [](const std::string& name, const std::string& password = "parola123") {
    return json{{"username", name}, {"password", password}}.dump();
  };
  ClientFrom flood(a.app->Port(), "127.0.6.1");
  for (int i = 0; i < user::kCheckBurstPerName; ++i) {
    ASSERT_EQ(flood.Post("/api/auth/login", login("sel")), 200) << i;
  }
  const int compared = a.hashes;

  // The clock stands still, so the refusal is held for a whole interval of real time.
  std::atomic<int> status{0};
  std::thread paced([&] { status = flood.Post("/api/auth/login", login("sel")); });
  int before_held = -1;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline;) {
    before_held = status;
    if (a.app->srv->loginThrottle().Held() == 1) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(before_held, 0);
  EXPECT_EQ(a.app->srv->loginThrottle().Held(), 1u);
  paced.join();
  EXPECT_EQ(status, 429);
  EXPECT_NE((flood.Head() + "\r\n").find("\r\nretry-after: 1\r\n"), std::string::npos);
  // From another address as well, and nothing was hashed for either.
  Reply r = a.Post("/api/auth/login", login("SEL"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, Body("conflict", "çok fazla giriş denemesi; biraz sonra yeniden deneyin"));
  EXPECT_EQ(r.Header("Retry-After"), "1");
  EXPECT_EQ(a.hashes, compared);

  // Another name from the flooding address is not held back.
  EXPECT_EQ(flood.Post("/api/auth/login", login("diger")), 200);
  // Strangers guess at a name as often as the failure limit lets them before its owner logs
  // in, twice over: the owner is not refused.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < user::kLoginFailuresPerName - 1; ++i) {
      EXPECT_EQ(ClientFrom(a.app->Port(), "127.0.7." + std::to_string(i + 1))
                    .Post("/api/auth/login", login("sahip", "yanlis-parola")),
                401);
    }
    EXPECT_EQ(a.Post("/api/auth/login", login("sahip")).status, 200) << round;
  }
  // An interval later the flooding name has one check again.
  a.clock.Advance(user::kCheckIntervalPerName);
  EXPECT_EQ(flood.Post("/api/auth/login", login("sel")), 200);
}

TEST(AuthEndpoints, MeWithoutOrWithExpiredSession) {
  Accounts a;
  Reply reg = a.Post("/api/auth/register", R"({"username":"bende","password":"parola123"})");
  const std::string token = json::parse(reg.body)["token"];
  EXPECT_EQ(a.app->Do("GET", "/api/auth/me").body, Body("unauthorized", "oturum yok"));
  a.clock.Advance(1h + 1s);
  EXPECT_EQ(a.app->Do("GET", "/api/auth/me", {"Authorization: Bearer " + token}).body,
            Body("unauthorized", "oturum yok"));
}

TEST(AuthEndpoints, SecureCookieWithApiKeyOrTls) {
  {
    Config cfg;
    cfg.AuthKey = "gizli-anahtar";
    Accounts a(cfg);
    Reply r = a.Post("/api/auth/register", R"({"username":"anahtar","password":"parola123"})");
    EXPECT_NE(r.Header("Set-Cookie").find("; Secure"), std::string::npos);
  }
  {
    http::testutil::TestCert cert;
    Config cfg;
    cfg.TLSCertFile = cert.cert;
    cfg.TLSKeyFile = cert.key;
    Accounts a(cfg);
    Reply r = Fetch("https://" + a.app->srv->Addr() + "/api/auth/register",
                    Opts("POST", R"({"username":"tls","password":"parola123"})", kJSON, true));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.Header("Set-Cookie").find("; Secure"), std::string::npos);
  }
}

TEST(AuthEndpoints, SessionTokenInQueryIsNeverLogged) {
  Accounts a;
  Reply reg = a.Post("/api/auth/register", R"({"username":"gunluk","password":"parola123"})");
  const std::string token = json::parse(reg.body)["token"];
  a.app->Do("GET", "/ws?token=" + token);
  a.app->Do("GET", "/api/conversations?token=" + token);
  EXPECT_FALSE(a.app->cap.sink->Contains(token));
  EXPECT_TRUE(a.app->cap.sink->Contains("path=/api/conversations"));
}

}  // namespace
}  // namespace kuvo::api

namespace kuvo::api {
namespace {

TEST(AuthEndpoints, GateTableByCaller) {
  Config cfg;
  cfg.AuthKey = "anahtar";
  Accounts a(cfg);
  auto token = [&](const std::string& name) {
    Reply r = a.Post("/api/auth/register", R"({"username":")" + name + R"(","password":"parola123"})");
    return json::parse(r.body)["token"].get<std::string>();
  };
  const std::string admin = "Authorization: Bearer " + token("birinci");  // first: admin
  const std::string plain = "Authorization: Bearer " + token("ikinci");
  const std::string hidden = Body("not_found", "bulunamadı");
  const std::string no_grants = Body("internal", "yönetim için hesap ve izin sistemi gerekli");
  RunCases(*a.app, {
      {"GET", "/api/admin/users", {plain}, 404, hidden},
      {"GET", "/api/admin/users", {admin}, 503, no_grants},
      {"GET", "/api/admin/users", {"X-Kuvo-Auth: anahtar"}, 503, no_grants},
      {"GET", "/api/admin/users", {}, 401, Body("unauthorized", "giriş gerekli")},
      {"GET", "/api/me/page", {plain}, 503, Body("internal", "hesap ve izin sistemi gerekli")},
      {"GET", "/api/conversations", {plain}, 200, ""},
      // A token nobody holds is refused even beside a valid key.
      {"GET", "/api/conversations", {"Authorization: Bearer kimsenin", "X-Kuvo-Auth: anahtar"},
       401, Body("unauthorized", "oturum geçersiz veya süresi dolmuş")},
      {"GET", "/api/health", {"Authorization: Bearer kimsenin"}, 200, ""},
  });
}

}  // namespace
}  // namespace kuvo::api

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;
using namespace std::chrono_literals;
using nlohmann::json;

// A chat agent that counts its turns and answers each with one frame.
class CountingAgent final : public ws::ChatAgent {
 public:
  void HandleText(const Context&, const agent::Emit& emit, agent::Input in) override {
    ++turns;
    emit(protocol::NewOutbound(protocol::kServerConversationState, in.ConversationID,
                               protocol::StatePayload{"IDLE"}));
  }
  bool Cancel(std::string_view, std::string_view, std::string) override { return false; }
  bool CancelTurn(const agent::Input&, std::string) override { return false; }
  std::atomic<int> turns{0};
};

// An account registered through the API, and a socket opened with its session token.
struct SessionSocket {
  std::string token;
  std::string id;
  std::unique_ptr<testing::WsClient> ws;
};

SessionSocket RegisterAndDial(App& app, const std::string& username) {
  SessionSocket out;
  Reply reg = app.Do("POST", "/api/auth/register", kJSON,
                     R"({"username":")" + username + R"(","password":"parola123"})");
  EXPECT_EQ(reg.status, 200) << reg.body;
  if (reg.status != 200) return out;
  const json body = json::parse(reg.body);
  out.token = body["token"];
  out.id = body["user"]["id"];
  testing::WsClient::Options o;
  o.port = app.Port();
  o.path = "/ws?token=" + out.token;
  out.ws = testing::WsClient::Dial(o);
  return out;
}

TEST(AuthEndpoints, OpenSocketEndsWithItsSession) {
  enum class End { kLogout, kExpiry, kDisabled };
  for (End end : {End::kLogout, End::kExpiry, End::kDisabled}) {
    SCOPED_TRACE(static_cast<int>(end));
    timefmt::FakeClock clock{std::chrono::system_clock::now()};
    auto store = std::make_shared<ControlledStore>();
    auto agent = std::make_shared<CountingAgent>();
    Config cfg;
    cfg.UsersEnabled = true;
    cfg.AuthKey = "anahtar";
    Deps deps = BaseDeps();
    deps.Users =
        *user::NewService(store, 1h, user::ServiceOptions{.BcryptCost = 4, .Clock = &clock});
    deps.Hub = ws::NewHub(agent, log::NewCaptureLogger().logger, {});
    App app(cfg, deps);
    auto [token, id, session] = RegisterAndDial(app, "soket");
    testing::WsClient::Options o;
    o.port = app.Port();
    o.path = "/ws";
    o.headers = {{"X-Kuvo-Auth", "anahtar"}};
    auto keyed = testing::WsClient::Dial(o);
    ASSERT_TRUE(session && keyed);
    const std::string turn =
        R"({"type":"text.message","id":"r1","conversationId":"c1","payload":{"text":"hatırla"}})";
    ASSERT_TRUE(session->SendText(turn));
    ASSERT_TRUE(session->ReadText());
    ASSERT_EQ(agent->turns, 1);

    switch (end) {
      case End::kLogout:
        ASSERT_EQ(app.Do("POST", "/api/auth/logout", {"Authorization: Bearer " + token}).status,
                  200);
        break;
      case End::kExpiry:
        clock.Advance(1h + 1s);
        break;
      case End::kDisabled:
        store->Disable(id);
        break;
    }
    // Logout closes the socket by itself, and a disabling within a few seconds without any
    // frame; a frame sent meanwhile, or after an expiry that nobody announced, runs nothing and
    // closes it.
    if (end != End::kDisabled) session->SendText(turn);
    auto closed = session->ReadClose(10s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->CloseCode(), 1008);
    EXPECT_EQ(closed->CloseReason(), "oturum geçersiz veya süresi dolmuş");
    EXPECT_EQ(agent->turns, 1);

    // A socket opened by the API key belongs to no session and goes on.
    ASSERT_TRUE(keyed->SendText(turn));
    EXPECT_TRUE(keyed->ReadText());
    EXPECT_EQ(agent->turns, 2);
  }
}

// A socket's session whose account store fails is not told that it ended: the socket closes as
// the store's failure (try again later), a socket opened meanwhile is refused as that failure,
// and the session holds once the store answers again.
TEST(AuthEndpoints, ASocketWhoseAccountStoreFailsClosesAsTheStoresFailure) {
  auto store = std::make_shared<ControlledStore>();
  Config cfg;
  cfg.UsersEnabled = true;
  Deps deps = BaseDeps();
  deps.Users = *user::NewService(store, 1h, user::ServiceOptions{.BcryptCost = 4});
  deps.Hub = ws::NewHub(std::make_shared<CountingAgent>(), log::NewCaptureLogger().logger,
                        ws::Options{.LoginRecheck = 200ms});
  App app(cfg, deps);
  auto [token, id, session] = RegisterAndDial(app, "soket");
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->SendText(R"({"type":"ping","id":"p"})"));
  ASSERT_TRUE(session->ReadText());

  store->Break(true);
  auto closed = session->ReadClose(10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->CloseCode(), 1013);
  EXPECT_EQ(closed->CloseReason(),
            "veritabanına şu anda ulaşılamıyor; biraz sonra yeniden deneyin");
  testing::WsClient::Options o;
  o.port = app.Port();
  o.path = "/ws?token=" + token;
  testing::WsRefusal refusal;
  EXPECT_FALSE(testing::WsClient::Dial(o, &refusal));
  EXPECT_EQ(refusal.status, 503);

  store->Break(false);
  EXPECT_EQ(app.Do("GET", "/api/conversations", {"Authorization: Bearer " + token}).status, 200);
  EXPECT_TRUE(testing::WsClient::Dial(o));
}

// A session that runs out while its socket is silent closes the socket at that moment, and
// nothing is written to it afterwards, pushes included.
TEST(AuthEndpoints, SessionSocketClosesAtExpiry) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTTL = 2s;
  Config cfg;
  cfg.UsersEnabled = true;
  Deps deps = BaseDeps();
  deps.Users =
      *user::NewService(user::NewMemoryStore(), kTTL, user::ServiceOptions{.BcryptCost = 4});
  auto hub = ws::NewHub(std::make_shared<CountingAgent>(), log::NewCaptureLogger().logger, {});
  deps.Hub = hub;
  App app(cfg, deps);
  const Clock::time_point before = Clock::now();
  auto [token, id, session] = RegisterAndDial(app, "suresi");
  ASSERT_TRUE(session);
  // Pushes reach the socket while the session lives (once the socket has joined the hub, which
  // its first answer shows).
  ASSERT_TRUE(session->SendText(R"({"type":"ping","id":"p"})"));
  ASSERT_TRUE(session->ReadText());
  hub->BroadcastToUser(id, "", "notify.count", nlohmann::ordered_json{{"unread", 1}});
  auto pushed = session->ReadText();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(json::parse(*pushed)["type"], "notify.count");

  auto closed = session->ReadClose(10s);
  ASSERT_TRUE(closed);
  EXPECT_GE(Clock::now() - before, kTTL);
  EXPECT_EQ(closed->CloseCode(), 1008);
  EXPECT_EQ(closed->CloseReason(), "oturum geçersiz veya süresi dolmuş");
  hub->BroadcastToUser(id, "", "notify.count", nlohmann::ordered_json{{"unread", 2}});
  auto after = session->ReadFrame(std::chrono::milliseconds(300));
  EXPECT_FALSE(after) << "opcode " << after->opcode << ": " << after->payload;
}

TEST(AuthEndpoints, LogoutClosesTheSessionsSocketsWithoutAFrame) {
  auto agent = std::make_shared<CountingAgent>();
  Config cfg;
  cfg.UsersEnabled = true;
  Deps deps = BaseDeps();
  deps.Users =
      *user::NewService(user::NewMemoryStore(), 1h, user::ServiceOptions{.BcryptCost = 4});
  deps.Hub = ws::NewHub(agent, log::NewCaptureLogger().logger, {});
  App app(cfg, deps);
  auto token = [&](const std::string& path, const std::string& body) {
    Reply r = app.Do("POST", path, kJSON, body);
    return json::parse(r.body)["token"].get<std::string>();
  };
  const std::string body = R"({"username":"iki","password":"parola123"})";
  const std::string mine = token("/api/auth/register", body);
  const std::string other = token("/api/auth/login", body);
  testing::WsClient::Options o;
  o.port = app.Port();
  o.path = "/ws";
  o.headers = {{"Authorization", "Bearer " + mine}};
  auto by_header = testing::WsClient::Dial(o);
  o.headers = {{"Cookie", "kuvo_session=" + mine}};
  auto by_cookie = testing::WsClient::Dial(o);
  o.headers = {{"Authorization", "Bearer " + other}};
  auto other_session = testing::WsClient::Dial(o);
  ASSERT_TRUE(by_header && by_cookie && other_session);

  ASSERT_EQ(app.Do("POST", "/api/auth/logout", {"Cookie: kuvo_session=" + mine}).status, 200);
  for (auto* c : {&by_header, &by_cookie}) {
    auto closed = (*c)->ReadClose();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->CloseCode(), 1008);
  }
  // The same account's other session keeps its socket.
  ASSERT_TRUE(other_session->SendText(R"({"type":"ping","id":"p"})"));
  auto pong = other_session->ReadText();
  ASSERT_TRUE(pong);
  EXPECT_EQ(json::parse(*pong)["type"], "pong");
  EXPECT_EQ(agent->turns, 0);
}

// Each login beyond the limit of sessions per account ends the account's oldest session, whose
// sockets close as at logout.
TEST(AuthEndpoints, LoginBeyondTheSessionLimitEndsTheOldestWithItsSockets) {
  auto agent = std::make_shared<CountingAgent>();
  Config cfg;
  cfg.UsersEnabled = true;
  // Moved by an interval a login, so that the pace of checks lets every one in.
  timefmt::FakeClock throttle_clock;
  cfg.Clock = &throttle_clock;
  Deps deps = BaseDeps();
  auto users =
      *user::NewService(user::NewMemoryStore(), 1h, user::ServiceOptions{.BcryptCost = 4});
  deps.Users = users;
  deps.Hub = ws::NewHub(agent, log::NewCaptureLogger().logger, {});
  App app(cfg, deps);
  auto [oldest, id, socket] = RegisterAndDial(app, "cok");
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket->SendText(R"({"type":"ping","id":"p"})"));
  ASSERT_TRUE(socket->ReadText());

  const std::string body = R"({"username":"cok","password":"parola123"})";
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < user::kMaxSessionsPerUser; ++i) {
    throttle_clock.Advance(user::kCheckIntervalPerName);
    Reply r = app.Do("POST", "/api/auth/login", kJSON, body);
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
    tokens.push_back(json::parse(r.body)["token"]);
  }
  auto closed = socket->ReadClose(10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->CloseCode(), 1008);
  EXPECT_EQ(closed->CloseReason(), "oturum geçersiz veya süresi dolmuş");
  EXPECT_EQ(app.Do("GET", "/api/conversations", {"Authorization: Bearer " + oldest}).body,
            Body("unauthorized", "oturum geçersiz veya süresi dolmuş"));
  for (const std::string& t : {tokens.front(), tokens.back()}) {
    EXPECT_EQ(app.Do("GET", "/api/conversations", {"Authorization: Bearer " + t}).status, 200);
  }
  EXPECT_EQ(users->SessionCount(), user::kMaxSessionsPerUser);
  EXPECT_EQ(agent->turns, 0);
}

}  // namespace
}  // namespace kuvo::api
