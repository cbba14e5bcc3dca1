#include <algorithm>
#include <atomic>
#include <chrono>

#include "internal/mongostore/codec.hpp"
#include "internal/mongostore/mongostore.hpp"
#include "internal/storage/readback.hpp"

namespace kuvo::mongostore {

using storage::Doc;
namespace cv = conversation;

namespace {

const Error ErrConversationID = errors::New("mongostore: konuşma kimliği gerekli");

timefmt::Time now() { return std::chrono::system_clock::now(); }

// The order in which messages were stored, kept beside createdAt so that a reply stored in the
// same millisecond as its question still comes after it. Nanoseconds of the clock, forced to
// grow within the process, so the order also holds across restarts.
std::int64_t nextSeq() {
  static std::atomic<std::int64_t> last{0};
  std::int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::int64_t prev = last.load();
  std::int64_t next = 0;
  do {
    next = std::max(t, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

Doc byID(const std::string& id) { return std::move(Doc().Str("_id", id)); }

}  // namespace

Repo::Repo(const storage::DB& db) : convs_(db.Coll("conversations")), messages_(db.Coll("messages")) {}

std::shared_ptr<cv::Repository> New(const storage::DB& db) { return std::make_shared<Repo>(db); }

Error Repo::CreateConversation(const Context& ctx, const cv::Conversation& c) {
  if (c.ID.empty()) return ErrConversationID;
  Doc key = byID(c.ID);
  key.Str("userId", c.UserID);
  if (Error e = InsertSettled(ctx, convs_, Encode(c), key)) {
    if (storage::IsDuplicateKey(e)) e = errors::WithCause(e.Message(), cv::ErrDuplicateID);
    return errors::Wrap(e, "mongostore: konuşma eklenemedi");
  }
  return {};
}

Result<cv::Conversation> Repo::GetConversation(const Context& ctx, const std::string& id) {
  auto found = convs_.FindOne(ctx, byID(id));
  if (!found) return Fail(errors::Wrap(found.error(), "mongostore: konuşma okunamadı"));
  if (!*found) return Fail(cv::ErrNotFound);
  return DecodeConversation((*found)->Read());
}

Result<std::vector<cv::Conversation>> Repo::ListConversations(const Context& ctx,
                                                              const std::string& user_id,
                                                              int limit, int offset) {
  storage::FindOpts o;
  // _id breaks ties so that pages over equal times neither repeat nor skip a conversation.
  o.sort.Int32("updatedAt", -1).Int32("_id", 1);
  o.skip = std::max(offset, 0);
  o.limit = std::max(limit, 0);
  Doc filter;
  filter.Str("userId", user_id);
  return DecodeAll(convs_.Find(ctx, filter, o), "mongostore: konuşmalar listelenemedi",
                   "mongostore: sonuçlar okunamadı", &DecodeConversation);
}

Error Repo::UpdateTitle(const Context& ctx, const std::string& id, const std::string& title) {
  Doc set;
  set.Str("title", title).Time("updatedAt", now());
  // Read back by the title alone: a message stored meanwhile moves the time on, and the same
  // title written before is what this write asks for all the same.
  Doc applied = byID(id);
  applied.Str("title", title);
  Doc update;
  update.Sub("$set", set);
  auto r = UpdateSettled(ctx, convs_, byID(id), update, applied);
  if (!r) return errors::Wrap(r.error(), "mongostore: başlık güncellenemedi");
  if (r->matched == 0) return cv::ErrNotFound;
  return {};
}

Error Repo::DeleteConversation(const Context& ctx, const std::string& id) {
  auto n = convs_.Count(ctx, byID(id));
  if (!n) return errors::Wrap(n.error(), "mongostore: konuşma silinemedi");
  if (*n == 0) return cv::ErrNotFound;
  // The messages before their conversation: a cut between the two writes leaves a conversation
  // that the client was told is not deleted and deletes again, never messages that nobody can
  // read or delete any more.
  if (auto m = DeleteLeftMessages(ctx, id); !m) return m.error();
  auto r = convs_.Delete(ctx, byID(id), {});
  if (!r) return errors::Wrap(r.error(), "mongostore: konuşma silinemedi");
  // Another caller removed it between the count and here.
  if (r->deleted == 0) return cv::ErrNotFound;
  return {};
}

Result<std::int64_t> Repo::DeleteLeftMessages(const Context& ctx, const std::string& id) {
  Doc filter;
  filter.Str("conversationId", id);
  // Counted first, so that a delete whose reply was lost is told as removing what there was.
  auto n = messages_.Count(ctx, filter);
  if (!n) return Fail(errors::Wrap(n.error(), "mongostore: mesajlar silinemedi"));
  // Sent even when none was counted: a message on its way that lands after it is taken out.
  auto m = messages_.Delete(ctx, filter, {.many = true, .gone = *n});
  if (!m) return Fail(errors::Wrap(m.error(), "mongostore: mesajlar silinemedi"));
  return m->deleted;
}

Error Repo::AppendMessage(const Context& ctx, const cv::Message& m) {
  if (m.ConversationID.empty()) return ErrConversationID;
  Doc set;
  set.Time("updatedAt", now());
  Doc update;
  update.Sub("$set", set);
  auto r = convs_.UpdateOne(ctx, byID(m.ConversationID), update);
  if (!r) {
    // The message itself was never sent: only the conversation's time may change later.
    if (storage::MayLand(r.error())) {
      return errors::WithCause("mongostore: konuşma güncellenemedi: " + r.error().Message(),
                               storage::ErrUnavailable);
    }
    return errors::Wrap(r.error(), "mongostore: konuşma güncellenemedi");
  }
  if (r->matched == 0) return cv::ErrNotFound;
  Doc doc = Encode(m);
  doc.Int("seq", nextSeq());
  if (Error e = messages_.InsertOne(ctx, doc)) {
    if (storage::IsDuplicateKey(e) && alreadyStored(ctx, m)) return {};
    return errors::Wrap(e, "mongostore: mesaj eklenemedi");
  }
  return {};
}

bool Repo::alreadyStored(const Context& ctx, const cv::Message& m) {
  auto stored = GetMessage(ctx, m.ConversationID, m.ID);
  return stored && cv::SameMessage(*stored, m);
}

Result<cv::Message> Repo::GetMessage(const Context& ctx, const std::string& conversation_id,
                                     const std::string& message_id) {
  Doc filter = byID(message_id);
  filter.Str("conversationId", conversation_id);
  auto found = messages_.FindOne(ctx, filter);
  if (!found) return Fail(errors::Wrap(found.error(), "mongostore: mesaj okunamadı"));
  if (!*found) return Fail(cv::ErrNotFound);
  return DecodeMessage((*found)->Read());
}

Result<std::vector<cv::Message>> Repo::Messages(const Context& ctx, const std::string& id,
                                                int limit) {
  Doc filter;
  filter.Str("conversationId", id);
  auto n = messages_.Count(ctx, filter);
  if (!n) return Fail(errors::Wrap(n.error(), "mongostore: mesaj sayılamadı"));
  if (*n == 0) {
    auto c = convs_.Count(ctx, byID(id));
    if (!c) return Fail(errors::Wrap(c.error(), "mongostore: konuşma sayılamadı"));
    if (*c == 0) return Fail(cv::ErrNotFound);
    return std::vector<cv::Message>{};
  }
  storage::FindOpts o;
  o.sort.Int32("createdAt", 1).Int32("seq", 1);
  if (limit > 0 && limit < *n) o.skip = *n - limit;
  return DecodeAll(messages_.Find(ctx, filter, o), "mongostore: mesajlar okunamadı",
                   "mongostore: sonuçlar okunamadı", &DecodeMessage);
}

Error Repo::ResolveToolConfirm(const Context& ctx, const std::string& conversation_id,
                               const std::string& confirm_id,
                               const cv::ToolConfirmResolution& res) {
  // Find the message that holds the pending form, then update that form by its position with
  // a filter on its pending state: of two racing resolutions exactly one matches. (The
  // positional "$" operator would do this in one command, but not every server that speaks
  // the protocol supports it together with $elemMatch.)
  Doc match;
  match.Str("confirmId", confirm_id).Str("state", cv::kConfirmPending);
  Doc elem;
  elem.Sub("$elemMatch", match);
  Doc filter;
  filter.Str("conversationId", conversation_id).Sub("toolConfirms", elem);
  storage::FindOpts o;
  o.sort.Int32("createdAt", 1).Int32("seq", 1);
  o.limit = 1;
  auto found = messages_.Find(ctx, filter, o);
  if (!found) return errors::Wrap(found.error().err, "mongostore: onay kartı güncellenemedi");
  if (found->empty()) return cv::ErrNotFound;
  const storage::View msg = found->front().Read();
  const auto forms = msg.Docs("toolConfirms");
  std::size_t at = 0;
  while (at < forms.size() && !(forms[at].Read().Str("confirmId") == confirm_id &&
                                forms[at].Read().Str("state") == cv::kConfirmPending)) {
    ++at;
  }
  if (at == forms.size()) return cv::ErrNotFound;
  const std::string path = "toolConfirms." + std::to_string(at) + ".";

  Doc exact;
  exact.Str("_id", msg.Str("_id"));
  exact.Str(path + "confirmId", confirm_id).Str(path + "state", cv::kConfirmPending);
  const timefmt::Time resolved = now();
  Doc set;
  set.Str(path + "state", res.State).Str(path + "summary", res.Summary);
  set.Time(path + "resolvedAt", resolved);
  if (!res.Values.empty()) {
    Doc values;
    for (const auto& [k, v] : res.Values) values.Str(k, v);
    set.Sub(path + "values", values);
  }
  // Read back by the form holding this answer; a form another answer settled meanwhile matches
  // neither this nor `exact`, and is not found, as when that answer came first.
  Doc applied;
  applied.Str("_id", msg.Str("_id")).Str(path + "confirmId", confirm_id);
  applied.Str(path + "state", res.State).Str(path + "summary", res.Summary);
  applied.Time(path + "resolvedAt", resolved);
  Doc update;
  update.Sub("$set", set);
  auto r = UpdateSettled(ctx, messages_, exact, update, applied);
  if (!r) return errors::Wrap(r.error(), "mongostore: onay kartı güncellenemedi");
  if (r->matched == 0) return cv::ErrNotFound;
  return {};
}

}  // namespace kuvo::mongostore
