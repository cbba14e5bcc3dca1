// Accounts on a database that loses replies, holds writes, cuts commands and stalls. A
// registration is answered with its session, or as of unknown outcome, never as refused; a
// valid session and a right password that meet a fault are told the database failed, never that
// they are wrong; and no answer carries the driver's words, which name the database.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testing/eventually.hpp"
#include "testing/mongo_fault_proxy.hpp"
#include "testing/mongo_server.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The house's words for a database that cannot be reached, and for a write whose fate is not
// known.
const std::string kUnreachable = "veritabanına şu anda ulaşılamıyor; biraz sonra yeniden deneyin";
const std::string kUnknown =
    "veritabanı yanıt vermedi; isteğin kaydedilip kaydedilmediği bilinmiyor, aynı isteği biraz "
    "sonra yeniden gönderebilirsiniz";

class AccountFaultsTest : public ServerTest {
 protected:
  // Starts the server with accounts on, on a database of its own behind the proxy.
  void StartProxied() {
    database_ = kuvo::testing::FreshDatabase();
    StartServer({{"MONGO_ENABLED", "true"},
                 {"MONGO_URI", proxy_.URI()},
                 {"MONGO_DATABASE", database_},
                 {"MONGO_CONNECT_TIMEOUT", "2s"},
                 {"KUVO_USERS_ENABLED", "true"}});
    ASSERT_TRUE(proc_->WaitForOutput("MongoDB bağlandı", 10s)) << proc_->Stdout();
  }

  HttpReply Register(const std::string& name) {
    return HttpDo("POST", URL("/api/auth/register"),
                  json{{"username", name}, {"password", "parola123"}}.dump());
  }
  HttpReply Login(const std::string& name) {
    return HttpDo("POST", URL("/api/auth/login"),
                  json{{"username", name}, {"password", "parola123"}}.dump());
  }

  // An answer told in the house's words for a database fault: 503, the message one of the two,
  // nothing of the driver's (it names the database).
  void ExpectToldAsTheDatabasesFault(const HttpReply& r) {
    EXPECT_EQ(r.status, 503) << r.body;
    const std::string message = r.Json()["error"].value("message", "");
    EXPECT_TRUE(message == kUnreachable || message == kUnknown) << r.body;
    EXPECT_EQ(r.body.find(database_), std::string::npos) << r.body;
  }

  // Registers the name with its insert held on its way past the request's time: reading it
  // back finds nothing while it may still land, so it is told unknown.
  void RegisterHeld(const std::string& name) {
    proxy_.HoldNext("insert", "users");
    HttpReply held = Register(name);
    ExpectToldAsTheDatabasesFault(held);
    EXPECT_EQ(held.Json()["error"].value("message", ""), kUnknown);
  }

  kuvo::testing::MongoFaultProxy proxy_;
  std::string database_;
};

// The first account's insert is carried out and its reply lost: it is read back and answered
// with its session, the administrator's, and registering the name again is told it is taken.
TEST_F(AccountFaultsTest, ARegistrationWhoseReplyIsLostIsAnsweredWithItsSession) {
  ASSERT_NO_FATAL_FAILURE(StartProxied());
  proxy_.LoseReplies("insert", 1, "users");
  HttpReply made = Register("ilk");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(proxy_.Lost(), 1);
  EXPECT_EQ(made.Json()["user"]["role"], "admin");
  const std::string token = made.Json()["token"];
  HttpReply me = HttpDo("GET", URL("/api/auth/me"), "", {"Authorization: Bearer " + token});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.Json()["user"]["username"], "ilk");
  EXPECT_EQ(Register("ilk").status, 409);
}

// The insert is held on its way past the request's time: reading it back finds nothing while it
// may still land, so the registration is told unknown, never refused. Once it has landed the
// account logs in, and the registration sent again is told the name is taken.
TEST_F(AccountFaultsTest, ARegistrationHeldOnItsWayIsToldUnknownNeverRefused) {
  ASSERT_NO_FATAL_FAILURE(StartProxied());
  ASSERT_NO_FATAL_FAILURE(RegisterHeld("ilk"));

  ASSERT_TRUE(proxy_.Deliver());
  HttpReply login = Login("ilk");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.Json()["user"]["role"], "admin");
  HttpReply again = Register("ilk");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.Json()["error"]["message"], "kullanıcı adı zaten kullanılıyor");
}

// The first account's insert is held on its way and told unknown: it may still land as the
// administrator, so no later registration is made one. The next stores that first account
// itself (the same record, kept once) and is a plain user; the held insert, arriving late, is
// refused. Exactly one administrator is kept: the first account, which logs in.
TEST_F(AccountFaultsTest, WhileTheFirstAccountIsUnknownNoOtherBecomesAdministrator) {
  ASSERT_NO_FATAL_FAILURE(StartProxied());
  ASSERT_NO_FATAL_FAILURE(RegisterHeld("ilk"));

  HttpReply second = Register("ikinci");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.Json()["user"]["role"], "user");
  EXPECT_FALSE(proxy_.Deliver()) << "the held first landed beside the one sent again";

  HttpReply first = Login("ilk");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Json()["user"]["role"], "admin");
  HttpReply users =
      HttpDo("GET", URL("/api/admin/users"), "",
             {"Authorization: Bearer " + first.Json()["token"].get<std::string>()});
  ASSERT_EQ(users.status, 200) << users.body;
  const json listed = users.Json();
  std::vector<std::string> admins;
  for (const auto& u : listed["users"]) {
    if (u["role"] == "admin") admins.push_back(u["username"]);
  }
  EXPECT_EQ(admins, std::vector<std::string>{"ilk"});
}

// One command of a request meets a fault (its reply lost on the way back, or its connection
// cut): whichever route it is, the answer is the house's for a database fault, never 400 or 401
// and never in the driver's words. The session and the password hold once it passes.
TEST_F(AccountFaultsTest, NoAnswerToAFaultIsAWrongSessionOrPasswordOrTheDriversWords) {
  ASSERT_NO_FATAL_FAILURE(StartProxied());
  HttpReply admin = Register("yonetici");
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string bearer =
      "Authorization: Bearer " + admin.Json()["token"].get<std::string>();
  struct Case {
    std::string name;
    std::function<void()> fault;
    std::string method, path, body;
    bool session;
  };
  const Case cases[] = {
      {"a request of the session, its account unread",
       [&] { proxy_.LoseReplies("find", 1, "users"); }, "GET", "/api/conversations", "", true},
      {"who am I, its account unread", [&] { proxy_.LoseReplies("find", 1, "users"); }, "GET",
       "/api/auth/me", "", true},
      {"the right password, its account unread",
       [&] { proxy_.LoseReplies("find", 1, "users"); }, "POST", "/api/auth/login",
       R"({"username":"yonetici","password":"parola123"})", false},
      {"a registration cut on its way", [&] { proxy_.CutAt("insert", false); }, "POST",
       "/api/auth/register", R"({"username":"yeni","password":"parola123"})", false},
      {"the list of accounts", [&] { proxy_.LoseReplies("find", 1, "users", /*pass=*/1); },
       "GET", "/api/admin/users", "", true},
      {"my page, its account unread",
       [&] { proxy_.LoseReplies("find", 1, "users", /*pass=*/1); }, "GET", "/api/me/page", "",
       true},
      {"the list of profiles", [&] { proxy_.LoseReplies("find", 1, "personas"); }, "GET",
       "/api/admin/personas", "", true},
      {"a new conversation", [&] { proxy_.CutAt("insert", false); }, "POST",
       "/api/conversations", R"({"title":"Tatil planı"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    std::vector<std::string> headers;
    if (c.session) headers.push_back(bearer);
    ExpectToldAsTheDatabasesFault(HttpDo(c.method, URL(c.path), c.body, headers));
  }
  EXPECT_EQ(HttpDo("GET", URL("/api/auth/me"), "", {bearer}).status, 200);
  EXPECT_EQ(Login("yonetici").status, 200);
}

// The database stops answering: a valid session and a right password are told so within the
// request's time, not that they are wrong, and both hold once it answers again.
TEST_F(AccountFaultsTest, AStalledDatabaseIsNeverAWrongSessionOrPassword) {
  ASSERT_NO_FATAL_FAILURE(StartProxied());
  HttpReply made = Register("deneme");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string bearer = "Authorization: Bearer " + made.Json()["token"].get<std::string>();

  proxy_.Stall(true);
  ExpectToldAsTheDatabasesFault(HttpDo("GET", URL("/api/conversations"), "", {bearer}));
  ExpectToldAsTheDatabasesFault(HttpDo("GET", URL("/api/auth/me"), "", {bearer}));
  ExpectToldAsTheDatabasesFault(Login("deneme"));
  proxy_.Stall(false);

  EXPECT_TRUE(kuvo::testing::Eventually(
      [&] { return HttpDo("GET", URL("/api/conversations"), "", {bearer}).status == 200; }, 20s))
      << proc_->Stdout();
  EXPECT_EQ(Login("deneme").status, 200);
}

}  // namespace
}  // namespace kuvo::e2e
