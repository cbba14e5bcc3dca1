#include "internal/llm/ollama/ollama.hpp"

#include "internal/llm/ollama/wire.hpp"
#include "pkg/json/json.hpp"
#include "pkg/timefmt/timefmt.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::ollama {

namespace {

constexpr size_t kStreamBuffer = 64 * 1024;

// The failure of a stream that ended before its "done" object.
Error streamReadError(const Context& ctx, const Error& read_err) {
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

// One object of a chat stream, as far as the client reads it.
struct StreamChunk {
  std::string content;
  bool done = false;
  std::string done_reason;
  int prompt_eval_count = 0;
  int eval_count = 0;
  std::string error;
  const nlohmann::json* tool_calls = nullptr;  // points into the parsed line
};

Error decodeChunk(const nlohmann::json& obj, StreamChunk& out) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) {
    return errors::New("json: cannot unmarshal " + std::string(json::KindName(obj)) +
                       " into Go value of type ollama.chatStreamChunk");
  }
  if (const nlohmann::json* msg = json::Field(obj, "message"); msg != nullptr && !msg->is_null()) {
    if (!msg->is_object()) {
      return errors::New("json: cannot unmarshal " + std::string(json::KindName(*msg)) +
                         " into Go struct field .message of type ollama.chatMessage");
    }
    if (Error err = json::Read(*msg, "content", out.content)) return err;
    if (const nlohmann::json* calls = json::Field(*msg, "tool_calls");
        calls != nullptr && !calls->is_null()) {
      if (!calls->is_array()) {
        return errors::New("json: cannot unmarshal " + std::string(json::KindName(*calls)) +
                           " into Go struct field .message.tool_calls of type []ollama.toolCall");
      }
      out.tool_calls = calls;
    }
  }
  if (Error err = json::Read(obj, "done", out.done)) return err;
  if (Error err = json::Read(obj, "done_reason", out.done_reason)) return err;
  if (Error err = json::Read(obj, "prompt_eval_count", out.prompt_eval_count)) return err;
  if (Error err = json::Read(obj, "eval_count", out.eval_count)) return err;
  return json::Read(obj, "error", out.error);
}

// Appends the calls of one stream object that are not already collected; a call repeated word
// for word (same name, deeply equal arguments) counts once.
Error collectToolCalls(const nlohmann::json& calls, std::vector<llm::ToolCall>& into) {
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
  if (request_timeout > Duration::zero()) opts.header_timeout = request_timeout;
  http_ = std::make_unique<httpclient::Client>(std::move(opts));
}

std::shared_ptr<Client> New(std::string_view base_url, std::string_view default_model,
                            Duration request_timeout) {
  return std::make_shared<Client>(base_url, default_model, request_timeout);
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
  retry_base_ = base_delay < Duration::zero() ? std::chrono::milliseconds(300) : base_delay;
  return *this;
}

httpclient::Request Client::newJSONRequest(std::string_view path, std::string body) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = base_url_ + std::string(path);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  return req;
}

kuvo::Result<std::unique_ptr<httpclient::Response>> Client::doWithRetry(
    const Context& ctx, const httpclient::Request& req) const {
  const std::int64_t attempts = std::max<std::int64_t>(1, max_attempts_);
  for (std::int64_t n = 1;; ++n) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto resp = http_->Send(ctx, req);
    if (resp) {
      int status = (*resp)->Status();
      if (!retryableStatus(status) || n >= attempts) return resp;
      // Only a little of a refused reply is read, so a large error body cannot hold up the
      // retry; the connection is then given up.
      (*resp)->ReadSome(4096);
      std::optional<std::string> retry_after = (*resp)->Header("Retry-After");
      (*resp)->Close();
      Duration wait = retryDelay(n, retry_after, retry_base_, std::chrono::system_clock::now());
      if (Error err = sleepCtx(ctx, wait)) return Fail(err);
      continue;
    }
    if (ctx.Done()) return Fail(ctx.Err());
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
  if (req.Messages.empty()) return {{.Model = model}, llm::ErrNoMessages};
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
  return streamChat(ctx, std::move(model), std::move(body), on_delta, true);
}

llm::Generation Client::streamChat(const Context& ctx, std::string model, std::string body,
                                   const llm::DeltaFunc& on_delta, bool with_tools) const {
  llm::Generation out;
  out.Result.Model = std::move(model);
  auto resp = doWithRetry(ctx, newJSONRequest("/api/chat", std::move(body)));
  if (!resp) {
    out.Err = ctx.Done() ? ctx.Err() : errors::Wrap(resp.error(), "ollama: istek başarısız");
    return out;
  }
  if ((*resp)->Status() != 200) {
    out.Err = readHTTPError(**resp);
    return out;
  }

  llm::Result collected;
  collected.Model = out.Result.Model;
  // On a failure the caller still gets the text and calls so far, but no end-of-stream data.
  auto fail = [&](Error err) {
    out.Result.Content = std::move(collected.Content);
    out.Result.ToolCalls = std::move(collected.ToolCalls);
    out.Err = std::move(err);
    return out;
  };

  // Returns true when the line ended the call (out is then filled).
  bool finished = false;
  auto handleLine = [&](std::string_view raw_line) -> Error {
    std::string line = unicode::TrimSpace(raw_line);
    if (line.empty()) return {};
    auto parsed = json::Parse(line);
    StreamChunk chunk;
    Error derr = parsed ? decodeChunk(*parsed, chunk) : parsed.error();
    if (derr) return errors::Wrap(derr, "ollama: geçersiz akış satırı");
    if (!chunk.error.empty()) return llm::NewProviderError("ollama", 0, chunk.error);
    if (!chunk.content.empty()) {
      collected.Content += chunk.content;
      if (on_delta) {
        if (Error err = on_delta(chunk.content)) return err;
      }
    }
    if (with_tools && chunk.tool_calls != nullptr) {
      if (Error err = collectToolCalls(*chunk.tool_calls, collected.ToolCalls)) return err;
    }
    if (chunk.done) {
      collected.DoneReason = chunk.done_reason;
      collected.PromptTokens = chunk.prompt_eval_count;
      collected.CompletionTokens = chunk.eval_count;
      finished = true;
    }
    return {};
  };

  std::string buf(kStreamBuffer, '\0');
  std::string line;
  Error read_err;
  for (;;) {
    auto n = (*resp)->Read(buf.data(), buf.size());
    if (!n) {
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    std::string_view data(buf.data(), *n);
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        line.append(data);
        break;
      }
      line.append(data.substr(0, nl));
      data.remove_prefix(nl + 1);
      if (Error err = handleLine(line)) return fail(err);
      line.clear();
      if (finished) {
        out.Result = std::move(collected);
        return out;
      }
    }
  }
  // A last line without a line feed still counts, even when the read that ended it failed.
  if (!line.empty()) {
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
  if (!resp) return Fail(errors::Wrap(resp.error(), "ollama: model listesi alınamadı"));
  if ((*resp)->Status() != 200) return Fail(readHTTPError(**resp));

  auto decodeFailed = [](const Error& err) {
    return Fail(errors::Wrap(err, "ollama: model listesi çözümlenemedi"));
  };
  auto body = (*resp)->ReadAll();
  if (!body) return decodeFailed(body.error());
  auto parsed = json::Parse(*body);
  if (!parsed) return decodeFailed(parsed.error());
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
    if (auto t = timefmt::ParseRFC3339(modified)) info.ModifiedAt = *t;
    models.push_back(std::move(info));
  }
  return models;
}

kuvo::Result<std::vector<float>> Client::Embed(const Context& ctx, std::string_view text) {
  if (embed_model_.empty()) return Fail(llm::ErrEmbedModelMissing);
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
  if (!reported.empty()) return Fail(llm::NewProviderError("ollama", 0, reported));
  if (vectors.empty() || vectors.front().empty()) {
    return Fail(llm::NewProviderError("ollama", 0, "embed yanıtında vektör yok"));
  }
  return std::move(vectors.front());
}

}  // namespace kuvo::ollama
