/*
 * Turns durations and times into text and back, and gives out the clocks. Durations are worked out
 * as an unsigned magnitude with the sign applied last, because the smallest int64 has no positive
 * twin. Times are split into seconds and nanoseconds, shifted by the zone's offset for local text,
 * then written field by field. The epoch stands for a time never set and is swapped for a year 1
 * text on the way out and back.
 */
#include "pkg/timefmt/timefmt.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>

namespace kuvo::timefmt {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr char kLowerHex[] = "0123456789abcdef";

// Durations' error texts quote the input with non-ASCII bytes as \xNN.
std::string QuoteInput(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Without the cast a byte such as 0xC5 could be negative, where char is signed, and index the
    // hex table out of bounds.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return errors::WithCause("time: invalid duration " + QuoteInput(orig), kErrInvalidDuration);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 for an unknown unit, which the caller must rule out before dividing by the result. The
// whole text has to match, so "h-" in "1h-30m" is refused and a sign works only at the front.
std::uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return 1000;
  if (u == "ms") return 1000'000;
  if (u == "s") return 1000'000'000;
  if (u == "m") return 60ull * 1000'000'000;
  if (u == "h") return 3600ull * 1000'000'000;
  return 0;
}

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |min int64|

// Writes the fraction v / 10^prec without trailing zeros (nothing when it is zero) at the front
// of tail, and returns v / 10^prec.
std::uint64_t FormatFraction(std::string& tail, std::uint64_t v, int prec) {
  std::string digits;
  // Digits come off the low end and are kept from the first non-zero one, which drops only the
  // trailing zeros. With v 1500000 and prec 6 the tail "ms" becomes ".5ms" and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

// Collects digits from the low end and pushes them in reverse, zero-padded to width: 5 with width
// 2 gives "05". v must not be negative, as its remainders would not be digits.
void AppendDigits(std::string& out, long long v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) out.push_back(buf[--n]);
}

// The zero time is written as the traditional zero instant so that readers in other systems
// see "never" rather than 1970.
constexpr std::string_view kZeroText = "0001-01-01T00:00:00";

// A time as whole seconds since the epoch (rounded down) and the nanoseconds past them. Done in
// plain integers: flooring the nanosecond count to days or seconds in its own type would
// overflow within a day of the smallest time.
struct splitTime {
  long long secs;
  long long nanos;  // 0 .. 999'999'999
};

splitTime Split(Time t) {
  const long long ns = std::chrono::time_point_cast<nanoseconds>(t).time_since_epoch().count();
  splitTime out{ns / 1'000'000'000, ns % 1'000'000'000};
  // Division rounds towards zero, so times before the epoch leave a negative remainder: -1ns
  // splits into 0 and -1, corrected here to -1 and 999'999'999.
  if (out.nanos < 0) {
    out.secs -= 1;
    out.nanos += 1'000'000'000;
  }
  return out;
}

// "YYYY-MM-DDTHH:MM:SS" of a time already shifted into its zone, then the fraction.
void AppendCivil(std::string& out, splitTime t, int frac_digits, bool trim_zeros) {
  long long days = t.secs / 86400;
  long long sod = t.secs % 86400;
  if (sod < 0) {
    days -= 1;
    sod += 86400;
  }
  date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(days)}}};
  AppendDigits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  AppendDigits(out, sod / 3600, 2);
  out.push_back(':');
  AppendDigits(out, sod / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, sod % 60, 2);
  if (frac_digits == 0) return;
  std::string frac;
  AppendDigits(frac, t.nanos, 9);
  // Cutting the nine-digit text truncates and never rounds up into the next second. frac_digits
  // must not exceed 9, or resize would pad with NUL characters.
  frac.resize(static_cast<std::size_t>(frac_digits));
  if (trim_zeros) {
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (frac.empty()) return;
  }
  out.push_back('.');
  out += frac;
}

void AppendOffset(std::string& out, seconds offset) {
  if (offset == seconds::zero()) {
    out.push_back('Z');
    return;
  }
  long long s = offset.count();
  out.push_back(s < 0 ? '-' : '+');
  if (s < 0) s = -s;
  AppendDigits(out, s / 3600, 2);
  out.push_back(':');
  AppendDigits(out, (s / 60) % 60, 2);
}

std::string FormatUTC(Time t, int frac_digits, bool trim_zeros) {
  std::string out;
  out.reserve(32);
  // AppendCivil would write 1970 for the zero time, so its text is put in whole, with a fraction
  // of zeros only where a fixed width is asked for.
  if (IsZero(t)) {
    out = kZeroText;
    if (!trim_zeros && frac_digits > 0) out += "." + std::string(frac_digits, '0');
  } else {
    AppendCivil(out, Split(t), frac_digits, trim_zeros);
  }
  out.push_back('Z');
  return out;
}

}  // namespace

const date::time_zone* LocalZone() {
  // Looked up again only when $TZ changes, so a log line costs one getenv.
  struct cached {
    bool filled = false;
    bool has_tz = false;
    std::string tz;
    const date::time_zone* zone = nullptr;
  };
  thread_local cached c;
  const char* tz = std::getenv("TZ");
  // has_tz keeps an unset $TZ, which asks for the system's zone, apart from an empty one, which
  // means UTC.
  if (c.filled && c.has_tz == (tz != nullptr) && (tz == nullptr || c.tz == tz)) return c.zone;
  // Storing the key before the lookup means a failed one is remembered as UTC and not retried
  // until $TZ changes.
  c.filled = true;
  c.has_tz = tz != nullptr;
  c.tz = tz != nullptr ? tz : "";
  c.zone = nullptr;
  try {
    if (tz != nullptr) {
      std::string_view name = tz;
      if (!name.empty() && name.front() == ':') name.remove_prefix(1);
      if (!name.empty() && name != "UTC") c.zone = date::locate_zone(name);
    } else {
      c.zone = date::current_zone();
    }
  } catch (const std::exception&) {
    c.zone = nullptr;
  }
  return c.zone;
}

namespace {

std::string FormatLocal(Time t, int frac_digits, bool trim_zeros) {
  const date::time_zone* zone = LocalZone();
  if (zone == nullptr || IsZero(t)) return FormatUTC(t, frac_digits, trim_zeros);
  splitTime local = Split(t);
  seconds offset{0};
  try {
    // A zone's offset varies with the date, so it is asked for at this instant. If the lookup
    // throws, the text falls back to UTC with Z.
    offset = zone->get_info(date::sys_seconds{seconds{local.secs}}).offset;
  } catch (const std::exception&) {
    offset = seconds{0};
  }
  // The split seconds have room for the shift, while Time::max() plus three hours would overflow
  // as nanoseconds.
  local.secs += offset.count();
  std::string out;
  out.reserve(40);
  AppendCivil(out, local, frac_digits, trim_zeros);
  AppendOffset(out, offset);
  return out;
}

// Reads exactly n digits at s[pos]; -1 when they are not all digits.
int Digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

Error BadTime(std::string_view s, std::string_view why) {
  std::string msg = "parsing time " + QuoteInput(s);
  if (!why.empty()) msg.append(": ").append(why);
  return errors::WithCause(std::move(msg), kErrInvalidTime);
}

}  // namespace

// Reads one optional sign, then pairs of number and unit until the text runs out, and adds them up
// in total. Units may repeat and come in any order, so "1h1h" is two hours.
Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return Fail(InvalidDuration(orig));
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(orig));
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, as v * 10 could wrap and look small again; the test after it
      // catches a last digit that is too large, as in 9223372036854775809.
      if (v > kMaxMagnitude / 10) return Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return Fail(InvalidDuration(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are read but ignored.
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t next = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));
    // Unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    // The number is followed by the end of the text or by a second point, as in "1" and "1.5.5s".
    if (u == 0) {
      return Fail(errors::WithCause("time: missing unit in duration " + QuoteInput(orig),
                                    kErrInvalidDuration));
    }
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail(errors::WithCause("time: unknown unit " + QuoteInput(unit_text) +
                                        " in duration " + QuoteInput(orig),
                                    kErrInvalidDuration));
    }
    if (v > kMaxMagnitude / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, so 5 * 360'000'000'000 is added to the hour. The cast
      // drops parts of a nanosecond: "1.0000000001s" adds 0.1, which becomes 0.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Fail(InvalidDuration(orig));
    }
    total += v;
    if (total > kMaxMagnitude) return Fail(InvalidDuration(orig));
  }
  if (neg) {
    // 2^63 fits int64 only as its minimum, and negating it after a cast would overflow.
    if (total == kMaxMagnitude) return Duration(std::numeric_limits<std::int64_t>::min());
    return Duration(-static_cast<std::int64_t>(total));
  }
  if (total > kMaxMagnitude - 1) return Fail(InvalidDuration(orig));
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic is defined for the smallest int64 too, where it gives 2^63.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string tail;
  if (u < 1000'000'000) {
    int prec;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      tail = "ns";
    } else if (u < 1000'000) {
      prec = 3;
      tail = "\u00B5s";
    } else {
      prec = 6;
      tail = "ms";
    }
    u = FormatFraction(tail, u, prec);
    tail.insert(0, std::to_string(u));
  } else {
    // Built from the right: 9900.5 seconds leave ".5s", then 0, "45m" and "2h" go in front for
    // "2h45m0.5s". Smaller units stay even when zero, as in "2h0m0s".
    tail = "s";
    u = FormatFraction(tail, u, 9);
    tail.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      tail.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) tail.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) tail.insert(0, "-");
  return tail;
}

std::string FormatRFC3339Nano(Time t) { return FormatUTC(t, 9, true); }
std::string FormatRFC3339(Time t) { return FormatUTC(t, 0, true); }
std::string FormatRFC3339NanoLocal(Time t) { return FormatLocal(t, 9, true); }
std::string FormatLogTime(Time t) { return FormatLocal(t, 3, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05
  if (s.size() < 20) return Fail(BadTime(s, "too short"));
  int year = Digits(s, 0, 4);
  int month = Digits(s, 5, 2);
  int day = Digits(s, 8, 2);
  int hour = Digits(s, 11, 2);
  int minute = Digits(s, 14, 2);
  int second = Digits(s, 17, 2);
  if (year < 0 || s[4] != '-' || month < 0 || s[7] != '-' || day < 0 || s[10] != 'T' ||
      hour < 0 || s[13] != ':' || minute < 0 || s[16] != ':' || second < 0) {
    return Fail(BadTime(s, "not in the form 2006-01-02T15:04:05Z07:00"));
  }
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return Fail(BadTime(s, "day or month out of range"));
  if (hour > 23 || minute > 59 || second > 59) return Fail(BadTime(s, "clock out of range"));
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    // Worth of the next digit, 0 after the ninth, so later digits are read but add nothing.
    long long scale = 100'000'000;
    while (pos < s.size() && IsDigit(s[pos])) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(BadTime(s, "missing fraction digits"));
  }
  std::string_view zone = s.substr(pos);
  long long offset = 0;
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = Digits(zone, 1, 2);
    int om = Digits(zone, 4, 2);
    if (oh < 0 || om < 0) return Fail(BadTime(s, "bad zone offset"));
    if (oh > 23 || om > 59) return Fail(BadTime(s, "zone offset out of range"));
    offset = (oh * 3600LL + om * 60LL) * (zone[0] == '-' ? -1 : 1);
  } else {
    return Fail(BadTime(s, "bad or missing zone"));
  }
  // The representable range of Time is about 1678..2262; the zero instant maps to kZeroTime.
  long long days = date::sys_days{ymd}.time_since_epoch().count();
  // The offset is how far local time is ahead, hence the minus: 15:30:45+03:00 becomes 12:30:45Z.
  long long secs = days * 86400 + hour * 3600LL + minute * 60LL + second - offset;
  constexpr long long kZeroSeconds = -62135596800LL;  // 0001-01-01T00:00:00Z
  // Must precede the range check, which would refuse year 1.
  if (secs == kZeroSeconds && nanos == 0) return kZeroTime;
  // One second short of the full range, so that adding up to 999'999'999 nanoseconds after the
  // multiplication cannot overflow.
  constexpr long long kLimit = std::numeric_limits<std::int64_t>::max() / 1000'000'000 - 1;
  if (secs > kLimit || secs < -kLimit) return Fail(BadTime(s, "year out of range"));
  return Time(duration_cast<Time::duration>(nanoseconds(secs * 1000'000'000 + nanos)));
}

const Clock& System() {
  static const SystemClock clock;
  return clock;
}

FakeClock::FakeClock() : now_(date::sys_days{date::year{2024} / 1 / 1}) {}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Instant FakeClock::Steady() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(Duration d) {
  // One lock for both steps, so no reading falls between them.
  std::lock_guard lock(mu_);
  now_ += duration_cast<Time::duration>(d);
  steady_ += duration_cast<Instant::duration>(d);
}

}  // namespace kuvo::timefmt
