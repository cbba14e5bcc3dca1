#include "internal/conversation/memory_repo.hpp"

#include <algorithm>
#include <mutex>

namespace kuvo::conversation {

MemoryRepo::MemoryRepo(std::shared_ptr<const timefmt::Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<MemoryRepo> NewMemoryRepo() { return std::make_shared<MemoryRepo>(); }

timefmt::Time MemoryRepo::now() const {
  return clock_ ? clock_->Now() : timefmt::System().Now();
}

Error MemoryRepo::CreateConversation(const Context&, const Conversation& c) {
  Conversation stored = c;
  stored.Messages.clear();
  std::unique_lock lock(mu_);
  convs_.insert_or_assign(stored.ID, std::move(stored));
  return {};
}

Result<Conversation> MemoryRepo::GetConversation(const Context&, const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = convs_.find(id);
  if (it == convs_.end()) return Fail(ErrNotFound);
  return it->second;
}

Result<std::vector<Conversation>> MemoryRepo::ListConversations(const Context&,
                                                                const std::string& user_id,
                                                                int limit, int offset) {
  std::vector<Conversation> mine;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, c] : convs_) {
      if (c.UserID == user_id) mine.push_back(c);
    }
  }
  // Ties fall back to the id so that paging through equal times stays consistent.
  std::sort(mine.begin(), mine.end(), [](const Conversation& a, const Conversation& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.ID < b.ID;
  });
  std::size_t from = offset < 0 ? 0 : static_cast<std::size_t>(offset);
  if (from >= mine.size()) return std::vector<Conversation>{};
  std::size_t to = mine.size();
  if (limit > 0) to = std::min(to, from + static_cast<std::size_t>(limit));
  return std::vector<Conversation>(std::make_move_iterator(mine.begin() + from),
                                   std::make_move_iterator(mine.begin() + to));
}

Error MemoryRepo::UpdateTitle(const Context&, const std::string& id, const std::string& title) {
  timefmt::Time t = now();
  std::unique_lock lock(mu_);
  auto it = convs_.find(id);
  if (it == convs_.end()) return ErrNotFound;
  it->second.Title = title;
  it->second.UpdatedAt = t;
  return {};
}

Error MemoryRepo::DeleteConversation(const Context&, const std::string& id) {
  std::unique_lock lock(mu_);
  if (convs_.erase(id) == 0) return ErrNotFound;
  msgs_.erase(id);
  return {};
}

Error MemoryRepo::AppendMessage(const Context&, const Message& m) {
  timefmt::Time t = now();
  std::unique_lock lock(mu_);
  auto it = convs_.find(m.ConversationID);
  if (it == convs_.end()) return ErrNotFound;
  std::vector<Message>& kept = msgs_[m.ConversationID];
  // Newest first: a repeated write is of one of the last messages.
  const bool repeated = std::any_of(kept.rbegin(), kept.rend(),
                                    [&](const Message& s) { return SameMessage(s, m); });
  if (!repeated) kept.push_back(m);
  it->second.UpdatedAt = t;
  return {};
}

Result<std::vector<Message>> MemoryRepo::Messages(const Context&, const std::string& id,
                                                  int limit) {
  std::shared_lock lock(mu_);
  if (!convs_.contains(id)) return Fail(ErrNotFound);
  auto it = msgs_.find(id);
  if (it == msgs_.end()) return std::vector<Message>{};
  const std::vector<Message>& all = it->second;
  std::size_t from = 0;
  if (limit > 0 && static_cast<std::size_t>(limit) < all.size()) {
    from = all.size() - static_cast<std::size_t>(limit);
  }
  return std::vector<Message>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

Result<Message> MemoryRepo::GetMessage(const Context&, const std::string& conversation_id,
                                       const std::string& message_id) {
  std::shared_lock lock(mu_);
  auto it = msgs_.find(conversation_id);
  if (it == msgs_.end()) return Fail(ErrNotFound);
  // Newest first: the message looked for is one of the last written.
  for (auto m = it->second.rbegin(); m != it->second.rend(); ++m) {
    if (m->ID == message_id) return *m;
  }
  return Fail(ErrNotFound);
}

Error MemoryRepo::ResolveToolConfirm(const Context&, const std::string& conversation_id,
                                     const std::string& confirm_id,
                                     const ToolConfirmResolution& res) {
  timefmt::Time t = now();
  std::unique_lock lock(mu_);
  if (!convs_.contains(conversation_id)) return ErrNotFound;
  auto it = msgs_.find(conversation_id);
  if (it == msgs_.end()) return ErrNotFound;
  for (Message& m : it->second) {
    for (ToolConfirm& form : m.ToolConfirms) {
      if (form.ConfirmID != confirm_id || form.State != kConfirmPending) continue;
      form.State = res.State;
      form.Summary = res.Summary;
      if (!res.Values.empty()) form.Values = res.Values;
      form.ResolvedAt = t;
      return {};
    }
  }
  return ErrNotFound;
}

}  // namespace kuvo::conversation
