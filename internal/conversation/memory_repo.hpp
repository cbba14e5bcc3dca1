#pragma once

// An in-memory Repository: everything is lost when the process ends.
//
// A conversation and its messages are charged to their owner in a byte budget shared with the
// other in-memory stores; a write the budget refuses stores nothing.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/conversation/conversation.hpp"
#include "pkg/limits/budget.hpp"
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
  timefmt::Time now() const;

  std::shared_ptr<const timefmt::Clock> clock_;
  const std::shared_ptr<limits::Budget> budget_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Conversation> convs_;        // stored without messages
  std::map<std::string, std::vector<Message>> msgs_;  // in the order appended
  // What each conversation is charged, its messages included.
  std::map<std::string, std::size_t> charged_;
};

// A fresh, empty in-memory store on the system clock.
std::shared_ptr<MemoryRepo> NewMemoryRepo(std::shared_ptr<limits::Budget> budget = nullptr);

}  // namespace kuvo::conversation
