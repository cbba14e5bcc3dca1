/*
 * Checks the form of the identifiers New makes and that a thousand in a row differ.
 */
#include "pkg/id/id.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kuvo::id {
namespace {

using ::testing::MatchesRegex;

TEST(NewTest, Shape) {
  EXPECT_EQ(New("conv").size(), 29u);
  EXPECT_THAT(New("conv"), MatchesRegex("conv_[0-9a-f]{24}"));
  EXPECT_THAT(New("msg"), MatchesRegex("msg_[0-9a-f]{24}"));
  // An empty prefix still leaves the underscore in front.
  EXPECT_THAT(New(""), MatchesRegex("_[0-9a-f]{24}"));
}

TEST(NewTest, Distinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(New("x"));
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace kuvo::id
