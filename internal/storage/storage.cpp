#include "internal/storage/storage.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal/storage/late_writes.hpp"
#include "internal/storage/outage.hpp"
#include "internal/storage/readback.hpp"
#include "pkg/limits/limits.hpp"

namespace kuvo::storage {

namespace {

void initDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver's own log lines go to stderr by default; errors reach the caller instead.
    mongoc_log_set_handler(nullptr, nullptr);
  });
}

std::string replaceAll(std::string s, const std::string& what, std::string_view with) {
  if (what.empty()) return s;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

// Whether the driver reached no server at all: none could be selected within the time-out, or
// the connection failed or broke (a socket read that timed out included). The server's own
// refusals of a command are not among these.
bool unreachable(const bson_error_t& e) {
  return e.domain == MONGOC_ERROR_STREAM ||
         (e.domain == MONGOC_ERROR_SERVER_SELECTION &&
          e.code == MONGOC_ERROR_SERVER_SELECTION_FAILURE);
}

// Whether the command may have reached the database without its answer reaching us: the
// connection failed while the command or its reply was under way, or the reply did not come in
// time.
bool unanswered(const bson_error_t& e) {
  return e.domain == MONGOC_ERROR_STREAM && e.code == MONGOC_ERROR_STREAM_SOCKET;
}

// Whether the command never left: no server was found, or its name could not be resolved or its
// connection made. (A write the driver would send again after a broken connection keeps the
// first failure when it finds no server for the second try.)
bool unsent(const bson_error_t& e) {
  return (e.domain == MONGOC_ERROR_SERVER_SELECTION &&
          e.code == MONGOC_ERROR_SERVER_SELECTION_FAILURE) ||
         (e.domain == MONGOC_ERROR_STREAM &&
          (e.code == MONGOC_ERROR_STREAM_NAME_RESOLUTION || e.code == MONGOC_ERROR_STREAM_CONNECT ||
           e.code == MONGOC_ERROR_STREAM_NOT_ESTABLISHED));
}

// The server's answer that a query ran past the time limit it carried (MaxTimeMSExpired).
constexpr std::uint32_t kMaxTimeExpired = 50;

Error plain(const bson_error_t& e, const std::vector<std::string>& secrets) {
  std::string msg = e.message;
  for (const auto& s : secrets) msg = replaceAll(std::move(msg), s, "***");
  // A query the database stopped at its time limit did not finish, as one whose reply never
  // came; its caller is told the same.
  const bool unfinished =
      unreachable(e) || (e.domain == MONGOC_ERROR_SERVER && e.code == kMaxTimeExpired);
  Error cause = unanswered(e) ? ErrNoReply
                : unsent(e)   ? ErrNotSent
                : unfinished  ? ErrUnavailable
                              : ErrRefused;
  return errors::Typed(DBError{e.domain, e.code}, std::move(msg), std::move(cause));
}

// When the call this thread is making must end, where that is sooner than the driver's own
// waits would let it: each wait of the driver on the call's connection (the connect, the
// handshake, sending the command, its reply) then ends by it. Set by DB::WithClient around the
// call; unset, the driver waits as its settings say.
thread_local std::optional<std::chrono::steady_clock::time_point> t_call_by;

// The wait the driver asks for, `wanted` ms (0: none, below 0: for ever), cut to what is left
// of the call's time; at least 1 ms, since 0 would not wait at all.
std::int32_t callWait(std::int32_t wanted) {
  if (!t_call_by) return wanted;
  const std::int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                *t_call_by - std::chrono::steady_clock::now())
                                .count();
  const auto cap = static_cast<std::int32_t>(std::clamp<std::int64_t>(left, 1, INT32_MAX));
  return wanted < 0 ? cap : std::min(wanted, cap);
}

class CallBy {
 public:
  explicit CallBy(std::optional<std::chrono::steady_clock::time_point> by)
      : before_(std::exchange(t_call_by, by)) {}
  ~CallBy() { t_call_by = before_; }
  CallBy(const CallBy&) = delete;
  CallBy& operator=(const CallBy&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> before_;
};

// A pooled connection: the driver's own stream, whose every wait ends by the call's time.
struct CallBoundStream {
  mongoc_stream_t vtable;  // first, so that the driver sees a stream
  mongoc_stream_t* base;
};
// A stream type of the driver's own is never taken for it.
constexpr int kCallBoundStream = 0x6b76;

mongoc_stream_t* baseOf(mongoc_stream_t* s) { return reinterpret_cast<CallBoundStream*>(s)->base; }

mongoc_stream_t* boundStream(mongoc_stream_t* base) {
  auto* s = static_cast<CallBoundStream*>(bson_malloc0(sizeof(CallBoundStream)));
  s->base = base;
  mongoc_stream_t& v = s->vtable;
  v.type = kCallBoundStream;
  v.destroy = [](mongoc_stream_t* st) {
    mongoc_stream_destroy(baseOf(st));
    bson_free(st);
  };
  v.failed = [](mongoc_stream_t* st) {
    mongoc_stream_failed(baseOf(st));
    bson_free(st);
  };
  v.close = [](mongoc_stream_t* st) { return mongoc_stream_close(baseOf(st)); };
  v.flush = [](mongoc_stream_t* st) { return mongoc_stream_flush(baseOf(st)); };
  v.writev = [](mongoc_stream_t* st, mongoc_iovec_t* iov, size_t n, std::int32_t wait) {
    return mongoc_stream_writev(baseOf(st), iov, n, callWait(wait));
  };
  v.readv = [](mongoc_stream_t* st, mongoc_iovec_t* iov, size_t n, size_t min_bytes,
               std::int32_t wait) {
    return mongoc_stream_readv(baseOf(st), iov, n, min_bytes, callWait(wait));
  };
  v.setsockopt = [](mongoc_stream_t* st, int level, int name, void* value,
                    mongoc_socklen_t len) {
    return mongoc_stream_setsockopt(baseOf(st), level, name, value, len);
  };
  // The driver polls and closes the innermost stream, which it finds through this.
  v.get_base_stream = [](mongoc_stream_t* st) { return baseOf(st); };
  v.check_closed = [](mongoc_stream_t* st) { return mongoc_stream_check_closed(baseOf(st)); };
  v.timed_out = [](mongoc_stream_t* st) { return mongoc_stream_timed_out(baseOf(st)); };
  v.should_retry = [](mongoc_stream_t* st) { return mongoc_stream_should_retry(baseOf(st)); };
  return &v;
}

}  // namespace
}  // namespace kuvo::storage

// The driver's own way of opening a connection, which a client given another initiator no
// longer reaches; exported by libmongoc though its header is the driver's private one.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data,
                                                                   bson_error_t* error);

namespace kuvo::storage {
namespace {

// Opens a pooled client's connection as the driver does, within the call's time, and wraps it.
mongoc_stream_t* callBoundInitiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                    void* client, bson_error_t* error) {
  mongoc_stream_t* base = nullptr;
  if (t_call_by) {
    mongoc_uri_t* u = mongoc_uri_copy(uri);
    mongoc_uri_set_option_as_int32(
        u, MONGOC_URI_CONNECTTIMEOUTMS,
        callWait(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000)));
    base = mongoc_client_default_stream_initiator(u, host, client, error);
    mongoc_uri_destroy(u);
  } else {
    base = mongoc_client_default_stream_initiator(uri, host, client, error);
  }
  return base == nullptr ? nullptr : boundStream(base);
}

// A pooled client whose connections end their waits by the call's time.
mongoc_client_t* callBound(mongoc_client_t* c) {
  mongoc_client_set_stream_initiator(c, callBoundInitiator, c);
  return c;
}

// Whether the client knows a server it may send to at once: without one, the driver waits for
// one up to its selection time-out, which no connection of the call's can cut short.
bool serverKnown(mongoc_client_t* c) {
  size_t n = 0;
  mongoc_server_description_t** sds = mongoc_client_get_server_descriptions(c, &n);
  bool known = false;
  for (size_t i = 0; i < n && !known; ++i) {
    known = std::string_view(mongoc_server_description_type(sds[i])) != "Unknown";
  }
  mongoc_server_descriptions_destroy_all(sds, n);
  return known;
}

// err as a call gives it back: the caller's deadline, passed before the call could be made,
// becomes ErrNoTime; anything else (a cancellation) stays as it is.
Error outOfTime(const Error& err) {
  return errors::Is(err, ErrDeadlineExceeded) ? ErrNoTime : err;
}

struct Reply {
  bson_t b = BSON_INITIALIZER;
  Reply() = default;
  Reply(const Reply&) = delete;
  ~Reply() { bson_destroy(&b); }
  std::int64_t count(const char* key) const {
    bson_iter_t it;
    if (bson_iter_init_find(&it, &b, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
    return 0;
  }
};

// Secret URI options, lower-cased as the driver keeps them.
bool secretOption(std::string_view key) {
  return key == "authmechanismproperties" || key == "tlscertificatekeyfilepassword" ||
         key == "sslclientcertificatekeypassword" || key == "sslpemkeypassword" ||
         key == "password";
}

}  // namespace

bool IsDuplicateKey(const Error& err) {
  const auto* p = errors::As<DBError>(err);
  return p != nullptr && (p->code == 11000 || p->code == 11001);
}

std::string IndexSpec::Name() const {
  if (!name.empty()) return name;
  std::string n;
  for (const auto& [k, dir] : keys) n += (n.empty() ? "" : "_") + k + "_" + std::to_string(dir);
  return n;
}

Doc IndexSpec::ToDoc() const {
  Doc key;
  for (const auto& [k, dir] : keys) key.Int32(k, dir);
  Doc d;
  d.Sub("key", key);
  d.Str("name", Name());
  if (unique) d.Bool("unique", true);
  if (expireAfterSeconds) d.Int32("expireAfterSeconds", *expireAfterSeconds);
  return d;
}

DB::~DB() { (void)Close(Context::Background()); }

Error DB::Close(const Context&) {
  // The probe and the sweeper first: they may be running calls, which hold the pool.
  if (outage_) outage_->Stop();
  stopSweeper();
  std::unique_lock lock(mu_);
  if (pool_ != nullptr) {
    mongoc_client_pool_destroy(pool_);
    pool_ = nullptr;
  }
  return {};
}

Error DB::fromDriver(const bson_error_t& e) const { return plain(e, secrets_); }

Error DB::WithClient(const std::function<Error(mongoc_client_t*)>& fn, const Context& ctx) const {
  return WithClient(fn, ctx, std::string());
}

std::chrono::steady_clock::time_point DB::admitBy(const Context& ctx) const {
  auto until = std::chrono::steady_clock::now() +
               std::max(std::chrono::milliseconds(0),
                        store_timeout_ - socket_timeout_ - look_timeout_);
  if (auto d = ctx.Deadline()) until = std::min(until, *d);
  return until;
}

std::int64_t DB::MaxTimeMS(const Context& ctx) const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(socket_timeout_);
  if (auto d = ctx.Deadline()) {
    left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(
                              *d - std::chrono::steady_clock::now()));
  }
  return std::max<std::int64_t>(1, left.count() - left.count() / 10);
}

Error DB::WithClient(const std::function<Error(mongoc_client_t*)>& fn, const Context& ctx,
                     const std::string& caller) const {
  // A caller's deadline ends the call, whatever the database does. Without one each of the
  // driver's waits has its own time-out, which the wait for a client leaves room for.
  const std::optional<std::chrono::steady_clock::time_point> call_by = ctx.Deadline();
  const auto until = admitBy(ctx);
  limits::Turns::Turn turn;
  if (!caller.empty()) {
    auto took = searches_.Take(caller, ctx, until, ErrBusy, [&]() -> Error {
      return outage_ ? outage_->Admit() : Error();
    });
    if (!took) return outOfTime(took.error());
    turn = std::move(*took);
  }
  std::shared_lock lock(mu_);
  if (pool_ == nullptr) return ErrClosed;
  if (!outage_) {
    // Connect's own calls, before the database first answered.
    mongoc_client_t* c = callBound(mongoc_client_pool_pop(pool_));
    Error err = fn(c);
    mongoc_client_pool_push(pool_, c);
    return err;
  }
  if (Error refused = outage_->Admit()) return refused;
  Error waited;
  mongoc_client_t* c = outage_->Pop(pool_, ctx, until, &waited);
  if (c == nullptr) return outOfTime(waited);
  callBound(c);
  // A call whose caller's deadline leaves time for the driver's whole wait for a reply and the
  // quick look after it waits as the driver does, and ends, look included, by the deadline. One
  // left less waits what is left and takes no look: its caller's deadline, not the database,
  // ended it. Without a server known to the driver it would wait for one beyond that time, so
  // it is not sent at all.
  const auto started = std::chrono::steady_clock::now();
  const bool whole = !call_by || *call_by - started >= socket_timeout_ + look_timeout_;
  if ((call_by && started >= *call_by) || (!whole && !serverKnown(c))) {
    outage_->Push(pool_, c);
    return ErrNoTime;
  }
  Error err;
  {
    CallBy bound(call_by ? std::optional(whole ? *call_by - look_timeout_ : *call_by)
                         : std::nullopt);
    err = fn(c);
  }
  // Observed before the client goes back, so that a caller waiting for it hears of the outage
  // first.
  outage_->Observe(err, std::chrono::steady_clock::now() - started, /*may_look=*/whole);
  outage_->Push(pool_, c);
  return err;
}

bool DB::Answering() const { return outage_ == nullptr || outage_->Answering(); }

void DB::AfterOutage(RepairFunc fn) {
  if (outage_) outage_->AfterOutage(std::move(fn));
}

void DB::SetLogger(std::shared_ptr<log::Logger> logger) {
  {
    std::lock_guard lock(sweep_mu_);
    sweep_log_ = logger;
  }
  if (outage_) outage_->SetLogger(std::move(logger));
}

namespace {

// Runs fn over the named collection with a pooled client.
template <class F>
Error onColl(const DB& db, const std::string& dbname, const std::string& name,
             const Context& ctx, F&& fn, bool bare = false,
             const std::string& caller = std::string()) {
  if (Error e = ctx.Err()) return outOfTime(e);
  return db.WithClient(
      [&](mongoc_client_t* c) {
        mongoc_collection_t* coll =
            mongoc_client_get_collection(c, dbname.c_str(), name.c_str());
        if (bare) {
          // Fresh concerns are empty: nothing of the client's (or the URI's) is sent.
          mongoc_read_concern_t* rc = mongoc_read_concern_new();
          mongoc_write_concern_t* wc = mongoc_write_concern_new();
          mongoc_collection_set_read_concern(coll, rc);
          mongoc_collection_set_write_concern(coll, wc);
          mongoc_read_concern_destroy(rc);
          mongoc_write_concern_destroy(wc);
        }
        Error err = fn(coll);
        mongoc_collection_destroy(coll);
        return err;
      },
      ctx, caller);
}

}  // namespace

namespace {

// The unique indexes among specs, told to late so that a record's late copy under another id is
// known by them.
void keepUnique(LateWrites& late, const std::string& coll, const std::vector<IndexSpec>& specs) {
  for (const auto& spec : specs) {
    if (!spec.unique) continue;
    std::vector<std::string> fields;
    for (const auto& [field, dir] : spec.keys) fields.push_back(field);
    late.Unique(coll, std::move(fields));
  }
}

}  // namespace

namespace {

// The first of the documents of a command that is not whole: such a command is not sent.
Error firstErr(std::initializer_list<const Doc*> docs) {
  for (const Doc* d : docs) {
    if (Error err = d->Err()) return err;
  }
  return {};
}

}  // namespace

std::chrono::milliseconds Collection::Timeout() const { return db_->Timeout(); }

Error Collection::insert(const Context& ctx, const std::vector<View>& docs,
                          const std::function<Error(mongoc_collection_t*)>& send) const {
  LateWrites* late = db_->late_.get();
  if (late) {
    if (Error err = db_->lateSending(ctx, name_, docs)) return err;
  }
  Error err = onColl(*db_, db_->Name(), name_, ctx, send);
  if (late && MayLand(err)) late->MayLand(name_, docs);
  return err;
}

Error Collection::InsertOne(const Context& ctx, const Doc& doc) const {
  if (Error err = doc.Err()) return err;
  return insert(ctx, {doc.Read()}, [&](mongoc_collection_t* c) -> Error {
    bson_error_t e;
    if (!mongoc_collection_insert_one(c, doc.Get(), nullptr, nullptr, &e)) return db_->fromDriver(e);
    return {};
  });
}

Error Collection::InsertMany(const Context& ctx, const std::vector<Doc>& docs) const {
  if (docs.empty()) return {};
  for (const auto& d : docs) {
    if (Error err = d.Err()) return err;
  }
  std::vector<View> all;
  all.reserve(docs.size());
  for (const auto& d : docs) all.push_back(d.Read());
  return insert(ctx, all, [&](mongoc_collection_t* c) -> Error {
    // An ordered bulk: the server stops at the first failing document.
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(c, nullptr);
    bson_error_t e;
    Error err;
    for (const auto& d : docs) {
      if (!mongoc_bulk_operation_insert_with_opts(bulk, d.Get(), nullptr, &e)) {
        err = db_->fromDriver(e);
        break;
      }
    }
    if (!err) {
      Reply r;
      if (mongoc_bulk_operation_execute(bulk, &r.b, &e) == 0) err = db_->fromDriver(e);
    }
    mongoc_bulk_operation_destroy(bulk);
    return err;
  });
}

Result<std::optional<Doc>> Collection::FindOne(const Context& ctx, const Doc& filter,
                                               const Doc& sort) const {
  FindOpts o;
  o.sort = sort;
  o.limit = 1;
  auto r = Find(ctx, filter, o);
  if (!r) return Fail(r.error().err);
  if (r->empty()) return std::optional<Doc>();
  return std::optional<Doc>(std::move(r->front()));
}

std::expected<std::vector<Doc>, Collection::FindError> Collection::Find(const Context& ctx,
                                                                        const Doc& filter,
                                                                        const FindOpts& opts) const {
  std::vector<Doc> out;
  auto read = FindEach(ctx, filter, opts, [&](const View& v) {
    out.emplace_back(v.Get());
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<void, Collection::FindError> Collection::FindEach(
    const Context& ctx, const Doc& filter, const FindOpts& opts,
    const std::function<bool(const View&)>& fn) const {
  if (Error err = firstErr({&filter, &opts.sort, &opts.projection})) {
    return std::unexpected(FindError{false, err});
  }
  bool reading = false;
  Error err = onColl(*db_, db_->Name(), name_, ctx, [&](mongoc_collection_t* c) -> Error {
    Doc o;
    if (!bson_empty(opts.sort.Get())) o.Sub("sort", opts.sort);
    if (opts.skip > 0) o.Int("skip", opts.skip);
    if (opts.limit > 0) o.Int("limit", opts.limit);
    if (!bson_empty(opts.projection.Get())) o.Sub("projection", opts.projection);
    if (opts.batch_size > 0) o.Int("batchSize", opts.batch_size);
    o.Int("maxTimeMS", db_->MaxTimeMS(ctx));
    const Doc shown = visible(filter);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, shown.Get(), o.Get(), nullptr);
    const bson_t* d = nullptr;
    bool first = true;
    while (mongoc_cursor_next(cur, &d)) {
      first = false;
      if (!fn(View(d))) break;
    }
    bson_error_t e;
    Error result;
    if (mongoc_cursor_error(cur, &e)) {
      // The first batch comes with the query itself: an error before any document is the
      // query's; one after documents arrived happened while reading them.
      reading = !first;
      result = db_->fromDriver(e);
    }
    mongoc_cursor_destroy(cur);
    return result;
  }, /*bare=*/false, opts.caller);
  if (err) return std::unexpected(FindError{reading, err});
  return {};
}

template <class Op>
Result<WriteCounts> Collection::write(const Context& ctx, Op&& op) const {
  WriteCounts w;
  Error err = onColl(*db_, db_->Name(), name_, ctx, [&](mongoc_collection_t* c) -> Error {
    Reply r;
    bson_error_t e;
    if (!op(c, &r.b, &e)) return db_->fromDriver(e);
    w.matched = r.count("matchedCount");
    w.deleted = r.count("deletedCount");
    return {};
  });
  if (err) return Fail(err);
  return w;
}

Result<WriteCounts> Collection::UpdateOne(const Context& ctx, const Doc& filter,
                                          const Doc& update) const {
  if (Error err = firstErr({&filter, &update})) return Fail(err);
  return write(ctx, [&](mongoc_collection_t* c, bson_t* r, bson_error_t* e) {
    return mongoc_collection_update_one(c, visible(filter).Get(), update.Get(), nullptr, r, e);
  });
}

Result<std::optional<Doc>> Collection::FindOneAndUpdate(const Context& ctx, const Doc& filter,
                                                        const Doc& update,
                                                        bool return_new) const {
  if (Error err = firstErr({&filter, &update})) return Fail(err);
  std::optional<Doc> out;
  Error err = onColl(*db_, db_->Name(), name_, ctx, [&](mongoc_collection_t* c) -> Error {
    mongoc_find_and_modify_opts_t* opts = mongoc_find_and_modify_opts_new();
    mongoc_find_and_modify_opts_set_update(opts, update.Get());
    mongoc_find_and_modify_opts_set_flags(
        opts, return_new ? MONGOC_FIND_AND_MODIFY_RETURN_NEW : MONGOC_FIND_AND_MODIFY_NONE);
    mongoc_find_and_modify_opts_set_max_time_ms(
        opts, static_cast<std::uint32_t>(std::min<std::int64_t>(db_->MaxTimeMS(ctx), UINT32_MAX)));
    Reply r;
    bson_error_t e;
    const bool ok =
        mongoc_collection_find_and_modify_with_opts(c, visible(filter).Get(), opts, &r.b, &e);
    mongoc_find_and_modify_opts_destroy(opts);
    if (!ok) return db_->fromDriver(e);
    if (auto value = View(&r.b).SubDoc("value")) out = std::move(*value);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<WriteCounts> Collection::UpdateMany(const Context& ctx, const Doc& filter,
                                           const Doc& update) const {
  if (Error err = firstErr({&filter, &update})) return Fail(err);
  return write(ctx, [&](mongoc_collection_t* c, bson_t* r, bson_error_t* e) {
    return mongoc_collection_update_many(c, visible(filter).Get(), update.Get(), nullptr, r, e);
  });
}

Result<WriteCounts> Collection::ReplaceOne(const Context& ctx, const Doc& filter,
                                           const Doc& doc) const {
  if (Error err = firstErr({&filter, &doc})) return Fail(err);
  return write(ctx, [&](mongoc_collection_t* c, bson_t* r, bson_error_t* e) {
    return mongoc_collection_replace_one(c, visible(filter).Get(), doc.Get(), nullptr, r, e);
  });
}

Result<WriteCounts> Collection::sendDelete(const Context& ctx, const Doc& filter,
                                           bool many) const {
  if (Error err = filter.Err()) return Fail(err);
  return write(ctx, [&](mongoc_collection_t* c, bson_t* r, bson_error_t* e) {
    return many ? mongoc_collection_delete_many(c, filter.Get(), nullptr, r, e)
                : mongoc_collection_delete_one(c, filter.Get(), nullptr, r, e);
  });
}

Result<WriteCounts> Collection::DeleteOne(const Context& ctx, const Doc& filter) const {
  auto r = sendDelete(ctx, filter, /*many=*/false);
  if (r) deleted(filter, nullptr);
  return r;
}

Result<WriteCounts> Collection::DeleteMany(const Context& ctx, const Doc& filter) const {
  auto r = sendDelete(ctx, filter, /*many=*/true);
  if (r) deleted(filter, nullptr);
  return r;
}

Result<WriteCounts> Collection::Delete(const Context& ctx, const Doc& filter,
                                       DeleteOpts opts) const {
  const auto settle_by = SettleBy(Timeout());
  std::optional<Doc> removed;
  if (!opts.many) {
    // A read-back that finds nothing cannot tell a record this delete removed from one that was
    // never there (another account's, a made-up id), so whether there is one is asked first.
    auto there = FindOne(ctx, filter);
    if (!there) return Fail(there.error());
    if (!*there) return WriteCounts{};
    removed = std::move(*there);
  }
  auto done = sendDelete(ctx, filter, opts.many);
  if (!done && errors::Is(done.error(), ErrUnavailable)) {
    // Its reply did not come: done once nothing matches any more.
    Error err = Settle(ctx, settle_by, done.error(), [&](const Context& rctx) -> Result<bool> {
      auto left = Count(rctx, filter);
      if (!left) return Fail(left.error());
      return *left == 0;
    });
    if (err) return Fail(err);
    done = WriteCounts{.deleted = opts.gone};
  }
  if (!done) return done;
  const std::optional<View> record = removed ? std::optional(removed->Read()) : std::nullopt;
  deleted(filter, record ? &*record : nullptr);
  return done;
}

void Collection::deleted(const Doc& filter, const View* removed) const {
  db_->lateDeleted(name_, filter, removed);
}

Doc Collection::visible(const Doc& filter) const {
  if (!db_->late_) return filter;
  const auto hidden = db_->late_->Hidden(name_, filter);
  if (hidden.empty()) return filter;
  Doc all = Doc::Array();
  all.Push(filter);
  for (const auto& h : hidden) all.Push(*h);
  Doc both;
  both.Arr("$and", all);
  return both;
}

Doc Collection::visiblePipeline(const Doc& pipeline) const {
  if (!db_->late_ || !db_->late_->Any()) return pipeline;
  std::vector<Doc> stages;
  bson_iter_t it;
  if (bson_iter_init(&it, pipeline.Get())) {
    while (bson_iter_next(&it)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return pipeline;
      std::uint32_t len = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_document(&it, &len, &data);
      bson_t stage;
      if (!bson_init_static(&stage, data, len)) return pipeline;
      stages.emplace_back(&stage);
    }
  }
  // A search stage must come first, and its own filter names what it reads; a pipeline that
  // reads something other than the records (the search indexes) is left as it is.
  std::size_t at = 0;
  Doc asked;
  if (!stages.empty()) {
    bson_iter_t first;
    if (!bson_iter_init(&first, stages[0].Get()) || !bson_iter_next(&first)) return pipeline;
    const std::string_view name = bson_iter_key(&first);
    if (name == "$listSearchIndexes" || name == "$collStats" || name == "$indexStats" ||
        name == "$searchMeta") {
      return pipeline;
    }
    const View head = stages[0].Read();
    if (name == "$vectorSearch" || name == "$search") {
      at = 1;
      if (auto sub = head.SubDoc(name)) {
        if (auto f = sub->Read().SubDoc("filter")) asked = std::move(*f);
      }
    } else if (name == "$match") {
      if (auto f = head.SubDoc(name)) asked = std::move(*f);
    }
  }
  const auto hidden = db_->late_->Hidden(name_, asked);
  if (hidden.empty()) return pipeline;
  Doc all = Doc::Array();
  for (const auto& h : hidden) all.Push(*h);
  Doc extra;
  extra.Arr("$and", all);
  Doc out = Doc::Array();
  for (std::size_t i = 0; i <= stages.size(); ++i) {
    if (i == at) out.Push(Doc().Sub("$match", extra));
    if (i < stages.size()) out.Push(stages[i]);
  }
  return out;
}

Result<std::int64_t> Collection::Count(const Context& ctx, const Doc& filter) const {
  if (Error err = filter.Err()) return Fail(err);
  std::int64_t n = 0;
  Error err = onColl(*db_, db_->Name(), name_, ctx, [&](mongoc_collection_t* c) -> Error {
    bson_error_t e;
    Doc o;
    o.Int("maxTimeMS", db_->MaxTimeMS(ctx));
    const Doc shown = visible(filter);
    n = mongoc_collection_count_documents(c, shown.Get(), o.Get(), nullptr, nullptr, &e);
    if (n < 0) return db_->fromDriver(e);
    return {};
  });
  if (err) return Fail(err);
  return n;
}

Error DB::createIndexes(const Context& ctx, const std::string& coll,
                       const std::vector<Doc>& indexes) const {
  return onColl(*this, database_, coll, ctx, [&](mongoc_collection_t* c) -> Error {
    Doc arr = Doc::Array();
    for (const auto& i : indexes) arr.Push(i);
    Doc cmd;
    cmd.Str("createIndexes", coll).Arr("indexes", arr);
    Reply r;
    bson_error_t e;
    if (!mongoc_collection_write_command_with_opts(c, cmd.Get(), nullptr, &r.b, &e)) {
      return fromDriver(e);
    }
    return {};
  });
}

Result<std::vector<std::string>> DB::indexNames(const Context& ctx,
                                                const std::string& coll) const {
  std::vector<std::string> names;
  Error err = onColl(*this, database_, coll, ctx, [&](mongoc_collection_t* c) -> Error {
    auto found = indexNamesOf(c);
    if (!found) return found.error();
    names = std::move(*found);
    return {};
  });
  if (err) return Fail(err);
  return names;
}

Result<std::vector<std::string>> DB::indexNamesOf(mongoc_collection_t* coll) const {
  // The driver answers a collection that does not exist with no indexes.
  mongoc_cursor_t* cur = mongoc_collection_find_indexes_with_opts(coll, nullptr);
  std::vector<std::string> names;
  const bson_t* d = nullptr;
  while (mongoc_cursor_next(cur, &d)) names.push_back(View(d).Str("name"));
  bson_error_t e;
  const bool failed = mongoc_cursor_error(cur, &e);
  mongoc_cursor_destroy(cur);
  if (failed) return Fail(fromDriver(e));
  return names;
}

Error Collection::CreateIndexes(const Context& ctx, const std::vector<Doc>& indexes) const {
  return db_->createIndexes(ctx, name_, indexes);
}

Error Collection::EnsureIndexes(const Context& ctx, const std::vector<IndexSpec>& indexes) const {
  // Kept even when the creation failed: after an outage the repair tries again and says what
  // is missing.
  if (db_->outage_) db_->outage_->Keep(name_, indexes);
  if (db_->late_) keepUnique(*db_->late_, name_, indexes);
  std::vector<Doc> docs;
  for (const auto& s : indexes) docs.push_back(s.ToDoc());
  return CreateIndexes(ctx, docs);
}

Result<std::vector<std::string>> Collection::IndexNames(const Context& ctx) const {
  return db_->indexNames(ctx, name_);
}

Result<std::vector<Doc>> Collection::Aggregate(const Context& ctx, const Doc& pipeline) const {
  if (Error err = pipeline.Err()) return Fail(err);
  std::vector<Doc> out;
  Error err = onColl(
      *db_, db_->Name(), name_, ctx,
      [&](mongoc_collection_t* c) -> Error {
        Doc o;
        o.Int("maxTimeMS", db_->MaxTimeMS(ctx));
        const Doc read = visiblePipeline(pipeline);
        mongoc_cursor_t* cur =
            mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, read.Get(), o.Get(), nullptr);
        const bson_t* d = nullptr;
        while (mongoc_cursor_next(cur, &d)) out.emplace_back(d);
        bson_error_t e;
        Error result;
        if (mongoc_cursor_error(cur, &e)) result = db_->fromDriver(e);
        mongoc_cursor_destroy(cur);
        return result;
      },
      bare_);
  if (err) return Fail(err);
  return out;
}

Result<Doc> Collection::Command(const Context& ctx, const Doc& cmd) const {
  if (Error err = cmd.Err()) return Fail(err);
  Doc reply;
  Error err = onColl(
      *db_, db_->Name(), name_, ctx,
      [&](mongoc_collection_t* c) -> Error {
        Reply r;
        bson_error_t e;
        // Runs the command as given: the collection's concerns are not added to it.
        bool ok = mongoc_collection_command_with_opts(c, cmd.Get(), nullptr, nullptr, &r.b, &e);
        if (!ok) {
          bson_iter_t it;
          std::string code_name;
          if (bson_iter_init_find(&it, &r.b, "codeName") && BSON_ITER_HOLDS_UTF8(&it)) {
            code_name = bson_iter_utf8(&it, nullptr);
          }
          const Error plain_err = db_->fromDriver(e);
          return errors::Typed(DBError{e.domain, e.code, std::move(code_name)},
                               plain_err.Message(), plain_err.Cause());
        }
        reply = Doc(&r.b);
        return {};
      },
      bare_);
  if (err) return Fail(err);
  return reply;
}

const std::vector<std::pair<std::string, std::vector<IndexSpec>>>& ConnectIndexes() {
  static const std::vector<std::pair<std::string, std::vector<IndexSpec>>> table = {
      {"conversations", {{"user_updated", {{"userId", 1}, {"updatedAt", -1}}}}},
      {"messages", {{"conv_created", {{"conversationId", 1}, {"createdAt", 1}}}}},
      {"skills", {{"skill_name_unique", {{"name", 1}}, true}}},
      {"tools", {{"tool_name_unique", {{"name", 1}}, true}}},
      {"knowledge_documents",
       {{"kb_doc_user_hash_unique", {{"userId", 1}, {"hash", 1}}, true},
        {"kb_doc_user_created", {{"userId", 1}, {"createdAt", -1}}},
        {"kb_doc_status", {{"status", 1}}}}},
      {"knowledge_chunks",
       {{"kb_chunk_doc_index", {{"documentId", 1}, {"index", 1}}},
        {"kb_chunk_user_project", {{"userId", 1}, {"projectId", 1}}}}},
      {"workflows",
       {{"wf_user_updated", {{"userId", 1}, {"updatedAt", -1}, {"_id", 1}}},
        {"wf_user_id", {{"userId", 1}, {"_id", 1}}}}},
      {"workflow_executions",
       {{"wf_exec_user_wf_started", {{"userId", 1}, {"workflowId", 1}, {"startedAt", -1}}},
        {"wf_exec_status", {{"status", 1}}},
        {"wf_exec_user_status", {{"userId", 1}, {"status", 1}}}}},
      {"memories",
       {{"mem_user_hash_unique", {{"userId", 1}, {"hash", 1}}, true},
        {"mem_user_updated", {{"userId", 1}, {"updatedAt", -1}, {"_id", 1}}}}},
      {"notifications",
       {{"notify_inbox", {{"toUserId", 1}, {"createdAt", -1}}},
        {"notify_sent", {{"fromUserId", 1}, {"createdAt", -1}}},
        {"notify_pending", {{"toUserId", 1}, {"kind", 1}, {"answeredAt", 1}}},
        {"notify_ttl", {{"expiresAt", 1}}, false, 0}}},
      {std::string(kTombstones), {{"tombstone_ttl", {{"expiresAt", 1}}, false, 0}}},
  };
  return table;
}

Result<std::shared_ptr<DB>> Connect(const Context& ctx, std::string_view uri,
                                    std::string_view database,
                                    std::chrono::milliseconds connect_timeout,
                                    std::chrono::milliseconds selection_timeout) {
  if (uri.empty()) return Fail(ErrEmptyURI);
  if (database.empty()) return Fail(ErrEmptyDatabase);
  if (connect_timeout <= std::chrono::milliseconds(0)) connect_timeout = std::chrono::seconds(10);
  if (selection_timeout <= std::chrono::milliseconds(0)) selection_timeout = std::chrono::seconds(5);
  initDriver();

  std::shared_ptr<DB> db(new DB());
  db->database_ = database;
  db->secrets_.emplace_back(uri);

  bson_error_t e;
  std::string uri_s(uri);
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri_s.c_str(), &e);
  if (u == nullptr) {
    return Fail(errors::Wrap(db->fromDriver(e), "storage: bağlanılamadı"));
  }
  if (const char* pw = mongoc_uri_get_password(u); pw != nullptr && *pw != '\0') {
    db->secrets_.emplace_back(pw);
  }
  auto clampMs = [](std::chrono::milliseconds d) {
    return static_cast<int32_t>(std::min<std::int64_t>(d.count(), INT32_MAX));
  };
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_CONNECTTIMEOUTMS, clampMs(connect_timeout));
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, clampMs(selection_timeout));
  // One call ends within the store's time-out (the selection time-out): a database that accepts
  // connections but answers nothing would hold each call for the driver's default socket
  // time-out of five minutes. Half of it is the driver's wait for a server, a new connection or
  // a reply; the rest is for the wait for a pooled client and the quick look that follows a
  // wait in vain. A shorter socket time-out given in the URI stays.
  std::int32_t socket_ms = std::max<std::int32_t>(1, clampMs(selection_timeout) / 2);
  const std::int32_t uri_socket_ms =
      mongoc_uri_get_option_as_int32(u, MONGOC_URI_SOCKETTIMEOUTMS, 0);
  if (uri_socket_ms <= 0 || uri_socket_ms > socket_ms) {
    mongoc_uri_set_option_as_int32(u, MONGOC_URI_SOCKETTIMEOUTMS, socket_ms);
  } else {
    socket_ms = uri_socket_ms;
  }
  mongoc_uri_set_option_as_bool(u, MONGOC_URI_RETRYWRITES, true);
  // A read retried after its socket time-out waits a second time, behind a second server
  // selection: the call would outlive its time-out. The caller's own retry is the one to make.
  mongoc_uri_set_option_as_bool(u, MONGOC_URI_RETRYREADS, false);
  // A seed list of TCP addresses is looked at first (a DNS seed list or a local socket is the
  // driver's alone).
  if (mongoc_uri_get_srv_hostname(u) == nullptr) {
    std::vector<HostPort> hosts;
    bool tcp = true;
    for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(u); h != nullptr; h = h->next) {
      tcp = tcp && h->family != AF_UNIX;
      hosts.push_back(HostPort{h->host, h->port});
    }
    if (tcp) {
      if (Error err = ProbeHosts(ctx, hosts, connect_timeout)) {
        mongoc_uri_destroy(u);
        return Fail(errors::Wrap(err, "storage: sunucuya ulaşılamadı"));
      }
    }
  }
  // The quick look's own URI (the outage probe uses it too): a database that still does not
  // answer costs it a second at most, and never more than half the socket wait. Finding the
  // server (its connection and first answer) and the ping's answer have half of that each, so
  // that a database answering the one and not the other does not make the look take twice as
  // long: a call that leaves room for the look ends within its caller's deadline.
  const std::int32_t probe_ms =
      std::max<std::int32_t>(1, std::min<std::int32_t>(1000, socket_ms / 2));
  const std::int32_t probe_step_ms = std::max<std::int32_t>(1, probe_ms / 2);
  mongoc_uri_t* probe_uri = mongoc_uri_copy(u);
  mongoc_uri_set_option_as_int32(probe_uri, MONGOC_URI_CONNECTTIMEOUTMS, probe_step_ms);
  mongoc_uri_set_option_as_int32(probe_uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, probe_step_ms);
  mongoc_uri_set_option_as_int32(probe_uri, MONGOC_URI_SOCKETTIMEOUTMS, probe_step_ms);
  mongoc_uri_set_option_as_bool(probe_uri, MONGOC_URI_SERVERSELECTIONTRYONCE, true);
  mongoc_uri_set_appname(probe_uri, "kuvo-ai");
  struct ProbeURI {
    mongoc_uri_t* u;
    ~ProbeURI() {
      if (u != nullptr) mongoc_uri_destroy(u);
    }
  } probe{probe_uri};
  // The pool's clients find a server, and connect to it, within the socket wait too.
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_CONNECTTIMEOUTMS,
                                 std::min(clampMs(connect_timeout), socket_ms));
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, socket_ms);
  db->store_timeout_ = selection_timeout;
  db->socket_timeout_ = std::chrono::milliseconds(socket_ms);
  db->look_timeout_ = std::chrono::milliseconds(probe_ms);
  db->pool_ = mongoc_client_pool_new(u);
  mongoc_uri_destroy(u);
  if (db->pool_ == nullptr) {
    return Fail(errors::Wrap(errors::New("geçersiz bağlantı ayarları"), "storage: bağlanılamadı"));
  }
  mongoc_client_pool_set_error_api(db->pool_, MONGOC_ERROR_API_VERSION_2);
  mongoc_client_pool_set_appname(db->pool_, "kuvo-ai");

  auto [cctx, cancel] = WithTimeout(ctx, connect_timeout);
  if (Error err = cctx.Err()) {
    cancel();
    return Fail(errors::Wrap(err, "storage: bağlanılamadı"));
  }
  Error ping = db->WithClient([&](mongoc_client_t* c) -> Error {
    Doc cmd;
    cmd.Int32("ping", 1);
    mongoc_read_prefs_t* prefs = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
    bson_error_t pe;
    bool ok = mongoc_client_command_simple(c, "admin", cmd.Get(), prefs, nullptr, &pe);
    mongoc_read_prefs_destroy(prefs);
    return ok ? Error() : db->fromDriver(pe);
  });
  if (ping) {
    cancel();
    (void)db->Close(ctx);
    return Fail(errors::Wrap(ping, "storage: sunucuya ulaşılamadı"));
  }
  for (const auto& [coll, specs] : ConnectIndexes()) {
    std::vector<Doc> docs;
    for (const auto& s : specs) docs.push_back(s.ToDoc());
    if (Error err = db->Coll(coll).CreateIndexes(cctx, docs)) {
      cancel();
      (void)db->Close(ctx);
      return Fail(errors::Wrap(err, "storage: index kurulamadı"));
    }
  }
  cancel();
  // A call that waited about as long as the driver waits for one answer found the database
  // silent. The driver's wait can end a moment before its time-out, so a quarter is left as
  // slack; a call refused or cut takes milliseconds.
  const std::chrono::milliseconds trip_after(std::int64_t{socket_ms} * 3 / 4);
  db->outage_ = std::make_shared<detail::Outage>(*db, std::exchange(probe.u, nullptr), trip_after);
  // A write held on its way may land long after its caller was told its outcome is unknown,
  // which is within the store's time-out of the send.
  db->late_ = std::make_unique<LateWrites>(
      db->store_timeout_ + std::chrono::seconds(limits::kLateWriteWindowSeconds));
  for (const auto& [coll, specs] : ConnectIndexes()) keepUnique(*db->late_, coll, specs);
  // What deletes told done before a restart still cover.
  {
    // A read that fails is tried again within the connect time-out, as the start's own writes
    // are settled within it.
    auto read = ReadBack(ctx, connect_timeout, [&](const Context& rctx) -> Result<bool> {
      if (Error e = db->restoreLate(rctx)) return Fail(e);
      return true;
    });
    if (!read) {
      const Error err = read.error();
      (void)db->Close(ctx);
      return Fail(errors::Wrap(err, "storage: silinen kayıtların izleri okunamadı"));
    }
  }
  return db;
}

void DB::lateDeleted(const std::string& coll, const Doc& filter, const View* removed) const {
  if (!late_) return;
  const std::vector<std::uint64_t> laid = late_->Deleted(coll, filter, removed);
  if (laid.empty()) return;
  // Kept with the records before the delete is told done, so that a restart still knows what a
  // held write may bring back. The caller's own time may be nearly over: this has its own.
  for (std::uint64_t tomb : laid) {
    auto record = late_->Record(tomb);
    if (!record) continue;
    auto [ctx, done] = WithTimeout(Context::Background(), store_timeout_);
    Error err = onColl(*this, database_, std::string(kTombstones), ctx,
                       [&](mongoc_collection_t* c) -> Error {
                         bson_error_t e;
                         if (!mongoc_collection_insert_one(c, record->second.Get(), nullptr,
                                                           nullptr, &e)) {
                           return fromDriver(e);
                         }
                         return {};
                       });
    done();
    if (err) {
      // While this process runs the tombstone in memory does the work; only a restart before
      // its window ends would miss it.
      std::shared_ptr<log::Logger> logger;
      {
        std::lock_guard lock(sweep_mu_);
        logger = sweep_log_ ? sweep_log_ : log::Default();
      }
      logger->Warn("silinen kaydın izi saklanamadı", {{"collection", coll}, {"err", err}});
    }
  }
  wakeSweeper();
}

Error DB::lateSending(const Context& ctx, const std::string& coll,
                      const std::vector<View>& docs) const {
  const std::vector<LateWrites::Uncovered> changed = late_->Uncovering(coll, docs);
  for (const LateWrites::Uncovered& u : changed) {
    Error err = onColl(*this, database_, std::string(kTombstones), ctx,
                       [&](mongoc_collection_t* c) -> Error {
                         bson_error_t e;
                         const Doc which = Doc().Str("_id", u.key);
                         const bool ok =
                             u.ids.empty()
                                 ? mongoc_collection_delete_one(c, which.Get(), nullptr, nullptr, &e)
                                 : mongoc_collection_update_one(
                                       c, which.Get(),
                                       Doc().Sub("$set", Doc().Strs("ids", u.ids)).Get(), nullptr,
                                       nullptr, &e);
                         return ok ? Error() : fromDriver(e);
                       });
    if (err) {
      // Sent now, the new record would be taken for a late copy after a restart: it is not
      // sent, and its caller tries again.
      return errors::WithCause("storage: silinen kaydın izi güncellenemedi: " + err.Message(),
                               ErrNotSent);
    }
  }
  late_->Sending(coll, docs);
  return {};
}

Error DB::restoreLate(const Context& ctx) const {
  bool any = false;
  Error err = onColl(*this, database_, std::string(kTombstones), ctx,
                     [&](mongoc_collection_t* c) -> Error {
                       mongoc_cursor_t* cur =
                           mongoc_collection_find_with_opts(c, Doc().Get(), nullptr, nullptr);
                       const bson_t* d = nullptr;
                       while (mongoc_cursor_next(cur, &d)) any = late_->Restore(View(d)) || any;
                       bson_error_t e;
                       Error result;
                       if (mongoc_cursor_error(cur, &e)) result = fromDriver(e);
                       mongoc_cursor_destroy(cur);
                       return result;
                     });
  if (any) wakeSweeper();
  return err;
}

void DB::wakeSweeper() const {
  std::lock_guard lock(sweep_mu_);
  if (sweep_stop_) return;
  if (!sweeper_.joinable()) {
    try {
      auto [base, cancel] = WithCancel(Context::Background());
      sweep_cancel_ = std::move(cancel);
      sweeper_ = std::thread([this, base] { sweepLate(base); });
    } catch (const std::system_error&) {
      // No thread to spare: reads still leave the late copies out until the window has passed.
      return;
    }
  }
  sweep_cv_.notify_all();
}

void DB::sweepLate(const Context& base) const {
  std::unique_lock lock(sweep_mu_);
  std::vector<std::string> unremoved;  // kept tombstones whose removal from the records failed
  while (!sweep_stop_) {
    if (!late_->Any() && unremoved.empty()) {
      sweep_cv_.wait(lock, [&] { return sweep_stop_ || late_->Any(); });
      continue;
    }
    std::shared_ptr<log::Logger> logger = sweep_log_ ? sweep_log_ : log::Default();
    lock.unlock();
    for (const LateWrites::Sweep& s : late_->Due()) {
      auto [ctx, done] = WithTimeout(base, store_timeout_);
      Error err = onColl(*this, database_, s.coll, ctx, [&](mongoc_collection_t* c) -> Error {
        bson_error_t e;
        if (!mongoc_collection_delete_many(c, s.filter.Get(), nullptr, nullptr, &e)) {
          return fromDriver(e);
        }
        return {};
      });
      done();
      if (late_->Swept(s, !err)) {
        logger->Warn("silinen kaydın geç gelen kopyası silinemedi",
                  {{"collection", s.coll}, {"err", err}});
      }
    }
    for (std::string& key : late_->Forgotten()) unremoved.push_back(std::move(key));
    if (!unremoved.empty()) {
      auto [ctx, done] = WithTimeout(base, store_timeout_);
      Error err = onColl(*this, database_, std::string(kTombstones), ctx,
                         [&](mongoc_collection_t* c) -> Error {
                           bson_error_t e;
                           const Doc which = Doc().Sub("_id", Doc().Strs("$in", unremoved));
                           if (!mongoc_collection_delete_many(c, which.Get(), nullptr, nullptr,
                                                              &e)) {
                             return fromDriver(e);
                           }
                           return {};
                         });
      done();
      if (!err) unremoved.clear();
    }
    lock.lock();
    const auto next = late_->NextDue();
    const auto retry = LateWrites::Clock::now() + std::chrono::seconds(1);
    sweep_cv_.wait_until(lock, next ? std::min(*next, retry) : retry,
                         [&] { return sweep_stop_; });
  }
}

void DB::stopSweeper() const {
  std::thread t;
  CancelFunc cancel;
  {
    std::lock_guard lock(sweep_mu_);
    sweep_stop_ = true;
    t = std::move(sweeper_);
    cancel = std::move(sweep_cancel_);
  }
  if (cancel) cancel();
  sweep_cv_.notify_all();
  if (t.joinable()) t.join();
}

void DropCounterFile() {
  if (std::getenv("MONGOC_DISABLE_SHM") != nullptr) return;
  const std::string name = "/mongoc-" + std::to_string(::getpid());
  (void)::shm_unlink(name.c_str());
}

std::string RedactURI(std::string_view uri) {
  std::string s(uri);
  auto scheme_end = s.find("://");
  std::string scheme;
  if (scheme_end != std::string::npos &&
      s.find_first_not_of("abcdefghijklmnopqrstuvwxyz+") >= scheme_end) {
    scheme = s.substr(0, scheme_end + 3);
  }
  bson_error_t e;
  mongoc_uri_t* u = mongoc_uri_new_with_error(s.c_str(), &e);
  if (u == nullptr) {
    // Not a URI the driver understands: show only its scheme, since anything after it may be
    // a credential typed in the wrong place.
    return scheme.empty() ? "***" : scheme + "***";
  }
  // The driver splits user information at its first "@", so a password holding a raw "@"
  // would come back partly as a host name: mask the whole authority then.
  {
    size_t from = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    size_t to = s.find_first_of("/?", from);
    std::string_view authority(s.data() + from, (to == std::string::npos ? s.size() : to) - from);
    if (authority.find('@') != authority.rfind('@')) {
      mongoc_uri_destroy(u);
      return scheme + "***";
    }
  }
  std::string out = scheme;
  if (const char* user = mongoc_uri_get_username(u); user != nullptr && *user != '\0') {
    out += user;
    if (const char* pw = mongoc_uri_get_password(u); pw != nullptr) out += ":***";
    out += "@";
  }
  if (const char* srv = mongoc_uri_get_srv_hostname(u); srv != nullptr) {
    out += srv;
  } else {
    bool first = true;
    for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(u); h != nullptr; h = h->next) {
      if (!first) out += ",";
      out += h->host_and_port;
      first = false;
    }
  }
  std::string query;
  auto addOptions = [&](const bson_t* opts) {
    bson_iter_t it;
    if (opts == nullptr || !bson_iter_init(&it, opts)) return;
    while (bson_iter_next(&it)) {
      std::string key = bson_iter_key(&it);
      std::string value;
      if (secretOption(key)) {
        value = "***";
      } else if (BSON_ITER_HOLDS_UTF8(&it)) {
        value = bson_iter_utf8(&it, nullptr);
      } else {
        value = ToJson(&it).dump();
      }
      query += (query.empty() ? "?" : "&") + key + "=" + value;
    }
  };
  addOptions(mongoc_uri_get_credentials(u));
  addOptions(mongoc_uri_get_options(u));
  const char* dbname = mongoc_uri_get_database(u);
  std::string path = dbname != nullptr ? std::string("/") + dbname : std::string();
  if (path.empty() && !query.empty()) path = "/";
  mongoc_uri_destroy(u);
  return out + path + query;
}

}  // namespace kuvo::storage
