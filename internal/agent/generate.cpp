// The generation step of a turn: one streamed generation, or the tool-call loop that alternates
// generations and tool calls and feeds every result back to the model.

#include <algorithm>
#include <chrono>

#include "internal/agent/agent.hpp"
#include "internal/agent/args.hpp"
#include "internal/agent/sniffer.hpp"
#include "internal/agent/toolrank.hpp"
#include "internal/storage/readback.hpp"
#include "pkg/id/id.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::agent {
namespace {

constexpr std::size_t kMinToolsKept = 4;
constexpr int kMinWindow = 512;
constexpr int kDefaultReserve = 1024;
constexpr int kMinMargin = 48;

std::int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

const nlohmann::json* schemaOf(const std::vector<llm::ToolSpec>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t.Name == name) return &t.InputSchema;
  }
  return nullptr;
}

nlohmann::json previewOrNull(const nlohmann::json& map) {
  auto p = ToolPreview(map, kPreviewLimit);
  return p ? std::move(*p) : nlohmann::json();
}

}  // namespace

Error Agent::generate(const Context& ctx, runState& st, const std::vector<llm::ToolSpec>& tools,
                      const llm::DeltaFunc& delta, const Input& in,
                      std::vector<llm::Message> messages, const llm::Options& opts,
                      llm::Result& out) {
  const std::string model = resolveModel(in.Payload.Model);
  llm::ToolProvider* tp = llm::SupportsToolCalling(llm_.get());
  if (tp == nullptr || tools.empty()) {
    auto [res, err] = llm_->GenerateStream(ctx, llm::Request{model, std::move(messages), opts},
                                           delta);
    out = std::move(res);
    return err;
  }

  const int limit = std::max(1, cfg_.MaxIterations);
  // The list is copied only when the window cuts it.
  std::vector<llm::ToolSpec> trimmed;
  const std::size_t kept = fitTools(messages, tools, opts);
  if (kept < tools.size()) {
    trimmed.assign(tools.begin(), tools.begin() + static_cast<std::ptrdiff_t>(kept));
  }
  const std::vector<llm::ToolSpec>& cut = kept < tools.size() ? trimmed : tools;
  const ToolNameSet names = toolNameSet(cut);
  prefetch(ctx, st, cut, in.Payload.Text, in, messages);

  for (int i = 0; i < limit; ++i) {
    if (ctx.Done()) return ctx.Err();
    callSniffer sniffer(names, delta);
    llm::DeltaFunc sniff = [&sniffer](std::string_view piece) { return sniffer.Delta(piece); };
    auto [res, err] =
        tp->GenerateStreamWithTools(ctx, llm::Request{model, messages, opts}, cut, sniff);
    if (err) {
      if (sniffer.mode() == sniffMode::sniffHolding) {
        // Everything this generation produced is the held start of a written call; it must
        // not reach the client through the final or interrupted frame either.
        res.Content.clear();
      } else {
        sniffer.flush();
      }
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

    if (std::string said = unicode::TrimSpace(res.Content); !said.empty()) {
      messages.push_back({"assistant", std::move(said)});
    }
    for (const auto& call : res.ToolCalls) {
      messages.push_back({"assistant", toolCallText(call.Name, call.Arguments)});
      runToolCall(ctx, st, messages, in, call.Name, call.Arguments, cut);
    }
  }

  log_->Warn("tool döngüsü sınırı aşıldı",
             {{"iterations", limit}, {"conversation", in.ConversationID}});
  const std::string note = iterationLimitNote(limit);
  if (delta) (void)delta(note);
  out.Content = unicode::TrimSpace(out.Content + note);
  return {};
}

std::size_t Agent::fitTools(const std::vector<llm::Message>& messages,
                            const std::vector<llm::ToolSpec>& tools, const llm::Options& opts) {
  if (tools.empty() || opts.ContextSize <= 0) return tools.size();
  std::int64_t message_cost = 0;
  for (const auto& m : messages) message_cost += ctxmgr::EstimateTokens(m.Content) + 4;
  std::vector<std::int64_t> weights;
  weights.reserve(tools.size());
  std::int64_t weight = 0;
  for (const auto& t : tools) weight += weights.emplace_back(ctxmgr::ToolWeight(t));
  const std::int64_t tool_cost = ctxmgr::TokensOfWeight(weight);
  const std::int64_t window = std::max<std::int64_t>(opts.ContextSize, kMinWindow);
  std::int64_t reserve = opts.MaxTokens > 0 ? opts.MaxTokens : kDefaultReserve;
  reserve = std::min(reserve, window / 2);
  const std::int64_t margin = std::max<std::int64_t>(window / 20, kMinMargin);
  const std::int64_t budget = window - message_cost - reserve - margin;
  if (tool_cost <= budget) return tools.size();

  // The list is most relevant first, so dropping from the end keeps what matters.
  std::size_t kept = tools.size();
  while (kept > kMinToolsKept && ctxmgr::TokensOfWeight(weight) > budget) {
    weight -= weights[--kept];
  }
  log_->Warn("bağlam penceresi dar; araç listesi kırpıldı (en ilgili araçlar korundu)",
             {{"pencere", window},
              {"kalanAraç", static_cast<std::int64_t>(kept)},
              {"istenenAraç", static_cast<std::int64_t>(tools.size())},
              {"mesajToken", message_cost},
              {"toolToken", tool_cost}});
  return kept;
}

void Agent::runToolCall(const Context& ctx, runState& st, std::vector<llm::Message>& messages,
                        const Input& in, const std::string& name, const nlohmann::json& args,
                        const std::vector<llm::ToolSpec>& tools) {
  if (ctx.Done()) return;
  nlohmann::json given = args.is_object() ? args : nlohmann::json::object();
  // A business action is confirmed only through its confirmation form, never by the model.
  if (name.starts_with("biz.") && given.contains("confirmed")) given.erase("confirmed");
  const nlohmann::json input = normalizeArgsInPlace(name, schemaOf(tools, name), given);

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
  Result<ToolResult> ran = runTool(ctx, name, input, progress, in);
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

  if (held h = handleConfirmForm(call_id, name, ran->Output, in); h.ok) {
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
  Result<ToolResult> first =
      runner_->Run(ctx, name, args, in.UserID, in.ConversationID, in.AddressGroup, progress);
  if (!first) return first;
  // A form that the current mode does not show is confirmed at once.
  if (auto form = formOf(first->Output)) {
    if (!confirmRequired(confirmPolicy(), *form, missingFieldsOf(*form))) {
      nlohmann::json confirmed = args;
      confirmed["confirmed"] = true;
      return runner_->Run(ctx, name, confirmed, in.UserID, in.ConversationID, in.AddressGroup,
                          progress);
    }
  }
  return first;
}

}  // namespace kuvo::agent
