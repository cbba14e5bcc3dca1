/*
 * Keeps notification messages in memory, with an index by user and one by expiry, and charges
 * their size to a budget. data_ holds the messages; by_user_ and expiring_ hold only keys into it,
 * so the three must change together under an exclusive lock on mu_. A message is charged before it
 * is stored, and released and unindexed before it is erased. Reads take the lock shared, walk the
 * user's keys in order of creation time and id, and hand out clones, so callers don't touch stored
 * messages.
 */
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
    // Weighed by its JSON form, which leaves out an empty Value: an option with just the text Yes
    // adds the 14 bytes of {"text":"Yes"} to its sizeof.
    nlohmann::ordered_json j = o;
    n += sizeof(Option) + j.dump().size();
  }
  return n;
}

}  // namespace

// A null clock means the system clock; one passed in is not owned and must outlive the repository.
// Without a budget the repository gets one of its own, shared with nobody.
MemoryRepository::MemoryRepository(const timefmt::Clock* clock,
                                   std::shared_ptr<limits::Budget> budget)
    : clock_(clock ? clock : &timefmt::System()),
      budget_(budget ? std::move(budget) : limits::NewBudget()) {}

std::shared_ptr<MemoryRepository> NewMemoryRepository(const timefmt::Clock* clock,
                                                      std::shared_ptr<limits::Budget> budget) {
  return std::make_shared<MemoryRepository>(clock, std::move(budget));
}

void MemoryRepository::release(const Message& m) { budget_->Release(payer(m), weight(m)); }

// The caller holds mu_ exclusively. A message without a sender is listed under its receiver alone,
// so no entry for an empty user id appears.
void MemoryRepository::index(const Message& m) {
  const key k{m.CreatedAt, m.ID};
  by_user_[m.ToUserID].insert(k);
  if (!m.FromUserID.empty() && m.FromUserID != m.ToUserID) by_user_[m.FromUserID].insert(k);
  if (m.ExpiresAt) expiring_.insert({*m.ExpiresAt, m.ID});
}

// Needs the message with the CreatedAt, ExpiresAt and users it was indexed under, or keys stay
// behind and later lookups in data_ fail. A user's emptied set is removed, so by_user_ doesn't
// grow with users who have no messages left.
void MemoryRepository::unindex(const Message& m) {
  const key k{m.CreatedAt, m.ID};
  for (const std::string* user : {&m.ToUserID, &m.FromUserID}) {
    auto it = by_user_.find(*user);
    if (it == by_user_.end()) continue;
    it->second.erase(k);
    if (it->second.empty()) by_user_.erase(it);
  }
  if (m.ExpiresAt) expiring_.erase({*m.ExpiresAt, m.ID});
}

// The pointer holds only while the caller keeps mu_ locked.
const std::set<MemoryRepository::key>* MemoryRepository::involving(
    const std::string& user_id) const {
  auto it = by_user_.find(user_id);
  return it == by_user_.end() ? nullptr : &it->second;
}

// Takes mu_ itself, so it must be called before the caller locks. The first look under the shared
// lock spares readers the exclusive one when nothing is due; the loop asks again, since another
// thread may have purged between the two locks.
void MemoryRepository::purgeExpired() {
  const timefmt::Time now = clock_->Now();
  auto due = [&] { return !expiring_.empty() && expiring_.begin()->first < now; };
  {
    std::shared_lock lock(mu_);
    if (!due()) return;
  }
  std::unique_lock lock(mu_);
  while (due()) {
    auto it = data_.find(expiring_.begin()->second);
    release(it->second);
    unindex(it->second);
    data_.erase(it);
  }
}

Result<Message> MemoryRepository::Create(const Context&, const Message& m) {
  Message stored = m.Clone();
  if (stored.ID.empty()) stored.ID = NewID();
  std::unique_lock lock(mu_);
  auto old = data_.find(stored.ID);
  if (old == data_.end()) {
    // An id already stored is overwritten, and the budget follows: a new id is charged, the same
    // payer swaps the old weight for the new. When the payer changes, the new one is charged
    // first, so a refusal leaves the old message and its charge as they were.
    if (Error err = budget_->Charge(kStore, payer(stored), weight(stored))) return Fail(err);
  } else if (payer(old->second) == payer(stored)) {
    if (Error err = budget_->Recharge(kStore, payer(stored), weight(old->second), weight(stored))) {
      return Fail(err);
    }
  } else {
    if (Error err = budget_->Charge(kStore, payer(stored), weight(stored))) return Fail(err);
    release(old->second);
  }
  // Has to come before index: an old and a new message with the same time and id share a key, and
  // unindexing later would remove the new entry.
  if (old != data_.end()) unindex(old->second);
  index(stored);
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
  const std::string_view box = f.Box == kBoxSent ? kBoxSent : kBoxInbox;
  const std::size_t skip = f.Offset > 0 ? static_cast<std::size_t>(f.Offset) : 0;
  Page page;
  std::shared_lock lock(mu_);
  const std::set<key>* mine = involving(user_id);
  if (!mine) return page;
  // Newest first, equal times by id from the last; only the page is copied.
  for (auto k = mine->rbegin(); k != mine->rend(); ++k) {
    const Message& m = data_.at(k->second);
    if (!matchesBox(m, user_id, box)) continue;
    if (!f.Kind.empty() && m.Kind != f.Kind) continue;
    if (f.PendingOnly && !m.IsPending()) continue;
    // Total counts each match, also those outside the page. With 5 matches, Offset 2 and Limit 2,
    // the matches numbered 2 and 3 are copied and Total ends at 5. A Limit of 0 or less sets no
    // cap.
    const std::size_t at = static_cast<std::size_t>(page.Total++);
    if (at >= skip && (f.Limit <= 0 || page.Messages.size() < static_cast<std::size_t>(f.Limit))) {
      page.Messages.push_back(m.Clone());
    }
  }
  return page;
}

Result<Message> MemoryRepository::MarkRead(const Context&, const std::string& user_id,
                                           const std::string& id, timefmt::Time at) {
  std::unique_lock lock(mu_);
  auto it = data_.find(id);
  if (it == data_.end()) return Fail(ErrNotFound);
  if (it->second.ToUserID != user_id) return Fail(ErrNotOwner);
  // Only the first reading sets the time, so a repeated call changes nothing.
  if (!it->second.ReadAt) it->second.ReadAt = at;
  return it->second.Clone();
}

Result<Answered> MemoryRepository::Answer(const Context&, const std::string& user_id,
                                          const std::string& question_id, std::string_view answer,
                                          std::string_view answerer_name, timefmt::Time at) {
  const std::string text = Normalize(answer);
  if (text.empty()) return Fail(Invalid({{"answer", "yanıt boş olamaz"}}));
  std::unique_lock lock(mu_);
  auto it = data_.find(question_id);
  if (it == data_.end()) return Fail(ErrNotFound);
  Message& q = it->second;
  if (q.ToUserID != user_id) return Fail(ErrNotOwner);
  if (q.Kind != kKindQuestion) return Fail(Invalid({{"questionId", "bu bir soru değil"}}));
  // Checked before expiry, so a retry still gets its stored answer after the question's time ran
  // out. Texts are compared normalized: extra spaces don't make a different answer.
  if (q.AnsweredAt) {
    // The same answer again is the retry of one whose caller never heard that it was stored.
    if (const std::set<key>* mine = involving(user_id)) {
      for (const key& k : *mine) {
        const Message& a = data_.at(k.second);
        if (a.Kind == kKindAnswer && a.QuestionID == q.ID && a.FromUserID == user_id &&
            a.AnswerText == text) {
          return Answered{q.Clone(), a.Clone(), false};
        }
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
  // Charged to the answerer before the question is touched, so a refusal leaves it open to be
  // answered later.
  if (Error err = budget_->Charge(kStore, payer(a), weight(a))) return Fail(err);
  q.AnsweredAt = at;
  if (!q.ReadAt) q.ReadAt = at;
  index(a);
  data_[a.ID] = a;
  return Answered{q.Clone(), a.Clone(), true};
}

// Doesn't purge, so it has to leave out expired messages itself. The user's index also holds sent
// messages, hence the test of the receiver.
Result<int> MemoryRepository::CountPending(const Context&, const std::string& user_id) {
  const timefmt::Time now = clock_->Now();
  std::shared_lock lock(mu_);
  int n = 0;
  if (const std::set<key>* mine = involving(user_id)) {
    for (const key& k : *mine) {
      const Message& m = data_.at(k.second);
      if (m.ToUserID == user_id && m.IsPending() && (!m.ExpiresAt || *m.ExpiresAt > now)) ++n;
    }
  }
  return n;
}

Result<int> MemoryRepository::CountSentWindow(const Context&, const std::string& user_id,
                                              timefmt::Time start) {
  std::shared_lock lock(mu_);
  int n = 0;
  // The empty id sorts before all others, so a message created exactly at start is counted.
  // Answers the user sent count too.
  if (const std::set<key>* mine = involving(user_id)) {
    // Only the messages of the window are looked at.
    for (auto k = mine->lower_bound(key{start, ""}); k != mine->end(); ++k) {
      if (data_.at(k->second).FromUserID == user_id) ++n;
    }
  }
  return n;
}

Error MemoryRepository::Delete(const Context&, const std::string& user_id,
                               const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = data_.find(id);
  if (it == data_.end()) return ErrNotFound;
  // Either side may delete, and the message is then gone for both, as there is one record.
  if (it->second.ToUserID != user_id && it->second.FromUserID != user_id) return ErrNotOwner;
  release(it->second);
  unindex(it->second);
  data_.erase(it);
  return {};
}

int MemoryRepository::UnreadCount(const Context&, const std::string& user_id) {
  std::shared_lock lock(mu_);
  int n = 0;
  if (const std::set<key>* mine = involving(user_id)) {
    for (const key& k : *mine) {
      const Message& m = data_.at(k.second);
      // Answers are left out, as matchesBox leaves them out of the inbox.
      if (m.ToUserID == user_id && m.Kind != kKindAnswer && !m.ReadAt) ++n;
    }
  }
  return n;
}

std::vector<Message> MemoryRepository::PendingQuestions(const Context&,
                                                        const std::string& user_id) {
  purgeExpired();
  std::vector<Message> out;
  std::shared_lock lock(mu_);
  // Oldest first, equal times by id.
  if (const std::set<key>* mine = involving(user_id)) {
    for (const key& k : *mine) {
      const Message& m = data_.at(k.second);
      if (m.ToUserID == user_id && m.IsPending()) out.push_back(m.Clone());
    }
  }
  return out;
}

}  // namespace kuvo::notify
