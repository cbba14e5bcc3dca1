#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kuvo::text {

// Which fold to use where. Each folds I, ı, İ and i its own way, so two places that must agree
// (what is stored and what is searched for) use the same one:
//
//   fold                    İ I ı i     ş ç ğ ö ü   â î û   for
//   FoldCase                all -> i    kept        kept    "any case" a user reads: conditions,
//                                                           file names, skill keywords
//   FoldTR                  all -> i    -> s c g o u kept   loose matching of what a user said
//                                                           (tool ranking, prefetch, receivers,
//                                                           business field names)
//   FoldSearch(Rune)        all -> i    -> s c g o u -> a i u  what stored texts are hashed and
//                                                           searched under (memory, knowledge,
//                                                           database text filters)
//   unicode::ToLower        İ I -> i, ı kept  kept  kept    plain lower-casing where a rule says
//                                                           "lower-cased" (operators, types)
//   unicode::EqualFold      İ, ı only themselves            names compared as Go compares them
//                                                           (JSON field names, header values)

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
