// The caller's long-term memories over HTTP: list, read, add, change and delete them, delete
// them all, search them as the chat turn recalls them, and embed them again.

#include <algorithm>
#include <climits>

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/memory/memory.hpp"
#include "internal/memory/service.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::api {
namespace {

using OJ = nlohmann::ordered_json;

// Turns an error of the memory service into a reply. Validation errors carry their fields and
// become a 400; the two conflicts share status and code and differ in the message alone. What
// matches nothing here goes to failEmbedding, which is told which error means that no embedder is
// set.
Error failMemory(http::Ctx& c, const Error& err) {
  if (const auto* v = errors::As<memory::ValidationError>(err)) {
    return failFields(c, 400, "validation_error", "anı geçersiz", v->Errors);
  }
  if (errors::Is(err, memory::ErrNotFound)) return fail(c, 404, "not_found", "anı bulunamadı");
  if (errors::Is(err, memory::ErrDuplicate)) return fail(c, 409, "conflict", "aynı anı zaten var");
  if (errors::Is(err, memory::ErrLimitReached)) {
    return fail(c, 409, "conflict",
                "anı sınırına ulaşıldı; yenisini eklemek için eskilerden birini sil");
  }
  return failEmbedding(c, err, memory::ErrEmbedderMissing);
}

// The outcome is left out when it is empty, so a read or a change answers with the memory alone,
// while a create also names what happened. The ordered type keeps the memory in front.
OJ memoryBody(const memory::Memory& m, const memory::Outcome& outcome = {}) {
  OJ body = OJ::object();
  body["memory"] = OJ(m);
  if (!outcome.empty()) body["outcome"] = outcome;
  return body;
}

}  // namespace

Error Server::listMemories(http::Ctx& c) const {
  auto paging = parsePaging(c);
  if (!paging) return paging.error();
  memory::Filter filter;
  filter.UserID = callerID(c);
  filter.Kind = unicode::TrimSpace(c.Req().Query("kind"));
  filter.Tag = c.Req().Query("tag");
  filter.Query = c.Req().Query("q");
  // The service takes an int, so a larger offset is lowered to fit: 3000000000 becomes 2147483647
  // instead of wrapping to a negative number. The reply still names the offset as asked.
  const int offset = static_cast<int>(std::min<std::int64_t>(paging->Offset, INT_MAX));
  auto list = deps_.Memory->List(c.RequestContext(), filter, paging->Limit, offset);
  if (!list) return failMemory(c, list.error());
  auto total = deps_.Memory->Count(c.RequestContext(), filter.UserID);
  if (!total) return failMemory(c, total.error());
  OJ items = OJ::array();
  for (const memory::Memory& m : *list) items.push_back(OJ(m));
  OJ body = OJ::object();
  // Read before the move, which leaves items without its elements; afterwards the count would be
  // lost.
  const std::size_t count = items.size();
  body["items"] = std::move(items);
  body["count"] = count;
  body["total"] = *total;
  body["limit"] = paging->Limit;
  body["offset"] = paging->Offset;
  return sendJSON(c, 200, body);
}

Error Server::getMemory(http::Ctx& c) const {
  // The service gets the caller along with the id, so another user's memory ends in the same 404
  // as an id that does not exist.
  auto m = deps_.Memory->Get(c.RequestContext(), callerID(c), c.Param("id"));
  if (!m) return failMemory(c, m.error());
  return sendJSON(c, 200, memoryBody(*m));
}

Error Server::createMemory(http::Ctx& c) const {
  auto body = parseBody(c);
  if (!body) return failBody(c, body.error());
  memory::AddRequest req;
  // Read returns true when a value cannot be taken, such as one of the wrong type, and the chain
  // stops at the first. Such a body is answered before the service is asked and leaves no audit
  // entry.
  if (json::Read(*body, "kind", req.Kind) || json::Read(*body, "content", req.Content) ||
      json::Read(*body, "tags", req.Tags) || json::Read(*body, "importance", req.Importance)) {
    return fail(c, 400, "bad_request", kBadBody);
  }
  // Owner and origin are set here and not read from the body, so a caller cannot store a memory
  // for someone else or choose its origin.
  req.UserID = callerID(c);
  req.Origin = memory::OriginUser;
  auto written = deps_.Memory->Add(c.RequestContext(), req);
  if (!written) {
    auditFailure(req.UserID, "memory.create", written.error().Message());
    return failMemory(c, written.error());
  }
  auditSuccess(req.UserID, "memory.create",
               "id=" + written->Memory.ID + " outcome=" + written->Outcome);
  // A fact the user already has comes back as the stored memory with 200 and an outcome other than
  // created.
  const int status = written->Outcome == memory::OutcomeCreated ? 201 : 200;
  return sendJSON(c, status, memoryBody(written->Memory, written->Outcome));
}

Error Server::updateMemory(http::Ctx& c) const {
  auto body = parseBody(c);
  if (!body) return failBody(c, body.error());
  memory::UpdateRequest req;
  if (json::Read(*body, "content", req.Content) || json::Read(*body, "kind", req.Kind) ||
      json::Read(*body, "tags", req.Tags) || json::Read(*body, "importance", req.Importance)) {
    return fail(c, 400, "bad_request", kBadBody);
  }
  // The fields are optional, so a missing one and an empty one differ: tags given as [] count as a
  // change, while {} or an importance of null gives nothing to change and is refused.
  if (!req.Content && !req.Kind && !req.Tags && !req.Importance) {
    return fail(c, 400, "bad_request",
                "güncellenecek en az bir alan gerekli (content, kind, tags, importance)");
  }
  req.UserID = callerID(c);
  req.ID = c.Param("id");
  auto changed = deps_.Memory->Update(c.RequestContext(), req);
  if (!changed) {
    auditFailure(req.UserID, "memory.update", req.ID + ": " + changed.error().Message());
    return failMemory(c, changed.error());
  }
  auditSuccess(req.UserID, "memory.update", req.ID);
  return sendJSON(c, 200, memoryBody(*changed));
}

Error Server::deleteMemory(http::Ctx& c) const {
  // deleteAudited is handed the two steps that belong to memories: the delete itself, bound to the
  // caller, and the mapping of errors to replies.
  return deleteAudited(
      c, "memory.delete",
      [&](const std::string& id) {
        return deps_.Memory->Delete(c.RequestContext(), callerID(c), id);
      },
      failMemory);
}

Error Server::deleteAllMemories(http::Ctx& c) const {
  // Nothing brings the memories back, so only the exact word confirms.
  if (unicode::TrimSpace(c.Req().Query("confirm")) != "true") {
    return fail(c, 400, "bad_request",
                "tüm anıları silmek için ?confirm=true gerekli (geri alınamaz)");
  }
  const std::string caller = callerID(c);
  auto deleted = deps_.Memory->DeleteAll(c.RequestContext(), caller);
  if (!deleted) {
    auditFailure(caller, "memory.delete_all", deleted.error().Message());
    return failMemory(c, deleted.error());
  }
  // Having nothing to delete is a success too, audited with a count of 0.
  auditSuccess(caller, "memory.delete_all", "count=" + std::to_string(*deleted));
  OJ body = OJ::object();
  body["deleted"] = *deleted;
  return sendJSON(c, 200, body);
}

Error Server::searchMemories(http::Ctx& c) const {
  auto body = parseBody(c);
  if (!body) return failBody(c, body.error());
  std::string query;
  // Members left out of the body reach the service as 0. Reading into an int refuses a fraction
  // such as 2.5, while the range of minScore is checked by the service.
  int limit = 0;
  double min_score = 0;
  if (json::Read(*body, "query", query) || json::Read(*body, "limit", limit) ||
      json::Read(*body, "minScore", min_score)) {
    return fail(c, 400, "bad_request", kBadBody);
  }
  auto hits = deps_.Memory->Search(c.RequestContext(), callerID(c), query, limit, min_score);
  if (!hits) return failMemory(c, hits.error());
  OJ items = OJ::array();
  for (const memory::Hit& h : *hits) items.push_back(OJ(h));
  OJ out = OJ::object();
  const std::size_t count = items.size();
  out["items"] = std::move(items);
  out["count"] = count;
  return sendJSON(c, 200, out);
}

Error Server::reindexMemories(http::Ctx& c) const {
  auto force = parseFlag(c.Req().Query("force"), "force");
  // The flag is checked first, so a bad value starts no work and leaves no audit entry.
  if (!force) return fail(c, 400, "bad_request", force.error().Message());
  const std::string caller = callerID(c);
  auto report = deps_.Memory->Reindex(c.RequestContext(), caller, *force);
  if (!report) {
    auditFailure(caller, "memory.reindex", report.error().Message());
    return failMemory(c, report.error());
  }
  auditSuccess(caller, "memory.reindex",
               std::string("force=") + (*force ? "true" : "false") +
                   " queued=" + std::to_string(report->Queued));
  // The status is 202 because the report tells how many memories were queued, not how many are
  // finished.
  return sendJSON(c, 202, OJ(*report));
}

}  // namespace kuvo::api
