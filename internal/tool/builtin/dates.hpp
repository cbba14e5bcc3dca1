#pragma once

// date.diff, date.add and date.workdays: calendar arithmetic on YYYY-MM-DD dates in the
// proleptic Gregorian calendar, weekends Saturday and Sunday.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "internal/tool/builtin/builtin.hpp"

namespace kuvo::tool::builtin {

// date.diff, date.add and date.workdays, in this order; date.diff keeps a copy of the options
// for its clock.
std::vector<Def> dateDefinitions(const Options& o);

// The date text, trimmed, read as exactly YYYY-MM-DD of a day that exists.
kuvo::Result<date::sys_days> parseDate(std::string_view tool_name, std::string_view text);

// The zone of a trimmed IANA name: UTC for "" and "UTC", the server's zone for "Local". The
// name reaches the zone database as a name only: one with "..", a leading slash or backslash,
// or a character no zone name has is refused before the lookup.
kuvo::Result<const date::time_zone*> loadLocation(std::string_view name);

// Days from..to, both ends included, that are neither weekend days nor in holidays; 0 when
// from is after to.
std::int64_t countWorkdays(date::sys_days from, date::sys_days to,
                           const std::set<std::string>& holidays);

// The date n months later (earlier for a negative n), the day held within the month.
date::year_month_day addMonths(date::year_month_day d, std::int64_t n);

// The handlers, exposed for tests.
kuvo::Result<nlohmann::json> dateDiffHandler(const Options& o, const tool::Tool& t,
                                             const nlohmann::json& input);
kuvo::Result<nlohmann::json> dateAddHandler(const tool::Tool& t, const nlohmann::json& input);
kuvo::Result<nlohmann::json> dateWorkdaysHandler(const tool::Tool& t,
                                                 const nlohmann::json& input);

}  // namespace kuvo::tool::builtin
