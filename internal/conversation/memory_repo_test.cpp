#include "internal/conversation/memory_repo.hpp"

#include <gtest/gtest.h>

namespace kuvo::conversation {
namespace {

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

}  // namespace
}  // namespace kuvo::conversation
