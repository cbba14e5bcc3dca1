// Workflows over HTTP: the engine's description and validation for the editor, the caller's
// workflows, and runs started in the background whose records the client reads again to follow
// them.

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/workflow/service.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::api {
namespace {

using OJ = nlohmann::ordered_json;

Result<workflow::Workflow> parseWorkflowBody(const http::Ctx& c) {
  auto body = parseSavedBody(c);
  if (!body) return Fail(body.error());
  return workflow::DecodeWorkflow(*body);
}

// The records as a JSON list, empty rather than null.
template <class T>
OJ items(const std::vector<T>& list) {
  OJ out = OJ::array();
  for (const T& item : list) out.push_back(item);
  return out;
}

Error sendExecution(http::Ctx& c, int status, const workflow::Execution& e) {
  OJ body = OJ::object();
  body["execution"] = e;
  return sendJSON(c, status, body);
}

constexpr std::string_view kPageHead = R"({"items":[)";

// What follows the items in pageBody's answer once `count` items were written.
std::string pageTail(const Server::Paging& p, std::size_t count) {
  OJ rest = pageBody(OJ::array(), p);
  rest["count"] = count;
  return json::Encode(rest).substr(kPageHead.size());
}

// Where an answer written a piece at a time stands in a page of the user's records: the ids
// read first, the next of them, and how many records were written.
struct PageWalk {
  PageWalk(std::shared_ptr<workflow::Service> svc, const Context& ctx, std::string user_id,
           const Server::Paging& paging, std::vector<std::string> ids)
      : svc(std::move(svc)),
        ctx(ctx),
        user_id(std::move(user_id)),
        paging(paging),
        ids(std::move(ids)) {}

  std::shared_ptr<workflow::Service> svc;
  Context ctx;
  std::string user_id;
  Server::Paging paging;
  std::vector<std::string> ids;
  bool started = false;
  std::size_t next = 0;   // of ids
  std::size_t count = 0;  // records written

  // Readies out for a piece of about `want` bytes, which passes it by one record or step at
  // most; the first piece opens the list.
  void begin(std::string& out, std::size_t want) {
    out.reserve(want + (64 << 10));
    if (started) return;
    started = true;
    out += kPageHead;
  }
};

}  // namespace

Result<http::BodyPieces> workflowsPagePieces(std::shared_ptr<workflow::Service> svc,
                                             const Context& ctx, const std::string& user_id,
                                             const workflow::ListFilter& filter,
                                             const Server::Paging& p) {
  auto ids = svc->ListIDs(ctx, user_id, filter, p.Limit, pageOffset(p));
  if (!ids) return Fail(ids.error());
  auto walk = std::make_shared<PageWalk>(std::move(svc), ctx, user_id, p, std::move(*ids));
  return [walk](std::string& out, std::size_t want) -> Result<bool> {
    walk->begin(out, want);
    // A workflow weighs at most about a request body: a piece passes `want` by one at most.
    while (out.size() < want && walk->next < walk->ids.size()) {
      auto w = walk->svc->Get(walk->ctx, walk->user_id, walk->ids[walk->next++]);
      if (!w) {
        if (errors::Is(w.error(), workflow::ErrNotFound)) continue;
        return Fail(w.error());
      }
      if (walk->count++ > 0) out += ',';
      json::AppendEncoded(out, OJ(*w));
    }
    if (walk->next < walk->ids.size()) return false;
    out += pageTail(walk->paging, walk->count);
    return true;
  };
}

Result<http::BodyPieces> executionsPagePieces(std::shared_ptr<workflow::Service> svc,
                                              const Context& ctx, const std::string& user_id,
                                              const workflow::ExecutionFilter& filter,
                                              const Server::Paging& p) {
  auto ids = svc->ListExecutionIDs(ctx, user_id, filter, p.Limit, pageOffset(p));
  if (!ids) return Fail(ids.error());
  struct Walk : PageWalk {
    using PageWalk::PageWalk;
    workflow::ExecutionFilter filter;
    // The run whose steps are being written (empty: none), its next step, and what follows its
    // steps.
    std::string open;
    std::size_t step = 0;
    std::string after_steps;
  };
  auto walk = std::make_shared<Walk>(std::move(svc), ctx, user_id, p, std::move(*ids));
  walk->filter = filter;
  return [walk](std::string& out, std::size_t want) -> Result<bool> {
    // A run can weigh megabytes, nearly all of it in its steps: they are written one at a time
    // from the run as the store keeps it, and a piece may end between two of them, so that a
    // piece passes `want` by one step at most and no run is held, whole or encoded, between
    // pieces.
    constexpr std::string_view kSteps = R"(,"steps":[)";
    walk->begin(out, want);
    while (out.size() < want) {
      if (!walk->open.empty()) {
        bool ended = true;
        Error err = walk->svc->ReadExecution(
            walk->ctx, walk->user_id, walk->open, [&](const workflow::Execution& e) {
              while (walk->step < e.Steps.size() && out.size() < want) {
                if (walk->step > 0) out += ',';
                json::AppendEncoded(out, OJ(e.Steps[walk->step++]));
              }
              ended = walk->step >= e.Steps.size();
            });
        // A run deleted while its steps were being written ends with the steps written.
        if (err && !errors::Is(err, workflow::ErrNotFound)) return Fail(err);
        if (!ended) break;
        out += walk->after_steps;
        walk->open.clear();
        continue;
      }
      if (walk->next == walk->ids.size()) break;
      const std::string& id = walk->ids[walk->next++];
      std::string members;
      Error err = walk->svc->ReadExecution(
          walk->ctx, walk->user_id, id, [&](const workflow::Execution& e) {
            if (walk->filter.Matches(e)) members = json::Encode(workflow::JSONWithoutSteps(e));
          });
      if (err) {
        if (errors::Is(err, workflow::ErrNotFound)) continue;
        return Fail(err);
      }
      if (members.empty()) continue;
      if (walk->count++ > 0) out += ',';
      // Split where the steps go: a quote inside a text is escaped, so the member's name is
      // found only where it stands.
      const std::size_t at = members.find(kSteps) + kSteps.size();
      out.append(members, 0, at);
      walk->after_steps = members.substr(at);
      walk->open = id;
      walk->step = 0;
    }
    if (!walk->open.empty() || walk->next < walk->ids.size()) return false;
    out += pageTail(walk->paging, walk->count);
    return true;
  };
}

Error Server::workflowMeta(http::Ctx& c) const {
  return sendJSON(c, 200, deps_.Workflows->Meta());
}

Error Server::validateWorkflow(http::Ctx& c) const {
  auto w = parseWorkflowBody(c);
  if (!w) return failBody(c, w.error());
  const workflow::Inspection report = deps_.Workflows->Inspect(*w);
  OJ body = OJ::object();
  body["valid"] = report.SaveErrors.empty();
  body["runnable"] = report.Runnable;
  body["errors"] = items(report.SaveErrors);
  body["runErrors"] = items(report.RunErrors);
  return sendJSON(c, 200, body);
}

Error Server::listExecutions(http::Ctx& c) const {
  auto paging = parsePaging(c);
  if (!paging) return paging.error();
  workflow::ExecutionFilter filter;
  filter.Status = unicode::ToLower(unicode::TrimSpace(c.Req().Query("status")));
  if (!filter.Status.empty() && !workflow::ValidRunStatus(filter.Status)) {
    return fail(c, 400, "bad_request", "status running, succeeded, failed veya cancelled olmalı");
  }
  filter.WorkflowID = unicode::TrimSpace(c.Req().Query("workflowId"));
  auto pieces =
      executionsPagePieces(deps_.Workflows, c.RequestContext(), callerID(c), filter, *paging);
  if (!pieces) return failWorkflow(c, pieces.error());
  c.Status(200);
  return c.SendJSONPieces(std::move(*pieces));
}

Error Server::getExecution(http::Ctx& c) const {
  auto e = deps_.Workflows->GetExecution(c.RequestContext(), callerID(c), c.Param("id"));
  if (!e) return failWorkflow(c, e.error());
  return sendExecution(c, 200, *e);
}

Error Server::cancelExecution(http::Ctx& c) const {
  const std::string id = c.Param("id");
  const std::string caller = callerID(c);
  auto e = deps_.Workflows->Cancel(c.RequestContext(), caller, id);
  if (!e) {
    auditFailure(caller, "workflow.cancel", id + ": " + e.error().Message());
    return failWorkflow(c, e.error());
  }
  auditSuccess(caller, "workflow.cancel", id);
  return sendExecution(c, 200, *e);
}

Error Server::listWorkflows(http::Ctx& c) const {
  auto paging = parsePaging(c);
  if (!paging) return paging.error();
  workflow::ListFilter filter;
  filter.Query = c.Req().Query("q");
  auto pieces =
      workflowsPagePieces(deps_.Workflows, c.RequestContext(), callerID(c), filter, *paging);
  if (!pieces) return failWorkflow(c, pieces.error());
  c.Status(200);
  return c.SendJSONPieces(std::move(*pieces));
}

Error Server::getWorkflow(http::Ctx& c) const {
  auto w = deps_.Workflows->Get(c.RequestContext(), callerID(c), c.Param("id"));
  if (!w) return failWorkflow(c, w.error());
  OJ body = OJ::object();
  body["workflow"] = *w;
  return sendJSON(c, 200, body);
}

Error Server::writeWorkflow(http::Ctx& c, std::string_view action, int status,
                            const Result<workflow::Workflow>& saved) const {
  const std::string caller = callerID(c);
  if (!saved) {
    auditFailure(caller, action, saved.error().Message());
    return failWorkflow(c, saved.error());
  }
  auditSuccess(caller, action, "name=" + saved->Name + " id=" + saved->ID);
  OJ body = OJ::object();
  body["workflow"] = *saved;
  return sendJSON(c, status, body);
}

Error Server::createWorkflow(http::Ctx& c) const {
  auto w = parseWorkflowBody(c);
  if (!w) return failBody(c, w.error());
  return writeWorkflow(c, "workflow.create", 201,
                       deps_.Workflows->Create(c.RequestContext(), callerID(c), *w));
}

Error Server::updateWorkflow(http::Ctx& c) const {
  auto w = parseWorkflowBody(c);
  if (!w) return failBody(c, w.error());
  return writeWorkflow(
      c, "workflow.update", 200,
      deps_.Workflows->Update(c.RequestContext(), callerID(c), c.Param("id"), *w));
}

Error Server::duplicateWorkflow(http::Ctx& c) const {
  return writeWorkflow(
      c, "workflow.duplicate", 201,
      deps_.Workflows->Duplicate(c.RequestContext(), callerID(c), c.Param("id")));
}

Error Server::deleteWorkflow(http::Ctx& c) const {
  const std::string id = c.Param("id");
  const std::string caller = callerID(c);
  if (Error err = deps_.Workflows->Delete(c.RequestContext(), caller, id)) {
    auditFailure(caller, "workflow.delete", id + ": " + err.Message());
    return failWorkflow(c, err);
  }
  auditSuccess(caller, "workflow.delete", id);
  return c.SendStatus(204);
}

Error Server::runWorkflow(http::Ctx& c) const {
  auto body = parseBody(c);
  if (!body) return failBody(c, body.error());
  std::string input;
  std::string conversation_id;
  if (json::Read(*body, "input", input) || json::Read(*body, "conversationId", conversation_id)) {
    return fail(c, 400, "bad_request", kBadBody);
  }
  const std::string id = c.Param("id");
  const std::string caller = callerID(c);
  // The run belongs to the service, not to this request: the client may go at once.
  auto e = deps_.Workflows->Start(c.RequestContext(), caller, id, input, conversation_id,
                                  c.Req().AddressGroup());
  if (!e) {
    auditFailure(caller, "workflow.run", id + ": " + e.error().Message());
    return failWorkflow(c, e.error());
  }
  auditSuccess(caller, "workflow.run", "workflow=" + id + " execution=" + e->ID);
  return sendExecution(c, 202, *e);
}

}  // namespace kuvo::api
