// The audit trail of changes made through the management endpoints, and the administrator test
// that the endpoints share.

#include "internal/api/api.hpp"
#include "internal/audit/audit.hpp"

namespace kuvo::api {
namespace {

// Characters (not bytes) of one detail line; longer texts end in "...".
constexpr int kAuditDetailLimit = 200;

}  // namespace

bool Server::isAdmin(const http::Ctx& c) const {
  if (!cfg_.UsersEnabled) return true;
  const std::string* role = c.LocalAs<std::string>(kLocalUserRole);
  return role != nullptr && *role == user::kRoleAdmin;
}

void Server::auditSuccess(const std::string& caller, std::string_view action,
                          std::string_view detail) const {
  if (!deps_.Audit) return;
  deps_.Audit->Success(caller, action, audit::Sanitize(detail, kAuditDetailLimit));
}

void Server::auditFailure(const std::string& caller, std::string_view action,
                          std::string_view detail) const {
  if (!deps_.Audit) return;
  deps_.Audit->Failure(caller, action, audit::Sanitize(detail, kAuditDetailLimit));
}

Error Server::deleteAudited(http::Ctx& c, std::string_view action,
                            const std::function<Error(const std::string& id)>& remove,
                            const std::function<Error(http::Ctx&, const Error&)>& failure) const {
  const std::string id = c.Param("id");
  const std::string caller = callerID(c);
  if (Error err = remove(id)) {
    auditFailure(caller, action, id + ": " + err.Message());
    return failure(c, err);
  }
  auditSuccess(caller, action, id);
  return c.SendStatus(204);
}

}  // namespace kuvo::api
