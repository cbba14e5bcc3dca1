/*
 * Turns recorded speech into text by posting it to an HTTP recognizer, and holds the recordings in
 * memory while they come in. Service keys each recording: Start opens one, Append adds bytes
 * within a per-recording and a total cap, and Stop takes it out and passes it to the recognizer,
 * while Cancel drops it. Both recognizers build a multipart form, send it through postForm, parse
 * the reply as a JSON object and read the text from it. The recordings and held_, the sum of their
 * data sizes, are shared between callers and change together under mu_. The recognizer is called
 * with that lock released.
 */
#include "internal/stt/stt.hpp"

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "pkg/json/json.hpp"
#include "pkg/limits/limits.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::stt {
namespace {

using namespace std::chrono_literals;

// Bounds how much of a non-200 reply is quoted in the error text.
constexpr std::size_t kErrorBodyBytes = 512;
// Reply caps for postForm: 8 MiB for WhisperAPI, 1 MiB for Whisper.
constexpr std::size_t kAPIReplyBytes = 8 << 20;
constexpr std::size_t kServerReplyBytes = 1 << 20;

// "%w: detail" with ErrEngine kept testable through the wrapping.
Error engineError(std::string_view detail) {
  return errors::WithCause(ErrEngine.Message() + ": " + std::string(detail), ErrEngine);
}

// A zero or negative timeout becomes 60 seconds, so an unset one never means an instant timeout.
std::shared_ptr<httpclient::Client> newClient(std::chrono::nanoseconds timeout) {
  httpclient::Options opts;
  opts.request_timeout = timeout > 0ns ? timeout : 60s;
  return std::make_shared<httpclient::Client>(opts);
}

// Thirty hex digits carry about 120 random bits. The parts are not searched for the boundary, so
// its randomness is what keeps it from turning up inside the audio.
std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) b += kHex[rd() % 16];
  return b;
}

// A multipart body built in place: parts are appended in call order, and close must come last
// because it writes the ending boundary.
struct Form {
  std::string boundary = randomBoundary();
  std::string body;

  void field(std::string_view name, std::string_view value) {
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
    body.append(value).append("\r\n");
  }
  void file(std::string_view name, std::string_view filename, std::string_view data) {
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"")
        .append(name)
        .append("\"; filename=\"")
        .append(filename)
        .append("\"\r\n");
    body.append("Content-Type: application/octet-stream\r\n\r\n");
    body.append(data).append("\r\n");
  }
  // Callable only on an rvalue, since it moves the body out and leaves the form spent. The
  // boundary stays readable.
  std::string close() && {
    body.append("--").append(boundary).append("--\r\n");
    return std::move(body);
  }
};

// Posts the form and returns the 200 reply's body read up to cap.
Result<std::string> postForm(httpclient::Client& client, const Context& ctx,
                             const std::string& url, const std::string& apikey, Form form,
                             std::size_t cap) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + form.boundary});
  if (!apikey.empty()) req.headers.push_back({"Authorization", "Bearer " + apikey});
  req.body = std::move(form).close();
  auto resp = client.Send(ctx, std::move(req));
  if (!resp) return Fail(engineError(resp.error().Message()));
  auto& r = **resp;
  if (r.Status() != 200) {
    const std::string text = unicode::TrimSpace(r.ReadSome(kErrorBodyBytes));
    return Fail(engineError("HTTP " + std::to_string(r.Status()) + ": " + text));
  }
  // A reply over the cap is cut and then fails to parse.
  std::string body = r.ReadSome(cap);
  // Below the cap, ReadSome stopped at the end of the body or on an error, and one more read tells
  // which. At the cap this is skipped and the parser judges what was read.
  if (body.size() < cap) {
    // ReadSome hides read failures; a short read is checked by reading on.
    char probe;
    auto more = r.Read(&probe, 1);
    if (!more) return Fail(engineError("gövde okunamadı: " + more.error().Message()));
  }
  return body;
}

// The reply member as a string; absent or not a string gives "".
std::string member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<nlohmann::json> parseReply(const std::string& body) {
  auto j = json::Parse(body);
  if (!j) return Fail(engineError("yanıt okunamadı: " + j.error().Message()));
  // Valid JSON such as [] or "ok" is refused here, so member is always given an object to look in.
  if (!j->is_object()) return Fail(engineError("yanıt okunamadı: JSON nesnesi değil"));
  return std::move(*j);
}

Form audioForm(std::string_view audio, std::string_view mime) {
  Form form;
  // The file name's extension comes from the mime type: "audio/webm;codecs=opus" is sent as
  // audio.webm, an empty type as audio.bin.
  form.file("file", "audio" + extFor(mime.empty() ? "application/octet-stream" : mime), audio);
  return form;
}

}  // namespace

// Puts the text on one line with single spaces: " a\r\n b " becomes "a b", and white space alone
// becomes "".
std::string Sanitize(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\r') c = ' ';
  }
  std::string out;
  for (const std::string& field : unicode::Fields(unicode::TrimSpace(s))) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

// Matches case-sensitive substrings, first hit wins, so parameters after the type do no harm:
// "audio/x-wav" gives .wav and "audio/mp4" gives .m4a.
std::string extFor(std::string_view mime) {
  auto has = [&](std::string_view part) { return mime.find(part) != std::string_view::npos; };
  if (has("wav")) return ".wav";
  if (has("mpeg") || has("mp3")) return ".mp3";
  if (has("ogg")) return ".ogg";
  if (has("webm")) return ".webm";
  if (has("mp4")) return ".m4a";
  return ".bin";
}

WhisperAPI::WhisperAPI(const RecognizerConfig& cfg)
    : url_(unicode::TrimSpace(cfg.URL)), apikey_(unicode::TrimSpace(cfg.APIKey)),
      model_(cfg.Model.empty() ? "whisper-1" : cfg.Model), language_(cfg.Language),
      client_(newClient(cfg.Timeout)) {}

// Returns null when the URL is blank once trimmed, so the caller must check before use.
std::unique_ptr<Recognizer> NewWhisperAPI(const RecognizerConfig& cfg) {
  if (unicode::TrimSpace(cfg.URL).empty()) return nullptr;
  return std::make_unique<WhisperAPI>(cfg);
}

Result<std::string> WhisperAPI::Transcribe(const Context& ctx, std::string_view audio,
                                           std::string_view mime) {
  if (audio.empty()) return Fail(ErrNoAudio);
  Form form = audioForm(audio, mime);
  form.field("model", model_);
  if (!language_.empty()) form.field("language", language_);
  auto body = postForm(*client_, ctx, url_, apikey_, std::move(form), kAPIReplyBytes);
  if (!body) return Fail(body.error());
  auto reply = parseReply(*body);
  if (!reply) return Fail(reply.error());
  std::string text = member(*reply, "text");
  // Tried when "text" is absent, not a string or empty.
  if (text.empty()) text = member(*reply, "transcription");
  if (text.empty()) return Fail(engineError("yanıtta metin yok"));
  return text;
}

Whisper::Whisper(const RecognizerConfig& cfg)
    : url_(unicode::TrimSpace(cfg.URL)), language_(cfg.Language),
      client_(newClient(cfg.Timeout)) {}

std::unique_ptr<Recognizer> NewWhisper(const RecognizerConfig& cfg) {
  if (unicode::TrimSpace(cfg.URL).empty()) return nullptr;
  return std::make_unique<Whisper>(cfg);
}

Result<std::string> Whisper::Transcribe(const Context& ctx, std::string_view audio,
                                        std::string_view mime) {
  if (audio.empty()) return Fail(ErrNoAudio);
  Form form = audioForm(audio, mime);
  if (!language_.empty()) form.field("language", language_);
  auto body = postForm(*client_, ctx, url_, "", std::move(form), kServerReplyBytes);
  if (!body) return Fail(body.error());
  auto reply = parseReply(*body);
  if (!reply) return Fail(reply.error());
  // Unlike WhisperAPI, a missing or empty text is a success here and reaches the caller as "".
  return member(*reply, "text");
}

// ---------------------------------------------------------------------------------------------
// Service

Service::Service(std::shared_ptr<Recognizer> rec, Limits lim, const timefmt::Clock* clock)
    : rec_(std::move(rec)), lim_(lim), clock_(clock) {
  // Limits below 1 take the defaults, so Append and Stop can count on positive ones.
  if (lim_.MaxSeconds < 1) lim_.MaxSeconds = limits::kRecordingSeconds;
  if (lim_.MaxBytes < 1) lim_.MaxBytes = limits::kRecordingBytes;
  if (lim_.MaxTotalBytes < 1) lim_.MaxTotalBytes = limits::kRecordingBytesTotal;
}

void Service::Start(const std::string& key, std::string mime) {
  if (!Enabled()) return;
  std::lock_guard lock(mu_);
  // A second Start under a key discards the earlier recording, so its bytes leave held_ before it
  // is replaced.
  if (auto it = recs_.find(key); it != recs_.end()) held_ -= std::ssize(it->second.data);
  recs_.insert_or_assign(key, Recording{std::move(mime), clock_->Now(), {}, false});
}

void Service::Append(const std::string& key, std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(mu_);
  auto it = recs_.find(key);
  if (it == recs_.end()) return;
  Recording& rec = it->second;
  if (rec.truncated) return;
  // Stored data never exceeds MaxBytes, so room is never negative. With a cap of 10, 8 bytes held
  // and a piece of 5, take is 2: those 2 are kept and the recording is marked truncated.
  const std::int64_t room = lim_.MaxBytes - std::ssize(rec.data);
  const std::int64_t take = std::min<std::int64_t>(room, std::ssize(bytes));
  // A piece the total could not hold even with every other recording gone (STT_MAX_BYTES set
  // above it) is refused, and its recording cut as at its own cap: nobody else's is cut for it.
  if (take > lim_.MaxTotalBytes) {
    held_ -= std::ssize(rec.data);
    std::string().swap(rec.data);
    rec.truncated = true;
    return;
  }
  // Sockets each within their own cap could still hold a recording apiece past what the process
  // can spare: the recording holding the most is cut first, as if it had passed its own cap.
  // take fits the total, so while the loop runs some recording holds bytes and each pass frees
  // some.
  while (take > 0 && held_ + take > lim_.MaxTotalBytes) {
    // With a total of 10, A holding 6 and B holding 3, a piece of 2 for B would make 11: A is cut,
    // held_ falls to 3, and B's piece then brings it to 5.
    auto most = std::max_element(recs_.begin(), recs_.end(), [](const auto& a, const auto& b) {
      return a.second.data.size() < b.second.data.size();
    });
    Recording& victim = most->second;
    held_ -= std::ssize(victim.data);
    std::string().swap(victim.data);
    // The entry stays in the map, so later pieces for it are ignored and its Stop answers
    // ErrTooLong.
    victim.truncated = true;
    // The recording being added to was itself the largest: it is now cut, and the piece goes with
    // it.
    if (&victim == &rec) return;
  }
  if (take < std::ssize(bytes)) rec.truncated = true;
  if (take <= 0) return;
  rec.data.append(bytes.substr(0, static_cast<std::size_t>(take)));
  held_ += take;
}

Result<Service::Transcript> Service::Stop(const Context& ctx, const std::string& key,
                                          const std::function<void()>& taken) {
  Recording rec;
  bool found = false;
  if (Enabled()) {
    std::lock_guard lock(mu_);
    if (auto it = recs_.find(key); it != recs_.end()) {
      rec = std::move(it->second);
      // Measured on rec, because the map's string has already been moved from.
      held_ -= std::ssize(rec.data);
      recs_.erase(it);
      found = true;
    }
  }
  // Runs on every path, even when disabled or not found, after the recording has left the map and
  // with the lock released. A Start under the same key from here on opens a separate recording.
  if (taken) taken();
  if (!Enabled()) return Fail(ErrNotConfigured);
  if (!found) return Fail(ErrNotStarted);
  const auto duration = clock_->Now() - rec.startedAt;
  // A recording cut to make room for others holds nothing, and is too long all the same.
  if (rec.truncated) return Fail(ErrTooLong);
  if (rec.data.empty()) return Fail(ErrNoAudio);
  // The limit itself passes: only a duration beyond MaxSeconds is refused. The time runs from
  // Start to this point, including whatever taken spent.
  if (duration > std::chrono::seconds(lim_.MaxSeconds)) return Fail(ErrTooLong);
  auto text = rec_->Transcribe(ctx, rec.data, rec.Mime);
  if (!text) return Fail(text.error());
  return Transcript{Sanitize(*text), duration};
}

// An unknown key is a no-op, so cancelling after Stop or twice is harmless.
void Service::Cancel(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = recs_.find(key); it != recs_.end()) {
    held_ -= std::ssize(it->second.data);
    recs_.erase(it);
  }
}

}  // namespace kuvo::stt
