#pragma once

// Spoken answers: the text shaping that turns a Markdown answer into plain speakable pieces,
// and the synthesizers that speak one piece through an external engine over HTTP.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/httpclient/httpclient.hpp"

namespace kuvo::tts {

inline const Error ErrNotConfigured = errors::New("tts: ses motoru yapılandırılmamış");
inline const Error ErrEmptyText = errors::New("tts: okunacak metin yok");
// No engine here returns it; callers still map it.
inline const Error ErrTextTooLong = errors::New("tts: metin çok uzun");
inline const Error ErrEngine = errors::New("tts: ses motoru yanıt vermedi");

// Largest audio reply read from an engine; a longer one fails as an engine error.
inline constexpr std::int64_t kMaxAudioBytes = 8 << 20;

struct Speech {
  std::string Audio;
  std::string Mime;
};

class Synthesizer {
 public:
  virtual ~Synthesizer() = default;
  virtual Result<Speech> Speak(const Context& ctx, std::string_view text) = 0;
};

struct SynthesizerConfig {
  std::string URL{};
  std::string APIKey{};
  std::string Model{};
  std::string Voice{};
  std::string Format{};
  double Speed = 0;
  std::chrono::nanoseconds Timeout{0};
};

// An OpenAI-style speech endpoint: JSON in, audio out.
class OpenAI final : public Synthesizer {
 public:
  explicit OpenAI(const SynthesizerConfig& cfg);
  Result<Speech> Speak(const Context& ctx, std::string_view text) override;

 private:
  std::string url_, apikey_, model_, voice_, format_;
  double speed_ = 0;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<httpclient::Client> client_;
};

// A Piper HTTP server; the endpoint is found by trying the known paths in turn.
class Piper final : public Synthesizer {
 public:
  explicit Piper(const SynthesizerConfig& cfg);
  Result<Speech> Speak(const Context& ctx, std::string_view text) override;

 private:
  Result<std::string> post(const Context& ctx, const std::string& url, const std::string& body);

  std::string url_, voice_;
  double speed_ = 0;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<httpclient::Client> client_;
};

// Null when the URL is blank.
std::unique_ptr<Synthesizer> NewOpenAI(const SynthesizerConfig& cfg);
std::unique_ptr<Synthesizer> NewPiper(const SynthesizerConfig& cfg);

// The media type of an audio format name.
std::string mimeFor(std::string_view format);

// Markdown answer text as plain speakable text: no code blocks, links read as their labels,
// markers of headings, quotes, lists and tables gone, each line ending in punctuation.
std::string Plain(std::string_view text);
// Plain of text cut into sentences, and sentences longer than size (code points; 160 when
// size <= 0) packed by words into pieces of at most size bytes.
std::vector<std::string> Split(std::string_view text, int size);

}  // namespace kuvo::tts
