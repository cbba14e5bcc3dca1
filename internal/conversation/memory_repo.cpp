/*
 * Keeps conversations and their messages in maps, one set per account, and charges what they take
 * to the owner's budget. A call that names just a conversation finds its account through conv_at_,
 * then looks the id up again under that account's lock, because the record can go between the two
 * steps. A write settles with the budget before it reports success, and the running total in
 * charged moves by the same amounts, so that a delete can release what was taken. conv_at_ has a
 * mutex of its own, which keeps ids unique across accounts.
 */
#include "internal/conversation/memory_repo.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace kuvo::conversation {

namespace {

constexpr std::string_view kStore = "conversation";
// The bookkeeping of one record in a map: the tree node beside the key and the value.
constexpr std::size_t kEntryBytes = 64;

// Takes pointers because an initializer_list of strings would copy each one just to read its size.
// The characters alone are counted: the string objects are members of the record and already
// inside its sizeof.
std::size_t textBytes(std::initializer_list<const std::string*> texts) {
  std::size_t n = 0;
  for (const std::string* t : texts) n += t->size();
  return n;
}

// The string objects are counted here as well, since they lie in the vector's own allocation,
// outside the sizeof of the record that holds it. Two strings of 3 and 5 characters come to 2 *
// sizeof(std::string) + 8.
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

// Leaves c.Messages out, so a caller has to clear them first; messages are weighed one by one as
// they are appended. The title enters by its size alone, which lets UpdateTitle adjust the charge
// by the difference of two sizes without weighing the record again.
std::size_t weight(const Conversation& c) {
  return sizeof(Conversation) + 2 * kEntryBytes +
         textBytes({&c.ID, &c.UserID, &c.SessionID, &c.Title, &c.ActiveSkill, &c.ActiveTool,
                    &c.CurrentDocument, &c.SelectedObject}) +
         limits::ValueBytes(c.ActiveContext) + limits::ValueBytes(c.WorkingMemory) +
         mapBytes(c.Metadata);
}

// ResolveToolConfirm weighs a message before and after a change and books the difference, so the
// result must depend on the content alone. A new string or list field in Message or in the records
// nested in it needs a term here, or its contents go uncharged.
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

MemoryRepo::partPtr MemoryRepo::holderOf(const std::string& id) const {
  // The index lock ends with this function, before the caller locks the part. CreateConversation
  // and DeleteConversation take it while they hold an account's lock, so keeping it while waiting
  // for an account would reverse that order and could deadlock.
  std::lock_guard index(index_mu_);
  auto at = conv_at_.find(id);
  return at == conv_at_.end() ? nullptr : at->second->shared_from_this();
}

template <class Fn>
Error MemoryRepo::writeConversation(const std::string& id, Fn fn) {
  partPtr p;
  return accounts_.Write(
      [&]() -> Result<std::vector<partPtr>> {
        if (!(p = holderOf(id))) return Fail(ErrNotFound);
        return std::vector{p};
      },
      [&]() -> std::optional<Error> {
        // Searched for again because a delete may have come in after holderOf let go of the index.
        // An empty optional says that nothing was done, unlike Error(), which is a finished and
        // successful write.
        auto it = p->records.convs.find(id);
        if (it == p->records.convs.end()) return std::nullopt;  // moved or gone meanwhile
        return fn(p->records, it->second);
      });
}

template <class T, class Fn>
Result<T> MemoryRepo::readConversation(const std::string& id, Fn fn) const {
  for (;;) {
    const partPtr p = holderOf(id);
    if (!p) return Fail(ErrNotFound);
    // Declared after p and so destroyed before it: the mutex is unlocked while p still keeps the
    // part alive. The result is built under the lock, so fn has to return copies and not pointers
    // into the records.
    std::shared_lock lock(p->mu);
    if (auto it = p->records.convs.find(id); it != p->records.convs.end()) {
      return fn(p->records, it->second);
    }
    // Moved to another account or gone meanwhile: looked up again.
  }
}

Error MemoryRepo::CreateConversation(const Context&, const Conversation& c) {
  Conversation stored = c;
  // The stored record stays without messages; they live in msgs, where AppendMessage charges them.
  stored.Messages.clear();
  const std::size_t w = weight(stored);
  partPtr to;
  return accounts_.Write(
      [&]() -> Result<std::vector<partPtr>> { return std::vector{to = accounts_.Made(c.UserID)}; },
      [&]() -> std::optional<Error> {
        // Held from the duplicate check to the last insertion. Two accounts have different locks,
        // so without this mutex both could find the same id free and store it twice.
        std::lock_guard index(index_mu_);
        // An id is given once: a conversation stored under it, whoever's, stays as it is.
        if (conv_at_.contains(stored.ID)) return ErrDuplicateID;
        if (Error err = budget_->Charge(kStore, stored.UserID, w)) return err;
        conv_at_.emplace(stored.ID, to.get());
        // Has to come before the next statement, which moves stored away and its ID with it.
        to->records.charged[stored.ID] = w;
        to->records.convs.emplace(stored.ID, std::move(stored));
        return Error();
      });
}

Result<Conversation> MemoryRepo::GetConversation(const Context&, const std::string& id) {
  return readConversation<Conversation>(
      id, [](const records&, const Conversation& c) { return c; });
}

Result<std::vector<Conversation>> MemoryRepo::ListConversations(const Context&,
                                                                const std::string& user_id,
                                                                int limit, int offset) {
  return accounts_.Read(user_id, [&](const records& r) {
    std::vector<const Conversation*> mine;
    mine.reserve(r.convs.size());
    for (const auto& [id, c] : r.convs) mine.push_back(&c);
    std::vector<Conversation> out;
    // A negative offset counts as 0, and a limit of 0 or less means no limit. With 10
    // conversations, offset 2 and limit 3, from is 2 and to is 5: the first five places are
    // ordered, since the page cannot be known without those before it, and places 2 to 4 are
    // copied.
    const std::size_t from = offset < 0 ? 0 : static_cast<std::size_t>(offset);
    if (from >= mine.size()) return out;
    std::size_t to = mine.size();
    if (limit > 0) to = std::min(to, from + static_cast<std::size_t>(limit));
    // Only the page is ordered and copied. Ties fall back to the id so that paging through
    // equal times stays consistent.
    std::partial_sort(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(to), mine.end(),
                      [](const Conversation* a, const Conversation* b) {
                        if (a->UpdatedAt != b->UpdatedAt) return a->UpdatedAt > b->UpdatedAt;
                        return a->ID < b->ID;
                      });
    out.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) out.push_back(*mine[i]);
    return out;
  });
}

Error MemoryRepo::UpdateTitle(const Context&, const std::string& id, const std::string& title) {
  timefmt::Time t = now();
  return writeConversation(id, [&](records& r, Conversation& c) -> Error {
    // Just the title's size changes the weight. A charge of 500 with a title of 13 characters
    // replaced by one of 4 becomes 500 - 13 + 4 = 491. The unsigned subtraction cannot wrap,
    // because the old size is part of the charge.
    const std::size_t was = c.Title.size();
    if (Error err = budget_->Recharge(kStore, c.UserID, was, title.size())) return err;
    r.charged[id] = r.charged[id] - was + title.size();
    c.Title = title;
    c.UpdatedAt = t;
    return {};
  });
}

Error MemoryRepo::DeleteConversation(const Context&, const std::string& id) {
  return writeConversation(id, [&](records& r, Conversation& c) -> Error {
    // Gives back the conversation and its messages in one sum, and has to run while c and its
    // charge still exist. The index entry must go too: if it stayed, readConversation would find
    // the part, miss the record and look it up again without end.
    budget_->Release(c.UserID, r.charged[id]);
    {
      std::lock_guard index(index_mu_);
      conv_at_.erase(id);
    }
    r.charged.erase(id);
    r.msgs.erase(id);
    r.convs.erase(id);
    return {};
  });
}

Error MemoryRepo::AppendMessage(const Context&, const Message& m) {
  timefmt::Time t = now();
  return writeConversation(m.ConversationID, [&](records& r, Conversation& c) -> Error {
    std::vector<Message>& kept = r.msgs[m.ConversationID];
    // Newest first: a repeated write is of one of the last messages.
    const bool repeated = std::any_of(kept.rbegin(), kept.rend(),
                                      [&](const Message& s) { return SameMessage(s, m); });
    // A repeat is neither stored nor charged, but it still succeeds and moves UpdatedAt.
    if (!repeated) {
      const std::size_t w = weight(m);
      if (Error err = budget_->Charge(kStore, c.UserID, w)) {
        // The lookup above created an empty list if this was the first message; a refused write
        // takes it away again.
        if (kept.empty()) r.msgs.erase(m.ConversationID);
        return err;
      }
      r.charged[m.ConversationID] += w;
      kept.push_back(m);
    }
    c.UpdatedAt = t;
    return {};
  });
}

Result<std::vector<Message>> MemoryRepo::Messages(const Context&, const std::string& id,
                                                  int limit) {
  return readConversation<std::vector<Message>>(id, [&](const records& r, const Conversation&) {
    auto it = r.msgs.find(id);
    // No entry means that no message was stored yet. The conversation itself exists, so the answer
    // is an empty list and not ErrNotFound.
    if (it == r.msgs.end()) return std::vector<Message>{};
    const std::vector<Message>& all = it->second;
    // The limit keeps the newest messages, still in the order appended: with 5 stored and a limit
    // of 2, from is 3 and the last two are returned. A limit of 0 or less returns them all.
    std::size_t from = 0;
    if (limit > 0 && static_cast<std::size_t>(limit) < all.size()) {
      from = all.size() - static_cast<std::size_t>(limit);
    }
    return std::vector<Message>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  });
}

Result<Message> MemoryRepo::GetMessage(const Context&, const std::string& conversation_id,
                                       const std::string& message_id) {
  return readConversation<Message>(
      conversation_id, [&](const records& r, const Conversation&) -> Result<Message> {
        auto it = r.msgs.find(conversation_id);
        if (it == r.msgs.end()) return Fail(ErrNotFound);
        // Newest first: the message looked for is one of the last written.
        for (auto m = it->second.rbegin(); m != it->second.rend(); ++m) {
          if (m->ID == message_id) return *m;
        }
        return Fail(ErrNotFound);
      });
}

Error MemoryRepo::ResolveToolConfirm(const Context&, const std::string& conversation_id,
                                     const std::string& confirm_id,
                                     const ToolConfirmResolution& res) {
  timefmt::Time t = now();
  return writeConversation(conversation_id, [&](records& r, Conversation& c) -> Error {
    auto it = r.msgs.find(conversation_id);
    if (it == r.msgs.end()) return ErrNotFound;
    for (Message& m : it->second) {
      for (ToolConfirm& form : m.ToolConfirms) {
        // A form that was already resolved is passed over, so resolving it a second time ends in
        // ErrNotFound and leaves the first outcome as it is.
        if (form.ConfirmID != confirm_id || form.State != kConfirmPending) continue;
        ToolConfirm resolved = form;
        resolved.State = res.State;
        resolved.Summary = res.Summary;
        if (!res.Values.empty()) resolved.Values = res.Values;
        resolved.ResolvedAt = t;
        // The whole message is weighed before and after, as the summary, the state and the values
        // can all change size. The swap puts the new form in place for the second weighing and
        // leaves the old one in resolved, so a refusal by the budget is undone by swapping back.
        const std::size_t was = weight(m);
        std::swap(form, resolved);
        const std::size_t now = weight(m);
        if (Error err = budget_->Recharge(kStore, c.UserID, was, now)) {
          std::swap(form, resolved);
          return err;
        }
        r.charged[conversation_id] = r.charged[conversation_id] - was + now;
        return {};
      }
    }
    return ErrNotFound;
  });
}

}  // namespace kuvo::conversation
