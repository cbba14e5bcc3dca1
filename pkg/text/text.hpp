#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kuvo::text {

// A loose matching form of s for Turkish text: İ, I and ı become i, Ç/ç c, Ş/ş s, Ğ/ğ g, Ö/ö o,
// Ü/ü u (one pass; a replacement is never replaced again), then everything is lower-cased rune
// by rune. Other accents stay ("Â" -> "â"); white space, digits and punctuation are kept.
std::string FoldTR(std::string_view s);

// The form in which texts are compared in any case: I, ı and İ become i, and every other rune is
// lower-cased rune by rune. A capital I is ı's in Turkish and i's elsewhere, so all four meet;
// nothing else is folded ("ş" and "s", "â" and "a" stay apart), unlike FoldTR and FoldSearch.
std::string FoldCase(std::string_view s);

// The folding that stored texts are hashed and searched under: ı, İ, î, Î become i; ş, Ş s;
// ğ, Ğ g; ü, Ü, û, Û u; ö, Ö o; ç, Ç c; â, Â a (18 letters, one pass), then everything is
// lower-cased rune by rune. Unlike FoldTR it also strips the circumflex, so "Hâlâ" and "hala"
// fold alike; ASCII "I" simply lower-cases to "i".
std::string FoldSearch(std::string_view s);
// What FoldSearch makes of one rune: FoldSearch(s) is s with every rune replaced by this.
char32_t FoldSearchRune(char32_t r);

// The form a search word is looked for in: up to four trailing runes (a Turkish suffix) cut while
// at least four remain. Every shortened form a word may match by begins with this one, so a text
// holds some form of the word exactly when it holds this one. A view into word.
std::string_view SearchStem(std::string_view word);
// The stems of words, in their order.
std::vector<std::string> SearchStems(const std::vector<std::string>& words);

}  // namespace kuvo::text
