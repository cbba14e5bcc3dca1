/*
 * Holds questions that wait for a user's yes or no before a memory is written, and applies the
 * answer. Questions go in through Put, which caps them per user, and expire lazily when they are
 * looked up by id. ApplyAnswer takes the question out first, so two answers cannot both use it,
 * and puts it back if the write fails.
 */
#include "internal/memory/questions.hpp"

#include <algorithm>

namespace kuvo::memory {

QuestionStore::QuestionStore(timefmt::Duration ttl, std::shared_ptr<const timefmt::Clock> clock)
    : ttl_(ttl), clock_(std::move(clock)) {}

timefmt::Time QuestionStore::now() const {
  return clock_ ? clock_->Now() : timefmt::System().Now();
}

void QuestionStore::Put(Question q) {
  if (q.ID.empty()) return;
  std::lock_guard lock(mu_);
  // An expiry already set is kept, so a question put back after a failed write does not gain time.
  if (timefmt::IsZero(q.ExpiresAt)) q.ExpiresAt = now() + ttl_;
  // Replacing a known id adds nothing to the count, so only a new id can push out the user's
  // question that expires soonest. Expired ones still count, and go first.
  if (!data_.contains(q.ID)) {
    std::size_t count = 0;
    auto earliest = data_.end();
    for (auto it = data_.begin(); it != data_.end(); ++it) {
      if (it->second.UserID != q.UserID) continue;
      ++count;
      if (earliest == data_.end() || it->second.ExpiresAt < earliest->second.ExpiresAt) {
        earliest = it;
      }
    }
    if (count >= kMaxQuestionsPerUser) data_.erase(earliest);
  }
  data_[q.ID] = std::move(q);
}

std::optional<Question> QuestionStore::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = data_.find(id);
  if (it == data_.end()) return std::nullopt;
  if (expired(it->second, now())) {
    data_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

Result<Question> QuestionStore::TakeFor(const std::string& id, const std::string& user_id) {
  std::lock_guard lock(mu_);
  auto it = id.empty() ? data_.end() : data_.find(id);
  if (it == data_.end()) return Fail(ErrQuestionNotFound);
  // Expiry is checked before ownership, so an expired question reads as not found to anyone. A
  // wrong user leaves a live one in place.
  if (expired(it->second, now())) {
    data_.erase(it);
    return Fail(ErrQuestionNotFound);
  }
  if (it->second.UserID != user_id) return Fail(ErrQuestionNotOwner);
  Question q = std::move(it->second);
  data_.erase(it);
  return q;
}

std::vector<Question> QuestionStore::PendingFor(const std::string& user_id,
                                                const std::string& conversation_id) const {
  std::vector<Question> out;
  if (user_id.empty()) return out;
  std::lock_guard lock(mu_);
  // One reading of the clock serves the whole pass. Expired questions are skipped but not removed,
  // as the method is const.
  const timefmt::Time at = now();
  for (const auto& [id, q] : data_) {
    if (q.UserID != user_id || expired(q, at)) continue;
    if (!conversation_id.empty() && q.ConversationID != conversation_id) continue;
    out.push_back(q);
  }
  std::sort(out.begin(), out.end(), [](const Question& a, const Question& b) {
    if (a.ExpiresAt != b.ExpiresAt) return a.ExpiresAt < b.ExpiresAt;
    return a.ID < b.ID;
  });
  return out;
}

std::size_t QuestionStore::Size() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

Result<AnswerResult> ApplyAnswer(const Context& ctx, Service* svc, QuestionStore* store,
                                 const std::string& user_id, const std::string& question_id,
                                 Answer answer) {
  if (!svc || !store) return Fail(ErrQuestionNotFound);
  auto taken = store->TakeFor(question_id, user_id);
  if (!taken) return Fail(taken.error());
  AnswerResult result;
  result.Question = std::move(*taken);
  const Question& q = result.Question;
  if (!answer.Confirmed) {
    result.Declined = true;
    result.Outcome = OutcomeUnchanged;
    return result;
  }
  AddRequest req;
  req.UserID = q.UserID;
  req.Kind = q.Kind;
  req.Content = q.Content;
  req.ConversationID = q.ConversationID;
  req.Origin = OriginUser;
  req.Importance = 0.7;
  // With SaveAsNew the target stays unset, so the request does not point at the memory the
  // question was about.
  if (!answer.SaveAsNew) req.TargetID = q.TargetID;
  auto written = svc->Add(ctx, req);
  if (!written) {
    // Kept with its id and expiry, so the user can answer again.
    store->Put(q);
    return Fail(written.error());
  }
  result.Memory = std::move(written->Memory);
  result.Outcome = written->Outcome;
  return result;
}

}  // namespace kuvo::memory
