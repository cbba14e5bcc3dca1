// Workflows through the real binary: one saved and run over REST, its execution read back as the
// run goes on in the background with the model behind the start-up's adapters.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using json = nlohmann::json;

// Adds nothing to ServerTest but a suite name. Each test saves a graph with a POST answered 201,
// then starts it with a second one answered 202, which returns an execution id while the run goes
// on in the background. How the run ended is then read either by polling that execution or, once
// the server has been stopped, from its log.
class WorkflowTest : public ServerTest {};

TEST_F(WorkflowTest, RunOverRestAndReadItsExecution) {
  ollama_.ScriptChat({testing::Chunk("Kısa özet: "), testing::Chunk("hava güzel."),
                      testing::Done(12, 4)});
  StartServer();
  // The nodes form a chain, each fed by the one before. {{input}} is the text given to the run and
  // {{prev}} the output of the previous node, so the model's "Kısa özet: hava güzel." leaves the
  // transform as "Kısa özet: hava güzel. [bitti]".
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

  // A reply without an execution or a status counts as still running, so polling goes on until a
  // status other than "running" is seen.
  json done = PollJSON("/api/workflows/runs/" + exec, [](const json& body) {
    return body.value("execution", json::object()).value("status", "running") != "running";
  })["execution"];
  ASSERT_EQ(done["status"], "succeeded") << done.dump();
  EXPECT_EQ(done["output"], "Kısa özet: hava güzel. [bitti]");
  // The input and output nodes are recorded as steps too, so four nodes give four steps and the
  // llm node is at index 1.
  ASSERT_EQ(done["steps"].size(), 4u) << done.dump();
  EXPECT_EQ(done["steps"][1]["nodeType"], "llm");
  EXPECT_EQ(done["steps"][1]["status"], "ok");
  // The token counts are those the scripted Done(12, 4) reported.
  EXPECT_EQ(done["promptTokens"], 12);
  EXPECT_EQ(done["completionTokens"], 4);

  // The model was asked with the templated prompt.
  auto bodies = ollama_.Bodies("/api/chat");
  ASSERT_EQ(bodies.size(), 1u);
  // Searching the dumped request finds the prompt wherever it stands in it. dump() leaves UTF-8 as
  // it is, so the Turkish letters match without escapes.
  EXPECT_NE(bodies[0].dump().find("Özetle: Bugün hava güneşli ve ılık."), std::string::npos)
      << bodies[0].dump();

  HttpReply list = HttpDo("GET", URL("/api/workflows/runs?workflowId=" + id));
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.Json()["count"], 1);
  EXPECT_EQ(list.Json()["items"][0]["id"], exec);
}

// A graceful stop while a run's program runs and a slow request is still being answered: the
// signal kills the program, but the run is cancelled before that, so the step that would write
// down the program's end never runs, and the run is not told succeeded.
TEST_F(WorkflowTest, AStopWhileItsProgramRunsCancelsTheRunBeforeItsNextStep) {
  // The settings let sys.exec run /bin/sh without being refused. The shutdown time of 20 s leaves
  // ample room for the 3 s request below, so the stop can end gracefully.
  StartServer({{"TOOL_EXEC_ENABLED", "true"},
               {"TOOL_EXEC_ALLOW", "/bin/sh"},
               {"TOOL_ALLOW_CRITICAL", "true"},
               {"TOOL_DEFAULT_PERMISSIONS", "read,write,execute,delete,system"},
               {"HTTP_SHUTDOWN_TIMEOUT", "20s"}});
  // The shell first creates the file "started", which tells the test that the program is running.
  // The exec then puts sleep in the shell's place, so killing the process ends the sleep itself
  // and leaves no child behind. The kayit node would write its file only after yedek has ended.
  const json graph = {
      {"name", "Gece yedeği"},
      {"nodes",
       {{{"id", "in"}, {"type", "input"}},
        {{"id", "yedek"},
         {"type", "tool"},
         {"config",
          {{"name", "sys.exec"},
           {"input",
            {{"program", "/bin/sh"}, {"args", {"-c", ": > started; exec sleep 30"}}}}}}},
        {{"id", "kayit"},
         {"type", "tool"},
         {"config",
          {{"name", "fs.write_text"},
           {"input",
            {{"path", "kayit.txt"},
             {"content", "Yedek programı bitti, çıkış kodu {{yedek.exitCode}}"}}}}}},
        {{"id", "out"}, {"type", "output"}}}},
      {"edges",
       {{{"from", "in"}, {"to", "yedek"}},
        {{"from", "yedek"}, {"to", "kayit"}},
        {{"from", "kayit"}, {"to", "out"}}}}};
  HttpReply saved = HttpDo("POST", URL("/api/workflows"), graph.dump());
  ASSERT_EQ(saved.status, 201) << saved.body;
  const std::string id = saved.Json()["workflow"]["id"];
  HttpReply run = HttpDo("POST", URL("/api/workflows/" + id + "/run"), "{}");
  ASSERT_EQ(run.status, 202) << run.body;
  const std::string exec = run.Json()["execution"]["id"];
  const auto started = dir_ / "tools" / "started";
  // Waits up to 3000 x 10 ms, about 30 s, and leaves as soon as the file is there.
  for (int i = 0; i < 3000 && !std::filesystem::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(started)) << proc_->Stdout();

  // The slow request: a model listing the model server takes its time to answer.
  const std::size_t listings = ollama_.Count("/api/tags");
  testing::OllamaReply slowTags = testing::JSONReply({{"models", json::array()}});
  slowTags.head_delay = std::chrono::seconds(3);
  ollama_.QueueTags(slowTags);
  // HttpDo blocks until the answer comes, so it needs its own thread for the signal to be sent
  // meanwhile. What it returns does not matter here.
  std::thread slow([&] { (void)HttpDo("GET", URL("/api/models")); });
  for (int i = 0; i < 3000 && ollama_.Count("/api/tags") == listings; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  proc_->Signal(SIGTERM);
  auto st = proc_->Wait(std::chrono::seconds(30));
  // Joined before the first ASSERT that follows: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  slow.join();
  ASSERT_TRUE(st.has_value()) << proc_->Stdout();
  EXPECT_EQ(st->code, 0) << proc_->Stderr();
  const std::string out = proc_->Stdout();
  const std::size_t line = out.find("msg=\"akış yürütmesi bitti\" execution=" + exec);
  ASSERT_NE(line, std::string::npos) << out;
  // Cuts out the one log line of this execution, so that a status or an error on another line
  // cannot satisfy the checks. If the line has no newline after it, substr stops at the end of the
  // output.
  const std::string finished = out.substr(line, out.find('\n', line) - line);
  EXPECT_NE(finished.find("status=cancelled"), std::string::npos) << finished;
  EXPECT_NE(finished.find("err=\"sunucu kapanırken yürütme iptal edildi\""), std::string::npos)
      << finished;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tools" / "kayit.txt"));
}

// A tool node whose tool asks for a confirmation has done nothing: the run fails at that step
// with the reason, and the output node that would announce the record never runs.
TEST_F(WorkflowTest, ARunDoesNotPassAConfirmationFormOffAsDone) {
  StartServer();
  // The input of biz.add carries no "confirmed", which is what makes the tool ask. The output
  // template would turn "Ayşe" into "Ayşe eklendi", claiming a record that was never made.
  const json graph = {
      {"name", "Müşteri kaydı"},
      {"nodes",
       {{{"id", "in"}, {"type", "input"}},
        {{"id", "ekle"},
         {"type", "tool"},
         {"label", "Müşteri ekle"},
         {"config",
          {{"name", "biz.add"},
           {"input", {{"collection", "customers"}, {"data", {{"name", "{{input}}"}}}}}}}},
        {{"id", "out"}, {"type", "output"}, {"config", {{"template", "{{input}} eklendi"}}}}}},
      {"edges", {{{"from", "in"}, {"to", "ekle"}}, {{"from", "ekle"}, {"to", "out"}}}}};
  HttpReply saved = HttpDo("POST", URL("/api/workflows"), graph.dump());
  ASSERT_EQ(saved.status, 201) << saved.body;
  const std::string id = saved.Json()["workflow"]["id"];
  HttpReply run = HttpDo("POST", URL("/api/workflows/" + id + "/run"), R"({"input":"Ayşe"})");
  ASSERT_EQ(run.status, 202) << run.body;
  const std::string exec = run.Json()["execution"]["id"];

  json done = PollJSON("/api/workflows/runs/" + exec, [](const json& body) {
    return body.value("execution", json::object()).value("status", "running") != "running";
  })["execution"];
  // The same reason is expected twice: bare in the failed step, and with the node's label "Müşteri
  // ekle: " in front as the error of the whole run.
  const std::string reason =
      "biz.add onay istedi; akışta onay formunu gösterecek kimse olmadığı için işlem YAPILMADI. "
      "Akışta onay vermek için düğümün input alanına \"confirmed\": true ekleyin";
  EXPECT_EQ(done["status"], "failed") << done.dump();
  EXPECT_EQ(done["error"], "Müşteri ekle: " + reason);
  EXPECT_FALSE(done.contains("output")) << done.dump();
  // Of the three nodes only the input and the tool left a step, so the run stopped before the
  // output node.
  ASSERT_EQ(done["steps"].size(), 2u) << done.dump();
  EXPECT_EQ(done["steps"][1]["nodeId"], "ekle");
  EXPECT_EQ(done["steps"][1]["status"], "error");
  EXPECT_EQ(done["steps"][1]["error"], reason);
  // The store's file does not exist either, so the tool wrote nothing before it asked.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "biz" / "records.json"));
}

}  // namespace
}  // namespace kuvo::e2e
