/*
 * Builds the JSON form of conversations and their parts, derives a title from a first message and
 * compares messages. The to_json overloads nest: a Conversation converts its messages, a Message
 * its tool runs and confirmation forms, and a form its fields, each through push_back, which picks
 * the matching overload. Keys appear in the order they are assigned. The functions share no
 * mutable state and need no order of calls.
 */
#include "internal/conversation/conversation.hpp"

#include "pkg/unicode/unicode.hpp"

namespace kuvo::conversation {
namespace {

using OJ = nlohmann::ordered_json;

// Free-form maps are nlohmann::json, whose keys are sorted, so they keep that order here.
OJ mapValue(const nlohmann::json& v) { return OJ(v); }

// Null and {} count as no entries. Any other value that is not an object counts as having some,
// even an empty array, which would be written as [].
bool hasEntries(const nlohmann::json& v) { return v.is_object() ? !v.empty() : !v.is_null(); }

OJ stringMap(const std::map<std::string, std::string>& m) {
  OJ out = OJ::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

constexpr std::size_t kTitleRunes = 48;

}  // namespace

// durationMs is written even when 0, while error, input, output and ui appear only when they hold
// something.
void to_json(OJ& j, const ToolRun& v) {
  j = OJ::object();
  j["callId"] = v.CallID;
  j["name"] = v.Name;
  j["status"] = v.Status;
  if (!v.Error.empty()) j["error"] = v.Error;
  j["durationMs"] = v.DurationMs;
  if (hasEntries(v.Input)) j["input"] = mapValue(v.Input);
  if (hasEntries(v.Output)) j["output"] = mapValue(v.Output);
  if (!v.UI.empty()) j["ui"] = v.UI;
}

void to_json(OJ& j, const ToolConfirmField& v) {
  j = OJ::object();
  j["key"] = v.Key;
  j["label"] = v.Label;
  j["value"] = v.Value;
  j["editable"] = v.Editable;
  j["required"] = v.Required;
  j["missing"] = v.Missing;
  if (!v.Hint.empty()) j["hint"] = v.Hint;
  if (!v.Options.empty()) j["options"] = v.Options;
  if (!v.Type.empty()) j["type"] = v.Type;
}

void to_json(OJ& j, const ToolConfirm& v) {
  j = OJ::object();
  j["confirmId"] = v.ConfirmID;
  if (!v.CallID.empty()) j["callId"] = v.CallID;
  j["tool"] = v.Tool;
  j["action"] = v.Action;
  j["title"] = v.Title;
  if (!v.Message.empty()) j["message"] = v.Message;
  // Always written, as [] when the form has no fields, unlike missingFields, which is left out
  // when empty.
  OJ fields = OJ::array();
  for (const ToolConfirmField& f : v.Fields) fields.push_back(f);
  j["fields"] = std::move(fields);
  if (!v.MissingFields.empty()) j["missingFields"] = v.MissingFields;
  j["confirmLabel"] = v.ConfirmLabel;
  j["cancelLabel"] = v.CancelLabel;
  j["destructive"] = v.Destructive;
  j["state"] = v.State;
  if (!v.Summary.empty()) j["summary"] = v.Summary;
  if (!v.Values.empty()) j["values"] = stringMap(v.Values);
  j["createdAt"] = timefmt::FormatRFC3339Nano(v.CreatedAt);
  if (v.ResolvedAt) j["resolvedAt"] = timefmt::FormatRFC3339Nano(*v.ResolvedAt);
}

void to_json(OJ& j, const Message& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["conversationId"] = v.ConversationID;
  j["role"] = v.Role;
  j["content"] = v.Content;
  j["status"] = v.Status;
  if (!v.Model.empty()) j["model"] = v.Model;
  // A count of 0 is left out, so a reader cannot tell it from one that was not set.
  if (v.PromptTokens != 0) j["promptTokens"] = v.PromptTokens;
  if (v.CompletionTokens != 0) j["completionTokens"] = v.CompletionTokens;
  if (v.LatencyMs != 0) j["latencyMs"] = v.LatencyMs;
  if (!v.ToolRuns.empty()) {
    OJ runs = OJ::array();
    for (const ToolRun& r : v.ToolRuns) runs.push_back(r);
    j["toolRuns"] = std::move(runs);
  }
  if (!v.ToolConfirms.empty()) {
    OJ forms = OJ::array();
    for (const ToolConfirm& f : v.ToolConfirms) forms.push_back(f);
    j["toolConfirms"] = std::move(forms);
  }
  j["createdAt"] = timefmt::FormatRFC3339Nano(v.CreatedAt);
}

void to_json(OJ& j, const Conversation& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["userId"] = v.UserID;
  j["sessionId"] = v.SessionID;
  j["title"] = v.Title;
  if (hasEntries(v.ActiveContext)) j["activeContext"] = mapValue(v.ActiveContext);
  if (!v.ActiveSkill.empty()) j["activeSkill"] = v.ActiveSkill;
  if (!v.ActiveTool.empty()) j["activeTool"] = v.ActiveTool;
  if (!v.CurrentDocument.empty()) j["currentDocument"] = v.CurrentDocument;
  if (!v.SelectedObject.empty()) j["selectedObject"] = v.SelectedObject;
  if (hasEntries(v.WorkingMemory)) j["workingMemory"] = mapValue(v.WorkingMemory);
  if (!v.Metadata.empty()) j["metadata"] = stringMap(v.Metadata);
  j["createdAt"] = timefmt::FormatRFC3339Nano(v.CreatedAt);
  j["updatedAt"] = timefmt::FormatRFC3339Nano(v.UpdatedAt);
  if (!v.Messages.empty()) {
    OJ msgs = OJ::array();
    for (const Message& m : v.Messages) msgs.push_back(m);
    j["messages"] = std::move(msgs);
  }
}

// Status, model, counts, tool data and time are not compared, so a retry stamped with a later
// CreatedAt still matches its first write.
bool SameMessage(const Message& a, const Message& b) {
  return a.ID == b.ID && a.ConversationID == b.ConversationID && a.Role == b.Role &&
         a.Content == b.Content;
}

// Walks the text line by line and returns at the first line with a word in it: "\n  Merhaba
// dünya\nx" skips the empty first line and gives "Merhaba dünya".
std::string TitleFrom(std::string_view text) {
  std::size_t start = 0;
  // start may equal the size, as after a final line feed; that last line is empty and the search
  // ends there.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string joined;
    for (const std::string& word : unicode::Fields(line)) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    if (!joined.empty()) {
      // The limit counts characters, not bytes, and the "…" comes on top, so a cut title can reach
      // 49.
      if (unicode::RuneCount(joined) <= kTitleRunes) return joined;
      // When character 48 is the blank between two words, the cut text ends in it; the loop below
      // drops it, leaving 47 plus the "…".
      std::string head = unicode::TruncateRunes(joined, kTitleRunes);
      // Only the end needs trimming: the line already starts with a word.
      while (!head.empty()) {
        unicode::Decoded last = unicode::DecodeLastRune(head);
        if (!unicode::IsSpace(last.rune)) break;
        head.resize(head.size() - last.size);
      }
      return head + "…";
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "";
}

}  // namespace kuvo::conversation
