#pragma once

// Stand-ins for the speech engines, on loopback, for tests of voice input and spoken answers.
//
// FakeTranscriber takes a recording the way both transcription servers do (a multipart form
// with the audio in the part "file") and answers {"text": ...}, or a scripted failure.
// FakeSpeechEngine speaks in one of the two styles the server knows: the OpenAI-style endpoint
// (JSON with "input", audio at the URL itself) or a Piper server (JSON with "text"; it has no
// "/synthesize", so a client finds it at "/api/tts"). The audio of a text is "ses:" + the text,
// so tests can tell which piece a reply belongs to.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_http.hpp"

namespace kuvo::testing {

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;  // "" when the part names none
  std::string data;
};

// The parts of a multipart/form-data request, or nullopt when its body is not one (no boundary
// in the content type, a missing closing delimiter, a part without a name).
std::optional<std::vector<FormPart>> ParseMultipart(const HttpRequest& req);

class FakeTranscriber {
 public:
  // How the next transcription request is answered.
  struct Reply {
    int status = 200;
    std::string body;    // sent as is; for 200 usually {"text": ...}
    bool hang = false;   // no answer until the fake is destroyed
  };
  static Reply Text(std::string_view transcript);
  static Reply Failure(int status, std::string body) { return Reply{status, std::move(body), false}; }
  static Reply Hang() { return Reply{200, "", true}; }

  // Requests are answered from the queue, then with the default reply.
  explicit FakeTranscriber(std::string_view transcript);
  ~FakeTranscriber();
  FakeTranscriber(const FakeTranscriber&) = delete;
  FakeTranscriber& operator=(const FakeTranscriber&) = delete;

  std::string URL(std::string_view path) const { return server_.BaseURL() + std::string(path); }
  void Queue(Reply reply);
  std::vector<HttpRequest> Requests() const { return server_.Requests(); }
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    return server_.WaitForRequests(n, timeout);
  }

 private:
  void handle(const HttpRequest& req, HttpResponseWriter& w);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Reply default_;
  std::deque<Reply> queue_;
  FakeHttpServer server_;  // last: its threads stop before the state above goes
};

class FakeSpeechEngine {
 public:
  enum class Style { kOpenAI, kPiper };

  explicit FakeSpeechEngine(Style style);
  ~FakeSpeechEngine();
  FakeSpeechEngine(const FakeSpeechEngine&) = delete;
  FakeSpeechEngine& operator=(const FakeSpeechEngine&) = delete;

  // The address a client is configured with: the speech endpoint, or the Piper server's base.
  std::string URL() const;
  // Requests to speak from the n-th text on (counting from 0) get no answer until Release or
  // the fake's end; a client that gives up leaves them waiting.
  void HoldFrom(std::size_t n);
  void Release();
  // From now on every text is refused with this status and body.
  void FailWith(int status, std::string body);

  // The texts asked for so far (held ones included), in arrival order.
  std::vector<std::string> Texts() const;
  // Waits until n texts have been asked for; false on time-out.
  bool WaitForTexts(std::size_t n, std::chrono::milliseconds timeout) const;
  std::vector<HttpRequest> Requests() const { return server_.Requests(); }

  static std::string AudioOf(std::string_view text) { return "ses:" + std::string(text); }

 private:
  void handle(const HttpRequest& req, HttpResponseWriter& w);

  const Style style_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::optional<std::size_t> hold_from_;
  bool released_ = false;
  std::optional<std::pair<int, std::string>> failure_;
  FakeHttpServer server_;  // last: its threads stop before the state above goes
};

}  // namespace kuvo::testing
