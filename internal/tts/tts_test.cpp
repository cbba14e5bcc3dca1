/*
 * Pins the text shaping with tables of input and expected output, and drives both engines against
 * a fake HTTP server. The server records each request, so a test speaks a text, checks the
 * returned speech or error, then reads back the path, headers and body that were sent. Many
 * expectations are whole strings, so a changed default, trimming rule or JSON field shows up here.
 */
#include "internal/tts/tts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/unicode/unicode.hpp"
#include "testing/fake_http.hpp"

namespace kuvo::tts {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::HttpRequest;
using testing::HttpResponseWriter;

// Each case pins one rule together with its limit. A one-digit list number is dropped but "10." is
// kept, paired markers such as ** and ~~ go but single * and _ stay, and brackets are unwrapped
// only when a link target follows. A line that already ends in "!" gets no period, while one
// ending in a colon does. An unclosed fence swallows the rest of the text.
TEST(Plain, ShapesMarkdownIntoSpeakableText) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"code block", "Şöyle yap:\n```bash\nrm -rf x\n```\nSonra bitti.", "Şöyle yap:. Sonra bitti."},
      {"unclosed fence", "Önce bu.\n```\nkod\nve dahası", "Önce bu."},
      {"link", "Bkz. [belge](https://ornek.test/a) lütfen", "Bkz. belge lütfen."},
      {"image keeps bang", "![logo](x.png)", "!logo."},
      {"bare bracket", "a [b] c", "a [b] c."},
      {"heading and bold", "## Başlık\n**Not:** önemli", "Başlık. Not: önemli."},
      {"bullets", "- bir\n• iki\n· üç\n> alıntı", "bir. iki. üç. alıntı."},
      {"numbers", "1. ilk\n2) ikinci\n10. onuncu", "ilk. ikinci. 10. onuncu."},
      {"table", "| a | b |\n|---|---|\n---\n| 1 | 2 |", "a | b. |---. 1 | 2."},
      {"backquotes and ellipsis", "`x` dedi… ~~eski~~", "x dedi... eski."},
      {"single markers stay", "bir *vurgu* ve _alt_", "bir *vurgu* ve _alt_."},
      {"crlf and spaces", "bir  iki\r\n\r\nüç!", "bir iki. üç!"},
  };
  for (const Case& c : cases) EXPECT_EQ(Plain(c.in), c.want) << c.name;
}

// The pieces come from the shaped text, which is why "Sonra" gains a period. A mark cuts only
// where a space follows it: the points in "3.14" and "eder.Sonra" do not, nor does the one before
// a closing quote.
TEST(Split, CutsAtSentenceEnds) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"blank", "  \n", {}},
      {"sentences", "Merhaba! Nasılsın? İyiyim: evet; tamam.",
       {"Merhaba!", "Nasılsın?", "İyiyim:", "evet;", "tamam."}},
      {"decimal and abbreviation", "Pi 3.14 eder.Sonra", {"Pi 3.14 eder.Sonra."}},
      {"quote after mark", "\"Dur.\" dedi. Bitti.", {"\"Dur.\" dedi.", "Bitti."}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.in, 160), c.want) << c.name;
}

TEST(Split, LongSentencesArePackedByWords) {
  const std::string word = "kelime";  // 6 bytes
  std::string s150, s170;
  while (s150.size() + 7 <= 150) s150 += word + " ";
  // Each word with its space is 7 bytes, so the loop stops at 21 words and 147 bytes; two letters
  // and the period then bring it to exactly 150.
  s150 += std::string(150 - s150.size() - 1, 'a') + ".";
  ASSERT_EQ(s150.size(), 150u);
  EXPECT_EQ(Split(s150, 160), std::vector<std::string>{s150});
  EXPECT_EQ(Split(s150, 0), std::vector<std::string>{s150}) << "size 0 means 160";

  while (s170.size() + 7 <= 170) s170 += word + " ";
  // Here 24 words make 168 bytes, and one letter and the period make 170. With the spaces between
  // them, 23 words are 23 * 7 - 1 = 160 bytes, so a piece can be filled right up to the limit.
  s170 += std::string(170 - s170.size() - 1, 'b') + ".";
  const auto pieces = Split(s170, 160);
  ASSERT_EQ(pieces.size(), 2u);
  // Joining the pieces with single spaces must give back the sentence, which shows that packing
  // drops no word and repeats none.
  std::string rejoined;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 160u);
    rejoined += (rejoined.empty() ? "" : " ") + p;
  }
  EXPECT_EQ(rejoined, s170);
  // The cut part ends without punctuation, so speaking it appends a period.
  EXPECT_EQ(Plain(pieces[0]), pieces[0] + ".");
}

TEST(Split, CountsCodePointsToDecideAndBytesToPack) {
  // 100 two-byte letters: 100 code points fit in 150, so no cut at all.
  std::string turkish;
  for (int i = 0; i < 50; ++i) turkish += "ğü ";
  // Fifty two-letter words, 49 spaces and the period come to exactly 150 code points but 250
  // bytes, so deciding by bytes would cut the text at 150.
  turkish = unicode::TrimSpace(turkish) + ".";
  EXPECT_EQ(Split(turkish, 150).size(), 1u);
  // Packed by bytes at 20: each piece is at most 20 bytes, so fewer than 20 letters.
  for (const auto& p : Split(turkish, 20)) EXPECT_LE(p.size(), 20u) << p;
  // A word longer than the size is never cut.
  const std::string huge(30, 'x');
  // The pending "a" is closed off before the long word instead of being joined to it, and the text
  // after it starts a new piece.
  EXPECT_EQ(Split("a " + huge + " b", 10), (std::vector<std::string>{"a", huge, "b."}));
}

TEST(MimeFor, MapsFormats) {
  // Case and surrounding blanks do not matter, and a name without a mapping of its own, such as
  // flac, falls back to audio/mpeg.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"ogg", "audio/ogg"}, {" OPUS ", "audio/ogg"}, {"pcm", "audio/pcm"},
           {"wav", "audio/wav"}, {"mp3", "audio/mpeg"}, {"flac", "audio/mpeg"}}) {
    EXPECT_EQ(mimeFor(in), want) << in;
  }
}

TEST(Engines, BlankURLMeansNoEngine) {
  EXPECT_EQ(NewOpenAI({.URL = "  "}), nullptr);
  EXPECT_EQ(NewPiper({.URL = ""}), nullptr);
}

TEST(OpenAI, SendsTheRequestAndLabelsTheAudio) {
  FakeHttpServer server([](const HttpRequest&, HttpResponseWriter& w) {
    w.Reply(200, "OGGDATA", "audio/ogg");
  });
  auto engine = NewOpenAI({.URL = server.BaseURL() + "/v1/audio/speech", .APIKey = " k1 ",
                           .Format = "opus"});
  auto speech = engine->Speak(Context::Background(), "## Merhaba");
  ASSERT_TRUE(speech) << speech.error().Message();
  EXPECT_EQ(speech->Audio, "OGGDATA");
  EXPECT_EQ(speech->Mime, "audio/ogg");
  const auto req = server.Requests().at(0);
  EXPECT_EQ(req.path, "/v1/audio/speech");
  EXPECT_EQ(req.Header("Authorization"), "Bearer k1");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // The object's keys are kept sorted by nlohmann::json, so the body can be compared as a string.
  // It also pins the default model and voice, the shaping of the heading before it is sent, and
  // that an unset speed is left out.
  EXPECT_EQ(req.body,
            R"({"input":"Merhaba.","model":"tts-1","response_format":"opus","voice":"alloy"})");

  // Without a key there must be no Authorization header at all. Both engines share one server, so
  // this request is the second in its list.
  auto fast = NewOpenAI({.URL = server.BaseURL(), .Speed = 1.5});
  ASSERT_TRUE(fast->Speak(Context::Background(), "x"));
  EXPECT_EQ(nlohmann::json::parse(server.Requests().at(1).body)["speed"], 1.5);
  EXPECT_FALSE(server.Requests().at(1).Header("Authorization"));
}

TEST(OpenAI, Failures) {
  // The two leading blanks, the 6 characters of the tag and 504 x's are the first 512 bytes of
  // this page. The expected message is that stretch without the blanks; as it is searched for as a
  // substring, it sets a lower bound on how much is quoted.
  const std::string page = "  <html>" + std::string(1000, 'x') + "</html>";
  FakeHttpServer server([&](const HttpRequest& r, HttpResponseWriter& w) {
    if (r.path == "/500") w.Reply(500, page, "text/html");
    if (r.path == "/empty") w.Reply(200, "", "audio/mpeg");
    if (r.path == "/huge") {
      w.SetHeader("Content-Type", "audio/mpeg");
      w.WriteHead(200);
      const std::string chunk(1 << 20, 'a');
      // Nine chunks of 1 MiB go past the 8 MiB of kMaxAudioBytes. The loop also ends when a write
      // fails, which happens if the client stops reading early.
      for (int i = 0; i < 9 && w.Write(chunk); ++i) {
      }
    }
    if (r.path == "/slow") w.Sleep(10s);
  });
  struct Case {
    std::string path;
    std::string want;  // part of the message
  };
  for (const Case& c : {Case{"/500", "HTTP 500: <html>" + std::string(504, 'x')},
                        Case{"/empty", "boş ses"}, Case{"/huge", "gövde okunamadı"},
                        Case{"/slow", "tts: ses motoru yanıt vermedi: "}}) {
    auto engine = NewOpenAI({.URL = server.BaseURL() + c.path, .Timeout = 200ms});
    auto r = engine->Speak(Context::Background(), "Merhaba.");
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(errors::Is(r.error(), ErrEngine)) << c.path;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  // Nothing readable is refused, the lone number a list item reads as included.
  auto engine = NewOpenAI({.URL = server.BaseURL()});
  for (std::string_view text : {"```\nkod\n```", "7."}) {
    auto empty = engine->Speak(Context::Background(), text);
    ASSERT_FALSE(empty) << text;
    EXPECT_TRUE(errors::Is(empty.error(), ErrEmptyText)) << text;
  }
}

TEST(Piper, SearchesEndpointsUntilOneIsNotMissing) {
  FakeHttpServer server([](const HttpRequest& r, HttpResponseWriter& w) {
    if (r.path == "/api/tts") {
      w.Reply(200, "RIFF", "audio/wav");
    } else {
      w.Reply(404, "yok", "text/plain");
    }
  });
  // The trailing slashes must go before a path is appended, or the first request would not arrive
  // as "/synthesize". The blanks around the voice are trimmed too.
  auto engine = NewPiper({.URL = server.BaseURL() + "//", .Voice = " tr ", .Speed = 1.2});
  auto speech = engine->Speak(Context::Background(), "Merhaba");
  ASSERT_TRUE(speech) << speech.error().Message();
  EXPECT_EQ(speech->Audio, "RIFF");
  EXPECT_EQ(speech->Mime, "audio/wav");
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/synthesize");
  EXPECT_EQ(reqs[1].path, "/api/tts");
  EXPECT_EQ(reqs[1].body, R"({"length_scale":1.2,"text":"Merhaba.","voice":"tr"})");
  EXPECT_FALSE(reqs[1].Header("Authorization"));
}

TEST(Piper, StopsAtTheFirstRealFailureAndReportsAMissingEndpoint) {
  FakeHttpServer failing([](const HttpRequest&, HttpResponseWriter& w) {
    w.Reply(500, "patladı", "text/plain");
  });
  auto r = NewPiper({.URL = failing.BaseURL()})->Speak(Context::Background(), "a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrEngine));
  EXPECT_NE(r.error().Message().find("HTTP 500: patladı"), std::string::npos);
  // Only a 404 moves the search on to the next path; any further request after the 500 would raise
  // this count.
  EXPECT_EQ(failing.RequestCount(), 1u);

  FakeHttpServer missing([](const HttpRequest&, HttpResponseWriter& w) {
    w.Reply(404, "", "text/plain");
  });
  r = NewPiper({.URL = missing.BaseURL()})->Speak(Context::Background(), "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "tts: ses motoru yanıt vermedi: uç bulunamadı (" + missing.BaseURL() + ")");
  // One request for each known path, so adding or removing a path changes this number.
  EXPECT_EQ(missing.RequestCount(), 3u);
}

TEST(Piper, CancellingTheContextAbortsTheRequest) {
  FakeHttpServer server([](const HttpRequest&, HttpResponseWriter& w) { w.Sleep(10s); });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] {
    // Cancelling only after the server has seen the request makes this a test of aborting a call
    // in flight, not of refusing one whose context has already ended.
    server.WaitForRequests(1, 10s);
    cancel();
  });
  auto r = NewPiper({.URL = server.BaseURL()})->Speak(ctx, "a");
  // The join comes before the assertions because a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrEngine));
}

}  // namespace
}  // namespace kuvo::tts
