#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/notify/notify.hpp"

namespace kuvo::notify {

namespace {

constexpr std::string_view kStore = "notify";

// Who a message is charged to: its sender, or its receiver when nobody sent it.
const std::string& payer(const Message& m) {
  return m.FromUserID.empty() ? m.ToUserID : m.FromUserID;
}

// What a stored message weighs: its record and its texts, which stay as they are while it is
// kept (reading and answering set only times).
std::size_t weight(const Message& m) {
  std::size_t n = sizeof(Message) + 64;
  for (const std::string* t : {&m.ID, &m.QuestionID, &m.FromUserID, &m.FromName, &m.ToUserID,
                               &m.Kind, &m.Text, &m.AnswerText, &m.ConversationID}) {
    n += t->size();
  }
  for (const Option& o : m.Options) {
    nlohmann::ordered_json j = o;
    n += sizeof(Option) + j.dump().size();
  }
  return n;
}

}  // namespace

MemoryRepository::MemoryRepository(const timefmt::Clock* clock,
                                   std::shared_ptr<limits::Budget> budget)
    : clock_(clock ? clock : &timefmt::System()),
      budget_(budget ? std::move(budget) : limits::NewBudget()) {}

std::shared_ptr<MemoryRepository> NewMemoryRepository(const timefmt::Clock* clock,
                                                      std::shared_ptr<limits::Budget> budget) {
  return std::make_shared<MemoryRepository>(clock, std::move(budget));
}

void MemoryRepository::release(const Message& m) { budget_->Release(payer(m), weight(m)); }

void MemoryRepository::purgeExpired() {
  const timefmt::Time now = clock_->Now();
  std::unique_lock lock(mu_);
  std::erase_if(data_, [&](const auto& kv) {
    if (!kv.second.ExpiresAt || *kv.second.ExpiresAt >= now) return false;
    release(kv.second);
    return true;
  });
}

Result<Message> MemoryRepository::Create(const Context&, const Message& m) {
  Message stored = m.Clone();
  if (stored.ID.empty()) stored.ID = NewID();
  std::unique_lock lock(mu_);
  auto old = data_.find(stored.ID);
  if (old == data_.end()) {
    if (Error err = budget_->Charge(kStore, payer(stored), weight(stored))) return Fail(err);
  } else if (payer(old->second) == payer(stored)) {
    if (Error err = budget_->Recharge(kStore, payer(stored), weight(old->second), weight(stored))) {
      return Fail(err);
    }
  } else {
    if (Error err = budget_->Charge(kStore, payer(stored), weight(stored))) return Fail(err);
    release(old->second);
  }
  data_[stored.ID] = stored;
  return stored;
}

Result<Message> MemoryRepository::Get(const Context&, const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = data_.find(id);
  if (it == data_.end()) return Fail(ErrNotFound);
  return it->second.Clone();
}

Result<Page> MemoryRepository::List(const Context&, const std::string& user_id,
                                    const Filter& f) {
  purgeExpired();
  Page page;
  {
    std::shared_lock lock(mu_);
    for (const auto& [_, m] : data_) {
      if (!matchesBox(m, user_id, f.Box == kBoxSent ? kBoxSent : kBoxInbox)) continue;
      if (!f.Kind.empty() && m.Kind != f.Kind) continue;
      if (f.PendingOnly && !m.IsPending()) continue;
      page.Messages.push_back(m.Clone());
    }
  }
  std::sort(page.Messages.begin(), page.Messages.end(), [](const Message& a, const Message& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.ID > b.ID;
  });
  page.Total = static_cast<int>(page.Messages.size());
  if (f.Offset > 0) {
    const auto skip = std::min<std::size_t>(static_cast<std::size_t>(f.Offset),
                                            page.Messages.size());
    page.Messages.erase(page.Messages.begin(), page.Messages.begin() + skip);
  }
  if (f.Limit > 0 && page.Messages.size() > static_cast<std::size_t>(f.Limit)) {
    page.Messages.resize(static_cast<std::size_t>(f.Limit));
  }
  return page;
}

Result<Message> MemoryRepository::MarkRead(const Context&, const std::string& user_id,
                                           const std::string& id, timefmt::Time at) {
  std::unique_lock lock(mu_);
  auto it = data_.find(id);
  if (it == data_.end()) return Fail(ErrNotFound);
  if (it->second.ToUserID != user_id) return Fail(ErrNotOwner);
  if (!it->second.ReadAt) it->second.ReadAt = at;
  return it->second.Clone();
}

Result<std::pair<Message, Message>> MemoryRepository::Answer(const Context&,
                                                             const std::string& user_id,
                                                             const std::string& question_id,
                                                             std::string_view answer,
                                                             std::string_view answerer_name,
                                                             timefmt::Time at) {
  const std::string text = Normalize(answer);
  if (text.empty()) return Fail(Invalid({{"answer", "yanıt boş olamaz"}}));
  std::unique_lock lock(mu_);
  auto it = data_.find(question_id);
  if (it == data_.end()) return Fail(ErrNotFound);
  Message& q = it->second;
  if (q.ToUserID != user_id) return Fail(ErrNotOwner);
  if (q.Kind != kKindQuestion) return Fail(Invalid({{"questionId", "bu bir soru değil"}}));
  if (q.AnsweredAt) {
    // The same answer again is the retry of one whose caller never heard that it was stored.
    for (const auto& [_, a] : data_) {
      if (a.Kind == kKindAnswer && a.QuestionID == q.ID && a.FromUserID == user_id &&
          a.AnswerText == text) {
        return std::make_pair(q.Clone(), a.Clone());
      }
    }
    return Fail(Invalid({{"questionId", "soru zaten yanıtlandı"}}));
  }
  // An expired question counts as gone even before a listing purged it.
  if (q.ExpiresAt && at > *q.ExpiresAt) return Fail(ErrNotFound);
  Message a;
  a.ID = NewID();
  a.Kind = std::string(kKindAnswer);
  a.QuestionID = q.ID;
  a.FromUserID = q.ToUserID;
  a.FromName = std::string(answerer_name);
  a.ToUserID = q.FromUserID;
  a.Text = q.Text;
  a.AnswerText = text;
  a.ConversationID = q.ConversationID;
  a.ReadAt = at;
  a.CreatedAt = at;
  if (Error err = budget_->Charge(kStore, payer(a), weight(a))) return Fail(err);
  q.AnsweredAt = at;
  if (!q.ReadAt) q.ReadAt = at;
  data_[a.ID] = a;
  return std::make_pair(q.Clone(), a.Clone());
}

Result<int> MemoryRepository::CountPending(const Context&, const std::string& user_id) {
  const timefmt::Time now = clock_->Now();
  std::shared_lock lock(mu_);
  int n = 0;
  for (const auto& [_, m] : data_) {
    if (m.ToUserID == user_id && m.IsPending() && (!m.ExpiresAt || *m.ExpiresAt > now)) ++n;
  }
  return n;
}

Result<int> MemoryRepository::CountSentWindow(const Context&, const std::string& user_id,
                                              timefmt::Time start) {
  std::shared_lock lock(mu_);
  int n = 0;
  for (const auto& [_, m] : data_) {
    if (m.FromUserID == user_id && m.CreatedAt >= start) ++n;
  }
  return n;
}

Error MemoryRepository::Delete(const Context&, const std::string& user_id,
                               const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = data_.find(id);
  if (it == data_.end()) return ErrNotFound;
  if (it->second.ToUserID != user_id && it->second.FromUserID != user_id) return ErrNotOwner;
  release(it->second);
  data_.erase(it);
  return {};
}

int MemoryRepository::UnreadCount(const Context&, const std::string& user_id) {
  std::shared_lock lock(mu_);
  int n = 0;
  for (const auto& [_, m] : data_) {
    if (m.ToUserID == user_id && m.Kind != kKindAnswer && !m.ReadAt) ++n;
  }
  return n;
}

std::vector<Message> MemoryRepository::PendingQuestions(const Context&,
                                                        const std::string& user_id) {
  purgeExpired();
  std::vector<Message> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [_, m] : data_) {
      if (m.ToUserID == user_id && m.IsPending()) out.push_back(m.Clone());
    }
  }
  std::sort(out.begin(), out.end(), [](const Message& a, const Message& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.ID < b.ID;
  });
  return out;
}

}  // namespace kuvo::notify
