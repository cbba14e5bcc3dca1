#include "cmd/server/adapters.hpp"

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

}  // namespace kuvo::server
