// A chat turn against the window its requests are sent with, as start-up wires it: the tools it
// registers by default, memory recall and learning, the runtime settings and the Ollama client,
// with the model played by a loopback fake that records every request.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/server/adapters.hpp"
#include "cmd/server/memory.hpp"
#include "cmd/server/test_support.hpp"
#include "cmd/server/tools.hpp"
#include "internal/agent/agent.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"
#include "internal/ctxmgr/ctxmgr.hpp"
#include "internal/llm/ollama/ollama.hpp"
#include "internal/memory/learn.hpp"
#include "internal/memory/memory.hpp"
#include "internal/persona/persona.hpp"
#include "internal/prompt/prompt.hpp"
#include "internal/settings/settings.hpp"
#include "internal/tool/repository.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_ollama.hpp"

namespace kuvo::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

const Context bg = Context::Background();

// carries() compares this text for equality, so a request holding a trimmed, shortened or
// annotated copy of it does not count as carrying it.
const std::string kMessage =
    "Merhaba! Geçen hafta konuştuğumuz proje planını yeniden ele almak istiyorum. Önce bu "
    "paragraftaki kelimeleri sayar mısın? Sonra ekipteki görev dağılımını kısaca özetle; "
    "teslim tarihi ayın yirmisi, ona göre bir öneri de yaz lütfen.";

// The estimate of a request as it went out: its messages and the tools it offered.
int sentCost(const ordered_json& body) {
  // The sum uses the estimator of ctxmgr itself, so tests compare a request with its window in the
  // unit used for budgeting, not in real model tokens. A body without a "tools" key is priced with
  // an empty tool list.
  int cost = 0;
  for (const auto& m : body["messages"]) {
    // Each message costs 4 tokens on top of its text: one estimated at 100 counts as 104, so many
    // short messages weigh more than their text alone.
    cost += ctxmgr::EstimateTokens(m["content"].get<std::string>()) + 4;
  }
  std::vector<llm::ToolSpec> tools;
  if (body.contains("tools")) {
    for (const auto& t : body["tools"]) {
      llm::ToolSpec spec;
      spec.Name = t["function"]["name"];
      spec.Description = t["function"].value("description", "");
      if (t["function"].contains("parameters")) {
        // The body is ordered_json while the schema is built as plain json, so the parameters pass
        // through their text form. A tool sent without parameters keeps the spec's default schema.
        spec.InputSchema = json::parse(t["function"]["parameters"].dump());
      }
      tools.push_back(std::move(spec));
    }
  }
  return cost + ctxmgr::ToolTokenCost(tools);
}

// Only user messages count, and only on equality. The same words quoted in the system prompt or
// inside a longer message give false.
bool carries(const ordered_json& body, const std::string& text) {
  for (const auto& m : body["messages"]) {
    if (m["role"] == "user" && m["content"] == text) return true;
  }
  return false;
}

// An extraction request is recognised by its first message being exactly the learning instruction.
// The body must hold at least one message, because indexing a const array past its end is
// undefined.
bool isExtraction(const ordered_json& body) {
  return body["messages"][0]["content"] == std::string(memory::learnInstruction());
}

// Recall and profiles of fixed sizes, as a user who has chatted and stored documents has them.
struct fixedKnowledge : agent::KnowledgeRetriever {
  // Fills the whole limit it is given with 900-character passages, so the load grows with what the
  // agent asks for. Each passage repeats its own letter ('k', 'l', 'm' and so on), so no two are
  // equal.
  std::vector<agent::Passage> Passages(const Context&, const std::string&, const std::string&,
                                       int limit) override {
    std::vector<agent::Passage> out;
    for (int i = 0; i < limit; ++i) {
      out.push_back({"Belge " + std::to_string(i), "", std::string(900, static_cast<char>('k' + i)),
                     0.9});
    }
    return out;
  }
};
struct fixedMemories : agent::MemoryRecaller {
  // Like the passages, this always returns as many memories as asked for. The number in each text
  // keeps them distinct, and 220 filler characters give every one a noticeable cost.
  std::vector<agent::Recalled> Recall(const Context&, const std::string&, const std::string&,
                                      int limit) override {
    std::vector<agent::Recalled> out;
    for (int i = 0; i < limit; ++i) {
      out.push_back({"fact", "Kullanıcı bilgisi " + std::to_string(i) + ": " + std::string(220, 'm'),
                     0.9});
    }
    return out;
  }
};
// Gives any user one profile whose instructions are a run of n 'p' characters. A test can then
// look for the full run in the system prompt: a profile shortened by even one character would not
// match.
struct fixedProfile : agent::PersonaSource {
  std::size_t size;
  explicit fixedProfile(std::size_t n) : size(n) {}
  std::vector<agent::Persona> ActiveProfiles(const Context&, const std::string&) override {
    return {{"Resmi", "Danışman", std::string(size, 'p'), ""}};
  }
};

// The first line of the part about tools, which a request offering no tool must not carry.
constexpr std::string_view kToolPart = "Araç (tool) kullanımı";

// The server's chat path over a fake model.
struct chatServer {
  // Members are destroyed in reverse order of declaration. The directory, the fake model and the
  // log capture come first so that they outlive the bus, the memory parts and the agent, which are
  // built on them.
  testing::TempDir dir;
  kuvo::testing::FakeOllama ollama;
  log::Capture logs = log::NewCaptureLogger();
  std::shared_ptr<conversation::Service> conversations =
      conversation::NewService(conversation::NewMemoryRepo());
  std::shared_ptr<event::Bus> bus = event::NewMemoryBus(logs.logger, 16);
  std::shared_ptr<settings::Service> settingsSvc;
  std::shared_ptr<memoryParts> mem;
  std::shared_ptr<agent::Agent> chat;
  std::size_t offered = 0;  // tools the catalogue offers the user
  std::vector<std::string> names;  // their names
  // Guards frames, which the send callback in turn() appends to. completed(), shown() and errors()
  // each lock it themselves, and it is not recursive, so none of them may be called while it is
  // held.
  std::mutex mu;
  std::vector<protocol::Outbound> frames;

  // The window comes from two numbers: context_size is the runtime setting and max_context the
  // limit given to the client. The tests pass 0 as context_size where the limit alone should
  // decide, so 0 with 4096 is expected to send num_ctx 4096, and 4096 with 131072 sends 4096 too.
  chatServer(int context_size, std::int64_t max_context) {
    const config::Config cfg = testing::configWith(
        {{"TOOL_FS_ROOT", dir / "tools"}, {"BIZ_DATA_PATH", dir / "biz.json"}});
    auto client = ollama::New(ollama.BaseURL(), "m", 30s);
    // max_context is the one tunable given a value here. The others stay empty or zero, and a
    // later test expects requests whose options hold num_ctx and nothing else.
    client->WithRetry(1, 0ms).WithTunables("", max_context, 0, 0, 0);
    auto tools = setupTools(bg, tool::NewMemoryRepo(), nullptr, nullptr, logs.logger, cfg);
    EXPECT_TRUE(tools);
    mem = setupMemory(std::make_shared<memory::MemoryRepo>(), nullptr, client, nullptr,
                      logs.logger, cfg);
    EXPECT_TRUE(mem);
    // No client is there to answer memory questions, so the emitter drops them.
    mem->emitter = [](const std::string&, const std::string&,
                      const protocol::MemoryQuestionPayload&) {};
    // The memory tools go into the same registry as the default ones, and this has to happen
    // before the catalogue is read below, or names and offered would miss them. The call returns
    // an error, so false means success.
    EXPECT_FALSE(mem->RegisterTools(bg, tools->registry.get(), logs.logger));

    // The window set at run time, as PUT /api/settings sets it.
    settingsSvc = settings::New(settings::Values{}, logs.logger, bus);
    settings::Patch patch;
    patch.Model = "m";
    patch.ContextSize = context_size;
    EXPECT_TRUE(settingsSvc->Update(patch));

    agent::Config ac;
    ac.ContextWindow = static_cast<int>(cfg.Chat.DefaultContextTokens);
    ac.MaxInputRunes = static_cast<int>(cfg.Chat.MaxInputRunes);
    // Five generations are just enough for scriptToolTurn(): four that call a tool and one that
    // answers. A lower limit would end that turn before its answer.
    ac.MaxIterations = 5;
    // Both functions hold their own reference to the settings service and read it when called, so
    // a later settings update reaches the agent without building it again.
    ac.OptionsFunc = [s = settingsSvc] { return s->LLMOptions(); };
    ac.ModelFunc = [s = settingsSvc] { return s->Model(); };
    chat = agent::New(conversations, client, prompt::Default(), nullptr, logs.logger, ac);
    auto catalog = std::make_shared<agentCatalog>(tools->registry, tools->grants);
    chat->SetTools(std::make_shared<agentRunner>(tools->executor), catalog);
    chat->SetMemory(mem->recaller, mem->learner);
    // Asked for "u1", the same user that conversation() and turn() use, so the names are those
    // offered to the user who sends the message.
    for (const llm::ToolSpec& t : catalog->Available(bg, "u1")) names.push_back(t.Name);
    offered = names.size();
  }
  // The bus and the memory work are stopped here, in the destructor's body, while every member
  // still exists. Background work thus ends before the fake model and the log capture are
  // destroyed.
  ~chatServer() {
    bus->Close();
    closeMemory(mem.get(), *logs.logger);
  }

  // A conversation with 20 earlier turns of a few hundred characters each.
  std::string conversation(bool history) {
    auto conv = conversations->Create(bg, "u1");
    EXPECT_TRUE(conv);
    // With history false the condition fails at once and the conversation stays empty. With it
    // true, the filler alone comes to 20 × (280 + 600) = 17,600 characters, and the numbers keep
    // the turns apart.
    for (int i = 0; history && i < 20; ++i) {
      conversations->AddUserMessage(bg, "u1", conv->ID,
                                    "Soru " + std::to_string(i) + ": " + std::string(280, 's'));
      conversation::AssistantInput a;
      a.Content = "Cevap " + std::to_string(i) + ": " + std::string(600, 'c');
      EXPECT_TRUE(conversations->AddAssistantMessage(bg, conv->ID, a));
    }
    return conv->ID;
  }

  // Runs one message through the agent, gathers the frames sent to the client, waits for learning
  // after a completed turn, then closes the agent. Since it closes the agent, tests build a new
  // chatServer for each turn and set memory, knowledge or profiles before calling it.
  void turn(const std::string& conv, const std::string& text) {
    agent::Input in;
    in.UserID = "u1";
    in.ConversationID = conv;
    in.RequestID = "r1";
    in.Payload.Text = text;
    chat->HandleText(bg,
                     [&](protocol::Outbound f) {
                       std::lock_guard l(mu);
                       frames.push_back(std::move(f));
                     },
                     in);
    // A completed turn is learned from after it ended; closing would cancel that.
    if (completed()) {
      // The deadline keeps a missing extraction from hanging the test: after 20 seconds the wait
      // gives up and the caller's own checks decide. The steady clock is not moved by changes to
      // the system time.
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!learned() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
    }
    EXPECT_FALSE(chat->Close(bg));
  }

  // The model's requests of the turns so far, the memory extraction left out.
  std::vector<ordered_json> generations() const {
    std::vector<ordered_json> out;
    for (const auto& body : ollama.Bodies("/api/chat")) {
      if (!isExtraction(body)) out.push_back(body);
    }
    return out;
  }

  // The first final frame decides. A refused turn that sends an error and no final frame gives
  // false, and turn() then skips the wait for an extraction.
  bool completed() {
    std::lock_guard l(mu);
    for (const auto& f : frames) {
      if (f.Type == "assistant.text.final") return (*protocol::PayloadOf(f))["status"] == "complete";
    }
    return false;
  }
  // True once the fake has recorded the extraction request, which says nothing yet about its
  // result being stored. It reads the fake's record and not frames, so it needs no lock on mu.
  bool learned() const {
    for (const auto& body : ollama.Bodies("/api/chat")) {
      if (isExtraction(body)) return true;
    }
    return false;
  }

  // The text the client was shown: the streamed pieces and the final answer.
  std::string shown() {
    // Streamed pieces and the final content are joined, so an answer sent both ways appears twice.
    // The result suits searching for text, not comparing for equality.
    std::lock_guard l(mu);
    std::string out;
    for (const auto& f : frames) {
      if (f.Type == "assistant.text.delta") out += (*protocol::PayloadOf(f))["delta"];
      if (f.Type == "assistant.text.final") out += (*protocol::PayloadOf(f))["content"];
    }
    return out;
  }

  // Payloads come in the order the frames arrived, and the list is empty when the turn raised no
  // error.
  std::vector<ordered_json> errors() {
    std::lock_guard l(mu);
    std::vector<ordered_json> out;
    for (const auto& f : frames) {
      if (f.Type == "error") out.push_back(*protocol::PayloadOf(f));
    }
    return out;
  }
};

// Four generations that each call a tool with 4 KB of arguments, then the answer.
void scriptToolTurn(kuvo::testing::FakeOllama& ollama) {
  // Each round repeats a different letter, 'a' to 'd', so the four calls have different arguments.
  // Together they put 16,000 characters of arguments into the turn, which makes later generations
  // compete for room with the history and the message.
  for (int i = 0; i < 4; ++i) {
    const std::string text(4000, static_cast<char>('a' + i));
    ollama.ScriptChat({kuvo::testing::ToolCalls({{"text.stats", {{"text", text}}}}),
                       kuvo::testing::Done(10, 3)});
  }
  ollama.ScriptChat({kuvo::testing::Chunk("Tamam, özet hazır."), kuvo::testing::Done(10, 3)});
}

// Runs a long history and a growing tool loop against several window sizes. In every request
// num_ctx must equal the expected window, the estimated cost must stay within it, and each
// generation must still hold the user's message whole.
TEST(ContextWindow, EveryRequestCarriesTheMessageAndFitsTheWindow) {
  struct Case {
    std::string name;
    int contextSize;          // the runtime setting
    std::int64_t maxContext;  // OLLAMA_MAX_CONTEXT
    int window;               // num_ctx of every request
  };
  // The fourth case leaves the setting at 0, so its window can only come from the client's limit.
  // In the others the limit of 131072 is far above the setting and does not matter.
  const std::vector<Case> cases = {
      {"contextSize 2048", 2048, 131072, 2048},
      {"contextSize 4096", 4096, 131072, 4096},
      {"contextSize 8192", 8192, 131072, 8192},
      {"OLLAMA_MAX_CONTEXT 4096", 0, 4096, 4096},
      {"contextSize 12288", 12288, 131072, 12288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chatServer s(c.contextSize, c.maxContext);
    scriptToolTurn(s.ollama);
    s.turn(s.conversation(true), kMessage);

    std::size_t generations = 0;
    std::size_t extractions = 0;
    for (const auto& body : s.ollama.Bodies("/api/chat")) {
      EXPECT_EQ(body["options"]["num_ctx"], c.window);
      EXPECT_LE(sentCost(body), c.window);
      // An extraction is held to the same num_ctx and cost limit as a generation, but it has its
      // own messages and need not carry the user's message as one of them.
      if (isExtraction(body)) {
        ++extractions;
        continue;
      }
      ++generations;
      EXPECT_TRUE(carries(body, kMessage)) << "generation " << generations;
    }
    // These bounds hold for every case. At 2048 the number of generations is left open; the larger
    // windows are held to exact counts below.
    EXPECT_GE(generations, 1u);
    EXPECT_LE(extractions, 1u);
    // Where the window holds a tool, the tool loop runs its four calls and answers.
    if (c.window > 2048) {
      EXPECT_EQ(generations, 5u) << s.logs.sink->Text();
      EXPECT_EQ(extractions, 1u) << s.logs.sink->Text();
    }
  }
}

// With no history and a roomy window nothing may be cut or added. The first request is therefore
// compared exactly, in its options, its number of tools and its messages, where the other tests
// set only limits.
TEST(ContextWindow, AFirstMessageGoesAsItAlwaysDidWhereEverythingFits) {
  struct Case {
    std::string name;
    int contextSize;
    int window;
  };
  for (const Case& c : std::vector<Case>{{"default settings", 0, 131072},
                                         {"contextSize 16384", 16384, 16384}}) {
    SCOPED_TRACE(c.name);
    chatServer s(c.contextSize, 131072);
    s.turn(s.conversation(false), kMessage);
    const auto bodies = s.ollama.Bodies("/api/chat");
    // An ASSERT and not an EXPECT, because bodies[0] below would read past the end of an empty
    // list.
    ASSERT_FALSE(bodies.empty());
    const ordered_json& first = bodies[0];
    // The whole options object is compared, so an unset tunable that was sent as zero or as an
    // empty string would fail here.
    EXPECT_EQ(first["options"], (ordered_json{{"num_ctx", c.window}}));
    // Every tool offered, the system prompt and the message, and nothing else.
    EXPECT_EQ(first["tools"].size(), s.offered);
    ASSERT_EQ(first["messages"].size(), 2u);
    EXPECT_EQ(first["messages"][0]["role"], "system");
    // No context note may appear in the prompt, since nothing was left out that it could tell of.
    EXPECT_EQ(first["messages"][0]["content"].get<std::string>().find("Bağlam notu"),
              std::string::npos);
    EXPECT_TRUE(carries(first, kMessage));
    EXPECT_FALSE(s.logs.sink->Contains("bağlam"));
  }
}

// The text is grown to at least 6,000 bytes; size() counts bytes, so Turkish letters outside ASCII
// count twice. Too long for a 2048-token window even with the history dropped, it must be refused
// with one error before the model is called.
TEST(ContextWindow, AMessageTooLongForTheWindowIsRefusedWithoutAModelCall) {
  chatServer s(2048, 131072);
  std::string text;
  while (text.size() < 6000) text += "Bu cümle pencereye sığmayacak kadar uzun bir mesajın parçası. ";
  const std::string conv = s.conversation(true);
  s.turn(conv, text);
  EXPECT_EQ(s.ollama.Count("/api/chat"), 0u);
  const auto errors = s.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "too_large");
  EXPECT_EQ(errors[0]["message"],
            "mesaj bağlam penceresine sığmıyor (pencere 2048 token); mesajı kısaltın ya da "
            "bağlam boyutunu büyütün");
  // The key must be absent altogether; an error carrying retryable as false would fail too.
  EXPECT_FALSE(errors[0].contains("retryable"));
  EXPECT_TRUE(s.logs.sink->Contains("mesaj bağlam penceresine sığmadı"));
}

// Recall and a profile add to the system prompt, which could push out even a short message. Each
// source is tried alone and then all together, at an effective window of 2048.
TEST(ContextWindow, RecallAProfileAndThePartAboutToolsNeverCrowdOutAShortMessage) {
  struct Case {
    std::string name;
    int contextSize;
    std::int64_t maxContext;
    bool memories, knowledge;
    std::size_t profile;  // characters of a profile's instructions; 0: none
  };
  const std::vector<Case> cases = {
      {"matching memories", 2048, 131072, true, false, 0},
      {"a matching document", 2048, 131072, false, true, 0},
      {"a profile of 1,000 characters", 2048, 131072, false, false, 1000},
      {"all of them, OLLAMA_MAX_CONTEXT 2048", 0, 2048, true, true, 1000},
  };
  const std::string text = "Bu hafta bitirmem gereken işleri ve toplantı saatlerini hatırlatır mısın?";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chatServer s(c.contextSize, c.maxContext);
    // Only the recaller is replaced; the learner of the real memory parts is passed again, so
    // turn() can still see an extraction after a completed turn.
    if (c.memories) s.chat->SetMemory(std::make_shared<fixedMemories>(), s.mem->learner);
    if (c.knowledge) s.chat->SetKnowledge(std::make_shared<fixedKnowledge>());
    if (c.profile > 0) s.chat->SetPersonas(std::make_shared<fixedProfile>(c.profile));
    s.turn(s.conversation(false), text);
    // GoogleTest evaluates the streamed part only when the check fails, so errors()[0] is read
    // only when the list has an element.
    EXPECT_TRUE(s.errors().empty()) << s.errors()[0].dump();
    const auto bodies = s.generations();
    ASSERT_FALSE(bodies.empty());
    for (const auto& body : bodies) {
      EXPECT_TRUE(carries(body, text));
      // The literal holds for all four cases: three set 2048 at run time, and the last gets it
      // from the client's limit.
      EXPECT_LE(sentCost(body), 2048);
      const std::string system = body["messages"][0]["content"];
      // A request may express "no tools" by leaving the key out or by an empty array. In both
      // forms the prompt must not explain how to use tools.
      if (!body.contains("tools") || body["tools"].empty()) {
        EXPECT_EQ(system.find(kToolPart), std::string::npos);
      }
      if (c.profile > 0) {
        // The profile has to arrive uncut: the search is for the full run of 1,000 characters, so
        // 999 of them would fail.
        EXPECT_NE(system.find(std::string(c.profile, 'p')), std::string::npos);
      }
    }
  }
}

// Here the message is a single word, and what cannot fit is the system prompt: through a long
// profile in one case, through a tiny window in the other. The error must blame the instructions,
// because shortening the message would not help the user.
TEST(ContextWindow, InstructionsThatLeaveNoRoomAreNamedNotTheMessage) {
  struct Case {
    std::string name;
    int contextSize;
    std::size_t profile;
  };
  for (const Case& c : std::vector<Case>{{"a profile of 4,000 characters at 2048", 2048, 4000},
                                         {"a window of 100 tokens", 100, 0}}) {
    SCOPED_TRACE(c.name);
    chatServer s(c.contextSize, 131072);
    if (c.profile > 0) s.chat->SetPersonas(std::make_shared<fixedProfile>(c.profile));
    s.turn(s.conversation(false), "Merhaba");
    EXPECT_EQ(s.ollama.Count("/api/chat"), 0u);
    const auto errors = s.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["code"], "too_large");
    EXPECT_EQ(errors[0]["message"],
              "asistanın talimatları bağlam penceresine sığmıyor (pencere " +
                  std::to_string(c.contextSize) +
                  " token); yönetici talimatları kısaltabilir ya da bağlam boyutunu büyütebilir");
    EXPECT_TRUE(s.logs.sink->Contains("asistan talimatları bağlam penceresine sığmadı"));
  }
}

// Room freed by cutting tools must be available to the history again. The oldest user message is
// the one to check, since it would be missed if turns were still dropped for the size of the tools
// that are gone.
TEST(ContextWindow, WhatWasCutForTheToolsComesBackWhereItFits) {
  // A profile of 1,000 characters at 4096: the tools are cut to make room, and the first turn,
  // which costs little, is still there for the third.
  chatServer s(4096, 131072);
  s.chat->SetPersonas(std::make_shared<fixedProfile>(1000));
  const std::string conv = s.conversation(false);
  for (const auto& [asked, answered] :
       std::vector<std::pair<std::string, std::string>>{{"Benim adım Zeynep", "Memnun oldum Zeynep."},
                                                        {"Bugün hava nasıl olacak?", "Hava güzel."}}) {
    // Stored in the order they were said, so the name is given in the earliest turn and the
    // question sent below depends on it.
    ASSERT_TRUE(s.conversations->AddUserMessage(bg, "u1", conv, asked).Stored);
    conversation::AssistantInput a;
    a.Content = answered;
    ASSERT_TRUE(s.conversations->AddAssistantMessage(bg, conv, a));
  }
  s.turn(conv, "Peki benim adım neydi?");
  const auto bodies = s.generations();
  // Nothing is scripted, so the fake's own reply ends the turn after one generation.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(carries(bodies[0], "Peki benim adım neydi?"));
  EXPECT_TRUE(carries(bodies[0], "Benim adım Zeynep"));
  EXPECT_LE(sentCost(bodies[0]), 4096);
}

// Whether every tool result in the request follows its own call, and every call has its result.
void expectCallsWithTheirResults(const ordered_json& body) {
  // Calls and results travel as plain text in neighbouring messages: an assistant message starting
  // with an arrow and the tool's name, then a user message starting with the name in brackets. The
  // loop checks both directions, so a dropped call is caught as well as a dropped result. Pairs
  // are matched by tool name and not by arguments.
  const auto& m = body["messages"];
  for (std::size_t i = 0; i < m.size(); ++i) {
    const std::string content = m[i]["content"];
    if (m[i]["role"] == "assistant" && content.starts_with("\u2192 ")) {
      // The arrow takes 3 bytes in UTF-8 and the space one more, so the name starts at byte 4. In
      // "→ calc.eval(" the parenthesis is at byte 13, and 13 - 4 = 9 characters give "calc.eval".
      const std::string tool = content.substr(4, content.find('(') - 4);
      // A failed ASSERT returns from this function only, so it skips the read past the end while
      // the calling test goes on with its next request.
      ASSERT_LT(i + 1, m.size()) << "a call without its result: " << tool;
      const std::string next = m[i + 1]["content"];
      EXPECT_TRUE(next.starts_with("[" + tool + " tool")) << "after " << tool << ": " << next.substr(0, 60);
    }
    if (m[i]["role"] == "user" && content.find(" tool sonucu]") != std::string::npos) {
      // The name lies between the opening bracket and the first space: in "[calc.eval tool
      // sonucu]" the space is at 10, so 9 characters are taken from position 1.
      const std::string tool = content.substr(1, content.find(' ') - 1);
      ASSERT_GT(i, 0u);
      const std::string before = m[i - 1]["content"];
      EXPECT_TRUE(before.starts_with("\u2192 " + tool + "(")) << "a result without its call: " << tool;
    }
  }
}

// When a turn's own calls outgrow the window, something must be cut, and cutting a call without
// its result would leave the model a broken history. Every generation is checked for whole pairs,
// for the message and for its cost.
TEST(ContextWindow, EveryToolResultFollowsItsOwnCallInEveryGeneration) {
  struct Case {
    std::string name;
    int contextSize;
    std::int64_t maxContext;
    int window;
  };
  for (const Case& c : std::vector<Case>{{"contextSize 4096", 4096, 131072, 4096},
                                         {"contextSize 8192", 8192, 131072, 8192},
                                         {"OLLAMA_MAX_CONTEXT 4096", 0, 4096, 4096}}) {
    SCOPED_TRACE(c.name);
    chatServer s(c.contextSize, c.maxContext);
    // One reply makes three calls, the first with 9,600 characters of arguments and the other two
    // tiny. Since text.stats appears twice with calc.eval between, results grouped or moved away
    // from their calls would show up as a wrong neighbour.
    s.ollama.ScriptChat({kuvo::testing::ToolCalls({{"text.stats", {{"text", std::string(9600, 'x')}}},
                                                   {"calc.eval", {{"expression", "2+3*4"}}},
                                                   {"text.stats", {{"text", "kısa bir metin"}}}}),
                         kuvo::testing::Done(10, 3)});
    // A second round of calls means the third request has to deal with calls from two generations,
    // four in all.
    s.ollama.ScriptChat({kuvo::testing::ToolCalls({{"calc.eval", {{"expression", "7*6"}}}}),
                         kuvo::testing::Done(10, 3)});
    s.ollama.ScriptChat({kuvo::testing::Chunk("Hepsi hesaplandı."), kuvo::testing::Done(10, 3)});
    s.turn(s.conversation(true), kMessage);
    EXPECT_TRUE(s.completed()) << s.logs.sink->Text();
    const auto bodies = s.generations();
    EXPECT_EQ(bodies.size(), 3u);
    for (std::size_t g = 0; g < bodies.size(); ++g) {
      SCOPED_TRACE("generation " + std::to_string(g + 1));
      EXPECT_TRUE(carries(bodies[g], kMessage));
      EXPECT_LE(sentCost(bodies[g]), c.window);
      expectCallsWithTheirResults(bodies[g]);
      // The message is followed by the model's own turn, never by a second user message.
      const auto& m = bodies[g]["messages"];
      // Stops before the last message, because in the first generation the user's message ends the
      // list and has no follower. Writing i + 1 < size() also avoids the unsigned wrap of size() -
      // 1 on an empty list.
      for (std::size_t i = 0; i + 1 < m.size(); ++i) {
        if (m[i]["content"] == kMessage && i + 1 < m.size()) {
          EXPECT_EQ(m[i + 1]["role"], "assistant");
        }
      }
    }
  }
}

// The tools a request offers, by name.
std::set<std::string> offeredBy(const ordered_json& body) {
  // A body without a "tools" key and one with an empty array both give an empty set, so callers
  // need not tell them apart.
  std::set<std::string> out;
  if (body.contains("tools")) {
    for (const auto& t : body["tools"]) out.insert(t["function"]["name"].get<std::string>());
  }
  return out;
}

// Whether the text names the tool (or its family, "biz.*") as a word of its own.
bool names(const std::string& text, const std::string& tool) {
  // Characters that can continue a tool name. A neighbour from this set means the match is only a
  // piece of a longer name: "calc.eval" is not found in "calc.evaluate", but it is in "calc.eval,
  // " and at the end of "use calc.eval.".
  auto part = [](char c) { return (c >= 'a' && c <= 'z') || c == '_' || c == '.'; };
  // A match inside a longer name does not end the search. It resumes one character further on, so
  // a later mention standing on its own is still found.
  for (std::size_t at = text.find(tool); at != std::string::npos; at = text.find(tool, at + 1)) {
    const std::size_t end = at + tool.size();
    const bool own_start = at == 0 || !part(text[at - 1]);
    // A sentence's full stop may follow the name.
    const bool own_end = end == text.size() || !part(text[end]) ||
                         (text[end] == '.' && (end + 1 == text.size() || !part(text[end + 1])));
    if (own_start && own_end) return true;
  }
  return false;
}

// A prompt that mentions a tool the request lacks invites the model to call it. The windows range
// from one where no tool fits to one where nothing needs cutting, and each generation is compared
// with its own tool list, since that list may differ within a turn.
TEST(ContextWindow, NoPromptNamesAToolItsRequestDoesNotOffer) {
  struct Case {
    std::string name;
    int contextSize;
    std::int64_t maxContext;
  };
  for (const Case& c : std::vector<Case>{{"contextSize 2048", 2048, 131072},
                                         {"contextSize 4096", 4096, 131072},
                                         {"OLLAMA_MAX_CONTEXT 2048", 0, 2048},
                                         {"default settings", 0, 131072}}) {
    SCOPED_TRACE(c.name);
    chatServer s(c.contextSize, c.maxContext);
    // The profile's 600 'p' characters take up room without naming any tool, so they cannot cause
    // a false match.
    s.chat->SetPersonas(std::make_shared<fixedProfile>(600));
    scriptToolTurn(s.ollama);
    s.turn(s.conversation(true), kMessage);
    const auto bodies = s.generations();
    ASSERT_FALSE(bodies.empty());
    for (std::size_t g = 0; g < bodies.size(); ++g) {
      SCOPED_TRACE("generation " + std::to_string(g + 1));
      const std::set<std::string> offered = offeredBy(bodies[g]);
      // The context notes name the model's own calls that no longer fit, as its history does:
      // what they tell is what the model did, not a tool to call.
      std::string system = bodies[g]["messages"][0]["content"];
      // Without a note find() gives npos, and substr() then keeps the whole prompt.
      system = system.substr(0, system.find("[Bağlam notu"));
      std::set<std::string> families;
      for (const std::string& tool : s.names) {
        if (const std::size_t dot = tool.find('.'); dot != std::string::npos) {
          // A name such as "biz.x" adds the family "biz.*", the form in which a prompt can speak
          // of several tools at once. Names without a dot belong to no family.
          families.insert(tool.substr(0, dot + 1) + "*");
        }
        if (!offered.contains(tool)) {
          EXPECT_FALSE(names(system, tool)) << tool;
        }
      }
      for (const std::string& family : families) {
        if (!names(system, family)) continue;
        // Dropping the star leaves "biz." with its dot, so a tool whose name merely begins with
        // the same letters does not count as a member. One offered member is enough to justify
        // naming the family.
        const std::string stem = family.substr(0, family.size() - 1);
        EXPECT_TRUE(std::any_of(offered.begin(), offered.end(),
                                [&](const std::string& t) { return t.starts_with(stem); }))
            << family;
      }
      // The parts keep what names no tool.
      EXPECT_NE(system.find("Kalıcı bellek:"), std::string::npos);
    }
  }
}

TEST(ContextWindow, ACallToAToolNotOfferedRunsAndTheTurnEndsComplete) {
  // At 2048 no tool fits beside the prompt: the request offers none. A model that calls one all
  // the same, natively or in its text, has it run like any call, and then answers in words.
  const std::string arguments = R"({"content": "Kullanıcının kedisinin adı Pamuk"})";
  struct Case {
    std::string name;
    std::vector<kuvo::testing::OllamaStep> call;
  };
  // The same call in three forms. The JSON text is split over two chunks, so it cannot be
  // recognised from one chunk alone and has to be put together from the stream first.
  const std::vector<Case> cases = {
      {"native",
       {kuvo::testing::ToolCalls(
            {{"memory.remember", {{"content", "Kullanıcının kedisinin adı Pamuk"}}}}),
        kuvo::testing::Done(10, 3)}},
      {"written as a JSON call",
       {kuvo::testing::Chunk(R"({"name": "memory.remember", )"),
        kuvo::testing::Chunk(R"("arguments": )" + arguments + "}"), kuvo::testing::Done(10, 3)}},
      {"written as a call", {kuvo::testing::Chunk("memory.remember(" + arguments + ")"),
                             kuvo::testing::Done(10, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chatServer s(2048, 131072);
    s.ollama.ScriptChat(c.call);
    s.ollama.ScriptChat({kuvo::testing::Chunk("Tamam, Pamuk'u aklımda tutacağım."),
                         kuvo::testing::Done(10, 3)});
    s.turn(s.conversation(false), "Bunu hatırla: kedimin adı Pamuk");
    EXPECT_TRUE(s.completed()) << s.logs.sink->Text();
    EXPECT_TRUE(s.errors().empty());
    // A call written as text must be held back from the client, in the streamed pieces as well as
    // in the final answer, and shown() covers both.
    EXPECT_EQ(s.shown().find("memory.remember"), std::string::npos) << s.shown();
    EXPECT_NE(s.shown().find("Pamuk'u aklımda"), std::string::npos);
    const auto bodies = s.generations();
    ASSERT_EQ(bodies.size(), 2u);
    // Confirms the premise: the first request really offered no tool, so the call that ran was one
    // the model had not been given.
    EXPECT_TRUE(offeredBy(bodies[0]).empty());
    expectCallsWithTheirResults(bodies[1]);
    EXPECT_LE(sentCost(bodies[1]), 2048);
    memory::Filter f;
    f.UserID = "u1";
    f.Query = "Pamuk";
    // The stored memory is the proof that the tool ran. Exactly one match also rules out a call
    // run twice, or a second memory about the same fact.
    auto stored = s.mem->svc->List(bg, f, 10, 0);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 1u);
  }
}

// Short matching memories, and a matching document of the given size.
struct shortMemories : agent::MemoryRecaller {
  // Ignores the limit and always gives three one-sentence facts in falling order of score, all of
  // which should fit beside the prompt at 2048.
  std::vector<agent::Recalled> Recall(const Context&, const std::string&, const std::string&,
                                      int) override {
    return {{"fact", "Kullanıcının toplantıları salı günleri saat onda.", 0.9},
            {"fact", "Kullanıcı haftalık raporu cuma günü teslim eder.", 0.8},
            {"fact", "Kullanıcının ekibinde dört kişi var.", 0.7}};
  }
};
struct oneDocument : agent::KnowledgeRetriever {
  std::size_t size;
  explicit oneDocument(std::size_t n) : size(n) {}
  std::vector<agent::Passage> Passages(const Context&, const std::string&, const std::string&,
                                       int) override {
    // Its score of 0.95 is above the best memory's 0.9, so choosing by relevance alone would put
    // the document first.
    return {{"Toplantı notları", "", std::string(size, 'd'), 0.95}};
  }
};

// A best match that is too long must be skipped, not end the selection. The same three facts are
// therefore expected with and without the document.
TEST(ContextWindow, MemoriesThatFitAreGivenPastADocumentThatDoesNot) {
  const std::string text = "Bu hafta bitirmem gereken işleri ve toplantı saatlerini hatırlatır mısın?";
  for (bool document : {false, true}) {
    SCOPED_TRACE(document ? "with a document" : "without a document");
    chatServer s(2048, 131072);
    s.chat->SetMemory(std::make_shared<shortMemories>(), s.mem->learner);
    if (document) s.chat->SetKnowledge(std::make_shared<oneDocument>(2400));
    s.turn(s.conversation(false), text);
    EXPECT_TRUE(s.errors().empty());
    const auto bodies = s.generations();
    ASSERT_EQ(bodies.size(), 1u);
    const std::string system = bodies[0]["messages"][0]["content"];
    for (const char* fact : {"salı günleri saat onda", "cuma günü teslim", "dört kişi"}) {
      EXPECT_NE(system.find(fact), std::string::npos) << fact;
    }
    // The document, most relevant but too long for the window, is what is left out.
    EXPECT_EQ(system.find("Toplantı notları"), std::string::npos);
    EXPECT_LE(sentCost(bodies[0]), 2048);
  }
}

// The watcher tells the administrator through the log, before any user's message is refused. No
// turn is run: only saved profiles and settings changes lead to a check, and the log line names
// which of the two was the cause.
TEST(ContextWindow, AnAdministratorIsWarnedOfWhatLeavesNoRoomForAMessage) {
  constexpr std::string_view kWarning = "asistan talimatları bağlam penceresinde mesaja yer bırakmıyor";
  chatServer s(4096, 131072);
  auto personas = *persona::NewService(persona::NewMemoryRepository(), s.logs.logger);
  // Connected before the first profile is created and before the window changes, so every later
  // save in this test is seen.
  watchInstructionRoom(s.chat, s.bus, personas);
  // An ASSERT inside the lambda leaves only the lambda; the test itself goes on after a failed
  // save.
  auto profile = [&](const std::string& name, std::size_t size) {
    persona::ProfileInput in;
    in.Name = name;
    in.Instructions = std::string(size, 'p');
    in.AssignedUserIDs = {"u1"};
    ASSERT_TRUE(personas->Create(bg, in));
  };
  auto window = [&](int size) {
    settings::Patch patch;
    patch.ContextSize = size;
    ASSERT_TRUE(s.settingsSvc->Update(patch));
  };
  // 4,000 characters fit beside the prompt at 4096: nothing to say.
  profile("Uzun", 4000);
  EXPECT_FALSE(s.logs.sink->Contains(kWarning));
  // At 2048 they leave no room: the window saved is the cause, and the profile is named.
  window(2048);
  // A settings change is awaited, as its warning may come after Update() has returned. The profile
  // saves in this test are checked directly after Create().
  EXPECT_TRUE(kuvo::testing::Eventually(
      [&] { return s.logs.sink->Contains("neden=ayarlar") && s.logs.sink->Contains("profil=Uzun"); }));
  EXPECT_TRUE(s.logs.sink->Contains(kWarning));
  // A short profile saved at 2048 leaves room.
  s.logs.sink->Clear();
  profile("Kısa", 300);
  // The sink collects until cleared, so without the Clear() above the warning from the 2048 window
  // would still be found here. The first long profile still exists, yet saving a short one must
  // not repeat its warning.
  EXPECT_FALSE(s.logs.sink->Contains(kWarning));
  profile("Uzun 2", 4000);
  EXPECT_TRUE(s.logs.sink->Contains("neden=profil"));
  // A window smaller than the prompt itself leaves no room for anyone.
  s.logs.sink->Clear();
  window(400);
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return s.logs.sink->Contains("neden=ayarlar"); }));
  // At 400 tokens the prompt is too large even without a profile, so the short profile must not be
  // blamed for it.
  EXPECT_FALSE(s.logs.sink->Contains("profil=Kısa"));
}

}  // namespace
}  // namespace kuvo::server
