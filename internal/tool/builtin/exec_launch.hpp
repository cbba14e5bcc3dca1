#pragma once

// How sys.exec starts a program, and how it ends everything the program started.
//
// A run has a process of its own between the server and the program: the reaper. Forked from
// the server, it keeps none of the server's descriptors, marks itself a child subreaper and then
// starts the program. Whatever the program starts stays below the reaper, also after leaving the
// program's process group or session (setsid): a process whose parent ends is handed to the
// reaper, never to init. The reaper reports the program's wait status, reaps everything that ends
// below it and exits once nothing is left. So at the end of a run the server finds the whole
// tree below one process id and kills it, and it waits only for the reaper, never for a child
// that another part of the process started.
//
// The reaper gives up every capability before it starts the program, so the program runs
// without any, also when the server runs as root: it can neither read the server's memory or
// environment (the server is not dumpable) nor gain those rights at exec. Between the fork and
// its end the reaper only makes system calls on what the server prepared beforehand.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pkg/fsguard/fsguard.hpp"

namespace kuvo::tool::builtin {

// What a start needs. The reaper starts the program with posix_spawn (posix_spawnp for a name
// without a "/", looked up on the server's PATH), so nothing is prepared by hand between fork
// and exec.
struct launchPlan {
  std::string program;            // as it is started, also the program's first argument
  std::vector<std::string> args;  // the further arguments
  std::vector<std::string> env;   // its whole environment, "NAME=value"
  std::string dir;                // its working directory
};

// A started run.
struct launched {
  pid_t reaper = -1;
  fsguard::UniqueFd reaper_fd;  // the reaper's process descriptor, when the kernel offers one
  fsguard::UniqueFd out;        // the program's standard output (read end, non-blocking)
  fsguard::UniqueFd err;        // its standard error
  // The program's wait status (an int) once it has ended; end of file once the reaper is gone.
  fsguard::UniqueFd status;
};

// Starts the reaper and, through it, the program in a process group of its own, with standard
// input on /dev/null and every signal at its default. On failure the errno of the start, and
// nothing is left running.
std::expected<launched, int> launchProgram(const launchPlan& plan);

// Kills every process below the reaper, round after round, until none is left (a process that
// forks while it is being killed leaves children for the next round). False when some are
// still there after a few seconds (stuck in the kernel); the reaper itself lives on.
bool killBelow(const launched& run);

// Waits for the reaper to end, first killing it when processes below it would not go, and
// returns the program's wait status when the reaper reported one.
std::optional<int> finishRun(launched& run);

}  // namespace kuvo::tool::builtin
