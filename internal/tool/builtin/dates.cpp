/*
 * Computes differences, sums and working-day counts of calendar dates for three tools. Each
 * handler reads its input leniently as text, turns it into a day count with parseDate, calculates
 * on whole days or on year and month, and formats the result back as YYYY-MM-DD. Bad input ends a
 * handler early with a failure, before any reply is built. Only the difference tool needs the
 * clock, for an end date left blank. The functions keep no state between calls, and
 * dateDefinitions binds the handlers to their schemas.
 */
#include "internal/tool/builtin/dates.hpp"

#include <cstdio>
#include <exception>

#include "internal/tool/builtin/files.hpp"
#include "internal/tool/builtin/make_def.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;
using date::sys_days;

constexpr std::string_view kBadDate = "tarih YYYY-MM-DD olmalı: %q";
constexpr std::string_view kBadZone = "geçersiz saat dilimi: %q";
constexpr std::string_view kBadUnit = "unit day|week|month|year olmalı";
constexpr std::string_view kOutOfRange = "tarih 0000-9999 yılları dışına çıkıyor";
// These bounds match what four digits can hold, so a date within them can be written by formatDate
// and read back by readDate.
constexpr int kMinYear = 0;
constexpr int kMaxYear = 9999;

// A missing key and a value that is not a string both read as empty. The callers decide what that
// means: parseDate refuses it, while loadLocation takes it as UTC.
std::string strOr(const json& input, std::string_view key) {
  auto it = input.find(std::string(key));
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string formatDate(const date::year_month_day& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

std::string turkishWeekday(sys_days d) {
  // c_encoding counts from Sunday as 0, so the list has to begin with Pazar.
  static const char* const kNames[] = {"Pazar",    "Pazartesi", "Salı",     "Çarşamba",
                                       "Perşembe", "Cuma",      "Cumartesi"};
  return kNames[date::weekday(d).c_encoding()];
}

bool weekend(sys_days d) {
  const unsigned wd = date::weekday(d).c_encoding();
  return wd == 0 || wd == 6;
}

// The date of exactly YYYY-MM-DD, untrimmed.
std::optional<sys_days> readDate(std::string_view s) {
  // The length is checked first, which keeps every index used below inside the text.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      // Only ASCII digits pass, so signs and blanks are refused: "2024-1 -05" is not a date.
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const date::year_month_day ymd{date::year{*y}, date::month(static_cast<unsigned>(*m)),
                                 date::day(static_cast<unsigned>(*d))};
  // Digits alone do not make a date: 2023-02-29 gets this far and is refused here.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

// A name that could be a zone of the database: the characters of IANA names only.
bool zoneNameChars(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// ok() comes in as well because a year in range may still carry an impossible day.
bool inYears(const date::year_month_day& d) {
  const int y = static_cast<int>(d.year());
  return d.ok() && y >= kMinYear && y <= kMaxYear;
}

// Keeps the day where the month has it and otherwise takes the month's last day: 31 in February
// 2024 becomes 29.
date::year_month_day clampDay(date::year y, date::month m, unsigned day) {
  const unsigned last = static_cast<unsigned>((y / m / date::last).day());
  return {y, m, date::day(std::min(day, last))};
}

// Counts full months and expects a not to be later than b. From 2024-01-15 to 2024-03-14 the month
// numbers differ by 2, but the 14th falls short of the 15th, so the answer is 1.
std::int64_t monthsBetween(const date::year_month_day& a, const date::year_month_day& b) {
  std::int64_t n = 12 * (static_cast<int>(b.year()) - static_cast<int>(a.year())) +
                   (static_cast<int>(static_cast<unsigned>(b.month())) -
                    static_cast<int>(static_cast<unsigned>(a.month())));
  if (b.day() < a.day()) --n;
  return n;
}

json str(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

}  // namespace

// Blanks around the date are accepted here, since readDate itself takes exactly ten characters. A
// failure quotes the trimmed text.
kuvo::Result<sys_days> parseDate(std::string_view tool_name, std::string_view text) {
  const std::string s = unicode::TrimSpace(text);
  auto d = readDate(s);
  if (!d) return kuvo::Fail(Fail(tool_name, kBadDate, s));
  return *d;
}

// An empty name means UTC. Other names reach the database only if they consist of the permitted
// characters and do not start with a slash; a refused name and one the database does not know end
// in the same failure.
kuvo::Result<const date::time_zone*> loadLocation(std::string_view name) {
  const std::string n = unicode::TrimSpace(name);
  try {
    if (n.empty() || n == "UTC") return date::locate_zone("UTC");
    if (n == "Local") return date::current_zone();
    if (n.find("..") == std::string::npos && !n.starts_with('/') && !n.starts_with('\\') &&
        zoneNameChars(n)) {
      return date::locate_zone(n);
    }
  } catch (const std::exception&) {
    // an unknown name, refused below
  }
  return kuvo::Fail(Fail("date", kBadZone, n));
}

// Both ends count. Whole weeks give five days each without a loop, and at most six leftover days
// are looked at singly. From Monday 2024-01-01 to Wednesday 2024-01-10 there are 10 days: one week
// gives 5, and the 8th to the 10th add 3, so 8 in all.
std::int64_t countWorkdays(sys_days from, sys_days to, const std::set<std::string>& holidays) {
  if (from > to) return 0;
  const std::int64_t total = (to - from).count() + 1;
  std::int64_t n = total / 7 * 5;
  for (sys_days d = from + date::days(total / 7 * 7); d <= to; d += date::days(1)) {
    if (!weekend(d)) ++n;
  }
  for (const std::string& h : holidays) {
    // A holiday lowers the count only if it is readable, in range and not on a weekend, which was
    // never counted. The set holds a repeated text once, and readDate accepts a single spelling
    // per date, so no day is subtracted twice.
    auto d = readDate(h);
    if (d && *d >= from && *d <= to && !weekend(*d)) --n;
  }
  return n;
}

// Turns the date into a count of months since year 0, adds n and splits the sum again. 2024-11-30
// plus 3 is 24288 + 10 + 3 = 24301, which is year 2025 and month 2, and the day drops to 28.
date::year_month_day addMonths(date::year_month_day d, std::int64_t n) {
  const std::int64_t total = 12 * static_cast<std::int64_t>(static_cast<int>(d.year())) +
                             (static_cast<unsigned>(d.month()) - 1) + n;
  // C++ division rounds towards zero, so negative totals need their own branch that rounds down. A
  // total of -1 gives year -1 and month 12; plain division would give year 0 and month 0.
  const std::int64_t year = total >= 0 ? total / 12 : -((-total + 11) / 12);
  const auto month = static_cast<unsigned>(total - year * 12 + 1);
  return clampDay(date::year(static_cast<int>(year)), date::month(month),
                  static_cast<unsigned>(d.day()));
}

kuvo::Result<json> dateDiffHandler(const Options& o, const tool::Tool& t, const json& input) {
  // The zone is checked even when both dates are given, so an unknown name fails in either case.
  auto zone = loadLocation(strOr(input, "timezone"));
  if (!zone) return kuvo::Fail(zone.error());
  auto from = parseDate(t.Name, strOr(input, "from"));
  if (!from) return kuvo::Fail(from.error());
  sys_days to;
  const std::string to_text = strOr(input, "to");
  if (unicode::TrimSpace(to_text).empty()) {
    const auto now = std::chrono::floor<std::chrono::seconds>(o.clock());
    // Today depends on the zone: at 22:30 UTC it is already tomorrow three hours to the east. The
    // local day number is then relabelled as sys_days so that it can be compared with the parsed
    // dates, which carry no zone.
    to = sys_days(date::floor<date::days>((*zone)->to_local(now)).time_since_epoch());
  } else {
    auto d = parseDate(t.Name, to_text);
    if (!d) return kuvo::Fail(d.error());
    to = *d;
  }
  sys_days start = *from;
  // Reversed dates are put in order, so the counts are not negative and the reply's from is the
  // earlier day.
  if (to < start) std::swap(start, to);
  const std::int64_t days = (to - start).count();
  // days is the distance between the dates, while workdays includes both ends: the same Monday
  // given twice yields 0 days and 1 workday.
  return json{{"from", formatDate(start)},
              {"to", formatDate(to)},
              {"days", days},
              {"weeks", days / 7},
              {"workdays", countWorkdays(start, to, {})},
              {"months", monthsBetween(start, to)}};
}

kuvo::Result<json> dateAddHandler(const tool::Tool& t, const json& input) {
  // The zone is only checked for validity; the sum works on calendar days and does not use it.
  if (auto zone = loadLocation(strOr(input, "timezone")); !zone) return kuvo::Fail(zone.error());
  auto start = parseDate(t.Name, strOr(input, "date"));
  if (!start) return kuvo::Fail(start.error());
  std::int64_t amount = 0;
  // A missing amount, or one that toInt cannot read, counts as 0, and the reply then holds the
  // start date.
  if (auto it = input.find("amount"); it != input.end()) amount = toInt(*it).value_or(0);
  // Case is ignored but blanks are not: "Week" is accepted, " week" is refused as an unknown unit.
  const std::string unit = unicode::ToLower(strOr(input, "unit"));

  // Beyond these amounts every result leaves the years 0000-9999; the bound also keeps the
  // arithmetic below from overflowing.
  constexpr std::int64_t kMaxDays = 4000000;
  const date::year_month_day ymd(*start);
  date::year_month_day result;
  if (unit == "day" || unit == "gun" || unit == "gün" || unit == "g" || unit == "week" ||
      unit == "hafta" || unit == "h") {
    const std::int64_t per = (unit == "week" || unit == "hafta" || unit == "h") ? 7 : 1;
    if (amount > kMaxDays || amount < -kMaxDays) return kuvo::Fail(Fail(t.Name, kOutOfRange));
    result = date::year_month_day(*start + date::days(amount * per));
  } else if (unit == "month" || unit == "ay" || unit == "a") {
    // The limit is 120000 months, or 10000 years, so a larger step leaves the permitted years from
    // any start within them.
    if (amount > 12 * kMaxYear + 12 || amount < -12 * kMaxYear - 12) {
      return kuvo::Fail(Fail(t.Name, kOutOfRange));
    }
    result = addMonths(ymd, amount);
  } else if (unit == "year" || unit == "yil" || unit == "yıl" || unit == "sene") {
    if (amount > kMaxYear + 1 || amount < -kMaxYear - 1) {
      return kuvo::Fail(Fail(t.Name, kOutOfRange));
    }
    // Only 29 February needs the clamp here: 2024-02-29 plus one year becomes 2025-02-28.
    result = clampDay(ymd.year() + date::years(amount), ymd.month(),
                      static_cast<unsigned>(ymd.day()));
  } else {
    return kuvo::Fail(Fail(t.Name, kBadUnit));
  }
  // The limits above are coarse, so the exact check is made on the result: 9999-12-31 plus one day
  // passes them and is refused here.
  if (!inYears(result)) return kuvo::Fail(Fail(t.Name, kOutOfRange));
  return json{{"date", formatDate(result)}, {"weekday", turkishWeekday(sys_days(result))}};
}

kuvo::Result<json> dateWorkdaysHandler(const tool::Tool& t, const json& input) {
  auto from = parseDate(t.Name, strOr(input, "from"));
  if (!from) return kuvo::Fail(from.error());
  auto to = parseDate(t.Name, strOr(input, "to"));
  if (!to) return kuvo::Fail(to.error());
  if (*to < *from) std::swap(*from, *to);
  std::set<std::string> holidays;
  if (auto it = input.find("holidays"); it != input.end() && it->is_array()) {
    for (const json& h : *it) {
      // Trimming matters because countWorkdays reads these texts strictly and skips those it
      // cannot read. Entries that are not strings are ignored.
      if (h.is_string()) holidays.insert(unicode::TrimSpace(h.get_ref<const std::string&>()));
    }
  }
  // The set iterates in text order, which for YYYY-MM-DD is also date order, so the list comes out
  // sorted and without repeats.
  std::string excluded;
  for (const std::string& h : holidays) {
    if (!excluded.empty()) excluded += ", ";
    excluded += h;
  }
  const std::int64_t workdays = countWorkdays(*from, *to, holidays);
  const std::string from_text = formatDate(date::year_month_day(*from));
  const std::string to_text = formatDate(date::year_month_day(*to));
  return json{{"workdays", workdays},
              {"caldays", (*to - *from).count() + 1},
              {"excluded", excluded},
              {"readable", detail::formatArgs("%s ile %s arası %d iş günü",
                                              std::vector<detail::FormatArg>{
                                                  from_text, to_text, workdays})}};
}

// The tools are returned in the order difference, addition, working days. Only the first handler
// captures the options, by value, since it alone reads the clock.
std::vector<Def> dateDefinitions(const Options& o) {
  std::vector<Def> defs;
  defs.push_back(makeDef(
      computeParts("date.diff", "Tarih farkı",
                "İki tarih arasındaki farkı gün, saat, hafta ve ay olarak hesaplar (iş günü "
                "seçeneğiyle hafta sonları hariç).",
                "form", "date",
                {{"type", "object"},
                 {"properties",
                  {{"from", str("Başlangıç tarihi (YYYY-MM-DD)")},
                   {"to", str("Bitiş tarihi (YYYY-MM-DD); boşsa bugün")},
                   {"timezone", str("Saat dilimi (örn. Europe/Istanbul); boşsa UTC")}}},
                 {"required", {"from"}}},
                {{"type", "object"},
                 {"properties",
                  {{"days", {{"type", "integer"}}}, {"workdays", {{"type", "integer"}}}}}}),
      [o](const Context&, const tool::Tool& t, const json& input) {
        return dateDiffHandler(o, t, input);
      }));
  defs.push_back(makeDef(
      computeParts("date.add", "Tarihe ekle",
                "Tarihe gün/hafta/ay/yıl ekler veya çıkarır (negatif değer).", "form", "date",
                {{"type", "object"},
                 {"properties",
                  {{"date", str("Tarih (YYYY-MM-DD)")},
                   {"amount",
                    {{"type", "integer"}, {"description", "Eklenecek miktar (negatif = çıkar)"}}},
                   {"unit", str("day | week | month | year")},
                   {"timezone", str("Saat dilimi; boşsa UTC")}}},
                 {"required", {"date", "amount", "unit"}}},
                {{"type", "object"}, {"properties", {{"date", str("Hesaplanan tarih")}}}}),
      [](const Context&, const tool::Tool& t, const json& input) {
        return dateAddHandler(t, input);
      }));
  defs.push_back(makeDef(
      computeParts("date.workdays", "İş günü hesapla",
                "İki tarih arasındaki iş günü sayısını (hafta sonları hariç) ve resmi tatil "
                "listesini döner.",
                "metrics", "date",
                {{"type", "object"},
                 {"properties",
                  {{"from", str("Başlangıç tarihi (YYYY-MM-DD)")},
                   {"to", str("Bitiş tarihi (YYYY-MM-DD)")},
                   {"holidays",
                    {{"type", "array"},
                     {"description", "Resmi tatiller (YYYY-MM-DD)"},
                     {"items", {{"type", "string"}}}}}}},
                 {"required", {"from", "to"}}},
                {{"type", "object"}, {"properties", {{"workdays", {{"type", "integer"}}}}}}),
      [](const Context&, const tool::Tool& t, const json& input) {
        return dateWorkdaysHandler(t, input);
      }));
  return defs;
}

}  // namespace kuvo::tool::builtin
