#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testing/mongo_fault_proxy.hpp"
#include "testing/mongo_server.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Chunk;
using testing::Done;

json mongoRow(const std::string& url) {
  HttpReply r = HttpDo("GET", url);
  EXPECT_EQ(r.status, 200) << r.body;
  for (const auto& row : r.Json().value("features", json::array())) {
    if (row.value("key", "") == "mongo") return row;
  }
  return nullptr;
}

class PersistenceTest : public ServerTest {
 protected:
  // A database of its own on the test server.
  static std::map<std::string, std::string> freshDatabase() {
    return {{"MONGO_ENABLED", "true"},
            {"MONGO_URI", kuvo::testing::MongoURI()},
            {"MONGO_DATABASE", kuvo::testing::FreshDatabase()}};
  }

  // Runs the first turn of a new conversation and returns the system prompt the model got.
  std::string firstTurnSystemPrompt(const std::string& text) {
    const std::size_t before = ollama_.Count("/api/chat");
    const std::string conv = CreateConversation();
    auto ws = DialWS();
    EXPECT_TRUE(ws);
    if (!ws) return "";
    EXPECT_TRUE(ws->SendText(TextMessage("r1", conv, text).dump()));
    EXPECT_TRUE(ReadUntil(*ws, "assistant.text.final").has_value()) << proc_->Stdout();
    auto bodies = ollama_.Bodies("/api/chat");
    if (bodies.size() <= before) return "";
    return bodies[before]["messages"][0].value("content", "");
  }
};

TEST_F(PersistenceTest, ConversationSurvivesARestart) {
  const std::map<std::string, std::string> db = {{"MONGO_ENABLED", "true"},
                                                 {"MONGO_URI", kuvo::testing::MongoURI()},
                                                 {"MONGO_DATABASE", kuvo::testing::FreshDatabase()}};
  ollama_.ScriptChat({Chunk("Kalıcı "), Chunk("cevap"), Done(7, 2)});
  StartServer(db);
  ASSERT_TRUE(proc_->WaitForOutput("MongoDB bağlandı", 10s)) << proc_->Stdout();
  json row = mongoRow(URL("/api/system"));
  EXPECT_EQ(row.value("enabled", false), true) << row.dump();

  HttpReply made = HttpDo("POST", URL("/api/conversations"), R"({"title":"Kalıcı"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string conv = made.Json()["conversation"].value("id", "");
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  json msg = {{"type", "text.message"},
              {"id", "r1"},
              {"conversationId", conv},
              {"payload", {{"text", "Aklında tut"}}}};
  ASSERT_TRUE(ws->SendText(msg.dump()));
  ASSERT_TRUE(ReadUntil(*ws, "assistant.text.final").has_value()) << proc_->Stdout();
  ASSERT_TRUE(ReadUntil(*ws, "conversation.state").has_value());
  ws.reset();
  StopServer();

  StartServer(db);
  HttpReply list = HttpDo("GET", URL("/api/conversations"));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find(conv), std::string::npos) << list.body;
  HttpReply msgs = HttpDo("GET", URL("/api/conversations/" + conv + "/messages"));
  ASSERT_EQ(msgs.status, 200) << msgs.body;
  const auto question = msgs.body.find("Aklında tut");
  const auto answer = msgs.body.find("Kalıcı cevap");
  ASSERT_NE(question, std::string::npos) << msgs.body;
  ASSERT_NE(answer, std::string::npos) << msgs.body;
  EXPECT_LT(question, answer) << "the question comes before its answer";
}

// The database goes away while the server runs: a REST call says so, with a status that tells
// the client to try again, instead of an unexpected error.
TEST_F(PersistenceTest, DatabaseOutageAnswers503NamingTheDatabase) {
  kuvo::testing::MongoFaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(StartServerOnDatabase(proxy.URI(), {{"MONGO_CONNECT_TIMEOUT", "1s"}}));
  HttpReply before = HttpDo("GET", URL("/api/conversations"));
  ASSERT_EQ(before.status, 200) << before.body;

  proxy.CutAt("find", /*stay_down=*/true);
  HttpReply during = HttpDo("GET", URL("/api/conversations"));
  EXPECT_EQ(during.status, 503);
  EXPECT_EQ(during.body,
            R"({"error":{"code":"internal","message":"veritabanına şu anda ulaşılamıyor; biraz )"
            R"(sonra yeniden deneyin"}})");
}

// The database keeps its connections open but answers nothing. A database route answers as in
// an outage, within the store's time-out rather than the driver's five minutes; a route that
// needs no database keeps answering while many such requests wait; and a shutdown with them in
// flight ends the process.
TEST_F(PersistenceTest, SilentDatabaseHoldsNoRequestAndNoShutdown) {
  kuvo::testing::MongoFaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(StartServerOnDatabase(
      proxy.URI(), {{"MONGO_CONNECT_TIMEOUT", "2s"}, {"HTTP_SHUTDOWN_TIMEOUT", "3s"}}));
  HttpReply before = HttpDo("GET", URL("/api/conversations"));
  ASSERT_EQ(before.status, 200) << before.body;

  proxy.Stall(true);
  HttpReply alone = HttpDo("GET", URL("/api/conversations"));
  EXPECT_EQ(alone.status, 503);
  EXPECT_EQ(alone.body,
            R"({"error":{"code":"internal","message":"veritabanına şu anda ulaşılamıyor; biraz )"
            R"(sonra yeniden deneyin"}})");

  // More requests than the server has threads for them, then one that needs no database.
  auto crowd = [&](std::vector<long>& statuses) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      threads.emplace_back(
          [&, i] { statuses[i] = HttpDo("GET", URL("/api/conversations")).status; });
    }
    return threads;
  };
  std::vector<long> first(40);
  auto waiting = crowd(first);
  std::this_thread::sleep_for(300ms);
  HttpReply settings = HttpDo("GET", URL("/api/settings"));
  EXPECT_EQ(settings.status, 200) << settings.body;
  for (auto& t : waiting) t.join();
  for (long st : first) EXPECT_EQ(st, 503);

  // A shutdown while such requests are in flight.
  std::vector<long> second(40);
  waiting = crowd(second);
  std::this_thread::sleep_for(300ms);
  const auto signalled = std::chrono::steady_clock::now();
  proc_->Signal(SIGTERM);
  auto st = proc_->Wait(60s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  for (auto& t : waiting) t.join();
  ASSERT_TRUE(st.has_value()) << proc_->Stdout();
  EXPECT_EQ(st->code, 0) << proc_->Stderr();
  // The 3 s of HTTP_SHUTDOWN_TIMEOUT and a moment to exit: requests still waiting on the database
  // when the deadline passes do not hold the process.
  EXPECT_LT(took, 4s) << proc_->Stdout();
  EXPECT_NE(proc_->Stdout().find("kuvo-ai durdu"), std::string::npos) << proc_->Stdout();
}

// One caller fires far more database requests than the server has threads while the database
// stalls. Each is answered within the store's time-out and a moment, however many wait, and a
// route that needs no database answers beside them without waiting behind them.
TEST_F(PersistenceTest, StalledDatabaseAnswersEveryWaitingRequestWithinItsTimeout) {
  kuvo::testing::MongoFaultProxy proxy;
  ASSERT_NO_FATAL_FAILURE(StartServerOnDatabase(proxy.URI(), {{"MONGO_CONNECT_TIMEOUT", "2s"}}));
  HttpReply before = HttpDo("GET", URL("/api/conversations"));
  ASSERT_EQ(before.status, 200) << before.body;

  proxy.Stall(true);
  struct Answer {
    long status = 0;
    std::chrono::steady_clock::duration took{};
  };
  std::vector<Answer> answers(200);
  std::vector<std::thread> threads;
  for (auto& a : answers) {
    threads.emplace_back([&] {
      const auto sent = std::chrono::steady_clock::now();
      a.status = HttpDo("GET", URL("/api/conversations")).status;
      a.took = std::chrono::steady_clock::now() - sent;
    });
  }
  std::this_thread::sleep_for(500ms);
  const auto asked = std::chrono::steady_clock::now();
  HttpReply settings = HttpDo("GET", URL("/api/settings"));
  const auto settings_took = std::chrono::steady_clock::now() - asked;
  for (auto& t : threads) t.join();

  EXPECT_EQ(settings.status, 200) << settings.body;
  // The unchanged server answered it after 11 s, behind the database requests; the bound leaves
  // room for the sanitizer build on a loaded machine.
  EXPECT_LT(settings_took, 1s);
  std::chrono::steady_clock::duration longest{};
  for (const Answer& a : answers) {
    EXPECT_EQ(a.status, 503);
    longest = std::max(longest, a.took);
  }
  // The store's 2 s and a moment (the unchanged server took up to 14 s).
  EXPECT_LT(longest, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                         << " ms";
}

// The database comes back empty after an outage (dropped, replaced or restored without its
// indexes). The server puts the tool catalogue and the unique indexes back before it serves
// again: the same memory sent many times at once is kept once, and the log says what was
// re-created.
TEST_F(PersistenceTest, DatabaseEmptiedDuringAnOutageGetsItsCatalogueAndIndexesBack) {
  kuvo::testing::MongoFaultProxy proxy;
  const std::string name = kuvo::testing::FreshDatabase();
  ASSERT_NO_FATAL_FAILURE(StartServerOnDatabase(proxy.URI(), {{"MONGO_CONNECT_TIMEOUT", "2s"},
                                                              {"MONGO_DATABASE", name},
                                                              {"MEMORY_AUTO_LEARN", "false"}}));
  HttpReply tools = HttpDo("GET", URL("/api/tools?limit=100"));
  ASSERT_EQ(tools.status, 200) << tools.body;
  const int catalogue = tools.Json().value("count", 0);
  ASSERT_GT(catalogue, 0) << tools.body;

  proxy.Stall(true);
  EXPECT_EQ(HttpDo("GET", URL("/api/conversations")).status, 503);
  kuvo::testing::DropDatabase(name);
  proxy.Stall(false);

  // 503 until the database answers again and the repair has run.
  const auto until = std::chrono::steady_clock::now() + 30s;
  HttpReply back;
  do {
    std::this_thread::sleep_for(20ms);
    back = HttpDo("GET", URL("/api/tools?limit=100"));
  } while (back.status == 503 && std::chrono::steady_clock::now() < until);
  ASSERT_EQ(back.status, 200) << back.body << proc_->Stdout();
  EXPECT_EQ(back.Json().value("count", 0), catalogue) << back.body;
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&] {
      (void)HttpDo("POST", URL("/api/memories"), R"({"content":"Kullanıcı çayı açık içer."})");
    });
  }
  for (auto& t : senders) t.join();
  HttpReply listed = HttpDo("GET", URL("/api/memories"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.Json().value("total", 0), 1) << listed.body;
  const std::string out = proc_->Stdout();
  EXPECT_NE(out.find("eksikler yeniden kuruldu"), std::string::npos) << out;
  EXPECT_NE(out.find("memories.mem_user_hash_unique"), std::string::npos) << out;
  EXPECT_NE(out.find("tool kataloğu (" + std::to_string(catalogue) + " tool)"), std::string::npos)
      << out;
}

TEST_F(PersistenceTest, CreatedToolSurvivesARestart) {
  const auto db = freshDatabase();
  StartServer(db);
  ASSERT_TRUE(proc_->WaitForOutput("MongoDB bağlandı", 10s)) << proc_->Stdout();
  HttpReply made = HttpDo("POST", URL("/api/tools"),
                          R"({"name":"kayit.tut","description":"Kalıcı bir tool.",)"
                          R"("kind":"custom","risk":"medium","tags":["Kalıcı"]})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.Json()["tool"].value("id", "");
  ASSERT_FALSE(id.empty()) << made.body;
  auto catalogueSize = [&] {
    HttpReply all = HttpDo("GET", URL("/api/tools?limit=100"));
    EXPECT_EQ(all.status, 200) << all.body;
    return all.Json().value("count", 0);
  };
  const int before = catalogueSize();
  StopServer();

  StartServer(db);
  HttpReply got = HttpDo("GET", URL("/api/tools/" + id));
  ASSERT_EQ(got.status, 200) << got.body;
  json t = got.Json()["tool"];
  EXPECT_EQ(t.value("name", ""), "kayit.tut") << got.body;
  EXPECT_EQ(t.value("risk", ""), "medium") << got.body;
  EXPECT_EQ(t["tags"], json::array({"kalıcı"})) << got.body;
  HttpReply listed = HttpDo("GET", URL("/api/tools?q=KAYIT"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(id), std::string::npos) << listed.body;
  // Registering the built-in tools again at start-up found the stored ones: nothing doubled.
  EXPECT_EQ(catalogueSize(), before);
  HttpReply again = HttpDo("POST", URL("/api/tools"),
                           R"({"name":"kayit.tut","description":"İkinci.","kind":"custom"})");
  EXPECT_EQ(again.status, 409) << again.body;
}

TEST_F(PersistenceTest, CreatedSkillSurvivesARestart) {
  const auto db = freshDatabase();
  StartServer(db);
  ASSERT_TRUE(proc_->WaitForOutput("MongoDB bağlandı", 10s)) << proc_->Stdout();
  HttpReply made = HttpDo("POST", URL("/api/skills"),
                          R"({"name":"kalici_skill","description":"Yeniden başlatmaya dayanır.",)"
                          R"("tags":["Kalıcı"],"parameters":[{"name":"gun","type":"integer"}]})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.Json()["skill"].value("id", "");
  ASSERT_FALSE(id.empty()) << made.body;
  StopServer();

  StartServer(db);
  HttpReply got = HttpDo("GET", URL("/api/skills/" + id));
  ASSERT_EQ(got.status, 200) << got.body;
  json s = got.Json()["skill"];
  EXPECT_EQ(s.value("name", ""), "kalici_skill") << got.body;
  EXPECT_EQ(s.value("status", ""), "draft") << got.body;
  EXPECT_EQ(s["tags"], json::array({"kalıcı"})) << got.body;
  EXPECT_EQ(s["parameters"][0].value("name", ""), "gun") << got.body;
  HttpReply listed = HttpDo("GET", URL("/api/skills?q=YENIDEN"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(id), std::string::npos) << listed.body;
}

// A key that is not UTF-8 as it was sent is refused at every save of free-form JSON with its
// field, on MongoDB as in memory: neither store keeps it repaired or merged with its U+FFFD twin.
TEST_F(PersistenceTest, AKeyNotUTF8AsSentIsRefusedAtEverySaveOnEitherStore) {
  struct Save {
    std::string path, body, invalid, field;  // "@@" in body stands for the object of keys
  };
  const std::vector<Save> saves = {
      {"/api/workflows",
       R"({"name":"Anahtar","nodes":[{"id":"in","type":"input"},)"
       R"({"id":"t","type":"transform","config":{"template":"{{input}}","input":@@}},)"
       R"({"id":"out","type":"output"}],"edges":[{"from":"in","to":"t"},{"from":"t","to":"out"}]})",
       "akış geçersiz", "nodes[1].config.input"},
      {"/api/skills", R"({"name":"anahtar","description":"Dener.","executorConfig":@@})",
       "skill geçersiz", "executorConfig"},
      {"/api/tools", R"({"name":"x.anahtar","description":"Dener.","kind":"custom","config":@@})",
       "tool geçersiz", "config"},
  };
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"{\"a\xff" "b\":1,\"a\\ufffdb\":2}", R"("a\xffb")"},
      {R"({"a\ud800b":1})", R"("a\ud800b")"},
  };
  const auto stored = [&] {
    std::string out;
    for (const char* path : {"/api/workflows", "/api/skills?limit=100", "/api/tools?limit=100"}) {
      out += HttpDo("GET", URL(path)).body;
    }
    return out;
  };
  for (bool on_database : {false, true}) {
    SCOPED_TRACE(on_database ? "MongoDB" : "memory");
    if (on_database) {
      ASSERT_NO_FATAL_FAILURE(StartServerOnDatabase(kuvo::testing::MongoURI()));
    } else {
      StartServer();
    }
    const std::string before = stored();
    for (const Save& save : saves) {
      for (const auto& [object, quoted] : keys) {
        SCOPED_TRACE(save.path + " " + quoted);
        std::string body = save.body;
        body.replace(body.find("@@"), 2, object);
        HttpReply r = HttpDo("POST", URL(save.path), body);
        EXPECT_EQ(r.status, 400) << r.body;
        const json field = {{"field", save.field},
                            {"message", "anahtar geçerli UTF-8 değil: " + quoted}};
        EXPECT_EQ(r.Json(), (json{{"error",
                                   {{"code", "validation_error"},
                                    {"message", save.invalid},
                                    {"fields", json::array({field})}}}}));
      }
    }
    EXPECT_EQ(stored(), before) << "nothing was stored";
    StopServer();
  }
}

TEST_F(PersistenceTest, LearnedMemoryIsRecalledAfterARestart) {
  const auto db = freshDatabase();
  ollama_.ScriptChat({Chunk("Tamam."), Done(5, 1)});
  ollama_.ScriptChat({Chunk(R"([{"action":"new","kind":"long_term","content":"Kullanıcı )"
                            R"(Trabzon'da yaşıyor.","importance":0.9,"targetId":""}])"),
                      Done(5, 5)});
  StartServer(db);
  firstTurnSystemPrompt("Ben Trabzon'da yaşıyorum");
  ASSERT_TRUE(proc_->WaitForOutput("anı öğrenme tamamlandı", 20s)) << proc_->Stdout();
  StopServer();

  ollama_.ScriptChat({Chunk("Serin."), Done(5, 1)});
  StartServer(db);
  const std::string system = firstTurnSystemPrompt("Trabzon'da hava nasıl?");
  EXPECT_NE(system.find("- Kullanıcı Trabzon'da yaşıyor."), std::string::npos) << system;
}

TEST_F(PersistenceTest, DeadDatabaseServesFromMemoryAndSaysSo) {
  StartServer({{"MONGO_ENABLED", "true"},
               {"MONGO_URI", "mongodb://127.0.0.1:1"},
               {"MONGO_CONNECT_TIMEOUT", "500ms"}});
  json row = mongoRow(URL("/api/system"));
  EXPECT_EQ(row.value("enabled", true), false) << row.dump();
  EXPECT_EQ(row.value("detail", ""), "yok (bellek içi — veriler sunucu kapanınca kaybolur)");
  EXPECT_TRUE(proc_->WaitForOutput("BELLEK İÇİ depolara düşüldü", 10s)) << proc_->Stdout();
  HttpReply made = HttpDo("POST", URL("/api/conversations"), R"({"title":"x"})");
  EXPECT_EQ(made.status, 201) << made.body;
}

}  // namespace
}  // namespace kuvo::e2e
