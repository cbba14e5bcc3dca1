// The configuration of a user-defined HTTP tool, as an administrator stores it. The input is
// the configuration's JSON text. Whatever it holds, the check made when the tool is stored and
// the reading made when it runs must agree: a configuration the check lets through with a URL
// is one every run can read and send (no "config okunamadı" at run), and both finish on
// anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/tool/http_tool.hpp"
#include "pkg/json/json.hpp"

namespace tl = kuvo::tool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = kuvo::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  tl::Tool t;
  t.Name = "fuzz.http";
  t.Kind = tl::kKindHTTP;
  t.Config = std::move(*parsed);

  const auto errs = tl::HTTPConfigErrors(t);
  auto read = tl::ReadHTTPConfig(&t);
  if (!errs.empty()) return 0;
  // Let through: unreadable only for want of a URL, a draft that is stored and fails at run.
  if (!read) {
    if (read.error().Message() != "config.url zorunlu") __builtin_trap();
    return 0;
  }
  if (!tl::NewHTTPHandler(t, {.Enabled = true})) __builtin_trap();
  return 0;
}
