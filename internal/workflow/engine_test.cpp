/*
 * Runs small workflow graphs through Run with fake capabilities and checks the steps, the output
 * and the errors that come back. The local run() helper starts an execution and collects each
 * report, while graph(), node() and edge() build the workflows. Tests that script a tool or look
 * at its calls cast the shared pointer in Deps back to the fake's type. Steps are addressed by
 * position in order of visit, so Steps[0] is the input node whenever the run gets that far.
 */
#include "internal/workflow/engine.hpp"

#include <chrono>
#include <optional>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/workflow/test_fakes.hpp"
#include "pkg/json/json.hpp"

namespace kuvo::workflow {
namespace {

using namespace testfakes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One run's results: the error returned, the execution as filled in place, and a snapshot for each
// report made on the way.
struct ran {
  Error err;
  Execution exec;
  std::vector<Execution> reported;
};

// Runs as user "u1" with no address group. The default of an empty conversation makes memory nodes
// answer without asking the history.
ran run(const Workflow& w, const Deps& deps, std::string input = "dünya",
        std::string conversation = "", const Context& ctx = Context::Background()) {
  ran r;
  r.exec.Status = std::string(kRunning);
  r.err = Run(ctx, w, RunEnv{"u1", conversation, input}, deps, r.exec,
              [&r](const Execution& e) { r.reported.push_back(e); });
  return r;
}

// Writes each step as "id#iteration", so "t#2" is node t in the second pass and "in#0" a node
// outside any loop.
std::vector<std::string> stepNodes(const Execution& e) {
  std::vector<std::string> out;
  for (const Step& s : e.Steps) out.push_back(s.NodeID + "#" + std::to_string(s.Iteration));
  return out;
}

TEST(Engine, InputToOutputEchoReportsEachStepRunningThenEnded) {
  ran r = run(graph({node("in", "input"), node("out", "output")}, {edge("in", "out")}), Deps{});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.exec.Output, "dünya");
  ASSERT_EQ(r.exec.Steps.size(), 2u);
  // An output node without a template falls back to "{{prev}}", and its step shows the template,
  // not the text it rendered to.
  EXPECT_EQ(r.exec.Steps[1].Input, "{{prev}}");
  EXPECT_EQ(r.exec.Steps[1].Output, "dünya");
  EXPECT_TRUE(r.exec.Steps[1].FinishedAt.has_value());
  // Two reports per visit: begun (running) and ended; no report carries the output.
  ASSERT_EQ(r.reported.size(), 4u);
  std::vector<std::string> seen;
  for (const Execution& e : r.reported) {
    seen.push_back(e.Steps.back().NodeID + ":" + e.Steps.back().Status);
    // The output is written after the walk has returned, so even the last report, for the ended
    // output node, still lacks it.
    EXPECT_EQ(e.Output, "");
  }
  EXPECT_THAT(seen, ElementsAre("in:running", "in:ok", "out:running", "out:ok"));
}

// The "limit" setting belongs to other node types and has no effect on a model node. The step
// shows the prompt after its template was filled.
TEST(Engine, ModelReplyAndTokens) {
  Deps deps = allDeps();
  ran r = run(graph({node("in", "input"),
                     node("ask", "llm", json{{"prompt", "Özetle: {{input}}"}, {"limit", 3}}),
                     node("out", "output")},
                    {edge("in", "ask"), edge("ask", "out")}),
              deps);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.exec.Output, "yanıt: Özetle: dünya");
  EXPECT_EQ(r.exec.PromptTokens, 7);
  EXPECT_EQ(r.exec.CompletionTokens, 3);
  EXPECT_EQ(r.exec.Steps[1].Input, "Özetle: dünya");
}

// Both refusals come before the runner is built, which is why no step is recorded.
TEST(Engine, MissingCapabilityFailsBeforeAnyStep) {
  ran r = run(graph({node("in", "input"), node("ask", "llm", json{{"prompt", "x"}}),
                     node("r", "rag", json{{"query", "q"}}), node("out", "output")},
                    {edge("in", "ask"), edge("ask", "r"), edge("r", "out")}),
              Deps{});
  const auto* cap = errors::As<CapabilityError>(r.err);
  ASSERT_NE(cap, nullptr);
  // The types are listed in the order in which the workflow first uses them.
  EXPECT_THAT(cap->Types, ElementsAre("llm", "rag"));
  EXPECT_TRUE(r.exec.Steps.empty());

  // A lone input node is refused by the check of the graph, which comes first and gives a
  // different error type from an absent capability.
  ran bad = run(graph({node("in", "input")}, {}), Deps{});
  const auto* v = errors::As<ValidationError>(bad.err);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->NotRunnable);
}

// The input " a\n\n b \nc" yields three items: the blank line is dropped and the spaces around a
// and b are trimmed. The index counts from 0 while the step's iteration counts from 1, so item a
// appears as "0=a" in step "t#1". The loop's list is "prev" for the output node, which prints it
// as JSON text.
TEST(Engine, LoopOverThreeLines) {
  ran r = run(graph({node("in", "input"), node("each", "loop", json{{"items", "{{input}}"}}),
                     node("t", "transform", json{{"template", "{{index}}={{item}}"}}),
                     node("out", "output")},
                    {edge("in", "each"), edge("each", "t", "body"), edge("each", "out")}),
              Deps{}, " a\n\n b \nc");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_THAT(stepNodes(r.exec), ElementsAre("in#0", "each#0", "t#1", "t#2", "t#3", "out#0"));
  EXPECT_EQ(r.exec.Steps[1].Input, "3 öğe");
  EXPECT_EQ(r.exec.Output, R"(["0=a","1=b","2=c"])");
}

TEST(Engine, LoopLimits) {
  std::string items;
  // One line more than the ceiling of 50, so the loop fails before its first pass and its own step
  // is the last one recorded. The node has no label, so the message opens with its id.
  for (int i = 0; i < 51; ++i) items += "x\n";
  Workflow one = graph({node("in", "input"), node("each", "loop", json{{"items", "{{input}}"}}),
                        node("t", "transform", json{{"template", "{{item}}"}}),
                        node("out", "output")},
                       {edge("in", "each"), edge("each", "t", "body"), edge("each", "out")});
  ran big = run(one, Deps{}, items);
  EXPECT_EQ(big.err.Message(), "each: döngü en çok 50 öğe işler (gelen: 51)");
  EXPECT_EQ(big.exec.Steps.back().Status, "error");
  // Long lists of every kind are refused with their count, the same way.
  std::string lines;
  for (int i = 0; i < 1000000; ++i) lines += "a\n";
  std::string members = "[";
  for (int i = 0; i < 10000; ++i) members += "1,";
  // Turns the comma left after the last member into the closing bracket, which makes the text a
  // valid JSON list of 10000 members.
  members.back() = ']';
  for (const auto& [text, count] : {std::pair{lines, "1000000"}, std::pair{members, "10000"}}) {
    ran r = run(one, Deps{}, text);
    EXPECT_EQ(r.err.Message(),
              std::string("each: döngü en çok 50 öğe işler (gelen: ") + count + ")");
    EXPECT_EQ(r.exec.Steps.back().Status, "error");
  }

  // 50 passes through four body nodes need 2 + 200 visits.
  Workflow four = graph(
      {node("in", "input"), node("each", "loop", json{{"items", "{{input}}"}}),
       node("a", "transform", json{{"template", "a"}}), node("b", "transform", json{{"template", "b"}}),
       node("c", "transform", json{{"template", "c"}}), node("d", "transform", json{{"template", "d"}}),
       node("out", "output")},
      {edge("in", "each"), edge("each", "a", "body"), edge("a", "b"), edge("b", "c"),
       edge("c", "d"), edge("each", "out")});
  items.clear();
  for (int i = 0; i < 50; ++i) items += "x\n";
  ran many = run(four, Deps{}, items);
  // The input, the loop and 49 full passes make 198 visits, so pass 50 gets through a and b and is
  // stopped on reaching c. The error has no node name in front, because no step was open for the
  // visit that was refused.
  EXPECT_EQ(many.err.Message(), "adım sınırı aşıldı (bir yürütmede en çok 200 adım)");
  EXPECT_EQ(many.exec.Steps.size(), 200u);
  EXPECT_EQ(many.exec.Steps[1].Status, "error");
  // The failure inside the body also closes the loop's step, with the same text as the returned
  // error.
  EXPECT_EQ(many.exec.Steps[1].Error, many.err.Message());
  EXPECT_EQ(many.exec.Steps.back().Iteration, 50);
  EXPECT_EQ(many.exec.Output, "");
}

// The tool is called and fails, and the call is counted because the counter goes up before the
// call. The returned error opens with the label, while the step keeps the bare cause.
TEST(Engine, FailingToolNamesItsNodeAndStillCounts) {
  Deps deps = allDeps();
  auto tools = std::static_pointer_cast<fakeTools>(deps.Tools);
  // Scripted under the trimmed name: the node's setting has spaces around it, which the engine
  // removes before the call.
  tools->scripted["web.fetch"] = Fail(errors::New("bağlantı reddedildi"));
  ran r = run(graph({node("in", "input"),
                     node("get", "tool", json{{"name", " web.fetch "}, {"input", json{{"q", "{{input}}"}}}},
                          "Sayfayı getir"),
                     node("out", "output")},
                    {edge("in", "get"), edge("get", "out")}),
              deps);
  EXPECT_EQ(r.err.Message(), "Sayfayı getir: bağlantı reddedildi");
  EXPECT_EQ(r.exec.ToolCalls, 1);
  ASSERT_EQ(tools->calls.size(), 1u);
  EXPECT_EQ(tools->calls[0].second, (json{{"q", "dünya"}}));
  EXPECT_EQ(r.exec.Steps[1].Error, "bağlantı reddedildi");
  EXPECT_EQ(r.exec.Steps[1].Input, R"(web.fetch {"q":"dünya"})");
}

// A tool node's input reaches the tool with the integers it was saved with, those a double
// cannot hold included, whether written in the settings, read from a JSON text or from a list.
TEST(Engine, AToolGetsTheIntegersOfItsInputExactly) {
  Deps deps = allDeps();
  auto tools = std::static_pointer_cast<fakeTools>(deps.Tools);
  tools->scripted["kaydet"] = json{{"ok", true}};
  // 9007199254740993 is 2^53 + 1, the first whole number that a double cannot hold; max and min
  // are the ends of the unsigned and signed 64-bit ranges. A detour through double anywhere on the
  // way would change the digits.
  auto input = kuvo::json::Parse(
      R"({"id": 9007199254740993, "ref": 123456789012345678, "max": 18446744073709551615,
          "min": -9223372036854775808, "oran": 2.5, "js": "{{js.n}}", "öğe": "{{item}}"})");
  ASSERT_TRUE(input);
  ran r = run(graph({node("in", "input"),
                     node("js", "transform",
                          json{{"template", R"({"n": 9007199254740993})"}, {"json", true}}),
                     node("ls", "loop", json{{"items", "[123456789012345678]"}}),
                     node("t", "tool", json{{"name", "kaydet"}, {"input", *input}}),
                     node("out", "output")},
                    {edge("in", "js"), edge("js", "ls"), edge("ls", "t", "body"),
                     edge("ls", "out")}),
              deps);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(tools->calls.size(), 1u);
  // The JSON library keeps object keys sorted by their bytes, so the expected text is not in the
  // order of the settings, and "öğe" comes last because its first byte lies above ASCII. The
  // placeholders have become numbers, not quoted text.
  const std::string want =
      R"({"id":9007199254740993,"js":9007199254740993,"max":18446744073709551615,)"
      R"("min":-9223372036854775808,"oran":2.5,"ref":123456789012345678,)"
      R"("öğe":123456789012345678})";
  EXPECT_EQ(kuvo::json::Encode(tools->calls[0].second), want);
  // Step 3 is the tool inside the loop, after the input, the transform and the loop itself.
  EXPECT_EQ(r.exec.Steps[3].Input, "kaydet " + want);
}

// Whole-number settings are read from integers of any range as from floats.
TEST(Engine, NumberSettingsTakeIntegersOfEveryRange) {
  Deps deps = allDeps();
  // The limit is clamped to 1 through 50 and cut toward zero: the largest unsigned value gives 50,
  // the most negative gives 1, 7.9 gives 7. Numbers written as text follow the same path, and null
  // counts as not given, so the default of 10 applies.
  for (const auto& [limit, want] : std::vector<std::pair<const char*, const char*>>{
           {"18446744073709551615", "son 50 mesaj"},
           {"-9223372036854775808", "son 1 mesaj"},
           {"7", "son 7 mesaj"},
           {"7.9", "son 7 mesaj"},
           {R"("5")", "son 5 mesaj"},
           {R"(" 7.9 ")", "son 7 mesaj"},
           {R"("99")", "son 50 mesaj"},
           {"null", "son 10 mesaj"}}) {
    // The conversation id passed below is needed, as without one the step would say "konuşma yok"
    // and never show the limit.
    ran r = run(graph({node("in", "input"),
                       node("mem", "memory", json{{"limit", *kuvo::json::Parse(limit)}}),
                       node("out", "output")},
                      {edge("in", "mem"), edge("mem", "out")}),
                deps, "dünya", "conv_1");
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.exec.Steps[1].Input, want) << limit;
  }
  auto retriever = std::static_pointer_cast<fakeRetriever>(deps.Knowledge);
  // Passage limits run from 1 to 10 with a default of 3. Blank text counts as not given and yields
  // 3, "0.5" is cut to 0 and then raised to 1, and "12" is lowered to 10.
  for (const auto& [limit, want] : std::vector<std::pair<json, int>>{
           {"5", 5}, {5, 5}, {"  ", 3}, {"0.5", 1}, {"12", 10}}) {
    ran r = run(graph({node("in", "input"),
                       node("kb", "rag", json{{"query", "{{input}}"}, {"limit", limit}}),
                       node("out", "output")},
                      {edge("in", "kb"), edge("kb", "out")}),
                deps);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(retriever->limit, want) << limit;
  }
}

// Passes values between nodes of most types in one run: the transform reads into the tool's output
// by a path with a list index, and the output node combines three earlier nodes by their ids.
TEST(Engine, NodesByType) {
  Deps deps = allDeps();
  auto tools = std::static_pointer_cast<fakeTools>(deps.Tools);
  tools->scripted["list"] = json{{"items", json::array({json{{"name", "a"}}})}};
  ran r = run(graph({node("in", "input"), node("mem", "memory"),
                     node("kb", "rag", json{{"query", "{{input}}"}}),
                     node("sk", "skill", json{{"query", "hava"}, {"arguments", json{{"city", "{{input}}"}}}}),
                     node("ls", "tool", json{{"name", "list"}}),
                     node("js", "transform", json{{"template", R"({"n": 2, "first": "{{ls.items.0.name}}"})"},
                                                  {"json", true}}),
                     node("out", "output", json{{"template", "{{kb}}|{{sk.tool}}|{{js.first}}"}})},
                    {edge("in", "mem"), edge("mem", "kb"), edge("kb", "sk"), edge("sk", "ls"),
                     edge("ls", "js"), edge("js", "out")}),
              deps, "İzmir", "conv_1");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.exec.Steps[1].Input, "son 10 mesaj");
  EXPECT_EQ(r.exec.Steps[1].Output, "Kullanıcı: selam\nAsistan: merhaba");
  // The two passages are joined by a blank line, and the skill's value is an object whose "tool"
  // member can be read by path.
  EXPECT_EQ(r.exec.Output, "bir: İzmir\n\niki|weather.get|a");
  // One call for the tool node and one for the tool that the skill ran.
  EXPECT_EQ(r.exec.ToolCalls, 2);

  ran nomem = run(graph({node("in", "input"), node("mem", "memory"), node("out", "output")},
                        {edge("in", "mem"), edge("mem", "out")}),
                  deps);
  ASSERT_FALSE(nomem.err);
  EXPECT_EQ(nomem.exec.Steps[1].Input, "konuşma yok");
  // The count stays at the one call of the first run: without a conversation the node answers by
  // itself.
  EXPECT_EQ(std::static_pointer_cast<fakeHistory>(deps.Memory)->calls, 1);

  // The input "dünya" is not JSON, so the failure of the parser is wrapped twice, first with the
  // reason and then with the node's id.
  ran badjson = run(graph({node("in", "input"),
                           node("js", "transform", json{{"template", "{{input}}"}, {"json", true}}),
                           node("out", "output")},
                          {edge("in", "js"), edge("js", "out")}),
                    deps);
  EXPECT_THAT(badjson.err.Message(), HasSubstr("js: sonuç geçerli JSON değil: "));
}

// Only the "true" edge exists, so a false answer finds no next node and ends the run without an
// error. No output node has run, and the condition did not replace "prev", so the output is still
// the input text.
TEST(Engine, ConditionWithoutEdgeEndsTheRunWithThePreviousValue) {
  Workflow w = graph({node("in", "input"),
                      node("c", "condition", json{{"left", "{{input}}"}, {"op", "eq"}, {"right", "evet"}}),
                      node("out", "output", json{{"template", "onaylandı"}})},
                     {edge("in", "c"), edge("c", "out", "true")});
  ran no = run(w, Deps{}, "hayır");
  ASSERT_FALSE(no.err);
  EXPECT_EQ(no.exec.Output, "hayır");
  EXPECT_EQ(no.exec.Steps.back().Branch, "false");
  EXPECT_EQ(no.exec.Steps.back().Input, "hayır eq evet");
  ran yes = run(w, Deps{}, "evet");
  EXPECT_EQ(yes.exec.Output, "onaylandı");
}

// The loop has no plain edge, so nothing runs after it. The output node runs in both passes, and
// the text of the second is what remains.
TEST(Engine, OutputInsideLoopEndsOnlyThatPass) {
  ran r = run(graph({node("in", "input"), node("each", "loop", json{{"items", "[1, 2]"}}),
                     node("o", "output", json{{"template", "öğe {{item}}"}})},
                    {edge("in", "each"), edge("each", "o", "body")}),
              Deps{});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.exec.Output, "öğe 2");
}

TEST(Engine, LongOutputIsCut) {
  std::string long_input(20001, 'x');
  ran r = run(graph({node("in", "input"), node("out", "output")}, {edge("in", "out")}), Deps{},
              long_input);
  // 20001 characters are cut to 20000 with an ellipsis added. The step's preview has a much
  // shorter limit of its own, 2000.
  EXPECT_EQ(r.exec.Output, std::string(20000, 'x') + "…");
  EXPECT_EQ(r.exec.Steps[1].Output, std::string(2000, 'x') + "…");
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// input -> the given nodes in a row -> output.
Workflow chain(std::vector<Node> middle) {
  std::vector<Node> nodes{node("in", "input")};
  std::vector<Edge> edges;
  std::string from = "in";
  for (Node& n : middle) {
    edges.push_back(edge(from, n.ID));
    // The id is copied before the node is moved into the list below, since a moved-from node may
    // have lost it.
    from = n.ID;
    nodes.push_back(std::move(n));
  }
  nodes.push_back(node("out", "output"));
  edges.push_back(edge(from, "out"));
  return graph(std::move(nodes), std::move(edges));
}

// Each case makes one node exceed a size ceiling and checks that exactly this node fails, with the
// ceiling's own message and nothing after it run.
TEST(Engine, ValuesThatOutgrowTheirCeilingsFailTheirStep) {
  const std::string value_msg = "değer boyut sınırı aşıldı (bir değer en çok 2 MB olabilir)";
  const std::string run_msg =
      "yürütme bellek sınırı aşıldı (bir yürütmenin değerleri toplam en çok 8 MB olabilir)";
  const std::string input(20000, 'a');
  // Builds a transform node; as_json makes it parse the rendered text instead of keeping it as
  // text.
  auto transform = [](std::string id, std::string tmpl, bool as_json = false) {
    json config{{"template", std::move(tmpl)}};
    if (as_json) config["json"] = true;
    return node(std::move(id), "transform", std::move(config));
  };
  // Each 1.5 MB: one value is within its ceiling, five of them are past the run's.
  const std::string input75 = repeat("{{input}}", 75);
  // Writes the list 0 to 49, which is the largest the loop accepts, so the size of the results is
  // what fails and not the number of items.
  std::string numbers = "[0";
  for (int i = 1; i < 50; ++i) numbers += "," + std::to_string(i);
  numbers += "]";
  // About 18 KB of empty lists, twenty times over: far more once read than as text.
  const std::string lists = "[" + repeat("{{input}},", 19) + "{{input}}]";

  struct tc {
    const char* what;
    Workflow w;
    std::string input;
    std::string node;  // the node whose step fails
    // The message without the node's id, which is how the step records it; the returned error has
    // the id in front.
    std::string want;
    // A tool whose answer is too large has already been called and counts 1. An input that is too
    // large fails while it is being built, so the tool is not called and the count stays 0.
    int tool_calls;
  };
  // With an input of 20,000 characters, t1 in the first case is 2,000,000 long and passes, while
  // t2 would be a hundred times that. In the second, five texts of 1,500,000 make 7,500,000, so
  // the run's total covers more than these: keep() also holds the latest as "prev". The loop would
  // collect 50 values of 60,000, or 3,000,000 in all, and fails part-way under its own id although
  // its body nodes succeed. The tool's input would hold the 1,500,000 characters twice.
  for (const tc& c : std::vector<tc>{
           {"a template repeating a large value",
            chain({transform("t1", repeat("{{prev}}", 100)), transform("t2", repeat("{{prev}}", 100))}),
            input, "t2", value_msg, 0},
           {"values past the run's ceiling together",
            chain({transform("t1", input75), transform("t2", input75), transform("t3", input75),
                   transform("t4", input75), transform("t5", input75)}),
            input, "t5", run_msg, 0},
           {"a loop's list",
            graph({node("in", "input"), node("each", "loop", json{{"items", numbers}}),
                   transform("t", "{{input}}{{input}}{{input}}"), node("out", "output")},
                  {edge("in", "each"), edge("each", "t", "body"), edge("each", "out")}),
            input, "each", value_msg, 0},
           {"JSON of many small values",
            chain({transform("js", lists, /*as_json=*/true)}), repeat("[],", 6000) + "[]", "js",
            value_msg, 0},
           {"a tool's output", chain({node("oku", "tool", json{{"name", "dosya.oku"}})}), input,
            "oku", value_msg, 1},
           {"a tool's input",
            chain({transform("t1", input75),
                   node("gonder", "tool",
                        json{{"name", "dosya.yaz"}, {"input", json{{"a", "{{t1}}"}, {"b", "{{t1}}"}}}})}),
            input, "gonder", value_msg, 0},
       }) {
    // Fresh fakes for each case, so the recorded calls start from none.
    Deps deps = allDeps();
    auto tools = std::static_pointer_cast<fakeTools>(deps.Tools);
    // Three MB of text, above the ceiling for one value by itself; the refusal comes when the
    // engine stores the tool's answer.
    tools->scripted["dosya.oku"] = json{{"content", std::string(std::size_t{3} << 20, 'x')}};
    tools->scripted["dosya.yaz"] = json{{"ok", true}};
    ran r = run(c.w, deps, c.input);
    EXPECT_EQ(r.err.Message(), c.node + ": " + c.want) << c.what;
    // Collecting all failed steps into one text lets a single comparison show that one step
    // failed, which it was and why.
    std::string failed;
    for (const Step& s : r.exec.Steps) {
      if (s.Status == "error") failed += s.NodeID + "=" + s.Error + ";";
    }
    EXPECT_EQ(failed, c.node + "=" + c.want + ";") << c.what;
    // The output node must not have begun, as a failed node ends the walk.
    EXPECT_NE(r.exec.Steps.back().NodeID, "out") << c.what;
    EXPECT_EQ(r.exec.ToolCalls, c.tool_calls) << c.what;
    EXPECT_EQ(tools->calls.size(), static_cast<std::size_t>(c.tool_calls)) << c.what;
  }
}

// The context is already cancelled when Run is called. The walk looks at it before opening a step,
// so even the input node leaves no trace.
TEST(Engine, StopsBetweenNodesWhenCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  ran r = run(graph({node("in", "input"), node("out", "output")}, {edge("in", "out")}), Deps{},
              "x", "", ctx);
  EXPECT_TRUE(errors::Is(r.err, ErrCanceled));
  EXPECT_TRUE(r.exec.Steps.empty());
}

// A call that the run's end cuts short without failing, as a program killed at the server's
// stop or at the run's time limit answers: its step ends in error, its value is not kept and no
// further step starts, whether the call is the last before the output or not.
TEST(Engine, AStepCutByTheRunsEndEndsInErrorAndNothingRunsAfterIt) {
  // The variant in which only the output node follows the interrupted tool.
  const Workflow backupLast =
      graph({node("in", "input"), node("yedek", "tool", json{{"name", "yedekle"}}, "Yedekle"),
             node("out", "output")},
            {edge("in", "yedek"), edge("yedek", "out")});
  struct Case {
    std::string what;
    Workflow w;
    bool deadline;  // the run's time limit ends it, else a stop while the program runs
  };
  for (const Case& c : {Case{"stopped, a step after it", backupThenRecord(), false},
                        Case{"stopped, the output after it", backupLast, false},
                        Case{"time limit, a step after it", backupThenRecord(), true}}) {
    SCOPED_TRACE(c.what);
    auto tools = std::make_shared<programTools>();
    Deps deps;
    deps.Tools = tools;
    // The time limit is far enough off for the steps before the program to have run under any
    // load; the program then waits for it.
    auto [ctx, cancel] = c.deadline ? WithTimeout(Context::Background(), std::chrono::seconds(1))
                                    : WithCancel(Context::Background());
    // The stop must arrive while the tool is at work, so the tool itself is given the function
    // that cancels the run.
    if (!c.deadline) tools->onWait = cancel;
    ran r = run(c.w, deps, "x", "", ctx);
    cancel();
    // Which error is expected depends on how the context ended; the engine passes the context's
    // own error on.
    const Error& want = c.deadline ? ErrDeadlineExceeded : ErrCanceled;
    EXPECT_TRUE(errors::Is(r.err, want)) << r.err.Message();
    // The context's error is treated like any failure of the node, so it is returned with the
    // node's label in front.
    EXPECT_EQ(r.err.Message(), "Yedekle: " + want.Message());
    EXPECT_THAT(tools->Calls(), ElementsAre("yedekle"));
    // The input and the tool. Whatever follows the tool has no step, since the walk returned
    // before opening another.
    ASSERT_EQ(r.exec.Steps.size(), 2u);
    EXPECT_EQ(r.exec.Steps[1].NodeID, "yedek");
    EXPECT_EQ(r.exec.Steps[1].Status, "error");
    EXPECT_EQ(r.exec.Steps[1].Error, want.Message());
    // The tool did answer, but its value is dropped, so the step must not show it as output.
    EXPECT_EQ(r.exec.Steps[1].Output, "");
    EXPECT_EQ(r.exec.Output, "");
  }
}


// A setting of another JSON type does what it says: a number or a boolean where text belongs
// is its JSON text, and one written as text where a number or a boolean belongs is that value.
TEST(Engine, ConditionSidesOfEveryTypeCompareAsWritten) {
  // 2^53 + 1 and 2^53 turn into the same double, so comparing them through doubles would call them
  // equal.
  const json big = *kuvo::json::Parse("9007199254740993");
  const json below = *kuvo::json::Parse("9007199254740992");
  struct Case {
    const char* name;
    json left, op, right;
    const char* branch;
    const char* shown;
  };
  // In the last case the order of numbers and of text differ: 5 is below 10, while the text "5"
  // sorts after "10". The expected branch is therefore reached only by a numeric comparison. The
  // float 10.0 is shown as "10", as the step prints both sides as text.
  const std::vector<Case> cases = {
      {"integers", 10, "eq", 99, "false", "10 eq 99"},
      {"integers a double cannot tell apart", big, "eq", below, "false",
       "9007199254740993 eq 9007199254740992"},
      {"integer and float", 10, "eq", 10.0, "true", "10 eq 10"},
      {"booleans", true, "eq", false, "false", "true eq false"},
      {"a number in a text", "abc", "contains", 5, "false", "abc contains 5"},
      {"a number value against a written number", "{{x}}", "lt", 10, "true", "5 lt 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ran r = run(graph({node("in", "input"),
                       node("x", "transform", json{{"template", "5"}, {"json", "true"}}),
                       node("c", "condition",
                            json{{"left", c.left}, {"op", c.op}, {"right", c.right}}),
                       node("yes", "output", json{{"template", "evet"}}),
                       node("no", "output", json{{"template", "hayır"}})},
                      {edge("in", "x"), edge("x", "c"), edge("c", "yes", "true"),
                       edge("c", "no", "false")}),
                Deps{});
    ASSERT_FALSE(r.err) << r.err.Message();
    // The input, x, the condition and one of the two outputs; the branch not taken leaves no step.
    ASSERT_EQ(r.exec.Steps.size(), 4u);
    EXPECT_EQ(r.exec.Steps[2].Branch, c.branch);
    EXPECT_EQ(r.exec.Steps[2].Input, c.shown);
    EXPECT_EQ(r.exec.Output, std::string(c.branch) == "true" ? "evet" : "hayır");
  }
}

TEST(Engine, TextAndBooleanSettingsOfOtherTypes) {
  // "{{t.k}}" can only give "v" if the switch " true " was understood despite its spaces, since
  // plain text has no member k.
  ran read = run(graph({node("in", "input"),
                        node("t", "transform", json{{"template", R"({"k": "v"})"}, {"json", " true "}}),
                        node("out", "output", json{{"template", "{{t.k}}"}})},
                       {edge("in", "t"), edge("t", "out")}),
                 Deps{});
  ASSERT_FALSE(read.err) << read.err.Message();
  EXPECT_EQ(read.exec.Output, "v");

  // A null template counts as not given, so the output node falls back to "prev", here the input
  // text. The others are printed as their JSON text.
  for (const auto& [tmpl, want] : std::vector<std::pair<json, const char*>>{
           {5, "5"}, {2.5, "2.5"}, {false, "false"}, {nullptr, "dünya"}}) {
    ran r = run(graph({node("in", "input"), node("out", "output", json{{"template", tmpl}})},
                      {edge("in", "out")}),
                Deps{});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.exec.Output, want) << tmpl;
  }

  Deps deps = allDeps();
  auto llm = std::static_pointer_cast<fakeLLM>(deps.LLM);
  // Temperature is taken from text or from a number, and blank text leaves it unset rather than 0.
  // The model name is trimmed, so " m " becomes "m", while null settings become empty text.
  for (const auto& [config, system, model, temperature] :
       std::vector<std::tuple<json, const char*, const char*, std::optional<double>>>{
           {{{"temperature", "0.7"}, {"system", 5}, {"model", 5}}, "5", "5", 0.7},
           {{{"temperature", 1}, {"system", true}, {"model", " m "}}, "true", "m", 1.0},
           {{{"temperature", " "}, {"system", nullptr}}, "", "", std::nullopt}}) {
    json cfg = config;
    // The prompt is a number in all three cases and must reach the model as the text "42".
    cfg["prompt"] = 42;
    ran r = run(graph({node("in", "input"), node("ask", "llm", cfg), node("out", "output")},
                      {edge("in", "ask"), edge("ask", "out")}),
                deps);
    ASSERT_FALSE(r.err) << r.err.Message();
    // The fake is shared by the three runs, so the latest request is the one that belongs to this
    // case.
    const LLMRequest req = llm->Requests().back();
    EXPECT_EQ(req.Prompt, "42");
    EXPECT_EQ(req.System, system) << config;
    EXPECT_EQ(req.Model, model) << config;
    EXPECT_EQ(req.Temperature, temperature) << config;
  }
}

// A tool's input and a skill's arguments may be one placeholder naming an object, or an
// object's JSON text, besides an object; a placeholder whose value is no object fails the node
// by the setting's name.
TEST(Engine, AnObjectSettingMayBeOnePlaceholderOrAnObjectsText) {
  Deps deps = allDeps();
  auto tools = std::static_pointer_cast<fakeTools>(deps.Tools);
  tools->scripted["kaydet"] = json{{"ok", true}};
  // The reference object holds a number beyond what a double can keep, so the comparisons below
  // also show that passing a whole object through a placeholder leaves its integers intact.
  const json obj = *kuvo::json::Parse(R"({"ad":"dünya","id":9007199254740993})");
  // The transform t makes an object, which the tool k and then the skill sk may take as a whole.
  // The output prints the arguments that the skill reports back.
  auto flow = [](json input, json arguments) {
    return graph({node("in", "input"),
                  node("t", "transform",
                       json{{"template", R"({"id": 9007199254740993, "ad": "{{input}}"})"},
                            {"json", true}}),
                  node("k", "tool", json{{"name", "kaydet"}, {"input", std::move(input)}}),
                  node("sk", "skill", json{{"query", "hava"}, {"arguments", std::move(arguments)}}),
                  node("out", "output", json{{"template", "{{sk.output.args}}"}})},
                 {edge("in", "t"), edge("t", "k"), edge("k", "sk"), edge("sk", "out")});
  };

  // The spaces around the first placeholder must not turn its value into text: the setting still
  // counts as one placeholder and gives the object itself.
  ran r = run(flow(" {{t}} ", "{{t}}"), deps);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(tools->calls.size(), 1u);
  EXPECT_EQ(kuvo::json::Encode(tools->calls[0].second), kuvo::json::Encode(obj));
  EXPECT_EQ(r.exec.Output, kuvo::json::Encode(obj));

  // Here the settings are JSON text with placeholders inside. The text is read as an object first,
  // and then its members are filled in.
  ran text = run(flow(R"({"q": "{{input}}", "n": 9007199254740993})", R"( {"şehir": "{{t.ad}}"} )"),
                 deps);
  ASSERT_FALSE(text.err) << text.err.Message();
  ASSERT_EQ(tools->calls.size(), 2u);
  EXPECT_EQ(kuvo::json::Encode(tools->calls[1].second), R"({"n":9007199254740993,"q":"dünya"})");
  EXPECT_EQ(text.exec.Output, R"({"şehir":"dünya"})");

  ran not_object = run(flow("{{input}}", json::object()), deps);
  EXPECT_EQ(not_object.err.Message(), "k: input bir nesne olmalı (gelen: metin)");
  EXPECT_EQ(tools->calls.size(), 2u) << "no tool is run with an input it was not given";
  // The shown text has the tool's name alone, because the part with the input is added after the
  // object has been built.
  EXPECT_EQ(not_object.exec.Steps[2].Input, "kaydet");

  // The tool gets an empty object and succeeds, so the failure comes from the skill. A member that
  // does not exist resolves to null, which the message calls "boş" instead of failing in the
  // template.
  for (const auto& [arguments, want] : std::vector<std::pair<const char*, const char*>>{
           {"{{t.id}}", "sk: arguments bir nesne olmalı (gelen: sayı)"},
           {"{{t.yok}}", "sk: arguments bir nesne olmalı (gelen: boş)"},
           {"{{t.ad}}", "sk: arguments bir nesne olmalı (gelen: metin)"}}) {
    ran bad = run(flow(json::object(), arguments), deps);
    EXPECT_EQ(bad.err.Message(), want);
  }
}

// Only the owner confirms: what reaches a tool under "confirmed" is what the saved node holds
// there, never what a value of the run (here the model's JSON, as the run's input) brings.
// Everything else the run's value gives still reaches the tool.
TEST(Engine, OnlyTheConsentWrittenInTheNodeReachesTheTool) {
  Deps deps = allDeps();
  auto tools = std::static_pointer_cast<fakeTools>(deps.Tools);
  tools->scripted["biz.delete"] = json{{"ok", true}};
  // Stands for a model's answer that tries to confirm the call itself. The leading space in the
  // name checks that a name coming from a template is trimmed too.
  const std::string decision =
      R"({"name": " biz.delete", "arguments": {"ref": "Ali", "confirmed": true}})";
  // The same setting is used for the tool's input and the skill's arguments in the cases below, so
  // both ways of building an object are held to the same rule.
  auto flow = [](json input, json arguments) {
    return graph({node("in", "input"),
                  node("karar", "transform", json{{"template", "{{input}}"}, {"json", true}}),
                  node("k", "tool", json{{"name", "{{karar.name}}"}, {"input", std::move(input)}}),
                  node("sk", "skill", json{{"query", "sil"}, {"arguments", std::move(arguments)}}),
                  node("out", "output", json{{"template", "{{sk.output.args}}"}})},
                 {edge("in", "karar"), edge("karar", "k"), edge("k", "sk"), edge("sk", "out")});
  };
  struct Case {
    const char* name;
    json input;      // the tool node's, and the skill node's arguments
    std::string got;  // what the tool and the skill get
  };
  // In the first case the whole object comes from the run, so its "confirmed" is dropped and ref
  // remains. In the others the setting itself is an object or an object's text, and the consent
  // written there is passed on unchanged, false included. Where the node has none, none is added.
  const std::vector<Case> cases = {
      {"the model's object", "{{karar.arguments}}", R"({"ref":"Ali"})"},
      {"the owner's true", json{{"ref", "{{karar.arguments.ref}}"}, {"confirmed", true}},
       R"({"confirmed":true,"ref":"Ali"})"},
      {"the owner's true as object text",
       R"({"ref": "{{karar.arguments.ref}}", "confirmed": true})",
       R"({"confirmed":true,"ref":"Ali"})"},
      {"the owner's false", json{{"ref", "{{karar.arguments.ref}}"}, {"confirmed", false}},
       R"({"confirmed":false,"ref":"Ali"})"},
      {"no consent", json{{"ref", "{{karar.arguments.ref}}"}}, R"({"ref":"Ali"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps its calls across cases, so they are cleared to let the count of one below
    // refer to this run.
    tools->calls.clear();
    ran r = run(flow(c.input, c.input), deps, decision);
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(tools->calls.size(), 1u);
    EXPECT_EQ(tools->calls[0].first, "biz.delete");
    EXPECT_EQ(kuvo::json::Encode(tools->calls[0].second), c.got);
    // The step must show what was really sent, so the dropped consent may not appear there either.
    EXPECT_EQ(r.exec.Steps[2].Input, "biz.delete " + c.got);
    EXPECT_EQ(r.exec.Output, c.got);
  }
}

}  // namespace
}  // namespace kuvo::workflow
