// The caller's notification boxes over HTTP: list, open, mark read, answer a question and
// delete. Sending is the assistant's job (its tools), not this API's.

#include <algorithm>
#include <climits>

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/notify/notify.hpp"
#include "internal/storage/errors.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::api {
namespace {

using OJ = nlohmann::ordered_json;

// A message of somebody else answers exactly as a missing one.
constexpr const char* kNotFound = "bulunamadı";

// The reply of the list, read and answer endpoints.
struct boxReply {
  OJ items = nullptr;
  int total = 0;
  int unread = 0;
  int pending = 0;
  int limit = 0;
  std::int64_t offset = 0;

  OJ json() const {
    OJ body = OJ::object();
    body["items"] = items;
    body["count"] = items.is_array() ? items.size() : 0;
    body["total"] = total;
    body["unread"] = unread;
    body["pending"] = pending;
    body["limit"] = limit;
    body["offset"] = offset;
    return body;
  }

  // The caller's unread messages and open questions.
  void count(notify::Service& svc, const Context& ctx, const std::string& caller) {
    unread = svc.Unread(ctx, caller);
    pending = static_cast<int>(svc.PendingQuestions(ctx, caller).size());
  }
};

}  // namespace

Error Server::failNotify(http::Ctx& c, const Error& err) const {
  if (errors::Is(err, notify::ErrNotFound) || errors::Is(err, notify::ErrNotOwner)) {
    return fail(c, 404, "not_found", kNotFound);
  }
  if (errors::Is(err, notify::ErrInvalid)) return fail(c, 400, "bad_request", err.Message());
  // An unreachable database is answered as on every other route: by the error handler.
  if (errors::Is(err, storage::ErrUnavailable)) return err;
  // So is an account whose room in the in-memory stores is taken: its own limit, not a failure.
  if (storeFull(err)) return err;
  // So is one that did not answer within the time the operation had for it.
  if (errors::Is(err, ErrDeadlineExceeded)) {
    return errors::WithCause(err.Message(), storage::ErrUnavailable);
  }
  log_->Error("bildirim işlemi başarısız",
              {{"method", c.Method()}, {"path", c.Path()}, {"err", err}});
  return fail(c, 500, "internal", "bildirim işlemi başarısız");
}

Error Server::listNotifications(http::Ctx& c) const {
  auto paging = parsePaging(c);
  if (!paging) return paging.error();
  std::string box = unicode::TrimSpace(c.Req().Query("box"));
  if (box.empty()) box = notify::kBoxInbox;
  if (box != notify::kBoxInbox && box != notify::kBoxSent) {
    return fail(c, 400, "bad_request", "box yalnızca inbox veya sent olabilir");
  }
  notify::Filter filter;
  filter.Box = box;
  // Only the exact word: the open questions are a narrower view, never taken by accident.
  filter.PendingOnly = c.Req().Query("pending") == "true";
  filter.Limit = paging->Limit;
  filter.Offset = static_cast<int>(std::min<std::int64_t>(paging->Offset, INT_MAX));
  const std::string caller = callerID(c);
  auto page = deps_.Notify->List(c.RequestContext(), caller, filter);
  if (!page) return failNotify(c, page.error());
  boxReply reply;
  reply.items = OJ::array();
  for (const notify::Message& m : page->Messages) reply.items.push_back(OJ(m));
  reply.total = page->Total;
  reply.count(*deps_.Notify, c.RequestContext(), caller);
  reply.limit = paging->Limit;
  reply.offset = paging->Offset;
  return sendJSON(c, 200, reply.json());
}

Error Server::getNotification(http::Ctx& c) const {
  auto repo = deps_.Notify->Repo();
  if (!repo) return failNotify(c, errors::New("notify: depo yapılandırılmamış"));
  auto m = repo->Get(c.RequestContext(), c.Param("id"));
  if (!m) return failNotify(c, m.error());
  const std::string caller = callerID(c);
  if (m->ToUserID != caller && m->FromUserID != caller) {
    return fail(c, 404, "not_found", kNotFound);
  }
  return sendJSON(c, 200, OJ(*m));
}

Error Server::readNotification(http::Ctx& c) const {
  const std::string id = c.Param("id");
  const std::string caller = callerID(c);
  if (auto marked = deps_.Notify->MarkRead(c.RequestContext(), caller, id); !marked) {
    auditFailure(caller, "notification.read", id + ": " + marked.error().Message());
    return failNotify(c, marked.error());
  }
  auditSuccess(caller, "notification.read", id);
  boxReply reply;
  reply.count(*deps_.Notify, c.RequestContext(), caller);
  return sendJSON(c, 200, reply.json());
}

Error Server::answerNotification(http::Ctx& c) const {
  auto body = parseBody(c);
  if (!body) return failBody(c, body.error());
  std::string answer;
  if (json::Read(*body, "answer", answer)) return fail(c, 400, "bad_request", kBadBody);
  if (unicode::TrimSpace(answer).empty()) return fail(c, 400, "bad_request", "yanıt boş olamaz");
  const std::string id = c.Param("id");
  const std::string caller = callerID(c);
  auto done = deps_.Notify->Answer(c.RequestContext(), caller, id, answer);
  if (!done) {
    auditFailure(caller, "notification.answer", id + ": " + done.error().Message());
    return failNotify(c, done.error());
  }
  // A resend of the kept answer is answered as the first was, but it is no new answer: the
  // audit line is written once, by the answer that told the asker.
  if (done->Stored) auditSuccess(caller, "notification.answer", id);
  boxReply reply;
  reply.items = OJ::array({OJ(done->Answer)});
  reply.total = 1;
  reply.count(*deps_.Notify, c.RequestContext(), caller);
  return sendJSON(c, 200, reply.json());
}

Error Server::deleteNotification(http::Ctx& c) const {
  return deleteAudited(
      c, "notification.delete",
      [&](const std::string& id) {
        return deps_.Notify->Delete(c.RequestContext(), callerID(c), id);
      },
      [this](http::Ctx& ctx, const Error& err) { return failNotify(ctx, err); });
}

}  // namespace kuvo::api
