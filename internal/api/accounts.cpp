// Registration, login, logout and "who am I", with the session cookie.

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/api/ws/hub.hpp"
#include "internal/storage/errors.hpp"
#include "pkg/json/json.hpp"
#include "pkg/timefmt/timefmt.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::api {
namespace {

using OJ = nlohmann::ordered_json;

constexpr const char* kSessionCookie = "kuvo_session";

// The string members of a request body; a member of another type does not parse.
Result<std::vector<std::string>> readStrings(const nlohmann::json& body,
                                             std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* name : names) {
    std::string v;
    if (Error err = json::Read(body, name, v)) return Fail(err);
    out.push_back(std::move(v));
  }
  return out;
}

// The client's address without its port, as failed logins and registrations are counted per
// client.
std::string clientHost(std::string_view remote_addr) {
  return std::string(remote_addr.substr(0, remote_addr.rfind(':')));
}

// Answers an attempt the throttle refused, with the wait in Retry-After.
Error refuseTooMany(http::Ctx& c, std::chrono::seconds wait, std::string_view message) {
  c.Res().headers.Set("Retry-After", std::to_string(wait.count()));
  return fail(c, 429, "conflict", message);
}

// Answers a login held back while the name's or the address's checks under way are at their
// limit, once one of them has ended; meanwhile no thread waits for it.
Error refuseBusyLogin(http::Ctx& c, user::LoginThrottle& throttle, std::string_view username,
                      std::string_view client) {
  std::shared_ptr<http::Deferred> later = c.Defer();
  throttle.WhenFree(username, client, [later] {
    later->Answer([](http::Ctx& c) {
      return refuseTooMany(c, std::chrono::seconds(1),
                           "aynı anda çok fazla giriş denemesi; biraz sonra yeniden deneyin");
    });
  });
  return {};
}

// Answers a login that Begin refused (its wait is not zero).
Error refuseLoginAttempt(http::Ctx& c, user::LoginThrottle& throttle,
                         const user::LoginThrottle::Attempt& attempt) {
  if (attempt.paced <= timefmt::Duration::zero()) {
    return refuseTooMany(c, attempt.wait,
                         "çok fazla başarısız giriş denemesi; biraz sonra yeniden deneyin");
  }
  // Refused only once a check would pass, so that a client asking again at once is answered
  // at the pace of the checks, not turning its refusals into a load; by then the wait is
  // over. When the throttle holds as many refusals as it may, refused at once with the wait.
  std::shared_ptr<http::Deferred> later = c.Defer();
  const auto refuse = [later](std::chrono::seconds retry) {
    later->Answer([retry](http::Ctx& c) {
      return refuseTooMany(c, retry, "çok fazla giriş denemesi; biraz sonra yeniden deneyin");
    });
  };
  if (!throttle.Hold(attempt.paced, [refuse] { refuse(std::chrono::seconds(1)); })) {
    refuse(attempt.wait);
  }
  return {};
}

// What the registration throttle's gate answers; only this file sees it.
const Error ErrRegistrationThrottled = errors::New("kayıt sınırı");

}  // namespace

bool Server::secureCookies() const {
  return !auth_key_.empty() || (!cfg_.TLSCertFile.empty() && !cfg_.TLSKeyFile.empty());
}

Error Server::issueSession(http::Ctx& c, const user::LoginResult& login) const {
  // Sessions this login pushed out end as at logout, their open sockets included.
  if (deps_.Hub) {
    for (const std::string& key : login.Ended) deps_.Hub->EndLogin(key);
  }
  http::Cookie cookie;
  cookie.name = kSessionCookie;
  cookie.value = login.Token;
  cookie.path = "/";
  cookie.expires = login.ExpiresAt;
  cookie.http_only = true;
  cookie.same_site = "Lax";
  cookie.secure = secureCookies();
  c.Res().SetCookie(cookie);
  OJ body = OJ::object();
  body["token"] = login.Token;
  body["expiresAt"] = timefmt::FormatRFC3339(login.ExpiresAt);
  body["user"] = user::View(login.Account);
  return sendJSON(c, 200, body);
}

Error Server::registerUser(http::Ctx& c) const {
  auto body = parseBody(c);
  if (!body) return failBody(c, body.error());
  auto fields = readStrings(*body, {"username", "password", "displayName"});
  if (!fields) return fail(c, 400, "bad_request", kBadBody);
  const std::string username = unicode::TrimSpace((*fields)[0]);
  const std::string& password = (*fields)[1];
  // Only a registration that is going to cost a bcrypt hash (and the comparison of the login
  // after it) is counted: one refused for free takes no place in the throttle.
  std::chrono::seconds wait{0};
  auto made = deps_.Users->Register(
      c.RequestContext(), username, password, (*fields)[2], [&]() -> Error {
        wait = register_throttle_->Begin(clientHost(c.Req().remote_addr));
        return wait.count() > 0 ? ErrRegistrationThrottled : Error();
      });
  if (!made) {
    if (errors::Is(made.error(), ErrRegistrationThrottled)) {
      return refuseTooMany(c, wait, "çok fazla kayıt denemesi; biraz sonra yeniden deneyin");
    }
    if (errors::Is(made.error(), user::ErrUsernameTaken)) {
      return fail(c, 409, "bad_request", user::ErrUsernameTaken.Message());
    }
    // Not the caller's mistake: answered as the store's failure, unknown when the account may
    // have been kept.
    if (storage::Failed(made.error())) return made.error();
    return fail(c, 400, "bad_request", made.error().Message());
  }
  // The account is saved: its session comes from it, with no store call that could fail the
  // answer after the account was kept.
  auto login = deps_.Users->StartSession(c.RequestContext(), *made);
  if (!login) return fail(c, 400, "bad_request", login.error().Message());
  return issueSession(c, *login);
}

Error Server::loginUser(http::Ctx& c) const {
  const std::string client = clientHost(c.Req().remote_addr);
  // What the address alone refuses needs no name: it is answered before the body is read, so
  // that a flood past the address's pace costs no parse of what it sends.
  if (const auto refused = login_throttle_->RefusedAddress(client); refused.busy) {
    return refuseBusyLogin(c, *login_throttle_, "", client);
  } else if (refused.attempt.wait.count() > 0) {
    return refuseLoginAttempt(c, *login_throttle_, refused.attempt);
  }
  auto body = parseBody(c);
  if (!body) return failBody(c, body.error());
  auto fields = readStrings(*body, {"username", "password"});
  if (!fields) return fail(c, 400, "bad_request", kBadBody);
  const std::string& username = (*fields)[0];
  const std::string& password = (*fields)[1];
  // Refused for every name alike before the password is checked, so it costs no place in the
  // throttle's table: otherwise free requests could crowd the names being counted.
  if (Error err = user::ReadablePassword(password)) {
    return fail(c, 400, "bad_request", err.Message());
  }
  // Held until the answer is made: the name's and the address's checks run one or two at a
  // time, whatever their outcome.
  const auto check = login_throttle_->Enter(username, client);
  if (!check) return refuseBusyLogin(c, *login_throttle_, username, client);
  if (const auto attempt = login_throttle_->Begin(username, client); attempt.wait.count() > 0) {
    return refuseLoginAttempt(c, *login_throttle_, attempt);
  }
  auto login = deps_.Users->Login(c.RequestContext(), username, password);
  if (!login) {
    if (errors::Is(login.error(), user::ErrAccountDisabled)) {
      return fail(c, 403, "unauthorized", user::ErrAccountDisabled.Message());
    }
    if (errors::Is(login.error(), user::ErrPasswordNUL)) {
      return fail(c, 400, "bad_request", user::ErrPasswordNUL.Message());
    }
    if (storage::Failed(login.error())) {
      // Nothing was learnt of the password: no failure of the name or the address, and the
      // caller is told the store failed, not that the password is wrong.
      login_throttle_->Undecided(username, client);
      return login.error();
    }
    return fail(c, 401, "unauthorized", login.error().Message());
  }
  login_throttle_->Succeeded(username, client);
  return issueSession(c, *login);
}

Error Server::logoutUser(http::Ctx& c) const {
  if (const std::string token = bearerToken(c); !token.empty()) {
    deps_.Users->Logout(token);
    // The session's open sockets end with it, their running turns included.
    if (deps_.Hub) deps_.Hub->EndLogin(user::hashToken(token));
  }
  http::Cookie clear;
  clear.name = kSessionCookie;
  clear.path = "/";
  clear.expires = std::chrono::system_clock::now() - std::chrono::hours(1);
  clear.http_only = true;
  clear.same_site = "Lax";
  c.Res().SetCookie(clear);
  OJ body = OJ::object();
  body["ok"] = true;
  return sendJSON(c, 200, body);
}

Error Server::meUser(http::Ctx& c) const {
  const std::string* id = c.LocalAs<std::string>(kLocalUserID);
  if (id == nullptr || id->empty()) {
    if (const Error* unread = c.LocalAs<Error>(kLocalSessionUnread)) return *unread;
    return fail(c, 401, "unauthorized", "oturum yok");
  }
  auto account = deps_.Users->ByID(c.RequestContext(), *id);
  if (!account) {
    if (storage::Failed(account.error())) return account.error();
    return fail(c, 401, "unauthorized", "oturum geçersiz");
  }
  OJ body = OJ::object();
  body["user"] = user::View(*account);
  body["role"] = account->Role;
  return sendJSON(c, 200, body);
}

}  // namespace kuvo::api
