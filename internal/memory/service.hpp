#pragma once

// The one entry to every user's memories: writes with validation, replacement of a named
// memory, reaffirmation of a fact already stored, a hard per-user limit, embedding on write,
// search and recall, and the small background jobs behind them.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/event/event.hpp"
#include "internal/llm/llm.hpp"
#include "internal/memory/memory.hpp"
#include "internal/storage/readback.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/ctx/waitgroup.hpp"
#include "pkg/ctx/worker_pool.hpp"
#include "pkg/log/log.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::memory {

struct Options {
  std::shared_ptr<log::Logger> Logger{};            // null: the process's default logger
  timefmt::Duration EmbedTimeout{};                 // 0 or less: 15 s
  int MaxPerUser = 0;                               // 0 or less: 500
  std::shared_ptr<const timefmt::Clock> Now{};      // null: the system clock
  std::shared_ptr<Executor> Background{};           // null: the process's BackgroundPool()
  // The store's time-out: the database steps of an add or an edit, the settling of a write
  // whose acknowledgement was lost included, end within it of the request's start, the model's
  // time aside. 0 or less: 10 s.
  timefmt::Duration StoreTimeout{};
};

struct AddRequest {
  std::string UserID{};
  memory::Kind Kind{};      // empty: long_term
  std::string Content{};
  std::vector<std::string> Tags{};
  memory::Origin Origin{};  // empty: user
  std::string ConversationID{};
  double Importance = 0;    // 0: 0.8 for the user, 0.6 for auto
  std::string TargetID{};   // a memory to replace; empty for none
};

// An edit; an absent change leaves the field as it is, a present empty tag list clears them.
struct UpdateRequest {
  std::string UserID{};
  std::string ID{};
  std::optional<std::string> Content{};
  std::optional<memory::Kind> Kind{};
  std::optional<std::vector<std::string>> Tags{};
  std::optional<double> Importance{};
};

// A memory as written (without its vector) and what the write did.
struct Written {
  memory::Memory Memory{};
  memory::Outcome Outcome{};
};

struct ReindexReport {
  int Total = 0;   // the user's memories
  int Queued = 0;  // how many the background job embeds again
};
void to_json(nlohmann::ordered_json& j, const ReindexReport& r);

class Service;

// Applies the option defaults; nothing starts. The bus may be null.
std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo,
                                    std::shared_ptr<event::Bus> bus, Options opt = {});

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Without an embedder memories are stored without vectors and found by keywords alone.
  void SetEmbedder(std::shared_ptr<llm::Embedder> emb, std::string model);

  Result<Written> Add(const Context& ctx, const AddRequest& req);
  Result<Memory> Update(const Context& ctx, const UpdateRequest& req);
  Error Delete(const Context& ctx, const std::string& user_id, const std::string& id);
  Result<int> DeleteAll(const Context& ctx, const std::string& user_id);
  Result<Memory> Get(const Context& ctx, const std::string& user_id, const std::string& id);
  Result<std::vector<Memory>> List(const Context& ctx, const Filter& f, int limit, int offset);
  Result<int> Count(const Context& ctx, const std::string& user_id);

  // The user's memories that match the query best: keyword share blended with the cosine of
  // the vectors when both sides have one of the current model. Limit 5 when below 1, 50 at
  // most.
  Result<std::vector<Hit>> Search(const Context& ctx, const std::string& user_id,
                                  const std::string& query, int limit, double min_score);
  // Search for the prompt and the recall tool: never fails (nothing found instead), makes no
  // embedding call for a user without memories, and counts the use of each hit in the
  // background without waiting for it.
  std::vector<Hit> Recall(const Context& ctx, const std::string& user_id,
                          const std::string& query, int limit, double min_score);
  // Embeds again, in the background, the user's memories without a vector of the current
  // model (all of them when forced).
  Result<ReindexReport> Reindex(const Context& ctx, const std::string& user_id, bool force);

  // Refuses new background jobs, cancels the running ones and waits for them until ctx ends
  // (then its error). Writes and reads still work afterwards.
  Error Close(const Context& ctx);

  ~Service();

 private:
  struct embedded {
    std::vector<float> vec;
    std::string model;
  };

  friend std::shared_ptr<Service> NewService(std::shared_ptr<Repository>,
                                             std::shared_ptr<event::Bus>, Options);
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<event::Bus> bus, Options opt);

  std::pair<std::shared_ptr<llm::Embedder>, std::string> embedder() const;
  Result<embedded> embed(const Context& ctx, const std::string& text) const;
  // Hands the job to the background executor with the background context; false once closed.
  bool goBG(std::function<void(const Context&)> job);
  // Hands the job off for one already added to jobs_.
  void postJob(std::function<void(const Context&)> job);
  // Runs the job with the background context; what it throws is logged, not passed on.
  void runGuarded(const std::function<void(const Context&)>& job) const;
  // Queues a count of the use of the memories; the job that writes the queued counts is handed
  // off only when none is already pending, so recalls in a row wake no thread each.
  void countUse(const std::string& user_id, std::vector<std::string> ids, timefmt::Time at);
  // Writes the queued counts, oldest first, until the queue is empty.
  void writeUses();

  // Lets one writer of each user at a time between the count against the limit and the insert
  // of a new memory, so two writers cannot both count one place left and both take it. Writers
  // of other users pass freely, and a writer waits no longer than its own context.
  class userGate {
   public:
    // False when ctx ended before the user's writer ahead of this one left.
    bool Enter(const Context& ctx, const std::string& user_id);
    void Leave(const std::string& user_id);

   private:
    struct user {
      bool held = false;
      int waiting = 0;  // holder and waiters; the entry goes when it drops to 0
    };
    // Shared with the wake-ups that a waiter's context may still run after it left.
    struct state {
      std::mutex mu;
      std::condition_variable cv;
      std::unordered_map<std::string, user> users;
    };
    std::shared_ptr<state> s_ = std::make_shared<state>();
  };

  Result<Written> replace(storage::Steps& steps, Memory stored, const AddRequest& req,
                          const std::vector<std::string>& tags, const std::string& hash);
  Result<Written> reaffirm(const storage::Steps& steps, Memory stored, const AddRequest& req);
  // Stores the edit m of a stored memory, settling it when the store did not answer.
  Error storeEdit(const storage::Steps& steps, const Memory& m);
  // Settles a write of m that failed with err by the steps' deadline (storage::Settle): no error
  // when the memory read back by its id is `same` as m, err when it is not and the write can no
  // longer land, else err as of unknown outcome (storage::ErrOutcomeUnknown).
  Error settle(const storage::Steps& steps, const Memory& m, const Error& err,
               const std::function<bool(const Memory&)>& same);
  void publish(const event::Type& type, const std::string& user_id, nlohmann::json data) const;
  timefmt::Time now() const;

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<event::Bus> bus_;
  Options opt_;
  std::shared_ptr<log::Logger> log_;

  mutable std::shared_mutex mu_;  // guards emb_, model_, closed_, uses_ and counting_
  std::shared_ptr<llm::Embedder> emb_;
  std::string model_;
  bool closed_ = false;
  struct use {
    std::string user_id;
    std::vector<std::string> ids;
    timefmt::Time at;
  };
  std::deque<use> uses_;   // counts not yet written
  bool counting_ = false;  // a job that writes them is pending or running

  userGate adding_;  // one new memory of a user at a time

  Context bg_;
  CancelFunc bg_cancel_;
  std::shared_ptr<WaitGroup> jobs_ = std::make_shared<WaitGroup>();  // what Close waits for
};

}  // namespace kuvo::memory
