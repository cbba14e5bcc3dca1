#pragma once

#include <string>
#include <string_view>

namespace kuvo::text {

// A loose matching form of s for Turkish text: İ, I and ı become i, Ç/ç c, Ş/ş s, Ğ/ğ g, Ö/ö o,
// Ü/ü u (one pass; a replacement is never replaced again), then everything is lower-cased rune
// by rune. Other accents stay ("Â" -> "â"); white space, digits and punctuation are kept.
std::string FoldTR(std::string_view s);

// The folding that stored texts are hashed and searched under: ı, İ, î, Î become i; ş, Ş s;
// ğ, Ğ g; ü, Ü, û, Û u; ö, Ö o; ç, Ç c; â, Â a (18 letters, one pass), then everything is
// lower-cased rune by rune. Unlike FoldTR it also strips the circumflex, so "Hâlâ" and "hala"
// fold alike; ASCII "I" simply lower-cases to "i".
std::string FoldSearch(std::string_view s);

}  // namespace kuvo::text
