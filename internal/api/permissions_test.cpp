/*
 * Sends whole requests through an application built by the Mgmt fixture and checks replies, audit
 * entries and the grant store against what the permission, administration and personal-page
 * handlers should do. The fixture holds the accounts plain and admin, and As sends a request as
 * one of them. Two tests run tables of cases, and one builds its own application to try the API
 * key. Bodies compared as raw text also pin the key order, while those parsed into nlohmann::json
 * come back with sorted keys, so the expected dumps are alphabetical.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/mgmt_fixture.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;
using nlohmann::json;

// Spliced into raw reply bodies, so it must match knownPermissions in order and have no spaces.
const std::string kKnown = R"(["read","write","execute","delete","system"])";

TEST(PermissionEndpoints, OwnViewDefaultThenUserScope) {
  Mgmt m;
  Reply r = m.As(m.plain, "GET", "/api/permissions");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"user":")" + m.plain.id +
                        R"(","scope":"default","policy":{"grants":["read","execute"],)"
                        R"("allowHighRisk":false,"allowCritical":false},"known":)" +
                        kKnown + R"(,"users":[],"admin":false})");

  // The administrator sets another account's policy, so the audit entry below carries the
  // administrator's id as userId and the target's name in the detail.
  Reply set = m.As(m.admin, "PUT", "/api/admin/users/" + m.plain.id + "/permissions",
                   R"({"grants":["write"],"allowCritical":true})");
  ASSERT_EQ(set.status, 200) << set.body;
  json row = json::parse(set.body)["user"];
  EXPECT_EQ(row["username"], "deneme");
  EXPECT_EQ(row["policy"].dump(),
            R"({"allowCritical":true,"allowHighRisk":false,"grants":["write"]})");
  EXPECT_EQ(row["custom"], true);
  json entry = m.LastAudit();
  EXPECT_EQ(entry["action"], "permissions.update");
  EXPECT_EQ(entry["userId"], m.admin.id);
  EXPECT_EQ(entry["detail"], "target=deneme grants=write critical");

  json after = json::parse(m.As(m.plain, "GET", "/api/permissions").body);
  EXPECT_EQ(after["scope"], "user");
  EXPECT_EQ(after["policy"]["grants"].dump(), R"(["write"])");
  // The administrator sees who has a policy of their own.
  json admin = json::parse(m.As(m.admin, "GET", "/api/permissions").body);
  EXPECT_EQ(admin["admin"], true);
  // Only the account just changed is listed: the administrator still runs on the default policy.
  EXPECT_EQ(admin["users"], json::array({m.plain.id}));
}

TEST(PermissionEndpoints, OwnPolicyChanges) {
  struct Case {
    std::string name, body;
    int status;
    // Read by status: for 200 the first holds the dumped grants and detail the audit text; for 400
    // the first holds the error message and detail stays empty.
    std::string grants_or_error, detail;
  };
  const std::vector<Case> cases = {
      {"names trimmed and lower-cased", R"({"grants":[" READ","execute "],"allowHighRisk":true})",
       200, R"(["read","execute"])", "grants=read,execute highRisk"},
      {"empty object", "{}", 200, "[]", "grants=none"},
      {"unknown name", R"({"grants":["read","run"]})", 400,
       R"(tool: bilinmeyen izin \"run\" (read, write, execute, delete, system))", ""},
      {"grants not a list", R"({"grants":"read"})", 400, "geçersiz istek gövdesi", ""},
      {"no body", "", 400, "geçersiz istek gövdesi", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new fixture for each case, so the empty audit and empty grant store checked after a
    // refusal cannot be affected by an earlier case.
    Mgmt m;
    Reply r = m.As(m.admin, "PUT", "/api/permissions", tc.body);
    ASSERT_EQ(r.status, tc.status) << r.body;
    // A refused change must leave no trace: parsing fails before SetPolicy and the audit call, so
    // neither has an entry.
    if (tc.status != 200) {
      EXPECT_EQ(r.body, Body("bad_request", tc.grants_or_error));
      EXPECT_TRUE(m.Audit().empty());
      EXPECT_TRUE(m.grants->Users().empty());
      continue;
    }
    json j = json::parse(r.body);
    EXPECT_EQ(j["scope"], "user");
    EXPECT_EQ(j["policy"]["grants"].dump(), tc.grants_or_error);
    EXPECT_EQ(m.LastAudit()["detail"], tc.detail);
  }
}

TEST(PermissionEndpoints, WhoMayChangeAPolicy) {
  const std::string hidden = Body("not_found", "bulunamadı");
  Mgmt m;
  // The refusal is a 404 with the ordinary not-found text, and no policy may have been stored for
  // the caller.
  EXPECT_EQ(m.As(m.plain, "PUT", "/api/permissions", R"({"grants":["system"]})").body, hidden);
  EXPECT_TRUE(m.grants->Users().empty());

  // With accounts off every caller is an administrator.
  Mgmt local(MgmtOptions{.users = false});
  // The header names the caller here, and the body "{}" still stores a policy, one with no grants,
  // so ayse appears among the users with their own.
  Reply r = local.app->Do("PUT", "/api/permissions",
                          {"Content-Type: application/json", "X-Kuvo-User: ayse"}, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["admin"], true);
  EXPECT_EQ(j["users"], json::array({"ayse"}));

  // Without a grant store both handlers answer before looking at the caller's role, so the plain
  // account and the administrator get the same message.
  Mgmt no_grants(MgmtOptions{.grants = false});
  const std::string missing = Body("internal", "izin sistemi yapılandırılmamış");
  EXPECT_EQ(no_grants.As(no_grants.plain, "GET", "/api/permissions").body, missing);
  EXPECT_EQ(no_grants.As(no_grants.admin, "PUT", "/api/permissions", "{}").body, missing);
}

// The rows go from accounts switched off, to a caller without the role, to a missing service, to
// an unknown account. The prompts path is answered without a profile service while the personas
// path is not.
TEST(AdminArea, GatesInOrder) {
  const std::string off = Body("not_found", "üyelik sistemi kapalı (KUVO_USERS_ENABLED=true yap)");
  const std::string hidden = Body("not_found", "bulunamadı");
  Mgmt local(MgmtOptions{.users = false});
  Mgmt m;
  Mgmt no_grants(MgmtOptions{.grants = false});
  Mgmt no_personas(MgmtOptions{.personas = false});
  struct Case {
    Mgmt* app;
    bool as_admin;
    std::string method, path;
    int status;
    // An empty body means only the status is compared.
    std::string body;
  };
  const std::vector<Case> cases = {
      {&local, true, "GET", "/api/admin/users", 404, off},
      {&m, false, "GET", "/api/admin/users", 404, hidden},
      {&m, false, "GET", "/api/admin/prompts", 404, hidden},
      {&m, false, "GET", "/api/admin/personas", 404, hidden},
      {&no_grants, true, "GET", "/api/admin/users", 503,
       Body("internal", "yönetim için hesap ve izin sistemi gerekli")},
      {&no_personas, true, "GET", "/api/admin/personas", 503,
       Body("internal", "kullanıcı profilleri kapalı")},
      {&no_personas, true, "GET", "/api/admin/prompts", 200, ""},
      {&m, true, "PUT", "/api/admin/users/nobody/permissions", 404,
       Body("not_found", "üye bulunamadı")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    Mgmt& a = *tc.app;
    Reply r = a.As(tc.as_admin ? a.admin : a.plain, tc.method, tc.path, "{}");
    EXPECT_EQ(r.status, tc.status);
    if (!tc.body.empty()) {
      EXPECT_EQ(r.body, tc.body);
    }
  }
}

TEST(AdminArea, UserListWithPoliciesAndTheApiKey) {
  Mgmt m;
  // The positional fields are the grants, allowHighRisk and allowCritical, so of the two flags
  // only allowHighRisk is true.
  m.grants->SetPolicy(m.plain.id, tool::Policy{tool::PermRead, true, false});
  Reply r = m.As(m.admin, "GET", "/api/admin/users");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["known"].dump(), kKnown);
  ASSERT_EQ(j["users"].size(), 2u);
  // Ordered by username: deneme before yonetici.
  EXPECT_EQ(j["users"][0]["username"], "deneme");
  EXPECT_EQ(j["users"][0]["custom"], true);
  EXPECT_EQ(j["users"][0]["policy"]["allowHighRisk"], true);
  EXPECT_EQ(j["users"][1]["username"], "yonetici");
  EXPECT_EQ(j["users"][1]["custom"], false);
  EXPECT_FALSE(j["users"][0].contains("passwordHash"));
  // The account's own members first, then its policy.
  nlohmann::ordered_json row = nlohmann::ordered_json::parse(r.body)["users"][0];
  std::vector<std::string> keys;
  // The second parse into ordered_json keeps the reply's key order, which the sorted json above
  // has lost.
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "role", "disabled",
                                            "createdAt", "lastLoginAt", "policy", "custom"}));
}

TEST(AdminArea, ApiKeyCountsAsAdministrator) {
  Config cfg;
  cfg.UsersEnabled = true;
  cfg.AuthKey = "anahtar";
  Deps deps = BaseDeps();
  // No account is registered, so the list below is empty. Cost 4 is the lowest bcrypt accepts and
  // keeps any hashing quick.
  deps.Users = *user::NewService(user::NewMemoryStore(), std::chrono::hours(1),
                                 user::ServiceOptions{.BcryptCost = 4});
  deps.Grants = tool::NewGrantStore({});
  App app(cfg, deps);
  Reply r = app.Do("GET", "/api/admin/users", {"X-Kuvo-Auth: anahtar"});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"users":[],"known":)" + kKnown + "}");
  // The key names no account, so there is no personal page.
  EXPECT_EQ(app.Do("GET", "/api/me/page", {"X-Kuvo-Auth: anahtar"}).body,
            Body("not_found", "bulunamadı"));
}

TEST(PersonalPage, AccountPolicyAndProfilesPersonalFirst) {
  Mgmt m;
  const Context ctx = Context::Background();
  // The shared profile is created first, so a page in plain creation order would list it first and
  // fail the check on behavior[0].
  ASSERT_TRUE(m.personas->Create(ctx, {.Name = "A ortak",
                                       .Role = "ekip",
                                       .Instructions = "Ekip diliyle yaz.",
                                       .AssignedUserIDs = {m.plain.id, m.admin.id, "u3"}}));
  ASSERT_TRUE(m.personas->Create(ctx, {.Name = "B kişisel",
                                       .Instructions = "Kısa yaz.",
                                       .AssignedUserIDs = {m.plain.id}}));
  Reply r = m.As(m.plain, "GET", "/api/me/page");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["user"]["username"], "deneme");
  EXPECT_EQ(j["policy"]["grants"].dump(), R"(["read","execute"])");
  EXPECT_EQ(j["custom"], false);
  ASSERT_EQ(j["behavior"].size(), 2u);
  // Role and notes were never set and still appear, as empty strings; one assigned user makes
  // shared false.
  EXPECT_EQ(j["behavior"][0].dump(),
            R"({"instructions":"Kısa yaz.","name":"B kişisel","notes":"","role":"","shared":false})");
  EXPECT_EQ(j["behavior"][1]["name"], "A ortak");
  EXPECT_EQ(j["behavior"][1]["shared"], true);
}

TEST(PersonalPage, RefusalsAndAFailingProfileService) {
  Mgmt local(MgmtOptions{.users = false});
  EXPECT_EQ(local.app->Do("GET", "/api/me/page").body,
            Body("not_found", "üyelik sistemi kapalı (KUVO_USERS_ENABLED=true yap)"));
  Mgmt no_grants(MgmtOptions{.grants = false});
  EXPECT_EQ(no_grants.As(no_grants.plain, "GET", "/api/me/page").body,
            Body("internal", "hesap ve izin sistemi gerekli"));

  // A profile service without a store fails every call; the page stays whole.
  Mgmt m(MgmtOptions{.persona_store = false});
  Reply r = m.As(m.plain, "GET", "/api/me/page");
  ASSERT_EQ(r.status, 200) << r.body;
  // The failed lookup shows only as an empty list, because getMyPage adds profiles only when
  // ByUser succeeds.
  EXPECT_EQ(json::parse(r.body)["behavior"], json::array());
}

}  // namespace
}  // namespace kuvo::api
