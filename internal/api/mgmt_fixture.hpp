#pragma once

// Fixture of the management endpoint tests: the application with every management service in
// memory, an administrator's and a plain user's sessions, and the audit trail read back.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "internal/api/test_app.hpp"
#include "internal/audit/audit.hpp"
#include "internal/persona/persona.hpp"
#include "internal/settings/settings.hpp"
#include "internal/tool/executor.hpp"
#include "internal/tool/permission.hpp"
#include "internal/tool/registry.hpp"
#include "internal/tool/repository.hpp"
#include "pkg/limits/turns.hpp"

namespace kuvo::api::apitest {

inline const std::vector<std::string> kJSONType = {"Content-Type: application/json"};

struct MgmtOptions {
  bool users = true;           // accounts on
  bool settings = true;        // a settings service
  bool grants = true;          // a grant store
  bool personas = true;        // a persona service
  bool persona_store = true;   // false: a persona service whose every call fails
  // The default policy of users without one of their own.
  tool::Policy default_policy{tool::PermRead | tool::PermExecute, false, false};
  // Sets what the fixture does not make itself, just before the application starts.
  std::function<void(Config&, Deps&)> extra{};
};

struct Mgmt {
  explicit Mgmt(MgmtOptions o = {}) {
    static std::atomic<int> seq{0};
    dir = std::filesystem::temp_directory_path() /
          ("kuvo-mgmt-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::create_directories(dir);
    audit_log = *audit::New((dir / "audit.log").string(), log::NewCaptureLogger().logger);

    Config cfg;
    cfg.UsersEnabled = o.users;
    Deps deps = BaseDeps();
    deps.Audit = audit_log;
    accounts = *user::NewService(user::NewMemoryStore(), std::chrono::hours(1),
                                 user::ServiceOptions{.BcryptCost = 4});
    deps.Users = accounts;
    if (o.settings) {
      settings::Values v;
      v.Model = "m0";
      v.ConfirmMode = "risky";
      settings_svc = settings::New(v, log::NewCaptureLogger().logger, nullptr);
      deps.Settings = settings_svc;
    }
    grants = tool::NewGrantStore(o.default_policy);
    if (o.grants) deps.Grants = grants;
    registry = tool::NewRegistry(
        std::make_shared<tool::MemoryRepo>(nullptr, searches, std::chrono::milliseconds(50)),
        nullptr);
    executor = tool::NewExecutor(registry, grants, tool::AuditRecorder(audit_log), nullptr,
                                 std::chrono::seconds(30), 1, log::NewCaptureLogger().logger);
    deps.Tools = registry;
    deps.ToolExec = executor;
    if (o.personas) {
      personas = o.persona_store ? std::make_shared<persona::Service>(
                                       persona::NewMemoryRepository(), nullptr)
                                 : std::make_shared<persona::Service>();
      deps.Personas = personas;
    }
    admin = signUp("yonetici");  // the first account is the administrator
    plain = signUp("deneme");
    if (o.extra) o.extra(cfg, deps);
    app = std::make_unique<App>(cfg, deps);
  }
  ~Mgmt() {
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  struct Account {
    std::string id, token;
  };
  Account signUp(const std::string& name) {
    auto u = accounts->Register(Context::Background(), name, "parola123", "");
    EXPECT_TRUE(u.has_value());
    auto login = accounts->Login(Context::Background(), name, "parola123");
    EXPECT_TRUE(login.has_value());
    return {u->ID, login->Token};
  }

  // A request as the account (no session header for an empty token).
  Reply As(const Account& who, const std::string& method, const std::string& path,
           const std::string& body = "") {
    std::vector<std::string> headers = kJSONType;
    if (!who.token.empty()) headers.push_back("Authorization: Bearer " + who.token);
    return app->Do(method, path, headers, method == "GET" ? "" : body);
  }

  // Every audit line written so far.
  std::vector<nlohmann::json> Audit() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir / "audit.log");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  nlohmann::json LastAudit() const {
    auto all = Audit();
    return all.empty() ? nlohmann::json() : all.back();
  }

  std::filesystem::path dir;
  std::shared_ptr<audit::Logger> audit_log;
  std::shared_ptr<user::Service> accounts;
  std::shared_ptr<settings::Service> settings_svc;
  std::shared_ptr<tool::GrantStore> grants;
  // The turns of searching of the tool store; a search waits for one 50 ms at most.
  std::shared_ptr<limits::Turns> searches = std::make_shared<limits::Turns>();
  std::shared_ptr<tool::Registry> registry;
  std::shared_ptr<tool::Executor> executor;
  std::shared_ptr<persona::Service> personas;
  Account admin, plain;
  std::unique_ptr<App> app;
};

}  // namespace kuvo::api::apitest
