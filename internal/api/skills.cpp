// The skill catalogue over HTTP: list, read, create, replace, switch, copy and delete skills,
// check a skill without storing it, search the active ones, fill missing vectors and run one.

#include <algorithm>
#include <climits>

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/skill/service.hpp"
#include "internal/skill/skill.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::api {
namespace {

using OJ = nlohmann::ordered_json;

// An active skill's name, description and examples reach every user's system prompt, so the
// catalogue is changed by administrators only; anyone else finds nothing there.
constexpr const char* kHidden = "bulunamadı";

// A body that cannot be read and a body that does not decode into a skill both come back as one
// error, so callers answer either through the same failBody call.
Result<skill::Skill> parseSkillBody(const http::Ctx& c) {
  auto body = parseSavedBody(c);
  if (!body) return Fail(body.error());
  return skill::DecodeSkill(*body);
}

// Replies about a single skill wrap it as {"skill": {...}}, while the items of a listing are bare
// skills. Clients rely on both shapes.
OJ skillBody(const skill::Skill& s) {
  OJ body = OJ::object();
  body["skill"] = OJ(s);
  return body;
}

}  // namespace

Error Server::listSkills(http::Ctx& c) const {
  auto paging = parsePaging(c);
  if (!paging) return paging.error();
  const std::string status = unicode::TrimSpace(c.Req().Query("status"));
  // An empty status means no filter. The value is trimmed but its case is kept, so "Active" is
  // refused with 400 instead of quietly matching nothing.
  if (!status.empty() && !skill::ValidStatus(status)) {
    return fail(c, 400, "bad_request", "status draft, active veya disabled olmalı");
  }
  skill::ListFilter filter;
  filter.Status = status;
  // Trimmed and lowered before the lookup: "?tag=%20Web%20" asks for "web".
  filter.Tag = unicode::ToLower(unicode::TrimSpace(c.Req().Query("tag")));
  filter.Query = c.Req().Query("q");
  // Looking for a phrase reads every skill: it is one of the caller's searches.
  if (!unicode::TrimSpace(filter.Query).empty()) filter.Caller = callerID(c);
  // The offset is parsed as 64 bits but the service takes an int. Capping it keeps a large value
  // from wrapping: 3000000000 becomes 2147483647, a page past the end, not a negative offset. The
  // reply still reports the offset as asked.
  const int offset = static_cast<int>(std::min<std::int64_t>(paging->Offset, INT_MAX));
  auto list = deps_.Skills->List(c.RequestContext(), filter, paging->Limit, offset);
  if (!list) return failDomain(c, list.error());
  OJ items = OJ::array();
  for (const skill::Skill& s : *list) items.push_back(OJ(s));
  OJ body = OJ::object();
  // Counted before the move below empties items. It is the size of this page, not of the
  // catalogue: limit=1&offset=1 over three skills reports 1.
  const std::size_t count = items.size();
  body["items"] = std::move(items);
  body["count"] = count;
  body["limit"] = paging->Limit;
  body["offset"] = paging->Offset;
  return sendJSON(c, 200, body);
}

Error Server::getSkill(http::Ctx& c) const {
  auto s = deps_.Skills->Get(c.RequestContext(), c.Param("id"));
  if (!s) return failDomain(c, s.error());
  return sendJSON(c, 200, skillBody(*s));
}

// The common end of create, update, status and duplicate. The service call has already run, since
// its result is an argument; this records the outcome under the caller and then answers. The given
// status is for success only, as a failure gets its status from failDomain.
Error Server::writeSkill(http::Ctx& c, std::string_view action, int status,
                         const Result<skill::Skill>& stored) const {
  const std::string caller = callerID(c);
  if (!stored) {
    auditFailure(caller, action, stored.error().Message());
    return failDomain(c, stored.error());
  }
  auditSuccess(caller, action, "name=" + stored->Name + " id=" + stored->ID);
  return sendJSON(c, status, skillBody(*stored));
}

Error Server::createSkill(http::Ctx& c) const {
  // Tested before the body is read, so a caller who is not an administrator gets the same 404
  // whether the body is valid or not.
  if (!isAdmin(c)) return fail(c, 404, "not_found", kHidden);
  auto s = parseSkillBody(c);
  // Answered without an audit entry: only what reaches the service goes through writeSkill and is
  // recorded.
  if (!s) return failBody(c, s.error());
  return writeSkill(c, "skill.create", 201, deps_.Skills->Register(c.RequestContext(), *s));
}

Error Server::updateSkill(http::Ctx& c) const {
  if (!isAdmin(c)) return fail(c, 404, "not_found", kHidden);
  auto s = parseSkillBody(c);
  if (!s) return failBody(c, s.error());
  return writeSkill(c, "skill.update", 200,
                    deps_.Skills->Update(c.RequestContext(), c.Param("id"), *s));
}

Error Server::setSkillStatus(http::Ctx& c) const {
  if (!isAdmin(c)) return fail(c, 404, "not_found", kHidden);
  auto body = parseBody(c);
  if (!body) return failBody(c, body.error());
  std::string status;
  // Refuses a status of another type, such as an object. A status left out is no read error; it
  // stays empty and is refused by the next check.
  if (json::Read(*body, "status", status)) return fail(c, 400, "bad_request", kBadBody);
  if (unicode::TrimSpace(status).empty()) return fail(c, 400, "bad_request", "status gerekli");
  // Only blankness was checked above. An unknown value such as "archived" is refused by the
  // service, so that refusal is recorded as a failed skill.status.
  return writeSkill(c, "skill.status", 200,
                    deps_.Skills->SetStatus(c.RequestContext(), c.Param("id"), status));
}

Error Server::duplicateSkill(http::Ctx& c) const {
  if (!isAdmin(c)) return fail(c, 404, "not_found", kHidden);
  return writeSkill(c, "skill.duplicate", 201,
                    deps_.Skills->Duplicate(c.RequestContext(), c.Param("id"), callerID(c)));
}

Error Server::deleteSkill(http::Ctx& c) const {
  if (!isAdmin(c)) return fail(c, 404, "not_found", kHidden);
  return deleteAudited(
      c, "skill.delete",
      [&](const std::string& id) { return deps_.Skills->Delete(c.RequestContext(), id); },
      failDomain);
}

// Open to every caller and never audited. Problems in the skill are a normal answer, 200 with
// valid false; failDomain is for a check that could not be carried out.
Error Server::validateSkill(http::Ctx& c) const {
  auto s = parseSkillBody(c);
  if (!s) return failBody(c, s.error());
  const std::string id = unicode::TrimSpace(c.Req().Query("id"));
  auto problems = deps_.Skills->Validate(c.RequestContext(), id, *s);
  if (!problems) return failDomain(c, problems.error());
  return sendValidation(c, OJ(*problems));
}

Error Server::searchSkills(http::Ctx& c) const {
  auto body = parseBody(c);
  if (!body) return failBody(c, body.error());
  skill::SearchRequest req;
  // The first field of a wrong type ends the chain and the request. A field left out is no error.
  if (json::Read(*body, "query", req.Query) || json::Read(*body, "mode", req.Mode) ||
      json::Read(*body, "limit", req.Limit) || json::Read(*body, "minScore", req.MinScore)) {
    return fail(c, 400, "bad_request", kBadBody);
  }
  // Copied before req is moved into the service. The service receives the empty mode as it came,
  // so the "hybrid" named here has to agree with the default the service applies.
  const std::string mode = req.Mode.empty() ? "hybrid" : req.Mode;
  req.Caller = callerID(c);
  auto hits = deps_.Skills->Search(c.RequestContext(), std::move(req));
  if (!hits) return failEmbedding(c, hits.error(), skill::ErrEmbedderMissing);
  OJ items = OJ::array();
  for (const skill::SearchResult& r : *hits) items.push_back(OJ(r));
  OJ out = OJ::object();
  const std::size_t count = items.size();
  out["items"] = std::move(items);
  out["count"] = count;
  out["mode"] = mode;
  return sendJSON(c, 200, out);
}

Error Server::reindexSkills(http::Ctx& c) const {
  if (!isAdmin(c)) return fail(c, 404, "not_found", kHidden);
  // A missing flag counts as false and surrounding blanks are ignored, but a word such as "yes" is
  // refused with 400 before the service is called or anything is recorded.
  auto force = parseFlag(c.Req().Query("force"), "force");
  if (!force) return fail(c, 400, "bad_request", force.error().Message());
  const std::string caller = callerID(c);
  skill::ReindexReport report;
  if (Error err = deps_.Skills->Reindex(c.RequestContext(), *force, report)) {
    auditFailure(caller, "skill.reindex", err.Message());
    return failEmbedding(c, err, skill::ErrEmbedderMissing);
  }
  // Once Reindex returns no error the entry is a success, whatever the failed count says; skills
  // that could not be embedded show only in the numbers.
  auditSuccess(caller, "skill.reindex",
               std::string("force=") + (*force ? "true" : "false") +
                   " total=" + std::to_string(report.Total) +
                   " embedded=" + std::to_string(report.Embedded) +
                   " failed=" + std::to_string(report.Failed));
  return sendJSON(c, 200, OJ(report));
}

Error Server::executeSkill(http::Ctx& c) const {
  // An empty body, a body without "arguments" and a null there all run the skill with this empty
  // object.
  nlohmann::json args = nlohmann::json::object();
  if (!c.Req().body.empty()) {
    auto body = parseBody(c);
    if (!body) return failBody(c, body.error());
    if (const nlohmann::json* a = json::Field(*body, "arguments"); a && !a->is_null()) {
      if (!a->is_object()) return fail(c, 400, "bad_request", kBadBody);
      args = *a;
    }
    // Accepted for the client's sake; the run itself belongs to no conversation.
    std::string conversation;
    if (json::Read(*body, "conversationId", conversation)) {
      return fail(c, 400, "bad_request", kBadBody);
    }
  }
  const std::string id = c.Param("id");
  // An unknown skill is answered before anything is recorded.
  if (auto s = deps_.Skills->Get(c.RequestContext(), id); !s) return failDomain(c, s.error());
  const std::string caller = callerID(c);
  auto ran =
      deps_.Skills->ExecuteSkill(c.RequestContext(), id, args, caller, c.Req().AddressGroup());
  if (!ran) {
    // The error need not name the skill, so the id is put in front of it. A success is recorded by
    // the skill and tool names from the result instead.
    auditFailure(caller, "skill.execute", id + ": " + ran.error().Message());
    return failDomain(c, ran.error());
  }
  auditSuccess(caller, "skill.execute", "skill=" + ran->SkillName + " tool=" + ran->Tool);
  return sendJSON(c, 200, OJ(*ran));
}

}  // namespace kuvo::api
