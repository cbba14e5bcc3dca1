// The two smallest tools: kuvo.echo, which tests the road from the model to a handler, and
// kuvo.now, the server's clock in a named time zone.

#include <chrono>
#include <cstdio>
#include <exception>

#include <date/date.h>
#include <date/tz.h>

#include "internal/tool/builtin/builtin.hpp"
#include "internal/tool/builtin/files.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;

Def echoDef() {
  Def d;
  d.Tool.Name = "kuvo.echo";
  d.Tool.Title = "Yankı";
  d.Tool.Description =
      "Girdiyi değiştirmeden geri döndürür. Bağlantı ve şema akışını sınamak için kullanılır.";
  d.Tool.Risk = tool::kRiskLow;
  d.Tool.TimeoutMs = 5000;
  d.Tool.Permissions = {"execute"};
  d.Tool.Tags = {"kuvo", "test"};
  d.Tool.InputSchema = {
      {"type", "object"},
      {"properties",
       {{"message", {{"type", "string"}, {"description", "Geri döndürülecek metin"}}}}}};
  d.Tool.OutputSchema = {
      {"type", "object"},
      {"properties", {{"message", {{"type", "string"}, {"description", "Girdinin aynısı"}}}}}};
  // The echo needs no options, so its handler is passed directly, without the capturing lambda
  // that nowDef uses.
  d.Handler = tool::NonBlocking(echoHandler);
  d.Enabled = true;
  return d;
}

// The timezone is not listed as required in the schema, which matches nowHandler: a call without
// one is answered in UTC.
Def nowDef(const Options& o) {
  Def d;
  d.Tool.Name = "kuvo.now";
  d.Tool.Title = "Şu an";
  d.Tool.Description = "Sunucudaki güncel zamanı döndürür.";
  d.Tool.Risk = tool::kRiskLow;
  d.Tool.TimeoutMs = 0;
  d.Tool.Permissions = {"execute"};
  d.Tool.Tags = {"kuvo", "test"};
  d.Tool.InputSchema = {
      {"type", "object"},
      {"properties",
       {{"timezone",
         {{"type", "string"},
          {"description", "Saat dilimi (örn. Europe/Istanbul); boşsa UTC"}}}}}};
  d.Tool.OutputSchema = {
      {"type", "object"},
      {"properties",
       {{"iso", {{"type", "string"}, {"description", "ISO-8601 biçiminde zaman"}}},
        {"date", {{"type", "string"}, {"description", "YYYY-MM-DD"}}},
        {"time", {{"type", "string"}, {"description", "HH:MM:SS"}}}}}};
  // The options are captured by value, since the handler is called long after the reference given
  // to nowDef may have ended.
  d.Handler = tool::NonBlocking([o](const Context& ctx, const tool::Tool& t, const json& input) {
    return nowHandler(o, ctx, t, input);
  });
  d.Enabled = true;
  return d;
}

// The zone of an IANA name exactly as written; "Local" is the process's own zone, as the logger
// sees it. Null when the database does not know the name.
const date::time_zone* lookupZone(const std::string& name) {
  // locate_zone throws for an unknown name. Turning that into null lets nowHandler answer with an
  // ordinary failure that quotes the name.
  try {
    if (name == "Local") {
      const date::time_zone* local = timefmt::LocalZone();
      return local != nullptr ? local : date::locate_zone("UTC");
    }
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// The ok flag is dropped on purpose of the signature: a call without a usable message still
// succeeds and still replies with a message key.
kuvo::Result<json> echoHandler(const Context&, const tool::Tool&, const json& input) {
  auto [message, ok] = inputString(input, "message");
  (void)ok;
  return json{{"message", message}};
}

// Reads the clock once, shifts it by the zone's offset and splits the sum into day and time of
// day. At 22:30:15 UTC with an offset of three hours the local time is 01:30:15 of the next day,
// so the date moves along with the hour.
kuvo::Result<json> nowHandler(const Options& o, const Context&, const tool::Tool&,
                              const json& input) {
  using std::chrono::seconds;
  // The three texts of the reply come from this one reading, so they cannot disagree around
  // midnight.
  const auto now = date::floor<seconds>(o.clock());
  seconds offset{0};
  auto [zone, ok] = inputString(input, "timezone");
  if (ok) {
    const date::time_zone* tz = lookupZone(zone);
    if (tz == nullptr) return kuvo::Fail(Fail("kuvo.now", "geçersiz saat dilimi %q", zone));
    try {
      // The offset is asked for at this very instant, so daylight saving time is taken into
      // account.
      offset = tz->get_info(now).offset;
    } catch (const std::exception&) {
      return kuvo::Fail(Fail("kuvo.now", "geçersiz saat dilimi %q", zone));
    }
  }
  const auto local = now + offset;
  // Rounding down to the day leaves a remainder from 0 up to, but not including, 24 hours, which
  // is what hh_mm_ss splits below.
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<seconds> tod(local - day);

  char dateText[32];
  std::snprintf(dateText, sizeof dateText, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  char timeText[48];
  std::snprintf(timeText, sizeof timeText, "%02d:%02d:%02d",
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  // Whole minutes of the offset, "Z" for none, as RFC 3339 writes them.
  std::string zoneText = "Z";
  if (offset != seconds{0}) {
    long long minutes = offset.count() / 60;
    // The sign is taken before the value is made positive, so hours and minutes come from a
    // non-negative number: -12600 seconds is -210 minutes and is written "-03:30".
    char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, minutes / 60, minutes % 60);
    zoneText = buf;
  }
  return json{{"iso", std::string(dateText) + "T" + timeText + zoneText},
              {"date", dateText},
              {"time", timeText}};
}

// The order is fixed: echo, now, then the file tools in the order fsCoreDefinitions gives them.
std::vector<Def> Definitions(const Options& o) {
  std::vector<Def> defs;
  defs.push_back(echoDef());
  defs.push_back(nowDef(o));
  // The returned vector lives until the loop ends, so its elements can be moved out instead of
  // copied.
  for (Def& d : fsCoreDefinitions(o)) defs.push_back(std::move(d));
  return defs;
}

}  // namespace kuvo::tool::builtin
