#include "cmd/server/stores.hpp"

#include <cstdlib>

#include "internal/conversation/memory_repo.hpp"
#include "internal/skill/memory_repo.hpp"
#include "internal/knowledge/memory_repo.hpp"
#include "internal/workflow/memory_repo.hpp"

namespace kuvo::server {

storeSet memoryStores() {
  storeSet s;
  s.conversations = std::make_shared<conversation::MemoryRepo>();
  s.skills = skill::NewMemoryRepo();
  s.personas = persona::NewMemoryRepository();
  s.tools = tool::NewMemoryRepo();
  s.workflows = workflow::NewMemoryRepo();
  s.users = user::NewMemoryStore();
  s.notifications = notify::NewMemoryRepository();
  s.memories = std::make_shared<memory::MemoryRepo>();
  s.knowledge = knowledge::NewMemoryRepo();

  s.inMemory = true;
  return s;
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

std::pair<storeSet, std::function<void()>> openStores(const Context&, const log::Logger& log,
                                                      const config::Config& cfg) {
  if (!mongoEnabled()) {
    log.Info("MongoDB devre dışı (MONGO_ENABLED=false), bellek içi depolar kullanılıyor");
    return {memoryStores(), [] {}};
  }
  // This build keeps every store in memory; the database stores are not part of it yet, so a
  // configured database is reported as unreachable and the server runs on in-memory stores.
  log.Warn(
      "MongoDB'ye bağlanılamadı — BELLEK İÇİ depolara düşüldü, konuşmalar, skill'ler VE bilgi "
      "tabanı belgeleri sunucu kapanınca kaybolacak",
      {{"uri", redactURI(cfg.Mongo.URI)},
       {"err", errors::New("storage: MongoDB desteği bu sürümde yok")}});
  return {memoryStores(), [] {}};
}

std::string redactURI(std::string_view uri) {
  auto at = uri.find('@');
  if (at == std::string_view::npos || at == 0) return std::string(uri);
  auto scheme = uri.find("://");
  if (scheme != std::string_view::npos && scheme + 3 < at) {
    return std::string(uri.substr(0, scheme + 3)) + "***" + std::string(uri.substr(at));
  }
  return "***" + std::string(uri.substr(at));
}

}  // namespace kuvo::server
