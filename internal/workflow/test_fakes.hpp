#pragma once

// Graph builders and scriptable capabilities for the engine and service tests.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/workflow/engine.hpp"

namespace kuvo::workflow::testfakes {

using json = nlohmann::json;

inline Node node(std::string id, std::string type, json config = nullptr, std::string label = "") {
  Node n;
  n.ID = std::move(id);
  n.Type = std::move(type);
  n.Config = std::move(config);
  n.Label = std::move(label);
  return n;
}

inline Edge edge(std::string from, std::string to, std::string branch = "", std::string id = "") {
  return Edge{std::move(id), std::move(from), std::move(to), std::move(branch)};
}

// A named, normalised workflow.
inline Workflow graph(std::vector<Node> nodes, std::vector<Edge> edges) {
  Workflow w;
  w.Name = "akış";
  w.Nodes = std::move(nodes);
  w.Edges = std::move(edges);
  Normalize(w);
  return w;
}

// Answers "yanıt: " + prompt with fixed token counts. With `block` set it waits until its
// context ends and fails with the context's error, as a slow model would.
class fakeLLM : public LLM {
 public:
  std::atomic<bool> block{false};
  std::atomic<int> calls{0};
  std::atomic<int> waiting{0};

  Result<LLMResult> Complete(const Context& ctx, const LLMRequest& req) override {
    ++calls;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    if (block) {
      ++waiting;
      ctx.Wait();
      return Fail(errors::Wrap(ctx.Err(), "model isteği yarıda kaldı"));
    }
    return LLMResult{"yanıt: " + req.Prompt, 7, 3};
  }
  std::vector<LLMRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<LLMRequest> requests_;
};

// Tools by name: each returns its scripted output or error; calls are recorded.
class fakeTools : public ToolRunner {
 public:
  std::map<std::string, Result<json>> scripted;
  std::vector<std::pair<std::string, json>> calls;
  std::vector<std::string> groups;  // the address group of each call

  Result<json> RunTool(const Context&, const std::string&, const std::string& address_group,
                       const std::string& tool, const json& input) override {
    std::lock_guard lock(mu_);
    calls.emplace_back(tool, input);
    groups.push_back(address_group);
    auto it = scripted.find(tool);
    if (it == scripted.end()) return Fail(errors::New("tool bulunamadı: " + tool));
    return it->second;
  }

 private:
  std::mutex mu_;
};

// The tool "yedekle" runs until its run's context ends and then answers as an ordinary result,
// as a program killed by the server's stop or by the run's time limit does; every other tool
// answers at once. onWait, when set, is called as "yedekle" begins to wait.
class programTools : public ToolRunner {
 public:
  std::function<void()> onWait;
  std::atomic<int> waiting{0};

  Result<json> RunTool(const Context& ctx, const std::string&, const std::string&,
                       const std::string& tool, const json&) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(tool);
    }
    if (tool != "yedekle") return json{{"ok", true}};
    ++waiting;
    if (onWait) onWait();
    ctx.Wait();
    return json{{"stdout", ""}, {"stderr", ""}, {"exitCode", -1}};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A backup program ("yedekle", labelled "Yedekle") and then the record that it ran ("kaydet").
inline Workflow backupThenRecord() {
  const json record = {{"metin", "Yedek programı bitti, çıkış kodu {{yedek.exitCode}}"}};
  return graph({node("in", "input"), node("yedek", "tool", json{{"name", "yedekle"}}, "Yedekle"),
                node("kayit", "tool", json{{"name", "kaydet"}, {"input", record}}),
                node("out", "output")},
               {edge("in", "yedek"), edge("yedek", "kayit"), edge("kayit", "out")});
}

class fakeHistory : public History {
 public:
  std::atomic<int> calls{0};
  Result<std::vector<MemoryMessage>> Recent(const Context&, const std::string&,
                                            const std::string&, int) override {
    ++calls;
    return std::vector<MemoryMessage>{{"user", "selam"}, {"assistant", "merhaba"}};
  }
};

class fakeRetriever : public Retriever {
 public:
  std::atomic<int> limit{0};  // of the last call
  Result<std::vector<std::string>> Passages(const Context&, const std::string&,
                                            const std::string& query, int n) override {
    limit = n;
    return std::vector<std::string>{"bir: " + query, "iki"};
  }
};

class fakeSkills : public SkillRunner {
 public:
  Result<SkillRun> RunSkill(const Context&, const std::string&, const std::string&,
                            const std::string&, const json& args) override {
    return SkillRun{"hava", "weather.get", json{{"args", args}}};
  }
};

// Every capability present.
inline Deps allDeps() {
  Deps d;
  d.LLM = std::make_shared<fakeLLM>();
  d.Tools = std::make_shared<fakeTools>();
  d.Knowledge = std::make_shared<fakeRetriever>();
  d.Memory = std::make_shared<fakeHistory>();
  d.Skills = std::make_shared<fakeSkills>();
  return d;
}

}  // namespace kuvo::workflow::testfakes
