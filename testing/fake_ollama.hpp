#pragma once

// A scriptable stand-in for an Ollama server, for tests of everything that talks to a language
// model. It listens on 127.0.0.1 at a free port, records every request, and answers each
// request from a queue of scripted replies for its path, or with a default reply when the queue
// is empty:
//
//   FakeOllama f;
//   f.ScriptChat({Chunk("Mer"), Chunk("haba"), Done(12, 5)});
//   f.QueueChat(StatusReply(503));                       // the next chat request gets a 503
//   auto client = ollama::New(f.BaseURL(), "test-model", 30s);
//
// Streamed replies are written step by step, each step reaching the socket before the next
// one starts, so tests see pieces arrive one at a time; Delay, Drop and Reset steps stall or cut
// the stream.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_http.hpp"

namespace kuvo::testing {

// One step of a streamed reply.
struct OllamaStep {
  enum class Kind {
    kObject,  // a stream object; "model" and "created_at" are put in front when it is written
    kRaw,     // bytes written as they are
    kDelay,   // a pause (cut short when the server stops)
    kDrop,    // the connection is closed mid-reply
    kReset,   // the connection is reset mid-reply
  };
  Kind kind = Kind::kRaw;
  nlohmann::ordered_json object;
  std::string raw;
  std::chrono::milliseconds delay{0};
};

// A piece of reply text: {"message":{"role":"assistant","content":text},"done":false}.
OllamaStep Chunk(std::string_view text);
// A native tool call as the model sends it; arguments are sent as given (an object, or a string
// holding one, or anything else a test wants the client to cope with).
struct FakeToolCall {
  std::string name;
  nlohmann::json arguments = nlohmann::json::object();
};
// One stream object whose message carries the calls (and optionally text).
OllamaStep ToolCalls(std::vector<FakeToolCall> calls, std::string_view text = "");
// The final object with its token counts.
OllamaStep Done(int prompt_tokens, int eval_count, std::string_view reason = "stop");
// A stream object reporting a failure: {"error": message}.
OllamaStep StreamError(std::string_view message);
// raw followed by a line feed.
OllamaStep Line(std::string_view raw);
// Bytes exactly as given (for example a last line without a line feed).
OllamaStep Raw(std::string_view bytes);
OllamaStep Delay(std::chrono::milliseconds d);
OllamaStep Drop();
OllamaStep Reset();

// One scripted reply.
struct OllamaReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;               // sent whole when there are no steps
  std::vector<OllamaStep> steps;  // a streamed body (NDJSON)
  bool hang_up = false;           // the connection is closed before any reply
  // A wait before anything is written, as a server that is still loading the model
  // (cut short when the server stops).
  std::chrono::milliseconds head_delay{0};

  OllamaReply& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// A 200 streamed reply of the steps.
OllamaReply StreamReply(std::vector<OllamaStep> steps);
// A reply with the status and, when error is not empty, the body {"error": error}; otherwise an
// empty body.
OllamaReply StatusReply(int status, std::string_view error = "");
OllamaReply JSONReply(const nlohmann::json& body, int status = 200);
OllamaReply HangUp();

// A model listed by /api/tags.
struct FakeModel {
  std::string name;
  std::int64_t size = 0;
  std::string modified_at;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The body parsed as JSON (null when it is not JSON).
  nlohmann::ordered_json Json() const;
};

class FakeOllama {
 public:
  FakeOllama();
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;

  // Queues a 200 streamed reply for the next /api/chat request.
  void ScriptChat(std::vector<OllamaStep> steps);
  // Queues any reply for the next /api/chat request.
  void QueueChat(OllamaReply reply);
  // Queues {"model":..., "embeddings": vectors} for the next /api/embed request.
  void ScriptEmbed(std::vector<std::vector<float>> vectors);
  void QueueEmbed(OllamaReply reply);
  void QueueTags(OllamaReply reply);

  // Replies used when a queue is empty. Defaults: chat {Chunk("Tamam."), Done(10, 2)}; embed one
  // vector {0.1, 0.2, 0.3}; tags one model "kuvo-test:latest".
  void SetDefaultChat(std::vector<OllamaStep> steps);
  void SetDefaultEmbedding(std::vector<float> vector);
  void SetModels(std::vector<FakeModel> models);

  // Requests in arrival order, all of them or those to one path.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view path) const;
  size_t Count(std::string_view path) const;
  // The bodies of the requests to path, parsed.
  std::vector<nlohmann::ordered_json> Bodies(std::string_view path) const;
  // Waits until at least n requests to path have arrived; false on time-out.
  bool WaitForRequests(std::string_view path, size_t n, std::chrono::milliseconds timeout) const;

  // Stops the server: open streams are cut and pending delays end.
  void Stop();

 private:
  void handle(const HttpRequest& req, HttpResponseWriter& w);
  OllamaReply next(const std::string& path, const nlohmann::ordered_json& body);

  mutable std::mutex mu_;
  std::map<std::string, std::deque<OllamaReply>> queues_;
  std::vector<OllamaStep> default_chat_;
  std::vector<float> default_embedding_;
  std::vector<FakeModel> models_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace kuvo::testing
