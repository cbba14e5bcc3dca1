#pragma once

// A workflow is a user's saved automation: a directed graph of typed nodes joined by edges,
// walked from its single input node to an output node. Each run is an execution, recorded with
// one step per node visit. This header holds the records every part of the package shares,
// their errors, the checks that decide whether a graph may be saved or run, and the store.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/limits/limits.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::workflow {

inline const Error ErrNotFound = errors::New("workflow: bulunamadı");
// A store's answer to a workflow under an id it holds already, whoever's it is.
inline const Error ErrDuplicateID = errors::New("workflow: bu kimlik zaten var");
inline const Error ErrTooManyConcurrent =
    errors::New("workflow: çok fazla eşzamanlı yürütme var, biraz sonra tekrar dene");
inline const Error ErrShuttingDown = errors::New("workflow: servis kapanıyor");
inline const Error ErrAlreadyFinished = errors::New("workflow: yürütme zaten bitmiş");
inline const Error ErrNoMatchingSkill = errors::New("workflow: sorguya uyan skill bulunamadı");

// Limits shared by validation, the engine, the service and the editor's description.
inline constexpr std::size_t kMaxNodes = 100;
inline constexpr std::size_t kMaxEdges = 300;
inline constexpr int kMaxSteps = 200;
inline constexpr std::size_t kMaxLoopItems = 50;
inline constexpr std::size_t kMaxInputRunes = 20000;
inline constexpr std::size_t kMaxOutputRunes = 20000;
inline constexpr std::size_t kMaxPreviewRunes = 2000;
// What one run may hold, so that no account's workflow can take the process's memory. A value
// (a rendered text, a node's result, a loop's list) holds at most kMaxValueBytes: room for the
// largest body a tool hands back (1 MiB from a file or HTTP tool) with its envelope. All
// variables of a run together hold at most kMaxRunValueBytes: a few values at the ceiling, each
// held twice (under its node's id and as "prev"). Four runs at once thus hold at most 32 MiB.
inline constexpr std::size_t kMaxValueBytes = limits::kRunValueBytes;
inline constexpr std::size_t kMaxRunValueBytes = limits::kRunValuesBytes;
// The failures of a step whose value, or whose run's values together, would pass the ceiling.
inline const Error ErrValueTooLarge =
    errors::New("değer boyut sınırı aşıldı (bir değer en çok " +
                std::to_string(kMaxValueBytes >> 20) + " MB olabilir)");
inline const Error ErrRunValuesTooLarge =
    errors::New("yürütme bellek sınırı aşıldı (bir yürütmenin değerleri toplam en çok " +
                std::to_string(kMaxRunValueBytes >> 20) + " MB olabilir)");

// Node types, stored lower-case.
using NodeType = std::string;
inline constexpr std::string_view kInput = "input";
inline constexpr std::string_view kMemory = "memory";
inline constexpr std::string_view kRAG = "rag";
inline constexpr std::string_view kSkill = "skill";
inline constexpr std::string_view kLLM = "llm";
inline constexpr std::string_view kTool = "tool";
inline constexpr std::string_view kCondition = "condition";
inline constexpr std::string_view kLoop = "loop";
inline constexpr std::string_view kTransform = "transform";
inline constexpr std::string_view kOutput = "output";
// Every type, in the order used wherever all of them are listed.
const std::vector<std::string>& NodeTypes();
bool ValidNodeType(std::string_view t);

// The condition operators and the reserved variable names, in their fixed orders.
const std::vector<std::string>& Operators();
const std::vector<std::string>& ReservedNames();

// Execution statuses.
using RunStatus = std::string;
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
bool ValidRunStatus(std::string_view s);
// True for a valid status other than running.
bool TerminalRunStatus(std::string_view s);

// Step statuses; a step is "running" while its node executes.
using StepStatus = std::string;
inline constexpr std::string_view kStepRunning = "running";
inline constexpr std::string_view kStepOK = "ok";
inline constexpr std::string_view kStepError = "error";

struct Position {
  double X = 0;
  double Y = 0;
};

struct Node {
  std::string ID{};
  NodeType Type{};
  std::string Label{};
  // The type's settings: an object, or null for none.
  nlohmann::json Config{};
  workflow::Position Position{};

  // The label, or the id when the label is empty: how messages name the node.
  const std::string& Name() const { return Label.empty() ? ID : Label; }
};

struct Edge {
  std::string ID{};
  std::string From{};
  std::string To{};
  // The exit of the source node: empty (default), "body", "true" or "false".
  std::string Branch{};
};

struct Workflow {
  std::string ID{};
  std::string UserID{};
  std::string Name{};
  std::string Description{};
  std::vector<Node> Nodes{};
  std::vector<Edge> Edges{};
  timefmt::Time CreatedAt{};
  timefmt::Time UpdatedAt{};

  // A deep copy: node configurations are JSON values, so a plain copy shares nothing.
  Workflow Clone() const { return *this; }
};

struct Step {
  int Index = 0;
  std::string NodeID{};
  workflow::NodeType NodeType{};
  std::string Label{};
  int Iteration = 0;
  StepStatus Status{};
  std::string Branch{};
  std::string Input{};
  std::string Output{};
  std::string Error{};
  timefmt::Time StartedAt{};
  std::optional<timefmt::Time> FinishedAt{};
  std::int64_t DurationMs = 0;
};

struct Execution {
  std::string ID{};
  std::string UserID{};
  std::string WorkflowID{};
  std::string WorkflowName{};
  std::string ConversationID{};
  std::string Input{};
  std::string Output{};
  RunStatus Status{};
  std::string Error{};
  std::vector<Step> Steps{};
  int ToolCalls = 0;
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  timefmt::Time StartedAt{};
  std::optional<timefmt::Time> FinishedAt{};
  std::int64_t LatencyMs = 0;
};

// The JSON forms, in field order; empty optional members are left out.
void to_json(nlohmann::ordered_json& j, const Node& v);
void to_json(nlohmann::ordered_json& j, const Edge& v);
void to_json(nlohmann::ordered_json& j, const Workflow& v);
void to_json(nlohmann::ordered_json& j, const Step& v);
void to_json(nlohmann::ordered_json& j, const Execution& v);
// The JSON of the execution with its "steps" empty, for answers that write the steps one at a
// time where that array stands.
nlohmann::ordered_json JSONWithoutSteps(const Execution& v);

// Workflows whose name or description contains Query, ignoring case (all when blank).
struct ListFilter {
  std::string Query{};
};

// Each member applies only when non-empty and must then match exactly.
struct ExecutionFilter {
  std::string WorkflowID{};
  RunStatus Status{};

  // Whether the execution is one the filter lets through (the owner is not its business).
  bool Matches(const Execution& e) const {
    return (WorkflowID.empty() || e.WorkflowID == WorkflowID) &&
           (Status.empty() || e.Status == Status);
  }
};

using FieldError = errors::FieldError;

// Why a workflow may not be saved, or, with NotRunnable, saved but not run.
struct ValidationError {
  std::vector<FieldError> Errors{};
  bool NotRunnable = false;
  std::string Text() const;
};
// An error carrying the items; found again with errors::As<ValidationError>.
Error Invalid(std::vector<FieldError> items, bool not_runnable);

// The node types a workflow uses that this server has no capability for.
struct CapabilityError {
  std::vector<NodeType> Types{};
  std::string Text() const;
};
Error Unavailable(std::vector<NodeType> types);

// The engine's description for the editor.
struct MetaLimits {
  int MaxNodes = 0;
  int MaxEdges = 0;
  int MaxSteps = 0;
  int MaxLoopIterations = 0;
  int MaxInputRunes = 0;
  std::int64_t RunTimeoutSeconds = 0;
  int MaxConcurrent = 0;
};
struct Meta {
  // Every node type in the fixed order, with whether this server can run it.
  std::vector<std::pair<NodeType, bool>> Available{};
  std::vector<std::string> Ops{};
  std::vector<std::string> Reserved{};
  MetaLimits Limits{};
};
void to_json(nlohmann::ordered_json& j, const Meta& v);

// A workflow from its JSON form. Every member is type-checked: a value of the wrong type (an
// object where a text belongs, a node that is not an object, a config that is not an object) is
// an error naming the member. Absent or null members stay zero; unknown members are ignored.
Result<Workflow> DecodeWorkflow(const nlohmann::json& j);

// Tidies a workflow in place: trimmed texts, lower-case types and branches, an id for every
// edge saved without one.
void Normalize(Workflow& w);
// What forbids saving the workflow, in the order found; empty when it may be saved.
std::vector<FieldError> Validate(const Workflow& w);
// What forbids running it: Validate's items, else the run-time rules.
std::vector<FieldError> Check(const Workflow& w);

// The payload of a FailRunning error that stopped part-way: how many runs it had closed.
struct ClosedCount {
  int Count = 0;
};

// The persistence of workflows and executions. Records go in and come out as copies; a record
// of another user behaves like a missing one (ErrNotFound). Safe from many threads at once.
class Store {
 public:
  virtual ~Store() = default;
  // Stores a new workflow; ErrDuplicateID (in the chain) when its id is taken, by any user.
  virtual Error Create(const Context& ctx, const Workflow& w) = 0;
  // Stores a new execution; ErrDuplicateID (in the chain) when its id is taken.
  virtual Error CreateExecution(const Context& ctx, const Execution& e) = 0;
  // Removes the user's workflow; its executions stay.
  virtual Error Delete(const Context& ctx, const std::string& user_id, const std::string& id) = 0;
  // Removes the user's execution with that id, if there is one.
  virtual Error DeleteExecution(const Context& ctx, const std::string& user_id,
                                const std::string& id) = 0;
  virtual Result<int> DeleteExecutionsByWorkflow(const Context& ctx, const std::string& user_id,
                                                 const std::string& workflow_id) = 0;
  // Closes every running execution of every user as failed with the reason; returns how many.
  virtual Result<int> FailRunning(const Context& ctx, const std::string& reason,
                                  timefmt::Time now) = 0;
  virtual Result<Workflow> Get(const Context& ctx, const std::string& user_id,
                               const std::string& id) = 0;
  virtual Result<Execution> GetExecution(const Context& ctx, const std::string& user_id,
                                         const std::string& id) = 0;
  // Newest updatedAt first, equal times by id; offset < 0 counts as 0, limit <= 0 means all.
  virtual Result<std::vector<Workflow>> List(const Context& ctx, const std::string& user_id,
                                             const ListFilter& filter, int limit,
                                             int offset) = 0;
  // The ids of the page List gives, in its order, for answers that read the workflows one at a
  // time (Get) as their client takes them.
  virtual Result<std::vector<std::string>> ListIDs(const Context& ctx, const std::string& user_id,
                                                   const ListFilter& filter, int limit,
                                                   int offset) = 0;
  // Newest startedAt first, equal times by id; offset and limit as in List.
  virtual Result<std::vector<Execution>> ListExecutions(const Context& ctx,
                                                        const std::string& user_id,
                                                        const ExecutionFilter& filter, int limit,
                                                        int offset) = 0;
  // The page ListExecutions gives, handed to fn one execution at a time in the same order and
  // never held whole, so that a page of large runs costs about one run besides what fn keeps.
  // fn may be called before a later failure of the store, which is then returned.
  using ExecutionFunc = std::function<void(const Execution&)>;
  virtual Error ListExecutionsEach(const Context& ctx, const std::string& user_id,
                                   const ExecutionFilter& filter, int limit, int offset,
                                   const ExecutionFunc& fn) = 0;
  // The ids of the page ListExecutions gives, in its order, for answers that read the runs one
  // at a time as their client takes them.
  virtual Result<std::vector<std::string>> ListExecutionIDs(const Context& ctx,
                                                            const std::string& user_id,
                                                            const ExecutionFilter& filter,
                                                            int limit, int offset) = 0;
  // Hands fn the user's execution, as stored where the store keeps it in memory (then with the
  // store's lock held: fn must be brief and must not call the store), else as read; ErrNotFound
  // when there is none. For answers that write a large run a part at a time without a copy.
  using ExecutionView = std::function<void(const Execution&)>;
  virtual Error ReadExecution(const Context& ctx, const std::string& user_id,
                              const std::string& id, const ExecutionView& fn) = 0;
  // Replaces the stored record with the same id and owner; ErrNotFound when there is none.
  virtual Error Update(const Context& ctx, const Workflow& w) = 0;
  virtual Error UpdateExecution(const Context& ctx, const Execution& e) = 0;
};

}  // namespace kuvo::workflow
