#pragma once

// How sys.exec starts a program, and how it ends everything the program started.
//
// A run has a process of its own between the server and the program: the reaper. It is cloned
// from the server without a copy of the server's memory (it shares it, while the thread that
// cloned it waits for its end), so a run costs the same beside a small server as beside a large
// one. It keeps none of the server's descriptors, starts the program and reports the program's
// wait status; the server then finds the whole tree below one process id and kills it, and it
// waits only for the reaper, never for a child that another part of the process started.
//
// Where the kernel allows it, the reaper is the first process of a PID namespace of its own
// (inside a user namespace of its own when the server may not make one directly). Whatever the
// program starts stays in that namespace, also after leaving the program's process group or
// session, and nothing in it can signal the reaper to death; when the reaper ends, the kernel
// ends every process in the namespace. The namespace comes with a mount namespace of its own,
// cut off from the machine's mount events going back, where /proc is mounted anew: the run
// sees its own processes there, not the machine's. Where namespaces are refused, the reaper
// marks itself a child subreaper instead: a process whose parent ends is handed to the reaper,
// never to init, as long as the reaper lives.
//
// The reaper dies with the server (a parent-death signal: the thread that clones it waits for
// it and so lives as long as it does), gives up every capability before it starts the program,
// so the program runs without any, also when the server runs as root: it can neither read the
// server's memory or environment (the server is not dumpable) nor gain those rights at exec.
// From the clone to its end the reaper only makes system calls on what the server prepared
// beforehand: it runs in the server's memory and may be killed at any moment.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pkg/fsguard/fsguard.hpp"

namespace kuvo::tool::builtin {

// What a start needs. The reaper starts the program with posix_spawn (posix_spawnp for a name
// without a "/", looked up on the server's PATH), so nothing is prepared by hand between clone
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
  bool contained = false;       // the reaper is the first process of a PID namespace
  fsguard::UniqueFd out;        // the program's standard output (read end, non-blocking)
  fsguard::UniqueFd err;        // its standard error
  // The program's wait status (an int) once it has ended; end of file once the reaper is gone.
  fsguard::UniqueFd status;
};

// Starts the reaper and, through it, the program in a process group of its own, with standard
// input on /dev/null and every signal at its default. On failure the errno of the start, and
// nothing is left running.
std::expected<launched, int> launchProgram(const launchPlan& plan);

// Ends every process below the reaper. A reaper with a namespace of its own is killed, and the
// kernel ends the namespace with it. Otherwise the processes below are killed round after round
// until none is left (a process that forks while it is being killed leaves children for the
// next round), and the reaper itself lives on. False when some are still there after a few
// seconds (stuck in the kernel).
bool killBelow(const launched& run);

// Waits for the reaper to end, first killing it when processes below it would not go, and
// returns the program's wait status when the reaper reported one.
std::optional<int> finishRun(launched& run);

}  // namespace kuvo::tool::builtin
