#include "internal/ctxmgr/ctxmgr.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::ctxmgr {
namespace {

constexpr int kMinWindow = 512;
constexpr int kFallbackWindow = 131072;
constexpr int kFallbackReserve = 1024;
constexpr int kMinMargin = 48;
constexpr int kPerMessage = 4;  // role and framing of each message
constexpr std::string_view kSystem = "system";
constexpr std::string_view kJoiner = "\n[…]\n";

std::string droppedNote(int dropped) {
  return "[Bağlam notu: konuşmanın en eski " + std::to_string(dropped) +
         " mesajı bağlam sınırı nedeniyle çıkarıldı. Gerekirse kullanıcıdan eksik bilgiyi "
         "tekrar iste.]";
}

struct Budget {
  int window;
  int budget;
  int tools;
};

Budget budgetFor(const Config& cfg, int t, const llm::Options& opts) {
  int w = opts.ContextSize > 0 ? opts.ContextSize : cfg.DefaultWindow;
  w = std::max(w, kMinWindow);
  int r = opts.MaxTokens > 0 ? opts.MaxTokens : cfg.DefaultReserve;
  r = std::min(r, w / 2);
  int m = std::max(w / 20, kMinMargin);
  int b = std::max(w - r - m, 1);
  if (t > 0 && opts.ContextSize != 0) {
    b -= t;
  } else if (t > 0 && t > b) {
    // With the default window the tools are assumed to fit beside the history; only when they
    // alone exceed the budget does the window grow to make room for them.
    w = w - b + t;
    b = t;
  }
  return {w, std::max(b, 1), t};
}

// The estimate's points of a text: 2, 3 or 6 per character.
std::int64_t pointsOf(std::string_view text) {
  std::int64_t points = 0;
  while (!text.empty()) {
    unicode::Decoded d = unicode::DecodeRune(text);
    if (d.rune < 0x80) {
      points += 2;
    } else if (d.rune < 0x2E80) {
      points += 3;
    } else {
      points += 6;
    }
    text.remove_prefix(d.size);
  }
  return points;
}

}  // namespace

int EstimateTokens(std::string_view text) { return TokensOfWeight(pointsOf(text)); }

std::int64_t ToolWeight(const llm::ToolSpec& tool) {
  // Name, description and schema each end in a line feed, which no character straddles, so
  // their points add up to those of the whole line. The schema is in the wire form: keys sorted,
  // whatever order it was built in.
  constexpr std::int64_t kLineFeeds = 3 * 2;
  std::int64_t w = pointsOf(tool.Name) + pointsOf(tool.Description) + kLineFeeds;
  if (tool.InputSchema.is_object() && !tool.InputSchema.empty()) {
    w += pointsOf(json::Encode(tool.InputSchema));
  }
  return w;
}

int TokensOfWeight(std::int64_t weight) {
  return static_cast<int>(std::min<std::int64_t>((weight + 5) / 6, INT_MAX));
}

int ToolTokenCost(const std::vector<llm::ToolSpec>& tools) {
  if (tools.empty()) return 0;
  std::int64_t weight = 0;
  for (const llm::ToolSpec& t : tools) weight += ToolWeight(t);
  return TokensOfWeight(weight);
}

int TotalCost(const std::vector<llm::Message>& messages) {
  int total = 0;
  for (const llm::Message& m : messages) total += EstimateTokens(m.Content) + kPerMessage;
  return total;
}

Manager New(Config cfg) {
  if (cfg.DefaultWindow < kMinWindow) cfg.DefaultWindow = kFallbackWindow;
  if (cfg.DefaultReserve <= 0) cfg.DefaultReserve = kFallbackReserve;
  if (!cfg.Estimator) cfg.Estimator = EstimateTokens;
  return Manager(std::move(cfg));
}

std::string Manager::clip(std::string_view text, int limit) const {
  if (limit <= 0) limit = 1;
  if (cost(text) <= limit) return std::string(text);
  const std::u32string runes = unicode::ToRunes(text);
  auto candidate = [&](std::size_t k) {
    std::size_t head = k / 2;
    std::size_t tail = k - head;
    std::string out = unicode::FromRunes(std::u32string_view(runes).substr(0, head));
    out += kJoiner;
    out += unicode::FromRunes(std::u32string_view(runes).substr(runes.size() - tail));
    return out;
  };
  std::size_t lo = 0;
  std::size_t hi = runes.size();
  while (lo < hi) {
    std::size_t mid = (lo + hi + 1) / 2;
    if (cost(candidate(mid)) > limit) {
      hi = mid - 1;
    } else {
      lo = mid;
    }
  }
  return candidate(lo);
}

std::pair<std::vector<llm::Message>, FitReport> Manager::FitWithTools(
    const std::vector<llm::Message>& messages, const std::vector<llm::ToolSpec>& tools,
    const llm::Options& opts) const {
  return FitWithToolTokens(messages, ToolTokenCost(tools), opts);
}

std::pair<std::vector<llm::Message>, FitReport> Manager::FitWithToolTokens(
    const std::vector<llm::Message>& messages, int tool_tokens, const llm::Options& opts) const {
  return FitWithToolTokens(messages, tool_tokens, opts, {});
}

std::pair<std::vector<llm::Message>, FitReport> Manager::FitWithToolTokens(
    const std::vector<llm::Message>& messages, int tool_tokens, const llm::Options& opts,
    std::span<const int> costs) const {
  auto costAt = [&](std::size_t i) {
    return i < costs.size() && costs[i] >= 0 ? costs[i] : cost(messages[i].Content);
  };
  const Budget bud = budgetFor(cfg_, tool_tokens, opts);
  FitReport report;
  report.Budget = bud.budget;
  report.Window = bud.window;
  report.ToolTokens = bud.tools;
  if (messages.empty()) return {{}, report};

  std::size_t sys_count = 0;
  int sys_tokens = 0;
  while (sys_count < messages.size() && messages[sys_count].Role == kSystem) {
    sys_tokens += costAt(sys_count) + kPerMessage;
    ++sys_count;
  }
  if (sys_count == messages.size()) {
    report.EstimatedTokens = sys_tokens;
    return {messages, report};
  }

  const int budget = bud.budget;
  const llm::Message& last_in = messages.back();
  llm::Message last = last_in;
  const int room = std::max(budget - sys_tokens, budget / 4);
  int last_cost = costAt(messages.size() - 1);
  if (last_cost + kPerMessage > room) {
    last.Content = clip(last.Content, room - kPerMessage);
    last_cost = cost(last.Content);
    report.Clipped = true;
  }
  int total = sys_tokens + last_cost + kPerMessage;

  // Walk back from the message before the newest; stop at the first one that does not fit.
  const std::size_t last_index = messages.size() - 1;
  std::size_t first_taken = last_index;  // older messages taken: [first_taken, last_index)
  std::vector<int> taken(messages.size(), 0);  // what each message taken added to the total
  for (std::size_t i = last_index; i > sys_count; --i) {
    const std::size_t idx = i - 1;
    const int c = costAt(idx) + kPerMessage;
    if (total + c > budget) break;
    total += c;
    taken[idx] = c;
    first_taken = idx;
  }
  // History handed to the model must open with a user turn.
  while (first_taken < last_index && messages[first_taken].Role != "user") {
    total -= taken[first_taken];
    ++first_taken;
  }

  const int older = static_cast<int>(last_index - sys_count);
  report.Dropped = older - static_cast<int>(last_index - first_taken);

  std::vector<llm::Message> out;
  out.reserve(sys_count + (last_index - first_taken) + 2);
  out.insert(out.end(), messages.begin(),
             messages.begin() + static_cast<std::ptrdiff_t>(sys_count));
  out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(first_taken),
             messages.begin() + static_cast<std::ptrdiff_t>(last_index));
  out.push_back(std::move(last));

  if (report.Dropped > 0) {
    std::string note = droppedNote(report.Dropped);
    total += cost(note);
    if (sys_count > 0) {
      out[sys_count - 1].Content += "\n\n" + note;
    } else {
      llm::Message sys;
      sys.Role = std::string(kSystem);
      sys.Content = std::move(note);
      out.insert(out.begin(), std::move(sys));
    }
  }
  report.EstimatedTokens = total;
  return {std::move(out), report};
}

}  // namespace kuvo::ctxmgr
