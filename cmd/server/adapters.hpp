#pragma once

// Small stateless adapters that let one subsystem reach another through the port the first
// one declares.

#include <memory>

#include "internal/agent/agent.hpp"
#include "internal/agent/ports.hpp"
#include "internal/event/event.hpp"
#include "internal/persona/persona.hpp"

namespace kuvo::server {

// The agent's persona port over the persona service.
class personaSource : public agent::PersonaSource {
 public:
  explicit personaSource(std::shared_ptr<persona::Service> svc) : svc_(std::move(svc)) {}
  std::vector<agent::Persona> ActiveProfiles(const Context& ctx,
                                             const std::string& user_id) override;

 private:
  std::shared_ptr<persona::Service> svc_;
};

// Has the agent warn an administrator, in the log, when what is saved leaves the instructions
// every turn carries no room for a message: at start, after each settings change (the window,
// the prompt's parts) and after each profile saved. `personas` may be null.
void watchInstructionRoom(const std::shared_ptr<agent::Agent>& chat,
                          const std::shared_ptr<event::Bus>& bus,
                          const std::shared_ptr<persona::Service>& personas);

}  // namespace kuvo::server
