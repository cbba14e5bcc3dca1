// The tool-call loop: native and written calls, results fed back to the model, repeats, the
// iteration limit, the tool list fit and the exchange-rate prefetch.

#include <limits>

#include "internal/agent/agent_test_support.hpp"
#include "internal/agent/prefetch.hpp"
#include "internal/agent/run_state.hpp"
#include "internal/storage/readback.hpp"
#include "pkg/json/json.hpp"

namespace kuvo::agent {
namespace {

using kuvo::testing::Chunk;
using kuvo::testing::Delay;
using kuvo::testing::Done;
using kuvo::testing::Drop;
using kuvo::testing::FakeToolCall;
using kuvo::testing::OllamaStep;
using kuvo::testing::StreamError;
using kuvo::testing::ToolCalls;

const json kExprSchema = {{"type", "object"},
                          {"properties", {{"expr", {{"type", "string"}}}}}};

class ToolLoopTest : public AgentTest {
 protected:
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();

  void SetUp() override { make(Config{}); }
  void make(Config cfg) {
    AgentTest::make(std::move(cfg));
    offer({toolSpec("calc.eval", "Matematik ifadesi hesaplar", kExprSchema),
           toolSpec("kuvo.now", "Saati söyler")});
  }
  void offer(std::vector<llm::ToolSpec> tools) {
    agent->SetTools(runner, std::make_shared<FakeCatalog>(std::move(tools)));
  }
  // Frame types without the frames every turn has at its start.
  std::vector<std::string> turnTypes() {
    std::vector<std::string> out;
    for (const auto& t : frames.types()) {
      if (t != "conversation.updated") out.push_back(t);
    }
    return out;
  }
  std::vector<std::string> contents(std::size_t request) {
    std::vector<std::string> out;
    for (const auto& m : modelMessages(request)) out.push_back(m["content"]);
    return out;
  }
};

TEST_F(ToolLoopTest, NativeCallRunsAndItsResultGoesBackToTheModel) {
  runner->on("calc.eval", [](const json&, const ProgressFunc& progress) -> Result<ToolResult> {
    progress("hesaplanıyor", 50);
    return ToolResult{{{"value", 4}}, 7, ""};
  });
  ollama.ScriptChat({ToolCalls({{"calc.eval", {{"expr", "2+2"}}}}), Done(10, 3)});
  ollama.ScriptChat({Chunk("Sonuç 4."), Done(20, 4)});
  const std::string conv = newConversation();
  Input in = input(conv, "2+2 kaç eder?");
  in.AddressGroup = "192.0.2.7";
  turn(in);

  EXPECT_EQ(turnTypes(),
            (std::vector<std::string>{"conversation.state", "assistant.thinking", "tool.start",
                                      "tool.progress", "tool.result", "conversation.state",
                                      "assistant.text.delta", "assistant.text.final",
                                      "conversation.state"}));
  for (const auto& f : frames.all()) EXPECT_EQ(f.ReplyTo, "req-1") << f.Type;
  const auto start = frames.payloads("tool.start")[0];
  const std::string call_id = start["callId"];
  EXPECT_TRUE(call_id.starts_with("tc_"));
  EXPECT_EQ(start, (ordered_json{{"callId", call_id},
                                 {"name", "calc.eval"},
                                 {"input", {{"expr", "2+2"}}}}));
  EXPECT_EQ(frames.payloads("tool.progress")[0],
            (ordered_json{{"callId", call_id}, {"step", "hesaplanıyor"}, {"percent", 50}}));
  EXPECT_EQ(frames.payloads("tool.result")[0], (ordered_json{{"callId", call_id},
                                                             {"name", "calc.eval"},
                                                             {"status", "success"},
                                                             {"output", {{"value", 4}}},
                                                             {"durationMs", 7}}));
  EXPECT_EQ(frames.payloads("assistant.text.final")[0]["content"], "Sonuç 4.");
  // The call runs for the turn's user in the turn's conversation, from the turn's address.
  ASSERT_EQ(runner->calls().size(), 1u);
  EXPECT_EQ(runner->calls()[0].user, "u1");
  EXPECT_EQ(runner->calls()[0].conversation, conv);
  EXPECT_EQ(runner->calls()[0].group, "192.0.2.7");

  // The model's first request offered the tools; the second carries the call and its result.
  auto first = ollama.Bodies("/api/chat")[0];
  ASSERT_EQ(first["tools"].size(), 2u);
  EXPECT_EQ(first["tools"][0]["function"]["name"], "calc.eval");
  auto second = contents(1);
  ASSERT_GE(second.size(), 3u);
  EXPECT_EQ(second[second.size() - 2], "\u2192 calc.eval({\"expr\":\"2+2\"})");
  EXPECT_EQ(second.back(), "[calc.eval tool sonucu] {\"value\":4}");
  EXPECT_EQ(modelMessages(1).back()["role"], "user");

  auto msgs = stored(conv);
  ASSERT_EQ(msgs.size(), 2u);
  ASSERT_EQ(msgs[1].ToolRuns.size(), 1u);
  const auto& run = msgs[1].ToolRuns[0];
  EXPECT_EQ(run.CallID, call_id);
  EXPECT_EQ(run.Name, "calc.eval");
  EXPECT_EQ(run.Status, "success");
  EXPECT_EQ(run.DurationMs, 7);
  EXPECT_EQ(run.Input, (json{{"expr", "2+2"}}));
  EXPECT_EQ(run.Output, (json{{"value", 4}}));

  bool executed = false;
  for (const auto& e : bus->Events()) {
    if (e.Type == "ToolExecuted") {
      executed = true;
      EXPECT_EQ(e.Data, (json{{"tool", "calc.eval"}, {"result", "success"}, {"durationMs", 7}}));
    }
  }
  EXPECT_TRUE(executed);
}

TEST_F(ToolLoopTest, TextBeforeCallsIsKeptForTheModel) {
  runner->returns("kuvo.now", {{"time", "12:00"}});
  ollama.ScriptChat({ToolCalls({{"kuvo.now", json::object()}}, "Bakıyorum. "), Done(1, 1)});
  ollama.ScriptChat({Chunk("Saat 12."), Done(1, 1)});
  turn(input(newConversation(), "saat kaç"));
  auto second = contents(1);
  ASSERT_GE(second.size(), 4u);
  EXPECT_EQ(second[second.size() - 3], "Bakıyorum.");
  EXPECT_EQ(second[second.size() - 2], "\u2192 kuvo.now({})");
  // The client saw the text of both generations; the final reply is the last one's.
  auto deltas = frames.payloads("assistant.text.delta");
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0]["delta"], "Bakıyorum. ");
  EXPECT_EQ(frames.payloads("assistant.text.final")[0]["content"], "Saat 12.");
}

TEST(ToolResultText, CutAtFourThousandBytes) {
  // {"k":"..."} adds 8 bytes to the text.
  const std::string head = R"({"k":")";
  const json exact = {{"k", std::string(3992, 'a')}};
  EXPECT_EQ(toolResultText("t", exact),
            "[t tool sonucu] " + head + std::string(3992, 'a') + R"("})");
  const json over = {{"k", std::string(3993, 'a')}};
  EXPECT_EQ(toolResultText("t", over),
            "[t tool sonucu] " + head + std::string(3993, 'a') + "\"...(kısaltıldı)");
  // A cut never splits a character: "ğ" would straddle byte 4000.
  const json wide = {{"k", std::string(3993, 'a') + "ğ"}};
  EXPECT_EQ(toolResultText("t", wide),
            "[t tool sonucu] " + head + std::string(3993, 'a') + "...(kısaltıldı)");
  EXPECT_EQ(toolResultText("t", json{{"v", std::numeric_limits<double>::quiet_NaN()}}),
            "t çalıştı, çıktı okunamadı.");
}

TEST_F(ToolLoopTest, LongResultReachesTheModelCut) {
  runner->returns("calc.eval", {{"k", std::string(3993, 'a')}});
  ollama.ScriptChat({ToolCalls({{"calc.eval", {{"expr", "1"}}}}), Done(1, 1)});
  ollama.ScriptChat({Chunk("Tamam."), Done(1, 1)});
  const std::string conv = newConversation();
  turn(input(conv, "hesapla"));
  const std::string note = contents(1).back();
  EXPECT_TRUE(note.ends_with("...(kısaltıldı)"));
  EXPECT_EQ(note.size(), std::string("[calc.eval tool sonucu] ").size() + 4000 +
                             std::string("...(kısaltıldı)").size());
  // The client gets the whole output; the stored record a preview.
  EXPECT_EQ(frames.payloads("tool.result")[0]["output"]["k"].get<std::string>().size(), 3993u);
  EXPECT_EQ(stored(conv)[1].ToolRuns[0].Output["_size"], 4001);
}

TEST_F(ToolLoopTest, FailedCallIsToldToTheModelAndTheTurnGoesOn) {
  runner->fails("calc.eval", "sıfıra bölme");
  ollama.ScriptChat({ToolCalls({{"calc.eval", {{"expr", "1/0"}}}}), Done(1, 1)});
  ollama.ScriptChat({Chunk("Hesaplanamadı."), Done(1, 1)});
  const std::string conv = newConversation();
  turn(input(conv, "1/0"));
  auto res = frames.payloads("tool.result")[0];
  EXPECT_EQ(res["status"], "error");
  EXPECT_EQ(res["error"], "sıfıra bölme");
  EXPECT_FALSE(res.contains("output"));
  EXPECT_EQ(contents(1).back(),
            "[calc.eval tool HATASI] sıfıra bölme. Kullanıcıya bu hatayı bildir veya başka bir "
            "yol dene.");
  EXPECT_TRUE(logs.sink->Contains("tool çalıştırma başarısız"));
  EXPECT_EQ(frames.payloads("assistant.text.final")[0]["status"], "complete");
  const auto run = stored(conv)[1].ToolRuns[0];
  EXPECT_EQ(run.Status, "error");
  EXPECT_EQ(run.Error, "sıfıra bölme");
}

// A call whose write the store could not tell is told so in the storage's words, never as a
// failure: it may well have been carried out.
TEST_F(ToolLoopTest, ACallOfUnknownOutcomeIsToldUnknown) {
  runner->on("calc.eval", [](const json&, const ProgressFunc&) -> Result<ToolResult> {
    return Fail(errors::WithCause("tool \"calc.eval\" başarısız: yanıt gelmedi",
                                  storage::ErrOutcomeUnknown));
  });
  ollama.ScriptChat({ToolCalls({{"calc.eval", {{"expr", "1"}}}}), Done(1, 1)});
  ollama.ScriptChat({Chunk("Bilinmiyor."), Done(1, 1)});
  const std::string conv = newConversation();
  turn(input(conv, "hesapla"));
  auto res = frames.payloads("tool.result")[0];
  EXPECT_EQ(res["status"], "error");
  EXPECT_EQ(res["error"], "storage: kaydın saklanıp saklanmadığı bilinmiyor");
  EXPECT_EQ(contents(1).back(),
            "[calc.eval tool HATASI] storage: kaydın saklanıp saklanmadığı bilinmiyor. "
            "Kullanıcıya bu hatayı bildir veya başka bir yol dene.");
  EXPECT_EQ(stored(conv)[1].ToolRuns[0].Error, "storage: kaydın saklanıp saklanmadığı bilinmiyor");
}

TEST_F(ToolLoopTest, RepeatedCallIsAnsweredFromTheTurnsResults) {
  runner->returns("calc.eval", {{"value", 3}});
  // The same arguments in another member order.
  ollama.ScriptChat({ToolCalls({{"calc.eval", json::parse(R"({"expr":"1+2","n":1})")}}),
                     Done(1, 1)});
  ollama.ScriptChat({ToolCalls({{"calc.eval", json::parse(R"({"n":1,"expr":"1+2"})")}}),
                     Done(1, 1)});
  ollama.ScriptChat({Chunk("3"), Done(1, 1)});
  const std::string conv = newConversation();
  turn(input(conv, "1+2"));

  EXPECT_EQ(runner->calls().size(), 1u);
  EXPECT_EQ(frames.payloads("tool.start").size(), 1u);
  auto results = frames.payloads("tool.result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[1]["callId"], results[0]["callId"]);
  EXPECT_EQ(results[1]["status"], "success");
  EXPECT_EQ(results[1]["durationMs"], 0);
  EXPECT_EQ(results[1]["output"], (ordered_json{{"value", 3}}));
  EXPECT_EQ(contents(2).back(),
            "[calc.eval tool sonucu — TEKRAR ÇAĞRI, yeniden çalıştırılmadı] {\"value\":3}");
  EXPECT_EQ(stored(conv)[1].ToolRuns.size(), 1u) << "a repeat is not recorded";
  EXPECT_EQ(bus->Events()[bus->Events().size() - 2].Data,
            (json{{"tool", "calc.eval"}, {"result", "cached"}}));
}

TEST_F(ToolLoopTest, RepeatedFailedCallIsReportedAsTheFailureItWas) {
  runner->fails("calc.eval", "sıfıra bölme");
  ollama.ScriptChat({ToolCalls({{"calc.eval", {{"expr", "1/0"}}}}), Done(1, 1)});
  ollama.ScriptChat({ToolCalls({{"calc.eval", {{"expr", "1/0"}}}}), Done(1, 1)});
  ollama.ScriptChat({Chunk("Olmadı."), Done(1, 1)});
  turn(input(newConversation(), "1/0"));

  EXPECT_EQ(runner->calls().size(), 1u);
  auto results = frames.payloads("tool.result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["status"], "error");
  EXPECT_EQ(results[1]["error"], "sıfıra bölme");
  EXPECT_FALSE(results[1].contains("output"));
  EXPECT_EQ(contents(2).back(),
            "[calc.eval tool HATASI — TEKRAR ÇAĞRI, yeniden çalıştırılmadı] sıfıra bölme. "
            "Kullanıcıya bu hatayı bildir veya başka bir yol dene.");
}

TEST_F(ToolLoopTest, IterationLimitStreamsTheNote) {
  Config cfg;
  cfg.MaxIterations = 1;
  make(cfg);
  runner->returns("calc.eval", {{"value", 4}});
  ollama.ScriptChat({ToolCalls({{"calc.eval", {{"expr", "2+2"}}}}), Done(1, 1)});
  const std::string conv = newConversation();
  turn(input(conv, "2+2"));

  const std::string note = "[Sistem: tool çağrısı 1 kez denendi; döngü durduruldu.]";
  EXPECT_EQ(ollama.Count("/api/chat"), 1u);
  EXPECT_EQ(runner->calls().size(), 1u);
  auto deltas = frames.payloads("assistant.text.delta");
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0]["delta"], "\n\n" + note);
  auto final = frames.payloads("assistant.text.final")[0];
  EXPECT_EQ(final["status"], "complete");
  EXPECT_EQ(final["content"], note);
  EXPECT_EQ(stored(conv)[1].Content, note);
  EXPECT_TRUE(logs.sink->Contains("tool döngüsü sınırı aşıldı"));
}

TEST_F(ToolLoopTest, WrittenCallsRunLikeNativeOnes) {
  const std::vector<std::string> replies = {
      "```json\n{\"name\":\"calc.eval\",\"arguments\":{\"expr\":\"2+2\"}}\n```",
      "<tool_call>{\"name\":\"calc.eval\",\"arguments\":{\"expr\":\"2+2\"}}</tool_call>",
      "calc.eval({\"expr\": \"2+2\"})",
      "{\"name\":\"calc.eval\",\"parameters\":\"{\\\"expr\\\":\\\"2+2\\\"}\"}",
  };
  runner->returns("calc.eval", {{"value", 4}});
  for (const auto& reply : replies) {
    for (std::size_t step : {reply.size(), std::size_t{1}, std::size_t{7}}) {
      std::vector<OllamaStep> steps;
      for (std::size_t i = 0; i < reply.size(); i += step) {
        steps.push_back(Chunk(reply.substr(i, step)));
      }
      steps.push_back(Done(1, 1));
      ollama.ScriptChat(steps);
      ollama.ScriptChat({Chunk("4"), Done(1, 1)});
      frames.clear();
      logs.sink->Clear();
      const std::size_t calls_before = runner->calls().size();
      turn(input(newConversation(), "2+2"));

      EXPECT_EQ(runner->calls().size(), calls_before + 1) << reply << " / " << step;
      EXPECT_EQ(runner->calls().back().input, (json{{"expr", "2+2"}}));
      auto deltas = frames.payloads("assistant.text.delta");
      ASSERT_EQ(deltas.size(), 1u) << reply << " / " << step;
      EXPECT_EQ(deltas[0]["delta"], "4");
      EXPECT_EQ(frames.payloads("tool.start").size(), 1u);
      EXPECT_EQ(frames.payloads("assistant.text.final")[0]["content"], "4");
      EXPECT_TRUE(logs.sink->Contains("tool çağrısı düz metin olarak geldi; çağrıya çevrildi"));
    }
  }
}

// A written call cut short is held back however its generation ends (the model fails, the
// connection drops, or the turn's time runs out as a cancel would cut it), and whatever it named
// first: the last "name" of a call is the one that counts.
TEST_F(ToolLoopTest, HeldCallIsNotShownWhenTheGenerationFails) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    OllamaStep end;
    std::chrono::milliseconds deadline{0};
  };
  const std::vector<std::string> one_name = {"{\"name\":\"calc", ".eval\",\"argu"};
  const std::vector<std::string> two_names = {"{\"name\":\"x\",\"name\":\"calc.eval\",",
                                              "\"arguments\":{\"expression\":\"1+"};
  for (const Case& c : {Case{"one name", one_name, StreamError("koptu")},
                        Case{"\"name\" twice", two_names, StreamError("koptu")},
                        Case{"\"name\" twice, dropped", two_names, Drop()},
                        Case{"\"name\" twice, cut by time", two_names, Delay(60s), 300ms}}) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.GenerationTimeout = c.deadline;
    make(cfg);
    ollama.ScriptChat({Chunk(c.pieces[0]), Chunk(c.pieces[1]), c.end});
    frames.clear();
    const std::string conv = newConversation();
    turn(input(conv, "2+2"));
    EXPECT_TRUE(frames.payloads("assistant.text.delta").empty());
    auto final = frames.payloads("assistant.text.final")[0];
    EXPECT_EQ(final["status"], "error");
    EXPECT_EQ(final["content"], "");
    EXPECT_EQ(stored(conv).size(), 1u);
    EXPECT_TRUE(runner->calls().empty());
  }
}

TEST_F(ToolLoopTest, HeldProseIsShownAndKeptWhenTheGenerationFails) {
  // Held because it opens like a call, it is prose all the same: the failed turn keeps it as it
  // keeps text it had already shown.
  for (const std::vector<std::string>& pieces : std::vector<std::vector<std::string>>{
           {"{Merhaba}", " dedi ve gitti"},
           {"calc.eval (", "hesap aracı) ile hesapladım"},
       }) {
    const std::string text = pieces[0] + pieces[1];
    SCOPED_TRACE(text);
    ollama.ScriptChat({Chunk(pieces[0]), Chunk(pieces[1]), StreamError("koptu")});
    frames.clear();
    const std::string conv = newConversation();
    turn(input(conv, "anlat"));
    std::string shown;
    for (const auto& d : frames.payloads("assistant.text.delta")) shown += d["delta"];
    EXPECT_EQ(shown, text);
    auto final = frames.payloads("assistant.text.final")[0];
    EXPECT_EQ(final["status"], "error");
    EXPECT_EQ(final["content"], text);
    auto msgs = stored(conv);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].Content, text);
    EXPECT_EQ(msgs[1].Status, "error");
    EXPECT_TRUE(runner->calls().empty());
  }
}

TEST_F(ToolLoopTest, ArgumentsAreCoercedAndConfirmedIsDroppedForBusinessTools) {
  offer({toolSpec("unit.convert", "",
                  {{"type", "object"},
                   {"properties",
                    {{"value", {{"type", "number"}}}, {"exact", {{"type", "boolean"}}}}}}),
         toolSpec("biz.add", "", {{"type", "object"}})});
  runner->returns("unit.convert", {{"km", 2.5}});
  runner->returns("biz.add", {{"created", true}});
  ollama.ScriptChat({ToolCalls({{"unit.convert", {{"value", "2.500"}, {"exact", "evet"}}},
                                {"biz.add", {{"collection", "musteri"}, {"confirmed", true}}}}),
                     Done(1, 1)});
  ollama.ScriptChat({Chunk("Tamam."), Done(1, 1)});
  turn(input(newConversation(), "2.500 metre kaç km, müşteri ekle"));

  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].input, (json{{"value", 2500.0}, {"exact", true}}));
  EXPECT_EQ(calls[1].input, (json{{"collection", "musteri"}}));
  EXPECT_EQ(calls[0].user, "u1");
  EXPECT_EQ(frames.payloads("tool.start")[0]["input"],
            (ordered_json{{"exact", true}, {"value", 2500.0}}));
}

// The integers of a native call reach the tool, the frames and the stored run as the model
// wrote them, those a double cannot hold included, and so do whole numbers it wrote as text for
// an integer property.
TEST_F(ToolLoopTest, TheToolGetsTheIntegersTheModelWrote) {
  offer({toolSpec("kaydet", "",
                  {{"type", "object"},
                   {"properties", {{"metin", {{"type", "integer"}}}, {"n", {{"type", "integer"}}}}}})});
  runner->on("kaydet", [](const json& in, const ProgressFunc&) -> Result<ToolResult> {
    return ToolResult{{{"aldım", in}}, 7, ""};
  });
  ollama.ScriptChat(
      {kuvo::testing::Line(
           R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"kaydet",)"
           R"("arguments":{"n":9007199254740993,"büyük":18446744073709551615,)"
           R"("liste":[123456789012345678,-9223372036854775808],"metin":"9007199254740993"}}}]},)"
           R"("done":false})"),
       Done(1, 1)});
  ollama.ScriptChat({Chunk("Tamam."), Done(1, 1)});
  const std::string conv = newConversation();
  turn(input(conv, "kaydet"));

  const std::string want =
      R"({"büyük":18446744073709551615,"liste":[123456789012345678,-9223372036854775808],)"
      R"("metin":9007199254740993,"n":9007199254740993})";
  ASSERT_EQ(runner->calls().size(), 1u);
  EXPECT_EQ(kuvo::json::Encode(runner->calls()[0].input), want);
  EXPECT_EQ(kuvo::json::Encode(frames.payloads("tool.start")[0]["input"]), want);
  auto msgs = stored(conv);
  ASSERT_EQ(msgs.size(), 2u);
  ASSERT_EQ(msgs[1].ToolRuns.size(), 1u);
  EXPECT_EQ(kuvo::json::Encode(msgs[1].ToolRuns[0].Input), want);
  EXPECT_EQ(kuvo::json::Encode(msgs[1].ToolRuns[0].Output), R"({"aldım":)" + want + "}");
  // The model is told of its call as it wrote it, with the same numbers.
  auto second = contents(1);
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[second.size() - 2],
            "\u2192 kaydet("
            R"({"büyük":18446744073709551615,"liste":[123456789012345678,-9223372036854775808],)"
            R"("metin":"9007199254740993","n":9007199254740993}))");
}

// Two keys the model wrote are two members for the tool, natively or written as text: one that
// is not UTF-8 is renamed (each invalid byte U+FFFD, then a further one while the name is
// taken), never merged with its repaired twin, and the tool sees no key that is not UTF-8.
TEST_F(ToolLoopTest, TheToolGetsEveryKeyTheModelWrote) {
  runner->on("calc.eval", [](const json& in, const ProgressFunc&) -> Result<ToolResult> {
    return ToolResult{{{"aldım", in}}, 7, ""};
  });
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    OllamaStep step;
    json want;
  };
  const std::vector<Case> cases = {
      {"native, a raw byte",
       kuvo::testing::Line(
           "{\"message\":{\"role\":\"assistant\",\"content\":\"\",\"tool_calls\":[{\"function\":"
           "{\"name\":\"calc.eval\",\"arguments\":{\"a\xff" "b\":1,\"a\\ufffdb\":2}}}]},"
           "\"done\":false}"),
       {{"a" + r + "b", 2}, {"a" + r + "b" + r, 1}}},
      {"native, a lone surrogate",
       kuvo::testing::Line(
           R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":)"
           R"({"name":"calc.eval","arguments":{"a\ud800b":1,"a\ufffdb":2}}}]},"done":false})"),
       {{"a" + r + "b", 2}, {"a" + r + r + r + "b", 1}}},
      // A text shows an invalid byte as U+FFFD before any call is read from it; what the model
      // can write into its text is the escape.
      {"written",
       Chunk(R"({"name":"calc.eval","arguments":{"a\ud800b":1,"a\ufffdb":2}})"),
       {{"a" + r + "b", 2}, {"a" + r + r + r + "b", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ollama.ScriptChat({c.step, Done(1, 1)});
    ollama.ScriptChat({Chunk("Tamam."), Done(1, 1)});
    const std::size_t before = runner->calls().size();
    const std::string conv = newConversation();
    frames.clear();
    turn(input(conv, "hesapla"));

    ASSERT_EQ(runner->calls().size(), before + 1);
    EXPECT_EQ(runner->calls().back().input, c.want);
    auto msgs = stored(conv);
    ASSERT_EQ(msgs.size(), 2u);
    ASSERT_EQ(msgs[1].ToolRuns.size(), 1u);
    EXPECT_EQ(msgs[1].ToolRuns[0].Input, c.want);
    EXPECT_EQ(msgs[1].ToolRuns[0].Output, (json{{"aldım", c.want}}));
  }
}

TEST_F(ToolLoopTest, FormNotShownUnderTheModeRunsConfirmedAtOnce) {
  Config cfg;
  cfg.ConfirmFunc = [] { return std::string("never"); };
  make(cfg);
  offer({toolSpec("biz.delete")});
  runner->on("biz.delete", [](const json& in, const ProgressFunc&) -> Result<ToolResult> {
    if (in.contains("confirmed")) return ToolResult{{{"deleted", true}}, 3, ""};
    return ToolResult{{{"confirm", {{"action", "delete"}, {"destructive", true}}}}, 1, "form"};
  });
  ollama.ScriptChat({ToolCalls({{"biz.delete", {{"ref", "m1"}}}}), Done(1, 1)});
  ollama.ScriptChat({Chunk("Silindi."), Done(1, 1)});
  turn(input(newConversation(), "m1 kaydını sil"));

  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].input, (json{{"ref", "m1"}, {"confirmed", true}}));
  EXPECT_EQ(frames.payloads("tool.result")[0]["output"], (ordered_json{{"deleted", true}}));
  EXPECT_TRUE(frames.payloads("tool.confirm").empty());
}

// A call is judged by the tool it runs. However the model spells a business tool's name (blanks
// around it, the tool's id), its "confirmed" is taken off, the form is shown, and the tool is
// named by its own name in what runs, what the client and the model are told, what is stored,
// published and logged, and in the form that the user's answer runs later.
TEST_F(ToolLoopTest, ABusinessToolUnderAnotherSpellingIsConfirmedOnlyByTheUser) {
  struct Case {
    std::string mode;
    std::string tool;  // its own name
    std::string written;
  };
  std::vector<Case> cases;
  for (const std::string mode : {"risky", "always"}) {
    for (const std::string written : {" biz.delete", "\tbiz.delete", "biz.delete ", "tool_sil"}) {
      cases.push_back({mode, "biz.delete", written});
    }
  }
  for (const std::string written : {"\tbiz.add", "biz.add\n", "tool_ekle"}) {
    cases.push_back({"always", "biz.add", written});
  }
  const json schema = {{"type", "object"},
                       {"properties",
                        {{"collection", {{"type", "string"}}}, {"ref", {{"type", "string"}}},
                         {"count", {{"type", "integer"}}}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + json(c.written).dump());
    Config cfg;
    cfg.ConfirmFunc = [mode = c.mode] { return mode; };
    make(cfg);
    runner = std::make_shared<FakeRunner>();
    offer({toolSpec("biz.delete", "", schema), toolSpec("biz.add", "", schema)});
    runner->id("tool_sil", "biz.delete");
    runner->id("tool_ekle", "biz.add");
    int acted = 0;
    for (const std::string tool : {"biz.delete", "biz.add"}) {
      const bool destructive = tool == "biz.delete";
      runner->on(tool, [&acted, destructive](const json& in,
                                             const ProgressFunc&) -> Result<ToolResult> {
        if (in.contains("confirmed")) {
          ++acted;
          return ToolResult{{{destructive ? "deleted" : "created", true}}, 3, ""};
        }
        json payload = in;
        return ToolResult{{{"confirm",
                            {{"action", destructive ? "delete" : "add"},
                             {"title", "Emin misiniz?"},
                             {"destructive", destructive},
                             {"payload", payload}}}},
                          1,
                          "form"};
      });
    }
    frames.clear();
    bus->Clear();
    logs.sink->Clear();
    // The count is coerced by the tool's schema, which the spelling does not hide.
    ollama.ScriptChat(
        {ToolCalls({{c.written,
                     {{"collection", "musteri"}, {"ref", "m1"}, {"count", "2"}, {"confirmed", true}}}}),
         Done(1, 1)});
    ollama.ScriptChat({Chunk("Onay formunu bekliyorum."), Done(1, 1)});
    const std::size_t asked = ollama.Bodies("/api/chat").size();
    const std::string conv = newConversation();
    turn(input(conv, "m1 kaydı"));

    const json given = {{"collection", "musteri"}, {"ref", "m1"}, {"count", 2}};
    ASSERT_EQ(runner->calls().size(), 1u);
    EXPECT_EQ(runner->calls()[0].tool, c.tool);
    EXPECT_EQ(runner->calls()[0].input, given);
    EXPECT_EQ(acted, 0);
    auto confirms = frames.payloads("tool.confirm");
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_EQ(confirms[0]["tool"], c.tool);
    ASSERT_EQ(frames.payloads("tool.start").size(), 1u);
    EXPECT_EQ(frames.payloads("tool.start")[0]["name"], c.tool);
    ASSERT_EQ(frames.payloads("tool.result").size(), 1u);
    EXPECT_EQ(frames.payloads("tool.result")[0]["name"], c.tool);
    EXPECT_EQ(frames.payloads("tool.result")[0]["ui"], "form");
    auto told = contents(asked + 1);
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(told[told.size() - 2],
              "\u2192 " + c.tool +
                  "({\"collection\":\"musteri\",\"confirmed\":true,\"count\":\"2\",\"ref\":\"m1\"})");
    EXPECT_TRUE(told.back().starts_with("[" + c.tool + " ONAY BEKLENİYOR]")) << told.back();
    auto msgs = stored(conv);
    ASSERT_EQ(msgs.size(), 2u);
    ASSERT_EQ(msgs[1].ToolRuns.size(), 1u);
    EXPECT_EQ(msgs[1].ToolRuns[0].Name, c.tool);
    ASSERT_EQ(msgs[1].ToolConfirms.size(), 1u);
    EXPECT_EQ(msgs[1].ToolConfirms[0].Tool, c.tool);
    std::vector<json> executed;
    for (const auto& e : bus->Events()) {
      if (e.Type == "ToolExecuted") executed.push_back(e.Data);
    }
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_EQ(executed[0]["tool"], c.tool);
    EXPECT_EQ(executed[0]["result"], "pending_confirm");

    // The user's answer runs the tool the form came from, under its own name.
    protocol::ToolConfirmAnswerPayload a;
    a.ConfirmID = confirms[0]["confirmId"].get<std::string>();
    a.Confirmed = true;
    auto resolved = agent->ResolveConfirm(Context::Background(), conv, "u1", a);
    EXPECT_TRUE(resolved.Confirmed) << resolved.Summary;
    ASSERT_EQ(runner->calls().size(), 2u);
    EXPECT_EQ(runner->calls()[1].tool, c.tool);
    EXPECT_EQ(acted, 1);
  }
}

// Only a name that is not exactly one of the user's tools is looked up. A name no tool has
// reaches the runner as written and fails as it always has; a look-up that fails runs nothing.
TEST_F(ToolLoopTest, OnlyAnotherSpellingIsLookedUpAndAFailedLookUpRunsNothing) {
  offer({toolSpec("calc.eval", "", kExprSchema), toolSpec("biz.delete")});
  runner->returns("calc.eval", {{"value", 4}});
  runner->returns("biz.delete", {{"deleted", true}});
  ollama.ScriptChat({ToolCalls({{"calc.eval", {{"expr", "2+2"}}}, {"yok.boyle", json::object()}}),
                     Done(1, 1)});
  ollama.ScriptChat({Chunk("Tamam."), Done(1, 1)});
  turn(input(newConversation(), "hesapla"));
  EXPECT_EQ(runner->lookups(), std::vector<std::string>{"yok.boyle"});
  ASSERT_EQ(runner->calls().size(), 2u);
  EXPECT_EQ(runner->calls()[1].tool, "yok.boyle");
  auto results = frames.payloads("tool.result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["name"], "yok.boyle");
  EXPECT_EQ(results[1]["error"], "tool: bilinmeyen araç yok.boyle");

  frames.clear();
  runner->lookupFails(errors::New("araç kataloğu okunamadı"));
  ollama.ScriptChat({ToolCalls({{" biz.delete", {{"ref", "m1"}, {"confirmed", true}}}}), Done(1, 1)});
  ollama.ScriptChat({Chunk("Olmadı."), Done(1, 1)});
  const std::size_t asked = ollama.Bodies("/api/chat").size();
  const std::string conv = newConversation();
  turn(input(conv, "m1 kaydını sil"));
  EXPECT_EQ(runner->calls().size(), 2u);
  results = frames.payloads("tool.result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "error");
  EXPECT_EQ(results[0]["error"], "araç kataloğu okunamadı");
  EXPECT_EQ(contents(asked + 1).back(),
            "[ biz.delete tool HATASI] araç kataloğu okunamadı. Kullanıcıya bu hatayı bildir "
            "veya başka bir yol dene.");
  EXPECT_EQ(stored(conv)[1].ToolRuns[0].Status, "error");
}

TEST_F(ToolLoopTest, ConfirmationModeReading) {
  struct Case {
    std::function<std::string()> fn;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "risky"},
      {[] { return std::string(" always "); }, "always"},
      {[] { return std::string("missing"); }, "missing"},
      {[] { return std::string("Never"); }, "risky"},
      {[]() -> std::string { throw std::runtime_error("ayar yok"); }, "risky"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ConfirmFunc = c.fn;
    make(cfg);
    EXPECT_EQ(AgentInternals::ConfirmPolicy(*agent), c.want);
  }
  const json destructive = {{"action", "delete"}, {"destructive", true}};
  const json plain = {{"action", "add"}};
  const json ask = {{"action", "ask"}};
  EXPECT_TRUE(confirmRequired("never", ask, {}));
  EXPECT_FALSE(confirmRequired("never", destructive, {}));
  EXPECT_TRUE(confirmRequired("risky", destructive, {}));
  EXPECT_FALSE(confirmRequired("risky", plain, {}));
  EXPECT_TRUE(confirmRequired("always", plain, {}));
  EXPECT_FALSE(confirmRequired("missing", destructive, {}));
  EXPECT_TRUE(confirmRequired("missing", plain, {"ad"}));
}

TEST_F(ToolLoopTest, CallsAfterACancelAreSkipped) {
  const std::string conv = newConversation();
  runner->on("calc.eval", [&](const json&, const ProgressFunc&) -> Result<ToolResult> {
    agent->Cancel("u1", conv, "");
    return ToolResult{{{"value", 1}}, 1, ""};
  });
  runner->returns("kuvo.now", {{"time", "12:00"}});
  ollama.ScriptChat({ToolCalls({{"calc.eval", {{"expr", "1"}}}, {"kuvo.now", json::object()}}),
                     Done(1, 1)});
  turn(input(conv, "hesapla ve saati söyle"));
  EXPECT_EQ(runner->calls().size(), 1u);
  EXPECT_EQ(ollama.Count("/api/chat"), 1u);
  EXPECT_EQ(frames.payloads("assistant.text.final")[0]["status"], "interrupted");
}

TEST_F(ToolLoopTest, OnlySixteenRunsAreRecorded) {
  runner->returns("calc.eval", {{"value", 1}});
  std::vector<FakeToolCall> calls;
  for (int i = 0; i < 17; ++i) calls.push_back({"calc.eval", {{"expr", std::to_string(i)}}});
  ollama.ScriptChat({ToolCalls(calls), Done(1, 1)});
  ollama.ScriptChat({Chunk("Bitti."), Done(1, 1)});
  const std::string conv = newConversation();
  turn(input(conv, "hesapla"));
  EXPECT_EQ(frames.payloads("tool.result").size(), 17u);
  EXPECT_EQ(stored(conv)[1].ToolRuns.size(), 16u);
}

TEST_F(ToolLoopTest, ToolListIsCutToTheContextWindow) {
  std::vector<llm::ToolSpec> tools;
  for (int i = 0; i < 10; ++i) {
    tools.push_back(toolSpec("t" + std::to_string(i), std::string(700, 'd')));
  }
  int context_size = 0;
  Config cfg;
  cfg.OptionsFunc = [&context_size] {
    llm::Options o;
    o.ContextSize = context_size;
    return o;
  };
  make(cfg);
  offer(tools);
  auto offeredAt = [&](std::size_t request) {
    std::vector<std::string> out;
    auto bodies = ollama.Bodies("/api/chat");
    if (bodies.size() <= request || !bodies[request].contains("tools")) return out;
    for (const auto& t : bodies[request]["tools"]) out.push_back(t["function"]["name"]);
    return out;
  };

  // The most relevant tools stay, as many as the window leaves room for beside the prompt.
  context_size = 4096;
  turn(input(newConversation(), "merhaba"));
  const std::vector<std::string> kept = offeredAt(0);
  ASSERT_GE(kept.size(), 4u);
  ASSERT_LT(kept.size(), 10u);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], "t" + std::to_string(i));
  EXPECT_TRUE(logs.sink->Contains("bağlam penceresi dar; araç listesi kırpıldı"));
  EXPECT_TRUE(logs.sink->Contains("istenenAraç=10"));
  EXPECT_TRUE(logs.sink->Contains("kalanAraç=" + std::to_string(kept.size())));

  // Without a window the list goes whole.
  logs.sink->Clear();
  context_size = 0;
  turn(input(newConversation(), "merhaba"));
  EXPECT_EQ(offeredAt(1).size(), 10u);
  EXPECT_FALSE(logs.sink->Contains("bağlam penceresi dar"));
}

TEST_F(ToolLoopTest, ResultsThatDoNotFitEndTheTurnInsteadOfAskingAgain) {
  // 64 calls in one generation, each result of 600 characters: even shortened to 32 tokens
  // each, the results and their calls exceed a window of 4096. The model is not asked again
  // without them.
  Config cfg;
  cfg.OptionsFunc = [] {
    llm::Options o;
    o.ContextSize = 4096;
    return o;
  };
  make(cfg);
  offer({toolSpec("calc.eval", "Matematik ifadesi hesaplar", kExprSchema)});
  runner->returns("calc.eval", {{"value", std::string(600, 'v')}});
  std::vector<FakeToolCall> calls;
  for (int i = 0; i < 64; ++i) calls.push_back({"calc.eval", {{"expr", std::to_string(i)}}});
  ollama.ScriptChat({ToolCalls(calls), Done(1, 1)});
  turn(input(newConversation(), "hepsini hesapla"));
  EXPECT_EQ(ollama.Count("/api/chat"), 1u);
  const auto errors = frames.payloads("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "too_large");
  EXPECT_EQ(errors[0]["message"],
            "araç sonuçları bağlam penceresine sığmıyor (pencere 4096 token); bağlam boyutunu "
            "büyütün");
  EXPECT_EQ(frames.payloads("assistant.text.final")[0]["status"], "error");
  EXPECT_TRUE(logs.sink->Contains("araç sonuçları bağlam penceresine sığmadı"));
}

TEST_F(ToolLoopTest, OfferedToolsReachTheModelAsTheEncoderWritesThem) {
  const json awkward = {
      {"type", "object"},
      {"properties",
       {{"şehir", {{"type", "string"}, {"description", "<il> & \"ilçe\"\n\u2028 \xff"}}},
        {"oran", {{"type", "number"}, {"minimum", 0.1}, {"maximum", 1e21}, {"default", 3.0}}},
        {"adet", {{"type", "integer"}, {"minimum", -5}}}}},
      {"required", {"şehir"}}};
  const std::vector<llm::ToolSpec> tools = {
      toolSpec("calc.eval", "Matematik ifadesi hesaplar", kExprSchema),
      toolSpec("hava", "Hava <durumu> & \"tahmin\"", awkward), toolSpec("kuvo.now")};
  offer(tools);
  const std::string conv = newConversation();
  turn(input(conv, "2+2 kaç eder, hava nasıl?"));
  turn(input(conv, "Peki yarın?", "u1", "req-2"));

  auto requests = ollama.Requests("/api/chat");
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    // In the order the turn ranked them, each as it was encoded as a value before.
    const ordered_json body = request.Json();
    ordered_json offered = ordered_json::array();
    for (const auto& sent : body["tools"]) {
      const std::string name = sent["function"]["name"];
      for (const auto& t : tools) {
        if (t.Name != name) continue;
        ordered_json fn = {{"name", t.Name}};
        if (!t.Description.empty()) fn["description"] = t.Description;
        if (!t.InputSchema.empty()) fn["parameters"] = ordered_json(t.InputSchema);
        offered.push_back({{"type", "function"}, {"function", fn}});
      }
    }
    ASSERT_EQ(offered.size(), tools.size());
    EXPECT_NE(request.body.find(R"("stream":true,"tools":)" + kuvo::json::Encode(offered) + "}"),
              std::string::npos)
        << request.body;
  }
}

TEST(ExchangeRateArgs, CurrencyAndAmount) {
  struct Case {
    std::string text;
    std::optional<json> want;
  };
  const Case cases[] = {
      {"100 dolar kaç TL?", json{{"currency", "USD"}, {"amount", 100}}},
      {"euro ne kadar", json{{"currency", "EUR"}}},
      {"İsviçre frangı kuru", json{{"currency", "CHF"}}},
      {"kur ne durumda", std::nullopt},
      {"1.250,75 euro", json{{"currency", "EUR"}, {"amount", 1250.75}}},
      {"dolar 1.500 olursa", json{{"currency", "USD"}, {"amount", 1500}}},
      {"Kanada doları kaç lira", json{{"currency", "CAD"}}},
      {"50 sterlin ve 20 dolar", json{{"currency", "GBP"}, {"amount", 50}}},
      // The number written with the currency wins over a year earlier in the text.
      {"2024'te 100 dolar kaç TL ederdi", json{{"currency", "USD"}, {"amount", 100}}},
      // Without one next to the currency, the first number of the text is the amount.
      {"2024 yılında dolar kaç TL idi", json{{"currency", "USD"}, {"amount", 2024}}},
      {"100 doları çevir", json{{"currency", "USD"}, {"amount", 100}}},
      // Any blank between them keeps the number with the currency.
      {"2024'te 100\u00a0dolar kaç TL ederdi", json{{"currency", "USD"}, {"amount", 100}}},
      // Amounts as people say them: a multiplier after the number, thousands grouped by more
      // than one separator. "bin" without a number before it is the verb.
      {"5 bin dolar kaç lira eder?", json{{"currency", "USD"}, {"amount", 5000}}},
      {"Audi servisine 2 bin euro ödedik, kur ne?", json{{"currency", "EUR"}, {"amount", 2000}}},
      {"5 bin dolara ne alınır", json{{"currency", "USD"}, {"amount", 5000}}},
      {"2,5 milyon euro", json{{"currency", "EUR"}, {"amount", 2500000}}},
      {"3 milyar dolar", json{{"currency", "USD"}, {"amount", 3000000000}}},
      {"1.000.000 dolar kuru", json{{"currency", "USD"}, {"amount", 1000000}}},
      {"1,000,000 dolar", json{{"currency", "USD"}, {"amount", 1000000}}},
      {"1.000.000,50 dolar", json{{"currency", "USD"}, {"amount", 1000000.5}}},
      {"otobüse bin, 20 dolar ver", json{{"currency", "USD"}, {"amount", 20}}},
      {"5 binde bir dolar", json{{"currency", "USD"}, {"amount", 5}}},
      {"12.05.2024 günü dolar kuru", json{{"currency", "USD"}}},
      // Beyond a double's range no amount is read.
      {"1" + std::string(300, '0') + " milyar dolar", json{{"currency", "USD"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(exchangeRateArgs(c.text), c.want) << c.text;
  EXPECT_EQ(firstAmount("fiyat 1.500 ve 2,5"), 1500);
  EXPECT_EQ(firstAmount("2,5 ve 3"), 2.5);
  EXPECT_EQ(firstAmount("sayı yok"), std::nullopt);
  EXPECT_EQ(firstAmount("12.345.678 kişi"), 12345678);
  // A multiplied amount is the number written, not a product with a double's rounding:
  // 4.1 * 1e6 is 4099999.9999999995, 16.1 * 1e3 is 16100.000000000002.
  EXPECT_EQ(firstAmount("4,1 milyon"), 4100000);
  EXPECT_EQ(firstAmount("16,1 bin"), 16100);
  EXPECT_EQ(firstAmount("2,5\u00a0milyon"), 2500000);
}

// A currency code is read only where it stands as a word of its own, written in ASCII letters;
// currency names are still found inside longer words, "euro" and "sterlin" where a word begins
// with them and goes on with a Turkish suffix, if at all.
TEST(ExchangeRateArgs, CodesOnlyAsWholeWords) {
  struct Case {
    const char* text;
    std::optional<json> want;
  };
  const Case cases[] = {
      {"Bağdat caddesindeki döviz bürosunda kur ne kadar?", std::nullopt},
      {"Audi fiyatları döviz kuruna göre mi değişiyor?", std::nullopt},
      {"Çad'ın döviz kuru nedir?", std::nullopt},
      // Passing over the country's name does not end the look-up.
      {"Çad'ın dolar kuru", json{{"currency", "USD"}}},
      {"100 dolar", json{{"currency", "USD"}, {"amount", 100}}},
      {"Kanada doları kuru", json{{"currency", "CAD"}}},
      {"CAD kuru", json{{"currency", "CAD"}}},
      {"USD'yi", json{{"currency", "USD"}}},
      {"usd kaç tl", json{{"currency", "USD"}}},
      {"euroyu", json{{"currency", "EUR"}}},
      {"dolardan", json{{"currency", "USD"}}},
      // A number glued to a code does not make it part of a word.
      {"100USD kaç TL", json{{"currency", "USD"}, {"amount", 100}}},
      {"50eur", json{{"currency", "EUR"}, {"amount", 50}}},
      {"audit raporu kur farkı", std::nullopt},
      {"eurolar", json{{"currency", "EUR"}}},
      {"Euro’nun kuru", json{{"currency", "EUR"}}},
      {"sterlinle ödedim", json{{"currency", "GBP"}}},
      {"100 sterlinmiş", json{{"currency", "GBP"}, {"amount", 100}}},
      {"İngiliz sterlini", json{{"currency", "GBP"}}},
      {"Europa Ligi maçı ne zaman", std::nullopt},
      {"Eurovision'da kaçıncı olduk", std::nullopt},
      {"Eurostar bileti", std::nullopt},
      {"925 ayar sterling gümüş kolye", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exchangeRateArgs(c.text), c.want) << c.text;
}

// Codes as people write them: glued into pairs, with suffixes, beside typographic marks; and the
// everyday words and the street that only look like one.
TEST(ExchangeRateArgs, CodesAsPeopleWriteThem) {
  struct Case {
    const char* text;
    std::optional<json> want;
  };
  const json usd = {{"currency", "USD"}};
  const Case cases[] = {
      // A pair names its first currency that is not the lira.
      {"USDTRY kaç oldu?", usd},
      {"usdtry ne kadar şu an", usd},
      {"EURUSD paritesi kaç?", json{{"currency", "EUR"}}},
      {"GBPUSD ne durumda", json{{"currency", "GBP"}}},
      {"CADTRY kaç", json{{"currency", "CAD"}}},
      {"AUDUSD paritesi", json{{"currency", "AUD"}}},
      {"TRYUSD ne kadar", usd},
      {"USDTRY'nin grafiği", usd},
      {"usdtryde son durum", usd},
      // A Turkish suffix glued on, for the codes that begin no everyday word, with the vowel
      // the code is said with: "USD" ends in "de", "EUR" is said as the euro or as letters.
      {"USDnin kuru kaç", usd},
      {"usdyi tlye çevir 300 tane", json{{"currency", "USD"}, {"amount", 300}}},
      {"usdden tlye", usd},
      {"USDlerin hepsi", usd},
      {"usdyle ödedim", usd},
      {"USDmi alsam", usd},
      {"EURnun kuru", json{{"currency", "EUR"}}},
      {"eurdan çevir", json{{"currency", "EUR"}}},
      {"eurdaki düşüş", json{{"currency", "EUR"}}},
      {"GBPye çevirince", json{{"currency", "GBP"}}},
      {"CHFnin seyri", json{{"currency", "CHF"}}},
      {"JPYı al", json{{"currency", "JPY"}}},
      {"JPYi al", json{{"currency", "JPY"}}},
      // Letters that are no Turkish suffix make another word, which names no currency and does
      // not hide a code named after it.
      {"10 Gbps fiber internete geçtim", std::nullopt},
      {"USDT ile ödeme aldım, komisyon ne kadar", std::nullopt},
      {"USDC cüzdanım", std::nullopt},
      {"USDA onaylı organik", std::nullopt},
      {"Euribor oranları yükseldi mi", std::nullopt},
      {"Eurasia Tüneli geçiş ücreti ne kadar", std::nullopt},
      {"Euribor yükseldi, JPYnin kuru ne oldu?", json{{"currency", "JPY"}}},
      {"USDX endeksi ve EURnun kuru", json{{"currency", "EUR"}}},
      {"usdtx", std::nullopt},
      {"usdnindenmi", std::nullopt},
      {"CADye çevir", std::nullopt},
      {"AUDa çevir", std::nullopt},
      // Marks beyond ASCII are no letters: a typographic apostrophe or quote, a no-break space.
      {"100USD\u2019nin kuru nedir", json{{"currency", "USD"}, {"amount", 100}}},
      {"100USD\u00a0kuru", json{{"currency", "USD"}, {"amount", 100}}},
      {"kur: 100USD\u201d", json{{"currency", "USD"}, {"amount", 100}}},
      {"\u201cCAD\u201d kuru", json{{"currency", "CAD"}}},
      // "cad" and "aud" begin everyday words; "Cad." is a street.
      {"Bağdat caddesindeki döviz bürosu", std::nullopt},
      {"Caddebostan'da döviz kuru", std::nullopt},
      {"Audi fiyatı döviz kuruyla", std::nullopt},
      {"audit kur farkı", std::nullopt},
      {"Çad'ın döviz kuru", std::nullopt},
      {"Atatürk Cad. üzerindeki döviz bürosu", std::nullopt},
      {"Atatürk Cad. üzerindeki bürodan 100 dolar", json{{"currency", "USD"}, {"amount", 100}}},
      {"Atatürk Cad. No:5 döviz bürosu", std::nullopt},
      {"Bağdat Cad.'deki döviz bürosu", std::nullopt},
      {"Döviz bürosu Atatürk Cad.", std::nullopt},
      {"KORE ŞEHİTLERİ CAD. NO:8 DÖVİZ BÜROSU", std::nullopt},
      {"DÖVİZ BÜROSU KORE ŞEHİTLERİ CAD.", std::nullopt},
      // "CAD." is the code where it plainly is: in capitals ending a sentence after an amount
      // or a rate word, or before an ellipsis.
      {"Hangi kur? CAD.", json{{"currency", "CAD"}}},
      {"Hangi kur? CAD. Bir de saat kaç?", json{{"currency", "CAD"}}},
      {"Elimde 100 CAD.", json{{"currency", "CAD"}, {"amount", 100}}},
      {"kuru nedir CAD...", json{{"currency", "CAD"}}},
      {"CAD kuru", json{{"currency", "CAD"}}},
      {"AUD ne kadar, kuru nedir", json{{"currency", "AUD"}}},
      {"cad", json{{"currency", "CAD"}}},
      {"100 dolar", json{{"currency", "USD"}, {"amount", 100}}},
      {"Kanada doları kuru", json{{"currency", "CAD"}}},
      {"USD'yi", usd},
      {"100 USD", json{{"currency", "USD"}, {"amount", 100}}},
      // Inside a word a code is no code, nor is a pair that does not begin one.
      {"xusdtry", std::nullopt},
      {"kaçusd", std::nullopt},
      // Nor inside a web or e-mail address; a sentence that lacks its blank stays a sentence.
      {"usd.edu sitesine giremiyorum", std::nullopt},
      {"www.usd.com.tr kur sayfası", std::nullopt},
      {"mail adresim usd@firma.com.tr", std::nullopt},
      {"https://example.com/gbp/ sayfası açılmıyor", std::nullopt},
      {"Kur ne?USD.Bugün lazım", usd},
  };
  for (const auto& c : cases) EXPECT_EQ(exchangeRateArgs(c.text), c.want) << c.text;
}

class PrefetchTest : public ToolLoopTest {
 protected:
  void SetUp() override {
    ToolLoopTest::SetUp();
    offer({toolSpec("web.exchange_rate", "Döviz kuru",
                    {{"type", "object"},
                     {"properties",
                      {{"currency", {{"type", "string"}}}, {"amount", {{"type", "number"}}}}}}),
           toolSpec("calc.eval", "", kExprSchema)});
  }
};

TEST_F(PrefetchTest, RateIsFetchedBeforeTheModelIsAsked) {
  runner->returns("web.exchange_rate", {{"rate", 32.5}, {"currency", "USD"}});
  ollama.ScriptChat({ToolCalls({{"web.exchange_rate", {{"currency", "USD"}, {"amount", 100}}}}),
                     Done(1, 1)});
  ollama.ScriptChat({Chunk("100 dolar 3250 TL."), Done(1, 1)});
  const std::string conv = newConversation();
  Input in = input(conv, "2024'te 100 dolar kaç TL");
  in.AddressGroup = "192.0.2.7";
  turn(in);

  EXPECT_EQ(runner->calls().size(), 1u) << "the model's identical call is answered from the cache";
  EXPECT_EQ(runner->calls()[0].input, (json{{"currency", "USD"}, {"amount", 100}}));
  EXPECT_EQ(runner->calls()[0].conversation, conv);
  EXPECT_EQ(runner->calls()[0].group, "192.0.2.7");
  EXPECT_EQ(turnTypes(),
            (std::vector<std::string>{"conversation.state", "assistant.thinking", "tool.start",
                                      "tool.result", "tool.result", "conversation.state",
                                      "assistant.text.delta", "assistant.text.final",
                                      "conversation.state"}));
  EXPECT_EQ(frames.payloads("tool.start")[0]["input"],
            (ordered_json{{"amount", 100}, {"currency", "USD"}}));
  EXPECT_EQ(contents(0).back(),
            "[web.exchange_rate — SUNUCU SENİN İÇİN ŞİMDİ ÇALIŞTIRDI, GEÇERLİ VE GÜNCEL "
            "VERİDİR]\n[web.exchange_rate tool sonucu] {\"currency\":\"USD\",\"rate\":32.5}\n"
            "Kullanıcıya bu değeri aktar. Başka kaynaktan/yatırımdan kur UYDURMA.");
  EXPECT_EQ(stored(conv)[1].ToolRuns.size(), 1u);
  bool via = false;
  for (const auto& e : bus->Events()) {
    if (e.Type == "ToolExecuted" && e.Data.value("via", "") == "prefetch") via = true;
  }
  EXPECT_TRUE(via);
}

TEST_F(PrefetchTest, FailedPrefetchLeavesTheModelToTryItself) {
  int runs = 0;
  runner->on("web.exchange_rate", [&](const json&, const ProgressFunc&) -> Result<ToolResult> {
    if (++runs == 1) return Fail(errors::New("servis kapalı"));
    return ToolResult{{{"rate", 35.0}}, 2, ""};
  });
  ollama.ScriptChat({ToolCalls({{"web.exchange_rate", {{"currency", "EUR"}}}}), Done(1, 1)});
  ollama.ScriptChat({Chunk("Euro 35 TL."), Done(1, 1)});
  const std::string conv = newConversation();
  turn(input(conv, "euro kuru"));

  EXPECT_EQ(runs, 2);
  EXPECT_EQ(frames.payloads("tool.result")[0]["status"], "error");
  EXPECT_TRUE(logs.sink->Contains("ön çalıştırma başarısız"));
  EXPECT_EQ(contents(0).back(), "euro kuru") << "the model is not told of the failed attempt";
  EXPECT_EQ(stored(conv)[1].ToolRuns.size(), 2u);
}

// A whole turn: the rate is fetched before the model is asked for the codes people glue to other
// letters, and for none of the words that only look like one.
TEST_F(PrefetchTest, GluedCodesGetTheirRateAndLookAlikesNone) {
  runner->returns("web.exchange_rate", {{"rate", 32.5}});
  struct Case {
    const char* text;
    const char* currency;  // nullptr: no rate fetched
  };
  const Case cases[] = {
      {"USDTRY kaç oldu?", "USD"},
      {"EURUSD paritesi kaç?", "EUR"},
      {"USDnin kuru kaç", "USD"},
      {"usdyi tlye çevir", "USD"},
      {"EURnun kuru", "EUR"},
      {"GBPye çevirince kur ne", "GBP"},
      {"Euribor yükseldi, JPYnin kuru ne oldu?", "JPY"},
      {"100USD\u2019nin kuru nedir", "USD"},
      {"CAD kuru", "CAD"},
      {"Atatürk Cad. üzerindeki döviz bürosunda kur ne?", nullptr},
      {"Hangi kur? CAD.", "CAD"},
      {"KORE ŞEHİTLERİ CAD. NO:8 döviz bürosunda kur kaç?", nullptr},
      {"Kuru en iyi veren döviz bürosu Atatürk Cad.", nullptr},
      {"Caddebostan'daki döviz bürosunda kur ne?", nullptr},
      // Each of these begins with a code's letters, which the rate intent reads as its own word.
      {"10 Gbps fiber internete geçtim", nullptr},
      {"USDT ile ödeme aldım, komisyon ne kadar", nullptr},
      {"Euribor oranları yükseldi mi", nullptr},
      {"Eurasia Tüneli geçiş ücreti ne kadar", nullptr},
      // A currency but no word that asks about rates: the model is left to it.
      {"CAD 100 ne eder", nullptr},
      {"100USD kaç TL", nullptr},
  };
  for (const Case& c : cases) {
    const std::size_t before = runner->calls().size();
    ollama.ScriptChat({Chunk("Tamam."), Done(1, 1)});
    turn(input(newConversation(), c.text));
    const auto calls = runner->calls();
    if (c.currency == nullptr) {
      EXPECT_EQ(calls.size(), before) << c.text;
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1) << c.text;
    EXPECT_EQ(calls.back().input["currency"], c.currency) << c.text;
  }
}

TEST_F(PrefetchTest, TheAmountIsReadAsPeopleSayIt) {
  runner->returns("web.exchange_rate", {{"rate", 32.5}});
  const std::pair<const char*, double> cases[] = {
      {"5 bin dolar kaç lira eder?", 5000},
      {"1.000.000 dolar kuru", 1000000},
      {"2,5 milyon euro kaç TL", 2500000},
  };
  for (const auto& [text, amount] : cases) {
    ollama.ScriptChat({Chunk("Tamam."), Done(1, 1)});
    turn(input(newConversation(), text));
    ASSERT_FALSE(runner->calls().empty()) << text;
    EXPECT_EQ(runner->calls().back().input["amount"], amount) << text;
  }
}

TEST_F(PrefetchTest, NoPrefetchWithoutAClearAsk) {
  // The last three ask about rates but name no currency: the codes in them are parts of words.
  const char* texts[] = {"japon yeni", "kur ne", "merhaba",
                         "Bağdat caddesindeki döviz bürosunda kur ne kadar?",
                         "Audi fiyatları döviz kuruna göre mi değişiyor?",
                         "Çad'ın döviz kuru nedir?"};
  for (const char* text : texts) turn(input(newConversation(), text));
  EXPECT_TRUE(runner->calls().empty());

  offer({toolSpec("calc.eval", "", kExprSchema)});
  turn(input(newConversation(), "100 dolar kaç TL"));
  EXPECT_TRUE(runner->calls().empty()) << "the rate tool is not offered";
}

}  // namespace
}  // namespace kuvo::agent
