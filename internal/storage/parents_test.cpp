#include "internal/storage/parents.hpp"

#include <gtest/gtest.h>

#include <future>

#include "testing/eventually.hpp"

namespace kuvo::storage {
namespace {

using namespace std::chrono_literals;
using ::kuvo::testing::Finishes;

// A wait that gives up at once: whether the caller would have had to wait.
Result<Parents::Hold> tryAdding(Parents& p, const std::string& key) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto got = p.Adding(ctx, key);
  cancel();
  return got;
}
Result<Parents::Hold> tryDeleting(Parents& p, const std::string& key) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto got = p.Deleting(ctx, key);
  cancel();
  return got;
}

// A delete waits for the writes adding under its parent; writes that come meanwhile, and while
// it runs, wait behind it and go once it has ended.
TEST(ParentsTest, ADeleteAndTheWritesUnderItsParentTakeTurns) {
  Parents p;
  auto first = p.Adding(Context::Background(), "conv1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(tryAdding(p, "conv1")) << "writes add side by side";

  auto deleted = std::async(std::launch::async, [&] {
    return p.Deleting(Context::Background(), "conv1");
  });
  // Once the delete waits, a new write waits behind it.
  ASSERT_TRUE(::kuvo::testing::Eventually([&] { return !tryAdding(p, "conv1"); }));

  *first = Parents::Hold();
  ASSERT_TRUE(Finishes(deleted));
  Result<Parents::Hold> deleting = deleted.get();
  ASSERT_TRUE(deleting);
  auto during = tryAdding(p, "conv1");
  ASSERT_FALSE(during);
  EXPECT_TRUE(errors::Is(during.error(), ErrParentBusy));
  // Told as the database's not answering in time: nothing of the write was sent.
  EXPECT_TRUE(errors::Is(during.error(), ErrNotSent));
  EXPECT_FALSE(tryDeleting(p, "conv1")) << "one delete of a parent at a time";
  EXPECT_TRUE(tryAdding(p, "conv2")) << "another parent is free";

  auto after = std::async(std::launch::async, [&] {
    return p.Adding(Context::Background(), "conv1");
  });
  *deleting = Parents::Hold();
  ASSERT_TRUE(Finishes(after));
  EXPECT_TRUE(after.get());
  EXPECT_EQ(p.Followed(), 0u);
}

// A delete whose caller gives up lets the writes waiting behind it go, and leaves nothing
// followed.
TEST(ParentsTest, ADeleteThatGivesUpLetsTheWritesGo) {
  Parents p;
  auto adding = p.Adding(Context::Background(), "doc1");
  ASSERT_TRUE(adding);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto deleted = std::async(std::launch::async, [&, ctx = ctx] { return p.Deleting(ctx, "doc1"); });
  ASSERT_TRUE(::kuvo::testing::Eventually([&] { return !tryAdding(p, "doc1"); }));
  auto behind = std::async(std::launch::async, [&] {
    return p.Adding(Context::Background(), "doc1");
  });
  cancel();
  ASSERT_TRUE(Finishes(deleted));
  EXPECT_TRUE(errors::Is(deleted.get().error(), ErrParentBusy));
  ASSERT_TRUE(Finishes(behind));
  auto behind_hold = behind.get();
  EXPECT_TRUE(behind_hold);
  *adding = Parents::Hold();
  behind_hold = Fail(ErrParentBusy);
  EXPECT_EQ(p.Followed(), 0u);
}

}  // namespace
}  // namespace kuvo::storage
