#pragma once

#include "config/config.hpp"
#include "internal/llm/ollama/ollama.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::server {

inline constexpr const char* kVersion = "0.1.0";

// Builds the whole system, serves until a signal or a listener failure, and takes it down
// again. Returns an error only for the fatal start-up failures and a failed listener.
Error run();

// Warns once for each setting whose value is not used: one that could not be read and took its
// default, one that the step taking it replaces, and an Ollama address the client cannot call.
// The value of a secret variable is not shown.
void warnSettings(const config::Config& cfg, const log::Logger& lg);

// Logs whether the Ollama server answers a model list within 5 seconds; never fails start-up.
void warnIfOllamaDown(const Context& runCtx, ollama::Client& client, const log::Logger& lg,
                      const config::Config& cfg);

}  // namespace kuvo::server
