// Memory questions and notifications: what a session replays when it connects, and how the hub
// pushes new notifications to the receiver's open sessions.

#include <utility>

#include "internal/api/ws/session.hpp"

namespace kuvo::ws {

namespace p = protocol;

namespace {

// Turns stored memory questions and notifications into protocol frames and gets them to the client
// by two routes. On connect, a session pulls from the hub's bridges: first pending memory
// questions, then the inbox and sent lists, then the unread counts. While sockets are open,
// Hub::Deliver pushes a new notification to the receiver's sessions. Both routes build
// notification payloads with the same two converters, so a replayed notification and a live one
// have the same shape.
std::string wholeSeconds(timefmt::Time t) { return timefmt::FormatRFC3339(t); }

// The replay's deadline when the bridge names none: the store's default time-out.
constexpr timefmt::Duration kDefaultReplayWait = std::chrono::seconds(10);

}  // namespace

p::MemoryQuestionPayload QuestionPayload(const MemoryQuestion& q) {
  p::MemoryQuestionPayload out;
  out.QuestionID = q.ID;
  out.Text = q.Text;
  for (const auto& o : q.Options) out.Options.push_back({o.Text, o.Confirmed, o.SaveAsNew});
  out.Previous = q.Previous;
  out.NewValue = q.Content;
  out.TargetID = q.TargetID;
  out.ExpiresAt = wholeSeconds(q.ExpiresAt);
  return out;
}

p::NotifyPayload notifyPayloadOf(const NotifyMessage& m) {
  p::NotifyPayload out;
  out.ID = m.ID;
  // A question is its own reference: a question with ID "n1" gets QuestionID "n1", while any other
  // kind carries the QuestionID stored in the message.
  out.QuestionID = m.Kind == "question" ? m.ID : m.QuestionID;
  out.Kind = m.Kind;
  out.Text = m.Text;
  out.FromUserID = m.FromUserID;
  out.FromName = m.FromName;
  for (const auto& o : m.Options) out.Options.push_back({o.Text});
  // Without an expiry the payload's ExpiresAt keeps its default; the optional must not be read
  // unchecked.
  if (m.ExpiresAt) out.ExpiresAt = wholeSeconds(*m.ExpiresAt);
  // Depends on the answer alone: a question past its expiry but unanswered still goes out as
  // pending.
  out.Pending = m.Kind == "question" && !m.AnsweredAt;
  out.At = wholeSeconds(m.CreatedAt);
  return out;
}

p::NotifyAnswerPayload notifyAnswerPayloadOf(const Context& ctx, const NotifyMessage& m,
                                             const NotifyBridge* bridge) {
  p::NotifyAnswerPayload out;
  out.QuestionID = m.QuestionID;
  out.Question = m.Text;
  out.Answer = m.AnswerText;
  out.FromUserID = m.FromUserID;
  out.FromName = m.FromName;
  // The lookup is a fallback for messages stored without a name. bridge may be null, and then the
  // name stays empty.
  if (out.FromName.empty() && bridge && bridge->DisplayName) {
    out.FromName = bridge->DisplayName(ctx, m.FromUserID);
  }
  out.At = wholeSeconds(m.CreatedAt);
  return out;
}

void Session::replayPendingQuestions() {
  auto bridge = hub_->memory();
  if (!bridge || !bridge->PendingFor || user_id_.empty()) return;
  auto questions = bridge->PendingFor(user_id_, "");
  for (const auto& q : questions) {
    send(p::NewOutbound(p::kServerMemoryQuestion, q.ConversationID, QuestionPayload(q)));
  }
  if (!questions.empty()) {
    hub_->log_->Debug("bekleyen bellek soruları geri yüklendi",
                      {{"adet", questions.size()}, {"user", user_id_}});
  }
}

void Session::replayNotifications() {
  auto bridge = hub_->notify();
  if (!bridge || !bridge->List || user_id_.empty()) return;
  // One deadline for every read of the replay: once a store has not answered within its
  // time-out, the reads after it fail at once instead of waiting as long again.
  const timefmt::Duration wait =
      bridge->ReplayWait > timefmt::Duration::zero() ? bridge->ReplayWait : kDefaultReplayWait;
  // Derived from the session's context, so closing the session also ends the reads. With
  // ReplayWait at 0 the wait is 10 s; if the inbox read takes 4 s of it, the sent list and the
  // counts share the remaining 6 s.
  auto [ctx, cancel] = WithTimeout(ctx_, wait);
  // Runs cancel on every way out, including an exception from a bridge call.
  struct cancelOnExit {
    CancelFunc& cancel;
    ~cancelOnExit() { cancel(); }
  } end{cancel};
  // Only the bridge's Unreachable error cancels the shared context. After any other error the next
  // read still gets its chance.
  auto unreachable = [&](const Error& err) {
    if (bridge->Unreachable && errors::Is(err, bridge->Unreachable)) cancel();
  };
  std::size_t inbox_sent = 0;
  std::size_t sent_sent = 0;

  auto inbox = bridge->List(ctx, user_id_, "inbox");
  if (!inbox) {
    hub_->log_->Warn("bildirim geri yüklenemedi (gelen kutusu)",
                     {{"user", user_id_}, {"err", inbox.error()}});
    unreachable(inbox.error());
  } else {
    // Walked from the back, so the entry the list puts last is queued first.
    for (auto it = inbox->rbegin(); it != inbox->rend(); ++it) {
      send(p::NewOutbound(p::kServerNotifyReceived, it->ConversationID, notifyPayloadOf(*it)));
      ++inbox_sent;
    }
  }

  auto sent = bridge->List(ctx, user_id_, "sent");
  if (!sent) {
    hub_->log_->Warn("bildirim geri yüklenemedi (gönendiler)",
                     {{"user", user_id_}, {"err", sent.error()}});
    unreachable(sent.error());
  } else {
    for (auto it = sent->rbegin(); it != sent->rend(); ++it) {
      // The sent list mixes kinds: answers need their own frame type and go out under no
      // conversation.
      if (it->Kind == "answer") {
        send(p::NewOutbound(p::kServerNotifyAnswered, "",
                            notifyAnswerPayloadOf(ctx, *it, bridge.get())));
      } else {
        send(p::NewOutbound(p::kServerNotifyReceived, it->ConversationID, notifyPayloadOf(*it)));
      }
      ++sent_sent;
    }
  }

  // Comes after both lists and uses the same context, so it is bound by what is left of their
  // deadline.
  sendUnread(ctx);
  hub_->log_->Debug("bildirimler geri yüklendi",
                    {{"gelen", inbox_sent}, {"gonderilen", sent_sent}, {"user", user_id_}});
}

void Session::sendUnread(const Context& ctx, const std::string& reply_to) {
  auto bridge = hub_->notify();
  if (!bridge || !bridge->Counts) return;
  auto [unread, pending] = bridge->Counts(ctx, user_id_);
  p::Outbound frame =
      p::NewOutbound(p::kServerNotifyUnread, "", p::NotifyUnreadPayload{unread, pending});
  // Empty during the replay, where the counts answer no client frame.
  frame.ReplyTo = reply_to;
  send(std::move(frame));
}

void Hub::Deliver(const std::string& receiver_id, const NotifyMessage& msg) {
  if (receiver_id.empty()) return;
  // Runs on the notification service's thread: nothing may escape back into it.
  try {
    // May be null: the notification still goes out, only the name lookup and the counts are
    // skipped.
    auto bridge = notify();
    if (msg.Kind == "answer") {
      BroadcastToUser(receiver_id, "", p::kServerNotifyAnswered,
                      nlohmann::ordered_json(
                          notifyAnswerPayloadOf(Context::Background(), msg, bridge.get())));
      // An answer ends here, so no unread counts follow it.
      return;
    }
    BroadcastToUser(receiver_id, msg.ConversationID, p::kServerNotifyReceived,
                    nlohmann::ordered_json(notifyPayloadOf(msg)));
    if (bridge && bridge->Counts) {
      // Counted for the receiver once, then broadcast, so all of the user's sessions get the same
      // numbers, after the notification itself.
      auto [unread, pending] = bridge->Counts(Context::Background(), receiver_id);
      BroadcastToUser(receiver_id, "", p::kServerNotifyUnread,
                      nlohmann::ordered_json(p::NotifyUnreadPayload{unread, pending}));
    }
  } catch (const std::exception& e) {
    log_->Error("ws bildirimi iletilemedi", {{"user", receiver_id}, {"err", e.what()}});
  }
}

}  // namespace kuvo::ws
