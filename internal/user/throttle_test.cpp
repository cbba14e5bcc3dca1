#include "internal/user/throttle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kuvo::user {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Books n failures for the name, each from its own address.
void failN(LoginThrottle& t, std::string_view name, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(t.Begin(name, "10.0.0." + std::to_string(i)), seconds(0)) << name << " #" << i;
  }
}

TEST(LoginThrottle, NameLimitSlidesWithTheWindow) {
  timefmt::FakeClock clock;
  LoginThrottle t(clock);
  // One failure a minute: the sixth, a minute after the fifth, is refused until the first has
  // been in the window for its whole 15 minutes.
  for (int i = 0; i < kLoginFailuresPerName; ++i) {
    ASSERT_EQ(t.Begin("Deneme", "10.0.0." + std::to_string(i)), seconds(0)) << i;
    clock.Advance(1min);
  }
  // Letter case and surrounding blanks name the same account.
  EXPECT_EQ(t.Begin("  DENEME ", "10.0.1.1"), seconds(10 * 60));
  EXPECT_EQ(t.Begin("deneme", "10.0.1.2"), seconds(10 * 60));  // a refusal books nothing
  EXPECT_EQ(t.Begin("baska", "10.0.1.3"), seconds(0));

  clock.Advance(10min - 1s);
  EXPECT_EQ(t.Begin("deneme", "10.0.1.4"), seconds(1));
  clock.Advance(1s);  // the first failure has left the window
  EXPECT_EQ(t.Begin("deneme", "10.0.1.5"), seconds(0));
  // Full again; the next passes when the second failure leaves, a minute later.
  EXPECT_EQ(t.Begin("deneme", "10.0.1.6"), seconds(60));
  clock.Advance(500ms);
  EXPECT_EQ(t.Begin("deneme", "10.0.1.7"), seconds(60));  // whole seconds, rounded up
}

TEST(LoginThrottle, SuccessClearsTheNameAndTakesBackTheAddressBooking) {
  timefmt::FakeClock clock;
  LoginThrottle t(clock);
  failN(t, "deneme", kLoginFailuresPerName - 1);
  ASSERT_EQ(t.Begin("deneme", "10.0.0.9"), seconds(0));
  t.Succeeded("Deneme", "10.0.0.9");
  failN(t, "deneme", kLoginFailuresPerName);
  EXPECT_GT(t.Begin("deneme", "10.0.0.9"), seconds(0));

  // The address keeps its failures; only the successful attempt is taken back.
  const std::string addr = "192.0.2.7";
  for (int i = 0; i < kLoginFailuresPerAddress; ++i) {
    ASSERT_EQ(t.Begin("ad" + std::to_string(i), addr), seconds(0)) << i;
    if (i == 0) t.Succeeded("ad0", addr);
  }
  EXPECT_EQ(t.Begin("ad-son", addr), seconds(0));
  EXPECT_EQ(t.Begin("ad-yeni", addr), kLoginWindow);
}

TEST(LoginThrottle, AddressLimitCoversEveryName) {
  timefmt::FakeClock clock;
  LoginThrottle t(clock);
  for (int i = 0; i < kLoginFailuresPerAddress; ++i) {
    ASSERT_EQ(t.Begin("ad" + std::to_string(i), "192.0.2.1"), seconds(0)) << i;
  }
  EXPECT_EQ(t.Begin("hic-denenmemis", "192.0.2.1"), kLoginWindow);
  EXPECT_EQ(t.Begin("hic-denenmemis", "192.0.2.2"), seconds(0));
  // Without an address only the name counts.
  failN(t, "adsiz", kLoginFailuresPerName - 1);
  EXPECT_EQ(t.Begin("adsiz", ""), seconds(0));
  EXPECT_GT(t.Begin("adsiz", ""), seconds(0));
}

TEST(LoginThrottle, MemoryStaysBounded) {
  timefmt::FakeClock clock;
  LoginThrottle t(clock, {.PerName = 2, .PerAddress = 100, .Window = 1min, .MaxKeys = 4});
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(t.Begin("ad" + std::to_string(i), "10.1.0." + std::to_string(i)), seconds(0));
    EXPECT_LE(t.Tracked(), 8u);
  }
  // A full table gives up the key idle longest, so a name being counted now keeps its count
  // while newer names come in.
  clock.Advance(1s);
  ASSERT_EQ(t.Begin("hedef", ""), seconds(0));
  ASSERT_EQ(t.Begin("hedef", ""), seconds(0));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t.Begin("yeni" + std::to_string(i), ""), seconds(0));
  EXPECT_EQ(t.Begin("hedef", ""), 60s);
  EXPECT_LE(t.Tracked(), 8u);
  // A name far longer than any account's is kept short.
  EXPECT_EQ(t.Begin(std::string(1 << 20, 'x'), ""), seconds(0));
}

}  // namespace
}  // namespace kuvo::user
