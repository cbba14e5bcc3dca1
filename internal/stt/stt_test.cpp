/*
 * Drives the recording service and the two HTTP engines through their public interface, without a
 * real engine or real waiting for durations. The service tests start, fill and stop recordings
 * against a recording fake engine and a hand-moved clock, so the caps can be hit to the byte and
 * the millisecond. The engine tests point real engines at an in-process HTTP server and check both
 * the request it received and how its reply, or the lack of one, turns into text or an error.
 * Assertions read the fake's fields only after Stop has returned, because Stop calls the engine
 * before it returns.
 */
#include "internal/stt/stt.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/fake_http.hpp"

namespace kuvo::stt {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::HttpRequest;
using testing::HttpResponseWriter;

// An engine that returns what it is told and remembers what it got.
class FakeRecognizer : public Recognizer {
 public:
  Result<std::string> Transcribe(const Context&, std::string_view audio,
                                 std::string_view mime) override {
    // The service calls the engine without its own lock, so two Stops on different threads could
    // be in here at once; the fake guards its own fields.
    std::lock_guard lock(mu);
    got_audio = std::string(audio);
    got_mime = std::string(mime);
    ++calls;
    return reply;
  }
  std::mutex mu;
  // Holds an edge space, a CRLF, a double space and a final line break, so a test that gets
  // "merhaba dünya" back knows the service sanitized the reply and did not pass it through.
  Result<std::string> reply = std::string(" merhaba\r\n  dünya \n");
  std::string got_audio, got_mime;
  int calls = 0;
};

// The clock is declared before the service because the service is handed a plain pointer to it:
// members are destroyed in reverse order, so the clock outlives its user. The limits are 5 seconds
// and 10 bytes per recording; the total is left at 0 and so takes its default, which keeps it out
// of the way of these small pieces.
struct ServiceFixture : ::testing::Test {
  std::shared_ptr<FakeRecognizer> rec = std::make_shared<FakeRecognizer>();
  timefmt::FakeClock clock;
  Service svc{rec, Limits{5, 10}, &clock};
};

TEST_F(ServiceFixture, TranscribesARecordingAndSanitizesTheText) {
  svc.Start("s1", "audio/webm");
  svc.Append("s1", "abc");
  svc.Append("s2", "zzz");  // another key: dropped
  svc.Append("s1", "def");
  // Time passes only here, so the duration Stop reports must be exactly 1500ms, measured from
  // Start by the service's clock.
  clock.Advance(1500ms);
  auto t = svc.Stop(Context::Background(), "s1");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->text, "merhaba dünya");
  EXPECT_EQ(t->duration, 1500ms);
  EXPECT_EQ(rec->got_audio, "abcdef");
  EXPECT_EQ(rec->got_mime, "audio/webm");
  // The recording is gone after Stop.
  auto again = svc.Stop(Context::Background(), "s1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrNotStarted));
}

// What runs once the recording is taken, before the engine, may begin the next recording under
// the same key: the transcription is the taken one's, and the next one is kept whole.
TEST_F(ServiceFixture, ARecordingBegunOnceTheLastWasTakenIsTheNextOne) {
  svc.Start("s1", "audio/webm");
  svc.Append("s1", "abc");
  int taken = 0;
  // The callback calls back into the same service, which works only if Stop has released its
  // non-recursive mutex by then; holding it would deadlock on the nested Start. The call count of
  // 0 inside shows that the engine has not run yet.
  auto t = svc.Stop(Context::Background(), "s1", [&] {
    ++taken;
    EXPECT_EQ(rec->calls, 0);
    svc.Start("s1", "audio/ogg");
    svc.Append("s1", "xyz");
  });
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(taken, 1);
  // By the time the engine ran, "xyz" was already stored under the same key, so "abc" shows that
  // Stop took the old data out instead of looking the key up again.
  EXPECT_EQ(rec->got_audio, "abc");
  ASSERT_TRUE(svc.Stop(Context::Background(), "s1"));
  EXPECT_EQ(rec->got_audio, "xyz");
  EXPECT_EQ(rec->got_mime, "audio/ogg");
  // Without a recording to take it runs all the same.
  auto none = svc.Stop(Context::Background(), "s1", [&] { ++taken; });
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNotStarted));
  EXPECT_EQ(taken, 2);
}

TEST_F(ServiceFixture, RefusesRecordingsThatCannotBeTranscribed) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::chrono::milliseconds length;
    // A default-constructed Error is false in a condition, which is how the loop tells an accepted
    // case from a refused one.
    Error want;  // no error: transcribed
  };
  // Both caps are inclusive: 6 + 4 = 10 bytes and 5000ms pass, while 11 bytes and 5001ms are
  // refused. In the cut case 8 + 3 = 11 bytes, so the last piece does not fit whole; the result is
  // an error, not a transcript of the first ten bytes.
  const Case cases[] = {
      {"empty", {}, 0ms, ErrNoAudio},
      {"fills the cap exactly", {"123456", "7890"}, 0ms, {}},
      {"one byte over the cap", {"123456", "7890", "x"}, 0ms, ErrTooLong},
      {"piece cut at the cap", {"12345678", "abc"}, 0ms, ErrTooLong},
      {"exactly the time cap", {"a"}, 5000ms, {}},
      {"a moment longer", {"a"}, 5001ms, ErrTooLong},
  };
  for (const Case& c : cases) {
    svc.Start("k", "audio/wav");
    for (const auto& p : c.pieces) svc.Append("k", p);
    // The clock is never set back between cases. Each length still counts from zero because Start
    // notes a new beginning for the key.
    clock.Advance(c.length);
    auto t = svc.Stop(Context::Background(), "k");
    if (!c.want) {
      EXPECT_TRUE(t) << c.name;
    } else {
      ASSERT_FALSE(t) << c.name;
      EXPECT_TRUE(errors::Is(t.error(), c.want)) << c.name << ": " << t.error().Message();
    }
  }
  auto never = svc.Stop(Context::Background(), "nobody");
  ASSERT_FALSE(never);
  EXPECT_TRUE(errors::Is(never.error(), ErrNotStarted));
}

TEST(Service, RecordingsTogetherStayWithinTheirTotalAndTheLargestGivesWay) {
  auto rec = std::make_shared<FakeRecognizer>();
  timefmt::FakeClock clock;
  // The cap per recording is 8 and the total 10, so two recordings can reach the total while each
  // is within its own cap. No case below takes one recording past 8 bytes, so a refusal can only
  // come from the total.
  Service svc{rec, Limits{.MaxSeconds = 5, .MaxBytes = 8, .MaxTotalBytes = 10}, &clock};
  const auto stop = [&](const std::string& key) { return svc.Stop(Context::Background(), key); };
  struct Case {
    const char* name;
    std::string first, second, more;  // "a" gets first, "b" second, then "b" gets more
    std::string want_a, want_b;        // empty: refused as too long
  };
  // In order: 4 + 3 + 3 = 10 just fits. 6 + 3 + 2 = 11 does not, and "a" with 6 holds the most, so
  // it is cut and "b" keeps its 5. 3 + 6 + 2 = 11 does not either, but now "b" itself holds the
  // most and loses out while "a" stays whole.
  const Case cases[] = {
      {"within the total", "aaaa", "bbb", "bbb", "aaaa", "bbbbbb"},
      {"the other holds the most", "aaaaaa", "bbb", "bb", "", "bbbbb"},
      {"the one adding holds the most", "aaa", "bbbbbb", "bb", "aaa", ""},
  };
  for (const Case& c : cases) {
    svc.Start("a", "audio/wav");
    svc.Start("b", "audio/wav");
    svc.Append("a", c.first);
    svc.Append("b", c.second);
    svc.Append("b", c.more);
    svc.Append("a", "");  // nothing to add: nothing changes
    // Stopping both keys also empties the service, so the next case starts with the whole total
    // free.
    for (const auto& [key, want] : {std::pair{"a", c.want_a}, std::pair{"b", c.want_b}}) {
      auto t = stop(key);
      if (want.empty()) {
        ASSERT_FALSE(t) << c.name << " " << key;
        EXPECT_TRUE(errors::Is(t.error(), ErrTooLong)) << c.name << " " << key;
      } else {
        ASSERT_TRUE(t) << c.name << " " << key;
        EXPECT_EQ(rec->got_audio, want) << c.name << " " << key;
      }
    }
  }
  // What was stopped, cancelled or replaced gave its bytes back: the whole total is free again.
  svc.Start("c", "audio/wav");
  svc.Append("c", "cccc");
  svc.Cancel("c");
  svc.Start("d", "audio/wav");
  svc.Append("d", "dddd");
  svc.Start("d", "audio/wav");
  svc.Start("a", "audio/wav");
  svc.Start("b", "audio/wav");
  // 5 + 5 fills the total of 10 exactly. Had the 4 bytes of the cancelled "c" or of the replaced
  // "d" still been counted, one of these two would have been cut.
  svc.Append("a", "aaaaa");
  svc.Append("b", "bbbbb");
  ASSERT_TRUE(stop("a"));
  ASSERT_TRUE(stop("b"));
  EXPECT_EQ(rec->got_audio, "bbbbb");
}

// A piece larger than the total fits whatever gives way: it is refused, cutting its own
// recording, and nobody else's recording is cut for it. The pieces run on a thread of their own,
// so that a service that never finishes fails the test instead of holding it.
TEST(Service, APieceLargerThanTheTotalCutsItsOwnRecordingOnly) {
  auto rec = std::make_shared<FakeRecognizer>();
  auto clock = std::make_shared<timefmt::FakeClock>();
  // The service keeps only a raw pointer to the clock, so whoever keeps the service alive must
  // keep the clock alive too; that is why the thread below captures both.
  auto svc = std::make_shared<Service>(
      rec, Limits{.MaxSeconds = 5, .MaxBytes = 100, .MaxTotalBytes = 10}, clock.get());
  struct Case {
    const char* name;
    std::string a_holds;  // what "a" holds before "b" gets 50 bytes
  };
  const Case cases[] = {{"nobody holds anything", ""}, {"the other holds some", "aaaa"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The thread may outlive the test when the wait times out, so it is detached and owns what it
    // touches: shared pointers to the service, clock and promise, and its own copy of the text, as
    // the case array would be gone. Joining instead would hang along with a stuck Append.
    std::thread([svc, clock, done, a_holds = c.a_holds] {
      svc->Start("a", "audio/wav");
      svc->Start("b", "audio/wav");
      svc->Append("a", a_holds);
      // 50 bytes are within the 100 allowed for one recording but above the total of 10, so it is
      // the total that refuses them.
      svc->Append("b", std::string(50, 'b'));
      done->set_value();
    }).detach();
    // A fatal assertion, because the Stop calls below would block on the service's mutex if Append
    // were still holding it.
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready) << "Append never returned";

    auto b = svc->Stop(Context::Background(), "b");
    ASSERT_FALSE(b);
    EXPECT_TRUE(errors::Is(b.error(), ErrTooLong)) << b.error().Message();
    auto a = svc->Stop(Context::Background(), "a");
    if (c.a_holds.empty()) {
      ASSERT_FALSE(a);
      // "a" was started but got no bytes. ErrNoAudio shows it is still there and unmarked; had the
      // oversized piece cut it, the error would be ErrTooLong.
      EXPECT_TRUE(errors::Is(a.error(), ErrNoAudio)) << a.error().Message();
    } else {
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_EQ(rec->got_audio, c.a_holds);
    }
  }
  // Nothing of the refused pieces is counted: the whole total is there for the next recording.
  svc->Start("c", "audio/wav");
  svc->Append("c", std::string(10, 'c'));
  ASSERT_TRUE(svc->Stop(Context::Background(), "c"));
  EXPECT_EQ(rec->got_audio, std::string(10, 'c'));
}

TEST_F(ServiceFixture, StartReplacesAndCancelDrops) {
  svc.Start("k", "audio/ogg");
  svc.Append("k", "old");
  svc.Start("k", "audio/wav");
  svc.Append("k", "new");
  ASSERT_TRUE(svc.Stop(Context::Background(), "k"));
  // Not "oldnew": a second Start discards the earlier bytes.
  EXPECT_EQ(rec->got_audio, "new");
  svc.Start("k", "audio/wav");
  svc.Append("k", "x");
  svc.Cancel("k");
  EXPECT_TRUE(errors::Is(svc.Stop(Context::Background(), "k").error(), ErrNotStarted));
}

TEST(Service, WithoutEngineIsNotEnabled) {
  Service svc(nullptr, Limits{});
  EXPECT_FALSE(svc.Enabled());
  // limits() gives the values in force, so the zeros passed in read back as the defaults.
  EXPECT_EQ(svc.limits().MaxSeconds, 30);
  EXPECT_EQ(svc.limits().MaxBytes, 8 << 20);
  svc.Start("k", "audio/wav");
  auto t = svc.Stop(Context::Background(), "k");
  ASSERT_FALSE(t);
  // The recording exists and is empty, yet the missing engine is what gets reported, ahead of
  // ErrNoAudio.
  EXPECT_TRUE(errors::Is(t.error(), ErrNotConfigured));
}

TEST(ExtFor, MapsMediaTypes) {
  // A codecs parameter does not change the extension, and the match is case-sensitive: "AUDIO/WAV"
  // falls to ".bin" just as an empty type does.
  for (auto [mime, want] : std::vector<std::pair<std::string, std::string>>{
           {"audio/wav", ".wav"}, {"audio/x-wav", ".wav"}, {"audio/mpeg", ".mp3"},
           {"audio/mp3", ".mp3"}, {"audio/ogg;codecs=opus", ".ogg"},
           {"audio/webm;codecs=opus", ".webm"}, {"audio/mp4", ".m4a"}, {"", ".bin"},
           {"AUDIO/WAV", ".bin"}}) {
    EXPECT_EQ(extFor(mime), want) << mime;
  }
}

TEST(Sanitize, PutsTheTranscriptOnOneLine) {
  EXPECT_EQ(Sanitize("  bir\r\niki  üç\n\n dört\t"), "bir iki üç dört");
  // White space alone gives an empty text, not a single space.
  EXPECT_EQ(Sanitize("\r\n"), "");
}

// The file part of a multipart body, as the fake engine sees it.
std::string partHeader(const std::string& body, const std::string& name) {
  // The slice runs from the name attribute to the blank line that ends the part's headers, so it
  // covers the file name and content type but none of the audio. If there is no blank line, substr
  // stops at the end of the body.
  const auto at = body.find("name=\"" + name + "\"");
  if (at == std::string::npos) return "";
  return body.substr(at, body.find("\r\n\r\n", at) - at);
}

TEST(WhisperAPI, PostsAMultipartFormAndReadsTheText) {
  FakeHttpServer server([](const HttpRequest&, HttpResponseWriter& w) {
    // An empty "text" makes the engine go on to "transcription"; the text inside "segments" must
    // not be picked up.
    w.Reply(200, R"({"text":"","transcription":"merhaba","segments":[{"text":"x"}]})");
  });
  // The spaces around the URL have to be trimmed for the request to arrive. Model is left unset,
  // so the "whisper-1" checked below is the engine's default.
  auto engine = NewWhisperAPI({.URL = " " + server.BaseURL() + "/v1/audio/transcriptions ",
                               .APIKey = "k1", .Language = "tr"});
  // The length is given explicitly because the audio holds a zero byte; built from the bare
  // literal the string would end after "RIFF".
  auto text = engine->Transcribe(Context::Background(), std::string("RIFF\0\x01", 6),
                                 "audio/webm;codecs=opus");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "merhaba");
  const auto req = server.Requests().at(0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer k1");
  const std::string type = req.Header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string& body = req.body;
  EXPECT_TRUE(body.starts_with("--" + boundary + "\r\n"));
  EXPECT_TRUE(body.ends_with("--" + boundary + "--\r\n"));
  EXPECT_NE(partHeader(body, "file").find("filename=\"audio.webm\""), std::string::npos);
  EXPECT_NE(partHeader(body, "file").find("Content-Type: application/octet-stream"),
            std::string::npos);
  EXPECT_NE(body.find(std::string("RIFF\0\x01", 6)), std::string::npos);
  EXPECT_NE(body.find("name=\"model\"\r\n\r\nwhisper-1\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"language\"\r\n\r\ntr\r\n"), std::string::npos);
  // The earlier checks have found both parts, so this compares two real positions: the file goes
  // before the model.
  EXPECT_LT(body.find("name=\"file\""), body.find("name=\"model\""));
}

TEST(Whisper, SendsNoModelNoKeyAndTakesEvenAnEmptyText) {
  FakeHttpServer server([](const HttpRequest&, HttpResponseWriter& w) {
    w.Reply(200, R"({"text":""})");
  });
  // A key is configured on purpose, to show that this engine sends no Authorization header even
  // then.
  auto engine = NewWhisper({.URL = server.BaseURL() + "/inference", .APIKey = "unused"});
  auto text = engine->Transcribe(Context::Background(), "abc", "");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "");
  const auto req = server.Requests().at(0);
  EXPECT_FALSE(req.Header("Authorization"));
  EXPECT_EQ(req.body.find("name=\"model\""), std::string::npos);
  EXPECT_NE(partHeader(req.body, "file").find("filename=\"audio.bin\""), std::string::npos);
}

// A reply that is not JSON is told in the server's own decoder's words, as every other JSON
// that comes from outside, never in the JSON library's.
TEST(Engines, AReplyThatIsNotJSONIsToldInTheDecodersWords) {
  struct Case {
    std::string path;
    std::string body;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"/cut", "{\"text\":", "unexpected end of JSON input"},
      {"/html", "<html>", "invalid character '<' looking for beginning of value"},
  };
  // Each case has a path of its own: the server's threads read only what was set before they
  // started, never what the test changes while they run.
  FakeHttpServer server([&cases](const HttpRequest& r, HttpResponseWriter& w) {
    for (const Case& c : cases) {
      if (r.path == c.path) w.Reply(200, c.body);
    }
  });
  for (const Case& c : cases) {
    const std::string url = server.BaseURL() + c.path;
    // The elements of an initializer list are const and a unique_ptr cannot be copied, so the
    // engines are taken by reference.
    for (const auto& engine : {NewWhisperAPI({.URL = url}), NewWhisper({.URL = url})}) {
      auto r = engine->Transcribe(Context::Background(), "abc", "audio/wav");
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().Message(),
                "stt: konuşma tanıma motoru yanıt vermedi: yanıt okunamadı: " + c.cause);
    }
  }
}

TEST(Engines, FailuresWrapTheEngineError) {
  // The 505 expected below matches a 512-byte excerpt of this page: one byte for the line break,
  // six for "<html>" and 505 of the letter. The line break itself does not show in the message,
  // where "<html>" directly follows the status.
  const std::string page = "\n<html>" + std::string(2000, 'p');
  FakeHttpServer server([&](const HttpRequest& r, HttpResponseWriter& w) {
    if (r.path == "/500") w.Reply(500, page, "text/html");
    if (r.path == "/segments") w.Reply(200, R"({"segments":[{"text":"x"}]})");
    if (r.path == "/garbage") w.Reply(200, "not json");
    // Far longer than the engine's 200ms timeout, so this path fails by timing out. Its expected
    // text is only ": ", which leaves the wording of a timeout open.
    if (r.path == "/slow") w.Sleep(10s);
  });
  struct Case {
    std::string path;
    std::string want;
  };
  for (const Case& c : {Case{"/500", "HTTP 500: <html>" + std::string(505, 'p')},
                        Case{"/segments", "yanıtta metin yok"},
                        Case{"/garbage", "yanıt okunamadı"}, Case{"/slow", ": "}}) {
    auto engine = NewWhisperAPI({.URL = server.BaseURL() + c.path, .Timeout = 200ms});
    auto r = engine->Transcribe(Context::Background(), "abc", "audio/wav");
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(errors::Is(r.error(), ErrEngine)) << c.path;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    if (c.path == "/500") {
      EXPECT_TRUE(r.error().Message().ends_with(std::string(505, 'p')));
    }
  }
  testing::RefusingPort refusing;
  auto r = NewWhisper({.URL = refusing.BaseURL()})->Transcribe(Context::Background(), "a", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrEngine));
  // Empty audio is told apart from an engine failure: the result is ErrNoAudio, not the ErrEngine
  // that a failed request gives.
  EXPECT_TRUE(errors::Is(NewWhisper({.URL = "http://127.0.0.1:1"})
                             ->Transcribe(Context::Background(), "", "")
                             .error(),
                         ErrNoAudio));
  // A URL of blanks counts as none, so callers must check the pointer before using the engine; a
  // Service accepts the null and is then not enabled.
  EXPECT_EQ(NewWhisperAPI({.URL = " "}), nullptr);
}

}  // namespace
}  // namespace kuvo::stt
