#pragma once

// Ranking of the tools offered to the model from cheap keyword signals in the user's Turkish
// text, and the small helpers of the tool-call loop that work on call arguments: the call key
// of repeated calls and the size-limited preview stored on a message.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/offered_tools.hpp"
#include "internal/llm/llm.hpp"

namespace kuvo::agent {

// A word's byte offset in the folded text and the word itself.
struct Word {
  std::size_t pos = 0;
  std::string text;
};

// The folded text split at every character that is neither a letter nor a digit.
std::vector<std::string> wordsOf(std::string_view folded);
std::vector<Word> wordsWithPos(std::string_view folded);

// Points per tool name from the intent rules, the business stems and arithmetic in the text.
std::map<std::string, int> intentScores(std::string_view text);

// "=word" equals a word; a stem with a blank or a full stop occurs in the folded text; any
// other stem begins some word.
bool stemMatches(std::string_view stem, std::string_view folded,
                 const std::vector<std::string>& words);

// True when an operator stands between two digits (blanks allowed around it).
bool hasArithmetic(std::string_view folded);

// How many words of the user's text (3 characters or more) occur in the tool's name and
// description; at most 2.
int overlapScore(const llm::ToolSpec& tool, const std::vector<std::string>& words);

// The sort rank of a tool; 50 for tools without one.
int priorityOf(std::string_view tool);

// The tools ordered by likelihood for the text, filtered towards the skills' tools when skills
// name any; at most 50.
std::vector<llm::ToolSpec> pickTools(const std::vector<llm::ToolSpec>& tools,
                                     std::string_view text,
                                     const std::vector<std::string>& skill_tools);
// pickTools over a prepared list: the picked tools of `tools`, most likely first.
std::vector<const OfferedTool*> rankTools(const OfferedTools& tools, std::string_view text,
                                          const std::vector<std::string>& skill_tools);

// The JSON text of a value, or nullopt when it holds a number without a JSON form (NaN or an
// infinity), which a JSON writer must refuse.
std::optional<std::string> encodeStrict(const nlohmann::json& value);

// "name|" + the compact JSON of the arguments with sorted keys; "name|?" when it has no JSON
// form.
std::string callKey(std::string_view tool, const nlohmann::json& args);

// The map itself when its JSON text fits `limit` bytes, else a preview map; nullopt for an
// absent or empty map.
std::optional<nlohmann::json> ToolPreview(const nlohmann::json& map, std::size_t limit);

}  // namespace kuvo::agent
