// Workflows through the real binary: one saved and run over REST, its execution read back as the
// run goes on in the background with the model behind the start-up's adapters.

#include <gtest/gtest.h>

#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using json = nlohmann::json;

class WorkflowTest : public ServerTest {};

TEST_F(WorkflowTest, RunOverRestAndReadItsExecution) {
  ollama_.ScriptChat({testing::Chunk("Kısa özet: "), testing::Chunk("hava güzel."),
                      testing::Done(12, 4)});
  StartServer();
  const json graph = json::parse(R"({
    "name": "Özetle",
    "nodes": [
      {"id": "in", "type": "input"},
      {"id": "ozet", "type": "llm", "config": {"prompt": "Özetle: {{input}}"}},
      {"id": "son", "type": "transform", "config": {"template": "{{prev}} [bitti]"}},
      {"id": "out", "type": "output"}
    ],
    "edges": [{"from": "in", "to": "ozet"}, {"from": "ozet", "to": "son"},
              {"from": "son", "to": "out"}]
  })");
  HttpReply saved = HttpDo("POST", URL("/api/workflows"), graph.dump());
  ASSERT_EQ(saved.status, 201) << saved.body;
  const std::string id = saved.Json()["workflow"]["id"];

  HttpReply run = HttpDo("POST", URL("/api/workflows/" + id + "/run"),
                         R"({"input":"Bugün hava güneşli ve ılık."})");
  ASSERT_EQ(run.status, 202) << run.body;
  json started = run.Json()["execution"];
  EXPECT_EQ(started["status"], "running");
  const std::string exec = started["id"];

  json done = PollJSON("/api/workflows/runs/" + exec, [](const json& body) {
    return body.value("execution", json::object()).value("status", "running") != "running";
  })["execution"];
  ASSERT_EQ(done["status"], "succeeded") << done.dump();
  EXPECT_EQ(done["output"], "Kısa özet: hava güzel. [bitti]");
  ASSERT_EQ(done["steps"].size(), 4u) << done.dump();
  EXPECT_EQ(done["steps"][1]["nodeType"], "llm");
  EXPECT_EQ(done["steps"][1]["status"], "ok");
  EXPECT_EQ(done["promptTokens"], 12);
  EXPECT_EQ(done["completionTokens"], 4);

  // The model was asked with the templated prompt.
  auto bodies = ollama_.Bodies("/api/chat");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].dump().find("Özetle: Bugün hava güneşli ve ılık."), std::string::npos)
      << bodies[0].dump();

  HttpReply list = HttpDo("GET", URL("/api/workflows/runs?workflowId=" + id));
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.Json()["count"], 1);
  EXPECT_EQ(list.Json()["items"][0]["id"], exec);
}

}  // namespace
}  // namespace kuvo::e2e
