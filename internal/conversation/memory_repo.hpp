#pragma once

// An in-memory Repository: everything is lost when the process ends.
//
// A conversation and its messages are charged to their owner in a byte budget shared with the
// other in-memory stores; a write the budget refuses stores nothing.
//
// Each account's conversations sit apart under a lock of their own, so one account's reads
// (its listing among them) never hold another account's writes.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/conversation/conversation.hpp"
#include "pkg/limits/budget.hpp"
#include "pkg/limits/partitions.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::conversation {

class MemoryRepo : public Repository {
 public:
  // `clock` gives "now" for UpdatedAt and ResolvedAt; nullptr uses the system clock. Without a
  // budget the store has one of its own with the default bounds.
  explicit MemoryRepo(std::shared_ptr<const timefmt::Clock> clock = nullptr,
                      std::shared_ptr<limits::Budget> budget = nullptr);

  Error CreateConversation(const Context& ctx, const Conversation& c) override;
  Result<Conversation> GetConversation(const Context& ctx, const std::string& id) override;
  Result<std::vector<Conversation>> ListConversations(const Context& ctx,
                                                      const std::string& user_id, int limit,
                                                      int offset) override;
  Error UpdateTitle(const Context& ctx, const std::string& id, const std::string& title) override;
  Error DeleteConversation(const Context& ctx, const std::string& id) override;
  Error AppendMessage(const Context& ctx, const Message& m) override;
  Result<std::vector<Message>> Messages(const Context& ctx, const std::string& id,
                                        int limit) override;
  Result<Message> GetMessage(const Context& ctx, const std::string& conversation_id,
                             const std::string& message_id) override;
  Error ResolveToolConfirm(const Context& ctx, const std::string& conversation_id,
                           const std::string& confirm_id,
                           const ToolConfirmResolution& res) override;

 private:
  friend struct MemoryRepoInternals;  // for tests that hold an account's records

  // One account's conversations, stored without messages, their messages in the order
  // appended, and what each conversation is charged, its messages included.
  struct records {
    std::map<std::string, Conversation> convs;
    std::map<std::string, std::vector<Message>> msgs;
    std::map<std::string, std::size_t> charged;
    bool empty() const { return convs.empty(); }
  };
  using part = limits::Partitions<records>::Part;
  using partPtr = std::shared_ptr<part>;

  timefmt::Time now() const;
  // The part keeping the conversation, or null.
  partPtr holderOf(const std::string& id) const;
  // Runs fn(records&, conversation) with the lock of the account keeping the conversation
  // held; ErrNotFound when no account keeps it.
  template <class Fn>
  Error writeConversation(const std::string& id, Fn fn);
  // fn(const records&, const Conversation&) with that account's lock held for reading.
  template <class T, class Fn>
  Result<T> readConversation(const std::string& id, Fn fn) const;

  std::shared_ptr<const timefmt::Clock> clock_;
  const std::shared_ptr<limits::Budget> budget_;
  limits::Partitions<records> accounts_;  // by user id
  // Conversation id -> the part keeping it. A leaf, taken under an account's lock; a part it
  // names keeps records, so the store still holds it.
  mutable std::mutex index_mu_;
  std::unordered_map<std::string, part*> conv_at_;
};

// A fresh, empty in-memory store on the system clock.
std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr);

}  // namespace kuvo::conversation
