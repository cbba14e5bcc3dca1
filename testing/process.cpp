/*
 * Starts a child with fork and execve, drains its output pipes on two threads and polls waitpid
 * for its end; the free functions after that answer questions about ports and processes, mostly
 * from /proc. The reader threads append to out_ and err_ under mu_ and wake WaitForOutput through
 * cv_, while Stdout and Stderr copy under the same lock. pid_ and status_ are used without it, so
 * waiting, signalling and destruction need one thread at a time.
 */
#include "testing/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kuvo::testing {

Process::Process(const std::string& path, std::map<std::string, std::string> env,
                 const std::string& dir) {
  // A value given by the caller wins, and a variable this process lacks stays unset in the child.
  for (const char* keep : {"PATH", "HOME", "TZ"}) {
    if (const char* v = std::getenv(keep); v != nullptr && !env.contains(keep)) env[keep] = v;
  }
  // The database driver keeps its counters in /dev/shm/mongoc-<pid>, which a killed process
  // leaves behind; a later child given the same pid then warns on stderr. Tests read stderr
  // whole, so the children keep their counters in plain memory.
  env.try_emplace("MONGOC_DISABLE_SHM", "1");
  // A test of the child's own handling of the file asks for it to be left out.
  if (env["MONGOC_DISABLE_SHM"].empty()) env.erase("MONGOC_DISABLE_SHM");
  // envp points into envStrings, so the strings are complete before the first pointer is taken.
  // Both are built before fork, which spares the child any allocation: a heap lock held by another
  // thread at that moment would never be released in it.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // The flag closes the original descriptors at execve. The copies dup2 makes at 1 and 2 do not
  // carry it, so they stay open in the program.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // The test runner may have blocked signals; the server must start with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // _exit skips the exit handlers and the stdio buffers copied from the parent. A failed chdir
    // or execve thus shows up as exit code 127.
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execve(path.c_str(), argv, envp.data());
    _exit(127);
  }
  // While the parent held a write end itself, its readers would never see end of file and the
  // joins in the destructor would hang.
  close(outPipe[1]);
  close(errPipe[1]);
  out_reader_ = std::thread([this, fd = outPipe[0]] { reader(fd, &out_); });
  err_reader_ = std::thread([this, fd = errPipe[0]] { reader(fd, &err_); });
}

Process::~Process() {
  // The zero wait reaps a child that has already ended, so no signal goes to a number that may be
  // reused. Killing comes before joining because the readers run until their pipes close.
  if (!Wait(std::chrono::milliseconds(0))) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Process::reader(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    // The read blocks outside the lock, so a silent child does not hold up Stdout or
    // WaitForOutput.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
}

// Call it before Wait has returned a status: a reaped pid may be given to another process.
void Process::Signal(int sig) { kill(pid_, sig); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  // The search covers the output from the start, so text printed before the call counts too.
  while (out_.find(text) == std::string::npos) {
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
      return out_.find(text) != std::string::npos;
    }
  }
  return true;
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds limit) {
  // A child can be reaped once; later calls, the destructor's included, get the kept status.
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      // Exit code 3 gives code 3 and signal 0; death by SIGKILL gives code -1 and signal 9.
      if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
      if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
      status_ = s;
      return status_;
    }
    // The clock is checked after waitpid, so a limit of 0 still polls once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    usleep(5000);
  }
}

std::string Process::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, which getsockname then reads back.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool ListensOn(pid_t pid, int port) {
  // The listening socket's inode from the kernel's table (local address 0100007F:<port in hex>,
  // state 0A), then whether one of the process's descriptors is that socket.
  char local[32];
  // Port 8080 gives 0100007F:1F90.
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  std::vector<std::string> inodes;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, addr, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> addr >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    // Stored in the form the links in /proc/<pid>/fd have, so they compare as plain strings.
    if (addr == local && state == "0A") inodes.push_back("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (ec) continue;
    for (const auto& want : inodes) {
      if (target.string() == want) return true;
    }
  }
  return false;
}

std::string ReadProcFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A failure midway drops the earlier chunks: callers get the whole text or nothing.
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<pid_t> ProcessesIn(const std::filesystem::path& dir,
                               const std::vector<std::string>& argv) {
  std::string want;
  // The kernel ends each argument with a NUL, the last one too: "sh", "-c" becomes "sh\0-c\0".
  for (const auto& a : argv) want += a + '\0';
  std::error_code ec;
  // The cwd link holds a resolved absolute path, so a relative or symlinked dir has to be resolved
  // before comparing.
  const auto folder = std::filesystem::canonical(dir, ec);
  std::vector<pid_t> out;
  if (ec) return out;
  // Processes come and go while the folder is read: every step takes its error, none throws.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::directory_entry& ent = *it;
    const std::string name = ent.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A separate error code, since ec ends the loop: one vanished process must not stop the scan.
    std::error_code gone;
    if (ReadProcFile(ent.path() / "cmdline") != want ||
        std::filesystem::read_symlink(ent.path() / "cwd", gone) != folder) {
      continue;
    }
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

bool PidNamespacesAllowed() {
  // The stack grows down, so clone gets its upper end. Without CLONE_VM the child runs on its own
  // copy of the memory.
  alignas(16) static char stack[64 * 1024];
  // The direct way is tried first, then the one through a user namespace. SIGCHLD in the flags
  // lets the plain waitpid reap the child.
  for (int flags : {CLONE_NEWPID, CLONE_NEWUSER | CLONE_NEWPID}) {
    const pid_t pid = ::clone([](void*) { return 0; }, stack + sizeof stack, flags | SIGCHLD,
                              nullptr);
    if (pid > 0) {
      int st = 0;
      ::waitpid(pid, &st, 0);
      return true;
    }
  }
  return false;
}

}  // namespace kuvo::testing
