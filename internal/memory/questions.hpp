#pragma once

// Confirmation questions: when the assistant may not or should not change a memory on its own,
// it asks the user a yes/no question instead. Questions wait in process memory for a limited
// time, reach the user's open chat sessions, and a confirmed answer writes the memory as the
// user's.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/memory/service.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::memory {

// One button of a question.
struct QuestionOption {
  std::string Text{};
  bool Confirmed = false;  // choosing it applies the change
  bool SaveAsNew = false;  // store the content as a new memory instead of replacing the target
  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};

struct Question {
  std::string ID{};  // "mq_..."
  std::string UserID{};
  std::string ConversationID{};  // may be empty
  memory::Kind Kind{};
  std::string Content{};   // the exact sentence stored on confirmation
  std::string TargetID{};  // the memory to replace; empty for a new one
  std::string Text{};      // the question shown to the user
  std::vector<QuestionOption> Options{};
  std::string Previous{};  // the stored text that would be replaced; may be empty
  timefmt::Time ExpiresAt{};
};

struct Answer {
  bool Confirmed = false;
  bool SaveAsNew = false;
};

struct AnswerResult {
  memory::Question Question{};
  bool Declined = false;
  memory::Memory Memory{};  // written when confirmed
  memory::Outcome Outcome{};
};

// Delivers a question to its user; returns the question id, empty when it was not taken.
class AskSink {
 public:
  virtual ~AskSink() = default;
  virtual std::string Ask(const std::string& user_id, const std::string& conversation_id,
                          const Question& q) = 0;
};

// At most this many questions per user are kept; a new one evicts the earliest expiry.
inline constexpr std::size_t kMaxQuestionsPerUser = 20;

// Pending questions by id, in process memory only. One lock serialises every operation.
class QuestionStore {
 public:
  // ttl: the lifetime of a question put without an expiry. clock null: the system clock.
  QuestionStore(timefmt::Duration ttl, std::shared_ptr<const timefmt::Clock> clock = nullptr);

  // Keeps the question (an empty id is ignored); without an expiry it expires ttl from now.
  // A new id beyond the user's 20th evicts that user's earliest expiry.
  void Put(Question q);
  // The question when it is there and not expired; an expired one is removed on the way.
  std::optional<Question> Get(const std::string& id);
  // Removes and returns the user's question: ErrQuestionNotFound for an empty, unknown or
  // expired id (the expired one is removed), ErrQuestionNotOwner for another user's (it stays).
  Result<Question> TakeFor(const std::string& id, const std::string& user_id);
  // The user's unexpired questions, of one conversation when its id is given; earliest expiry
  // first, then by id. Expired ones are skipped, not removed.
  std::vector<Question> PendingFor(const std::string& user_id,
                                   const std::string& conversation_id) const;
  // Stored questions, expired ones included.
  std::size_t Size() const;

 private:
  timefmt::Time now() const;
  bool expired(const Question& q, timefmt::Time at) const { return at > q.ExpiresAt; }

  mutable std::mutex mu_;
  timefmt::Duration ttl_;
  std::shared_ptr<const timefmt::Clock> clock_;
  std::map<std::string, Question> data_;
};

// Applies the user's answer: a confirmation writes the question's content as the user's
// memory (replacing its target unless saved as new); a failed write puts the question back so
// the user can answer again. A refusal writes nothing.
Result<AnswerResult> ApplyAnswer(const Context& ctx, Service* svc, QuestionStore* store,
                                 const std::string& user_id, const std::string& question_id,
                                 Answer answer);

}  // namespace kuvo::memory
