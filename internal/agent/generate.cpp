// The generation step of a turn: one streamed generation, or the tool-call loop that alternates
// generations and tool calls and feeds every result back to the model.

#include <algorithm>
#include <chrono>

#include "internal/agent/agent.hpp"
#include "internal/agent/args.hpp"
#include "internal/agent/sniffer.hpp"
#include "internal/agent/toolrank.hpp"
#include "internal/protocol/protocol.hpp"
#include "internal/storage/readback.hpp"
#include "internal/tool/consent/consent.hpp"
#include "pkg/id/id.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::agent {
namespace {

std::int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

const OfferedTool* toolNamed(const OfferedTools& tools, std::string_view name) {
  for (const OfferedTool& t : tools) {
    if (t.spec.Name == name) return &t;
  }
  return nullptr;
}

ToolNameSet namesOf(const OfferedTools& tools) {
  ToolNameSet out;
  for (const OfferedTool& t : tools) out.insert(t.spec.Name);
  return out;
}

nlohmann::json previewOrNull(const nlohmann::json& map) {
  auto p = ToolPreview(map, kPreviewLimit);
  return p ? std::move(*p) : nlohmann::json();
}

// The tools named in runs[from, ...) that succeeded: what the prefetch put before the model.
std::string succeededSince(const std::vector<conversation::ToolRun>& runs, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < runs.size(); ++i) {
    if (runs[i].Status != "success") continue;
    if (!out.empty()) out += ", ";
    out += runs[i].Name;
  }
  return out;
}

}  // namespace

Error refusalError(ctxmgr::Refusal r) {
  switch (r) {
    case ctxmgr::Refusal::None:
      return {};
    case ctxmgr::Refusal::Message:
      return ErrTooLongForWindow;
    case ctxmgr::Refusal::Instructions:
      return ErrInstructionsTooLong;
    case ctxmgr::Refusal::Result:
      return ErrResultTooLong;
  }
  return ErrTooLongForWindow;
}

Error Agent::generate(const Context& ctx, runState& st, const turnPlan& p,
                      const llm::DeltaFunc& delta, const Input& in, turnRequest req,
                      const llm::Options& opts, llm::Result& out) {
  const std::string model = resolveModel(in.Payload.Model);
  llm::ToolProvider* tp = llm::SupportsToolCalling(llm_.get());
  if (tp != nullptr && !p.offered.empty()) logToolCut(req, p);
  // Without a tool runner no call could run: one plain generation.
  if (!runner_) {
    auto [res, err] =
        llm_->GenerateStream(ctx, llm::Request{model, std::move(req.messages), opts}, delta);
    out = std::move(res);
    return err;
  }

  const int limit = std::max(1, cfg_.MaxIterations);
  // The list is copied only when the window cuts it. A window that leaves no room for a single
  // tool gets plain requests.
  std::vector<llm::ToolSpec> trimmed;
  const std::size_t kept = tp == nullptr ? 0 : std::min(req.tools, p.offered.size());
  if (kept < p.offered.size()) {
    trimmed.assign(p.offered.begin(), p.offered.begin() + static_cast<std::ptrdiff_t>(kept));
  }
  const std::vector<llm::ToolSpec>& cut = kept < p.offered.size() ? trimmed : p.offered;
  std::vector<std::int64_t> weights = p.weights();
  weights.resize(cut.size());
  // A call meets one rule whatever the request offered, none included: it runs as an offered
  // one does, the executor deciding, so a call to any of the user's tools is recognised in the
  // text too and never shown as text.
  static const OfferedTools kNone;
  const OfferedTools& runnable = p.runnable ? *p.runnable : kNone;
  const ToolNameSet callable = namesOf(runnable);
  std::vector<llm::Message>& whole = req.whole.Messages;
  const std::size_t asked = whole.size();  // what the loop adds comes after this
  const std::size_t runs_before = st.runs.size();
  if (!cut.empty()) prefetch(ctx, st, cut, in.Payload.Text, in, whole);
  if (whole.size() > asked) {
    req.whole.Generations.push_back({asked, succeededSince(st.runs, runs_before)});
  }

  for (int i = 0; i < limit; ++i) {
    if (ctx.Done()) return ctx.Err();
    // Every generation is fitted afresh with what the turn added: the same window holds the
    // tool calls and their results as well.
    std::vector<llm::Message> messages;
    std::size_t offered = cut.size();
    if (whole.size() == asked) {
      messages = req.messages;
    } else {
      ctxmgr::TurnFit fit = ctxm_.FitTurn(req.whole, weights, req.fitOptions);
      if (Error refused = refusalError(fit.Refused)) return refused;
      messages = std::move(fit.Messages);
      offered = fit.Tools;
    }
    std::vector<llm::ToolSpec> fewer;
    if (offered < cut.size()) {
      fewer.assign(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(offered));
    }
    const std::vector<llm::ToolSpec>& sent = offered < cut.size() ? fewer : cut;
    callSniffer sniffer(callable, delta);
    llm::DeltaFunc sniff = [&sniffer](std::string_view piece) { return sniffer.Delta(piece); };
    llm::Request request{model, std::move(messages), opts};
    auto [res, err] = cut.empty() ? llm_->GenerateStream(ctx, request, sniff)
                                  : tp->GenerateStreamWithTools(ctx, request, sent, sniff);
    if (err) {
      (void)sniffer.Abandon(res);
      out = std::move(res);
      return err;
    }
    auto [converted, ferr] = sniffer.Finish(res);
    out = res;
    if (ferr) return ferr;
    if (converted) {
      log_->Info("tool çağrısı düz metin olarak geldi; çağrıya çevrildi",
                 {{"tool", res.ToolCalls.front().Name}, {"conversation", in.ConversationID}});
    }
    if (res.ToolCalls.empty()) return {};

    // Native and written calls alike are judged by the tool they run.
    std::vector<calledTool> tools;
    tools.reserve(res.ToolCalls.size());
    for (const auto& call : res.ToolCalls) tools.push_back(toolOf(ctx, runnable, call.Name));
    // A generation's text, calls and results go to the model together or not at all.
    ctxmgr::Generation generation{whole.size(), {}};
    for (const calledTool& t : tools) {
      if (!generation.Calls.empty()) generation.Calls += ", ";
      generation.Calls += t.name;
    }
    req.whole.Generations.push_back(std::move(generation));
    if (std::string said = unicode::TrimSpace(res.Content); !said.empty()) {
      whole.push_back({"assistant", std::move(said)});
    }
    for (std::size_t c = 0; c < tools.size(); ++c) {
      whole.push_back({"assistant", toolCallText(tools[c].name, res.ToolCalls[c].Arguments)});
      runToolCall(ctx, st, whole, in, tools[c], res.ToolCalls[c].Arguments);
    }
  }

  log_->Warn("tool döngüsü sınırı aşıldı",
             {{"iterations", limit}, {"conversation", in.ConversationID}});
  const std::string note = iterationLimitNote(limit);
  if (delta) (void)delta(note);
  out.Content = unicode::TrimSpace(out.Content + note);
  return {};
}

void Agent::logToolCut(const turnRequest& req, const turnPlan& p) {
  if (req.fitOptions.ContextSize <= 0) return;
  const int message_cost = ctxmgr::TotalCost(req.messages);
  const ctxmgr::Room room = ctxmgr::RoomFor(req.fitOptions.ContextSize,
                                            req.fitOptions.MaxTokens,
                                            ctxm_.config().DefaultReserve);
  if (req.tools == p.offered.size() && p.toolTokens <= room.Budget - message_cost) return;
  log_->Warn("bağlam penceresi dar; araç listesi kırpıldı (en ilgili araçlar korundu)",
             {{"pencere", room.Window},
              {"kalanAraç", static_cast<std::int64_t>(req.tools)},
              {"istenenAraç", static_cast<std::int64_t>(p.offered.size())},
              {"mesajToken", message_cost},
              {"toolToken", p.toolTokens}});
}

Agent::calledTool Agent::toolOf(const Context& ctx, const OfferedTools& runnable,
                                const std::string& written) {
  if (const OfferedTool* t = toolNamed(runnable, written)) {
    return {t->spec.Name, &t->spec.InputSchema, {}};
  }
  // Another spelling (blanks around the name, the tool's id) or a tool the user lacks: the
  // runner tells which tool it would run. A name no tool has is handed on as written, and the
  // runner reports it as it always has.
  if (!runner_ || ctx.Done()) return {written, nullptr, {}};
  Result<std::string> own = runner_->ToolName(ctx, written);
  if (!own) return {written, nullptr, own.error()};
  if (own->empty()) return {written, nullptr, {}};
  const OfferedTool* t = toolNamed(runnable, *own);
  return {std::move(*own), t ? &t->spec.InputSchema : nullptr, {}};
}

void Agent::runToolCall(const Context& ctx, runState& st, std::vector<llm::Message>& messages,
                        const Input& in, const calledTool& tool, const nlohmann::json& args) {
  if (ctx.Done()) return;
  const std::string& name = tool.name;
  nlohmann::json given = args.is_object() ? args : nlohmann::json::object();
  // A business action is confirmed only through its confirmation form, never by the model.
  if (name.starts_with("biz.")) given.erase(tool::consent::kConfirmedKey);
  const nlohmann::json input = normalizeArgsInPlace(name, tool.schema, given);

  if (const cachedCall* earlier = st.duplicate(name, input)) {
    const std::string call_id = id::New("tc");
    protocol::ToolResultPayload res;
    res.CallID = call_id;
    res.Name = name;
    nlohmann::json data = {{"tool", name}, {"result", "cached"}};
    if (earlier->error) {
      res.Status = "error";
      res.Error = *earlier->error;
      data["error"] = *earlier->error;
    } else {
      res.Status = "success";
      res.Output = earlier->result.Output;
      res.UI = earlier->result.UI;
    }
    send(protocol::kServerToolResult, res, in);
    publish(ctx, event::kToolExecuted, in, std::move(data));
    messages.push_back({"user", repeatedCallText(name, *earlier)});
    return;
  }

  const std::string call_id = id::New("tc");
  send(protocol::kServerToolStart, protocol::ToolStartPayload{call_id, name, input}, in);
  const auto started = std::chrono::steady_clock::now();
  ProgressFunc progress = [this, call_id, in](const std::string& step, int percent) {
    send(protocol::kServerToolProgress, protocol::ToolProgressPayload{call_id, step, percent}, in);
  };
  // A tool that could not be looked up is not run under a name that might find another.
  Result<ToolResult> ran =
      tool.failed ? Result<ToolResult>(Fail(tool.failed)) : runTool(ctx, name, input, progress, in);
  const std::int64_t elapsed = msSince(started);

  conversation::ToolRun rec;
  rec.CallID = call_id;
  rec.Name = name;
  rec.Input = previewOrNull(input);
  protocol::ToolResultPayload res;
  res.CallID = call_id;
  res.Name = name;

  if (!ran) {
    // A write whose outcome the store could not tell is not told failed: the storage's words
    // say that it is not known whether it was kept.
    const std::string msg = errors::Is(ran.error(), storage::ErrOutcomeUnknown)
                                ? storage::ErrOutcomeUnknown.Message()
                                : ran.error().Message();
    rec.Status = res.Status = "error";
    rec.Error = res.Error = msg;
    rec.DurationMs = res.DurationMs = elapsed;
    log_->Warn("tool çalıştırma başarısız",
               {{"tool", name}, {"err", ran.error()}, {"conversation", in.ConversationID}});
    publish(ctx, event::kToolExecuted, in, {{"tool", name}, {"result", "error"}, {"error", msg}});
    messages.push_back({"user", toolErrorText(name, msg)});
    st.add(std::move(rec));
    st.remember(name, input, ToolResult{}, msg);
    send(protocol::kServerToolResult, res, in);
    return;
  }

  rec.Status = res.Status = "success";
  rec.DurationMs = res.DurationMs = ran->DurationMs;
  rec.Output = previewOrNull(ran->Output);
  rec.UI = res.UI = ran->UI;
  res.Output = ran->Output;

  if (held h = handleConfirmForm(call_id, name, *ran, in); h.ok) {
    res.UI = "form";
    send(protocol::kServerToolResult, res, in);
    publish(ctx, event::kToolExecuted, in,
            {{"tool", name}, {"result", "pending_confirm"}, {"confirmId", h.confirmID}});
    messages.push_back({"user", pendingFormText(name, ran->Output)});
    st.add(std::move(rec));
    if (!h.record.ConfirmID.empty()) st.addConfirm(std::move(h.record));
    return;
  }

  publish(ctx, event::kToolExecuted, in,
          {{"tool", name}, {"result", "success"}, {"durationMs", ran->DurationMs}});
  messages.push_back({"user", toolResultText(name, ran->Output)});
  st.add(std::move(rec));
  st.remember(name, input, *ran);
  send(protocol::kServerToolResult, res, in);
}

Result<ToolResult> Agent::runTool(const Context& ctx, const std::string& name,
                                  const nlohmann::json& args, const ProgressFunc& progress,
                                  const Input& in) {
  if (!runner_) return Fail(errors::New("agent: tool çalıştırıcı yok"));
  ToolRequest req{.Tool = name,
                  .Input = args,
                  .UserID = in.UserID,
                  .ConversationID = in.ConversationID,
                  .AddressGroup = in.AddressGroup,
                  .Progress = progress};
  Result<ToolResult> first = runner_->Run(ctx, req);
  if (!first) return first;
  // A form that the current mode does not show is confirmed at once.
  if (auto form = protocol::FormOf(first->Output)) {
    if (!confirmRequired(confirmPolicy(), *form, missingFieldsOf(*form))) {
      req.Input[tool::consent::kConfirmedKey] = true;
      req.Seal = std::move(first->Seal);
      return runner_->Run(ctx, req);
    }
  }
  return first;
}

}  // namespace kuvo::agent
