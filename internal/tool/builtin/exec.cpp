#include "internal/tool/builtin/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "pkg/oserr/oserr.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kDefaultExecTimeout = std::chrono::seconds(60);
// How often a run looks at its child when the kernel offers no process descriptor.
constexpr auto kPollTick = std::chrono::milliseconds(20);

// A file descriptor closed with its owner.
class fd {
 public:
  fd() = default;
  explicit fd(int v) : v_(v) {}
  fd(fd&& o) noexcept : v_(std::exchange(o.v_, -1)) {}
  fd& operator=(fd&& o) noexcept {
    if (this != &o) {
      reset();
      v_ = std::exchange(o.v_, -1);
    }
    return *this;
  }
  ~fd() { reset(); }
  int get() const { return v_; }
  bool open() const { return v_ >= 0; }
  void reset() {
    if (v_ >= 0) ::close(v_);
    v_ = -1;
  }

 private:
  int v_ = -1;
};

// A pipe that the context's end writes to, so that poll wakes up. Shared with the callback,
// which may still run on another thread while the run unregisters it.
struct wakePipe {
  fd read;
  fd write;
};

// What a run keeps of one stream: the first kExecStreamLimit bytes and whether more came.
struct stream {
  fd pipe;
  std::string kept;
  bool more = false;

  // Reads what is there; false at the end of the stream or on an error.
  bool drain() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(pipe.get(), buf, sizeof buf);
      if (n > 0) {
        const std::size_t room = kExecStreamLimit - kept.size();
        const auto got = static_cast<std::size_t>(n);
        kept.append(buf, std::min(room, got));
        if (got > room) more = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;  // end of the stream, or an error that ends it
    }
  }

  std::string text() const {
    if (!more) return kept;
    return kept + std::string(kExecCutMarker);
  }
};

struct allowEntry {
  std::string cleaned;
  std::string written;  // trimmed, as the list has it; this is what is started
};

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

void setNonBlocking(int f) { ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) | O_NONBLOCK); }

// The program as it is started: the entry as written, less a trailing separator (which would
// make the system look for a directory). An entry with a directory part but not absolute names
// a file relative to the server's working directory, not to the tool root the program runs in.
std::string programPath(std::string entry) {
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  if (entry.find('/') == std::string::npos || entry.starts_with('/')) return entry;
  std::error_code ec;
  auto abs = std::filesystem::absolute(entry, ec);
  return ec ? entry : abs.string();
}

struct spawned {
  pid_t pid = -1;
  stream out;
  stream err;
};

// Starts the program in its own process group with stdin on /dev/null, the minimal
// environment and dir as working directory. The error is the errno of the failure.
std::optional<int> spawn(const std::string& program, const std::vector<std::string>& args,
                         const std::string& dir, spawned& s) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return errno;
  s.out.pipe = fd(out_pipe[0]);
  fd out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return errno;
  s.err.pipe = fd(err_pipe[0]);
  fd err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Signals the server ignores (SIGPIPE) would stay ignored across exec.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                       POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = execEnvironment();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A name without a directory is looked up on PATH, which the program's environment shares.
  const bool search = program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&s.pid, program.c_str(), &actions, &attr, argv.data(),
                                   envp.data())
                  : ::posix_spawn(&s.pid, program.c_str(), &actions, &attr, argv.data(),
                                  envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rc;
  setNonBlocking(s.out.pipe.get());
  setNonBlocking(s.err.pipe.get());
  return std::nullopt;
}

// Runs a started program until it and every holder of its pipes are gone, the deadline passes
// or the context ends, whichever is first, and returns its wait status.
int supervise(const Context& ctx, spawned& s, Clock::time_point deadline) {
  auto wake = std::make_shared<wakePipe>();
  int wp[2];
  if (::pipe2(wp, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake->read = fd(wp[0]);
    wake->write = fd(wp[1]);
  }
  auto unregister = ctx.AfterFunc([wake] {
    if (wake->write.open()) (void)!::write(wake->write.get(), "x", 1);
  });
  fd pidfd(::pidfd_open(s.pid, 0));

  std::optional<int> status;
  // Once the program has ended (it is not reaped yet, so its group id cannot have been reused),
  // whatever it left behind in its group goes too, and with it every holder of the pipes.
  auto reapIfEnded = [&] {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == s.pid) {
      ::kill(-s.pid, SIGKILL);
      int st = 0;
      if (::waitpid(s.pid, &st, 0) == s.pid) status = st;
    }
  };

  bool out_open = true;
  bool err_open = true;
  for (;;) {
    if (!status) reapIfEnded();
    if (status && !out_open && !err_open) break;
    if (ctx.Done() || Clock::now() >= deadline) break;
    pollfd fds[4];
    nfds_t n = 0;
    const int out_i = out_open ? static_cast<int>(n) : -1;
    if (out_open) fds[n++] = {s.out.pipe.get(), POLLIN, 0};
    const int err_i = err_open ? static_cast<int>(n) : -1;
    if (err_open) fds[n++] = {s.err.pipe.get(), POLLIN, 0};
    if (!status && pidfd.open()) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (wake->read.open()) fds[n++] = {wake->read.get(), POLLIN, 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (!status && !pidfd.open()) left = std::min<std::chrono::milliseconds>(left, kPollTick);
    const auto timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
    if (::poll(fds, n, timeout) <= 0) continue;
    if (out_i >= 0 && fds[out_i].revents != 0) out_open = s.out.drain();
    if (err_i >= 0 && fds[err_i].revents != 0) err_open = s.err.drain();
  }
  unregister();
  if (!status) {
    ::kill(-s.pid, SIGKILL);
    int st = 0;
    while (::waitpid(s.pid, &st, 0) < 0 && errno == EINTR) {
    }
    status = st;
  }
  // What is already buffered still counts; the pipes are not waited on any longer.
  if (out_open) s.out.drain();
  if (err_open) s.err.drain();
  return *status;
}

Def execDef(const Options& o) {
  Def d;
  d.Tool.Name = "sys.exec";
  d.Tool.Title = "Süreç çalıştır";
  d.Tool.Description =
      "İzin listesindeki bir programı argümanlarıyla çalıştırır (kabuk/pipe yok) ve çıktısını "
      "döndürür.";
  d.Tool.Risk = tool::kRiskCritical;
  d.Tool.TimeoutMs = 60000;
  d.Tool.Permissions = {"system"};
  d.Tool.Tags = {"system"};
  d.Tool.InputSchema = {
      {"type", "object"},
      {"properties",
       {{"program", {{"type", "string"}, {"description", "İzin listesindeki programın tam yolu"}}},
        {"args",
         {{"type", "array"},
          {"description", "Argüman listesi"},
          {"items", {{"type", "string"}}}}}}},
      {"required", {"program"}}};
  d.Tool.OutputSchema = {
      {"type", "object"},
      {"properties",
       {{"stdout", {{"type", "string"}, {"description", "Standart çıktı"}}},
        {"stderr", {{"type", "string"}, {"description", "Standart hata"}}},
        {"exitCode", {{"type", "integer"}}}}}};
  d.Handler = execHandler(o);
  return d;
}

}  // namespace

std::vector<std::string> execEnvironment() {
  std::vector<std::string> env = {"PATH=" + envOr("PATH", "/usr/local/bin:/usr/bin:/bin"),
                                  "LANG=" + envOr("LANG", "C.UTF-8")};
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  return env;
}

tool::Handler execHandler(const Options& o) {
  std::vector<allowEntry> allowed;
  for (const std::string& raw : o.ExecAllowed) {
    std::string entry = unicode::TrimSpace(raw);
    if (entry.empty()) continue;
    std::string cleaned = cleanPath(entry);
    bool seen = false;
    for (const auto& a : allowed) seen = seen || a.cleaned == cleaned;
    if (!seen) allowed.push_back({std::move(cleaned), std::move(entry)});
  }
  const auto limit = o.ExecTimeout > timefmt::Duration::zero()
                         ? std::chrono::duration_cast<Clock::duration>(o.ExecTimeout)
                         : std::chrono::duration_cast<Clock::duration>(kDefaultExecTimeout);
  const std::string root = o.fsRoot();

  return [allowed = std::move(allowed), limit, root](const Context& ctx, const tool::Tool& t,
                                                      const json& input) -> kuvo::Result<json> {
    std::string program;
    if (input.is_object()) {
      auto it = input.find("program");
      if (it != input.end() && it->is_string()) program = it->get<std::string>();
    }
    const std::string cleaned = cleanPath(program);
    const allowEntry* match = nullptr;
    for (const auto& a : allowed) {
      if (a.cleaned == cleaned) match = &a;
    }
    if (match == nullptr) return kuvo::Fail(Fail(t.Name, "program izin listesinde yok: %s", program));

    std::vector<std::string> args;
    if (auto it = input.find("args"); it != input.end() && it->is_array()) {
      for (const json& a : *it) {
        if (!a.is_string()) return kuvo::Fail(Fail(t.Name, "args yalnızca metin içerebilir"));
        args.push_back(a.get<std::string>());
      }
    }
    if (ctx.Done()) {
      return kuvo::Fail(Fail(t.Name, "süreç başlatılamadı: %s", ctx.Err().Message()));
    }

    std::error_code ec;
    std::string dir = std::filesystem::absolute(root, ec).string();
    if (ec) dir = root;
    spawned s;
    if (auto err = spawn(programPath(match->written), args, dir, s)) {
      return kuvo::Fail(Fail(t.Name, "süreç başlatılamadı: %s", oserr::ErrnoText(*err)));
    }
    Clock::time_point deadline = Clock::now() + limit;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    const int status = supervise(ctx, s, deadline);
    // A program ended by a signal (the kill at the time limit included) has no exit code.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return json{{"stdout", s.out.text()}, {"stderr", s.err.text()}, {"exitCode", code}};
  };
}

std::vector<Def> DefinitionsWithExec(const Options& o) {
  std::vector<Def> defs = Definitions(o);
  if (!o.ExecAllowed.empty()) defs.push_back(execDef(o));
  return defs;
}

}  // namespace kuvo::tool::builtin
