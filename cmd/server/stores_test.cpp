#include "cmd/server/stores.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "cmd/server/test_support.hpp"
#include "internal/agent/agent.hpp"
#include "internal/conversation/service.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/mongostore/knowledge_repo.hpp"
#include "internal/mongostore/memories.hpp"
#include "internal/mongostore/mongostore.hpp"
#include "internal/mongostore/notifications.hpp"
#include "internal/mongostore/skills.hpp"
#include "internal/mongostore/tools.hpp"
#include "internal/mongostore/workflows.hpp"
#include "testing/mongo_fault_proxy.hpp"
#include "testing/mongo_server.hpp"
#include "testing/process.hpp"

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

// Every in-memory store an account writes to charges one budget, so what the account filled in
// one store is missing in another.
TEST(MemoryStores, ChargeOneBudget) {
  auto budget = std::make_shared<limits::Budget>(100000, 1000000);
  storeSet s = memoryStores(budget);
  const Context ctx = Context::Background();
  // One record into each store, account u's where the record has an owner.
  const std::vector<std::pair<const char*, std::function<Error()>>> writes = {
      {"conversations",
       [&] {
         conversation::Conversation c;
         c.ID = "c";
         c.UserID = "u";
         return s.conversations->CreateConversation(ctx, c);
       }},
      {"knowledge",
       [&] {
         knowledge::Document d;
         d.ID = "d";
         d.UserID = "u";
         return s.knowledge->CreateDocument(ctx, d);
       }},
      {"memories",
       [&] {
         memory::Memory m;
         m.ID = "m";
         m.UserID = "u";
         m.Content = "Kahve sever.";
         return s.memories->Create(ctx, m);
       }},
      {"notifications",
       [&] {
         notify::Message n;
         n.FromUserID = "u";
         n.ToUserID = "v";
         n.Text = "Toplantı yarın.";
         auto stored = s.notifications->Create(ctx, n);
         return stored ? Error() : stored.error();
       }},
      {"skills",
       [&] {
         skill::Skill sk;
         sk.ID = sk.Name = "s";
         return s.skills->Create(ctx, sk);
       }},
      {"tools",
       [&] {
         tool::Tool t;
         t.ID = t.Name = "t";
         return s.tools->Create(ctx, t);
       }},
      {"workflows",
       [&] {
         workflow::Workflow w;
         w.ID = "w";
         w.UserID = "u";
         w.Description = std::string(90000, 'w');
         return s.workflows->Create(ctx, w);
       }},
  };
  std::size_t before = 0;
  for (const auto& [store, write] : writes) {
    ASSERT_FALSE(write()) << store;
    EXPECT_GT(budget->Held(), before) << store;
    before = budget->Held();
  }

  conversation::Message msg;
  msg.ID = "m1";
  msg.ConversationID = "c";
  msg.Content = std::string(10000, 'x');
  EXPECT_TRUE(errors::Is(s.conversations->AppendMessage(ctx, msg), limits::ErrStoreFull));
  ASSERT_FALSE(s.workflows->Delete(ctx, "u", "w"));
  EXPECT_FALSE(s.conversations->AppendMessage(ctx, msg));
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

// Nothing listens at the default address: the start says what it tries, then falls back at once
// although the time-out is a minute.
TEST(OpenStores, RefusedAddressFallsBackAtOnceAfterSayingWhatItTries) {
  unsetenv("MONGO_ENABLED");
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // never listens
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  auto cap = log::NewCaptureLogger();
  auto cfg = testing::configWith({{"MONGO_URI", "mongodb://u:hunter2@127.0.0.1:" + port},
                                  {"MONGO_CONNECT_TIMEOUT", "60s"}});
  cfg.Mongo.Named = false;  // as the default address is: one refusal is final
  auto [stores, close] = openStores(Context::Background(), *cap.logger, cfg);
  ::close(fd);
  EXPECT_TRUE(stores.inMemory);
  const auto lines = cap.sink->Lines();
  ASSERT_EQ(lines.size(), 2u) << cap.sink->Text();
  EXPECT_TRUE(lines[0].ends_with("level=INFO msg=\"MongoDB'ye bağlanılıyor\" "
                                 "uri=mongodb://u:***@127.0.0.1:" + port +
                                 " database=kuvo_ai timeout=1m0s"))
      << lines[0];
  EXPECT_NE(lines[1].find("level=WARN msg=\"MongoDB'ye bağlanılamadı"), std::string::npos);
  EXPECT_NE(lines[1].find("127.0.0.1:" + port + ": bağlantı reddedildi"), std::string::npos)
      << lines[1];
  EXPECT_FALSE(cap.sink->Contains("hunter2"));
  close();
}

// The path of MONGO_URI does not choose the database: a start that names another one in it
// says where the data goes instead.
TEST(OpenStores, ADatabaseNamedInTheURIOtherThanTheOneUsedIsNamed) {
  unsetenv("MONGO_ENABLED");
  struct Case {
    std::string uri;
    std::string warned;  // empty: no warning
  };
  const Case cases[] = {
      {"mongodb://u:p%2Fq@127.0.0.1:1/kuvo_new?authSource=admin", "uriDatabase=kuvo_new"},
      {"mongodb://127.0.0.1:1,127.0.0.1:2/kuvo_new", "uriDatabase=kuvo_new"},
      {"mongodb://127.0.0.1:1/kuvo_ai", ""},
      {"mongodb://127.0.0.1:1/?connectTimeoutMS=100", ""},
      {"mongodb://127.0.0.1:1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto cap = log::NewCaptureLogger();
    auto cfg = testing::configWith({{"MONGO_URI", c.uri}, {"MONGO_CONNECT_TIMEOUT", "100ms"}});
    cfg.Mongo.Named = false;
    auto [stores, close] = openStores(Context::Background(), *cap.logger, cfg);
    const bool warned = cap.sink->Contains("MONGO_URI içindeki veritabanı adı kullanılmıyor");
    EXPECT_EQ(warned, !c.warned.empty()) << cap.sink->Text();
    if (warned) {
      EXPECT_TRUE(cap.sink->Contains(c.warned + " database=kuvo_ai")) << cap.sink->Text();
    }
    close();
  }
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

// A database still starting beside the server refuses connections for a moment. One the
// configuration names is waited for, up to MONGO_CONNECT_TIMEOUT; the default address is not.
TEST(OpenStores, ANamedDatabaseIsWaitedForAndTheDefaultAddressIsNot) {
  unsetenv("MONGO_ENABLED");
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;  // MONGO_URI is added, pointing at the late one
    bool named;
    bool used;
  };
  const Case cases[] = {
      {"MONGO_URI set", {}, true, true},
      {"MONGO_ENABLED=true", {{"MONGO_ENABLED", "true"}}, false, true},
      {"nothing set", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused until the database comes.
    const int port = kuvo::testing::FreePort();
    const std::string uri = "mongodb://127.0.0.1:" + std::to_string(port);
    auto vars = c.vars;
    vars["MONGO_CONNECT_TIMEOUT"] = "30s";
    vars["MONGO_DATABASE"] = kuvo::testing::FreshDatabase();
    if (c.named) vars["MONGO_URI"] = uri;
    auto cfg = testing::configWith(vars);
    cfg.Mongo.URI = uri;  // where the default address would be

    std::unique_ptr<kuvo::testing::MongoFaultProxy> late;
    std::thread starter;
    if (c.used) {
      starter = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        late = std::make_unique<kuvo::testing::MongoFaultProxy>(port);
      });
    }
    auto cap = log::NewCaptureLogger();
    const auto started = std::chrono::steady_clock::now();
    auto [stores, close] = openStores(Context::Background(), *cap.logger, cfg);
    const auto took = std::chrono::steady_clock::now() - started;
    if (starter.joinable()) starter.join();
    EXPECT_EQ(stores.inMemory, !c.used) << cap.sink->Text();
    if (!c.used) {
      // Generous: at once, not after the time-out of 30 s.
      EXPECT_LT(took, std::chrono::seconds(15));
    }
    close();
  }
}

// A model that cuts the database off when it is asked: after the turn stored the user's message
// and read the history, so that only the reply meets the outage.
class CuttingModel final : public llm::Provider {
 public:
  CuttingModel(kuvo::testing::MongoFaultProxy& proxy, bool stay_down)
      : proxy_(proxy), stay_down_(stay_down) {}
  llm::Generation Generate(const Context& ctx, const llm::Request& req) override {
    return GenerateStream(ctx, req, nullptr);
  }
  llm::Generation GenerateStream(const Context&, const llm::Request&,
                                 const llm::DeltaFunc& delta) override {
    proxy_.CutAt("insert", stay_down_);
    if (delta) (void)delta("Tamam.");
    llm::Generation g;
    g.Result.Content = "Tamam.";
    return g;
  }
  kuvo::Result<std::vector<llm::ModelInfo>> ListModels(const Context&) override {
    return std::vector<llm::ModelInfo>{};
  }
  std::string Name() const override { return "cutting"; }

 private:
  kuvo::testing::MongoFaultProxy& proxy_;
  bool stay_down_;
};

// The database drops the reply's write: a connection that comes back gets the reply stored
// with no word to the client; a database that stays away, so that nothing can tell whether the
// reply is kept, is reported as such after the final frame.
TEST(ReplyStore, ADatabaseOutageDuringATurnIsRiddenOutOrReported) {
  for (bool stay_down : {false, true}) {
    SCOPED_TRACE(stay_down ? "stays down" : "one connection cut");
    kuvo::testing::MongoFaultProxy proxy;
    const std::string name = kuvo::testing::FreshDatabase();
    auto direct = storage::Connect(Context::Background(), kuvo::testing::MongoURI(), name,
                                   std::chrono::seconds(10), std::chrono::seconds(10));
    ASSERT_TRUE(direct) << direct.error().Message();
    // Long enough for the driver to reconnect after a one-off cut on a loaded machine.
    auto proxied = storage::Connect(Context::Background(), proxy.URI(), name,
                                    std::chrono::seconds(5), std::chrono::seconds(5));
    ASSERT_TRUE(proxied) << proxied.error().Message();
    auto svc = conversation::NewService(std::make_shared<mongostore::Repo>(**proxied));
    auto logs = log::NewCaptureLogger();
    auto chat = agent::New(svc, std::make_shared<CuttingModel>(proxy, stay_down), std::nullopt,
                           nullptr, logs.logger, {});
    auto conv = svc->Create(Context::Background(), "u1");
    ASSERT_TRUE(conv) << conv.error().Message();

    std::vector<protocol::Outbound> frames;
    chat->HandleText(Context::Background(),
                     [&](protocol::Outbound f) { frames.push_back(std::move(f)); },
                     agent::Input{"u1", conv->ID, "r1", {"merhaba", ""}});
    (void)chat->Close(Context::Background());

    std::vector<std::string> types;
    for (const auto& f : frames) types.push_back(f.Type);
    ASSERT_GE(types.size(), 3u);
    auto kept = conversation::NewService(std::make_shared<mongostore::Repo>(**direct))
                    ->Messages(Context::Background(), "u1", conv->ID, 0);
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_EQ(proxy.Cuts(), 1);
    if (!stay_down) {
      EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
                (std::vector<std::string>{"assistant.text.final", "conversation.state"}));
      ASSERT_EQ(kept->size(), 2u) << logs.sink->Text();
      EXPECT_EQ((*kept)[1].Content, "Tamam.");
      continue;
    }
    EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
              (std::vector<std::string>{"assistant.text.final", "error", "conversation.state"}));
    const auto& err = frames[frames.size() - 2];
    EXPECT_EQ(err.ReplyTo, "r1");
    EXPECT_EQ(*err.Payload,
              (nlohmann::ordered_json{{"code", "internal"},
                                      {"message", "yanıtın kaydedilip kaydedilmediği bilinmiyor"},
                                      {"retryable", true}}));
    EXPECT_EQ(kept->size(), 1u);
  }
}

}  // namespace
}  // namespace kuvo::server
