#pragma once

// The one entry point of workflows: it saves graphs after checking them, describes the engine
// to the editor, and runs executions in the background, each on a thread of its own, under a
// limit on concurrent runs and a time limit per run, saving the record after every step so
// clients can follow it. Runs end by their time limit, a user's cancel, the deletion of their
// workflow or Close, never with the request that started them.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/storage/parents.hpp"
#include "internal/storage/unknown_creates.hpp"
#include "internal/workflow/engine.hpp"
#include "internal/workflow/workflow.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/ctx/waitgroup.hpp"
#include "pkg/limits/slots.hpp"
#include "pkg/log/log.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::workflow {

struct Options {
  std::shared_ptr<log::Logger> Logger{};  // null: the process's default logger
  int MaxConcurrent = 0;                  // 0 or less: 4
  timefmt::Duration RunTimeout{};         // 0 or less: 5 minutes
  // Told of every finished execution (a copy), on the run's thread.
  std::function<void(const Execution&)> OnFinish{};
  // Where the time comes from; null: the system clock.
  std::shared_ptr<const timefmt::Clock> Clock{};
};

// What the editor's validation request gets back; both lists are present even when empty.
struct Inspection {
  std::vector<FieldError> SaveErrors{};
  bool Runnable = false;
  std::vector<FieldError> RunErrors{};
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(std::shared_ptr<Store> store, Options opts, Deps deps);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stores a checked copy with a new id, the user as owner and fresh times. A graph that only
  // fails the run checks is saved. The same create sent again by the user after it was answered
  // as of unknown outcome is stored under the id and times it was given then, and kept once
  // (storage::UnknownCreates).
  Result<Workflow> Create(const Context& ctx, const std::string& user_id, const Workflow& in);
  // Replaces the user's workflow, keeping its id, owner and creation time. Runs under way keep
  // the version they started with.
  Result<Workflow> Update(const Context& ctx, const std::string& user_id, const std::string& id,
                          const Workflow& in);
  Result<Workflow> Get(const Context& ctx, const std::string& user_id, const std::string& id);
  Result<std::vector<Workflow>> List(const Context& ctx, const std::string& user_id,
                                     const ListFilter& filter, int limit, int offset);
  // The ids of the same page, for answers that read the workflows one at a time (Get).
  Result<std::vector<std::string>> ListIDs(const Context& ctx, const std::string& user_id,
                                           const ListFilter& filter, int limit, int offset);
  // Removes the workflow, cancels its live runs and deletes its executions: the executions
  // first, so that a delete that fails or is cut between the two leaves a workflow without its
  // runs, never runs without their workflow. A delete of a workflow already gone (ErrNotFound)
  // removes what is left of its runs too, so the same delete sent again after an unknown answer
  // finishes it. Run starts of the workflow under way wait for it, and it for them (see Start).
  Error Delete(const Context& ctx, const std::string& user_id, const std::string& id);
  // A copy named "<name> (kopya)", the name cut so the copy's stays within 100 characters;
  // sent again after an unknown answer, as Create.
  Result<Workflow> Duplicate(const Context& ctx, const std::string& user_id,
                             const std::string& id);
  // The save and run problems of a graph, without storing it.
  Inspection Inspect(const Workflow& in) const;
  ::kuvo::workflow::Meta Meta() const;

  // Accepts a run: stores the execution as running and returns a copy of it at once, while
  // the run goes on in the background. ErrTooManyConcurrent when the user's own live runs fill
  // half of MaxConcurrent (at least one), or when MaxConcurrent runs are live and nobody gives
  // way: at the total, a caller holding fewer runs makes the newest run of the caller holding
  // the most give way (see limits::Slots), cancelled as the user's cancel would, and its own
  // run starts once that one has ended. group: the client's address group, empty when unknown.
  // A record whose store is of unknown outcome is answered so (storage::ErrOutcomeUnknown), and
  // its run keeps its slot and begins only once the database is known to hold the record: its
  // thread sends the record again under the same id until it does. The same start sent again by
  // the user (the same workflow, input and conversation) while it is remembered, as Create
  // remembers a create (storage::UnknownCreates), starts no other: it is answered with that
  // run's record, or unknown again while its run still waits for it. A start and a delete of its
  // workflow keep apart: a start under way when the delete comes has its run cancelled and its
  // record removed before the delete is answered, and one that comes while the delete runs
  // waits for it, then finds the workflow gone (ErrNotFound) or, the delete failed, kept.
  Result<Execution> Start(const Context& ctx, const std::string& user_id,
                          const std::string& workflow_id, const std::string& input,
                          const std::string& conversation_id, const std::string& group = {});
  // Stops a live run (its thread records the cancellation), or closes a running record that
  // no run of this process owns.
  Result<Execution> Cancel(const Context& ctx, const std::string& user_id,
                           const std::string& execution_id);
  Result<Execution> GetExecution(const Context& ctx, const std::string& user_id,
                                 const std::string& id);
  Result<std::vector<Execution>> ListExecutions(const Context& ctx, const std::string& user_id,
                                                const ExecutionFilter& filter, int limit,
                                                int offset);
  // The same page handed to fn one execution at a time, for answers that would otherwise hold
  // a page of large runs several times over.
  Error ListExecutionsEach(const Context& ctx, const std::string& user_id,
                           const ExecutionFilter& filter, int limit, int offset,
                           const Store::ExecutionFunc& fn);
  // The ids of the same page, for answers that read the runs one at a time (GetExecution).
  Result<std::vector<std::string>> ListExecutionIDs(const Context& ctx, const std::string& user_id,
                                                    const ExecutionFilter& filter, int limit,
                                                    int offset);
  // The user's execution handed to fn as the store keeps it (see Store::ReadExecution).
  Error ReadExecution(const Context& ctx, const std::string& user_id, const std::string& id,
                      const Store::ExecutionView& fn);
  // Fails what a previous process left running; returns how many.
  Result<int> Recover(const Context& ctx);
  // Refuses new runs and cancels the live ones, which record that the server is closing,
  // without waiting for them: the server's stop has begun, and what a run waits on may end with
  // it at any moment. Close does the same, then waits.
  void Stop();
  // Refuses new runs, cancels the live ones and waits for their threads until ctx ends.
  Error Close(const Context& ctx);

 private:
  struct runInfo {
    CancelFunc cancel;
    std::string user_id;
    std::string workflow_id;
    limits::Slots::Ticket ticket = 0;
    // The slot is the run's own; false while the run giving way for it still ends.
    bool handed = true;
    // Starts the run's thread, once its record is stored, if its slot was not handed yet.
    std::function<void()> start;
    // Its record could not be stored: it never starts, and passes its slot on once handed.
    bool failed = false;
    // Its workflow is being deleted: it removes its record when it ends, however late that
    // record landed.
    bool dropped = false;
  };

  // What the service chose for a workflow it created.
  struct chosen {
    std::string id;
    timefmt::Time at;
    friend bool operator==(const chosen&, const chosen&) = default;
  };
  // Create, for the create that `route` names.
  Result<Workflow> create(const Context& ctx, const std::string& user_id, const Workflow& in,
                          std::string_view route);

  // The start `again` repeats, sent again after an unknown answer: its record as the database
  // holds it; unknown still while its run waits for it; nothing when that start never took.
  std::optional<Result<Execution>> startAgain(const Context& ctx, const std::string& user_id,
                                              const std::string& fingerprint,
                                              const chosen& again);
  // Cancels the user's runs of the workflow, each of which then removes its record.
  void dropRuns(const std::string& user_id, const std::string& workflow_id);

  // `stored`: whether the database is known to hold the run's record.
  void run(Context run_ctx, std::string exec_id, Workflow w, Execution exec, RunEnv env,
           bool stored);
  // The run's thread; a run whose thread cannot start fails as one whose step threw.
  void startThread(Context run_ctx, Workflow w, Execution exec, RunEnv env, bool stored);
  // Sends the record of unknown outcome again until the database holds it, or run_ctx ends.
  Error storeRecord(const Context& run_ctx, const Execution& exec);
  // Records how the run ended and lets go of its slot.
  void finish(const std::string& exec_id, Execution& exec, const Error& err, bool stored);
  Error safeRun(const Context& ctx, const Workflow& w, const RunEnv& env, Execution& exec,
                const StepFunc& on_step);
  Error persist(const Execution& exec);
  // The run's last record: as persist, stored anew when its first store was of unknown
  // outcome, removed when its workflow is being deleted; tried again for a while when the
  // database does not take it.
  Error persistLast(const Execution& exec, bool stored, bool dropped);
  void release(const std::string& exec_id);
  // The slot passes to the run waiting for it, if any.
  void handOn(limits::Slots::Ticket next);
  timefmt::Time now() const;

  std::shared_ptr<Store> store_;
  Deps deps_;
  Options opts_;
  std::shared_ptr<log::Logger> log_;
  Context base_;
  CancelFunc cancel_base_;

  std::mutex mu_;
  std::map<std::string, runInfo> runs_;
  // Live runs, and runs waiting for one that gives way, by account and address group.
  limits::Slots slots_;
  std::map<limits::Slots::Ticket, std::string> run_of_;  // the execution of each slot
  bool closed_ = false;
  std::shared_ptr<WaitGroup> threads_ = std::make_shared<WaitGroup>();  // runs' threads, for Close
  // Creates, duplicates and run starts answered unknown.
  storage::UnknownCreates<chosen> unknown_creates_;
  // Run starts and the deletes of their workflows, kept apart.
  storage::Parents starts_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<Store> store, Options opts, Deps deps);

}  // namespace kuvo::workflow
