// A chat turn over the database conversation store while the network between the two loses the
// database's acknowledgements: the database carried a write out and the server cannot know it.
// What the client is told must match what the database holds.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/agent.hpp"
#include "internal/conversation/service.hpp"
#include "internal/llm/ollama/ollama.hpp"
#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/mongostore.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/mongo_fault_proxy.hpp"

namespace kuvo::mongostore {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

const std::string kRetryReply = "asistan mesajı kaydedilemedi, yeniden denenecek";
const std::string kRetryMessage = "kullanıcı mesajı kaydedilemedi, yeniden denenecek";
// Reads of the messages that stay unanswered for as long as a read-back goes on: each one is
// carried out, its reply lost and its connection cut, the driver's retry of it too.
constexpr int kEveryRead = 1000;

// What the client of one turn received.
struct TurnFrames {
  std::vector<protocol::Outbound> all;
  std::vector<ordered_json> payloads(std::string_view type) const {
    std::vector<ordered_json> out;
    for (const auto& f : all) {
      if (f.Type == type && f.Payload) out.push_back(*f.Payload);
    }
    return out;
  }
};

class TurnOverLossyNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = kuvo::testing::FreshDatabase();
    direct_ = connect(kuvo::testing::MongoURI(), name);
    // Long enough for the driver to reconnect after a cut connection on a loaded machine.
    proxied_ = connect(proxy_.URI(), name);
    svc_ = conversation::NewService(New(*proxied_));
  }

  static std::shared_ptr<storage::DB> connect(const std::string& uri, const std::string& name) {
    auto db = storage::Connect(Context::Background(), uri, name, 5s, 5s);
    if (!db) throw std::runtime_error(db.error().Message());
    return *db;
  }

  std::string newConversation() {
    auto c = svc_->Create(Context::Background(), "u1");
    EXPECT_TRUE(c) << c.error().Message();
    return c ? c->ID : "";
  }

  // Runs one turn of "merhaba" sent in the frame frame_id; on_line sees each log line as the
  // agent writes it, on the turn's thread, so a test can change the faults between two tries of
  // one write.
  TurnFrames turn(const std::string& conv,
                  std::function<void(std::string_view)> on_line = nullptr,
                  const std::string& frame_id = "r1") {
    auto logger = std::make_shared<log::Logger>(
        [this, on_line](std::string_view line) {
          {
            std::lock_guard l(mu_);
            logged_ += line;
          }
          if (on_line) on_line(line);
        },
        log::Options{log::Level::kDebug});
    // The model answers "Tamam." to every turn.
    auto chat = agent::New(svc_, ollama::New(ollama_.BaseURL(), "test-model", 30s), std::nullopt,
                           nullptr, logger, {});
    TurnFrames frames;
    std::mutex frames_mu;
    chat->HandleText(Context::Background(),
                     [&](protocol::Outbound f) {
                       std::lock_guard l(frames_mu);
                       frames.all.push_back(std::move(f));
                     },
                     agent::Input{"u1", conv, frame_id, {"merhaba", ""}});
    (void)chat->Close(Context::Background());
    return frames;
  }

  // The conversation's messages as the database holds them, read past the proxy.
  std::vector<conversation::Message> kept(const std::string& conv) {
    auto m = New(*direct_)->Messages(Context::Background(), conv, 0);
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : std::vector<conversation::Message>{};
  }

  std::string logged() {
    std::lock_guard l(mu_);
    return logged_;
  }

  // A log watcher for turn() that runs fault once, before the store's last try: when the
  // warning before a new try is logged for the third time.
  std::function<void(std::string_view)> beforeLastTry(std::string warning,
                                                      std::function<void()> fault) {
    auto retries = std::make_shared<int>(0);
    return [warning = std::move(warning), fault = std::move(fault), retries](
               std::string_view line) {
      if (line.find(warning) != std::string_view::npos && ++*retries == 3) fault();
    };
  }

  // The turn told of no failure, and the database holds its message and its reply.
  void expectKeptQuietly(const std::string& conv, const TurnFrames& frames) {
    EXPECT_TRUE(frames.payloads("error").empty()) << frames.payloads("error")[0] << logged();
    auto msgs = kept(conv);
    ASSERT_EQ(msgs.size(), 2u) << logged();
    EXPECT_EQ(msgs[1].ID, frames.payloads("assistant.text.final").at(0)["messageId"]);
  }

  kuvo::testing::FakeOllama ollama_;
  kuvo::testing::MongoFaultProxy proxy_;
  std::shared_ptr<storage::DB> direct_;
  std::shared_ptr<storage::DB> proxied_;
  std::shared_ptr<conversation::Service> svc_;
  std::mutex mu_;
  std::string logged_;
};

// Every try of a message reaches the database and every acknowledgement is lost: the message
// is stored once, and the client is told it was kept, not asked to send it again.
TEST_F(TurnOverLossyNetwork, FourLostAcknowledgementsOfAStoredMessageCountAsSaved) {
  struct Case {
    std::string name;
    int pass;  // inserts into "messages" that go through first
  };
  const Case cases[] = {{"user message", 0}, {"reply", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conv = newConversation();
    const int lost_before = proxy_.Lost();
    proxy_.LoseReplies("insert", 4, "messages", c.pass);
    const TurnFrames frames = turn(conv);

    EXPECT_EQ(proxy_.Lost() - lost_before, 4);
    EXPECT_TRUE(frames.payloads("error").empty()) << frames.payloads("error")[0] << logged();
    auto finals = frames.payloads("assistant.text.final");
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["status"], "complete");
    // The first message still names the conversation.
    auto titles = frames.payloads("conversation.updated");
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0]["title"], "merhaba");
    auto msgs = kept(conv);
    ASSERT_EQ(msgs.size(), 2u) << logged();
    EXPECT_EQ(msgs[0].Role, "user");
    EXPECT_EQ(msgs[0].Content, "merhaba");
    EXPECT_EQ(msgs[1].Role, "assistant");
    EXPECT_EQ(msgs[1].ID, finals[0]["messageId"]);
  }
}

// Each try of the reply first moves the conversation's time (an update), then inserts the
// message. The first try's insert lands unacknowledged and every later try loses the update's
// acknowledgement, so the last failure says nothing of the insert: the reply is still found
// stored. When no insert ever landed, the reply is reported as not kept, and it is not.
TEST_F(TurnOverLossyNetwork, ARepliesUnclearFateIsSettledByWhatTheDatabaseHolds) {
  {
    SCOPED_TRACE("stored by the first try");
    const std::string conv = newConversation();
    const int lost_before = proxy_.Lost();
    proxy_.LoseReplies("insert", 1, "messages", /*pass=*/1);
    bool switched = false;
    const TurnFrames frames = turn(conv, [&](std::string_view line) {
      if (switched || line.find(kRetryReply) == std::string_view::npos) return;
      switched = true;
      proxy_.LoseReplies("update", 3, "conversations");
    });
    EXPECT_EQ(proxy_.Lost() - lost_before, 4);
    expectKeptQuietly(conv, frames);
  }
  {
    SCOPED_TRACE("never stored");
    const std::string conv = newConversation();
    const int lost_before = proxy_.Lost();
    // The user message's time and the title pass; the reply's four updates lose their answers.
    proxy_.LoseReplies("update", 4, "conversations", /*pass=*/2);
    const TurnFrames frames = turn(conv);
    EXPECT_EQ(proxy_.Lost() - lost_before, 4);
    auto errs = frames.payloads("error");
    ASSERT_EQ(errs.size(), 1u) << logged();
    EXPECT_EQ(errs[0], (ordered_json{{"code", "internal"},
                                     {"message", "yanıt kaydedilemedi"},
                                     {"retryable", true}}));
    EXPECT_EQ(kept(conv).size(), 1u);
  }
}

// When the read-back cannot answer either, nobody knows whether the reply is kept: the client
// is told just that, never that it was not kept.
TEST_F(TurnOverLossyNetwork, AReadBackThatFailsLeavesTheReplyReportedUnknown) {
  const std::string conv = newConversation();
  proxy_.LoseReplies("insert", 4, "messages", /*pass=*/1);
  // Before the last try: the next command that reads is the read-back. The database goes away
  // with it, since the driver would try a read once more on a new connection.
  const TurnFrames frames = turn(
      conv, beforeLastTry(kRetryReply, [&] { proxy_.CutAt("find", /*stay_down=*/true); }));
  EXPECT_EQ(proxy_.Cuts(), 1);
  auto errs = frames.payloads("error");
  ASSERT_EQ(errs.size(), 1u) << logged();
  EXPECT_EQ(errs[0], (ordered_json{{"code", "internal"},
                                   {"message", "yanıtın kaydedilip kaydedilmediği bilinmiyor"},
                                   {"retryable", true}}));
  EXPECT_NE(logged().find("kayıt geri okunamadı"), std::string::npos) << logged();
  EXPECT_EQ(logged().find("\"asistan mesajı kaydedilemedi\""), std::string::npos) << logged();
  EXPECT_EQ(kept(conv).size(), 2u) << "the database did keep it";
}

// A read-back that fails is asked again: once the database answers, what it holds decides, and
// the reply it kept is told as saved.
TEST_F(TurnOverLossyNetwork, AReadBackIsAskedAgainUntilTheDatabaseAnswers) {
  const std::string conv = newConversation();
  const int lost_before = proxy_.Lost();
  proxy_.LoseReplies("insert", 4, "messages", /*pass=*/1);
  // The last try's insert meets the stored reply and reads it (a read and the driver's retry of
  // it); the first read-back is two more reads. All four lose their replies.
  const TurnFrames frames =
      turn(conv, beforeLastTry(kRetryReply, [&] { proxy_.LoseReplies("find", 4, "messages"); }));
  EXPECT_EQ(proxy_.Lost() - lost_before, 7);
  expectKeptQuietly(conv, frames);
}

// The user's message is stored but no acknowledgement or read-back says so: the client is told
// its fate is unknown (and may send it again), not that it was not kept. Sent again with the
// same frame id once the database answers, the message is found stored and kept once, and the
// turn goes on.
TEST_F(TurnOverLossyNetwork, AMessageOfUnknownFateSentAgainIsKeptOnce) {
  const std::string conv = newConversation();
  proxy_.LoseReplies("insert", 4, "messages");
  const TurnFrames first = turn(conv, beforeLastTry(kRetryMessage, [&] {
                                  proxy_.LoseReplies("find", kEveryRead, "messages");
                                }));
  auto errs = first.payloads("error");
  ASSERT_EQ(errs.size(), 1u) << logged();
  EXPECT_EQ(errs[0], (ordered_json{{"code", "internal"},
                                   {"message", "mesajın kaydedilip kaydedilmediği bilinmiyor"},
                                   {"retryable", true}}));
  ASSERT_EQ(kept(conv).size(), 1u) << "the database did keep it";

  proxy_.LoseReplies("find", 0);
  const TurnFrames again = turn(conv);
  EXPECT_TRUE(again.payloads("error").empty()) << again.payloads("error")[0] << logged();
  auto msgs = kept(conv);
  ASSERT_EQ(msgs.size(), 2u) << logged();
  EXPECT_EQ(msgs[0].Role, "user");
  EXPECT_EQ(msgs[0].Content, "merhaba");
  EXPECT_EQ(msgs[1].Role, "assistant");
  // The message still names the conversation.
  ASSERT_EQ(again.payloads("conversation.updated").size(), 1u);
}

// The user's message is held on its way past the turn's wait for its reply, and lands only
// after the turn gave up on it. Reading it back finds nothing while it may still land, so the
// client is told that its fate is unknown (and may send it again), never that it was not kept.
// Sent again with the same frame id once it landed, it is kept once and the turn goes on.
TEST_F(TurnOverLossyNetwork, AMessageHeldOnItsWayIsToldUnknownNotUnsaved) {
  const std::string conv = newConversation();
  proxy_.HoldNext("insert", "messages");
  const TurnFrames first = turn(conv);
  auto errs = first.payloads("error");
  ASSERT_EQ(errs.size(), 1u) << logged();
  EXPECT_EQ(errs[0], (ordered_json{{"code", "internal"},
                                   {"message", "mesajın kaydedilip kaydedilmediği bilinmiyor"},
                                   {"retryable", true}}));
  EXPECT_EQ(logged().find("\"kullanıcı mesajı kaydedilemedi\""), std::string::npos) << logged();

  ASSERT_TRUE(proxy_.Deliver());
  ASSERT_EQ(kept(conv).size(), 1u) << "the held message landed";
  const TurnFrames again = turn(conv);
  EXPECT_TRUE(again.payloads("error").empty()) << again.payloads("error")[0] << logged();
  auto msgs = kept(conv);
  ASSERT_EQ(msgs.size(), 2u) << logged();
  EXPECT_EQ(msgs[0].Role, "user");
  EXPECT_EQ(msgs[1].Role, "assistant");
}

// A frame sent again with its id stores its message once, and gets the reply its first sending
// got without asking the model again; another frame id, or the same id in another conversation,
// is another message with a reply of its own.
TEST_F(TurnOverLossyNetwork, TheSameFrameIdStoresItsMessageOnce) {
  const std::string conv = newConversation();
  const std::string other = newConversation();
  const TurnFrames first = turn(conv);
  const TurnFrames again = turn(conv);
  turn(conv, nullptr, "r2");
  turn(other);
  auto count = [&](const std::string& c, std::string_view role) {
    int n = 0;
    for (const auto& m : kept(c)) n += m.Role == role;
    return n;
  };
  EXPECT_EQ(count(conv, "user"), 2) << logged();
  EXPECT_EQ(count(conv, "assistant"), 2) << logged();
  EXPECT_EQ(count(other, "user"), 1) << logged();
  EXPECT_EQ(count(other, "assistant"), 1) << logged();
  EXPECT_EQ(ollama_.Count("/api/chat"), 3u);
  EXPECT_EQ(again.payloads("assistant.text.final"), first.payloads("assistant.text.final"));
}

}  // namespace
}  // namespace kuvo::mongostore
