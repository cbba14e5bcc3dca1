// URL, body and header templates of user-defined HTTP tools, filled from the model's input. The
// first line is the template, the rest the input (a JSON object, else one text under every key
// the template could name). Rendering must finish on anything; a template without placeholders
// renders as itself; and filling placeholders never moves a URL away from the server its
// template names once they are emptied, which is what a stored tool is checked and run against.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/tool/http_tool.hpp"
#include "pkg/json/json.hpp"

namespace tl = kuvo::tool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = all.find('\n');
  const std::string_view tmpl = all.substr(0, nl);
  const std::string_view rest = nl == std::string_view::npos ? "" : all.substr(nl + 1);

  nlohmann::json input = nlohmann::json::object();
  if (auto parsed = kuvo::json::Parse(rest); parsed && parsed->is_object()) {
    input = std::move(*parsed);
  } else {
    for (const char* key : {"q", "x", "host", "a.b", "u", "p", "k", "şehir", "ad soyad"}) {
      input[key] = std::string(rest);
    }
  }

  const std::string url = tl::renderTemplate(tmpl, input, tl::Place::kURL);
  (void)tl::renderTemplate(tmpl, input, tl::Place::kBody);
  (void)tl::renderTemplate(tmpl, input, tl::Place::kHeader);
  if (tmpl.find("{{") == std::string_view::npos && url != tmpl) __builtin_trap();

  const std::string want = tl::originOf(tl::blankPlaceholders(tmpl));
  if (!want.empty()) {
    const std::string got = tl::originOf(url);
    if (!got.empty() && got != want) __builtin_trap();
  }
  return 0;
}
