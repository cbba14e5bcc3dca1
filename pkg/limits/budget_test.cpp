#include "pkg/limits/budget.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kuvo::limits {
namespace {

// One write after another against an account bound of 100 bytes and a total of 150, shared by
// accounts "a" and "b".
TEST(Budget, ChargesUpToEachBoundAndNoFurther) {
  struct step {
    const char* name;
    std::string account;
    std::size_t bytes;
    const char* refused;  // the message, or null when the write fits
  };
  const step steps[] = {
      {"fits", "a", 60, nullptr},
      {"up to the account's bound", "a", 40, nullptr},
      {"one byte past the account's bound",
       "a",
       1,
       "knowledge: hesabın bellek içi depolardaki yeri doldu (en fazla 100 bayt); yer açmak için "
       "kayıt silin"},
      {"nothing is always let in", "a", 0, nullptr},
      {"another account up to the total", "b", 50, nullptr},
      {"another account past the total",
       "b",
       1,
       "knowledge: sunucunun bellek içi depolarındaki yer doldu (en fazla 150 bayt)"},
      {"more than a whole account at once",
       "c",
       101,
       "knowledge: hesabın bellek içi depolardaki yeri doldu (en fazla 100 bayt); yer açmak için "
       "kayıt silin"},
      {"the shared records are one account of their own",
       std::string(kSharedAccount),
       101,
       "knowledge: paylaşılan kayıtların bellek içi depolardaki yeri doldu (en fazla 100 bayt); "
       "yer açmak için kayıt silin"},
  };
  Budget b(100, 150);
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::size_t before = b.Held(s.account), total = b.Held();
    Error err = b.Charge("knowledge", s.account, s.bytes);
    if (s.refused == nullptr) {
      EXPECT_FALSE(err);
      EXPECT_EQ(b.Held(s.account), before + s.bytes);
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(errors::Is(err, ErrStoreFull));
      EXPECT_EQ(err.Message(), s.refused);
      EXPECT_EQ(b.Held(s.account), before);
      EXPECT_EQ(b.Held(), total);
    }
  }
  EXPECT_EQ(b.Held(), 150u);

  // Bounds in whole mebibytes or gibibytes are said so.
  Budget large(std::size_t{256} << 20, std::size_t{4} << 30);
  EXPECT_EQ(large.Charge("workflow", "a", (std::size_t{256} << 20) + 1).Message(),
            "workflow: hesabın bellek içi depolardaki yeri doldu (en fazla 256 MiB); yer açmak "
            "için kayıt silin");
  Budget full(std::size_t{4} << 30, std::size_t{4} << 30);
  ASSERT_FALSE(full.Charge("workflow", "a", std::size_t{4} << 30));
  EXPECT_EQ(full.Charge("workflow", "b", 1).Message(),
            "workflow: sunucunun bellek içi depolarındaki yer doldu (en fazla 4 GiB)");
}

TEST(Budget, ReleaseAndRechargeMoveTheCharge) {
  Budget b(100, 1000);
  ASSERT_FALSE(b.Charge("workflow", "a", 80));
  // A growth past the bound is refused and leaves the charge; a shrink always goes through.
  EXPECT_TRUE(errors::Is(b.Recharge("workflow", "a", 30, 51), ErrStoreFull));
  EXPECT_EQ(b.Held("a"), 80u);
  EXPECT_FALSE(b.Recharge("workflow", "a", 30, 50));
  EXPECT_EQ(b.Held("a"), 100u);
  EXPECT_FALSE(b.Recharge("workflow", "a", 50, 10));
  EXPECT_EQ(b.Held("a"), 60u);
  b.Release("a", 60);
  EXPECT_EQ(b.Held("a"), 0u);
  EXPECT_EQ(b.Held(), 0u);
  // Giving back more than is held, or for an account holding nothing, takes nothing from others.
  ASSERT_FALSE(b.Charge("workflow", "b", 10));
  b.Release("a", 5);
  b.Release("b", 50);
  EXPECT_EQ(b.Held(), 0u);
}

TEST(ValueBytes, CountsEveryNodeAndText) {
  const std::size_t scalar = ValueBytes(nlohmann::json(1));
  EXPECT_GT(ValueBytes(nlohmann::json(std::string(1000, 'x'))), 1000u);
  EXPECT_GT(ValueBytes(nlohmann::json{{"k", std::string(1000, 'x')}}), 1000u + scalar);
  EXPECT_EQ(ValueBytes(nlohmann::json::array({1, 2, 3})), 4 * scalar);
  // Nesting deeper than any stack would allow is counted all the same.
  nlohmann::json deep = 1;
  for (int i = 0; i < 200000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(ValueBytes(deep), 200001 * scalar);
}

}  // namespace
}  // namespace kuvo::limits
