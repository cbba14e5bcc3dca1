#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/api/mgmt_fixture.hpp"
#include "internal/notify/notify.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;
using nlohmann::json;

// A catalogue of one bound built-in tool ("sys.echo") and a few definitions without handlers.
struct Tools : Mgmt {
  explicit Tools(MgmtOptions o = {}) : Mgmt(o) {
    const Context ctx = Context::Background();
    tool::Tool echo;
    echo.Name = "sys.echo";
    echo.Description = "Girdiyi aynen döndürür.";
    echo.Permissions = {"read"};
    echo.Risk = "low";
    auto ensured = registry->EnsureBuiltin(
        ctx,
        [](const Context&, const tool::Tool&, const json& input) -> Result<json> {
          return json{{"got", input}};
        },
        true, echo);
    EXPECT_TRUE(ensured.has_value());
    echo_id = ensured->tool.ID;
    critical_id = add("fs.wipe", "custom", {"delete"}, "critical");
    writer_id = add("notes.write", "custom", {"read", "write"}, "low");
    hook_id = add("web.hook", "http", {"read"}, "medium",
                  {{"url", "https://bot:s3cret@example.com/hook?token=abc&x=1"},
                   {"headers", {{"Authorization", "Bearer xyz"}}}});
  }
  std::string add(const std::string& name, const std::string& kind,
                  std::vector<std::string> permissions, const std::string& risk,
                  json config = nullptr) {
    tool::Tool t;
    t.Name = name;
    t.Description = "Deneme aracı: " + name;
    t.Kind = kind;
    t.Permissions = std::move(permissions);
    t.Risk = risk;
    t.Config = std::move(config);
    if (name == "fs.wipe") t.Tags = {"disk"};
    return add(std::move(t));
  }
  std::string add(tool::Tool t) {
    if (t.Status.empty()) t.Status = "enabled";
    auto stored = registry->Register(Context::Background(), t);
    EXPECT_TRUE(stored.has_value());
    return stored ? stored->ID : "";
  }
  json view(const Account& who, const std::string& id) {
    Reply r = As(who, "GET", "/api/tools/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["tool"];
  }
  std::string echo_id, critical_id, writer_id, hook_id;
};

TEST(ToolEndpoints, ViewTellsWhatTheCallerLacks) {
  Tools t;
  // Every permission but no risk grants.
  t.grants->SetPolicy(t.plain.id,
                      tool::Policy{tool::PermRead | tool::PermWrite | tool::PermExecute |
                                       tool::PermDelete,
                                   false, false});
  json critical = t.view(t.plain, t.critical_id);
  EXPECT_EQ(critical["allowed"], false);
  EXPECT_EQ(critical["missing"], json::array({"risk:critical"}));
  EXPECT_EQ(critical["executable"], false);
  EXPECT_EQ(critical["ui"], "file");  // resolved from the name

  t.grants->SetPolicy(t.plain.id, tool::Policy{tool::PermRead | tool::PermExecute, true, true});
  json writer = t.view(t.plain, t.writer_id);
  EXPECT_EQ(writer["allowed"], false);
  EXPECT_EQ(writer["missing"], json::array({"write"}));
  // Not critical-only: the lacking permission is named, not the risk.
  EXPECT_EQ(t.view(t.plain, t.critical_id)["missing"], json::array({"delete"}));

  json echo = t.view(t.plain, t.echo_id);
  EXPECT_EQ(echo["allowed"], true);
  EXPECT_EQ(echo["executable"], true);
  EXPECT_FALSE(echo.contains("missing"));
  EXPECT_EQ(echo["builtin"], true);
}

TEST(ToolEndpoints, ConfigSecretsMaskedForNonAdministrators) {
  Tools t;
  json plain = t.view(t.plain, t.hook_id);
  EXPECT_EQ(plain["config"]["url"], "https://***@example.com/hook?token=***&x=***");
  EXPECT_EQ(plain["config"]["headers"]["Authorization"], "***");
  json admin = t.view(t.admin, t.hook_id);
  EXPECT_EQ(admin["config"]["url"], "https://bot:s3cret@example.com/hook?token=abc&x=1");
  EXPECT_EQ(admin["config"]["headers"]["Authorization"], "Bearer xyz");
  // The list shows the same masked view.
  json list = json::parse(t.As(t.plain, "GET", "/api/tools?kind=http").body);
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["config"]["headers"]["Authorization"], "***");
}

// The run reads its headers and address from any member whose name folds to theirs ("headerſ"
// with a long s, "URL"), so every such member is masked, whichever of them the run reads.
TEST(ToolEndpoints, SecretsUnderAFoldedMemberNameAreMaskedToo) {
  Tools t;
  const std::string id = t.add(
      "web.folded", "http", {"read"}, "medium",
      {{"URL", "https://example.com/hook?token=gizli-0"},
       {"header\u017f", {{"X-Api-Key", "gizli-1"}}},
       {"HEADERS", {{"X-Api-Key", "gizli-2"}}},
       {"Headers", {{"X-Api-Key", "gizli-3"}}}});
  ASSERT_FALSE(id.empty());
  for (const std::string& body : {t.As(t.plain, "GET", "/api/tools/" + id).body,
                                  t.As(t.plain, "GET", "/api/tools?kind=http").body}) {
    EXPECT_EQ(body.find("gizli"), std::string::npos) << body;
  }
  json plain = t.view(t.plain, id);
  EXPECT_EQ(plain["config"]["header\u017f"]["X-Api-Key"], "***");
  EXPECT_EQ(plain["config"]["URL"], "https://example.com/hook?token=***");
  EXPECT_EQ(t.view(t.admin, id)["config"]["header\u017f"]["X-Api-Key"], "gizli-1");
}

// Many services take their key as the whole query ("?KEY") or as one part of it with no name;
// every run sends it, so only an administrator reads it.
TEST(ToolEndpoints, ABareQueryTokenIsMaskedForNonAdministrators) {
  Tools t;
  const std::string stored = "https://example.com/hook?gizli-0&x=1&gizli-1#gizli-2";
  const std::string id = t.add("web.bare", "http", {"read"}, "medium", {{"url", stored}});
  ASSERT_FALSE(id.empty());
  for (const std::string& body : {t.As(t.plain, "GET", "/api/tools/" + id).body,
                                  t.As(t.plain, "GET", "/api/tools?kind=http").body}) {
    EXPECT_EQ(body.find("gizli"), std::string::npos) << body;
  }
  EXPECT_EQ(t.view(t.plain, id)["config"]["url"], "https://example.com/hook?***&x=***&***#***");
  EXPECT_EQ(t.view(t.admin, id)["config"]["url"], stored);
  json list = json::parse(t.As(t.admin, "GET", "/api/tools?kind=http").body);
  bool listed = false;
  for (const json& item : list["items"]) {
    if (item["id"] != id) continue;
    listed = true;
    EXPECT_EQ(item["config"]["url"], stored);
  }
  EXPECT_TRUE(listed);
}

TEST(ToolEndpoints, ListFiltersAndPaging) {
  Tools t;
  struct Case {
    std::string query;
    int status;
    std::string names_or_error;
  };
  const std::vector<Case> cases = {
      {"", 200, R"(["fs.wipe","notes.write","sys.echo","web.hook"])"},
      {"?kind=http", 200, R"(["web.hook"])"},
      {"?kind=%20builtin%20", 200, R"(["sys.echo"])"},
      {"?risk=critical", 200, R"(["fs.wipe"])"},
      {"?tag=DISK", 200, R"(["fs.wipe"])"},
      {"?q=NOTES", 200, R"(["notes.write"])"},
      {"?limit=2&offset=1", 200, R"(["notes.write","sys.echo"])"},
      {"?kind=remote", 400, Body("bad_request", "kind builtin, custom veya http olmalı")},
      {"?risk=extreme", 400, Body("bad_request", "risk low, medium, high veya critical olmalı")},
      {"?status=on", 400, Body("bad_request", "status enabled veya disabled olmalı")},
      {"?limit=x", 400, Body("bad_request", "limit sayı olmalı")},
      {"?offset=-1", 400, Body("bad_request", "offset negatif olamaz")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    Reply r = t.As(t.plain, "GET", "/api/tools" + tc.query);
    ASSERT_EQ(r.status, tc.status) << r.body;
    if (tc.status != 200) {
      EXPECT_EQ(r.body, tc.names_or_error);
      continue;
    }
    json j = json::parse(r.body);
    json names = json::array();
    for (const json& item : j["items"]) names.push_back(item["name"]);
    EXPECT_EQ(names.dump(), tc.names_or_error);
    EXPECT_EQ(j["count"], j["items"].size());
  }
  json paged = json::parse(t.As(t.plain, "GET", "/api/tools?limit=2&offset=1").body);
  EXPECT_EQ(paged["limit"], 2);
  EXPECT_EQ(paged["offset"], 1);
}

// A listing by a phrase reads every tool: it is one of the caller's searches at once, and one
// beyond the caller's share is answered 503 with the reason, while the caller's plain listings
// and other callers' searches go on.
TEST(ToolEndpoints, AListingByAPhraseIsOneOfTheCallersSearches) {
  Tools t;
  std::vector<limits::Turns::Turn> searching;
  for (int i = 0; i < limits::kAccountTextSearches; ++i) {
    searching.push_back(*t.searches->Take(t.plain.id, Context::Background(),
                                          limits::Turns::Clock::now(), limits::ErrSearchesBusy));
  }
  Reply refused = t.As(t.plain, "GET", "/api/tools?q=NOTES");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, Body("internal", limits::ErrSearchesBusy.Message()));
  EXPECT_EQ(t.As(t.plain, "GET", "/api/tools?kind=http").status, 200);
  EXPECT_EQ(t.As(t.admin, "GET", "/api/tools?q=NOTES").status, 200);
  searching.pop_back();
  EXPECT_EQ(t.As(t.plain, "GET", "/api/tools?q=NOTES").status, 200);
}

TEST(ToolEndpoints, CatalogueWritesNeedAnAdministrator) {
  Tools t;
  const std::string hidden = Body("not_found", "bulunamadı");
  const std::string def = R"({"name":"x.new","description":"Yeni.","kind":"custom"})";
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/tools", def},
      {"PUT", "/api/tools/" + t.echo_id, def},
      {"PUT", "/api/tools/" + t.echo_id + "/status", R"({"status":"disabled"})"},
      {"DELETE", "/api/tools/" + t.writer_id, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    Reply r = t.As(t.plain, tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, hidden);
  }
  EXPECT_TRUE(t.Audit().empty());
  EXPECT_EQ(t.view(t.admin, t.echo_id)["status"], "enabled");
  // Validating stores nothing and stays open to every user.
  Reply v = t.As(t.plain, "POST", "/api/tools/validate", def);
  EXPECT_EQ(v.status, 200) << v.body;

  // With accounts off every caller administers the catalogue.
  Tools local(MgmtOptions{.users = false});
  Reply made = local.app->Do("POST", "/api/tools", kJSONType, def);
  EXPECT_EQ(made.status, 201) << made.body;
}

TEST(ToolEndpoints, CreateUpdateStatusDeleteAudited) {
  Tools t;
  Reply made = t.As(t.admin, "POST", "/api/tools",
                    R"({"name":"x.new","description":"Yeni.","kind":"custom","risk":"high"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = json::parse(made.body)["tool"]["id"];
  EXPECT_EQ(t.LastAudit()["action"], "tool.create");
  EXPECT_EQ(t.LastAudit()["detail"], "name=x.new id=" + id);

  Reply dup = t.As(t.admin, "POST", "/api/tools",
                   R"({"name":"x.new","description":"İkinci.","kind":"custom"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, Body("conflict", "bu ada sahip bir tool zaten var"));
  EXPECT_EQ(t.LastAudit()["result"], "error");

  Reply upd = t.As(t.admin, "PUT", "/api/tools/" + id,
                   R"({"name":"x.new","description":"Değişti.","kind":"custom"})");
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(json::parse(upd.body)["tool"]["risk"], "low");  // left out: the default
  EXPECT_EQ(t.LastAudit()["action"], "tool.update");

  Reply bad = t.As(t.admin, "PUT", "/api/tools/" + id + "/status", R"({"status":"on"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":{"code":"validation_error","message":"tool geçersiz",)"
                      R"("fields":[{"field":"status","message":"enabled veya disabled olmalı"}]}})");
  EXPECT_EQ(t.As(t.admin, "PUT", "/api/tools/" + id + "/status", R"({"status":"  "})").body,
            Body("bad_request", "status gerekli"));
  Reply off = t.As(t.admin, "PUT", "/api/tools/" + id + "/status", R"({"status":"disabled"})");
  EXPECT_EQ(json::parse(off.body)["tool"]["status"], "disabled");
  EXPECT_EQ(t.LastAudit()["action"], "tool.status");

  EXPECT_EQ(t.As(t.admin, "DELETE", "/api/tools/" + id).status, 204);
  EXPECT_EQ(t.LastAudit()["detail"], id);
  Reply builtin = t.As(t.admin, "DELETE", "/api/tools/" + t.echo_id);
  EXPECT_EQ(builtin.status, 409);
  EXPECT_EQ(builtin.body, Body("conflict", "yerleşik tool silinemez; kapatabilirsiniz"));
  json entry = t.LastAudit();
  EXPECT_EQ(entry["action"], "tool.delete");
  EXPECT_EQ(entry["result"], "error");
  EXPECT_EQ(entry["detail"], t.echo_id + ": tool: yerleşik tool silinemez, kapatılabilir");

  // A long id is cut in the audit trail.
  const std::string long_id(250, 'z');
  EXPECT_EQ(t.As(t.admin, "DELETE", "/api/tools/" + long_id).status, 404);
  EXPECT_EQ(t.LastAudit()["detail"], std::string(197, 'z') + "...");
}

TEST(ToolEndpoints, BuiltinKeepsNameKindPermissionsAndRisk) {
  Tools t;
  Reply r = t.As(t.admin, "PUT", "/api/tools/" + t.echo_id,
                 R"({"name":"sys.echo2","description":"Yeni açıklama.","kind":"http",)"
                 R"("permissions":[],"risk":"low","config":{"url":"https://example.com"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  json v = json::parse(r.body)["tool"];
  EXPECT_EQ(v["name"], "sys.echo");
  EXPECT_EQ(v["kind"], "builtin");
  EXPECT_EQ(v["permissions"], json::array({"read"}));
  EXPECT_EQ(v["risk"], "low");
  EXPECT_EQ(v["description"], "Yeni açıklama.");
  EXPECT_EQ(v["executable"], true);

  // A critical built-in stays critical.
  tool::Tool danger;
  danger.Name = "sys.danger";
  danger.Description = "Tehlikeli.";
  danger.Risk = "critical";
  danger.Permissions = {"system"};
  auto ensured = t.registry->EnsureBuiltin(Context::Background(), nullptr, true, danger);
  ASSERT_TRUE(ensured.has_value());
  Reply lower = t.As(t.admin, "PUT", "/api/tools/" + ensured->tool.ID,
                     R"({"name":"sys.danger","description":"Zararsız.","risk":"low"})");
  ASSERT_EQ(lower.status, 200) << lower.body;
  EXPECT_EQ(json::parse(lower.body)["tool"]["risk"], "critical");
  EXPECT_EQ(json::parse(lower.body)["tool"]["permissions"], json::array({"system"}));
}

TEST(ToolEndpoints, ExecuteByNameOrId) {
  Tools t;
  struct Case {
    std::string ref, body;
    int status;
    std::string want;  // the output's dump, or the error body
  };
  const std::vector<Case> cases = {
      {"sys.echo", R"({"input":{"a":1}})", 200, R"({"got":{"a":1}})"},
      {"{echo}", "", 200, R"({"got":{}})"},
      {"sys.echo", "{nope", 400, Body("bad_request", "geçersiz istek gövdesi")},
      {"notes.write", "", 501,
       Body("not_implemented",
            "bu tool için çalıştırılabilir uygulama yok (yalnızca tanımı kayıtlı)")},
      {"yok.tool", "", 404, Body("not_found", "tool bulunamadı")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ref + " " + tc.body);
    const std::string ref = tc.ref == "{echo}" ? t.echo_id : tc.ref;
    Reply r = t.As(t.plain, "POST", "/api/tools/" + ref + "/execute?conversationId=c1", tc.body);
    ASSERT_EQ(r.status, tc.status) << r.body;
    if (tc.status != 200) {
      EXPECT_EQ(r.body, tc.want);
      continue;
    }
    json j = json::parse(r.body);
    EXPECT_EQ(j["toolName"], "sys.echo");
    EXPECT_EQ(j["toolId"], t.echo_id);
    EXPECT_EQ(j["output"].dump(), tc.want);
    EXPECT_EQ(j["attempts"], 1);
  }
  // The executor audits the run under the caller.
  json entry = t.Audit().front();
  EXPECT_EQ(entry["action"], "tool.execute");
  EXPECT_EQ(entry["userId"], t.plain.id);

  ASSERT_TRUE(t.registry->SetStatus(Context::Background(), t.echo_id, "disabled"));
  EXPECT_EQ(t.As(t.plain, "POST", "/api/tools/sys.echo/execute").body,
            Body("conflict", "tool devre dışı bırakılmış"));
}

// A notification limit is the notification tool's failure: run by hand, the tool route answers
// it as every failed tool call, with the limit's own words, and nothing more is stored.
TEST(ToolEndpoints, ExecuteAnswersANotificationLimitAsAFailedCall) {
  auto notices = notify::NewMemoryRepository();
  Tools t;
  auto svc = notify::NewService(notices, nullptr, nullptr, nullptr, notify::Limits{},
                                log::NewCaptureLogger().logger);
  for (const auto& d : notify::ToolSet(svc).Definitions()) {
    ASSERT_TRUE(t.registry->EnsureBuiltin(Context::Background(), d.Handler, true, d.Tool));
  }
  struct Case {
    std::string tool, input;
    int allowed;  // calls that pass before the limit
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"notify.send", R"({"input":{"to":"{to}","text":"Toplantı saat üçte."}})", 20,
       "notify: geçersiz bildirim: text: saatte en fazla 20 bildirim gönderebilirsin (bu saatte "
       "20 kullanıldı); birazdan tekrar dene"},
      {"notify.ask", R"({"input":{"to":"{to}","text":"Rapor hazır mı?"}})", 10,
       "notify: geçersiz bildirim: to: bu kullanıcının yanıt bekleyen 10 sorusu var (en fazla "
       "10); önce yanıtlanmalı"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const Mgmt::Account sender = t.signUp("gonderen-" + c.tool);
    const Mgmt::Account receiver = t.signUp("alici-" + c.tool);
    std::string body = c.input;
    body.replace(body.find("{to}"), 4, receiver.id);
    const std::string path = "/api/tools/" + c.tool + "/execute";
    for (int i = 0; i < c.allowed; ++i) {
      Reply ok = t.As(sender, "POST", path, body);
      ASSERT_EQ(ok.status, 200) << i << ": " << ok.body;
    }
    Reply refused = t.As(sender, "POST", path, body);
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.body,
              Body("internal", R"(tool \")" + c.tool + R"(\" başarısız: )" + c.reason));
    auto inbox = notices->List(Context::Background(), receiver.id, notify::Filter{});
    ASSERT_TRUE(inbox);
    EXPECT_EQ(inbox->Total, c.allowed);
  }
}

// Run by hand, a store-bound tool's steps end within their bound of the request's arrival, as
// every other write's do: what the request took before it reached the tool (its session's
// account read from the store) is not added on top.
TEST(ToolEndpoints, ExecuteBoundsAStoreBoundToolFromTheRequestsArrival) {
  // Accounts in memory whose reads by id take `delay` once it is set; notes when the last began.
  class SlowAccounts final : public user::Store {
   public:
    Result<user::User> ByID(const Context& ctx, const std::string& id) override {
      std::chrono::milliseconds wait;
      {
        std::lock_guard lock(mu);
        began = Context::Clock::now();
        wait = delay;
      }
      std::this_thread::sleep_for(wait);
      return mem->ByID(ctx, id);
    }
    Result<user::User> ByUsername(const Context& ctx, const std::string& name) override {
      return mem->ByUsername(ctx, name);
    }
    Error Create(const Context& ctx, const user::User& u) override { return mem->Create(ctx, u); }
    Result<std::vector<user::User>> List(const Context& ctx, int limit) override {
      return mem->List(ctx, limit);
    }
    Error UpdateLastLogin(const Context& ctx, const std::string& id, std::int64_t s) override {
      return mem->UpdateLastLogin(ctx, id, s);
    }

    std::shared_ptr<user::Store> mem = user::NewMemoryStore();
    std::mutex mu;
    std::chrono::milliseconds delay{0};  // guarded by mu
    Context::Clock::time_point began{};  // guarded by mu
  };
  constexpr auto kWithin = std::chrono::milliseconds(300);
  const Context ctx = Context::Background();
  auto store = std::make_shared<SlowAccounts>();
  auto accounts =
      *user::NewService(store, std::chrono::hours(1), user::ServiceOptions{.BcryptCost = 4});
  auto registry = tool::NewRegistry(tool::NewMemoryRepo(), nullptr);
  auto seen = std::make_shared<std::optional<Context::Clock::time_point>>();
  tool::Tool t;
  t.Name = "notes.keep";
  t.Description = "Bir notu saklar.";
  ASSERT_TRUE(registry->EnsureBuiltin(
      ctx,
      tool::StoreBound(
          [seen](const Context& c, const tool::Tool&, const json&) -> Result<json> {
            *seen = c.Deadline();
            return json::object();
          },
          kWithin),
      true, t));
  Config cfg;
  cfg.UsersEnabled = true;
  Deps deps = BaseDeps();
  deps.Users = accounts;
  deps.Tools = registry;
  deps.ToolExec = tool::NewExecutor(registry, nullptr, nullptr, nullptr, std::chrono::seconds(30),
                                    1, log::NewCaptureLogger().logger);
  App app(cfg, deps);
  ASSERT_TRUE(accounts->Register(ctx, "notcu", "parola123", ""));
  auto login = accounts->Login(ctx, "notcu", "parola123");
  ASSERT_TRUE(login);

  {
    std::lock_guard lock(store->mu);
    store->delay = std::chrono::milliseconds(200);
  }
  std::vector<std::string> headers = kJSONType;
  headers.push_back("Authorization: Bearer " + login->Token);
  Reply r = app.Do("POST", "/api/tools/notes.keep/execute", headers, "");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(seen->has_value());
  std::lock_guard lock(store->mu);
  EXPECT_LE(**seen, store->began + kWithin);
}

// Only running a tool looks its name up; reading, switching and deleting go by the id.
TEST(ToolEndpoints, CatalogueRoutesOtherThanExecuteTakeTheIdOnly) {
  Tools t;
  const std::string not_found = Body("not_found", "tool bulunamadı");
  EXPECT_EQ(t.As(t.admin, "GET", "/api/tools/sys.echo").body, not_found);
  EXPECT_EQ(t.As(t.admin, "PUT", "/api/tools/sys.echo/status", R"({"status":"disabled"})").body,
            not_found);
  EXPECT_EQ(t.As(t.admin, "DELETE", "/api/tools/notes.write").body, not_found);
  EXPECT_EQ(t.view(t.admin, t.echo_id)["status"], "enabled");
  EXPECT_EQ(t.As(t.admin, "POST", "/api/tools/sys.echo/execute").status, 200);
}

TEST(ToolEndpoints, ExecuteRefusedByPolicy) {
  Tools t;
  t.grants->SetPolicy(t.plain.id, tool::Policy{tool::PermExecute, false, false});
  Reply r = t.As(t.plain, "POST", "/api/tools/sys.echo/execute");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, Body("permission_denied", "bu tool için yetkiniz yok"));
}

// HTTP tools switched off are this server's setting, not its failure: a run of one is answered
// with that reason, by name or id, and nothing is logged as an error.
TEST(ToolEndpoints, AnHTTPToolWhileHTTPToolsAreOffIsAnsweredWithTheSwitch) {
  Tools t;
  t.registry->SetHTTPHandlerFactory([](const tool::Tool&, const tool::HTTPPolicy&) {
    return Result<tool::Handler>(
        [](const Context&, const tool::Tool&, const json&) -> Result<json> {
          return json{{"status", 200}};
        });
  });
  t.registry->SetHTTPPolicy(tool::HTTPPolicy{.Enabled = false});
  for (const std::string& ref : {std::string("web.hook"), t.hook_id}) {
    SCOPED_TRACE(ref);
    t.app->cap.sink->Clear();
    Reply r = t.As(t.plain, "POST", "/api/tools/" + ref + "/execute");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, Body("not_implemented",
                           "uzak (http) tool çalıştırma kapalı (TOOL_HTTP_ENABLED=false)"));
    EXPECT_FALSE(t.app->cap.sink->Contains("level=ERROR")) << t.app->cap.sink->Text();
    EXPECT_EQ(t.LastAudit()["result"], "error");
  }
  EXPECT_EQ(t.view(t.plain, t.hook_id)["executable"], false);

  t.registry->SetHTTPPolicy(tool::HTTPPolicy{.Enabled = true});
  Reply on = t.As(t.plain, "POST", "/api/tools/web.hook/execute");
  EXPECT_EQ(on.status, 200) << on.body;
}

TEST(ToolEndpoints, ValidateReportsWithoutStoring) {
  Tools t;
  Reply ok = t.As(t.plain, "POST", "/api/tools/validate",
                  R"({"name":"x.ok","description":"Tamam.","kind":"custom"})");
  EXPECT_EQ(ok.body, R"({"valid":true,"errors":[]})");
  Reply taken = t.As(t.plain, "POST", "/api/tools/validate",
                     R"({"name":"sys.echo","description":"Kopya.","kind":"custom"})");
  json j = json::parse(taken.body);
  EXPECT_EQ(j["valid"], false);
  EXPECT_EQ(j["errors"].back().dump(),
            R"({"field":"name","message":"bu ada sahip bir tool zaten var"})");
  // The record's own id is not a clash with itself.
  Reply self = t.As(t.plain, "POST", "/api/tools/validate?id=" + t.echo_id,
                    R"({"name":"sys.echo","description":"Aynı.","kind":"builtin"})");
  EXPECT_EQ(json::parse(self.body)["valid"], true) << self.body;
  EXPECT_EQ(t.As(t.plain, "POST", "/api/tools/validate", "[").body,
            Body("bad_request", "geçersiz istek gövdesi"));
  EXPECT_TRUE(t.Audit().empty());
}

// An "http" tool whose request could never be read is refused as an unsendable one is: by
// validate and at save, naming the member.
TEST(ToolEndpoints, AnHTTPConfigOfTheWrongTypeIsRefusedNamingItsField) {
  Tools t;
  const std::string def =
      R"({"name":"x.hook","description":"Kanca.","kind":"http","config":{"url":5}})";
  const std::string fields = R"([{"field":"config.url","message":"metin olmalı"}])";
  Reply checked = t.As(t.plain, "POST", "/api/tools/validate", def);
  EXPECT_EQ(checked.body, R"({"valid":false,"errors":)" + fields + "}");
  Reply made = t.As(t.admin, "POST", "/api/tools", def);
  EXPECT_EQ(made.status, 400);
  EXPECT_EQ(made.body, R"({"error":{"code":"validation_error","message":"tool geçersiz","fields":)" +
                           fields + "}}");
  // Nothing was stored under the name.
  Reply fixed = t.As(t.admin, "POST", "/api/tools",
                     R"({"name":"x.hook","description":"Kanca.","kind":"http",)"
                     R"("config":{"url":"http://h.example/","headers":{"X-Sayi":5}}})");
  EXPECT_EQ(fixed.status, 201) << fixed.body;
}

// The client writes a request's framing: an "http" tool that names such a header, in any letter
// case, is refused by validate, create and replace, naming config.headers, and nothing changes.
TEST(ToolEndpoints, AnHTTPToolMayNotWriteTheRequestsFraming) {
  Tools t;
  const json hook_before = t.view(t.admin, t.hook_id)["config"];
  for (const std::string header : {"Content-Length", "HOST"}) {
    SCOPED_TRACE(header);
    const std::string def =
        R"({"name":"x.hook","description":"Kanca.","kind":"http","config":{"url":)"
        R"("http://h.example/","method":"POST","bodyTemplate":"{{b}}","headers":{")" +
        header + R"(":"{{n}}"}}})";
    const std::string fields =
        R"([{"field":"config.headers","message":"istek çerçevesini istemci yazar; )"
        R"(bu başlık verilemez: \")" +
        header + R"(\""}])";
    Reply checked = t.As(t.plain, "POST", "/api/tools/validate", def);
    EXPECT_EQ(checked.body, R"({"valid":false,"errors":)" + fields + "}");
    const std::string refusal =
        R"({"error":{"code":"validation_error","message":"tool geçersiz","fields":)" + fields +
        "}}";
    Reply made = t.As(t.admin, "POST", "/api/tools", def);
    EXPECT_EQ(made.status, 400);
    EXPECT_EQ(made.body, refusal);
    Reply replaced = t.As(t.admin, "PUT", "/api/tools/" + t.hook_id, def);
    EXPECT_EQ(replaced.status, 400);
    EXPECT_EQ(replaced.body, refusal);
  }
  EXPECT_FALSE(t.registry->GetByName(Context::Background(), "x.hook").has_value());
  EXPECT_EQ(t.view(t.admin, t.hook_id)["config"], hook_before);
}

TEST(ToolEndpoints, UnavailableWithoutRegistryAndExecutor) {
  Config cfg;
  App app(cfg);
  for (const char* path : {"/api/tools", "/api/tools/x", "/api/tools/x/y/z"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(app.Do("GET", path).body, Body("internal", "tool sistemi yapılandırılmamış"));
  }
}

}  // namespace
}  // namespace kuvo::api
