// A conversation's delete on a database that fails one of its writes, or meets a message being
// stored: a delete not told done leaves the conversation with its messages, the same delete sent
// again finishes it, and no message is left under a conversation whose delete was told done.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "internal/conversation/service.hpp"
#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/mongostore.hpp"

namespace kuvo::mongostore {
namespace {

using namespace std::chrono_literals;
using storage::Doc;

const Context bg = Context::Background();

// The conversation service over the proxied database, beside a reader of the database itself.
struct Chats {
  Chats() : svc(conversation::NewService(New(*db.proxied))) {}

  // A conversation of u1 with `n` messages, stored while the database answers; its id.
  std::string WithMessages(int n) {
    auto c = svc->Create(bg, "u1");
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return "";
    for (int i = 0; i < n; ++i) {
      auto m = svc->AddUserMessage(bg, "u1", c->ID, "mesaj " + std::to_string(i));
      EXPECT_FALSE(m.Err) << m.Err.Message();
    }
    return c->ID;
  }
  // Whether the database holds the conversation, and how many messages under its id.
  std::pair<bool, std::int64_t> Held(const std::string& id) {
    auto conv = db.direct->Coll("conversations").Count(bg, Doc().Str("_id", id));
    auto msgs = db.direct->Coll("messages").Count(bg, Doc().Str("conversationId", id));
    EXPECT_TRUE(conv && msgs);
    return {conv && *conv > 0, msgs ? *msgs : -1};
  }

  FaultyDB db;
  std::shared_ptr<conversation::Service> svc;
};

// The messages go before their conversation: a delete whose removal of the messages fails is
// not told done and leaves the conversation with every message, which the same delete sent
// again removes, both.
TEST(ConversationFaultsTest, ADeleteWhoseMessagesStayLeavesTheConversation) {
  Chats c;
  const std::string id = c.WithMessages(3);
  c.db.proxy.CutAt("delete", /*stay_down=*/false, /*pass=*/0, "messages");
  Error first = c.svc->Delete(bg, "u1", id);
  ASSERT_TRUE(first) << "told done while its messages stay";
  EXPECT_FALSE(errors::Is(first, conversation::ErrNotFound));
  EXPECT_EQ(c.Held(id), std::make_pair(true, std::int64_t{3}));
  EXPECT_TRUE(c.svc->Get(bg, "u1", id)) << "the conversation is still there to delete again";

  EXPECT_FALSE(c.svc->Delete(bg, "u1", id));
  EXPECT_EQ(c.Held(id), std::make_pair(false, std::int64_t{0}));
  EXPECT_TRUE(errors::Is(c.svc->Delete(bg, "u1", id), conversation::ErrNotFound));
}

// Messages that a delete left behind its conversation (as an earlier version's delete, which
// removed the conversation first, did when cut) are removed by the same delete sent again, which
// is answered as any delete of a conversation gone: messages name no owner, so whoever sends it
// learns nothing of whose the id was.
TEST(ConversationFaultsTest, ADeleteSentAgainRemovesTheMessagesLeftBehind) {
  Chats c;
  const std::string id = c.WithMessages(2);
  ASSERT_TRUE(c.db.direct->Coll("conversations").DeleteOne(bg, Doc().Str("_id", id)));
  ASSERT_EQ(c.Held(id), std::make_pair(false, std::int64_t{2}));

  EXPECT_TRUE(errors::Is(c.svc->Delete(bg, "u1", id), conversation::ErrNotFound));
  EXPECT_EQ(c.Held(id), std::make_pair(false, std::int64_t{0}));

  const std::string other = c.WithMessages(1);
  ASSERT_TRUE(c.db.direct->Coll("conversations").DeleteOne(bg, Doc().Str("_id", other)));
  EXPECT_TRUE(errors::Is(c.svc->Delete(bg, "u2", other), conversation::ErrNotFound));
  EXPECT_EQ(c.Held(other), std::make_pair(false, std::int64_t{0}));
}

// A message being stored as its conversation is deleted (the conversation found, the message's
// insert on its way) is stored before the delete removes the messages: once the delete is told
// done, no message is left under the conversation.
TEST(ConversationFaultsTest, AMessageStoredAsItsConversationIsDeletedGoesWithIt) {
  Chats c;
  const std::string id = c.WithMessages(1);
  const int inserts = c.db.proxy.Seen("insert");
  c.db.proxy.Delay("insert", 1s, "messages");
  auto added = std::async(std::launch::async,
                          [&] { return c.svc->AddUserMessage(bg, "u1", id, "son mesaj"); });
  ASSERT_TRUE(testing::Eventually([&] { return c.db.proxy.Seen("insert") > inserts; }));
  EXPECT_FALSE(c.svc->Delete(bg, "u1", id));
  EXPECT_EQ(c.Held(id), std::make_pair(false, std::int64_t{0}));
  conversation::UserMessageResult m = added.get();
  c.db.proxy.Delay("insert", 0ms);
  EXPECT_EQ(c.Held(id), std::make_pair(false, std::int64_t{0}));
  // Stored before the delete, or, come after it, refused as of a conversation gone.
  if (m.Err) {
    EXPECT_TRUE(errors::Is(m.Err, conversation::ErrNotFound)) << m.Err.Message();
  }
}

}  // namespace
}  // namespace kuvo::mongostore
