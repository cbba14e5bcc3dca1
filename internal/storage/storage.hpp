#pragma once

// The MongoDB connection shared by every database store: a client pool opened by Connect,
// collection handles taken by name, and the few commands the stores issue. Database failures
// come back as errors whose payload is DBError, so a store can recognise a duplicate key.

#include <mongoc/mongoc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/storage/bson.hpp"
#include "internal/storage/errors.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/limits/turns.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::storage {

// The payload of an error reported by the driver or the server. When the driver could not
// reach a server at all, the error's cause is ErrUnavailable; otherwise it is ErrRefused.
struct DBError {
  std::uint32_t domain = 0;
  std::uint32_t code = 0;
  std::string codeName{};  // the server's name of the code, where the reply gives one
};

// True when err is the server's refusal of a second document with the same unique key.
bool IsDuplicateKey(const Error& err);

// Options of a find: sort, projection, skip, limit and batch size apply only when set
// (non-empty, above 0). The batch size is how many documents the server sends per round trip.
struct FindOpts {
  Doc sort{};
  std::int64_t skip = 0;
  std::int64_t limit = 0;
  Doc projection{};
  std::int64_t batch_size = 0;
  // The account the query searches for, set on scans of an account's records for a phrase: one
  // account runs at most limits::kAccountTextSearches of them at once, so that its searches
  // never hold the connections the others need. Empty: not counted.
  std::string caller{};
};

// Counts of a write command.
struct WriteCounts {
  std::int64_t matched = 0;
  std::int64_t deleted = 0;
};

// One index to create: keys in order (1 or -1), an optional name, unique and TTL options.
struct IndexSpec {
  std::string name;  // empty: the server's default name
  std::vector<std::pair<std::string, int>> keys;
  bool unique = false;
  std::optional<std::int32_t> expireAfterSeconds{};
  Doc ToDoc() const;
  // The name, or the server's default one (each key and its direction joined by "_").
  std::string Name() const;
};

class DB;
class LateWrites;

// A handle of one collection of the database; cheap to copy, safe to use from any thread.
class Collection {
 public:
  Collection() = default;
  Collection(std::shared_ptr<const DB> db, std::string name)
      : db_(std::move(db)), name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  // The store's time-out (DB::Timeout).
  std::chrono::milliseconds Timeout() const;

  Error InsertOne(const Context& ctx, const Doc& doc) const;
  // One ordered insert: on a failure the documents before the failing one stay stored.
  Error InsertMany(const Context& ctx, const std::vector<Doc>& docs) const;
  // The first match, or nothing (no error) when no document matches.
  Result<std::optional<Doc>> FindOne(const Context& ctx, const Doc& filter,
                                     const Doc& sort = Doc()) const;
  // Every match. A failure of the query is the first error kind, a failure while reading the
  // results the second; callers wrap each with their own text.
  struct FindError {
    bool reading = false;
    Error err;
  };
  std::expected<std::vector<Doc>, FindError> Find(const Context& ctx, const Doc& filter,
                                                  const FindOpts& opts) const;
  // Every match handed to fn as the cursor reads it, none kept: only the batch the server sent
  // last is held. fn returning false ends the read early, without an error.
  std::expected<void, FindError> FindEach(const Context& ctx, const Doc& filter,
                                          const FindOpts& opts,
                                          const std::function<bool(const View&)>& fn) const;
  Result<WriteCounts> UpdateOne(const Context& ctx, const Doc& filter, const Doc& update) const;
  // One find-and-modify: updates the first match and returns it as it was before the update,
  // or after it when return_new is set; nothing (no error) when no document matches.
  Result<std::optional<Doc>> FindOneAndUpdate(const Context& ctx, const Doc& filter,
                                              const Doc& update, bool return_new) const;
  Result<WriteCounts> UpdateMany(const Context& ctx, const Doc& filter, const Doc& update) const;
  Result<WriteCounts> ReplaceOne(const Context& ctx, const Doc& filter, const Doc& doc) const;
  // Every delete, whichever of these makes it, is final once it answered: a copy of an insert
  // sent before it whose reply never came, landing after it, is taken out and no read of the
  // collection returns it meanwhile, nor after a restart (LateWrites). What a delete must leave
  // for that is kept with the records before it answers.
  Result<WriteCounts> DeleteOne(const Context& ctx, const Doc& filter) const;
  Result<WriteCounts> DeleteMany(const Context& ctx, const Doc& filter) const;
  struct DeleteOpts {
    bool many = false;
    // What a delete of many settled by reading back answers as its count: its own was lost
    // with its reply.
    std::int64_t gone = 1;
  };
  // Deletes the first record `filter` matches, or every one with `many`, settled before it
  // answers: a delete whose reply did not come is read back by `filter` (Settle) and done once
  // nothing matches. A delete of one record first looks for it: when there is none it is not
  // sent and deletes nothing, as the database would have answered, so a read-back that finds
  // nothing never tells a record that was never there as deleted; what it found tells a late
  // copy of it under another id (the same values of a unique index), taken out too.
  Result<WriteCounts> Delete(const Context& ctx, const Doc& filter, DeleteOpts opts) const;
  Result<std::int64_t> Count(const Context& ctx, const Doc& filter) const;
  // One createIndexes command creating the given indexes in order.
  Error CreateIndexes(const Context& ctx, const std::vector<Doc>& indexes) const;
  // CreateIndexes, and the indexes are kept: after an outage the database creates again those
  // of them it no longer has.
  Error EnsureIndexes(const Context& ctx, const std::vector<IndexSpec>& indexes) const;
  // The names of the collection's indexes; none for a collection that does not exist.
  Result<std::vector<std::string>> IndexNames(const Context& ctx) const;
  // Every result of an aggregation; pipeline is an array of stages. Like every read and update
  // of Collection, it leaves out what a delete told done may have missed (a $match leads the
  // pipeline, or follows a search stage, which must come first).
  Result<std::vector<Doc>> Aggregate(const Context& ctx, const Doc& pipeline) const;
  // A command run on the collection's database as given, answered with the server's reply.
  Result<Doc> Command(const Context& ctx, const Doc& cmd) const;
  // A copy that sends no read or write concern of the client's, as commands that refuse
  // them need (the search index commands).
  Collection WithoutConcerns() const {
    Collection c = *this;
    c.bare_ = true;
    return c;
  }

 private:
  // One write command whose reply carries the matched and deleted counts.
  template <class Op>
  Result<WriteCounts> write(const Context& ctx, Op&& op) const;
  // One insert command of docs, followed while it may still land without its reply.
  Error insert(const Context& ctx, const std::vector<View>& docs,
               const std::function<Error(mongoc_collection_t*)>& send) const;
  // filter, less what deletes told done took out and a late insert may have put back.
  Doc visible(const Doc& filter) const;
  // pipeline, reading only what visible leaves.
  Doc visiblePipeline(const Doc& pipeline) const;
  // A delete sent, not yet reported.
  Result<WriteCounts> sendDelete(const Context& ctx, const Doc& filter, bool many) const;
  // The one place a delete told done is reported (DB::lateDeleted).
  void deleted(const Doc& filter, const View* removed) const;

  std::shared_ptr<const DB> db_;
  std::string name_;
  bool bare_ = false;
};

// Puts back what a database lost in an outage (an emptied or replaced database keeps nothing),
// after it answers again without some of its indexes and before other calls are let through:
// returns what it re-created, in words for the log (nothing when nothing was missing). An error whose cause is ErrUnavailable
// means the database went away again, and the repair is tried again at its next answer.
using RepairFunc = std::function<Result<std::vector<std::string>>(const Context&)>;

namespace detail {
class Outage;
}  // namespace detail

// The open connection. Built by Connect; Close disconnects it.
//
// Every call ends within the store's time-out: the wait for a pooled connection, the driver's
// server selection, its socket wait (a read is not tried a second time) and the quick look below
// together fit in it, and queries carry a server-side time limit, so the database stops what
// the caller gave up on.
//
// A call that waited for the database in vain (it did not answer within the socket time-out, or
// could not be reached at all) fails for its caller. The caller then takes a quick look of its
// own (a ping on a connection of its own, outside the pool): only when that goes unanswered too
// is the database marked as not answering: later calls fail at once with an error whose cause is
// ErrUnavailable, calls waiting for a pooled connection give up, and a background probe pings the
// database with a short time-out, soon after the outage began and then paced, until it answers
// again. Before calls go through again, the indexes (those of Connect and those kept by
// EnsureIndexes) that the database no longer has are created again and, when any was missing
// (a database emptied or replaced), the repairs given to AfterOutage run. A
// call that fails at once (a connection cut or refused) says nothing of the next one and
// changes nothing.
class DB : public std::enable_shared_from_this<DB> {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Collection Coll(std::string name) const { return Collection(shared_from_this(), std::move(name)); }
  const std::string& Name() const { return database_; }
  // The store's time-out: the longest one call may take.
  std::chrono::milliseconds Timeout() const { return store_timeout_; }
  // Disconnects the client pool; operations after it fail. Safe to call twice.
  Error Close(const Context& ctx);

  // Runs fn with a pooled client; the client goes back to the pool afterwards. While the
  // database is held not answering, fails at once; a wait for a free client ends with ctx.
  Error WithClient(const std::function<Error(mongoc_client_t*)>& fn,
                   const Context& ctx = Context::Background()) const;
  // WithClient for a call of caller (see FindOpts::caller): beyond its share it waits for one
  // of its own calls to end, and fails with ErrBusy when that comes too late.
  Error WithClient(const std::function<Error(mongoc_client_t*)>& fn, const Context& ctx,
                   const std::string& caller) const;
  // The server-side time limit a query started now may carry: what is left of ctx and of the
  // socket wait, less a tenth, so the database gives up before the driver does.
  std::int64_t MaxTimeMS(const Context& ctx) const;

  // False from a call that waited for the database in vain until the probe found it answering
  // again and the repairs ran.
  bool Answering() const;
  // Runs fn after every outage that cost the database indexes, after they are back, in the
  // order given.
  void AfterOutage(RepairFunc fn);
  // Where the outage lines go; the process's default logger until set.
  void SetLogger(std::shared_ptr<log::Logger> logger);

 private:
  friend Result<std::shared_ptr<DB>> Connect(const Context&, std::string_view, std::string_view,
                                             std::chrono::milliseconds, std::chrono::milliseconds);
  DB() = default;
  // The driver error as an Error, with any trace of the URI's secrets masked.
  Error fromDriver(const bson_error_t& e) const;
  // The index commands on a collection by name, usable while the DB is being destroyed.
  Error createIndexes(const Context& ctx, const std::string& coll,
                      const std::vector<Doc>& indexes) const;
  Result<std::vector<std::string>> indexNames(const Context& ctx, const std::string& coll) const;
  // The names of the collection's indexes, on whatever client it came from.
  Result<std::vector<std::string>> indexNamesOf(mongoc_collection_t* coll) const;
  // When a call started now must have a pooled client (and its caller's turn): what is left
  // after that still holds the socket wait and the quick look of a call that finds no answer.
  std::chrono::steady_clock::time_point admitBy(const Context& ctx) const;

  mongoc_client_pool_t* pool_ = nullptr;
  std::string database_;
  std::string raw_uri_;
  mutable std::shared_mutex mu_;  // pool_ is read by operations and cleared by Close
  std::vector<std::string> secrets_;  // texts never to appear in an error
  std::chrono::milliseconds store_timeout_{0};  // the whole of one call
  std::chrono::milliseconds socket_timeout_{0};  // the driver's wait for one reply
  std::chrono::milliseconds look_timeout_{0};    // the quick look after a call found no answer
  // Calls in flight per caller (see FindOpts::caller).
  mutable limits::Turns searches_;
  // A delete of what filter matches in coll was told done: the tombstones it leaves are kept
  // with the records, then the sweeper is told of them.
  void lateDeleted(const std::string& coll, const Doc& filter, const View* removed) const;
  // The tombstones kept with the records that an insert of docs into coll changes, rewritten
  // before it is sent; an error when that could not be done.
  Error lateSending(const Context& ctx, const std::string& coll,
                    const std::vector<View>& docs) const;
  // The tombstones an earlier process kept, read at start.
  Error restoreLate(const Context& ctx) const;
  // Starts the sweeper, or wakes it.
  void wakeSweeper() const;
  // The sweeper's thread: sends the tombstones' removals, ever further apart, until none is
  // left, then waits for the next.
  void sweepLate(const Context& base) const;
  void stopSweeper() const;

  // Inserts that may still land and the deletes told done before them; set by Connect.
  std::unique_ptr<LateWrites> late_;
  // The sweeper, started at the first tombstone and ended by Close.
  mutable std::mutex sweep_mu_;
  mutable std::condition_variable sweep_cv_;
  mutable std::thread sweeper_;
  mutable bool sweep_stop_ = false;
  mutable CancelFunc sweep_cancel_;  // ends the sweeper's calls
  std::shared_ptr<log::Logger> sweep_log_;  // guarded by sweep_mu_

  // Set by Connect once the database answered; never replaced. Shared with the probe's thread,
  // which may outlive the DB when the last owner lets go inside a repair.
  std::shared_ptr<detail::Outage> outage_;
  friend class Collection;
  friend class detail::Outage;
};

inline const Error ErrEmptyURI = errors::New("storage: boş MongoDB URI");
inline const Error ErrEmptyDatabase = errors::New("storage: boş veritabanı adı");

// Opens the client, pings the primary and creates the named indexes of every collection.
// Time-outs of zero or less become 10 s (connect) and 5 s (server selection); the selection
// time-out is also the store's time-out, the longest one call may take. The hosts of the
// URI are probed first (ProbeHosts, within the connect time-out), so an address where nothing
// listens fails at once instead of after the whole server-selection time-out.
Result<std::shared_ptr<DB>> Connect(const Context& ctx, std::string_view uri,
                                    std::string_view database,
                                    std::chrono::milliseconds connect_timeout,
                                    std::chrono::milliseconds selection_timeout);

// The collection where deletes told done keep what a restart needs of them (LateWrites).
inline constexpr std::string_view kTombstones = "tombstones";

// The indexes Connect creates, collection by collection in creation order.
const std::vector<std::pair<std::string, std::vector<IndexSpec>>>& ConnectIndexes();

// One address of the database: a host name or IP literal (IPv6 without brackets) and a port.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// A plain TCP connect to every address of the hosts, all at once. No error as soon as one
// accepts, or when the answers decide nothing (a name that does not resolve, an unusual socket
// error): the driver then has its say. An error wrapping ErrUnavailable as soon as every address
// has refused the connection or has no route, since nothing that waits can change that; and an
// error once the time-out has passed with no address answering. Ends early when ctx does.
Error ProbeHosts(const Context& ctx, const std::vector<HostPort>& hosts,
                 std::chrono::milliseconds timeout);

// Removes the name of the shared-memory file in which the driver keeps its counters,
// /dev/shm/mongoc-<pid>. The driver sets itself up when its library is loaded, before main and
// before any setting of the process can turn the file off, and a process that is killed leaves
// it behind, where a later process given the same pid warns "Falling back to malloc for
// counters." on standard error. Nothing reads these counters; the driver keeps using the memory
// it mapped. Call it first thing in main. Does nothing when MONGOC_DISABLE_SHM kept the file
// from being made.
void DropCounterFile();

// The URI as the logs may show it: the password and secret options replaced by "***".
std::string RedactURI(std::string_view uri);

}  // namespace kuvo::storage
