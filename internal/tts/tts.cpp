/*
 * Turns written text into audio by way of HTTP speech engines. Plain reduces marked-up text to
 * speakable sentences, and Split cuts that result into pieces for callers that want to speak in
 * parts. Both Speak methods run Plain themselves, refuse empty text before any request, post a
 * JSON body and return the audio with its media type. Failed requests, unexpected statuses and
 * unusable bodies all become errors that wrap ErrEngine, so callers can test for that one
 * sentinel. OpenAI uses a single address, while Piper tries several paths until one exists.
 */
#include "internal/tts/tts.hpp"

#include <nlohmann/json.hpp>

#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tts {
namespace {

using namespace std::chrono_literals;

// Bounds how much of a failed reply ends up in the error text, so a long error page cannot flood
// messages.
constexpr std::size_t kErrorBodyBytes = 512;

// "%w: detail" with ErrEngine kept testable through the wrapping.
Error engineError(std::string_view detail) {
  // The detail is kept as text only; the one error that can be found in the chain is ErrEngine.
  return errors::WithCause(ErrEngine.Message() + ": " + std::string(detail), ErrEngine);
}

// Zero and negative values mean "not set" and give 60 seconds, so a request is never sent with
// such a limit.
std::chrono::nanoseconds clientTimeout(std::chrono::nanoseconds t) { return t > 0ns ? t : 60s; }

// Both constructors pass their own timeout_ member here. Members are initialised in the order of
// their declaration, so each class has to declare timeout_ before client_, or an unset value would
// be read.
std::shared_ptr<httpclient::Client> newClient(std::chrono::nanoseconds timeout) {
  httpclient::Options opts;
  opts.request_timeout = timeout;
  return std::make_shared<httpclient::Client>(opts);
}

std::string trimmed(std::string_view s) { return unicode::TrimSpace(s); }

// The reply's failure after a status other than 200: its first 512 bytes, trimmed.
Error statusError(httpclient::Response& resp) {
  const std::string text = trimmed(resp.ReadSome(kErrorBodyBytes));
  return engineError("HTTP " + std::to_string(resp.Status()) + ": " + text);
}

// The audio of a 200 reply.
Result<std::string> readAudio(httpclient::Response& resp) {
  auto body = resp.ReadAll(kMaxAudioBytes);
  if (!body) return Fail(engineError("gövde okunamadı: " + body.error().Message()));
  // A 200 with no bytes counts as a failure, so a successful result always holds some audio.
  if (body->empty()) return Fail(engineError("boş ses"));
  return std::move(*body);
}

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// Speech text

std::string stripCodeBlocks(std::string_view s) {
  std::string out;
  for (;;) {
    const std::size_t open = s.find("```");
    if (open == std::string_view::npos) {
      out.append(s);
      return out;
    }
    out.append(s.substr(0, open));
    // The search starts behind the opening fence, which would otherwise be found as its own end.
    // "a```b```c" gives "ac".
    const std::size_t close = s.find("```", open + 3);
    // A fence that is never closed drops everything after it, as happens with text that was cut
    // off inside a code block.
    if (close == std::string_view::npos) return out;
    s.remove_prefix(close + 3);
  }
}

// Keeps a link's label and drops its target. In "see [docs](x) now" the label starts at 5 and "]("
// is at 9, so four characters are copied and reading goes on behind the ")" at 12: "see docs now".
std::string replaceLinks(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t mid = s.find("](", pos);
    if (mid == std::string_view::npos) break;
    const std::size_t open = s.rfind('[', mid);
    // A bracket before pos belongs to text already written; using it would repeat that text. The
    // "](" is then copied as ordinary characters, and moving past it keeps the loop advancing.
    if (open == std::string_view::npos || open < pos) {
      out.append(s.substr(pos, mid + 2 - pos));
      pos = mid + 2;
      continue;
    }
    const std::size_t close = s.find(')', mid);
    // Without a closing parenthesis there can be no further complete link, so the rest is appended
    // unchanged after the loop.
    if (close == std::string_view::npos) break;
    out.append(s.substr(pos, open - pos));
    out.append(s.substr(open + 1, mid - open - 1));
    pos = close + 1;
  }
  out.append(s.substr(pos));
  return out;
}

bool endsWithPunct(std::string_view s) {
  if (s.empty()) return false;
  const char c = s.back();
  return c == '.' || c == '!' || c == '?' || c == ';';
}

// Compares code points, not bytes, because the two bullet characters take several bytes in UTF-8.
bool isMarker(char32_t r) {
  return r == '#' || r == '>' || r == '*' || r == '-' || r == U'\u2022' || r == U'\u00B7';
}

std::string cleanLine(std::string_view raw) {
  std::string line = trimmed(raw);
  if (line.empty()) return line;
  // Separator lines have nothing to speak. They must go before the full stop is added below, or
  // "===" would be read as a sentence.
  if (line == "---" || line == "***" || line == "___" || line == "===") return "";
  // Removes the outer bars of a table row: "| a | b |" becomes "a | b". A line of bars alone has
  // no first other character and ends up empty.
  const std::size_t first = line.find_first_not_of('|');
  const std::size_t last = line.find_last_not_of('|');
  line = first == std::string::npos ? "" : trimmed(line.substr(first, last - first + 1));
  if (!line.empty() && isMarker(unicode::DecodeRune(line).rune)) {
    std::string_view rest = line;
    // Takes off a whole run of markers, so "## Title" loses both signs. The run ends at the first
    // other character, a space included.
    while (!rest.empty()) {
      const auto d = unicode::DecodeRune(rest);
      if (!isMarker(d.rune)) break;
      rest.remove_prefix(d.size);
    }
    line = trimmed(rest);
  }
  while (line.size() >= 2 && line[0] >= '0' && line[0] <= '9' &&
         (line[1] == '.' || line[1] == ')')) {
    line = trimmed(std::string_view(line).substr(2));
  }
  if (line.empty()) return line;
  // The line breaks are about to be replaced by spaces, so this full stop is what keeps a heading
  // or list item apart from the next line when splitSentences runs.
  if (!endsWithPunct(line)) line += '.';
  return line;
}

std::vector<std::string> splitSentences(std::string_view s) {
  std::vector<std::string> out;
  auto add = [&](std::string_view part) {
    std::string t = trimmed(part);
    if (!t.empty()) out.push_back(std::move(t));
  };
  std::size_t start = 0;
  // Stops one short of the end because each step looks at the next byte; the last part is added
  // after the loop. Adding to i instead of subtracting from size() also keeps empty text from
  // wrapping around.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    const char c = s[i];
    const char next = s[i + 1];
    // The mark must be followed by white space, so "3.5" stays whole while "Hi. Ok" splits into
    // "Hi." and "Ok".
    if ((c == '.' || c == '!' || c == '?' || c == ':' || c == ';') &&
        (next == ' ' || next == '\t' || next == '\n')) {
      add(s.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  add(s.substr(start));
  return out;
}

// Breaks an overlong sentence between words, never inside one. With size 10, "aaaa bbbb cccc"
// gives "aaaa bbbb" and "cccc". A single word longer than size becomes a piece of its own and
// exceeds it.
void hardSplit(const std::string& sentence, std::size_t size, std::vector<std::string>& out) {
  if (unicode::RuneCount(sentence) <= size) {
    out.push_back(sentence);
    return;
  }
  std::string piece;
  for (const std::string& word : unicode::Fields(sentence)) {
    // The 1 is the joining space. Testing for an empty piece first keeps a long opening word from
    // pushing an empty entry.
    if (!piece.empty() && piece.size() + 1 + word.size() > size) {
      out.push_back(trimmed(piece));
      piece.clear();
    }
    if (!piece.empty()) piece += ' ';
    piece += word;
  }
  if (!isBlank(piece)) out.push_back(trimmed(piece));
}

}  // namespace

std::string Plain(std::string_view text) {
  if (text.empty()) return "";
  // Fenced blocks must go before the loop below turns backticks into spaces, since the fences
  // could not be recognised afterwards.
  std::string s = replaceLinks(stripCodeBlocks(text));
  for (char& c : s) {
    // A space instead of nothing, so that words on both sides of inline code do not run together;
    // surplus spaces are collapsed at the end.
    if (c == '`') c = ' ';
  }
  std::string joined;
  std::string_view rest = s;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    // "\r\n" becomes "\n"; a lone "\r" stays and is white space to the trimming below.
    if (nl != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = cleanLine(raw);
    if (!line.empty()) {
      if (!joined.empty()) joined += ' ';
      joined += line;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string cleaned;
  cleaned.reserve(joined.size());
  // Emphasis pairs are removed only after the line pass, which needs separator lines such as "***"
  // intact. Copying single bytes is harmless to UTF-8 letters, because the patterns can match only
  // at the start of a character.
  for (std::size_t i = 0; i < joined.size();) {
    const std::string_view at = std::string_view(joined).substr(i);
    if (at.starts_with("**") || at.starts_with("__") || at.starts_with("~~")) {
      i += 2;
    } else if (at.starts_with("\u2026")) {
      cleaned += "...";
      // The ellipsis takes three bytes in UTF-8, and so does its replacement, which is why the
      // reserved size is enough.
      i += 3;
    } else {
      cleaned += joined[i++];
    }
  }
  std::string out;
  // Joins the words with single spaces, closing the gaps that removed marks and backticks have
  // left.
  for (const std::string& field : unicode::Fields(cleaned)) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

std::vector<std::string> Split(std::string_view text, int size) {
  std::vector<std::string> out;
  const std::string plain = Plain(text);
  if (plain.empty()) return out;
  // A size of zero or less selects 160.
  const std::size_t limit = size > 0 ? static_cast<std::size_t>(size) : 160;
  for (const std::string& sentence : splitSentences(plain)) hardSplit(sentence, limit, out);
  return out;
}

// Ignores case and outer white space, so " WAV " gives audio/wav. Anything not listed, mp3
// included, falls through to audio/mpeg.
std::string mimeFor(std::string_view format) {
  const std::string f = unicode::ToLower(trimmed(format));
  if (f == "ogg" || f == "opus") return "audio/ogg";
  if (f == "pcm") return "audio/pcm";
  if (f == "wav") return "audio/wav";
  return "audio/mpeg";
}

// ---------------------------------------------------------------------------------------------
// Engines

OpenAI::OpenAI(const SynthesizerConfig& cfg)
    : url_(trimmed(cfg.URL)), apikey_(trimmed(cfg.APIKey)),
      model_(cfg.Model.empty() ? "tts-1" : cfg.Model),
      voice_(cfg.Voice.empty() ? "alloy" : cfg.Voice),
      format_(cfg.Format.empty() ? "mp3" : cfg.Format), speed_(cfg.Speed),
      timeout_(clientTimeout(cfg.Timeout)), client_(newClient(timeout_)) {}

// Null means that no address is configured, so the caller must test the pointer before using it.
std::unique_ptr<Synthesizer> NewOpenAI(const SynthesizerConfig& cfg) {
  if (trimmed(cfg.URL).empty()) return nullptr;
  return std::make_unique<OpenAI>(cfg);
}

Result<Speech> OpenAI::Speak(const Context& ctx, std::string_view text) {
  const std::string plain = Plain(text);
  if (plain.empty()) return Fail(ErrEmptyText);
  nlohmann::ordered_json body;
  body["input"] = plain;
  body["model"] = model_;
  body["response_format"] = format_;
  // Left out when not positive, which leaves the pace to the service.
  if (speed_ > 0) body["speed"] = speed_;
  body["voice"] = voice_;
  httpclient::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers.push_back({"Content-Type", "application/json"});
  if (!apikey_.empty()) req.headers.push_back({"Authorization", "Bearer " + apikey_});
  req.body = json::Encode(body);
  auto resp = client_->Send(ctx, std::move(req));
  if (!resp) return Fail(engineError(resp.error().Message()));
  if ((*resp)->Status() != 200) return Fail(statusError(**resp));
  auto audio = readAudio(**resp);
  if (!audio) return Fail(audio.error());
  // The media type follows from the requested format; the reply's own headers are not consulted.
  return Speech{std::move(*audio), mimeFor(format_)};
}

Piper::Piper(const SynthesizerConfig& cfg)
    : url_(trimmed(cfg.URL)), voice_(trimmed(cfg.Voice)), speed_(cfg.Speed),
      timeout_(clientTimeout(cfg.Timeout)), client_(newClient(timeout_)) {}

std::unique_ptr<Synthesizer> NewPiper(const SynthesizerConfig& cfg) {
  if (trimmed(cfg.URL).empty()) return nullptr;
  return std::make_unique<Piper>(cfg);
}

namespace {
// Piper's answer that the endpoint does not exist; the search goes on with the next path.
struct piperHTTPError {
  int status = 0;
};
}  // namespace

// Separates three outcomes: audio, a 404 marked with piperHTTPError so that Speak tries the next
// path, and any other failure as an engine error that ends the search.
Result<std::string> Piper::post(const Context& ctx, const std::string& url,
                                const std::string& body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = body;
  auto resp = client_->Send(ctx, std::move(req));
  if (!resp) return Fail(engineError(resp.error().Message()));
  const int status = (*resp)->Status();
  if (status == 404) {
    return Fail(errors::Typed(piperHTTPError{status}, "piper: HTTP " + std::to_string(status)));
  }
  if (status != 200) return Fail(statusError(**resp));
  return readAudio(**resp);
}

Result<Speech> Piper::Speak(const Context& ctx, std::string_view text) {
  const std::string plain = Plain(text);
  if (plain.empty()) return Fail(ErrEmptyText);
  nlohmann::ordered_json body;
  // Piper's length scale: a larger value speaks more slowly.
  if (speed_ > 0) body["length_scale"] = speed_;
  body["text"] = plain;
  if (!voice_.empty()) body["voice"] = voice_;
  const std::string encoded = json::Encode(body);
  std::string base = url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const std::string& url : {base + "/synthesize", base + "/api/tts", base}) {
    auto audio = post(ctx, url, encoded);
    if (audio) return Speech{std::move(*audio), "audio/wav"};
    // Only a missing path is worth another try. After a time-out or a 500 the other paths are not
    // asked, and the caller gets that error at once.
    if (errors::As<piperHTTPError>(audio.error()) == nullptr) return Fail(audio.error());
  }
  // Reached when all three paths answered 404. The private marker type is replaced here, so
  // callers see ErrEngine as for other failures.
  return Fail(engineError("uç bulunamadı (" + base + ")"));
}

}  // namespace kuvo::tts
