#pragma once

// How a DB lives through an outage (see DB): the mark that the database does not answer, the
// probe that looks for its answer again and the repair that runs before calls go through again.
// Internal to the storage package.

#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/storage/storage.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::storage::detail {

class Outage : public std::enable_shared_from_this<Outage> {
 public:
  // probe_uri is the database's URI with the probe's time-outs, owned from here on. A call that
  // failed unreachable after waiting trip_after or longer takes a quick look with it, and marks
  // the database as not answering when that goes unanswered too. Held by a shared pointer: the
  // probe's thread keeps it alive while it runs.
  Outage(const DB& db, mongoc_uri_t* probe_uri, std::chrono::milliseconds trip_after);
  // Stop.
  ~Outage();
  Outage(const Outage&) = delete;
  Outage& operator=(const Outage&) = delete;

  // No error when a call may go to the database now; else what the call fails with. The
  // repair's own calls always go.
  Error Admit() const;
  // A pooled client, waiting while none is free until one is, the database is marked as not
  // answering, ctx ends or `until` passes (then null and *err says why).
  mongoc_client_t* Pop(mongoc_client_pool_t* pool, const Context& ctx,
                       std::chrono::steady_clock::time_point until, Error* err);
  void Push(mongoc_client_pool_t* pool, mongoc_client_t* client);
  // Told the outcome of every call and how long it took, on the caller's thread; a call that
  // waited in vain pays for the quick look here, unless it had no time left for it (may_look
  // false: its caller's deadline cut its wait short, which tells nothing of the database).
  void Observe(const Error& err, std::chrono::steady_clock::duration took, bool may_look);
  bool Answering() const { return !open_.load(std::memory_order_acquire); }

  // Indexes of a collection to create again when the database lost them.
  void Keep(const std::string& coll, const std::vector<IndexSpec>& specs);
  void AfterOutage(RepairFunc fn);
  void SetLogger(std::shared_ptr<log::Logger> logger);

  // Ends the probe, cancelling what it runs, and waits for it; later calls fail with ErrClosed.
  void Stop();

 private:
  struct Repaired {
    std::vector<std::string> items;
    std::vector<Error> failures;
  };

  std::shared_ptr<log::Logger> logger() const;
  // The probe's thread: waits for an outage, then pings until the database answers and the
  // repair ran.
  void run();
  // Whether a call had the database's reply at or after `since`.
  bool answeredSince(std::chrono::steady_clock::time_point since) const;
  bool ping() const;
  // The names of the indexes of each collection of sets, in order, asked on a connection of the
  // probe's own.
  std::vector<Result<std::vector<std::string>>> indexesOf(
      const Context& ctx,
      const std::vector<std::pair<std::string, std::vector<IndexSpec>>>& sets) const;
  // Creates the indexes the database lacks, then, when it lacked any, runs the repairs. An error
  // only when the database stopped answering again.
  Result<Repaired> repair(const Context& ctx);

  // Touched by the repair only, which Stop ends before the DB goes: the probe's thread may
  // outlive the DB, never its use of it.
  const DB& db_;
  mongoc_uri_t* const probe_uri_;
  const std::chrono::milliseconds trip_after_;

  std::atomic<bool> open_{false};     // the database is held not answering
  std::atomic<bool> stopped_{false};
  std::atomic<bool> looking_{false};  // a caller's quick look is under way
  // When a call last had the database's reply (an error of the database's own included), in
  // steady-clock ticks: a look that went unanswered while others had theirs proves nothing.
  std::atomic<std::chrono::steady_clock::rep> answered_at_{0};
  std::chrono::steady_clock::time_point opened_at_{};  // guarded by mu_

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the probe: an outage began, or Stop
  std::thread probe_;             // started at the first outage
  std::shared_ptr<log::Logger> logger_;
  std::vector<std::pair<std::string, std::vector<IndexSpec>>> kept_;
  std::vector<RepairFunc> repairs_;
  Context ctx_;
  CancelFunc cancel_;

  std::mutex pool_mu_;
  std::condition_variable pool_cv_;  // a client came back, or the database stopped answering
};

}  // namespace kuvo::storage::detail
