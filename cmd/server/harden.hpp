#pragma once

// What start-up does so that the programs the server runs (sys.exec) find none of its secrets:
// the process is not dumpable, so its memory and environment under /proc are closed to them
// (they run without capabilities), and once the configuration is read the secret values are
// gone from the environment as well.

#include <span>
#include <string_view>
#include <vector>

namespace kuvo::server {

// The variables whose values are secrets: the API key, the bootstrap password, the keys of the
// speech engines and of the search API, the database address with its credentials, and the
// addresses of the model server, the speech engines and the search API when they carry a
// password (as the environment holds them now).
std::vector<std::string_view> secretVariables();

// Marks the process not dumpable: /proc/<pid>/environ and /proc/<pid>/mem are then open only to
// a process holding CAP_SYS_PTRACE, and a crash leaves no core file with the secrets in it.
void markNotDumpable();

// Removes the variables from the environment and overwrites their values in the block the
// process started with, which is what /proc/<pid>/environ shows; the other variables stay as
// they are. Call it before any other thread runs: the environment is not guarded.
void scrubEnvironment(std::span<const std::string_view> names);

}  // namespace kuvo::server
