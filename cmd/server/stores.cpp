#include "cmd/server/stores.hpp"

#include <chrono>
#include <cstdlib>

#include "internal/conversation/memory_repo.hpp"
#include "internal/mongostore/knowledge_repo.hpp"
#include "internal/mongostore/memories.hpp"
#include "internal/mongostore/mongostore.hpp"
#include "internal/mongostore/notifications.hpp"
#include "internal/mongostore/orphans.hpp"
#include "internal/mongostore/skills.hpp"
#include "internal/mongostore/tools.hpp"
#include "internal/mongostore/workflows.hpp"
#include "internal/storage/storage.hpp"
#include "internal/skill/memory_repo.hpp"
#include "internal/knowledge/memory_repo.hpp"
#include "internal/workflow/memory_repo.hpp"

namespace kuvo::server {

namespace {

// Messages whose conversation, and runs whose workflow, is gone: a child's write that landed
// after its parent's delete is taken out while the server runs, but a restart in between leaves
// it, so the start sweeps them before anything can meet them. (A document's chunks are swept by
// the knowledge service's start.) The in-memory stores start empty.
void sweepOrphans(const Context& ctx, const storage::DB& db, const log::Logger& log) {
  const mongostore::Orphans kinds[] = {
      {db.Coll("messages"), "conversationId", db.Coll("conversations"), "mesajlar", "konuşmalar"},
      {db.Coll("workflow_executions"), "workflowId", db.Coll("workflows"), "yürütmeler",
       "akışlar"}};
  for (const mongostore::Orphans& k : kinds) {
    auto removed = mongostore::RemoveOrphans(ctx, k);
    if (!removed) {
      log.Warn("silinmiş kayıtlardan kalan kayıtlar silinemedi",
               {{"collection", k.children.Name()}, {"err", removed.error()}});
    } else if (*removed > 0) {
      log.Info("silinmiş kayıtlardan kalan kayıtlar silindi",
               {{"collection", k.children.Name()}, {"adet", *removed}});
    }
  }
}

}  // namespace

storeSet memoryStores(std::shared_ptr<limits::Budget> budget) {
  storeSet s;
  // One budget for all of them: what an account keeps is bounded across the stores together.
  if (!budget) budget = limits::NewBudget();
  // One share of searches at once for each account, across the stores that search.
  auto searches = std::make_shared<limits::Turns>();
  s.conversations = conversation::NewMemoryRepo(budget);
  s.skills = skill::NewMemoryRepo(budget, searches);
  s.personas = persona::NewMemoryRepository();
  s.tools = tool::NewMemoryRepo(budget, searches);
  s.workflows = workflow::NewMemoryRepo(budget, searches);
  s.users = user::NewMemoryStore();
  s.notifications = notify::NewMemoryRepository(nullptr, budget);
  s.memories = std::make_shared<memory::MemoryRepo>(budget);
  s.knowledge = knowledge::NewMemoryRepo(budget, searches);

  s.inMemory = true;
  return s;
}

namespace {

// The pause between two tries of a named database that could not be reached.
constexpr auto kConnectRetryEvery = std::chrono::milliseconds(250);

// Connect with MONGO_CONNECT_TIMEOUT. A database the configuration names is tried again while it
// cannot be reached, until that time-out has passed in all: one that starts beside the server
// refuses connections for a moment, and giving it up would lose whatever the run writes. The
// default address is tried once, so a machine without a database starts at once.
Result<std::shared_ptr<storage::DB>> connectStore(const Context& ctx, const config::Config& cfg) {
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(storeWait(cfg));
  if (!cfg.Mongo.Named) {
    return storage::Connect(ctx, cfg.Mongo.URI, cfg.Mongo.Database, timeout, timeout);
  }
  const auto until = Context::Clock::now() + timeout;
  for (;;) {
    // Each try gets the whole time-out: the pool keeps the time-outs it was opened with for the
    // whole run, so a database that answered late would otherwise serve every later call with
    // what little was left of the wait. A refused connection fails at once, so the tries still
    // end near `until`.
    auto db = storage::Connect(ctx, cfg.Mongo.URI, cfg.Mongo.Database, timeout, timeout);
    if (db || !errors::Is(db.error(), storage::ErrUnavailable) ||
        Context::Clock::now() + kConnectRetryEvery >= until || ctx.WaitFor(kConnectRetryEvery)) {
      return db;
    }
  }
}

}  // namespace

std::string uriDatabase(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = uri.substr(scheme + 3);
  rest = rest.substr(0, rest.find('?'));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  return std::string(rest.substr(slash + 1));
}

timefmt::Duration storeWait(const config::Config& cfg) {
  // Whole milliseconds, as the driver takes it; Connect's own default for zero or less.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Mongo.ConnectTimeout);
  if (ms <= std::chrono::milliseconds::zero()) return std::chrono::seconds(10);
  return ms;
}

bool mongoEnabled() {
  const char* v = std::getenv("MONGO_ENABLED");
  if (v == nullptr) return true;
  std::string_view s(v);
  if (s.size() != 5) return true;
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower != "false";
}

std::pair<storeSet, std::function<void()>> openStores(const Context& ctx, const log::Logger& log,
                                                      const config::Config& cfg) {
  if (!mongoEnabled()) {
    log.Info("MongoDB devre dışı (MONGO_ENABLED=false), bellek içi depolar kullanılıyor");
    return {memoryStores(), [] {}};
  }
  // The driver would read the path as the database to log in to; the data always goes to
  // MONGO_DATABASE, which a reader of the URI alone would not expect.
  if (const std::string named = uriDatabase(cfg.Mongo.URI);
      !named.empty() && named != cfg.Mongo.Database) {
    log.Warn("MONGO_URI içindeki veritabanı adı kullanılmıyor; veriler MONGO_DATABASE "
             "veritabanına yazılır",
             {{"uriDatabase", named}, {"database", cfg.Mongo.Database}});
  }
  // Said before the wait, which lasts up to the time-out when the address does not answer.
  log.Info("MongoDB'ye bağlanılıyor", {{"uri", redactURI(cfg.Mongo.URI)},
                                       {"database", cfg.Mongo.Database},
                                       {"timeout", cfg.Mongo.ConnectTimeout}});
  auto db = connectStore(ctx, cfg);
  if (!db) {
    log.Warn(
        "MongoDB'ye bağlanılamadı — BELLEK İÇİ depolara düşüldü, konuşmalar, skill'ler VE bilgi "
        "tabanı belgeleri sunucu kapanınca kaybolacak",
        {{"uri", redactURI(cfg.Mongo.URI)}, {"err", db.error()}});
    return {memoryStores(), [] {}};
  }
  log.Info("MongoDB bağlandı", {{"uri", redactURI(cfg.Mongo.URI)}, {"database", cfg.Mongo.Database}});

  // The domains without a database store yet keep their in-memory stores.
  storeSet s = memoryStores();
  auto users = std::make_shared<mongostore::userRepo>((*db)->Coll("users"));
  if (Error err = users->EnsureIndexes(ctx)) log.Warn("kullanıcı indeksleri kurulamadı", {{"err", err}});
  s.users = users;
  auto personas = std::make_shared<mongostore::PersonaRepo>((*db)->Coll("personas"));
  if (Error err = personas->EnsureIndexes(ctx)) log.Warn("profil indeksleri kurulamadı", {{"err", err}});
  s.personas = personas;
  s.conversations = mongostore::New(**db);
  s.skills = std::make_shared<mongostore::SkillRepo>((*db)->Coll("skills"));
  s.tools = std::make_shared<mongostore::ToolRepo>((*db)->Coll("tools"));
  s.knowledge = mongostore::NewKnowledgeRepo(**db);
  s.workflows = mongostore::NewWorkflowRepo(**db);
  s.memories = std::make_shared<mongostore::MemoryRepo>((*db)->Coll("memories"));
  s.notifications = std::make_shared<mongostore::NotifyRepo>((*db)->Coll("notifications"));
  s.inMemory = false;
  s.db = *db;
  {
    auto [sctx, cancel] = WithTimeout(ctx, cfg.Mongo.ConnectTimeout);
    sweepOrphans(sctx, **db, log);
    cancel();
  }

  auto close = [db = *db, log] {
    // A fresh deadline: the run context is already cancelled when shutdown gets here.
    auto [cctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    if (Error err = db->Close(cctx)) log.Warn("MongoDB kapatılamadı", {{"err", err}});
    cancel();
  };
  return {std::move(s), close};
}

std::string redactURI(std::string_view uri) { return storage::RedactURI(uri); }

}  // namespace kuvo::server
