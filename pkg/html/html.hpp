#pragma once

// HTML text as a reader sees it: character references decoded by the HTML standard's rules.

#include <string>
#include <string_view>

namespace kuvo::html {

// s with every character reference decoded as the HTML standard decodes them in text:
// named references (the standard's whole table, the legacy names that may stand without a
// ";" included, the longest known name winning), decimal and hexadecimal references (with the
// standard's replacements: windows-1252 for 0x80 to 0x9F, U+FFFD for 0, surrogates and values
// past U+10FFFF). An "&" that starts no known reference stays as written. Linear in len(s).
std::string UnescapeString(std::string_view s);

}  // namespace kuvo::html
