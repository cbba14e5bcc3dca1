/*
 * Connects the notification service to the accounts, the WebSocket hub and the tool registry.
 * setupNotify builds the service over two adapters that share one account service, then joins it
 * to the hub both ways: hubSink pushes messages out, and the bridge from notifyBridgeFor lets the
 * hub call back in. Messages on both paths pass through toHubMessage. The adapters turn a missing
 * account into the notify package's own error and pass other store errors on, so a failed read is
 * not taken for an unknown user.
 */
#include "cmd/server/notify.hpp"

#include "internal/storage/errors.hpp"
#include "internal/storage/readback.hpp"
#include "pkg/text/text.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::server {
namespace {

std::string shownName(const user::User& u) {
  return u.DisplayName.empty() ? u.Username : u.DisplayName;
}

// The initializer is positional: it relies on the order of UserRef's fields, and swapping two
// strings there would still compile.
notify::UserRef refOf(const user::User& u) {
  return notify::UserRef{u.ID, shownName(u), u.Username, false};
}

}  // namespace

Result<std::string> notifyUsers::DisplayName(const Context& ctx, const std::string& user_id) {
  // Without an account service the answer is the same as for an unknown id.
  if (!svc_) return Fail(notify::ErrNotFound);
  // Looked up by id, so a name is found however many accounts there are.
  auto u = svc_->ByID(ctx, user_id);
  if (!u) {
    if (errors::Is(u.error(), user::ErrNotFound)) return Fail(notify::ErrNotFound);
    return Fail(u.error());
  }
  return shownName(*u);
}

// Each id is looked up on its own, so the result keeps the order of ids, and an id given twice
// comes back twice. It may be shorter than the input, so positions in the two lists do not
// correspond.
Result<std::vector<notify::UserRef>> notifyRecipients::Resolve(
    const Context& ctx, const std::vector<std::string>& ids) {
  if (!svc_) return Fail(notify::ErrNotFound);
  std::vector<notify::UserRef> out;
  for (const auto& id : ids) {
    auto u = svc_->ByID(ctx, id);
    if (!u) {
      // Only an account that is not there is left out: one the store could not read may well
      // be there, and its receiver is not to be told that nobody has that id.
      if (errors::Is(u.error(), user::ErrNotFound)) continue;
      // One failed read discards the refs already collected; the caller gets the whole list or an
      // error.
      return Fail(u.error());
    }
    if (!u->Disabled) out.push_back(refOf(*u));
  }
  return out;
}

Result<std::vector<notify::UserRef>> notifyRecipients::Search(const Context& ctx,
                                                              const std::string& query,
                                                              int limit) {
  if (!svc_) return Fail(notify::ErrNotFound);
  const std::string folded = text::FoldTR(query);
  // Counts characters, not bytes: "ş" takes two bytes in UTF-8 but is still too short. A short
  // query is an empty success, not an error.
  if (unicode::RuneCount(folded) < 2) return std::vector<notify::UserRef>{};
  if (limit <= 0) limit = 5;
  // Every account is searched: a cut list would hide people on a larger installation.
  auto all = svc_->List(ctx, 0);
  if (!all) return Fail(all.error());
  std::vector<notify::UserRef> out;
  for (const auto& u : *all) {
    if (u.Disabled) continue;
    notify::UserRef ref = refOf(u);
    // Both sides are folded, so case and Turkish letters do not matter: "Şe" finds "selin". A
    // match anywhere in one of the three fields is enough.
    if (text::FoldTR(ref.DisplayName).find(folded) == std::string::npos &&
        text::FoldTR(ref.Username).find(folded) == std::string::npos &&
        text::FoldTR(ref.ID).find(folded) == std::string::npos) {
      continue;
    }
    out.push_back(std::move(ref));
    // limit is at least 1 here, so checking after the push cannot overshoot it. The accounts kept
    // are the first matches in List's order.
    if (static_cast<int>(out.size()) >= limit) break;
  }
  return out;
}

// Copied field by field: a field added to both message types reaches the hub only once it is added
// here too.
ws::NotifyMessage toHubMessage(const notify::Message& m) {
  ws::NotifyMessage out;
  out.ID = m.ID;
  out.QuestionID = m.QuestionID;
  out.FromUserID = m.FromUserID;
  out.FromName = m.FromName;
  out.Kind = m.Kind;
  out.Text = m.Text;
  for (const auto& o : m.Options) out.Options.push_back({o.Text});
  out.AnswerText = m.AnswerText;
  out.ConversationID = m.ConversationID;
  out.AnsweredAt = m.AnsweredAt;
  out.ExpiresAt = m.ExpiresAt;
  out.CreatedAt = m.CreatedAt;
  return out;
}

void hubSink::Deliver(const std::string& receiver_id, const notify::Message& m) {
  // If the hub is already gone, the live delivery is dropped silently; the caller gets no sign of
  // it.
  if (auto hub = hub_.lock()) hub->Deliver(receiver_id, toHubMessage(m));
}

// The functions capture svc by value, so the bridge keeps the service alive. svc must not be null,
// as its outage settings are read right here; accounts may be null, and then every display name is
// empty.
ws::NotifyBridge notifyBridgeFor(std::shared_ptr<notify::Service> svc,
                                 std::shared_ptr<user::Accounts> accounts) {
  ws::NotifyBridge b;
  b.List = [svc](const Context& ctx, const std::string& user_id,
                 const std::string& box) -> Result<std::vector<ws::NotifyMessage>> {
    auto page = svc->List(ctx, user_id, notify::Filter{.Box = box, .Limit = 100});
    if (!page) return Fail(page.error());
    std::vector<ws::NotifyMessage> out;
    for (const auto& m : page->Messages) out.push_back(toHubMessage(m));
    return out;
  };
  b.Answer = [svc](const Context& ctx, const std::string& user_id,
                   const std::string& question_id, const std::string& answer) -> Error {
    auto r = svc->Answer(ctx, user_id, question_id, answer);
    // Only success or failure is passed on; an empty Error means the answer was accepted.
    return r ? Error() : r.error();
  };
  b.Counts = [svc](const Context& ctx, const std::string& user_id) {
    // The order matters to the hub: unread first, pending questions second.
    return std::make_pair(static_cast<std::int64_t>(svc->Unread(ctx, user_id)),
                          static_cast<std::int64_t>(svc->PendingQuestions(ctx, user_id).size()));
  };
  auto names = std::make_shared<notifyUsers>(std::move(accounts));
  b.DisplayName = [names](const Context& ctx, const std::string& user_id) {
    auto n = names->DisplayName(ctx, user_id);
    // A missing account and a failed read both become an empty name here.
    return n ? *n : std::string();
  };
  // Read once, while the bridge is built, so SetStoreOutage must have been called on the service
  // before.
  b.ReplayWait = svc->Outage().Wait;
  b.Unreachable = svc->Outage().Unreachable;
  b.NotOwner = notify::ErrNotOwner;
  b.NotFound = notify::ErrNotFound;
  b.Invalid = notify::ErrInvalid;
  b.OutcomeUnknown = storage::ErrOutcomeUnknown;
  return b;
}

void registerNotifyTools(const Context& ctx, const std::shared_ptr<notify::Service>& svc,
                         const std::shared_ptr<tool::Registry>& registry, const log::Logger& lg) {
  if (!svc || !registry) return;
  auto defs = notify::ToolSet(svc).Definitions();
  if (defs.empty()) return;
  for (const auto& d : defs) {
    auto ensured = registry->EnsureBuiltin(ctx, d.Handler, true, d.Tool);
    if (!ensured) {
      lg.Warn("bildirim tool kaydı başarısız", {{"tool", d.Tool.Name}, {"err", ensured.error()}});
      // A tool that could not be registered has no fields to refresh; the remaining tools still
      // get their turn.
      continue;
    }
    if (Error err = registry->SyncBuiltinFields(ctx, d.Tool)) {
      lg.Warn("bildirim tool alanları tazelenemedi", {{"tool", d.Tool.Name}, {"err", err}});
    }
  }
  lg.Info("bildirim tool'ları ETKİN: notify.users / notify.send / notify.ask / notify.answers");
}

std::shared_ptr<notify::Service> setupNotify(const Context& ctx,
                                             std::shared_ptr<notify::Repository> repo,
                                             std::shared_ptr<user::Accounts> accounts,
                                             std::shared_ptr<ws::Hub> hub,
                                             const std::shared_ptr<tool::Registry>& registry,
                                             std::shared_ptr<log::Logger> logger,
                                             timefmt::Duration store_wait, bool users_enabled) {
  // Worked out before repo is moved into the service below; afterwards the pointer would be null
  // and the log would say "yok".
  const std::string repo_name = !repo ? "yok"
                                : std::dynamic_pointer_cast<notify::MemoryRepository>(repo)
                                    ? "bellek (geçici!)"
                                    : "mongo (kalıcı)";
  auto svc = notify::NewService(std::move(repo), std::make_shared<notifyUsers>(accounts),
                                std::make_shared<notifyRecipients>(accounts), nullptr,
                                notify::Limits{20, 10, 10}, logger);
  svc->SetStoreOutage(notify::StoreOutage{store_wait, storage::ErrUnavailable});
  // Without accounts anyone may be a user by naming themself, so any name is a receiver.
  svc->SetKnownReceiversOnly(users_enabled);
  // Without a hub the service still works, only with no live delivery. The bridge is built after
  // SetStoreOutage because it copies those settings.
  if (hub) {
    svc->SetSink(std::make_shared<hubSink>(hub));
    hub->SetNotify(notifyBridgeFor(svc, accounts));
  }
  registerNotifyTools(ctx, svc, registry, *logger);
  logger->Info("bildirim özelliği ETKİN", {{"depo", repo_name},
                                           {"saatteEnFazla", svc->Limit().MaxPerHour},
                                           {"aliciBekleyenSoru", svc->Limit().MaxPendingPerReceiver}});
  return svc;
}

}  // namespace kuvo::server
