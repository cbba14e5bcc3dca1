/*
 * Drives the client over real HTTP against a scripted fake server and checks both what it returns
 * and what the server received. Each test queues or scripts replies, makes a call and then
 * compares results, error identity and the number of requests, which is how retries are proved or
 * ruled out. Replies queued for a path are used up in order before the scripted or default one, so
 * a queued 503 followed by a script means one refusal and then success. Long delays such as 1h or
 * 60s are never waited out: a test that reaches them has failed to cancel, time out or obey a
 * header.
 */
#include "internal/llm/ollama/ollama.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pkg/json/json.hpp"
#include "testing/fake_ollama.hpp"

namespace kuvo::ollama {

// Reaches into the client to count connection attempts through the HTTP client's dial check.
struct ClientTestPeer {
  // Rebuilds the HTTP client from its current options with a counting hook added, so it must run
  // before the first request. The counter is held by pointer and has to outlive the client. The
  // hook returns an empty error, which lets each dial go ahead.
  static void CountDials(Client& c, std::atomic<int>* dials) {
    httpclient::Options opts = c.http_->options();
    opts.check_dial = [dials](std::string_view, const httpclient::IPAddress&) {
      ++*dials;
      return Error();
    };
    c.http_ = std::make_unique<httpclient::Client>(std::move(opts));
  }
};

namespace {

using namespace std::chrono_literals;
using namespace kuvo::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One user message with default options. An empty model leaves the choice to the client's default
// model.
llm::Request ask(std::string text, std::string model = "") {
  return {std::move(model), {{"user", std::move(text)}}, {}};
}

// A client against the fake with retries that do not slow the tests down.
std::shared_ptr<Client> clientFor(const FakeOllama& f, std::string model = "kuvo-test") {
  auto c = New(f.BaseURL(), model, 30s);
  // Three attempts as in production, but with a base delay of 1 ms in place of 300 ms.
  c->WithRetry(3, 1ms);
  return c;
}

TEST(GenerateStreamTest, PiecesArriveInOrderWithTokenCounts) {
  FakeOllama f;
  // The empty piece must not reach the callback, and the piece after the "done" object must not be
  // read at all.
  f.ScriptChat({Chunk("Mer"), Chunk(""), Chunk("haba"), Done(12, 5, "stop"),
                Chunk("after done is not read")});
  auto c = clientFor(f);
  std::vector<std::string> pieces;
  auto [res, err] = c->GenerateStream(Context::Background(), ask("Selam"),
                                      [&](std::string_view p) {
                                        pieces.emplace_back(p);
                                        return Error();
                                      });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(pieces, ElementsAre("Mer", "haba"));
  EXPECT_EQ(res.Model, "kuvo-test");
  EXPECT_EQ(res.Content, "Merhaba");
  EXPECT_EQ(res.DoneReason, "stop");
  EXPECT_EQ(res.PromptTokens, 12);
  EXPECT_EQ(res.CompletionTokens, 5);
  EXPECT_TRUE(res.ToolCalls.empty());

  auto reqs = f.Requests("/api/chat");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // Compared as exact text, so member order counts too. With no tunables set, neither "options"
  // nor "keep_alive" may appear.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"kuvo-test","messages":[{"role":"user","content":"Selam"}],)"
            R"("stream":true})");
  bool json_type = false;
  for (const auto& [k, v] : reqs[0].headers) {
    if (k == "Content-Type" && v == "application/json") json_type = true;
  }
  EXPECT_TRUE(json_type);
}

TEST(GenerateStreamTest, RequestModelWinsAndGenerateCollects) {
  FakeOllama f;
  auto c = clientFor(f);
  // Generate passes no callback, so the text can only come from what the stream loop collected.
  // Nothing is scripted here; "Tamam." is the fake's default answer.
  auto [res, err] = c->Generate(Context::Background(), ask("Selam", "baska-model"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Model, "baska-model");
  EXPECT_EQ(res.Content, "Tamam.");
  EXPECT_EQ(f.Bodies("/api/chat")[0]["model"], "baska-model");
}

TEST(GenerateStreamTest, ContextSizeAndTunablesAreSent) {
  FakeOllama f;
  auto c = clientFor(f);
  // The blanks around the keep-alive must be trimmed away, and the three zeros must not be sent as
  // options.
  c->WithTunables(" 30m ", 131072, 0, 0, 0);
  llm::Request own = ask("a");
  own.Options.ContextSize = 2048;
  // Zero is a real temperature and has to be sent; it must not be mistaken for a value that was
  // not given.
  own.Options.Temperature = 0.0;
  ASSERT_FALSE(c->Generate(Context::Background(), ask("a")).Err);
  ASSERT_FALSE(c->Generate(Context::Background(), own).Err);
  auto bodies = f.Bodies("/api/chat");
  ASSERT_EQ(bodies.size(), 2u);
  // The first request names no context size and gets the configured maximum, 131072. The second
  // brings its own 2048, which wins over it.
  EXPECT_EQ(bodies[0]["options"], nlohmann::ordered_json({{"num_ctx", 131072}}));
  EXPECT_EQ(bodies[0]["keep_alive"], "30m");
  EXPECT_EQ(bodies[1]["options"],
            nlohmann::ordered_json({{"num_ctx", 2048}, {"temperature", 0}}));
  // The window a request is sent with is the num_ctx it carries.
  EXPECT_EQ(c->ContextWindow(ask("a").Options), 131072);
  EXPECT_EQ(c->ContextWindow(own.Options), 2048);
  // With neither a configured maximum nor a size in the request, the window is reported as 0.
  c->WithTunables("", 0, 0, 0, 0);
  EXPECT_EQ(c->ContextWindow(ask("a").Options), 0);
}

TEST(GenerateStreamTest, MissingModelOrMessagesSendNothing) {
  FakeOllama f;
  auto no_model = clientFor(f, "");
  auto [r1, e1] = no_model->GenerateStream(Context::Background(), ask("a"), nullptr);
  EXPECT_TRUE(e1.SameAs(llm::ErrModelMissing));
  // The model is empty here because none could be chosen, while the call without messages below
  // already knows its model and reports it.
  EXPECT_EQ(r1.Model, "");
  auto c = clientFor(f);
  auto [r2, e2] = c->GenerateStream(Context::Background(), llm::Request{}, nullptr);
  EXPECT_TRUE(e2.SameAs(llm::ErrNoMessages));
  EXPECT_EQ(r2.Model, "kuvo-test");
  // Both checks come before any network use, so the fake must have seen no request on any path.
  EXPECT_EQ(f.Requests().size(), 0u);
}

TEST(GenerateStreamTest, BaseAddressLosesTrailingSlashes) {
  FakeOllama f;
  // A timeout of 0s sets no header limit of its own. Without the trimming, the path checked below
  // would arrive with extra slashes in front.
  auto c = New(f.BaseURL() + "///", "kuvo-test", 0s);
  EXPECT_EQ(c->BaseURL(), f.BaseURL());
  ASSERT_FALSE(c->Generate(Context::Background(), ask("a")).Err);
  EXPECT_EQ(f.Requests()[0].path, "/api/chat");
}

TEST(RetryTest, RetryableStatusesThenSuccess) {
  for (int status : {503, 429, 500, 502, 504, 408}) {
    SCOPED_TRACE(status);
    FakeOllama f;
    // Two refusals and one success use up exactly the three attempts. The first refusal carries an
    // error text and the second an empty body, so both kinds must be retried.
    f.QueueChat(StatusReply(status, "meşgul"));
    f.QueueChat(StatusReply(status));
    f.ScriptChat({Chunk("oldu"), Done(1, 1)});
    auto c = clientFor(f);
    auto [res, err] = c->Generate(Context::Background(), ask("a"));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(res.Content, "oldu");
    EXPECT_EQ(f.Count("/api/chat"), 3u);
  }
}

TEST(RetryTest, DefaultBackOffStillSucceeds) {
  FakeOllama f;
  f.QueueChat(StatusReply(503));
  f.QueueChat(StatusReply(503));
  // WithRetry is left out on purpose, so this test really waits about 0.9 seconds.
  auto c = New(f.BaseURL(), "kuvo-test", 30s);  // 300 ms, then 600 ms
  auto [res, err] = c->Generate(Context::Background(), ask("a"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Content, "Tamam.");
  EXPECT_EQ(f.Count("/api/chat"), 3u);
}

TEST(RetryTest, GivingUpReportsTheLastReply) {
  struct Case {
    const char* name;
    OllamaReply reply;
    size_t want_requests;
    int want_status;
    const char* want_message;
  };
  OllamaReply huge = StatusReply(400);
  // Two blanks, 10000 letters and two blanks. The first 4096 bytes hold the two leading blanks and
  // 4094 letters, which is the length expected below.
  huge.body = "  " + std::string(10000, 'x') + "  ";
  const std::vector<Case> cases = {
      {"503 with error text", StatusReply(503, "model yükleniyor"), 3, 503, "model yükleniyor"},
      {"503 empty body", StatusReply(503), 3, 503, "Service Unavailable"},
      {"501 is not retried", StatusReply(501, "yok"), 1, 501, "yok"},
      {"404 is not retried", StatusReply(404, "model bulunamadı"), 1, 404, "model bulunamadı"},
      {"plain text body", [] {
         OllamaReply r = StatusReply(400);
         r.body = "  kötü istek \n";
         return r;
       }(), 1, 400, "kötü istek"},
      {"long body is cut", huge, 1, 400, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeOllama f;
    // Three identical replies are queued even for statuses that must not be retried. A wrong retry
    // would then get the same error again, and only the request count would give it away.
    for (int i = 0; i < 3; ++i) f.QueueChat(tc.reply);
    auto c = clientFor(f);
    auto [res, err] = c->GenerateStream(Context::Background(), ask("a"), nullptr);
    ASSERT_TRUE(err);
    // The error must keep its type, so that callers can read the status and the server's text
    // separately from the message.
    const llm::ProviderError* pe = errors::As<llm::ProviderError>(err);
    ASSERT_NE(pe, nullptr) << err.Message();
    EXPECT_EQ(pe->Provider, "ollama");
    EXPECT_EQ(pe->StatusCode, tc.want_status);
    if (tc.want_message != nullptr) {
      EXPECT_EQ(pe->Message, tc.want_message);
    } else {
      EXPECT_EQ(pe->Message, std::string(4094, 'x'));  // 4096 bytes read, blanks trimmed
    }
    // The model is reported even when the server refused every attempt, and no text comes with it.
    EXPECT_EQ(res.Model, "kuvo-test");
    EXPECT_EQ(res.Content, "");
    EXPECT_EQ(f.Count("/api/chat"), tc.want_requests);
  }
}

TEST(RetryTest, RetryAfterZeroOrPastDateRetriesAtOnce) {
  for (const char* when : {"0", "Sun, 06 Nov 1994 08:49:37 GMT"}) {
    SCOPED_TRACE(when);
    FakeOllama f;
    // Only one refusal is queued; the second attempt gets the fake's default answer.
    f.QueueChat(StatusReply(429).Header("Retry-After", when));
    // A base delay far beyond any test's patience shows that the header decided the wait.
    auto c = New(f.BaseURL(), "kuvo-test", 30s);
    c->WithRetry(2, 1h);
    auto [res, err] = c->Generate(Context::Background(), ask("a"));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(f.Count("/api/chat"), 2u);
  }
}

TEST(RetryTest, RefusedConnectionIsRetriedUpToTheLimit) {
  RefusingPort port;
  auto c = New(port.BaseURL(), "kuvo-test", 30s);
  c->WithRetry(4, 1ms);
  std::atomic<int> dials = 0;
  ClientTestPeer::CountDials(*c, &dials);
  auto [res, err] = c->Generate(Context::Background(), ask("a"));
  ASSERT_TRUE(err);
  // Nothing listens on the port, so no server can count requests; the dial hook counts attempts
  // instead. The limit of 4 includes the first one.
  EXPECT_EQ(dials.load(), 4);
  // The whole message is compared, so the prefix, method, address and system error must each
  // appear once and in this order.
  EXPECT_EQ(err.Message(), "ollama: istek başarısız: Post \"" + port.BaseURL() +
                               "/api/chat\": dial tcp 127.0.0.1:" + std::to_string(port.Port()) +
                               ": connect: connection refused");
  EXPECT_EQ(res.Model, "kuvo-test");
}

TEST(RetryTest, ConnectionDroppedBeforeHeadersIsNotRetried) {
  FakeOllama f;
  // The server took the request and then hung up without an answer. That is not a failed dial, so
  // the client must not send the request a second time.
  f.QueueChat(HangUp());
  auto c = clientFor(f);
  auto [res, err] = c->Generate(Context::Background(), ask("a"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("ollama: istek başarısız: Post \""));
  EXPECT_EQ(f.Count("/api/chat"), 1u);
}

TEST(RetryTest, CancelledDuringTheWaitReturnsTheContextsError) {
  FakeOllama f;
  f.QueueChat(StatusReply(503));
  auto c = New(f.BaseURL(), "kuvo-test", 30s);
  // After the 503 the client would sleep for an hour, so only the cancel can end the call in time.
  c->WithRetry(3, 1h);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waits until the server has the first request and then cancels. Whether that lands before the
  // 503 is read or during the wait, the expected result is the same. The jthread joins when the
  // test ends.
  std::jthread canceller([&f, cancel = cancel] {
    f.WaitForRequests("/api/chat", 1, 10s);
    cancel();
  });
  auto [res, err] = c->Generate(ctx, ask("a"));
  EXPECT_TRUE(err.SameAs(ErrCanceled)) << err.Message();
  EXPECT_EQ(res.Model, "kuvo-test");
  EXPECT_EQ(f.Count("/api/chat"), 1u);
}

TEST(StreamTest, BrokenStreamsKeepTheTextSoFar) {
  struct Case {
    const char* name;
    std::vector<OllamaStep> steps;
    std::string want_prefix;
    std::string want_content;
  };
  // A clean end and a cut connection both count as an unexpected end, while a reset keeps its own
  // read error. For the cut inside a line, the leftover {"message":{"content":"ha is parsed before
  // the read error is looked at, so the JSON error is the one reported and "ha" is not part of the
  // text. In the error object case, the piece after the error is never read.
  const std::vector<Case> cases = {
      {"body ends without done", {Chunk("Mer"), Chunk("haba")},
       "ollama: akış beklenmedik şekilde bitti: unexpected EOF", "Merhaba"},
      {"connection cut", {Chunk("Mer"), Chunk("haba"), Drop()},
       "ollama: akış beklenmedik şekilde bitti: unexpected EOF", "Merhaba"},
      {"connection reset", {Chunk("Mer"), Delay(50ms), Reset()}, "ollama: akış okunamadı: ",
       "Mer"},
      {"error object", {Chunk("Mer"), StreamError("model çöktü"), Chunk("haba")},
       "ollama: model çöktü", "Mer"},
      {"line that is not JSON", {Chunk("Mer"), Line("{oops")},
       "ollama: geçersiz akış satırı: invalid character", "Mer"},
      {"wrong member type", {Chunk("Mer"), Line(R"({"done":"yes"})")},
       "ollama: geçersiz akış satırı: ", "Mer"},
      {"cut inside a line", {Chunk("Mer"), Raw(R"({"message":{"content":"ha)"), Drop()},
       "ollama: geçersiz akış satırı: unexpected end of JSON input", "Mer"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeOllama f;
    f.ScriptChat(tc.steps);
    auto c = clientFor(f);
    auto [res, err] = c->GenerateStream(Context::Background(), ask("a"), nullptr);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith(tc.want_prefix));
    EXPECT_EQ(res.Content, tc.want_content);
    EXPECT_EQ(res.Model, "kuvo-test");
    // End-of-stream data comes only with a "done" object, so a broken stream must leave it empty
    // even though text was kept.
    EXPECT_EQ(res.DoneReason, "");
    EXPECT_EQ(res.PromptTokens, 0);
    // Two attempts are still left, yet a stream that has begun is not started again: a repeat
    // would deliver its first pieces twice.
    EXPECT_EQ(f.Count("/api/chat"), 1u);
  }
}

TEST(StreamTest, StreamErrorIsAProviderErrorWithoutStatus) {
  FakeOllama f;
  f.ScriptChat({Chunk("Mer"), StreamError("bellek yetmedi")});
  auto c = clientFor(f);
  auto [res, err] = c->Generate(Context::Background(), ask("a"));
  const llm::ProviderError* pe = errors::As<llm::ProviderError>(err);
  ASSERT_NE(pe, nullptr) << err.Message();
  // The HTTP status was already 200 when the error came inside the stream, so 0 marks an error
  // without a failing status of its own.
  EXPECT_EQ(pe->StatusCode, 0);
  EXPECT_EQ(pe->Message, "bellek yetmedi");
}

TEST(StreamTest, UnexpectedEndIsRecognisable) {
  FakeOllama f;
  f.ScriptChat({Chunk("Mer"), Drop()});
  auto c = clientFor(f);
  auto [res, err] = c->Generate(Context::Background(), ask("a"));
  // Callers tell a broken answer by this cause and need not compare the message text.
  EXPECT_TRUE(errors::Is(err, httpclient::ErrUnexpectedEOF)) << err.Message();
}

TEST(StreamTest, EmptyLinesLongLinesAndAFinalLineWithoutFeed) {
  FakeOllama f;
  // At 102400 bytes the piece is larger than the 16384-byte read buffer, so its line needs at
  // least seven reads and must be put together from the carried part.
  const std::string big(100 * 1024, 'a');
  // Empty lines, blanks and a lone carriage return are passed over. The last object has no line
  // feed, so it is handled only after the body has ended and must still complete the call.
  f.ScriptChat({Line(""), Line("   "), Chunk("x"), Line("\r"), Chunk(big),
                Raw(R"({"done":true,"done_reason":"length",)"
                    R"("prompt_eval_count":3,"eval_count":4})")});
  auto c = clientFor(f);
  std::vector<size_t> sizes;
  auto [res, err] = c->GenerateStream(Context::Background(), ask("a"), [&](std::string_view p) {
    sizes.push_back(p.size());
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  // The callback gets one piece for each line, not one for each read, and none for the blank
  // lines.
  EXPECT_THAT(sizes, ElementsAre(1u, big.size()));
  EXPECT_EQ(res.Content, "x" + big);
  EXPECT_EQ(res.DoneReason, "length");
  EXPECT_EQ(res.PromptTokens, 3);
  EXPECT_EQ(res.CompletionTokens, 4);
}

TEST(StreamTest, CallbackErrorStopsAndIsReturnedUnchanged) {
  FakeOllama f;
  f.ScriptChat({Chunk("bir"), Chunk("iki"), Chunk("üç"), Done(1, 1)});
  auto c = clientFor(f);
  Error stop = errors::New("istemci gitti");
  int calls = 0;
  auto [res, err] = c->GenerateStream(Context::Background(), ask("a"), [&](std::string_view) {
    // The first piece is accepted and the second refused; the third must not be delivered.
    return ++calls == 2 ? stop : Error();
  });
  // Identity rather than text is compared: the callback's error comes back without a prefix or
  // wrapper.
  EXPECT_TRUE(err.SameAs(stop));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(res.Content, "biriki");  // the refused piece included
  EXPECT_EQ(res.DoneReason, "");
}

TEST(StreamTest, CancelMidStreamReturnsTheCallersErrorPromptly) {
  FakeOllama f;
  // If the cancel did not abort the idle wait, the reply would complete after the delay and
  // the call would succeed.
  f.ScriptChat({Chunk("Mer"), Delay(60s), Chunk("haba"), Done(1, 1)});
  auto c = clientFor(f);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared outside the callback because a jthread joins when it is destroyed. As a local of the
  // callback it would hold the stream until the cancel had run, and the idle wait would not be
  // tested.
  std::jthread canceller;
  auto [res, err] = c->GenerateStream(ctx, ask("a"), [&](std::string_view) {
    canceller = std::jthread([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    return Error();
  });
  EXPECT_TRUE(err.SameAs(ErrCanceled)) << err.Message();
  // The text delivered before the cancel stays in the result.
  EXPECT_EQ(res.Content, "Mer");
}

TEST(StreamTest, DeadlineReturnsTheCallersOwnError) {
  FakeOllama f;
  f.ScriptChat({Chunk("Mer"), Delay(60s), Done(1, 1)});
  auto c = clientFor(f);
  // The deadline passes during the 60s pause between two pieces. The client's own 30s limit covers
  // only the wait for headers, which have arrived by then.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto [res, err] = c->Generate(ctx, ask("a"));
  // The read fails when the deadline passes, but the caller must see the context's error and not a
  // wrapped read error.
  EXPECT_TRUE(err.SameAs(ErrDeadlineExceeded)) << err.Message();
  EXPECT_EQ(res.Content, "Mer");
  cancel();
}

TEST(StreamTest, HeaderTimeoutIsAFailedRequestNotRetried) {
  FakeOllama f;
  OllamaReply slow = StreamReply({Done(1, 1)});
  // Headers would come after 60s while the client waits 100 ms for them, so the time limit is
  // certain to strike first.
  slow.head_delay = 60s;
  f.QueueChat(slow);
  auto c = New(f.BaseURL(), "kuvo-test", 100ms);
  c->WithRetry(3, 1ms);
  auto [res, err] = c->Generate(Context::Background(), ask("a"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("ollama: istek başarısız: Post \""));
  EXPECT_TRUE(errors::Is(err, httpclient::ErrTimeout)) << err.Message();
  // The request had been sent before the time ran out, so it is not a dial failure and the
  // remaining attempts stay unused.
  EXPECT_EQ(f.Count("/api/chat"), 1u);
}

TEST(ToolChatTest, CallsAreCollectedOnceEachInOrder) {
  FakeOllama f;
  // Seven calls shrink to four. The repeated Ankara call is dropped and İzmir kept; "saat" comes
  // first with its arguments as a JSON text and then as an object with the same value, which
  // counts once. The call with an empty name is skipped, and null arguments for "bos" become an
  // empty object.
  f.ScriptChat({
      ToolCalls({{"hava", {{"il", "Ankara"}}}}, "Bakıyorum. "),
      ToolCalls({{"hava", {{"il", "Ankara"}}}, {"hava", {{"il", "İzmir"}}}}),
      ToolCalls({{"saat", R"({"dilim":"Europe/Istanbul"})"}, {"", {{"x", 1}}}}),
      ToolCalls({{"saat", {{"dilim", "Europe/Istanbul"}}}, {"bos", nullptr}}),
      Done(20, 7, "stop"),
  });
  auto c = clientFor(f);
  std::vector<std::string> pieces;
  auto [res, err] = c->GenerateStreamWithTools(
      Context::Background(), ask("hava nasıl"),
      {{"hava", "Hava durumu", {{"type", "object"}}}, {"saat", "", nlohmann::json::object()}},
      [&](std::string_view p) {
        pieces.emplace_back(p);
        return Error();
      });
  ASSERT_FALSE(err) << err.Message();
  // Text that comes in the same object as a tool call is still delivered as a piece.
  EXPECT_THAT(pieces, ElementsAre("Bakıyorum. "));
  ASSERT_EQ(res.ToolCalls.size(), 4u);
  EXPECT_EQ(res.ToolCalls[0].Name, "hava");
  EXPECT_EQ(res.ToolCalls[0].Arguments, nlohmann::json({{"il", "Ankara"}}));
  EXPECT_EQ(res.ToolCalls[1].Arguments, nlohmann::json({{"il", "İzmir"}}));
  EXPECT_EQ(res.ToolCalls[2].Name, "saat");
  EXPECT_EQ(res.ToolCalls[2].Arguments, nlohmann::json({{"dilim", "Europe/Istanbul"}}));
  EXPECT_EQ(res.ToolCalls[3].Name, "bos");
  EXPECT_EQ(res.ToolCalls[3].Arguments, nlohmann::json::object());
  EXPECT_EQ(res.PromptTokens, 20);
  EXPECT_EQ(res.CompletionTokens, 7);

  auto body = f.Bodies("/api/chat").at(0);
  EXPECT_FALSE(body.contains("keep_alive"));
  // The second tool has an empty description and an empty parameter object; both must be left out
  // rather than sent empty.
  EXPECT_EQ(body["tools"][1], nlohmann::ordered_json::parse(
                                  R"({"type":"function","function":{"name":"saat"}})"));
}

TEST(ToolChatTest, IntegersStayTheSameAndEqualValuesDeduplicate) {
  FakeOllama f;
  // The second call lists its keys in another order and writes 2.0 and 1.0, yet it equals the
  // first and must be dropped.
  f.ScriptChat({ToolCalls({{"topla", {{"a", 1}, {"b", {2, 3}}}}}),
                ToolCalls({{"topla", R"({"b":[2.0,3],"a":1.0})"}}),
                Line(R"({"message":{"role":"assistant","content":"","tool_calls":[)"
                     R"({"function":{"name":"kaydet","arguments":{"n":9007199254740993}}},)"
                     R"({"function":{"name":"kaydet","arguments":"{\"n\":9007199254740992}"}},)"
                     R"({"function":{"name":"kaydet","arguments":{"n":18446744073709551615}}},)"
                     R"({"function":{"name":"kaydet","arguments":{"n":-1}}},)"
                     R"({"function":{"name":"kaydet","arguments":{"n":9007199254740993.0}}}]},)"
                     R"("done":false})"),
                Done(1, 1)});
  auto c = clientFor(f);
  auto [res, err] = c->GenerateStreamWithTools(Context::Background(), ask("a"), {}, nullptr);
  ASSERT_FALSE(err) << err.Message();
  // 1 and 1.0 are the same value; integers a double cannot tell apart are different values.
  std::vector<std::string> args;
  // Encoded as text because a numeric comparison could hide a change from integer to floating
  // point. The literal 9007199254740993.0 cannot be held exactly by a double and adds no entry of
  // its own, so seven calls give five. The largest 64-bit unsigned value must come through
  // unchanged.
  for (const auto& call : res.ToolCalls) args.push_back(call.Name + json::Encode(call.Arguments));
  EXPECT_THAT(args, ElementsAre(R"(topla{"a":1,"b":[2,3]})", R"(kaydet{"n":9007199254740993})",
                                R"(kaydet{"n":9007199254740992})",
                                R"(kaydet{"n":18446744073709551615})", R"(kaydet{"n":-1})"));
  // An empty tool list leaves the member out of the body entirely.
  EXPECT_FALSE(f.Bodies("/api/chat")[0].contains("tools"));
}

// Two keys the model wrote stay two members, and no key reaches the caller that is not UTF-8:
// one that is not is renamed (each invalid byte U+FFFD, then a further one while the name is
// taken), never merged with its repaired twin.
TEST(ToolChatTest, KeysTheModelWroteAreKeptApart) {
  FakeOllama f;
  f.ScriptChat({Line("{\"message\":{\"role\":\"assistant\",\"content\":\"\",\"tool_calls\":["
                     "{\"function\":{\"name\":\"a\",\"arguments\":"
                     "{\"a\xff" "b\":1,\"a\\ufffdb\":2,\"x\":{\"\\ud800\":3,\"\\ufffd\":4}}}},"
                     // The same call again, and one whose arguments are a text.
                     "{\"function\":{\"name\":\"a\",\"arguments\":"
                     "{\"a\xff" "b\":1,\"a\\ufffdb\":2,\"x\":{\"\\ud800\":3,\"\\ufffd\":4}}}},"
                     "{\"function\":{\"name\":\"t\",\"arguments\":"
                     "\"{\\\"a\\\\ud800b\\\":1,\\\"a\\\\ufffdb\\\":2}\"}}]},\"done\":false}"),
                Done(1, 1)});
  auto c = clientFor(f);
  auto [res, err] = c->GenerateStreamWithTools(Context::Background(), ask("a"), {}, nullptr);
  ASSERT_FALSE(err) << err.Message();
  // U+FFFD written out as its three UTF-8 bytes.
  const std::string r = "\xEF\xBF\xBD";
  std::vector<std::string> args;
  for (const auto& call : res.ToolCalls) args.push_back(call.Name + json::Encode(call.Arguments));
  // Two entries for three calls: the repeated one is dropped, so the renaming must give the same
  // names each time. The values show which key was renamed, as 1 and 3 belong to the repaired
  // ones.
  EXPECT_THAT(args,
              ElementsAre("a{\"a" + r + "b\":2,\"a" + r + "b" + r + "\":1,\"x\":{\"" + r +
                              "\":4,\"" + r + r + r + "\":3}}",
                          "t{\"a" + r + "b\":2,\"a" + r + r + r + "b\":1}"));
}

TEST(ToolChatTest, UnreadableArgumentsEndTheCallWithAnArgsError) {
  FakeOllama f;
  // The second call's arguments are an array, which is not a valid set of named arguments. The
  // "done" object after it must not rescue the request.
  f.ScriptChat({Chunk("tamam "), ToolCalls({{"saat", {}}}), ToolCalls({{"hava", {1, 2}}}),
                Done(1, 1)});
  auto c = clientFor(f);
  auto [res, err] = c->GenerateStreamWithTools(Context::Background(), ask("a"), {}, nullptr);
  const llm::ArgsError* ae = errors::As<llm::ArgsError>(err);
  ASSERT_NE(ae, nullptr) << err.Message();
  // The error carries the arguments as the model wrote them, so that the caller can show or answer
  // them.
  EXPECT_EQ(ae->Raw, "[1,2]");
  EXPECT_EQ(res.Content, "tamam ");
  // The call read before the bad one is kept, as is the text.
  ASSERT_EQ(res.ToolCalls.size(), 1u);
  EXPECT_EQ(res.ToolCalls[0].Name, "saat");
}

TEST(ToolChatTest, BreakAfterACallKeepsTheCall) {
  FakeOllama f;
  // The connection is cut after a complete call but before "done": the call is returned together
  // with the error.
  f.ScriptChat({ToolCalls({{"saat", {}}}), Drop()});
  auto c = clientFor(f);
  auto [res, err] = c->GenerateStreamWithTools(Context::Background(), ask("a"), {}, nullptr);
  EXPECT_THAT(err.Message(), StartsWith("ollama: akış beklenmedik şekilde bitti"));
  ASSERT_EQ(res.ToolCalls.size(), 1u);
  EXPECT_EQ(res.ToolCalls[0].Name, "saat");
}

TEST(ToolChatTest, SharesTheRetryAndCancelRules) {
  FakeOllama f;
  f.QueueChat(StatusReply(503));
  f.ScriptChat({ToolCalls({{"saat", {}}}), Done(1, 1)});
  // No default model, so the first request below is rejected before it is sent and leaves the
  // queued 503 for the next one.
  auto c = clientFor(f, "");
  auto [r0, e0] = c->GenerateStreamWithTools(Context::Background(), ask("a"), {}, nullptr);
  EXPECT_TRUE(e0.SameAs(llm::ErrModelMissing));
  auto [r1, e1] =
      c->GenerateStreamWithTools(Context::Background(), ask("a", "m"), {}, nullptr);
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(r1.ToolCalls.size(), 1u);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call starts, so no attempt may be made at all.
  cancel();
  auto [r2, e2] = c->GenerateStreamWithTools(ctx, ask("a", "m"), {}, nullptr);
  EXPECT_TRUE(e2.SameAs(ErrCanceled));
  EXPECT_EQ(r2.Model, "m");
  // The 503 and its retry make two; neither the call without a model nor the cancelled one adds to
  // them.
  EXPECT_EQ(f.Count("/api/chat"), 2u);
}

TEST(EmbedTest, SendsTheConfiguredModelAndReturnsTheFirstVector) {
  FakeOllama f;
  // Two vectors come back although one text was sent; only the first may be returned.
  f.ScriptEmbed({{0.5f, -1.25f}, {9.0f}});
  auto c = clientFor(f);
  c->WithEmbedModel("  kuvo-embed ").WithTunables("30m", 131072, 0, 0, 0);
  EXPECT_EQ(c->EmbedModel(), "kuvo-embed");
  auto v = c->Embed(Context::Background(), " Ankara ");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_THAT(*v, ElementsAre(0.5f, -1.25f));
  // The text keeps its blanks while the model name was trimmed. The context size sent is 512, not
  // the configured 131072, which is meant for chat.
  EXPECT_EQ(f.Requests("/api/embed").at(0).body,
            R"({"model":"kuvo-embed","input":" Ankara ","keep_alive":"30m",)"
            R"("options":{"num_ctx":512}})");

  // Clearing the tunables must remove both "keep_alive" and "options" from the next body.
  c->WithTunables("", 0, 0, 0, 0);
  ASSERT_TRUE(c->Embed(Context::Background(), "x"));
  EXPECT_EQ(f.Requests("/api/embed").at(1).body, R"({"model":"kuvo-embed","input":"x"})");
}

TEST(EmbedTest, NothingIsSentWithoutModelOrText) {
  FakeOllama f;
  auto c = clientFor(f);
  // Both the model and the text are missing here; the missing model is reported because it is
  // checked first.
  auto no_model = c->Embed(Context::Background(), "  ");
  EXPECT_TRUE(no_model.error().SameAs(llm::ErrEmbedModelMissing));
  c->WithEmbedModel("e");
  auto blank = c->Embed(Context::Background(), " \t\n");
  EXPECT_TRUE(blank.error().SameAs(llm::ErrEmptyText));
  EXPECT_EQ(f.Requests().size(), 0u);
}

TEST(EmbedTest, BadReplies) {
  struct Case {
    const char* name;
    OllamaReply reply;
    int want_status;  // -1: not a ProviderError
    const char* want;
  };
  // The first three replies have status 200 and still fail, with a status of 0 in the error. In
  // the second case only the first vector is empty, and the filled one after it must not be used
  // in its place. A body that cannot be decoded gives a plain wrapped error, as it is not
  // something the server reported.
  const std::vector<Case> cases = {
      {"no vectors", JSONReply({{"embeddings", nlohmann::json::array()}}), 0,
       "ollama: embed yanıtında vektör yok"},
      {"empty first vector", JSONReply({{"embeddings", {nlohmann::json::array(), {1.0}}}}), 0,
       "ollama: embed yanıtında vektör yok"},
      {"error member", JSONReply({{"error", "model yok"}}), 0, "ollama: model yok"},
      {"status", StatusReply(400, "kötü"), 400, "ollama: HTTP 400: kötü"},
      {"not JSON", [] {
         OllamaReply r;
         r.body = "merhaba";
         return r;
       }(), -1, "ollama: embed yanıtı çözümlenemedi: invalid character"},
      {"wrong type", JSONReply({{"embeddings", {{"a"}}}}), -1,
       "ollama: embed yanıtı çözümlenemedi: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeOllama f;
    f.QueueEmbed(tc.reply);
    auto c = clientFor(f);
    c->WithEmbedModel("e");
    auto v = c->Embed(Context::Background(), "metin");
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().Message(), StartsWith(tc.want));
    const llm::ProviderError* pe = errors::As<llm::ProviderError>(v.error());
    if (tc.want_status < 0) {
      // A decoding failure must not look like an error the server sent.
      EXPECT_EQ(pe, nullptr);
    } else {
      ASSERT_NE(pe, nullptr);
      EXPECT_EQ(pe->StatusCode, tc.want_status);
    }
  }
}

TEST(EmbedTest, RetriesAndCancellation) {
  FakeOllama f;
  f.QueueEmbed(StatusReply(503));
  auto c = clientFor(f);
  c->WithEmbedModel("e");
  ASSERT_TRUE(c->Embed(Context::Background(), "metin"));
  // The queued 503 is followed by the fake's default vector, so one retry is enough.
  EXPECT_EQ(f.Count("/api/embed"), 2u);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto v = c->Embed(ctx, "metin");
  // Cancellation comes back unwrapped from Embed; the model list wraps it.
  EXPECT_TRUE(v.error().SameAs(ErrCanceled));

  RefusingPort port;
  auto down = New(port.BaseURL(), "", 0s);
  // A single attempt, so the refused connection is reported at once without a wait.
  down->WithEmbedModel("e").WithRetry(1, 0s);
  auto refused = down->Embed(Context::Background(), "metin");
  EXPECT_THAT(refused.error().Message(), StartsWith("ollama: embed isteği başarısız: Post"));
}

TEST(ListModelsTest, ModelsInServerOrder) {
  FakeOllama f;
  // The order is deliberately not alphabetical, to show that the client does not sort. The second
  // date is no timestamp: the model must stay in the list with an unset time. The second size does
  // not fit 32 bits.
  f.SetModels({{"b-model:latest", 42, "2024-05-01T10:00:00.5+03:00"},
               {"a-model:7b", 4200000000, "dün"},
               {"c-model", 1, "2024-05-02T00:00:00Z"}});
  auto c = clientFor(f);
  auto models = c->ListModels(Context::Background());
  ASSERT_TRUE(models) << models.error().Message();
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[0].Name, "b-model:latest");
  EXPECT_EQ((*models)[0].SizeBytes, 42);
  // 10:00 at +03:00 is 07:00 in UTC, and the half second is kept.
  EXPECT_EQ(timefmt::FormatRFC3339Nano((*models)[0].ModifiedAt), "2024-05-01T07:00:00.5Z");
  EXPECT_EQ((*models)[1].Name, "a-model:7b");
  EXPECT_EQ((*models)[1].SizeBytes, 4200000000);
  EXPECT_TRUE(timefmt::IsZero((*models)[1].ModifiedAt));
  EXPECT_EQ(timefmt::FormatRFC3339Nano((*models)[2].ModifiedAt), "2024-05-02T00:00:00Z");
  EXPECT_EQ(f.Requests("/api/tags").at(0).method, "GET");
}

TEST(ListModelsTest, FailuresAreWrapped) {
  RefusingPort port;
  auto down = New(port.BaseURL(), "", 0s);
  down->WithRetry(2, 1ms);
  auto refused = down->ListModels(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), StartsWith("ollama: model listesi alınamadı: Get"));
  // The cause can still be found through the prefix and after the last attempt.
  EXPECT_TRUE(errors::Is(refused.error(), httpclient::ErrConnectionRefused));

  FakeOllama f;
  auto c = clientFor(f);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = c->ListModels(ctx);
  // The context's error gets the list prefix here, so it is recognised with errors::Is and not by
  // identity.
  EXPECT_EQ(cancelled.error().Message(), "ollama: model listesi alınamadı: context canceled");
  EXPECT_TRUE(errors::Is(cancelled.error(), ErrCanceled));

  // A 500 is retried, so all three attempts need a queued reply. With fewer, the call would reach
  // the default list and succeed; with more, one would be left over for the next check.
  f.QueueTags(StatusReply(500, "iç hata"));
  f.QueueTags(StatusReply(500, "iç hata"));
  f.QueueTags(StatusReply(500, "iç hata"));
  auto status = c->ListModels(Context::Background());
  EXPECT_EQ(status.error().Message(), "ollama: HTTP 500: iç hata");

  // A model whose name is a number: valid JSON, but of the wrong type for the member.
  OllamaReply bad = JSONReply({{"models", {{{"name", 5}}}}});
  f.QueueTags(bad);
  auto undecodable = c->ListModels(Context::Background());
  EXPECT_THAT(undecodable.error().Message(), StartsWith("ollama: model listesi çözümlenemedi: "));
}

TEST(ConcurrencyTest, OneClientServesManyThreads) {
  FakeOllama f;
  // Set as the default reply because a queued one would serve a single request, and forty are
  // made.
  f.SetDefaultChat({Chunk("a"), Chunk("b"), Done(1, 2)});
  auto c = clientFor(f);
  std::atomic<int> ok = 0;
  {
    // The threads are joined when this block ends, so the counter is final when it is read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int k = 0; k < 5; ++k) {
          auto [res, err] = c->Generate(Context::Background(), ask("a"));
          // Counted only if the text is exact, so pieces mixed between streams would show as a
          // lower total.
          if (!err && res.Content == "ab") ++ok;
        }
      });
    }
  }
  // Eight threads with five requests each.
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace kuvo::ollama
