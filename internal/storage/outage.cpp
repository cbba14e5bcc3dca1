#include "internal/storage/outage.hpp"

#include <algorithm>
#include <optional>

namespace kuvo::storage::detail {

namespace {

using namespace std::chrono_literals;

// The pause before each ping while the database is held not answering. The first pauses are
// short, so that a database silent for a moment is found answering soon after it does; they
// double up to kProbeEvery, which paces the pings while it stays silent.
constexpr auto kFirstProbe = 50ms;
constexpr auto kProbeEvery = 500ms;
// How long a caller waiting for a pooled client sleeps between looks, should a wake-up be missed.
constexpr auto kPoolLook = 50ms;

// The outage whose repair runs on this thread: its calls go to the database while others wait.
thread_local const Outage* repairing = nullptr;

bool unavailable(const Error& err) { return errors::Is(err, ErrUnavailable); }

// Whether the driver heard nothing from the database: no server found, or a connection that
// failed or timed out. A query the database itself stopped at its time limit answered.
bool unanswered(const Error& err) {
  const auto* e = errors::As<DBError>(err);
  return e != nullptr &&
         (e->domain == MONGOC_ERROR_STREAM || e->domain == MONGOC_ERROR_SERVER_SELECTION);
}

// Whether the database itself replied to the call: it succeeded, or the database refused it.
bool replied(const Error& err) {
  return !err || (errors::As<DBError>(err) != nullptr && !unanswered(err));
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

Outage::Outage(const DB& db, mongoc_uri_t* probe_uri, std::chrono::milliseconds trip_after)
    : db_(db), probe_uri_(probe_uri), trip_after_(trip_after) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

Outage::~Outage() {
  Stop();
  mongoc_uri_destroy(probe_uri_);
}

void Outage::Stop() {
  std::thread probe;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    probe = std::move(probe_);
  }
  cancel_();
  wake_.notify_all();
  {
    std::lock_guard lock(pool_mu_);
  }
  pool_cv_.notify_all();
  if (!probe.joinable()) return;
  // The last owner of the DB may let go of it on the probe's own thread, inside a repair.
  if (probe.get_id() == std::this_thread::get_id()) {
    probe.detach();
  } else {
    probe.join();
  }
}

std::shared_ptr<log::Logger> Outage::logger() const {
  std::lock_guard lock(mu_);
  return logger_ ? logger_ : log::Default();
}

void Outage::SetLogger(std::shared_ptr<log::Logger> logger) {
  std::lock_guard lock(mu_);
  logger_ = std::move(logger);
}

void Outage::Keep(const std::string& coll, const std::vector<IndexSpec>& specs) {
  std::lock_guard lock(mu_);
  for (auto& [name, kept] : kept_) {
    if (name != coll) continue;
    for (const IndexSpec& s : specs) {
      auto same = [&](const IndexSpec& k) { return k.Name() == s.Name(); };
      if (std::none_of(kept.begin(), kept.end(), same)) kept.push_back(s);
    }
    return;
  }
  kept_.emplace_back(coll, specs);
}

void Outage::AfterOutage(RepairFunc fn) {
  std::lock_guard lock(mu_);
  repairs_.push_back(std::move(fn));
}

Error Outage::Admit() const {
  if (stopped_.load(std::memory_order_acquire)) return ErrClosed;
  if (!open_.load(std::memory_order_acquire) || repairing == this) return {};
  return ErrNotAnswering;
}

mongoc_client_t* Outage::Pop(mongoc_client_pool_t* pool, const Context& ctx,
                             std::chrono::steady_clock::time_point until, Error* err) {
  std::unique_lock lock(pool_mu_);
  for (;;) {
    // The outage is looked at before the pool: the client that a call which found the database
    // silent gives back must not carry a waiter into the same wait.
    if ((*err = Admit())) return nullptr;
    if (mongoc_client_t* c = mongoc_client_pool_try_pop(pool)) return c;
    if ((*err = ctx.Err())) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      *err = ErrBusy;
      return nullptr;
    }
    pool_cv_.wait_until(lock, std::min(until, now + kPoolLook));
  }
}

void Outage::Push(mongoc_client_pool_t* pool, mongoc_client_t* client) {
  mongoc_client_pool_push(pool, client);
  {
    std::lock_guard lock(pool_mu_);
  }
  pool_cv_.notify_one();
}

void Outage::Observe(const Error& err, std::chrono::steady_clock::duration took, bool may_look) {
  // A call refused or cut at once tells nothing of the next one. One that waited for an answer
  // until the driver gave up may have asked too much of a database that answers others (a slow
  // query): the quick look tells the two apart, on a connection of its own so that it waits
  // behind no call. One look at a time: calls that find no answer while it runs leave the
  // verdict to it.
  if (replied(err)) {
    answered_at_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
    return;
  }
  if (!may_look || took < trip_after_ || !unanswered(err)) return;
  if (!Answering() || looking_.exchange(true, std::memory_order_acq_rel)) return;
  const auto began = std::chrono::steady_clock::now();
  // A look sent as a silence ends can go unanswered while the calls sent after it have their
  // replies: those tell that the database answers.
  const bool answers = ping() || answeredSince(began);
  looking_.store(false, std::memory_order_release);
  if (answers) return;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || open_.exchange(true, std::memory_order_acq_rel)) return;
    opened_at_ = std::chrono::steady_clock::now();
    // The thread holds the state it runs on: the last owner of the DB may let go of it inside a
    // repair, on this very thread.
    if (!probe_.joinable()) probe_ = std::thread([self = shared_from_this()] { self->run(); });
  }
  wake_.notify_all();
  {
    std::lock_guard lock(pool_mu_);
  }
  pool_cv_.notify_all();
  logger()->Warn(
      "MongoDB yanıt vermiyor — yeniden yanıt verene dek veritabanı çağrıları beklemeden "
      "reddedilecek",
      {{"err", err}});
}

bool Outage::answeredSince(std::chrono::steady_clock::time_point since) const {
  return answered_at_.load(std::memory_order_relaxed) >= since.time_since_epoch().count();
}

bool Outage::ping() const {
  mongoc_client_t* c = mongoc_client_new_from_uri(probe_uri_);
  if (c == nullptr) return false;
  mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
  Doc cmd;
  cmd.Int32("ping", 1);
  mongoc_read_prefs_t* prefs = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  bson_error_t e;
  const bool ok = mongoc_client_command_simple(c, "admin", cmd.Get(), prefs, nullptr, &e);
  mongoc_read_prefs_destroy(prefs);
  mongoc_client_destroy(c);
  return ok;
}

std::vector<Result<std::vector<std::string>>> Outage::indexesOf(
    const Context& ctx,
    const std::vector<std::pair<std::string, std::vector<IndexSpec>>>& sets) const {
  // On a connection of its own, as the ping: the pooled clients find a database that answers
  // again only once the driver's own look at it has, which a database silent for a moment can
  // hold up for longer than it answers.
  std::vector<Result<std::vector<std::string>>> found;
  mongoc_client_t* c = mongoc_client_new_from_uri(probe_uri_);
  if (c == nullptr) {
    found.assign(sets.size(), Fail(ErrNotSent));
    return found;
  }
  mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
  for (const auto& set : sets) {
    // A database that stopped answering again, or a stop, tells the rest nothing either.
    if (!found.empty() && !found.back() && unavailable(found.back().error())) {
      found.push_back(found.back());
      continue;
    }
    if (Error err = ctx.Err()) {
      found.push_back(Fail(err));
      continue;
    }
    mongoc_collection_t* col =
        mongoc_client_get_collection(c, db_.Name().c_str(), set.first.c_str());
    found.push_back(db_.indexNamesOf(col));
    mongoc_collection_destroy(col);
  }
  mongoc_client_destroy(c);
  return found;
}

Result<Outage::Repaired> Outage::repair(const Context& ctx) {
  repairing = this;
  struct Reset {
    ~Reset() { repairing = nullptr; }
  } reset;
  std::vector<std::pair<std::string, std::vector<IndexSpec>>> sets = ConnectIndexes();
  std::vector<RepairFunc> repairs;
  {
    std::lock_guard lock(mu_);
    sets.insert(sets.end(), kept_.begin(), kept_.end());
    repairs = repairs_;
  }
  Repaired out;
  // Whether the database may have lost what it held: an emptied or replaced one lost the
  // indexes with the rest. One that kept every index kept its records too, so the repairs, which
  // put back what an emptied one lost, have nothing to do, and calls go on at once.
  bool lost = false;
  const std::vector<Result<std::vector<std::string>>> found = indexesOf(ctx, sets);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const auto& [coll, specs] = sets[i];
    const auto& have = found[i];
    if (!have) {
      if (unavailable(have.error())) return Fail(have.error());
      lost = true;
      out.failures.push_back(
          errors::Wrap(have.error(), "storage: " + coll + " indeksleri okunamadı"));
      continue;
    }
    std::vector<Doc> docs;
    std::vector<std::string> names;
    for (const IndexSpec& s : specs) {
      if (std::find(have->begin(), have->end(), s.Name()) != have->end()) continue;
      docs.push_back(s.ToDoc());
      names.push_back(coll + "." + s.Name());
    }
    if (docs.empty()) continue;
    lost = true;
    if (Error err = db_.createIndexes(ctx, coll, docs)) {
      if (unavailable(err)) return Fail(err);
      out.failures.push_back(
          errors::Wrap(err, "storage: eksik indeksler kurulamadı (" + joined(names) + ")"));
      continue;
    }
    out.items.insert(out.items.end(), names.begin(), names.end());
  }
  if (!lost) return out;
  for (const RepairFunc& fn : repairs) {
    // Stopped by a repair before this one, which may have let go of the DB itself.
    if (Error err = ctx.Err()) return Fail(err);
    Result<std::vector<std::string>> made;
    try {
      made = fn(ctx);
    } catch (const std::exception& e) {
      made = Fail(errors::New(std::string("storage: onarım istisnası: ") + e.what()));
    }
    if (!made) {
      if (unavailable(made.error())) return Fail(made.error());
      out.failures.push_back(made.error());
      continue;
    }
    out.items.insert(out.items.end(), made->begin(), made->end());
  }
  return out;
}

void Outage::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopped_ || open_.load(); });
    if (stopped_) return;
    const auto opened = opened_at_;
    lock.unlock();
    std::optional<Repaired> repaired;
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstProbe);
    while (!repaired) {
      if (ctx_.WaitFor(pause)) return;
      pause = std::min<std::chrono::milliseconds>(pause * 2, kProbeEvery);
      if (!ping()) continue;
      // Calls stay refused until what the database lost is back: a write let through before
      // a unique index would store what the index exists to refuse.
      auto r = repair(ctx_);
      if (ctx_.Done()) return;
      if (r) repaired = std::move(*r);
    }
    const auto log = logger();
    if (!repaired->items.empty()) {
      log->Warn("MongoDB kesintiden sonra eksik döndü; eksikler yeniden kuruldu",
                {{"yeniden", repaired->items}});
    }
    for (const Error& err : repaired->failures) {
      log->Warn("MongoDB kesintiden sonra eksikler tamamlanamadı", {{"err", err}});
    }
    open_.store(false, std::memory_order_release);
    log->Info("MongoDB yeniden yanıt veriyor; veritabanı çağrıları yeniden kabul ediliyor",
              {{"kesinti", std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - opened)}});
    lock.lock();
  }
}

}  // namespace kuvo::storage::detail
