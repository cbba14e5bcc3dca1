#pragma once

// Runs the real server binary as a child process for end-to-end tests: its own environment,
// captured output, signals and a bounded wait for its exit.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kuvo::testing {

struct ExitStatus {
  int code = -1;    // exit code when the process exited
  int signal = 0;   // the signal that ended it, or 0
};

class Process {
 public:
  // Starts `path` with exactly `env` as its environment (nothing is inherited but PATH, HOME
  // and TZ; MONGOC_DISABLE_SHM is added unless `env` gives it, and left out when `env` gives it
  // empty), in the working directory `dir` (empty: the current one).
  Process(const std::string& path, std::map<std::string, std::string> env,
          const std::string& dir = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Waits until standard output contains `text`; false when the wait ran out or it exited.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Waits for the exit; nullopt when it did not exit within the limit.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds limit);
  std::string Stdout();
  std::string Stderr();

 private:
  void reader(int fd, std::string* into);

  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::optional<ExitStatus> status_;
  std::thread out_reader_, err_reader_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Whether the process pid itself listens on TCP port of 127.0.0.1. A port from FreePort may be
// taken by another process before the one it was meant for binds it; a connection that succeeds
// then reaches a stranger.
bool ListensOn(pid_t pid, int port);

// The whole of a file of /proc, "" once it cannot be read. Read with plain calls: a process that
// ends while its file is read makes the read fail, which a stream may report by throwing.
std::string ReadProcFile(const std::filesystem::path& file);

// The processes, as this process numbers them, that run the command line argv (the program as
// started, then its arguments) in the working folder dir. A process of a run in a PID namespace
// of its own only knows its number inside the run, so a test finds it from outside.
std::vector<pid_t> ProcessesIn(const std::filesystem::path& dir,
                               const std::vector<std::string>& argv);

// Whether this kernel lets the process make PID namespaces, through a user namespace of its own
// when it may not make one directly. Where it does not, the server cannot contain the programs
// it runs as fully.
bool PidNamespacesAllowed();

}  // namespace kuvo::testing
