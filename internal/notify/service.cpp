#include <mutex>

#include "internal/notify/notify.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::notify {
namespace {

const Error ErrNoRepo = errors::New("notify: depo yapılandırılmamış");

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

Result<Message> Service::deliver(const Context& ctx, const Message& m) {
  auto stored = repo_->Create(ctx, m);
  if (!stored) return Fail(stored.error());
  if (auto s = sink()) s->Deliver(stored->ToUserID, *stored);
  log_->Info("bildirim gönderildi", {{"tür", stored->Kind},
                                      {"gönderen", stored->FromUserID},
                                      {"alıcı", stored->ToUserID},
                                      {"kimlik", stored->ID}});
  return stored;
}

Result<Message> Service::Send(const Context& ctx, const SendRequest& req) {
  if (!repo_) return Fail(ErrNoRepo);
  if (Error err = checkQuota(ctx, req.FromUserID, 1)) return Fail(err);
  const std::string name = senderName(ctx, req.FromUserID);
  auto m = New(req.FromUserID, name, req.ToUserID, req.Kind, req.Text, req.Options,
               req.ConversationID, clock_->Now());
  if (!m) return Fail(m.error());
  return deliver(ctx, *m);
}

Result<Message> Service::Ask(const Context& ctx, const SendRequest& req) {
  if (!repo_) return Fail(ErrNoRepo);
  if (Error err = checkQuota(ctx, req.FromUserID, 1)) return Fail(err);
  auto open = repo_->CountPending(ctx, unicode::TrimSpace(req.ToUserID));
  if (!open) return Fail(open.error());
  if (*open >= limits_.MaxPendingPerReceiver) {
    return Fail(Invalid(
        {{"to", "bu kullanıcının yanıt bekleyen " + std::to_string(*open) + " sorusu var (en fazla " +
                    std::to_string(limits_.MaxPendingPerReceiver) + "); önce yanıtlanmalı"}}));
  }
  const std::string name = senderName(ctx, req.FromUserID);
  auto m = New(req.FromUserID, name, req.ToUserID, kKindQuestion, req.Text, req.Options,
               req.ConversationID, clock_->Now());
  if (!m) return Fail(m.error());
  return deliver(ctx, *m);
}

Result<ManyResult> Service::SendToMany(const Context& ctx, const std::vector<std::string>& to,
                                       const SendRequest& req) {
  if (!repo_) return Fail(ErrNoRepo);
  if (to.empty()) return Fail(Invalid({{"to", "alıcı listesi boş"}}));
  if (static_cast<int>(to.size()) > limits_.MaxRecipients) {
    return Fail(Invalid(
        {{"to", "en fazla " + std::to_string(limits_.MaxRecipients) + " alıcı seçilebilir"}}));
  }
  if (Error err = checkQuota(ctx, req.FromUserID, static_cast<int>(to.size()))) return Fail(err);
  const std::string name = senderName(ctx, req.FromUserID);
  const timefmt::Time now = clock_->Now();
  ManyResult out;
  for (const auto& receiver : to) {
    auto m = New(req.FromUserID, name, receiver, req.Kind, req.Text, req.Options,
                 req.ConversationID, now);
    if (!m) {
      out.Failures[receiver] = m.error().Message();
      continue;
    }
    auto stored = deliver(ctx, *m);
    if (!stored) {
      out.Failures[receiver] = stored.error().Message();
      continue;
    }
    out.Sent.push_back(std::move(*stored));
  }
  return out;
}

Result<std::pair<Message, Message>> Service::Answer(const Context& ctx,
                                                    const std::string& user_id,
                                                    const std::string& question_id,
                                                    std::string_view answer) {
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
  auto done = repo_->Answer(bounded, user_id, question_id, answer, name, clock_->Now());
  cancel();
  if (!done) return Fail(done.error());
  if (auto s = sink()) s->Deliver(done->second.ToUserID, done->second);
  log_->Info("bildirim sorusu yanıtlandı", {{"soru", done->first.ID},
                                             {"soran", done->first.FromUserID},
                                             {"yanıtlayan", user_id}});
  return done;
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
