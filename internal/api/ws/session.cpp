#include "internal/api/ws/session.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "pkg/id/id.hpp"

namespace kuvo::ws {

using namespace std::chrono_literals;

namespace {

// Frames whose handling may wait: answers reach a store or a held form, and the voice frames
// that stop a speaker wait for its speaking to end. They run on a frame thread while reading
// waits. The rest never block ("voice.stop" hands its transcription to a frame thread itself).
bool mayBlock(std::string_view type) {
  return type == protocol::kClientToolConfirmAnswer || type == protocol::kClientMemoryAnswer ||
         type == protocol::kClientNotifyAnswer || type == protocol::kClientVoiceStart ||
         type == protocol::kClientTTSMode || type == protocol::kClientTTSStop;
}

// Why a read loop ended on a frame whose login session no longer holds.
const Error ErrLoginEnded = errors::New("ws: oturum sona erdi");

// How long reading waits for the replay at connect. A replay the stores answer promptly still
// comes before any answer to the client's frames; one that waits on a store that does not
// answer holds neither the client's frames nor the socket's heartbeat for longer than this.
constexpr auto kReplayLead = std::chrono::milliseconds(250);

}  // namespace

// ---------------------------------------------------------------------------------------------
// jobGroup

namespace {

// Idle threads kept for the next job, and how long each waits for one.
constexpr int kIdleThreads = 8;
constexpr auto kIdleWait = std::chrono::seconds(30);

}  // namespace

struct jobGroup::state {
  std::mutex mu;
  std::condition_variable work;   // idle threads wait here for a job
  std::condition_variable ended;  // a thread ended
  std::deque<std::function<void()>> queue;
  int idle = 0;     // threads waiting for a job
  int threads = 0;  // threads alive
  bool stopping = false;
};

namespace {
// The group whose job the current thread runs, if any.
thread_local const void* t_group = nullptr;
}  // namespace

jobGroup::jobGroup() : s_(std::make_shared<state>()) {}

jobGroup::~jobGroup() {
  std::unique_lock lock(s_->mu);
  s_->stopping = true;
  s_->work.notify_all();
  const int self = t_group == s_.get() ? 1 : 0;
  s_->ended.wait(lock, [&] { return s_->threads == self; });
}

void jobGroup::Go(std::function<void()> fn) {
  std::lock_guard lock(s_->mu);
  s_->queue.push_back(std::move(fn));
  if (s_->idle >= static_cast<int>(s_->queue.size())) {
    s_->work.notify_one();
    return;
  }
  ++s_->threads;
  try {
    // Detached: the thread frees its stack as it ends, and holds the state itself.
    std::thread(work, s_).detach();
  } catch (...) {
    // No thread could be started: the job is not taken on.
    --s_->threads;
    s_->queue.pop_back();
    throw;
  }
}

void jobGroup::work(std::shared_ptr<state> s) {
  t_group = s.get();
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      std::function<void()> fn = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (s->stopping || s->idle >= kIdleThreads) break;
    ++s->idle;
    const bool woken = s->work.wait_for(lock, kIdleWait,
                                        [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    if (!woken) break;
  }
  --s->threads;
  s->ended.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Session

Session::Session(std::shared_ptr<Hub> hub, std::shared_ptr<Conn> conn, std::string user_id,
                 const Context& parent, std::optional<Login> login, std::string group)
    : hub_(std::move(hub)), conn_(std::move(conn)), user_id_(std::move(user_id)),
      group_(std::move(group)), login_(std::move(login)), id_(id::New("ws")),
      caller_{group_, login_ ? user_id_ : std::string()} {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
}

bool Session::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Session::send(protocol::Outbound frame) {
  // A frame written ahead (the reply's pieces) goes out as its bytes stand. Only a hub that can
  // speak reads the frame again afterwards; without one, the bytes need no copy.
  if (!frame.Encoded.empty() && !hub_->HasTTS()) {
    sendEncoded(std::move(frame.Encoded));
    return;
  }
  std::string bytes;
  try {
    bytes = protocol::Encode(frame);
  } catch (const std::exception& e) {
    hub_->log_->Error("ws olayı serileştirilemedi", {{"type", frame.Type}, {"err", e.what()}});
  }
  if (!bytes.empty()) sendEncoded(std::move(bytes));
  // Only once the frame is queued: the speaker thread answers at once, and its audio must not
  // overtake the text it speaks, nor its "tts.done" the final frame.
  interceptSpeech(frame);
}

void Session::sendEncoded(std::string bytes) {
  http::SendStatus status;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    status = conn_->TrySend(std::move(bytes));
  }
  if (status == http::SendStatus::kFull) {
    logSlow();
    // The sender must not wait for a client that does not read.
    close(CloseMode::kAbort);
  }
  // kClosed: the connection is already gone and the read loop ends the session.
}

void Session::logSlow() {
  hub_->log_->Warn("ws istemcisi yavaş: giden kuyruk doldu, bağlantı kapatılıyor",
                   {{"user", user_id_}});
}

void Session::sendError(const std::string& conversation_id, const std::string& reply_to,
                        std::string_view code, std::string message, bool retryable) {
  protocol::Outbound frame = protocol::NewOutbound(
      protocol::kServerError, conversation_id,
      protocol::ErrorPayload{std::string(code), std::move(message), retryable});
  frame.ReplyTo = reply_to;
  send(std::move(frame));
}

bool Session::takeSlot() {
  std::lock_guard lock(slot_mu_);
  if (slots_used_ >= hub_->opts_.MaxConcurrent) return false;
  ++slots_used_;
  return true;
}

void Session::freeSlot() {
  std::lock_guard lock(slot_mu_);
  --slots_used_;
}

void Session::markOwned(const std::string& conversation_id) {
  std::lock_guard lock(mu_);
  owned_.insert(conversation_id);
  last_owned_ = conversation_id;
}

bool Session::owns(const std::string& conversation_id) const {
  std::lock_guard lock(mu_);
  return owned_.contains(conversation_id);
}

void Session::sendBusy(const std::string& conversation_id, const std::string& reply_to) {
  sendError(conversation_id, reply_to, protocol::kCodeBusy,
            "bu bağlantıda çok fazla eşzamanlı yanıt üretiliyor", true);
}

void Session::startGeneration(std::string text, std::string model,
                              const protocol::Inbound& frame) {
  if (!takeSlot()) {
    sendBusy(frame.ConversationID, frame.ID);
    return;
  }
  auto turn = std::make_shared<chatTurn>();
  turn->session = shared_from_this();
  turn->in = agent::Input{user_id_, frame.ConversationID, frame.ID,
                          protocol::TextMessagePayload{std::move(text), std::move(model)}};
  turn->in.AddressGroup = group_;
  // The socket's own slots are not enough: an account may open many sockets, and every turn
  // holds a thread and the model call's descriptors until it ends. The session's end waits for
  // the turn from here on, also while it waits for a turn that gives way to it.
  holdJob();
  switch (hub_->admitTurn(turn)) {
    case Hub::admission::kRefused:
      freeSlot();
      jobDone();
      sendBusy(frame.ConversationID, frame.ID);
      return;
    case Hub::admission::kLater:
      return;
    case Hub::admission::kNow:
      break;
  }
  try {
    launchHeld([self = shared_from_this(), turn] { self->runTurn(turn); });
  } catch (...) {
    hub_->endTurn(*turn);
    freeSlot();
    jobDone();
    throw;
  }
}

bool Session::launchTurn(const std::shared_ptr<chatTurn>& turn) {
  try {
    launchHeld([self = shared_from_this(), turn] { self->runTurn(turn); });
    return true;
  } catch (...) {
    freeSlot();
    jobDone();
    sendBusy(turn->in.ConversationID, turn->in.RequestID);
    return false;
  }
}

void Session::runTurn(const std::shared_ptr<chatTurn>& turn) {
  // Whatever happens below, the turn's slots are given back, the hub's first.
  struct endOnExit {
    Session* s;
    const chatTurn& turn;
    ~endOnExit() {
      s->hub_->endTurn(turn);
      s->freeSlot();
    }
  } end{this, *turn};
  const std::string conversation = turn->in.ConversationID;
  const std::string reply_to = turn->in.RequestID;
  if (hub_->turnStarting(*turn)) {
    // It gave way while it waited for its slot: it never ran, as a turn that found none.
    sendBusy(conversation, reply_to);
    return;
  }
  // The conversation becomes this session's only once the agent accepted the turn, which it
  // shows by its first frame that is not an error: until then the conversation may be another
  // user's, and owning it would let this session cancel that user's turn. From then on a
  // cancel reaches the turn, so a turn that gives way meanwhile is stopped then.
  auto accepted = std::make_shared<std::atomic<bool>>(false);
  agent::Emit emit = [self = shared_from_this(), turn, accepted](protocol::Outbound out) {
    if (!accepted->load() && out.Type != protocol::kServerError && !accepted->exchange(true)) {
      if (!turn->in.ConversationID.empty()) self->markOwned(turn->in.ConversationID);
      self->hub_->turnAccepted(*turn);
    }
    self->send(std::move(out));
  };
  std::string panic;
  try {
    if (!hub_->agent_) throw std::logic_error("ws: sohbet ajanı yok");
    hub_->agent_->HandleText(ctx_, emit, turn->in);
  } catch (const std::exception& e) {
    panic = e.what();
    if (panic.empty()) panic = "exception";
  } catch (...) {
    panic = "unknown exception";
  }
  if (!panic.empty()) {
    hub_->log_->Error("ws üretim işleyicisinde panik",
                      {{"panic", panic}, {"conversation", conversation}});
    sendError(conversation, reply_to, protocol::kCodeInternal, "beklenmeyen sunucu hatası", true);
  }
}

void Session::close(CloseMode mode) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cancel_();
  withdrawJobs();
  if (hub_->HasSTT()) hub_->stt_->Cancel(id_);
  switch (mode) {
    case CloseMode::kAbort:
      conn_->Abort();
      break;
    case CloseMode::kSoon:
      conn_->CloseSoon();
      break;
    case CloseMode::kGraceful:
      (void)conn_->Close();
      break;
    case CloseMode::kLoginEnded:
      conn_->CloseWith(kCloseLoginEnded, std::string(kLoginEndedReason));
      break;
    case CloseMode::kLoginUnchecked:
      conn_->CloseWith(kCloseLoginUnchecked, std::string(kLoginUncheckedReason));
      break;
  }
}

bool Session::loginHolds() {
  if (!login_) return true;
  const auto state =
      watch_ ? watch_->state(std::chrono::steady_clock::now()) : loginWatch::State::kEnded;
  if (state == loginWatch::State::kHolds) return true;
  endForLogin(state == loginWatch::State::kUnchecked);
  return false;
}

bool Session::loginHoldsAtOpen() {
  if (!login_) return true;
  const auto asked = std::chrono::steady_clock::now();
  const Result<bool> live = askLive(*login_, ctx_);
  auto logins = hub_->logins();
  if (logins) logins->record(watch_, live, asked);
  if (!live || !*live) {
    endForLogin(!live);
    return false;
  }
  return loginHolds();
}

void Session::endForLogin(bool unchecked) {
  if (!closed()) {
    hub_->log_->Debug(unchecked ? "ws oturumu doğrulanamadı, bağlantı kapatılıyor"
                                : "ws oturumu sona erdi, bağlantı kapatılıyor",
                      {{"user", user_id_}});
  }
  close(unchecked ? CloseMode::kLoginUnchecked : CloseMode::kLoginEnded);
}

FairPool::Ticket Session::goJob(std::function<void()> fn) {
  holdJob();
  FairPool::Ticket ticket = hub_->postFrame(
      caller_, [self = shared_from_this(), fn = std::move(fn)] { self->runJob(fn); });
  FairPool& frames = *hub_->frames_;
  {
    std::lock_guard lock(jobs_mu_);
    if (!leaving_) {
      // Those that started are no longer the session's to take back.
      std::erase_if(waiting_, [&](const FairPool::Ticket& t) { return !frames.IsWaiting(t); });
      waiting_.push_back(ticket);
      return ticket;
    }
  }
  // The session closed meanwhile.
  if (frames.Withdraw(ticket)) jobDone();
  return ticket;
}

void Session::withdrawJobs() {
  std::vector<FairPool::Ticket> waiting;
  {
    std::lock_guard lock(jobs_mu_);
    leaving_ = true;
    waiting.swap(waiting_);
  }
  jobs_cv_.notify_all();
  for (const auto& ticket : waiting) {
    if (hub_->frames_->Withdraw(ticket)) jobDone();
  }
}

void Session::goJobReadingOn(std::function<void(const std::function<void()>&)> fn) {
  std::uint64_t job;
  {
    std::lock_guard lock(jobs_mu_);
    job = ++reading_jobs_;
    reading_held_by_ = job;
  }
  reading_held_ = true;
  goJob([self = shared_from_this(), fn = std::move(fn), job] {
    // Whatever fn does, reading goes on by its end.
    struct letOn {
      Session& s;
      std::uint64_t job;
      ~letOn() { s.letReadingOn(job); }
    } at_end{*self, job};
    fn([&] { self->letReadingOn(job); });
  });
}

void Session::letReadingOn(std::uint64_t job) {
  {
    std::lock_guard lock(jobs_mu_);
    if (reading_held_by_ != job) return;
    reading_held_by_ = 0;
  }
  jobs_cv_.notify_all();
  conn_->ResumeRead();
}

void Session::waitReadingLetOn() {
  std::unique_lock lock(jobs_mu_);
  jobs_cv_.wait(lock, [&] { return reading_held_by_ == 0 || leaving_; });
}

void Session::holdJob() {
  std::lock_guard lock(jobs_mu_);
  ++jobs_running_;
}

void Session::launchHeld(std::function<void()> fn) {
  hub_->jobs_->Go([self = shared_from_this(), fn = std::move(fn)] { self->runJob(fn); });
}

void Session::runJob(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    hub_->log_->Error("ws işi başarısız", {{"user", user_id_}, {"err", e.what()}});
  } catch (...) {
    hub_->log_->Error("ws işi başarısız", {{"user", user_id_}});
  }
  jobDone();
}

void Session::jobDone() {
  bool last;
  {
    std::lock_guard lock(jobs_mu_);
    --jobs_running_;
    jobs_cv_.notify_all();
    last = jobs_running_ == 0 && ended_;
  }
  if (last) finish();
}

void Session::waitJobs() {
  std::unique_lock lock(jobs_mu_);
  jobs_cv_.wait(lock, [&] { return jobs_running_ == 0; });
}

void Session::finish() {
  {
    std::lock_guard lock(jobs_mu_);
    if (finished_) return;
    finished_ = true;
  }
  hub_->log_->Debug("ws kapandı", {{"user", user_id_}});
  hub_->unregisterSession(shared_from_this());
}

bool Session::handleGuarded(const Result<protocol::Inbound>& in) {
  std::string what;
  try {
    if (in) {
      dispatch(*in);
    } else {
      sendError("", "", protocol::kCodeBadRequest, "geçersiz JSON");
    }
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  std::fprintf(stderr, "ws: panic while handling a frame (user %s): %s\n", user_id_.c_str(),
               what.c_str());
  close(CloseMode::kSoon);
  return false;
}

void Session::replayNow() {
  try {
    replayPendingQuestions();
    replayNotifications();
  } catch (const std::exception& e) {
    hub_->log_->Error("ws geri yükleme başarısız", {{"user", user_id_}, {"err", e.what()}});
  }
}

void Session::replay() {
  if (!hub_->memory() && !hub_->notify()) return;
  struct outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto ended = std::make_shared<outcome>();
  goJob([self = shared_from_this(), ended] {
    struct markDone {
      outcome& o;
      ~markDone() {
        std::lock_guard lock(o.mu);
        o.done = true;
        o.cv.notify_all();
      }
    } mark{*ended};
    self->replayNow();
  });
  std::unique_lock lock(ended->mu);
  ended->cv.wait_for(lock, kReplayLead, [&] { return ended->done; });
}

void Session::replayAhead() {
  // Whichever comes first lets reading on, once.
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  auto resume = [conn = conn_, resumed] {
    if (!resumed->exchange(true)) conn->ResumeRead();
  };
  // The lead's timer is the contexts' own: waiting for it costs no thread.
  auto [lead, cancel] = WithTimeout(ctx_, kReplayLead);
  auto unregister = lead.AfterFunc(resume);
  replayNow();
  unregister();
  cancel();
  resume();
}

bool Session::onOpen() {
  hub_->log_->Debug("ws bağlandı", {{"user", user_id_}});
  const bool replays = hub_->memory() || hub_->notify();
  if (!login_ && !replays) return true;
  // Replayed frames are queued before the first inbound frame is read, unless the replay waits
  // on a store; the login check and the replay may wait, so they run on a frame thread while
  // reading waits. A login is asked once more first: the socket joined the hub only after its
  // handshake, so a logout in between found no socket to close.
  goJob([self = shared_from_this(), replays] {
    if (!self->loginHoldsAtOpen()) return;
    if (replays) {
      self->replayAhead();
    } else {
      self->conn_->ResumeRead();
    }
  });
  return false;
}

bool Session::onMessage(std::string bytes) {
  if (closed() || !loginHolds()) return false;
  auto in = protocol::DecodeInbound(bytes);
  if (!in || !mayBlock(in->Type)) {
    if (!handleGuarded(in)) return false;
    // A frame whose work goes on beside the next frames may hold reading for a while.
    return !std::exchange(reading_held_, false);
  }
  // Handled on a frame thread while reading waits, so frames are still handled one at a time
  // and in order; the login may have ended meanwhile.
  goJob([self = shared_from_this(), in = std::move(in)] {
    if (self->loginHolds() && self->handleGuarded(in)) self->conn_->ResumeRead();
  });
  return false;
}

void Session::onClose(const Error& err) {
  // The server ended the socket itself to bound what clients that do not read make it hold.
  if (errors::Is(err, http::ErrWebSocketSlow) && !closed()) logSlow();
  logEnded(err);
  // A speaker still speaking is one of the session's jobs, which end with its context.
  close(CloseMode::kAbort);
  bool idle;
  {
    std::lock_guard lock(jobs_mu_);
    ended_ = true;
    idle = jobs_running_ == 0;
  }
  if (idle) finish();
}

void Session::readLoop() {
  Error err;
  for (;;) {
    auto msg = conn_->Read();
    if (!msg) {
      err = msg.error();
      break;
    }
    if (!loginHolds()) {
      err = ErrLoginEnded;
      break;
    }
    try {
      handle(*msg);
      if (std::exchange(reading_held_, false)) waitReadingLetOn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ws: panic while handling a frame (user %s): %s\n", user_id_.c_str(),
                   e.what());
      err = errors::New(std::string("panic: ") + e.what());
      break;
    } catch (...) {
      std::fprintf(stderr, "ws: panic while handling a frame (user %s): unknown exception\n",
                   user_id_.c_str());
      err = errors::New("panic: unknown exception");
      break;
    }
  }
  logEnded(err);
}

void Session::logEnded(const Error& err) const {
  // The writer's failure closed the socket, which also ended reading.
  if (const auto* failed = errors::As<http::WriteFailure>(err)) {
    hub_->log_->Debug(failed->of == http::WriteFailure::Of::kPing ? "ws ping hatası"
                                                                  : "ws yazma hatası",
                      {{"err", err}});
  }
  hub_->log_->Debug("ws okuma bitti", {{"err", err}});
}

void Session::drainAndClose(const Context& ctx, std::atomic<bool>* cut_off) {
  for (;;) {
    if (closed()) return;
    if (conn_->Pending() == 0) {
      close(CloseMode::kGraceful);
      return;
    }
    if (ctx.WaitFor(10ms)) {
      // Marked before the session ends, so Close sees it once the last session is gone.
      if (cut_off != nullptr) cut_off->store(true);
      close(CloseMode::kAbort);
      return;
    }
  }
}

}  // namespace kuvo::ws
