#include "internal/tool/builtin/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/tool/builtin/exec_launch.hpp"
#include "internal/tool/builtin/files.hpp"
#include "pkg/limits/limits.hpp"
#include "pkg/limits/slots.hpp"
#include "pkg/oserr/oserr.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kDefaultExecTimeout = std::chrono::seconds(60);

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

// Places for running programs: each holds a thread of the server (the request's or the turn's)
// while its program runs, so their number is bounded before anything starts. At the total a
// caller holding fewer makes the newest run of the caller holding the most give way, counted as
// chat turns are (see limits::Slots): of the client address groups the one holding the most,
// then of its accounts the one holding the most; so the accounts one address registers never
// keep another address out. That run's program is ended as a cancelled call's is, and the
// newcomer starts once it has ended.
class runSlots {
 public:
  // Without accounts every call is one caller's: only the total bounds them.
  explicit runSlots(bool accounts)
      : slots_(accounts ? limits::kExecRunsPerAccount : limits::kExecRunsTotal,
               limits::kExecRunsTotal) {}

  // A place for a run, released with the holder; ctx is the call's, ended when the run gives way.
  class held {
   public:
    held(runSlots* s, limits::Slots::Ticket t, Context ctx)
        : ctx(std::move(ctx)), s_(s), t_(t) {}
    held(held&& o) noexcept
        : ctx(std::move(o.ctx)), s_(std::exchange(o.s_, nullptr)), t_(o.t_) {}
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    held& operator=(held&&) = delete;
    ~held() {
      if (s_ != nullptr) s_->release(t_);
    }

    Context ctx;

   private:
    runSlots* s_;
    limits::Slots::Ticket t_;
  };

  // A place for a run of caller (without accounts always "", so nobody gives way) asked from
  // the client address group (empty when unknown), or the refusal's reason. Waits only while a
  // run that gives way for it ends.
  std::expected<held, std::string> take(const Context& ctx, const std::string& caller,
                                        const std::string& group) {
    std::unique_lock lock(mu_);
    const limits::Slots::Taken taken = slots_.Take(caller, group);
    if (taken.refused == limits::Slots::Refusal::kAccount) {
      return std::unexpected("bu hesabın aynı anda çalışan " +
                             std::to_string(limits::kExecRunsPerAccount) +
                             " programı var; biri bitince yeniden deneyin");
    }
    if (taken.refused != limits::Slots::Refusal::kNone) {
      return std::unexpected("sunucuda aynı anda çalışan " +
                             std::to_string(limits::kExecRunsTotal) +
                             " program var; biri bitince yeniden deneyin");
    }
    auto [run_ctx, cancel] = WithCancel(ctx);
    runs_[taken.ticket] = {cancel, !taken.waits};
    if (taken.gives_way != 0) {
      const CancelFunc stop = runs_.at(taken.gives_way).cancel;
      lock.unlock();
      stop();
      lock.lock();
    }
    handed_.wait(lock, [&] { return runs_.at(taken.ticket).handed; });
    return held(this, taken.ticket, run_ctx);
  }

 private:
  struct run {
    CancelFunc cancel;
    bool handed = false;  // the place is this run's: the run it took it from has ended
  };

  void release(limits::Slots::Ticket t) {
    std::unique_lock lock(mu_);
    const CancelFunc cancel = runs_.at(t).cancel;
    lock.unlock();
    cancel();  // frees what the run's context holds of the call's
    lock.lock();
    // The run leaves the list as it leaves the slots, so a newcomer never picks it to give way.
    runs_.erase(t);
    if (const limits::Slots::Ticket next = slots_.Release(t); next != 0) {
      runs_.at(next).handed = true;
      handed_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable handed_;
  limits::Slots slots_;
  std::map<limits::Slots::Ticket, run> runs_;
};

struct allowEntry {
  std::string cleaned;
  std::string written;  // trimmed, as the list has it; this is what is started
};

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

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

// Reads the program's wait status once its reaper reports it (or goes); nothing while neither
// has happened.
std::optional<std::optional<int>> readStatus(int f) {
  int v = 0;
  for (;;) {
    const ssize_t n = ::read(f, &v, sizeof v);
    if (n == static_cast<ssize_t>(sizeof v)) return std::optional<int>(v);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    // The reaper is gone without a word. Made in place: a copy of an empty optional<int> would
    // copy its unset value, which g++ at -O1 (make test-tsan) refuses as uninitialized.
    return std::optional<std::optional<int>>(std::in_place);
  }
}

// Runs a started program until it and everything it started are gone, the deadline passes or
// the context or the server's stop ends, whichever is first, and returns its wait status when
// it is known.
std::optional<int> supervise(const Context& ctx, const Context& stop, launched& run, stream& out,
                             stream& err, Clock::time_point deadline) {
  auto wake = std::make_shared<wakePipe>();
  int wp[2];
  if (::pipe2(wp, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake->read = fd(wp[0]);
    wake->write = fd(wp[1]);
  }
  auto poke = [wake] {
    if (wake->write.open()) (void)!::write(wake->write.get(), "x", 1);
  };
  auto unregister = ctx.AfterFunc(poke);
  auto unregisterStop = stop.AfterFunc(poke);

  std::optional<int> status;
  bool ended = false;
  bool out_open = true;
  bool err_open = true;
  for (;;) {
    if (ended && !out_open && !err_open) break;
    if (ctx.Done() || stop.Done() || Clock::now() >= deadline) break;
    pollfd fds[4];
    nfds_t n = 0;
    const int out_i = out_open ? static_cast<int>(n) : -1;
    if (out_open) fds[n++] = {out.pipe.get(), POLLIN, 0};
    const int err_i = err_open ? static_cast<int>(n) : -1;
    if (err_open) fds[n++] = {err.pipe.get(), POLLIN, 0};
    const int status_i = ended ? -1 : static_cast<int>(n);
    if (!ended) fds[n++] = {run.status.get(), POLLIN, 0};
    if (wake->read.open()) fds[n++] = {wake->read.get(), POLLIN, 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const auto timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
    if (::poll(fds, n, timeout) <= 0) continue;
    if (out_i >= 0 && fds[out_i].revents != 0) out_open = out.drain();
    if (err_i >= 0 && fds[err_i].revents != 0) err_open = err.drain();
    if (status_i >= 0 && fds[status_i].revents != 0) {
      if (auto got = readStatus(run.status.get())) {
        status = *got;
        ended = true;
        // Whatever the program left behind goes too, and with it every holder of the pipes.
        killBelow(run);
      }
    }
  }
  unregister();
  unregisterStop();
  // At the limit everything still running is killed here; the reaper is waited for either way.
  std::optional<int> last = finishRun(run);
  if (!status) status = last;
  // What is already buffered still counts; the pipes are not waited on any longer.
  if (out_open) out.drain();
  if (err_open) err.drain();
  return status;
}

// The reason of a failed start: the system's, and what the program's user may not pass when
// that is what stopped it.
std::string startFailure(const startError& e) {
  std::string why = oserr::ErrnoText(e.err);
  if (e.unreachable.empty()) return why;
  const std::string who = "programın kullanıcısı (uid " + std::to_string(e.uid) + ") ";
  if (e.program) return why + ": " + who + e.unreachable + " programını çalıştıramıyor";
  return why + ": " + who + e.unreachable + " klasörüne giremiyor";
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
  auto slots = std::make_shared<runSlots>(o.AccountFolders);

  return [allowed = std::move(allowed), limit, root, o, slots](
             const Context& ctx, const tool::Tool& t, const json& input) -> kuvo::Result<json> {
    if (auto refused = withoutAccount(o, t)) return kuvo::Fail(*refused);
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
    for (const Context* c : {&ctx, &o.ExecStop}) {
      if (c->Done()) {
        return kuvo::Fail(Fail(t.Name, "süreç başlatılamadı: %s", c->Err().Message()));
      }
    }

    // Without accounts every call is the one default user's: the total bounds them.
    auto slot = slots->take(ctx, o.AccountFolders ? callerOf(t) : std::string(), addressGroupOf(t));
    if (!slot) return kuvo::Fail(Fail(t.Name, "süreç başlatılamadı: %s", slot.error()));
    // A place handed on by a run that gave way may have had to give way in turn meanwhile.
    const Context& run_ctx = slot->ctx;
    if (run_ctx.Done()) {
      return kuvo::Fail(Fail(t.Name, "süreç başlatılamadı: %s", run_ctx.Err().Message()));
    }

    launchPlan plan;
    if (o.AccountFolders) {
      // The account's own folder, made on first use.
      auto home = callRoot(o, t);
      if (!home) return kuvo::Fail(Fail(t.Name, "süreç başlatılamadı: %s", baseErr(home.error())));
      plan.dir = home->Path().string();
    } else {
      std::error_code ec;
      plan.dir = std::filesystem::absolute(root, ec).string();
      if (ec) plan.dir = root;
    }
    if (auto user = programUser()) {
      // A root server's program runs as a user of its own, which works in its folder as the
      // server's user would: the folder becomes its, as what the file tools wrote in it became
      // its when they wrote it. The accounts' common folder lets it through to its own, and no
      // further.
      if (systemFolder(plan.dir)) {
        return kuvo::Fail(Fail(t.Name, "süreç başlatılamadı: çalışma klasörü %s bir sistem "
                                       "klasörü; TOOL_FS_ROOT kendine ait bir klasör olmalı",
                               plan.dir));
      }
      handOver(plan.dir, *user);
      if (o.AccountFolders) letThrough(std::filesystem::path(plan.dir).parent_path(), *user);
    }
    plan.program = programPath(match->written);
    plan.args = std::move(args);
    plan.env = execEnvironment();
    auto run = launchProgram(plan);
    if (!run) return kuvo::Fail(Fail(t.Name, "süreç başlatılamadı: %s", startFailure(run.error())));
    stream out;
    out.pipe = fd(run->out.release());
    stream err;
    err.pipe = fd(run->err.release());
    Clock::time_point deadline = Clock::now() + limit;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    const std::optional<int> status = supervise(run_ctx, o.ExecStop, *run, out, err, deadline);
    // A program ended by a signal (the kill at the time limit included) has no exit code.
    const int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return json{{"stdout", out.text()}, {"stderr", err.text()}, {"exitCode", code}};
  };
}

std::vector<Def> DefinitionsWithExec(const Options& o) {
  std::vector<Def> defs = Definitions(o);
  if (!o.ExecAllowed.empty()) defs.push_back(execDef(o));
  return defs;
}

}  // namespace kuvo::tool::builtin
