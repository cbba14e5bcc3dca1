// The tool catalogue over HTTP: list, read, create, replace, switch, delete and validate
// definitions, and run a tool by hand.

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/tool/executor.hpp"
#include "internal/tool/http_tool.hpp"
#include "internal/tool/permission.hpp"
#include "internal/tool/registry.hpp"
#include "internal/tool/tool.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::api {
namespace {

using OJ = nlohmann::ordered_json;

// What the policy lacks to run the tool: permission names in the fixed order, or the single
// "risk:<level>" when only the risk grant is missing. Null for another kind of refusal.
OJ missingOf(const tool::Policy& policy, const tool::Tool& t, const Error& err) {
  const auto* pe = errors::As<tool::PermissionError>(err);
  if (pe == nullptr) return nullptr;
  tool::Permission lacking = pe->Missing;
  if (!pe->Risk.empty()) {
    lacking = policy.Grants.Missing(tool::Required(t));
    if (lacking.empty()) return OJ::array({"risk:" + pe->Risk.str()});
  }
  return lacking.Names();
}

Result<tool::Tool> parseToolBody(const http::Ctx& c) {
  auto body = parseSavedBody(c);
  if (!body) return Fail(body.error());
  return tool::DecodeTool(*body);
}

// The value of a query filter when it is one of the allowed ones (or blank).
template <class Values>
bool allowedFilter(const std::string& v) {
  return v.empty() || tool::TextValue<Values>(v).Valid();
}

}  // namespace

nlohmann::ordered_json Server::viewTool(const http::Ctx& c, const tool::Tool& stored) const {
  tool::Tool t = stored;
  t.UI = tool::ResolveUI(&stored);
  // An administrator sees the configuration as stored; anyone else, the request without the keys
  // it carries.
  if (!isAdmin(c)) tool::MaskHTTPConfig(t.Config);
  const tool::Policy policy = deps_.Grants->PolicyFor(callerID(c));
  const Error refused = policy.Authorize(&stored);
  OJ view;
  to_json(view, t);
  view["executable"] = deps_.Tools->ExecutableTool(&stored);
  view["allowed"] = !refused;
  if (refused) {
    OJ missing = missingOf(policy, stored, refused);
    if (missing.is_array() && !missing.empty()) view["missing"] = std::move(missing);
  }
  return view;
}

Error Server::listTools(http::Ctx& c) const {
  auto paging = parsePaging(c);
  if (!paging) return paging.error();
  tool::ListFilter filter;
  const std::string status = unicode::TrimSpace(c.Req().Query("status"));
  if (!allowedFilter<tool::StatusValues>(status)) {
    return fail(c, 400, "bad_request", "status enabled veya disabled olmalı");
  }
  const std::string kind = unicode::TrimSpace(c.Req().Query("kind"));
  if (!allowedFilter<tool::KindValues>(kind)) {
    return fail(c, 400, "bad_request", "kind builtin, custom veya http olmalı");
  }
  const std::string risk = unicode::TrimSpace(c.Req().Query("risk"));
  if (!allowedFilter<tool::RiskValues>(risk)) {
    return fail(c, 400, "bad_request", "risk low, medium, high veya critical olmalı");
  }
  filter.Status = status;
  filter.Kind = kind;
  filter.Risk = risk;
  filter.Tag = unicode::ToLower(unicode::TrimSpace(c.Req().Query("tag")));
  filter.Query = c.Req().Query("q");
  // Looking for a phrase reads every tool: it is one of the caller's searches.
  if (!unicode::TrimSpace(filter.Query).empty()) filter.Caller = callerID(c);
  auto list = deps_.Tools->List(c.RequestContext(), filter, paging->Limit, pageOffset(*paging));
  if (!list) return failDomain(c, list.error());
  OJ items = OJ::array();
  for (const tool::Tool& t : *list) items.push_back(viewTool(c, t));
  return sendJSON(c, 200, pageBody(std::move(items), *paging));
}

Error Server::getTool(http::Ctx& c) const {
  auto t = deps_.Tools->Get(c.RequestContext(), c.Param("id"));
  if (!t) return failDomain(c, t.error());
  OJ body = OJ::object();
  body["tool"] = viewTool(c, *t);
  return sendJSON(c, 200, body);
}

Error Server::writeTool(http::Ctx& c, std::string_view action, int status,
                        const Result<tool::Tool>& stored) const {
  const std::string caller = callerID(c);
  if (!stored) {
    auditFailure(caller, action, stored.error().Message());
    return failDomain(c, stored.error());
  }
  auditSuccess(caller, action, "name=" + stored->Name + " id=" + stored->ID);
  OJ body = OJ::object();
  body["tool"] = viewTool(c, *stored);
  return sendJSON(c, status, body);
}

// The catalogue is shared by every user, and a tool's permissions and risk decide what every
// policy lets through: only an administrator changes it.
Error Server::createTool(http::Ctx& c) const {
  if (!isAdmin(c)) return fail(c, 404, "not_found", "bulunamadı");
  auto t = parseToolBody(c);
  if (!t) return failBody(c, t.error());
  return writeTool(c, "tool.create", 201, deps_.Tools->Register(c.RequestContext(), *t));
}

Error Server::updateTool(http::Ctx& c) const {
  if (!isAdmin(c)) return fail(c, 404, "not_found", "bulunamadı");
  auto t = parseToolBody(c);
  if (!t) return failBody(c, t.error());
  const std::string id = c.Param("id");
  // A built-in tool keeps what its code declares: a lower risk or fewer permissions would
  // loosen every policy, and a new name or kind would free its handler for another record.
  if (auto current = deps_.Tools->Get(c.RequestContext(), id); current && current->Builtin) {
    t->Name = current->Name;
    t->Kind = current->Kind;
    t->Permissions = current->Permissions;
    t->Risk = current->Risk;
  }
  return writeTool(c, "tool.update", 200, deps_.Tools->Update(c.RequestContext(), id, *t));
}

Error Server::setToolStatus(http::Ctx& c) const {
  if (!isAdmin(c)) return fail(c, 404, "not_found", "bulunamadı");
  auto body = parseBody(c);
  if (!body) return failBody(c, body.error());
  std::string status;
  if (json::Read(*body, "status", status)) return fail(c, 400, "bad_request", kBadBody);
  if (unicode::TrimSpace(status).empty()) return fail(c, 400, "bad_request", "status gerekli");
  return writeTool(c, "tool.status", 200,
                   deps_.Tools->SetStatus(c.RequestContext(), c.Param("id"), status));
}

Error Server::deleteTool(http::Ctx& c) const {
  if (!isAdmin(c)) return fail(c, 404, "not_found", "bulunamadı");
  return deleteAudited(
      c, "tool.delete",
      [&](const std::string& id) { return deps_.Tools->Delete(c.RequestContext(), id); },
      failDomain);
}

Error Server::validateTool(http::Ctx& c) const {
  auto t = parseToolBody(c);
  if (!t) return failBody(c, t.error());
  const std::string id = unicode::TrimSpace(c.Req().Query("id"));
  auto problems = deps_.Tools->Validate(c.RequestContext(), id, *t);
  if (!problems) return failDomain(c, problems.error());
  return sendValidation(c, OJ(*problems));
}

Error Server::executeTool(http::Ctx& c) const {
  tool::ExecuteRequest req;
  if (!c.Req().body.empty()) {
    auto body = parseBody(c);
    if (!body) return failBody(c, body.error());
    if (const nlohmann::json* input = json::Field(*body, "input"); input && !input->is_null()) {
      if (!input->is_object()) return fail(c, 400, "bad_request", kBadBody);
      req.Input = *input;
    }
  }
  req.Ref = c.Param("id");
  req.Actor = "user";
  req.UserID = callerID(c);
  req.ConversationID = unicode::TrimSpace(c.Req().Query("conversationId"));
  req.AddressGroup = c.Req().AddressGroup();
  // A tool that writes to the store settles within the store's time-out of the request's
  // arrival, as every other write does; the route itself sets no store deadline, since most
  // tools do not wait on the store.
  if (const auto* arrived = c.LocalAs<std::chrono::steady_clock::time_point>(kLocalArrived)) {
    req.Began = *arrived;
  }
  auto result = deps_.ToolExec->Execute(c.RequestContext(), std::move(req));
  if (!result) return failDomain(c, result.error());
  OJ body;
  to_json(body, *result);
  return sendJSON(c, 200, body);
}

}  // namespace kuvo::api
