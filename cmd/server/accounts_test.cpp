/*
 * Checks the lifetime parsing and the service's start-up against a captured log and an in-memory
 * store. Each case builds its own logger, and each bootstrap case its own store, so no warning or
 * administrator carries over into the next.
 */
#include "cmd/server/accounts.hpp"

#include <gtest/gtest.h>

namespace kuvo::server {
namespace {

using namespace std::chrono_literals;

TEST(SessionTTL, Table) {
  struct Case {
    std::string raw;
    std::chrono::nanoseconds want;
    std::string log;  // part of the warning; "" = no line
  } cases[] = {
      {"", 0ns, ""},
      {"  ", 0ns, ""},
      {" 12h ", 12h, ""},
      {"90m", 90min, ""},
      // The line names the lifetime used instead, and an error only when there is one.
      {"0s", 0ns, "değer=0s used=720h0m0s"},
      {"-5h", 0ns, "değer=-5h used=720h0m0s"},
      {"yarın", 0ns, "time: invalid duration"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    auto cap = log::NewCaptureLogger();
    EXPECT_EQ(sessionTTL(tc.raw, *cap.logger), tc.want);
    if (tc.log.empty()) {
      EXPECT_TRUE(cap.sink->Lines().empty());
    } else {
      EXPECT_TRUE(cap.sink->Contains("KUVO_SESSION_TTL geçersiz; varsayılan oturum ömrü"));
      EXPECT_TRUE(cap.sink->Contains(tc.log)) << cap.sink->Text();
      // Checked for every warning, so "yarın" must name the fallback too, though its row lists
      // only the parse error. The function itself still returns 0; 720h appears only in the log.
      EXPECT_TRUE(cap.sink->Contains("used=720h0m0s")) << cap.sink->Text();
      EXPECT_FALSE(cap.sink->Contains("<nil>")) << cap.sink->Text();
    }
  }
}

TEST(NewUserService, BootstrapOnlyWithAccountsOnAndAPassword) {
  struct Case {
    bool enabled;
    std::string password;
    bool made;
  } cases[] = {{true, "kurulum-parola", true}, {false, "kurulum-parola", false}, {true, "  ", false}};
  // The two-space password counts as none, so the third case makes no administrator even with
  // accounts on.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.password + (tc.enabled ? " on" : " off"));
    config::Config cfg;
    cfg.Users.Enabled = tc.enabled;
    cfg.Users.BootstrapUser = "admin";
    cfg.Users.BootstrapPassword = tc.password;
    auto store = user::NewMemoryStore();
    auto cap = log::NewCaptureLogger();
    auto svc = newUserService(Context::Background(), store, *cap.logger, cfg);
    // The second case has accounts off and must still get a service; a null one ends the test
    // before it is dereferenced below.
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(svc->SessionTTL(), std::chrono::hours(720));
    auto admin = store->ByUsername(Context::Background(), "admin");
    EXPECT_EQ(admin.has_value(), tc.made);
    EXPECT_EQ(cap.sink->Contains("yönetici hesabı hazır"), tc.made);
    if (tc.made) {
      EXPECT_EQ(admin->Role, "admin");
    }
  }
}

}  // namespace
}  // namespace kuvo::server
