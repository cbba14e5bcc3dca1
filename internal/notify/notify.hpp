#pragma once

// Notifications between users: messages, questions with answer choices and the answers to
// them. One stored record serves both parties; the service is its only writer.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/storage/unknown_creates.hpp"
#include "internal/tool/tool.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/ctx/rwlock.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/limits/budget.hpp"
#include "pkg/log/log.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::notify {

inline const Error ErrNotFound = errors::New("notify: bildirim bulunamadı");
inline const Error ErrNotOwner = errors::New("notify: bu bildirim başka bir kullanıcıya ait");
// The cause of a store's refusal of a message whose id is taken already.
inline const Error ErrDuplicateID = errors::New("notify: bu kimlikle bir bildirim zaten var");
// Never returned alone: every ValidationError matches it through its cause.
inline const Error ErrInvalid = errors::New("notify: geçersiz bildirim");

inline constexpr std::string_view kKindInfo = "info";
inline constexpr std::string_view kKindQuestion = "question";
inline constexpr std::string_view kKindAnswer = "answer";
bool ValidKind(std::string_view kind);

inline constexpr std::string_view kBoxInbox = "inbox";
inline constexpr std::string_view kBoxSent = "sent";

// Limits in characters (code points) and entries.
inline constexpr std::size_t kMinText = 3;
inline constexpr std::size_t kMaxText = 1000;
inline constexpr std::size_t kMaxOptionText = 120;
inline constexpr std::size_t kMaxOptions = 4;
// A question can be answered for this long.
inline constexpr std::chrono::hours kQuestionLifetime{168};

struct Option {
  std::string Text{};
  std::string Value{};  // left out of JSON when empty
};

struct Message {
  std::string ID{};
  std::string QuestionID{};  // on an answer: the question answered
  std::string FromUserID{};
  std::string FromName{};
  std::string ToUserID{};
  std::string Kind{};
  std::string Text{};
  std::vector<Option> Options{};
  std::string AnswerText{};
  std::string ConversationID{};
  std::optional<timefmt::Time> ReadAt{};
  std::optional<timefmt::Time> AnsweredAt{};
  std::optional<timefmt::Time> ExpiresAt{};
  timefmt::Time CreatedAt{};

  // A question not answered yet (expiry is judged apart).
  bool IsPending() const { return Kind == kKindQuestion && !AnsweredAt; }
  // Records own all their members, so a copy already shares nothing.
  Message Clone() const { return *this; }
};
void to_json(nlohmann::ordered_json& j, const Message& m);
void to_json(nlohmann::ordered_json& j, const Option& o);

// What List selects: "sent" selects the sent box, anything else the inbox.
struct Filter {
  std::string Box{};
  std::string Kind{};  // empty: any
  bool PendingOnly = false;
  int Limit = 0;   // all when 0 or below
  int Offset = 0;
};

using FieldError = errors::FieldError;

struct ValidationError {
  std::vector<FieldError> Errors{};
  // "notify: geçersiz bildirim: field: message; ...".
  std::string Text() const;
};
// A ValidationError that matches ErrInvalid.
Error Invalid(std::vector<FieldError> fields);

// Every run of white space collapsed to one blank, both ends trimmed.
std::string Normalize(std::string_view s);
// "nt_" and 24 hex digits.
std::string NewID();

// Validates and builds a new message (see the checks in the implementation); a zero created
// time means now.
Result<Message> New(std::string_view from, std::string_view from_name, std::string_view to,
                    std::string_view kind, std::string_view text,
                    const std::vector<Option>& options, std::string_view conversation_id,
                    timefmt::Time created);

// Whether a message belongs to the user's box.
bool matchesBox(const Message& m, const std::string& user_id, std::string_view box);

struct Page {
  std::vector<Message> Messages{};
  int Total = 0;
};

// A question as answered and its answer. Stored: this call wrote the answer (a write whose
// acknowledgement was lost counts once it is read back); false when it found the same answer
// kept already, as an answer sent again does.
struct Answered {
  Message Question{};
  Message Answer{};
  bool Stored = false;
};

// The notification store. Safe for concurrent use; hands out copies.
class Repository {
 public:
  virtual ~Repository() = default;
  // Stores the message under its id: the record as stored, or an error. A store that can say so
  // refuses an id taken already with ErrDuplicateID (in the chain), and tells a message that may
  // or may not be stored as of unknown outcome (storage::ErrOutcomeUnknown), never as failed.
  virtual Result<Message> Create(const Context& ctx, const Message& m) = 0;
  virtual Result<Message> Get(const Context& ctx, const std::string& id) = 0;
  // Newest first (CreatedAt, then ID, both descending); Total counts every match.
  virtual Result<Page> List(const Context& ctx, const std::string& user_id, const Filter& f) = 0;
  virtual Result<Message> MarkRead(const Context& ctx, const std::string& user_id,
                                   const std::string& id, timefmt::Time at) = 0;
  // The question and the answer made for it, as one atomic change. The same answer again (the
  // answerer's, with the stored text) gets the stored one, not Stored; any other is refused.
  virtual Result<Answered> Answer(const Context& ctx, const std::string& user_id,
                                  const std::string& question_id, std::string_view answer,
                                  std::string_view answerer_name, timefmt::Time at) = 0;
  // Open, unexpired questions addressed to the user.
  virtual Result<int> CountPending(const Context& ctx, const std::string& user_id) = 0;
  // Messages sent by the user at or after start, of every kind.
  virtual Result<int> CountSentWindow(const Context& ctx, const std::string& user_id,
                                      timefmt::Time start) = 0;
  virtual Error Delete(const Context& ctx, const std::string& user_id, const std::string& id) = 0;
};

// Optional store capabilities, found at run time. Each ends by ctx's deadline where the store
// waits on anything, sooner where the store bounds its own wait.
class UnreadCounter {
 public:
  virtual ~UnreadCounter() = default;
  // Unread messages to the user that are not answers; 0 on any failure.
  virtual int UnreadCount(const Context& ctx, const std::string& user_id) = 0;
};
class PendingLister {
 public:
  virtual ~PendingLister() = default;
  // Open, unexpired questions to the user, oldest first; empty on any failure.
  virtual std::vector<Message> PendingQuestions(const Context& ctx,
                                                const std::string& user_id) = 0;
};

// Messages in this process's memory.
// Each message is charged to its sender (or, without one, its receiver) in a byte budget shared
// with the other in-memory stores; a message the budget refuses is not stored.
class MemoryRepository final : public Repository, public UnreadCounter, public PendingLister {
 public:
  // The clock judges expiry; the system clock when none is given. Without a budget the store
  // has one of its own with the default bounds.
  explicit MemoryRepository(const timefmt::Clock* clock = nullptr,
                            std::shared_ptr<limits::Budget> budget = nullptr);

  Result<Message> Create(const Context& ctx, const Message& m) override;
  Result<Message> Get(const Context& ctx, const std::string& id) override;
  Result<Page> List(const Context& ctx, const std::string& user_id, const Filter& f) override;
  Result<Message> MarkRead(const Context& ctx, const std::string& user_id, const std::string& id,
                           timefmt::Time at) override;
  Result<Answered> Answer(const Context& ctx, const std::string& user_id,
                          const std::string& question_id, std::string_view answer,
                          std::string_view answerer_name, timefmt::Time at) override;
  Result<int> CountPending(const Context& ctx, const std::string& user_id) override;
  Result<int> CountSentWindow(const Context& ctx, const std::string& user_id,
                              timefmt::Time start) override;
  Error Delete(const Context& ctx, const std::string& user_id, const std::string& id) override;
  int UnreadCount(const Context& ctx, const std::string& user_id) override;
  std::vector<Message> PendingQuestions(const Context& ctx, const std::string& user_id) override;

 private:
  friend struct MemoryRepositoryInternals;  // for tests that hold the store for reading

  // A message's place in a list: its creation time, then its id.
  using key = std::pair<timefmt::Time, std::string>;

  // Removes every message whose expiry has passed, answered or not; takes the store to itself
  // only when there is one.
  void purgeExpired();

  // Gives back what a stored message was charged; caller holds the write lock.
  void release(const Message& m);
  // Enters a stored message in the indexes, or takes it out; caller holds the write lock.
  void index(const Message& m);
  void unindex(const Message& m);
  // The messages the user sent or received, oldest first; null when there are none. Caller
  // holds the lock.
  const std::set<key>* involving(const std::string& user_id) const;

  const timefmt::Clock* clock_;
  const std::shared_ptr<limits::Budget> budget_;
  mutable WriterFirstMutex mu_;
  std::unordered_map<std::string, Message> data_;
  // Each user's messages, sent or received, so that a user's reads go through its own messages
  // and not everyone's.
  std::unordered_map<std::string, std::set<key>> by_user_;
  // The messages that expire, by expiry then id, so that a purge finds them without reading
  // the rest.
  std::set<key> expiring_;
};
std::shared_ptr<MemoryRepository> NewMemoryRepository(
    const timefmt::Clock* clock = nullptr, std::shared_ptr<limits::Budget> budget = nullptr);

// ---- service ----

struct Limits {
  int MaxPerHour = limits::kNotificationsPerHour;
  int MaxPendingPerReceiver = limits::kOpenQuestionsPerReceiver;
  int MaxRecipients = 10;
  // Values below 1 replaced by the defaults.
  Limits normalized() const;
};

struct SendRequest {
  std::string FromUserID{};
  std::string ToUserID{};
  std::string Kind{};
  std::string Text{};
  std::vector<Option> Options{};
  std::string ConversationID{};
};

struct UserRef {
  std::string ID{};
  std::string DisplayName{};
  std::string Username{};
  bool Disabled = false;
};
void to_json(nlohmann::ordered_json& j, const UserRef& u);

// The sender's display name for FromName.
class UserResolver {
 public:
  virtual ~UserResolver() = default;
  virtual Result<std::string> DisplayName(const Context& ctx, const std::string& user_id) = 0;
};

// Users the assistant may address.
class Recipients {
 public:
  virtual ~Recipients() = default;
  // Those of ids that name a user who may be addressed, in any order; an id that names nobody
  // is left out. An error only when the lookup itself failed: a receiver is never refused for
  // a store that did not answer.
  virtual Result<std::vector<UserRef>> Resolve(const Context& ctx,
                                               const std::vector<std::string>& ids) = 0;
  virtual Result<std::vector<UserRef>> Search(const Context& ctx, const std::string& query,
                                              int limit) = 0;
};

// Live delivery to the receiver's open connections; must not block.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Deliver(const std::string& receiver_id, const Message& m) = 0;
};

// How the stores fail when the database stops answering.
struct StoreOutage {
  // How long one operation may wait on the stores in all: their time-out. Zero or less: only
  // the caller's context bounds it.
  timefmt::Duration Wait{0};
  // The error every store call matches when the database could not be reached; none: unknown.
  Error Unreachable{};
};

struct ManyResult {
  std::vector<Message> Sent{};
  std::map<std::string, std::string> Failures{};  // receiver id -> error text
};

class Service {
 public:
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<UserResolver> users,
          std::shared_ptr<Recipients> recipients, std::shared_ptr<Sink> sink, Limits limits,
          std::shared_ptr<log::Logger> logger, const timefmt::Clock* clock);

  void SetSink(std::shared_ptr<Sink> sink);
  // A message, or a question, stored and delivered live. Its steps share one deadline of the
  // outage's Wait. A message whose store answered that nobody can tell whether it was kept
  // fails with storage::ErrOutcomeUnknown in its chain; the same message sent again by the same
  // sender (to the same receiver, with the same text, options and conversation) while that is
  // remembered is stored under the id and time it was given then, and kept once: found stored,
  // it is answered as sent without counting again against the hourly quota or the receiver's
  // open questions (storage::UnknownCreates).
  Result<Message> Send(const Context& ctx, const SendRequest& req);
  Result<Message> Ask(const Context& ctx, const SendRequest& req);
  // Fails as a whole before anything was sent, and when nothing was: a list that reached nobody
  // is never answered as sent. Its error names each receiver's reason in the order given and
  // is of unknown outcome when one receiver's was, else a failure of the store when one was,
  // else matches ErrInvalid. Otherwise at least one message is in Sent, and per-receiver
  // failures go to Failures (one of unknown outcome in the storage's words, another failure of
  // the store in the house's, storage::Told). Each receiver's message is kept once as Send's.
  Result<ManyResult> SendToMany(const Context& ctx, const std::vector<std::string>& to,
                                const SendRequest& req);
  // The answerer's name and the answer share one deadline of the outage's Wait, and a name
  // lookup that found the database unreachable ends the answer with its error, so a database
  // that does not answer costs the caller its time-out once.
  // The asker is told once of each kept answer: by the call that stored it (Stored). The same
  // answer sent again is answered with the kept one and tells nobody, whatever became of other
  // resends, unless the call that stored it was told its outcome unknown (and so told nobody):
  // the first call to find it kept is then Stored, and tells the asker
  // (storage::UnknownCreates keeps that in mind for a while, by the time the answer carries).
  Result<Answered> Answer(const Context& ctx, const std::string& user_id,
                          const std::string& question_id, std::string_view answer);
  // Set at start-up, before the service is shared.
  void SetStoreOutage(StoreOutage o) { outage_ = std::move(o); }
  // With accounts on, a receiver must be a user the recipients resolve: a message to anyone
  // else would be kept for nobody, so it is refused and not stored, nor counted against the
  // sender's quota. Off, any id is a user. Set at start-up, before the service is shared;
  // without recipients there is nothing to resolve against and nobody is refused.
  void SetKnownReceiversOnly(bool on) { known_only_ = on; }
  const StoreOutage& Outage() const { return outage_; }
  Result<Page> List(const Context& ctx, const std::string& user_id, const Filter& f);
  std::shared_ptr<Repository> Repo() const { return repo_; }
  const Limits& Limit() const { return limits_; }
  Result<Message> MarkRead(const Context& ctx, const std::string& user_id,
                           const std::string& id);
  Error Delete(const Context& ctx, const std::string& user_id, const std::string& id);
  int Unread(const Context& ctx, const std::string& user_id);
  std::vector<Message> PendingQuestions(const Context& ctx, const std::string& user_id);
  bool HasRecipients() const { return rec_ != nullptr; }
  std::shared_ptr<Recipients> RecipientSource() const { return rec_; }

 private:
  friend struct ServiceInternals;  // for tests that count the answers in flight

  Error checkQuota(const Context& ctx, const std::string& from, int n);
  // Of the trimmed receiver ids, those that name nobody who may be addressed; none unless
  // receivers must be known.
  Result<std::set<std::string>> unknownReceivers(const Context& ctx,
                                                 const std::vector<std::string>& ids);
  std::string senderName(const Context& ctx, const std::string& from);
  // The display name of the user, "" without a resolver or an id; unlogged.
  Result<std::string> lookupName(const Context& ctx, const std::string& id);
  // The looked-up name, or "" with a warning when the lookup failed.
  std::string nameOrWarn(const Result<std::string>& name, const std::string& id);
  // What the server chose for a message it stored: its id and time.
  struct chosen {
    std::string id;
    timefmt::Time at;
    friend bool operator==(const chosen&, const chosen&) = default;
  };
  // The context of one operation's store calls: ctx, ending by the outage's Wait from now (less
  // the room for the answer).
  std::pair<Context, CancelFunc> bounded(const Context& ctx) const;
  // Send and Ask (route kRouteAsk): the message of `kind` checked (the quota, and for a question
  // the receiver's open questions), named and stored within one bound (checkedSend, in ctx
  // bounded already).
  Result<Message> sendOne(const Context& ctx, std::string_view route, const SendRequest& req,
                          std::string_view kind);
  Result<Message> checkedSend(const Context& ctx, std::string_view route, const SendRequest& req,
                              std::string_view kind);
  // The message sent before under `fingerprint`, answered unknown then and stored since, when
  // it is remembered and found; it is then forgotten.
  std::optional<Message> landedEarlier(const Context& ctx, const Message& m,
                                       const std::string& fingerprint);
  // Stores the checked, named message and delivers it (UnknownCreates).
  Result<Message> store(const Context& ctx, const Message& m, const std::string& fingerprint);
  // Hands a stored message to the live sink and logs it.
  Message delivered(Message m);
  std::shared_ptr<Sink> sink() const;
  // The answers of one user to one question.
  using answerKey = std::pair<std::string, std::string>;  // user, question
  // The calls answering a question that have not settled yet.
  struct inFlight {
    int calls = 0;
    // The kept answer one of them told the asker of, by its creation time.
    std::optional<timefmt::Time> told;
    std::optional<Answered> kept;  // what one of them found kept without telling
  };
  // One call answering a question: counted among the calls in flight from before it reaches the
  // store until it is settled, or until it leaves in any other way, a throw included.
  class answerCall {
   public:
    answerCall(Service& svc, answerKey key);
    ~answerCall();
    answerCall(const answerCall&) = delete;
    answerCall& operator=(const answerCall&) = delete;
    // Settles the call once the store answered with done (given the answer's text and the time
    // the call gave it), which it may settle, and counts it out. Says whether this call tells
    // the asker; it then holds the answer with Stored true, and any other false. An answer told
    // unknown is kept in mind, by the time it was given, for the call that finds it kept later.
    bool settle(const std::string& text, timefmt::Time at, Result<Answered>& done);

   private:
    // Under untold_mu_.
    void countOut();

    Service& svc_;
    const answerKey key_;
    bool counted_out_ = false;
  };
  // Whether the answer a mark (by the fingerprint of its question and the time of the call
  // that wrote it) names was told unknown and is still kept in mind; it is forgotten, so that
  // of the calls that find it kept, one tells the asker. Under untold_mu_.
  bool takeUntold(const std::string& user_id, const std::string& fingerprint);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<UserResolver> users_;
  std::shared_ptr<Recipients> rec_;
  Limits limits_;
  std::shared_ptr<log::Logger> log_;
  const timefmt::Clock* clock_;
  StoreOutage outage_;
  bool known_only_ = false;
  mutable std::shared_mutex mu_;
  std::shared_ptr<Sink> sink_;
  storage::UnknownCreates<chosen> unknown_creates_;
  // Makes settling an answer one step: the answers told unknown and those in flight. Bounded by
  // the calls in flight; an entry goes with its last call.
  std::mutex untold_mu_;
  std::map<answerKey, inFlight> answering_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo,
                                    std::shared_ptr<UserResolver> users,
                                    std::shared_ptr<Recipients> recipients,
                                    std::shared_ptr<Sink> sink, Limits limits,
                                    std::shared_ptr<log::Logger> logger = nullptr,
                                    const timefmt::Clock* clock = nullptr);

// ---- tools ----

struct ToolDef {
  tool::Tool Tool;
  tool::Handler Handler;
};

// The four tools through which the assistant sends, asks, reads answers and finds users, acting
// for the user the executor runs the call for.
class ToolSet {
 public:
  explicit ToolSet(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}
  // notify.send, notify.ask, notify.answers, then notify.users when the service can search.
  std::vector<ToolDef> Definitions() const;

 private:
  std::shared_ptr<Service> svc_;
};

}  // namespace kuvo::notify
