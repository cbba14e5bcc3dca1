#pragma once

// An in-memory Repository: everything is lost when the process ends.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/conversation/conversation.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::conversation {

class MemoryRepo : public Repository {
 public:
  // `clock` gives "now" for UpdatedAt and ResolvedAt; nullptr uses the system clock.
  explicit MemoryRepo(std::shared_ptr<const timefmt::Clock> clock = nullptr);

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
  mutable std::shared_mutex mu_;
  std::map<std::string, Conversation> convs_;        // stored without messages
  std::map<std::string, std::vector<Message>> msgs_;  // in the order appended
};

// A fresh, empty in-memory store on the system clock.
std::shared_ptr<MemoryRepo> NewMemoryRepo();

}  // namespace kuvo::conversation
