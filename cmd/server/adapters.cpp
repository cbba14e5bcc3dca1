/*
 * Hands persona profiles to the agent, as a user's active personas and as input to its check for
 * instruction room. That check runs once directly, then again from the event bus and from the
 * persona service's save hook.
 */
#include "cmd/server/adapters.hpp"

#include <chrono>

namespace kuvo::server {

std::vector<agent::Persona> personaSource::ActiveProfiles(const Context& ctx,
                                                          const std::string& user_id) {
  std::vector<agent::Persona> out;
  if (!svc_) return out;
  for (const auto& p : svc_->Active(ctx, user_id)) {
    out.push_back(agent::Persona{p.Name, p.Role, p.Instructions, p.Notes});
  }
  return out;
}

namespace {

prompt::UserProfile promptProfile(const persona::Profile& p) {
  return {p.Name, p.Role, p.Instructions, p.Notes};
}

}  // namespace

void watchInstructionRoom(const std::shared_ptr<agent::Agent>& chat,
                          const std::shared_ptr<event::Bus>& bus,
                          const std::shared_ptr<persona::Service>& personas) {
  // Captures the service by value because the bus handler keeps a copy after this function
  // returns, and with it a share in the service's ownership. Without a service, or when List
  // fails, the check still runs with no profiles.
  auto everyProfile = [personas](const Context& ctx) {
    std::vector<prompt::UserProfile> out;
    if (!personas) return out;
    if (auto all = personas->List(ctx)) {
      for (const persona::Profile& p : *all) out.push_back(promptProfile(p));
    }
    return out;
  };
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    chat->WarnIfNoRoom("başlangıç", everyProfile(ctx));
    cancel();
  }
  // Held weakly: the agent holds the bus, and the services may outlive it at shutdown.
  std::weak_ptr<agent::Agent> weak = chat;
  if (bus) {
    bus->Subscribe(event::kSettingsChanged,
                   [weak, everyProfile](const Context& ctx, const event::Event&) {
                     // The lock keeps the agent alive for the length of the call; once the agent
                     // is gone, the event does nothing.
                     if (auto a = weak.lock()) a->WarnIfNoRoom("ayarlar", everyProfile(ctx));
                   });
  }
  if (personas) {
    personas->OnSaved([weak](const persona::Profile& p) {
      // Checks just the saved profile, while a settings change rechecks them all.
      if (auto a = weak.lock()) a->WarnIfNoRoom("profil", {promptProfile(p)});
    });
  }
}

}  // namespace kuvo::server
