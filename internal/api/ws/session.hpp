#pragma once

// One WebSocket connection of the hub. Private to the package; the hub and its tests use it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/api/ws/hub.hpp"
#include "internal/api/ws/voice.hpp"
#include "internal/protocol/protocol.hpp"
#include "pkg/ctx/context.hpp"

namespace kuvo::ws {

// The hub's threads for chat turns, which the turn slots bound. A job holds a thread only while
// it runs. A thread that finished its job waits a while for the next one, so a busy
// hub reuses its threads instead of starting one per job; beyond a few idle ones it ends at
// once, and an ended thread gives its stack back right away, so a burst leaves nothing behind.
class jobGroup {
 public:
  jobGroup();
  // Lets every job run to its end; when a job itself destroys the group (it dropped the last
  // owner of the hub), its own thread ends as soon as that job returns.
  ~jobGroup();
  jobGroup(const jobGroup&) = delete;
  jobGroup& operator=(const jobGroup&) = delete;

  // Throws std::system_error when no thread can be started; the job then does not run.
  void Go(std::function<void()> fn);

 private:
  struct state;
  static void work(std::shared_ptr<state> s);
  std::shared_ptr<state> s_;
};

// The answer of a login's whole check (Login::Live), asked with ctx; false without one. What it
// throws is an error: it tells nothing of whether the session ended.
Result<bool> askLive(const Login& login, const Context& ctx);

// One login session with open sockets, shared by all of them.
struct loginWatch {
  explicit loginWatch(Login l) : login(std::move(l)) {}

  enum class State {
    kHolds,      // its frames may be acted on
    kEnded,      // logged out, expired, or its check found it ended
    kUnchecked,  // no answer of its check vouches for it: the check failed, or is late
  };
  // Whether a frame of the login may be acted on: not ended, vouched for by a recent enough
  // answer of the whole check, and not logged out or expired as far as memory knows; if not,
  // why. Never blocks; any thread.
  State state(std::chrono::steady_clock::time_point now) const;
  bool holds(std::chrono::steady_clock::time_point now) const {
    return state(now) == State::kHolds;
  }

  const Login login;
  // Frames are acted on until then (steady clock ticks); zero once the login ended.
  std::atomic<std::chrono::steady_clock::rep> vouchedUntil{0};
  // Set before vouchedUntil is zeroed when the login ended for want of an answer of its check.
  std::atomic<bool> unchecked{false};
  // Guarded by the watcher's mutex.
  std::chrono::steady_clock::time_point checkedAt{};  // when the last check was asked
  bool checking = false;                               // a check of it is under way
  int sockets = 0;
  bool ended = false;
};

// Watches the logins of open sockets without a thread per socket or per frame: one thread ends
// a login when it expires or when its last answer gets too old, a few others ask each login's
// whole check again every `recheck` (the only calls to the account store). Checks of different
// logins run side by side, so one account whose check is slow or stalls does not hold back the
// checks of the others until their answers get too old. The threads hold only the watcher's own
// state, so the hub may go away while they finish.
class loginWatcher {
 public:
  // ended runs on a watcher thread (or the thread of record) for every login found ended, once,
  // with whether it ended for want of an answer of its check; it closes the login's sockets.
  loginWatcher(std::chrono::nanoseconds recheck,
               std::function<void(const std::string&, bool unchecked)> ended);
  // Stops the threads; joins them, except the one it is called on.
  ~loginWatcher();
  loginWatcher(const loginWatcher&) = delete;
  loginWatcher& operator=(const loginWatcher&) = delete;

  // The watch of the socket's login, shared with the login's other open sockets; a login new to
  // the watcher is vouched for by the check of the request that opened the socket.
  std::shared_ptr<loginWatch> join(const Login& login);
  void leave(const std::shared_ptr<loginWatch>& w);
  // The answer of the check asked at `asked` when a socket opened.
  void record(const std::shared_ptr<loginWatch>& w, const Result<bool>& live,
              std::chrono::steady_clock::time_point asked);
  // The login was ended from outside (logout): its frames stop being acted on.
  void end(std::string_view key);

 private:
  struct state;
  static void expireLoop(std::shared_ptr<state> s);
  static void checkLoop(std::shared_ptr<state> s);
  std::shared_ptr<state> s_;
  std::thread expirer_;
  std::vector<std::thread> checkers_;
};

// One chat turn of a session, from the moment it is admitted until it has ended.
struct chatTurn {
  std::shared_ptr<Session> session;
  agent::Input in;
  limits::Slots::Ticket ticket = 0;
  // Guarded by the hub's turns_mu_.
  bool accepted = false;  // the agent took it on: a cancel reaches it
  // It gives way to another caller's turn: interrupted once accepted, or answered "busy" if it
  // had not started yet.
  bool stop = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Hub> hub, std::shared_ptr<Conn> conn, std::string user_id,
          const Context& parent, std::optional<Login> login = std::nullopt,
          std::string group = {});

  // The only way anything reaches the client; safe from any thread, never waits.
  void send(protocol::Outbound frame);
  void sendError(const std::string& conversation_id, const std::string& reply_to,
                 std::string_view code, std::string message, bool retryable = false);
  // Starts a chat turn on a generation thread, or answers "busy" when every slot of the socket,
  // or every turn its account or the hub may have in flight, is taken.
  void startGeneration(std::string text, std::string model, const protocol::Inbound& frame);
  const std::string& sessionID() const { return id_; }
  const std::string& userID() const { return user_id_; }
  // The client's address group; empty when unknown.
  const std::string& group() const { return group_; }
  // Runs an admitted turn on a job thread; false when no thread could be started (the turn
  // then did not run and was answered "busy"; the caller gives its slot in the hub back).
  bool launchTurn(const std::shared_ptr<chatTurn>& turn);
  // Whether the socket was opened with the login session that key names.
  bool openedBy(std::string_view key) const { return login_ && login_->Key == key; }
  const std::optional<Login>& login() const { return login_; }

  // Ends the session (once): cancels its context, which stops its turns, and closes the
  // connection, gracefully (a close frame, may wait), gracefully without waiting, or at once;
  // kLoginEnded closes without waiting with kCloseLoginEnded, dropping queued frames, and
  // kLoginUnchecked the same way with kCloseLoginUnchecked.
  enum class CloseMode { kGraceful, kSoon, kAbort, kLoginEnded, kLoginUnchecked };
  void close(CloseMode mode = CloseMode::kGraceful);
  bool closed() const;

  // Dispatches one inbound text message.
  void handle(std::string_view bytes);
  void dispatch(const protocol::Inbound& in);

  // Serve's parts.
  void readLoop();
  // Whether the login session the socket was opened with (if any) still holds, from what the
  // hub knows (never blocks); when it does not, the session is closed and the frame at hand
  // must not be acted on.
  bool loginHolds();
  // The same, asking the login's whole check (may reach the account store): when the socket
  // opens, since a login that ended between the handshake and the socket joining the hub found
  // no socket to close.
  bool loginHoldsAtOpen();
  // Closes the session as its login ended, or as its login could not be checked (unchecked).
  void endForLogin(bool unchecked);
  // The login's watch, set by the hub as the session joins it.
  void watchLogin(std::shared_ptr<loginWatch> w) { watch_ = std::move(w); }
  const std::shared_ptr<loginWatch>& loginWatched() const { return watch_; }

  // Waits until the session's jobs have ended.
  void waitJobs();

  // The connection's events when served through Hub::Open; all run on its strand.
  bool onOpen();
  bool onMessage(std::string bytes);
  void onClose(const Error& err);
  // Replays pending memory questions, then stored notifications, on a frame thread, and returns
  // once that has ended or kReplayLead has passed, whichever comes first; the caller then
  // reads the first inbound frame (Serve's sessions).
  void replay();
  // The same on this thread, for a session whose reading waits for it: reading resumes once
  // the replay has ended or kReplayLead has passed, whichever comes first (Open's sessions).
  void replayAhead();
  // The replay itself; a failing bridge only costs the frames it would have given.
  void replayNow();
  void replayPendingQuestions();
  void replayNotifications();
  // Closes the session once its queued frames are written, or at once when ctx ends first.
  void drainAndClose(const Context& ctx, std::atomic<bool>* cut_off);

  // Queues an already encoded frame; used by broadcasts so every session gets the same bytes.
  void sendEncoded(std::string bytes);

 private:
  // The warning for a client closed because it does not take what it is sent.
  void logSlow();
  void handleCancel(const protocol::Inbound& in);
  void handleConfirmAnswer(const protocol::Inbound& in);
  void handleMemoryAnswer(const protocol::Inbound& in);
  void handleNotifyAnswer(const protocol::Inbound& in);
  // Voice input and spoken output (voice.cpp).
  bool sttEnabled() const;
  void handleVoiceStart(const protocol::Inbound& in);
  void handleVoiceAudio(const protocol::Inbound& in);
  void handleVoiceStop(const protocol::Inbound& in);
  void handleTTSMode(const protocol::Inbound& in);
  void handleTTSStop(const protocol::Inbound& in);
  bool speaking() const;
  void interceptSpeech(const protocol::Outbound& frame);
  void startSpeaker(const std::string& conversation, const std::string& message);
  void feedSpeech(std::string_view delta);
  void finishSpeech();
  void enqueueSpeech(const std::string& text);
  bool stopSpeaking();
  void sendStopped(const std::string& conversation);
  // Logs how the connection ended: a failed write or ping of its own, then the end of reading.
  void logEnded(const Error& err) const;
  // A speaker's pieces: put without waiting (the first posts the task that speaks them), and
  // the end of the answer (the task sends "tts.done" once the queue is empty).
  speechQueue::Put putSpeech(const std::shared_ptr<speechQueue>& q, ttsJob job);
  void closeSpeech(const std::shared_ptr<speechQueue>& q);
  // Posts the speaker's task; busy is set already.
  void postSpeaker(const std::shared_ptr<speechQueue>& q);
  // The task: speaks what waits, then ends (with "tts.done" once the queue is closed and empty).
  void runSpeaker(const std::shared_ptr<speechQueue>& q);
  // One piece; false when the speaker ends with it (stopped, or the engine failed).
  bool speakPiece(speechQueue& q, const ttsJob& job);
  // A stopped speaker (its context ended): waits for its running task to end, or ends it here
  // when its task has not started.
  void endSpeaker(const std::shared_ptr<speechQueue>& q);
  // Takes back the speaker's task that has not started.
  void withdrawSpeaker(speechQueue& q, const FairPool::Ticket& ticket);
  // Runs fn on a frame thread once one is free within the shares of the socket's caller; until
  // then it holds no thread. The session's end waits for it, and a session that closes takes it
  // back unrun while it waits.
  FairPool::Ticket goJob(std::function<void()> fn);
  // The same for a frame's work that goes on beside the socket's next frames once it has taken
  // what it needs: the frame's dispatcher holds reading until fn calls read_on (or ends).
  void goJobReadingOn(std::function<void(const std::function<void()>& read_on)> fn);
  // Turns' jobs, in two steps: the session's end waits from holdJob on, and launchHeld runs fn
  // on a turn thread (on a failure to start a thread it throws, and jobDone is the caller's).
  void holdJob();
  void launchHeld(std::function<void()> fn);
  // A job's body: its failure is logged, and then the session's end no longer waits for it.
  void runJob(const std::function<void()>& fn);
  void jobDone();
  // Takes back the frame jobs still waiting for a thread; later ones are taken back as they
  // come. On closing.
  void withdrawJobs();
  // The job of goJobReadingOn numbered job lets reading go on, if it holds it still.
  void letReadingOn(std::uint64_t job);
  // Serve's reading: waits until no job holds it, or the session closed.
  void waitReadingLetOn();
  // The body of a turn's job.
  void runTurn(const std::shared_ptr<chatTurn>& turn);
  void sendBusy(const std::string& conversation_id, const std::string& reply_to);
  // handle, with a frame that throws ending the session as the read loop would.
  bool handleGuarded(const Result<protocol::Inbound>& in);
  // Leaves the hub once the connection has ended and no job is left (Open's sessions).
  void finish();
  // reply_to: the id of the frame the counts answer, if any.
  void sendUnread(const Context& ctx, const std::string& reply_to = "");
  bool takeSlot();
  void freeSlot();
  void markOwned(const std::string& conversation_id);
  bool owns(const std::string& conversation_id) const;

  std::shared_ptr<Hub> hub_;
  std::shared_ptr<Conn> conn_;
  const std::string user_id_;
  const std::string group_;
  const std::optional<Login> login_;
  std::shared_ptr<loginWatch> watch_;  // set before the first event, then constant
  Context ctx_;
  CancelFunc cancel_;
  const std::string id_;

  std::mutex slot_mu_;
  int slots_used_ = 0;

  // Whom the socket's frame jobs count against: its address group, and its account when it was
  // opened with a login (a user named any other way may be anyone the address names).
  const FairPool::Caller caller_;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  int jobs_running_ = 0;  // guarded by jobs_mu_
  bool ended_ = false;    // guarded by jobs_mu_: the connection has ended (Open's sessions)
  bool finished_ = false; // guarded by jobs_mu_
  // Guarded by jobs_mu_: frame jobs that may still wait for a thread, whether the session
  // closed (its frame jobs are taken back), and the job of goJobReadingOn holding reading (0:
  // none) with the number of the last.
  std::vector<FairPool::Ticket> waiting_;
  bool leaving_ = false;
  std::uint64_t reading_held_by_ = 0;
  std::uint64_t reading_jobs_ = 0;
  // Only where frames are dispatched (the strand, or Serve's thread): the frame just handled
  // left reading held by its job.
  bool reading_held_ = false;

  mutable std::mutex mu_;  // guards closed_, owned_ and last_owned_
  bool closed_ = false;
  // Conversations in which a turn of this session was accepted; never shrinks.
  std::set<std::string, std::less<>> owned_;
  std::string last_owned_;

  speechState speech_;
};

// Payloads of notification frames.
protocol::NotifyPayload notifyPayloadOf(const NotifyMessage& m);
// ctx bounds the display name's lookup, made when the message carries no name.
protocol::NotifyAnswerPayload notifyAnswerPayloadOf(const Context& ctx, const NotifyMessage& m,
                                                    const NotifyBridge* bridge);

}  // namespace kuvo::ws
