#include "cmd/server/shutdown.hpp"

namespace kuvo::server {

void shutdownWith(const Context& deadline, const log::Logger& log, closer* agent, closer* hub,
                  closer* http) {
  struct step {
    closer* c;
    const char* message;
  };
  for (const step& s : {step{agent, "ajan kapatılamadı"}, step{hub, "ws hub kapatılamadı"},
                        step{http, "http kapatılamadı"}}) {
    if (s.c == nullptr) continue;
    Error err;
    try {
      err = s.c->Close(deadline);
    } catch (const std::exception& e) {
      err = errors::New(e.what());
    }
    if (err) log.Warn(s.message, {{"err", err}});
  }
}

}  // namespace kuvo::server
