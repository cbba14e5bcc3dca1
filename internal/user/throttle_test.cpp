#include "internal/user/throttle.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kuvo::user {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Books n failures for the name, each from its own address.
void failN(LoginThrottle& t, std::string_view name, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(t.Begin(name, "10.0.0." + std::to_string(i)).wait, seconds(0)) << name << " #" << i;
  }
}

TEST(LoginThrottle, NameLimitSlidesWithTheWindow) {
  timefmt::FakeClock clock;
  LoginThrottle t(clock);
  // One failure a minute: the sixth, a minute after the fifth, is refused until the first has
  // been in the window for its whole 15 minutes.
  for (int i = 0; i < kLoginFailuresPerName; ++i) {
    ASSERT_EQ(t.Begin("Deneme", "10.0.0." + std::to_string(i)).wait, seconds(0)) << i;
    clock.Advance(1min);
  }
  // Letter case and surrounding blanks name the same account.
  EXPECT_EQ(t.Begin("  DENEME ", "10.0.1.1").wait, seconds(10 * 60));
  EXPECT_EQ(t.Begin("deneme", "10.0.1.2").wait, seconds(10 * 60));  // a refusal books nothing
  EXPECT_EQ(t.Begin("baska", "10.0.1.3").wait, seconds(0));

  clock.Advance(10min - 1s);
  EXPECT_EQ(t.Begin("deneme", "10.0.1.4").wait, seconds(1));
  clock.Advance(1s);  // the first failure has left the window
  EXPECT_EQ(t.Begin("deneme", "10.0.1.5").wait, seconds(0));
  // Full again; the next passes when the second failure leaves, a minute later.
  EXPECT_EQ(t.Begin("deneme", "10.0.1.6").wait, seconds(60));
  clock.Advance(500ms);
  EXPECT_EQ(t.Begin("deneme", "10.0.1.7").wait, seconds(60));  // whole seconds, rounded up
}

TEST(LoginThrottle, SuccessClearsTheNameAndTakesBackTheAddressBooking) {
  timefmt::FakeClock clock;
  LoginThrottle t(clock);
  failN(t, "deneme", kLoginFailuresPerName - 1);
  ASSERT_EQ(t.Begin("deneme", "10.0.0.9").wait, seconds(0));
  t.Succeeded("Deneme", "10.0.0.9");
  failN(t, "deneme", kLoginFailuresPerName);
  EXPECT_GT(t.Begin("deneme", "10.0.0.9").wait, seconds(0));

  // The address keeps its failures; only the successful attempt is taken back.
  const std::string addr = "192.0.2.7";
  for (int i = 0; i < kLoginFailuresPerAddress; ++i) {
    ASSERT_EQ(t.Begin("ad" + std::to_string(i), addr).wait, seconds(0)) << i;
    if (i == 0) t.Succeeded("ad0", addr);
  }
  EXPECT_EQ(t.Begin("ad-son", addr).wait, seconds(0));
  EXPECT_EQ(t.Begin("ad-yeni", addr).wait, kLoginWindow);
}

TEST(LoginThrottle, AddressLimitCoversEveryName) {
  timefmt::FakeClock clock;
  LoginThrottle t(clock);
  for (int i = 0; i < kLoginFailuresPerAddress; ++i) {
    ASSERT_EQ(t.Begin("ad" + std::to_string(i), "192.0.2.1").wait, seconds(0)) << i;
  }
  EXPECT_EQ(t.Begin("hic-denenmemis", "192.0.2.1").wait, kLoginWindow);
  EXPECT_EQ(t.Begin("hic-denenmemis", "192.0.2.2").wait, seconds(0));
  // Without an address only the name counts.
  failN(t, "adsiz", kLoginFailuresPerName - 1);
  EXPECT_EQ(t.Begin("adsiz", "").wait, seconds(0));
  EXPECT_GT(t.Begin("adsiz", "").wait, seconds(0));
}

TEST(LoginThrottle, MemoryStaysBounded) {
  timefmt::FakeClock clock;
  LoginThrottle t(clock, {.PerName = 2,
                          .PerAddress = 100,
                          .Window = 1min,
                          .MaxKeys = 4,
                          .SharedSlots = 1});
  for (int i = 0; i < 50; ++i) {
    // Four names followed one by one, then every other counted in the one shared slot; none
    // of them has failed before, so none is refused.
    EXPECT_EQ(t.Begin("ad" + std::to_string(i), "10.1.0." + std::to_string(i)).wait, seconds(0))
        << i;
    EXPECT_LE(t.Tracked(), 8u);
  }
  // Names whose failures have all left the window make room, and a name being counted keeps
  // its count while newer names come in.
  clock.Advance(1min);
  ASSERT_EQ(t.Begin("hedef", "").wait, seconds(0));
  ASSERT_EQ(t.Begin("hedef", "").wait, seconds(0));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t.Begin("yeni" + std::to_string(i), "").wait, seconds(0));
  EXPECT_EQ(t.Begin("hedef", "").wait, 60s);
  EXPECT_LE(t.Tracked(), 8u);
  // A name far longer than any account's is kept short.
  EXPECT_EQ(t.Begin(std::string(1 << 20, 'x'), "").wait, seconds(0));
}

TEST(LoginThrottle, NameWithFailuresInItsWindowIsNeverPushedOut) {
  timefmt::FakeClock clock;
  LoginThrottle t(clock);
  for (int i = 0; i < kLoginFailuresPerName; ++i) {
    ASSERT_EQ(t.Begin("kurban", "198.51.100.1").wait, seconds(0)) << i;
  }
  clock.Advance(1s);
  // Far more other names than the table follows one by one, each address within its own limit.
  const int names = static_cast<int>(kLoginTrackedKeys) + 400;
  for (int i = 0; i < names; ++i) {
    const int a = i / kLoginFailuresPerAddress;
    (void)t.Begin("ad" + std::to_string(i),
                  "10.0." + std::to_string(a / 256) + "." + std::to_string(a % 256)).wait;
  }
  EXPECT_LE(t.Tracked(), 2 * kLoginTrackedKeys);
  EXPECT_EQ(t.Begin("kurban", "198.51.100.2").wait, kLoginWindow - 1s);
  // A name never seen still gets its turn while the table is full.
  EXPECT_EQ(t.Begin("yeni-gelen", "203.0.113.1").wait, seconds(0));
  clock.Advance(kLoginWindow - 1s);
  EXPECT_EQ(t.Begin("kurban", "198.51.100.2").wait, seconds(0));
}

// One key followed on its own, every other in the single slot, each step the same for both
// ways of judging a full slot except where the table says.
TEST(AttemptTable, FullSlotRefusesEveryKeyOrSparesThoseWithoutAttempts) {
  using Full = AttemptTable::FullSlot;
  for (const Full full : {Full::kRefuseAll, Full::kSpareUnfailed}) {
    SCOPED_TRACE(full == Full::kRefuseAll ? "refuse all" : "spare unfailed");
    const bool spare = full == Full::kSpareUnfailed;
    timefmt::FakeClock clock;
    AttemptTable t(3, 1min, 1, 1, full);
    auto wait = [&](const std::string& key) {
      return std::chrono::duration_cast<seconds>(t.Check(key, clock.Steady()).wait);
    };
    t.Book("ilk", clock.Steady());
    clock.Advance(10s);
    for (const char* key : {"a", "b", "c"}) {
      ASSERT_EQ(wait(key), seconds(0)) << key;
      t.Book(key, clock.Steady());
    }
    // The slot is full. A key with an attempt of its own there is refused until the slot has
    // room again; one without is refused early or spared.
    EXPECT_EQ(wait("a"), 60s);
    EXPECT_EQ(wait("taze"), spare ? 0s : 60s);
    EXPECT_EQ(t.Check("taze", clock.Steady()).spared, spare);
    // The key followed on its own keeps a count of its own.
    t.Book("ilk", clock.Steady());
    t.Book("ilk", clock.Steady());
    EXPECT_EQ(wait("ilk"), 50s);
    if (spare) {
      // A spared attempt takes the place of the slot's oldest, whose key is spared in turn.
      clock.Advance(5s);
      t.Book("taze", clock.Steady());
      EXPECT_EQ(wait("taze"), 55s);  // when the slot has room: b's attempt leaves
      EXPECT_EQ(wait("a"), 0s);
      EXPECT_TRUE(t.Check("a", clock.Steady()).spared);
      // Forgetting a key in the slot drops its own attempts and nobody else's.
      t.Forget("taze");
      EXPECT_EQ(wait("taze"), 0s);
      EXPECT_FALSE(t.Check("taze", clock.Steady()).spared);  // the slot has room
      EXPECT_EQ(wait("b"), 0s);
      t.Book("taze", clock.Steady());
      EXPECT_EQ(wait("b"), 55s);
      t.TakeBack("b");
      EXPECT_EQ(wait("c"), 0s);
    } else {
      // Taking back a key's attempt frees its place for all.
      t.TakeBack("b");
      EXPECT_EQ(wait("taze"), 0s);
    }
  }
}

TEST(LoginThrottle, NameWithoutFailuresGetsInWhenTheSlotsAreFull) {
  timefmt::FakeClock clock;
  // One name followed on its own; every other shares the single slot.
  LoginThrottle t(clock, {.PerName = 3, .PerAddress = 4, .Window = 1min, .MaxKeys = 1,
                          .SharedSlots = 1});
  ASSERT_EQ(t.Begin("ilk", "").wait, seconds(0));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t.Begin("hedef", "").wait, seconds(0)) << i;
  // The slot holds three failures, all hedef's: hedef is refused, a name that never failed
  // is not, up to its address's limit.
  EXPECT_EQ(t.Begin("hedef", "192.0.2.1").wait, 60s);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t.Begin("taze" + std::to_string(i), "192.0.2.1").wait, seconds(0)) << i;
  }
  EXPECT_EQ(t.Begin("taze-son", "192.0.2.1").wait, 60s);
  // A spared name that failed is refused while the slot stays full, and a success clears it.
  clock.Advance(1s);
  ASSERT_EQ(t.Begin("kurban", "192.0.2.2").wait, seconds(0));
  EXPECT_EQ(t.Begin("kurban", "192.0.2.3").wait, 59s);  // until the slot's oldest failure leaves
  t.Succeeded("kurban", "192.0.2.2");
  EXPECT_EQ(t.Begin("kurban", "192.0.2.3").wait, seconds(0));
  // A name counted in the slot stays there while its failures are in the window, though the
  // name followed on its own has made room meanwhile.
  clock.Advance(59s);
  EXPECT_EQ(t.Begin("kurban", "192.0.2.4").wait, seconds(0));
  EXPECT_EQ(t.Begin("kurban", "192.0.2.4").wait, seconds(0));
  EXPECT_EQ(t.Begin("kurban", "192.0.2.4").wait, 1s);
}

TEST(LoginThrottle, ChecksUnderWayPerNameAndPerAddress) {
  LoginThrottle t;
  auto a = t.Enter("Ortak", "192.0.2.1");
  ASSERT_TRUE(a);
  EXPECT_FALSE(t.Enter(" ORTAK ", "198.51.100.1"));  // the same name, from anywhere
  auto b = t.Enter("ikinci", "192.0.2.1");
  ASSERT_TRUE(b);
  EXPECT_FALSE(t.Enter("ucuncu", "192.0.2.1"));      // the address has two under way
  EXPECT_FALSE(t.Enter("ucuncu", "[::ffff:192.0.2.1]"));
  auto c = t.Enter("ucuncu", "198.51.100.1");
  ASSERT_TRUE(c);
  {
    auto moved = std::move(*a);
    a.reset();  // a moved-from check counts nothing
    EXPECT_FALSE(t.Enter("ortak", ""));
  }
  // Both places are free again once the check has ended.
  EXPECT_TRUE(t.Enter("ortak", "192.0.2.1"));
  auto no_address = t.Enter("adressiz", "");
  ASSERT_TRUE(no_address);
  EXPECT_FALSE(t.Enter("adressiz", ""));
}

TEST(LoginThrottle, WhenFreeWakesOnceTheCheckInTheWayEnds) {
  LoginThrottle t;
  int by_name = 0, by_address = 0, at_once = 0;
  auto a = t.Enter("ortak", "192.0.2.1");
  auto b = t.Enter("ikinci", "192.0.2.1");
  ASSERT_TRUE(a && b);
  t.WhenFree("ORTAK", "198.51.100.1", [&] { ++by_name; });
  t.WhenFree("ucuncu", "192.0.2.1", [&] { ++by_address; });
  t.WhenFree("serbest", "203.0.113.1", [&] { ++at_once; });
  EXPECT_EQ(at_once, 1);
  EXPECT_EQ(t.Waiting(), 2u);
  b.reset();  // a check of the address, not of the name
  EXPECT_EQ(by_address, 1);
  EXPECT_EQ(by_name, 0);
  EXPECT_EQ(t.Waiting(), 1u);
  a.reset();
  EXPECT_EQ(by_name, 1);
  EXPECT_EQ(by_address, 1);
  EXPECT_EQ(t.Waiting(), 0u);
}

// Logins one after another, each at the fake clock's time once it has moved by the step's
// advance: what Begin answers, and for one that passes, whether its password was right.
TEST(LoginThrottle, ChecksArePacedPerNameAndPerAddressWhateverTheirOutcome) {
  struct Step {
    std::chrono::milliseconds advance;
    std::string name, address;
    seconds wait;          // what Begin answers
    bool paced = false;    // refused by the pace alone
    bool right = true;     // the password of a login that passes was right
    int times = 1;         // the same step so many times over
  };
  const seconds window = std::chrono::duration_cast<seconds>(kLoginWindow);
  struct Case {
    std::string what;
    std::vector<Step> steps;
  } cases[] = {
      {"a name has its burst, then one check an interval, from any address",
       {{0ms, "deneme", "", 0s, false, true, kCheckBurstPerName},
        {0ms, " DENEME", "", 2s, true},
        {0ms, "deneme", "192.0.2.1", 2s, true},
        {0ms, "baska", "", 0s},
        {1500ms, "deneme", "", 1s, true},  // whole seconds, rounded up
        {500ms, "deneme", "", 0s},
        {0ms, "deneme", "", 2s, true},
        {20s, "deneme", "", 0s, false, true, kCheckBurstPerName},
        {0ms, "deneme", "", 2s, true}}},
      {"a refused login takes no check and books no failure",
       {{0ms, "deneme", "", 0s, false, true, kCheckBurstPerName},
        {0ms, "deneme", "", 2s, true, true, 3 * kLoginFailuresPerName},
        {2s, "deneme", "", 0s, false, false},
        {0ms, "deneme", "", 2s, true}}},
      {"an address's burst covers every name, then one check a half second",
       {{0ms, "ad1", "192.0.2.1", 0s, false, true, kCheckBurstPerAddress / 3},
        {0ms, "ad2", "192.0.2.1", 0s, false, true, kCheckBurstPerAddress / 3},
        {0ms, "ad3", "192.0.2.1", 0s, false, true, kCheckBurstPerAddress / 3},
        {0ms, "ad4", "192.0.2.1", 1s, true},
        {0ms, "ad4", "[::ffff:192.0.2.1]", 1s, true},
        {0ms, "ad4", "192.0.2.2", 0s},
        {0ms, "ad4", "", 0s},
        {500ms, "ad5", "192.0.2.1", 0s},
        {0ms, "ad6", "192.0.2.1", 1s, true}}},
      {"the failure limit comes first, with its own wait",
       {{0ms, "deneme", "", 0s, false, true, kCheckBurstPerName - kLoginFailuresPerName + 1},
        {0ms, "deneme", "", 0s, false, false, kLoginFailuresPerName - 1},
        {0ms, "deneme", "", 2s, true},
        {2s, "deneme", "", 0s, false, false},
        {0ms, "deneme", "", window - 2s}}},
      {"strangers' wrong passwords leave the owner its logins",
       {{0ms, "sahip", "203.0.113.1", 0s, false, false, kLoginFailuresPerName - 1},
        {0ms, "sahip", "192.0.2.9", 0s},
        {0ms, "sahip", "203.0.113.2", 0s, false, false, kLoginFailuresPerName - 1},
        {0ms, "sahip", "192.0.2.9", 0s}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    timefmt::FakeClock clock;
    LoginThrottle t(clock);
    for (std::size_t i = 0; i < tc.steps.size(); ++i) {
      const Step& step = tc.steps[i];
      clock.Advance(step.advance);
      for (int n = 0; n < step.times; ++n) {
        SCOPED_TRACE("step " + std::to_string(i) + " #" + std::to_string(n));
        const LoginThrottle::Attempt got = t.Begin(step.name, step.address);
        ASSERT_EQ(got.wait, step.wait);
        EXPECT_EQ(got.paced > timefmt::Duration::zero(), step.paced);
        if (step.paced) {
          EXPECT_LE(got.paced, std::chrono::nanoseconds(got.wait));
        }
        if (got.wait == 0s && step.right) t.Succeeded(step.name, step.address);
      }
    }
  }
}

// What an address alone refuses is what Enter and Begin would refuse for any name, and asking
// counts nothing.
TEST(LoginThrottle, RefusedAddressIsWhatEveryNameFromItWouldGet) {
  timefmt::FakeClock clock;
  LoginThrottle t(clock);
  const std::string addr = "192.0.2.1";
  const auto refused = [&] {
    const LoginThrottle::AddressRefusal r = t.RefusedAddress(addr);
    return r.busy || r.attempt.wait > 0s;
  };
  for (int i = 0; i < 3 * kCheckBurstPerAddress; ++i) ASSERT_FALSE(refused()) << i;
  EXPECT_EQ(t.Begin("ad", addr).wait, 0s);

  // Its checks under way at their limit, for a name never seen.
  {
    auto a = t.Enter("bir", addr);
    auto b = t.Enter("iki", addr);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(t.RefusedAddress(addr).busy);
    EXPECT_TRUE(t.RefusedAddress("[::ffff:192.0.2.1]").busy);
    EXPECT_FALSE(t.RefusedAddress("192.0.2.2").busy);
    EXPECT_FALSE(t.Enter("yeni", addr));
  }
  EXPECT_FALSE(refused());

  // Its pace, with Begin's wait.
  for (int i = 1; i < kCheckBurstPerAddress; ++i) {
    ASSERT_EQ(t.Begin("ad" + std::to_string(i), addr).wait, 0s) << i;
    t.Succeeded("ad" + std::to_string(i), addr);
  }
  const LoginThrottle::AddressRefusal paced = t.RefusedAddress(addr);
  const LoginThrottle::Attempt begun = t.Begin("hic-denenmemis", addr);
  EXPECT_FALSE(paced.busy);
  EXPECT_EQ(paced.attempt.wait, begun.wait);
  EXPECT_GT(paced.attempt.paced, timefmt::Duration::zero());
  EXPECT_EQ(paced.attempt.paced, begun.paced);

  // Its failures, with Begin's wait.
  clock.Advance(1h);
  for (int i = 0; i < kLoginFailuresPerAddress; ++i) {
    clock.Advance(kCheckIntervalPerAddress);
    ASSERT_FALSE(refused()) << i;
    ASSERT_EQ(t.Begin("yanlis" + std::to_string(i), addr).wait, 0s) << i;
  }
  clock.Advance(kCheckIntervalPerAddress);
  const LoginThrottle::AddressRefusal failed = t.RefusedAddress(addr);
  EXPECT_EQ(failed.attempt.paced, timefmt::Duration::zero());
  EXPECT_EQ(failed.attempt.wait, t.Begin("hic-denenmemis", addr).wait);
  EXPECT_GT(failed.attempt.wait, 0s);
  // Without an address nothing is refused.
  EXPECT_FALSE(t.RefusedAddress("").busy);
  EXPECT_EQ(t.RefusedAddress("").attempt.wait, 0s);
}

// The wall clock may step either way (an NTP step, a clock set by hand); the pace of checks,
// the failures' window and the registrations' window go by the time that passed, so a step
// neither holds a login back for its length nor hands out a fresh allowance.
TEST(LoginThrottle, AStepOfTheWallClockChangesNoWait) {
  for (const timefmt::Duration step : {timefmt::Duration(-1h), timefmt::Duration(1h)}) {
    SCOPED_TRACE(timefmt::FormatDuration(step));
    timefmt::FakeClock clock;
    LoginThrottle t(clock);
    RegisterThrottle r(clock);
    for (int i = 0; i < kCheckBurstPerName; ++i) {
      ASSERT_EQ(t.Begin("deneme", "").wait, seconds(0)) << i;
      t.Succeeded("deneme", "");
    }
    failN(t, "yanlis", kLoginFailuresPerName);
    for (int i = 0; i < kRegistrationsPerAddress; ++i) ASSERT_EQ(r.Begin("192.0.2.1"), 0s) << i;

    clock.Set(clock.Now() + step);
    const LoginThrottle::Attempt paced = t.Begin("deneme", "");
    EXPECT_EQ(paced.wait, std::chrono::duration_cast<seconds>(kCheckIntervalPerName));
    EXPECT_EQ(paced.paced, kCheckIntervalPerName);
    EXPECT_EQ(t.Begin("yanlis", "").wait, kLoginWindow);
    EXPECT_EQ(r.Begin("192.0.2.1"), kLoginWindow);

    clock.Advance(kCheckIntervalPerName);
    EXPECT_EQ(t.Begin("deneme", "").wait, seconds(0));
    clock.Advance(kLoginWindow - kCheckIntervalPerName);
    EXPECT_EQ(t.Begin("yanlis", "").wait, seconds(0));
    EXPECT_EQ(r.Begin("192.0.2.1"), 0s);
  }
}

TEST(PaceTable, FollowsAtMostMaxKeysAndNeverDropsOneThatSpent) {
  timefmt::FakeClock clock;
  PaceTable t(2, 1s, 3);
  auto wait = [&](const std::string& key) { return t.Wait(key, clock.Steady()) > 0s; };
  for (const char* key : {"a", "b", "c"}) {
    t.Take(key, clock.Steady());
    t.Take(key, clock.Steady());
    EXPECT_TRUE(wait(key)) << key;
  }
  // No room: a key beyond those is not followed, so it is not held back either.
  for (int i = 0; i < 5; ++i) t.Take("d", clock.Steady());
  EXPECT_FALSE(wait("d"));
  EXPECT_EQ(t.Keys(), 3u);
  clock.Advance(1s);
  t.Take("a", clock.Steady());
  t.Take("d", clock.Steady());  // every key still spent some of its burst
  EXPECT_EQ(t.Keys(), 3u);
  // b and c are whole again and make room; a, having spent since, is kept with what it spent.
  clock.Advance(1s);
  t.Take("d", clock.Steady());
  t.Take("d", clock.Steady());
  EXPECT_TRUE(wait("d"));
  EXPECT_EQ(t.Keys(), 2u);
  t.Take("a", clock.Steady());
  EXPECT_TRUE(wait("a"));
  EXPECT_FALSE(wait("b"));
}

TEST(LoginThrottle, HeldRefusalsRunWhenDueAtMostSoManyAndAllAtClose) {
  LoginThrottle t(timefmt::System(), {.HeldRefusals = 3});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  auto push = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      ran.push_back(n);
      cv.notify_all();
    };
  };
  // Far enough apart that neither runs before the refusal below, however loaded the machine.
  ASSERT_TRUE(t.Hold(2s, push(2)));
  ASSERT_TRUE(t.Hold(1s, push(1)));
  ASSERT_TRUE(t.Hold(1h, push(3)));
  EXPECT_FALSE(t.Hold(0ms, push(0)));  // as many held as allowed
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  }
  EXPECT_EQ(t.Held(), 1u);
  EXPECT_TRUE(t.Hold(1h, push(4)));
  // Closing answers what is held at once and holds nothing more.
  t.Close();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(t.Held(), 0u);
  EXPECT_FALSE(t.Hold(0ms, push(5)));
  t.Close();
  EXPECT_EQ(ran.size(), 4u);
}

TEST(LoginThrottle, AddressLimitCountsAnIPv6SubnetAsOne) {
  timefmt::FakeClock clock;
  LoginThrottle t(clock);
  // Every failure from another address of the same /64.
  for (int i = 0; i < kLoginFailuresPerAddress; ++i) {
    const std::string from = "[2001:db8:0:7::" + std::to_string(i + 1) + "]";
    ASSERT_EQ(t.Begin("ad" + std::to_string(i), from).wait, seconds(0)) << i;
  }
  EXPECT_EQ(t.Begin("baska", "[2001:db8:0:7:ffff:ffff:ffff:ffff]").wait, kLoginWindow);
  EXPECT_EQ(t.Begin("baska", "[2001:db8:0:8::1]").wait, seconds(0));
  // An IPv4 client seen through an IPv6 socket is that IPv4 client.
  for (int i = 0; i < kLoginFailuresPerAddress; ++i) {
    ASSERT_EQ(t.Begin("v4-" + std::to_string(i), "192.0.2.9").wait, seconds(0)) << i;
  }
  EXPECT_EQ(t.Begin("v4-son", "[::ffff:192.0.2.9]").wait, kLoginWindow);
}

TEST(RegisterThrottle, LimitsEachAddressOverTheWindow) {
  timefmt::FakeClock clock;
  RegisterThrottle t(clock);
  for (int i = 0; i < kRegistrationsPerAddress; ++i) {
    ASSERT_EQ(t.Begin("[2001:db8::" + std::to_string(i + 1) + "]"), seconds(0)) << i;
    clock.Advance(1s);
  }
  const seconds full = kLoginWindow - seconds(kRegistrationsPerAddress);
  EXPECT_EQ(t.Begin("[2001:db8::ab]"), full);
  EXPECT_EQ(t.Begin("[2001:db8::ab]"), full);  // a refusal books nothing
  EXPECT_EQ(t.Begin("192.0.2.1"), seconds(0));
  EXPECT_EQ(t.Begin(""), seconds(0));  // no address, nothing to count by
  clock.Advance(full);
  EXPECT_EQ(t.Begin("[2001:db8::ab]"), seconds(0));
  EXPECT_EQ(t.Begin("[2001:db8::ab]"), seconds(1));
}

TEST(RegisterThrottle, NewcomerGetsInWhenTheTableIsFull) {
  timefmt::FakeClock clock;
  // Two addresses followed one by one; every other shares the single slot of two places.
  RegisterThrottle t(clock, {.PerAddress = 2, .Window = 1min, .MaxKeys = 2, .SharedSlots = 1});
  for (const char* addr : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.3"}) {
    ASSERT_EQ(t.Begin(addr), seconds(0)) << addr;
  }
  EXPECT_EQ(t.Begin("192.0.2.3"), 60s);
  // An address that never registered gets in, once.
  EXPECT_EQ(t.Begin("[2001:db8::1]"), seconds(0));
  EXPECT_EQ(t.Begin("[2001:db8::2]"), 60s);  // the same /64
  EXPECT_EQ(t.Begin("198.51.100.7"), seconds(0));
}

TEST(RegisterThrottle, NewcomersBeyondAFullTableShareABudget) {
  timefmt::FakeClock clock;
  RegisterThrottle t(clock, {.PerAddress = 2,
                             .Window = 1min,
                             .MaxKeys = 1,
                             .SharedSlots = 1,
                             .SparedPerWindow = 3});
  ASSERT_EQ(t.Begin("192.0.2.1"), seconds(0));  // followed on its own
  ASSERT_EQ(t.Begin("192.0.2.2"), seconds(0));  // the slot, with room
  ASSERT_EQ(t.Begin("192.0.2.2"), seconds(0));  // the slot, full
  // Three newcomers at once, then one every 20 s.
  for (int i = 3; i < 6; ++i) ASSERT_EQ(t.Begin("192.0.2." + std::to_string(i)), seconds(0)) << i;
  EXPECT_EQ(t.Begin("192.0.2.6"), 20s);
  // An address followed on its own draws nothing from the budget.
  EXPECT_EQ(t.Begin("192.0.2.1"), seconds(0));
  EXPECT_EQ(t.Begin("192.0.2.6"), 20s);
  clock.Advance(15s);
  EXPECT_EQ(t.Begin("192.0.2.6"), 5s);
  clock.Advance(5s);
  EXPECT_EQ(t.Begin("192.0.2.6"), seconds(0));
  EXPECT_EQ(t.Begin("192.0.2.7"), 20s);
}

}  // namespace
}  // namespace kuvo::user
