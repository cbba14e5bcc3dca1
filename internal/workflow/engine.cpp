/*
 * Runs a workflow by walking its graph and recording each node visit as a step. Run first refuses
 * a graph with problems or absent capabilities, then hands over to a runner, whose walk() opens a
 * step, executes the node, stores its value in the scope and closes the step before following the
 * next edge. A loop calls walk() again for its body, so the nested walk shares the scope, the
 * visit count and the step list with the outer one. Templates in later nodes read earlier values
 * from that scope, under the node's id or as "prev".
 */
#include "internal/workflow/engine.hpp"

#include <chrono>
#include <cmath>
#include <map>

#include "internal/storage/told.hpp"
#include "internal/workflow/settings.hpp"
#include "internal/workflow/values.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::workflow {
namespace {

using json = nlohmann::json;

timefmt::Time now() { return std::chrono::system_clock::now(); }

// The cast cuts toward zero, so a step of 1.9 ms is recorded as 1.
std::int64_t wholeMs(timefmt::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A whole-number setting cut toward zero and clamped, or the default when it is not given.
int number(const json& config, const char* key, int def, int lo, int hi) {
  auto given = settingNumber(config, key);
  if (!given) return def;
  double v = given->get<double>();
  // NaN compares false with both bounds, so it would slip past the clamp and reach a cast that is
  // undefined for it.
  if (std::isnan(v)) return def;
  v = std::trunc(v);
  // The bounds are applied while the value is still a double: with hi 50, 18446744073709551615
  // gives 50 instead of overflowing the cast. Since the cut comes first, 0.5 with lo 1 becomes 0
  // and then 1.
  if (v < lo) return lo;
  if (v > hi) return hi;
  return static_cast<int>(v);
}

// What a value is, as a node's error names it: its JSON kind (as decoders name it) in the
// user's words.
std::string_view kindName(const json& v) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"null", "boş"},  {"string", "metin"}, {"bool", "mantıksal değer"},
      {"array", "liste"}, {"object", "nesne"}, {"number", "sayı"}};
  const std::string_view kind = kuvo::json::KindName(v);
  for (const auto& [name, word] : kWords) {
    if (name == kind) return word;
  }
  return "değer";
}

// What executing one node gave: its value, the text it worked on, the branch a condition
// chose, and its failure.
struct outcome {
  json value;
  std::string input;
  std::string branch;
  Error err;
};

// The value stays JSON null and the branch empty; input is what the failed step will show, and is
// left out when the failure came before there was any text to show.
outcome failed(Error err, std::string input = {}) {
  outcome o;
  o.err = std::move(err);
  o.input = std::move(input);
  return o;
}

// The state of one run; never shared between threads.
class runner {
 public:
  // Keeps references to ctx, env, deps, exec and on_step, so those must outlive the runner; the
  // nodes are copied, because their settings are normalized without touching the caller's
  // workflow.
  runner(const Context& ctx, const Workflow& w, const RunEnv& env, const Deps& deps,
         Execution& exec, const StepFunc& on_step)
      : ctx_(ctx), env_(env), deps_(deps), exec_(exec), on_step_(on_step) {
    for (const Node& n : w.Nodes) {
      Node copy = n;
      copy.Config = normalizeConfig(n.Config);
      if (copy.Type == kInput) start_ = copy.ID;
      scope_.node_ids.insert(copy.ID);
      nodes_.emplace(copy.ID, std::move(copy));
    }
    // The key joins source and branch: a condition's edge is stored as "c|true", a plain one as
    // "in|". A second edge with the same source and branch would replace the first.
    for (const Edge& e : w.Edges) exits_[e.From + "|" + e.Branch] = e.To;
  }

  // Seeds the scope before the first node, so a failure here leaves no step behind. "prev" starts
  // as the input text, which is why an output node placed right after the input echoes it. When
  // the walk fails, exec_.Output is left as it was.
  Error run() {
    Error err = scope_.set("input", env_.Input);
    if (!err) err = scope_.set("prev", env_.Input);
    if (!err) err = scope_.set("conversationId", env_.ConversationID);
    if (!err) err = walk(start_, 0);
    if (err) return err;
    // Without an output node on the path taken, the result is the last value stored as "prev".
    std::string out = has_output_ ? output_ : kuvo::json::PlainText(scope_.vars["prev"]);
    exec_.Output = cutRunes(out, kMaxOutputRunes);
    return {};
  }

 private:
  // An empty id means there is no such edge, and walk() takes that as the end of the path.
  std::string exit(const std::string& from, std::string_view branch) const {
    auto it = exits_.find(from + "|" + std::string(branch));
    return it == exits_.end() ? std::string() : it->second;
  }

  void emit() {
    // Calling an empty std::function throws, so a run without a listener has to skip the call.
    if (on_step_) on_step_(exec_);
  }

  // Gives back a position rather than a reference: a loop's step stays open while its body appends
  // more steps, and growth of the vector would leave a reference dangling. Index counts from 1,
  // the returned position from 0.
  std::size_t begin(const Node& n, int iteration) {
    Step s;
    s.Index = static_cast<int>(exec_.Steps.size()) + 1;
    s.NodeID = n.ID;
    s.NodeType = n.Type;
    s.Label = n.Label;
    s.Iteration = iteration;
    s.Status = std::string(kStepRunning);
    s.StartedAt = now();
    exec_.Steps.push_back(std::move(s));
    emit();
    return exec_.Steps.size() - 1;
  }

  void end(std::size_t i, std::string_view status, std::string_view input,
           std::string_view output, std::string branch, std::string err) {
    Step& s = exec_.Steps[i];
    s.FinishedAt = now();
    s.Status = std::string(status);
    s.Branch = std::move(branch);
    s.Error = std::move(err);
    s.Input = preview(input);
    s.Output = preview(output);
    s.DurationMs = wholeMs(*s.FinishedAt - s.StartedAt);
    // Reported last, so that the listener sees the finished step with its status, previews and
    // duration together.
    emit();
  }

  // Follows edges from id until there is none, an output node has run, or something fails.
  // Iteration is 0 on the main path and the pass number, from 1, inside a loop body.
  Error walk(std::string id, int iteration) {
    while (!id.empty()) {
      // Looked at before begin(), so a run that has already ended opens no further step.
      if (ctx_.Done()) return ctx_.Err();
      // The count covers the whole run, loop bodies included. With a limit of 200, an input, a
      // loop and 50 passes of four nodes would need 202 visits, and the 201st is refused.
      if (visits_ >= kMaxSteps) {
        return errors::New("adım sınırı aşıldı (bir yürütmede en çok " +
                           std::to_string(kMaxSteps) + " adım)");
      }
      ++visits_;
      // at() throws for an unknown id, so an edge must lead to a node of the workflow. The
      // reference stays good through nested walks, as nodes_ does not change after construction.
      const Node& n = nodes_.at(id);
      std::size_t step = begin(n, iteration);
      if (n.Type == kLoop) {
        // runLoop closes the loop's step itself and returns errors that are ready to pass on, so
        // nothing is ended or wrapped here.
        auto next = runLoop(n, step);
        if (!next) return next.error();
        id = std::move(*next);
        continue;
      }
      outcome o = execNode(n);
      // A call that returns once the run has ended may have been cut short by that end without
      // saying so (a program killed at the server's stop answers as one that ended): its value
      // is not kept, and the step ends as one the end interrupted.
      if (!o.err && ctx_.Done()) o.err = ctx_.Err();
      // Storing comes before the step is closed, so a value too large for the scope turns the step
      // into a failed one instead of leaving it marked ok.
      if (!o.err) o.err = keep(n, o.value);
      if (o.err) {
        end(step, kStepError, o.input, "", o.branch, RecordedError(o.err));
        // The step has the bare cause, while the returned error also names the node, since it is
        // read apart from the steps.
        return errors::Wrap(o.err, n.Name());
      }
      end(step, kStepOK, o.input, kuvo::json::PlainText(o.value), o.branch, "");
      // Ends this walk alone: inside a loop body it finishes the pass, and the loop goes on with
      // the next item.
      if (n.Type == kOutput) return {};
      id = exit(n.ID, n.Type == kCondition ? o.branch : "");
    }
    return {};
  }

  // The node's value under its id and, unless it is a condition, as "prev".
  Error keep(const Node& n, const json& value) {
    if (Error err = scope_.set(n.ID, value)) return err;
    // A condition's true or false is readable under its id but does not replace "prev", so the
    // nodes after it still see the value that came before it.
    if (n.Type == kCondition) return {};
    return scope_.set("prev", value);
  }

  // Runs the body once per item and collects the "prev" that each pass leaves behind. Returns the
  // id of the node after the loop, empty when there is none.
  Result<std::string> runLoop(const Node& n, std::size_t step) {
    std::string items_text = settingText(n.Config, "items");
    // A failure of the loop itself: its step ends and the error carries its name.
    auto fail = [&](const Error& err, std::string_view input) -> std::unexpected<Error> {
      end(step, kStepError, input, "", "", RecordedError(err));
      return Fail(errors::Wrap(err, n.Name()));
    };
    auto resolved = scope_.resolveValue(items_text);
    if (!resolved) return fail(resolved.error(), items_text);
    auto listed = toList(*resolved, kMaxLoopItems);
    if (!listed) return fail(listed.error(), items_text);
    // The refusal goes by Count, which also gives the number in the message: 51 items against a
    // ceiling of 50 fail before any pass begins.
    if (listed->Count > kMaxLoopItems) {
      return fail(errors::New("döngü en çok " + std::to_string(kMaxLoopItems) +
                              " öğe işler (gelen: " + std::to_string(listed->Count) + ")"),
                  items_text);
    }
    std::vector<json> items = std::move(listed->Items);

    // An enclosing loop's item and index come back once this loop is done.
    auto saved = [this](const char* name) -> std::optional<json> {
      auto it = scope_.vars.find(name);
      if (it == scope_.vars.end()) return std::nullopt;
      return it->second;
    };
    std::optional<json> outer_item = saved("item");
    std::optional<json> outer_index = saved("index");
    // Needed on each way out once "item" may have been set, failures included. A nullopt stands
    // for a name that had no value before the loop.
    auto restore = [&] {
      scope_.reset("item", outer_item);
      scope_.reset("index", outer_index);
    };

    const std::string body = exit(n.ID, "body");
    const std::string input = std::to_string(items.size()) + " öğe";
    json results = json::array();
    // The list is a value of the loop, so it grows only within the ceiling of one value.
    std::size_t listed_bytes = valueBytes(results);
    for (std::size_t i = 0; i < items.size(); ++i) {
      Error held = scope_.set("item", items[i]);
      if (!held) held = scope_.set("index", static_cast<std::int64_t>(i));
      if (held) {
        restore();
        return fail(held, input);
      }
      // "prev" is not reset between passes: the first starts with the value from before the loop,
      // a later one with the result of the pass before it.
      if (Error err = walk(body, static_cast<int>(i) + 1)) {
        restore();
        end(step, kStepError, input, "", "", RecordedError(err));
        // The error already names the body node that failed, so the loop adds no name of its own;
        // its step still ends with the same text.
        return Fail(err);
      }
      const json& prev = scope_.vars["prev"];
      const std::size_t n_bytes = valueBytes(prev);
      // Written as a subtraction because listed_bytes stays within the ceiling, so the unsigned
      // difference cannot wrap, whereas a sum could in principle.
      if (n_bytes > kMaxValueBytes - listed_bytes) {
        restore();
        return fail(ErrValueTooLarge, input);
      }
      listed_bytes += n_bytes;
      results.push_back(prev);
    }
    restore();
    // After the loop "prev" is the whole list, no longer the last pass's value.
    if (Error err = keep(n, results)) return fail(err, input);
    end(step, kStepOK, input, kuvo::json::PlainText(results), "", "");
    return exit(n.ID, "");
  }

  // An object setting with its templates filled: the object as written, or the value of its
  // one placeholder, which must be an object. A consent (kConfirmedKey) is the one the owner
  // wrote in the node, as written: what a value of the run brings under that name is dropped,
  // so a tool that asks to be confirmed still asks.
  Result<json> objectSetting(const json& cfg, const char* key) const {
    json written = settingObject(cfg, key);
    if (written.is_string()) {
      auto resolved = scope_.resolveValue(written.get_ref<const std::string&>());
      if (!resolved) return resolved;
      if (!resolved->is_object()) {
        return Fail(errors::New(std::string(key) + " bir nesne olmalı (gelen: " +
                                std::string(kindName(*resolved)) + ")"));
      }
      resolved->erase(std::string(kConfirmedKey));
      return resolved;
    }
    // The consent is set aside before rendering and put back afterwards, so it never goes through
    // the templates. From {"ref": "{{x}}", "confirmed": true}, only ref is rendered.
    std::optional<json> consent;
    if (auto it = written.find(kConfirmedKey); it != written.end()) {
      consent = std::move(*it);
      written.erase(it);
    }
    auto rendered = scope_.renderMap(written);
    if (rendered && consent) (*rendered)[std::string(kConfirmedKey)] = std::move(*consent);
    return rendered;
  }

  // Produces the value and the text to show, and leaves storing and step-keeping to walk(). The
  // capability pointers are used without a test because Run has already refused a workflow whose
  // capabilities are absent.
  outcome execNode(const Node& n) {
    const json& cfg = n.Config;
    const std::string& user = env_.UserID;
    if (n.Type == kInput) return {env_.Input, env_.Input, "", {}};

    if (n.Type == kMemory) {
      int limit = number(cfg, "limit", 10, 1, 50);
      // A run without a conversation is no failure: the node gives empty text and the history is
      // not asked.
      if (env_.ConversationID.empty()) return {"", "konuşma yok", "", {}};
      auto msgs = deps_.Memory->Recent(ctx_, user, env_.ConversationID, limit);
      if (!msgs) return failed(msgs.error());
      std::string lines;
      for (const MemoryMessage& m : *msgs) {
        if (!lines.empty()) lines += "\n";
        lines += (m.Role == "assistant" ? "Asistan: " : "Kullanıcı: ") + m.Content;
      }
      // Shows the number asked for, which may be more than the messages that came back.
      return {lines, "son " + std::to_string(limit) + " mesaj", "", {}};
    }

    if (n.Type == kRAG) {
      auto query = scope_.render(settingText(cfg, "query"));
      if (!query) return failed(query.error());
      int limit = number(cfg, "limit", 3, 1, 10);
      auto passages = deps_.Knowledge->Passages(ctx_, user, *query, limit);
      if (!passages) return failed(passages.error(), *query);
      std::string joined;
      for (const std::string& p : *passages) {
        if (!joined.empty()) joined += "\n\n";
        joined += p;
      }
      return {joined, *query, "", {}};
    }

    if (n.Type == kSkill) {
      auto query = scope_.render(settingText(cfg, "query"));
      if (!query) return failed(query.error());
      auto args = objectSetting(cfg, "arguments");
      if (!args) return failed(args.error(), *query);
      auto ran = deps_.Skills->RunSkill(ctx_, user, env_.AddressGroup, *query, *args);
      if (!ran) return failed(ran.error(), *query);
      // Counted after the fact: a skill that failed or named no tool adds nothing.
      if (!ran->Tool.empty()) ++exec_.ToolCalls;
      return {json{{"skill", ran->Skill}, {"tool", ran->Tool}, {"output", ran->Output}}, *query,
              "", {}};
    }

    if (n.Type == kLLM) {
      auto prompt = scope_.render(settingText(cfg, "prompt"));
      if (!prompt) return failed(prompt.error());
      auto system = scope_.render(settingText(cfg, "system"));
      if (!system) return failed(system.error(), *prompt);
      LLMRequest req;
      req.UserID = user;
      req.System = *system;
      req.Prompt = *prompt;
      req.Model = unicode::TrimSpace(settingText(cfg, "model"));
      if (auto t = settingNumber(cfg, "temperature")) req.Temperature = t->get<double>();
      auto res = deps_.LLM->Complete(ctx_, req);
      if (!res) return failed(res.error(), *prompt);
      // Added up over the model nodes of the run, loop passes included; a failed call adds none.
      exec_.PromptTokens += res->PromptTokens;
      exec_.CompletionTokens += res->CompletionTokens;
      return {res->Text, *prompt, "", {}};
    }

    if (n.Type == kTool) {
      auto rendered = scope_.render(settingText(cfg, "name"));
      if (!rendered) return failed(rendered.error());
      std::string name = unicode::TrimSpace(*rendered);
      auto input = objectSetting(cfg, "input");
      if (!input) return failed(input.error(), name);
      std::string shown = name + " " + kuvo::json::PlainText(*input);
      // Counted before the call, so a tool that fails still counts, while an input that could not
      // be built has returned earlier and does not.
      ++exec_.ToolCalls;
      auto out = deps_.Tools->RunTool(ctx_, user, env_.AddressGroup, name, *input);
      if (!out) return failed(out.error(), shown);
      return {*out, shown, "", {}};
    }

    if (n.Type == kCondition) {
      auto left = scope_.render(settingText(cfg, "left"));
      if (!left) return failed(left.error());
      auto right = scope_.render(settingText(cfg, "right"));
      if (!right) return failed(right.error());
      std::string op = unicode::ToLower(unicode::TrimSpace(settingText(cfg, "op")));
      std::string shown = unicode::TrimSpace(*left + " " + op + " " + *right);
      auto decided = evalCondition(op, *left, *right);
      if (!decided) return failed(decided.error(), shown);
      // The branch text must match the edge's branch exactly, as it becomes part of the key looked
      // up in exits_.
      return {*decided, shown, *decided ? "true" : "false", {}};
    }

    if (n.Type == kTransform) {
      auto rendered = scope_.render(settingText(cfg, "template"));
      if (!rendered) return failed(rendered.error());
      if (settingBool(cfg, "json")) {
        auto parsed = decodeJSON(*rendered);
        // Passed on unwrapped, since text whose value is too large may still be valid JSON and
        // should not be reported as invalid.
        if (!parsed && errors::Is(parsed.error(), ErrValueTooLarge)) {
          return failed(parsed.error(), *rendered);
        }
        if (!parsed) {
          return failed(errors::Wrap(parsed.error(), "sonuç geçerli JSON değil"), *rendered);
        }
        return {*parsed, *rendered, "", {}};
      }
      return {*rendered, *rendered, "", {}};
    }

    if (n.Type == kOutput) {
      std::string tmpl = settingText(cfg, "template");
      if (unicode::TrimSpace(tmpl).empty()) tmpl = "{{prev}}";
      auto rendered = scope_.render(tmpl);
      if (!rendered) return failed(rendered.error());
      // A later output node overwrites an earlier one, so within a loop the last pass decides. The
      // step shows the template as its input, not the rendered text.
      output_ = *rendered;
      has_output_ = true;
      return {*rendered, tmpl, "", {}};
    }

    return failed(errors::New("bilinmeyen node türü: " + n.Type));
  }

  const Context& ctx_;
  const RunEnv& env_;
  const Deps& deps_;
  Execution& exec_;
  const StepFunc& on_step_;
  std::map<std::string, Node> nodes_;
  std::map<std::string, std::string> exits_;
  std::string start_;
  scope scope_;
  int visits_ = 0;
  std::string output_;
  // Tells an output that rendered to empty text from a run that reached no output node.
  bool has_output_ = false;
};

}  // namespace

bool Deps::Available(std::string_view type) const {
  if (type == kLLM) return LLM != nullptr;
  if (type == kRAG) return Knowledge != nullptr;
  if (type == kTool) return Tools != nullptr;
  if (type == kSkill) return Skills != nullptr;
  if (type == kMemory) return Memory != nullptr;
  // An unknown type also gets true here; execNode has its own error for one.
  return true;
}

std::vector<NodeType> Deps::Missing(const Workflow& w) const {
  std::vector<NodeType> out;
  for (const Node& n : w.Nodes) {
    if (Available(n.Type)) continue;
    bool seen = false;
    for (const NodeType& t : out) seen = seen || t == n.Type;
    if (!seen) out.push_back(n.Type);
  }
  return out;
}

// Used for the steps here, and open to callers for the execution's own record, so that both word a
// store failure alike.
std::string RecordedError(const Error& err) {
  if (storage::Failed(err)) return std::string(storage::Told(err));
  return err.Message();
}

Error Run(const Context& ctx, const Workflow& w, const RunEnv& env, const Deps& deps,
          Execution& exec, const StepFunc& on_step) {
  // Problems of the graph are reported ahead of absent capabilities, and both before any step
  // exists. The runner is a temporary that lives until run() returns, so no state passes from one
  // run to the next.
  if (auto problems = Check(w); !problems.empty()) return Invalid(std::move(problems), true);
  if (auto missing = deps.Missing(w); !missing.empty()) return Unavailable(std::move(missing));
  return runner(ctx, w, env, deps, exec, on_step).run();
}

}  // namespace kuvo::workflow
