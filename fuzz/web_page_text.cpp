// Web pages and search result pages as the web tools read them: any bytes must give valid
// UTF-8 text, at most the asked number of links, and only absolute http(s) links. The same
// bytes as an address given to web.fetch: one it accepts is an http(s) address that the HTTP
// client can send as well.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "internal/tool/builtin/web.hpp"
#include "pkg/html/html.hpp"
#include "pkg/httpclient/guard.hpp"
#include "pkg/unicode/unicode.hpp"

namespace {

void mustBeText(std::string_view s) {
  if (!kuvo::unicode::ValidUTF8(s)) __builtin_trap();
}

bool webAddress(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kuvo::tool::builtin;
  const std::string page =
      kuvo::unicode::ToValidUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  static const boost::urls::url base = *boost::urls::parse_uri("https://site.test/dizin/sayfa");

  pageText out = extractHTML(page, base, 25);
  mustBeText(out.title);
  mustBeText(out.text);
  if (out.links.size() > 25) __builtin_trap();
  for (const pageLink& l : out.links) {
    mustBeText(l.Text);
    if (l.Text.empty() || !webAddress(l.URL)) __builtin_trap();
  }

  for (const searchHit& h : parseDuckDuckGo(page, 10)) {
    mustBeText(h.Title);
    mustBeText(h.Snippet);
    if (h.Title.empty() || !webAddress(h.URL)) __builtin_trap();
  }
  mustBeText(kuvo::html::UnescapeString(page));

  const std::string_view given(reinterpret_cast<const char*>(data), size);
  if (auto address = parseWebURL(given)) {
    if (!webAddress(address->buffer()) || !kuvo::httpclient::SplitURL(address->buffer())) {
      __builtin_trap();
    }
  }
  return 0;
}
