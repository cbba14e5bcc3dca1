/*
 * These tests log through real loggers and compare the finished lines, or the JSON parsed back
 * from them, with exact expected text. The fixture pins the two inputs that would otherwise change
 * a line from run to run, the time zone and the clock, so whole lines can be matched as strings.
 * The concurrency and stream tests keep the real clock and therefore look only at parsed fields.
 * The TZ variable and the default logger are process-wide state, so a test that depends on either
 * sets it first, and those that replace the default logger end by restoring it.
 */
#include "pkg/log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <thread>

namespace kuvo::log {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T12:30:45.123456789Z
timefmt::Time fixedTime() {
  // Nine different fraction digits show how much precision a format keeps: the time of a text line
  // ends in .123, while JSON times and time attributes carry .123456789.
  return timefmt::Time{} + std::chrono::seconds(1714566645) + std::chrono::nanoseconds(123456789);
}

class LoggerTest : public ::testing::Test {
 protected:
  // Runs before each LoggerTest case, so a zone left behind by an earlier case is overwritten.
  // With it, 12:30:45 UTC appears as 15:30:45+03:00 in text lines.
  void SetUp() override {
    // Istanbul keeps +03:00 all year, so the offset in text lines is fixed.
    setenv("TZ", "Europe/Istanbul", 1);
  }

  // A logger at debug level whose clock is stopped at fixedTime().
  Capture capture(Format format) {
    // Only the sink of this first pair is kept. A clock can be given to a logger only through
    // Options at construction, so a second logger is built over the same sink and takes the first
    // one's place.
    Capture c = NewCaptureLogger(Level::kDebug, format);
    Options opts;
    opts.level = Level::kDebug;
    opts.format = format;
    opts.clock = std::make_shared<timefmt::FakeClock>(fixedTime());
    c.logger = std::make_shared<Logger>(c.sink->AsSink(), opts);
    return c;
  }
};

// Text lines cut the time to milliseconds and show it in local time. Only the message is quoted
// here, because it contains a space; the colon in the address needs no quotes.
TEST_F(LoggerTest, TextLineHasLocalMillisecondTimeLevelMessageAndAttrsInOrder) {
  Capture c = capture(Format::kText);
  c.logger->Info("kuvo-ai başlıyor", {{"version", "0.1.0"}, {"addr", "127.0.0.1:8080"}});
  EXPECT_THAT(c.sink->Lines(),
              ::testing::ElementsAre("time=2024-05-01T15:30:45.123+03:00 level=INFO "
                                     "msg=\"kuvo-ai başlıyor\" version=0.1.0 "
                                     "addr=127.0.0.1:8080"));
}

TEST_F(LoggerTest, TextStringQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A space, an equals sign, a double quote, a control character, a no-break space or an invalid
  // UTF-8 byte brings quotes and, where needed, an escape. The empty string is quoted too, so the
  // value stays visible. A backslash alone brings no quotes and is not doubled, and printable
  // non-ASCII letters pass through unchanged.
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {"del\x7f", "\"del\\x7f\""},
      {"back\\slash", "back\\slash"},
      {"ünlü-İstanbul", "ünlü-İstanbul"},
      {"nbsp\u00a0x", "\"nbsp\\u00a0x\""},
      {"bad\xff", "\"bad\\xff\""},
      {"<&>", "<&>"},
  };
  for (const Case& tc : cases) {
    Capture c = capture(Format::kText);
    // The same string goes in as message and as value, so one expectation covers both places. For
    // "a=b" the line must end in msg="a=b" v="a=b".
    c.logger->Info(tc.in, {{"v", tc.in}});
    const std::string line = c.sink->Lines().at(0);
    const std::string tail = " msg=" + tc.want + " v=" + tc.want;
    EXPECT_TRUE(line.ends_with(tail)) << "input " << tc.in << "\nline " << line;
  }
}

TEST_F(LoggerTest, TextAttributeKinds) {
  struct Case {
    Value value;
    std::string want;
  };
  // Doubles take the shortest text and switch to an exponent at the extremes: 123456 and 0.0001
  // stay plain, 1e6 and 0.00001 do not. The uint64 row is the largest 64-bit value, which would
  // not fit the signed alternative. Text made from errors, lists and JSON is then quoted by the
  // same rules as strings, so [a] stays bare and [a b] does not.
  const Case cases[] = {
      {true, "true"},
      {-42, "-42"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {std::int16_t{7}, "7"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {3.0, "3"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {errors::New("bağlantı reddedildi"), "\"bağlantı reddedildi\""},
      {errors::New("timeout"), "timeout"},
      {Error(), "<nil>"},
      {90s, "1m30s"},
      {300ms, "300ms"},
      {std::chrono::nanoseconds(0), "0s"},
      {fixedTime(), "2024-05-01T12:30:45.123456789Z"},
      {Value::Strings{"a", "b"}, "\"[a b]\""},
      {Value::Strings{"a"}, "[a]"},
      {nlohmann::json{{"b", 1}, {"a", "x"}}, "\"{\\\"a\\\":\\\"x\\\",\\\"b\\\":1}\""},
  };
  for (const Case& tc : cases) {
    Capture c = capture(Format::kText);
    c.logger->Info("m", {{"k", tc.value}});
    const std::string line = c.sink->Lines().at(0);
    // The match starts at the space before msg and runs to the end of the line, so stray quotes or
    // trailing text around the value fail it too.
    EXPECT_TRUE(line.ends_with(" msg=m k=" + tc.want)) << "want " << tc.want << "\nline " << line;
  }
}

TEST_F(LoggerTest, JSONLineHasUTCNanoTimeThenLevelMessageAndAttrsInOrder) {
  Capture c = capture(Format::kJSON);
  c.logger->Warn("event dropped: queue full",
                 {{"type", "ToolExecuted"},
                  {"err", errors::New("x <y>")},
                  {"none", Error()},
                  {"wait", 1500ms},
                  {"at", fixedTime()},
                  {"n", 3},
                  {"ratio", 0.35},
                  {"ok", false},
                  {"models", Value::Strings{"a", "b"}},
                  {"data", nlohmann::json{{"z", 1}, {"a", nullptr}}}});
  EXPECT_THAT(c.sink->Lines(),
              ::testing::ElementsAre(
                  "{\"time\":\"2024-05-01T12:30:45.123456789Z\",\"level\":\"WARN\","
                  "\"msg\":\"event dropped: queue full\",\"type\":\"ToolExecuted\","
                  "\"err\":\"x \\u003cy\\u003e\",\"none\":null,\"wait\":1500000000,"
                  "\"at\":\"2024-05-01T12:30:45.123456789Z\",\"n\":3,\"ratio\":0.35,"
                  "\"ok\":false,\"models\":[\"a\",\"b\"],\"data\":{\"a\":null,\"z\":1}}"));
  const auto records = c.sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["type"], "ToolExecuted");
}

// Half a second is written as .5Z, not .500Z or .500000000Z.
TEST_F(LoggerTest, JSONTimeDropsTrailingFractionZeros) {
  Options opts;
  opts.format = Format::kJSON;
  opts.clock = std::make_shared<timefmt::FakeClock>(
      timefmt::Time{} + std::chrono::seconds(1714566645) + std::chrono::milliseconds(500));
  auto sink = std::make_shared<CaptureSink>();
  Logger logger(sink->AsSink(), opts);
  logger.Info("x");
  EXPECT_EQ(sink->Lines().at(0),
            "{\"time\":\"2024-05-01T12:30:45.5Z\",\"level\":\"INFO\",\"msg\":\"x\"}");
}

// The text line's time is put together from a per-second piece kept by each thread; every line
// must still carry exactly what FormatLogTime gives, across seconds, zones and odd instants.
TEST_F(LoggerTest, TextTimeIsFormatLogTimeLineByLine) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const timefmt::Time t0 = fixedTime();
  struct Case {
    const char* tz;  // nullptr: unset
    timefmt::Time at;
  };
  // The order of the rows matters: they all run on one thread, so each starts from the per-second
  // piece the previous row left. Changing only the zone, or only the second, must be enough to
  // make that piece stale. Sorting or splitting the rows would lose these transitions.
  const Case cases[] = {
      {"Europe/Istanbul", t0},
      {"Europe/Istanbul", t0 + 1ms},                  // same second
      {"Europe/Istanbul", t0 + 876543210ns},          // the second's last millisecond
      {"Europe/Istanbul", t0 + 1s},                   // the next one
      {"Europe/Istanbul", t0 - 1h},                   // the clock stepped back
      {"Asia/Kolkata", t0 - 1h},                      // same second, another zone
      {"UTC", t0 - 1h},
      {"", t0 - 1h},
      {nullptr, t0 - 1h},
      {"America/New_York", timefmt::Time{seconds(1710054000)} - 1ms},  // before a DST change
      {"America/New_York", timefmt::Time{seconds(1710054000)}},        // at it
      {"Europe/Istanbul", timefmt::Time{}},                            // the zero time
      {"Europe/Istanbul", timefmt::Time{} + 5ms},                      // just after it
      {"Europe/Istanbul", timefmt::Time{} + 1s},
      {"Europe/Istanbul", timefmt::Time{} - 5ms},                      // just before it
      {"Europe/Istanbul", timefmt::Time{} - seconds(86400 * 365) - 999ms},
      {"Europe/Istanbul", timefmt::Time::max()},
      {"Europe/Istanbul", timefmt::Time::min() + seconds(86400)},
      {"Europe/Istanbul", t0},                                         // back where it began
  };
  for (const Case& tc : cases) {
    if (tc.tz == nullptr) {
      unsetenv("TZ");
    } else {
      setenv("TZ", tc.tz, 1);
    }
    Capture c = capture(Format::kText);
    // FormatLine takes the time as an argument, so the stopped clock of the logger plays no part
    // and nothing reaches the sink. Its result includes the newline.
    const std::string line = c.logger->FormatLine(tc.at, Level::kInfo, "m", {});
    // FormatLogTime runs while the row's TZ is still set, so both sides are computed for the same
    // zone.
    EXPECT_EQ(line, "time=" + timefmt::FormatLogTime(tc.at) + " level=INFO msg=m\n")
        << (tc.tz ? tc.tz : "(unset)") << " "
        << std::chrono::duration_cast<nanoseconds>(tc.at.time_since_epoch()).count();
  }
}

// A sink may log in turn (through another logger) while its own line is being handed over;
// each line must reach its sink whole.
TEST_F(LoggerTest, ASinkThatLogsKeepsBothLinesWhole) {
  // The inner logger has a sink and mutex of its own. A sink that logged back through outer would
  // try to lock the mutex already held for its own call.
  Capture inner = capture(Format::kText);
  std::vector<std::string> outer_lines;
  Options opts;
  opts.clock = std::make_shared<timefmt::FakeClock>(fixedTime());
  Logger outer(
      [&](std::string_view line) {
        // Logging comes before the copy on purpose: if formatting the inner line reused the memory
        // behind the view, the text stored next would be damaged. The long run of x makes such
        // damage easy to see.
        inner.logger->Info("iç satır", {{"uzunluk", static_cast<int>(line.size())}});
        outer_lines.emplace_back(line);
      },
      opts);
  outer.Info("dış satır", {{"k", std::string(300, 'x')}});
  ASSERT_EQ(outer_lines.size(), 1u);
  const std::string want = "time=2024-05-01T15:30:45.123+03:00 level=INFO msg=\"dış satır\" k=" +
                           std::string(300, 'x') + "\n";
  EXPECT_EQ(outer_lines[0], want);
  EXPECT_THAT(inner.sink->Lines(),
              ::testing::ElementsAre("time=2024-05-01T15:30:45.123+03:00 level=INFO "
                                     "msg=\"iç satır\" uzunluk=" +
                                     std::to_string(want.size())));
}

TEST(LevelTest, ParseLevelAcceptsOnlyExactLowerCaseWords) {
  // Nothing is trimmed, folded to lower case or matched by prefix, so " warn", "Warn" and
  // "warning" all fall back to info.
  const std::pair<std::string_view, Level> cases[] = {
      {"debug", Level::kDebug}, {"warn", Level::kWarn},   {"error", Level::kError},
      {"info", Level::kInfo},   {"DEBUG", Level::kInfo},  {"Warn", Level::kInfo},
      {" warn", Level::kInfo},  {"warning", Level::kInfo}, {"", Level::kInfo},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseLevel(text), want) << text;
}

TEST(LevelTest, ParseFormatAcceptsOnlyExactJSON) {
  EXPECT_EQ(ParseFormat("json"), Format::kJSON);
  for (std::string_view text : {"JSON", "text", "", " json"}) {
    EXPECT_EQ(ParseFormat(text), Format::kText) << text;
  }
}

TEST(LevelTest, RecordsBelowTheLevelAreDropped) {
  struct Case {
    Level min;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {Level::kDebug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::kInfo, {"INFO", "WARN", "ERROR"}},
      {Level::kWarn, {"WARN", "ERROR"}},
      {Level::kError, {"ERROR"}},
  };
  // One record is sent per level and the survivors are read back by name. With a minimum of kWarn
  // (4), info (0) is dropped and error (8) passes; Enabled must agree with what was really
  // written.
  for (const Case& tc : cases) {
    Capture c = NewCaptureLogger(tc.min, Format::kJSON);
    c.logger->Debug("d");
    c.logger->Info("i");
    c.logger->Warn("w");
    c.logger->Error("e");
    std::vector<std::string> got;
    for (const auto& r : c.sink->Records()) got.push_back(r["level"]);
    EXPECT_EQ(got, tc.want) << LevelName(tc.min);
    EXPECT_EQ(c.logger->Enabled(Level::kWarn), tc.min <= Level::kWarn);
  }
}

// Presets accumulate down the chain, oldest first: the grandchild writes component, then id. The
// parent logs after the child exists, which shows that With left its own list alone. All three
// share one sink, so the lines arrive in call order.
TEST_F(LoggerTest, WithAddsPresetAttrsBeforeCallAttrsAndLeavesParentAlone) {
  Capture c = capture(Format::kText);
  auto child = c.logger->With({{"component", "bus"}});
  child->Info("a", {{"k", 1}});
  c.logger->Info("b", {{"k", 2}});
  auto grandchild = child->With({{"id", "x"}});
  grandchild->Warn("c");
  const auto lines = c.sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("msg=a component=bus k=1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("msg=b k=2")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("level=WARN msg=c component=bus id=x")) << lines[2];
}

TEST(LoggerStreamTest, OstreamSinkReceivesWholeLines) {
  std::ostringstream out;
  Options opts;
  opts.format = Format::kJSON;
  Logger logger(&out, opts);
  // The level is the default, info, so the debug record between the other two must leave no line
  // in the stream.
  logger.Info("bir");
  logger.Debug("gizli");
  logger.Error("iki", {{"err", errors::New("x")}});
  std::istringstream in(out.str());
  std::string line;
  std::vector<std::string> msgs;
  while (std::getline(in, line)) msgs.push_back(nlohmann::json::parse(line)["msg"]);
  EXPECT_THAT(msgs, ::testing::ElementsAre("bir", "iki"));
}

TEST(LoggerConcurrencyTest, LinesFromManyThreadsNeverInterleave) {
  Capture c = NewCaptureLogger(Level::kInfo, Format::kJSON);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  {
    // The jthreads join when this vector goes out of scope, so all writes are finished before the
    // records are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread logs through its own child, so whole lines depend on the mutex the children
        // share with their parent. The counter t is captured by value because the loop keeps
        // changing it.
        auto child = c.logger->With({{"thread", t}});
        for (int i = 0; i < kPerThread; ++i) {
          child->Info("satır", {{"i", i}, {"pad", std::string(200, 'x')}});
        }
      });
    }
  }
  const auto records = c.sink->Records();
  // 8 threads times 200 lines gives 1600 records. Lines mixed together would change the count or
  // fail to parse, and a line that does not parse comes back as null, which the is_object check
  // catches.
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& r : records) {
    ASSERT_TRUE(r.is_object());
    const int t = r["thread"];
    EXPECT_EQ(r["i"].get<int>(), next[t]++);  // each thread's lines stay in its own order
  }
}

TEST(DefaultLoggerTest, SetDefaultReplacesAndNullRestores) {
  const auto initial = Default();
  ASSERT_NE(initial, nullptr);
  EXPECT_EQ(initial->level(), Level::kInfo);
  EXPECT_EQ(initial->format(), Format::kText);

  Capture c = NewCaptureLogger();
  SetDefault(c.logger);
  Default()->Info("varsayılan");
  EXPECT_TRUE(c.sink->Contains("msg=varsayılan"));

  SetDefault(nullptr);
  EXPECT_NE(Default(), c.logger);
  // The capture logger is at debug level, so seeing info here shows that the initial settings are
  // back.
  EXPECT_EQ(Default()->level(), Level::kInfo);
}

TEST(DefaultLoggerTest, ReadWhileReplacedAlwaysGivesAWholeLogger) {
  Capture a = NewCaptureLogger();
  Capture b = NewCaptureLogger();
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    // Even rounds install a and odd rounds install b, so reads on the main thread overlap with
    // constant replacement.
    for (int i = 0; !stop; ++i) SetDefault(i % 2 == 0 ? a.logger : b.logger);
  });
  for (int i = 0; i < 20000; ++i) {
    const auto l = Default();
    // The level test admits the initial logger, which may still be read before the first
    // replacement; a and b are both at debug level.
    ASSERT_TRUE(l == a.logger || l == b.logger || l->level() == Level::kInfo);
  }
  stop = true;
  // The writer must have ended before the default is reset, or its last round could install a or b
  // again for later tests.
  writer.join();
  SetDefault(nullptr);
}

TEST(NewLoggerTest, TakesLevelAndFormatWords) {
  auto l = NewLogger("warn", "json");
  EXPECT_EQ(l->level(), Level::kWarn);
  EXPECT_EQ(l->format(), Format::kJSON);
  // Upper-case words are not recognised, so "DEBUG" gives info and "JSON" gives text. No record is
  // logged through either logger, so nothing waits in a buffer to be flushed.
  auto t = NewLogger("DEBUG", "JSON");
  EXPECT_EQ(t->level(), Level::kInfo);
  EXPECT_EQ(t->format(), Format::kText);
}

}  // namespace
}  // namespace kuvo::log
