// Memory and knowledge recall for the prompt, each within its own time limit and character
// budget, and the hand-off of a completed turn to memory learning.

#include <chrono>
#include <exception>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/agent/recall.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::agent {
namespace {

constexpr int kKnowledgeItems = 3;
constexpr auto kKnowledgeTimeout = std::chrono::seconds(4);
constexpr std::size_t kKnowledgePerItem = 900;
// Lower than three full items add up to: two long passages take 901 each with the cut mark, so a
// third is cut to the remaining 598.
constexpr std::size_t kKnowledgeTotal = 2400;

constexpr int kMemoryItems = 5;
constexpr auto kMemoryTimeout = kMemoryRecallTimeout;
constexpr std::size_t kMemoryPerItem = 300;
// Not enough for five long memories: three take 301 each, the fourth is cut to the 297 left, and
// the fifth is dropped.
constexpr std::size_t kMemoryTotal = 1200;

constexpr auto kLearnTimeout = std::chrono::seconds(60);

std::int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Rethrows because an exception_ptr gives no access to its message. The pointer must not be null;
// both callers pass std::current_exception() from inside a catch block.
std::string panicText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "bilinmeyen hata";
  }
}

// Memories for the prompt; runs beside the turn's history read, plan and knowledge retrieval,
// on a pooled thread or the turn's own.
std::vector<prompt::Remembered> retrieveMemories(const Context& ctx, MemoryRecaller& port,
                                                 log::Logger& logger, const std::string& user_id,
                                                 const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  auto [sub, cancel] = WithTimeout(ctx, kMemoryTimeout);
  std::vector<Recalled> got = port.Recall(sub, user_id, text, kMemoryItems);
  // Read before cancel(), so the flag tells of the time limit or the caller's context and not of
  // this function's own cancel.
  const bool late = sub.Done();
  cancel();
  if (late) return {};  // too late for the prompt, whatever the port brought
  std::vector<std::string> texts;
  texts.reserve(got.size());
  for (const auto& r : got) texts.push_back(r.Content);
  std::vector<prompt::Remembered> out;
  // The index is a position in `got`, not in `out`: blank memories are skipped, so the two can
  // differ, and Kind has to be looked up through it.
  for (auto& [i, kept] : cutToBudget(texts, kMemoryItems, kMemoryPerItem, kMemoryTotal)) {
    out.push_back({got[i].Kind, std::move(kept)});
  }
  if (!out.empty()) {
    logger.Info("kalıcı bellekten anı eklendi",
                {{"anı", static_cast<std::int64_t>(out.size())}, {"sureMs", msSince(start)}});
  }
  return out;
}

}  // namespace

// Lengths are counted in runes, not bytes, so Turkish letters cost one each. A blank text uses up
// neither an item nor any of the total.
std::vector<std::pair<std::size_t, std::string>> cutToBudget(const std::vector<std::string>& texts,
                                                             std::size_t max_items,
                                                             std::size_t per_item,
                                                             std::size_t total) {
  std::vector<std::pair<std::size_t, std::string>> out;
  // Signed because the cut mark is charged on top of the allowance. With total 10 and per_item 8,
  // two 20-rune texts cost 9 and then 2, leaving -1; an unsigned count would wrap and the loop
  // would go on.
  std::int64_t remaining = static_cast<std::int64_t>(total);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (out.size() >= max_items || remaining <= 0) break;
    std::string t = unicode::TrimSpace(texts[i]);
    if (t.empty()) continue;
    // The loop check above has ruled out zero and negative values, so the conversion to an
    // unsigned size is exact.
    const std::size_t allowance = std::min<std::size_t>(per_item, remaining);
    std::size_t runes = unicode::RuneCount(t);
    if (runes > allowance) {
      t = unicode::TruncateRunes(t, allowance) + "\u2026";
      runes = allowance + 1;
    }
    remaining -= static_cast<std::int64_t>(runes);
    out.emplace_back(i, std::move(t));
  }
  return out;
}

// Runs on the calling thread and blocks it until the port returns. A late answer is discarded as
// for memories, but an exception from the port passes to the caller instead of being logged here.
std::vector<prompt::Passage> Agent::retrieveKnowledge(const Context& ctx,
                                                      const std::string& user_id,
                                                      const std::string& text) {
  if (!knowledge_ || unicode::TrimSpace(text).empty()) return {};
  const auto start = std::chrono::steady_clock::now();
  auto [sub, cancel] = WithTimeout(ctx, kKnowledgeTimeout);
  std::vector<Passage> got = knowledge_->Passages(sub, user_id, text, kKnowledgeItems);
  const bool late = sub.Done();
  cancel();
  if (late) return {};
  std::vector<std::string> texts;
  texts.reserve(got.size());
  for (const auto& p : got) texts.push_back(p.Text);
  std::vector<prompt::Passage> out;
  // Gathered for the log line only; a document that gave two passages is listed twice.
  std::vector<std::string> titles;
  for (auto& [i, kept] : cutToBudget(texts, kKnowledgeItems, kKnowledgePerItem, kKnowledgeTotal)) {
    out.push_back({got[i].Title, got[i].Source, std::move(kept)});
    titles.push_back(got[i].Title);
  }
  if (!out.empty()) {
    log_->Info("bilgi tabanından alıntı eklendi",
               {{"parca", static_cast<std::int64_t>(out.size())},
                {"belgeler", std::move(titles)},
                {"sureMs", msSince(start)}});
  }
  return out;
}

PendingRecall::PendingRecall(std::vector<prompt::Remembered> done) {
  // Makes run() return at once, so the empty job is never called and the slot is not set a second
  // time.
  s_->started = true;
  s_->slot.set_value(std::move(done));
  answer_ = s_->slot.get_future();
}

PendingRecall::PendingRecall(Job job) {
  s_->job = std::move(job);
  answer_ = s_->slot.get_future();
}

// A moved-from object has a null s_, so only the last holder marks the job as started. A job
// already running is neither stopped nor waited for.
PendingRecall::~PendingRecall() {
  if (s_) s_->started.store(true);
}

void PendingRecall::run(state& s) {
  // The atomic exchange lets exactly one caller see false, so the job runs once and the promise is
  // set once even when Take and the runner race. A job must not throw, or the slot would stay
  // unset.
  if (s.started.exchange(true)) return;
  // The promise is the one-place queue: the job can always deliver, even when the turn has
  // stopped waiting.
  s.slot.set_value(s.job());
  // Frees what the job captured now, since the runner or the turn may hold the state for longer.
  s.job = nullptr;
}

// The runner shares ownership of the state, so it can still be called after the PendingRecall is
// gone; it then finds started set and does nothing.
std::move_only_function<void()> PendingRecall::Runner() const {
  return [s = s_] { run(*s); };
}

std::vector<prompt::Remembered> PendingRecall::Take(
    std::chrono::steady_clock::time_point deadline) {
  // When the job runs here, the deadline does not interrupt it, and its answer is returned even if
  // the deadline has passed by then. The deadline only bounds the wait for another thread. A
  // successful get() uses up the future, so memories can be taken once.
  run(*s_);
  if (answer_.wait_until(deadline) != std::future_status::ready) return {};
  return answer_.get();
}

PendingRecall Agent::recallMemoriesAsync(const Context& ctx, const std::string& user_id,
                                         const std::string& text) {
  if (!memory_ || unicode::TrimSpace(text).empty()) {
    return PendingRecall(std::vector<prompt::Remembered>{});
  }
  // Captures copies, since a pooled thread may run this after the caller's references have ended.
  // Catching everything means the slot is filled with an empty list on failure.
  PendingRecall pending([port = memory_, logger = log_, ctx, user_id, text] {
    try {
      return retrieveMemories(ctx, *port, *logger, user_id, text);
    } catch (...) {
      logger->Error("anı getirme çöktü", {{"panic", panicText(std::current_exception())}});
      return std::vector<prompt::Remembered>{};
    }
  });
  // A pooled thread, so a turn starts none of its own; the turn takes the job back if it gets
  // there first.
  cfg_.Background->Post(pending.Runner());
  return pending;
}

// Sets no time limit or character budget of its own, unlike the recalls above, and keeps the
// port's order.
std::vector<prompt::UserProfile> Agent::PersonaProfiles(const Context& ctx,
                                                        const std::string& user_id) {
  if (!personas_) return {};
  std::vector<prompt::UserProfile> out;
  for (auto& p : personas_->ActiveProfiles(ctx, user_id)) {
    out.push_back({std::move(p.Name), std::move(p.Role), std::move(p.Instructions),
                   std::move(p.Notes)});
  }
  return out;
}

void Agent::learn(const Input& in, const std::string& text, const std::string& model,
                  const llm::Options& opts) {
  if (!learner_ || unicode::TrimSpace(text).empty()) return;
  LearnRequest req{in.UserID, in.ConversationID, text, model, opts};
  // Counted before the thread starts; done inside it, a waiter could see zero while learning was
  // still about to begin.
  wg_->Add();
  // The thread is detached and captures no `this`, only its own copies, so it does not depend on
  // the Agent staying alive.
  std::thread([port = learner_, logger = log_, wg = wg_, bg = bg_, req = std::move(req)] {
    try {
      auto [ctx, cancel] = WithTimeout(bg, kLearnTimeout);
      const int n = port->Learn(ctx, req);
      cancel();
      if (n > 0) {
        logger->Info("kalıcı belleğe anı yazıldı",
                     {{"anı", n}, {"conversation", req.ConversationID}});
      }
    } catch (...) {
      logger->Error("anı öğrenme çöktü", {{"panic", panicText(std::current_exception())},
                                          {"conversation", req.ConversationID}});
    }
    wg->Done();
  }).detach();
}

}  // namespace kuvo::agent
