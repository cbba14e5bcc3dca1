#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>

#include "internal/notify/notify.hpp"
#include "internal/storage/readback.hpp"
#include "internal/storage/told.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::notify {
namespace {

const Error ErrNoRepo = errors::New("notify: depo yapılandırılmamış");

// The routes of a create's fingerprint: the tool that asks for the message.
constexpr std::string_view kRouteSend = "notify.send";
constexpr std::string_view kRouteAsk = "notify.ask";
// An answer told unknown is kept in mind under its question, beside the creates.
constexpr std::string_view kRouteAnswer = "notify.answer";

// Which call's write an answer is: the answer carries the time that call gave it, kept to the
// millisecond (as the database keeps it), and no two calls on one question give the same one.
std::int64_t writtenAt(timefmt::Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

// The mark of an answer told unknown: its question and the time its call gave it, so that only
// the answer that call wrote, found kept later, is taken for it.
std::string untoldMark(const std::string& question_id, timefmt::Time at) {
  return storage::CreateFingerprint(kRouteAnswer,
                                    question_id + '\n' + std::to_string(writtenAt(at)));
}

// What a message asks for, its sender, name, id and times aside: the receiver, kind, text,
// options and conversation, each with its length so that no two messages give the same.
std::string asked(const Message& m) {
  std::string out;
  auto add = [&out](std::string_view s) {
    out += std::to_string(s.size());
    out += ':';
    out += s;
  };
  add(m.ToUserID);
  add(m.Kind);
  add(m.Text);
  out += std::to_string(m.Options.size()) + ';';
  for (const auto& o : m.Options) {
    add(o.Text);
    add(o.Value);
  }
  add(m.ConversationID);
  return out;
}

// Whether a stored message is the sender's and asks for what m asks for.
bool sameAsked(const Message& stored, const Message& m) {
  return stored.FromUserID == m.FromUserID && asked(stored) == asked(m);
}

// A receiver who is nobody the sender may address. The words are for the model, which tends to
// put a name where an id belongs or to make an id up: they send it to the search instead.
Error unknownReceiver(const std::string& id) {
  return Invalid({{"to", unicode::Quote(id) +
                             " kimlikli etkin bir kullanıcı yok; ad ya da kullanıcı adı kimlik "
                             "yerine geçmez. Kimliği UYDURMA: notify.users ile kullanıcıyı ara "
                             "ve dönen id'yi yaz"}});
}

// How much a receiver's failure tells about a list that reached nobody: a message that may have
// been kept makes the whole of unknown outcome, a failure of the store is the server's, and
// refusals are the caller's.
int weight(const Error& err) {
  if (errors::Is(err, storage::ErrOutcomeUnknown)) return 2;
  return errors::Is(err, ErrInvalid) ? 0 : 1;
}

// A list that reached nobody fails as a whole, so that no caller tells it sent: each receiver
// named once, in the order given, with its own reason. The cause is the weightiest failure, so
// that the list is told as that one would be alone; refusals only give ErrInvalid, since no one
// receiver's fields stand for the list.
Error noneSent(const std::vector<std::string>& to,
               const std::map<std::string, std::string>& failures, Error cause) {
  std::string reasons;
  std::set<std::string> named;
  for (const auto& r : to) {
    auto why = failures.find(r);
    if (why == failures.end() || !named.insert(r).second) continue;
    if (!reasons.empty()) reasons += "; ";
    reasons += unicode::Quote(r) + ": " + why->second;
  }
  if (weight(cause) == 0) cause = ErrInvalid;
  return errors::WithCause("hiçbir alıcıya gönderilemedi: " + reasons, std::move(cause));
}

}  // namespace

Limits Limits::normalized() const {
  Limits l = *this;
  if (l.MaxPerHour < 1) l.MaxPerHour = 20;
  if (l.MaxPendingPerReceiver < 1) l.MaxPendingPerReceiver = 10;
  if (l.MaxRecipients < 1) l.MaxRecipients = 10;
  return l;
}

Service::Service(std::shared_ptr<Repository> repo, std::shared_ptr<UserResolver> users,
                 std::shared_ptr<Recipients> recipients, std::shared_ptr<Sink> sink,
                 Limits limits, std::shared_ptr<log::Logger> logger,
                 const timefmt::Clock* clock)
    : repo_(std::move(repo)),
      users_(std::move(users)),
      rec_(std::move(recipients)),
      limits_(limits.normalized()),
      log_(logger ? std::move(logger) : log::Default()),
      clock_(clock ? clock : &timefmt::System()),
      sink_(std::move(sink)) {}

std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo,
                                    std::shared_ptr<UserResolver> users,
                                    std::shared_ptr<Recipients> recipients,
                                    std::shared_ptr<Sink> sink, Limits limits,
                                    std::shared_ptr<log::Logger> logger,
                                    const timefmt::Clock* clock) {
  return std::make_shared<Service>(std::move(repo), std::move(users), std::move(recipients),
                                   std::move(sink), limits, std::move(logger), clock);
}

void Service::SetSink(std::shared_ptr<Sink> sink) {
  std::unique_lock lock(mu_);
  sink_ = std::move(sink);
}

std::shared_ptr<Sink> Service::sink() const {
  std::shared_lock lock(mu_);
  return sink_;
}

Error Service::checkQuota(const Context& ctx, const std::string& from, int n) {
  if (n < 1) n = 1;
  const std::string sender = unicode::TrimSpace(from);
  if (sender.empty()) return Invalid({{"from", "gönderen belirtilmeli"}});
  const timefmt::Time start = clock_->Now() - std::chrono::hours(1);
  auto used = repo_->CountSentWindow(ctx, sender, start);
  if (!used) return used.error();
  if (*used + n <= limits_.MaxPerHour) return {};
  return Invalid({{"text", "saatte en fazla " + std::to_string(limits_.MaxPerHour) +
                               " bildirim gönderebilirsin (bu saatte " + std::to_string(*used) +
                               " kullanıldı); birazdan tekrar dene"}});
}

Result<std::set<std::string>> Service::unknownReceivers(const Context& ctx,
                                                        const std::vector<std::string>& ids) {
  std::set<std::string> unknown;
  if (!known_only_ || !rec_ || ids.empty()) return unknown;
  const std::set<std::string> distinct(ids.begin(), ids.end());
  auto found = rec_->Resolve(ctx, {distinct.begin(), distinct.end()});
  if (!found) return Fail(found.error());
  std::set<std::string> known;
  for (const auto& u : *found) known.insert(u.ID);
  for (const auto& id : distinct) {
    if (!known.contains(id)) unknown.insert(id);
  }
  return unknown;
}

Result<std::string> Service::lookupName(const Context& ctx, const std::string& id) {
  if (!users_ || id.empty()) return std::string();
  auto name = users_->DisplayName(ctx, id);
  if (!name) return Fail(name.error());
  return Normalize(*name);
}

std::string Service::nameOrWarn(const Result<std::string>& name, const std::string& id) {
  if (name) return *name;
  log_->Warn("gönderen adı çözülemedi (bildirim yine gönderiliyor)",
             {{"kullanıcı", id}, {"err", name.error()}});
  return "";
}

std::string Service::senderName(const Context& ctx, const std::string& from) {
  const std::string id = unicode::TrimSpace(from);
  return nameOrWarn(lookupName(ctx, id), id);
}

std::pair<Context, CancelFunc> Service::bounded(const Context& ctx) const {
  if (outage_.Wait <= timefmt::Duration::zero()) return WithCancel(ctx);
  return WithDeadline(ctx, storage::SettleBy(outage_.Wait));
}

Message Service::delivered(Message m) {
  if (auto s = sink()) s->Deliver(m.ToUserID, m);
  log_->Info("bildirim gönderildi", {{"tür", m.Kind},
                                      {"gönderen", m.FromUserID},
                                      {"alıcı", m.ToUserID},
                                      {"kimlik", m.ID}});
  return m;
}

std::optional<Message> Service::landedEarlier(const Context& ctx, const Message& m,
                                              const std::string& fingerprint) {
  auto again = unknown_creates_.Find(m.FromUserID, fingerprint);
  if (!again) return std::nullopt;
  auto got = repo_->Get(ctx, again->id);
  if (!got || !sameAsked(*got, m)) return std::nullopt;
  unknown_creates_.Forget(m.FromUserID, fingerprint, *again);
  return std::move(*got);
}

Result<Message> Service::store(const Context& ctx, const Message& m,
                               const std::string& fingerprint) {
  std::optional<Message> inserted;  // the record as the store gave it back
  auto made = unknown_creates_.Create<Message>(
      m.FromUserID, fingerprint,
      {.make =
           [&](const chosen* again) {
             Message x = m;
             if (again) {
               x.ID = again->id;
               x.CreatedAt = again->at;
               if (x.ExpiresAt) x.ExpiresAt = again->at + kQuestionLifetime;
             }
             return x;
           },
       .chosen = [](const Message& x) { return chosen{x.ID, x.CreatedAt}; },
       .insert = [&](const Message& x) -> Error {
         // Sent only for a caller that still waits: one that gave up was told nothing was.
         if (Error gone = BeginChange(ctx)) return gone;
         auto stored = repo_->Create(ctx, x);
         if (!stored) return stored.error();
         inserted = std::move(*stored);
         return {};
       },
       .taken = ErrDuplicateID,
       .stored = [&](const Message& x) -> Result<std::optional<Message>> {
         auto got = repo_->Get(ctx, x.ID);
         if (!got && !errors::Is(got.error(), ErrNotFound)) return Fail(got.error());
         if (!got || !sameAsked(*got, x)) return std::nullopt;
         return std::move(*got);
       }});
  if (!made) return Fail(made.error());
  return delivered(inserted ? std::move(*inserted) : std::move(*made));
}

Result<Message> Service::sendOne(const Context& caller, std::string_view route,
                                 const SendRequest& req, std::string_view kind) {
  if (!repo_) return Fail(ErrNoRepo);
  auto [ctx, cancel] = bounded(caller);
  auto out = checkedSend(ctx, route, req, kind);
  cancel();
  return out;
}

Result<Message> Service::checkedSend(const Context& ctx, std::string_view route,
                                     const SendRequest& req, std::string_view kind) {
  // The message as asked, checked and tidied; it is named once the checks pass. The checks keep
  // their order: a message that breaks a rule is told so after them. A receiver who is nobody
  // is told first, as SendToMany tells it, before the quota is read: nothing is kept for it.
  auto m = New(req.FromUserID, "", req.ToUserID, kind, req.Text, req.Options,
               req.ConversationID, clock_->Now());
  std::string fingerprint;
  if (m) {
    fingerprint = storage::CreateFingerprint(route, asked(*m));
    // Sent before and answered unknown, it landed since: it is this one, already counted.
    if (auto earlier = landedEarlier(ctx, *m, fingerprint)) return delivered(std::move(*earlier));
    auto unknown = unknownReceivers(ctx, {m->ToUserID});
    if (!unknown) return Fail(unknown.error());
    if (!unknown->empty()) return Fail(unknownReceiver(m->ToUserID));
  }
  if (Error err = checkQuota(ctx, req.FromUserID, 1)) return Fail(err);
  if (route == kRouteAsk) {
    auto open = repo_->CountPending(ctx, unicode::TrimSpace(req.ToUserID));
    if (!open) return Fail(open.error());
    if (*open >= limits_.MaxPendingPerReceiver) {
      return Fail(Invalid({{"to", "bu kullanıcının yanıt bekleyen " + std::to_string(*open) +
                                      " sorusu var (en fazla " +
                                      std::to_string(limits_.MaxPendingPerReceiver) +
                                      "); önce yanıtlanmalı"}}));
    }
  }
  const std::string name = senderName(ctx, req.FromUserID);
  if (!m) return Fail(m.error());
  m->FromName = Normalize(name);
  return store(ctx, *m, fingerprint);
}

Result<Message> Service::Send(const Context& ctx, const SendRequest& req) {
  return sendOne(ctx, kRouteSend, req, req.Kind);
}

Result<Message> Service::Ask(const Context& ctx, const SendRequest& req) {
  return sendOne(ctx, kRouteAsk, req, kKindQuestion);
}

Result<ManyResult> Service::SendToMany(const Context& caller, const std::vector<std::string>& to,
                                       const SendRequest& req) {
  if (!repo_) return Fail(ErrNoRepo);
  if (to.empty()) return Fail(Invalid({{"to", "alıcı listesi boş"}}));
  if (static_cast<int>(to.size()) > limits_.MaxRecipients) {
    return Fail(Invalid(
        {{"to", "en fazla " + std::to_string(limits_.MaxRecipients) + " alıcı seçilebilir"}}));
  }
  auto [ctx, cancel] = bounded(caller);
  // Each receiver's message is a send of its own: one sent before, answered unknown and stored
  // since, is this one and is not counted again.
  struct one {
    Result<Message> m;
    std::string fingerprint;
    std::optional<Message> earlier;
  };
  const timefmt::Time now = clock_->Now();
  std::vector<one> sends;
  std::vector<std::string> receivers;  // of the messages still to be stored
  for (const auto& receiver : to) {
    one s{New(req.FromUserID, "", receiver, req.Kind, req.Text, req.Options, req.ConversationID,
              now),
          "",
          std::nullopt};
    if (s.m) {
      s.fingerprint = storage::CreateFingerprint(kRouteSend, asked(*s.m));
      s.earlier = landedEarlier(ctx, *s.m, s.fingerprint);
      if (!s.earlier) receivers.push_back(s.m->ToUserID);
    }
    sends.push_back(std::move(s));
  }
  // A receiver who is nobody fails alone, and the quota is asked only for the messages that can
  // be kept.
  auto unknown = unknownReceivers(ctx, receivers);
  if (!unknown) {
    cancel();
    return Fail(unknown.error());
  }
  int left = 0;
  for (one& s : sends) {
    if (s.m && !s.earlier && unknown->contains(s.m->ToUserID)) {
      s.m = Fail(unknownReceiver(s.m->ToUserID));
      continue;
    }
    left += !s.earlier;
  }
  std::string name;
  if (left > 0) {
    if (Error err = checkQuota(ctx, req.FromUserID, left)) {
      cancel();
      return Fail(err);
    }
    name = Normalize(senderName(ctx, req.FromUserID));
  }
  ManyResult out;
  Error worst;  // of the receivers' failures
  auto failed = [&worst](const Error& err) {
    if (!worst || weight(err) > weight(worst)) worst = err;
  };
  for (std::size_t i = 0; i < sends.size(); ++i) {
    one& s = sends[i];
    if (s.earlier) {
      out.Sent.push_back(delivered(std::move(*s.earlier)));
      continue;
    }
    if (!s.m) {
      failed(s.m.error());
      out.Failures[to[i]] = s.m.error().Message();
      continue;
    }
    s.m->FromName = name;
    auto stored = store(ctx, *s.m, s.fingerprint);
    if (!stored) {
      const Error& err = stored.error();
      failed(err);
      if (errors::Is(err, storage::ErrOutcomeUnknown)) {
        out.Failures[to[i]] = storage::ErrOutcomeUnknown.Message();
      } else if (storage::Failed(err)) {
        // The result goes to the model and the caller as it is, past the executor's wording of
        // a failed call: the driver's words, which name the database, stay in the log.
        log_->Warn("bildirim kaydedilemedi",
                   {{"gönderen", req.FromUserID}, {"alıcı", to[i]}, {"err", err}});
        out.Failures[to[i]] = std::string(storage::Told(err));
      } else {
        out.Failures[to[i]] = err.Message();
      }
      continue;
    }
    out.Sent.push_back(std::move(*stored));
  }
  cancel();
  if (out.Sent.empty()) return Fail(noneSent(to, out.Failures, worst));
  return out;
}

Result<Answered> Service::Answer(const Context& ctx, const std::string& user_id,
                                 const std::string& question_id, std::string_view answer) {
  if (!repo_) return Fail(ErrNoRepo);
  // A failed name lookup is passed over, so a database that does not answer would be waited for
  // twice: once by the lookup, once by the answer. The two share one deadline, and a lookup
  // that found the database unreachable is not followed by an answer bound to fail the same way.
  auto [bounded, cancel] = outage_.Wait > timefmt::Duration::zero()
                               ? WithTimeout(ctx, outage_.Wait)
                               : WithCancel(ctx);
  const std::string id = unicode::TrimSpace(user_id);
  auto looked = lookupName(bounded, id);
  if (!looked && outage_.Unreachable && errors::Is(looked.error(), outage_.Unreachable)) {
    cancel();
    return Fail(looked.error());
  }
  const std::string name = nameOrWarn(looked, id);
  const timefmt::Time at = clock_->Now();
  answerCall call(*this, answerKey{user_id, question_id});
  auto done = repo_->Answer(bounded, user_id, question_id, answer, name, at);
  cancel();
  if (!call.settle(Normalize(answer), at, done)) return done;
  if (auto s = sink()) s->Deliver(done->Answer.ToUserID, done->Answer);
  log_->Info("bildirim sorusu yanıtlandı", {{"soru", done->Question.ID},
                                             {"soran", done->Question.FromUserID},
                                             {"yanıtlayan", user_id}});
  return done;
}

Service::answerCall::answerCall(Service& svc, answerKey key) : svc_(svc), key_(std::move(key)) {
  std::lock_guard lock(svc_.untold_mu_);
  ++svc_.answering_[key_].calls;
}

Service::answerCall::~answerCall() {
  if (counted_out_) return;
  std::lock_guard lock(svc_.untold_mu_);
  countOut();
}

void Service::answerCall::countOut() {
  auto it = svc_.answering_.find(key_);
  if (--it->second.calls == 0) svc_.answering_.erase(it);
  counted_out_ = true;
}

// The asker is told once of each kept answer. Whoever stored it tells it; a call that finds it
// kept tells it only when the one that stored it could not (it was told unknown, and left its
// mark under the time the answer carries). A resend of an answer kept before tells nobody, told
// unknown or not, so a client that repeats its answer does not flood the asker's sockets.
//
// An answer told unknown may have been found kept by a copy that finished first, before the
// unknown one could leave its mark: that copy keeps what it found with the calls in flight, and
// the unknown one, settling later, takes it as its own outcome when the answer carries its time,
// and tells; otherwise its write can no longer land beside the kept answer, and it is a resend.
bool Service::answerCall::settle(const std::string& text, timefmt::Time at,
                                 Result<Answered>& done) {
  std::lock_guard lock(svc_.untold_mu_);
  inFlight& calls = svc_.answering_.at(key_);
  bool tell = false;
  if (done) {
    const timefmt::Time made = done->Answer.CreatedAt;
    const bool untold =
        !done->Stored && svc_.takeUntold(key_.first, untoldMark(key_.second, made));
    tell = (done->Stored || untold) && calls.told != made;
    done->Stored = tell;
    if (!tell && calls.calls > 1) calls.kept = *done;
  } else if (errors::Is(done.error(), storage::ErrOutcomeUnknown)) {
    if (calls.kept && calls.kept->Answer.AnswerText == text) {
      // A copy of this very answer found it kept.
      done = *calls.kept;
      tell = writtenAt(done->Answer.CreatedAt) == writtenAt(at) &&
             calls.told != done->Answer.CreatedAt;
      done->Stored = tell;
    } else {
      svc_.unknown_creates_.Remember(key_.first, untoldMark(key_.second, at),
                                     chosen{key_.second, at});
    }
  }
  if (tell) calls.told = done->Answer.CreatedAt;
  countOut();
  return tell;
}

bool Service::takeUntold(const std::string& user_id, const std::string& fingerprint) {
  auto kept = unknown_creates_.Find(user_id, fingerprint);
  if (!kept) return false;
  unknown_creates_.Forget(user_id, fingerprint, *kept);
  return true;
}

Result<Page> Service::List(const Context& ctx, const std::string& user_id, const Filter& f) {
  if (!repo_) return Fail(ErrNoRepo);
  return repo_->List(ctx, user_id, f);
}

Result<Message> Service::MarkRead(const Context& ctx, const std::string& user_id,
                                  const std::string& id) {
  if (!repo_) return Fail(ErrNoRepo);
  return repo_->MarkRead(ctx, user_id, id, clock_->Now());
}

Error Service::Delete(const Context& ctx, const std::string& user_id, const std::string& id) {
  if (!repo_) return ErrNoRepo;
  return repo_->Delete(ctx, user_id, id);
}

int Service::Unread(const Context& ctx, const std::string& user_id) {
  if (!repo_) return 0;
  if (auto* counter = dynamic_cast<UnreadCounter*>(repo_.get())) {
    return counter->UnreadCount(ctx, user_id);
  }
  auto page = repo_->List(ctx, user_id, Filter{.Box = std::string(kBoxInbox), .Limit = 200});
  if (!page) return 0;
  int n = 0;
  for (const auto& m : page->Messages) {
    if (!m.ReadAt && m.Kind != kKindAnswer) ++n;
  }
  return n;
}

std::vector<Message> Service::PendingQuestions(const Context& ctx, const std::string& user_id) {
  if (!repo_) return {};
  if (auto* lister = dynamic_cast<PendingLister*>(repo_.get())) {
    return lister->PendingQuestions(ctx, user_id);
  }
  auto page = repo_->List(ctx, user_id,
                          Filter{.Box = std::string(kBoxInbox),
                                 .Kind = std::string(kKindQuestion),
                                 .PendingOnly = true});
  if (!page) return {};
  return std::move(page->Messages);
}

}  // namespace kuvo::notify
