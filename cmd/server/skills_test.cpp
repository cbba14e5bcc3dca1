/*
 * Checks the embedding start-up and the three adapters against in-memory repositories, a fake
 * embedder and a fake Ollama server. What the background threads do is observed through a
 * capturing logger, whose records are polled for expected messages. The tool tests share
 * ToolWiring, which builds the real registry and executor and joins them to a skill service
 * through the adapters. The last test takes a registered skill the whole way, from the service
 * through the retriever and the agent to the request body the model server receives.
 */
#include "cmd/server/skills.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/server/test_support.hpp"
#include "cmd/server/tools.hpp"
#include "internal/agent/agent.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"
#include "internal/llm/ollama/ollama.hpp"
#include "internal/prompt/prompt.hpp"
#include "internal/skill/memory_repo.hpp"
#include "internal/skill/test_fakes.hpp"
#include "internal/tool/test_fakes.hpp"
#include "testing/fake_ollama.hpp"

namespace kuvo::server {
namespace {

using nlohmann::json;
using testing::configWith;
using testing::TempDir;

// Nothing cancels this root context, so only contexts derived from it can end.
const Context bg = Context::Background();

// Leaves the ID and the executor type unset. Tests that write straight to the repository set an ID
// themselves; those that go through Register take the ID from its result.
skill::Skill echoSkill(std::string name = "echo_message") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Description = "Verilen mesajı aynen yankılar";
  s.Status = "active";
  s.ExecutorConfig = json{{"tool", "kuvo.echo"}};
  return s;
}

// The first record with the message; null when there is none.
json record(const log::Capture& cap, std::string_view msg) {
  // A record without a "msg" key reads as an empty string here instead of throwing.
  for (const json& r : cap.sink->Records()) {
    if (r.value("msg", "") == msg) return r;
  }
  return nullptr;
}

// Waits for a line the background threads write; generous, never a fixed sleep.
bool waitForLine(const log::Capture& cap, std::string_view msg) {
  // A line that never comes costs 60 seconds and then gives false, so the caller's assertion fails
  // rather than the test hanging.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (!record(cap, msg).is_null()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A working embedder is passed in, so the missing model name alone must switch the feature off.
// The refused semantic search shows that the service was not given the embedder, and the zero
// count that no warm-up ran.
TEST(SetupSkillEmbedding, OffWithoutAnEmbeddingModel) {
  auto cap = log::NewCaptureLogger(log::Level::kDebug, log::Format::kJSON);
  auto svc = std::make_shared<skill::Service>(skill::NewMemoryRepo(), nullptr, cap.logger);
  auto embedder = std::make_shared<skill::testing::FakeEmbedder>();
  auto stop = setupSkillEmbedding(bg, svc, embedder, cap.logger, configWith({}));
  stop();
  EXPECT_FALSE(
      record(cap, "skill embedding kapalı (OLLAMA_EMBED_MODEL boş): arama yalnızca anahtar "
                  "kelimeyle çalışır")
          .is_null());
  EXPECT_TRUE(errors::Is(svc->Search(bg, {.Query = "x", .Mode = "semantic"}).error(),
                         skill::ErrEmbedderMissing));
  EXPECT_EQ(embedder->Count(), 0u);
}

TEST(SetupSkillEmbedding, WarmsUpAndFillsInTheBackground) {
  auto cap = log::NewCaptureLogger(log::Level::kDebug, log::Format::kJSON);
  auto repo = skill::NewMemoryRepo();
  skill::Skill s = echoSkill();
  s.ID = "skill_1";
  ASSERT_FALSE(repo->Create(bg, s));
  auto svc = std::make_shared<skill::Service>(repo, nullptr, cap.logger);
  auto embedder = std::make_shared<skill::testing::FakeEmbedder>();
  embedder->SetFallback({1, 0});

  auto stop = setupSkillEmbedding(bg, svc, embedder, cap.logger,
                                  configWith({{"OLLAMA_EMBED_MODEL", "nomic-embed-text"}}));
  // Needs no wait, since this line is written on the calling thread before either background
  // thread starts. If it were missing, indexing the null record would give null and the comparison
  // would fail without a crash.
  EXPECT_EQ(record(cap, "skill embedding etkin")["model"], "nomic-embed-text");
  // Both lines are awaited before stop, because stop cancels both threads and could cut off work
  // that has not finished.
  ASSERT_TRUE(waitForLine(cap, "skill embedding dolduruldu"));
  ASSERT_TRUE(waitForLine(cap, "embedding modeli ısıtıldı"));
  stop();
  // The embedder's fallback vector must have reached the stored skill, not just the log.
  EXPECT_EQ(repo->Get(bg, "skill_1")->Embedding, (std::vector<float>{1, 0}));
  const auto calls = embedder->Calls();
  // Searched for rather than expected at an index: the two threads call the embedder concurrently,
  // so the order of its calls is not fixed.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "kuvo hazır"), calls.end());
}

// Calls the fill directly on the test's own thread, so its log is complete on return and nothing
// has to be polled.
TEST(SetupSkillEmbedding, BackfillReportsHowItWent) {
  struct Case {
    std::string label;
    bool cancelled;    // the job context has already ended
    bool has_vector;   // the stored skill already has one
    std::string line;  // empty: nothing is logged
  };
  const std::vector<Case> cases = {
      {"fills", false, false, "skill embedding dolduruldu"},
      {"nothing to fill", false, true, ""},
      {"job ended", true, false, "skill embedding doldurma yarıda kesildi"},
  };
  for (const Case& c : cases) {
    auto cap = log::NewCaptureLogger(log::Level::kDebug, log::Format::kJSON);
    auto repo = skill::NewMemoryRepo();
    skill::Skill s = echoSkill();
    s.ID = "skill_1";
    // A skill that already has a vector is left alone by a reindex without force, so embedded and
    // failed both stay at zero and the fill is silent.
    if (c.has_vector) s.Embedding = {0, 1};
    ASSERT_FALSE(repo->Create(bg, s));
    skill::Service svc(repo, nullptr, cap.logger);
    auto embedder = std::make_shared<skill::testing::FakeEmbedder>();
    embedder->SetFallback({1, 0});
    svc.SetEmbedder(embedder);
    auto [job, cancel] = WithCancel(bg);
    // Ends the job before the fill starts, which makes the interrupted case independent of timing.
    if (c.cancelled) cancel();

    backfillSkillEmbeddings(job, svc, *cap.logger);
    cancel();

    auto lines = cap.sink->Records();
    if (c.line.empty()) {
      // The service logs to the same capture, so this also proves that the service itself wrote
      // nothing.
      EXPECT_TRUE(lines.empty()) << c.label << ": " << cap.sink->Text();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.label;
    EXPECT_EQ(lines[0]["msg"], c.line) << c.label;
    if (c.line == "skill embedding dolduruldu") {
      // One stored skill without a vector gives one scanned, one embedded and none failed.
      EXPECT_EQ(lines[0]["taranan"], 1);
      EXPECT_EQ(lines[0]["üretilen"], 1);
      EXPECT_EQ(lines[0]["başarısız"], 0);
    }
  }
}

TEST(SkillRetriever, MapsHitsAndSkipsBlankQueries) {
  auto repo = skill::NewMemoryRepo();
  auto add = [&](std::string name, std::string type, json config) {
    skill::Skill s;
    s.ID = "skill_" + name;
    s.Name = name;
    s.Description = "rapor hazırlar";
    s.Status = "active";
    s.ExecutorType = std::move(type);
    s.ExecutorConfig = std::move(config);
    // ASSERT_FALSE returns only from the lambda, which therefore has to return void; the test body
    // goes on after a failure here.
    ASSERT_FALSE(repo->Create(bg, s));
  };
  // The three skills go straight into the repository, not through Register, so odd configurations
  // can be stored. They share a description that contains the query word, so they differ only in
  // how their tool is read: a padded name, a number, and a tool key on an llm skill.
  add("a_tool", "tool", json{{"tool", " kuvo.echo "}});
  add("b_number", "tool", json{{"tool", 42}});
  add("c_llm", "llm", json{{"tool", "kuvo.echo"}, {"prompt", "p"}});
  // No embedder is set on this service, so the hybrid search has only the text to go by.
  skillRetriever retriever(std::make_shared<skill::Service>(repo, nullptr));

  EXPECT_TRUE(retriever.TopSkills(bg, "   ", 5).empty());
  auto got = retriever.TopSkills(bg, "rapor", 5);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "a_tool");
  EXPECT_EQ(got[0].Description, "rapor hazırlar");
  EXPECT_EQ(got[0].Tool, "kuvo.echo");
  EXPECT_DOUBLE_EQ(got[0].Score, 1);
  // The number 42 is no usable tool name, and the llm skill's tool is ignored, so both give an
  // empty string. The skill itself is still returned.
  EXPECT_EQ(got[1].Tool, "");
  EXPECT_EQ(got[2].Tool, "");
  // Three skills match, so a single result shows that the limit reaches the search.
  EXPECT_EQ(retriever.TopSkills(bg, "rapor", 1).size(), 1u);
}

// The real tool system behind the skill service, as start-up wires it.
struct ToolWiring {
  // Members are built in this order and destroyed in reverse: the directory outlives the tools
  // rooted in it, and the capture exists before the skill service takes its logger.
  TempDir dir;
  log::Capture cap = log::NewCaptureLogger();
  std::shared_ptr<tool::testing::FakeRecorder> audit =
      std::make_shared<tool::testing::FakeRecorder>();
  toolStack tools;
  std::shared_ptr<skill::Service> skills =
      std::make_shared<skill::Service>(skill::NewMemoryRepo(), nullptr, cap.logger);

  ToolWiring() {
    auto made = setupTools(bg, tool::NewMemoryRepo(), nullptr, audit, cap.logger,
                           configWith({{"TOOL_FS_ROOT", dir / "tools"}}));
    // A constructor cannot use the ASSERT macros, which return from the function, so the failure
    // is recorded here and the next line guards the dereference.
    EXPECT_TRUE(made.has_value());
    if (made) tools = *made;
    skills->SetTools(std::make_shared<toolChecker>(tools.registry),
                     std::make_shared<toolRunner>(tools.executor));
  }
};

TEST(SkillTools, CheckerKnowsExactNames) {
  ToolWiring w;
  toolChecker checker(w.tools.registry);
  EXPECT_TRUE(checker.HasTool(bg, "kuvo.echo"));
  // The registry's own name is lower case, so a spelling that differs only in case must be
  // refused.
  EXPECT_FALSE(checker.HasTool(bg, "KUVO.ECHO"));
  EXPECT_FALSE(checker.HasTool(bg, "yok.tool"));

  skill::Skill unknown = echoSkill();
  unknown.ExecutorConfig = json{{"tool", "yok.tool"}};
  // The checker's answer has to reach registration: a skill that names an unknown tool is refused,
  // with the error placed on its executor configuration.
  auto refused = w.skills->Register(bg, unknown);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(errors::As<skill::ValidationError>(refused.error())->Errors.back().Field,
            "executorConfig");
}

TEST(SkillTools, RunUnderTheCallersPolicy) {
  ToolWiring w;
  // The default policy may execute; this user may only read.
  w.tools.grants->SetPolicy("narrow", tool::Policy{tool::PermRead});
  auto s = w.skills->Register(bg, echoSkill());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  const json args = {{"message", "merhaba"}};

  auto denied = w.skills->ExecuteSkill(bg, s->ID, args, "narrow", "");
  ASSERT_FALSE(denied.has_value());
  EXPECT_NE(errors::As<tool::PermissionError>(denied.error()), nullptr)
      << denied.error().Message();

  // Neither "u1" nor the empty user was given a policy, so both run under the default one.
  for (std::string user : {"u1", ""}) {
    auto ran = w.skills->ExecuteSkill(bg, s->ID, args, user, "");
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
    EXPECT_EQ(ran->Tool, "kuvo.echo");
    EXPECT_FALSE(ran->Output.empty());
  }

  auto entries = w.audit->Entries();
  // The refused call is audited too. The entries follow the order of the calls: "narrow" first,
  // then "u1", then the call without a user.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].UserID, "narrow");
  EXPECT_EQ(entries[0].Result, "denied");
  EXPECT_EQ(entries[0].Actor, "agent");
  EXPECT_EQ(entries[1].UserID, "u1");
  EXPECT_EQ(entries[1].Result, "success");
  EXPECT_EQ(entries[2].UserID, "");
}

// A chat turn of the real agent finds the active skill and names it, with its tool, in the
// system prompt the model receives; drafts stay out.
TEST(SkillTools, ActiveSkillReachesTheChatPrompt) {
  ToolWiring w;
  ASSERT_TRUE(w.skills->Register(bg, echoSkill()).has_value());
  // Differs from the active skill only in name and status, so its absence from the prompt can only
  // come from the status.
  skill::Skill draft = echoSkill("echo_draft");
  draft.Status = "draft";
  ASSERT_TRUE(w.skills->Register(bg, draft).has_value());

  kuvo::testing::FakeOllama ollama;
  auto conversations = conversation::NewService(std::make_shared<conversation::MemoryRepo>());
  auto client = ollama::New(ollama.BaseURL(), "test-model", std::chrono::seconds(30));
  client->WithRetry(1, std::chrono::milliseconds(0));
  auto chat = agent::New(conversations, client, prompt::Default(), nullptr, w.cap.logger,
                         agent::Config{});
  chat->SetTools(std::make_shared<agentRunner>(w.tools.executor),
                 std::make_shared<agentCatalog>(w.tools.registry, w.tools.grants));
  chat->SetSkills(std::make_shared<skillRetriever>(w.skills));

  auto conv = conversations->Create(bg, "u1");
  ASSERT_TRUE(conv.has_value());
  agent::Input in;
  in.UserID = "u1";
  in.ConversationID = conv->ID;
  in.RequestID = "req-1";
  // Shares the words "mesajı" and "yankılar" with the skill's description. The skill service has
  // no embedder here, so the match has to come from the text.
  in.Payload.Text = "Bu mesajı yankılar mısın?";
  // The replies are dropped; the test looks only at what was sent to the model.
  chat->HandleText(bg, [](protocol::Outbound) {}, in);
  chat->Close(bg);

  auto bodies = ollama.Bodies("/api/chat");
  ASSERT_FALSE(bodies.empty());
  // The first message of the first chat request is the system prompt.
  const std::string system = bodies[0]["messages"][0]["content"].get<std::string>();
  // The expected line joins the skill's name, its description and its tool, so it fails if the
  // retriever loses any of the three.
  EXPECT_NE(system.find("- echo_message: Verilen mesajı aynen yankılar — gerekirse `kuvo.echo` "
                        "aracını çağırabilirsin"),
            std::string::npos)
      << system;
  EXPECT_EQ(system.find("echo_draft"), std::string::npos);
}

}  // namespace
}  // namespace kuvo::server
