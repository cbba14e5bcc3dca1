#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/ctxmgr/ctxmgr.hpp"
#include "pkg/json/json.hpp"

namespace kuvo::ctxmgr {
namespace {

llm::Message msg(const std::string& role, const std::string& content) {
  llm::Message m;
  m.Role = role;
  m.Content = content;
  return m;
}

llm::Options opts(int context_size, int max_tokens = 0) {
  llm::Options o;
  o.ContextSize = context_size;
  o.MaxTokens = max_tokens;
  return o;
}

// A tool whose offered description costs exactly `tokens` (name + two line feeds + one more).
llm::ToolSpec toolCosting(int tokens) {
  llm::ToolSpec t;
  t.Name = std::string(static_cast<std::size_t>(3 * tokens - 3), 'x');
  return t;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::vector<std::string> rolesAndContents(const std::vector<llm::Message>& list) {
  std::vector<std::string> out;
  for (const llm::Message& m : list) out.push_back(std::string(m.Role) + ":" + m.Content);
  return out;
}

// Prices each text by its byte count, so the cases below can be worked out by hand.
Manager byteManager() {
  return New({.DefaultWindow = 0, .DefaultReserve = 0,
              .Estimator = [](std::string_view s) { return static_cast<int>(s.size()); }});
}

std::string note(int dropped) {
  return "[Bağlam notu: konuşmanın en eski " + std::to_string(dropped) +
         " mesajı bağlam sınırı nedeniyle çıkarıldı. Gerekirse kullanıcıdan eksik bilgiyi tekrar "
         "iste.]";
}

TEST(EstimateTest, Cases) {
  struct Case {
    std::string in;
    int want;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {"abc", 1},
      {"abcd", 2},
      {"abcdefg", 3},          // 14 points
      {"ğ", 1},                // 3 points
      {"ğş", 1},               // 6 points
      {"ğşü", 2},              // 9 points
      {"日本", 2},             // 6 points each
      {"\xff", 1},             // an invalid byte counts as U+FFFD: 6 points
      {"a\xff\xfe", 3},        // 2 + 6 + 6 = 14 points
      {"\xe2\x80\xa6", 1},     // "…" is below U+2E80: 3 points
      {"\xf0\x9f\x98\x80", 1}, // an emoji is one character of 6 points
  };
  for (const Case& c : cases) EXPECT_EQ(EstimateTokens(c.in), c.want) << c.in;
}

TEST(BudgetTest, WorkedExamples) {
  struct Case {
    int default_window, context_size, max_tokens, tool_tokens;
    int want_budget, want_window;
  } cases[] = {
      {131072, 0, 0, 0, 123495, 131072},
      {131072, 4096, 0, 0, 2868, 4096},
      {131072, 4096, 0, 500, 2368, 4096},
      {131072, 512, 0, 0, 208, 512},
      {2048, 0, 0, 300, 922, 2048},
      {2048, 0, 0, 1500, 1500, 2626},
      // Below the floor the window counts as 512.
      {131072, 100, 0, 0, 208, 512},
      // An explicit answer size is the reserve, capped at half the window.
      {131072, 4096, 1000, 0, 2892, 4096},
      {131072, 4096, 3000, 0, 1844, 4096},
      // A budget eaten up by the tools is 1.
      {131072, 4096, 0, 5000, 1, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.default_window << " ctx " << c.context_size
                                    << " max " << c.max_tokens << " tools " << c.tool_tokens);
    std::vector<llm::ToolSpec> tools;
    if (c.tool_tokens > 0) tools.push_back(toolCosting(c.tool_tokens));
    ASSERT_EQ(ToolTokenCost(tools), c.tool_tokens);
    auto [out, report] = New({.DefaultWindow = c.default_window})
                             .FitWithTools({}, tools, opts(c.context_size, c.max_tokens));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(report.Budget, c.want_budget);
    EXPECT_EQ(report.Window, c.want_window);
    EXPECT_EQ(report.ToolTokens, c.tool_tokens);
    EXPECT_EQ(report.Dropped, 0);
    EXPECT_FALSE(report.Clipped);
    EXPECT_EQ(report.EstimatedTokens, 0);
  }
}

TEST(NewTest, Defaults) {
  Manager m = New({.DefaultWindow = 511});
  EXPECT_EQ(m.config().DefaultWindow, 131072);
  EXPECT_EQ(m.config().DefaultReserve, 1024);
  ASSERT_TRUE(m.config().Estimator);
  EXPECT_EQ(m.config().Estimator("abcdefg"), 3);
  Manager kept = New({.DefaultWindow = 512, .DefaultReserve = 10});
  EXPECT_EQ(kept.config().DefaultWindow, 512);
  EXPECT_EQ(kept.config().DefaultReserve, 10);
}

TEST(ToolCostTest, SchemaInWireForm) {
  EXPECT_EQ(ToolTokenCost({}), 0);
  llm::ToolSpec t;
  t.Name = "calc.eval";
  t.Description = "Hesapla";
  t.InputSchema = {{"type", "object"}, {"a", "<x>"}};
  llm::ToolSpec bare;
  bare.Name = "b";
  // Keys sorted and "<", ">" escaped as the model server receives them; an empty schema is
  // left out.
  EXPECT_EQ(ToolTokenCost({t, bare}),
            EstimateTokens("calc.eval\nHesapla\n{\"a\":\"\\u003cx\\u003e\",\"type\":\"object\"}\n"
                           "b\n\n\n"));
}

// Weights worked out once per tool price any selection of the tools exactly as the estimate of
// their joined text, whatever characters end a name or a description.
TEST(ToolCostTest, WeightsPriceAnySelectionLikeTheJoinedText) {
  auto spec = [](std::string name, std::string description, nlohmann::json schema) {
    return llm::ToolSpec{std::move(name), std::move(description), std::move(schema)};
  };
  const std::vector<llm::ToolSpec> all = {
      spec("fs.read_text", "Dosyayı oku: çğış ÇĞİŞ", {{"type", "object"}}),
      spec("x\xC3", "yarım karakter \xE2\x82", nlohmann::json::object()),
      spec("cjk", "漢字かな", {{"properties", {{"q", {{"description", "ü<>&"}}}}}}),
      spec("", "", nullptr),
  };
  auto joined = [](const std::vector<llm::ToolSpec>& tools) {
    std::string text;
    for (const auto& t : tools) {
      text += t.Name + "\n" + t.Description + "\n";
      if (t.InputSchema.is_object() && !t.InputSchema.empty()) text += json::Encode(t.InputSchema);
      text += "\n";
    }
    return text;
  };
  const std::vector<std::vector<std::size_t>> selections = {
      {0}, {1}, {2}, {3}, {1, 0}, {0, 1, 2, 3}, {3, 2, 1, 0}, {2, 1}};
  for (const auto& pick : selections) {
    std::vector<llm::ToolSpec> tools;
    std::int64_t weight = 0;
    for (std::size_t i : pick) {
      tools.push_back(all[i]);
      weight += ToolWeight(all[i]);
    }
    EXPECT_EQ(TokensOfWeight(weight), EstimateTokens(joined(tools))) << pick.size();
    EXPECT_EQ(ToolTokenCost(tools), EstimateTokens(joined(tools))) << pick.size();
  }
  // A fit given the estimate reports what a fit given the tools reports.
  const std::vector<llm::Message> in = {msg("user", "merhaba")};
  auto [out, report] = New({}).FitWithToolTokens(in, ToolTokenCost(all), opts(4096, 0));
  auto [out2, report2] = New({}).FitWithTools(in, all, opts(4096, 0));
  EXPECT_EQ(report.Budget, report2.Budget);
  EXPECT_EQ(report.ToolTokens, report2.ToolTokens);
  EXPECT_EQ(rolesAndContents(out), rolesAndContents(out2));
}

TEST(TotalCostTest, SumsContentsPlusFour) {
  EXPECT_EQ(TotalCost({}), 0);
  EXPECT_EQ(TotalCost({msg("user", "abc"), msg("assistant", ""), msg("system", "ğş")}), 5 + 4 + 5);
}

TEST(FitTest, EverythingFitsUnchanged) {
  std::vector<llm::Message> in = {msg("system", "Sen Kuvo'sun."), msg("user", "merhaba"),
                                  msg("assistant", "selam"), msg("user", "nasılsın?")};
  auto [out, report] = New({}).FitWithTools(in, {}, {});
  EXPECT_EQ(rolesAndContents(out), rolesAndContents(in));
  EXPECT_EQ(report.Dropped, 0);
  EXPECT_FALSE(report.Clipped);
  EXPECT_EQ(report.EstimatedTokens, TotalCost(in));
}

TEST(FitTest, OnlySystemMessages) {
  std::vector<llm::Message> in = {msg("system", repeat("a", 3000)), msg("system", "b")};
  auto [out, report] = byteManager().FitWithTools(in, {}, opts(512, 256));
  EXPECT_EQ(rolesAndContents(out), rolesAndContents(in));
  EXPECT_EQ(report.EstimatedTokens, 3004 + 5);
  EXPECT_EQ(report.Dropped, 0);
  EXPECT_FALSE(report.Clipped);
}

// Budget 208 with the byte estimator: window 512, reserve 256, margin 48.
TEST(FitTest, DroppedHistoryGetsANote) {
  const std::vector<llm::Message> history = {
      msg("user", repeat("u", 150)), msg("assistant", repeat("a", 150)),
      msg("user", repeat("u", 150)), msg("user", repeat("v", 20)),
      msg("assistant", repeat("b", 20)), msg("user", repeat("w", 10))};

  std::vector<llm::Message> with_sys = history;
  with_sys.insert(with_sys.begin(), msg("system", "S"));
  auto [out, report] = byteManager().FitWithTools(with_sys, {}, opts(512, 256));
  EXPECT_EQ(rolesAndContents(out),
            (std::vector<std::string>{"system:S\n\n" + note(3), "user:" + repeat("v", 20),
                                      "assistant:" + repeat("b", 20), "user:" + repeat("w", 10)}));
  EXPECT_EQ(report.Dropped, 3);
  EXPECT_FALSE(report.Clipped);
  EXPECT_EQ(report.EstimatedTokens, 5 + 24 + 24 + 14 + static_cast<int>(note(3).size()));

  auto [bare, bare_report] = byteManager().FitWithTools(history, {}, opts(512, 256));
  EXPECT_EQ(rolesAndContents(bare),
            (std::vector<std::string>{"system:" + note(3), "user:" + repeat("v", 20),
                                      "assistant:" + repeat("b", 20), "user:" + repeat("w", 10)}));
  EXPECT_EQ(bare_report.Dropped, 3);
  EXPECT_EQ(bare_report.EstimatedTokens, 24 + 24 + 14 + static_cast<int>(note(3).size()));
}

// Estimates made beforehand are the ones the fit counts with; a negative one, or none, is made
// by the fit itself. With the manager's own estimates the fit is the same as without them.
TEST(FitTest, CountsWithEstimatesMadeBeforehand) {
  const std::vector<llm::Message> in = {msg("system", "S"), msg("user", repeat("u", 20)),
                                        msg("assistant", repeat("a", 20)), msg("user", "son")};
  const Manager m = byteManager();
  auto [plain, plain_report] = m.FitWithToolTokens(in, 0, opts(512, 256));
  std::vector<int> own;
  for (const auto& x : in) own.push_back(m.Estimate(x.Content));
  for (const std::vector<int>& costs :
       {own, std::vector<int>{-1, 20, 20, 3}, std::vector<int>{-1, 20}, std::vector<int>{}}) {
    auto [out, report] = m.FitWithToolTokens(in, 0, opts(512, 256), costs);
    EXPECT_EQ(rolesAndContents(out), rolesAndContents(plain));
    EXPECT_EQ(report.EstimatedTokens, plain_report.EstimatedTokens);
    EXPECT_EQ(report.Dropped, 0);
  }

  // The oldest message said to cost more than the budget is left out, though its text is short.
  auto [out, report] = m.FitWithToolTokens(in, 0, opts(512, 256), std::vector<int>{-1, 500, 20, 3});
  EXPECT_EQ(rolesAndContents(out), (std::vector<std::string>{"system:S\n\n" + note(2), "user:son"}));
  EXPECT_EQ(report.Dropped, 2);
}

TEST(FitTest, HistoryOpensWithAUserTurn) {
  const std::vector<llm::Message> in = {
      msg("user", repeat("u", 150)), msg("assistant", repeat("a", 20)),
      msg("user", repeat("v", 20)), msg("assistant", repeat("b", 20)), msg("user", "son")};
  auto [out, report] = byteManager().FitWithTools(in, {}, opts(512, 256));
  EXPECT_EQ(rolesAndContents(out),
            (std::vector<std::string>{"system:" + note(2), "user:" + repeat("v", 20),
                                      "assistant:" + repeat("b", 20), "user:son"}));
  EXPECT_EQ(report.Dropped, 2);
  EXPECT_EQ(report.EstimatedTokens, 24 + 24 + 7 + static_cast<int>(note(2).size()));
}

TEST(FitTest, NoOlderMessageLeftMeansNoteThenNewest) {
  // Only an assistant message would fit, and it cannot open the history.
  const std::vector<llm::Message> in = {msg("user", repeat("u", 300)), msg("assistant", "a"),
                                        msg("user", "son")};
  auto [out, report] = byteManager().FitWithTools(in, {}, opts(512, 256));
  EXPECT_EQ(rolesAndContents(out), (std::vector<std::string>{"system:" + note(2), "user:son"}));
  EXPECT_EQ(report.Dropped, 2);
}

TEST(FitTest, OversizedSystemPromptStillLeavesTheNewestAQuarter) {
  const std::vector<llm::Message> in = {msg("system", repeat("s", 300)), msg("user", "eski"),
                                        msg("assistant", "x"), msg("user", repeat("y", 100))};
  auto [out, report] = byteManager().FitWithTools(in, {}, opts(512, 256));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Content, repeat("s", 300) + "\n\n" + note(2));
  // Room 208 / 4 = 52, so the content may use 48: 41 characters around the 7-byte joiner.
  EXPECT_EQ(out[1].Content, repeat("y", 20) + "\n[…]\n" + repeat("y", 21));
  EXPECT_TRUE(report.Clipped);
  EXPECT_EQ(report.Dropped, 2);
  EXPECT_EQ(report.EstimatedTokens, 304 + 52 + static_cast<int>(note(2).size()));
}

TEST(FitTest, OversizedNewestIsClippedToHeadAndTail) {
  // Budget 208 tokens; the newest message may use 204, i.e. 1224 points: 2k + 11 <= 1224.
  std::string text = repeat("a", 700) + repeat("z", 700);
  auto [out, report] = New({}).FitWithTools({msg("user", text)}, {}, opts(512, 256));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Role, "user");
  EXPECT_EQ(out[0].Content, repeat("a", 303) + "\n[…]\n" + repeat("z", 303));
  EXPECT_TRUE(report.Clipped);
  EXPECT_EQ(report.Dropped, 0);
  EXPECT_EQ(report.EstimatedTokens, 204 + 4);

  // Multi-byte characters are never split.
  std::string turkish = repeat("ş", 1000);
  auto [tr, tr_report] = New({}).FitWithTools({msg("user", turkish)}, {}, opts(512, 256));
  // 3k + 11 <= 1224 gives 404 characters.
  EXPECT_EQ(tr[0].Content, repeat("ş", 202) + "\n[…]\n" + repeat("ş", 202));
  EXPECT_TRUE(tr_report.Clipped);
}

TEST(FitTest, NoRoomLeavesTheJoinerAlone) {
  // Tools eat the whole window, so the budget is 1 and even the joiner is over it.
  auto [out, report] =
      New({}).FitWithTools({msg("user", "uzun bir soru")}, {toolCosting(300)}, opts(512, 256));
  EXPECT_EQ(report.Budget, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Content, "\n[…]\n");
  EXPECT_TRUE(report.Clipped);
  EXPECT_EQ(report.EstimatedTokens, 2 + 4);
}

TEST(FitTest, InputIsNotChanged) {
  std::vector<llm::Message> in = {msg("system", "S"), msg("user", repeat("u", 300)),
                                  msg("user", repeat("x", 400))};
  const std::vector<std::string> before = rolesAndContents(in);
  auto [out, report] = byteManager().FitWithTools(in, {}, opts(512, 256));
  EXPECT_EQ(rolesAndContents(in), before);
  EXPECT_NE(out[0].Content, in[0].Content);
  EXPECT_TRUE(report.Clipped);
}

TEST(RoomTest, BudgetAndWhatMayBeLent) {
  struct Case {
    int window, max_tokens, budget, limit;
  };
  for (const Case& c : std::vector<Case>{
           {2048, 0, 922, 922 + 768},     // reserve 1024, margin 102
           {4096, 0, 2868, 2868 + 768},   // reserve 1024, margin 204
           {8192, 700, 7083, 7083 + 525},  // reserve 700, margin 409
           {512, 0, 208, 208 + 192},      // reserve 256, margin 48
           // Taken as sent, not as 512: reserve 50, margin 48; what may be lent stays inside.
           {100, 0, 2, 2 + 38},
       }) {
    const Room r = RoomFor(c.window, c.max_tokens);
    EXPECT_EQ(r.Window, c.window) << c.window;
    EXPECT_EQ(r.Budget, c.budget) << c.window;
    EXPECT_EQ(r.Limit, c.limit) << c.window;
  }
}

// A turn priced by bytes: a system prompt, history, the user's message and the turn's additions,
// each given by its role and length.
struct Part {
  std::string role;
  std::size_t size;
};
Turn turnOf(const std::vector<Part>& system, const std::vector<Part>& history, std::size_t current,
            const std::vector<Part>& added) {
  Turn t;
  char fill = 'a';
  auto put = [&](const Part& p) { t.Messages.push_back(msg(p.role, std::string(p.size, fill++))); };
  for (const Part& p : system) put(p);
  for (const Part& p : history) put(p);
  t.System = system.size();
  t.Current = t.Messages.size();
  put({"user", current});
  for (const Part& p : added) put(p);
  return t;
}

// Tools of the given token estimates, as their weights.
std::vector<std::int64_t> toolsOf(std::size_t n, int tokens) {
  return std::vector<std::int64_t>(n, 6 * static_cast<std::int64_t>(tokens));
}

// The turn's additions as one generation each of the given sizes: the model's call, then its
// result.
void addGenerations(Turn& t, const std::vector<std::pair<std::size_t, std::size_t>>& calls) {
  char fill = 'p';
  for (const auto& [call, result] : calls) {
    t.Generations.push_back({t.Messages.size(), std::string("tool.") + fill});
    t.Messages.push_back(msg("assistant", std::string(call, fill)));
    t.Messages.push_back(msg("user", std::string(result, static_cast<char>(fill + 1))));
    fill = static_cast<char>(fill + 2);
  }
}

TEST(FitTurnTest, CutsToolsThenHistoryThenGenerationsAndNeverTheMessage) {
  struct Case {
    std::string name;
    int window;
    Turn turn;
    std::size_t tools;
    int tool_tokens;
    // Expected: why it is refused, tools kept, history dropped, the newest generation clipped,
    // and the indexes of the input messages sent (the system prompt carries the note when
    // history went).
    Refusal refused;
    std::size_t kept;
    int dropped;
    bool clipped;
    std::vector<std::size_t> sent;
  };
  const std::vector<Part> sys1000 = {{"system", 1000}};
  const std::vector<Part> four = {{"user", 300}, {"assistant", 300}, {"user", 300},
                                  {"assistant", 300}};
  Turn later = turnOf(sys1000, {{"user", 300}, {"assistant", 300}}, 200, {});
  addGenerations(later, {{100, 2000}});
  const std::vector<Case> cases = {
      // Budget 2776 (window 4000): 2424 of messages and 300 of tools fit as they are.
      {"everything fits", 4000, turnOf(sys1000, four, 200, {}), 3, 100, Refusal::None, 3, 0,
       false, {0, 1, 2, 3, 4, 5}},
      // Ten tools of 100 go down to four before any history goes; then the oldest user turn
      // goes, and the assistant reply after it, so that the history opens with a user turn.
      // The room that reply leaves takes four of the tools back.
      {"tools first, then the oldest history", 4000, turnOf(sys1000, four, 200, {}), 10, 100,
       Refusal::None, 8, 2, false, {0, 3, 4, 5}},
      // Budget 900 (window 2000): no history and no tool fit beside the prompt.
      {"below four tools", 2000,
       turnOf({{"system", 500}}, {{"user", 300}, {"assistant", 300}}, 100, {}), 10, 300,
       Refusal::None, 0, 2, false, {0, 3}},
      // 1308 exceeds the budget of 900 but not the limit of 1650: the reserve is lent.
      {"the reserve lent", 2000, turnOf(sys1000, {}, 300, {}), 2, 50, Refusal::None, 0, 0,
       false, {0, 1}},
      // 1708 exceeds the limit of 1650, though the prompt leaves 642 for a message.
      {"the message too long for the window", 2000, turnOf(sys1000, {}, 700, {}), 2, 50,
       Refusal::Message, 0, 0, false, {}},
      // The prompt alone leaves 22 of the 1650 for a message: no message could be sent.
      {"the instructions leave no room", 2000, turnOf({{"system", 1620}}, {}, 30, {}), 2, 50,
       Refusal::Instructions, 0, 0, false, {}},
      // A later generation: the history goes, then the tools; the call stays with its result,
      // which is shortened to the room left.
      {"the newest generation", 4000, later, 4, 100, Refusal::None, 0, 2, true, {0, 3, 4, 5}},
  };
  const Manager m = byteManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TurnFit fit = m.FitTurn(c.turn, toolsOf(c.tools, c.tool_tokens), opts(c.window));
    EXPECT_EQ(fit.Refused, c.refused);
    if (c.refused != Refusal::None) {
      EXPECT_TRUE(fit.Messages.empty());
      continue;
    }
    EXPECT_EQ(fit.Tools, c.kept);
    EXPECT_EQ(fit.Report.Dropped, c.dropped);
    EXPECT_EQ(fit.Report.Clipped, c.clipped);
    ASSERT_EQ(fit.Messages.size(), c.sent.size());
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      const llm::Message& in = c.turn.Messages[c.sent[i]];
      const llm::Message& out = fit.Messages[i];
      EXPECT_EQ(out.Role, in.Role) << i;
      if (i == 0 && c.dropped > 0) {
        EXPECT_EQ(out.Content, in.Content + "\n\n" + note(c.dropped));
      } else if (i + 1 == c.sent.size() && c.clipped) {
        EXPECT_NE(out.Content.find("\n[…]\n"), std::string::npos);
        EXPECT_LT(out.Content.size(), in.Content.size());
      } else {
        EXPECT_EQ(out.Content, in.Content) << i;
      }
    }
    // What is sent never exceeds what the window allows.
    int sent_bytes = fit.Report.ToolTokens;
    for (const llm::Message& out : fit.Messages) {
      sent_bytes += static_cast<int>(out.Content.size()) + 4;
    }
    EXPECT_EQ(fit.Report.EstimatedTokens + fit.Report.ToolTokens, sent_bytes);
    EXPECT_LE(sent_bytes, fit.Limit);
  }
}

TEST(FitTurnTest, AGenerationGoesWholeWithItsCallsAndResultsNamedInANote) {
  // Budget 2776 (window 4000). The older generation (a long call and its result) must go; the
  // newest stays whole, and the user's message is followed by the newest call.
  Turn t = turnOf({{"system", 500}}, {}, 100, {});
  addGenerations(t, {{1500, 400}, {50, 300}});
  const TurnFit fit = byteManager().FitTurn(t, {}, opts(4000));
  ASSERT_EQ(fit.Refused, Refusal::None);
  EXPECT_EQ(fit.Generations, 1u);
  ASSERT_EQ(fit.Messages.size(), 4u);
  EXPECT_EQ(fit.Messages[1].Content, t.Messages[1].Content);
  EXPECT_EQ(fit.Messages[2].Content, t.Messages[4].Content);  // the newest call...
  EXPECT_EQ(fit.Messages[3].Content, t.Messages[5].Content);  // ...and its result
  // The model is told which of its calls it no longer sees, so as not to make them blindly.
  EXPECT_NE(fit.Messages[0].Content.find("tool.p"), std::string::npos);
  EXPECT_EQ(fit.Messages[0].Content.find("tool.r"), std::string::npos);
  EXPECT_FALSE(fit.Report.Clipped);
}

TEST(FitTurnTest, ResultsThatCannotBeShortenedEnoughRefuseTheRequest) {
  // Budget 900 (window 2000): 858 go to the prompt and the message, so the newest result would
  // get fewer than 32 tokens: the model is not asked again without it.
  Turn t = turnOf({{"system", 800}}, {}, 50, {});
  addGenerations(t, {{10, 2000}});
  EXPECT_EQ(byteManager().FitTurn(t, {}, opts(2000)).Refused, Refusal::Result);
  // With room for the result shortened, it is sent so, after its call.
  Turn roomier = turnOf({{"system", 600}}, {}, 50, {});
  addGenerations(roomier, {{10, 2000}});
  const TurnFit fit = byteManager().FitTurn(roomier, {}, opts(2000));
  ASSERT_EQ(fit.Refused, Refusal::None);
  ASSERT_EQ(fit.Messages.size(), 4u);
  EXPECT_EQ(fit.Messages[2].Content, roomier.Messages[2].Content);
  EXPECT_TRUE(fit.Report.Clipped);
  EXPECT_LE(fit.Report.EstimatedTokens, fit.Report.Budget);
}

// Which of n recalled items a system message rendered by the fixtures below carries: item i is
// written in the letter 'a' + i, which nothing else the fixtures render uses ('s' for the
// prompt, 't' and 'n' for the tools); what a fit adds after the render is not looked at.
std::vector<bool> recallIn(std::string_view message, std::size_t n) {
  const std::size_t rendered = message.find_first_not_of("abcdefnst");
  message = message.substr(0, rendered);
  std::vector<bool> kept(n);
  for (std::size_t i = 0; i < n; ++i) {
    kept[i] = message.find(static_cast<char>('a' + i)) != std::string_view::npos;
  }
  return kept;
}

// A system prompt of 400 bytes, the recalled items of the given sizes that are kept, and 200 for
// the parts about tools, which go with a tool.
Turn recallTurn(std::size_t message, std::vector<std::size_t> items = {300, 300, 300}) {
  Turn t;
  t.Recall = items.size();
  t.SystemPrompt = [items](const std::vector<bool>& recall, std::size_t tools) {
    std::string out(400, 's');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (recall[i]) out += std::string(items[i], static_cast<char>('a' + i));
    }
    return out + (tools > 0 ? std::string(200, 't') : "");
  };
  t.Messages = {msg("system", t.SystemPrompt(std::vector<bool>(items.size(), true), 2)),
                msg("user", std::string(message, 'u'))};
  t.System = 1;
  t.Current = 1;
  return t;
}

TEST(FitTurnTest, RecallAndThePartsAboutToolsGoBeforeAMessageIsRefused) {
  struct Case {
    std::string name;
    int window;
    std::size_t message;
    std::size_t tools;
    std::vector<bool> recall;
  };
  for (const Case& c : std::vector<Case>{
           // 1508 + 1504 + 100 of tools exceed the budget of 2776: the tools go with their
           // part, then the least relevant item; one tool and its part come back.
           {"some recall kept", 4000, 1500, 1, {true, true, false}},
           // Budget 900: everything optional goes, and the prompt and the message take the
           // reserve lent (1008 of 1650).
           {"all recall cut", 2000, 300, 0, {false, false, false}},
       }) {
    SCOPED_TRACE(c.name);
    const Turn t = recallTurn(c.message);
    const TurnFit fit = byteManager().FitTurn(t, toolsOf(2, 50), opts(c.window));
    ASSERT_EQ(fit.Refused, Refusal::None);
    EXPECT_EQ(fit.Tools, c.tools);
    ASSERT_EQ(fit.Messages.size(), 2u);
    EXPECT_EQ(fit.Messages[0].Content, t.SystemPrompt(c.recall, c.tools));
    EXPECT_EQ(fit.Messages[1].Content, t.Messages[1].Content);
  }
  // Where everything fits, the prompt is the one given, untouched.
  const Turn roomy = recallTurn(100);
  const TurnFit fit = byteManager().FitTurn(roomy, toolsOf(2, 50), opts(8000));
  EXPECT_EQ(fit.Messages[0].Content, roomy.Messages[0].Content);
}

TEST(FitTurnTest, EveryRecalledItemThatFitsIsGivenPastOneThatDoesNot) {
  // Budget 900 (window 2000): the most relevant item (a passage of 600) does not fit beside the
  // prompt and the message (608), the three after it (memories of 80) do, whichever order the
  // cut left them in.
  const Turn t = recallTurn(200, {600, 80, 80, 80});
  const TurnFit fit = byteManager().FitTurn(t, {}, opts(2000));
  ASSERT_EQ(fit.Refused, Refusal::None);
  EXPECT_EQ(fit.Messages[0].Content, t.SystemPrompt({false, true, true, true}, 0));
  EXPECT_LE(fit.Report.EstimatedTokens, fit.Report.Budget);
}

TEST(FitTurnTest, APromptIsPricedAsItIsSentWithTheToolsItOffers) {
  // The prompt as it stands carries its part about tools (200), but no tool is offered: it is
  // priced and sent without it, so the message fits (400 + 4 + 1240 + 4 = 1648 of the 1650 the
  // window 2000 allows) where pricing the part would refuse it.
  const Turn t = recallTurn(1240, {});
  const TurnFit fit = byteManager().FitTurn(t, {}, opts(2000));
  ASSERT_EQ(fit.Refused, Refusal::None);
  EXPECT_EQ(fit.Messages[0].Content, std::string(400, 's'));
  EXPECT_EQ(fit.Report.EstimatedTokens, 1648);
}

TEST(FitTurnTest, WhatStillFitsAfterTheLastCutIsGivenBack) {
  // Budget 2776 (window 4000). Four tools of 250 and the prompt leave no room for the history;
  // the fourth tool goes too, and the history (88 bytes, cheaper than the note that says it
  // went) comes back whole.
  const Turn t = turnOf({{"system", 1800}}, {{"user", 40}, {"assistant", 40}}, 50, {});
  const TurnFit fit = byteManager().FitTurn(t, toolsOf(10, 250), opts(4000));
  ASSERT_EQ(fit.Refused, Refusal::None);
  EXPECT_EQ(fit.Tools, 3u);
  EXPECT_EQ(fit.Report.Dropped, 0);
  EXPECT_EQ(rolesAndContents(fit.Messages), rolesAndContents(t.Messages));
}

TEST(FitTurnTest, EveryRequestIsConsistentAndWithinItsWindow) {
  // Turns of every shape at windows small and large, the window 100 among them: whatever is
  // cut, the user's message goes whole or the request is refused; a call never goes without
  // its result; the history opens with a user turn; the request stays within what the window
  // allows.
  std::uint64_t state = 88;
  auto next = [&](std::uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  const Manager m = byteManager();
  for (int round = 0; round < 400; ++round) {
    const int window = std::vector<int>{100, 700, 2048, 4096, 8192}[next(5)];
    std::vector<Part> history;
    for (std::size_t i = 0, n = next(7); i < n; ++i) {
      history.push_back({i % 2 == 0 ? "user" : "assistant", 1 + next(600)});
    }
    Turn t = turnOf({{"system", 1 + next(1500)}}, history, 1 + next(1500), {});
    // In half the rounds the prompt is rendered for what the request keeps: recalled items,
    // a part about tools that goes with a tool, and a line for each of the first six tools.
    std::vector<std::size_t> items;
    const std::size_t base = 1 + next(800), about_tools = next(300);
    if (round % 2 == 1) {
      for (std::size_t i = 0, n = next(7); i < n; ++i) items.push_back(1 + next(700));
      t.Recall = items.size();
      t.SystemPrompt = [&items, base, about_tools](const std::vector<bool>& recall,
                                                   std::size_t tools) {
        std::string out(base, 's');
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (recall[i]) out += std::string(items[i], static_cast<char>('a' + i));
        }
        if (tools > 0) out += std::string(about_tools, 't');
        return out + std::string(15 * std::min<std::size_t>(tools, 6), 'n');
      };
    }
    std::vector<std::pair<std::size_t, std::size_t>> gens;
    for (std::size_t i = 0, n = next(4); i < n; ++i) gens.push_back({1 + next(900), next(3000)});
    addGenerations(t, gens);
    const std::vector<std::int64_t> tools = toolsOf(next(12), 1 + static_cast<int>(next(200)));
    if (t.SystemPrompt) {
      t.Messages[0].Content = t.SystemPrompt(std::vector<bool>(items.size(), true), tools.size());
    }
    const TurnFit fit = m.FitTurn(t, tools, opts(window));
    SCOPED_TRACE("round " + std::to_string(round));
    const int message = static_cast<int>(t.Messages[t.Current].Content.size()) + 4;
    if (fit.Refused == Refusal::Message || fit.Refused == Refusal::Instructions) {
      // Refused only where even the least request does not fit: the prompt with nothing
      // optional, no tool, and the message.
      const std::string least = t.SystemPrompt
                                    ? t.SystemPrompt(std::vector<bool>(items.size(), false), 0)
                                    : t.Messages[0].Content;
      EXPECT_GT(static_cast<int>(least.size()) + 4 + message, fit.Limit);
      continue;
    }
    if (fit.Refused != Refusal::None) continue;
    int sent = fit.Report.ToolTokens;
    for (const llm::Message& out : fit.Messages) sent += static_cast<int>(out.Content.size()) + 4;
    EXPECT_LE(sent, fit.Limit);
    EXPECT_LT(fit.Limit, window);
    // Priced as sent.
    EXPECT_EQ(fit.Report.EstimatedTokens + fit.Report.ToolTokens, sent);
    if (t.SystemPrompt) {
      const std::vector<bool> kept = recallIn(fit.Messages[0].Content, items.size());
      const std::string prompt = t.SystemPrompt(kept, fit.Tools);
      EXPECT_TRUE(fit.Messages[0].Content.starts_with(prompt));
      // Every item left out would not have fitted beside what was sent.
      if (!fit.Report.Clipped) {
        const int budget = RoomFor(window, 0).Budget;
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (kept[i]) continue;
          std::vector<bool> more = kept;
          more[i] = true;
          const int grown = static_cast<int>(t.SystemPrompt(more, fit.Tools).size() - prompt.size());
          EXPECT_GT(sent + grown, budget) << "item " << i;
        }
      }
    }
    // The user's message, whole, right after the history.
    const std::size_t cur = std::find_if(fit.Messages.begin(), fit.Messages.end(),
                                         [&](const llm::Message& x) {
                                           return x.Content == t.Messages[t.Current].Content;
                                         }) -
                            fit.Messages.begin();
    ASSERT_LT(cur, fit.Messages.size());
    if (cur > 1) {
      EXPECT_EQ(fit.Messages[1].Role, "user");
    }
    // After it, generations whole and in order: each call followed by its own result.
    const std::size_t kept_from = t.Generations.size() - (fit.Messages.size() - cur - 1) / 2;
    ASSERT_EQ((fit.Messages.size() - cur - 1) % 2, 0u);
    for (std::size_t g = kept_from, at = cur + 1; g < t.Generations.size(); ++g, at += 2) {
      const std::size_t in = t.Generations[g].Begin;
      const bool newest = g + 1 == t.Generations.size();
      for (std::size_t k = 0; k < 2; ++k) {
        const std::string& sent_text = fit.Messages[at + k].Content;
        if (newest && fit.Report.Clipped && sent_text != t.Messages[in + k].Content) {
          EXPECT_EQ(sent_text.front(), t.Messages[in + k].Content.front());
        } else {
          EXPECT_EQ(sent_text, t.Messages[in + k].Content);
        }
      }
    }
  }
}

TEST(FitTurnTest, WhatFitsIsFittedAsFitWithToolsFitsIt) {
  const Turn t = turnOf({{"system", 1000}}, {{"user", 300}, {"assistant", 300}}, 200, {});
  const std::vector<std::int64_t> weights = toolsOf(3, 100);
  const TurnFit fit = byteManager().FitTurn(t, weights, opts(4000));
  auto [out, report] = byteManager().FitWithToolTokens(t.Messages, 300, opts(4000));
  EXPECT_EQ(rolesAndContents(fit.Messages), rolesAndContents(out));
  EXPECT_EQ(fit.Report.EstimatedTokens, report.EstimatedTokens);
  EXPECT_EQ(fit.Report.Budget, report.Budget);
  EXPECT_EQ(fit.Report.Window, report.Window);
  EXPECT_EQ(fit.Report.ToolTokens, report.ToolTokens);
}

}  // namespace
}  // namespace kuvo::ctxmgr
