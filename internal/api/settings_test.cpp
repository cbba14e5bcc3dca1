/*
 * Sends requests to /api/settings through the Mgmt fixture and checks the reply, the values the
 * settings service then holds, and the audit trail. An update passes the administrator check, then
 * body parsing, then the service, and an audit entry is written only once the service has been
 * asked, so the tests use the presence or absence of an entry to tell how far a request got. Each
 * test builds its own Mgmt, because settings and audit entries last as long as the fixture does.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/mgmt_fixture.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;
using nlohmann::json;

// Compared with raw reply text and with dump(), so it must stay compact JSON in the order the
// server lists the modes.
constexpr const char* kModes = R"(["always","risky","missing","never"])";

TEST(SettingsEndpoints, ReadByAnyoneChangedByAdministrator) {
  Mgmt m;
  Reply got = m.As(m.plain, "GET", "/api/settings");
  ASSERT_EQ(got.status, 200) << got.body;
  // Matching the whole text also pins the order of the keys, which parsing the body first would
  // hide.
  EXPECT_EQ(got.body, std::string(R"({"model":"m0","temperature":0,"topP":0,"maxTokens":0,)") +
                          R"("contextSize":0,"confirmMode":"risky","confirmModes":)" + kModes +
                          "}");

  // A plain user cannot change what every user's turns use; nothing changes, nothing audited.
  for (const char* body : {R"({"model":"m1"})", R"({"confirmMode":"never"})", "{}"}) {
    SCOPED_TRACE(body);
    Reply r = m.As(m.plain, "PUT", "/api/settings", body);
    // The administrator check comes before the body is parsed, so even "{}", which would change
    // nothing, gets 404.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, Body("not_found", "bulunamadı"));
  }
  EXPECT_EQ(m.settings_svc->Get().Model, "m0");
  EXPECT_EQ(m.settings_svc->Get().ConfirmMode, "risky");
  EXPECT_TRUE(m.Audit().empty());

  Reply put = m.As(m.admin, "PUT", "/api/settings", R"({"model":"m1","topP":0.5})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json::parse(put.body)["model"], "m1");
  json entry = m.LastAudit();
  EXPECT_EQ(entry["actor"], "user");
  EXPECT_EQ(entry["userId"], m.admin.id);
  EXPECT_EQ(entry["action"], "settings.update");
  EXPECT_EQ(entry["result"], "success");
  // The model is logged with its new value, a changed number by name only.
  EXPECT_EQ(entry["detail"], "model=m1,topP");

  Reply again = m.As(m.plain, "GET", "/api/settings");
  json j = json::parse(again.body);
  EXPECT_EQ(j["model"], "m1");
  EXPECT_EQ(j["topP"], 0.5);
  EXPECT_EQ(j["confirmModes"].dump(), kModes);
}

TEST(SettingsEndpoints, UpdatesAndTheirAuditEntries) {
  struct Case {
    std::string name, body;
    int status;
    std::string result, detail;  // the audit entry written
  };
  const std::vector<Case> cases = {
      {"empty patch", "{}", 200, "success", "değişiklik yok"},
      {"confirmation mode alone", R"({"confirmMode":"never"})", 200, "success",
       "confirmMode=never"},
      {"every number", R"({"temperature":0.7,"maxTokens":100,"contextSize":2048})", 200,
       "success", "temperature,maxTokens,contextSize"},
      {"prompt maps", R"({"promptOverrides":{"identity":"Sen bir asistansın."}})", 200,
       "success", "promptOverrides"},
      {"temperature too high", R"({"temperature":2.5})", 400, "error",
       "settings: temperature en fazla 2 olabilir"},
      {"blank model", R"({"model":"   "})", 400, "error", "settings: model boş olamaz"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh fixture per case keeps one case's settings from altering the next case's change
    // summary, and lets the audit size be exactly 1.
    Mgmt m;
    Reply r = m.As(m.admin, "PUT", "/api/settings", tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    // For a refused value the service's message goes both to the client and into the audit entry,
    // so detail serves for both checks.
    if (tc.status == 400) {
      EXPECT_EQ(r.body, Body("bad_request", tc.detail));
    }
    auto audit = m.Audit();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["action"], "settings.update");
    EXPECT_EQ(audit[0]["result"], tc.result);
    EXPECT_EQ(audit[0]["detail"], tc.detail);
  }
}

// An empty map is a value that replaces the stored map, whereas a field left out of the patch
// leaves its setting alone.
TEST(SettingsEndpoints, EmptyOverrideMapClearsEveryOverride) {
  Mgmt m;
  ASSERT_EQ(m.As(m.admin, "PUT", "/api/settings",
                 R"({"promptOverrides":{"identity":"Kimlik","rules":"Kurallar"}})")
                .status,
            200);
  ASSERT_EQ(m.settings_svc->PromptOverrides()->size(), 2u);
  ASSERT_EQ(m.As(m.admin, "PUT", "/api/settings", R"({"promptOverrides":{}})").status, 200);
  EXPECT_TRUE(m.settings_svc->PromptOverrides()->empty());
}

TEST(SettingsEndpoints, AccountsOffLetEveryCallerChange) {
  Mgmt m(MgmtOptions{.users = false});
  Reply r = m.app->Do("PUT", "/api/settings", {"Content-Type: application/json"},
                      R"({"model":"m2"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The request names no user, so the entry falls to "local", the ID Config::defaults() fills in
  // when none is set.
  EXPECT_EQ(m.LastAudit()["userId"], "local");
}

// curl's -d sends a form: its fields are read as text members, so a text setting changes from
// one, and a setting that must be a number does not read.
TEST(SettingsEndpoints, AFormBodyIsReadAsTextFields) {
  Mgmt m(MgmtOptions{.users = false});
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  // %3A is decoded to ":" before the value reaches the service.
  Reply model = m.app->Do("PUT", "/api/settings", {form}, "model=form%3Amodel");
  EXPECT_EQ(model.status, 200) << model.body;
  EXPECT_EQ(m.settings_svc->Model(), "form:model");
  // 0.5 arrives as the string "0.5", which is refused as a malformed body, not as a value out of
  // range.
  Reply number = m.app->Do("PUT", "/api/settings", {form}, "temperature=0.5");
  EXPECT_EQ(number.status, 400);
  EXPECT_EQ(number.body, Body("bad_request", "geçersiz istek gövdesi"));
}

TEST(SettingsEndpoints, RefusalsBeforeTheService) {
  Mgmt none(MgmtOptions{.settings = false});
  const std::string missing = Body("internal", "ayarlar yapılandırılmamış");
  EXPECT_EQ(none.As(none.plain, "GET", "/api/settings").body, missing);
  // The check for a settings service comes first, so the answer is 503 whatever the caller or the
  // body.
  EXPECT_EQ(none.As(none.admin, "PUT", "/api/settings", "{}").status, 503);

  Mgmt m;
  // No body, an array, broken JSON and a member of the wrong type all get the same answer.
  for (const char* body : {"", "[1]", "{nope", R"({"model":5})"}) {
    SCOPED_TRACE(body);
    Reply r = m.As(m.admin, "PUT", "/api/settings", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Body("bad_request", "geçersiz istek gövdesi"));
  }
  EXPECT_TRUE(m.Audit().empty());
}

TEST(SettingsEndpoints, AFileThatCannotBeWrittenIsAServerError) {
  Mgmt m;
  // The settings file's folder is a plain file, so the write fails.
  std::ofstream(m.dir / "blocker") << "x";
  // The read fails as well, but persistence is on all the same.
  const Error read = m.settings_svc->EnablePersistence((m.dir / "blocker" / "s.json").string());
  ASSERT_TRUE(read);
  Reply r = m.As(m.admin, "PUT", "/api/settings", R"({"model":"m9"})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body, Body("internal", "ayarlar kaydedilemedi"));
  // A failed write leaves the old value in memory too, so the running settings don't drift from
  // what the client was told.
  EXPECT_EQ(m.settings_svc->Get().Model, "m0");
  json entry = m.LastAudit();
  EXPECT_EQ(entry["result"], "error");
  EXPECT_NE(entry["detail"].get<std::string>().find("kaydedilemedi"), std::string::npos);
}

TEST(AuditDetails, CutAtTwoHundredCharactersNotBytes) {
  Mgmt m;
  // 150 Turkish letters take 300 bytes with "model=" and still fit.
  std::string turkish;
  // 143 letters and the 6 characters of "model=" make 149 characters but 292 bytes, so a limit of
  // 200 bytes would cut this one.
  for (int i = 0; i < 143; ++i) turkish += "ğ";
  ASSERT_EQ(m.As(m.admin, "PUT", "/api/settings", R"({"model":")" + turkish + R"("})").status,
            200);
  EXPECT_EQ(m.LastAudit()["detail"], "model=" + turkish);

  const std::string long_model(250, 'a');
  ASSERT_EQ(m.As(m.admin, "PUT", "/api/settings", R"({"model":")" + long_model + R"("})").status,
            200);
  // The dots count towards the limit: 6 for "model=", 191 letters and 3 dots make 200.
  EXPECT_EQ(m.LastAudit()["detail"], "model=" + std::string(191, 'a') + "...");
}

}  // namespace
}  // namespace kuvo::api
