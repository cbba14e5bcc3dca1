/*
 * Checks the built-in tool set from its small helpers up to calls made through the executor.
 * Table-driven cases pin option defaults, failure texts, input reading and rounding; the echo and
 * time handlers are called directly, with a FakeClock fixed at kMarch1 so that time answers are
 * exact. The registration tests run Register over an in-memory store or FlakyRepo and then compare
 * the stored records, the registry's bindings and the captured warnings. Tests share no store or
 * registry. The process-wide state changed here is TZ, which its test saves first and puts back at
 * the end.
 */
#include "internal/tool/builtin/builtin.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <limits>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/tool/executor.hpp"
#include "internal/tool/repository.hpp"
#include "internal/tool/test_fakes.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {
namespace {

using nlohmann::json;

// 2025-03-01T09:05:07Z
const timefmt::Time kMarch1 = timefmt::Time{} + std::chrono::seconds(1740819907);

// Keeps the order of the definitions, so a comparison with a written list catches a swapped pair
// as well as a missing or extra tool.
std::vector<std::string> names(const std::vector<Def>& defs) {
  std::vector<std::string> out;
  for (const Def& d : defs) out.push_back(d.Tool.Name);
  return out;
}

// The warning lines of a JSON capture logger.
std::vector<json> warnings(const log::Capture& cap) {
  // A record without a level reads as "" and is left out. The order of the records is kept, so
  // index 0 is the first warning found in the capture.
  std::vector<json> out;
  for (json& r : cap.sink->Records()) {
    if (r.value("level", "") == "WARN") out.push_back(std::move(r));
  }
  return out;
}

// An in-memory store whose writes can be made to fail, by name or for every update.
class FlakyRepo final : public Repository {
 public:
  // Fails before the inner store is touched, so the refused tool leaves no record behind. Tools
  // with another name pass through.
  Error Create(const Context& ctx, const Tool& t) override {
    if (t.Name == failCreateOf) return errors::New("depo yazamadı");
    return mem.Create(ctx, t);
  }
  // Reads have no failure switch: after a refused write a test can still look up what the store
  // holds.
  kuvo::Result<Tool> Get(const Context& ctx, std::string_view id) override {
    return mem.Get(ctx, id);
  }
  kuvo::Result<Tool> GetByName(const Context& ctx, std::string_view name) override {
    return mem.GetByName(ctx, name);
  }
  // With the switch on, a single attempt to update is enough to give an error, whatever the
  // record. Tests use this to find out whether an update was attempted at all.
  Error Update(const Context& ctx, const Tool& t) override {
    if (failUpdates) return errors::New("depo güncelleyemedi");
    return mem.Update(ctx, t);
  }
  Error Delete(const Context& ctx, std::string_view id) override { return mem.Delete(ctx, id); }
  kuvo::Result<std::vector<Tool>> List(const Context& ctx, const ListFilter& f, int limit,
                                       int offset) override {
    return mem.List(ctx, f, limit, offset);
  }

  // Public so that a test can write around the switches above, for example to plant an outdated
  // record.
  MemoryRepo mem;
  // Compared with the tool's full name; while it is empty, no named tool matches and creation
  // works.
  std::string failCreateOf;
  bool failUpdates = false;
};

// Covers both rules of fsRoot: a blank root becomes the default, any other text is only cleaned. "
// x " keeps its spaces, because blankness is tested by trimming but the path itself is not
// trimmed.
TEST(OptionsTest, Defaults) {
  struct Case {
    std::string fsRoot;
    std::string wantRoot;
  };
  // Cleaning works on the text alone. In "../x/.." the last element cancels "x" and leaves "..",
  // which has no name before it to cancel; at the root "/.." has nowhere to go and stays "/".
  for (const Case& c : std::vector<Case>{
           {"", "data/tools"},
           {"   ", "data/tools"},
           {"data/./tools/", "data/tools"},
           {"data//tools", "data/tools"},
           {"/srv/a/../tools", "/srv/tools"},
           {"../x/..", ".."},
           {"/..", "/"},
           {" x ", " x "},
       }) {
    Options o;
    o.FSRoot = c.fsRoot;
    EXPECT_EQ(o.fsRoot(), c.wantRoot) << "FSRoot=" << c.fsRoot;
  }

  struct Limit {
    std::int64_t given;
    std::int64_t want;
  };
  // Zero and negative limits both mean "not configured" and give 1048576; 1 is the smallest value
  // taken as given.
  for (const Limit& c : std::vector<Limit>{{0, 1048576}, {-5, 1048576}, {1, 1}, {4096, 4096}}) {
    Options o;
    o.MaxReadBytes = c.given;
    o.MaxWriteBytes = c.given;
    EXPECT_EQ(o.maxRead(), c.want) << c.given;
    EXPECT_EQ(o.maxWrite(), c.want) << c.given;
  }

  Options o;
  // The fake clock stands still, so the time can be compared for equality.
  o.Clock = std::make_shared<timefmt::FakeClock>(kMarch1);
  EXPECT_EQ(o.clock(), kMarch1);
  o.log("kimse duymaz");  // without a logger nothing happens
}

// Follows a reason from format and arguments into the error record and its message. The cases
// cover quoting, a number under %q (44 is the code of ','), "%%" using up no argument, 2/3 cut to
// 0.67, 1e6 switching to exponent form, and a verb left without an argument.
TEST(HelpersTest, FailFillsTheReason) {
  struct Case {
    Error err;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {Fail("t.x", "geçersiz saat dilimi %q", std::string("a\"b")),
            "geçersiz saat dilimi \"a\\\"b\""},
           {Fail("t.x", "%s satır, %d bayt", "üç", 42), "üç satır, 42 bayt"},
           {Fail("t.x", "ayraç %q", 44), "ayraç ','"},
           {Fail("t.x", "%%%d tamam", 5), "%5 tamam"},
           {Fail("t.x", "oran %.2f / %g", 2.0 / 3, 1e6), "oran 0.67 / 1e+06"},
           {Fail("t.x", "eksik %s"), "eksik %!s(MISSING)"},
           {Fail("t.x", "düz metin"), "düz metin"},
       }) {
    // As finds the concrete type behind the general Error; the null check has to be fatal because
    // the following lines read through the pointer.
    const FailedError* f = errors::As<FailedError>(c.err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Tool, "t.x");
    EXPECT_EQ(f->Reason, c.reason);
    EXPECT_EQ(c.err.Message(), "tool \"t.x\" başarısız: " + c.reason);
    EXPECT_FALSE(f->cause);
    EXPECT_FALSE(f->Retryable());
  }
}

// Pins the two halves of the answer separately: blank text comes back unchanged but with false,
// while a value that is not text gives an empty string and false. Keys are case-sensitive, and an
// input that is an array instead of an object counts as having no key.
TEST(HelpersTest, InputString) {
  struct Case {
    json input;
    std::string value;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {{{"k", "  x "}}, "  x ", true},
           {{{"k", "   "}}, "   ", false},
           {{{"k", ""}}, "", false},
           {{{"k", 5}}, "", false},
           {{{"k", nullptr}}, "", false},
           {{{"K", "x"}}, "", false},
           {json::object(), "", false},
           {json::array({"k"}), "", false},
       }) {
    auto [value, ok] = inputString(c.input, "k");
    EXPECT_EQ(value, c.value) << c.input.dump();
    EXPECT_EQ(ok, c.ok) << c.input.dump();
  }
}

// The default 10 stands in for a missing or non-numeric value, including the text "5" and true.
// Numbers are cut toward zero first, so -7.9 gives -7, and then held within [-100, 100], so -500
// gives -100.
TEST(HelpersTest, IntInput) {
  struct Case {
    json input;
    std::int64_t want;
  };
  // The last rows hold numbers beyond the signed 64-bit range: 1e30 and the largest unsigned value
  // must end at the upper bound and not wrap to a negative number.
  for (const Case& c : std::vector<Case>{
           {json::object(), 10},
           {{{"n", 42}}, 42},
           {{{"n", 7.9}}, 7},
           {{{"n", -7.9}}, -7},
           {{{"n", "5"}}, 10},
           {{{"n", true}}, 10},
           {{{"n", nullptr}}, 10},
           {{{"n", -3}}, -3},
           {{{"n", -500}}, -100},
           {{{"n", 500}}, 100},
           {{{"n", 1e30}}, 100},
           {{{"n", -1e30}}, -100},
           {{{"n", std::numeric_limits<std::uint64_t>::max()}}, 100},
       }) {
    EXPECT_EQ(intInput(c.input, "n", 10, -100, 100), c.want) << c.input.dump();
  }
  // Bounds wider than the value leave it alone, also at the ends of the range.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // With the full range as bounds no narrower limit hides the conversion. Casting 1e30 straight to
  // a 64-bit integer is undefined in C++, so the helper has to settle on the nearest end itself.
  EXPECT_EQ(intInput({{"n", 1e30}}, "n", 0, kMin, kMax), kMax);
  EXPECT_EQ(intInput({{"n", -1e30}}, "n", 0, kMin, kMax), kMin);
}

// Scaling, rounding and scaling back explain the rows: 0.125 * 100 is 12.5, which goes to 13 and
// back to 0.13; 1234.5678 * 10 is 12345.678, which goes to 12346 and back to 1234.6.
TEST(HelpersTest, RoundHalfAwayFromZero) {
  struct Case {
    double value;
    int places;
    double want;
  };
  for (const Case& c : std::vector<Case>{
           {0.125, 2, 0.13},
           {1.005, 2, 1},  // 1.005 * 100 is just below 100.5 in doubles
           {2.5, 0, 3},
           {-2.5, 0, -3},
           {1234.5678, 1, 1234.6},
           {-0.001, 2, 0},
           {1.7e308, 4, 1.7e308},  // scaling would overflow: the value has no decimals anyway
       }) {
    EXPECT_EQ(round(c.value, c.places), c.want) << c.value << " " << c.places;
  }
  // EXPECT_EQ above takes -0.0 and 0.0 as equal, so the kept sign needs a check of its own.
  EXPECT_TRUE(std::signbit(round(-0.001, 2)));
}

// Surrounding spaces are part of the message and come back untouched. A missing message or a
// number does not fail when the handler is called directly: it answers with an empty text.
TEST(EchoTest, ReturnsTheMessage) {
  struct Case {
    json input;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{{"message", "merhaba"}}, "merhaba"},
           {{{"message", "  boşluklu "}}, "  boşluklu "},
           {json::object(), ""},
           {{{"message", 5}}, ""},
       }) {
    auto got = echoHandler(Context::Background(), Tool{}, c.input);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (json{{"message", c.want}})) << c.input.dump();
  }
}

// One instant is read in several zones. 09:05:07Z is 12:05:07 at +03:00 and 14:35:07 at +05:30; at
// -11:00 it is 22:05:07 on the day before, which proves that the date is taken in the zone and not
// from UTC. A missing or blank zone gives UTC, written with "Z" instead of an offset.
TEST(NowTest, AnswersInTheNamedZone) {
  Options o;
  o.Clock = std::make_shared<timefmt::FakeClock>(kMarch1);

  // "Local" is the process's own zone, whatever the database calls it.
  const date::time_zone* own = timefmt::LocalZone();
  const std::string ownZone(own != nullptr ? own->name() : "UTC");
  json local = nowHandler(o, Context::Background(), Tool{}, {{"timezone", ownZone}}).value();

  struct Case {
    json input;
    json want;
  };
  for (const Case& c : std::vector<Case>{
           {json::object(),
            {{"iso", "2025-03-01T09:05:07Z"}, {"date", "2025-03-01"}, {"time", "09:05:07"}}},
           {{{"timezone", "   "}},
            {{"iso", "2025-03-01T09:05:07Z"}, {"date", "2025-03-01"}, {"time", "09:05:07"}}},
           {{{"timezone", "UTC"}},
            {{"iso", "2025-03-01T09:05:07Z"}, {"date", "2025-03-01"}, {"time", "09:05:07"}}},
           {{{"timezone", "Europe/Istanbul"}},
            {{"iso", "2025-03-01T12:05:07+03:00"}, {"date", "2025-03-01"}, {"time", "12:05:07"}}},
           {{{"timezone", "America/New_York"}},
            {{"iso", "2025-03-01T04:05:07-05:00"}, {"date", "2025-03-01"}, {"time", "04:05:07"}}},
           {{{"timezone", "Pacific/Pago_Pago"}},
            {{"iso", "2025-02-28T22:05:07-11:00"}, {"date", "2025-02-28"}, {"time", "22:05:07"}}},
           {{{"timezone", "Asia/Kolkata"}},
            {{"iso", "2025-03-01T14:35:07+05:30"}, {"date", "2025-03-01"}, {"time", "14:35:07"}}},
           {{{"timezone", "Local"}}, local},
       }) {
    // The tool argument is an empty record, since these cases check answers and not failures that
    // name the tool.
    auto got = nowHandler(o, Context::Background(), Tool{}, c.input);
    ASSERT_TRUE(got.has_value()) << c.input.dump() << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.input.dump();
  }
}

// "Local" follows $TZ as the logger does, not the system's zone file.
TEST(NowTest, LocalIsTheZoneNamedByTZ) {
  // TZ is changed between calls of the same process, so the handler must look up the local zone
  // per call; a zone remembered from the first row would fail the second.
  Options o;
  o.Clock = std::make_shared<timefmt::FakeClock>(kMarch1);
  std::optional<std::string> saved;
  // Copied into a string at once, because the pointer from getenv may become invalid when setenv
  // runs. An empty optional records that the variable was not set.
  if (const char* before = std::getenv("TZ")) saved = before;

  struct Case {
    std::string tz;
    std::string iso;
  };
  // A leading ":" is dropped before the name is looked up, and a TZ that is set but empty means
  // UTC.
  for (const Case& c : std::vector<Case>{
           {"Asia/Kolkata", "2025-03-01T14:35:07+05:30"},
           {":America/New_York", "2025-03-01T04:05:07-05:00"},
           {"", "2025-03-01T09:05:07Z"},
           {"UTC", "2025-03-01T09:05:07Z"},
       }) {
    ::setenv("TZ", c.tz.c_str(), 1);
    auto got = nowHandler(o, Context::Background(), Tool{}, {{"timezone", "Local"}});
    ASSERT_TRUE(got.has_value()) << c.tz << ": " << got.error().Message();
    EXPECT_EQ((*got)["iso"], c.iso) << c.tz;
  }
  // Unset and empty are different states, and an empty TZ selects UTC as the rows above show. A
  // variable that was absent is therefore removed and not set to "".
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

// Zone names must match exactly: a leading space, lower case or a trailing newline is refused
// instead of repaired. Trimming serves just to recognise a blank zone, which means UTC.
TEST(NowTest, UnknownZoneFails) {
  Options o;
  o.Clock = std::make_shared<timefmt::FakeClock>(kMarch1);
  for (std::string zone : {" Europe/Istanbul", "europe/istanbul", "Nowhere/City",
                           "../../etc/passwd", "Europe/Istanbul\n"}) {
    auto got = nowHandler(o, Context::Background(), Tool{}, {{"timezone", zone}});
    ASSERT_FALSE(got.has_value()) << zone;
    const FailedError* f = errors::As<FailedError>(got.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Tool, "kuvo.now");
    // The reason quotes the zone as it was supplied, so stray spaces in it stay visible to the
    // caller.
    EXPECT_EQ(f->Reason, "geçersiz saat dilimi " + unicode::Quote(zone));
  }
}

// The fields of each definition as the table of built-in tools gives them after registration.
TEST(RegisterTest, StoresEachDefinitionAsTabled) {
  // Default options leave out the optional tools, so the table below is the complete set for this
  // configuration.
  auto repo = NewMemoryRepo();
  Registry reg(repo, nullptr);
  ASSERT_FALSE(Register(Context::Background(), reg, Options{}));

  struct Row {
    std::string name;
    std::string risk;
    std::int64_t timeoutMs;
    std::vector<std::string> permissions;
    std::vector<std::string> tags;
    std::string ui;
  };
  const std::vector<Row> rows = {
      {"kuvo.echo", "low", 5000, {"execute"}, {"kuvo", "test"}, "auto"},
      {"kuvo.now", "low", 30000, {"execute"}, {"kuvo", "test"}, "auto"},
      {"fs.read_text", "low", 10000, {"read"}, {"fs"}, "auto"},
      {"fs.write_text", "medium", 10000, {"write"}, {"fs"}, "auto"},
      {"fs.delete", "high", 20000, {"delete"}, {"fs"}, "auto"},
      {"fs.list", "low", 10000, {"read"}, {"fs"}, "table"},
      {"fs.search", "low", 20000, {"read"}, {"fs"}, "table"},
      {"fs.stat", "low", 5000, {"read"}, {"fs"}, "form"},
      {"calc.eval", "low", 5000, {"execute"}, {"calc"}, "form"},
      {"text.stats", "low", 5000, {"execute"}, {"text"}, "form"},
      {"unit.convert", "low", 5000, {"execute"}, {"unit"}, "form"},
      {"unit.list", "low", 5000, {"execute"}, {"unit"}, "table"},
      {"date.diff", "low", 5000, {"execute"}, {"date"}, "form"},
      {"date.add", "low", 5000, {"execute"}, {"date"}, "form"},
      {"date.workdays", "low", 5000, {"execute"}, {"date"}, "metrics"},
      {"ui.form", "low", 5000, {"execute"}, {"form", "ui"}, "form"},
  };
  // An empty filter with limit 0 has to list the whole store, or the size check below would not
  // hold.
  auto all = repo->List(Context::Background(), {}, 0, 0);
  ASSERT_TRUE(all.has_value());
  // The loop looks up tabled names and would not notice an additional tool; the equal count closes
  // that gap.
  ASSERT_EQ(all->size(), rows.size());
  for (const Row& r : rows) {
    auto t = repo->GetByName(Context::Background(), r.name);
    ASSERT_TRUE(t.has_value()) << r.name;
    EXPECT_EQ(t->Risk, r.risk) << r.name;
    EXPECT_EQ(t->TimeoutMs, r.timeoutMs) << r.name;
    EXPECT_EQ(t->Permissions, r.permissions) << r.name;
    EXPECT_EQ(t->Tags, r.tags) << r.name;
    EXPECT_EQ(t->UI, r.ui) << r.name;
    // These values are the same for all rows, so they are checked here and not repeated in the
    // table.
    EXPECT_EQ(t->Status, "enabled") << r.name;
    EXPECT_EQ(t->Kind, "builtin") << r.name;
    EXPECT_EQ(t->Version, "1.0.0") << r.name;
    EXPECT_TRUE(t->Builtin) << r.name;
    // A stored record says nothing about the handler, which lives in the registry; a tool needs
    // both to be callable.
    EXPECT_TRUE(testing::Bound(reg, r.name)) << r.name;
  }
}

// Order matters to other code: the test below picks kuvo.now by its index, and Register stops at
// the first store error, so the order decides which tools are already in.
TEST(RegisterTest, DefinitionsComeInRegistrationOrderAndFresh) {
  Options o;
  auto defs = allDefinitions(o);
  ASSERT_TRUE(defs.has_value());
  EXPECT_EQ(names(*defs),
            (std::vector<std::string>{"kuvo.echo", "kuvo.now", "fs.read_text", "fs.write_text",
                                      "fs.delete", "fs.list", "fs.search", "fs.stat",
                                      "calc.eval", "text.stats", "unit.convert", "unit.list",
                                      "date.diff", "date.add", "date.workdays", "ui.form"}));
  EXPECT_EQ(names(Definitions(o)),
            (std::vector<std::string>{"kuvo.echo", "kuvo.now", "fs.read_text", "fs.write_text",
                                      "fs.delete"}));
  for (const Def& d : *defs) EXPECT_TRUE(d.Enabled) << d.Tool.Name;

  // A caller may change its list; the next call builds a new one.
  (*defs)[0].Tool.InputSchema["properties"].clear();
  // The properties cleared in the first list must still be present here, which would fail if both
  // calls shared one schema object.
  auto again = allDefinitions(o);
  EXPECT_FALSE((*again)[0].Tool.InputSchema["properties"].empty());
}

TEST(RegisterTest, HandlersKeepTheirOwnOptions) {
  Options o;
  auto clock = std::make_shared<timefmt::FakeClock>(kMarch1);
  o.Clock = clock;
  std::vector<Def> defs = Definitions(o);
  o.Clock = nullptr;  // later changes to the caller's record never reach a handler
  // Index 1 is kuvo.now. Were the handler to refer to the caller's record, it would now find no
  // clock and answer with the current time instead of the fixed one.
  auto got = defs[1].Handler(Context::Background(), defs[1].Tool, json::object());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["iso"], "2025-03-01T09:05:07Z");
}

// Plays a restart: the store survives, the registry is new. The second run must keep the user's
// choice to disable a tool, bind its handler all the same and report it once.
TEST(RegisterTest, SecondRunCreatesNothingAndNamesOnlyDisabledTools) {
  auto repo = NewMemoryRepo();
  Registry reg(repo, nullptr);
  auto cap = log::NewCaptureLogger(log::Level::kDebug, log::Format::kJSON);
  Options o;
  o.Logger = cap.logger;
  const Context ctx = Context::Background();

  ASSERT_FALSE(Register(ctx, reg, o));
  EXPECT_TRUE(warnings(cap).empty());

  // SetStatus takes the record's ID, which is looked up by name first.
  auto now = repo->GetByName(ctx, "kuvo.now");
  ASSERT_TRUE(now.has_value());
  ASSERT_TRUE(reg.SetStatus(ctx, now->ID, Status("disabled")).has_value());
  // Taken after the tool was disabled, so the comparison below fails if the second run enables it
  // again, adds a record or rewrites a field.
  auto before = repo->List(ctx, {}, 0, 0).value();

  // A registry over the same store, as after a restart.
  Registry again(repo, nullptr);
  ASSERT_FALSE(Register(ctx, again, o));
  EXPECT_EQ(repo->List(ctx, {}, 0, 0).value(), before);
  EXPECT_TRUE(testing::Bound(again, "kuvo.now"));

  auto w = warnings(cap);
  // Both runs log into the same capture, and the first left no warning, so the one found here
  // belongs to the second run.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["msg"],
            "bazı araçlar KAPALI: modele sunulmaz ve çağrılamaz (izin/tanım ekranından açın)");
  EXPECT_EQ(w[0]["kapalı"], json::array({"kuvo.now"}));
}

// A failed refresh must not stop registration: the old record stays in use and the cause goes to
// the log.
TEST(RegisterTest, StaleDefinitionThatCannotBeRefreshedOnlyWarns) {
  auto repo = std::make_shared<FlakyRepo>();
  Registry reg(repo, nullptr);
  auto cap = log::NewCaptureLogger(log::Level::kDebug, log::Format::kJSON);
  Options o;
  o.Logger = cap.logger;
  const Context ctx = Context::Background();
  ASSERT_FALSE(Register(ctx, reg, o));

  // An older definition in the store that can no longer be written.
  Tool old = repo->GetByName(ctx, "kuvo.echo").value();
  old.Description = "eski açıklama";
  ASSERT_FALSE(repo->mem.Update(ctx, old));
  // Switched on after the first registration and after the old record was planted, so the failure
  // hits just the refresh.
  repo->failUpdates = true;

  ASSERT_FALSE(Register(ctx, reg, o));
  EXPECT_EQ(repo->GetByName(ctx, "kuvo.echo")->Description, "eski açıklama");
  EXPECT_TRUE(testing::Bound(reg, "kuvo.echo"));
  EXPECT_TRUE(testing::Bound(reg, "ui.form"));
  auto w = warnings(cap);
  // One warning for the whole set shows that unchanged tools are not written again: with updates
  // failing, each needless write would have added its own.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["msg"], "tool alanları tazelenemedi (eski kayıt kullanılıyor)");
  EXPECT_EQ(w[0]["tool"], "kuvo.echo");
  EXPECT_EQ(w[0]["err"], "depo güncelleyemedi");
}

// kuvo.now is second in order, so kuvo.echo before it stays stored while ui.form, the last one, is
// never reached. The store's message arrives without added text.
TEST(RegisterTest, StoreFailureStopsAtThatTool) {
  auto repo = std::make_shared<FlakyRepo>();
  repo->failCreateOf = "kuvo.now";
  Registry reg(repo, nullptr);
  Error err = Register(Context::Background(), reg, Options{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "depo yazamadı");
  EXPECT_TRUE(repo->GetByName(Context::Background(), "kuvo.echo").has_value());
  EXPECT_FALSE(repo->GetByName(Context::Background(), "ui.form").has_value());
}

// The definitions' schemas are ones the executor can check calls against.
TEST(RegisterTest, ToolsRunThroughTheExecutor) {
  auto repo = NewMemoryRepo();
  // Held by a shared pointer because the executor takes the registry that way; Register gets the
  // same object, so the bound handlers are the ones called.
  auto reg = std::make_shared<Registry>(repo, nullptr);
  Options o;
  o.Clock = std::make_shared<timefmt::FakeClock>(kMarch1);
  ASSERT_FALSE(Register(Context::Background(), *reg, o));
  Executor exec(reg, nullptr, nullptr, nullptr, std::chrono::seconds(10), 1, nullptr);

  auto echo = exec.Execute(
      Context::Background(),
      {.Ref = "kuvo.echo", .Input = {{"message", "merhaba"}}, .Actor = "user"});
  ASSERT_TRUE(echo.has_value()) << echo.error().Message();
  EXPECT_EQ(echo->Output, (json{{"message", "merhaba"}}));

  // No input is given at all, and the call must still pass the schema check and answer in UTC.
  auto now = exec.Execute(Context::Background(), {.Ref = "kuvo.now", .Actor = "user"});
  ASSERT_TRUE(now.has_value()) << now.error().Message();
  EXPECT_EQ(now->Output["iso"], "2025-03-01T09:05:07Z");

  auto form = exec.Execute(
      Context::Background(),
      {.Ref = "ui.form",
       .Input = {{"title", "Bilgiler"}, {"fields", json::array({{{"key", "phone"}}})}},
       .Actor = "user"});
  ASSERT_TRUE(form.has_value()) << form.error().Message();
  EXPECT_EQ(form->UI, "form");
  EXPECT_EQ(form->Output["confirm"]["fields"][0]["key"], "phone");

  auto sum = exec.Execute(Context::Background(),
                         {.Ref = "calc.eval",
                          .Input = {{"expression", "fiyat * 3"}, {"variables", {{"fiyat", 25}}}},
                          .Actor = "user"});
  ASSERT_TRUE(sum.has_value()) << sum.error().Message();
  // 25 * 3 is computed in doubles; the JSON comparison goes by numeric value, so 75.0 equals 75.
  EXPECT_EQ(sum->Output["result"], 75);

  auto days = exec.Execute(
      Context::Background(),
      {.Ref = "date.workdays",
       .Input = {{"from", "2024-04-22"}, {"to", "2024-04-26"}, {"holidays", {"2024-04-23"}}},
       .Actor = "user"});
  ASSERT_TRUE(days.has_value()) << days.error().Message();
  // 22 to 26 April 2024 runs from Monday to Friday, five working days with both ends counted; the
  // holiday on the 23rd leaves 4.
  EXPECT_EQ(days->Output["workdays"], 4);

  auto stats = exec.Execute(Context::Background(),
                            {.Ref = "text.stats", .Input = {{"text", "bir iki"}}, .Actor = "user"});
  ASSERT_TRUE(stats.has_value()) << stats.error().Message();
  EXPECT_EQ(stats->Output["topWords"].size(), 2u);  // the schema's default of 10 applies

  // The schema refuses what the handler would repair when called directly.
  auto refused = exec.Execute(Context::Background(),
                              {.Ref = "ui.form", .Input = {{"fields", "[]"}}, .Actor = "user"});
  ASSERT_FALSE(refused.has_value());
  // The type tells the two refusals apart: InputError comes from checking the input, FailedError
  // from a handler.
  EXPECT_NE(errors::As<InputError>(refused.error()), nullptr);
}

}  // namespace
}  // namespace kuvo::tool::builtin
