/*
 * Turns each call into an HTTP request to the server and its reply into text, tool calls, vectors
 * or a model list. Requests pass through doWithRetry, which hands back a reply of whatever status
 * once it stops retrying, so the callers check for 200 themselves. The chat methods differ only in
 * the body they build and in how strict they are about tool calls; streamChat then cuts the reply
 * into lines and gathers them until one says "done". Requests read the configuration fields
 * without a lock, so the With... setters belong before the client is shared.
 */
#include "internal/llm/ollama/ollama.hpp"

#include <algorithm>
#include <climits>

#include "internal/llm/ollama/wire.hpp"
#include "pkg/json/json.hpp"
#include "pkg/timefmt/timefmt.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::ollama {

namespace {

// Bytes taken from the reply per read; on the stack, as a turn's thread reads one reply at a time.
constexpr size_t kStreamBuffer = 16 * 1024;

// The failure of a stream that ended before its "done" object.
Error streamReadError(const Context& ctx, const Error& read_err) {
  // Checked first, because a cancelled read also shows up as a read error or an early end; the
  // caller gets the context's own error, unwrapped.
  if (ctx.Done()) return ctx.Err();
  // A body that simply ended, or one cut short before its announced end: either way the model's
  // answer stopped in the middle.
  if (!read_err || errors::Is(read_err, httpclient::ErrUnexpectedEOF)) {
    return errors::WithCause(
        "ollama: akış beklenmedik şekilde bitti: " + httpclient::ErrUnexpectedEOF.Message(),
        httpclient::ErrUnexpectedEOF);
  }
  return errors::Wrap(read_err, "ollama: akış okunamadı");
}

// Appends the calls of one stream object that are not already collected; a call repeated word
// for word (same name, deeply equal arguments) counts once.
Error collectToolCalls(const nlohmann::json& calls, std::vector<llm::ToolCall>& into) {
  // Calls are appended as they are read, so those before an unreadable one stay in the result.
  // Items without an object "function" or with an empty name are passed over without an error.
  for (const nlohmann::json& item : calls) {
    if (!item.is_object()) continue;
    const nlohmann::json* fn = json::Field(item, "function");
    if (fn == nullptr || !fn->is_object()) continue;
    std::string name;
    if (Error err = json::Read(*fn, "name", name)) return err;
    if (name.empty()) continue;
    auto args = parseArguments(json::Field(*fn, "arguments"));
    if (!args) return args.error();
    llm::ToolCall call{std::move(name), std::move(*args)};
    // Equality is by value: {"a":1} and {"a":1.0} are one call, whichever object of the stream
    // each came in.
    if (std::find(into.begin(), into.end(), call) == into.end()) into.push_back(std::move(call));
  }
  return {};
}

}  // namespace

Client::Client(std::string_view base_url, std::string_view default_model,
               Duration request_timeout)
    : base_url_(base_url), default_model_(default_model) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  httpclient::Options opts;
  opts.proxy_from_environment = true;
  opts.max_idle_connections = 64;
  opts.idle_timeout = std::chrono::seconds(90);
  // Zero or negative leaves the HTTP client's own default in place. The limit covers the wait for
  // headers only, so a long answer is not cut off by it.
  if (request_timeout > Duration::zero()) opts.header_timeout = request_timeout;
  http_ = std::make_unique<httpclient::Client>(std::move(opts));
}

std::shared_ptr<Client> New(std::string_view base_url, std::string_view default_model,
                            Duration request_timeout) {
  return std::make_shared<Client>(base_url, default_model, request_timeout);
}

int Client::ContextWindow(const llm::Options& opts) const {
  const std::int64_t n = numCtx(opts, max_context_);
  // Clamped before the cast, since the configured size is 64 bits wide and would not fit an int
  // above INT_MAX; no usable size gives 0.
  return n > 0 ? static_cast<int>(std::min<std::int64_t>(n, INT_MAX)) : 0;
}

Client& Client::WithTunables(std::string_view keep_alive, std::int64_t max_context,
                             std::int64_t num_gpu, std::int64_t num_batch,
                             std::int64_t num_thread) {
  keep_alive_ = unicode::TrimSpace(keep_alive);
  max_context_ = max_context;
  num_gpu_ = num_gpu;
  num_batch_ = num_batch;
  num_thread_ = num_thread;
  return *this;
}

Client& Client::WithEmbedModel(std::string_view model) {
  embed_model_ = unicode::TrimSpace(model);
  return *this;
}

Client& Client::WithRetry(std::int64_t attempts, Duration base_delay) {
  max_attempts_ = attempts < 1 ? 3 : attempts;
  // Zero is a valid delay and is kept; only a negative one falls back to 300 ms.
  retry_base_ = base_delay < Duration::zero() ? std::chrono::milliseconds(300) : base_delay;
  return *this;
}

httpclient::Request Client::newJSONRequest(std::string_view path, std::string body) const {
  httpclient::Request req;
  req.method = "POST";
  // The path must bring its own leading "/", because the constructor stripped the slashes from the
  // end of the base address.
  req.url = base_url_ + std::string(path);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  return req;
}

kuvo::Result<std::unique_ptr<httpclient::Response>> Client::doWithRetry(
    const Context& ctx, const httpclient::Request& req) const {
  const std::int64_t attempts = std::max<std::int64_t>(1, max_attempts_);
  for (std::int64_t n = 1;; ++n) {
    // Checked before each send, so a context that is already cancelled sends nothing.
    if (ctx.Done()) return Fail(ctx.Err());
    auto resp = http_->Send(ctx, req);
    if (resp) {
      int status = (*resp)->Status();
      // Returned before anything is read, so the caller finds the body intact and can take the
      // error text from it. With 3 attempts, the third 503 leaves here as a reply, not as an
      // error.
      if (!retryableStatus(status) || n >= attempts) return resp;
      // Only a little of a refused reply is read, so a large error body cannot hold up the
      // retry; the connection is then given up.
      (*resp)->ReadSome(4096);
      std::optional<std::string> retry_after = (*resp)->Header("Retry-After");
      (*resp)->Close();
      // A Retry-After header can decide the wait; without one it grows from the base delay with n,
      // by default 300 ms and then 600 ms.
      Duration wait = retryDelay(n, retry_after, retry_base_, std::chrono::system_clock::now());
      if (Error err = sleepCtx(ctx, wait)) return Fail(err);
      continue;
    }
    if (ctx.Done()) return Fail(ctx.Err());
    // Only a connection that could not be made is tried again. Once the request may have reached
    // the server, a repeat could start the same generation twice.
    if (n >= attempts || !isDialFailure(resp.error())) return Fail(resp.error());
    Duration wait =
        retryDelay(n, std::nullopt, retry_base_, std::chrono::system_clock::now());
    if (Error err = sleepCtx(ctx, wait)) return Fail(err);
  }
}

llm::Generation Client::Generate(const Context& ctx, const llm::Request& req) {
  return GenerateStream(ctx, req, nullptr);
}

llm::Generation Client::GenerateStream(const Context& ctx, const llm::Request& req,
                                       const llm::DeltaFunc& on_delta) {
  std::string model = req.Model.empty() ? default_model_ : req.Model;
  if (model.empty()) return {{}, llm::ErrModelMissing};
  // The model name is already settled here, so it is reported even though nothing was sent.
  if (req.Messages.empty()) return {{.Model = model}, llm::ErrNoMessages};
  // Filled by position: the order must match the members of Tunables, and the four numbers share a
  // type, so a swap would compile.
  Tunables t{keep_alive_, max_context_, num_gpu_, num_batch_, num_thread_};
  std::string body = buildRequest(model, req, t);
  return streamChat(ctx, std::move(model), std::move(body), on_delta, false);
}

llm::Generation Client::GenerateStreamWithTools(const Context& ctx, const llm::Request& req,
                                                const std::vector<llm::ToolSpec>& tools,
                                                const llm::DeltaFunc& on_delta) {
  std::string model = req.Model.empty() ? default_model_ : req.Model;
  if (model.empty()) return {{}, llm::ErrModelMissing};
  if (req.Messages.empty()) return {{.Model = model}, llm::ErrNoMessages};
  Tunables t{keep_alive_, max_context_, num_gpu_, num_batch_, num_thread_};
  std::string body = buildToolRequest(model, req, tools, t);
  // The last argument makes an unreadable tool call fail the request; GenerateStream passes false
  // and merely drops it.
  return streamChat(ctx, std::move(model), std::move(body), on_delta, true);
}

llm::Generation Client::streamChat(const Context& ctx, std::string model, std::string body,
                                   const llm::DeltaFunc& on_delta, bool with_tools) const {
  llm::Generation out;
  out.Result.Model = std::move(model);
  auto resp = doWithRetry(ctx, newJSONRequest("/api/chat", std::move(body)));
  if (!resp) {
    // Cancellation is returned unwrapped so that callers can compare it directly; other errors get
    // the prefix.
    out.Err = ctx.Done() ? ctx.Err() : errors::Wrap(resp.error(), "ollama: istek başarısız");
    return out;
  }
  if ((*resp)->Status() != 200) {
    out.Err = readHTTPError(**resp);
    return out;
  }

  // Kept apart from out until "done" arrives, so that a broken stream cannot pass for a complete
  // one.
  llm::Result collected;
  collected.Model = out.Result.Model;
  // On a failure the caller still gets the text and calls so far, but no end-of-stream data.
  auto fail = [&](Error err) {
    // Moves out of collected, so this may run only once and its result must be returned at once.
    out.Result.Content = std::move(collected.Content);
    out.Result.ToolCalls = std::move(collected.ToolCalls);
    out.Err = std::move(err);
    return out;
  };

  // Returns true when the line ended the call (out is then filled).
  bool finished = false;
  auto handleLine = [&](std::string_view raw_line) -> Error {
    StreamChunk chunk;
    // The reader for common lines is tried first. When it declines, the chunk is reset, as it may
    // be partly filled, and the full parser takes the trimmed line; blank lines are skipped only
    // on that path.
    if (!readCommonStreamLine(raw_line, chunk)) {
      chunk = StreamChunk{};
      const std::string line = unicode::TrimSpace(raw_line);
      if (line.empty()) return {};
      if (Error err = readStreamLine(line, chunk)) {
        return errors::Wrap(err, "ollama: geçersiz akış satırı");
      }
    }
    // An error object ends the call before its other members are looked at, so any text beside the
    // error is not collected.
    if (!chunk.error.empty()) return llm::NewProviderError("ollama", 0, chunk.error);
    if (!chunk.content.empty()) {
      // Added before the callback runs, so a piece the callback refuses is still part of the
      // returned text.
      collected.Content += chunk.content;
      if (on_delta) {
        if (Error err = on_delta(chunk.content)) return err;
      }
    }
    if (chunk.tool_calls != nullptr) {
      // A request that offered no tool can still be answered with a call (the model saw tools
      // earlier in the conversation): it is kept for the caller to answer, and left out when
      // it cannot be read, which fails only a request that offered tools.
      Error err = collectToolCalls(*chunk.tool_calls, collected.ToolCalls);
      if (err && with_tools) return err;
    }
    // Handled last, so text or calls in the final object still count.
    if (chunk.done) {
      collected.DoneReason = chunk.done_reason;
      collected.PromptTokens = chunk.prompt_eval_count;
      collected.CompletionTokens = chunk.eval_count;
      finished = true;
    }
    return {};
  };

  char buf[kStreamBuffer];
  std::string line;  // the start of a line that the next read goes on with
  Error read_err;
  for (;;) {
    auto n = (*resp)->Read(buf, sizeof buf);
    if (!n) {
      read_err = n.error();
      break;
    }
    // A clean end of the body leaves read_err empty, which streamReadError reports as an
    // unexpected end: a complete answer would have returned from the loop.
    if (*n == 0) break;
    std::string_view data(buf, *n);
    while (!data.empty()) {
      // Reads do not respect line borders. If one read ends with {"a": and the next brings 1}, a
      // line feed and {"b", the carried start is joined to {"a":1} and handled, and {"b" is
      // carried on.
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        line.append(data);
        break;
      }
      // A line that came whole in this read is read where it lies.
      std::string_view whole = data.substr(0, nl);
      if (!line.empty()) {
        line.append(whole);
        whole = line;
      }
      data.remove_prefix(nl + 1);
      if (Error err = handleLine(whole)) return fail(err);
      // Cleared only after the line was handled, because whole may be a view into it.
      line.clear();
      if (finished) {
        out.Result = std::move(collected);
        return out;
      }
    }
  }
  // A last line without a line feed still counts, even when the read that ended it failed.
  if (!line.empty()) {
    // A line cut in the middle therefore fails as invalid JSON, and that error hides the read
    // error behind it.
    if (Error err = handleLine(line)) return fail(err);
    if (finished) {
      out.Result = std::move(collected);
      return out;
    }
  }
  return fail(streamReadError(ctx, read_err));
}

kuvo::Result<std::vector<llm::ModelInfo>> Client::ListModels(const Context& ctx) {
  httpclient::Request req;
  req.method = "GET";
  req.url = base_url_ + "/api/tags";
  auto resp = doWithRetry(ctx, req);
  // Unlike the chat and embedding calls, cancellation is wrapped here too; errors::Is still finds
  // it.
  if (!resp) return Fail(errors::Wrap(resp.error(), "ollama: model listesi alınamadı"));
  if ((*resp)->Status() != 200) return Fail(readHTTPError(**resp));

  auto decodeFailed = [](const Error& err) {
    return Fail(errors::Wrap(err, "ollama: model listesi çözümlenemedi"));
  };
  auto body = (*resp)->ReadAll();
  if (!body) return decodeFailed(body.error());
  auto parsed = json::Parse(*body);
  if (!parsed) return decodeFailed(parsed.error());
  // A bare null counts as a reply without models and gives an empty list, as does a missing or
  // null "models".
  if (!parsed->is_object() && !parsed->is_null()) {
    return decodeFailed(errors::New("json: cannot unmarshal " +
                                    std::string(json::KindName(*parsed)) +
                                    " into Go value of type ollama.tagsResponse"));
  }
  std::vector<llm::ModelInfo> models;
  const nlohmann::json* list = parsed->is_object() ? json::Field(*parsed, "models") : nullptr;
  if (list == nullptr || list->is_null()) return models;
  if (!list->is_array()) {
    return decodeFailed(errors::New("json: cannot unmarshal " + std::string(json::KindName(*list)) +
                                    " into Go struct field tagsResponse.models"));
  }
  for (const nlohmann::json& entry : *list) {
    llm::ModelInfo info;
    std::string modified;
    // A null entry is not skipped: it becomes a model with empty fields, so the list keeps the
    // server's length.
    if (!entry.is_null()) {
      if (!entry.is_object()) {
        return decodeFailed(errors::New("json: cannot unmarshal " +
                                        std::string(json::KindName(entry)) +
                                        " into Go struct field tagsResponse.models"));
      }
      if (Error err = json::Read(entry, "name", info.Name)) return decodeFailed(err);
      if (Error err = json::Read(entry, "size", info.SizeBytes)) return decodeFailed(err);
      if (Error err = json::Read(entry, "modified_at", modified)) return decodeFailed(err);
    }
    // A date that cannot be parsed leaves ModifiedAt unset rather than losing the model.
    if (auto t = timefmt::ParseRFC3339(modified)) info.ModifiedAt = *t;
    models.push_back(std::move(info));
  }
  return models;
}

kuvo::Result<std::vector<float>> Client::Embed(const Context& ctx, std::string_view text) {
  if (embed_model_.empty()) return Fail(llm::ErrEmbedModelMissing);
  // Trimmed only for this test; the text is sent with its blanks.
  if (unicode::TrimSpace(text).empty()) return Fail(llm::ErrEmptyText);
  Tunables t{keep_alive_, max_context_, num_gpu_, num_batch_, num_thread_};
  std::string body = json::Encode(buildEmbedRequest(embed_model_, text, t));
  auto resp = doWithRetry(ctx, newJSONRequest("/api/embed", std::move(body)));
  if (!resp) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(errors::Wrap(resp.error(), "ollama: embed isteği başarısız"));
  }
  if ((*resp)->Status() != 200) return Fail(readHTTPError(**resp));

  auto decodeFailed = [&](const Error& err) {
    // Cancelling while the body is read surfaces as a read failure, so the context is asked first.
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(errors::Wrap(err, "ollama: embed yanıtı çözümlenemedi"));
  };
  auto raw = (*resp)->ReadAll();
  if (!raw) return decodeFailed(raw.error());
  auto parsed = json::Parse(*raw);
  if (!parsed) return decodeFailed(parsed.error());
  if (!parsed->is_object() && !parsed->is_null()) {
    return decodeFailed(errors::New("json: cannot unmarshal " +
                                    std::string(json::KindName(*parsed)) +
                                    " into Go value of type ollama.embedResponse"));
  }
  std::vector<std::vector<float>> vectors;
  std::string reported;
  if (parsed->is_object()) {
    if (Error err = json::Read(*parsed, "error", reported)) return decodeFailed(err);
    const nlohmann::json* list = json::Field(*parsed, "embeddings");
    if (list != nullptr && !list->is_null()) {
      auto wrong = [&](const nlohmann::json& v, std::string_view type) {
        return decodeFailed(errors::New("json: cannot unmarshal " +
                                        std::string(json::KindName(v)) +
                                        " into Go struct field embedResponse.embeddings of type " +
                                        std::string(type)));
      };
      if (!list->is_array()) return wrong(*list, "[][]float32");
      for (const nlohmann::json& vec : *list) {
        std::vector<float> v;
        // A null vector is kept as an empty one, so later vectors do not move up into its place.
        if (!vec.is_null()) {
          if (!vec.is_array()) return wrong(vec, "[]float32");
          for (const nlohmann::json& x : vec) {
            if (!x.is_number()) return wrong(x, "float32");
            v.push_back(x.get<float>());
          }
        }
        vectors.push_back(std::move(v));
      }
    }
  }
  // Looked at after the vectors were decoded, so a malformed "embeddings" is reported ahead of the
  // server's own message.
  if (!reported.empty()) return Fail(llm::NewProviderError("ollama", 0, reported));
  // One text was sent, so only the first vector matters; an empty one fails even if others follow.
  if (vectors.empty() || vectors.front().empty()) {
    return Fail(llm::NewProviderError("ollama", 0, "embed yanıtında vektör yok"));
  }
  return std::move(vectors.front());
}

}  // namespace kuvo::ollama
