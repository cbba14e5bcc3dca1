// Skill bodies from administrators: decoding, normalising and validating must never fail
// uncleanly, normalising twice changes nothing, and what is written reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/skill/service.hpp"
#include "internal/skill/skill.hpp"
#include "pkg/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kuvo::json::Parse(text);
  if (!parsed) return 0;
  auto decoded = kuvo::skill::DecodeSkill(*parsed);
  if (!decoded) return 0;
  kuvo::skill::Skill s = std::move(*decoded);
  kuvo::skill::Normalize(s);
  (void)kuvo::skill::Validate(s);
  (void)kuvo::skill::keywordScore(kuvo::skill::tokenize(s.Description), s);

  const std::string once = kuvo::json::Encode(nlohmann::ordered_json(s));
  kuvo::skill::Skill twice = s;
  kuvo::skill::Normalize(twice);
  if (kuvo::json::Encode(nlohmann::ordered_json(twice)) != once) __builtin_trap();

  auto reparsed = kuvo::json::Parse(once);
  if (!reparsed) __builtin_trap();
  auto again = kuvo::skill::DecodeSkill(*reparsed);
  if (!again) __builtin_trap();
  if (kuvo::json::Encode(nlohmann::ordered_json(*again)) != once) __builtin_trap();
  return 0;
}
