#include "internal/conversation/memory_repo.hpp"

#include <gtest/gtest.h>

#include <future>
#include <shared_mutex>

#include "testing/eventually.hpp"

namespace kuvo::conversation {

struct MemoryRepoInternals {
  // The account's records held for reading, as a read of them holds them.
  static std::shared_lock<WriterFirstMutex> HoldReading(MemoryRepo& repo,
                                                        const std::string& user) {
    return std::shared_lock(repo.accounts_.Find(user)->mu);
  }
};

namespace {

using namespace std::chrono_literals;

const Context bg = Context::Background();

Message msg(std::string id, std::string conversation, std::size_t bytes) {
  Message m;
  m.ID = std::move(id);
  m.ConversationID = std::move(conversation);
  m.Role = std::string(kRoleUser);
  m.Content = std::string(bytes, 'm');
  return m;
}

// A conversation and its messages count against the owner's share of the in-memory stores: a
// message past it is refused and the conversation keeps what it had; a delete gives it all back.
TEST(MemoryRepoBudget, MessagesPastTheAccountsShareAreRefused) {
  auto budget = std::make_shared<limits::Budget>(10000, 1000000);
  MemoryRepo repo(nullptr, budget);
  Conversation c;
  c.ID = "c1";
  c.UserID = "u";
  c.Title = kDefaultTitle;
  ASSERT_FALSE(repo.CreateConversation(bg, c));
  ASSERT_FALSE(repo.AppendMessage(bg, msg("m1", "c1", 4000)));
  ASSERT_FALSE(repo.AppendMessage(bg, msg("m2", "c1", 4000)));
  const Error full = repo.AppendMessage(bg, msg("m3", "c1", 4000));
  EXPECT_TRUE(errors::Is(full, limits::ErrStoreFull));
  EXPECT_TRUE(full.Message().starts_with("conversation: hesabın bellek içi depolardaki yeri"));
  auto kept = repo.Messages(bg, "c1", 0);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[1].ID, "m2");
  EXPECT_TRUE(errors::Is(repo.GetMessage(bg, "c1", "m3").error(), ErrNotFound));
  // The same message again stores nothing, so it is no error even now.
  EXPECT_FALSE(repo.AppendMessage(bg, msg("m2", "c1", 4000)));
  // A title that would not fit is refused as well, and the old one stays.
  EXPECT_TRUE(errors::Is(repo.UpdateTitle(bg, "c1", std::string(5000, 't')), limits::ErrStoreFull));
  EXPECT_EQ(repo.GetConversation(bg, "c1")->Title, kDefaultTitle);

  // Other accounts keep their own share.
  Conversation other = c;
  other.ID = "c2";
  other.UserID = "v";
  ASSERT_FALSE(repo.CreateConversation(bg, other));
  EXPECT_FALSE(repo.AppendMessage(bg, msg("m1", "c2", 4000)));

  ASSERT_FALSE(repo.DeleteConversation(bg, "c1"));
  EXPECT_EQ(budget->Held("u"), 0u);
  ASSERT_FALSE(repo.DeleteConversation(bg, "c2"));
  EXPECT_EQ(budget->Held(), 0u);
}

Conversation conv(std::string id, std::string user) {
  Conversation c;
  c.ID = std::move(id);
  c.UserID = std::move(user);
  c.Title = kDefaultTitle;
  return c;
}

// While one account's conversations are being read, another account writes and reads its own.
TEST(MemoryRepoLocks, AnotherAccountsWritesPassWhileAnAccountsRecordsAreRead) {
  MemoryRepo repo;
  ASSERT_FALSE(repo.CreateConversation(bg, conv("ca", "a")));
  ASSERT_FALSE(repo.CreateConversation(bg, conv("cb", "b")));
  auto reading = MemoryRepoInternals::HoldReading(repo, "a");
  auto writes = std::async(std::launch::async, [&]() -> std::string {
    if (repo.CreateConversation(bg, conv("cb2", "b"))) return "create";
    if (repo.AppendMessage(bg, msg("m1", "cb", 10))) return "append";
    if (repo.UpdateTitle(bg, "cb", "Yeni")) return "title";
    if (repo.ListConversations(bg, "b", 0, 0)->size() != 2) return "list";
    if (repo.Messages(bg, "cb", 0)->size() != 1) return "messages";
    if (repo.DeleteConversation(bg, "cb2")) return "delete";
    return "";
  });
  const bool passed = testing::Finishes(writes);
  reading.unlock();
  ASSERT_TRUE(passed) << "another account's writes waited for the read";
  EXPECT_EQ(writes.get(), "");
  EXPECT_EQ(repo.GetConversation(bg, "cb")->Title, "Yeni");
}

// A conversation created again under its id, by its owner or another, is refused: it stays with
// its owner, its messages and their charge, and nothing is charged to the other.
TEST(MemoryRepoBudget, AConversationCreatedAgainUnderItsIdStaysWithItsOwner) {
  auto budget = std::make_shared<limits::Budget>();
  MemoryRepo repo(nullptr, budget);
  ASSERT_FALSE(repo.CreateConversation(bg, conv("c", "u")));
  ASSERT_FALSE(repo.AppendMessage(bg, msg("m1", "c", 100)));
  const std::size_t held = budget->Held("u");
  EXPECT_TRUE(errors::Is(repo.CreateConversation(bg, conv("c", "u")), ErrDuplicateID));
  EXPECT_TRUE(errors::Is(repo.CreateConversation(bg, conv("c", "v")), ErrDuplicateID));
  EXPECT_EQ(budget->Held("u"), held);
  EXPECT_EQ(budget->Held("v"), 0u);
  EXPECT_EQ(repo.ListConversations(bg, "u", 0, 0)->size(), 1u);
  EXPECT_TRUE(repo.ListConversations(bg, "v", 0, 0)->empty());
  EXPECT_EQ(repo.Messages(bg, "c", 0)->size(), 1u);
  ASSERT_FALSE(repo.DeleteConversation(bg, "c"));
  EXPECT_EQ(budget->Held(), 0u);
}

}  // namespace
}  // namespace kuvo::conversation
