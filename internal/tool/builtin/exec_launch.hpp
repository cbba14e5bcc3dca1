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
// so the program runs without any: it can neither read the server's memory or environment (the
// server is not dumpable) nor gain those rights at exec. A root server's reaper also becomes
// the overflow user (programUser) first: without capabilities a program running as root still
// owns every file and process of root's, so it runs as a user that owns nothing of the system.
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

// The user a program runs as when the server runs as root: the overflow user and group of the
// kernel (usually 65534, the ids a user namespace shows for the unmapped), with no
// supplementary groups. None when the server does not run as root: its programs run as its
// own user.
struct runUser {
  uid_t uid = 65534;
  gid_t gid = 65534;
};
std::optional<runUser> programUser();

// Gives the folder a root server's program works in to the program's user when root owns it,
// so the program adds to it as a program of an unprivileged server does. Only the folder
// itself: what the file tools write in it passes to that user as they write it
// (handOverWritten, and the folders they make), so a run walks nothing below and costs the
// same whatever the folder holds. What root put there otherwise keeps its owner.
void handOver(const std::string& dir, const runUser& user);

// Gives the regular file open as file, which the file tools just wrote below the open folder
// folder, to user when root owns it. Nothing is followed: a file with a second name (one
// linked in from elsewhere) and one on another mount than the folder stay as they are.
void handOverWritten(int file, int folder, const runUser& user);

// True for a folder that handOver must never be given: the file system's root or a folder
// directly below it (/etc, /usr, /home, ...), whose files the system and other users rely on.
// A tool root set to such a folder by mistake would otherwise pass them to the programs' user.
bool systemFolder(const std::string& dir);

// Lets the user's group pass through the folder dir to the folders below it (search only, not
// listing), so a program reaches its own folder by its full path also when dir holds other
// accounts' folders too.
void letThrough(const std::string& dir, const runUser& user);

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

// Why a start failed: the errno of the start and, when the program's user was refused it
// (EACCES) on the way to a program named with its folder, what that user may not pass.
struct startError {
  int err = 0;
  std::string unreachable;  // the first folder the user may not search, or the program itself
  bool program = false;     // unreachable is the program, which the user may not execute
  uid_t uid = 0;            // the user refused, when unreachable is set
};

// Starts the reaper and, through it, the program in a process group of its own, with standard
// input on /dev/null, every signal at its default and, when the server runs as root, as
// programUser. On failure why, and nothing is left running.
std::expected<launched, startError> launchProgram(const launchPlan& plan);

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
