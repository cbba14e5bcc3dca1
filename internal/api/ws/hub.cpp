#include "internal/api/ws/hub.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/api/ws/session.hpp"
#include "pkg/ctx/give_back.hpp"
#include "pkg/limits/limits.hpp"

namespace kuvo::ws {

using namespace std::chrono_literals;

namespace {

Options withDefaults(Options o) {
  if (o.PingInterval <= timefmt::Duration::zero()) o.PingInterval = 20s;
  if (o.PongWait <= o.PingInterval) {
    o.PongWait = o.PingInterval >= 50s ? 3 * o.PingInterval : timefmt::Duration(50s);
  }
  if (o.WriteWait <= timefmt::Duration::zero()) o.WriteWait = 10s;
  if (o.OutboundBuffer <= 0) o.OutboundBuffer = limits::kWsUnsentFramesPerSocket;
  if (o.MaxConcurrent <= 0) o.MaxConcurrent = limits::kTurnsPerSocket;
  if (o.MaxTurnsPerAccount <= 0) o.MaxTurnsPerAccount = limits::kTurnsPerAccount;
  if (o.MaxTurns <= 0) o.MaxTurns = limits::kTurnsInTotal;
  if (o.LoginRecheck <= timefmt::Duration::zero()) o.LoginRecheck = 4s;
  if (o.FrameThreads <= 0) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    o.FrameThreads = std::max(limits::kWsFrameThreadsLeast, limits::kWsFrameThreadsPerCore * cores);
  }
  if (o.FrameThreadsPerAddress <= 0) o.FrameThreadsPerAddress = limits::kWsFrameThreadsPerAddress;
  if (o.FrameThreadsPerAccount <= 0) o.FrameThreadsPerAccount = limits::kWsFrameThreadsPerAccount;
  return o;
}

// The hub whose frame task the current thread runs, if any.
thread_local const Hub* t_frameHub = nullptr;

}  // namespace

protocol::ToolConfirmResolvedPayload ChatAgent::ResolveConfirm(
    const Context&, const std::string&, const std::string&,
    const protocol::ToolConfirmAnswerPayload& answer, const std::string&) {
  protocol::ToolConfirmResolvedPayload out;
  out.ConfirmID = answer.ConfirmID;
  out.Expired = true;
  return out;
}

namespace {

class agentPort final : public ChatAgent {
 public:
  explicit agentPort(std::shared_ptr<agent::Agent> a) : a_(std::move(a)) {}
  void HandleText(const Context& ctx, const agent::Emit& emit, agent::Input in) override {
    a_->HandleText(ctx, emit, std::move(in));
  }
  bool Cancel(std::string_view user_id, std::string_view conversation_id,
              std::string reason) override {
    return a_->Cancel(user_id, conversation_id, std::move(reason));
  }
  bool CancelTurn(const agent::Input& in, std::string reason) override {
    return a_->Cancel(in.UserID, in.ConversationID, std::move(reason), in.Turn);
  }
  bool HoldsForms() const override { return true; }
  protocol::ToolConfirmResolvedPayload ResolveConfirm(
      const Context& ctx, const std::string& conversation_id, const std::string& user_id,
      const protocol::ToolConfirmAnswerPayload& answer,
      const std::string& address_group) override {
    return a_->ResolveConfirm(ctx, conversation_id, user_id, answer, address_group);
  }

 private:
  std::shared_ptr<agent::Agent> a_;
};

}  // namespace

std::shared_ptr<ChatAgent> AgentPort(std::shared_ptr<agent::Agent> agent) {
  if (!agent) return nullptr;
  return std::make_shared<agentPort>(std::move(agent));
}

Hub::Hub(std::shared_ptr<ChatAgent> agent, std::shared_ptr<log::Logger> logger, Options opts)
    : agent_(std::move(agent)),
      log_(logger ? std::move(logger) : log::Default()),
      opts_(withDefaults(opts)),
      jobs_(std::make_unique<jobGroup>()),
      frames_(std::make_unique<FairPool>(FairPool::Shares{
          .threads = opts_.FrameThreads,
          .per_address = opts_.FrameThreadsPerAddress,
          .per_account = opts_.FrameThreadsPerAccount})),
      turns_(opts_.MaxTurnsPerAccount, opts_.MaxTurns) {}

std::shared_ptr<Hub> NewHub(std::shared_ptr<ChatAgent> agent, std::shared_ptr<log::Logger> logger,
                            Options opts) {
  return std::make_shared<Hub>(std::move(agent), std::move(logger), opts);
}

Hub::~Hub() {
  std::vector<std::thread> drainers;
  {
    std::lock_guard lock(mu_);
    drainers.swap(drainers_);
  }
  for (auto& t : drainers) {
    // A drain thread may hold the last reference to the hub through its session.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  if (t_frameHub == this) {
    // The frame task running on this thread dropped the hub's last owner: the pool cannot be
    // joined from one of its own threads, so a thread beside joins it once that task returned.
    // Every other frame task held a session, and so the hub: none is left.
    FairPool* frames = frames_.release();
    try {
      std::thread([frames] { delete frames; }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the pool is left as it is; its threads end once idle.
    }
  }
  frames_.reset();
  jobs_.reset();
}

FairPool::Ticket Hub::postFrame(const FairPool::Caller& who, std::function<void()> fn) {
  return frames_->Post(who, [this, fn = std::move(fn)]() mutable {
    // What fn holds (its session, and through it the hub) goes while the thread is marked.
    struct mark {
      std::function<void()>& fn;
      const Hub* was;
      mark(std::function<void()>& f, const Hub* hub) : fn(f), was(std::exchange(t_frameHub, hub)) {}
      ~mark() {
        fn = nullptr;
        t_frameHub = was;
      }
    } here(fn, this);
    fn();
  });
}

void Hub::SetMemory(std::optional<MemoryBridge> bridge) {
  std::lock_guard lock(mu_);
  memory_ = bridge ? std::make_shared<const MemoryBridge>(std::move(*bridge)) : nullptr;
}

void Hub::SetNotify(std::optional<NotifyBridge> bridge) {
  std::lock_guard lock(mu_);
  notify_ = bridge ? std::make_shared<const NotifyBridge>(std::move(*bridge)) : nullptr;
}

std::shared_ptr<const MemoryBridge> Hub::memory() const {
  std::lock_guard lock(mu_);
  return memory_;
}

std::shared_ptr<const NotifyBridge> Hub::notify() const {
  std::lock_guard lock(mu_);
  return notify_;
}

std::shared_ptr<loginWatcher> Hub::logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

int Hub::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(sessions_.size());
}

bool Hub::registerSession(const std::shared_ptr<Session>& s) {
  std::shared_ptr<loginWatcher> logins;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (s->login() && !logins_) {
      logins_ = std::make_shared<loginWatcher>(
          opts_.LoginRecheck, [w = weak_from_this()](const std::string& key, bool unchecked) {
            if (auto hub = w.lock()) hub->loginEnded(key, unchecked);
          });
    }
    logins = logins_;
    sessions_.insert(s);
  }
  // Before the session's first event, so every frame finds its login watched.
  if (s->login()) s->watchLogin(logins->join(*s->login()));
  return true;
}

void Hub::unregisterSession(const std::shared_ptr<Session>& s) {
  bool last;
  bool erased;
  std::shared_ptr<loginWatcher> logins;
  {
    std::lock_guard lock(mu_);
    erased = sessions_.erase(s) > 0;
    last = sessions_.empty();
    logins = logins_;
    cv_.notify_all();
  }
  if (erased && logins) logins->leave(s->loginWatched());
  // Turns spread their short-lived memory over the allocator's per-thread arenas, which keep it
  // once it is freed: when the last session has gone, it goes back to the system.
  if (last) jobs_->Go(GiveBackMemory);
}

Hub::admission Hub::admitTurn(const std::shared_ptr<chatTurn>& turn) {
  std::shared_ptr<chatTurn> gives;
  bool accepted;
  {
    std::lock_guard lock(turns_mu_);
    const limits::Slots::Taken taken = turns_.Take(turn->in.UserID, turn->session->group());
    if (taken.ticket == 0) return admission::kRefused;
    turn->ticket = taken.ticket;
    // Tickets are never drawn twice, so the ticket names the turn to the agent as well: the turn
    // that gives way is stopped by it, never by its conversation, which by the time it is
    // stopped may be running a later turn.
    turn->in.Turn = taken.ticket;
    turnOf_.emplace(taken.ticket, turn);
    if (!taken.waits) return admission::kNow;
    if (taken.gives_way == 0) return admission::kLater;
    gives = turnOf_.at(taken.gives_way);
    gives->stop = true;
    accepted = gives->accepted;
  }
  log_->Info("sohbet turları dolu: en çok turu olan hesabın son turu yer açmak için durduruluyor",
             {{"user", gives->in.UserID},
              {"conversation", gives->in.ConversationID},
              {"for", turn->in.UserID}});
  // A turn the agent has not taken on yet is stopped as soon as it has (turnAccepted).
  if (accepted) stopTurn(*gives);
  return admission::kLater;
}

void Hub::turnAccepted(chatTurn& turn) {
  bool stop;
  {
    std::lock_guard lock(turns_mu_);
    turn.accepted = true;
    stop = turn.stop;
  }
  if (stop) stopTurn(turn);
}

bool Hub::turnStarting(chatTurn& turn) {
  std::lock_guard lock(turns_mu_);
  return turn.stop;
}

void Hub::stopTurn(const chatTurn& turn) {
  if (agent_) agent_->CancelTurn(turn.in, std::string(kGaveWayReason));
}

void Hub::endTurn(const chatTurn& turn) {
  limits::Slots::Ticket next;
  {
    std::lock_guard lock(turns_mu_);
    next = turns_.Release(turn.ticket);
    turnOf_.erase(turn.ticket);
  }
  // The slot passes to the turn that waited for it; one that cannot start passes it on.
  while (next != 0) {
    std::shared_ptr<chatTurn> waiting;
    {
      std::lock_guard lock(turns_mu_);
      waiting = turnOf_.at(next);
    }
    if (waiting->session->launchTurn(waiting)) return;
    std::lock_guard lock(turns_mu_);
    next = turns_.Release(waiting->ticket);
    turnOf_.erase(waiting->ticket);
  }
}

void Hub::loginEnded(const std::string& key, bool unchecked) { endLogin(key, true, unchecked); }

std::vector<std::shared_ptr<Session>> Hub::sessionsOf(const std::string& user_id) const {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(mu_);
  for (const auto& s : sessions_) {
    if (s->userID() == user_id) out.push_back(s);
  }
  return out;
}

void Hub::Serve(const Context& ctx, std::shared_ptr<Conn> conn, const std::string& user_id,
                std::optional<Login> login, const std::string& group) {
  auto s = std::make_shared<Session>(shared_from_this(), std::move(conn), user_id, ctx,
                                     std::move(login), group);
  if (!registerSession(s)) {
    s->close();
    return;
  }
  // Whatever ends the session, it is closed, its threads are waited for and it leaves the hub.
  struct endOnExit {
    Hub* hub;
    const std::shared_ptr<Session>& s;
    ~endOnExit() {
      s->close();
      s->waitJobs();
      hub->log_->Debug("ws kapandı", {{"user", s->userID()}});
      hub->unregisterSession(s);
    }
  } end{this, s};
  log_->Debug("ws bağlandı", {{"user", user_id}});
  // The socket joined the hub only after its handshake: a logout in between found no socket to
  // close, so the login is asked once more.
  if (!s->loginHoldsAtOpen()) return;
  s->replay();
  s->readLoop();
}

namespace {

// A session as the connection's events object.
class sessionEvents final : public http::WebSocketEvents {
 public:
  explicit sessionEvents(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  bool OnOpen() override { return s_->onOpen(); }
  bool OnMessage(std::string text) override { return s_->onMessage(std::move(text)); }
  void OnClose(const Error& err) override { s_->onClose(err); }

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace

std::shared_ptr<http::WebSocketEvents> Hub::Open(const Context& ctx, std::shared_ptr<Conn> conn,
                                                 const std::string& user_id,
                                                 std::optional<Login> login,
                                                 const std::string& group) {
  auto s = std::make_shared<Session>(shared_from_this(), std::move(conn), user_id, ctx,
                                     std::move(login), group);
  if (!registerSession(s)) {
    s->close(Session::CloseMode::kSoon);
    return nullptr;
  }
  return std::make_shared<sessionEvents>(std::move(s));
}

void Hub::EndLogin(std::string_view key) { endLogin(key, false); }

void Hub::endLogin(std::string_view key, bool found, bool unchecked) {
  if (key.empty()) return;
  std::vector<std::shared_ptr<Session>> ended;
  std::shared_ptr<loginWatcher> logins;
  {
    std::lock_guard lock(mu_);
    logins = logins_;
    for (const auto& s : sessions_) {
      if (s->openedBy(key)) ended.push_back(s);
    }
  }
  if (logins) logins->end(key);
  for (const auto& s : ended) {
    if (found) {
      s->endForLogin(unchecked);
    } else {
      s->close(Session::CloseMode::kLoginEnded);
    }
  }
}

void Hub::BroadcastToUser(const std::string& user_id, const std::string& conversation_id,
                          std::string_view type, std::optional<nlohmann::ordered_json> payload) {
  if (user_id.empty()) return;
  auto sessions = sessionsOf(user_id);
  if (sessions.empty()) return;
  protocol::Outbound frame = protocol::NewOutbound(type, conversation_id, std::move(payload));
  std::string bytes;
  try {
    bytes = protocol::Encode(frame);
  } catch (const std::exception& e) {
    log_->Error("ws olayı serileştirilemedi", {{"type", frame.Type}, {"err", e.what()}});
    return;
  }
  for (const auto& s : sessions) s->sendEncoded(bytes);
}

Error Hub::Close(const Context& ctx) {
  std::vector<std::shared_ptr<Session>> snapshot;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    snapshot.assign(sessions_.begin(), sessions_.end());
    for (const auto& s : snapshot) {
      drainers_.emplace_back([s, ctx, this] { s->drainAndClose(ctx, &cutOff_); });
    }
  }
  snapshot.clear();

  auto stop = ctx.AfterFunc([w = weak_from_this()] {
    if (auto self = w.lock()) {
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    }
  });
  bool drained;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sessions_.empty() || ctx.Done(); });
    drained = sessions_.empty();
  }
  stop();
  // Sessions cut off at the deadline end quickly, so an empty table alone does not mean the
  // queues were drained in time.
  if (!drained || cutOff_.load()) return ctx.Err();

  std::vector<std::thread> drainers;
  {
    std::lock_guard lock(mu_);
    drainers.swap(drainers_);
  }
  // Every session has ended, so its drain thread is done or about to be.
  for (auto& t : drainers) {
    if (t.joinable()) t.join();
  }
  return {};
}

}  // namespace kuvo::ws
