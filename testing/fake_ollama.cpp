/*
 * Answers each HTTP request with a scripted or default reply and plays that reply to the socket
 * step by step. The builder functions only fill in plain values; a value reaches the wire when a
 * request takes it from its path's queue, or when the queue is empty and a default is built. The
 * mutex guards the queues and defaults while a reply is chosen, not while it is written, so a
 * stalled stream holds up neither other requests nor further scripting. The record of requests is
 * kept by the HTTP server, and the query methods work on copies of it.
 */
#include "testing/fake_ollama.hpp"

namespace kuvo::testing {

namespace {

using OJson = nlohmann::ordered_json;

constexpr const char* kCreatedAt = "2024-05-01T10:00:00.000000Z";

// Invalid UTF-8 is replaced with U+FFFD instead of throwing, so a test can pass text cut in the
// middle of a character.
std::string dump(const OJson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parsing without exceptions marks bad input as discarded; turning that into null lets callers
// test it with is_object like any other value.
OJson parse(std::string_view text) {
  OJson j = OJson::parse(text, nullptr, false);
  return j.is_discarded() ? OJson() : j;
}

// The order matters: the head delay comes first, so a reply with both a delay and hang_up waits
// and then closes without a byte sent.
void writeReply(HttpResponseWriter& w, const OllamaReply& reply, const std::string& model) {
  if (reply.head_delay > std::chrono::milliseconds::zero() && !w.Sleep(reply.head_delay)) {
    // Without the drop, the server would try to finish the unanswered request with an empty 200.
    w.Drop();
    return;
  }
  if (reply.hang_up) {
    w.Drop();
    return;
  }
  for (const auto& [k, v] : reply.headers) w.SetHeader(k, v);
  // With no steps the body goes out whole with its length; an empty body also gets no
  // Content-Type.
  if (reply.steps.empty()) {
    w.Reply(reply.status, reply.body, reply.body.empty() ? "" : "application/json");
    return;
  }
  w.SetHeader("Content-Type", "application/x-ndjson");
  // Unless the scripted headers hold a Content-Length, this head announces chunked encoding and
  // each written step becomes a chunk of its own.
  w.WriteHead(reply.status);
  for (const OllamaStep& step : reply.steps) {
    switch (step.kind) {
      case OllamaStep::Kind::kObject: {
        // The ordered JSON type keeps insertion order, so these two keys lead the line. A step
        // object with its own "model" overwrites the value in place, which lets a test send a
        // different one.
        OJson line = {{"model", model}, {"created_at", kCreatedAt}};
        for (const auto& [k, v] : step.object.items()) line[k] = v;
        if (!w.Write(dump(line) + "\n")) return;
        break;
      }
      case OllamaStep::Kind::kRaw:
        if (!w.Write(step.raw)) return;
        break;
      case OllamaStep::Kind::kDelay:
        if (!w.Sleep(step.delay)) return;
        break;
      case OllamaStep::Kind::kDrop:
        // The last chunk is never sent, so the client can tell that a chunked body was cut short.
        w.Drop();
        return;
      case OllamaStep::Kind::kReset:
        w.Reset();
        return;
    }
  }
}

}  // namespace

OllamaStep Chunk(std::string_view text) {
  OllamaStep s;
  s.kind = OllamaStep::Kind::kObject;
  // The JSON library makes an object of a braced list when each element is a pair starting with a
  // string, which is why the pairs are nested this way.
  s.object = {{"message", {{"role", "assistant"}, {"content", std::string(text)}}},
              {"done", false}};
  return s;
}

OllamaStep ToolCalls(std::vector<FakeToolCall> calls, std::string_view text) {
  OJson list = OJson::array();
  for (auto& c : calls) {
    // The arguments keep their JSON type: an object stays an object, and a string holding JSON
    // stays a string.
    list.push_back({{"function", {{"name", c.name}, {"arguments", OJson(c.arguments)}}}});
  }
  OllamaStep s;
  s.kind = OllamaStep::Kind::kObject;
  s.object = {
      {"message", {{"role", "assistant"}, {"content", std::string(text)}, {"tool_calls", list}}},
      {"done", false}};
  return s;
}

// Done(12, 5) reports 12 as prompt_eval_count, 5 as eval_count and "stop" as done_reason.
OllamaStep Done(int prompt_tokens, int eval_count, std::string_view reason) {
  OllamaStep s;
  s.kind = OllamaStep::Kind::kObject;
  s.object = {{"message", {{"role", "assistant"}, {"content", ""}}},
              {"done", true},
              {"done_reason", std::string(reason)},
              {"total_duration", 1000000},
              {"prompt_eval_count", prompt_tokens},
              {"eval_count", eval_count}};
  return s;
}

OllamaStep StreamError(std::string_view message) {
  OllamaStep s;
  s.kind = OllamaStep::Kind::kObject;
  s.object = {{"error", std::string(message)}};
  return s;
}

// The kind stays at its default, kRaw, so the text is written without "model" and "created_at" and
// need not be JSON.
OllamaStep Line(std::string_view raw) {
  OllamaStep s;
  s.raw = std::string(raw) + "\n";
  return s;
}

OllamaStep Raw(std::string_view bytes) {
  OllamaStep s;
  s.raw = std::string(bytes);
  return s;
}

OllamaStep Delay(std::chrono::milliseconds d) {
  OllamaStep s;
  s.kind = OllamaStep::Kind::kDelay;
  s.delay = d;
  return s;
}

OllamaStep Drop() {
  OllamaStep s;
  s.kind = OllamaStep::Kind::kDrop;
  return s;
}

OllamaStep Reset() {
  OllamaStep s;
  s.kind = OllamaStep::Kind::kReset;
  return s;
}

// With an empty list, writeReply takes the path for whole bodies and sends an empty 200.
OllamaReply StreamReply(std::vector<OllamaStep> steps) {
  OllamaReply r;
  r.steps = std::move(steps);
  return r;
}

OllamaReply StatusReply(int status, std::string_view error) {
  OllamaReply r;
  r.status = status;
  if (!error.empty()) r.body = dump(OJson{{"error", std::string(error)}});
  return r;
}

// This JSON type sorts its keys, so "embeddings" is sent before "model" whatever order the caller
// wrote. Unlike dump above, the plain dump() throws on invalid UTF-8.
OllamaReply JSONReply(const nlohmann::json& body, int status) {
  OllamaReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

OllamaReply HangUp() {
  OllamaReply r;
  r.hang_up = true;
  return r;
}

OJson RecordedRequest::Json() const { return parse(body); }

FakeOllama::FakeOllama()
    : default_chat_{Chunk("Tamam."), Done(10, 2)},
      default_embedding_{0.1f, 0.2f, 0.3f},
      models_{{"kuvo-test:latest", 2019393189, "2024-05-01T10:00:00.123456+03:00"}} {
  // Created last, because a request may reach handle on another thread at once and needs the
  // defaults in place.
  server_ = std::make_unique<FakeHttpServer>(
      [this](const HttpRequest& req, HttpResponseWriter& w) { handle(req, w); });
}

// The handler uses this object, so its threads must be joined before the members are destroyed.
FakeOllama::~FakeOllama() { Stop(); }

void FakeOllama::Stop() { server_->Stop(); }

std::string FakeOllama::BaseURL() const { return server_->BaseURL(); }

void FakeOllama::ScriptChat(std::vector<OllamaStep> steps) {
  QueueChat(StreamReply(std::move(steps)));
}

void FakeOllama::QueueChat(OllamaReply reply) {
  std::lock_guard lock(mu_);
  queues_["/api/chat"].push_back(std::move(reply));
}

void FakeOllama::ScriptEmbed(std::vector<std::vector<float>> vectors) {
  // A scripted embedding reply names this fixed model, while the default one repeats the model of
  // the request.
  QueueEmbed(JSONReply({{"model", "kuvo-embed"}, {"embeddings", vectors}}));
}

void FakeOllama::QueueEmbed(OllamaReply reply) {
  std::lock_guard lock(mu_);
  queues_["/api/embed"].push_back(std::move(reply));
}

void FakeOllama::QueueTags(OllamaReply reply) {
  std::lock_guard lock(mu_);
  queues_["/api/tags"].push_back(std::move(reply));
}

void FakeOllama::SetDefaultChat(std::vector<OllamaStep> steps) {
  std::lock_guard lock(mu_);
  default_chat_ = std::move(steps);
}

void FakeOllama::SetDefaultEmbedding(std::vector<float> vector) {
  std::lock_guard lock(mu_);
  default_embedding_ = std::move(vector);
}

void FakeOllama::SetModels(std::vector<FakeModel> models) {
  std::lock_guard lock(mu_);
  models_ = std::move(models);
}

// Queued replies are used once each, in order, per path. After QueueChat(StatusReply(503)), the
// first chat request gets the 503 and the second the default chat. Replies are moved or copied out
// under the lock, so a later change of defaults does not touch one being written.
OllamaReply FakeOllama::next(const std::string& path, const OJson& body) {
  std::lock_guard lock(mu_);
  auto& q = queues_[path];
  if (!q.empty()) {
    OllamaReply r = std::move(q.front());
    q.pop_front();
    return r;
  }
  if (path == "/api/chat") return StreamReply(default_chat_);
  if (path == "/api/embed") {
    std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                            ? body["model"].get<std::string>()
                            : "";
    // The inner braces make a list holding one vector, [[0.1, 0.2, 0.3]] in shape, however many
    // inputs the request has.
    return JSONReply({{"model", model}, {"embeddings", {default_embedding_}}});
  }
  if (path == "/api/tags") {
    nlohmann::json list = nlohmann::json::array();
    // Built anew for each request, so SetModels takes effect from the next unscripted listing.
    for (const auto& m : models_) {
      list.push_back({{"name", m.name},
                      {"model", m.name},
                      {"modified_at", m.modified_at},
                      {"size", m.size},
                      {"digest", "0000"}});
    }
    return JSONReply({{"models", list}});
  }
  return StatusReply(404, "404 page not found");
}

void FakeOllama::handle(const HttpRequest& req, HttpResponseWriter& w) {
  OJson body = parse(req.body);
  std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                          ? body["model"].get<std::string>()
                          : "";
  // next has released the lock by the time writeReply starts, which may then sleep for as long as
  // the script says.
  writeReply(w, next(req.path, body), model);
}

std::vector<RecordedRequest> FakeOllama::Requests() const {
  std::vector<RecordedRequest> out;
  for (const HttpRequest& r : server_->Requests()) {
    // The path is kept without its query, so "/api/tags?x=1" counts as a request to "/api/tags".
    out.push_back({r.method, r.path, r.body, r.headers});
  }
  return out;
}

std::vector<RecordedRequest> FakeOllama::Requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // The loop keeps the returned temporary alive, and as it is a private copy its elements can be
  // moved out.
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

size_t FakeOllama::Count(std::string_view path) const { return Requests(path).size(); }

std::vector<OJson> FakeOllama::Bodies(std::string_view path) const {
  std::vector<OJson> out;
  for (const auto& r : Requests(path)) out.push_back(r.Json());
  return out;
}

bool FakeOllama::WaitForRequests(std::string_view path, size_t n,
                                 std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so a request that arrived during the last wait still counts,
    // and a zero timeout still sees what is already there.
    if (Count(path) >= n) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Any new request wakes the wait; then the path is checked again.
    size_t total = server_->RequestCount();
    server_->WaitForRequests(
        total + 1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  }
}

}  // namespace kuvo::testing
