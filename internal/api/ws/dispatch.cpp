// What a session does with each inbound frame, one frame at a time: on the connection's strand
// for frames that never block, on a job thread for the rest (see Session::onMessage). Chat turns
// run on generation threads so they never hold up the next frame.

#include <chrono>
#include <utility>

#include "internal/api/ws/session.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::ws {

namespace p = protocol;
using namespace std::chrono_literals;

// A frame that cannot be decoded yields neither a conversation nor an id, so its error goes out
// with both empty and the client cannot match it to a request. The frame is then dropped, and
// dispatch sees decoded frames only.
void Session::handle(std::string_view bytes) {
  auto decoded = p::DecodeInbound(bytes);
  if (!decoded) {
    sendError("", "", p::kCodeBadRequest, "geçersiz JSON");
    return;
  }
  dispatch(*decoded);
}

// Picks the handler by comparing the type with each known constant in turn. A new client type
// needs both acceptance by Valid and a branch here: with the first alone, the frame would fall
// through the chain and get no reply.
void Session::dispatch(const p::Inbound& in) {
  if (!p::Valid(in.Type)) {
    sendError(in.ConversationID, in.ID, p::kCodeUnknownEvent,
              "bilinmeyen olay türü: " + unicode::Quote(in.Type));
    return;
  }
  const std::string_view type = in.Type;
  if (type == p::kClientPing) {
    p::Outbound pong = p::NewOutbound(p::kServerPong, in.ConversationID);
    pong.ReplyTo = in.ID;
    send(std::move(pong));
  } else if (type == p::kClientTextMessage) {
    // Decoded before anything starts, so a malformed payload costs no turn. The text and model are
    // then moved out of the payload, while the frame itself goes along for its ids.
    auto payload = p::DecodePayload<p::TextMessagePayload>(in);
    if (!payload) {
      sendError(in.ConversationID, in.ID, p::kCodeBadRequest, "text.message payload'ı geçersiz");
      return;
    }
    // The text is the agent's to check: it answers an empty one itself.
    startGeneration(std::move(payload->Text), std::move(payload->Model), in);
  } else if (type == p::kClientConversationCancel || type == p::kClientInterrupt) {
    handleCancel(in);
  } else if (type == p::kClientToolConfirmAnswer) {
    handleConfirmAnswer(in);
  } else if (type == p::kClientMemoryAnswer) {
    handleMemoryAnswer(in);
  } else if (type == p::kClientNotifyAnswer) {
    handleNotifyAnswer(in);
  } else if (type == p::kClientVoiceStart) {
    handleVoiceStart(in);
  } else if (type == p::kClientVoiceAudio) {
    handleVoiceAudio(in);
  } else if (type == p::kClientVoiceStop) {
    handleVoiceStop(in);
  } else if (type == p::kClientTTSMode) {
    handleTTSMode(in);
  } else if (type == p::kClientTTSStop) {
    handleTTSStop(in);
  }
}

// Unlike handleConfirmAnswer, this never falls back to the latest conversation: a cancel without
// an id is refused, since guessing could stop the wrong turn. A cancel that is carried out gets no
// reply from here.
void Session::handleCancel(const p::Inbound& in) {
  if (in.ConversationID.empty()) {
    sendError("", in.ID, p::kCodeBadRequest, "conversationId gerekli");
    return;
  }
  // A conversation in which this session never had a turn accepted is not its to stop.
  if (!owns(in.ConversationID)) return;
  std::string reason;
  // The payload is optional: one that does not decode still cancels, just without a reason. A
  // missing, malformed or empty reason all end up as "user".
  if (auto payload = p::DecodePayload<p::CancelPayload>(in)) reason = std::move(payload->Reason);
  if (reason.empty()) reason = "user";
  // Without an agent there is nothing to stop. The returned bool is dropped, so a cancel that
  // finds no running turn is as silent as one that succeeds.
  if (hub_->agent_) hub_->agent_->Cancel(user_id_, in.ConversationID, std::move(reason));
}

void Session::handleConfirmAnswer(const p::Inbound& in) {
  auto agent = hub_->agent_;
  // HoldsForms is asked first because ChatAgent's default ResolveConfirm reports every form as
  // expired; an agent without forms would otherwise give that answer instead of "not implemented".
  if (!agent || !agent->HoldsForms()) {
    sendError("", in.ID, p::kCodeNotImplemented, "onay akışı kapalı");
    return;
  }
  auto payload = p::DecodePayload<p::ToolConfirmAnswerPayload>(in);
  if (!payload) {
    sendError(in.ConversationID, in.ID, p::kCodeBadRequest,
              "tool.confirm.answer payload'ı geçersiz");
    return;
  }
  // Trimming serves this test only: an id of blanks is refused, but any other goes to the agent
  // exactly as sent.
  if (unicode::TrimSpace(payload->ConfirmID).empty()) {
    sendError(in.ConversationID, in.ID, p::kCodeBadRequest, "confirmId zorunlu");
    return;
  }
  std::string conversation = in.ConversationID;
  if (conversation.empty()) {
    // The latest conversation in which this session had a turn accepted: the form being
    // answered most likely came from it.
    std::lock_guard lock(mu_);
    conversation = last_owned_;
  }
  // Still empty when the frame named no conversation and this session never had a turn accepted.
  if (conversation.empty()) {
    sendError("", in.ID, p::kCodeBadRequest, "konuşma bulunamadı");
    return;
  }
  // The deadline hangs on the background context rather than the session's, so the end of the
  // session does not by itself cancel an answer being settled. mu_ is already released here, so it
  // is not held for up to 30 seconds.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  p::ToolConfirmResolvedPayload resolved =
      agent->ResolveConfirm(ctx, conversation, user_id_, *payload, group_);
  cancel();
  // Carries the conversation actually used, not the one in the frame: when an empty id fell back
  // to "c7", the client reads "c7" in the reply.
  p::Outbound answer = p::NewOutbound(p::kServerToolConfirmResolved, conversation, resolved);
  answer.ReplyTo = in.ID;
  send(std::move(answer));
}

// Looks the question up and checks its owner before applying the answer. The local shared pointer
// keeps this bridge alive to the end even if SetMemory replaces the hub's. Success sends nothing
// from here.
void Session::handleMemoryAnswer(const p::Inbound& in) {
  auto bridge = hub_->memory();
  if (!bridge) {
    sendError("", in.ID, p::kCodeNotImplemented, "bellek onay akışı kapalı");
    return;
  }
  auto payload = p::DecodePayload<p::MemoryAnswerPayload>(in);
  if (!payload) {
    sendError(in.ConversationID, in.ID, p::kCodeBadRequest, "memory.answer payload'ı geçersiz");
    return;
  }
  std::optional<MemoryQuestion> q;
  // A bridge without Get is treated like an unknown or expired question.
  if (bridge->Get) q = bridge->Get(payload->QuestionID);
  if (!q) {
    sendError(in.ConversationID, in.ID, p::kCodeBadRequest, "soru bulunamadı veya süresi doldu");
    return;
  }
  if (q->UserID != user_id_) {
    sendError(in.ConversationID, in.ID, p::kCodePermissionDenied, "yetkisiz");
    return;
  }
  // The question can be taken between Get and this call, which is why "not found" is handled again
  // below. A bridge without Answer produces an error of its own, which goes through the same
  // tests.
  Error err = bridge->Answer ? bridge->Answer(Context::Background(), user_id_,
                                              payload->QuestionID,
                                              MemoryAnswer{payload->Confirmed, payload->SaveAsNew})
                            : errors::New("ws: bellek yanıt işlevi yok");
  if (!err) return;
  // The sentinel is tested for being set before it is compared, so a bridge that leaves it out
  // skips this case.
  if (bridge->QuestionNotFound && errors::Is(err, bridge->QuestionNotFound)) {
    sendError(in.ConversationID, in.ID, p::kCodeBadRequest, "soru bulunamadı");
  } else if (bridge->IsValidation && bridge->IsValidation(err)) {
    sendError(in.ConversationID, in.ID, p::kCodeBadRequest,
              "bu bilgi kaydedilemedi: " + err.Message());
  } else {
    hub_->log_->Error("bellek onayı uygulanamadı", {{"err", err},
                                                     {"soru", payload->QuestionID},
                                                     {"user", user_id_},
                                                     {"conversation", in.ConversationID}});
    sendError(in.ConversationID, in.ID, p::kCodeInternal, "bellek güncellenemedi", true);
  }
}

// Does no lookup of its own, unlike handleMemoryAnswer: ownership, expiry and validity are all
// judged inside Answer and read back from the error it returns.
void Session::handleNotifyAnswer(const p::Inbound& in) {
  auto bridge = hub_->notify();
  if (!bridge || !bridge->Answer) {
    sendError(in.ConversationID, in.ID, p::kCodeNotImplemented, "bildirim akışı kapalı");
    return;
  }
  auto payload = p::DecodePayload<p::NotifyAnswerInput>(in);
  if (!payload) {
    sendError(in.ConversationID, in.ID, p::kCodeBadRequest, "notify.answer payload'ı geçersiz");
    return;
  }
  if (unicode::TrimSpace(payload->Answer).empty()) {
    sendError(in.ConversationID, in.ID, p::kCodeBadRequest, "yanıt boş olamaz");
    return;
  }
  Error err = bridge->Answer(Context::Background(), user_id_, payload->QuestionID,
                             payload->Answer);
  // The first matching case wins, so an error that matches two sentinels is told as the earlier
  // one. Success passes the frame's id to sendUnread, so it can serve as the reply.
  if (!err) {
    sendUnread(Context::Background(), in.ID);
  } else if (bridge->NotOwner && errors::Is(err, bridge->NotOwner)) {
    sendError(in.ConversationID, in.ID, p::kCodePermissionDenied, "yetkisiz");
  } else if (bridge->NotFound && errors::Is(err, bridge->NotFound)) {
    sendError(in.ConversationID, in.ID, p::kCodeBadRequest, "soru bulunamadı veya süresi doldu");
  } else if (bridge->Invalid && errors::Is(err, bridge->Invalid)) {
    // Only here does the error's own text reach the client; the other cases send fixed words.
    sendError(in.ConversationID, in.ID, p::kCodeBadRequest, err.Message());
  } else if (bridge->OutcomeUnknown && errors::Is(err, bridge->OutcomeUnknown)) {
    hub_->log_->Warn("kayıt geri okunamadı, saklanıp saklanmadığı bilinmiyor",
                     {{"err", err}, {"soru", payload->QuestionID}, {"user", user_id_}});
    sendError(in.ConversationID, in.ID, p::kCodeInternal,
              "yanıtın kaydedilip kaydedilmediği bilinmiyor", true);
  } else {
    // Any error no sentinel claimed ends here, including one whose sentinel the bridge left unset.
    // The detail goes to the log and the client gets a general message.
    hub_->log_->Error("bildirim yanıtı uygulanamadı",
                      {{"err", err}, {"soru", payload->QuestionID}, {"user", user_id_}});
    sendError(in.ConversationID, in.ID, p::kCodeInternal, "yanıt kaydedilemedi", true);
  }
}

}  // namespace kuvo::ws
