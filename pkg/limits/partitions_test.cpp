#include "pkg/limits/partitions.hpp"

#include <gtest/gtest.h>

namespace kuvo::limits {
namespace {

struct numbers {
  std::vector<int> kept;
  bool empty() const { return kept.empty(); }
};
using parts = Partitions<numbers>;

// An account has a part only while it keeps records: reading makes none, a write that stores
// nothing leaves none behind, and emptying one retires it.
TEST(Partitions, AnAccountHasAPartOnlyWhileItKeepsRecords) {
  parts p;
  EXPECT_EQ(p.Read("a", [](const numbers& n) { return n.kept.size(); }), 0u);
  EXPECT_EQ(p.Find("a"), nullptr);
  EXPECT_EQ(p.WriteTo("a", [](numbers& n) { return n.kept.emplace_back(7); }), 7);
  EXPECT_EQ(p.WriteTo("b", [](numbers&) { return 0; }), 0);
  EXPECT_EQ(p.Find("b"), nullptr);
  ASSERT_EQ(p.All().size(), 1u);
  EXPECT_EQ(p.Read("a", [](const numbers& n) { return n.kept; }), std::vector<int>{7});

  const parts::PartPtr old = p.Find("a");
  p.WriteTo("a", [](numbers& n) { n.kept.clear(); return 0; });
  EXPECT_TRUE(old->retired);
  EXPECT_EQ(p.Find("a"), nullptr);
}

// A writer that waited for a part retired meanwhile looks again and writes to the account's
// current part; one whose record moved meanwhile asks to look again.
TEST(Partitions, AWriterOfARetiredPartLooksAgain) {
  parts p;
  p.WriteTo("a", [](numbers& n) { n.kept.push_back(1); return 0; });
  const parts::PartPtr old = p.Find("a");
  p.WriteTo("a", [](numbers& n) { n.kept.clear(); return 0; });
  ASSERT_TRUE(old->retired);

  int picks = 0, runs = 0;
  Error err = p.Write(
      [&]() -> Result<std::vector<parts::PartPtr>> {
        return std::vector{picks++ == 0 ? old : p.Made("a")};
      },
      [&]() -> std::optional<Error> {
        if (++runs == 1) return std::nullopt;
        p.Find("a")->records.kept.push_back(2);
        return Error();
      });
  EXPECT_FALSE(err);
  EXPECT_EQ(picks, 3);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(p.Read("a", [](const numbers& n) { return n.kept; }), std::vector<int>{2});

  const Error missing = errors::New("yok");
  EXPECT_TRUE(p.Write([&]() -> Result<std::vector<parts::PartPtr>> { return Fail(missing); },
                      [&]() -> std::optional<Error> { return Error(); })
                  .SameAs(missing));
}

}  // namespace
}  // namespace kuvo::limits
