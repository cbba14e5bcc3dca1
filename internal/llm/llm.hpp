#pragma once

// The vocabulary of everything that talks to a language model: messages, requests, options,
// results, tool calls and offers, model descriptions, the streaming callback, the backend
// interfaces and their errors. The agent, the memory learner, the workflow adapter, the
// knowledge and skill embedding and the API depend only on this package, so the backend (the
// Ollama client today) can be replaced.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::llm {

// The role of a message. Tool results go back to the model as "user" messages, so these three
// are all the system uses.
using Role = std::string;
inline constexpr std::string_view RoleSystem = "system";
inline constexpr std::string_view RoleUser = "user";
inline constexpr std::string_view RoleAssistant = "assistant";

struct Message {
  llm::Role Role{};
  std::string Content{};

  friend bool operator==(const Message&, const Message&) = default;
};

// Generation options of one request; an absent or zero value leaves the choice to the backend.
// An absent temperature is not sent at all, while a temperature of 0 is sent as 0.
struct Options {
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  int MaxTokens = 0;    // 0 or less: not sent
  int ContextSize = 0;  // 0 or less: the backend client's configured maximum context

  friend bool operator==(const Options&, const Options&) = default;
};

struct Request {
  std::string Model{};  // blank: the backend's default model
  std::vector<Message> Messages{};
  llm::Options Options{};
};

// One tool call the model asked for. Arguments is always an object (empty when the model sent
// none); an integer the model wrote stays that integer (int64, else uint64), so a tool gets the
// very number, and other numbers are doubles.
struct ToolCall {
  std::string Name{};
  nlohmann::json Arguments = nlohmann::json::object();

  // The same name and deeply equal arguments, numbers compared by the values they hold
  // (json::Equal): 2^53 + 1 is not 2^53, nor 2^64 - 1 the same as -1.
  friend bool operator==(const ToolCall& a, const ToolCall& b);
};

struct Result {
  std::string Model{};       // the model that was asked for, after the default was applied
  std::string Content{};     // the whole reply text
  std::string DoneReason{};  // blank when the stream did not finish
  int PromptTokens = 0;
  int CompletionTokens = 0;
  std::vector<ToolCall> ToolCalls{};  // in order of arrival
};

// A tool offered to the model.
struct ToolSpec {
  std::string Name{};
  std::string Description{};
  nlohmann::json InputSchema = nlohmann::json::object();  // a JSON Schema object
  // InputSchema as json::Encode writes it, kept by a list that is prepared once and offered to
  // many generations, so a backend copies these bytes instead of encoding the schema for every
  // request. Null: the backend encodes InputSchema. Whoever changes InputSchema resets it.
  std::shared_ptr<const std::string> EncodedSchema{};
};

// One model the backend has.
struct ModelInfo {
  std::string Name{};
  std::int64_t SizeBytes = 0;
  timefmt::Time ModifiedAt{};  // timefmt::kZeroTime when unknown
};

// Receives one non-empty piece of streamed reply text; an error stops the generation and is
// returned by it unchanged.
using DeltaFunc = std::function<Error(std::string_view piece)>;

// What a generation gives back: the result, which on a failure after the stream started still
// holds what had arrived, and the error.
struct Generation {
  llm::Result Result{};
  Error Err{};
};

// A chat backend. Implementations are shared by every thread and safe for concurrent calls.
class Provider {
 public:
  virtual ~Provider() = default;
  // One whole reply, without a callback.
  virtual Generation Generate(const Context& ctx, const Request& req) = 0;
  // The reply streamed: on_delta (may be empty) gets each non-empty piece, in order, on the
  // caller's thread.
  virtual Generation GenerateStream(const Context& ctx, const Request& req,
                                    const DeltaFunc& on_delta) = 0;
  virtual kuvo::Result<std::vector<ModelInfo>> ListModels(const Context& ctx) = 0;
  // The backend's short name, for the API's answers and the logs.
  virtual std::string Name() const = 0;
  // The context window (tokens) a request with these options is sent with, which whatever it
  // carries must fit; 0 when the request names none and the model's own applies.
  virtual int ContextWindow(const Options& opts) const {
    return opts.ContextSize > 0 ? opts.ContextSize : 0;
  }
};

// A backend that offers tools natively.
class ToolProvider {
 public:
  virtual ~ToolProvider() = default;
  // As GenerateStream, with the tools offered and the model's calls in Result.ToolCalls. A call
  // whose arguments cannot be read ends the generation with an ArgsError.
  virtual Generation GenerateStreamWithTools(const Context& ctx, const Request& req,
                                             const std::vector<ToolSpec>& tools,
                                             const DeltaFunc& on_delta) = 0;
};

class Embedder {
 public:
  virtual ~Embedder() = default;
  // The embedding vector of one text; its length is fixed by the embedding model.
  virtual kuvo::Result<std::vector<float>> Embed(const Context& ctx, std::string_view text) = 0;
};

// The provider as a ToolProvider when it offers native tool calls, else null.
ToolProvider* SupportsToolCalling(Provider* provider);
std::shared_ptr<ToolProvider> SupportsToolCalling(const std::shared_ptr<Provider>& provider);

// A failure reported by the backend, found with errors::As<ProviderError>.
struct ProviderError {
  std::string Provider{};
  int StatusCode = 0;  // 0 when the failure came without an HTTP status
  std::string Message{};

  // "ollama: HTTP 503: busy", or "ollama: busy" without a status.
  std::string Text() const;
};
Error NewProviderError(std::string provider, int status_code, std::string message);

// Tool-call arguments that could not be read, found with errors::As<ArgsError>; the error's
// cause is Err.
struct ArgsError {
  std::string Raw{};  // the argument text as it arrived
  Error Err{};        // the JSON reading error; never empty
};
Error NewArgsError(std::string raw, Error err);

inline const Error ErrModelMissing =
    errors::New("llm: model belirtilmedi (OLLAMA_MODEL ayarla ya da istekte model ver)");
inline const Error ErrNoMessages = errors::New("llm: mesaj listesi boş");
inline const Error ErrEmbedModelMissing =
    errors::New("llm: embedding modeli belirtilmedi (OLLAMA_EMBED_MODEL ayarla)");
inline const Error ErrEmptyText = errors::New("llm: embedding için metin boş");

// JSON forms. ToolSpec uses "name", "description" and "inputSchema" (left out when empty); the
// other records use their field names as keys. Absent optional values are written as null.
void to_json(nlohmann::ordered_json& j, const Message& v);
void to_json(nlohmann::ordered_json& j, const Options& v);
void to_json(nlohmann::ordered_json& j, const Request& v);
void to_json(nlohmann::ordered_json& j, const ToolCall& v);
void to_json(nlohmann::ordered_json& j, const Result& v);
void to_json(nlohmann::ordered_json& j, const ToolSpec& v);
void to_json(nlohmann::ordered_json& j, const ModelInfo& v);

// Decoding with the house rules (field names match case-insensitively, unknown keys are
// ignored, a wrong type fails and leaves the target as it was up to that field).
Error FromJSON(const nlohmann::json& j, Message& out);
Error FromJSON(const nlohmann::json& j, Options& out);
Error FromJSON(const nlohmann::json& j, Request& out);
Error FromJSON(const nlohmann::json& j, ToolCall& out);
Error FromJSON(const nlohmann::json& j, ToolSpec& out);
Error FromJSON(const nlohmann::json& j, ModelInfo& out);

}  // namespace kuvo::llm
