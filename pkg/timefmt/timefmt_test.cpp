/*
 * Checks the text forms in both directions with tables of input and expected result, and the
 * clocks by moving a fake one. Accepted and rejected inputs have separate tables, and rejected
 * ones must also wrap the matching error constant. The duration formatter's table feeds each
 * expected text back through the parser, so it covers the round trip as well. The local-time test
 * sets $TZ for the whole process and is skipped on a machine without zone data.
 */
#include "pkg/timefmt/timefmt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace kuvo::timefmt {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T12:30:45Z
constexpr Time kNoon{std::chrono::seconds{1714566645}};

TEST(ParseDurationTest, Accepted) {
  struct Case {
    std::string in;
    Duration want;
  };
  // The last two rows are the ends of int64; the negative one is one larger in magnitude, which
  // the parser accepts only with a minus sign.
  const std::vector<Case> cases = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"1h30m", 90min},
      {"-1.5s", -1500ms},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\u00B5s", 1us},  // micro sign
      {"1\u03BCs", 1us},  // Greek mu
      {"2h45m0.5s", 2h + 45min + 500ms},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"10ns", 10ns},
      {"1h1h", 2h},
      {"0.000000001s", 1ns},
      {"1.0000000001s", 1s},  // digits beyond nanoseconds are dropped
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT ends the test here, so *got below is never read from an error.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseDurationTest, Rejected) {
  struct Case {
    std::string in;
    std::string message;
  };
  // The message quotes the whole input even when only a part is at fault, and bytes outside ASCII
  // appear in hex: ş is \xc5\x9f. "3000000h" fails on the multiplication, as 2562047 is the most
  // hours that fit, while the twenty nines fail as the digits are read.
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1m2", R"(time: missing unit in duration "1m2")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1ş", R"(time: unknown unit "\xc5\x9f" in duration "1\xc5\x9f")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.message);
    // The cause has to survive the added text, so that callers can test for the constant.
    EXPECT_TRUE(errors::Is(got.error(), kErrInvalidDuration));
  }
}

TEST(FormatDurationTest, Table) {
  struct Case {
    Duration in;
    std::string want;
  };
  // The largest value is 9223372036 whole seconds, which is 2562047 hours, 47 minutes and 16
  // seconds.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00B5s"},
      {1us, "1\u00B5s"},
      {300ms, "300ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {-1500ms, "-1.5s"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {2h + 45min + 500ms, "2h45m0.5s"},
      {3h + 1ns, "3h0m0.000000001s"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
    // Every formatted duration reads back as itself.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.in) << c.want;
  }
}

TEST(RFC3339Test, Format) {
  struct Case {
    Time in;
    std::string nano, whole;
  };
  // The row 1ns before the epoch shows the rounding down: it belongs to the last second of 1969.
  // These rows need a Time that counts nanoseconds, since adding 1ns to a coarser one would not
  // convert back.
  const std::vector<Case> cases = {
      {kNoon, "2024-05-01T12:30:45Z", "2024-05-01T12:30:45Z"},
      {kNoon + 120ms, "2024-05-01T12:30:45.12Z", "2024-05-01T12:30:45Z"},
      {kNoon + 999999999ns, "2024-05-01T12:30:45.999999999Z", "2024-05-01T12:30:45Z"},
      {kNoon + 1ns, "2024-05-01T12:30:45.000000001Z", "2024-05-01T12:30:45Z"},
      {Time{} - 1ns, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {Time{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      // The ends of what Time holds, and a time within the first day of its range.
      {Time::min(), "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z"},
      {Time::min() + 1h, "1677-09-21T01:12:43.145224192Z", "1677-09-21T01:12:43Z"},
      {Time::max(), "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.in), c.nano);
    EXPECT_EQ(FormatRFC3339(c.in), c.whole);
  }
}

TEST(RFC3339Test, ParseAccepted) {
  struct Case {
    std::string in;
    Time want;
  };
  // Offsets are taken off the clock time, so 08:00:45-04:30 is 12:30:45Z. The half second before
  // 1970 is second -1 plus 500'000'000 nanoseconds. The last row is the zero instant written in
  // another zone.
  const std::vector<Case> cases = {
      {"2024-05-01T12:30:45Z", kNoon},
      {"2024-05-01T12:30:45.12Z", kNoon + 120ms},
      {"2024-05-01T12:30:45.123456789Z", kNoon + 123456789ns},
      {"2024-05-01T12:30:45.1234567891Z", kNoon + 123456789ns},
      {"2024-05-01T15:30:45+03:00", kNoon},
      {"2024-05-01T08:00:45-04:30", kNoon},
      {"2024-02-29T00:00:00Z", Time{std::chrono::seconds{1709164800}}},
      {"1969-12-31T23:59:59.5Z", Time{} - 500ms},
      {"0001-01-01T00:00:00Z", Time{}},
      {"0001-01-01T03:00:00+03:00", Time{}},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(RFC3339Test, ParseRejected) {
  // The row without a zone and the one with month 5 as a single digit have 19 characters and fail
  // on length alone. Leap seconds, lower-case letters and a trailing space are refused too.
  const std::vector<std::string> cases = {
      "",
      "garbage",
      "2024-05-01",
      "2024-05-01T12:30:45",
      "2024-05-01 12:30:45Z",
      "2024-05-01t12:30:45Z",
      "2024-05-01T12:30:45z",
      "2024-5-01T12:30:45Z",
      "2024-13-01T12:30:45Z",
      "2023-02-29T12:30:45Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T12:60:00Z",
      "2024-05-01T12:30:60Z",
      "2024-05-01T12:30:45.Z",
      "2024-05-01T12:30:45+0300",
      "2024-05-01T12:30:45+24:00",
      "2024-05-01T12:30:45Z ",
      "9999-01-01T00:00:00Z",  // beyond what Time holds
  };
  for (const auto& in : cases) {
    auto got = ParseRFC3339(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_TRUE(errors::Is(got.error(), kErrInvalidTime)) << in;
  }
}

TEST(RFC3339Test, LocalForms) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Istanbul")) {
    GTEST_SKIP() << "no time zone database";
  }
  ::setenv("TZ", "Europe/Istanbul", 1);
  // Three hours are added and .123456789 is cut to .123, not rounded.
  EXPECT_EQ(FormatLogTime(kNoon + 123456789ns), "2024-05-01T15:30:45.123+03:00");
  EXPECT_EQ(FormatLogTime(kNoon), "2024-05-01T15:30:45.000+03:00");
  EXPECT_EQ(FormatRFC3339NanoLocal(kNoon + 5ms), "2024-05-01T15:30:45.005+03:00");
  // 2010-01-01T00:00:00Z, when Istanbul was at +02:00.
  EXPECT_EQ(FormatLogTime(Time{std::chrono::seconds{1262304000}}), "2010-01-01T02:00:00.000+02:00");
  // The offset is added without overflow at the end of what Time holds.
  EXPECT_EQ(FormatLogTime(Time::max()), "2262-04-12T02:47:16.854+03:00");

  // A change of $TZ is seen at once; an empty one means UTC.
  ::setenv("TZ", "Asia/Kolkata", 1);
  // Half an hour of offset carries into the hour: 12:30 plus 05:30 is 18:00.
  EXPECT_EQ(FormatLogTime(kNoon), "2024-05-01T18:00:45.000+05:30");
  ::setenv("TZ", "", 1);
  EXPECT_EQ(FormatLogTime(kNoon), "2024-05-01T12:30:45.000Z");
  EXPECT_EQ(LocalZone(), nullptr);
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(kNoon);
  EXPECT_EQ(clock.Now(), kNoon);
  clock.Advance(90s);
  EXPECT_EQ(clock.Now(), kNoon + 90s);
  // Read after the first Advance, so the comparison below sees only what Set does.
  const Instant before = clock.Steady();
  clock.Set(Time{});
  EXPECT_TRUE(IsZero(clock.Now()));
  // A step of the wall clock is no time passing.
  EXPECT_EQ(clock.Steady(), before);
  clock.Advance(2s);
  EXPECT_EQ(clock.Steady(), before + 2s);
  EXPECT_EQ(FormatRFC3339(FakeClock().Now()), "2024-01-01T00:00:00Z");
  EXPECT_FALSE(IsZero(System().Now()));
}

}  // namespace
}  // namespace kuvo::timefmt
