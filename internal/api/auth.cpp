// Identity resolution, access gates, the panic catcher and the request log.

#include <openssl/crypto.h>

#include <algorithm>

#include "config/config.hpp"
#include "internal/api/api.hpp"
#include "internal/api/ws/hub.hpp"
#include "internal/storage/errors.hpp"
#include "internal/storage/readback.hpp"
#include "pkg/http/cors.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::api {
namespace {

constexpr std::size_t kMaxUserHeader = 128;
const Error ErrUserTooLong = errors::New("kullanıcı kimliği çok uzun");

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The WebSocket is mounted on "/ws" and below, as the router takes them in any spelling.
bool isSocketSpelling(std::string_view spelling) {
  return spelling == "/ws" || spelling.starts_with("/ws/");
}

}  // namespace

std::string bearerToken(const http::Ctx& c) { return bearerToken(c.Req()); }

std::string bearerToken(const http::Request& r) {
  std::string auth = unicode::TrimSpace(r.headers.View("Authorization"));
  if (!auth.empty()) {
    if (auth.size() > 7 && StartsWithFold(auth, "Bearer ")) {
      return unicode::TrimSpace(std::string_view(auth).substr(7));
    }
    return auth;
  }
  std::string cookie = unicode::TrimSpace(r.Cookie("kuvo_session"));
  if (!cookie.empty()) return cookie;
  if (isSocketSpelling(http::RouteSpelling(r.path))) return unicode::TrimSpace(r.Query("token"));
  return "";
}

// Each of these compares the path as the router spells it: a route is open without an account,
// or is the socket's, however its path is written, since the router takes every spelling.
bool isAuthPath(const http::Ctx& c) {
  return http::RouteSpelling(c.Path()).starts_with("/api/auth/");
}

bool isPublicRequest(const http::Ctx& c) {
  if (c.Method() == "OPTIONS") return true;
  const std::string p = http::RouteSpelling(c.Path());
  if (p == "/api/health" || p == "/api/models" || p == "/api/system") return true;
  return p.starts_with("/api/auth/");
}

bool isStaticAsset(const http::Ctx& c) {
  // "/API/conversations" reaches the API and must not pass as a static file without an identity.
  const std::string p = http::RouteSpelling(c.Path());
  return !p.starts_with("/api") && !isSocketSpelling(p);
}

bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  // The last ":" starts a port unless it lies inside the brackets of an IPv6 literal.
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && !host.ends_with(']')) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() ||
        !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return false;
    }
    name = host.substr(0, colon);
  }
  if (unicode::EqualFold(name, "localhost")) return true;
  // An address literal is no name a page's owner can re-point: a loopback one is how this
  // listener is reached.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    return name.find(':') != std::string_view::npos && config::IsLoopbackIP(name);
  }
  return name.find(':') == std::string_view::npos && config::IsLoopbackIP(name);
}

std::pair<int, std::string> authFailStatus(const Error& err) {
  if (errors::Is(err, ErrLoginRequired) || errors::Is(err, ErrSessionInvalid)) {
    return {401, "unauthorized"};
  }
  return {400, "bad_request"};
}

bool Server::keyMatches(std::string_view presented) const {
  if (auth_key_.empty() || presented.empty() || presented.size() != auth_key_.size()) {
    return false;
  }
  return CRYPTO_memcmp(presented.data(), auth_key_.data(), presented.size()) == 0;
}

std::optional<ws::Login> Server::socketLogin(http::Ctx& c) const {
  const bool* via = c.LocalAs<bool>(kLocalViaSession);
  if (!deps_.Users || via == nullptr || !*via) return std::nullopt;
  std::string token = bearerToken(c);
  ws::Login login;
  login.Key = user::hashToken(token);
  // The check every request of the session passes; the hub makes it again every few seconds.
  // A store that failed tells nothing of the session.
  login.Live = [users = deps_.Users, token](const Context& ctx) -> Result<bool> {
    auto acct = users->Validate(ctx, token);
    if (!acct && storage::Failed(acct.error())) return Fail(acct.error());
    return acct.has_value();
  };
  // Logout and expiry, as the session table knows them, for every frame.
  login.Left = [users = deps_.Users, token = std::move(token)] {
    return users->SessionLeft(token);
  };
  return login;
}

Result<std::string> Server::resolveUserID(http::Ctx& c) const {
  c.DelLocal(kLocalUserID);
  c.DelLocal(kLocalUserRole);
  c.DelLocal(kLocalViaSession);
  c.DelLocal(kLocalSessionUnread);
  const bool is_public = isPublicRequest(c);
  if (deps_.Users) {
    const std::string token = bearerToken(c);
    if (!token.empty()) {
      auto acct = deps_.Users->Validate(c.RequestContext(), token);
      if (acct) {
        c.SetLocal(kLocalUserID, acct->ID);
        c.SetLocal(kLocalUserRole, acct->Role);
        c.SetLocal(kLocalViaSession, true);
        return acct->ID;
      }
      // The account store failed: the session may be live, so the request is answered as the
      // store's failure, not as a session that ended (a client told that drops its token). A
      // public path needs no session and goes on; only "who am I" asks for it.
      if (storage::Failed(acct.error())) {
        if (!is_public) return Fail(acct.error());
        c.SetLocal(kLocalSessionUnread, acct.error());
      } else if (!is_public) {
        return Fail(ErrSessionInvalid);
      }
    }
  }
  if (cfg_.UsersEnabled && is_public) return cfg_.DefaultUserID;
  if (!auth_key_.empty() && keyMatches(c.Req().Header("X-Kuvo-Auth"))) {
    std::string id = unicode::TrimSpace(cfg_.DefaultUserID);
    c.SetLocal(kLocalUserID, id);
    c.SetLocal(kLocalUserRole, std::string("admin"));
    return id;
  }
  if (cfg_.UsersEnabled) return Fail(ErrLoginRequired);
  std::string id = unicode::TrimSpace(c.Req().headers.View("X-Kuvo-User"));
  if (id.empty()) id = cfg_.DefaultUserID;
  if (id.size() > kMaxUserHeader) return Fail(ErrUserTooLong);
  c.SetLocal(kLocalUserID, id);
  return id;
}

std::string Server::callerID(const http::Ctx& c) const {
  const std::string* id = c.LocalAs<std::string>(kLocalUserID);
  return id && !id->empty() ? *id : cfg_.DefaultUserID;
}

bool Server::checkAuth(http::Ctx& c) const {
  if (deps_.Users) {
    if (const std::string token = bearerToken(c); !token.empty()) {
      auto acct = deps_.Users->Validate(c.RequestContext(), token);
      // A store that failed decides nothing here: the identity step that follows tells it.
      if (acct || storage::Failed(acct.error())) return true;
    }
  }
  if (auth_key_.empty()) return true;
  if (keyMatches(c.Req().Header("X-Kuvo-Auth"))) return true;
  return keyMatches(c.Req().Query("key"));
}

Error Server::loopbackHostOnly(http::Ctx& c) const {
  // A browser page whose name its owner re-points at 127.0.0.1 reaches a loopback listener with
  // its own name as Host, as its own origin: without a key or accounts it acts as any user, and
  // with accounts it registers (the first account is the administrator) and logs in like anyone.
  // A listener on other interfaces is reached by names this server cannot know.
  if (!loopback_listener_.load(std::memory_order_relaxed)) return c.Next();
  if (isLoopbackHost(c.Req().headers.View("Host"))) return c.Next();
  return fail(c, 403, httpCodeToErrorCode(403),
              "Host başlığı kabul edilmedi: yerel adreste dinleyen sunucuya yalnızca localhost "
              "ya da 127.0.0.1, [::1] gibi yerel bir adresle erişilebilir");
}

Error Server::sameSiteWritesOnly(http::Ctx& c) const {
  // Any page the user opens can post a form here without asking first: in the open mode it
  // needs nothing more, and a page on another port of this machine (the same site) even carries
  // the session cookie, which SameSite=Lax lets through. Only browsers say where a request came
  // from; clients that say nothing are not pages.
  if (!http::CrossSiteWrite(c.Req(), cfg_.AllowedOrigins)) return c.Next();
  return fail(c, 403, httpCodeToErrorCode(403),
              "başka bir siteden gönderilen istek kabul edilmedi: bir web sayfası bu sunucuda "
              "değişiklik yapamaz; izin verilecek kaynaklar HTTP_ALLOWED_ORIGINS ile verilir");
}

Error Server::resolveUser(http::Ctx& c) const {
  if (c.Method() == "OPTIONS") return c.Next();
  if (!unicode::TrimSpace(cfg_.StaticDir).empty() && isStaticAsset(c)) return c.Next();
  auto id = resolveUserID(c);
  if (!id) {
    if (storage::Failed(id.error())) return id.error();
    auto [status, code] = authFailStatus(id.error());
    return fail(c, status, code, id.error().Message());
  }
  return c.Next();
}

Error Server::storeDeadline(http::Ctx& c) const {
  if (cfg_.StoreTimeout <= std::chrono::nanoseconds::zero()) return c.Next();
  const auto* arrived = c.LocalAs<std::chrono::steady_clock::time_point>(kLocalArrived);
  const auto from = arrived != nullptr ? *arrived : std::chrono::steady_clock::now();
  const Context outer = c.RequestContext();
  auto [steps, cancel] = WithDeadline(outer, storage::StepsEnd(from, cfg_.StoreTimeout));
  c.SetRequestContext(steps);
  Error err = c.Next();
  c.SetRequestContext(outer);
  cancel();
  return err;
}

Error Server::authorize(http::Ctx& c) const {
  if (isAuthPath(c)) return c.Next();
  if (const bool* via = c.LocalAs<bool>(kLocalViaSession); via && *via) return c.Next();
  if (auth_key_.empty()) return c.Next();
  if (keyMatches(c.Req().Header("X-Kuvo-Auth"))) return c.Next();
  return fail(c, 401, "unauthorized",
              "yetkilendirme gerekli: X-Kuvo-Auth başlığı eksik veya hatalı");
}

Error Server::adminOnly(http::Ctx& c) const {
  if (!cfg_.UsersEnabled) return c.Next();
  if (const std::string* role = c.LocalAs<std::string>(kLocalUserRole); role && *role == "admin") {
    return c.Next();
  }
  return fail(c, 404, "not_found", "bulunamadı");
}

Error Server::usersEnabled(http::Ctx& c) const {
  if (cfg_.UsersEnabled && deps_.Users) return c.Next();
  return fail(c, 404, "not_found", "üyelik sistemi kapalı (KUVO_USERS_ENABLED=true yap)");
}

Error Server::adminAvailable(http::Ctx& c) const {
  if (deps_.Users && deps_.Grants) return c.Next();
  return fail(c, 503, "internal", "yönetim için hesap ve izin sistemi gerekli");
}

Error Server::skillsAvailable(http::Ctx& c) const {
  if (deps_.Skills) return c.Next();
  return fail(c, 503, "internal", "skill sistemi yapılandırılmamış");
}

Error Server::toolsAvailable(http::Ctx& c) const {
  if (deps_.Tools && deps_.ToolExec) return c.Next();
  return fail(c, 503, "internal", "tool sistemi yapılandırılmamış");
}

Error Server::personasAvailable(http::Ctx& c) const {
  if (deps_.Personas) return c.Next();
  return fail(c, 503, "internal", "kullanıcı profilleri kapalı");
}

Error Server::knowledgeAvailable(http::Ctx& c) const {
  if (deps_.Knowledge) return c.Next();
  return fail(c, 503, "internal", "bilgi tabanı yapılandırılmamış");
}

Error Server::notifyAvailable(http::Ctx& c) const {
  if (deps_.Notify) return c.Next();
  return fail(c, 503, "internal", "bildirim özelliği yapılandırılmamış");
}

Error Server::workflowsAvailable(http::Ctx& c) const {
  if (deps_.Workflows) return c.Next();
  return fail(c, 503, "internal", "akış sistemi yapılandırılmamış");
}

Error Server::memoryAvailable(http::Ctx& c) const {
  if (deps_.Memory) return c.Next();
  return fail(c, 503, "internal",
              "kalıcı bellek yapılandırılmamış (MEMORY_ENABLED=false olabilir)");
}

Error Server::recoverer(http::Ctx& c) const {
  std::string what;
  try {
    return c.Next();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "bilinmeyen istisna";
  }
  log_->Error("http handler panic", {{"method", c.Method()},
                                     {"path", c.Path()},
                                     {"panic", what},
                                     {"user", callerID(c)}});
  c.Res() = http::Response{};
  return fail(c, 500, "internal", "beklenmeyen sunucu hatası");
}

namespace {

// The status the request is answered with, given the chain's error.
int answeredStatus(const http::Ctx& c, const Error& err) {
  if (err) return errorStatus(err);
  return c.Res().status == 0 ? 200 : c.Res().status;
}

}  // namespace

Error Server::requestLogger(http::Ctx& c) const {
  const auto start = std::chrono::steady_clock::now();
  c.SetLocal(kLocalArrived, start);
  Error err = c.Next();
  // An error is answered only after this line is written, by the error handler: the line
  // carries the status that handler is going to send.
  if (http::Deferred* later = c.Deferral(); later != nullptr && !err) {
    // Logged once the answer is known.
    later->AfterAnswer([this, start](http::Ctx& c, const Error& err) {
      logRequest(c, answeredStatus(c, err), std::chrono::steady_clock::now() - start);
    });
    return err;
  }
  if (c.Res().more && !err) {
    // A body written as the client reads it: logged once it went out, with what was written.
    c.Res().after_pieces = [this, start, method = c.Method(), path = c.Path(),
                            user = callerID(c)](int status, std::int64_t bytes) {
      logLine(method, path, status, std::chrono::steady_clock::now() - start, bytes, user);
    };
    return err;
  }
  if (c.UpgradeRequested() && !err) {
    // The handshake is checked and answered after the chain: logged with what it sent, which
    // is a refusal when the handshake was malformed.
    c.AfterHandshake([this, start, method = c.Method(), path = c.Path(),
                      user = callerID(c)](int status, std::int64_t bytes) {
      logLine(method, path, status, std::chrono::steady_clock::now() - start, bytes, user);
    });
    return err;
  }
  logRequest(c, answeredStatus(c, err), std::chrono::steady_clock::now() - start);
  return err;
}

void Server::logRequest(const http::Ctx& c, int status, std::chrono::nanoseconds elapsed) const {
  logLine(c.Method(), c.Path(), status, elapsed, static_cast<std::int64_t>(c.Res().body.size()),
          callerID(c));
}

void Server::logLine(std::string_view method, std::string_view path, int status,
                     std::chrono::nanoseconds elapsed, std::int64_t bytes,
                     std::string_view user) const {
  // Only the path: a query string may carry a session token or an API key.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (status == 404 || status == 0) {
    if (!log_->Enabled(log::Level::kDebug)) return;
    log_->Debug("http", {{"method", method}, {"path", path}, {"status", status}, {"ms", ms}});
    return;
  }
  // 501 is a kind of request this server does not serve, or has switched off: the caller's
  // answer, logged as a refusal is, not as the server's failure.
  const log::Level level = status < 400                    ? log::Level::kInfo
                           : status < 500 || status == 501 ? log::Level::kWarn
                                                           : log::Level::kError;
  // Most requests log at info; below that level the line's values are not even gathered.
  if (!log_->Enabled(level)) return;
  log_->Log(level, "http",
            {{"method", method},
             {"path", path},
             {"status", status},
             {"ms", ms},
             {"bytes", bytes},
             {"user", user}});
}

}  // namespace kuvo::api
