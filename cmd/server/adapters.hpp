#pragma once

// Small stateless adapters that let one subsystem reach another through the port the first
// one declares.

#include <memory>

#include "internal/agent/ports.hpp"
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

}  // namespace kuvo::server
