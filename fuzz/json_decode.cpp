// JSON text from clients, the model and stored files: decoding must fail cleanly, and whatever it
// accepts must survive a round trip through the encoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/json_values.hpp"
#include "pkg/json/json.hpp"

namespace {

using kuvo::fuzz::values;

// A text cut short is ended by what ReadOpenEnd says, by the parser's own grammar: so whoever
// reads a text still arriving (the held start of a call) judges it as the whole text is judged.
void checkOpenEnd(std::string_view text) {
  namespace j = kuvo::json;
  auto parsed = j::Parse(text);
  auto end = j::ReadOpenEnd(text);
  if (!end) {
    if (!parsed && parsed.error().Message() == "unexpected end of JSON input") __builtin_trap();
    return;
  }
  // Only a number that may go on is whole and open at once. The text may end in a number still
  // out of range: the grammar is met all the same.
  auto syntax = [](const auto& r) { return !r && kuvo::errors::Is(r.error(), j::kErrSyntax); };
  if ((parsed && !end->close.empty()) || syntax(j::Parse(std::string(text) + end->close))) {
    __builtin_trap();
  }
  if (end->outer_object) {
    std::string named(text);
    named += end->inner;
    if (!end->outer_empty) named += ',';
    named += "\"k\":1}";
    if (syntax(j::Parse(named))) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kuvo::json::Parse(text);
  // Keys as a saving request reads them: the same texts parse, and where every key is one a
  // store keeps as it is, the value is exactly the repaired one (no key was changed or merged).
  auto sent = kuvo::json::Parse(text, {}, kuvo::json::Keys::kAsSent);
  if (sent.has_value() != parsed.has_value()) __builtin_trap();
  checkOpenEnd(text);
  if (!parsed) return 0;
  // Every start of a whole value, read as text still arriving.
  for (std::size_t k = 0; k < text.size() && k < 256; ++k) checkOpenEnd(text.substr(0, k));
  if (!kuvo::json::FindUnkeptKey(*sent, "") && *sent != *parsed) __builtin_trap();
  if (!kuvo::json::Parse(kuvo::json::Encode(*sent))) __builtin_trap();
  // As the model's calls are read: every member as sent is kept, under a name every store and
  // tool keeps, and reading the result again changes nothing.
  auto kept = kuvo::json::ParseKeepable(text);
  if (!kept || kuvo::json::FindUnkeptKey(*kept, "") || values(*sent) != values(*kept)) {
    __builtin_trap();
  }
  if (*kuvo::json::ParseKeepable(kuvo::json::Encode(*kept)) != *kept) __builtin_trap();
  std::string once = kuvo::json::Encode(*parsed);
  auto again = kuvo::json::Parse(once);
  if (!again) __builtin_trap();
  if (kuvo::json::Encode(*again) != once) __builtin_trap();
  (void)kuvo::json::ParseOrdered(text);
  return 0;
}
