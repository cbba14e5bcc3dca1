/*
 * Turns workflows and their executions into MongoDB documents and back, and runs the queries of
 * WorkflowRepo on them. Each record type has an encoder and a decoder that must agree on field
 * names. The methods build a filter, call the collection and wrap a failure in a message of their
 * own. Listings share one page builder per collection, so full records and bare ids come in the
 * same order. Updates replace the whole document, so callers pass complete records and not just
 * the changes.
 */
#include "internal/mongostore/workflows.hpp"

#include "internal/mongostore/codec.hpp"
#include "internal/mongostore/text_filter.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace kuvo::mongostore {

using storage::Doc;
using storage::View;
namespace wf = workflow;

namespace {

const Error ErrWorkflowID = errors::New("mongostore: akış kimliği gerekli");
const Error ErrExecutionID = errors::New("mongostore: yürütme kimliği gerekli");
// Said when the results could not be read; the two listing texts below are for a query that failed
// before that.
constexpr std::string_view kReading = "mongostore: sonuçlar okunamadı";
constexpr std::string_view kListingWorkflows = "mongostore: akışlar listelenemedi";
constexpr std::string_view kListingExecutions = "mongostore: yürütmeler listelenemedi";

// An empty Label or Config is left out, and so is a Config that is not an object; decodeNode then
// keeps its default. Position is written even at 0, 0.
Doc encodeNode(const wf::Node& n) {
  Doc d;
  d.Str("id", n.ID).Str("type", n.Type);
  if (!n.Label.empty()) d.Str("label", n.Label);
  if (n.Config.is_object() && !n.Config.empty()) d.Json("config", n.Config);
  d.Sub("position", std::move(Doc().Double("x", n.Position.X).Double("y", n.Position.Y)));
  return d;
}

wf::Node decodeNode(const View& v) {
  wf::Node n;
  n.ID = v.Str("id");
  n.Type = v.Str("type");
  n.Label = v.Str("label");
  if (nlohmann::json c = v.Json("config"); c.is_object()) n.Config = std::move(c);
  if (auto p = v.SubDoc("position")) {
    n.Position.X = p->Read().Double("x");
    n.Position.Y = p->Read().Double("y");
  }
  return n;
}

Doc encodeEdge(const wf::Edge& e) {
  Doc d;
  d.Str("id", e.ID).Str("from", e.From).Str("to", e.To);
  if (!e.Branch.empty()) d.Str("branch", e.Branch);
  return d;
}

wf::Edge decodeEdge(const View& v) {
  // Filled by position, so the order must follow the members of wf::Edge. All four values come
  // from Str: swapping two would still compile and could turn the edge round.
  return wf::Edge{v.Str("id"), v.Str("from"), v.Str("to"), v.Str("branch")};
}

// Lists keep the order of their vectors, and an empty one is still written as an empty array. Both
// times are the caller's: an update has to bring CreatedAt along or lose it. MongoDB keeps _id
// unique across the collection, so two users can't hold the same workflow id.
Doc encode(const wf::Workflow& w) {
  Doc d;
  d.Str("_id", w.ID).Str("userId", w.UserID).Str("name", w.Name);
  if (!w.Description.empty()) d.Str("description", w.Description);
  Doc nodes = Doc::Array();
  for (const auto& n : w.Nodes) nodes.Push(encodeNode(n));
  d.Arr("nodes", nodes);
  Doc edges = Doc::Array();
  for (const auto& e : w.Edges) edges.Push(encodeEdge(e));
  d.Arr("edges", edges);
  d.Time("createdAt", w.CreatedAt).Time("updatedAt", w.UpdatedAt);
  return d;
}

wf::Workflow decodeWorkflow(const View& v) {
  wf::Workflow w;
  w.ID = v.Str("_id");
  w.UserID = v.Str("userId");
  w.Name = v.Str("name");
  w.Description = v.Str("description");
  for (const auto& n : v.Docs("nodes")) w.Nodes.push_back(decodeNode(n.Read()));
  for (const auto& e : v.Docs("edges")) w.Edges.push_back(decodeEdge(e.Read()));
  w.CreatedAt = v.Time("createdAt");
  w.UpdatedAt = v.Time("updatedAt");
  return w;
}

// Empty texts and an Iteration of 0 are left out. decodeStep reads them without asking whether
// they exist, so it relies on a missing field coming out as empty or 0.
Doc encodeStep(const wf::Step& s) {
  Doc d;
  d.Int("index", s.Index).Str("nodeId", s.NodeID).Str("nodeType", s.NodeType);
  if (!s.Label.empty()) d.Str("label", s.Label);
  if (s.Iteration != 0) d.Int("iteration", s.Iteration);
  d.Str("status", s.Status);
  if (!s.Branch.empty()) d.Str("branch", s.Branch);
  if (!s.Input.empty()) d.Str("input", s.Input);
  if (!s.Output.empty()) d.Str("output", s.Output);
  if (!s.Error.empty()) d.Str("error", s.Error);
  d.Time("startedAt", s.StartedAt);
  if (s.FinishedAt) d.Time("finishedAt", *s.FinishedAt);
  d.Int("durationMs", s.DurationMs);
  return d;
}

wf::Step decodeStep(const View& v) {
  wf::Step s;
  s.Index = static_cast<int>(v.Int("index"));
  s.NodeID = v.Str("nodeId");
  s.NodeType = v.Str("nodeType");
  s.Label = v.Str("label");
  s.Iteration = static_cast<int>(v.Int("iteration"));
  s.Status = v.Str("status");
  s.Branch = v.Str("branch");
  s.Input = v.Str("input");
  s.Output = v.Str("output");
  s.Error = v.Str("error");
  s.StartedAt = v.Time("startedAt");
  s.FinishedAt = v.OptTime("finishedAt");
  s.DurationMs = v.Int("durationMs");
  return s;
}

// Steps are embedded, so one replacement stores the run together with its steps, and MongoDB's
// size limit for a document covers them all. The filters and the sort below use userId,
// workflowId, status and startedAt by name; renaming one here means renaming it there.
Doc encode(const wf::Execution& e) {
  Doc d;
  d.Str("_id", e.ID).Str("userId", e.UserID).Str("workflowId", e.WorkflowID);
  d.Str("workflowName", e.WorkflowName);
  if (!e.ConversationID.empty()) d.Str("conversationId", e.ConversationID);
  if (!e.Input.empty()) d.Str("input", e.Input);
  if (!e.Output.empty()) d.Str("output", e.Output);
  d.Str("status", e.Status);
  if (!e.Error.empty()) d.Str("error", e.Error);
  Doc steps = Doc::Array();
  for (const auto& s : e.Steps) steps.Push(encodeStep(s));
  d.Arr("steps", steps);
  d.Int("toolCalls", e.ToolCalls).Int("promptTokens", e.PromptTokens);
  d.Int("completionTokens", e.CompletionTokens);
  d.Time("startedAt", e.StartedAt);
  if (e.FinishedAt) d.Time("finishedAt", *e.FinishedAt);
  d.Int("latencyMs", e.LatencyMs);
  return d;
}

wf::Execution decodeExecution(const View& v) {
  wf::Execution e;
  e.ID = v.Str("_id");
  e.UserID = v.Str("userId");
  e.WorkflowID = v.Str("workflowId");
  e.WorkflowName = v.Str("workflowName");
  e.ConversationID = v.Str("conversationId");
  e.Input = v.Str("input");
  e.Output = v.Str("output");
  e.Status = v.Str("status");
  e.Error = v.Str("error");
  for (const auto& s : v.Docs("steps")) e.Steps.push_back(decodeStep(s.Read()));
  e.ToolCalls = static_cast<int>(v.Int("toolCalls"));
  e.PromptTokens = v.Int("promptTokens");
  e.CompletionTokens = v.Int("completionTokens");
  e.StartedAt = v.Time("startedAt");
  e.FinishedAt = v.OptTime("finishedAt");
  e.LatencyMs = v.Int("latencyMs");
  return e;
}

// The owner's record with that id.
Doc owned(const std::string& user_id, const std::string& id) {
  // Both fields must match: when u2 asks for w1 of u1, the result is the same as for an id that
  // does not exist.
  return std::move(Doc().Str("_id", id).Str("userId", user_id));
}

// Negative values become 0: limit -5 with offset -1 gives limit 0 and skip 0. MongoDB refuses a
// negative skip, and reads a limit of 0 as no limit, not as an empty page.
void page(storage::FindOpts& o, int limit, int offset) {
  o.skip = std::max(offset, 0);
  o.limit = std::max(limit, 0);
}

// The find of a page of the user's executions: filter, newest start first, paging.
std::pair<Doc, storage::FindOpts> executionPage(const std::string& user_id,
                                                const wf::ExecutionFilter& filter, int limit,
                                                int offset) {
  Doc f;
  f.Str("userId", user_id);
  if (!filter.WorkflowID.empty()) f.Str("workflowId", filter.WorkflowID);
  if (!filter.Status.empty()) f.Str("status", filter.Status);
  storage::FindOpts o;
  // The _id breaks ties. Without it, executions started at the same time could change places
  // between two finds and show on two pages or on none. MongoDB sorts by the keys in their order,
  // so startedAt goes first.
  o.sort.Int32("startedAt", -1).Int32("_id", 1);
  page(o, limit, offset);
  return {std::move(f), std::move(o)};
}

// The find of a page of the user's workflows: text query, newest update first, paging.
std::pair<Doc, storage::FindOpts> workflowPage(const std::string& user_id,
                                               const wf::ListFilter& filter, int limit,
                                               int offset) {
  Doc f;
  f.Str("userId", user_id);
  // Adds its condition to f beside the userId, so a search stays inside the account.
  const bool search = AddTextQuery(f, filter.Query, {"name", "description"});
  storage::FindOpts o;
  o.sort.Int32("updatedAt", -1).Int32("_id", 1);
  page(o, limit, offset);
  // A search reads every workflow of the account: it counts against the account's share.
  if (search) o.caller = user_id;
  return {std::move(f), std::move(o)};
}

// The ids alone of the records a find gives, in its order.
Result<std::vector<std::string>> readIDs(const storage::Collection& coll, const Context& ctx,
                                         const Doc& f, storage::FindOpts o,
                                         std::string_view listing) {
  o.projection.Int32("_id", 1);
  std::vector<std::string> ids;
  // Returning true asks for the next record. A failure midway drops the ids gathered so far: the
  // caller gets the whole page or an error.
  auto read = coll.FindEach(ctx, f, o, [&](const View& v) {
    ids.push_back(v.Str("_id"));
    return true;
  });
  if (!read) return Fail(errors::Wrap(read.error().err, read.error().reading ? kReading : listing));
  return ids;
}

// Inserts a record under an id the server chose, settled (InsertSettled); an id the database
// says is taken is ErrDuplicateID in the chain.
Error insertNew(const Context& ctx, const storage::Collection& coll, const Doc& doc,
                const Doc& key, std::string_view failed) {
  Error err = InsertSettled(ctx, coll, doc, key);
  if (!err) return {};
  // Done before the wrap: the database's message is kept, but its cause becomes ErrDuplicateID,
  // which callers can test for without knowing storage errors.
  if (storage::IsDuplicateKey(err)) err = errors::WithCause(err.Message(), wf::ErrDuplicateID);
  return errors::Wrap(err, failed);
}

}  // namespace

WorkflowRepo::WorkflowRepo(const storage::DB& db)
    : workflows_(db.Coll("workflows")), executions_(db.Coll("workflow_executions")) {}

std::shared_ptr<WorkflowRepo> NewWorkflowRepo(const storage::DB& db) {
  return std::make_shared<WorkflowRepo>(db);
}

Error WorkflowRepo::Create(const Context& ctx, const wf::Workflow& w) {
  // MongoDB accepts an empty string as an _id, so without this check a workflow could be stored
  // under no usable id.
  if (w.ID.empty()) return ErrWorkflowID;
  return insertNew(ctx, workflows_, encode(w), owned(w.UserID, w.ID),
                   "mongostore: akış eklenemedi");
}

Result<wf::Workflow> WorkflowRepo::Get(const Context& ctx, const std::string& user_id,
                                       const std::string& id) {
  auto found = workflows_.FindOne(ctx, owned(user_id, id));
  if (!found) return Fail(errors::Wrap(found.error(), "mongostore: akış okunamadı"));
  if (!*found) return Fail(wf::ErrNotFound);
  return decodeWorkflow((*found)->Read());
}

Error WorkflowRepo::Update(const Context& ctx, const wf::Workflow& w) {
  if (w.ID.empty()) return ErrWorkflowID;
  // A Description emptied in w disappears from the record, as the old document is not merged in.
  // Filter and replacement carry the same id and owner, so an update can't move a workflow to
  // another user, and _id stays unchanged as MongoDB demands.
  auto r = ReplaceSettled(ctx, workflows_, owned(w.UserID, w.ID), encode(w));
  if (!r) return errors::Wrap(r.error(), "mongostore: akış güncellenemedi");
  // Counts matches, not modifications: saving a workflow equal to the stored one still succeeds.
  if (r->matched == 0) return wf::ErrNotFound;
  return {};
}

// Removes the workflow's record alone; its executions stay until DeleteExecutionsByWorkflow is
// called for the same id.
Error WorkflowRepo::Delete(const Context& ctx, const std::string& user_id, const std::string& id) {
  auto r = workflows_.Delete(ctx, owned(user_id, id), {});
  if (!r) return errors::Wrap(r.error(), "mongostore: akış silinemedi");
  if (r->deleted == 0) return wf::ErrNotFound;
  return {};
}

Result<std::vector<wf::Workflow>> WorkflowRepo::List(const Context& ctx,
                                                     const std::string& user_id,
                                                     const wf::ListFilter& filter, int limit,
                                                     int offset) {
  const auto [f, o] = workflowPage(user_id, filter, limit, offset);
  return DecodeAll(workflows_.Find(ctx, f, o), kListingWorkflows, kReading, &decodeWorkflow);
}

Result<std::vector<std::string>> WorkflowRepo::ListIDs(const Context& ctx,
                                                       const std::string& user_id,
                                                       const wf::ListFilter& filter, int limit,
                                                       int offset) {
  auto [f, o] = workflowPage(user_id, filter, limit, offset);
  return readIDs(workflows_, ctx, f, std::move(o), kListingWorkflows);
}

Error WorkflowRepo::CreateExecution(const Context& ctx, const wf::Execution& e) {
  if (e.ID.empty()) return ErrExecutionID;
  // The id is new, so a record found under it after a lost reply is this one.
  return insertNew(ctx, executions_, encode(e), owned(e.UserID, e.ID),
                   "mongostore: yürütme eklenemedi");
}

// Succeeds also when nothing matched, so a caller can repeat it; Delete answers ErrNotFound in
// that case.
Error WorkflowRepo::DeleteExecution(const Context& ctx, const std::string& user_id,
                                    const std::string& id) {
  if (id.empty()) return ErrExecutionID;
  if (auto r = executions_.Delete(ctx, owned(user_id, id), {}); !r) {
    return errors::Wrap(r.error(), "mongostore: yürütme silinemedi");
  }
  return {};
}

Result<wf::Execution> WorkflowRepo::GetExecution(const Context& ctx, const std::string& user_id,
                                                 const std::string& id) {
  auto found = executions_.FindOne(ctx, owned(user_id, id));
  if (!found) return Fail(errors::Wrap(found.error(), "mongostore: yürütme okunamadı"));
  if (!*found) return Fail(wf::ErrNotFound);
  return decodeExecution((*found)->Read());
}

// e has to hold all its steps, not just the new ones: the stored document is replaced whole, and
// steps missing from e are gone afterwards.
Error WorkflowRepo::UpdateExecution(const Context& ctx, const wf::Execution& e) {
  if (e.ID.empty()) return ErrExecutionID;
  auto r = ReplaceSettled(ctx, executions_, owned(e.UserID, e.ID), encode(e));
  if (!r) return errors::Wrap(r.error(), "mongostore: yürütme güncellenemedi");
  if (r->matched == 0) return wf::ErrNotFound;
  return {};
}

Result<std::vector<wf::Execution>> WorkflowRepo::ListExecutions(
    const Context& ctx, const std::string& user_id, const wf::ExecutionFilter& filter, int limit,
    int offset) {
  const auto [f, o] = executionPage(user_id, filter, limit, offset);
  return DecodeAll(executions_.Find(ctx, f, o), kListingExecutions, kReading, &decodeExecution);
}

Error WorkflowRepo::ListExecutionsEach(const Context& ctx, const std::string& user_id,
                                       const wf::ExecutionFilter& filter, int limit, int offset,
                                       const ExecutionFunc& fn) {
  const auto [f, o] = executionPage(user_id, filter, limit, offset);
  // fn runs during the read and can't stop it, as the callback returns true each time. An error
  // can arrive after fn has seen some executions, so the caller must be ready to drop a partial
  // result.
  auto read = executions_.FindEach(ctx, f, o, [&](const View& v) {
    fn(decodeExecution(v));
    return true;
  });
  if (!read) {
    return errors::Wrap(read.error().err, read.error().reading ? kReading : kListingExecutions);
  }
  return {};
}

Result<std::vector<std::string>> WorkflowRepo::ListExecutionIDs(
    const Context& ctx, const std::string& user_id, const wf::ExecutionFilter& filter, int limit,
    int offset) {
  auto [f, o] = executionPage(user_id, filter, limit, offset);
  return readIDs(executions_, ctx, f, std::move(o), kListingExecutions);
}

Error WorkflowRepo::ReadExecution(const Context& ctx, const std::string& user_id,
                                  const std::string& id, const ExecutionView& fn) {
  auto e = GetExecution(ctx, user_id, id);
  if (!e) return e.error();
  // e is a local, so fn must copy what it wants to keep. A failed read returns above without
  // calling fn.
  fn(*e);
  return {};
}

Result<int> WorkflowRepo::DeleteExecutionsByWorkflow(const Context& ctx,
                                                     const std::string& user_id,
                                                     const std::string& workflow_id) {
  Doc f;
  // An empty workflow_id is matched as it stands, unlike in executionPage, where it means any
  // workflow; it can't widen the delete to all the user's executions.
  f.Str("userId", user_id).Str("workflowId", workflow_id);
  // The count of a delete settled by reading back is not known; nobody reads it then.
  auto r = executions_.Delete(ctx, f, {.many = true, .gone = 0});
  if (!r) return Fail(errors::Wrap(r.error(), "mongostore: yürütmeler silinemedi"));
  return static_cast<int>(r->deleted);
}

Result<int> WorkflowRepo::FailRunning(const Context& ctx, const std::string& reason,
                                      timefmt::Time now) {
  Doc f;
  f.Str("status", wf::kRunning);
  auto found = executions_.Find(ctx, f, storage::FindOpts{});
  // Nothing has been changed at this point, so the error carries no ClosedCount.
  if (!found) {
    return Fail(errors::Wrap(found.error().err,
                             found.error().reading
                                 ? "mongostore: yarım kalan yürütmeler okunamadı"
                                 : "mongostore: yarım kalan yürütmeler bulunamadı"));
  }
  int closed = 0;
  for (const auto& d : *found) {
    wf::Execution e = decodeExecution(d.Read());
    e.Status = std::string(wf::kFailed);
    e.Error = reason;
    e.FinishedAt = now;
    // The cast cuts toward zero: a run of 1.9996 seconds gives 1999.
    e.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - e.StartedAt).count();
    for (wf::Step& s : e.Steps) {
      // Steps that already ended keep their status, error and finish time.
      if (s.Status != wf::kStepRunning) continue;
      s.Status = std::string(wf::kStepError);
      s.Error = reason;
      s.FinishedAt = now;
    }
    // Each execution is closed by its own replacement, so those closed before a failure stay
    // closed. If the third replacement fails, ClosedCount holds 2, and a later call finds what is
    // still marked running.
    if (auto r = ReplaceSettled(ctx, executions_, owned(e.UserID, e.ID), encode(e)); !r) {
      return Fail(errors::Typed(wf::ClosedCount{closed},
                                "mongostore: yarım kalan yürütme kapatılamadı (" + e.ID +
                                    "): " + r.error().Message(),
                                r.error()));
    }
    ++closed;
  }
  return closed;
}

}  // namespace kuvo::mongostore
