#include "internal/agent/sniffer.hpp"

#include <gtest/gtest.h>

namespace kuvo::agent {
namespace {

using nlohmann::json;

const ToolNameSet kNames = {"calc.eval", "kuvo.now"};

// Feeds the pieces through a sniffer and finishes it on a result holding the whole text, as the
// tool-call loop does.
struct Fed {
  std::vector<std::string> released;
  bool converted = false;
  llm::Result result;

  std::string Released() const {
    std::string all;
    for (const auto& p : released) all += p;
    return all;
  }
};

Fed feed(const std::vector<std::string>& pieces, std::vector<llm::ToolCall> native = {}) {
  Fed r;
  callSniffer s(kNames, [&r](std::string_view p) {
    r.released.emplace_back(p);
    return Error();
  });
  for (const auto& p : pieces) EXPECT_FALSE(s.Delta(p));
  for (const auto& p : pieces) r.result.Content += p;
  r.result.ToolCalls = std::move(native);
  auto [converted, err] = s.Finish(r.result);
  EXPECT_FALSE(err);
  r.converted = converted;
  return r;
}

// Every way of cutting the text in two, plus one byte per piece.
std::vector<std::vector<std::string>> splits(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t k = 1; k < text.size(); ++k) out.push_back({text.substr(0, k), text.substr(k)});
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  out.push_back(bytes);
  out.push_back({text});
  return out;
}

TEST(CallSniffer, WrittenCallsNeverReachTheClient) {
  struct Case {
    std::string text;
    std::string tool;
    json args;
  };
  const Case cases[] = {
      {"```json\n{\"name\":\"calc.eval\",\"arguments\":{\"expr\":\"2+2\"}}\n```", "calc.eval",
       {{"expr", "2+2"}}},
      {"<tool_call>{\"name\":\"calc.eval\",\"arguments\":{\"expr\":\"1\"}}</tool_call>",
       "calc.eval", {{"expr", "1"}}},
      {"```\n<tool_call>\n{\"name\":\"kuvo.now\"}\n</tool_call>\n```", "kuvo.now",
       json::object()},
      {"calc.eval({\"expr\":\"2*3\"})", "calc.eval", {{"expr", "2*3"}}},
      {"  calc.eval {\"expr\": \"2*3\"}", "calc.eval", {{"expr", "2*3"}}},
      {"\u2192 kuvo.now {}", "kuvo.now", json::object()},
      {"{\"name\":\"calc.eval\",\"parameters\":{\"expr\":\"1\"}}", "calc.eval", {{"expr", "1"}}},
      {R"({"name":"calc.eval","arguments":"{\"expr\":\"5\"}"})", "calc.eval", {{"expr", "5"}}},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : splits(c.text)) {
      Fed r = feed(pieces);
      ASSERT_TRUE(r.converted) << c.text << " in " << pieces.size() << " pieces";
      EXPECT_TRUE(r.released.empty()) << c.text << ": leaked " << r.Released();
      ASSERT_EQ(r.result.ToolCalls.size(), 1u);
      EXPECT_EQ(r.result.ToolCalls[0].Name, c.tool);
      EXPECT_EQ(r.result.ToolCalls[0].Arguments, c.args);
      EXPECT_EQ(r.result.Content, "");
    }
  }
}

TEST(CallSniffer, ProseAndNonCallsComeThroughWhole) {
  const std::string cases[] = {
      "Merhaba, nasılsın?",
      "calc eval nedir?",
      "kuvo.now()",  // held (an offered name and a parenthesis) but no call: no object
      "{\"name\":\"other.tool\",\"arguments\":{}}",
      "```python\nprint(1)\n```",
      "```\n{\"name\":\"calc.eval\"} sonra da metin",
      "<tool_call>{\"name\":\"calc.eval\"}</tool_call> ve ikinci cümle",
      "`kod` içeren cümle",
      "\u2192 ok işareti",
  };
  for (const auto& text : cases) {
    for (const auto& pieces : splits(text)) {
      Fed r = feed(pieces);
      EXPECT_FALSE(r.converted) << text;
      EXPECT_EQ(r.Released(), text);
      EXPECT_TRUE(r.result.ToolCalls.empty());
    }
  }
  EXPECT_TRUE(feed({}).released.empty());
}

// A generation that fails while its start is held: prose that only opened like a call is kept
// and shown as text already shown is; a call, or one cut short, is never shown.
TEST(CallSniffer, AnAbandonedGenerationKeepsHeldProseAndDropsACall) {
  struct Case {
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {"{Merhaba} dedi ve gitti", true},
      {"calc.eval (hesap aracı) ile hesapladım", true},
      {"{\"sonuç\": 4, \"birim\": \"m\"}", true},
      {"```json\n{\"toplam\": 4}\n```\nSonuç bu.", true},
      {"{\"name\":\"other.tool\",\"arguments\":{}}", true},
      {"{\"name\":\"calc.eval\"} ve sonrası", true},
      // An object not yet closed may still name a tool: the last "name" is the one that counts.
      {"{\"name\":\"other.tool\",\"arguments\":{", false},
      {"{\"name\":\"x\",\"name\":\"calc.eval\",\"arguments\":{\"expression\":\"1+", false},
      {"{\"name\":\"calc", false},
      {"{\"name\":\"calc.eval\",\"argu", false},
      {"{\"arguments\":{\"expr\":\"2+", false},
      {"{\"name\":\"calc.eval\",\"arguments\":{\"expr\":\"1\"}}", false},
      {"calc.eval(", false},
      {"calc.eval({\"expr\": \"2", false},
      {"\u2192 kuvo.now {", false},
      {"<tool_call>{\"name\":\"kuvo.now\"}</tool_", false},
      {"```json\n{\"name\":\"calc.eval\",\"arguments\":{}}\n``", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mayBeCall(c.text, kNames), !c.kept) << c.text;
    for (const auto& pieces : splits(c.text)) {
      std::string released;
      callSniffer s(kNames, [&](std::string_view p) {
        released += p;
        return Error();
      });
      llm::Result result;
      for (const auto& p : pieces) {
        EXPECT_FALSE(s.Delta(p));
        result.Content += p;
      }
      EXPECT_FALSE(s.Abandon(result));
      SCOPED_TRACE(c.text + " in " + std::to_string(pieces.size()) + " pieces");
      EXPECT_EQ(released, c.kept ? c.text : "");
      EXPECT_EQ(result.Content, c.kept ? c.text : "");
    }
  }
}

// Whatever a call is cut short by, a generation abandoned while the sniffer holds it shows and
// keeps none of it: the rule that makes a whole text a call decides for every start of it.
TEST(CallSniffer, EveryStartOfACallIsDroppedWhenItsGenerationIsAbandoned) {
  const std::string calls[] = {
      "{\"name\":\"x\",\"name\":\"calc.eval\",\"arguments\":{\"expression\":\"1+2\"}}",
      "{\"name\":\"calc.eval\",\"arguments\":[1],\"arguments\":{\"expr\":\"2\"}}",
      "{\"NAME\":\"kuvo.now\"}",
      "{\"name\":\"calc\\u002eeval\",\"arguments\":{\"expr\":\"\\ud83d\\ude00 \\\"ç\\\"\"}}",
      "{\"name\":\"calc.eval\",\"arguments\":{\"a\":[-1.5e+3,true,null,{}]}}",
      R"({"name":"calc.eval","arguments":"{\"expr\":\"5\"}"})",
      "calc.eval({\"expr\": \"çöz\"})",
      "\u2192 kuvo.now {}",
      "```json\n{\"name\":\"calc.eval\",\"arguments\":{}}\n```",
      "<tool_call>\n{\"name\":\"kuvo.now\"}\n</tool_call>\u3000",
      "```{\"name\":\"kuvo.now\"}\n```",
      "\u00a0\u2192\ncalc.eval\f(\n{\"expr\":\"1\"}\t)\u2028",
  };
  for (const auto& call : calls) {
    ASSERT_TRUE(parseTextToolCall(call, kNames)) << call;
    for (std::size_t k = 0; k <= call.size(); ++k) {
      const std::string start = call.substr(0, k);
      SCOPED_TRACE(start);
      EXPECT_TRUE(mayBeCall(start, kNames));
      std::string released;
      callSniffer s(kNames, [&](std::string_view p) {
        released += p;
        return Error();
      });
      EXPECT_FALSE(s.Delta(start));
      llm::Result result;
      result.Content = start;
      EXPECT_FALSE(s.Abandon(result));
      // What is not held yet (the first letters of a name) is shown as prose is.
      const bool held = classifyStart(start, kNames) == sniffMode::sniffHolding;
      EXPECT_EQ(released, held ? "" : start);
      EXPECT_EQ(result.Content, held ? "" : start);
    }
  }
}

TEST(CallSniffer, HoldsUntilItCanTell) {
  std::vector<std::string> out;
  callSniffer s(kNames, [&](std::string_view p) {
    out.emplace_back(p);
    return Error();
  });
  // Held while it may still be a call ...
  EXPECT_FALSE(s.Delta("calc"));
  EXPECT_TRUE(out.empty());
  // ... released as one piece once it is prose ...
  EXPECT_FALSE(s.Delta(" ve"));
  EXPECT_EQ(out, std::vector<std::string>{"calc ve"});
  // ... and from then on every piece goes through as it comes, a brace too.
  EXPECT_FALSE(s.Delta(" sonrası {"));
  EXPECT_EQ(out, (std::vector<std::string>{"calc ve", " sonrası {"}));
}

TEST(CallSniffer, NativeCallsWinOverAWrittenOne) {
  const std::string text = "{\"name\":\"calc.eval\",\"arguments\":{}}";
  Fed r = feed({text}, {llm::ToolCall{"kuvo.now", json::object()}});
  EXPECT_FALSE(r.converted);
  EXPECT_EQ(r.Released(), text);
  ASSERT_EQ(r.result.ToolCalls.size(), 1u);
  EXPECT_EQ(r.result.ToolCalls[0].Name, "kuvo.now");
}

TEST(CallSniffer, ClientErrorsComeBack) {
  const Error gone = errors::New("gitti");
  callSniffer s(kNames, [&](std::string_view) { return gone; });
  EXPECT_TRUE(errors::Is(s.Delta("Merhaba"), gone));
  EXPECT_TRUE(errors::Is(s.Delta(" dünya"), gone));
}

TEST(ClassifyStart, Verdicts) {
  struct Case {
    const char* text;
    sniffMode want;
  };
  const Case cases[] = {
      {"", sniffMode::sniffUndecided},
      {" \n\t", sniffMode::sniffUndecided},
      {"```", sniffMode::sniffUndecided},
      {"```json", sniffMode::sniffUndecided},
      {"```json\n", sniffMode::sniffUndecided},
      {"```json\n{", sniffMode::sniffHolding},
      {"```{\"name\":\"calc.eval\"}\n```", sniffMode::sniffUndecided},
      {"<tool", sniffMode::sniffUndecided},
      {"<tool_call>", sniffMode::sniffHolding},
      {"<b>", sniffMode::sniffPassing},
      {"\u2192", sniffMode::sniffUndecided},
      {"\u2192 calc", sniffMode::sniffUndecided},
      {"{", sniffMode::sniffHolding},
      {"calc", sniffMode::sniffUndecided},
      {"calx", sniffMode::sniffPassing},
      {"calc.eval", sniffMode::sniffUndecided},
      {"calc.eval  \n", sniffMode::sniffUndecided},
      {"calc.eval (", sniffMode::sniffHolding},
      {"calc.eval x", sniffMode::sniffPassing},
      {"Merhaba", sniffMode::sniffPassing},
      {"Çok", sniffMode::sniffPassing},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyStart(c.text, kNames), c.want) << c.text;
}

TEST(ParseTextToolCall, Forms) {
  EXPECT_FALSE(parseTextToolCall("calc.eval({})", {}));
  EXPECT_FALSE(parseTextToolCall("other.tool({})", kNames));
  EXPECT_FALSE(parseTextToolCall("calc.eval({\"a\":1}) ve fazlası", kNames));
  EXPECT_FALSE(parseTextToolCall("calc.eval([1])", kNames));
  EXPECT_FALSE(parseTextToolCall("{\"name\":\"calc.eval\",\"arguments\":[1]}", kNames));
  auto c = parseTextToolCall("```json\n{\"name\":\"kuvo.now\",\"arguments\":null}\n```", kNames);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "kuvo.now");
  EXPECT_EQ(c->arguments, json::object());
}

// Keys the model wrote stay apart in every form of a written call, and reach the tool renamed
// where they are not UTF-8 (each invalid byte U+FFFD, a further one while the name is taken).
TEST(ParseTextToolCall, KeysAreKeptApart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::string raw = "{\"a\xff" "b\":1,\"a\\ufffdb\":2}";
  const std::string escaped = R"({"a\ud800b":1,"a\ufffdb":2})";
  const json from_raw = {{"a" + r + "b", 2}, {"a" + r + "b" + r, 1}};
  const json from_escape = {{"a" + r + "b", 2}, {"a" + r + r + r + "b", 1}};
  struct Case {
    std::string text;
    json want;
  };
  const Case cases[] = {
      {"calc.eval(" + escaped + ")", from_escape},
      {"{\"name\":\"calc.eval\",\"arguments\":" + raw + "}", from_raw},
      {"<tool_call>{\"name\":\"calc.eval\",\"arguments\":" + escaped + "}</tool_call>",
       from_escape},
      {R"({"name":"calc.eval","parameters":"{\"a\\ud800b\":1,\"a\\ufffdb\":2}"})",
       from_escape},
  };
  for (const auto& c : cases) {
    auto call = parseTextToolCall(c.text, kNames);
    ASSERT_TRUE(call) << c.text;
    EXPECT_EQ(call->arguments, c.want) << c.text;
  }
  EXPECT_EQ(decodeCallArgs(raw), from_raw);
}

TEST(DecodeCallArgs, ObjectOrEncodedObject) {
  EXPECT_EQ(decodeCallArgs(""), json::object());
  EXPECT_EQ(decodeCallArgs(" null "), json::object());
  EXPECT_EQ(decodeCallArgs(R"({"a":1})"), (json{{"a", 1}}));
  EXPECT_EQ(decodeCallArgs(R"("{\"a\":1}")"), (json{{"a", 1}}));
  EXPECT_FALSE(decodeCallArgs("[1]"));
  EXPECT_FALSE(decodeCallArgs("3"));
  EXPECT_FALSE(decodeCallArgs("{bozuk"));
  EXPECT_FALSE(decodeCallArgs(R"("metin")"));
}

}  // namespace
}  // namespace kuvo::agent
