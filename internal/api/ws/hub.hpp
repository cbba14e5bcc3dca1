#pragma once

// The chat WebSocket gateway. One Hub, made at start-up, owns every open connection. Each
// connection is a session: its own cancellation context, the connection's bounded outbound
// queue (drained by the connection's single writer), inbound frames dispatched one at a time
// (on the connection's strand, or on a frame thread for a frame whose handling may block), and
// up to MaxConcurrent generation threads that run chat turns through the agent, within the turns
// its account and the whole hub may have in flight (at the hub's total, the caller holding the
// most gives way to one holding fewer). The frame threads are shared out by caller (address
// group and account) like the server's request threads, but apart from them. A session holds a
// thread only while a turn, a blocking frame or a piece of speech runs. The hub also pushes
// frames to every session of one user (memory questions, notifications) and drains and closes
// all sessions at shutdown.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/agent.hpp"
#include "internal/protocol/protocol.hpp"
#include "internal/storage/told.hpp"
#include "internal/stt/stt.hpp"
#include "internal/tts/tts.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/ctx/fair_pool.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/http/router.hpp"
#include "pkg/http/websocket.hpp"
#include "pkg/limits/slots.hpp"
#include "pkg/log/log.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::ws {

// Timing and limits of the hub; NewHub replaces values at or below zero with the defaults.
struct Options {
  timefmt::Duration PingInterval{0};  // 20 s
  // Kept only when above PingInterval; otherwise 50 s, or 3 x PingInterval when that is 50 s
  // or more.
  timefmt::Duration PongWait{0};
  timefmt::Duration WriteWait{0};  // 10 s
  int OutboundBuffer = 0;          // 256 frames
  int MaxConcurrent = 0;           // 8 generation slots per connection
  // Chat turns in flight for one account over all its connections (16), and over every
  // account (64); a turn beyond either is answered "busy" as beyond MaxConcurrent. At the
  // total, a turn of a caller holding fewer makes the newest turn of the caller holding the
  // most give way (see limits::Slots) instead.
  int MaxTurnsPerAccount = 0;
  int MaxTurns = 0;
  // How often the account behind a login's open sockets is asked again (4 s); an answer
  // vouches for the login twice that long, and a check taking longer than this fails.
  timefmt::Duration LoginRecheck{0};
  // Threads for a socket's work that may wait, other than its turns (frames answered from a
  // store, the login check and the replay at open, transcriptions, speaking), shared out by
  // caller: in total (4 a core, at least 32), for one address group (16) and for one account
  // (8; a socket counts under its account only when it was opened with a login).
  int FrameThreads = 0;
  int FrameThreadsPerAddress = 0;
  int FrameThreadsPerAccount = 0;
};

// What a session needs of one WebSocket connection. The connection itself sends the heartbeat
// pings, moves the read deadline on every message and pong, and writes queued frames in order
// with one write in flight; the session only reads, queues and closes.
class Conn {
 public:
  virtual ~Conn() = default;
  // Sends a close frame with status 1000 (once) and ends the connection; may wait for the
  // write deadline. Later calls do nothing and succeed.
  virtual Error Close() = 0;
  // Ends the connection at once without waiting; queued frames are dropped.
  virtual void Abort() = 0;
  // The next text message; binary messages are skipped. Only the session's read loop calls it.
  virtual Result<std::string> Read() = 0;
  // Puts one encoded frame on the bounded outbound queue without waiting.
  virtual http::SendStatus TrySend(std::string frame) = 0;
  // Frames queued and not yet handed to the network.
  virtual std::size_t Pending() const = 0;
  // For a connection served through Hub::Open: reads the next frame after the session held
  // reading back.
  virtual void ResumeRead() {}
  // Starts a graceful close without waiting (status 1000); Abort where that is not possible.
  virtual void CloseSoon() { Abort(); }
  // Starts a close without waiting with the status and reason, dropping queued frames;
  // CloseSoon where that is not possible.
  virtual void CloseWith(std::uint16_t /*code*/, std::string /*reason*/) { CloseSoon(); }
};

// The close status of a socket whose login session ended (policy violation), and its reason:
// the words a request of that session is refused with.
inline constexpr std::uint16_t kCloseLoginEnded = 1008;
inline constexpr std::string_view kLoginEndedReason = "oturum geçersiz veya süresi dolmuş";
// The close status of a socket whose login could not be checked, the account store having
// failed or not answered in time (try again later), and its reason: the words a request is told
// when the store cannot be reached. The session may well be live, so the client keeps its token
// and opens the socket again later.
inline constexpr std::uint16_t kCloseLoginUnchecked = 1013;
inline constexpr std::string_view kLoginUncheckedReason = storage::kToldUnavailable;

// The reason a turn is interrupted with when it gives way to a turn of a caller holding fewer
// turns, all slots being taken; otherwise it ends as a turn the client cancelled.
inline constexpr std::string_view kGaveWayReason = "preempted";

// The login session (a session token, as opposed to the API key or the user header) that a
// socket was opened with. A session that ended stops acting over its open sockets as it stops
// over REST: its sockets close (status kCloseLoginEnded) when it is logged out, when it
// expires, and within a few seconds of its account being disabled, and a frame that arrives
// meanwhile is not acted on. A login whose check fails, or does not answer in time, cannot be
// vouched for either: its sockets close as the store's failure (kCloseLoginUnchecked). A frame
// is checked against what the hub already knows, never by a call to the account store.
struct Login {
  // Names the session to EndLogin; every socket the session opened carries the same key.
  std::string Key;
  // Whether the session is still live and its account usable (true), or ended (false); an error
  // when that could not be told (the account store failed). May reach the account store, and
  // must end by ctx. Asked when a socket opens and then every Options::LoginRecheck for all the
  // session's sockets at once.
  std::function<Result<bool>(const Context& ctx)> Live;
  // How long the session has left, from what is in memory only (never the store); nullopt
  // once it was logged out or has expired. Asked for every frame, and to close the sockets at
  // the moment of expiry. Absent: the session's end is known from Live alone.
  std::function<std::optional<std::chrono::nanoseconds>()> Left{};
};

// What the hub needs of the chat agent.
class ChatAgent {
 public:
  virtual ~ChatAgent() = default;
  // Runs one chat turn; every outcome reaches the client through emit.
  virtual void HandleText(const Context& ctx, const agent::Emit& emit, agent::Input in) = 0;
  // Stops the user's turn running in the conversation; false when there is none.
  virtual bool Cancel(std::string_view user_id, std::string_view conversation_id,
                      std::string reason) = 0;
  // Stops the turn HandleText was given `in` for (by in.Turn), and only it: once it has ended,
  // nothing, even when another turn of the user runs in the conversation by then.
  virtual bool CancelTurn(const agent::Input& in, std::string reason) = 0;
  // True when the agent holds confirmation forms that answers can settle.
  virtual bool HoldsForms() const { return false; }
  // Settles a held confirmation form of the conversation for the user, answered from the client
  // address group (which the call it runs counts under).
  virtual protocol::ToolConfirmResolvedPayload ResolveConfirm(
      const Context& ctx, const std::string& conversation_id, const std::string& user_id,
      const protocol::ToolConfirmAnswerPayload& answer, const std::string& address_group);
};

// The chat agent as the hub uses it, confirmation answers included.
std::shared_ptr<ChatAgent> AgentPort(std::shared_ptr<agent::Agent> agent);

// A pending memory question as the gateway reads it.
struct MemoryQuestionOption {
  std::string Text;
  bool Confirmed = false;
  bool SaveAsNew = false;
};
struct MemoryQuestion {
  std::string ID;
  std::string UserID;
  std::string ConversationID;
  std::string Content;   // the proposed memory text
  std::string TargetID;  // the memory that would be updated
  std::string Text;      // the question shown
  std::vector<MemoryQuestionOption> Options;
  std::string Previous;  // the stored text that would be replaced
  timefmt::Time ExpiresAt{};
};
struct MemoryAnswer {
  bool Confirmed = false;
  bool SaveAsNew = false;
};

// The "memory.question" payload of a question, the same for the live push and the replay on
// connect; the expiry in UTC with whole seconds.
protocol::MemoryQuestionPayload QuestionPayload(const MemoryQuestion& q);

// Connects the hub to the long-term memory's questions. Absent means memory questions are off.
struct MemoryBridge {
  // The question when it is present and not expired.
  std::function<std::optional<MemoryQuestion>(const std::string& question_id)> Get;
  // The user's unexpired questions (of every conversation when conversation_id is empty),
  // earliest expiry first, then by id.
  std::function<std::vector<MemoryQuestion>(const std::string& user_id,
                                            const std::string& conversation_id)>
      PendingFor;
  // Applies the user's answer.
  std::function<Error(const Context& ctx, const std::string& user_id,
                      const std::string& question_id, MemoryAnswer answer)>
      Answer;
  // The error Answer returns when the question was taken meanwhile.
  Error QuestionNotFound;
  // True for an error of Answer that refused the memory's content.
  std::function<bool(const Error&)> IsValidation;
};

// A notification as the gateway reads it.
struct NotifyMessageOption {
  std::string Text;
};
struct NotifyMessage {
  std::string ID;
  std::string QuestionID;  // for an answer: the question answered
  std::string FromUserID;
  std::string FromName;  // as stored with the message; may be empty
  std::string Kind;      // "info", "question" or "answer"
  std::string Text;      // for an answer: the question's text
  std::vector<NotifyMessageOption> Options;
  std::string AnswerText;
  std::string ConversationID;
  std::optional<timefmt::Time> AnsweredAt;
  std::optional<timefmt::Time> ExpiresAt;
  timefmt::Time CreatedAt{};
};

// Connects the hub to notifications. Start-up attaches it only when List, Answer and Counts
// are all present.
struct NotifyBridge {
  // The user's 100 most recent messages of the box ("inbox" or "sent"), newest first.
  std::function<Result<std::vector<NotifyMessage>>(const Context& ctx, const std::string& user_id,
                                                   const std::string& box)>
      List;
  // Records the user's answer to a question.
  std::function<Error(const Context& ctx, const std::string& user_id,
                      const std::string& question_id, const std::string& answer)>
      Answer;
  // The user's unread notifications and the questions waiting for the user's answer.
  std::function<std::pair<std::int64_t, std::int64_t>(const Context& ctx,
                                                      const std::string& user_id)>
      Counts;
  // The user's display name, empty when unknown; may be absent.
  std::function<std::string(const Context& ctx, const std::string& user_id)> DisplayName;
  // How long the reads of one replay at connect may take together: the store's time-out. Every
  // read of the replay gets the one deadline, so a store that does not answer costs the replay
  // that long once, not once per read. Zero or less: 10 s.
  timefmt::Duration ReplayWait{0};
  // The error a read returns when the database could not be reached: a replay read that fails
  // with it ends the replay's reads, since the others would wait to fail the same way.
  Error Unreachable;
  // The errors Answer returns: not the question's receiver, unknown or expired question, and
  // the one every validation failure matches.
  Error NotOwner;
  Error NotFound;
  Error Invalid;
  // The error Answer returns when nobody can tell whether the answer was kept (its
  // acknowledgement was lost and reading it back did not answer): told as unknown, not as
  // failed, since the answer may well be stored.
  Error OutcomeUnknown;
};

class Session;
class jobGroup;
class loginWatcher;
struct chatTurn;

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  Hub(std::shared_ptr<ChatAgent> agent, std::shared_ptr<log::Logger> logger, Options opts);
  // Joins the drain threads that Close left running.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Installed by start-up after the hub is made; not changed afterwards.
  void SetMemory(std::optional<MemoryBridge> bridge);
  void SetNotify(std::optional<NotifyBridge> bridge);
  void SetSpeech(std::shared_ptr<stt::Service> stt, std::shared_ptr<tts::Synthesizer> tts) {
    stt_ = std::move(stt);
    tts_ = std::move(tts);
  }

  // Runs one connection to its end on the calling thread. ctx is the base of the session's
  // context; it should not end at the shutdown signal, so sessions live until Close drained
  // them.
  // login: the session the socket was opened with, if one identified the caller.
  // group: the client's address group (http::Request::AddressGroup), which its turns count
  // under beside its account; empty when unknown.
  void Serve(const Context& ctx, std::shared_ptr<Conn> conn, const std::string& user_id,
             std::optional<Login> login = std::nullopt, const std::string& group = {});
  // Serves one connection without a thread of its own: the connection drives the returned
  // events object on its strand (see http::WebSocketEvents). nullptr once the hub is closed.
  std::shared_ptr<http::WebSocketEvents> Open(const Context& ctx, std::shared_ptr<Conn> conn,
                                              const std::string& user_id,
                                              std::optional<Login> login = std::nullopt,
                                              const std::string& group = {});
  // The login session that key names ended (logged out): its sockets close at once (status
  // kCloseLoginEnded), their running turns stop, and frames still on the way run nothing.
  void EndLogin(std::string_view key);

  // Registered sessions.
  int Count() const;
  // Voice input and spoken output: absent means the feature is off.
  bool HasSTT() const { return stt_ != nullptr; }
  bool HasTTS() const { return tts_ != nullptr; }

  // Sends one frame (no replyTo) to every open session of the user; nothing when the user id
  // is empty or the user has no session. Never waits for a client.
  void BroadcastToUser(const std::string& user_id, const std::string& conversation_id,
                       std::string_view type, std::optional<nlohmann::ordered_json> payload);

  // The notification sink: pushes a new message (or an answer) to the receiver's sessions.
  // Runs on the caller's thread and never waits for a client.
  void Deliver(const std::string& receiver_id, const NotifyMessage& msg);

  // Refuses new sessions, lets every session's queued frames go out and closes it; returns
  // when every session has ended, or ctx's error when ctx ends first (sessions whose peer did
  // not take their frames are then cut off).
  Error Close(const Context& ctx);

  const Options& Opts() const { return opts_; }

 private:
  friend class Session;

  bool registerSession(const std::shared_ptr<Session>& s);
  // A login found ended by its check, its expiry or a socket's open check; unchecked when it
  // ended because its check could not vouch for it.
  void loginEnded(const std::string& key, bool unchecked);
  // found: the hub found the login ended itself (each socket it closes is logged).
  void endLogin(std::string_view key, bool found, bool unchecked = false);
  void unregisterSession(const std::shared_ptr<Session>& s);
  std::vector<std::shared_ptr<Session>> sessionsOf(const std::string& user_id) const;
  std::shared_ptr<const MemoryBridge> memory() const;
  std::shared_ptr<loginWatcher> logins() const;
  std::shared_ptr<const NotifyBridge> notify() const;
  // Takes one of the account's turns and one of all turns for the turn. kLater: another
  // caller's turn gives way for it, and the hub starts it once that one has ended.
  enum class admission { kRefused, kNow, kLater };
  admission admitTurn(const std::shared_ptr<chatTurn>& turn);
  // The agent took the turn on (its first frame that is no error): a cancel reaches it now.
  void turnAccepted(chatTurn& turn);
  // The turn's thread begins; true when it gave way before it could start.
  bool turnStarting(chatTurn& turn);
  // The turn has ended (or never ran): its slot goes to the turn waiting for it, if any.
  void endTurn(const chatTurn& turn);
  // Interrupts a turn that gives way, as the client's cancel would.
  void stopTurn(const chatTurn& turn);
  // Runs fn on a frame thread once one is free within the caller's shares. fn may drop the
  // last owner of the hub.
  FairPool::Ticket postFrame(const FairPool::Caller& who, std::function<void()> fn);

  std::shared_ptr<ChatAgent> agent_;
  std::shared_ptr<log::Logger> log_;
  Options opts_;
  std::shared_ptr<stt::Service> stt_;
  std::shared_ptr<tts::Synthesizer> tts_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool closed_ = false;
  std::set<std::shared_ptr<Session>> sessions_;
  std::shared_ptr<const MemoryBridge> memory_;
  std::shared_ptr<const NotifyBridge> notify_;
  std::vector<std::thread> drainers_;
  // Watches the logins of open sockets; made with the first such socket.
  std::shared_ptr<loginWatcher> logins_;
  // Threads for every session's turns.
  std::unique_ptr<jobGroup> jobs_;
  // Threads for every session's other work that may wait, shared out by caller.
  std::unique_ptr<FairPool> frames_;
  std::atomic<bool> cutOff_{false};  // a session was cut off when Close's deadline passed

  std::mutex turns_mu_;  // guards the two below and the turns' flags; a leaf lock
  // Turns in flight, or waiting for one that gives way, by account and address group.
  limits::Slots turns_;
  std::unordered_map<limits::Slots::Ticket, std::shared_ptr<chatTurn>> turnOf_;
};

// The hub with the option defaults and no sessions; the process logger when none is given.
std::shared_ptr<Hub> NewHub(std::shared_ptr<ChatAgent> agent, std::shared_ptr<log::Logger> logger,
                            Options opts);

// Settings of Mount.
struct MountConfig {
  // Largest inbound message; below 1 means 1 MiB. A larger message closes with status 1009.
  std::int64_t MaxMessageBytes = 0;
  // Browser origins allowed to open the socket (see http::OriginAllowed); empty or "*" allows
  // any.
  std::vector<std::string> AllowedOrigins;
  // Resolves the caller; absent means the user "local".
  std::function<Result<std::string>(http::Ctx&)> UserResolver;
  // The access check of the upgrade; absent means every caller passes.
  std::function<bool(http::Ctx&)> AuthChecker;
  // The login session that identified the caller, asked after UserResolver; absent, or
  // nullopt for a caller that came by other means, ties the socket to no session.
  std::function<std::optional<Login>(http::Ctx&)> LoginOf;
  // Answers a refused upgrade (401, 403, 426) in place with the error body of that status, so
  // that whoever records the request sees what was sent; absent, the refusal is returned as a
  // status error for the error handler.
  std::function<Error(http::Ctx&, int status)> Refuse;
};

// Registers the upgrade handler for every method and every path at or below `path`. ctx is the
// base of every session's context (see Hub::Serve).
void Mount(http::Router& router, std::string_view path, Context ctx, std::shared_ptr<Hub> hub,
           MountConfig cfg);

}  // namespace kuvo::ws
