// Tool-permission policies: the caller's own view, an administrator's changes, the account list
// of the administration area and the personal page.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/persona/persona.hpp"
#include "internal/storage/errors.hpp"
#include "internal/tool/permission.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::api {
namespace {

using OJ = nlohmann::ordered_json;

constexpr const char* kNoGrants = "izin sistemi yapılandırılmamış";
// Accounts listed in the administration area at most.
constexpr int kAdminUserLimit = 500;

// The order of the names here is the order clients receive. Plain strings in the braces make a
// JSON array; nlohmann builds an object only when every element is a two-item array starting with
// a string.
OJ knownPermissions() { return {"read", "write", "execute", "delete", "system"}; }

OJ policyView(const tool::GrantStore& grants, const std::string& user_id) {
  OJ view;
  to_json(view, grants.PolicyFor(user_id).View());
  return view;
}

// "user" when the user has a policy of its own, else "default".
std::string policyScope(const tool::GrantStore& grants, const std::string& user_id) {
  const std::vector<std::string> own = grants.Users();
  const std::string id = unicode::TrimSpace(user_id);
  return std::find(own.begin(), own.end(), id) != own.end() ? "user" : "default";
}

struct PolicyChange {
  tool::Policy policy;
  std::string summary;  // "grants=read,execute highRisk"
};

// Reads a whole new policy from the request, starting from a default Policy and not from the
// stored one. A member left out is therefore reset: "{}" gives no grants and the summary
// "grants=none".
Result<PolicyChange> parsePolicy(const http::Ctx& c) {
  auto body = parseBody(c);
  if (!body) return Fail(errors::New(std::string(badBodyMessage(body.error()))));
  std::vector<std::string> names;
  PolicyChange out;
  // json::Read yields a true value on failure, so the chain stops at the first member of the wrong
  // type. An absent member is no failure and leaves its target as it was.
  if (json::Read(*body, "grants", names) ||
      json::Read(*body, "allowHighRisk", out.policy.AllowHighRisk) ||
      json::Read(*body, "allowCritical", out.policy.AllowCritical)) {
    return Fail(errors::New(kBadBody));
  }
  // An unknown name refuses the whole list, and the error's text reaches the client through the
  // handler's 400 reply.
  auto grants = tool::PermissionsOf(names);
  if (!grants) return Fail(grants.error());
  out.policy.Grants = *grants;
  out.summary = "grants=" + grants->String();
  if (out.policy.AllowHighRisk) out.summary += " highRisk";
  if (out.policy.AllowCritical) out.summary += " critical";
  return out;
}

OJ adminRow(const tool::GrantStore& grants, const user::User& account) {
  OJ row;
  to_json(row, user::View(account));
  row["policy"] = policyView(grants, account.ID);
  row["custom"] = policyScope(grants, account.ID) == "user";
  return row;
}

}  // namespace

// Dereferences deps_.Grants unchecked, so the handlers test it first. Callers who are not
// administrators get an empty users array, which keeps the reply's shape the same for everyone.
nlohmann::ordered_json Server::permissionsFor(const http::Ctx& c,
                                             const std::string& user_id) const {
  const bool admin = isAdmin(c);
  OJ out = OJ::object();
  out["user"] = user_id;
  out["scope"] = policyScope(*deps_.Grants, user_id);
  out["policy"] = policyView(*deps_.Grants, user_id);
  out["known"] = knownPermissions();
  out["users"] = admin ? OJ(deps_.Grants->Users()) : OJ::array();
  out["admin"] = admin;
  return out;
}

Error Server::getPermissions(http::Ctx& c) const {
  if (!deps_.Grants) return fail(c, 503, "internal", kNoGrants);
  return sendJSON(c, 200, permissionsFor(c, callerID(c)));
}

Error Server::putPermissions(http::Ctx& c) const {
  if (!deps_.Grants) return fail(c, 503, "internal", kNoGrants);
  // Checked before the body is read, so a caller without the right gets the same 404 for a valid
  // and a malformed body.
  if (!isAdmin(c)) return fail(c, 404, "not_found", "bulunamadı");
  auto change = parsePolicy(c);
  if (!change) return fail(c, 400, "bad_request", change.error().Message());
  const std::string caller = callerID(c);
  // Stored before the reply is built, so permissionsFor reads the new policy back and reports the
  // scope "user".
  deps_.Grants->SetPolicy(caller, change->policy);
  auditSuccess(caller, "permissions.update", change->summary);
  return sendJSON(c, 200, permissionsFor(c, caller));
}

Error Server::adminListUsers(http::Ctx& c) const {
  auto accounts = deps_.Users->List(c.RequestContext(), kAdminUserLimit);
  if (!accounts) return failDomain(c, accounts.error());
  OJ rows = OJ::array();
  for (const user::User& account : *accounts) rows.push_back(adminRow(*deps_.Grants, account));
  OJ body = OJ::object();
  body["users"] = std::move(rows);
  body["known"] = knownPermissions();
  return sendJSON(c, 200, body);
}

Error Server::adminSetPermissions(http::Ctx& c) const {
  const std::string id = unicode::TrimSpace(c.Param("id"));
  // The account is looked up before the body is parsed: an unknown id answers 404 whatever the
  // body holds, and the policy goes under the id the account itself carries, not the path's text.
  auto account = deps_.Users->ByID(c.RequestContext(), id);
  if (!account) {
    if (errors::Is(account.error(), user::ErrNotFound)) {
      return fail(c, 404, "not_found", "üye bulunamadı");
    }
    return failDomain(c, account.error());
  }
  auto change = parsePolicy(c);
  if (!change) return fail(c, 400, "bad_request", change.error().Message());
  deps_.Grants->SetPolicy(account->ID, change->policy);
  auditSuccess(callerID(c), "permissions.update",
               "target=" + account->Username + " " + change->summary);
  OJ body = OJ::object();
  body["user"] = adminRow(*deps_.Grants, *account);
  return sendJSON(c, 200, body);
}

Error Server::getMyPage(http::Ctx& c) const {
  if (!deps_.Grants) return fail(c, 503, "internal", "hesap ve izin sistemi gerekli");
  const std::string caller = unicode::TrimSpace(callerID(c));
  auto account = deps_.Users->ByID(c.RequestContext(), caller);
  if (!account) {
    // A storage failure is returned as an error and not written as a reply here; any other lookup
    // error, such as a caller that names no account, becomes 404.
    if (storage::Failed(account.error())) return account.error();
    return fail(c, 404, "not_found", "bulunamadı");
  }

  // The profiles written for this user alone first, then the shared ones, each in the
  // service's order.
  OJ personal = OJ::array();
  OJ shared = OJ::array();
  // Profiles are optional. With no service, or when ByUser fails, behavior stays an empty array
  // and the page is still answered 200.
  if (deps_.Personas) {
    if (auto profiles = deps_.Personas->ByUser(c.RequestContext(), account->ID)) {
      for (const persona::Profile& p : *profiles) {
        // One assigned user means personal, two or more shared: a profile assigned to three
        // accounts goes to the shared array.
        const bool is_shared = p.AssignedUserIDs.size() > 1;
        OJ b = OJ::object();
        b["name"] = p.Name;
        b["role"] = p.Role;
        b["instructions"] = p.Instructions;
        b["notes"] = p.Notes;
        b["shared"] = is_shared;
        (is_shared ? shared : personal).push_back(std::move(b));
      }
    }
  }
  for (OJ& b : shared) personal.push_back(std::move(b));

  OJ page = OJ::object();
  to_json(page["user"], user::View(*account));
  page["policy"] = policyView(*deps_.Grants, account->ID);
  page["custom"] = policyScope(*deps_.Grants, account->ID) == "user";
  page["behavior"] = std::move(personal);
  return sendJSON(c, 200, page);
}

}  // namespace kuvo::api
