#include "internal/llm/ollama/wire.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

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

// Decoding a JSON text into a map, as the model's serialised arguments are read: keys as the
// model wrote them, then made keepable, so none merges with another.
kuvo::Result<nlohmann::json> objectFromText(std::string_view text) {
  auto parsed = json::ParseKeepable(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return nlohmann::json::object();
  if (!parsed->is_object()) {
    return Fail(errors::New("json: cannot unmarshal " + std::string(json::KindName(*parsed)) +
                            " into Go value of type map[string]interface {}"));
  }
  return std::move(*parsed);
}

// Reads the common stream line; every step either moves on or gives up on the line.
class CommonLine {
 public:
  explicit CommonLine(std::string_view text) : s_(text) {}

  bool read(StreamChunk& out) {
    bool model = false, created = false, message = false, done = false;
    const bool whole = object([&](std::string_view key) {
      if (key == "model") return first(model) && skipString();
      if (key == "created_at") return first(created) && skipString();
      if (key == "message") return first(message) && readMessage(out);
      if (key == "done") return first(done) && readBool(out.done);
      return false;
    });
    if (!whole) return false;
    space();
    return pos_ == s_.size();
  }

 private:
  // The white space the JSON reader skips.
  void space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool take(char c) {
    space();
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // A string without escapes or control characters; text is its bytes as they stand (invalid
  // UTF-8 in it would be replaced when decoded, so this is only for strings read past or
  // compared with ASCII names).
  bool plainString(std::string_view& text) {
    if (!take('"')) return false;
    const std::size_t start = pos_;
    for (; pos_ < s_.size(); ++pos_) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        text = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
    }
    return false;
  }

  // The content: its bytes when they are already what decoding gives (valid UTF-8 without
  // escapes), else the JSON reader's own decoding of the string alone.
  bool readContent(StreamChunk& out) {
    space();
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    const std::size_t quote = pos_;
    std::size_t end = s_.find('"', quote + 1);
    if (end == std::string_view::npos) return false;
    const bool escaped = s_.substr(quote + 1, end - quote - 1).find('\\') != std::string_view::npos;
    if (escaped) {
      // The quote found may be an escaped one: the end is the first quote no escape takes.
      for (end = quote + 1;; ++end) {
        if (end >= s_.size()) return false;
        if (s_[end] == '"') break;
        if (s_[end] == '\\') ++end;
      }
    }
    const std::string_view literal = s_.substr(quote, end + 1 - quote);
    const std::string_view inner = literal.substr(1, literal.size() - 2);
    bool ascii = true;
    for (const char c : inner) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20) return false;
      ascii = ascii && b < 0x80;
    }
    pos_ = end + 1;
    if (!escaped && (ascii || unicode::ValidUTF8(inner))) {
      out.content = inner;
      return true;
    }
    auto decoded = json::Parse(literal);
    if (!decoded || !decoded->is_string()) return false;
    out.decoded = std::move(decoded->get_ref<std::string&>());
    out.content = out.decoded;
    return true;
  }

  bool readMessage(StreamChunk& out) {
    bool role = false, content = false;
    return object([&](std::string_view key) {
      if (key == "role") return first(role) && skipString();
      if (key == "content") return first(content) && readContent(out);
      return false;
    });
  }

  // An object whose members `member` reads, each given its key with the reader at its value.
  template <class Member>
  bool object(Member member) {
    if (!take('{')) return false;
    do {
      std::string_view key;
      if (!plainString(key) || !take(':') || !member(key)) return false;
    } while (take(','));
    return take('}');
  }

  // A member met for the first time; a repeated one is left to the JSON reader (the last wins).
  static bool first(bool& seen) { return !std::exchange(seen, true); }

  bool skipString() {
    std::string_view ignored;
    return plainString(ignored);
  }

  bool readBool(bool& out) {
    space();
    const std::string_view rest = s_.substr(pos_);
    if (rest.starts_with("true")) {
      out = true;
      pos_ += 4;
      return true;
    }
    if (rest.starts_with("false")) {
      out = false;
      pos_ += 5;
      return true;
    }
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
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
    Error err = json::Read(*msg, "content", out.decoded);
    out.content = out.decoded;
    if (err) return err;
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

}  // namespace

Error readStreamLine(std::string_view line, StreamChunk& out) {
  // Keys as sent, so that the arguments of a call keep every member the model wrote until
  // parseArguments makes them keepable; the line's own members have ASCII names either way.
  auto parsed = json::Parse(line, {}, json::Keys::kAsSent);
  if (!parsed) return parsed.error();
  out.parsed = std::move(*parsed);
  return decodeChunk(out.parsed, out);
}

bool readCommonStreamLine(std::string_view line, StreamChunk& out) {
  // Such a line has no white space around it to trim.
  if (line.empty() || line.front() != '{' || line.back() != '}') return false;
  return CommonLine(line).read(out);
}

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
  if (raw->is_object()) return json::Keepable(*raw);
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
  auto parsed = json::Parse(trimmed, {}, json::Keys::kAsSent);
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
