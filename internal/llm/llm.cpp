/*
 * Turns the chat records into ordered JSON and back, builds the typed provider and argument
 * errors, and finds the tool-calling side of a provider. Encoding goes through to_json overloads
 * that nlohmann picks by type, so writing a Request pulls in those for Message and Options.
 * Decoding goes through FromJSON overloads, which check the kind of the value first, then read
 * field by field and return the first error. Fields read before that error keep their new values,
 * so after a failure the target may be partly filled.
 */
#include "internal/llm/llm.hpp"

#include "pkg/json/json.hpp"

namespace kuvo::llm {

ToolProvider* SupportsToolCalling(Provider* provider) {
  // Provider and ToolProvider are unrelated bases, so this casts sideways by the object's run-time
  // class and needs both to stay polymorphic. A null provider gives null too. The pointer does not
  // own the object.
  return dynamic_cast<ToolProvider*>(provider);
}

std::shared_ptr<ToolProvider> SupportsToolCalling(const std::shared_ptr<Provider>& provider) {
  // The result shares ownership with provider, so the object lives as long as either pointer does.
  return std::dynamic_pointer_cast<ToolProvider>(provider);
}

std::string ProviderError::Text() const {
  if (StatusCode != 0) {
    return Provider + ": HTTP " + std::to_string(StatusCode) + ": " + Message;
  }
  return Provider + ": " + Message;
}

bool operator==(const ToolCall& a, const ToolCall& b) {
  return a.Name == b.Name && json::Equal(a.Arguments, b.Arguments);
}

Error NewProviderError(std::string provider, int status_code, std::string message) {
  ProviderError pe{std::move(provider), status_code, std::move(message)};
  // The text has to be built before pe is moved into the error, because the move may empty its
  // strings.
  std::string text = pe.Text();
  return errors::Typed(std::move(pe), std::move(text));
}

Error NewArgsError(std::string raw, Error err) {
  std::string text = "llm: tool argümanları okunamadı: " + err.Message();
  // err goes in twice: as the Err field for those who look up ArgsError, and as the cause for
  // those who walk the chain.
  return errors::Typed(ArgsError{std::move(raw), err}, std::move(text), err);
}

namespace {

using OJson = nlohmann::ordered_json;

// Tests presence, not value: 0.0 is written as a number and only an absent value becomes null.
// Both branches are wrapped in OJson because the conditional needs one common type.
OJson optionalReal(const std::optional<double>& v) { return v ? OJson(*v) : OJson(nullptr); }

Error wrongType(std::string_view field, const nlohmann::json& v, std::string_view want) {
  return errors::New("json: cannot unmarshal " + std::string(json::KindName(v)) +
                     " into field \"" + std::string(field) + "\" of type " + std::string(want));
}

Error requireObject(const nlohmann::json& j, std::string_view type) {
  // Null passes along with objects; arrays, strings, numbers and booleans are refused.
  if (j.is_object() || j.is_null()) return {};
  return errors::New("json: cannot unmarshal " + std::string(json::KindName(j)) +
                     " into value of type " + std::string(type));
}

// A member that must hold a JSON object (or be absent or null).
Error readObject(const nlohmann::json& j, std::string_view name, nlohmann::json& out) {
  const nlohmann::json* f = json::Field(j, name);
  // An absent or null member leaves out as the caller had it, so a fresh ToolCall keeps its empty
  // object as Arguments.
  if (f == nullptr || f->is_null()) return {};
  if (!f->is_object()) return wrongType(name, *f, "map[string]interface {}");
  out = *f;
  return {};
}

}  // namespace

void to_json(OJson& j, const Message& v) {
  // ordered_json keeps insertion order, so the order of these pairs is the order of the keys in
  // the text.
  j = OJson{{"Role", v.Role}, {"Content", v.Content}};
}

void to_json(OJson& j, const Options& v) {
  j = OJson{{"Temperature", optionalReal(v.Temperature)},
            {"TopP", optionalReal(v.TopP)},
            {"MaxTokens", v.MaxTokens},
            {"ContextSize", v.ContextSize}};
}

void to_json(OJson& j, const Request& v) {
  j = OJson{{"Model", v.Model}, {"Messages", v.Messages}, {"Options", v.Options}};
}

void to_json(OJson& j, const ToolCall& v) {
  // Arguments is a plain nlohmann::json, which sorts its keys, so they come out alphabetically
  // inside a record whose own keys keep the order given here.
  j = OJson{{"Name", v.Name}, {"Arguments", OJson(v.Arguments)}};
}

void to_json(OJson& j, const Result& v) {
  j = OJson{{"Model", v.Model},
            {"Content", v.Content},
            {"DoneReason", v.DoneReason},
            {"PromptTokens", v.PromptTokens},
            {"CompletionTokens", v.CompletionTokens},
            {"ToolCalls", v.ToolCalls}};
}

void to_json(OJson& j, const ToolSpec& v) {
  j = OJson{{"name", v.Name}, {"description", v.Description}};
  // empty() is true for null as well as for {}, so either one leaves the key out.
  if (!v.InputSchema.empty()) j["inputSchema"] = OJson(v.InputSchema);
}

void to_json(OJson& j, const ModelInfo& v) {
  j = OJson{{"Name", v.Name},
            {"SizeBytes", v.SizeBytes},
            {"ModifiedAt", timefmt::FormatRFC3339Nano(v.ModifiedAt)}};
}

Error FromJSON(const nlohmann::json& j, Message& out) {
  if (Error err = requireObject(j, "llm.Message")) return err;
  if (Error err = json::Read(j, "Role", out.Role)) return err;
  return json::Read(j, "Content", out.Content);
}

Error FromJSON(const nlohmann::json& j, Options& out) {
  if (Error err = requireObject(j, "llm.Options")) return err;
  if (Error err = json::Read(j, "Temperature", out.Temperature)) return err;
  if (Error err = json::Read(j, "TopP", out.TopP)) return err;
  if (Error err = json::Read(j, "MaxTokens", out.MaxTokens)) return err;
  return json::Read(j, "ContextSize", out.ContextSize);
}

Error FromJSON(const nlohmann::json& j, Request& out) {
  if (Error err = requireObject(j, "llm.Request")) return err;
  if (Error err = json::Read(j, "Model", out.Model)) return err;
  if (const nlohmann::json* f = json::Field(j, "Messages"); f != nullptr && !f->is_null()) {
    if (!f->is_array()) return wrongType("Messages", *f, "[]llm.Message");
    // Messages are collected aside and moved over only when all of them were read. If the third of
    // three is malformed, out.Messages is unchanged, although out.Model has already been set.
    std::vector<Message> messages;
    for (const auto& item : *f) {
      Message m;
      if (Error err = FromJSON(item, m)) return err;
      messages.push_back(std::move(m));
    }
    out.Messages = std::move(messages);
  }
  if (const nlohmann::json* f = json::Field(j, "Options"); f != nullptr && !f->is_null()) {
    // Options are read straight into the target, unlike the messages: with a good Temperature and
    // a MaxTokens of the wrong type, the new Temperature stays behind.
    if (Error err = FromJSON(*f, out.Options)) return err;
  }
  return {};
}

Error FromJSON(const nlohmann::json& j, ToolCall& out) {
  if (Error err = requireObject(j, "llm.ToolCall")) return err;
  if (Error err = json::Read(j, "Name", out.Name)) return err;
  return readObject(j, "Arguments", out.Arguments);
}

Error FromJSON(const nlohmann::json& j, ToolSpec& out) {
  if (Error err = requireObject(j, "llm.ToolSpec")) return err;
  if (Error err = json::Read(j, "name", out.Name)) return err;
  if (Error err = json::Read(j, "description", out.Description)) return err;
  return readObject(j, "inputSchema", out.InputSchema);
}

Error FromJSON(const nlohmann::json& j, ModelInfo& out) {
  if (Error err = requireObject(j, "llm.ModelInfo")) return err;
  if (Error err = json::Read(j, "Name", out.Name)) return err;
  if (Error err = json::Read(j, "SizeBytes", out.SizeBytes)) return err;
  std::string when;
  if (Error err = json::Read(j, "ModifiedAt", when)) return err;
  // Empty text means the time is unknown and leaves out.ModifiedAt alone; any other text must
  // parse, or the parser's error is returned.
  if (!when.empty()) {
    auto t = timefmt::ParseRFC3339(when);
    if (!t) return t.error();
    out.ModifiedAt = *t;
  }
  return {};
}

}  // namespace kuvo::llm
