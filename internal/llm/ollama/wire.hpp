#pragma once

// The Ollama client's own request building, reply reading and retry rules, kept apart from the
// Client so they can be tested one by one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/llm/llm.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/httpclient/httpclient.hpp"

namespace kuvo::ollama {

// The client settings that shape a request body.
struct Tunables {
  std::string keep_alive;
  std::int64_t max_context = 0;
  std::int64_t num_gpu = 0;
  std::int64_t num_batch = 0;
  std::int64_t num_thread = 0;
};

// The context size sent: the request's own when above 0, else the client's maximum.
std::int64_t numCtx(const llm::Options& opts, std::int64_t max_context);
// The "options" object; empty when nothing is to be sent. A free-form map, so its keys come out
// sorted.
nlohmann::json optionMap(const llm::Options& opts, const Tunables& t);
// The chat request body, encoded: model, messages, stream, options (when not empty), keep_alive
// (when not blank). Written straight as the bytes json::Encode writes for that record, without
// building it as a JSON value first.
std::string buildRequest(const std::string& model, const llm::Request& req, const Tunables& t);
// The tool chat request body, encoded: model, messages, stream, tools (when any), options; never
// keep_alive. A tool's schema is copied from its EncodedSchema when it has one.
std::string buildToolRequest(const std::string& model, const llm::Request& req,
                             const std::vector<llm::ToolSpec>& tools, const Tunables& t);
// Embedding request: model, input, keep_alive (when not blank), options {"num_ctx": 512} only
// when the client has a maximum context.
nlohmann::ordered_json buildEmbedRequest(const std::string& model, std::string_view input,
                                         const Tunables& t);

// One object of a chat stream, as far as the client reads it. Its views point into itself and
// into the line read, so it is used where it was filled, neither copied nor moved.
struct StreamChunk {
  std::string_view content;  // into the line read, or into decoded
  bool done = false;
  std::string done_reason;
  int prompt_eval_count = 0;
  int eval_count = 0;
  std::string error;
  const nlohmann::json* tool_calls = nullptr;  // into parsed

  std::string decoded;    // the content, when it had to be unescaped
  nlohmann::json parsed;  // the whole line, when it was read as a JSON value
};

// Reads one line of a chat stream (white space around it already trimmed, not empty) as a JSON
// value (its keys as sent) into a fresh chunk. A line that is no JSON, or has a member of the
// wrong type, fails with the decoding error.
Error readStreamLine(std::string_view line, StreamChunk& out);
// The same for the line nearly every piece of a reply comes in, an object of "model",
// "created_at", "done" and a "message" of "role" and "content", read without building a JSON
// value; the chunk is then what readStreamLine gives. False for any other line, and for any line
// in which something would need a closer look (an escape outside the content, a member twice, an
// unknown or differently spelt member, a value of another kind): such a line is left to
// readStreamLine, and the chunk to be thrown away.
bool readCommonStreamLine(std::string_view line, StreamChunk& out);

// Tool-call arguments, as an object or as a string holding one, into a map whose integers are
// the ones the model wrote (json::Parse) and whose keys are the ones it wrote made keepable
// (json::Keepable): read as sent (the stream line too, json::Keys::kAsSent), a key that is not
// UTF-8 is renamed rather than merged with its repaired twin, and the tool never sees it. An absent value (nullptr), null, or an empty text give
// an empty map; anything else fails with an ArgsError.
kuvo::Result<nlohmann::json> parseArguments(const nlohmann::json* raw);
kuvo::Result<nlohmann::json> parseArguments(std::string_view raw_text);

// 408, 429, 500, 502, 503 and 504.
bool retryableStatus(int status);
// Clamped to 0 .. 3 s.
std::chrono::nanoseconds clampDelay(std::chrono::nanoseconds d);
// A Retry-After value: whole seconds (0 or more) or an HTTP date (0 when not in the future).
std::optional<std::chrono::nanoseconds> parseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now);
// The wait before attempt n + 1: the reply's Retry-After when understood (clamped), else base
// (300 ms when 0 or less) doubled n - 1 times, at most 3 s.
std::chrono::nanoseconds retryDelay(std::int64_t attempt,
                                    const std::optional<std::string>& retry_after,
                                    std::chrono::nanoseconds base,
                                    std::chrono::system_clock::time_point now);
// Waits d unless the context ends first (then its error); at once when d is 0 or less.
Error sleepCtx(const Context& ctx, std::chrono::nanoseconds d);
// A refused connection, or any failure to open one.
bool isDialFailure(const Error& err);
// The ProviderError of a reply whose status is not 200, from at most 4096 bytes of its body.
Error readHTTPError(httpclient::Response& resp);

}  // namespace kuvo::ollama
