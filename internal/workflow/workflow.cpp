/*
 * Converts workflows and their run records to JSON, decodes workflows back from it, and decides
 * whether a graph may be saved or run. DecodeWorkflow checks only the JSON types of members,
 * Normalize then tidies texts in place, Validate applies the saving rules, and Check calls
 * Validate before adding the rules for running. Normalize has to come before Validate or Check,
 * because types, branches and ids are compared exactly. Problems with a graph are gathered as
 * field errors with paths such as "nodes[2].id", and Invalid wraps such a list into one typed
 * error. The helpers keep no state between calls apart from constant tables built on first use.
 */
#include "internal/workflow/workflow.hpp"

#include <map>
#include <set>

#include <re2/re2.h>

#include "internal/workflow/settings.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::workflow {
namespace {

using OJ = nlohmann::ordered_json;

bool contains(const std::vector<std::string>& list, std::string_view v) {
  for (const std::string& s : list) {
    if (s == v) return true;
  }
  return false;
}

std::string time(timefmt::Time t) { return timefmt::FormatRFC3339Nano(t); }

// Builds the path a field error points at: ("nodes", 2, "id") gives "nodes[2].id", and without a
// member ("edges", 0) gives "edges[0]". Indexes count from zero, in the order of the workflow's
// own lists.
std::string at(std::string_view list, std::size_t i, std::string_view member = {}) {
  std::string out(list);
  out += '[' + std::to_string(i) + ']';
  if (!member.empty()) out.append(".").append(member);
  return out;
}

const RE2& nodeIDRE() {
  static const RE2 re("^[A-Za-z0-9_-]+$");
  return re;
}

// A condition has no default exit, so an edge leaving it without a branch is refused. A loop has
// both the default exit and "body"; other types, unknown ones included, have only the default. The
// comparison is case-sensitive and relies on Normalize having lowered the branch.
bool branchAllowed(std::string_view type, std::string_view branch) {
  if (type == kCondition) return branch == "true" || branch == "false";
  if (type == kLoop) return branch.empty() || branch == "body";
  return branch.empty();
}

// The id of the node at which the first cycle closes, or empty when the graph has none.
std::string findCycle(const Workflow& w) {
  std::map<std::string, std::vector<std::string>> next;
  for (const Edge& e : w.Edges) next[e.From].push_back(e.To);
  // kUnvisited must stay first: a node not yet in the map gets the zero value from operator[], and
  // that has to mean unvisited.
  enum Mark { kUnvisited, kOnPath, kFinished };
  std::map<std::string, Mark> mark;
  // Recursion depth is bounded by the node limit.
  auto visit = [&](auto& self, const std::string& id) -> std::string {
    mark[id] = kOnPath;
    // The recursive call may insert into next while this loop walks one of its vectors. That is
    // fine for a std::map, whose elements stay in place on insertion; a container that moves its
    // elements would break the loop.
    for (const std::string& to : next[id]) {
      Mark m = mark[to];
      // Only a node still on the current path closes a cycle. With a->b->c->a, the visit of c
      // finds a on the path and returns "a". A finished node reached again, as where two condition
      // branches meet, is no cycle.
      if (m == kOnPath) return to;
      if (m == kUnvisited) {
        if (std::string found = self(self, to); !found.empty()) return found;
      }
    }
    mark[id] = kFinished;
    return {};
  };
  // Starts from every node and not just the input, since a saved draft may have no input node, or
  // a cycle in a part nothing leads to.
  for (const Node& n : w.Nodes) {
    if (mark[n.ID] != kUnvisited) continue;
    if (std::string found = visit(visit, n.ID); !found.empty()) return found;
  }
  return {};
}

// Ids that can be reached from start along edges of any branch, start itself included. The order
// of the walk does not matter, so a plain stack serves.
std::set<std::string> reachable(const Workflow& w, const std::string& start) {
  std::map<std::string, std::vector<std::string>> next;
  for (const Edge& e : w.Edges) next[e.From].push_back(e.To);
  std::set<std::string> seen{start};
  std::vector<std::string> todo{start};
  while (!todo.empty()) {
    // The id is moved into a local before the pop because the loop below pushes onto the same
    // vector, which could invalidate a reference into it.
    std::string id = std::move(todo.back());
    todo.pop_back();
    for (const std::string& to : next[id]) {
      // A node is queued only on its first insertion into seen, so shared targets are expanded
      // once and the walk would end even on a cyclic graph.
      if (seen.insert(to).second) todo.push_back(to);
    }
  }
  return seen;
}

}  // namespace

// Built on the first call and returned by reference, so callers share one list. ValidNodeType
// searches it, which means a new type must be added here before Validate accepts it.
const std::vector<std::string>& NodeTypes() {
  static const std::vector<std::string> kTypes = {
      std::string(kInput), std::string(kMemory),    std::string(kRAG),  std::string(kSkill),
      std::string(kLLM),   std::string(kTool),      std::string(kCondition),
      std::string(kLoop),  std::string(kTransform), std::string(kOutput)};
  return kTypes;
}

bool ValidNodeType(std::string_view t) { return contains(NodeTypes(), t); }

const std::vector<std::string>& Operators() {
  static const std::vector<std::string> kOps = {
      "eq", "ne", "contains", "not_contains", "starts_with", "ends_with",
      "gt", "gte", "lt",      "lte",          "empty",       "not_empty"};
  return kOps;
}

const std::vector<std::string>& ReservedNames() {
  static const std::vector<std::string> kNames = {"input", "prev", "item", "index",
                                                  "conversationId"};
  return kNames;
}

bool ValidRunStatus(std::string_view s) {
  return s == kRunning || s == kSucceeded || s == kFailed || s == kCancelled;
}

// An unknown or empty status is not terminal either; the validity test keeps "not running" from
// counting as finished.
bool TerminalRunStatus(std::string_view s) { return ValidRunStatus(s) && s != kRunning; }

// --- JSON ---

void to_json(OJ& j, const Node& v) {
  // The ordered JSON type keeps members in the order they are assigned, so the order of these
  // statements is the order of the output. The same holds for the other encoders below.
  j = OJ::object();
  j["id"] = v.ID;
  j["type"] = v.Type;
  if (!v.Label.empty()) j["label"] = v.Label;
  // Null and {} are both left out, so an empty config object comes back as null after a round trip
  // through DecodeWorkflow.
  if (v.Config.is_object() && !v.Config.empty()) j["config"] = v.Config;
  j["position"] = OJ{{"x", v.Position.X}, {"y", v.Position.Y}};
}

void to_json(OJ& j, const Edge& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["from"] = v.From;
  j["to"] = v.To;
  if (!v.Branch.empty()) j["branch"] = v.Branch;
}

void to_json(OJ& j, const Workflow& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["userId"] = v.UserID;
  j["name"] = v.Name;
  if (!v.Description.empty()) j["description"] = v.Description;
  j["nodes"] = OJ::array();
  for (const Node& n : v.Nodes) j["nodes"].push_back(n);
  j["edges"] = OJ::array();
  for (const Edge& e : v.Edges) j["edges"].push_back(e);
  j["createdAt"] = time(v.CreatedAt);
  j["updatedAt"] = time(v.UpdatedAt);
}

void to_json(OJ& j, const Step& v) {
  j = OJ::object();
  j["index"] = v.Index;
  j["nodeId"] = v.NodeID;
  j["nodeType"] = v.NodeType;
  if (!v.Label.empty()) j["label"] = v.Label;
  // Zero stands for no iteration and is omitted, so a reader must take a missing "iteration" as 0.
  if (v.Iteration != 0) j["iteration"] = v.Iteration;
  j["status"] = v.Status;
  if (!v.Branch.empty()) j["branch"] = v.Branch;
  if (!v.Input.empty()) j["input"] = v.Input;
  if (!v.Output.empty()) j["output"] = v.Output;
  if (!v.Error.empty()) j["error"] = v.Error;
  j["startedAt"] = time(v.StartedAt);
  if (v.FinishedAt) j["finishedAt"] = time(*v.FinishedAt);
  j["durationMs"] = v.DurationMs;
}

namespace {

// Shared by the full and the step-less form so that the two cannot drift apart in members or
// order.
void executionJSON(OJ& j, const Execution& v, bool with_steps) {
  j = OJ::object();
  j["id"] = v.ID;
  j["userId"] = v.UserID;
  j["workflowId"] = v.WorkflowID;
  j["workflowName"] = v.WorkflowName;
  if (!v.ConversationID.empty()) j["conversationId"] = v.ConversationID;
  if (!v.Input.empty()) j["input"] = v.Input;
  if (!v.Output.empty()) j["output"] = v.Output;
  j["status"] = v.Status;
  if (!v.Error.empty()) j["error"] = v.Error;
  // The array is written even when steps are left out, which keeps "steps" at its fixed place
  // between the run's own fields and the counters.
  j["steps"] = OJ::array();
  if (with_steps) {
    for (const Step& s : v.Steps) j["steps"].push_back(s);
  }
  j["toolCalls"] = v.ToolCalls;
  j["promptTokens"] = v.PromptTokens;
  j["completionTokens"] = v.CompletionTokens;
  j["startedAt"] = time(v.StartedAt);
  if (v.FinishedAt) j["finishedAt"] = time(*v.FinishedAt);
  j["latencyMs"] = v.LatencyMs;
}

}  // namespace

void to_json(OJ& j, const Execution& v) { executionJSON(j, v, true); }

OJ JSONWithoutSteps(const Execution& v) {
  OJ j;
  executionJSON(j, v, false);
  return j;
}

void to_json(OJ& j, const Meta& v) {
  j = OJ::object();
  // Built as an ordered object so that the node types appear in the order of v.Available rather
  // than sorted by name.
  OJ available = OJ::object();
  for (const auto& [type, ok] : v.Available) available[type] = ok;
  j["available"] = std::move(available);
  j["ops"] = v.Ops;
  j["reserved"] = v.Reserved;
  j["limits"] = OJ{{"maxNodes", v.Limits.MaxNodes},
                   {"maxEdges", v.Limits.MaxEdges},
                   {"maxSteps", v.Limits.MaxSteps},
                   {"maxLoopIterations", v.Limits.MaxLoopIterations},
                   {"maxInputRunes", v.Limits.MaxInputRunes},
                   {"runTimeoutSeconds", v.Limits.RunTimeoutSeconds},
                   {"maxConcurrent", v.Limits.MaxConcurrent}};
}

// --- errors ---

std::string ValidationError::Text() const {
  if (Errors.empty()) return "workflow: doğrulama hatası";
  return errors::JoinFields("workflow: geçersiz: ", Errors);
}

Error Invalid(std::vector<FieldError> items, bool not_runnable) {
  ValidationError v{std::move(items), not_runnable};
  // The text is taken before v is moved. Doing both inside the call would leave the order of
  // evaluation open, and the text could be built from an emptied list.
  std::string text = v.Text();
  return errors::Typed(std::move(v), std::move(text));
}

std::string CapabilityError::Text() const {
  std::string out = "workflow: bu sunucuda şu node türleri çalıştırılamıyor: ";
  for (std::size_t i = 0; i < Types.size(); ++i) {
    if (i > 0) out += ", ";
    out += Types[i];
  }
  return out;
}

Error Unavailable(std::vector<NodeType> types) {
  CapabilityError v{std::move(types)};
  std::string text = v.Text();
  return errors::Typed(std::move(v), std::move(text));
}

// --- decoding ---

namespace {

// Collects the first error of a run of member reads.
struct firstError {
  Error err;
  // The read has already run when its result arrives here, so a failure does not stop later reads;
  // their errors are simply dropped and the earliest one is reported.
  void operator()(Error e) {
    if (!err) err = std::move(e);
  }
};

// A member that must be an object; absent or null gives null.
Error readObject(const nlohmann::json& obj, std::string_view name, nlohmann::json& out) {
  const nlohmann::json* f = json::Field(obj, name);
  if (f == nullptr || f->is_null()) return {};
  if (!f->is_object()) return json::FieldTypeError(*f, name, "object");
  out = *f;
  return {};
}

// A list of objects, each decoded by `each`; absent or null gives an empty list, a null item a
// zero record.
template <class T, class Fn>
Error readList(const nlohmann::json& obj, std::string_view name, std::vector<T>& out, Fn each) {
  const nlohmann::json* f = json::Field(obj, name);
  if (f == nullptr || f->is_null()) return {};
  if (!f->is_array()) return json::FieldTypeError(*f, name, "array");
  // Cleared only once the member is known to be an array, so an absent or null member leaves out
  // as it was. An item that fails leaves the earlier ones in out, and the caller must discard
  // them.
  out.clear();
  out.reserve(f->size());
  for (const nlohmann::json& item : *f) {
    T v{};
    if (!item.is_null()) {
      if (!item.is_object()) return json::FieldTypeError(item, name, "object");
      if (Error err = each(item, v)) return err;
    }
    out.push_back(std::move(v));
  }
  return {};
}

Error readTime(const nlohmann::json& obj, std::string_view name, timefmt::Time& out) {
  std::string s;
  if (Error err = json::Read(obj, name, s)) return err;
  // An empty text counts as no time and leaves out unchanged, so a missing timestamp does not
  // reach the parser and fail there.
  if (s.empty()) return {};
  auto t = timefmt::ParseRFC3339(s);
  if (!t) return errors::Wrap(t.error(), "json: field " + unicode::Quote(name));
  out = *t;
  return {};
}

Error decodeNode(const nlohmann::json& j, Node& n) {
  firstError step;
  step(json::Read(j, "id", n.ID));
  step(json::Read(j, "type", n.Type));
  step(json::Read(j, "label", n.Label));
  step(readObject(j, "config", n.Config));
  nlohmann::json pos;
  step(readObject(j, "position", pos));
  // pos is still null when the position was absent, null or of the wrong type; the coordinates
  // then keep their default of 0, and a wrong type has already been recorded by step.
  if (!pos.is_null()) {
    step(json::Read(pos, "x", n.Position.X));
    step(json::Read(pos, "y", n.Position.Y));
  }
  return step.err;
}

Error decodeEdge(const nlohmann::json& j, Edge& e) {
  firstError step;
  step(json::Read(j, "id", e.ID));
  step(json::Read(j, "from", e.From));
  step(json::Read(j, "to", e.To));
  step(json::Read(j, "branch", e.Branch));
  return step.err;
}

}  // namespace

Result<Workflow> DecodeWorkflow(const nlohmann::json& j) {
  if (!j.is_object()) {
    return Fail(errors::New("json: cannot unmarshal " + std::string(json::KindName(j)) +
                            " into a workflow"));
  }
  Workflow w;
  firstError step;
  step(json::Read(j, "id", w.ID));
  step(json::Read(j, "userId", w.UserID));
  step(json::Read(j, "name", w.Name));
  step(json::Read(j, "description", w.Description));
  step(readList(j, "nodes", w.Nodes, decodeNode));
  step(readList(j, "edges", w.Edges, decodeEdge));
  step(readTime(j, "createdAt", w.CreatedAt));
  step(readTime(j, "updatedAt", w.UpdatedAt));
  // A partly filled w is never handed out: one failed member anywhere rejects the whole workflow.
  if (step.err) return Fail(step.err);
  return w;
}

// --- normalisation and checks ---

void Normalize(Workflow& w) {
  w.Name = unicode::TrimSpace(w.Name);
  w.Description = unicode::TrimSpace(w.Description);
  for (Node& n : w.Nodes) {
    n.ID = unicode::TrimSpace(n.ID);
    n.Label = unicode::TrimSpace(n.Label);
    // Lower-casing matters beyond looks: " LLM " becomes "llm", while without it the exact lookup
    // in ValidNodeType would refuse the type.
    n.Type = unicode::ToLower(unicode::TrimSpace(n.Type));
  }
  for (std::size_t i = 0; i < w.Edges.size(); ++i) {
    Edge& e = w.Edges[i];
    e.ID = unicode::TrimSpace(e.ID);
    e.From = unicode::TrimSpace(e.From);
    e.To = unicode::TrimSpace(e.To);
    e.Branch = unicode::ToLower(unicode::TrimSpace(e.Branch));
    // Runs after From and To are trimmed, since they go into the id. The first edge from a to b
    // becomes "e1-a-b"; the position keeps two edges between the same nodes apart, such as both
    // branches of a condition. A clash with an id given by hand is left for Validate to report.
    if (e.ID.empty()) e.ID = "e" + std::to_string(i + 1) + "-" + e.From + "-" + e.To;
  }
}

std::vector<FieldError> Validate(const Workflow& w) {
  std::vector<FieldError> errs;
  auto add = [&errs](std::string field, std::string msg) {
    errs.push_back({std::move(field), std::move(msg)});
  };

  if (w.Name.empty()) {
    add("name", "ad gerekli");
  } else if (unicode::RuneCount(w.Name) > 100) {
    add("name", "ad en fazla 100 karakter olabilir");
  }
  if (unicode::RuneCount(w.Description) > 500) {
    add("description", "açıklama en fazla 500 karakter olabilir");
  }
  // Too many nodes or edges ends the check at once, so the per-item work and the recursion in
  // findCycle stay within the limits.
  if (w.Nodes.size() > kMaxNodes) {
    add("nodes", "en fazla " + std::to_string(kMaxNodes) + " node olabilir");
    return errs;
  }
  if (w.Edges.size() > kMaxEdges) {
    add("edges", "en fazla " + std::to_string(kMaxEdges) + " bağlantı olabilir");
    return errs;
  }

  // Only nodes with a usable, unique id enter this map. An edge to a node rejected for its id is
  // therefore also reported as having no such end. The pointers refer into w.Nodes, which does not
  // change here.
  std::map<std::string, const Node*> nodes;
  for (std::size_t i = 0; i < w.Nodes.size(); ++i) {
    const Node& n = w.Nodes[i];
    std::string field = at("nodes", i, "id");
    if (n.ID.empty()) {
      add(field, "node kimliği gerekli");
      continue;
    }
    // size() counts bytes, which equals characters here because the pattern admits ASCII only: 40
    // passes, 41 fails.
    if (n.ID.size() > 40 || !RE2::FullMatch(n.ID, nodeIDRE())) {
      add(field, "kimlik yalnızca harf, rakam, '_' ve '-' içerebilir (en fazla 40)");
      continue;
    }
    // Ids share their namespace with the run's variables, so a node of type "input" cannot have
    // the id "input" as well.
    if (contains(ReservedNames(), n.ID)) {
      add(field, unicode::Quote(n.ID) + " ayrılmış bir değişken adı; başka bir kimlik seç");
      continue;
    }
    // The first holder of an id stays in the map; a later duplicate is reported and its type,
    // label and config are not examined.
    if (!nodes.emplace(n.ID, &n).second) {
      add(field, "bu kimlik tekrar ediyor: " + n.ID);
      continue;
    }
    if (!ValidNodeType(n.Type)) add(at("nodes", i, "type"), "bilinmeyen node türü: " + n.Type);
    if (unicode::RuneCount(n.Label) > 100) {
      add(at("nodes", i, "label"), "etiket en fazla 100 karakter olabilir");
    }
    // The encoder writes every value (NaN as null); what a store cannot keep is a key.
    if (auto unkept = json::UnkeptKeyError(n.Config, at("nodes", i, "config"))) {
      // The size is measured only when the keys are acceptable. It is the encoded length in bytes,
      // so 16384 passes and 16385 does not.
      errs.push_back(std::move(*unkept));
    } else if (json::Encode(n.Config).size() > 16384) {
      add(at("nodes", i, "config"), "config en fazla 16 KB olabilir");
    }
    for (FieldError& e : SettingErrors(n, at("nodes", i, "config"))) errs.push_back(std::move(e));
  }

  std::set<std::string> edge_ids;
  std::map<std::string, std::string> exits;  // from|branch -> id of the edge holding it
  for (std::size_t i = 0; i < w.Edges.size(); ++i) {
    const Edge& e = w.Edges[i];
    if (!edge_ids.insert(e.ID).second) {
      add(at("edges", i, "id"), "bağlantı kimliği tekrar ediyor: " + e.ID);
    }
    auto from = nodes.find(e.From);
    auto to = nodes.find(e.To);
    if (from == nodes.end()) add(at("edges", i, "from"), "kaynak node yok: " + e.From);
    if (to == nodes.end()) add(at("edges", i, "to"), "hedef node yok: " + e.To);
    if (!e.From.empty() && e.From == e.To) add(at("edges", i), "node kendine bağlanamaz");
    // Which branches are allowed depends on the source's type, so this is skipped when the source
    // is unknown; that error is already listed.
    if (from != nodes.end() && !branchAllowed(from->second->Type, e.Branch)) {
      add(at("edges", i, "branch"),
          from->second->Type + " node'u için " + unicode::Quote(e.Branch) + " dalı geçersiz");
    }
    // Each exit may feed one edge. A condition c can hold "c|true" and "c|false", while an llm
    // node m has only "m|", so a second edge leaving m is an error. Several edges may still enter
    // the same node.
    std::string exit = e.From + "|" + e.Branch;
    if (auto held = exits.find(exit); held != exits.end()) {
      add(at("edges", i), e.From + " node'unun " + unicode::Quote(e.Branch) +
                              " çıkışı zaten " + held->second + " bağlantısında kullanılıyor");
    }
    // After a clash the later edge takes over the entry, so a third edge on the same exit is told
    // the id of the second.
    exits[exit] = e.ID;
    if (to != nodes.end() && to->second->Type == kInput) {
      add(at("edges", i, "to"), "input node'una bağlantı girilemez");
    }
  }

  // The cycle search waits for a clean list, which guarantees that every edge joins two known
  // nodes and that ids are unique.
  if (errs.empty()) {
    if (std::string id = findCycle(w); !id.empty()) {
      add("edges",
          "döngü var (node'lar geri bağlanamaz; tekrar için loop node'u kullan): " + id);
    }
  }
  return errs;
}

std::vector<FieldError> Check(const Workflow& w) {
  std::vector<FieldError> errs = Validate(w);
  // The rules below rely on unique ids, known types and valid edges, so they are not tried on a
  // graph that may not even be saved.
  if (!errs.empty()) return errs;
  auto add = [&errs](std::string field, std::string msg) {
    errs.push_back({std::move(field), std::move(msg)});
  };

  int inputs = 0;
  int outputs = 0;
  const Node* input = nullptr;
  for (const Node& n : w.Nodes) {
    if (n.Type == kInput) {
      ++inputs;
      input = &n;
    }
    if (n.Type == kOutput) ++outputs;
  }
  if (inputs != 1) {
    add("nodes", "tam olarak bir input node'u gerekli (var: " + std::to_string(inputs) + ")");
  }
  if (outputs == 0) add("nodes", "en az bir output node'u gerekli");
  // With no input there is no starting point, and with several the pointer would hold just the
  // last one, so reachability is judged only for exactly one.
  if (inputs == 1) {
    std::set<std::string> seen = reachable(w, input->ID);
    for (std::size_t k = 0; k < w.Nodes.size(); ++k) {
      if (!seen.contains(w.Nodes[k].ID)) {
        add(at("nodes", k),
            unicode::Quote(w.Nodes[k].ID) + " input'tan ulaşılamıyor (bağlantısız node)");
      }
    }
  }

  auto hasExit = [&w](const std::string& from, std::string_view branch) {
    for (const Edge& e : w.Edges) {
      if (e.From == from && e.Branch == branch) return true;
    }
    return false;
  };
  // Settings that must not be blank, by node type: the config key and the message to show. A type
  // missing from this table has no such setting; a condition's operator is checked separately
  // below.
  static const std::map<std::string, std::pair<const char*, const char*>, std::less<>> kRequired =
      {{"llm", {"prompt", "LLM node'u için prompt gerekli"}},
       {"rag", {"query", "RAG node'u için sorgu gerekli"}},
       {"loop", {"items", "loop node'u için items gerekli"}},
       {"tool", {"name", "tool node'u için tool adı gerekli"}},
       {"skill", {"query", "skill node'u için sorgu gerekli"}},
       {"transform", {"template", "transform node'u için şablon gerekli"}}};
  for (std::size_t k = 0; k < w.Nodes.size(); ++k) {
    const Node& n = w.Nodes[k];
    if (auto req = kRequired.find(n.Type); req != kRequired.end()) {
      const auto& [key, msg] = req->second;
      // Trimmed first, so a prompt made only of spaces counts as missing. Such a node can still be
      // saved, since Validate does not apply this table.
      if (unicode::TrimSpace(settingText(n.Config, key)).empty()) {
        add(at("nodes", k, std::string("config.") + key), msg);
      }
    }
    // Only the body is required; the loop's default exit may stay unconnected.
    if (n.Type == kLoop && !hasExit(n.ID, "body")) {
      add(at("nodes", k), "loop node'unun 'body' çıkışı bağlı olmalı");
    }
    if (n.Type == kCondition) {
      // Lower-cased before the lookup, so "EQ" passes as "eq". An empty operator is not in the
      // list and is refused.
      std::string op = unicode::ToLower(settingText(n.Config, "op"));
      if (!contains(Operators(), op)) add(at("nodes", k, "config.op"), "geçersiz operatör: " + op);
      // One connected branch is enough, so a condition may lead nowhere for the other result.
      if (!hasExit(n.ID, "true") && !hasExit(n.ID, "false")) {
        add(at("nodes", k), "condition node'unun en az bir dalı (true/false) bağlı olmalı");
      }
    }
  }
  return errs;
}

}  // namespace kuvo::workflow
