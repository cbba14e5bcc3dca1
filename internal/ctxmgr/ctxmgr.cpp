#include "internal/ctxmgr/ctxmgr.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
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
// A turn's newest addition shortened below this many tokens tells the model nothing; it is left
// out instead.
constexpr int kMinClipped = 32;

std::string droppedNote(int dropped) {
  return "[Bağlam notu: konuşmanın en eski " + std::to_string(dropped) +
         " mesajı bağlam sınırı nedeniyle çıkarıldı. Gerekirse kullanıcıdan eksik bilgiyi "
         "tekrar iste.]";
}

// The note goes at the end of the last leading system message, or first as one of its own.
void addNote(std::vector<llm::Message>& out, std::size_t sys_count, std::string note) {
  if (sys_count > 0) {
    out[sys_count - 1].Content += "\n\n" + note;
    return;
  }
  llm::Message sys;
  sys.Role = std::string(kSystem);
  sys.Content = std::move(note);
  out.insert(out.begin(), std::move(sys));
}

struct Budget {
  int window;
  int budget;
  int tools;
};

int reserveFor(int w, int max_tokens, int default_reserve) {
  return std::min(max_tokens > 0 ? max_tokens : default_reserve, w / 2);
}

Budget budgetFor(const Config& cfg, int t, const llm::Options& opts) {
  int w = opts.ContextSize > 0 ? opts.ContextSize : cfg.DefaultWindow;
  w = std::max(w, kMinWindow);
  int r = reserveFor(w, opts.MaxTokens, cfg.DefaultReserve);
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

Room RoomFor(int window, int max_tokens, int default_reserve) {
  Room room;
  room.Window = std::max(window, kMinWindow);
  const int r = reserveFor(room.Window, max_tokens, default_reserve);
  room.Budget = std::max(room.Window - r - std::max(room.Window / 20, kMinMargin), 1);
  room.Limit = room.Budget + (r - r / 4);
  return room;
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
    addNote(out, sys_count, std::move(note));
  }
  report.EstimatedTokens = total;
  return {std::move(out), report};
}

TurnFit Manager::FitTurn(const Turn& turn, std::span<const std::int64_t> tool_weights,
                         const llm::Options& opts) const {
  const std::vector<llm::Message>& msgs = turn.Messages;
  const std::size_t n = msgs.size();
  const std::size_t nt = tool_weights.size();
  std::vector<std::int64_t> weight_of(nt + 1, 0);  // weight_of[k]: the first k tools
  for (std::size_t i = 0; i < nt; ++i) weight_of[i + 1] = weight_of[i] + tool_weights[i];
  const int all_tools = TokensOfWeight(weight_of[nt]);

  // With a window given the tools count against it; with the default window they are offered
  // whole beside the messages, as FitWithTools has it.
  const bool counted = opts.ContextSize > 0;
  Room room;
  if (counted) {
    room = RoomFor(opts.ContextSize, opts.MaxTokens, cfg_.DefaultReserve);
  } else {
    const Budget bud = budgetFor(cfg_, all_tools, opts);
    const int r = reserveFor(std::max(cfg_.DefaultWindow, kMinWindow), opts.MaxTokens,
                             cfg_.DefaultReserve);
    room = {bud.window, bud.budget, bud.budget + (r - r / 4)};
  }
  TurnFit fit;
  fit.Tools = nt;
  fit.Limit = room.Limit;
  fit.Report.Window = room.Window;
  if (n == 0) {
    fit.Report.Budget = room.Budget;
    fit.Report.ToolTokens = all_tools;
    return fit;
  }
  const std::size_t sys = std::min(turn.System, n - 1);
  const std::size_t cur = std::clamp(turn.Current, sys, n - 1);

  std::vector<int> price(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool known = i < turn.Costs.size() && turn.Costs[i] >= 0;
    price[i] = (known ? turn.Costs[i] : cost(msgs[i].Content)) + kPerMessage;
  }
  auto sumOf = [&](std::size_t from, std::size_t to) {
    int s = 0;
    for (std::size_t i = from; i < to; ++i) s += price[i];
    return s;
  };
  const int sys_cost = sumOf(0, sys);
  int hist_cost = sumOf(sys, cur);
  int added_cost = sumOf(cur + 1, n);
  std::size_t kept = nt;    // tools kept
  std::size_t first = sys;  // first history message kept
  std::size_t from = cur + 1;  // first addition kept
  std::optional<std::string> clipped;  // the newest addition, shortened
  auto toolCost = [&] { return counted ? TokensOfWeight(weight_of[kept]) : 0; };
  auto noteCost = [&] {
    return first > sys ? cost(droppedNote(static_cast<int>(first - sys))) : 0;
  };
  auto total = [&] {
    return sys_cost + hist_cost + noteCost() + price[cur] + added_cost + toolCost();
  };
  auto dropHistory = [&] {
    hist_cost -= price[first];
    ++first;
  };

  int limit = room.Budget;
  const std::size_t min_tools = std::min<std::size_t>(4, nt);
  if (counted) {
    while (kept > min_tools && total() > limit) --kept;
  }
  while (total() > limit && first < cur) dropHistory();
  // History handed to the model must open with a user turn.
  while (first < cur && msgs[first].Role != "user") dropHistory();
  while (total() > limit && n - from > 1) {
    added_cost -= price[from];
    ++from;
  }
  if (counted) {
    while (kept > 0 && total() > limit) --kept;
  }
  if (total() > limit) {
    const int newest = from < n ? price[n - 1] : 0;
    const int base = total() - newest;
    if (base > limit) limit = room.Limit;
    if (base > limit) {
      fit.TooLong = true;
      fit.Tools = 0;
      fit.Report.Budget = limit;
      fit.Report.EstimatedTokens = base;
      return fit;
    }
    if (from < n) {
      const int left = limit - base - kPerMessage;
      if (left < kMinClipped) {
        added_cost -= price[from];
        ++from;
      } else {
        clipped = clip(msgs[n - 1].Content, left);
        added_cost = added_cost - newest + cost(*clipped) + kPerMessage;
      }
    }
  }

  std::vector<llm::Message>& out = fit.Messages;
  out.reserve(sys + (cur - first) + 2 + (n - from));
  out.insert(out.end(), msgs.begin(), msgs.begin() + static_cast<std::ptrdiff_t>(sys));
  out.insert(out.end(), msgs.begin() + static_cast<std::ptrdiff_t>(first),
             msgs.begin() + static_cast<std::ptrdiff_t>(cur + 1));
  out.insert(out.end(), msgs.begin() + static_cast<std::ptrdiff_t>(from), msgs.end());
  if (clipped) out.back().Content = std::move(*clipped);
  if (first > sys) addNote(out, sys, droppedNote(static_cast<int>(first - sys)));
  fit.Tools = kept;
  fit.Report.Dropped = static_cast<int>(first - sys);
  fit.Report.Clipped = clipped.has_value();
  fit.Report.EstimatedTokens = total() - toolCost();
  fit.Report.Budget = std::max(limit - toolCost(), 1);
  fit.Report.ToolTokens = counted ? toolCost() : all_tools;
  return fit;
}

}  // namespace kuvo::ctxmgr
