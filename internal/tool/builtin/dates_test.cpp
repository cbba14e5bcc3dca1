/*
 * Calls the date handlers directly with JSON input and compares either the whole result object or,
 * on refusal, the tool name and the exact Turkish reason. Dates are given outright, except in the
 * test where a blank end date makes the handler ask a fake clock for today. countWorkdays is
 * checked separately, against a plain walk over the days.
 */
#include "internal/tool/builtin/dates.hpp"

#include <gtest/gtest.h>

#include "internal/tool/builtin/test_helpers.hpp"

#include "pkg/timefmt/timefmt.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {
namespace {

using nlohmann::json;
using testutil::reasonOf;
using testutil::toolOf;
constexpr auto named = testutil::toolNamed;

// 2024-06-10T22:30:00Z: still 10 June in UTC, already 11 June in Istanbul.
Options clockAt(std::int64_t unix_seconds) {
  Options o;
  // Adding Unix seconds to a default Time relies on that value being the Unix epoch.
  o.Clock = std::make_shared<timefmt::FakeClock>(timefmt::Time{} +
                                                 std::chrono::seconds(unix_seconds));
  return o;
}
constexpr std::int64_t kLateJune10 = 1718058600;

// The result comes back in date order whichever way round the input was. days is the plain
// difference while workdays counts both ends, so Monday 2024-06-03 to itself is 0 days but 1
// workday. weeks and months are whole ones only: 30 days give 4 weeks, and 15 January to 14 March
// is 1 month because the second ends on the 15th. The full range is 3652425 days counting both
// ends, exactly 521775 weeks, hence 521775 * 5 = 2608875 workdays.
TEST(DateDiffTest, Spans) {
  struct Case {
    std::string from, to;
    json want;
  };
  const std::vector<Case> cases = {
      {"2024-01-01", "2024-01-31",
       {{"from", "2024-01-01"}, {"to", "2024-01-31"}, {"days", 30}, {"weeks", 4},
        {"workdays", 23}, {"months", 0}}},
      {"2024-01-31", "2024-01-01",
       {{"from", "2024-01-01"}, {"to", "2024-01-31"}, {"days", 30}, {"weeks", 4},
        {"workdays", 23}, {"months", 0}}},
      {"2024-01-31", "2024-02-29",
       {{"from", "2024-01-31"}, {"to", "2024-02-29"}, {"days", 29}, {"weeks", 4},
        {"workdays", 22}, {"months", 0}}},
      {"2024-01-15", "2024-03-14",
       {{"from", "2024-01-15"}, {"to", "2024-03-14"}, {"days", 59}, {"weeks", 8},
        {"workdays", 44}, {"months", 1}}},
      {"2024-06-01", "2024-06-02",
       {{"from", "2024-06-01"}, {"to", "2024-06-02"}, {"days", 1}, {"weeks", 0},
        {"workdays", 0}, {"months", 0}}},
      {"2024-06-03", "2024-06-03",
       {{"from", "2024-06-03"}, {"to", "2024-06-03"}, {"days", 0}, {"weeks", 0},
        {"workdays", 1}, {"months", 0}}},
      {"2024-06-01", " 2024-06-01 ",
       {{"from", "2024-06-01"}, {"to", "2024-06-01"}, {"days", 0}, {"weeks", 0},
        {"workdays", 0}, {"months", 0}}},
      {"1453-05-29", "2024-05-29",
       {{"from", "1453-05-29"}, {"to", "2024-05-29"}, {"days", 208554}, {"weeks", 29793},
        {"workdays", 148968}, {"months", 6852}}},
      {"0000-01-01", "9999-12-31",
       {{"from", "0000-01-01"}, {"to", "9999-12-31"}, {"days", 3652424}, {"weeks", 521774},
        {"workdays", 2608875}, {"months", 119999}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " " + c.to);
    auto got = dateDiffHandler(Options{}, named("date.diff"), {{"from", c.from}, {"to", c.to}});
    // ASSERT leaves the test here on an error, so the result is not dereferenced below without a
    // value.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// At 22:30 UTC Istanbul, three hours ahead, is at 01:30 the next day, while New York, four hours
// behind in June, is at 18:30 the same day. A blank zone counts as UTC, and spaces around a name
// are dropped.
TEST(DateDiffTest, TodayIsTheClocksDateInTheZone) {
  const Options o = clockAt(kLateJune10);
  struct Case {
    // null stands for leaving the timezone key out of the input altogether.
    json zone;
    std::string to;
  } cases[] = {{nullptr, "2024-06-10"},
               {"  ", "2024-06-10"},
               {"UTC", "2024-06-10"},
               {"Europe/Istanbul", "2024-06-11"},
               {" America/New_York ", "2024-06-10"}};
  for (const Case& c : cases) {
    // A blank end date means today; the start is fixed, as only the end depends on the clock.
    json input{{"from", "2024-06-01"}, {"to", " "}};
    if (!c.zone.is_null()) input["timezone"] = c.zone;
    auto got = dateDiffHandler(o, named("date.diff"), input);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)["to"], c.to) << c.zone.dump();
  }
}

// Zone names reach the database by name only, never as a path.
TEST(DateDiffTest, BadZonesFailUnderTheDateName) {
  for (std::string zone : {"Mars/Olympus", "../../etc/passwd", "Europe/../../../etc/localtime",
                           "/etc/localtime", "\\Europe\\Istanbul", "Europe/Istanbul\n/x",
                           "Europe/ Istanbul", "zoneinfo/../UTC"}) {
    // Both dates are given and valid, so the zone is refused even though no current day is needed.
    auto got = dateDiffHandler(Options{}, named("date.diff"),
                               {{"from", "2024-01-01"}, {"to", "2024-01-02"}, {"timezone", zone}});
    ASSERT_FALSE(got) << zone;
    // A bad zone is reported under the shared name "date", not under the tool that was called.
    EXPECT_EQ(toolOf(got.error()), "date");
    EXPECT_EQ(reasonOf(got.error()),
              "geçersiz saat dilimi: " + unicode::Quote(unicode::TrimSpace(zone)));
  }
}

// Covers days that do not exist, missing zero padding, other separators and trailing text. An
// empty start date is refused too, unlike an empty end date, which means today.
TEST(DateDiffTest, BadDatesFail) {
  for (std::string d : {"2023-02-29", "2024-13-01", "2024-5-1", "2024/05/01", "2024-05-01T10:00",
                        "", "24-05-01", "2024-05-01x"}) {
    auto got = dateDiffHandler(Options{}, named("date.diff"), {{"from", d}, {"to", "2024-01-01"}});
    ASSERT_FALSE(got) << d;
    EXPECT_EQ(toolOf(got.error()), "date.diff");
    EXPECT_EQ(reasonOf(got.error()), "tarih YYYY-MM-DD olmalı: \"" + d + "\"");
  }
  // A number is not converted to text: it is refused as if the date were empty, so the reason
  // quotes "".
  auto missing = dateDiffHandler(Options{}, named("date.diff"), {{"from", 20240101}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(reasonOf(missing.error()), "tarih YYYY-MM-DD olmalı: \"\"");
}

// Month and year steps hold the day within the target month, so 31 January plus a month is 29
// February in 2024 and 28 February in 2023. Going back 25 months from January 2024 crosses two
// year ends and lands in December 2021. Units have Turkish names and short forms, matched without
// regard to case. A fractional amount is cut toward zero (1.9 adds 1 day), and an amount given as
// text counts as 0.
TEST(DateAddTest, Steps) {
  struct Case {
    std::string date;
    json amount;
    std::string unit;
    std::string want, weekday;
  };
  const std::vector<Case> cases = {
      {"2023-01-31", 1, "month", "2023-02-28", "Salı"},
      {"2024-01-31", 1, "ay", "2024-02-29", "Perşembe"},
      {"2024-03-31", -1, "month", "2024-02-29", "Perşembe"},
      {"2024-02-29", 1, "yıl", "2025-02-28", "Cuma"},
      {"2024-01-01", 2, "hafta", "2024-01-15", "Pazartesi"},
      {"2024-12-31", 1, "Gün", "2025-01-01", "Çarşamba"},
      {"2024-01-15", -25, "a", "2021-12-15", "Çarşamba"},
      {"2024-03-10", 1.9, "g", "2024-03-11", "Pazartesi"},
      {"2024-03-10", "7", "day", "2024-03-10", "Pazar"},
      {"2024-03-10", 10, "sene", "2034-03-10", "Cuma"},
      {"9999-12-31", 0, "day", "9999-12-31", "Cuma"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date + " " + c.amount.dump() + " " + c.unit);
    auto got = dateAddHandler(named("date.add"),
                              {{"date", c.date}, {"amount", c.amount}, {"unit", c.unit}});
    ASSERT_TRUE(got) << got.error().Message();
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    EXPECT_EQ(*got, (json{{"date", c.want}, {"weekday", c.weekday}}));
  }
}

// Units are not trimmed, and "y" is no short form. The amounts at the ends of int64, and 1e300
// which does not fit it, must give the ordinary range error: INT64_MAX weeks would overflow if
// simply multiplied by 7.
TEST(DateAddTest, Failures) {
  struct Case {
    json input;
    // The tool is kept per case because a bad timezone fails under "date", the others under
    // "date.add".
    std::string tool, reason;
  };
  const std::vector<Case> cases = {
      {{{"date", "2024-01-01"}, {"amount", 1}, {"unit", "days"}}, "date.add",
       "unit day|week|month|year olmalı"},
      {{{"date", "2024-01-01"}, {"amount", 1}, {"unit", " day"}}, "date.add",
       "unit day|week|month|year olmalı"},
      {{{"date", "2024-01-01"}, {"amount", 1}, {"unit", "y"}}, "date.add",
       "unit day|week|month|year olmalı"},
      {{{"date", "2024-01-01"}, {"amount", 1}, {"unit", "day"}, {"timezone", "Mars/Olympus"}},
       "date", "geçersiz saat dilimi: \"Mars/Olympus\""},
      {{{"date", "2024-02-30"}, {"amount", 1}, {"unit", "day"}}, "date.add",
       "tarih YYYY-MM-DD olmalı: \"2024-02-30\""},
      {{{"date", "9999-12-31"}, {"amount", 1}, {"unit", "day"}}, "date.add",
       "tarih 0000-9999 yılları dışına çıkıyor"},
      {{{"date", "0000-01-01"}, {"amount", -1}, {"unit", "month"}}, "date.add",
       "tarih 0000-9999 yılları dışına çıkıyor"},
      {{{"date", "2024-01-01"}, {"amount", INT64_MAX}, {"unit", "week"}}, "date.add",
       "tarih 0000-9999 yılları dışına çıkıyor"},
      {{{"date", "2024-01-01"}, {"amount", INT64_MIN}, {"unit", "month"}}, "date.add",
       "tarih 0000-9999 yılları dışına çıkıyor"},
      {{{"date", "2024-01-01"}, {"amount", 1e300}, {"unit", "year"}}, "date.add",
       "tarih 0000-9999 yılları dışına çıkıyor"},
  };
  for (const Case& c : cases) {
    auto got = dateAddHandler(named("date.add"), c.input);
    ASSERT_FALSE(got) << c.input.dump();
    EXPECT_EQ(toolOf(got.error()), c.tool);
    EXPECT_EQ(reasonOf(got.error()), c.reason);
  }
}

// The span is given backwards and still runs Monday to Friday, 5 calendar days, less Tuesday the
// 23rd as a holiday: 4 workdays. The holiday texts are trimmed, made unique and sorted, and the
// number 5 is dropped. excluded echoes that list, so it also holds a Saturday outside the span and
// a word that is no date.
TEST(DateWorkdaysTest, HolidaysAndSpans) {
  auto got = dateWorkdaysHandler(
      named("date.workdays"),
      {{"from", "2024-04-26"},
       {"to", "2024-04-22"},
       {"holidays", {"2024-04-27", " 2024-04-23 ", "tatil", 5, "2024-04-23"}}});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (json{{"workdays", 4},
                        {"caldays", 5},
                        {"excluded", "2024-04-23, 2024-04-27, tatil"},
                        {"readable", "2024-04-22 ile 2024-04-26 arası 4 iş günü"}}));

  // An empty list, a missing key and a bare string all mean no holidays. The string names a
  // Tuesday inside the span, so the count would be 4 if it were taken as a list of one.
  for (json holidays : {json::array(), json(nullptr), json("2024-04-23")}) {
    json input{{"from", "2024-04-22"}, {"to", "2024-04-26"}};
    if (!holidays.is_null()) input["holidays"] = holidays;
    auto plain = dateWorkdaysHandler(named("date.workdays"), input);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)["excluded"], "");
    EXPECT_EQ((*plain)["workdays"], 5);
  }
}

// The base is a Monday and ten starts cover every weekday; lengths from -1 to 49 include an end
// before the start, where both sides must give 0. Saturday 2024-01-06 is among the holidays so
// that a weekend holiday is not subtracted twice, and "x" must change nothing.
TEST(DateWorkdaysTest, CountWorkdaysAgreesWithADayByDayWalk) {
  const date::sys_days base = date::sys_days(date::year{2024} / 1 / 1);
  const std::set<std::string> holidays = {"2024-01-01", "2024-01-06", "2024-02-14", "x"};
  for (int start = 0; start < 10; ++start) {
    for (int len = -1; len < 50; ++len) {
      const auto from = base + date::days(start);
      const auto to = from + date::days(len);
      std::int64_t walk = 0;
      for (auto d = from; d <= to; d += date::days(1)) {
        // c_encoding numbers Sunday as 0 and Saturday as 6.
        const unsigned wd = date::weekday(d).c_encoding();
        char text[16];
        const date::year_month_day ymd(d);
        // Holidays are compared as text, so month and day need their leading zeros to match the
        // set's entries.
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        if (wd != 0 && wd != 6 && !holidays.contains(text)) ++walk;
      }
      EXPECT_EQ(countWorkdays(from, to, holidays), walk) << start << " " << len;
    }
  }
}

}  // namespace
}  // namespace kuvo::tool::builtin
