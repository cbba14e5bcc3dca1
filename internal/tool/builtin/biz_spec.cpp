// The record kinds and the rules every business tool applies through them: coercion of
// supplied values, normalisation of whole inputs, uniqueness, loose references, derived fields.

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include <date/date.h>

#include "internal/tool/builtin/biz.hpp"
#include "pkg/json/json.hpp"
#include "pkg/text/text.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;

const std::vector<std::string> kInvoiceStatuses = {"draft", "sent", "paid", "cancelled"};

// Zero for either limit means none was set: coerce then allows 2000 characters for a text and puts
// no upper bound on a number. A null default means that the field has no default.
bizField F(std::string name, std::string kind, bool required = false,
           std::vector<std::string> values = {}, json def = nullptr, int max_len = 0,
           double max = 0) {
  return bizField{std::move(name), std::move(kind), required, std::move(values),
                  std::move(def),  max_len,         max};
}

// The kind "string" has no branch of its own in coerce; such a field falls through to the length
// check at the end.
bizField S(std::string name, int max_len = 0) {
  return F(std::move(name), "string", false, {}, nullptr, max_len);
}
bizField Req(std::string name, int max_len = 0) {
  return F(std::move(name), "string", true, {}, nullptr, max_len);
}
// The default goes into new records as written, without passing through coerce, so it must be
// spelled exactly like one of the values.
bizField E(std::string name, std::vector<std::string> values, std::string def) {
  return F(std::move(name), "enum", false, std::move(values), std::move(def));
}
// "@today" is a marker, not a date. Normalize replaces it with the caller's date when a new record
// leaves the field out.
bizField D(std::string name, bool today = false) {
  return F(std::move(name), "date", false, {}, today ? json("@today") : json(nullptr));
}
bizField N(std::string name, bool required = false, json def = nullptr, double max = 0) {
  return F(std::move(name), "number", required, {}, std::move(def), 0, max);
}

// The highest numeric suffix of this year's invoice numbers, plus one; an error when that does
// not fit a 64-bit integer.
kuvo::Result<std::string> nextInvoiceNumber(const bizList& invoices, std::string_view today) {
  // The year is part of the prefix, so numbers of other years are not looked at and each new year
  // starts again at 0001.
  const std::string prefix = "FTR-" + std::string(today.substr(0, 4)) + "-";
  long long highest = 0;
  for (const json& inv : invoices) {
    auto it = inv.find("number");
    if (it == inv.end() || !it->is_string()) continue;
    const std::string& number = it->get_ref<const std::string&>();
    if (!number.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(number).substr(prefix.size());
    // from_chars does not accept a leading plus sign, so it is removed here.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    long long v = 0;
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // The whole remainder must be a number that fits. "FTR-2025-12a" is passed over, as is a run
    // of digits too long for 64 bits, so such numbers entered by hand do not disturb the series.
    if (rest.empty() || r.ec != std::errc() || r.ptr != rest.data() + rest.size()) continue;
    if (v > highest) highest = v;
  }
  // Checked before the addition below, because adding one to the largest value would overflow,
  // which is undefined for a signed integer.
  if (highest == std::numeric_limits<long long>::max()) {
    return Fail(errors::New("otomatik fatura numarası üretilemedi: " + prefix +
                            " serisi dolu; number alanını elle ver"));
  }
  char buf[32];
  // Four digits is a minimum width: a highest value of 7 gives "0008", and 12345 gives "12346".
  // Gaps below the highest number are not filled.
  std::snprintf(buf, sizeof buf, "%04lld", highest + 1);
  return prefix + buf;
}

Error deriveInvoice(json& rec, const bizList& current, bool creating, std::string_view today) {
  // The amounts are computed on every call, for new and changed records alike, so VAT and gross
  // follow the net. A net of 250 at 20 percent gives 50 of VAT and a gross of 300; a missing rate
  // counts as 20.
  double net = rec.contains("net") && rec["net"].is_number() ? rec["net"].get<double>() : 0;
  double rate =
      rec.contains("vatRate") && rec["vatRate"].is_number() ? rec["vatRate"].get<double>() : 20;
  double vat = round(rate * net / 100, 2);
  rec["vatAmount"] = vat;
  rec["gross"] = round(net + vat, 2);
  // An update ends here, so it never assigns a number, even to an invoice whose number is empty.
  if (!creating) return {};
  auto number = rec.find("number");
  if (number != rec.end() && number->is_string() && !number->get_ref<const std::string&>().empty()) {
    return {};
  }
  auto next = nextInvoiceNumber(current, today);
  // The record already carries the computed amounts at this point, so after an error the caller
  // has a partly changed record.
  if (!next) return next.error();
  rec["number"] = *next;
  return {};
}

// Declared ahead because deriveProject needs it and the definition stands further down, with the
// other date helpers.
std::optional<date::sys_days> ymd(std::string_view s);

Error deriveProject(json& rec, const bizList&, bool, std::string_view) {
  // Cleared first, so that removing a date or putting the end before the start does not leave the
  // length from an earlier version of the record.
  rec["planGün"] = nullptr;
  std::string start = sval(rec, "startDate");
  std::string end = sval(rec, "plannedEnd");
  if (start.empty() || end.empty() || end < start) return {};
  auto a = ymd(start);
  auto b = ymd(end);
  // Counts the days between the two dates without the first: 2025-03-01 to 2025-03-31 gives 30,
  // and equal dates give 0.
  if (a && b) rec["planGün"] = static_cast<double>((*b - *a).count());
  return {};
}

// The entries are filled by position: after the fields come the ones a record may be referred to
// by, then the one that must be unique. Expenses and time entries list no reference fields, so
// resolve finds them only by id.
std::vector<bizSpec> buildSpecs() {
  const std::vector<std::string> lmh = {"low", "medium", "high"};
  const std::vector<std::string> lnh = {"low", "normal", "high"};
  std::vector<bizSpec> specs = {
      {"customers", "müşteriler", "cus",
       {Req("name"), S("company"), F("email", "email"), S("phone", 40), S("taxNo", 20),
        E("status", {"lead", "active", "inactive"}, "active"), S("notes", 5000)},
       {"name", "email"}, "", "", false, {}},
      {"tasks", "görevler", "tsk",
       {Req("title"), S("assignee"), D("due"), E("priority", lnh, "normal"),
        E("status", {"open", "doing", "done"}, "open"), S("notes", 5000)},
       {"title"}, "", "due", true, {}},
      {"invoices", "faturalar", "inv",
       {S("number", 40), Req("customer"), D("issueDate", true), D("dueDate"), N("net", true),
        N("vatRate", false, 20, 100), E("status", {}, "draft"), S("notes", 5000)},
       {"number"}, "number", "issueDate", false, deriveInvoice},
      {"expenses", "giderler", "exp",
       {Req("description"), N("amount", true), S("category", 60), D("date", true), S("vendor"),
        S("notes", 5000)},
       {}, "", "date", false, {}},
      {"products", "ürün/stok", "prd",
       {Req("sku", 60), Req("name"), N("stock", false, 0), N("minStock", false, 0),
        N("unitPrice"), S("unit", 20)},
       {"sku", "name"}, "sku", "", false, {}},
      {"employees", "personel", "emp",
       {Req("name"), S("title"), S("department", 80), F("email", "email"), S("phone", 40),
        D("startDate"), N("leaveBalance", false, 14, 366)},
       {"name", "email"}, "", "", false, {}},
      {"notes", "notlar/toplantı", "not", {Req("title"), Req("content", 20000), S("tags", 200)},
       {"title"}, "", "", false, {}},
      {"projects", "projeler", "prj",
       {Req("name"), S("code", 30), S("description", 5000), S("customer"), S("manager"),
        D("startDate"), D("plannedEnd"), N("budget"),
        F("currency", "string", false, {}, "TRY", 8),
        E("status", {"planning", "active", "onHold", "done", "cancelled"}, "planning"),
        E("priority", lnh, "normal"), S("notes", 5000)},
       {"code", "name"}, "code", "startDate", false, deriveProject},
      {"milestones", "kilometre taşları", "mls",
       {Req("title"), S("project"), D("due"), E("status", {"open", "done"}, "open"),
        S("notes", 5000)},
       {"title"}, "", "due", true, {}},
      {"projectTasks", "proje görevleri", "pts",
       {Req("title"), S("project"), S("milestone"), S("assignee"), D("due"), N("estimate"),
        E("status", {"backlog", "todo", "doing", "done", "blocked"}, "todo"),
        E("priority", lnh, "normal"), S("notes", 5000)},
       {"title"}, "", "due", true, {}},
      {"risks", "riskler", "rsk",
       {Req("title"), S("project"), E("impact", lmh, "medium"), E("likelihood", lmh, "medium"),
        S("mitigation", 5000), E("status", {"open", "mitigated", "closed"}, "open"),
        S("notes", 5000)},
       {"title"}, "", "", false, {}},
      {"sprints", "sprint'lar", "spt",
       {Req("name"), S("project"), D("startDate"), D("endDate"), S("goal", 2000),
        E("status", {"planned", "active", "done"}, "planned")},
       {"name"}, "", "startDate", false, {}},
      {"timeEntries", "harcanan süre", "tim",
       {S("task"), Req("person"), N("hours", true), D("date", true), S("notes", 2000)},
       {}, "", "date", false, {}},
      {"meetings", "toplantılar", "mtg",
       {Req("title"), S("project"), D("date", true), S("attendees", 2000), S("decisions", 5000),
        E("status", {"planned", "done", "cancelled"}, "planned")},
       {"title"}, "", "date", false, {}},
  };
  // The invoice statuses are one list shared with the reports that count them.
  for (bizField& f : specs[2].Fields) {
    // The table above leaves this enum empty, so no status would be accepted without this step. It
    // reaches the invoices by position, so they must stay the third entry.
    if (f.Name == "status") f.Enum = kInvoiceStatuses;
  }
  return specs;
}

// Exactly n ASCII digits from s at pos; -1 when they are not there.
int fixedDigits(std::string_view s, std::size_t pos, std::size_t n) {
  // The -1 for missing or non-digit text can be passed straight on: calendarDay refuses a negative
  // year, month or day.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// One or two ASCII digits at pos, advancing pos; -1 when there are none.
int shortDigits(std::string_view s, std::size_t& pos) {
  int v = 0;
  std::size_t start = pos;
  // Stops after two digits. In "123.4.2025" the 3 is then found where dayFirst expects the
  // separator, and the text is refused.
  while (pos < s.size() && pos - start < 2 && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos++] - '0');
  }
  return pos == start ? -1 : v;
}

std::optional<date::sys_days> calendarDay(int y, int m, int d) {
  // The lower bounds are tested before the casts to unsigned below, which would turn -1 into a
  // huge value.
  if (y < 0 || m < 1 || m > 12 || d < 1) return std::nullopt;
  date::year_month_day v{date::year{y}, date::month{static_cast<unsigned>(m)},
                         date::day{static_cast<unsigned>(d)}};
  // Refuses days that the month does not have, such as 31 April or 29 February 2025.
  if (!v.ok()) return std::nullopt;
  return date::sys_days(v);
}

std::optional<date::sys_days> ymd(std::string_view s) {
  // Exactly ten bytes with dashes in fixed places, so "2025-6-1" is refused; the one-digit forms
  // are accepted only in the day-first layouts.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  return calendarDay(fixedDigits(s, 0, 4), fixedDigits(s, 5, 2), fixedDigits(s, 8, 2));
}

// D.M.YYYY or D/M/YYYY with the given separator.
std::optional<date::sys_days> dayFirst(std::string_view s, char sep) {
  std::size_t pos = 0;
  int d = shortDigits(s, pos);
  if (d < 0 || pos >= s.size() || s[pos++] != sep) return std::nullopt;
  int m = shortDigits(s, pos);
  if (m < 0 || pos >= s.size() || s[pos++] != sep) return std::nullopt;
  // The year needs four digits and nothing may follow it: "5.3.2025" is 5 March 2025, while
  // "5.3.25" is refused.
  if (s.size() - pos != 4) return std::nullopt;
  return calendarDay(fixedDigits(s, pos, 4), m, d);
}

// The zero padding is what allows stored dates to be compared as plain text elsewhere: for
// four-digit years, text order is calendar order.
std::string formatDay(date::sys_days day) {
  date::year_month_day v(day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(v.year()),
                static_cast<unsigned>(v.month()), static_cast<unsigned>(v.day()));
  return buf;
}

bool emailLike(std::string_view s) {
  // The second "@" of an address such as a@b@c falls into the domain and is refused by this test,
  // as is whitespace on either side.
  auto bad = [](char c) {
    return c == '@' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  std::size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  for (char c : local) {
    if (bad(c)) return false;
  }
  for (char c : domain) {
    if (bad(c)) return false;
  }
  // The search starts at the second character, so a domain that begins with a dot needs another
  // one later. The last test refuses a domain whose first dot found is also its last character,
  // such as "b.".
  std::size_t dot = domain.find('.', 1);
  return dot != std::string_view::npos && dot + 1 < domain.size();
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A coerced value has three outcomes: a message for a refusal, the empty mark for a blank, or a
// value. Normalize tests them in that order.
bizCoerced refuse(std::string msg) { return bizCoerced{nullptr, false, std::move(msg)}; }
bizCoerced nothing() { return bizCoerced{nullptr, true, {}}; }

}  // namespace

// The form for comparing texts loosely; it must be compared with another folded text, not with a
// raw one.
std::string bizText(const json& record, std::string_view key) {
  return fold(sval(record, key));
}

// A missing key and a value of another type look the same to the caller: both give an empty text.
// A number stored where a text is expected is therefore read as absent.
std::string sval(const json& record, std::string_view key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Numbers only: a number stored as text reads as 0, and so does a missing one, so sums can add the
// result without a check.
double nval(const json& record, std::string_view key) {
  if (!record.is_object()) return 0;
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return 0;
  return it->get<double>();
}

std::string fold(std::string_view s) { return text::FoldTR(unicode::TrimSpace(s)); }

std::optional<std::string> parseBizDate(std::string_view raw) {
  std::string s = unicode::TrimSpace(raw);
  // The layouts are tried in turn and the result is always written as YYYY-MM-DD: "5/3/2025"
  // becomes "2025-03-05". A date that does not exist fails in all three and gives no value.
  std::optional<date::sys_days> day = ymd(s);
  if (!day) day = dayFirst(s, '.');
  if (!day) day = dayFirst(s, '/');
  if (!day) return std::nullopt;
  return formatDay(*day);
}

std::string todayPlus(std::string_view d, long long days) {
  auto day = ymd(unicode::TrimSpace(d));
  // A text that is not a YYYY-MM-DD date comes back unchanged, so the result is not certain to be
  // a date. For a valid one the calendar is followed: "2025-01-31" plus 1 is "2025-02-01".
  if (!day) return std::string(d);
  return formatDay(*day + date::days{days});
}

long long daysBetween(std::string_view a, std::string_view b) {
  auto da = ymd(unicode::TrimSpace(a));
  auto db = ymd(unicode::TrimSpace(b));
  // An unreadable date gives 0, the same answer as two equal dates, so a caller that must tell
  // them apart has to check the texts itself. The result is negative when b is before a.
  if (!da || !db) return 0;
  return (*db - *da).count();
}

std::string bizToday(const Options& o) {
  // The day is taken in the machine's local time zone, so it changes at local midnight and not at
  // midnight UTC.
  std::time_t t = std::chrono::system_clock::to_time_t(o.clock());
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

bizCoerced bizField::coerce(const json& v) const {
  // Null is a blank and not an error; normalize decides whether the field may be blank.
  if (v.is_null()) return nothing();
  if (Kind == "number") {
    double n = 0;
    // A whole number given, as a JSON integer or as a text of digits with or without a zero
    // fraction, is kept as that very integer: rounding leaves it as it is, and a double would
    // not hold one past 2^53.
    std::optional<json> whole;
    if (v.is_string()) {
      std::string s;
      for (char c : v.get_ref<const std::string&>()) {
        // Spaces are dropped anywhere in the text, so "1 250" is read as 1250.
        if (c != ' ') s.push_back(c);
      }
      s = unicode::TrimSpace(s);
      if (s.empty()) return nothing();
      // A comma marks the decimal part, and the dots are then thousands separators: "1.250,50"
      // becomes 1250.50. Without a comma a dot is the decimal point, so "1.250" is read as 1.25.
      if (s.find(',') != std::string::npos) {
        std::string t;
        for (char c : s) {
          if (c == '.') continue;
          t.push_back(c == ',' ? '.' : c);
        }
        s = std::move(t);
      }
      auto parsed = kuvo::json::ParseFloat(s);
      if (!parsed) return refuse("sayı olmalı");
      n = *parsed;
      whole = kuvo::json::ParseWholeNumber(s);
    } else if (v.is_number()) {
      n = v.get<double>();
      if (v.is_number_integer()) whole = v;
    } else {
      return refuse("sayı olmalı");
    }
    // Tested before the limit, because a NaN would pass the comparison with Max.
    if (!std::isfinite(n) || n < 0) return refuse("negatif olmayan bir sayı olmalı");
    if (Max > 0 && n > Max) return refuse("en çok " + detail::formatG(Max) + " olabilir");
    if (whole) return bizCoerced{std::move(*whole), false, {}};
    // Fractions keep four decimals: 1.23456 is stored as 1.2346.
    return bizCoerced{round(n, 4), false, {}};
  }

  std::string s;
  if (v.is_string()) {
    s = v.get<std::string>();
  } else if (v.is_number_float()) {
    s = kuvo::json::FormatPlainFloat(v.get<double>());
  } else if (v.is_number_unsigned()) {
    // Tested before the signed case because is_number_integer is also true for unsigned values,
    // and a signed 64-bit read cannot hold one past 2^63 - 1.
    s = std::to_string(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    s = std::to_string(v.get<std::int64_t>());
  } else {
    return refuse("metin olmalı");
  }
  s = unicode::TrimSpace(s);
  if (s.empty()) return nothing();
  if (Kind == "date") {
    auto d = parseBizDate(s);
    if (!d) return refuse("tarih YYYY-MM-DD (ya da GG.AA.YYYY) olmalı");
    return bizCoerced{*d, false, {}};
  }
  if (Kind == "enum") {
    std::string lower = unicode::ToLower(s);
    for (const std::string& allowed : Enum) {
      // Returns the spelling from the list and not the one supplied: "onhold" is stored as
      // "onHold", so reports can compare statuses exactly.
      if (unicode::ToLower(allowed) == lower) return bizCoerced{allowed, false, {}};
    }
    return refuse("şunlardan biri olmalı: " + joined(Enum, " | "));
  }
  if (Kind == "email") {
    if (!emailLike(s)) return refuse("geçerli bir e-posta olmalı");
    return bizCoerced{unicode::ToLower(s), false, {}};
  }
  const std::size_t limit = MaxLen > 0 ? static_cast<std::size_t>(MaxLen) : 2000;
  // The limit counts characters and not bytes, so a letter such as "ş", two bytes in UTF-8, uses
  // up only one.
  if (unicode::RuneCount(s) > limit) {
    return refuse("en çok " + std::to_string(limit) + " karakter olabilir");
  }
  return bizCoerced{s, false, {}};
}

// The pointer leads into this spec's own fields. It must not outlive the spec, which matters for
// the copies that specByName returns.
const bizField* bizSpec::field(std::string_view name) const {
  for (const bizField& f : Fields) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

std::pair<json, std::vector<std::string>> bizSpec::normalize(const json& input, bool updating,
                                                             std::string_view today) const {
  // Problems are collected rather than ending the run at the first, so the caller can report them
  // together. When there are messages, the record is incomplete.
  json clean = json::object();
  std::vector<std::string> msgs;
  if (input.is_object()) {
    for (const auto& [key, value] : input.items()) {  // sorted by bytes
      const bizField* f = field(key);
      if (!f) {
        msgs.push_back(key + ": bilinmeyen alan");
        continue;
      }
      bizCoerced c = f->coerce(value);
      if (!c.message.empty()) {
        msgs.push_back(key + ": " + c.message);
      } else if (c.empty) {
        if (f->Required) {
          msgs.push_back(key + ": boş olamaz");
        } else {
          // On an update the null tells the caller that the field was blanked, as opposed to left
          // out. For a new record the loop below removes it or puts the default in its place.
          clean[key] = nullptr;
        }
      } else {
        clean[key] = std::move(c.value);
      }
    }
  }
  if (!updating) {
    // Runs only for new records: an update must not put defaults over fields that the caller
    // simply did not mention.
    for (const bizField& f : Fields) {
      auto it = clean.find(f.Name);
      if (it != clean.end() && !it->is_null()) continue;
      if (it != clean.end()) clean.erase(it);
      if (f.Default.is_string() && f.Default.get_ref<const std::string&>() == "@today") {
        clean[f.Name] = std::string(today);
      } else if (!f.Default.is_null()) {
        // Numeric defaults are written as floating-point values, so a default rate is stored as
        // 20.0, whereas a whole number supplied by the caller stays an integer.
        clean[f.Name] = f.Default.is_number() ? json(f.Default.get<double>()) : f.Default;
      } else if (f.Required) {
        msgs.push_back(f.Name + ": zorunlu");
      }
    }
  }
  return {std::move(clean), std::move(msgs)};
}

Error bizSpec::checkUnique(const json& record, const bizList& existing,
                           std::string_view self_id) const {
  if (Unique.empty()) return {};
  std::string value = sval(record, Unique);
  // Blank values are never duplicates, so many records may leave the unique field empty.
  if (value.empty()) return {};
  const std::string want = fold(value);
  for (const json& other : existing) {
    // The record with this id is passed over, so an update can keep its own unique value without
    // clashing with itself.
    const bool self = other.is_object() && other.contains("id") && other["id"].is_string() &&
                      sval(other, "id") == self_id;
    if (self) continue;
    std::string theirs = sval(other, Unique);
    if (!theirs.empty() && fold(theirs) == want) {
      return errors::New(Unique + " " + unicode::Quote(value) + " zaten kayıtlı");
    }
  }
  return {};
}

kuvo::Result<std::size_t> bizSpec::resolve(const bizList& records, std::string_view raw) const {
  const std::string ref = unicode::TrimSpace(raw);
  if (ref.empty()) return Fail(errors::New("ref (kayıt kimliği) boş olamaz"));
  // An exact id wins over everything else, so a record whose name equals another record's id
  // cannot make that id ambiguous. The position returned is valid only for this list as it stands.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (sval(records[i], "id") == ref) return i;
  }
  const std::string want = fold(ref);
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < records.size(); ++i) {
    for (const std::string& r : Refs) {
      std::string v = sval(records[i], r);
      if (!v.empty() && fold(v) == want) {
        matches.push_back(i);
        // One match is enough: a record whose code and name both fit must be counted once, or it
        // would be reported as ambiguous with itself.
        break;
      }
    }
  }
  if (matches.size() == 1) return matches.front();
  // Several records fit, so none is picked; the message asks for an id, which the first loop
  // resolves exactly.
  if (matches.size() > 1) {
    return Fail(errors::New(unicode::Quote(ref) + " için " + std::to_string(matches.size()) +
                            " kayıt eşleşti; kesin olması için id kullan"));
  }
  return Fail(errors::New(Name + " içinde kayıt bulunamadı: " + unicode::Quote(ref)));
}

const std::vector<bizSpec>& bizSpecs() {
  // Built on the first call and kept until the program ends, so references and pointers into the
  // table stay valid.
  static const std::vector<bizSpec> specs = buildSpecs();
  return specs;
}

const bizSpec* specFor(const json& collection) {
  if (!collection.is_string()) return nullptr;
  const std::string name = unicode::TrimSpace(collection.get_ref<const std::string&>());
  for (const bizSpec& s : bizSpecs()) {
    // Letter case and surrounding spaces are ignored here, unlike in specByName, which needs the
    // exact name.
    if (unicode::EqualFold(s.Name, name)) return &s;
  }
  return nullptr;
}

bizSpec specByName(std::string_view name) {
  for (const bizSpec& s : bizSpecs()) {
    if (s.Name == name) return s;
  }
  // An unknown name gives a spec without fields instead of an error. With it normalize rejects
  // every key as unknown, and resolve can match by id only.
  bizSpec bare;
  bare.Name = std::string(name);
  bare.Label = std::string(name);
  bare.Prefix = "gen";
  return bare;
}

std::vector<std::string> specNames() {
  std::vector<std::string> out;
  for (const bizSpec& s : bizSpecs()) out.push_back(s.Name);
  return out;
}

std::string specList() { return joined(specNames(), ", "); }

std::string describeSpecs() {
  std::string out;
  for (const bizSpec& s : bizSpecs()) {
    out += s.Name + " (" + s.Label + "): ";
    std::vector<std::string> parts;
    for (const bizField& f : s.Fields) {
      std::string p = f.Name;
      // The star for a required field comes before the kind, so a required number reads
      // "net*[sayı]". Plain texts and e-mail fields carry no mark for their kind.
      if (f.Required) p += "*";
      if (f.Kind == "date") {
        p += "[tarih]";
      } else if (f.Kind == "enum") {
        p += "{" + joined(f.Enum, "|") + "}";
      } else if (f.Kind == "number") {
        p += "[sayı]";
      }
      parts.push_back(std::move(p));
    }
    out += joined(parts, ", ") + ". ";
  }
  return unicode::TrimSpace(out);
}

projectOwnership::projectOwnership(const bizList& projects, const json* unsaved) {
  // The stored projects go in first, so when an id occurs twice the unsaved project does not take
  // it over from a stored one.
  for (std::size_t i = 0; i < projects.size(); ++i) hold(i, projects[i]);
  if (unsaved) hold(projects.size(), *unsaved);
}

void projectOwnership::hold(std::size_t index, const json& project) {
  // Ids are unique; one repeated by hand in the file links to the first, as a reference does.
  if (std::string id = sval(project, "id"); !id.empty()) by_id_.try_emplace(std::move(id), index);
  // Id, code and name share one map of folded texts, so a code that equals another project's name
  // also makes that text ambiguous.
  for (const char* key : {"id", "code", "name"}) {
    std::string folded = bizText(project, key);
    if (folded.empty()) continue;
    auto [it, added] = by_folded_.try_emplace(std::move(folded), index);
    // The mark is permanent, since it differs from every later index. A project whose own code and
    // name fold to the same text keeps its index.
    if (!added && it->second != index) it->second = kShared;
  }
}

std::optional<std::size_t> projectOwnership::ownerOf(const json& record) const {
  const std::string ref = sval(record, "project");
  if (ref.empty()) return std::nullopt;
  // An exact id settles the owner even when the folded text is shared. If two projects are both
  // called "Web", a task naming "Web" belongs to neither, while a task with one project's id still
  // belongs to that project.
  if (auto it = by_id_.find(ref); it != by_id_.end()) return it->second;
  auto it = by_folded_.find(fold(ref));
  if (it == by_folded_.end() || it->second == kShared) return std::nullopt;
  return it->second;
}

}  // namespace kuvo::tool::builtin
