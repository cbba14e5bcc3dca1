#pragma once

// Some models answer a tool request by writing the call into their reply text. The sniffer sits
// between the model's stream and the client: it holds the start of each reply back until it can
// tell prose from a written call, lets prose through, never shows a call, and at the end of the
// generation turns a held call into a tool call of the result.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/llm/llm.hpp"
#include "pkg/errors/errors.hpp"

namespace kuvo::agent {

// Names a written call may name: every tool the user may run, whether or not the generation
// offers it, so that a call to any of them is answered alike and its text is never shown.
using ToolNameSet = std::set<std::string, std::less<>>;

// The sniffer's mode, and the verdict of classifyStart on the start of a reply.
enum class sniffMode {
  sniffUndecided = 0,  // hold and classify again with the next piece
  sniffPassing = 1,    // prose: pieces go straight to the client
  sniffHolding = 2,    // a written call: hold everything until the generation ends
};

// What the held start of a reply is. Proper prefixes of the markers that open a call (a code
// fence, the arrow, "<tool_call>") stay undecided, so a call is never leaked by a piece that
// ends inside one of them.
sniffMode classifyStart(std::string_view text, const ToolNameSet& names);

// A written call.
struct TextToolCall {
  std::string name;
  nlohmann::json arguments;  // always an object
};

// The one call that the whole text consists of, possibly wrapped in a fence or a tag.
std::optional<TextToolCall> parseTextToolCall(std::string_view text, const ToolNameSet& names);

// The text without a surrounding code fence and then without a "<tool_call>" wrapper.
std::string stripCallWrappers(std::string_view text);

// Arguments given as an object or as a string that holds an object; empty and null give {}.
std::optional<nlohmann::json> decodeCallArgs(std::string_view raw);

// Whether held text is a written call or could still become one if more came: whether some text
// that begins with it is a call to parseTextToolCall, so that one rule decides for a whole text
// and for every prefix of it. A call cut short is one (an object not yet closed, whatever its
// "name" so far, since a later "name" is the one that counts; a tool's name with its arguments
// cut short; a call whose closing fence or tag is cut short). Text that can no longer become a
// call is prose that only opened like one.
bool mayBeCall(std::string_view text, const ToolNameSet& names);

// One per generation; used only on the thread that reads the stream.
class callSniffer {
 public:
  callSniffer(ToolNameSet names, llm::DeltaFunc out);

  // The streaming callback handed to the model in place of the client's.
  Error Delta(std::string_view piece);
  // Releases whatever is held as one piece and lets everything after it through.
  Error flush();
  // Turns a held written call into the result's only tool call (true), or releases the held
  // text (false). The error is the client callback's.
  std::pair<bool, Error> Finish(llm::Result& result);
  // The generation failed or was cut: held prose is released and kept in the result, as text
  // already shown is, while held text that is or may become a call is dropped from it unseen.
  // The error is the client callback's.
  Error Abandon(llm::Result& result);

 private:
  ToolNameSet names_;
  llm::DeltaFunc out_;
  std::string buf_;
  sniffMode mode_ = sniffMode::sniffUndecided;
};

}  // namespace kuvo::agent
