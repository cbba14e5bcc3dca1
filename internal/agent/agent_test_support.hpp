#pragma once

// Fakes of the agent's ports and peers, a frame recorder and a test driver, shared by the
// agent's test files (never built into the library).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"
#include "internal/event/recording_bus.hpp"
#include "internal/llm/ollama/ollama.hpp"
#include "internal/storage/errors.hpp"
#include "pkg/unicode/unicode.hpp"
#include "testing/fake_ollama.hpp"

namespace kuvo::agent {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// Reaches the turn's inner steps.
struct AgentInternals {
  static void SetClock(Agent& a, std::shared_ptr<const timefmt::Clock> c) {
    a.clock_ = std::move(c);
  }
  static turnPlan Plan(Agent& a, const std::string& user, const std::string& text) {
    return a.plan(Context::Background(), user, text);
  }
  static std::string SystemPrompt(Agent& a, const std::string& user, bool tools_on,
                                  const turnPlan& p) {
    return a.systemPromptFor(Context::Background(), user, tools_on, p).Whole();
  }
  static std::pair<std::vector<llm::Message>, ctxmgr::FitReport> BuildMessages(
      Agent& a, const std::vector<conversation::Message>& history, const llm::Options& opts,
      bool tools_on, const turnPlan& p) {
    turnRequest req = a.buildMessages(a.prepareHistory(history), opts, tools_on, p);
    return {std::move(req.messages), req.report};
  }
  static std::string ConfirmPolicy(Agent& a) { return a.confirmPolicy(); }
  static std::size_t HeldForms(Agent& a) { return a.confirm_.Len(); }
};

// Records the frames a turn sends, from any thread.
class Frames {
 public:
  Emit emit() {
    return [this](protocol::Outbound f) {
      std::lock_guard l(mu_);
      frames_.push_back(std::move(f));
      cv_.notify_all();
    };
  }
  std::vector<protocol::Outbound> all() const {
    std::lock_guard l(mu_);
    return frames_;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& f : all()) out.push_back(f.Type);
    return out;
  }
  // Frames of one type, their payloads.
  std::vector<ordered_json> payloads(std::string_view type) const {
    std::vector<ordered_json> out;
    for (const auto& f : all()) {
      if (f.Type != type) continue;
      if (auto p = protocol::PayloadOf(f)) out.push_back(std::move(*p));
    }
    return out;
  }
  // Waits until a frame of the type has come; false after a generous time.
  bool waitFor(std::string_view type, std::chrono::milliseconds limit = 20s) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      for (const auto& f : frames_) {
        if (f.Type == type) return true;
      }
      return false;
    });
  }
  void clear() {
    std::lock_guard l(mu_);
    frames_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<protocol::Outbound> frames_;
};

using RecordingBus = event::testing::RecordingBus;

// A store that can be told to fail, around the in-memory one.
class FlakyRepo final : public conversation::Repository {
 public:
  std::shared_ptr<conversation::MemoryRepo> inner = conversation::NewMemoryRepo();
  std::atomic<bool> failAppendUser{false};
  std::atomic<bool> failAppendAssistant{false};
  std::atomic<int> assistantFailures{0};  // the next n replies are refused, then stored again
  std::atomic<int> assistantAppends{0};   // attempts to store a reply
  std::atomic<bool> failMessages{false};
  std::atomic<bool> failResolve{false};
  std::atomic<bool> failTitle{false};
  // The next n writes of a message of that role reach the store, then the connection drops
  // before the store's reply: the caller sees a failure although the message is kept.
  std::atomic<int> userAcksLost{0};
  std::atomic<int> assistantAcksLost{0};
  std::atomic<bool> failReadBack{false};  // a message cannot be read back by its id
  // With n above 0, the next user message is held on its way: its write fails with no reply and
  // stores nothing, the tries after it are refused before they are sent, and it lands at the
  // n-th read of a message by its id.
  std::atomic<int> userHeldUntilRead{0};
  // The conversation is deleted just before the history is read, or the reply stored, as a
  // delete that comes at that moment leaves it.
  std::atomic<bool> goneAtHistory{false};
  std::atomic<bool> goneAtReply{false};

  Error CreateConversation(const Context& c, const conversation::Conversation& v) override {
    return inner->CreateConversation(c, v);
  }
  Result<conversation::Conversation> GetConversation(const Context& c,
                                                     const std::string& id) override {
    {
      std::unique_lock l(holdMu_);
      if (holdNext_ > 0) {
        --holdNext_;
        ++held_;
        holdCv_.notify_all();
        holdCv_.wait(l, [&] { return released_; });
      }
    }
    return inner->GetConversation(c, id);
  }

  // Holds the next n conversation reads until releaseReads, to catch callers in the middle.
  void holdNextReads(int n) {
    std::lock_guard l(holdMu_);
    holdNext_ = n;
    released_ = false;
  }
  // Waits until n reads are held; false after a generous time.
  bool waitHeld(int n) {
    std::unique_lock l(holdMu_);
    return holdCv_.wait_for(l, 20s, [&] { return held_ >= n; });
  }
  void releaseReads() {
    std::lock_guard l(holdMu_);
    released_ = true;
    holdCv_.notify_all();
  }
  Result<std::vector<conversation::Conversation>> ListConversations(const Context& c,
                                                                    const std::string& u, int l,
                                                                    int o) override {
    return inner->ListConversations(c, u, l, o);
  }
  Error UpdateTitle(const Context& c, const std::string& id, const std::string& t) override {
    if (failTitle) return errors::New("başlık yazılamadı");
    return inner->UpdateTitle(c, id, t);
  }
  Error DeleteConversation(const Context& c, const std::string& id) override {
    return inner->DeleteConversation(c, id);
  }
  Error AppendMessage(const Context& c, const conversation::Message& m) override {
    if (m.Role == "user" && failAppendUser) return errors::New("disk dolu");
    if (m.Role == "user" && userHeldUntilRead > 0) {
      std::lock_guard l(heldMu_);
      if (onItsWay_) return errors::WithCause("bağlanılamadı", storage::ErrUnavailable);
      onItsWay_ = m;
      return errors::Wrap(storage::ErrNoReply, "yanıt gelmedi");
    }
    if (m.Role == "assistant") {
      ++assistantAppends;
      if (goneAtReply) (void)inner->DeleteConversation(c, m.ConversationID);
      if (failAppendAssistant) return errors::New("disk dolu");
      if (takeOne(assistantFailures)) return errors::New("bağlantı koptu");
    }
    Error err = inner->AppendMessage(c, m);
    if (!err && takeOne(m.Role == "user" ? userAcksLost : assistantAcksLost)) {
      return errors::WithCause("yanıt beklenirken bağlantı koptu", storage::ErrUnavailable);
    }
    return err;
  }
  Result<std::vector<conversation::Message>> Messages(const Context& c, const std::string& id,
                                                      int limit) override {
    if (failMessages) return Fail(errors::New("okuma hatası"));
    if (goneAtHistory) (void)inner->DeleteConversation(c, id);
    return inner->Messages(c, id, limit);
  }
  Result<conversation::Message> GetMessage(const Context& c, const std::string& conv,
                                           const std::string& id) override {
    if (failReadBack) return Fail(errors::New("okuma hatası"));
    {
      std::lock_guard l(heldMu_);
      if (onItsWay_ && --userHeldUntilRead == 0) {
        EXPECT_FALSE(inner->AppendMessage(c, *onItsWay_));
        onItsWay_.reset();
      }
    }
    return inner->GetMessage(c, conv, id);
  }
  Error ResolveToolConfirm(const Context& c, const std::string& conv, const std::string& id,
                           const conversation::ToolConfirmResolution& r) override {
    if (failResolve) return errors::New("disk dolu");
    return inner->ResolveToolConfirm(c, conv, id, r);
  }

 private:
  static bool takeOne(std::atomic<int>& n) {
    int left = n.load();
    while (left > 0) {
      if (n.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
  }

  std::mutex heldMu_;
  std::optional<conversation::Message> onItsWay_;  // a user message held on its way
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  int holdNext_ = 0;
  int held_ = 0;
  bool released_ = true;
};

// One call the fake runner saw.
struct RunnerCall {
  std::string tool;
  json input;
  json seal;
  std::string user;
  std::string conversation;
  std::string group;
};

// Answers tool calls from a per-tool script; counts and records every call. A call finds its
// tool as the executor does: by the trimmed name, then by an id given with `id`.
class FakeRunner final : public ToolRunner {
 public:
  using Script = std::function<Result<ToolResult>(const json& input, const ProgressFunc&)>;

  void on(const std::string& tool, Script s) {
    std::lock_guard l(mu_);
    scripts_[tool] = std::move(s);
  }
  void returns(const std::string& tool, json output, std::int64_t ms = 7, std::string ui = "") {
    on(tool, [=](const json&, const ProgressFunc&) -> Result<ToolResult> {
      return ToolResult{output, ms, ui};
    });
  }
  void fails(const std::string& tool, std::string message) {
    on(tool, [=](const json&, const ProgressFunc&) -> Result<ToolResult> {
      return Fail(errors::New(message));
    });
  }
  // The scripted tool may also be called by this id.
  void id(const std::string& id, const std::string& tool) {
    std::lock_guard l(mu_);
    ids_[id] = tool;
  }
  // ToolName fails with this from now on (none: it answers).
  void lookupFails(Error err) {
    std::lock_guard l(mu_);
    lookupErr_ = std::move(err);
  }
  Result<ToolResult> Run(const Context&, const ToolRequest& req) override {
    Script s;
    {
      std::lock_guard l(mu_);
      calls_.push_back(
          {req.Tool, req.Input, req.Seal, req.UserID, req.ConversationID, req.AddressGroup});
      auto it = scripts_.find(ownName(req.Tool));
      if (it != scripts_.end()) s = it->second;
    }
    if (!s) return Fail(errors::New("tool: bilinmeyen araç " + req.Tool));
    return s(req.Input, req.Progress);
  }
  Result<std::string> ToolName(const Context&, const std::string& ref) override {
    std::lock_guard l(mu_);
    lookups_.push_back(ref);
    if (lookupErr_) return Fail(lookupErr_);
    return ownName(ref);
  }
  std::vector<RunnerCall> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The references ToolName was asked about, in order.
  std::vector<std::string> lookups() const {
    std::lock_guard l(mu_);
    return lookups_;
  }

 private:
  // Called with mu_ held.
  std::string ownName(const std::string& ref) const {
    const std::string key = unicode::TrimSpace(ref);
    if (scripts_.contains(key)) return key;
    auto it = ids_.find(key);
    return it == ids_.end() ? std::string() : it->second;
  }

  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::string> ids_;
  std::vector<RunnerCall> calls_;
  std::vector<std::string> lookups_;
  Error lookupErr_;
};

class FakeCatalog final : public ToolCatalog {
 public:
  explicit FakeCatalog(std::vector<llm::ToolSpec> tools) : tools_(std::move(tools)) {}
  std::vector<llm::ToolSpec> Available(const Context&, const std::string&) override {
    return tools_;
  }

 private:
  std::vector<llm::ToolSpec> tools_;
};

class FakeSkills final : public SkillRetriever {
 public:
  std::vector<RetrievedSkill> skills;
  std::vector<RetrievedSkill> TopSkills(const Context&, const std::string&, int limit) override {
    std::vector<RetrievedSkill> out = skills;
    if (out.size() > static_cast<std::size_t>(limit)) out.resize(limit);
    return out;
  }
};

class FakeKnowledge final : public KnowledgeRetriever {
 public:
  std::vector<Passage> passages;
  std::vector<Passage> Passages(const Context&, const std::string&, const std::string&,
                                int) override {
    return passages;
  }
};

class FakeMemory final : public MemoryRecaller {
 public:
  std::vector<Recalled> items;
  std::chrono::milliseconds delay{0};  // ignores the context while it sleeps
  std::atomic<int> calls{0};
  std::vector<Recalled> Recall(const Context&, const std::string&, const std::string&,
                               int) override {
    ++calls;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return items;
  }
};

class FakePersonas final : public PersonaSource {
 public:
  std::vector<Persona> profiles;
  std::vector<Persona> ActiveProfiles(const Context&, const std::string&) override {
    return profiles;
  }
};

// Records what it is asked to learn; can be told to block until its context ends, or until
// released whatever its context does.
class FakeLearner final : public MemoryLearner {
 public:
  int saved = 0;
  bool waitForContext = false;
  bool waitForRelease = false;

  int Learn(const Context& ctx, const LearnRequest& req) override {
    {
      std::lock_guard l(mu_);
      requests_.push_back(req);
      cv_.notify_all();
    }
    if (waitForContext) {
      ctx.Wait();
      sawEnd = ctx.Err();
    }
    if (waitForRelease) {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return released_; });
    }
    return saved;
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool waitForRequest(std::chrono::milliseconds limit = 20s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return !requests_.empty(); });
  }
  std::vector<LearnRequest> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  Error sawEnd;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LearnRequest> requests_;
  bool released_ = false;
};

inline llm::ToolSpec toolSpec(std::string name, std::string description = "",
                              json schema = json::object()) {
  return llm::ToolSpec{std::move(name), std::move(description), std::move(schema)};
}

// An agent over the fake Ollama server and an in-memory store, with recorders for frames,
// events and log lines.
class AgentTest : public ::testing::Test {
 protected:
  kuvo::testing::FakeOllama ollama;
  std::shared_ptr<FlakyRepo> repo = std::make_shared<FlakyRepo>();
  std::shared_ptr<conversation::Service> svc = conversation::NewService(repo);
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  log::Capture logs = log::NewCaptureLogger();
  std::shared_ptr<Agent> agent;
  Frames frames;

  void SetUp() override { make(Config{}); }
  void TearDown() override {
    if (agent) agent->Close(Context::Background());
  }

  void make(Config cfg) {
    if (agent) agent->Close(Context::Background());
    auto client = ollama::New(ollama.BaseURL(), "test-model", 30s);
    client->WithRetry(1, 0ms);
    agent = New(svc, client, std::nullopt, bus, logs.logger, std::move(cfg));
    StopTurnsOnDelete(*svc, agent);
  }

  std::string newConversation(const std::string& user = "u1") {
    auto c = svc->Create(Context::Background(), user);
    EXPECT_TRUE(c.has_value());
    return c ? c->ID : "";
  }

  static Input input(std::string conv, std::string text, std::string user = "u1",
                     std::string req = "req-1") {
    Input in;
    in.UserID = std::move(user);
    in.ConversationID = std::move(conv);
    in.RequestID = std::move(req);
    in.Payload.Text = std::move(text);
    return in;
  }

  void turn(const Input& in, const Context& ctx = Context::Background()) {
    agent->HandleText(ctx, frames.emit(), in);
  }

  // A turn of "merhaba" answered "Tamam." in a new conversation whose first writes of a user
  // message and of a reply land but lose their acknowledgements, as many as given; frames and
  // logs hold only this turn's. Its conversation.
  std::string turnLosingAcks(int user_acks, int reply_acks) {
    const std::string conv = newConversation();
    frames.clear();
    logs.sink->Clear();
    repo->userAcksLost = user_acks;
    repo->assistantAcksLost = reply_acks;
    ollama.ScriptChat({kuvo::testing::Chunk("Tamam."), kuvo::testing::Done(1, 1)});
    turn(input(conv, "merhaba"));
    return conv;
  }

  std::vector<conversation::Message> stored(const std::string& conv,
                                            const std::string& user = "u1") {
    auto m = svc->Messages(Context::Background(), user, conv, 0);
    EXPECT_TRUE(m.has_value());
    return m ? *m : std::vector<conversation::Message>{};
  }

  // The messages of the n-th chat request the model received.
  std::vector<ordered_json> modelMessages(std::size_t n = 0) {
    auto bodies = ollama.Bodies("/api/chat");
    if (bodies.size() <= n) return {};
    std::vector<ordered_json> out;
    for (const auto& m : bodies[n]["messages"]) out.push_back(m);
    return out;
  }
};

}  // namespace kuvo::agent
