#pragma once

// Voice input: recordings kept per key while the client sends them, the size and duration
// caps, and the engines that turn a finished recording into text over HTTP.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::stt {

inline const Error ErrNotConfigured = errors::New("stt: konuşma tanıma motoru yapılandırılmamış");
inline const Error ErrNotStarted = errors::New("stt: kayıt başlatılmamış");
inline const Error ErrNoAudio = errors::New("stt: ses verisi yok");
inline const Error ErrTooLong = errors::New("stt: kayıt süresi sınırı aştı");
inline const Error ErrEngine = errors::New("stt: konuşma tanıma motoru yanıt vermedi");

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  virtual Result<std::string> Transcribe(const Context& ctx, std::string_view audio,
                                         std::string_view mime) = 0;
};

struct RecognizerConfig {
  std::string URL{};
  std::string APIKey{};
  std::string Model{};
  std::string Language{};
  std::chrono::nanoseconds Timeout{0};
};

// An OpenAI-style transcription endpoint.
class WhisperAPI final : public Recognizer {
 public:
  explicit WhisperAPI(const RecognizerConfig& cfg);
  Result<std::string> Transcribe(const Context& ctx, std::string_view audio,
                                 std::string_view mime) override;

 private:
  std::string url_, apikey_, model_, language_;
  std::shared_ptr<httpclient::Client> client_;
};

// A local whisper server.
class Whisper final : public Recognizer {
 public:
  explicit Whisper(const RecognizerConfig& cfg);
  Result<std::string> Transcribe(const Context& ctx, std::string_view audio,
                                 std::string_view mime) override;

 private:
  std::string url_, language_;
  std::shared_ptr<httpclient::Client> client_;
};

// Null when the URL is blank.
std::unique_ptr<Recognizer> NewWhisperAPI(const RecognizerConfig& cfg);
std::unique_ptr<Recognizer> NewWhisper(const RecognizerConfig& cfg);

// A transcript on one line: line breaks and runs of white space become single spaces.
std::string Sanitize(std::string_view text);
// The file extension sent for an audio media type.
std::string extFor(std::string_view mime);

struct Limits {
  int MaxSeconds = 0;          // below 1: 30
  std::int64_t MaxBytes = 0;   // below 1: 8 MiB
  // Bytes of every recording in progress together; below 1: limits::kRecordingBytesTotal.
  std::int64_t MaxTotalBytes = 0;
};

struct Recording {
  std::string Mime;
  timefmt::Time startedAt{};
  std::string data;
  bool truncated = false;
};

// The recordings in progress, by key. Safe for concurrent use; the engine is called without
// the lock held.
class Service {
 public:
  // rec may be null: the service then exists but is not enabled.
  Service(std::shared_ptr<Recognizer> rec, Limits lim,
          const timefmt::Clock* clock = &timefmt::System());

  bool Enabled() const { return rec_ != nullptr; }
  const Limits& limits() const { return lim_; }

  // Begins a recording, replacing one already under the key.
  void Start(const std::string& key, std::string mime);
  // Adds a piece; dropped without a recording, cut at the byte cap. A piece that would take the
  // recordings past their total first cuts the one holding the most (this one, maybe); a piece
  // larger than the total itself cuts only its own recording.
  void Append(const std::string& key, std::string_view bytes);
  struct Transcript {
    std::string text;
    std::chrono::nanoseconds duration{0};
  };
  // Ends the recording (it is gone whatever the outcome) and transcribes it. taken, when
  // given, runs once the recording is out of the service, before the engine is called: from
  // then on a Start under the key begins the next one.
  Result<Transcript> Stop(const Context& ctx, const std::string& key,
                          const std::function<void()>& taken = nullptr);
  void Cancel(const std::string& key);

 private:
  std::shared_ptr<Recognizer> rec_;
  Limits lim_;
  const timefmt::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, Recording, std::less<>> recs_;
  std::int64_t held_ = 0;  // bytes of every recording in recs_
};

}  // namespace kuvo::stt
