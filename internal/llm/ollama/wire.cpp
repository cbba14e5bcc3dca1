#include "internal/llm/ollama/wire.hpp"

#include <algorithm>
#include <cctype>

#include "pkg/httpproto/httpproto.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::ollama {

namespace {

using OJson = nlohmann::ordered_json;
using std::chrono::nanoseconds;

constexpr nanoseconds kMaxDelay = std::chrono::seconds(3);
constexpr nanoseconds kDefaultBase = std::chrono::milliseconds(300);

// Room for the body, so it grows at most once more when escapes lengthen the text.
std::size_t bodySize(const std::string& model, const llm::Request& req,
                     const std::vector<llm::ToolSpec>& tools) {
  std::size_t n = 256 + model.size();
  for (const auto& m : req.Messages) n += 32 + m.Role.size() + m.Content.size();
  for (const auto& spec : tools) {
    n += 64 + spec.Name.size() + spec.Description.size();
    if (spec.EncodedSchema) n += spec.EncodedSchema->size();
  }
  return n;
}

// `{"model":...,"messages":[...],"stream":true`, the start every chat body shares.
void appendChatHead(std::string& out, const std::string& model,
                    const std::vector<llm::Message>& messages) {
  out += R"({"model":)";
  json::AppendString(out, model);
  out += R"(,"messages":[)";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += R"({"role":)";
    json::AppendString(out, messages[i].Role);
    out += R"(,"content":)";
    json::AppendString(out, messages[i].Content);
    out.push_back('}');
  }
  out += R"(],"stream":true)";
}

void appendOptions(std::string& out, const llm::Options& opts, const Tunables& t) {
  // A free-form map: its keys come out sorted, as the encoder writes any map.
  if (auto m = optionMap(opts, t); !m.empty()) {
    out += R"(,"options":)";
    out += json::Encode(m);
  }
}

void numbersToDoubles(nlohmann::json& v) {
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (auto& item : v) numbersToDoubles(item);
  }
}

// Decoding a JSON text into a map, as the model's serialised arguments are read.
kuvo::Result<nlohmann::json> objectFromText(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return nlohmann::json::object();
  if (!parsed->is_object()) {
    return Fail(errors::New("json: cannot unmarshal " + std::string(json::KindName(*parsed)) +
                            " into Go value of type map[string]interface {}"));
  }
  numbersToDoubles(*parsed);
  return std::move(*parsed);
}

}  // namespace

std::int64_t numCtx(const llm::Options& opts, std::int64_t max_context) {
  return opts.ContextSize > 0 ? opts.ContextSize : max_context;
}

nlohmann::json optionMap(const llm::Options& opts, const Tunables& t) {
  nlohmann::json m = nlohmann::json::object();
  if (opts.Temperature) m["temperature"] = *opts.Temperature;
  if (opts.TopP) m["top_p"] = *opts.TopP;
  if (opts.MaxTokens > 0) m["num_predict"] = opts.MaxTokens;
  if (std::int64_t n = numCtx(opts, t.max_context); n > 0) m["num_ctx"] = n;
  if (t.num_gpu > 0) m["num_gpu"] = t.num_gpu;
  if (t.num_batch > 0) m["num_batch"] = t.num_batch;
  if (t.num_thread > 0) m["num_thread"] = t.num_thread;
  return m;
}

std::string buildRequest(const std::string& model, const llm::Request& req, const Tunables& t) {
  std::string out;
  out.reserve(bodySize(model, req, {}));
  appendChatHead(out, model, req.Messages);
  appendOptions(out, req.Options, t);
  if (!t.keep_alive.empty()) {
    out += R"(,"keep_alive":)";
    json::AppendString(out, t.keep_alive);
  }
  out.push_back('}');
  return out;
}

std::string buildToolRequest(const std::string& model, const llm::Request& req,
                             const std::vector<llm::ToolSpec>& tools, const Tunables& t) {
  std::string out;
  out.reserve(bodySize(model, req, tools));
  appendChatHead(out, model, req.Messages);
  if (!tools.empty()) {
    out += R"(,"tools":[)";
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const llm::ToolSpec& spec = tools[i];
      if (i > 0) out.push_back(',');
      out += R"({"type":"function","function":{"name":)";
      json::AppendString(out, spec.Name);
      if (!spec.Description.empty()) {
        out += R"(,"description":)";
        json::AppendString(out, spec.Description);
      }
      if (!spec.InputSchema.empty()) {
        out += R"(,"parameters":)";
        if (spec.EncodedSchema) {
          out += *spec.EncodedSchema;
        } else {
          out += json::Encode(spec.InputSchema);
        }
      }
      out += "}}";
    }
    out.push_back(']');
  }
  appendOptions(out, req.Options, t);
  out.push_back('}');
  return out;
}

nlohmann::ordered_json buildEmbedRequest(const std::string& model, std::string_view input,
                                         const Tunables& t) {
  OJson body = {{"model", model}, {"input", std::string(input)}};
  if (!t.keep_alive.empty()) body["keep_alive"] = t.keep_alive;
  // Embedding inputs are short; a large context would only cost the server memory.
  if (t.max_context > 0) body["options"] = OJson{{"num_ctx", 512}};
  return body;
}

kuvo::Result<nlohmann::json> parseArguments(const nlohmann::json* raw) {
  if (raw == nullptr || raw->is_null()) return nlohmann::json::object();
  if (raw->is_object()) {
    nlohmann::json m = *raw;
    numbersToDoubles(m);
    return m;
  }
  if (raw->is_string()) {
    const std::string& inner = raw->get_ref<const std::string&>();
    auto m = objectFromText(inner);
    if (!m) return Fail(llm::NewArgsError(inner, m.error()));
    return m;
  }
  return Fail(llm::NewArgsError(
      json::Encode(*raw), errors::New("json: cannot unmarshal " +
                                      std::string(json::KindName(*raw)) +
                                      " into Go value of type string")));
}

kuvo::Result<nlohmann::json> parseArguments(std::string_view raw_text) {
  std::string trimmed = unicode::TrimSpace(raw_text);
  if (trimmed.empty() || trimmed == "null") return nlohmann::json::object();
  auto parsed = json::Parse(trimmed);
  if (!parsed) return Fail(llm::NewArgsError(trimmed, parsed.error()));
  if (parsed->is_object() || parsed->is_string()) return parseArguments(&*parsed);
  auto failed = parseArguments(&*parsed);
  // The text as it came, rather than its re-encoding.
  return Fail(llm::NewArgsError(trimmed, errors::As<llm::ArgsError>(failed.error())->Err));
}

bool retryableStatus(int status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

nanoseconds clampDelay(nanoseconds d) { return std::clamp(d, nanoseconds::zero(), kMaxDelay); }

std::optional<nanoseconds> parseRetryAfter(std::string_view value,
                                           std::chrono::system_clock::time_point now) {
  std::string v = unicode::TrimSpace(value);
  if (v.empty()) return std::nullopt;
  // A decimal integer, optionally signed.
  size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  bool digits = i < v.size();
  for (size_t k = i; k < v.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(v[k]))) digits = false;
  }
  if (digits) {
    if (v[0] == '-') {
      bool zero = std::all_of(v.begin() + 1, v.end(), [](char c) { return c == '0'; });
      return zero ? std::optional<nanoseconds>(nanoseconds::zero()) : std::nullopt;
    }
    std::string_view num = std::string_view(v).substr(i);
    while (num.size() > 1 && num[0] == '0') num.remove_prefix(1);
    if (num.size() > 19 || (num.size() == 19 && num > "9223372036854775807")) {
      return std::nullopt;  // not a 64-bit integer
    }
    // Anything beyond a day is clamped later anyway; this only keeps the arithmetic in range.
    long long secs = 0;
    for (char c : num) {
      secs = secs * 10 + (c - '0');
      if (secs > 86400) break;
    }
    return std::chrono::seconds(std::min(secs, 86400LL));
  }
  auto when = httpproto::ParseHTTPDate(v);
  if (!when) return std::nullopt;
  if (*when <= now) return nanoseconds::zero();
  return std::chrono::duration_cast<nanoseconds>(*when - now);
}

nanoseconds retryDelay(std::int64_t attempt, const std::optional<std::string>& retry_after,
                       nanoseconds base, std::chrono::system_clock::time_point now) {
  if (retry_after) {
    if (auto d = parseRetryAfter(*retry_after, now)) return clampDelay(*d);
  }
  nanoseconds d = base > nanoseconds::zero() ? base : kDefaultBase;
  for (std::int64_t i = 1; i < attempt && d < kMaxDelay; ++i) d *= 2;
  return std::min(d, kMaxDelay);
}

Error sleepCtx(const Context& ctx, nanoseconds d) {
  if (d <= nanoseconds::zero()) return {};
  return SleepCtx(ctx, d);
}

bool isDialFailure(const Error& err) {
  return httpclient::IsDialError(err) || errors::Is(err, httpclient::ErrConnectionRefused);
}

Error readHTTPError(httpclient::Response& resp) {
  std::string body = resp.ReadSome(4096);
  std::string msg = unicode::TrimSpace(body);
  if (auto parsed = json::Parse(body); parsed && parsed->is_object()) {
    std::string from_body;
    if (!json::Read(*parsed, "error", from_body) && !from_body.empty()) msg = from_body;
  }
  if (msg.empty()) msg = std::string(httpproto::StatusText(resp.Status()));
  return llm::NewProviderError("ollama", resp.Status(), std::move(msg));
}

}  // namespace kuvo::ollama
