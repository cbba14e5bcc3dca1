#include "internal/agent/agent.hpp"

#include <exception>

#include "internal/agent/recall.hpp"
#include "internal/storage/readback.hpp"
#include "pkg/digest/digest.hpp"
#include "pkg/id/id.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::agent {
namespace {

constexpr int kDefaultMaxHistory = 60;

// What the user is told when the request does not fit the window it is sent with: what does not
// fit, and who can change it.
std::string tooLongText(const Error& err, int window) {
  const std::string in_window = " bağlam penceresine sığmıyor (pencere " + std::to_string(window) +
                                " token); ";
  if (errors::Is(err, ErrInstructionsTooLong)) {
    return "asistanın talimatları" + in_window +
           "yönetici talimatları kısaltabilir ya da bağlam boyutunu büyütebilir";
  }
  if (errors::Is(err, ErrResultTooLong)) {
    return "araç sonuçları" + in_window + "bağlam boyutunu büyütün";
  }
  return "mesaj" + in_window + "mesajı kısaltın ya da bağlam boyutunu büyütün";
}

// The warning logged for a turn that ended so.
std::string_view tooLongLog(const Error& err) {
  if (errors::Is(err, ErrInstructionsTooLong)) return "asistan talimatları bağlam penceresine sığmadı";
  if (errors::Is(err, ErrResultTooLong)) return "araç sonuçları bağlam penceresine sığmadı";
  return "mesaj bağlam penceresine sığmadı";
}
constexpr int kDefaultMaxInputRunes = 8000;
constexpr auto kDefaultGenerationTimeout = std::chrono::seconds(300);
constexpr int kMinContextWindow = 512;
constexpr int kDefaultContextWindow = 131072;
constexpr int kDefaultReserve = 1024;
constexpr int kDefaultIterations = 4;
constexpr int kMaxIterations = 8;
constexpr auto kStoreTimeout = std::chrono::seconds(10);
// A message the store refused is tried again a few times, each wait twice the one before,
// within about two seconds in all: enough to ride out a dropped database connection or a
// fail-over, short enough that the client is not kept long waiting.
constexpr int kStoreRetryAttempts = 4;
constexpr auto kStoreRetryBackoff = std::chrono::milliseconds(250);
constexpr auto kStoreRetryWindow = std::chrono::milliseconds(2500);

// What the client is told of a message whose store lost its acknowledgement and could not be
// read back in time: it may be kept or not.
constexpr std::string_view kUserMessageUnknown = "mesajın kaydedilip kaydedilmediği bilinmiyor";
constexpr std::string_view kReplyUnknown = "yanıtın kaydedilip kaydedilmediği bilinmiyor";
// What the client is told of a conversation that is not there, or no longer: deleted, it keeps
// nothing a retry could add to.
constexpr std::string_view kConversationGone = "konuşma bulunamadı";

constexpr std::string_view kStatusComplete = "complete";
constexpr std::string_view kStatusInterrupted = "interrupted";
constexpr std::string_view kStatusError = "error";

Config withDefaults(Config cfg) {
  if (cfg.MaxHistory <= 0) cfg.MaxHistory = kDefaultMaxHistory;
  if (cfg.MaxInputRunes <= 0) cfg.MaxInputRunes = kDefaultMaxInputRunes;
  if (cfg.GenerationTimeout <= std::chrono::nanoseconds::zero()) {
    cfg.GenerationTimeout = kDefaultGenerationTimeout;
  }
  if (cfg.MaxIterations <= 0) cfg.MaxIterations = kDefaultIterations;
  if (cfg.MaxIterations > kMaxIterations) cfg.MaxIterations = kMaxIterations;
  if (!cfg.Background) cfg.Background = BackgroundPool();
  return cfg;
}

// A context for one store step: it outlives the client's cancellation but not 10 s.
std::pair<Context, CancelFunc> storeContext(const Context& ctx) {
  return WithTimeout(WithoutCancel(ctx), kStoreTimeout);
}

// The id under which a turn's user message is stored. A frame sent again with its id (the
// client did not hear what became of it) names the same message, which the store then keeps
// once; without a frame id every message is new. The text is part of it, so that a client that
// numbers its frames afresh on every connection does not lose a different message to an old id.
std::string userMessageID(const Input& in, std::string_view text) {
  if (in.RequestID.empty()) return id::New("msg");
  std::string key = "user-message\n";
  for (std::string_view part : {std::string_view(in.UserID), std::string_view(in.ConversationID),
                                std::string_view(in.RequestID), text}) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  const digest::SHA256Sum sum = digest::SHA256(key);
  return "msg_" + digest::Hex(sum.data(), 12);
}

// The id under which the reply to a user message is stored. A frame sent again after its reply
// was stored finds that reply under it, and a second reply to the one message cannot be stored
// beside the first; a message without a frame id is new, and so is its reply.
std::string replyMessageID(const Input& in, std::string_view user_message_id) {
  if (in.RequestID.empty()) return id::New("msg");
  const digest::SHA256Sum sum = digest::SHA256("assistant-reply\n" + std::string(user_message_id));
  return "msg_" + digest::Hex(sum.data(), 12);
}

// The state a turn whose reply was stored with that status closed in.
std::string_view finalStateOf(std::string_view status) {
  if (status == kStatusComplete) return protocol::kStateIdle;
  if (status == kStatusInterrupted) return protocol::kStateInterrupted;
  return protocol::kStateError;
}

std::string panicText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "bilinmeyen hata";
  }
}

// Runs the stored function once when the scope ends, whichever way it ends.
class releaseOnExit {
 public:
  explicit releaseOnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~releaseOnExit() {
    if (fn_) fn_();
  }
  releaseOnExit(const releaseOnExit&) = delete;
  releaseOnExit& operator=(const releaseOnExit&) = delete;

 private:
  std::function<void()> fn_;
};

// How a turn ended, as the client and the bus learn it.
struct outcome {
  std::string_view status;
  std::string_view finalState;
  event::Type eventType;
  nlohmann::json eventData;
  // The frame after "assistant.text.final", if any: its type and payload.
  std::optional<std::pair<std::string_view, nlohmann::ordered_json>> lastFrame;
};

}  // namespace

Agent::Agent(std::shared_ptr<conversation::Service> svc, std::shared_ptr<llm::Provider> provider,
             std::optional<prompt::Builder> builder, std::shared_ptr<event::Bus> bus,
             std::shared_ptr<log::Logger> logger, Config cfg)
    : svc_(std::move(svc)),
      llm_(std::move(provider)),
      prompt_(builder ? std::move(*builder) : prompt::Default()),
      ctxm_(ctxmgr::New(ctxmgr::Config{
          cfg.ContextWindow < kMinContextWindow ? kDefaultContextWindow : cfg.ContextWindow,
          kDefaultReserve, nullptr})),
      bus_(std::move(bus)),
      log_(logger ? std::move(logger) : log::Default()),
      cfg_(withDefaults(std::move(cfg))) {
  std::tie(bg_, bg_cancel_) = WithCancel(Context::Background());
}

Agent::~Agent() { Close(Context::Background()); }

std::shared_ptr<Agent> New(std::shared_ptr<conversation::Service> svc,
                           std::shared_ptr<llm::Provider> provider,
                           std::optional<prompt::Builder> builder,
                           std::shared_ptr<event::Bus> bus, std::shared_ptr<log::Logger> logger,
                           Config cfg) {
  return std::make_shared<Agent>(std::move(svc), std::move(provider), std::move(builder),
                                 std::move(bus), std::move(logger), std::move(cfg));
}

void StopTurnsOnDelete(conversation::Service& svc, const std::shared_ptr<Agent>& agent) {
  svc.OnDeleted([weak = std::weak_ptr<Agent>(agent)](const std::string& user_id,
                                                     const std::string& conversation_id) {
    if (auto a = weak.lock()) a->ConversationDeleted(user_id, conversation_id);
  });
}

void Agent::SetTools(std::shared_ptr<ToolRunner> runner, std::shared_ptr<ToolCatalog> catalog) {
  runner_ = std::move(runner);
  catalog_ = std::move(catalog);
}
void Agent::SetSkills(std::shared_ptr<SkillRetriever> skills) { skills_ = std::move(skills); }
void Agent::SetKnowledge(std::shared_ptr<KnowledgeRetriever> knowledge) {
  knowledge_ = std::move(knowledge);
}
void Agent::SetMemory(std::shared_ptr<MemoryRecaller> recaller,
                      std::shared_ptr<MemoryLearner> learner) {
  memory_ = std::move(recaller);
  learner_ = std::move(learner);
}
void Agent::SetPersonas(std::shared_ptr<PersonaSource> personas) {
  personas_ = std::move(personas);
}

// ---------------------------------------------------------------------------------------------
// Run bookkeeping

std::optional<Agent::begun> Agent::begin(const Context& ctx, const Input& in, const Emit& emit) {
  const std::string& conversation_id = in.ConversationID;
  std::lock_guard lock(mu_);
  if (closed_ || active_.contains(conversation_id)) return std::nullopt;
  auto [run_ctx, cancel] = WithTimeout(ctx, cfg_.GenerationTimeout);
  const std::uint64_t serial = ++serial_;
  auto gone = std::make_shared<std::atomic<bool>>(false);
  active_.emplace(conversation_id, run{cancel, "", emit, in.UserID, serial, in.Turn, gone});
  wg_->Add();
  // Only this run's own entry is removed: once the slot is free, the conversation's next turn
  // may already hold it.
  auto vacate = [this, conversation_id, serial] {
    std::lock_guard l(mu_);
    auto it = active_.find(conversation_id);
    if (it != active_.end() && it->second.serial == serial) active_.erase(it);
  };
  auto release = [cancel, vacate, wg = wg_] {
    cancel();
    vacate();
    wg->Done();
  };
  return begun{run_ctx, std::move(vacate), std::move(release), std::move(gone)};
}

Emit Agent::emitFor(const std::string& conversation_id) {
  std::lock_guard lock(mu_);
  auto it = active_.find(conversation_id);
  return it == active_.end() ? Emit() : it->second.emit;
}

std::string Agent::takeReason(const std::string& conversation_id) {
  std::lock_guard lock(mu_);
  auto it = active_.find(conversation_id);
  return it == active_.end() ? std::string() : it->second.reason;
}

bool Agent::Cancel(std::string_view user_id, std::string_view conversation_id,
                   std::string reason, std::uint64_t turn) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(conversation_id);
    // Someone else's turn is not ours to stop; it looks the same as no turn at all.
    if (it == active_.end() || it->second.userID != user_id) return false;
    if (turn != 0 && it->second.turn != turn) return false;
    if (it->second.reason.empty()) it->second.reason = std::move(reason);
    cancel = it->second.cancel;
  }
  cancel();
  return true;
}

bool Agent::ConversationDeleted(std::string_view user_id, std::string_view conversation_id) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(conversation_id);
    if (it == active_.end() || it->second.userID != user_id) return false;
    if (it->second.reason.empty()) it->second.reason = std::string(kDeletedReason);
    // Set before the cancel, so that no piece the model sends on meanwhile goes out.
    it->second.gone->store(true);
    cancel = it->second.cancel;
  }
  cancel();
  return true;
}

Error Agent::Close(const Context& ctx) {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, r] : active_) {
      if (r.reason.empty()) r.reason = "shutdown";
      cancels.push_back(r.cancel);
    }
  }
  // Cancelling runs callbacks registered on the contexts; do it without the agent lock.
  if (bg_cancel_) bg_cancel_();
  for (auto& c : cancels) c();

  auto wg = wg_;
  auto stop = ctx.AfterFunc([wg] {
    std::lock_guard l(wg->mu);
    wg->cv.notify_all();
  });
  Error err;
  {
    std::unique_lock l(wg->mu);
    wg->cv.wait(l, [&] { return wg->count == 0 || ctx.Done(); });
    if (wg->count != 0) err = ctx.Err();
  }
  stop();
  return err;
}

void Agent::publish(const Context& ctx, const event::Type& type, const Input& in,
                    nlohmann::json data) {
  if (!bus_) return;
  event::Event ev;
  ev.Type = type;
  ev.UserID = in.UserID;
  ev.ConversationID = in.ConversationID;
  ev.Data = std::move(data);
  bus_->Publish(ctx, std::move(ev));
}

void Agent::send(std::string_view type, nlohmann::ordered_json payload, const Input& in) {
  Emit emit = emitFor(in.ConversationID);
  if (!emit) return;
  protocol::Outbound out = protocol::NewOutbound(type, in.ConversationID, std::move(payload));
  out.ReplyTo = in.RequestID;
  emit(std::move(out));
}

// ---------------------------------------------------------------------------------------------
// Settings read per turn

llm::Options Agent::llmOptions() {
  if (!cfg_.OptionsFunc) return cfg_.Options;
  try {
    return cfg_.OptionsFunc();
  } catch (...) {
    log_->Error("ayarlar okunamadı, statik varsayılana düşüldü",
                {{"panic", panicText(std::current_exception())}});
    return cfg_.Options;
  }
}

std::string Agent::resolveModel(const std::string& requested) {
  std::string model = unicode::TrimSpace(requested);
  if (!model.empty() || !cfg_.ModelFunc) return model;
  try {
    return unicode::TrimSpace(cfg_.ModelFunc());
  } catch (...) {
    log_->Error("model ayarı okunamadı, sağlayıcı varsayılanına düşüldü",
                {{"panic", panicText(std::current_exception())}});
    return "";
  }
}

bool Agent::toolsEnabled(const std::string& user_id) {
  if (!runner_ || !catalog_ || !llm::SupportsToolCalling(llm_.get())) return false;
  const SharedTools offered = catalog_->Offered(Context::Background(), user_id);
  return offered && !offered->empty();
}

// ---------------------------------------------------------------------------------------------
// The turn

Error Agent::storeWithRetry(const Context& ctx, const Input& in, std::string_view warning,
                            const std::function<Error(const Context&)>& step,
                            const std::function<Result<bool>(const Context&)>& settle) {
  const storeTries tries = retryStore(ctx, in, warning, step);
  const Error& err = tries.last;
  // A conversation deleted meanwhile took the message with it; a store that refused every try
  // kept none of them.
  if (!err || errors::Is(err, conversation::ErrNotFound) || !tries.inDoubt) return err;
  // Every try may have reached the store and lost only its acknowledgement: what the store
  // holds decides, before the client is told anything. A store that cannot answer yet is asked
  // again until the store's time is up (or the agent closes), and so is one that does not hold
  // the record while an earlier try may still land; the client of a message whose fate is
  // still open is told just that, never that it was not kept.
  const Error written = tries.mayLand && !storage::MayLand(err) ? tries.mayLand : err;
  Result<bool> last = Fail(ErrDeadlineExceeded);
  const Error settled = storage::Settle(bg_, Context::Clock::now() + kStoreTimeout, written,
                                        [&](const Context& rctx) { return last = settle(rctx); });
  if (!settled) return {};
  if (!errors::Is(settled, storage::ErrOutcomeUnknown)) return err;
  if (!last) {
    log_->Warn("kayıt geri okunamadı, saklanıp saklanmadığı bilinmiyor",
               {{"err", last.error()}, {"conversation", in.ConversationID}});
  } else {
    log_->Warn(
        "kayıt geri okumada bulunamadı ama hâlâ yazılabilir, saklanıp saklanmadığı bilinmiyor",
        {{"err", written}, {"conversation", in.ConversationID}});
  }
  return settled;
}

Agent::storeTries Agent::retryStore(const Context& ctx, const Input& in,
                                     std::string_view warning,
                                     const std::function<Error(const Context&)>& step) {
  storeTries tries;
  using steady = std::chrono::steady_clock;
  const auto give_up = steady::now() + kStoreRetryWindow;
  auto backoff = std::chrono::duration_cast<steady::duration>(kStoreRetryBackoff);
  for (int attempt = 1;; ++attempt) {
    auto [sctx, scancel] = storeContext(ctx);
    tries.last = step(sctx);
    scancel();
    if (!tries.last) return tries;
    tries.inDoubt = tries.inDoubt || errors::Is(tries.last, storage::ErrUnavailable);
    if (!tries.mayLand && storage::MayLand(tries.last)) tries.mayLand = tries.last;
    if (attempt == kStoreRetryAttempts || errors::Is(tries.last, conversation::ErrNotFound) ||
        steady::now() + backoff > give_up) {
      return tries;
    }
    log_->Warn(warning, {{"err", tries.last},
                         {"conversation", in.ConversationID},
                         {"deneme", attempt + 1}});
    // At shutdown the process is going away; the client learns the message was not kept.
    if (bg_.WaitFor(backoff)) return tries;
    backoff *= 2;
  }
}

conversation::UserMessageResult Agent::storeUserMessage(const Context& ctx, const Input& in,
                                                        const std::string& text,
                                                        const std::string& message_id) {
  conversation::UserMessageResult stored;
  // The last attempt's failure, if any, is the one in `stored`, unless the read-back could not
  // tell whether the message is kept.
  Error err = storeWithRetry(
      ctx, in, "kullanıcı mesajı kaydedilemedi, yeniden denenecek",
      [&](const Context& sctx) {
        stored = svc_->AddUserMessage(sctx, in.UserID, in.ConversationID, text, message_id);
        // A stored message is not written again for the title's sake.
        return stored.Stored ? Error() : stored.Err;
      },
      [&](const Context& sctx) -> Result<bool> {
        conversation::UserMessageResult found =
            svc_->SettleUserMessage(sctx, in.UserID, in.ConversationID, text, message_id);
        if (!found.Stored) {
          if (found.Err) return Fail(found.Err);
          return false;
        }
        stored = std::move(found);
        return true;
      });
  if (errors::Is(err, storage::ErrOutcomeUnknown)) stored = {std::nullopt, "", err};
  return stored;
}

std::optional<conversation::Message> Agent::earlierReply(
    const Context& ctx, const Input& in, const std::vector<conversation::Message>& history,
    std::string_view message_id, std::string_view reply_id) {
  if (in.RequestID.empty()) return std::nullopt;
  bool message_read = false;
  for (const conversation::Message& m : history) {
    if (m.ID == reply_id && m.Role == conversation::kRoleAssistant) return m;
    message_read = message_read || m.ID == message_id;
  }
  // Whatever answered the message was stored after it, so the history would hold it too.
  if (message_read) return std::nullopt;
  // A message older than the history reaches.
  auto [sctx, scancel] = storeContext(ctx);
  auto found = svc_->GetMessage(sctx, in.ConversationID, std::string(reply_id));
  scancel();
  if (found && found->Role == conversation::kRoleAssistant) return std::move(*found);
  if (!found && !errors::Is(found.error(), conversation::ErrNotFound)) {
    // The turn runs again; a reply stored earlier keeps its id, so this one is not stored too.
    log_->Warn("önceki yanıt okunamadı",
               {{"err", found.error()}, {"conversation", in.ConversationID}});
  }
  return std::nullopt;
}

Error Agent::storeReply(const Context& ctx, const Input& in,
                        const conversation::AssistantInput& msg) {
  // Forms the user answered before the message existed are settled once it does.
  auto settleForms = [&](const Context& sctx) {
    if (!msg.ToolConfirms.empty()) applyEarlyResolutions(sctx, msg.ToolConfirms, in);
  };
  return storeWithRetry(
      ctx, in, "asistan mesajı kaydedilemedi, yeniden denenecek",
      [&](const Context& sctx) -> Error {
        auto saved = svc_->AddAssistantMessage(sctx, in.ConversationID, msg);
        if (!saved) return saved.error();
        settleForms(sctx);
        return {};
      },
      [&](const Context& sctx) -> Result<bool> {
        Result<bool> found = svc_->SettleAssistantMessage(sctx, in.ConversationID, msg);
        if (found && *found) settleForms(sctx);
        return found;
      });
}

void Agent::HandleText(const Context& ctx, const Emit& emit, Input in) {
  auto frame = [&](std::string_view type, nlohmann::ordered_json payload) {
    protocol::Outbound out = protocol::NewOutbound(type, in.ConversationID, std::move(payload));
    out.ReplyTo = in.RequestID;
    if (emit) emit(std::move(out));
  };
  // Frees the conversation's run slot once the turn holds it. Every turn frees it before its
  // last frame, so a client that answers that frame at once never meets its own turn as "busy".
  std::function<void()> vacate;
  auto fail = [&](std::string_view code, std::string message, bool retryable) {
    if (vacate) vacate();
    frame(protocol::kServerError,
          protocol::ErrorPayload{std::string(code), std::move(message), retryable});
  };
  auto state = [&](std::string_view s) {
    frame(protocol::kServerConversationState, protocol::StatePayload{std::string(s)});
  };

  // 1. The message itself.
  const std::string text = unicode::TrimSpace(in.Payload.Text);
  if (in.ConversationID.empty()) {
    return fail(protocol::kCodeBadRequest, "conversationId gerekli", false);
  }
  if (text.empty()) return fail(protocol::kCodeBadRequest, "mesaj boş olamaz", false);
  if (unicode::RuneCount(text) > static_cast<std::size_t>(cfg_.MaxInputRunes)) {
    return fail(protocol::kCodeTooLarge,
                "mesaj en fazla " + std::to_string(cfg_.MaxInputRunes) + " karakter olabilir",
                false);
  }

  // 2. The conversation must be the caller's before its run slot is touched: someone else's
  // answers exactly as a missing one, so its id cannot be probed ("busy" against not found)
  // and a flood of foreign messages cannot keep the owner's turns out.
  {
    auto [sctx, scancel] = storeContext(ctx);
    auto owned = svc_->Get(sctx, in.UserID, in.ConversationID);
    scancel();
    if (!owned) {
      if (errors::Is(owned.error(), conversation::ErrNotFound)) {
        return fail(protocol::kCodeBadRequest, std::string(kConversationGone), false);
      }
      log_->Error("konuşma okunamadı",
                  {{"err", owned.error()}, {"conversation", in.ConversationID}});
      return fail(protocol::kCodeInternal, "mesaj kaydedilemedi", true);
    }
  }
  auto slot = begin(ctx, in, emit);
  if (!slot) {
    return fail(protocol::kCodeBusy, "bu konuşmada zaten bir yanıt üretiliyor", true);
  }
  releaseOnExit release(std::move(slot->release));
  vacate = std::move(slot->vacate);
  const Context run_ctx = slot->ctx;

  // 3-4. Store the user message; its first message may name the conversation.
  const std::string message_id = userMessageID(in, text);
  {
    conversation::UserMessageResult stored = storeUserMessage(ctx, in, text, message_id);
    if (stored.Err && !stored.Stored) {
      if (errors::Is(stored.Err, conversation::ErrNotFound)) {
        return fail(protocol::kCodeBadRequest, std::string(kConversationGone), false);
      }
      // Sending the frame again with its id is safe: a kept message is not stored twice.
      if (errors::Is(stored.Err, storage::ErrOutcomeUnknown)) {
        return fail(protocol::kCodeInternal, std::string(kUserMessageUnknown), true);
      }
      log_->Error("kullanıcı mesajı kaydedilemedi",
                  {{"err", stored.Err}, {"conversation", in.ConversationID}});
      return fail(protocol::kCodeInternal, "mesaj kaydedilemedi", true);
    }
    // The message is kept; a conversation left untitled is no reason to drop the turn, and
    // stopping it would make the client send the message a second time.
    if (stored.Err) {
      log_->Warn("konuşma başlığı güncellenemedi",
                 {{"err", stored.Err}, {"conversation", in.ConversationID}});
    }
    if (!stored.NewTitle.empty()) {
      frame(protocol::kServerConversationUpdated,
            protocol::ConversationUpdatedPayload{stored.NewTitle});
    }
  }

  // The memory recall needs only the stored message: started here, it runs on a pooled thread
  // while this one reads the history and plans, instead of after them. A turn that ends before
  // it takes the memories has them looked up only if a thread had already begun.
  const auto recall_started = std::chrono::steady_clock::now();
  PendingRecall memories = recallMemoriesAsync(run_ctx, in.UserID, text);

  // 5.
  publish(ctx, event::kUserMessageReceived, in);

  // 6. History, ending with this message.
  std::vector<conversation::Message> history;
  {
    auto [sctx, scancel] = storeContext(ctx);
    auto got = svc_->Messages(sctx, in.UserID, in.ConversationID, cfg_.MaxHistory);
    scancel();
    if (!got) {
      // Deleted since the message was stored.
      if (errors::Is(got.error(), conversation::ErrNotFound)) {
        return fail(protocol::kCodeBadRequest, std::string(kConversationGone), false);
      }
      log_->Error("geçmiş okunamadı", {{"err", got.error()}, {"conversation", in.ConversationID}});
      return fail(protocol::kCodeInternal, "konuşma geçmişi okunamadı", true);
    }
    history = std::move(*got);
  }

  // 7. The message was sent before, and its turn stored a reply the client never saw: the
  // client gets that reply again as the turn ended, instead of a second one.
  const std::string reply_id = replyMessageID(in, message_id);
  if (auto earlier = earlierReply(ctx, in, history, message_id, reply_id)) {
    vacate();
    frame(protocol::kServerAssistantTextFinal,
          protocol::TextFinalPayload{earlier->ID, earlier->Content, earlier->Status,
                                     earlier->Model, earlier->PromptTokens,
                                     earlier->CompletionTokens, earlier->LatencyMs});
    const std::string_view closed = finalStateOf(earlier->Status);
    state(closed);
    if (closed != protocol::kStateIdle) state(protocol::kStateIdle);
    return;
  }

  // 8-9.
  state(protocol::kStateThinking);
  frame(protocol::kServerAssistantThinking, protocol::ThinkingPayload{reply_id});
  publish(ctx, event::kAgentStarted, in, {{"messageId", reply_id}});

  // 10-13. Plan, recall and prompt.
  const llm::Options opts = llmOptions();
  const bool tools_on = toolsEnabled(in.UserID);
  turnPlan p = plan(run_ctx, in.UserID, text);
  p.passages = retrieveKnowledge(run_ctx, in.UserID, text);
  // Readied before the wait: the history's part of the prompt does not depend on the memories.
  preparedHistory dialogue = prepareHistory(std::move(history));
  // Answers after the recall's own deadline are of no use to the prompt; do not wait for them.
  p.memories = memories.Take(recall_started + kMemoryRecallTimeout);
  turnRequest request = buildMessages(std::move(dialogue), opts, tools_on, p);
  const ctxmgr::FitReport& report = request.report;
  if (report.Dropped > 0 || report.Clipped) {
    log_->Info("bağlam kırpıldı", {{"conversation", in.ConversationID},
                                   {"dropped", report.Dropped},
                                   {"clipped", report.Clipped},
                                   {"estimatedTokens", report.EstimatedTokens},
                                   {"window", report.Window}});
  }

  // 14-15. Generate, streaming every piece to the client as it comes.
  const auto started = std::chrono::steady_clock::now();
  bool speaking = false;
  // The pieces are the most frequent frames by far; theirs are written from text prepared once.
  const protocol::TextDeltaFrames deltas(in.ConversationID, in.RequestID, reply_id);
  const std::shared_ptr<const std::atomic<bool>> gone = slot->gone;
  llm::DeltaFunc on_delta = [&](std::string_view piece) -> Error {
    // The conversation is gone: what the model still sends before it stops is of no use.
    if (gone->load()) return {};
    if (!speaking) {
      speaking = true;
      state(protocol::kStateSpeaking);
    }
    if (emit) emit(deltas.Frame(piece, std::chrono::system_clock::now()));
    return {};
  };
  runState st;
  llm::Result result;
  // The model is never asked without the user's message.
  const int window = report.Window;
  const int fixed = request.fixed;
  const Error refused = refusalError(request.refused);
  const Error err =
      refused ? refused
              : generate(run_ctx, st, p, on_delta, in, std::move(request), opts, result);

  // 16-18. How it ended.
  const std::int64_t latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            started)
          .count();
  const std::string stored_reason = takeReason(in.ConversationID);
  auto errorFrame = [&](std::string message) {
    return std::make_pair(
        protocol::kServerError,
        nlohmann::ordered_json(protocol::ErrorPayload{std::string(protocol::kCodeLLMError),
                                                      std::move(message), true}));
  };
  const bool blank = unicode::TrimSpace(result.Content).empty();
  // The run context tells cancellation from a passed deadline even when the error that came
  // back does not carry it.
  const bool cancelled =
      err && (errors::Is(err, ErrCanceled) ||
              (run_ctx.Done() && errors::Is(run_ctx.Err(), ErrCanceled) &&
               !errors::Is(err, ErrDeadlineExceeded)));
  const bool timed_out = err && !cancelled &&
                         (errors::Is(err, ErrDeadlineExceeded) ||
                          (run_ctx.Done() && errors::Is(run_ctx.Err(), ErrDeadlineExceeded)));
  // A form shown to the user is an answer in its own right, even when the model added no text.
  const bool form_shown = !st.confirms.empty();
  outcome o;
  if (!err && blank && !form_shown) {
    o = {kStatusError, protocol::kStateError, event::kAgentFailed,
         {{"messageId", reply_id}, {"error", "empty response"}},
         errorFrame("model boş yanıt döndürdü")};
  } else if (!err) {
    o = {kStatusComplete, protocol::kStateIdle, event::kAgentCompleted,
         {{"messageId", reply_id}, {"latencyMs", latency}}, std::nullopt};
  } else if (cancelled) {
    std::string reason = stored_reason;
    if (reason.empty()) reason = ctx.Done() ? "disconnect" : "user";
    auto f = std::make_pair(protocol::kServerAssistantInterrupted,
                            nlohmann::ordered_json(protocol::InterruptedPayload{
                                reply_id, result.Content, reason}));
    o = {kStatusInterrupted, protocol::kStateInterrupted, event::kConversationInterrupted,
         {{"messageId", reply_id}, {"reason", reason}}, std::move(f)};
  } else if (errors::Is(err, ErrTooLongForWindow) || errors::Is(err, ErrInstructionsTooLong) ||
             errors::Is(err, ErrResultTooLong)) {
    std::vector<log::Attr> fields = {{"conversation", in.ConversationID}, {"window", window}};
    if (errors::Is(err, ErrInstructionsTooLong)) fields.push_back({"talimatToken", fixed});
    log_->LogAttrs(log::Level::kWarn, tooLongLog(err), fields);
    o = {kStatusError, protocol::kStateError, event::kAgentFailed,
         {{"messageId", reply_id}, {"error", err.Message()}},
         std::make_pair(protocol::kServerError, nlohmann::ordered_json(protocol::ErrorPayload{
                                                    std::string(protocol::kCodeTooLarge),
                                                    tooLongText(err, window), false}))};
  } else if (timed_out) {
    o = {kStatusError, protocol::kStateError, event::kAgentFailed,
         {{"messageId", reply_id}, {"error", "timeout"}}, errorFrame("yanıt süresi aşıldı")};
  } else {
    log_->Warn("LLM üretimi başarısız", {{"err", err}, {"conversation", in.ConversationID}});
    o = {kStatusError, protocol::kStateError, event::kAgentFailed,
         {{"messageId", reply_id}, {"error", err.Message()}},
         errorFrame("LLM isteği başarısız: " + err.Message())};
  }
  publish(ctx, o.eventType, in, std::move(o.eventData));

  // 19. The model that answered.
  std::string model = resolveModel(in.Payload.Model);
  if (!unicode::TrimSpace(result.Model).empty()) model = result.Model;

  // 20. Store the reply, even when the client has gone; a conversation deleted under the turn
  // has nowhere to keep it.
  std::string_view reply_lost;
  bool conversation_gone = gone->load();
  if (!conversation_gone && (!blank || form_shown)) {
    conversation::AssistantInput msg;
    msg.ID = reply_id;
    msg.Content = result.Content;
    msg.Status = std::string(o.status);
    msg.Model = model;
    msg.PromptTokens = result.PromptTokens;
    msg.CompletionTokens = result.CompletionTokens;
    msg.LatencyMs = latency;
    msg.ToolRuns = st.runs;
    msg.ToolConfirms = st.confirms;
    if (Error err = storeReply(ctx, in, msg)) {
      if (errors::Is(err, conversation::ErrNotFound)) {
        conversation_gone = true;
      } else if (errors::Is(err, storage::ErrOutcomeUnknown)) {
        reply_lost = kReplyUnknown;
      } else {
        log_->Error("asistan mesajı kaydedilemedi",
                    {{"err", err}, {"conversation", in.ConversationID}});
        reply_lost = "yanıt kaydedilemedi";
      }
    }
  }

  // 21. Only completed turns are learned from.
  if (o.status == kStatusComplete) learn(in, text, model, opts);

  // 22-24. The slot is free before the closing frames go out.
  vacate();
  frame(protocol::kServerAssistantTextFinal,
        protocol::TextFinalPayload{reply_id, result.Content, std::string(o.status), model,
                                   result.PromptTokens, result.CompletionTokens, latency});
  if (o.lastFrame) frame(o.lastFrame->first, std::move(o.lastFrame->second));
  // The client has just seen the reply; it must not take it for kept, nor send it again into a
  // conversation that is gone.
  if (conversation_gone) {
    frame(protocol::kServerError,
          protocol::ErrorPayload{std::string(protocol::kCodeBadRequest),
                                 std::string(kConversationGone), false});
  } else if (!reply_lost.empty()) {
    frame(protocol::kServerError, protocol::ErrorPayload{std::string(protocol::kCodeInternal),
                                                         std::string(reply_lost), true});
  }
  state(o.finalState);
  if (o.finalState != protocol::kStateIdle) state(protocol::kStateIdle);
  // 25. The rest of the release runs as `release` goes out of scope.
}

}  // namespace kuvo::agent
