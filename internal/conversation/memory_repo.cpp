#include "internal/conversation/memory_repo.hpp"

#include <algorithm>
#include <mutex>

namespace kuvo::conversation {

namespace {

constexpr std::string_view kStore = "conversation";
// The bookkeeping of one record in a map: the tree node beside the key and the value.
constexpr std::size_t kEntryBytes = 64;

std::size_t textBytes(std::initializer_list<const std::string*> texts) {
  std::size_t n = 0;
  for (const std::string* t : texts) n += t->size();
  return n;
}

std::size_t stringsBytes(const std::vector<std::string>& list) {
  std::size_t n = 0;
  for (const std::string& s : list) n += sizeof(std::string) + s.size();
  return n;
}

std::size_t mapBytes(const std::map<std::string, std::string>& m) {
  std::size_t n = 0;
  for (const auto& [k, v] : m) n += kEntryBytes + 2 * sizeof(std::string) + k.size() + v.size();
  return n;
}

std::size_t weight(const Conversation& c) {
  return sizeof(Conversation) + 2 * kEntryBytes +
         textBytes({&c.ID, &c.UserID, &c.SessionID, &c.Title, &c.ActiveSkill, &c.ActiveTool,
                    &c.CurrentDocument, &c.SelectedObject}) +
         limits::ValueBytes(c.ActiveContext) + limits::ValueBytes(c.WorkingMemory) +
         mapBytes(c.Metadata);
}

std::size_t weight(const Message& m) {
  std::size_t n = sizeof(Message) +
                  textBytes({&m.ID, &m.ConversationID, &m.Role, &m.Content, &m.Status, &m.Model});
  for (const ToolRun& r : m.ToolRuns) {
    n += sizeof(ToolRun) + textBytes({&r.CallID, &r.Name, &r.Status, &r.Error, &r.UI}) +
         limits::ValueBytes(r.Input) + limits::ValueBytes(r.Output);
  }
  for (const ToolConfirm& f : m.ToolConfirms) {
    n += sizeof(ToolConfirm) +
         textBytes({&f.ConfirmID, &f.CallID, &f.Tool, &f.Action, &f.Title, &f.Message,
                    &f.ConfirmLabel, &f.CancelLabel, &f.State, &f.Summary}) +
         stringsBytes(f.MissingFields) + mapBytes(f.Values);
    for (const ToolConfirmField& field : f.Fields) {
      n += sizeof(ToolConfirmField) +
           textBytes({&field.Key, &field.Label, &field.Value, &field.Hint, &field.Type}) +
           stringsBytes(field.Options);
    }
  }
  return n;
}

}  // namespace

MemoryRepo::MemoryRepo(std::shared_ptr<const timefmt::Clock> clock,
                       std::shared_ptr<limits::Budget> budget)
    : clock_(std::move(clock)), budget_(budget ? std::move(budget) : limits::NewBudget()) {}

std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget) {
  return std::make_shared<MemoryRepo>(nullptr, std::move(budget));
}

timefmt::Time MemoryRepo::now() const {
  return clock_ ? clock_->Now() : timefmt::System().Now();
}

Error MemoryRepo::CreateConversation(const Context&, const Conversation& c) {
  Conversation stored = c;
  stored.Messages.clear();
  const std::size_t w = weight(stored);
  std::unique_lock lock(mu_);
  // Stored again under the same id, it keeps its messages and the charge for them.
  auto old = convs_.find(stored.ID);
  if (old == convs_.end()) {
    if (Error err = budget_->Charge(kStore, stored.UserID, w)) return err;
    charged_[stored.ID] = w;
  } else {
    const std::size_t held = charged_[stored.ID];
    const std::size_t was = weight(old->second);
    if (old->second.UserID == stored.UserID) {
      if (Error err = budget_->Recharge(kStore, stored.UserID, held, held - was + w)) return err;
    } else {
      if (Error err = budget_->Charge(kStore, stored.UserID, held - was + w)) return err;
      budget_->Release(old->second.UserID, held);
    }
    charged_[stored.ID] = held - was + w;
  }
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
  const std::size_t was = it->second.Title.size();
  if (Error err = budget_->Recharge(kStore, it->second.UserID, was, title.size())) return err;
  charged_[id] = charged_[id] - was + title.size();
  it->second.Title = title;
  it->second.UpdatedAt = t;
  return {};
}

Error MemoryRepo::DeleteConversation(const Context&, const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = convs_.find(id);
  if (it == convs_.end()) return ErrNotFound;
  budget_->Release(it->second.UserID, charged_[id]);
  charged_.erase(id);
  convs_.erase(it);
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
  if (!repeated) {
    const std::size_t w = weight(m);
    if (Error err = budget_->Charge(kStore, it->second.UserID, w)) {
      if (kept.empty()) msgs_.erase(m.ConversationID);
      return err;
    }
    charged_[m.ConversationID] += w;
    kept.push_back(m);
  }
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
      ToolConfirm resolved = form;
      resolved.State = res.State;
      resolved.Summary = res.Summary;
      if (!res.Values.empty()) resolved.Values = res.Values;
      resolved.ResolvedAt = t;
      const std::size_t was = weight(m);
      std::swap(form, resolved);
      const std::size_t now = weight(m);
      if (Error err =
              budget_->Recharge(kStore, convs_.at(conversation_id).UserID, was, now)) {
        std::swap(form, resolved);
        return err;
      }
      charged_[conversation_id] = charged_[conversation_id] - was + now;
      return {};
    }
  }
  return ErrNotFound;
}

}  // namespace kuvo::conversation
