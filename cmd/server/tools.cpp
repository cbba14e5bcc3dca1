#include "cmd/server/tools.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "cmd/server/stores.hpp"
#include "internal/tool/consent/consent.hpp"
#include "internal/tool/http_tool.hpp"
#include "internal/tool/tool.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::server {

namespace {

using nlohmann::json;

// Redirects the pinned search client follows at most.
constexpr int kPinnedMaxRedirects = 2;

int clampInt(std::int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error mkdirError(const std::string& path, int err) {
  return errors::New("mkdir " + path + ": " + std::generic_category().message(err));
}

// Creates path and its missing parents with the given permission bits (less the umask); an
// existing directory is fine.
Error mkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return mkdirError(path, ENOTDIR);
  }
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;  // trailing separators
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;  // the last element
  if (j > 1) {
    if (Error err = mkdirAll(path.substr(0, j - 1), perm)) return err;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int err = errno;
    if (isDir(path)) return {};
    return mkdirError(path, err);
  }
  return {};
}

}  // namespace

tool::Policy defaultPolicy(const config::Tools& t) {
  if (!t.DefaultPermissions.empty()) {
    if (auto perms = tool::PermissionsOf(t.DefaultPermissions)) {
      return tool::Policy{*perms, t.AllowHighRisk, t.AllowCritical};
    }
  }
  return tool::Policy{tool::PermRead | tool::PermWrite | tool::PermExecute, false, false};
}

tool::builtin::Options toolOptions(const config::Tools& t, std::shared_ptr<log::Logger> logger) {
  if (!logger) logger = log::Default();
  const log::Logger& lg = *logger;

  tool::builtin::Options o;
  o.FSRoot = t.FSRoot;
  o.MaxReadBytes = t.MaxReadBytes;
  o.MaxWriteBytes = t.MaxWriteBytes;
  o.ExecTimeout = t.ExecTimeout;
  o.Logger = logger;

  if (t.ExecEnabled) {
    o.ExecAllowed = t.ExecAllowed;
    lg.Warn("süreç çalıştırma tool'u ETKİN: yalnızca izin listesindeki programlar çalışabilir",
            {{"izinliProgram", t.ExecAllowed}});
  } else if (!t.ExecAllowed.empty()) {
    lg.Warn("TOOL_EXEC_ALLOW dolu ama TOOL_EXEC_ENABLED=false: sys.exec tanımlanmayacak");
  }

  if (t.WebEnabled && !t.HTTPEnabled) {
    lg.Warn("WEB_ENABLED=true ama TOOL_HTTP_ENABLED=false: internet tool'ları tanımlanmayacak");
  } else if (t.WebEnabled) {
    o.WebEnabled = true;
    o.HTTPClient = tool::NewSafeClient(t.HTTPAllowPrivate, t.HTTPTimeout);
    o.WebSearchProvider = t.WebSearchProvider;
    o.WebSearchURL = t.WebSearchURL;
    o.WebSearchKey = t.WebSearchKey;
    if (unicode::ToLower(unicode::TrimSpace(t.WebSearchProvider)) == "searxng") {
      std::string host = tool::PinnedHost(t.WebSearchURL);
      if (!host.empty()) {
        tool::HTTPPolicy pinned;
        pinned.MaxRedirects = kPinnedMaxRedirects;
        pinned.Timeout = t.HTTPTimeout;
        o.WebSearchClient = tool::NewPinnedClient({host}, pinned);
        lg.Info("arama sağlayıcısı: yerel SearXNG (sabitlenmiş adres)", {{"adres", host}});
      } else {
        lg.Warn(
            "WEB_SEARCH_PROVIDER=searxng ama WEB_SEARCH_URL bozuk/geçersiz; web.search "
            "çalışmayacak");
      }
    }
    lg.Info("internet tool'ları açık (web.fetch, web.search, web.exchange_rate)",
            {{"aramaSağlayıcı", t.WebSearchProvider}});
  }

  if (t.BizEnabled) {
    o.BizEnabled = true;
    o.BizPath = t.BizPath;
    lg.Info("şirket yönetimi tool'ları açık (biz.*)", {{"veri", t.BizPath}});
  }
  return o;
}

storage::RepairFunc catalogueRepair(std::weak_ptr<tool::Registry> registry) {
  return [registry](const Context& ctx) -> kuvo::Result<std::vector<std::string>> {
    auto reg = registry.lock();
    if (!reg) return std::vector<std::string>{};
    auto made = reg->RestoreBuiltins(ctx);
    if (!made) return kuvo::Fail(errors::Wrap(made.error(), "tool kataloğu yeniden kurulamadı"));
    if (made->empty()) return std::vector<std::string>{};
    return std::vector<std::string>{"tool kataloğu (" + std::to_string(made->size()) + " tool)"};
  };
}

kuvo::Result<toolStack> setupTools(const Context& ctx, std::shared_ptr<tool::Repository> repo,
                                   std::shared_ptr<event::Bus> bus,
                                   std::shared_ptr<tool::Recorder> recorder,
                                   std::shared_ptr<log::Logger> logger,
                                   const config::Config& cfg, const Context& programsStop) {
  if (!logger) logger = log::Default();
  const log::Logger& lg = *logger;
  const config::Tools& t = cfg.Tools;

  auto grants = tool::NewGrantStore(defaultPolicy(t));
  auto perms = tool::PermissionsOf(t.DefaultPermissions);
  if (!perms) {
    return kuvo::Fail(errors::Wrap(perms.error(), "config: TOOL_DEFAULT_PERMISSIONS geçersiz"));
  }
  grants->SetPolicy("", tool::Policy{*perms, t.AllowHighRisk, t.AllowCritical});

  auto registry = tool::NewRegistry(std::move(repo), bus);
  // A built-in tool's record whose fate the database could not tell is tried again within the
  // wait the start gives the database.
  registry->SetStoreWait(storeWait(cfg));
  tool::HTTPPolicy http;
  http.Enabled = t.HTTPEnabled;
  http.AllowPrivate = t.HTTPAllowPrivate;
  http.MaxBytes = t.HTTPMaxBytes;
  http.MaxRedirects = clampInt(t.HTTPMaxRedirects);
  http.Timeout = t.HTTPTimeout;
  registry->SetHTTPPolicy(http);
  registry->SetHTTPHandlerFactory(tool::NewHTTPHandler);
  if (t.HTTPEnabled) {
    lg.Info("uzak (http) tool çalıştırma açık",
            {{"özelAğ", t.HTTPAllowPrivate}, {"maksBayt", t.HTTPMaxBytes}});
  } else {
    lg.Info("uzak (http) tool çalıştırma KAPALI (TOOL_HTTP_ENABLED=false)");
  }

  auto executor = tool::NewExecutor(registry, grants, std::move(recorder), bus, t.MaxWait,
                                    clampInt(t.MaxAttempts), logger);

  tool::builtin::Options opts = toolOptions(t, logger);
  opts.AccountFolders = cfg.Users.Enabled;
  // The shutdown does not wait for programs: they end with the signal, like the agent's turns.
  opts.ExecStop = programsStop;
  if (Error err = tool::builtin::Register(ctx, *registry, opts)) {
    return kuvo::Fail(errors::Wrap(err, "builtin tool kaydı başarısız"));
  }

  if (Error err = mkdirAll(t.FSRoot, 0755)) {
    lg.Warn("tool dosya kökü oluşturulamadı", {{"path", t.FSRoot}, {"err", err}});
  }

  lg.Info("tool sistemi hazır", {{"kok", t.FSRoot},
                                 {"varsayilanIzin", perms->String()},
                                 {"highRisk", t.AllowHighRisk},
                                 {"criticalRisk", t.AllowCritical}});
  return toolStack{std::move(registry), std::move(executor), std::move(grants)};
}

json modelSchema(const tool::Tool& t) {
  const json& schema = t.InputSchema;
  if (!t.Name.starts_with("biz.") || !schema.is_object() || schema.empty()) return schema;
  auto props = schema.find("properties");
  constexpr std::string_view kConfirmed = tool::consent::kConfirmedKey;
  if (props == schema.end() || !props->is_object() || !props->contains(kConfirmed)) {
    return schema;
  }
  json out = schema;
  out["properties"].erase(kConfirmed);
  auto required = out.find("required");
  if (required != out.end() && required->is_array()) {
    json kept = json::array();
    for (const json& name : *required) {
      if (!(name.is_string() && name.get_ref<const std::string&>() == kConfirmed)) {
        kept.push_back(name);
      }
    }
    *required = std::move(kept);
  }
  return out;
}

kuvo::Result<agent::ToolResult> agentRunner::Run(const Context& ctx,
                                                 const agent::ToolRequest& call) {
  tool::ExecuteRequest req;
  req.Ref = call.Tool;
  req.Input = call.Input;
  req.Seal = call.Seal;
  req.Actor = "agent";
  req.UserID = call.UserID;
  req.ConversationID = call.ConversationID;
  req.AddressGroup = call.AddressGroup;
  if (call.Progress) {
    req.Progress = [progress = call.Progress](std::string_view step, int percent) {
      progress(std::string(step), percent);
    };
  }
  auto res = exec_->Execute(ctx, std::move(req));
  if (!res) return kuvo::Fail(res.error());
  agent::ToolResult out;
  out.Output = std::move(res->Output);
  out.DurationMs = res->DurationMs;
  out.UI = std::move(res->UI);
  out.Seal = std::move(res->Seal);
  return out;
}

kuvo::Result<std::string> agentRunner::ToolName(const Context& ctx, const std::string& ref) {
  auto found = exec_->Find(ctx, ref);
  if (found) return std::move(found->Name);
  if (errors::Is(found.error(), tool::ErrNotFound)) return std::string();
  return kuvo::Fail(found.error());
}

std::optional<std::vector<llm::ToolSpec>> agentCatalog::listFor(const Context& ctx,
                                                                 const tool::Policy& policy) {
  tool::ListFilter enabled;
  enabled.Status = tool::kStatusEnabled;
  auto tools = registry_->List(ctx, enabled, 0, 0);
  if (!tools) return std::nullopt;
  std::vector<llm::ToolSpec> out;
  for (const tool::Tool& t : *tools) {
    if (!registry_->ExecutableTool(&t) || !policy.Allows(&t)) continue;
    out.push_back(llm::ToolSpec{t.Name, t.Description, modelSchema(t)});
  }
  return out;
}

std::vector<llm::ToolSpec> agentCatalog::Available(const Context& ctx,
                                                   const std::string& user_id) {
  auto tools = listFor(ctx, grants_->PolicyFor(user_id));
  return tools ? std::move(*tools) : std::vector<llm::ToolSpec>{};
}

agent::SharedTools agentCatalog::Offered(const Context& ctx, const std::string& user_id) {
  if (ctx.Done()) return agent::PrepareTools({});
  // Read before the listing: a change made meanwhile gives a newer number, and what was
  // worked out from an older listing is never kept under it.
  const std::uint64_t version = registry_->Version();
  const tool::Policy policy = grants_->PolicyFor(user_id);
  const policyKey key{policy.Grants.bits(), policy.AllowHighRisk,
                      policy.AllowCritical};
  {
    std::lock_guard lock(mu_);
    if (version_ == version) {
      if (auto it = kept_.find(key); it != kept_.end()) return it->second;
    }
  }
  auto tools = listFor(ctx, policy);
  if (!tools) return agent::PrepareTools({});
  agent::SharedTools prepared = agent::PrepareTools(std::move(*tools));
  std::lock_guard lock(mu_);
  if (version > version_) {
    kept_.clear();
    version_ = version;
  }
  if (version == version_) kept_[key] = prepared;
  return prepared;
}

}  // namespace kuvo::server
