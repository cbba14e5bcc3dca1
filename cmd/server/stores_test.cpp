#include "cmd/server/stores.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/server/test_support.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/mongostore/knowledge_repo.hpp"
#include "internal/mongostore/memories.hpp"
#include "internal/mongostore/mongostore.hpp"
#include "internal/mongostore/notifications.hpp"
#include "internal/mongostore/skills.hpp"
#include "internal/mongostore/tools.hpp"
#include "internal/mongostore/workflows.hpp"
#include "testing/mongo_server.hpp"

namespace kuvo::server {
namespace {

TEST(RedactURI, HidesCredentials) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"mongodb://localhost:27017", "mongodb://localhost:27017"},
           Case{"mongodb://user:secret@db.example:27017/kuvo",
                "mongodb://user:***@db.example:27017/kuvo"},
           Case{"@host/x", "***"},
           Case{"user:pw@host://path", "***"},
           Case{"mongodb://@host", "mongodb://***"},
           Case{"plain", "***"},
       }) {
    EXPECT_EQ(redactURI(c.in), c.want) << c.in;
  }
}

TEST(MongoEnabled, OnlyTheWordFalseTurnsItOff) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"false", false}, Case{"FALSE", false},
                        Case{"FaLsE", false}, Case{"0", true}, Case{"no", true},
                        Case{" false", true}, Case{"", true}}) {
    if (c.value == nullptr) {
      unsetenv("MONGO_ENABLED");
    } else {
      setenv("MONGO_ENABLED", c.value, 1);
    }
    EXPECT_EQ(mongoEnabled(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("MONGO_ENABLED");
}

TEST(OpenStores, DeadDatabaseFallsBackToMemoryWithAWarning) {
  unsetenv("MONGO_ENABLED");
  auto cap = log::NewCaptureLogger();
  auto cfg = testing::configWith({{"MONGO_URI", "mongodb://u:hunter2@127.0.0.1:1"},
                                  {"MONGO_CONNECT_TIMEOUT", "300ms"}});
  auto [stores, close] = openStores(Context::Background(), *cap.logger, cfg);
  EXPECT_TRUE(stores.inMemory);
  EXPECT_NE(std::dynamic_pointer_cast<conversation::MemoryRepo>(stores.conversations), nullptr);
  EXPECT_TRUE(cap.sink->Contains("MongoDB'ye bağlanılamadı — BELLEK İÇİ depolara düşüldü"));
  EXPECT_TRUE(cap.sink->Contains("storage: sunucuya ulaşılamadı"));
  EXPECT_FALSE(cap.sink->Contains("hunter2"));
  close();
}

TEST(OpenStores, ReachableDatabaseServesTheDatabaseStores) {
  unsetenv("MONGO_ENABLED");
  auto cap = log::NewCaptureLogger();
  auto cfg = testing::configWith(
      {{"MONGO_URI", kuvo::testing::MongoURI()}, {"MONGO_DATABASE", kuvo::testing::FreshDatabase()}});
  auto [stores, close] = openStores(Context::Background(), *cap.logger, cfg);
  EXPECT_FALSE(stores.inMemory);
  EXPECT_NE(std::dynamic_pointer_cast<mongostore::Repo>(stores.conversations), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<mongostore::PersonaRepo>(stores.personas), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<mongostore::userRepo>(stores.users), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<mongostore::NotifyRepo>(stores.notifications), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<mongostore::WorkflowRepo>(stores.workflows), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<mongostore::KnowledgeRepo>(stores.knowledge), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<mongostore::SkillRepo>(stores.skills), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<mongostore::ToolRepo>(stores.tools), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<mongostore::MemoryRepo>(stores.memories), nullptr);
  EXPECT_TRUE(cap.sink->Contains("MongoDB bağlandı"));
  EXPECT_FALSE(cap.sink->Contains("indeksleri kurulamadı"));
  close();
  // After close the stores fail plainly instead of reaching a freed client.
  EXPECT_FALSE(stores.users->ByID(Context::Background(), "x"));
}

TEST(OpenStores, ConflictingIndexFallsBackToMemoryWithAWarning) {
  unsetenv("MONGO_ENABLED");
  const std::string name = kuvo::testing::FreshDatabase();
  {
    // An index of the same name and keys but other options, left by an older release.
    auto db = storage::Connect(Context::Background(), kuvo::testing::MongoURI(), name,
                               std::chrono::seconds(10), std::chrono::seconds(10));
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_FALSE((*db)->WithClient([&](mongoc_client_t* c) {
      mongoc_database_t* d = mongoc_client_get_database(c, name.c_str());
      bson_error_t e;
      bool ok = mongoc_database_drop_with_opts(d, nullptr, &e);
      mongoc_database_destroy(d);
      return ok ? Error() : errors::New(e.message);
    }));
    storage::IndexSpec old{"user_updated", {{"userId", 1}, {"updatedAt", -1}}, true};
    ASSERT_FALSE((*db)->Coll("conversations").CreateIndexes(Context::Background(), {old.ToDoc()}));
  }
  auto cap = log::NewCaptureLogger();
  auto cfg = testing::configWith({{"MONGO_URI", kuvo::testing::MongoURI()}, {"MONGO_DATABASE", name}});
  auto [stores, close] = openStores(Context::Background(), *cap.logger, cfg);
  EXPECT_TRUE(stores.inMemory);
  EXPECT_TRUE(cap.sink->Contains("BELLEK İÇİ depolara düşüldü"));
  EXPECT_TRUE(cap.sink->Contains("storage: index kurulamadı"));
  close();
}

TEST(OpenStores, TurnedOffUsesMemoryWithoutConnecting) {
  setenv("MONGO_ENABLED", "FALSE", 1);
  auto cap = log::NewCaptureLogger();
  auto [stores, close] =
      openStores(Context::Background(), *cap.logger, testing::configWith({}));
  unsetenv("MONGO_ENABLED");
  EXPECT_TRUE(stores.inMemory);
  EXPECT_TRUE(cap.sink->Contains("MongoDB devre dışı (MONGO_ENABLED=false)"));
  close();
}

}  // namespace
}  // namespace kuvo::server
