#pragma once

// Cutting a document's text into chunks of at most a given number of characters: between
// paragraphs where possible, then between sentences, then at a blank, and inside a word only as
// a last resort. Consecutive chunks may share an overlap that starts at a word boundary.

#include <string>
#include <string_view>
#include <vector>

#include "internal/knowledge/knowledge.hpp"

namespace kuvo::knowledge {

// The options as they take effect: size 700 when unset, kept within 100..4000; overlap 0 when
// negative, at most half the size.
ChunkOptions effectiveChunkOptions(ChunkOptions opts);

// The chunks of the text in document order, each trimmed, never empty, at most the effective
// size in characters; none when the normalised text is empty.
std::vector<std::string> Split(std::string_view text, ChunkOptions opts);

}  // namespace kuvo::knowledge
