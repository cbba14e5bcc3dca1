#include "internal/mongostore/notifications.hpp"

#include <chrono>
#include <optional>
#include <tuple>

#include "internal/mongostore/codec.hpp"
#include "internal/storage/readback.hpp"
#include "pkg/digest/digest.hpp"

namespace kuvo::mongostore {

using storage::Doc;
using storage::View;
namespace nt = notify;

namespace {

const Error ErrMessageParties = errors::New("mongostore: bildirim kimligi ve taraflari gerekli");
constexpr auto kOwnDeadline = std::chrono::seconds(3);
constexpr int kDefaultPage = 50;

// Times as the database keeps them, so a returned record equals what a later read gives.
timefmt::Time ms(timefmt::Time t) { return std::chrono::floor<std::chrono::milliseconds>(t); }

Doc encode(const nt::Message& m) {
  Doc d;
  d.Str("_id", m.ID);
  if (!m.QuestionID.empty()) d.Str("questionId", m.QuestionID);
  d.Str("fromUserId", m.FromUserID).Str("fromName", m.FromName).Str("toUserId", m.ToUserID);
  d.Str("kind", m.Kind).Str("text", m.Text);
  if (!m.Options.empty()) {
    Doc opts = Doc::Array();
    for (const auto& o : m.Options) {
      Doc od;
      od.Str("text", o.Text);
      if (!o.Value.empty()) od.Str("value", o.Value);
      opts.Push(od);
    }
    d.Arr("options", opts);
  }
  if (!m.AnswerText.empty()) d.Str("answerText", m.AnswerText);
  if (!m.ConversationID.empty()) d.Str("conversationId", m.ConversationID);
  if (m.ReadAt) d.Time("readAt", *m.ReadAt);
  if (m.AnsweredAt) d.Time("answeredAt", *m.AnsweredAt);
  if (m.ExpiresAt) d.Time("expiresAt", *m.ExpiresAt);
  d.Time("createdAt", m.CreatedAt);
  return d;
}

nt::Message decode(const View& v) {
  nt::Message m;
  m.ID = v.Str("_id");
  m.QuestionID = v.Str("questionId");
  m.FromUserID = v.Str("fromUserId");
  m.FromName = v.Str("fromName");
  m.ToUserID = v.Str("toUserId");
  m.Kind = v.Str("kind");
  m.Text = v.Str("text");
  for (const auto& o : v.Docs("options")) {
    m.Options.push_back({o.Read().Str("text"), o.Read().Str("value")});
  }
  m.AnswerText = v.Str("answerText");
  m.ConversationID = v.Str("conversationId");
  m.ReadAt = v.OptTime("readAt");
  m.AnsweredAt = v.OptTime("answeredAt");
  m.ExpiresAt = v.OptTime("expiresAt");
  m.CreatedAt = v.Time("createdAt");
  return m;
}

Doc byID(const std::string& id) { return std::move(Doc().Str("_id", id)); }

Doc op(std::string_view name, const Doc& arg) { return std::move(Doc().Sub(name, arg)); }

Doc absent(std::string_view field) {
  return std::move(Doc().Sub(field, std::move(Doc().Bool("$exists", false))));
}

Doc all(const std::vector<Doc>& clauses) {
  Doc arr = Doc::Array();
  for (const auto& c : clauses) arr.Push(c);
  return std::move(Doc().Arr("$and", arr));
}

Doc any(const std::vector<Doc>& clauses) {
  Doc arr = Doc::Array();
  for (const auto& c : clauses) arr.Push(c);
  return std::move(Doc().Arr("$or", arr));
}

// A question without expiry, or one that expires after now.
Doc unexpired(timefmt::Time now) {
  return any({absent("expiresAt"),
              std::move(Doc().Sub("expiresAt", std::move(Doc().Time("$gt", now))))});
}

// The id of a question's answer. It is the same for every answer to the question, so the
// database keeps only one of them: a second cannot be stored beside the first, however the two
// raced or whichever of them was cut off. It looks like any other id.
std::string answerID(const std::string& question_id) {
  const digest::SHA256Sum sum = digest::SHA256("answer\n" + question_id);
  return "nt_" + digest::Hex(sum.data(), 12);
}

Error answeredOrExpired() {
  return nt::Invalid({{"questionId", "soru zaten yanıtlandı veya süresi doldu"}});
}

// How long an answer that met the question claimed by another waits before reading it again.
constexpr std::chrono::milliseconds kClaimPause{50};

// An answer that found the question claimed by others' answers still on their way until its
// time was up: nobody can tell yet whether it, or the same answer of another call, is kept.
Error claimedOnItsWay() {
  return errors::WithCause(
      "mongostore: soru yazılmakta olan başka bir yanıtla yanıtlanmış görünüyor; yanıtın "
      "saklanıp saklanmadığı henüz bilinmiyor",
      storage::ErrOutcomeUnknown);
}

// The question with the answer stored for it, when that is the user's and has the text: the
// retry of an answer whose caller never heard that it was stored counts as given. Any other
// answer was there first. Stored: the answer is this call's own write.
Result<nt::Answered> sameAnswer(nt::Message q, nt::Message a, const std::string& user_id,
                                const std::string& text, bool stored = false) {
  if (a.FromUserID != user_id || a.AnswerText != text) return Fail(answeredOrExpired());
  return nt::Answered{std::move(q), std::move(a), stored};
}

// The context of a read-back that goes on when its caller gives up, so that a write that
// landed is finished, and still ends by `until`.
struct Detached {
  Detached(const Context& caller, Context::Clock::time_point until) {
    std::tie(ctx, cancel) = WithDeadline(WithoutCancel(caller), until);
  }
  ~Detached() { cancel(); }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;
  Context ctx;
  CancelFunc cancel;
};

// Claims a question for an answer given at `at`: answered and read then.
Doc claim(timefmt::Time at) {
  Doc set;
  set.Time("answeredAt", at).Time("readAt", at);
  return op("$set", set);
}

// Open questions to the user that have not expired at now.
std::vector<Doc> openQuestionsTo(const std::string& user_id, timefmt::Time now) {
  std::vector<Doc> c;
  c.push_back(std::move(Doc().Str("toUserId", user_id)));
  c.push_back(std::move(Doc().Str("kind", nt::kKindQuestion)));
  c.push_back(absent("answeredAt"));
  c.push_back(unexpired(now));
  return c;
}

}  // namespace

NotifyRepo::NotifyRepo(storage::Collection coll, const timefmt::Clock* clock)
    : coll_(std::move(coll)), clock_(clock ? clock : &timefmt::System()) {}

Error NotifyRepo::missingOrForeign(const Context& ctx, const std::string& id) const {
  auto found = coll_.FindOne(ctx, byID(id));
  // Only a read that answered can say the message is not there.
  if (!found) return errors::Wrap(found.error(), "mongostore: bildirim okunamadı");
  if (!*found) return nt::ErrNotFound;
  return nt::ErrNotOwner;
}

Result<nt::Message> NotifyRepo::Create(const Context& ctx, const nt::Message& m) {
  if (m.ID.empty() || m.FromUserID.empty() || m.ToUserID.empty()) return Fail(ErrMessageParties);
  Doc d = encode(m);
  // Settled as every create is: an insert whose reply is lost is read back by its id and sender,
  // and told failed only once it can no longer land.
  Doc key = byID(m.ID);
  key.Str("fromUserId", m.FromUserID);
  if (Error e = InsertSettled(ctx, coll_, d, key)) {
    if (storage::IsDuplicateKey(e)) e = errors::WithCause(e.Message(), nt::ErrDuplicateID);
    return Fail(errors::Wrap(e, "mongostore: bildirim eklenemedi"));
  }
  return decode(d.Read());
}

Result<nt::Message> NotifyRepo::Get(const Context& ctx, const std::string& id) {
  auto found = coll_.FindOne(ctx, byID(id));
  if (!found) return Fail(errors::Wrap(found.error(), "mongostore: bildirim okunamadi"));
  if (!*found) return Fail(nt::ErrNotFound);
  return decode((*found)->Read());
}

Result<nt::Page> NotifyRepo::List(const Context& ctx, const std::string& user_id,
                                  const nt::Filter& f) {
  std::vector<Doc> c;
  if (f.Box == nt::kBoxSent) {
    c.push_back(any({std::move(Doc().Str("fromUserId", user_id)),
                     std::move(Doc().Str("kind", nt::kKindAnswer).Str("toUserId", user_id))}));
    if (!f.Kind.empty()) c.push_back(std::move(Doc().Str("kind", f.Kind)));
  } else {
    // The inbox never holds answers, whatever kind is asked for: they belong to the sent
    // boxes of the two parties.
    c.push_back(std::move(Doc().Str("toUserId", user_id)));
    c.push_back(op("kind", std::move(Doc().Str("$ne", nt::kKindAnswer))));
    if (!f.Kind.empty()) c.push_back(std::move(Doc().Str("kind", f.Kind)));
  }
  if (f.PendingOnly) {
    // Pending means what it means everywhere else: an unanswered question that has not
    // expired, whatever the database's expiry task has got round to.
    c.push_back(std::move(Doc().Str("kind", nt::kKindQuestion)));
    c.push_back(absent("answeredAt"));
    c.push_back(unexpired(clock_->Now()));
  }
  const Doc filter = all(c);

  storage::FindOpts o;
  o.sort.Int32("createdAt", -1).Int32("_id", -1);
  o.limit = f.Limit > 0 ? f.Limit : kDefaultPage;
  if (f.Offset > 0) o.skip = f.Offset;
  auto found = DecodeAll(coll_.Find(ctx, filter, o), "mongostore: bildirimler listelenemedi",
                         "mongostore: sonuclar okunamadi", &decode);
  if (!found) return Fail(found.error());
  nt::Page page;
  page.Messages = std::move(*found);
  auto total = coll_.Count(ctx, filter);
  if (!total) return Fail(errors::Wrap(total.error(), "mongostore: bildirimler sayılamadı"));
  page.Total = static_cast<int>(*total);
  return page;
}

Result<nt::Message> NotifyRepo::MarkRead(const Context& ctx, const std::string& user_id,
                                         const std::string& id, timefmt::Time at) {
  const auto settle_by = storage::SettleBy(coll_.Timeout());
  Doc filter = byID(id);
  filter.Str("toUserId", user_id);
  auto updated = coll_.FindOneAndUpdate(ctx, filter, op("$set", std::move(Doc().Time("readAt", at))),
                                        /*return_new=*/true);
  if (!updated && errors::Is(updated.error(), storage::ErrUnavailable)) {
    // The mark may have been carried out with its reply lost, or still be on its way: the
    // message is read back before anything is told. A message read by then, by this mark or an
    // earlier one, stays read whenever this one lands; one gone or someone else's takes no mark.
    std::optional<nt::Message> seen;
    Error err =
        storage::Settle(ctx, settle_by, updated.error(), [&](const Context& rctx) -> Result<bool> {
          auto back = coll_.FindOne(rctx, byID(id));
          if (!back) return Fail(back.error());
          seen.reset();
          if (!*back) return true;
          seen = decode((**back).Read());
          return seen->ToUserID != user_id || (seen->ReadAt && *seen->ReadAt <= at);
        });
    if (err) return Fail(errors::Wrap(err, "mongostore: bildirim okunamadı"));
    if (!seen) return Fail(nt::ErrNotFound);
    if (seen->ToUserID != user_id) return Fail(nt::ErrNotOwner);
    return std::move(*seen);
  }
  if (!updated) return Fail(errors::Wrap(updated.error(), "mongostore: bildirim okunamadı"));
  if (!*updated) return Fail(missingOrForeign(ctx, id));
  return decode((*updated)->Read());
}

Result<nt::Answered> NotifyRepo::Answer(const Context& ctx, const std::string& user_id,
                                        const std::string& question_id, std::string_view answer,
                                        std::string_view answerer_name, timefmt::Time at) {
  const std::string text = nt::Normalize(answer);
  if (text.empty()) return Fail(nt::Invalid({{"answer", "yanıt boş olamaz"}}));
  at = ms(at);

  // The answer, settling included, ends within the store's time-out of here, and by the
  // caller's deadline: the request's steps before this one (the answerer's name) share it.
  auto settle_by = storage::SettleBy(coll_.Timeout());
  if (const auto d = ctx.Deadline()) settle_by = std::min(settle_by, *d);
  // Check and claim in one command, so of two racing answers only one matches. The document
  // comes back as it was, so a failed answer can put the earlier read time back.
  std::vector<Doc> c;
  c.push_back(byID(question_id));
  for (auto& d : openQuestionsTo(user_id, at)) c.push_back(std::move(d));
  const Doc open = all(c);
  // A question claimed by an answer still on its way proves nothing about this one: the claim
  // may pass to another answer, or be taken back, before an answer is stored. The answer goes
  // round until it finds one stored, claims the question or is refused for good; out of time,
  // nobody can tell yet whether it is kept.
  for (;;) {
    auto before = coll_.FindOneAndUpdate(ctx, open, claim(at), /*return_new=*/false);
    std::optional<Result<nt::Answered>> done;
    if (!before) {
      done = settleClaim(ctx, user_id, question_id, text, answerer_name, at, settle_by,
                         errors::Wrap(before.error(), "mongostore: soru güncellenemedi"));
    } else if (*before) {
      return storeAnswer(ctx, decode((*before)->Read()), text, answerer_name, at, settle_by);
    } else {
      done = answerUnclaimed(ctx, user_id, question_id, text, answerer_name, at, settle_by);
    }
    if (done) return std::move(*done);
    // The claim's holder is storing its answer: it is given a moment before it is read again.
    const Context::Clock::duration left = settle_by - Context::Clock::now();
    if (left <= left.zero() || ctx.WaitFor(std::min<Context::Clock::duration>(kClaimPause, left))) {
      return Fail(claimedOnItsWay());
    }
  }
}

std::optional<Result<nt::Answered>> NotifyRepo::settleClaim(
    const Context& ctx, const std::string& user_id, const std::string& question_id,
    const std::string& text, std::string_view answerer_name, timefmt::Time at,
    Context::Clock::time_point until, const Error& failed) {
  // The claim may have been carried out with its reply lost, or still be on its way: the
  // question is read back before anything is told, even when the caller has given up, so that a
  // claim that landed gets its answer. Settled once the question shows a claim (this one, when
  // it carries this answer's time) or can no longer be claimed by this answer.
  const Detached settle(ctx, until);
  std::optional<nt::Message> seen;
  Error err = storage::Settle(settle.ctx, until, failed, [&](const Context& rctx) -> Result<bool> {
    auto back = coll_.FindOne(rctx, byID(question_id));
    if (!back) return Fail(back.error());
    seen.reset();
    if (!*back) return true;
    seen = decode((**back).Read());
    const bool open = seen->ToUserID == user_id && seen->Kind == nt::kKindQuestion &&
                      !seen->AnsweredAt && !(seen->ExpiresAt && *seen->ExpiresAt <= at);
    return !open;
  });
  if (err) return Result<nt::Answered>(Fail(err));
  if (seen && seen->ToUserID == user_id && seen->AnsweredAt == at) {
    // Claimed by this answer. The read time it replaced is not known any more: a failed answer
    // leaves the question unread.
    nt::Message before = std::move(*seen);
    before.AnsweredAt.reset();
    before.ReadAt.reset();
    return storeAnswer(ctx, before, text, answerer_name, at, until);
  }
  return answerUnclaimed(ctx, user_id, question_id, text, answerer_name, at, until);
}

std::optional<Result<nt::Answered>> NotifyRepo::answerUnclaimed(
    const Context& ctx, const std::string& user_id, const std::string& question_id,
    const std::string& text, std::string_view answerer_name, timefmt::Time at,
    Context::Clock::time_point until) {
  using Answered = Result<nt::Answered>;
  auto found = coll_.FindOne(ctx, byID(question_id));
  if (!found) return Answered(Fail(errors::Wrap(found.error(), "mongostore: soru okunamadı")));
  if (!*found) return Answered(Fail(nt::ErrNotFound));
  nt::Message q = decode((*found)->Read());
  if (q.ToUserID != user_id) return Answered(Fail(nt::ErrNotOwner));
  const bool expired = q.ExpiresAt && *q.ExpiresAt <= at;
  if (q.Kind != nt::kKindQuestion || (!q.AnsweredAt && expired)) {
    return Answered(Fail(answeredOrExpired()));
  }
  // Open again: the claim it met was taken back, its answer known not stored.
  if (!q.AnsweredAt) return std::nullopt;

  // Answered: by an answer that was stored, or by a claim whose answer was cut off. Looked up by
  // the question, which finds answers stored under any id.
  Doc of;
  of.Str("kind", nt::kKindAnswer).Str("questionId", q.ID);
  auto stored = coll_.FindOne(ctx, of);
  if (!stored) return Answered(Fail(errors::Wrap(stored.error(), "mongostore: yanıt okunamadı")));
  if (*stored) return sameAnswer(std::move(q), decode((*stored)->Read()), user_id, text);

  // Claimed without an answer: the answer that claimed it was cut off before it knew whether its
  // answer was stored, and it was not, or it is still on its way. This answer finishes it while
  // the question is open to answers; one still on its way and this one store under the same id,
  // so only one of them lands.
  if (expired) return Answered(Fail(answeredOrExpired()));
  Doc filter = byID(q.ID);
  filter.Str("toUserId", user_id).Time("answeredAt", *q.AnsweredAt);
  auto reclaimed = coll_.FindOneAndUpdate(ctx, filter, claim(at), /*return_new=*/false);
  if (!reclaimed && errors::Is(reclaimed.error(), storage::ErrUnavailable)) {
    // Taken over with its reply lost, or still on its way: the question is read back before
    // anything is told, even when the caller has given up, so that a claim that landed gets its
    // answer. Settled once the question no longer holds the claim taken over. Holding this
    // answer's, it gets the answer, the question as read before being what the claim replaced;
    // holding another's, or gone, it took nothing from this one, which goes round again.
    const Detached settle(ctx, until);
    bool ours = false;
    Error err = storage::Settle(
        settle.ctx, until, errors::Wrap(reclaimed.error(), "mongostore: soru güncellenemedi"),
        [&](const Context& rctx) -> Result<bool> {
          auto back = coll_.FindOne(rctx, byID(q.ID));
          if (!back) return Fail(back.error());
          const auto answered =
              *back ? (**back).Read().OptTime("answeredAt") : std::optional<timefmt::Time>();
          ours = answered == at;
          return answered != q.AnsweredAt;
        });
    if (err) return Answered(Fail(err));
    if (!ours) return std::nullopt;
    return storeAnswer(ctx, q, text, answerer_name, at, until);
  }
  if (!reclaimed) {
    return Answered(Fail(errors::Wrap(reclaimed.error(), "mongostore: soru güncellenemedi")));
  }
  // Taken over by another answer first, or its answer stored meanwhile: read again.
  if (!*reclaimed) return std::nullopt;
  return storeAnswer(ctx, decode((*reclaimed)->Read()), text, answerer_name, at, until);
}

Result<nt::Answered> NotifyRepo::storeAnswer(const Context& ctx, const nt::Message& before,
                                             const std::string& text,
                                             std::string_view answerer_name, timefmt::Time at,
                                             Context::Clock::time_point until) {
  nt::Message q = before;
  const std::optional<timefmt::Time> earlier_read = q.ReadAt;
  q.AnsweredAt = at;
  q.ReadAt = at;

  nt::Message a;
  a.ID = answerID(q.ID);
  a.QuestionID = q.ID;
  a.FromUserID = q.ToUserID;
  a.FromName = std::string(answerer_name);
  a.ToUserID = q.FromUserID;
  a.Kind = std::string(nt::kKindAnswer);
  a.Text = q.Text;
  a.AnswerText = text;
  a.ConversationID = q.ConversationID;
  a.ReadAt = at;
  a.CreatedAt = at;
  Error inserted = coll_.InsertOne(ctx, encode(a));
  if (!inserted) return nt::Answered{std::move(q), std::move(a), true};

  // The insert may have been carried out with its reply lost, or another answer to the question
  // may have been stored first, so the answer is read back before anything is undone, even when
  // the caller has given up: the question must neither stay answered without its answer nor
  // open again beside it. It still ends by `until`, so that the request does.
  const std::string user_id = q.ToUserID;
  const Detached settle(ctx, until);
  std::optional<nt::Message> stored;
  Error unread = ErrDeadlineExceeded;  // why the last read-back told nothing
  Error settled_err =
      storage::Settle(settle.ctx, until, inserted, [&](const Context& rctx) -> Result<bool> {
        auto back = coll_.FindOne(rctx, byID(a.ID));
        if (!back) {
          unread = back.error();
          return Fail(back.error());
        }
        unread = {};
        if (*back) stored = decode((*back)->Read());
        return stored.has_value();
      });
  if (!settled_err) {
    // Every answer to the question has the same id, so what is found may be another's: this
    // one's own write is the one that carries its time, and an insert refused for the id taken
    // wrote nothing.
    const bool own = !storage::IsDuplicateKey(inserted) && stored->CreatedAt == at;
    return sameAnswer(std::move(q), std::move(*stored), user_id, text, own);
  }
  if (errors::Is(settled_err, storage::ErrOutcomeUnknown)) {
    // Not known, or still on its way: the claim stays, and the next answer to the question
    // settles it.
    const std::string why =
        unread ? "okunamadı: " + unread.Message() : "henüz bulunamadı, hâlâ yazılabilir";
    return Fail(errors::WithCause("mongostore: yanıtın yazılıp yazılmadığı bilinmiyor, soru "
                                  "yanıtlanmış olarak kaldı (" +
                                      why + "): " + inserted.Message(),
                                  storage::ErrOutcomeUnknown));
  }

  // Not stored, and it can no longer be: the claim is taken back. The filter holds our claim, so
  // nothing newer is overwritten.
  Doc undo_filter = byID(q.ID);
  undo_filter.Time("answeredAt", at);
  Doc undo;
  undo.Sub("$unset", earlier_read ? std::move(Doc().Str("answeredAt", ""))
                                  : std::move(Doc().Str("answeredAt", "").Str("readAt", "")));
  if (earlier_read) undo.Sub("$set", std::move(Doc().Time("readAt", *earlier_read)));
  // It takes back only this claim, so it is sent again until the database answers it.
  auto undone = storage::ReadBackBy(settle.ctx, until, [&](const Context& rctx) -> Result<bool> {
    auto r = coll_.UpdateOne(rctx, undo_filter, undo);
    if (!r) return Fail(r.error());
    return true;
  });
  if (!undone) {
    // The question stays claimed without an answer, which the next answer to it finishes: the
    // answer's fate is not settled yet, so it is not told failed.
    return Fail(errors::WithCause("mongostore: yanıt yazılamadı ve soru yanıtlanmış olarak kaldı "
                                  "(geri alınamadı: " +
                                      undone.error().Message() + "): " + inserted.Message(),
                                  storage::ErrOutcomeUnknown));
  }
  return Fail(errors::Wrap(inserted, "mongostore: yanıt yazılamadı"));
}

Result<int> NotifyRepo::CountPending(const Context& ctx, const std::string& user_id) {
  auto n = coll_.Count(ctx, all(openQuestionsTo(user_id, clock_->Now())));
  if (!n) return Fail(errors::Wrap(n.error(), "mongostore: bekleyen soru sayılamadı"));
  return static_cast<int>(*n);
}

Result<int> NotifyRepo::CountSentWindow(const Context& ctx, const std::string& user_id,
                                        timefmt::Time start) {
  Doc filter;
  filter.Str("fromUserId", user_id).Sub("createdAt", std::move(Doc().Time("$gte", start)));
  auto n = coll_.Count(ctx, filter);
  if (!n) return Fail(errors::Wrap(n.error(), "mongostore: gönderim sayılamadı"));
  return static_cast<int>(*n);
}

Error NotifyRepo::Delete(const Context& ctx, const std::string& user_id, const std::string& id) {
  Doc filter = byID(id);
  filter.Arr("$or", std::move(Doc::Array()
                                  .Push(std::move(Doc().Str("toUserId", user_id)))
                                  .Push(std::move(Doc().Str("fromUserId", user_id)))));
  auto r = coll_.Delete(ctx, filter, {});
  if (!r) return errors::Wrap(r.error(), "mongostore: bildirim silinemedi");
  if (r->deleted == 0) return missingOrForeign(ctx, id);
  return {};
}

int NotifyRepo::UnreadCount(const Context& caller, const std::string& user_id) {
  auto [ctx, cancel] = WithTimeout(caller, kOwnDeadline);
  Doc filter;
  filter.Str("toUserId", user_id).Sub("kind", std::move(Doc().Str("$ne", nt::kKindAnswer)));
  filter.Sub("readAt", std::move(Doc().Bool("$exists", false)));
  auto n = coll_.Count(ctx, filter);
  cancel();
  return n ? static_cast<int>(*n) : 0;
}

std::vector<nt::Message> NotifyRepo::PendingQuestions(const Context& caller,
                                                      const std::string& user_id) {
  auto [ctx, cancel] = WithTimeout(caller, kOwnDeadline);
  storage::FindOpts o;
  o.sort.Int32("createdAt", 1).Int32("_id", 1);
  auto found = coll_.Find(ctx, all(openQuestionsTo(user_id, clock_->Now())), o);
  cancel();
  std::vector<nt::Message> out;
  if (!found) return out;
  for (const auto& d : *found) out.push_back(decode(d.Read()));
  return out;
}

}  // namespace kuvo::mongostore
