// The database stops answering while the server runs: a chat socket opened then still answers
// at once, and what it and the notification routes wait for the database ends within the
// store's time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/eventually.hpp"
#include "testing/mongo_fault_proxy.hpp"
#include "testing/mongo_server.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kStoreTimeout = 2s;

class OutageTest : public ServerTest {
 protected:
  // Starts the server on a database behind the proxy.
  void StartProxied() {
    StartServer({{"MONGO_ENABLED", "true"},
                 {"MONGO_URI", proxy_.URI()},
                 {"MONGO_DATABASE", kuvo::testing::FreshDatabase()},
                 {"MONGO_CONNECT_TIMEOUT", "2s"}});
    ASSERT_TRUE(proc_->WaitForOutput("MongoDB bağlandı", 10s)) << proc_->Stdout();
  }

  // StartProxied, then makes a conversation while the database still answers, then stalls the
  // database.
  void StartStalled() {
    ASSERT_NO_FATAL_FAILURE(StartProxied());
    conv_ = CreateConversation();
    ASSERT_FALSE(conv_.empty());
    proxy_.Stall(true);
  }

  // Reads text frames until one of each type has come; when each first came, by type.
  std::map<std::string, Clock::time_point> readUntilAll(kuvo::testing::WsClient& ws,
                                                        std::set<std::string> types) {
    std::map<std::string, Clock::time_point> at;
    while (!types.empty()) {
      auto text = ws.ReadText(20s);
      if (!text) break;
      json f = json::parse(*text, nullptr, false);
      const std::string type = f.value("type", "");
      if (types.erase(type) > 0) {
        at[type] = Clock::now();
        frames_[type] = f;
      }
    }
    return at;
  }

  kuvo::testing::MongoFaultProxy proxy_;
  std::string conv_;
  std::map<std::string, json> frames_;  // the first frame of each type read
};

// The socket's heartbeat and a ping frame are answered without waiting for the database; the
// replay of what waits for the user ends within one time-out, and a chat message fails as the
// database does, once.
TEST_F(OutageTest, ASocketOpenedInAStallAnswersAtOnce) {
  StartStalled();
  const auto opened = Clock::now();
  auto ws = DialWS("ayse");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->SendPing("nabız"));
  auto pong = ws->ReadFrame(5s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_LT(Clock::now() - opened, 1s);

  ASSERT_TRUE(ws->SendText(R"({"type":"ping","id":"p1"})"));
  const auto pinged = Clock::now();
  auto at = readUntilAll(*ws, {"pong", "notify.unread"});
  ASSERT_EQ(at.size(), 2u) << proc_->Stdout();
  EXPECT_EQ(frames_["pong"]["replyTo"], "p1");
  EXPECT_LT(at["pong"] - pinged, 1s);
  // The counts close the replay; with the database silent they are zero.
  EXPECT_EQ(frames_["notify.unread"]["payload"], (json{{"unread", 0}, {"pending", 0}}));
  EXPECT_LT(at["notify.unread"] - opened, kStoreTimeout + 1s);

  ASSERT_TRUE(ws->SendText(TextMessage("r1", conv_, "Merhaba").dump()));
  const auto sent = Clock::now();
  at = readUntilAll(*ws, {"error"});
  ASSERT_EQ(at.size(), 1u) << proc_->Stdout();
  EXPECT_EQ(frames_["error"]["replyTo"], "r1") << frames_["error"].dump();
  EXPECT_LT(at["error"] - sent, kStoreTimeout + 1s);
}

TEST_F(OutageTest, AnAnswerInAStallWaitsOneTimeout) {
  StartStalled();
  const auto asked = Clock::now();
  HttpReply r = HttpDo("POST", URL("/api/notifications/nt_0123456789abcdef01234567/answer"),
                       R"({"answer":"evet"})", {"X-Kuvo-User: bora"});
  const auto took = Clock::now() - asked;
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_LT(took, kStoreTimeout + 1s) << proc_->Stdout();
}

// A write that reached the database just as it stalled, its reply lost, is told as of unknown
// outcome within the store's time-out of the request, not after a read-back of its own time.
TEST_F(OutageTest, AWriteLostAsTheDatabaseStallsIsToldUnknownInTime) {
  ASSERT_NO_FATAL_FAILURE(StartProxied());
  struct Case {
    std::string name;
    std::string collection;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"upload", "knowledge_documents", "/api/knowledge/documents",
       R"({"text":"İade süresi teslimattan itibaren 30 gündür."})"},
      {"memory", "memories", "/api/memories", R"({"content":"Kullanıcı kahveyi şekersiz içer."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_.LoseReplies("insert", 1, c.collection, 0, /*stall_after=*/true);
    const auto asked = Clock::now();
    HttpReply r = HttpDo("POST", URL(c.path), c.body);
    const auto took = Clock::now() - asked;
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.Json()["error"]["message"],
              "veritabanı yanıt vermedi; isteğin kaydedilip kaydedilmediği bilinmiyor, aynı "
              "isteği biraz sonra yeniden gönderebilirsiniz")
        << r.body;
    // Wide: the bound is the store's time-out, against the ten seconds and more before.
    EXPECT_LT(took, 2 * kStoreTimeout) << proc_->Stdout();
    proxy_.Stall(false);
    EXPECT_TRUE(kuvo::testing::Eventually(
        [&] { return HttpDo("GET", URL(c.path)).status == 200; }, 20s))
        << proc_->Stdout();
  }
}

// A write whose reply the database lost is read back and answered as saved, so a client that
// sends it again whenever it is told it failed sends it once, and it is kept once: a workflow, a
// conversation with its title, and an edit of a memory.
TEST_F(OutageTest, AWriteWhoseReplyIsLostIsAnsweredSavedAndKeptOnce) {
  ASSERT_NO_FATAL_FAILURE(StartProxied());
  HttpReply made = HttpDo("POST", URL("/api/memories"), R"({"content":"Kullanıcı çay içer."})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string memory = made.Json()["memory"]["id"];
  struct Case {
    std::string name;
    std::string command;
    std::string collection;
    std::string method;
    std::string path;
    std::string body;
    int status;
    // How many of what the request wrote the server holds.
    std::function<int()> kept;
  };
  auto named = [&](const std::string& list, const std::string& field, const std::string& value) {
    return [=, this] {
      const json page = HttpDo("GET", URL(list + "?limit=200")).Json();
      int n = 0;
      for (const json& item : page["items"]) n += item.value(field, "") == value;
      return n;
    };
  };
  const Case cases[] = {
      {"workflow", "insert", "workflows", "POST", "/api/workflows",
       R"({"name":"Haftalık rapor","nodes":[{"id":"in","type":"input"},)"
       R"({"id":"out","type":"output"}],"edges":[{"from":"in","to":"out"}]})",
       201, named("/api/workflows", "name", "Haftalık rapor")},
      {"conversation", "insert", "conversations", "POST", "/api/conversations",
       R"({"title":"Tatil planı"})", 201, named("/api/conversations", "title", "Tatil planı")},
      {"memory edit", "update", "memories", "PUT", "/api/memories/" + memory,
       R"({"content":"Kullanıcı kahve içer."})", 200,
       named("/api/memories", "content", "Kullanıcı kahve içer.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_.LoseReplies(c.command, 1, c.collection);
    const int lost = proxy_.Lost();
    HttpReply r;
    int sent = 0;
    do {
      r = HttpDo(c.method, URL(c.path), c.body);
      ++sent;
    } while (r.status == 503 && sent < 3);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(proxy_.Lost(), lost + 1);
    EXPECT_EQ(c.kept(), 1);
  }
}

// A new workflow or conversation whose insert the network holds is answered unknown; sent again
// by the same account with the same body it is kept once, whether the first lands before the
// second (which finds it and answers it) or after (the first then fails on the taken id), and the
// second is answered 201 with the record. Another body, or another account, is a new one.
TEST_F(OutageTest, ACreateSentAgainAfterAnUnknownAnswerIsKeptOnce) {
  ASSERT_NO_FATAL_FAILURE(StartProxied());
  const std::string ayse = "X-Kuvo-User: ayse";
  const std::string bora = "X-Kuvo-User: bora";
  struct Kind {
    std::string name;
    std::string collection;
    std::string path;
    std::string field;  // what the body names the record by
    std::function<std::string(const std::string&)> body;
  };
  const Kind kinds[] = {
      {"workflow", "workflows", "/api/workflows", "name",
       [](const std::string& name) {
         json w = json::parse(R"({"nodes":[{"id":"in","type":"input"},)"
                              R"({"id":"out","type":"output"}],"edges":[{"from":"in","to":"out"}]})");
         w["name"] = name;
         return w.dump();
       }},
      {"conversation", "conversations", "/api/conversations", "title",
       [](const std::string& title) { return json{{"title", title}}.dump(); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    auto create = [&](const std::string& user, const std::string& named) {
      return HttpDo("POST", URL(k.path), k.body(named), {user});
    };
    // The first send of `named`, its insert held on its way: answered unknown.
    auto heldCreate = [&](const std::string& named) {
      proxy_.HoldNext("insert", k.collection);
      HttpReply r = create(ayse, named);
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_NE(r.body.find("bilinmiyor"), std::string::npos) << r.body;
    };
    // The ids of the user's records named so.
    auto kept = [&](const std::string& user, const std::string& named) {
      const json page = HttpDo("GET", URL(k.path + "?limit=200"), "", {user}).Json();
      std::vector<std::string> ids;
      for (const json& item : page["items"]) {
        if (item.value(k.field, "") == named) ids.push_back(item["id"]);
      }
      return ids;
    };

    // The first lands before the second is sent.
    const std::string before = k.name + " önce";
    heldCreate(before);
    ASSERT_TRUE(proxy_.Deliver());
    HttpReply again = create(ayse, before);
    ASSERT_EQ(again.status, 201) << again.body;
    EXPECT_EQ(again.Json()[k.name][k.field], before);
    EXPECT_EQ(kept(ayse, before), std::vector<std::string>{again.Json()[k.name]["id"]});

    // The second lands first; the first, delivered late, is refused.
    const std::string after = k.name + " sonra";
    heldCreate(after);
    again = create(ayse, after);
    ASSERT_EQ(again.status, 201) << again.body;
    EXPECT_FALSE(proxy_.Deliver()) << "the late first took no record";
    EXPECT_EQ(kept(ayse, after), std::vector<std::string>{again.Json()[k.name]["id"]});

    // Another body of the same account, and the same body of another account, are new ones.
    const std::string named = k.name + " başka";
    heldCreate(named);
    HttpReply other = create(ayse, named + " 2");
    ASSERT_EQ(other.status, 201) << other.body;
    HttpReply theirs = create(bora, named);
    ASSERT_EQ(theirs.status, 201) << theirs.body;
    EXPECT_TRUE(proxy_.Deliver());
    EXPECT_EQ(kept(ayse, named).size(), 1u);
    EXPECT_EQ(kept(ayse, named + " 2"), std::vector<std::string>{other.Json()[k.name]["id"]});
    EXPECT_EQ(kept(bora, named), std::vector<std::string>{theirs.Json()[k.name]["id"]});
  }
}

}  // namespace
}  // namespace kuvo::e2e
