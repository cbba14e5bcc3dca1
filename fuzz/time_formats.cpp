// Durations and RFC 3339 times from settings, tool input and stored records. Parsing must finish
// on any text; what parses prints back to text that parses to the same value. The first eight
// bytes also give a raw time and duration, so every representable one is printed too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pkg/timefmt/timefmt.hpp"

namespace t = kuvo::timefmt;

// A zone with offsets and changes of its own, so local times are exercised too.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "Europe/Istanbul", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto d = t::ParseDuration(text)) {
    auto again = t::ParseDuration(t::FormatDuration(*d));
    if (!again || *again != *d) __builtin_trap();
  }
  if (auto tm = t::ParseRFC3339(text)) {
    auto again = t::ParseRFC3339(t::FormatRFC3339Nano(*tm));
    if (!again || *again != *tm) __builtin_trap();
  }

  if (size >= 8) {
    std::int64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    const t::Duration d{raw};
    auto back = t::ParseDuration(t::FormatDuration(d));
    if (!back || *back != d) __builtin_trap();
    const t::Time tm{std::chrono::duration_cast<t::Time::duration>(d)};
    const std::string nano = t::FormatRFC3339Nano(tm);
    (void)t::FormatRFC3339(tm);
    (void)t::FormatLogTime(tm);
    (void)t::FormatRFC3339NanoLocal(tm);
    // Times near the ends of the range may be refused; those that are read must come back.
    if (auto read = t::ParseRFC3339(nano); read && *read != tm) __builtin_trap();
  }
  return 0;
}
