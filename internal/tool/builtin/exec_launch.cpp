#include "internal/tool/builtin/exec_launch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace kuvo::tool::builtin {

namespace {

using fsguard::UniqueFd;
using Clock = std::chrono::steady_clock;

// How long killBelow keeps at a tree that will not die before it gives up.
constexpr auto kKillPatience = std::chrono::seconds(5);

// ---- the reaper: system calls only ----

// Everything the reaper reads, made before the clone.
struct reaperPlan {
  const char* program = nullptr;
  bool search = false;  // a name without a directory: looked up on PATH
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const posix_spawn_file_actions_t* actions = nullptr;
  const posix_spawnattr_t* attr = nullptr;
  int out_w = -1;
  int err_w = -1;
  int start_w = -1;   // how the start went arrives here: 0 once the program runs, else an errno
  int status_w = -1;  // the program's wait status arrives here
  int max_fd = 0;     // where closing descriptors one by one stops, without close_range
  const char* dir = nullptr;  // the program's working directory
  bool root = false;  // the server runs as root: the program runs as user
  runUser user;
  bool own_mounts = false;  // the reaper was cloned into a mount namespace of its own
  pid_t server = 0;   // the server's process id, the reaper's parent while the server lives
  bool reported = false;  // set by the reaper once it wrote to start_w
  // A copy of the program's path when it has a folder part, which the reaper cuts short in
  // place while it looks for what the program's user may not pass.
  char* probe = nullptr;
  long denied = 0;  // set by the reaper: how much of probe its user may not pass, 0 for none
};

[[noreturn]] void quit(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

void writeInt(int fd, int v) {
  while (::syscall(SYS_write, fd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

void report(reaperPlan& p, int err) {
  p.reported = true;
  writeInt(p.start_w, err);
}

[[noreturn]] void startFailed(reaperPlan& p, int err) {
  report(p, err);
  quit(0);
}

// Closes every descriptor but the four of the plan: the reaper holds nothing of the server's,
// neither its sockets nor the pipes of other runs.
void closeOthers(const reaperPlan& p) {
  std::array<int, 4> keep = {p.out_w, p.err_w, p.start_w, p.status_w};
  std::sort(keep.begin(), keep.end());
  unsigned lo = 0;
  bool ranged = true;
  for (int k : keep) {
    const auto ku = static_cast<unsigned>(k);
    if (ku > lo) ranged = ranged && ::syscall(SYS_close_range, lo, ku - 1, 0) == 0;
    lo = ku + 1;
  }
  ranged = ranged && ::syscall(SYS_close_range, lo, ~0U, 0) == 0;
  if (ranged) return;
  for (int fd = 0; fd < p.max_fd; ++fd) {
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::syscall(SYS_close, fd);
  }
}

void setDisposition(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  ::sigaction(sig, &sa, nullptr);
}

// Leaves the process without capabilities: none now, none to pass on, none an exec could give
// back. Dropping the bounding set needs CAP_SETPCAP; a root server without it keeps the program
// from gaining anything at exec through no_new_privs instead. A root server's reaper becomes
// the program's user in between, while it still may (a root server that may not change its
// user starts no program).
int dropCapabilities(const reaperPlan& p) {
  bool bounded = true;
  for (int cap = 0; ::syscall(SYS_prctl, PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if (::syscall(SYS_prctl, PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) bounded = false;
  }
  if (p.root) {
    // Raw system calls: the C library's would change the ids of every thread of the server,
    // whose thread list the reaper shares.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) return errno;
    if (::syscall(SYS_setresgid, p.user.gid, p.user.gid, p.user.gid) != 0) return errno;
    if (::syscall(SYS_setresuid, p.user.uid, p.user.uid, p.user.uid) != 0) return errno;
    // The new user owns the reaper, and the reaper shares the server's memory: the change of
    // user made that memory as dumpable as the system's setting says, which a process of the
    // same user could then read and write through ptrace.
    if (::syscall(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return errno;
  }
  if (::syscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 &&
      errno != EINVAL) {
    return errno;
  }
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &head, data) != 0) return errno;
  if (!bounded && p.root && ::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return errno;
  }
  return 0;
}

// How long the first part of path is that the calling process may not pass: a folder it may
// not search, else the file itself when it may not execute it; 0 when neither. Asked of the
// kernel as the process's own user, so ACLs and mount options count as they did for the start.
long unreachable(char* path) {
  for (char* s = path + 1; *s != '\0'; ++s) {
    if (*s != '/' || s[-1] == '/') continue;
    *s = '\0';
    const long rc = ::syscall(SYS_faccessat, AT_FDCWD, path, X_OK);
    *s = '/';
    if (rc != 0 && errno == EACCES) return s - path;
  }
  if (::syscall(SYS_faccessat, AT_FDCWD, path, X_OK) != 0 && errno == EACCES) {
    long n = 0;
    while (path[n] != '\0') ++n;
    return n;
  }
  return 0;
}

// Whether the parent of the calling process is still pid. Read from its stat file of the
// server's /proc (opened before the run's own /proc hid it), since getppid gives 0 to the first
// process of a PID namespace; true when /proc cannot tell.
bool parentStill(long stat, pid_t pid) {
  if (stat < 0) return true;
  char buf[512];
  long n = 0;
  while ((n = ::syscall(SYS_pread64, stat, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
  }
  // The name in parentheses may hold anything; after the last ')' come the state and the parent.
  long i = n - 1;
  while (i >= 0 && buf[i] != ')') --i;
  if (i < 0) return true;
  for (++i; i < n && buf[i] == ' '; ++i) {
  }
  for (; i < n && buf[i] != ' '; ++i) {
  }
  for (; i < n && buf[i] == ' '; ++i) {
  }
  long ppid = 0;
  bool any = false;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    ppid = ppid * 10 + (buf[i] - '0');
    any = true;
  }
  return !any || ppid == pid;
}

// Gives the run a /proc of its own PID namespace, in the reaper's own mount namespace. First
// every mount there becomes a slave: the machine's mount events still reach the run, but
// nothing mounted in the run reaches the machine (a /proc mounted over the server's would hide
// every process from it). When either step is refused the run keeps the machine's /proc.
void mountOwnProc() {
  if (::syscall(SYS_mount, "none", "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return;
  ::syscall(SYS_mount, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
}

// Its own process group, deaf to the signals meant for the server, a subreaper for everything
// below it, without capabilities and bound to die with the server, the reaper starts the
// program, reports its wait status and reaps until it has no children left.
int runReaper(void* arg) {
  reaperPlan& p = *static_cast<reaperPlan*>(arg);
  ::syscall(SYS_setpgid, 0, 0);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) setDisposition(sig, SIG_IGN);
  setDisposition(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  closeOthers(p);
  const long self_stat = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) startFailed(p, errno);
  if (p.own_mounts) mountOwnProc();
  // Entered while the reaper may still pass every folder on the way: a root server's program
  // may not pass the folder that holds the accounts' folders, and it needs none of them.
  if (::syscall(SYS_chdir, p.dir) != 0) startFailed(p, errno);
  if (int err = dropCapabilities(p)) startFailed(p, err);
  // The signal comes when the cloning thread ends, and that thread waits for the reaper: so it
  // comes only when the server itself ends. A server that ended before the signal was set is
  // seen in the parent. A change of user clears the signal, so it is set after that.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) startFailed(p, errno);
  if (!parentStill(self_stat, p.server)) quit(0);
  if (self_stat >= 0) ::syscall(SYS_close, self_stat);
  pid_t program = -1;
  const int rc = p.search ? ::posix_spawnp(&program, p.program, p.actions, p.attr, p.argv, p.envp)
                          : ::posix_spawn(&program, p.program, p.actions, p.attr, p.argv, p.envp);
  if (rc != 0) {
    if (rc == EACCES && p.probe != nullptr) p.denied = unreachable(p.probe);
    startFailed(p, rc);
  }
  report(p, 0);
  for (int fd : {p.out_w, p.err_w, p.start_w}) ::syscall(SYS_close, fd);
  for (;;) {
    int status = 0;
    const long got = ::syscall(SYS_wait4, -1, &status, 0, nullptr);
    if (got == program) writeInt(p.status_w, status);
    if (got < 0 && errno == ECHILD) quit(0);
  }
}

// ---- the server's side ----

// A descriptor above the standard three, so the program's can be put in their place.
UniqueFd aboveStandard(int fd) {
  if (fd > 2) return UniqueFd(fd);
  UniqueFd low(fd);
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

struct pipePair {
  UniqueFd read, write;
};

std::optional<pipePair> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  pipePair out{aboveStandard(p[0]), aboveStandard(p[1])};
  if (!out.read || !out.write) return std::nullopt;
  return out;
}

void setBlocking(int f, bool blocking) {
  const int fl = ::fcntl(f, F_GETFL);
  ::fcntl(f, F_SETFL, blocking ? fl & ~O_NONBLOCK : fl | O_NONBLOCK);
}

// Reads an int, or nothing at the end of the stream.
std::optional<int> readInt(int fd) {
  int v = 0;
  std::size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&v) + got, sizeof v - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
  return v;
}

void waitReaper(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// A small file of /proc, whole; empty when it cannot be read.
std::string readProcFile(const std::string& path) {
  std::string out;
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Parent and start time of a process, from /proc/<pid>/stat.
struct procInfo {
  pid_t ppid = 0;
  unsigned long long start = 0;
};

std::optional<procInfo> readProc(pid_t pid) {
  const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold anything; the fields after the last ')' are plain.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close + 1);
  while (fields.size() < 20) {
    const std::size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    const std::size_t e = rest.find(' ');
    fields.push_back(rest.substr(0, e));
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e);
  }
  // fields[0] is the state (field 3 of the file): the parent is field 4, the start time 22.
  if (fields.size() < 20) return std::nullopt;
  procInfo info;
  info.ppid = static_cast<pid_t>(std::strtol(std::string(fields[1]).c_str(), nullptr, 10));
  info.start = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return info;
}

// The process ids in a text of numbers separated by white space.
std::vector<pid_t> pidsIn(std::string_view text) {
  std::vector<pid_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] < '0' || text[i] > '9')) ++i;
    pid_t v = 0;
    bool any = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + (text[i++] - '0');
      any = true;
    }
    if (any && v > 0) out.push_back(v);
  }
  return out;
}

// The children of pid as its threads list them; nothing when the kernel keeps no such list.
std::optional<std::vector<pid_t>> listedChildren(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return std::vector<pid_t>{};  // gone
  std::vector<pid_t> out;
  bool listed = true;
  while (const dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] < '0' || ent->d_name[0] > '9') continue;
    const std::string file = base + "/" + ent->d_name + "/children";
    if (::access(file.c_str(), R_OK) != 0) {
      listed = false;
      break;
    }
    for (pid_t c : pidsIn(readProcFile(file))) out.push_back(c);
  }
  ::closedir(d);
  if (!listed) return std::nullopt;
  return out;
}

// Every process below root with its start time, found through the parent of each process.
std::map<pid_t, unsigned long long> scanBelow(pid_t root) {
  std::multimap<pid_t, pid_t> children;  // parent -> child
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* ent = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(ent->d_name, &end, 10);
      if (pid <= 0 || end == ent->d_name || *end != '\0') continue;
      if (auto info = readProc(static_cast<pid_t>(pid))) {
        children.emplace(info->ppid, static_cast<pid_t>(pid));
      }
    }
    ::closedir(d);
  }
  std::map<pid_t, unsigned long long> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(parent);
    for (auto it = lo; it != hi; ++it) {
      auto info = readProc(it->second);
      if (info && out.emplace(it->second, info->start).second) todo.push_back(it->second);
    }
  }
  return out;
}

// Every process below root with its start time: walked down the children lists where the
// kernel keeps them, else found by scanning every process.
std::map<pid_t, unsigned long long> below(pid_t root) {
  std::map<pid_t, unsigned long long> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    auto kids = listedChildren(parent);
    if (!kids) return scanBelow(root);
    for (pid_t c : *kids) {
      auto info = readProc(c);
      if (info && out.emplace(c, info->start).second) todo.push_back(c);
    }
  }
  return out;
}

// Kills pid when it is still the process found below the reaper: the same start time, and its
// parent the reaper or another process of the tree. Through a process descriptor where the
// kernel offers one, so a number given to another process meanwhile is never hit.
void killIfStill(pid_t pid, unsigned long long start, pid_t reaper,
                 const std::map<pid_t, unsigned long long>& tree) {
  UniqueFd pfd(::pidfd_open(pid, 0));
  if (!pfd && errno != ENOSYS) return;  // gone already
  auto now = readProc(pid);
  if (!now || now->start != start || (now->ppid != reaper && !tree.contains(now->ppid))) return;
  if (pfd) {
    ::pidfd_send_signal(pfd.get(), SIGKILL, nullptr, 0);
  } else {
    ::kill(pid, SIGKILL);
  }
}

// Namespaces the reaper is cloned into, tried in order: a PID namespace with a mount namespace
// for its /proc, made in a user namespace of its own when the server may not make them
// directly; the same without the mount namespace where only that is refused; at last none.
constexpr std::array<int, 5> kNamespaces = {
    CLONE_NEWPID | CLONE_NEWNS, CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS, CLONE_NEWPID,
    CLONE_NEWUSER | CLONE_NEWPID, 0};

// The reaper's stack; it only runs posix_spawn on it.
constexpr std::size_t kReaperStack = 256 * 1024;

// What the cloning thread, the reaper and the run share. The run reads it once the start was
// reported, the reaper until it ends; the cloning thread holds it until then.
struct startState {
  reaperPlan plan;
  std::vector<std::string> env;
  std::string probe;
  std::vector<char*> argv;
  std::vector<char*> envp;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  UniqueFd out_w, err_w, start_w, status_w;  // the server's copies, closed once started
  pid_t reaper = 0;  // written by the kernel at the clone, before the reaper runs
  bool contained = false;

  startState() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  startState(const startState&) = delete;
  startState& operator=(const startState&) = delete;
  ~startState() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Runs on a thread of its own, which stays in the clone until the reaper has ended: the reaper
// uses the thread's own state (its errno, among others) meanwhile, and the thread's life bounds
// the reaper's through the parent-death signal. Reports a start that never got as far as the
// reaper's own report.
void cloneReaper(startState& st) {
  void* stack = ::mmap(nullptr, kReaperStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) {
    writeInt(st.plan.start_w, errno);
    return;
  }
  void* top = static_cast<char*>(stack) + kReaperStack;
  int err = 0;
  bool cloned = false;
  for (int ns : kNamespaces) {
    // In a user namespace of its own, which maps no user, a root server's reaper could not
    // become the program's user: there it runs uncontained instead, as that user.
    if (st.plan.root && (ns & CLONE_NEWUSER) != 0) continue;
    st.contained = ns != 0;
    st.plan.own_mounts = (ns & CLONE_NEWNS) != 0;
    const int flags = CLONE_VM | CLONE_VFORK | CLONE_PARENT_SETTID | ns | SIGCHLD;
    if (::clone(runReaper, top, flags, &st.plan, &st.reaper) >= 0) {
      cloned = true;
      break;
    }
    err = errno;  // a namespace refused: the next way is tried
  }
#if defined(__SANITIZE_ADDRESS__)
  // The reaper's frames left their marks on the stack; whatever is mapped there next starts clean.
  __asan_unpoison_memory_region(stack, kReaperStack);
#endif
  ::munmap(stack, kReaperStack);
  if (!cloned) {
    writeInt(st.plan.start_w, err);
  } else if (!st.plan.reported) {
    writeInt(st.plan.start_w, ECHILD);
  }
}

// Kills a reaper that has a namespace of its own and waits until it has ended: the kernel ends
// every process of the namespace before the reaper itself. False when that takes longer than
// the patience.
bool endNamespace(const launched& run) {
  if (!run.reaper_fd) {
    // Not yet waited for, the reaper's number is still its own.
    ::kill(run.reaper, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(run.reaper), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    return true;
  }
  ::pidfd_send_signal(run.reaper_fd.get(), SIGKILL, nullptr, 0);
  const auto give_up = Clock::now() + kKillPatience;
  for (;;) {
    pollfd fd{run.reaper_fd.get(), POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now());
    const int got = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (got > 0) return true;
    if (got == 0 || errno != EINTR) return false;
  }
}

// An id of the kernel's settings, or fallback when it cannot be read.
unsigned readId(const char* path, unsigned fallback) {
  const std::string text = readProcFile(path);
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  return end != text.c_str() && v > 0 && v < 0xFFFFFFFFUL ? static_cast<unsigned>(v) : fallback;
}

// An entry's own information (a link's own, for a link).
std::optional<struct statx> statOf(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_UID | STATX_NLINK | STATX_MNT_ID, &sx) != 0) {
    return std::nullopt;
  }
  return sx;
}

bool sameMount(const struct statx& a, const struct statx& b) {
  if ((a.stx_mask & b.stx_mask & STATX_MNT_ID) != 0) return a.stx_mnt_id == b.stx_mnt_id;
  return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor;
}

startError failedWith(int err) {
  startError e;
  e.err = err;
  return e;
}

}  // namespace

std::optional<runUser> programUser() {
  if (::getuid() != 0 && ::geteuid() != 0) return std::nullopt;
  static const runUser overflow{readId("/proc/sys/kernel/overflowuid", 65534),
                                readId("/proc/sys/kernel/overflowgid", 65534)};
  return overflow;
}

void handOver(const std::string& dir, const runUser& user) {
  UniqueFd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return;
  const auto sx = statOf(top.get());
  if (sx && sx->stx_uid == 0) ::fchown(top.get(), user.uid, user.gid);
}

void handOverWritten(int file, int folder, const runUser& user) {
  const auto f = statOf(file);
  const auto d = statOf(folder);
  if (!f || !d || !S_ISREG(f->stx_mode) || f->stx_nlink != 1 || f->stx_uid != 0) return;
  if (!sameMount(*f, *d)) return;
  ::fchown(file, user.uid, user.gid);
}

bool systemFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(dir, ec);
  if (ec) p = std::filesystem::path(dir).lexically_normal();
  int names = 0;
  for (const auto& part : p.relative_path()) {
    if (!part.empty()) ++names;
  }
  return !p.is_absolute() || names < 2;
}

void letThrough(const std::string& dir, const runUser& user) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!d || ::fstat(d.get(), &st) != 0 || st.st_uid != 0) return;
  if (st.st_gid == user.gid && (st.st_mode & S_IXGRP) != 0) return;
  if (::fchown(d.get(), static_cast<uid_t>(-1), user.gid) != 0) return;
  ::fchmod(d.get(), (st.st_mode & 07777 & ~S_IRWXG) | S_IXGRP);
}

std::expected<launched, startError> launchProgram(const launchPlan& plan) {
  auto out = makePipe();
  auto err = makePipe();
  auto started = makePipe();
  auto status = makePipe();
  if (!out || !err || !started || !status) {
    return std::unexpected(failedWith(errno != 0 ? errno : EMFILE));
  }

  auto st = std::make_shared<startState>();
  posix_spawn_file_actions_addopen(&st->actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&st->actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&st->actions, err->write.get(), 2);

  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&st->attr, &none);
  // Signals ignored before the exec (SIGPIPE in the server, the reaper's own) would stay so.
  posix_spawnattr_setsigdefault(&st->attr, &all);
  posix_spawnattr_setpgroup(&st->attr, 0);
  posix_spawnattr_setflags(&st->attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                          POSIX_SPAWN_SETSIGDEF);

  st->env = plan.env;
  st->argv.push_back(const_cast<char*>(plan.program.c_str()));
  for (const auto& a : plan.args) st->argv.push_back(const_cast<char*>(a.c_str()));
  st->argv.push_back(nullptr);
  for (auto& e : st->env) st->envp.push_back(e.data());
  st->envp.push_back(nullptr);

  reaperPlan& p = st->plan;
  p.program = plan.program.c_str();
  p.search = plan.program.find('/') == std::string::npos;
  p.argv = st->argv.data();
  p.envp = st->envp.data();
  p.actions = &st->actions;
  p.attr = &st->attr;
  p.out_w = out->write.get();
  p.err_w = err->write.get();
  p.start_w = started->write.get();
  p.status_w = status->write.get();
  struct rlimit lim {};
  p.max_fd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                 ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                 : 1 << 16;
  p.dir = plan.dir.c_str();
  if (auto user = programUser()) {
    p.root = true;
    p.user = *user;
  }
  if (!p.search) {
    st->probe = plan.program;
    p.probe = st->probe.data();
  }
  p.server = ::getpid();
  st->out_w = std::move(out->write);
  st->err_w = std::move(err->write);
  st->start_w = std::move(started->write);
  st->status_w = std::move(status->write);

  // Nothing waits for the thread: it ends by itself right after the reaper, and whatever it
  // still touches then is in the shared state.
  try {
    std::thread([st] { cloneReaper(*st); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(failedWith(e.code().value() != 0 ? e.code().value() : EAGAIN));
  }
  launched run;
  // Exactly one report comes, from the reaper or from the cloning thread. The program's name,
  // arguments and environment are the caller's until then, never after.
  const std::optional<int> why = readInt(started->read.get());
  run.reaper = st->reaper > 0 ? st->reaper : -1;
  run.contained = st->contained;
  if (run.reaper > 0) run.reaper_fd = UniqueFd(::pidfd_open(run.reaper, 0));
  st->out_w = UniqueFd();
  st->err_w = UniqueFd();
  st->start_w = UniqueFd();
  st->status_w = UniqueFd();
  if (!why || *why != 0) {
    if (run.reaper > 0) {
      killBelow(run);
      waitReaper(run.reaper);
    }
    startError failed = failedWith(why ? *why : ECHILD);
    if (why && p.denied > 0) {
      const auto n = static_cast<std::size_t>(p.denied);
      failed.unreachable = plan.program.substr(0, n);
      failed.program = n >= plan.program.size();
      failed.uid = p.root ? p.user.uid : ::getuid();
    }
    return std::unexpected(std::move(failed));
  }
  setBlocking(out->read.get(), false);
  setBlocking(err->read.get(), false);
  setBlocking(status->read.get(), false);
  run.out = std::move(out->read);
  run.err = std::move(err->read);
  run.status = std::move(status->read);
  return run;
}

bool killBelow(const launched& run) {
  if (run.contained) return endNamespace(run);
  const auto give_up = Clock::now() + kKillPatience;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const auto tree = below(run.reaper);
    if (tree.empty()) return true;
    if (Clock::now() >= give_up) return false;
    for (const auto& [pid, start] : tree) killIfStill(pid, start, run.reaper, tree);
    // The reaper reaps what was killed and ends once nothing is left below it.
    if (run.reaper_fd) {
      pollfd fd{run.reaper_fd.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(pause.count())) > 0) return true;
    } else {
      std::this_thread::sleep_for(pause);
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::optional<int> finishRun(launched& run) {
  if (!killBelow(run)) ::kill(run.reaper, SIGKILL);
  waitReaper(run.reaper);
  // The reaper wrote the status, if it learnt it, before it ended.
  if (!run.status) return std::nullopt;
  setBlocking(run.status.get(), true);
  return readInt(run.status.get());
}

}  // namespace kuvo::tool::builtin
