#pragma once

// The language-model backend over an Ollama server's HTTP API: streamed chat with and without
// native tool calls, embeddings and the model list, with retries of refused connections and of
// busy or failing replies. One Client is made at start-up and shared by every thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/llm/llm.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/httpclient/httpclient.hpp"

namespace kuvo::ollama {

using Duration = std::chrono::nanoseconds;

class Client final : public llm::Provider, public llm::ToolProvider, public llm::Embedder {
 public:
  // Use New.
  Client(std::string_view base_url, std::string_view default_model, Duration request_timeout);

  // Server-side tuning. keep_alive is sent as it stands (trimmed; blank: not sent); max_context
  // is the context size of requests that give none; the others are sent when above 0.
  Client& WithTunables(std::string_view keep_alive, std::int64_t max_context, std::int64_t num_gpu,
                       std::int64_t num_batch, std::int64_t num_thread);
  // The embedding model (trimmed); blank leaves embeddings unconfigured.
  Client& WithEmbedModel(std::string_view model);
  // Attempts per request, first included (3 when below 1), and the first retry delay (300 ms
  // when negative).
  Client& WithRetry(std::int64_t attempts, Duration base_delay);

  const std::string& EmbedModel() const { return embed_model_; }
  const std::string& BaseURL() const { return base_url_; }
  const std::string& DefaultModel() const { return default_model_; }

  std::string Name() const override { return "ollama"; }
  // num_ctx of the request: its own context size, or the configured maximum context.
  int ContextWindow(const llm::Options& opts) const override;
  llm::Generation Generate(const Context& ctx, const llm::Request& req) override;
  llm::Generation GenerateStream(const Context& ctx, const llm::Request& req,
                                 const llm::DeltaFunc& on_delta) override;
  kuvo::Result<std::vector<llm::ModelInfo>> ListModels(const Context& ctx) override;
  llm::Generation GenerateStreamWithTools(const Context& ctx, const llm::Request& req,
                                          const std::vector<llm::ToolSpec>& tools,
                                          const llm::DeltaFunc& on_delta) override;
  kuvo::Result<std::vector<float>> Embed(const Context& ctx, std::string_view text) override;

 private:
  friend struct ClientTestPeer;

  kuvo::Result<std::unique_ptr<httpclient::Response>> doWithRetry(
      const Context& ctx, const httpclient::Request& req) const;
  llm::Generation streamChat(const Context& ctx, std::string model, std::string body,
                             const llm::DeltaFunc& on_delta, bool with_tools) const;
  httpclient::Request newJSONRequest(std::string_view path, std::string body) const;

  std::string base_url_;
  std::string default_model_;
  std::string embed_model_;
  std::string keep_alive_;
  std::int64_t max_context_ = 0;
  std::int64_t num_gpu_ = 0;
  std::int64_t num_batch_ = 0;
  std::int64_t num_thread_ = 0;
  std::int64_t max_attempts_ = 3;
  Duration retry_base_ = std::chrono::milliseconds(300);
  std::unique_ptr<httpclient::Client> http_;
};

// A client for the server at base_url (every trailing "/" removed) whose chat requests without
// a model use default_model; request_timeout, when positive, limits the wait for a reply's
// headers. 3 attempts, 300 ms first retry delay; no embedding model, keep-alive or tuning.
std::shared_ptr<Client> New(std::string_view base_url, std::string_view default_model,
                            Duration request_timeout);

}  // namespace kuvo::ollama
