#include <algorithm>
#include <stdexcept>

#include "config/config.hpp"
#include "internal/api/api.hpp"
#include "internal/api/ws/hub.hpp"
#include "internal/llm/models.hpp"
#include "pkg/http/cors.hpp"
#include "pkg/limits/limits.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::api {

void Config::defaults() {
  if (unicode::TrimSpace(DefaultUserID).empty()) DefaultUserID = "local";
  if (DefaultPageSize <= 0) DefaultPageSize = 50;
  if (MaxPageSize < DefaultPageSize) MaxPageSize = 200;
  if (BodyLimit <= 0) BodyLimit = 1 << 20;
  if (ReadTimeout <= std::chrono::nanoseconds::zero()) ReadTimeout = std::chrono::seconds(30);
  if (WriteTimeout <= std::chrono::nanoseconds::zero()) WriteTimeout = std::chrono::seconds(60);
  if (IdleTimeout <= std::chrono::nanoseconds::zero()) IdleTimeout = std::chrono::seconds(120);
}

std::unique_ptr<Server> New(Context ctx, std::shared_ptr<log::Logger> logger, Config cfg,
                            Deps deps) {
  cfg.defaults();
  if (!deps.Conversations) throw std::invalid_argument("api: Deps.Conversations zorunlu");
  return std::unique_ptr<Server>(
      new Server(std::move(ctx), std::move(logger), std::move(cfg), std::move(deps)));
}

Server::Server(Context ctx, std::shared_ptr<log::Logger> logger, Config cfg, Deps deps)
    : app_(std::make_unique<http::Router>()),
      cfg_(std::move(cfg)),
      deps_(std::move(deps)),
      log_(logger ? std::move(logger) : log::Default()),
      ctx_(std::move(ctx)),
      started_(std::chrono::system_clock::now()),
      auth_key_(unicode::TrimSpace(cfg_.AuthKey)),
      health_head_(encodeHealthHead(serviceStatus(), cfg_.Env, cfg_.Version)) {
  if (deps_.LLM) models_ = std::make_unique<llm::SharedModelList>(deps_.LLM, ctx_);
  http::ServerOptions opts;
  opts.body_limit = static_cast<std::size_t>(cfg_.BodyLimit);
  // Routes whose bodies are small by nature refuse a large one before reading it.
  opts.body_limit_of = [this](std::string_view method, std::string_view path) {
    return app_->BodyLimitOf(method, path);
  };
  opts.read_timeout = cfg_.ReadTimeout;
  opts.write_timeout = cfg_.WriteTimeout;
  opts.idle_timeout = cfg_.IdleTimeout;
  opts.max_connections = cfg_.MaxConnections;
  // A socket's message may be as large as a body, and a few such may arrive at once.
  const auto largest = static_cast<std::size_t>(std::max<std::int64_t>(cfg_.BodyLimit, 0));
  opts.ws_unfinished_bytes =
      std::max(limits::kWsUnfinishedBytesTotal, limits::kWsUnfinishedMessages * largest);
  // Routes that do no database work never queue behind those that wait on a stalled database.
  opts.lane_of = [this](const http::Request& req) { return laneOf(req); };
  // One account, or one address with every account it uses, never holds every request thread.
  opts.worker_threads_per_account = limits::kRequestThreadsPerAccount;
  opts.worker_threads_per_address = limits::kRequestThreadsPerAddress;
  opts.account_of = [this](const http::Request& req) { return accountOf(req); };
  opts.error_handler = [this](http::Ctx& c, const Error& err) { handleError(c, err); };
  http_ = std::make_unique<http::Server>(std::move(opts), app_->AsHandler());

  middleware();
  routes();
  if (deps_.Hub) {
    ws::MountConfig mc;
    mc.MaxMessageBytes = cfg_.BodyLimit;
    mc.AllowedOrigins = cfg_.AllowedOrigins;
    mc.UserResolver = [this](http::Ctx& c) { return resolveUserID(c); };
    mc.AuthChecker = [this](http::Ctx& c) { return checkAuth(c); };
    mc.LoginOf = [this](http::Ctx& c) { return socketLogin(c); };
    mc.Refuse = [](http::Ctx& c, int status) {
      return fail(c, status, httpCodeToErrorCode(status), http::StatusText(status));
    };
    ws::Mount(*app_, "/ws", ctx_, deps_.Hub, std::move(mc));
  }
  serveStatic();
}

Server::~Server() {
  // Stop serving before the router and the services it reaches go away.
  http_.reset();
}

void Server::middleware() {
  app_->Use([this](http::Ctx& c) { return recoverer(c); });
  app_->Use([this](http::Ctx& c) { return requestLogger(c); });
  app_->Use([this](http::Ctx& c) { return loopbackHostOnly(c); });
  app_->Use([this](http::Ctx& c) { return sameSiteWritesOnly(c); });
  app_->Use([this](http::Ctx& c) { return resolveUser(c); });
  http::CorsConfig cors;
  cors.allow_origins = cfg_.AllowedOrigins;
  cors.allow_methods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
  cors.allow_headers = "Origin,Content-Type,Accept,Authorization,X-Kuvo-User,X-Kuvo-Auth";
  cors.allow_credentials = false;
  cors.expose_headers = "Content-Length";
  cors.max_age = 3600;
  app_->Use(http::Cors(std::move(cors)));
}

void Server::routes() {
  using Method = Error (Server::*)(http::Ctx&) const;
  auto h = [this](Method m) -> http::Handler {
    return [this, m](http::Ctx& c) { return (this->*m)(c); };
  };
  const http::Handler users_on = h(&Server::usersEnabled);
  // The database steps of a route whose work is the database's alone share the store's
  // time-out from the request's arrival. Routes that also wait for a model or run a tool, and
  // lists written as the client reads them, keep a time-out per step: that time is not the
  // database's, and a list's reads outlive the handler.
  const http::Handler db = h(&Server::storeDeadline);
  http::Router& r = *app_;

  // Public routes.
  r.Get("/api/health", http::NonBlocking{}, h(&Server::health));
  // A stranger's body to these holds a name and a password: a larger one is refused unread. A
  // registration's reads, its insert and the read-back of a lost reply share one time-out, its
  // password's hash included, so a database that holds the insert answers it within it.
  const http::BodyLimit account_body{limits::kAccountBodyBytes};
  r.Post("/api/auth/register", account_body, users_on, db, h(&Server::registerUser));
  r.Post("/api/auth/login", account_body, users_on, h(&Server::loginUser));
  r.Post("/api/auth/logout", users_on, db, h(&Server::logoutUser));
  r.Get("/api/auth/me", users_on, db, h(&Server::meUser));
  // The answer comes from a shared fetch after the handler returned, so no thread waits for it.
  r.Get("/api/models", http::NonBlocking{}, h(&Server::listModels));
  r.Get("/api/system", http::NonBlocking{}, h(&Server::systemStatus));

  // Everything else under /api is protected, including paths no route matches.
  auto api = r.Group("/api", {h(&Server::authorize), h(&Server::resolveUser)});
  api.Get("/conversations", db, h(&Server::listConversations));
  api.Post("/conversations", db, h(&Server::createConversation));
  api.Get("/conversations/:id", db, h(&Server::getConversation));
  api.Put("/conversations/:id", db, h(&Server::renameConversation));
  api.Delete("/conversations/:id", db, h(&Server::deleteConversation));
  api.Get("/conversations/:id/messages", db, h(&Server::listMessages));
  // Brief: the settings, the permission policies and the prompt parts live in memory and in
  // files; no database call is made for them.
  api.Get("/settings", http::Brief{}, h(&Server::getSettings));
  api.Put("/settings", http::Brief{}, h(&Server::putSettings));

  auto skills = api.Group("/skills", {h(&Server::skillsAvailable)});
  skills.Get("", db, h(&Server::listSkills));
  skills.Post("", h(&Server::createSkill));
  skills.Post("/validate", h(&Server::validateSkill));
  skills.Post("/search", h(&Server::searchSkills));
  skills.Post("/reindex", h(&Server::reindexSkills));
  skills.Get("/:id", db, h(&Server::getSkill));
  skills.Put("/:id", h(&Server::updateSkill));
  skills.Delete("/:id", db, h(&Server::deleteSkill));
  skills.Put("/:id/status", h(&Server::setSkillStatus));
  skills.Post("/:id/duplicate", h(&Server::duplicateSkill));
  skills.Post("/:id/execute", h(&Server::executeSkill));

  auto tools = api.Group("/tools", {h(&Server::toolsAvailable)});
  tools.Get("", db, h(&Server::listTools));
  tools.Post("", db, h(&Server::createTool));
  tools.Post("/validate", h(&Server::validateTool));
  tools.Get("/:id", db, h(&Server::getTool));
  tools.Put("/:id", db, h(&Server::updateTool));
  tools.Delete("/:id", db, h(&Server::deleteTool));
  tools.Put("/:id/status", db, h(&Server::setToolStatus));
  tools.Post("/:id/execute", h(&Server::executeTool));

  api.Get("/permissions", http::Brief{}, h(&Server::getPermissions));
  api.Put("/permissions", http::Brief{}, h(&Server::putPermissions));
  api.Get("/me/page", users_on, db, h(&Server::getMyPage));

  auto admin = api.Group("/admin", {users_on, h(&Server::adminOnly), h(&Server::adminAvailable)});
  admin.Get("/users", db, h(&Server::adminListUsers));
  admin.Put("/users/:id/permissions", db, h(&Server::adminSetPermissions));
  admin.Get("/prompts", http::Brief{}, h(&Server::getPrompts));
  admin.Put("/prompts", http::Brief{}, h(&Server::putPrompts));
  auto personas = admin.Group("/personas", {h(&Server::personasAvailable)});
  personas.Get("", db, h(&Server::listPersonas));
  personas.Post("", db, h(&Server::createPersona));
  personas.Put("/:id", db, h(&Server::updatePersona));
  personas.Delete("/:id", db, h(&Server::deletePersona));

  auto knowledge = api.Group("/knowledge", {h(&Server::knowledgeAvailable)});
  knowledge.Post("/search", h(&Server::searchKnowledge));
  knowledge.Post("/reindex", h(&Server::reindexKnowledge));
  knowledge.Get("/documents", db, h(&Server::listKnowledgeDocs));
  knowledge.Post("/documents", h(&Server::createKnowledgeDoc));
  knowledge.Get("/documents/:id", db, h(&Server::getKnowledgeDoc));
  knowledge.Get("/documents/:id/chunks", db, h(&Server::listKnowledgeChunks));
  knowledge.Delete("/documents/:id", db, h(&Server::deleteKnowledgeDoc));

  auto notifications = api.Group("/notifications", {h(&Server::notifyAvailable)});
  notifications.Get("", db, h(&Server::listNotifications));
  notifications.Get("/:id", db, h(&Server::getNotification));
  notifications.Post("/:id/read", db, h(&Server::readNotification));
  notifications.Post("/:id/answer", db, h(&Server::answerNotification));
  notifications.Delete("/:id", db, h(&Server::deleteNotification));

  // Literal segments before the parameter in the same place.
  auto workflows = api.Group("/workflows", {h(&Server::workflowsAvailable)});
  workflows.Get("/meta", http::Brief{}, h(&Server::workflowMeta));
  workflows.Post("/validate", h(&Server::validateWorkflow));
  workflows.Get("/runs", h(&Server::listExecutions));
  workflows.Get("/runs/:id", db, h(&Server::getExecution));
  workflows.Post("/runs/:id/cancel", db, h(&Server::cancelExecution));
  workflows.Get("", h(&Server::listWorkflows));
  workflows.Post("", db, h(&Server::createWorkflow));
  workflows.Get("/:id", db, h(&Server::getWorkflow));
  workflows.Put("/:id", db, h(&Server::updateWorkflow));
  workflows.Delete("/:id", db, h(&Server::deleteWorkflow));
  workflows.Post("/:id/duplicate", db, h(&Server::duplicateWorkflow));
  workflows.Post("/:id/run", db, h(&Server::runWorkflow));

  auto memories = api.Group("/memories", {h(&Server::memoryAvailable)});
  memories.Post("/search", h(&Server::searchMemories));
  memories.Post("/reindex", h(&Server::reindexMemories));
  memories.Get("", db, h(&Server::listMemories));
  memories.Post("", h(&Server::createMemory));
  memories.Delete("", db, h(&Server::deleteAllMemories));
  memories.Get("/:id", db, h(&Server::getMemory));
  memories.Put("/:id", h(&Server::updateMemory));
  memories.Delete("/:id", db, h(&Server::deleteMemory));
}

http::Lane Server::laneOf(const http::Request& req) const {
  // The identity step asks the account service about a session token, which may reach the
  // database; such a request goes to the worker pool whatever its route.
  if (deps_.Users && (req.headers.Has("Authorization") || !req.Cookie("kuvo_session").empty())) {
    return http::Lane::kWorkers;
  }
  return app_->LaneOf(req);
}

std::string Server::accountOf(const http::Request& req) const {
  if (!deps_.Users) return "";
  const std::string token = bearerToken(req);
  if (token.empty()) return "";
  return deps_.Users->SessionOwner(token).value_or("");
}

Error Server::Listen(std::string_view addr) {
  const bool has_cert = !cfg_.TLSCertFile.empty();
  const bool has_key = !cfg_.TLSKeyFile.empty();
  if (has_cert != has_key) {
    return errors::New("api: TLSCertFile ve TLSKeyFile BİRLİKTE verilmelidir");
  }
  // Without a key or accounts every caller names itself with X-Kuvo-User, which is only safe
  // when nothing but this machine can reach the listener.
  if (auth_key_.empty() && !cfg_.UsersEnabled && !config::IsLoopbackAddr(addr)) {
    return errors::New("api: " + std::string(addr) +
                       " adresinde kimlik doğrulamasız dinlenemez: KUVO_API_KEY ya da "
                       "KUVO_USERS_ENABLED olmadan yalnızca yerel adres (127.0.0.1, [::1], "
                       "localhost) kullanılabilir");
  }
  if (has_cert) {
    if (Error err = http_->SetTLS(cfg_.TLSCertFile, cfg_.TLSKeyFile)) {
      return errors::WithCause("api: TLS sertifikası yüklenemedi (" + cfg_.TLSCertFile + ", " +
                                   cfg_.TLSKeyFile + "): " + err.Message(),
                               err);
    }
  }
  if (Error err = http_->Bind(addr)) return err;
  // Judged by the address as bound: "localhost" is whichever address the name gave.
  loopback_listener_.store(config::IsLoopbackAddr(http_->Addr()), std::memory_order_relaxed);
  // The address as bound, so that a port the system picked (":0") is told.
  if (has_cert) {
    log_->Info("HTTPS dinleniyor", {{"adres", http_->Addr()}, {"sertifika", cfg_.TLSCertFile}});
  } else {
    log_->Info("HTTP dinleniyor", {{"adres", http_->Addr()}});
  }
  return http_->Serve();
}

Error Server::Shutdown(const Context& ctx) {
  // Logins refused for their pace are held back for up to a few seconds; answered now, they
  // keep no connection open that the shutdown would wait for.
  login_throttle_->Close();
  return http_->Shutdown(ctx);
}

std::string Server::Addr() const { return http_->Addr(); }

}  // namespace kuvo::api
