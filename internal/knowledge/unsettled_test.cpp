#include "internal/knowledge/unsettled.hpp"

#include <gtest/gtest.h>

#include <set>

#include "pkg/limits/limits.hpp"

namespace kuvo::knowledge {
namespace {

unsettledUpload upload(std::string id, std::string user) {
  return {.what = unsettledUpload::Do::kFinish, .id = std::move(id), .user = std::move(user)};
}

std::set<std::string> ids(const std::vector<unsettledUpload>& uploads) {
  std::set<std::string> out;
  for (const auto& u : uploads) out.insert(u.id);
  return out;
}

// One account at its bound gives way with its own oldest upload, whoever else holds less; at the
// total, the account holding the most gives way, not the newcomer.
TEST(UnsettledList, BoundsPerAccountAndInTotal) {
  constexpr int kPer = limits::kUnsettledUploadsPerAccount;
  constexpr int kTotal = limits::kUnsettledUploadsTotal;
  unsettledList list;
  std::vector<unsettledUpload> dropped;
  EXPECT_TRUE(list.Add(upload("a0", "a"), &dropped)) << "the first asks for a thread";
  for (int i = 1; i < kPer; ++i) {
    EXPECT_FALSE(list.Add(upload("a" + std::to_string(i), "a"), &dropped));
  }
  EXPECT_TRUE(dropped.empty());
  list.Add(upload("a-new", "a"), &dropped);
  EXPECT_EQ(ids(dropped), std::set<std::string>{"a0"});
  EXPECT_EQ(list.Size(), static_cast<std::size_t>(kPer));

  // Fill the total: account "b" holds one less than "a", the others one each.
  dropped.clear();
  for (int i = 0; i < kPer - 1; ++i) list.Add(upload("b" + std::to_string(i), "b"), &dropped);
  for (int i = 0; list.Size() < static_cast<std::size_t>(kTotal); ++i) {
    list.Add(upload("x" + std::to_string(i), "x" + std::to_string(i)), &dropped);
  }
  EXPECT_TRUE(dropped.empty());
  list.Add(upload("newcomer", "n"), &dropped);
  EXPECT_EQ(ids(dropped), std::set<std::string>{"a1"}) << "the holder of the most gives way";
  EXPECT_EQ(list.Size(), static_cast<std::size_t>(kTotal));
}

// A later word on a document replaces the one kept; the list hands out what is due, first due
// first, and asks for a new thread only once the one working it has found it empty.
TEST(UnsettledList, HandsOutWhatIsDueOnce) {
  unsettledList list;
  std::vector<unsettledUpload> dropped;
  EXPECT_TRUE(list.Add(upload("d1", "a"), &dropped));
  EXPECT_FALSE(list.Add(upload("d2", "a"), &dropped));
  unsettledUpload again = upload("d1", "a");
  again.what = unsettledUpload::Do::kTakeOut;
  EXPECT_FALSE(list.Add(again, &dropped));
  EXPECT_EQ(list.Size(), 2u);

  const Context ctx;
  auto first = list.Next(ctx);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, "d2");
  auto second = list.Next(ctx);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, "d1");
  EXPECT_EQ(second->what, unsettledUpload::Do::kTakeOut);
  list.Again(*second, &dropped);
  auto third = list.Next(ctx);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->pause, 2 * unsettledList::kFirstPause);
  EXPECT_FALSE(list.Next(ctx).has_value());
  EXPECT_TRUE(list.Add(upload("d3", "a"), &dropped)) << "the working thread ended";
  EXPECT_TRUE(dropped.empty());
}

}  // namespace
}  // namespace kuvo::knowledge
