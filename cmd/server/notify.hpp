#pragma once

// Notifications wired to the rest of the process: display names and recipient search over the
// account service, the hub as live delivery, the hub's bridge and the assistant's tools.

#include <memory>

#include "internal/api/ws/hub.hpp"
#include "internal/notify/notify.hpp"
#include "internal/tool/registry.hpp"
#include "internal/user/user.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::server {

// Display names by account id.
class notifyUsers final : public notify::UserResolver {
 public:
  explicit notifyUsers(std::shared_ptr<user::Accounts> svc) : svc_(std::move(svc)) {}
  Result<std::string> DisplayName(const Context& ctx, const std::string& user_id) override;

 private:
  std::shared_ptr<user::Accounts> svc_;
};

// Active accounts the assistant may address, found by folded name, username or id.
class notifyRecipients final : public notify::Recipients {
 public:
  explicit notifyRecipients(std::shared_ptr<user::Accounts> svc) : svc_(std::move(svc)) {}
  Result<std::vector<notify::UserRef>> Resolve(const Context& ctx,
                                               const std::vector<std::string>& ids) override;
  Result<std::vector<notify::UserRef>> Search(const Context& ctx, const std::string& query,
                                              int limit) override;

 private:
  std::shared_ptr<user::Accounts> svc_;
};

// The hub as the service's delivery sink. The hub's bridge holds the service, so the sink holds
// the hub only weakly: a strong reference both ways would keep both alive forever.
class hubSink final : public notify::Sink {
 public:
  explicit hubSink(const std::shared_ptr<ws::Hub>& hub) : hub_(hub) {}
  void Deliver(const std::string& receiver_id, const notify::Message& m) override;

 private:
  std::weak_ptr<ws::Hub> hub_;
};

ws::NotifyMessage toHubMessage(const notify::Message& m);

// The four functions the hub calls.
ws::NotifyBridge notifyBridgeFor(std::shared_ptr<notify::Service> svc,
                                 std::shared_ptr<user::Accounts> accounts);

// Registers the notification tools as built-ins; problems are logged, never fatal.
void registerNotifyTools(const Context& ctx, const std::shared_ptr<notify::Service>& svc,
                         const std::shared_ptr<tool::Registry>& registry, const log::Logger& lg);

// The service over its store and the account service, attached to the hub, with its tools.
// store_wait: the stores' time-out, which bounds an answer and the hub's replay in all; a store
// call that found the database unreachable ends them. users_enabled: accounts are on, so a
// receiver must be an active account's id.
std::shared_ptr<notify::Service> setupNotify(const Context& ctx,
                                             std::shared_ptr<notify::Repository> repo,
                                             std::shared_ptr<user::Accounts> accounts,
                                             std::shared_ptr<ws::Hub> hub,
                                             const std::shared_ptr<tool::Registry>& registry,
                                             std::shared_ptr<log::Logger> logger,
                                             timefmt::Duration store_wait, bool users_enabled);

}  // namespace kuvo::server
