/*
 * Connects the workflow engine to the server's services. Thin adapters turn a node's call into a
 * provider, executor, conversation, skill or knowledge request, pass service errors on unchanged
 * and reduce the answer to what the engine takes. workflowDeps makes an adapter for each service
 * that is present, and setupWorkflows builds the service over them, then closes leftover runs
 * before returning it. Tool and skill calls share one rule: an answer that is a form counts as a
 * failure. At shutdown the runs are stopped before the programs they started.
 */
#include "cmd/server/workflows.hpp"

#include "internal/ctxmgr/ctxmgr.hpp"
#include "internal/protocol/protocol.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::server {
namespace {

// A run has nobody to show a form to, so a tool that answered with one has done nothing, and
// the step must not pass for done. `setting` is the node's setting through which the author
// gives the consent in advance; a form that asks questions cannot be answered that way at all.
Error unanswerableForm(const std::string& tool, const nlohmann::json& output,
                       std::string_view setting) {
  auto form = protocol::FormOf(output);
  // An empty Error means the output holds no form and the step may pass.
  if (!form) return {};
  // Questions are told apart first because "confirmed": true would not answer them; their message
  // therefore names no setting.
  if (protocol::AsksQuestions(*form)) {
    return errors::New(tool +
                       " kullanıcıya soru formu açtı; akışta formu dolduracak kimse olmadığı "
                       "için adım tamamlanamadı");
  }
  return errors::New(tool +
                     " onay istedi; akışta onay formunu gösterecek kimse olmadığı için işlem "
                     "YAPILMADI. Akışta onay vermek için düğümün " +
                     std::string(setting) + " alanına \"confirmed\": true ekleyin");
}

}  // namespace

Result<workflow::LLMResult> workflowLLM::Complete(const Context& ctx,
                                                  const workflow::LLMRequest& req) {
  // Both suppliers are asked on each call, so a settings change reaches the next step without
  // rebuilding the adapter. Either may be an empty function: the options are then the defaults and
  // the fallback model is an empty string.
  llm::Options opts = opts_ ? opts_() : llm::Options{};
  std::string def = model_ ? unicode::TrimSpace(model_()) : std::string();
  std::string model = unicode::TrimSpace(req.Model);
  // The node's model wins unless it is blank after trimming: "  " falls back to the settings'
  // model, " başka " is sent as "başka".
  if (model.empty()) model = std::move(def);
  if (req.Temperature) opts.Temperature = *req.Temperature;

  llm::Request r;
  r.Model = std::move(model);
  r.Messages = {{std::string(llm::RoleSystem), req.System},
                {std::string(llm::RoleUser), req.Prompt}};
  r.Options = opts;
  // The step's texts are what it asks about: they go whole or not at all.
  if (const int window = provider_->ContextWindow(opts); window > 0) {
    // The check runs only for a window above 0. The limit is what remains after the answer's
    // share: a 2048 window with MaxTokens 0 leaves 1690 tokens, and with MaxTokens 512 it leaves
    // 1818. A cost equal to the limit is still sent.
    const ctxmgr::Room room = ctxmgr::RoomFor(window, opts.MaxTokens);
    if (const int cost = ctxmgr::TotalCost(r.Messages); cost > room.Limit) {
      // The room is named beside the window: what is kept for the answer makes it smaller, and
      // a size below the window would otherwise not explain the refusal.
      return Fail(errors::New("model adımının metni bağlam penceresine sığmıyor (yaklaşık " +
                              std::to_string(cost) +
                              " token; yanıt payı düşülünce metne kalan yer " +
                              std::to_string(room.Limit) + " token, pencere " +
                              std::to_string(room.Window) + " token)"));
    }
  }
  llm::Generation g = provider_->Generate(ctx, r);
  // The error is looked at before the result, so the content of a failed generation never becomes
  // a step's answer.
  if (g.Err) return Fail(g.Err);
  return workflow::LLMResult{g.Result.Content, g.Result.PromptTokens, g.Result.CompletionTokens};
}

Result<nlohmann::json> workflowTools::RunTool(const Context& ctx, const std::string& user_id,
                                              const std::string& address_group,
                                              const std::string& tool,
                                              const nlohmann::json& input) {
  tool::ExecuteRequest req;
  req.Ref = tool;
  req.Input = input;
  // The call is made in the user's name, with UserID set to the run's owner, so the owner's policy
  // decides whether the tool may run.
  req.Actor = "user";
  req.UserID = user_id;
  req.AddressGroup = address_group;
  auto res = exec_->Execute(ctx, std::move(req));
  if (!res) return Fail(res.error());
  // The message names the tool as the executor reports it and falls back to the node's text only
  // when that name is empty. "input" is the tool node's setting where consent belongs.
  if (Error err =
          unanswerableForm(res->ToolName.empty() ? tool : res->ToolName, res->Output, "input")) {
    return Fail(err);
  }
  return std::move(res->Output);
}

Result<std::vector<workflow::MemoryMessage>> workflowHistory::Recent(
    const Context& ctx, const std::string& user_id, const std::string& conversation_id,
    int limit) {
  auto msgs = svc_->Messages(ctx, user_id, conversation_id, limit);
  if (!msgs) return Fail(msgs.error());
  std::vector<workflow::MemoryMessage> out;
  for (const conversation::Message& m : *msgs) {
    // Filtering comes after the limit, so fewer messages than asked for can come back: with a
    // limit of 10 and three interrupted replies among them, seven remain. Trimming serves only the
    // blank test; the content is passed on with its spaces.
    if (m.Status != conversation::kStatusComplete || unicode::TrimSpace(m.Content).empty()) {
      continue;
    }
    // Only two roles leave here: anything that is not "assistant" is given as "user".
    out.push_back({m.Role == "assistant" ? "assistant" : "user", m.Content});
  }
  return out;
}

Result<workflow::SkillRun> workflowSkillRunner::RunSkill(const Context& ctx,
                                                         const std::string& user_id,
                                                         const std::string& address_group,
                                                         const std::string& query,
                                                         const nlohmann::json& args) {
  skill::SearchRequest req;
  req.Query = query;
  req.Mode = "hybrid";
  // Only the top hit is wanted, since one skill runs per node. Its score is not looked at here.
  req.Limit = 1;
  req.MinScore = 0;
  auto hits = svc_->Search(ctx, req);
  if (!hits) return Fail(hits.error());
  // A hit with a blank ID counts as no match, so ExecuteSkill is not called without a skill to
  // run.
  if (hits->empty() || unicode::TrimSpace(hits->front().Skill.ID).empty()) {
    return Fail(workflow::ErrNoMatchingSkill);
  }
  auto ran = svc_->ExecuteSkill(ctx, hits->front().Skill.ID, args, user_id, address_group);
  if (!ran) return Fail(ran.error());
  // The node's arguments are the tool's input as they are.
  if (Error err = unanswerableForm(ran->Tool, ran->Output, "arguments")) return Fail(err);
  return workflow::SkillRun{ran->SkillName, ran->Tool, ran->Output};
}

Result<std::vector<std::string>> workflowRetriever::Passages(const Context& ctx,
                                                             const std::string& user_id,
                                                             const std::string& query,
                                                             int limit) {
  knowledge::SearchRequest req;
  req.UserID = user_id;
  req.Query = query;
  req.Mode = knowledge::ModeHybrid;
  req.Limit = limit;
  req.MinScore = min_score_;
  auto hits = svc_->Search(ctx, req);
  if (!hits) return Fail(hits.error());
  std::vector<std::string> out;
  for (const auto& h : *hits) {
    std::string text = unicode::TrimSpace(h.Text);
    // Blank passages are dropped after the search, so the list can be shorter than the limit. An
    // empty list is a success, not an error.
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

workflow::Deps workflowDeps(const workflowSources& src) {
  workflow::Deps d;
  // The model and options suppliers are handed over unchecked; workflowLLM copes with empty ones.
  if (src.provider) d.LLM = std::make_shared<workflowLLM>(src.provider, src.model, src.opts);
  if (src.executor) d.Tools = std::make_shared<workflowTools>(src.executor);
  if (src.conversations) d.Memory = std::make_shared<workflowHistory>(src.conversations);
  if (src.skills) d.Skills = std::make_shared<workflowSkillRunner>(src.skills);
  if (src.knowledge) d.Knowledge = std::make_shared<workflowRetriever>(src.knowledge, 0.35);
  return d;
}

void logUnavailableWorkflowNodes(const log::Logger& lg, const workflow::Deps& deps) {
  for (const std::string& type : workflow::NodeTypes()) {
    if (!deps.Available(type)) {
      lg.Warn("akış düğümü çalıştırılamaz (yetenek bağlı değil)", {{"nodeType", type}});
    }
  }
}

std::shared_ptr<workflow::Service> setupWorkflows(const Context& runCtx,
                                                  std::shared_ptr<workflow::Store> store,
                                                  workflow::Deps deps,
                                                  std::shared_ptr<log::Logger> logger,
                                                  const config::Config& cfg) {
  const log::Logger& lg = *logger;
  // Must come before deps is moved into the service below. A missing capability is only warned
  // about and does not stop the start.
  logUnavailableWorkflowNodes(lg, deps);
  workflow::Options opts;
  opts.Logger = logger;
  opts.MaxConcurrent = static_cast<int>(cfg.Workflow.MaxConcurrent);
  opts.RunTimeout = cfg.Workflow.RunTimeout;
  // The callback holds its own shared_ptr to the logger, because runs finish in the background
  // after this function has returned.
  opts.OnFinish = [logger](const workflow::Execution& e) {
    logger->Info("akış yürütmesi bitti", {{"execution", e.ID},
                                          {"workflow", e.WorkflowID},
                                          {"status", e.Status},
                                          {"latencyMs", e.LatencyMs},
                                          {"err", e.Error}});
  };
  auto svc = workflow::NewService(std::move(store), std::move(opts), std::move(deps));
  // On a shared database this also closes the runs of another server that is still running
  // them, so how many were closed is always logged, even when the pass stopped part-way.
  if (auto n = svc->Recover(runCtx); !n) {
    // The cast gives null when the error carries no count, and 0 is logged then. A failed pass
    // does not stop the start: the service is returned all the same.
    const auto* closed = errors::As<workflow::ClosedCount>(n.error());
    lg.Warn("yarım kalan akış yürütmeleri kapatılamadı",
            {{"err", n.error()}, {"adet", closed ? closed->Count : 0}});
  } else if (*n > 0) {
    lg.Warn("sunucu yeniden başladı: yarım kalan yürütmeler başarısız olarak işaretlendi",
            {{"adet", *n}});
  }
  return svc;
}

std::function<bool()> stopWorkflowsBeforePrograms(const Context& stop,
                                                  std::shared_ptr<workflow::Service> workflows,
                                                  CancelFunc stopPrograms) {
  // The callback owns the service and the cancel function, so both are still alive when the stop
  // arrives. Swapping its two calls would let a run see its program end before it learns of the
  // stop.
  return stop.AfterFunc(
      [workflows = std::move(workflows), stopPrograms = std::move(stopPrograms)] {
        workflows->Stop();
        stopPrograms();
      });
}

}  // namespace kuvo::server
