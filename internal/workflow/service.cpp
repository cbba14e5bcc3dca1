#include "internal/workflow/service.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "internal/storage/errors.hpp"
#include "internal/workflow/values.hpp"
#include "pkg/id/id.hpp"
#include "pkg/json/json.hpp"
#include "pkg/limits/limits.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::workflow {
namespace {

constexpr int kDefaultMaxConcurrent = limits::kWorkflowRunsTotal;
constexpr auto kDefaultRunTimeout = std::chrono::minutes(5);
constexpr auto kPersistTimeout = std::chrono::seconds(5);
// How long a run's last record is tried again while the database does not take it: one that
// stalls for a moment answers again well within it.
constexpr auto kLastSaveWindow = storage::kReadBackWindow;
constexpr std::size_t kCopyNameRunes = 92;

std::int64_t wholeMs(timefmt::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

Options withDefaults(Options opts) {
  if (opts.MaxConcurrent <= 0) opts.MaxConcurrent = kDefaultMaxConcurrent;
  if (opts.RunTimeout <= timefmt::Duration::zero()) opts.RunTimeout = kDefaultRunTimeout;
  return opts;
}

// One account leaves room for the others: it holds at most half of the slots.
int accountShare(const Options& opts) { return std::max(1, opts.MaxConcurrent / 2); }

// The refusal of an account that holds its share of the run slots: the concurrency limit (it
// answers as that does), told in words of the account's own share.
Error accountLimit(int share) {
  return errors::WithCause("workflow: bu hesap aynı anda en çok " + std::to_string(share) +
                               " yürütme çalıştırabilir, biraz sonra tekrar dene",
                           ErrTooManyConcurrent);
}

// What a create of w asks for: the workflow as tidied, its id, owner and times aside.
std::string asked(const Workflow& w) {
  nlohmann::ordered_json j = w;
  for (const char* chosen : {"id", "userId", "createdAt", "updatedAt"}) j.erase(chosen);
  return json::Encode(j);
}

// Calls `attempt` until it succeeds or fails with an error `again` does not hold for, pausing
// between calls (from a tenth of a second, doubling up to one) until ctx ends; its last error.
Error retried(const Context& ctx, const std::function<Error()>& attempt,
              const std::function<bool(const Error&)>& again) {
  std::chrono::milliseconds pause{100};
  for (;;) {
    Error err = attempt();
    if (!err || !again(err) || ctx.WaitFor(pause)) return err;
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

// A run start sent again whose run still waits for the database to hold its record.
const Error ErrRecordNotYet = errors::New("workflow: yürütmenin kaydı henüz saklanmadı");

// The key of a user's workflow among the parents of runs.
std::string parentKey(const std::string& user_id, const std::string& workflow_id) {
  return user_id + '\0' + workflow_id;
}

// What a run start asks for besides its workflow: its input and conversation.
std::string runAsked(const std::string& input, const std::string& conversation_id) {
  return json::Encode(
      nlohmann::ordered_json{{"conversationId", conversation_id}, {"input", input}});
}

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<Store> store, Options opts, Deps deps) {
  return std::make_shared<Service>(std::move(store), std::move(opts), std::move(deps));
}

Service::Service(std::shared_ptr<Store> store, Options opts, Deps deps)
    : store_(std::move(store)),
      deps_(std::move(deps)),
      opts_(withDefaults(std::move(opts))),
      slots_(accountShare(opts_), opts_.MaxConcurrent) {
  log_ = opts_.Logger ? opts_.Logger : log::Default();
  std::tie(base_, cancel_base_) = WithCancel(Context::Background());
}

// Run threads hold the service, so by now every one of them has ended.
Service::~Service() { cancel_base_(); }

timefmt::Time Service::now() const {
  return opts_.Clock ? opts_.Clock->Now() : std::chrono::system_clock::now();
}

Result<Workflow> Service::Create(const Context& ctx, const std::string& user_id,
                                 const Workflow& in) {
  return create(ctx, user_id, in, "workflow.create");
}

Result<Workflow> Service::create(const Context& ctx, const std::string& user_id,
                                 const Workflow& in, std::string_view route) {
  Workflow w = in.Clone();
  w.UserID = user_id;
  Normalize(w);
  if (auto problems = Validate(w); !problems.empty()) {
    return Fail(Invalid(std::move(problems), false));
  }
  const std::string body = asked(w);
  return unknown_creates_.Create<Workflow>(
      user_id, storage::CreateFingerprint(route, body),
      {.make =
           [&](const chosen* again) {
             Workflow made = w.Clone();
             made.ID = again ? again->id : id::New("wf");
             made.CreatedAt = made.UpdatedAt = again ? again->at : now();
             return made;
           },
       .chosen = [](const Workflow& made) { return chosen{made.ID, made.CreatedAt}; },
       .insert = [&](const Workflow& made) { return store_->Create(ctx, made); },
       .taken = ErrDuplicateID,
       .stored = [&](const Workflow& made) -> Result<std::optional<Workflow>> {
         auto got = store_->Get(ctx, user_id, made.ID);
         if (!got && !errors::Is(got.error(), ErrNotFound)) return Fail(got.error());
         if (!got || asked(*got) != body) return std::nullopt;
         return std::move(*got);
       }});
}

Result<Workflow> Service::Update(const Context& ctx, const std::string& user_id,
                                 const std::string& id, const Workflow& in) {
  auto stored = store_->Get(ctx, user_id, id);
  if (!stored) return stored;
  Workflow w = in.Clone();
  w.ID = stored->ID;
  w.UserID = stored->UserID;
  w.CreatedAt = stored->CreatedAt;
  w.UpdatedAt = now();
  Normalize(w);
  if (auto problems = Validate(w); !problems.empty()) {
    return Fail(Invalid(std::move(problems), false));
  }
  if (Error err = store_->Update(ctx, w)) return Fail(err);
  return w;
}

Result<Workflow> Service::Get(const Context& ctx, const std::string& user_id,
                              const std::string& id) {
  return store_->Get(ctx, user_id, id);
}

Result<std::vector<Workflow>> Service::List(const Context& ctx, const std::string& user_id,
                                            const ListFilter& filter, int limit, int offset) {
  return store_->List(ctx, user_id, filter, limit, offset);
}

Result<std::vector<std::string>> Service::ListIDs(const Context& ctx, const std::string& user_id,
                                                  const ListFilter& filter, int limit,
                                                  int offset) {
  return store_->ListIDs(ctx, user_id, filter, limit, offset);
}

Error Service::Delete(const Context& ctx, const std::string& user_id, const std::string& id) {
  // Starts that read the workflow before this delete have their runs registered and their
  // records sent by the time it goes on, so the runs' removal below takes them too; starts that
  // come meanwhile read the workflow once it has ended.
  auto deleting = starts_.Deleting(ctx, parentKey(user_id, id));
  if (!deleting) return deleting.error();
  // The runs go first, so that no run is served after its workflow has gone: a delete cut
  // between the two leaves the workflow, its client told it is not (or not known to be)
  // deleted, and the same delete sent again finishes it. Sent again once the workflow is gone,
  // it still takes what is left of its runs before it answers that there is none.
  dropRuns(user_id, id);
  if (auto removed = store_->DeleteExecutionsByWorkflow(ctx, user_id, id); !removed) {
    log_->Warn("silinen akışın yürütme geçmişi temizlenemedi",
               {{"workflow", id}, {"err", removed.error()}});
    return removed.error();
  }
  return store_->Delete(ctx, user_id, id);
}

void Service::dropRuns(const std::string& user_id, const std::string& workflow_id) {
  std::lock_guard lock(mu_);
  for (auto& [exec_id, info] : runs_) {
    if (info.user_id != user_id || info.workflow_id != workflow_id) continue;
    info.dropped = true;
    info.cancel();
  }
}

Result<Workflow> Service::Duplicate(const Context& ctx, const std::string& user_id,
                                    const std::string& id) {
  auto stored = store_->Get(ctx, user_id, id);
  if (!stored) return stored;
  Workflow copy = stored->Clone();
  copy.Name = unicode::TruncateRunes(copy.Name, kCopyNameRunes) + " (kopya)";
  return create(ctx, user_id, copy, "workflow.duplicate " + id);
}

Inspection Service::Inspect(const Workflow& in) const {
  Workflow w = in.Clone();
  Normalize(w);
  Inspection out;
  out.SaveErrors = Validate(w);
  if (!out.SaveErrors.empty()) return out;
  out.RunErrors = Check(w);
  if (auto missing = deps_.Missing(w); !missing.empty()) {
    out.RunErrors.push_back({"nodes", CapabilityError{std::move(missing)}.Text()});
  }
  out.Runnable = out.RunErrors.empty();
  return out;
}

Meta Service::Meta() const {
  ::kuvo::workflow::Meta m;
  for (const std::string& t : NodeTypes()) m.Available.emplace_back(t, deps_.Available(t));
  m.Ops = Operators();
  m.Reserved = ReservedNames();
  m.Limits.MaxNodes = static_cast<int>(kMaxNodes);
  m.Limits.MaxEdges = static_cast<int>(kMaxEdges);
  m.Limits.MaxSteps = kMaxSteps;
  m.Limits.MaxLoopIterations = static_cast<int>(kMaxLoopItems);
  m.Limits.MaxInputRunes = static_cast<int>(kMaxInputRunes);
  m.Limits.RunTimeoutSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(opts_.RunTimeout).count();
  m.Limits.MaxConcurrent = opts_.MaxConcurrent;
  return m;
}

Result<Execution> Service::Start(const Context& ctx, const std::string& user_id,
                                 const std::string& workflow_id, const std::string& input,
                                 const std::string& conversation_id, const std::string& group) {
  if (unicode::RuneCount(input) > kMaxInputRunes) {
    return Fail(Invalid(
        {{"input", "girdi en fazla " + std::to_string(kMaxInputRunes) + " karakter olabilir"}},
        false));
  }
  // Held until the run is registered and its record sent, so that the workflow's delete does
  // not pass between this read and the record: it waits for the start and takes its run with
  // the others, or, come first, is waited for and leaves nothing to read.
  auto adding = starts_.Adding(ctx, parentKey(user_id, workflow_id));
  if (!adding) return Fail(adding.error());
  auto w = store_->Get(ctx, user_id, workflow_id);
  if (!w) return Fail(w.error());
  if (auto problems = Check(*w); !problems.empty()) {
    return Fail(Invalid(std::move(problems), true));
  }
  if (auto missing = deps_.Missing(*w); !missing.empty()) {
    return Fail(Unavailable(std::move(missing)));
  }

  Execution exec;
  exec.ID = id::New("exec");
  exec.UserID = user_id;
  exec.WorkflowID = w->ID;
  exec.WorkflowName = w->Name;
  exec.ConversationID = conversation_id;
  exec.Input = preview(input);
  exec.Status = std::string(kRunning);
  exec.StartedAt = now();
  // The same start sent again after an unknown answer is that start, under its id and time.
  const std::string fingerprint =
      storage::CreateFingerprint("workflow.run " + w->ID, runAsked(input, conversation_id));
  if (std::optional<chosen> again = unknown_creates_.Find(user_id, fingerprint)) {
    if (auto answered = startAgain(ctx, user_id, fingerprint, *again)) return *answered;
  }

  Context run_ctx;
  std::string gives_way;  // the execution that gives way for this one, if any
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrShuttingDown);
    const limits::Slots::Taken taken = slots_.Take(user_id, group);
    if (taken.refused == limits::Slots::Refusal::kTotal) return Fail(ErrTooManyConcurrent);
    if (taken.refused == limits::Slots::Refusal::kAccount) {
      return Fail(accountLimit(slots_.PerAccount()));
    }
    auto [c, cancel] = WithTimeout(base_, opts_.RunTimeout);
    run_ctx = c;
    runInfo& info = runs_[exec.ID];
    info.cancel = cancel;
    info.user_id = user_id;
    info.workflow_id = w->ID;
    info.ticket = taken.ticket;
    info.handed = !taken.waits;
    run_of_[taken.ticket] = exec.ID;
    if (taken.gives_way != 0) gives_way = run_of_.at(taken.gives_way);
    threads_->Add();
  }

  Error err = store_->CreateExecution(ctx, exec);
  // The record may be stored, or land later: the run waits for it rather than leave a record
  // that says it runs when nothing does, or run without one.
  const bool unsure = err && errors::Is(err, storage::ErrOutcomeUnknown);
  if (err && !unsure) {
    bool handed;
    {
      std::lock_guard lock(mu_);
      runInfo& info = runs_.at(exec.ID);
      info.failed = true;
      handed = info.handed;
    }
    // Not handed yet: the run that holds the slot still ends, and passes it on through this one.
    if (handed) release(exec.ID);
    threads_->Done();
    return Fail(err);
  }
  if (unsure) unknown_creates_.Remember(user_id, fingerprint, chosen{exec.ID, exec.StartedAt});

  Execution copy = exec;
  RunEnv env{user_id, conversation_id, input, group};
  std::function<void()> start = [self = shared_from_this(), run_ctx, w = std::move(*w),
                                 exec = std::move(exec), env = std::move(env),
                                 stored = !unsure]() mutable {
    self->startThread(run_ctx, std::move(w), std::move(exec), std::move(env), stored);
  };
  // The run that gives way is cancelled only once this run's record is stored, or may be (its
  // run then begins as soon as it is), so no run is cut short for one that could not even
  // begin.
  CancelFunc cancel;
  std::string whose;
  std::string workflow;
  bool parked = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(gives_way); it != runs_.end()) {
      cancel = it->second.cancel;
      whose = it->second.user_id;
      workflow = it->second.workflow_id;
    }
    runInfo& info = runs_.at(copy.ID);
    // The slot may have been handed meanwhile: then the thread starts below.
    if (!info.handed) {
      info.start = std::move(start);
      parked = true;
    }
  }
  if (!gives_way.empty()) {
    log_->Info("akış yürütmeleri dolu: en çok yürütmesi olan hesabın son yürütmesi yer açmak "
               "için iptal ediliyor",
               {{"execution", gives_way},
                {"workflow", workflow},
                {"user", whose},
                {"for", user_id}});
    if (cancel) cancel();
  }
  if (!parked) start();
  if (unsure) return Fail(err);
  return copy;
}

std::optional<Result<Execution>> Service::startAgain(const Context& ctx,
                                                     const std::string& user_id,
                                                     const std::string& fingerprint,
                                                     const chosen& again) {
  // Only read: the run's own thread sends its record again while it waits for it, and a copy
  // sent from here, held on its way, could land after the run and even its workflow are gone.
  auto stored = store_->GetExecution(ctx, user_id, again.id);
  if (!stored && !errors::Is(stored.error(), ErrNotFound)) return Fail(stored.error());
  if (!stored) {
    bool waiting;
    {
      std::lock_guard lock(mu_);
      auto it = runs_.find(again.id);
      waiting = it != runs_.end() && !it->second.failed;
    }
    if (waiting) return Fail(storage::EarlierMayLand(ErrRecordNotYet));
    // Its run ended without the record: that start never took.
    unknown_creates_.Forget(user_id, fingerprint, again);
    return std::nullopt;
  }
  unknown_creates_.Forget(user_id, fingerprint, again);
  return std::move(*stored);
}

void Service::startThread(Context run_ctx, Workflow w, Execution exec, RunEnv env, bool stored) {
  const std::string id = exec.ID;
  try {
    std::thread([self = shared_from_this(), threads = threads_, run_ctx, id, w = std::move(w),
                 exec, env = std::move(env), stored]() mutable {
      self->run(run_ctx, id, std::move(w), std::move(exec), std::move(env), stored);
      self.reset();
      threads->Done();
    }).detach();
  } catch (const std::exception& e) {
    finish(id, exec, errors::New(std::string("beklenmeyen hata (panic): ") + e.what()), stored);
    threads_->Done();
  }
}

Error Service::storeRecord(const Context& run_ctx, const Execution& exec) {
  // Taken, the id holds the earlier send, which landed: the id is new, so it is this record.
  auto taken = [](const Error& err) { return errors::Is(err, ErrDuplicateID); };
  Error err = retried(
      run_ctx, [&] { return store_->CreateExecution(run_ctx, exec); },
      [&](const Error& e) { return !taken(e); });
  if (!err || taken(err)) return {};
  return run_ctx.Err();
}

Error Service::safeRun(const Context& ctx, const Workflow& w, const RunEnv& env, Execution& exec,
                       const StepFunc& on_step) {
  std::string what;
  try {
    return Run(ctx, w, env, deps_, exec, on_step);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "bilinmeyen istisna";
  }
  log_->Error("workflow yürütmesinde panic", {{"execution", exec.ID}, {"panic", what}});
  return errors::New("beklenmeyen hata (panic): " + what);
}

void Service::run(Context run_ctx, std::string exec_id, Workflow w, Execution exec, RunEnv env,
                  bool stored) {
  Error err = stored ? Error() : storeRecord(run_ctx, exec);
  if (!err) {
    stored = true;
    bool warned = false;
    StepFunc on_step = [this, &warned](const Execution& copy) {
      Error err = persist(copy);
      if (err && !errors::Is(err, ErrNotFound) && !warned) {
        warned = true;
        log_->Warn("yürütme ilerlemesi kaydedilemedi", {{"execution", copy.ID}, {"err", err}});
      }
    };
    err = safeRun(run_ctx, w, env, exec, on_step);
  }
  // A copy of the record sent while its fate was unknown that lands after its workflow's delete
  // is taken out by the store, as every write that lands after a delete told done.
  finish(exec_id, exec, err, stored);
}

void Service::finish(const std::string& exec_id, Execution& exec, const Error& err,
                     bool stored) {
  const timefmt::Time finished = now();
  exec.FinishedAt = finished;
  exec.LatencyMs = wholeMs(finished - exec.StartedAt);
  if (!err) {
    exec.Status = std::string(kSucceeded);
  } else if (errors::Is(err, ErrCanceled)) {
    exec.Status = std::string(kCancelled);
    exec.Error = base_.Done() ? "sunucu kapanırken yürütme iptal edildi" : "yürütme iptal edildi";
  } else if (errors::Is(err, ErrDeadlineExceeded)) {
    exec.Status = std::string(kFailed);
    exec.Error = "zaman aşımı: yürütme " + timefmt::FormatDuration(opts_.RunTimeout) +
                 " içinde bitmedi";
  } else {
    exec.Status = std::string(kFailed);
    exec.Error = RecordedError(err);
    if (storage::Failed(err)) {
      // The record has the house's words only; what the store said is kept here.
      log_->Warn("akış yürütmesi veritabanı hatasıyla bitti",
                 {{"execution", exec.ID}, {"err", err}});
    }
  }
  for (Step& s : exec.Steps) {
    if (s.Status != kStepRunning) continue;
    s.Status = std::string(kStepError);
    s.Error = exec.Error;
    s.FinishedAt = finished;
  }
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(exec_id); it != runs_.end()) dropped = it->second.dropped;
  }
  if (Error saved = persistLast(exec, stored, dropped);
      saved && !errors::Is(saved, ErrNotFound)) {
    log_->Error("yürütme sonucu kaydedilemedi", {{"execution", exec.ID}, {"err", saved}});
  }
  if (opts_.OnFinish) opts_.OnFinish(exec);
  release(exec_id);
}

Error Service::persist(const Execution& exec) {
  // Derived from no request and no run, so the save works after a cancel and at shutdown.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPersistTimeout);
  Error err = store_->UpdateExecution(ctx, exec);
  cancel();
  return err;
}

Error Service::persistLast(const Execution& exec, bool stored, bool dropped) {
  // As persist's, and tried again while the database does not take it, since nothing after it
  // would tell that the run has ended.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kLastSaveWindow);
  Error err = retried(
      ctx,
      [&]() -> Error {
        if (dropped) {
          // Its workflow is being deleted, which its record, had it landed after the others
          // were removed, would outlive.
          return store_->DeleteExecution(ctx, exec.UserID, exec.ID);
        }
        if (!stored) {
          // Its first store may still land: under the same id it then meets the id taken by
          // this record, instead of saying that a run goes on.
          Error created = store_->CreateExecution(ctx, exec);
          if (!errors::Is(created, ErrDuplicateID)) return created;
        }
        return store_->UpdateExecution(ctx, exec);
      },
      [](const Error& err) { return errors::Is(err, storage::ErrUnavailable); });
  cancel();
  return err;
}

void Service::release(const std::string& exec_id) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(exec_id); it != runs_.end()) cancel = it->second.cancel;
  }
  if (cancel) cancel();
  limits::Slots::Ticket next = 0;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(exec_id);
    if (it == runs_.end()) return;
    next = slots_.Release(it->second.ticket);
    run_of_.erase(it->second.ticket);
    runs_.erase(it);
  }
  handOn(next);
}

void Service::handOn(limits::Slots::Ticket next) {
  while (next != 0) {
    std::function<void()> start;
    {
      std::lock_guard lock(mu_);
      const std::string exec_id = run_of_.at(next);
      runInfo& info = runs_.at(exec_id);
      info.handed = true;
      if (info.failed) {
        // Its record was never stored: it passes the slot on at once.
        next = slots_.Release(next);
        run_of_.erase(info.ticket);
        runs_.erase(exec_id);
        continue;
      }
      // Without a start the run's record is still being stored; Start starts it then.
      start = std::move(info.start);
      info.start = nullptr;
    }
    if (start) start();
    return;
  }
}

Result<Execution> Service::Cancel(const Context& ctx, const std::string& user_id,
                                  const std::string& execution_id) {
  auto exec = store_->GetExecution(ctx, user_id, execution_id);
  if (!exec) return exec;
  if (TerminalRunStatus(exec->Status)) return Fail(ErrAlreadyFinished);
  CancelFunc live;
  {
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(execution_id); it != runs_.end()) live = it->second.cancel;
  }
  if (live) {
    live();
    return exec;
  }
  // No live run. A run leaves the table only after its final save, so reading the record
  // again now sees that save if the run ended since the first read: a finished execution is
  // never turned into a cancelled one.
  exec = store_->GetExecution(ctx, user_id, execution_id);
  if (!exec) return exec;
  if (TerminalRunStatus(exec->Status)) return Fail(ErrAlreadyFinished);
  const timefmt::Time t = now();
  exec->Status = std::string(kCancelled);
  exec->Error = "yürütme iptal edildi (yetim kayıt)";
  exec->FinishedAt = t;
  exec->LatencyMs = wholeMs(t - exec->StartedAt);
  if (Error err = store_->UpdateExecution(ctx, *exec)) return Fail(err);
  return exec;
}

Result<Execution> Service::GetExecution(const Context& ctx, const std::string& user_id,
                                        const std::string& id) {
  return store_->GetExecution(ctx, user_id, id);
}

Result<std::vector<Execution>> Service::ListExecutions(const Context& ctx,
                                                       const std::string& user_id,
                                                       const ExecutionFilter& filter, int limit,
                                                       int offset) {
  return store_->ListExecutions(ctx, user_id, filter, limit, offset);
}

Error Service::ListExecutionsEach(const Context& ctx, const std::string& user_id,
                                  const ExecutionFilter& filter, int limit, int offset,
                                  const Store::ExecutionFunc& fn) {
  return store_->ListExecutionsEach(ctx, user_id, filter, limit, offset, fn);
}

Result<std::vector<std::string>> Service::ListExecutionIDs(const Context& ctx,
                                                           const std::string& user_id,
                                                           const ExecutionFilter& filter,
                                                           int limit, int offset) {
  return store_->ListExecutionIDs(ctx, user_id, filter, limit, offset);
}

Error Service::ReadExecution(const Context& ctx, const std::string& user_id,
                             const std::string& id, const Store::ExecutionView& fn) {
  return store_->ReadExecution(ctx, user_id, id, fn);
}

Result<int> Service::Recover(const Context& ctx) {
  return store_->FailRunning(ctx, "sunucu yeniden başlatıldı; yürütme yarım kaldı", now());
}

void Service::Stop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cancel_base_();
}

Error Service::Close(const Context& ctx) {
  Stop();
  // When ctx ends first, the runs keep ending in the background.
  const bool all_ended = threads_->Wait(ctx);
  return all_ended ? Error() : ctx.Err();
}

}  // namespace kuvo::workflow
