/*
 * Two in-process HTTP servers give tests scripted transcriptions and predictable audio, and a
 * small multipart parser checks what was uploaded. Each request reaches a handle method, which
 * reads the shared script under mu_, copies out what it needs and replies after letting the lock
 * go. A handler may sleep on cv_ in the middle of a request, so both destructors wake the sleepers
 * before they stop the server.
 */
#include "testing/fake_speech.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kuvo::testing {

namespace {

// The value of a parameter such as boundary="x" or name=x in a header value.
std::optional<std::string> param(std::string_view header, std::string_view key) {
  const std::string want = std::string(key) + "=";
  for (std::size_t at = header.find(want); at != std::string_view::npos;
       at = header.find(want, at + 1)) {
    // For the key "name", the header `form-data; filename="a.wav"; name="file"` first matches
    // inside filename, where the character before is "e". A match counts only at the start or
    // after a space or semicolon, so the search goes on to the real name.
    if (at > 0 && header[at - 1] != ' ' && header[at - 1] != ';') continue;
    std::string_view v = header.substr(at + want.size());
    if (v.starts_with('"')) {
      const std::size_t end = v.find('"', 1);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(v.substr(1, end - 1));
    }
    return std::string(v.substr(0, v.find(';')));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<FormPart>> ParseMultipart(const HttpRequest& req) {
  const std::string type = req.Header("Content-Type").value_or("");
  if (!type.starts_with("multipart/form-data")) return std::nullopt;
  const auto boundary = param(type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delim = "--" + *boundary;
  const std::string_view body = req.body;
  if (!body.starts_with(delim + "\r\n")) return std::nullopt;
  std::vector<FormPart> parts;
  // At the top of each pass `at` is the first byte of a part's headers; the 2 skips the line break
  // after the delimiter.
  std::size_t at = delim.size() + 2;
  for (;;) {
    const std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return std::nullopt;
    FormPart part;
    std::string_view head = body.substr(at, head_end - at);
    bool named = false;
    while (!head.empty()) {
      const std::size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      if (line.starts_with("Content-Disposition: form-data")) {
        if (auto n = param(line, "name")) {
          part.name = *n;
          named = true;
        }
        part.filename = param(line, "filename");
      } else if (line.starts_with("Content-Type: ")) {
        part.content_type = std::string(line.substr(14));
      }
    }
    if (!named) return std::nullopt;
    const std::size_t data_at = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so both are searched for
    // together and the break stays out of the data. A part without data has them right at data_at
    // and gets an empty string.
    const std::size_t next = body.find("\r\n" + delim, data_at);
    if (next == std::string_view::npos) return std::nullopt;
    part.data = std::string(body.substr(data_at, next - data_at));
    parts.push_back(std::move(part));
    at = next + 2 + delim.size();
    // The body must end here: text after the closing delimiter's line break, or a missing line
    // break, fails the whole parse.
    if (body.substr(at) == "--\r\n") return parts;
    if (!body.substr(at).starts_with("\r\n")) return std::nullopt;
    at += 2;
  }
}

// ---------------------------------------------------------------------------------------------

FakeTranscriber::Reply FakeTranscriber::Text(std::string_view transcript) {
  return Reply{200, nlohmann::json{{"text", transcript}}.dump(), false};
}

FakeTranscriber::FakeTranscriber(std::string_view transcript)
    : default_(Text(transcript)),
      server_([this](const HttpRequest& req, HttpResponseWriter& w) { handle(req, w); }) {}

FakeTranscriber::~FakeTranscriber() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.Stop();
}

void FakeTranscriber::Queue(Reply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

// The reply is taken before the request is checked, so a malformed request uses up a queue entry
// too.
void FakeTranscriber::handle(const HttpRequest& req, HttpResponseWriter& w) {
  Reply reply;
  {
    std::unique_lock lock(mu_);
    if (!queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    } else {
      reply = default_;
    }
    if (reply.hang) {
      // The wait gives up mu_, so Queue and other handlers can still take it. The destructor sets
      // stopping_, and the handler then returns without writing a reply.
      cv_.wait(lock, [&] { return stopping_; });
      return;
    }
  }
  const auto parts = ParseMultipart(req);
  const bool has_file = parts && std::ranges::any_of(*parts, [](const FormPart& p) {
    return p.name == "file" && p.filename.has_value();
  });
  if (req.method != "POST" || !has_file) {
    w.Reply(400, R"({"error":"multipart form with a file part expected"})");
    return;
  }
  w.Reply(reply.status, reply.body);
}

// ---------------------------------------------------------------------------------------------

FakeSpeechEngine::FakeSpeechEngine(Style style)
    : style_(style),
      server_([this](const HttpRequest& req, HttpResponseWriter& w) { handle(req, w); }) {}

FakeSpeechEngine::~FakeSpeechEngine() {
  Release();
  server_.Stop();
}

std::string FakeSpeechEngine::URL() const {
  return style_ == Style::kOpenAI ? server_.BaseURL() + "/v1/audio/speech" : server_.BaseURL();
}

// Clearing released_ lets a test arm a new hold after an earlier Release.
void FakeSpeechEngine::HoldFrom(std::size_t n) {
  std::lock_guard lock(mu_);
  hold_from_ = n;
  released_ = false;
}

void FakeSpeechEngine::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

void FakeSpeechEngine::FailWith(int status, std::string body) {
  std::lock_guard lock(mu_);
  failure_ = {status, std::move(body)};
}

std::vector<std::string> FakeSpeechEngine::Texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}

bool FakeSpeechEngine::WaitForTexts(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return texts_.size() >= n; });
}

void FakeSpeechEngine::handle(const HttpRequest& req, HttpResponseWriter& w) {
  const bool piper = style_ == Style::kPiper;
  if (req.path != (piper ? "/api/tts" : "/v1/audio/speech")) {
    w.Reply(404, "404 page not found", "text/plain");
    return;
  }
  const auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  const char* key = piper ? "text" : "input";
  // Bad JSON parses to a discarded value, which is not an object. The order matters: operator[] on
  // a const object needs a key that exists.
  if (req.method != "POST" || !body.is_object() || !body.contains(key) ||
      !body[key].is_string()) {
    w.Reply(400, R"({"error":"bad request"})");
    return;
  }
  const std::string text = body[key];
  std::optional<std::pair<int, std::string>> failure;
  {
    std::unique_lock lock(mu_);
    // Taken before the push, so it counts the earlier texts: after HoldFrom(1) the first text has
    // index 0 and is answered, the second has index 1 and waits.
    const std::size_t index = texts_.size();
    texts_.push_back(text);
    cv_.notify_all();
    if (hold_from_ && index >= *hold_from_) cv_.wait(lock, [&] { return released_; });
    // Read after the wait, so a FailWith made during a hold also decides the answer to the held
    // texts.
    failure = failure_;
  }
  if (failure) {
    w.Reply(failure->first, failure->second, "text/plain");
    return;
  }
  w.Reply(200, AudioOf(text), piper ? "audio/wav" : "audio/mpeg");
}

}  // namespace kuvo::testing
