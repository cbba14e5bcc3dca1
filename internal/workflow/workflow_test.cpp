/*
 * Checks the rules a workflow graph must meet to be saved and to be run, its JSON form and the
 * wording of its errors. Graphs are built in memory with the node, edge and graph helpers. What
 * Validate and Check return is compared as a complete ordered list, so an extra, missing or
 * reordered problem fails the case. Check returns save problems alone and reports run requirements
 * once there are none. Message texts are matched literally, so rewording one means changing it
 * here too.
 */
#include "internal/workflow/workflow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/workflow/test_fakes.hpp"
#include "pkg/json/json.hpp"

namespace kuvo::workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testfakes;

TEST(WorkflowErrors, Texts) {
  EXPECT_EQ(Invalid({{"name", "ad gerekli"}, {"nodes", "en az bir output node'u gerekli"}}, false)
                .Message(),
            "workflow: geçersiz: name: ad gerekli; nodes: en az bir output node'u gerekli");
  // With no field errors there is nothing to list, so a general text takes the place of the field
  // list.
  EXPECT_EQ(Invalid({}, false).Message(), "workflow: doğrulama hatası");
  Error cap = Unavailable({"llm", "rag"});
  EXPECT_EQ(cap.Message(), "workflow: bu sunucuda şu node türleri çalıştırılamıyor: llm, rag");
  // ASSERT rather than EXPECT, since the next line dereferences this pointer.
  ASSERT_NE(errors::As<CapabilityError>(cap), nullptr);
  EXPECT_THAT(errors::As<CapabilityError>(cap)->Types, ElementsAre("llm", "rag"));
}

TEST(WorkflowStatus, Terminal) {
  EXPECT_FALSE(TerminalRunStatus("running"));
  EXPECT_FALSE(TerminalRunStatus("paused"));
  EXPECT_TRUE(TerminalRunStatus("succeeded"));
  EXPECT_TRUE(TerminalRunStatus("cancelled"));
  EXPECT_TRUE(ValidNodeType("transform"));
  // Types match in lower case only; Normalize is what turns " INPUT " into "input", so it has to
  // come before this test of the type.
  EXPECT_FALSE(ValidNodeType("LLM"));
}

TEST(WorkflowJSON, EmptyListsAndOptionalMembers) {
  Workflow w;
  w.ID = "wf_1";
  w.Name = "x";
  w.Nodes.push_back(node("a", "input"));
  // ordered_json keeps members in the order they were added, so the comparison fixes their order
  // too. An empty edge list is written as [], unset times as year 1, while the unset description,
  // label and config are left out.
  std::string text = kuvo::json::Encode(nlohmann::ordered_json(w.Clone()));
  EXPECT_EQ(text,
            R"({"id":"wf_1","userId":"","name":"x","nodes":[{"id":"a","type":"input",)"
            R"("position":{"x":0,"y":0}}],"edges":[],"createdAt":"0001-01-01T00:00:00Z",)"
            R"("updatedAt":"0001-01-01T00:00:00Z"})");
}

TEST(WorkflowJSON, DecodeReadsBackWhatIsWritten) {
  // Must be exactly what the encoder writes, down to -2 without a decimal point. The config keys
  // stand in alphabetical order because nlohmann::json sorts object keys when parsing; any other
  // order would not come back the same.
  const std::string text =
      R"({"id":"wf_1","userId":"u1","name":"Özet","description":"d","nodes":[)"
      R"({"id":"in","type":"input","position":{"x":1.5,"y":-2}},)"
      R"({"id":"c","type":"condition","label":"Kontrol","config":{"left":"{{prev}}",)"
      R"("nested":{"a":[1,2]},"op":"eq","right":"x"},"position":{"x":0,"y":0}}],)"
      R"("edges":[{"id":"e1","from":"in","to":"c"},{"id":"e2","from":"c","to":"in",)"
      R"("branch":"true"}],"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-02T10:00:00Z"})";
  auto w = DecodeWorkflow(nlohmann::json::parse(text));
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(kuvo::json::Encode(nlohmann::ordered_json(*w)), text);

  // Unknown members are ignored; absent and null ones stay zero.
  auto bare = DecodeWorkflow(nlohmann::json::parse(
      R"({"name":"x","nodes":null,"edges":[null],"extra":{"a":1},"description":null})"));
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_TRUE(bare->Nodes.empty());
  // A null list entry is kept as a zero edge, not dropped; a null list, as with nodes above, is
  // empty.
  ASSERT_EQ(bare->Edges.size(), 1u);
  EXPECT_EQ(bare->Edges[0].From, "");
}

TEST(WorkflowJSON, DecodeRefusesWrongTypes) {
  // Each text is well-formed JSON, so the refusal comes from DecodeWorkflow and not from the
  // parser. They put a wrong type at each depth: the root, a list, an entry, a member of an entry.
  // "dün" has the right type but is no timestamp.
  const char* cases[] = {
      R"([])",
      R"({"name":{"$ne":""}})",
      R"({"id":["wf_1"]})",
      R"({"nodes":{"id":"a"}})",
      R"({"nodes":["a"]})",
      R"({"nodes":[{"id":1}]})",
      R"({"nodes":[{"id":"a","type":{"x":1}}]})",
      R"({"nodes":[{"id":"a","config":"text"}]})",
      R"({"nodes":[{"id":"a","config":[1]}]})",
      R"({"nodes":[{"id":"a","position":[1,2]}]})",
      R"({"nodes":[{"id":"a","position":{"x":"1"}}]})",
      R"({"edges":[{"from":{"$gt":""}}]})",
      R"({"edges":[{"branch":true}]})",
      R"({"createdAt":"dün"})",
      R"({"updatedAt":5})",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(DecodeWorkflow(nlohmann::json::parse(text))) << text;
  }
}

TEST(Normalize, TrimsLowersAndNamesEdges) {
  Workflow w;
  w.Name = "  Rapor ";
  w.Nodes = {node(" start ", " INPUT "), node("ask", "llm")};
  // Only the second edge lacks an id. Its name is built from its one-based place in the whole list
  // and its trimmed ends: e2-start-ask. The first keeps its id, though x and y name no node.
  w.Edges = {edge("x", "y", "", "keep"), edge(" start", "ask ", " TRUE ")};
  Normalize(w);
  EXPECT_EQ(w.Name, "Rapor");
  EXPECT_EQ(w.Nodes[0].ID, "start");
  EXPECT_EQ(w.Nodes[0].Type, "input");
  EXPECT_EQ(w.Edges[0].ID, "keep");
  EXPECT_EQ(w.Edges[1].ID, "e2-start-ask");
  EXPECT_EQ(w.Edges[1].Branch, "true");
}

// One row of the Validate and Check tables; an empty want means the graph is accepted.
struct validateCase {
  const char* name;
  Workflow w;
  std::vector<FieldError> want;
};

// A cycle is reported at the node where it closes: in a to b to a, the edge out of b leads back to
// a, so a is named. An edge from a node to itself gets its own message and no cycle entry as well.
TEST(Validate, Table) {
  std::vector<Node> many;
  for (int i = 0; i < 101; ++i) many.push_back(node("n" + std::to_string(i), "transform"));
  Workflow unnamed = graph(many, {});
  unnamed.Name = "";

  // Reserved names are compared with case, so "Prev" is allowed once and its second use is the
  // duplicate. An exit holds one edge, and a refused edge still takes the exit over: with a linked
  // to b, c and d, the second edge is refused because of e1-a-b, the third because of e2-a-c. One
  // edge can collect several problems, as edges[1] does in the self loop case.
  std::vector<validateCase> cases = {
      {"valid", graph({node("a", "input"), node("b", "output")}, {edge("a", "b")}), {}},
      {"empty name and too many nodes stop early",
       unnamed,
       {{"name", "ad gerekli"}, {"nodes", "en fazla 100 node olabilir"}}},
      {"node ids",
       graph({node("", "input"), node("a b", "output"), node("prev", "output"),
              node("Prev", "output"), node("Prev", "output"), node(std::string(41, 'x'), "input")},
             {}),
       {{"nodes[0].id", "node kimliği gerekli"},
        {"nodes[1].id", "kimlik yalnızca harf, rakam, '_' ve '-' içerebilir (en fazla 40)"},
        {"nodes[2].id", "\"prev\" ayrılmış bir değişken adı; başka bir kimlik seç"},
        {"nodes[4].id", "bu kimlik tekrar ediyor: Prev"},
        {"nodes[5].id", "kimlik yalnızca harf, rakam, '_' ve '-' içerebilir (en fazla 40)"}}},
      {"node type, label and config size",
       graph({node("a", "magic"),
              [] {
                // 16400 characters are just over 16 KB (16384), and the label below is one over
                // its limit of 100.
                Node n = node("b", "transform", json{{"template", std::string(16400, 'x')}});
                n.Label = std::string(101, 'l');
                return n;
              }()},
             {}),
       {{"nodes[0].type", "bilinmeyen node türü: magic"},
        {"nodes[1].label", "etiket en fazla 100 karakter olabilir"},
        {"nodes[1].config", "config en fazla 16 KB olabilir"}}},
      {"condition branches",
       graph({node("c", "condition"), node("x", "output"), node("y", "output")},
             {edge("c", "x", " TRUE "), edge("c", "y")}),
       {{"edges[1].branch", "condition node'u için \"\" dalı geçersiz"}}},
      {"body only from loops",
       graph({node("t", "tool"), node("l", "loop"), node("x", "output"), node("y", "output")},
             {edge("t", "x", "body"), edge("l", "y", "body")}),
       {{"edges[0].branch", "tool node'u için \"body\" dalı geçersiz"}}},
      {"exit already claimed names the holding edge",
       graph({node("a", "transform"), node("b", "output"), node("c", "output"),
              node("d", "output")},
             {edge("a", "b"), edge("a", "c"), edge("a", "d")}),
       {{"edges[1]", "a node'unun \"\" çıkışı zaten e1-a-b bağlantısında kullanılıyor"},
        {"edges[2]", "a node'unun \"\" çıkışı zaten e2-a-c bağlantısında kullanılıyor"}}},
      {"edge ends, self loop, repeated id and into input",
       graph({node("a", "input"), node("b", "transform")},
             {edge("b", "a", "", "x"), edge("b", "b", "", "x"), edge("q", "z")}),
       {{"edges[0].to", "input node'una bağlantı girilemez"},
        {"edges[1].id", "bağlantı kimliği tekrar ediyor: x"},
        {"edges[1]", "node kendine bağlanamaz"},
        {"edges[1]", "b node'unun \"\" çıkışı zaten x bağlantısında kullanılıyor"},
        {"edges[2].from", "kaynak node yok: q"},
        {"edges[2].to", "hedef node yok: z"}}},
      {"cycle reported where it closes",
       graph({node("a", "transform"), node("b", "transform")}, {edge("a", "b"), edge("b", "a")}),
       {{"edges", "döngü var (node'lar geri bağlanamaz; tekrar için loop node'u kullan): a"}}},
      {"loop body running back is a cycle",
       graph({node("i", "input"), node("l", "loop"), node("t", "transform")},
             {edge("i", "l"), edge("l", "t", "body"), edge("t", "l")}),
       {{"edges", "döngü var (node'lar geri bağlanamaz; tekrar için loop node'u kullan): l"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Validate(c.w), c.want) << c.name;
  }
}

// With two inputs there is no single start to walk from, so the unlinked j is not reported as
// unreachable.
TEST(Check, Table) {
  json prompt = {{"prompt", "{{input}}"}};
  // A null prompt and a query of spaces both count as missing. Reachability problems come before
  // settings, so nodes[3] is listed ahead of nodes[1]. In the condition case "EQ" passes while "
  // eq" does not: the operator's case is ignored, but its spaces are not trimmed.
  std::vector<validateCase> cases = {
      {"runnable",
       graph({node("i", "input"), node("m", "llm", prompt), node("o", "output")},
             {edge("i", "m"), edge("m", "o")}),
       {}},
      {"save problems come back alone",
       graph({node("i", "input"), node("prev", "output")}, {}),
       {{"nodes[1].id", "\"prev\" ayrılmış bir değişken adı; başka bir kimlik seç"}}},
      {"no output",
       graph({node("i", "input")}, {}),
       {{"nodes", "en az bir output node'u gerekli"}}},
      {"two inputs give no reachability items",
       graph({node("i", "input"), node("j", "input"), node("o", "output")}, {edge("i", "o")}),
       {{"nodes", "tam olarak bir input node'u gerekli (var: 2)"}}},
      {"unreachable node and missing settings",
       graph({node("i", "input"), node("m", "llm", json{{"prompt", nullptr}}), node("o", "output"),
              node("r", "rag", json{{"query", "  "}})},
             {edge("i", "m"), edge("m", "o")}),
       {{"nodes[3]", "\"r\" input'tan ulaşılamıyor (bağlantısız node)"},
        {"nodes[1].config.prompt", "LLM node'u için prompt gerekli"},
        {"nodes[3].config.query", "RAG node'u için sorgu gerekli"}}},
      {"loop needs items and a body; reached only through body counts",
       graph({node("i", "input"), node("l", "loop"), node("o", "output"),
              node("k", "loop", json{{"items", "{{input}}"}}), node("t", "tool", json{{"name", "x"}})},
             {edge("i", "l"), edge("l", "o"), edge("o", "k")}),
       {{"nodes[4]", "\"t\" input'tan ulaşılamıyor (bağlantısız node)"},
        {"nodes[1].config.items", "loop node'u için items gerekli"},
        {"nodes[1]", "loop node'unun 'body' çıkışı bağlı olmalı"},
        {"nodes[3]", "loop node'unun 'body' çıkışı bağlı olmalı"}}},
      {"a save problem hides every run check",
       graph({node("i", "input"), node("c", "condition", json{{"op", " eq"}}), node("o", "output"),
              node("d", "condition", json{{"op", "EQ"}})},
             {edge("i", "c"), edge("c", "o", "true"), edge("i", "d", "", "x2")}),
       {{"edges[2]", "i node'unun \"\" çıkışı zaten e1-i-c bağlantısında kullanılıyor"}}},
      {"condition checks",
       graph({node("i", "input"), node("c", "condition", json{{"op", " eq"}}), node("o", "output"),
              node("d", "condition", json{{"op", "EQ"}})},
             {edge("i", "c"), edge("c", "o", "true"), edge("c", "d", "false")}),
       {{"nodes[1].config.op", "geçersiz operatör:  eq"},
        {"nodes[3]", "condition node'unun en az bir dalı (true/false) bağlı olmalı"}}},
      {"other required settings",
       graph({node("i", "input"), node("s", "skill"), node("t", "tool"), node("x", "transform"),
              node("o", "output")},
             {edge("i", "s"), edge("s", "t"), edge("t", "x"), edge("x", "o")}),
       {{"nodes[1].config.query", "skill node'u için sorgu gerekli"},
        {"nodes[2].config.name", "tool node'u için tool adı gerekli"},
        {"nodes[3].config.template", "transform node'u için şablon gerekli"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check(c.w), c.want) << c.name;
  }
}

TEST(Meta, JSONShape) {
  Meta m;
  m.Available = {{"input", true}, {"rag", false}};
  m.Ops = {"eq"};
  m.Reserved = {"input"};
  m.Limits.MaxNodes = 100;
  m.Limits.RunTimeoutSeconds = 300;
  std::string text = kuvo::json::Encode(nlohmann::ordered_json(m));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("available":{"input":true,"rag":false})"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("runTimeoutSeconds":300)"));
  // The counts and names below are fixed, so adding an operator or a reserved name must be matched
  // here.
  EXPECT_THAT(Operators(), ::testing::SizeIs(12));
  EXPECT_THAT(ReservedNames(), ElementsAre("input", "prev", "item", "index", "conversationId"));
  EXPECT_THAT(Check(graph({node("i", "input"), node("o", "output")}, {edge("i", "o")})),
              IsEmpty());
}

}  // namespace
}  // namespace kuvo::workflow
