#pragma once

// The HTTP application: one server object that owns the router and the HTTP server, applies
// the limits and time-outs, installs the global middleware (panic catcher, request log,
// identity, CORS), registers every route under /api with its gates and mounts the chat
// WebSocket at /ws.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/user/throttle.hpp"
#include "internal/user/user.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/fsguard/fsguard.hpp"
#include "pkg/http/router.hpp"
#include "pkg/http/server.hpp"
#include "pkg/log/log.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::conversation {
class Service;
}
namespace kuvo::llm {
class Provider;
class SharedModelList;
struct ModelInfo;
}
namespace kuvo::ws {
class Hub;
struct Login;
}
namespace kuvo::event {
class Bus;
}
namespace kuvo::settings {
class Service;
struct Values;
struct Patch;
}  // namespace kuvo::settings
namespace kuvo::tool {
class Registry;
class Executor;
class GrantStore;
struct Tool;
}  // namespace kuvo::tool
namespace kuvo::persona {
class Service;
}
namespace kuvo::audit {
class Logger;
}
namespace kuvo::skill {
class Service;
struct Skill;
}
namespace kuvo::knowledge {
class Service;
}
namespace kuvo::workflow {
class Service;
struct Workflow;
struct ExecutionFilter;
struct ListFilter;
}
namespace kuvo::memory {
class Service;
}
namespace kuvo::notify {
class Service;
}

namespace kuvo::api {

// One row of the feature table that the system-status endpoint shows: whether an optional
// feature is switched on and configured, what drives it, and for a feature that is off or
// incomplete a hint naming the setting to change.
struct FeatureStatus {
  std::string Key{};
  std::string Title{};
  bool Enabled = false;
  bool Configured = false;
  std::string Provider{};  // left out of the JSON when empty
  std::string Detail{};    // left out of the JSON when empty
  std::string Hint{};      // left out of the JSON when empty
  std::string Group{};
};
void to_json(nlohmann::ordered_json& j, const FeatureStatus& f);

struct Config {
  std::string Env{};
  std::string Version{};
  std::vector<std::string> AllowedOrigins{};
  std::string DefaultUserID{};  // "local" when blank
  std::string DefaultModel{};
  int DefaultPageSize = 0;  // 50 when 0 or less
  int MaxPageSize = 0;      // 200 when below DefaultPageSize
  std::int64_t BodyLimit = 0;  // bytes; 1 MiB when 0 or less; also the largest WebSocket message
  std::chrono::nanoseconds ReadTimeout{};   // 30 s when 0 or less
  std::chrono::nanoseconds WriteTimeout{};  // 60 s when 0 or less
  std::chrono::nanoseconds IdleTimeout{};   // 120 s when 0 or less
  int MaxConnections = 0;  // open connections at most; 0 or less = fit the descriptor limit
  std::string TLSCertFile{};
  std::string TLSKeyFile{};
  std::string StaticDir{};
  std::string AuthKey{};  // compared after trimming white space
  bool UsersEnabled = false;
  std::vector<FeatureStatus> System{};
  // The store's time-out. The database steps of a route whose work is the database's alone
  // (reads, writes and their read-backs) end within it of the request's arrival, instead of
  // each taking the whole of it in turn; 0 or less: each step has its own.
  std::chrono::nanoseconds StoreTimeout{};
  // The clock the login and registration throttles count time by; the system clock when
  // absent (tests move their own).
  const timefmt::Clock* Clock = nullptr;

  // The defaults above, applied in place.
  void defaults();
};

// The service handles. Every one but Conversations may be absent, which turns its feature off.
struct Deps {
  std::shared_ptr<conversation::Service> Conversations{};
  std::shared_ptr<llm::Provider> LLM{};
  std::shared_ptr<ws::Hub> Hub{};
  std::shared_ptr<event::Bus> Bus{};
  std::shared_ptr<settings::Service> Settings{};
  std::shared_ptr<skill::Service> Skills{};
  std::shared_ptr<tool::Registry> Tools{};
  std::shared_ptr<tool::Executor> ToolExec{};
  std::shared_ptr<tool::GrantStore> Grants{};
  std::shared_ptr<knowledge::Service> Knowledge{};
  std::shared_ptr<workflow::Service> Workflows{};
  std::shared_ptr<memory::Service> Memory{};
  std::shared_ptr<notify::Service> Notify{};
  std::shared_ptr<persona::Service> Personas{};
  std::shared_ptr<user::Accounts> Users{};
  std::shared_ptr<audit::Logger> Audit{};
};

// Identity errors (401).
inline const Error ErrLoginRequired = errors::New("giriş gerekli");
inline const Error ErrSessionInvalid = errors::New("oturum geçersiz veya süresi dolmuş");

// Request locals set by the identity step.
inline constexpr const char* kLocalUserID = "kuvo.userID";
inline constexpr const char* kLocalUserRole = "kuvo.userRole";
inline constexpr const char* kLocalViaSession = "kuvo.viaSession";
// The account store's failure (Error) when a public request's session token could not be
// checked; the request went on without the session.
inline constexpr const char* kLocalSessionUnread = "kuvo.sessionUnread";
// When the request arrived (std::chrono::steady_clock::time_point), set by the request log.
inline constexpr const char* kLocalArrived = "kuvo.arrived";

class Server;

// Builds the application. A missing logger means the process default. Throws
// std::invalid_argument "api: Deps.Conversations zorunlu" without a conversation service
// (a wiring fault at start-up).
std::unique_ptr<Server> New(Context ctx, std::shared_ptr<log::Logger> logger, Config cfg,
                            Deps deps);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves plain HTTP, or HTTPS when both TLS files are set, on addr ("host:port") until
  // Shutdown; then returns http::ErrServerClosed. Other errors: the listener's, or the TLS
  // set-up's.
  Error Listen(std::string_view addr);
  // Graceful stop: no new connections; running requests may finish until ctx ends.
  Error Shutdown(const Context& ctx);
  // The bound address once Listen has bound ("127.0.0.1:43121"), else "".
  std::string Addr() const;

  const Config& cfg() const { return cfg_; }
  // The login throttle, for tests that watch the logins it holds back.
  const user::LoginThrottle& loginThrottle() const { return *login_throttle_; }
  // The HTTP server, for tests that watch what its connections hold.
  const http::Server& httpServer() const { return *http_; }

  // Identity and gates (used by the WebSocket gateway and by the handlers).
  Result<std::string> resolveUserID(http::Ctx& c) const;
  bool checkAuth(http::Ctx& c) const;
  // The caller: the request local "kuvo.userID", or DefaultUserID when it is absent or empty.
  std::string callerID(const http::Ctx& c) const;
  // The error handler installed in the HTTP server: a framework error answers its own status,
  // an unreachable database 503, anything else 500 "internal" "beklenmeyen sunucu hatası"
  // (logged, never shown).
  void handleError(http::Ctx& c, const Error& err) const;

  // Paging of the list endpoints. The query parameter "limit": 0 or none gives def, above
  // MaxPageSize gives MaxPageSize (def itself is returned as it is). A value that is not a
  // number or is negative is a 400 status error ("limit sayı olmalı", "limit negatif olamaz").
  Result<int> parseLimit(const http::Ctx& c, int def) const;
  struct Paging {
    int Limit = 0;
    std::int64_t Offset = 0;
  };
  // The limit with DefaultPageSize, then the query parameter "offset" by the same rules.
  Result<Paging> parsePaging(const http::Ctx& c) const;
  // The caller's tool-permission view (needs the grant store): {user, scope, policy, known,
  // users, admin}. The caller is an administrator when accounts are off or its role is "admin".
  nlohmann::ordered_json permissionsFor(const http::Ctx& c, const std::string& user_id) const;

 private:
  friend std::unique_ptr<Server> New(Context, std::shared_ptr<log::Logger>, Config, Deps);
  Server(Context ctx, std::shared_ptr<log::Logger> logger, Config cfg, Deps deps);

  void middleware();
  void routes();

  // Middleware and gates.
  Error recoverer(http::Ctx& c) const;
  Error requestLogger(http::Ctx& c) const;
  // Gives the database steps of a route that does nothing else one deadline: the store's
  // time-out from the request's arrival (see Config::StoreTimeout).
  Error storeDeadline(http::Ctx& c) const;
  void logRequest(const http::Ctx& c, int status, std::chrono::nanoseconds elapsed) const;
  void logLine(std::string_view method, std::string_view path, int status,
               std::chrono::nanoseconds elapsed, std::int64_t bytes, std::string_view user) const;
  // On a loopback listener, in every mode, refuses with 403 a request or upgrade whose Host is
  // not loopback (a page whose name was rebound to this machine); a listener on other
  // interfaces passes every request on.
  Error loopbackHostOnly(http::Ctx& c) const;
  // In every mode, refuses with 403 a request that would change something on behalf of a page
  // of another site (http::CrossSiteWrite), before anyone is identified.
  Error sameSiteWritesOnly(http::Ctx& c) const;
  Error resolveUser(http::Ctx& c) const;
  Error authorize(http::Ctx& c) const;
  Error adminOnly(http::Ctx& c) const;
  Error usersEnabled(http::Ctx& c) const;
  Error adminAvailable(http::Ctx& c) const;
  Error skillsAvailable(http::Ctx& c) const;
  Error toolsAvailable(http::Ctx& c) const;
  Error personasAvailable(http::Ctx& c) const;
  Error knowledgeAvailable(http::Ctx& c) const;
  Error notifyAvailable(http::Ctx& c) const;
  Error workflowsAvailable(http::Ctx& c) const;
  Error memoryAvailable(http::Ctx& c) const;

  // Authentication endpoints.
  Error registerUser(http::Ctx& c) const;
  Error loginUser(http::Ctx& c) const;
  Error logoutUser(http::Ctx& c) const;
  Error meUser(http::Ctx& c) const;
  // Sets the session cookie and answers {token, expiresAt, user}.
  Error issueSession(http::Ctx& c, const user::LoginResult& login) const;
  // Whether cookies must be marked Secure: an API key is set, or this server speaks TLS.
  bool secureCookies() const;

  // Core endpoints.
  Error health(http::Ctx& c) const;
  Error systemStatus(http::Ctx& c) const;
  Error listModels(http::Ctx& c) const;
  Error answerModels(http::Ctx& c, const Result<std::vector<llm::ModelInfo>>& models) const;
  Error listConversations(http::Ctx& c) const;
  Error createConversation(http::Ctx& c) const;
  Error getConversation(http::Ctx& c) const;
  Error renameConversation(http::Ctx& c) const;
  Error deleteConversation(http::Ctx& c) const;
  Error listMessages(http::Ctx& c) const;
  // "ok", or "degraded" without a language-model provider or a WebSocket hub.
  std::string serviceStatus() const;
  // Publishes a conversation event on the base context when a bus is present.
  void publish(const std::string& type, const std::string& user_id,
               const std::string& conversation_id, const nlohmann::json& data) const;

  // Static web client: installs the handler when StaticDir names a directory.
  void serveStatic();
  Error staticHandler(http::Ctx& c) const;
  struct StaticFile {
    fsguard::UniqueFd file;  // opened beneath the root, never through a link out of it
    std::string name;        // the path as requested below the root, for its type
  };
  // The file below the root that a request path names, if there is one.
  std::optional<StaticFile> staticTarget(const std::filesystem::path& root,
                                         std::string_view request_path) const;

  // Management endpoints: settings, tool permissions, administration, personal page, tools.
  Error getSettings(http::Ctx& c) const;
  Error putSettings(http::Ctx& c) const;
  using SettingsSummary = std::string (*)(const settings::Values& before,
                                          const settings::Values& after);
  using SettingsReply = nlohmann::ordered_json (*)(const settings::Values& v);
  // Applies the patch and answers the reply of the new values, audited under action with the
  // summary; a refused value is 400, a settings file that could not be written 500.
  Error applySettings(http::Ctx& c, std::string_view action, const settings::Patch& patch,
                      SettingsSummary summary, SettingsReply reply) const;
  Error getPermissions(http::Ctx& c) const;
  Error putPermissions(http::Ctx& c) const;
  Error adminListUsers(http::Ctx& c) const;
  Error adminSetPermissions(http::Ctx& c) const;
  Error getMyPage(http::Ctx& c) const;
  Error getPrompts(http::Ctx& c) const;
  Error putPrompts(http::Ctx& c) const;
  Error listPersonas(http::Ctx& c) const;
  Error createPersona(http::Ctx& c) const;
  Error updatePersona(http::Ctx& c) const;
  Error deletePersona(http::Ctx& c) const;
  Error listTools(http::Ctx& c) const;
  Error createTool(http::Ctx& c) const;
  Error validateTool(http::Ctx& c) const;
  Error getTool(http::Ctx& c) const;
  Error updateTool(http::Ctx& c) const;
  Error deleteTool(http::Ctx& c) const;
  Error setToolStatus(http::Ctx& c) const;
  Error executeTool(http::Ctx& c) const;
  // Answers the view of the tool a catalogue change stored, or the change's error; audited.
  Error writeTool(http::Ctx& c, std::string_view action, int status,
                  const Result<tool::Tool>& stored) const;
  // A tool as the caller sees it: the record with its configuration's secrets masked for
  // anyone but an administrator, whether it can run, and what the caller's policy lacks.
  nlohmann::ordered_json viewTool(const http::Ctx& c, const tool::Tool& t) const;

  // Knowledge endpoints: a user's documents, their chunks, search and re-embedding.
  Error searchKnowledge(http::Ctx& c) const;
  Error reindexKnowledge(http::Ctx& c) const;
  Error listKnowledgeDocs(http::Ctx& c) const;
  Error createKnowledgeDoc(http::Ctx& c) const;
  Error getKnowledgeDoc(http::Ctx& c) const;
  Error listKnowledgeChunks(http::Ctx& c) const;
  Error deleteKnowledgeDoc(http::Ctx& c) const;

  // Workflow endpoints: the editor's description and validation, a user's workflows, and their
  // executions started in the background.
  Error workflowMeta(http::Ctx& c) const;
  Error validateWorkflow(http::Ctx& c) const;
  Error listExecutions(http::Ctx& c) const;
  Error getExecution(http::Ctx& c) const;
  Error cancelExecution(http::Ctx& c) const;
  Error listWorkflows(http::Ctx& c) const;
  Error createWorkflow(http::Ctx& c) const;
  Error getWorkflow(http::Ctx& c) const;
  Error updateWorkflow(http::Ctx& c) const;
  Error deleteWorkflow(http::Ctx& c) const;
  Error duplicateWorkflow(http::Ctx& c) const;
  Error runWorkflow(http::Ctx& c) const;
  // Answers the workflow a save stored, or the save's error; audited under action.
  Error writeWorkflow(http::Ctx& c, std::string_view action, int status,
                      const Result<workflow::Workflow>& saved) const;

  // Management endpoints: skills, notifications, memories.
  Error listSkills(http::Ctx& c) const;
  Error createSkill(http::Ctx& c) const;
  Error validateSkill(http::Ctx& c) const;
  Error searchSkills(http::Ctx& c) const;
  Error reindexSkills(http::Ctx& c) const;
  Error getSkill(http::Ctx& c) const;
  Error updateSkill(http::Ctx& c) const;
  Error deleteSkill(http::Ctx& c) const;
  Error setSkillStatus(http::Ctx& c) const;
  Error duplicateSkill(http::Ctx& c) const;
  Error executeSkill(http::Ctx& c) const;
  // Answers {"skill"} of what a catalogue change stored, or the change's error; audited.
  Error writeSkill(http::Ctx& c, std::string_view action, int status,
                   const Result<skill::Skill>& stored) const;
  Error listNotifications(http::Ctx& c) const;
  Error getNotification(http::Ctx& c) const;
  Error readNotification(http::Ctx& c) const;
  Error answerNotification(http::Ctx& c) const;
  Error deleteNotification(http::Ctx& c) const;
  // A missing message and somebody else's are both 404, a refused change 400 with its text,
  // anything else 500 "bildirim işlemi başarısız" (logged).
  Error failNotify(http::Ctx& c, const Error& err) const;
  Error listMemories(http::Ctx& c) const;
  Error getMemory(http::Ctx& c) const;
  Error createMemory(http::Ctx& c) const;
  Error updateMemory(http::Ctx& c) const;
  Error deleteMemory(http::Ctx& c) const;
  Error deleteAllMemories(http::Ctx& c) const;
  Error searchMemories(http::Ctx& c) const;
  Error reindexMemories(http::Ctx& c) const;

  // With accounts off every caller is an administrator; with accounts on, role "admin" only.
  bool isAdmin(const http::Ctx& c) const;
  // One audit entry by the caller with the detail made one line of at most 200 characters;
  // nothing without an audit log, and never a failure of the request.
  void auditSuccess(const std::string& caller, std::string_view action,
                    std::string_view detail) const;
  void auditFailure(const std::string& caller, std::string_view action,
                    std::string_view detail) const;
  // Deletes the record the path's id names through remove, recorded under action with the
  // id (and ": " and the error on failure); 204 without a body, or the error answered by
  // failure.
  Error deleteAudited(http::Ctx& c, std::string_view action,
                      const std::function<Error(const std::string& id)>& remove,
                      const std::function<Error(http::Ctx&, const Error&)>& failure) const;

  // For an upgrade whose caller a session token identified: the session, so the socket acts
  // only while the session holds and closes at its logout.
  std::optional<ws::Login> socketLogin(http::Ctx& c) const;
  bool keyMatches(std::string_view presented) const;
  // Where the request runs: its route's lane, but on the worker pool whenever the identity step
  // may reach the database.
  http::Lane laneOf(const http::Request& req) const;
  // The account a request acts for, for its share of the request threads: the owner of its
  // session token as the session table knows it (which never waits on the database), else ""
  // (its address alone counts).
  std::string accountOf(const http::Request& req) const;
  std::unique_ptr<http::Router> app_;
  Config cfg_;
  Deps deps_;
  std::shared_ptr<log::Logger> log_;
  Context ctx_;
  std::chrono::system_clock::time_point started_;
  std::string auth_key_;  // AuthKey trimmed
  // Set by Listen once bound, before anything is served: the listener is on a loopback address
  // only, so every request must name it by a loopback Host.
  std::atomic<bool> loopback_listener_{false};
  std::string health_head_;  // encodeHealthHead of this server's status, env and version
  // Failed logins, and the password checks under way and over time, by username and by client
  // address; past a limit no password is hashed.
  std::unique_ptr<user::LoginThrottle> login_throttle_ =
      std::make_unique<user::LoginThrottle>(cfg_.Clock ? *cfg_.Clock : timefmt::System());
  // Registrations by client address, for the same reason.
  std::unique_ptr<user::RegisterThrottle> register_throttle_ =
      std::make_unique<user::RegisterThrottle>(cfg_.Clock ? *cfg_.Clock : timefmt::System());
  std::filesystem::path static_root_;  // absolute; empty when no web client is served
  // The model list for /api/models, fetched once for all who ask at the same time.
  std::unique_ptr<llm::SharedModelList> models_;
  std::unique_ptr<http::Server> http_;
};

// ---- error bodies and status mapping ----

// Writes {"error":{"code":...,"message":...}} with the status; returns the write's error (none).
Error fail(http::Ctx& c, int status, std::string_view code, std::string_view message);
// The same with field errors ("fields" left out when the list is empty).
Error failFields(http::Ctx& c, int status, std::string_view code, std::string_view message,
                 const std::vector<errors::FieldError>& fields);
// The stable error code of a status.
std::string httpCodeToErrorCode(int status);
// The status the error handler answers an error with: a framework error's own status, 413 for
// a full in-memory store, 503 for a database that cannot be reached, else 500.
int errorStatus(const Error& err);
// Answers a known domain error (tools, skills, conversations, request deadlines); returns the
// error unchanged when it knows none of its kinds.
Error failDomain(http::Ctx& c, const Error& err);
// The same for workflow errors.
Error failWorkflow(http::Ctx& c, const Error& err);
// The link of err's chain that wraps sentinel itself: the sentinel in the words of the code
// that gave it (a name, a limit), without what callers on the way added; else no error.
Error wordsOf(const Error& err, const Error& sentinel);
// The error of an in-memory store that its byte budget refused, in the store's own words, when
// err carries one; else no error. Answered 413 "too_large".
Error storeFull(const Error& err);
// Answers every knowledge error: the knowledge kinds, provider failures through failLLM, and
// the rest through failDomain (whose unknown errors come back for the error handler).
Error failKnowledge(http::Ctx& c, const Error& err);
// Always answers, with 502 "llm_error".
Error failLLM(http::Ctx& c, const Error& err);
// The failures of search and re-indexing by meaning: no embedding model (the domain's own
// `missing` or the provider's) is 503 "llm_error", a provider failure as failLLM; anything
// else goes on to failDomain.
Error failEmbedding(http::Ctx& c, const Error& err, const Error& missing);

// ---- request and answer bodies ----

// The body as a JSON object, read by its content type: JSON, a URL-encoded form or a multipart
// form (the first value of each field). Anything else, or JSON that is not an object, fails.
// Its values, or a form's fields, are bounded and counted with the request's bytes as they are
// made (a form's before any is made); past the bound of values it fails with an error that
// badBodyMessage names.
Result<nlohmann::json> parseBody(const http::Ctx& c);
// parseBody for a request that saves free-form JSON (a workflow, a skill, a tool) or checks it
// as its save would: a JSON body's keys are kept as they were sent (json::Keys::kAsSent), so a
// key no store keeps is refused by the record's own rule, never stored repaired or merged with
// another. Texts are read as parseBody reads them.
Result<nlohmann::json> parseSavedBody(const http::Ctx& c);
// The body as a multipart form, its parts bounded and counted as parseBody's form fields.
Result<http::MultipartForm> parseMultipart(const http::Ctx& c);
// Writes the JSON with the status.
Error sendJSON(http::Ctx& c, int status, const nlohmann::ordered_json& body);
// The answer of a dry run: 200 {"valid": whether the array of errors is empty, "errors"}.
Error sendValidation(http::Ctx& c, const nlohmann::ordered_json& errors);
// The answer to a body that is missing or does not parse.
inline constexpr const char* kBadBody = "geçersiz istek gövdesi";
// The answer to a body whose values pass the bound of one parse.
inline constexpr const char* kBodyTooManyValues =
    "istek gövdesi çok fazla değer içeriyor (en fazla 65536)";
// The answer to a multipart body one of whose parts has a head past the bound of a head.
inline constexpr const char* kBodyPartHeadTooLarge =
    "istek gövdesindeki bir form parçasının başlığı çok uzun (en fazla 65536 bayt)";
// The message of the 400 that answers a body parseBody refused: kBodyTooManyValues for one
// past the bound of values, kBodyPartHeadTooLarge for a part's head past its bound, else
// kBadBody.
std::string_view badBodyMessage(const Error& err);
// 400 "bad_request" with badBodyMessage.
Error failBody(http::Ctx& c, const Error& err);

// ---- health ----

// The reply of GET /api/health, members in the order they are sent.
struct healthResponse {
  std::string status;
  std::string env;
  std::string version;
  std::int64_t uptimeSeconds = 0;
  std::string time;
  int wsConnections = 0;
  std::string llmProvider;
  bool stt = false;
  bool tts = false;
};
// Its JSON bytes ("wsPath" is always "/ws"), written straight out rather than through a JSON
// tree, since probes ask for it all the time; the same bytes as the encoder gives the tree.
std::string encodeHealth(const healthResponse& h);
// The same in two parts: the members that stay the same for the server's life (status, env,
// version), encoded once, and the rest appended to them per request.
std::string encodeHealthHead(std::string_view status, std::string_view env,
                             std::string_view version);
void appendHealthTail(std::string& out, const healthResponse& h);
// Its "time": timefmt::FormatRFC3339 of now, formatted once per second per thread, since probes
// come many times a second. Valid until the thread's next call.
const std::string& healthTime(std::chrono::system_clock::time_point now);

// ---- paging and the static web client ----

// A page of a list endpoint: {items, count (of items), limit, offset} with the paging used.
nlohmann::ordered_json pageBody(nlohmann::ordered_json items, const Server::Paging& p);
// The offset as the services take it; an offset past INT_MAX lands past every list anyway.
int pageOffset(const Server::Paging& p);
// The answer of the workflow list, written a piece at a time as the client reads it: the bytes
// pageBody of the user's page gives once encoded. The page's ids are read here (a failure then
// is this call's); each workflow is read and encoded only once the piece it goes into is due,
// so a client that does not read makes the server hold one piece (passed by one workflow at
// most) and the page's ids, not the page. A workflow deleted meanwhile is left out and not
// counted; one changed meanwhile is written as it is when read.
Result<http::BodyPieces> workflowsPagePieces(std::shared_ptr<workflow::Service> svc,
                                             const Context& ctx, const std::string& user_id,
                                             const workflow::ListFilter& filter,
                                             const Server::Paging& p);
// The answer of the execution list, written a piece at a time as the client reads it: the bytes
// pageBody of the user's page gives once encoded. The page's ids are read here (a failure then
// is this call's); each run is read and encoded, a step at a time, only once the piece it goes
// into is due, so a client that does not read makes the server hold one piece and the page's
// ids, not the page nor a run. A run deleted meanwhile, or one that no longer matches the
// filter, is left out and not counted; one deleted while its steps are written ends with the
// steps written, and a running one has the steps it made by the time they are written.
Result<http::BodyPieces> executionsPagePieces(std::shared_ptr<workflow::Service> svc,
                                              const Context& ctx, const std::string& user_id,
                                              const workflow::ExecutionFilter& filter,
                                              const Server::Paging& p);

// A query value as a non-negative decimal integer: blank gives 0; otherwise "%s sayı olmalı"
// or "%s negatif olamaz" with the name.
Result<std::int64_t> parseNonNegativeInt(std::string_view value, std::string_view name);
// A query flag such as ?force, trimmed: blank is false; "1", "t", "T", "TRUE", "true", "True"
// and "0", "f", "F", "FALSE", "false", "False" are what they say; anything else is the error
// "%s true veya false olmalı" with the name.
Result<bool> parseFlag(std::string_view value, std::string_view name);
// The Content-Type of a file name by its lower-cased extension; unknown types are
// "application/octet-stream".
std::string staticContentType(std::string_view name);
// Sends the open file read whole (Content-Type by name, "nosniff", an hour of public caching
// when the base name has a dot and the method is not HEAD), or passes the request on when the
// file cannot be read.
Error sendFileUnlocked(http::Ctx& c, const fsguard::UniqueFd& file, std::string_view name);

// ---- request classification ----

// Paths below are compared as the router spells them (http::RouteSpelling): without regard to
// letter case, empty segments or a trailing "/".
// The session token of a request: the Authorization header (without a "Bearer " prefix), else
// the cookie "kuvo_session", else on the socket's path ("/ws" or below) only the query
// parameter "token".
std::string bearerToken(const http::Ctx& c);
std::string bearerToken(const http::Request& r);
// OPTIONS, or /api/health, /api/models, /api/system, or a path under "/api/auth/".
bool isPublicRequest(const http::Ctx& c);
bool isAuthPath(const http::Ctx& c);
// Not "/api..." and not "/ws" or below it.
bool isStaticAsset(const http::Ctx& c);
// A Host header that names this machine's loopback interface: "localhost" (letter case
// ignored) or a loopback address literal (127.0.0.0/8 in dotted decimal, "[::1]" in any IPv6
// spelling), alone or followed by ":" and a decimal port.
bool isLoopbackHost(std::string_view host);
// 401 "unauthorized" for ErrLoginRequired and ErrSessionInvalid, else 400 "bad_request".
std::pair<int, std::string> authFailStatus(const Error& err);

}  // namespace kuvo::api
