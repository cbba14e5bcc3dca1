#include "internal/ctxmgr/ctxmgr.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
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
  room.Window = std::max(window, 1);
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

namespace {

std::string loopNote(const std::vector<std::string>& calls) {
  std::string named;
  for (const std::string& c : calls) {
    if (c.empty()) continue;
    if (!named.empty()) named += ", ";
    named += c;
  }
  std::string out = "[Bağlam notu: bu turda daha önce yaptığın araç çağrıları";
  if (!named.empty()) out += " (" + named + ")";
  out +=
      " ve sonuçları bağlam sınırı nedeniyle çıkarıldı. Aynı çağrıyı aynı girdiyle yaparsan araç "
      "yeniden çalıştırılmaz, önceki sonucu alırsın.]";
  return out;
}

}  // namespace

// What a request keeps of a turn, and what that costs. Each cut and each give-back moves one of
// its bounds; total() prices the request as it would be sent.
class Manager::turnCut {
 public:
  turnCut(const Manager& m, const Turn& turn, std::span<const std::int64_t> tool_weights,
          bool counted)
      : m_(m), t_(turn), counted_(counted) {
    const std::vector<llm::Message>& msgs = t_.Messages;
    n_ = msgs.size();
    sys_ = std::min(t_.System, n_ - 1);
    cur_ = std::clamp(t_.Current, sys_, n_ - 1);
    weight_of_.assign(tool_weights.size() + 1, 0);
    for (std::size_t i = 0; i < tool_weights.size(); ++i) {
      weight_of_[i + 1] = weight_of_[i] + tool_weights[i];
    }
    // Prefix sums of the messages' prices: a range costs two look-ups.
    sum_.assign(n_ + 1, 0);
    for (std::size_t i = 0; i < n_; ++i) {
      const bool known = i < t_.Costs.size() && t_.Costs[i] >= 0;
      sum_[i + 1] = sum_[i] + (known ? t_.Costs[i] : m_.cost(msgs[i].Content)) + kPerMessage;
    }
    // Generation starts, then one past the end.
    for (const Generation& g : t_.Generations) {
      if (g.Begin > cur_ && g.Begin < n_ && (gens_.empty() || g.Begin > gens_.back())) {
        gens_.push_back(g.Begin);
        calls_.push_back(g.Calls);
      }
    }
    if (gens_.empty() || gens_.front() != cur_ + 1) {
      // Additions before the first named generation (or all of them, when none is named) count
      // one a generation.
      std::vector<std::size_t> starts;
      std::vector<std::string> calls;
      const std::size_t until = gens_.empty() ? n_ : gens_.front();
      for (std::size_t i = cur_ + 1; i < until; ++i) {
        starts.push_back(i);
        calls.emplace_back();
      }
      gens_.insert(gens_.begin(), starts.begin(), starts.end());
      calls_.insert(calls_.begin(), calls.begin(), calls.end());
    }
    gens_.push_back(n_);
    tools = tool_weights.size();
    recall.assign(allRecall(), true);
    first = sys_;
    from = 0;
  }

  std::size_t tools = 0;     // offered tools kept, from the head
  std::vector<bool> recall;  // optional context items kept, most relevant first
  std::size_t first = 0;     // first history message kept
  std::size_t from = 0;      // first generation kept

  std::size_t system() const { return sys_; }
  std::size_t current() const { return cur_; }
  std::size_t generations() const { return gens_.size() - 1; }
  std::size_t allRecall() const { return t_.SystemPrompt ? t_.Recall : 0; }
  // Leaves out the least relevant item still kept; false when none is.
  bool dropRecall() {
    for (std::size_t i = recall.size(); i > 0; --i) {
      if (recall[i - 1]) {
        recall[i - 1] = false;
        return true;
      }
    }
    return false;
  }
  // Whether the history kept opens with a user turn, as history handed to the model must.
  bool opensWithUser() const { return first >= cur_ || t_.Messages[first].Role == "user"; }

  int toolCost() const { return counted_ ? TokensOfWeight(weight_of_[tools]) : 0; }
  int toolCostOfAll() const { return TokensOfWeight(weight_of_.back()); }
  // The newest generation, which the request cannot be made without once the model asked for it.
  int newest() const { return generations() == 0 ? 0 : range(gens_[generations() - 1], n_); }
  // What the request costs as it would be sent, tools included where they count.
  int total() const {
    return systemCost(recall, tools) + range(first, cur_) + noteCost() + range(cur_, cur_ + 1) +
           (generations() == 0 ? 0 : range(gens_[from], n_)) + toolCost();
  }
  // What no cut takes away: the instructions without optional context or tools, and the user's
  // message.
  int fixed() const { return instructions() + range(cur_, cur_ + 1); }
  int instructions() const { return systemCost(std::vector<bool>(allRecall(), false), 0); }
  std::size_t newestCount() const {
    return generations() == 0 ? 0 : n_ - gens_[generations() - 1];
  }
  // Whether the notes of what was left out go with the request: only when the user's message
  // would not fit beside them are they let go.
  bool notes = true;

  // The request's messages; `clip_to`, where above 0, is the most each message of the newest
  // generation may cost.
  std::vector<llm::Message> messages(int clip_to) const {
    const std::vector<llm::Message>& msgs = t_.Messages;
    std::vector<llm::Message> out;
    out.reserve(sys_ + (cur_ - first) + 2 + (n_ - gens_[from]));
    out.insert(out.end(), msgs.begin(), msgs.begin() + static_cast<std::ptrdiff_t>(sys_));
    if (sys_ > 0 && t_.SystemPrompt) out[sys_ - 1].Content = t_.SystemPrompt(recall, tools);
    out.insert(out.end(), msgs.begin() + static_cast<std::ptrdiff_t>(first),
               msgs.begin() + static_cast<std::ptrdiff_t>(cur_ + 1));
    const std::size_t newest_from = generations() == 0 ? n_ : gens_[generations() - 1];
    for (std::size_t i = generations() == 0 ? n_ : gens_[from]; i < n_; ++i) {
      out.push_back(msgs[i]);
      if (clip_to > 0 && i >= newest_from) {
        out.back().Content = m_.clip(out.back().Content, clip_to);
      }
    }
    if (std::string text = noteText(); !text.empty()) addNote(out, sys_, std::move(text));
    return out;
  }

  // The most each message of the newest generation may cost so that the request fits `limit`;
  // 0 when none need be shortened, below 0 when even kMinClipped each is too much.
  int clipFor(int limit) const {
    if (generations() == 0) return 0;
    const std::size_t g = gens_[generations() - 1];
    const int room = limit - (total() - newest()) - static_cast<int>(n_ - g) * kPerMessage;
    auto costAt = [&](std::size_t i) { return sum_[i + 1] - sum_[i] - kPerMessage; };
    auto spent = [&](int cap) {
      int s = 0;
      for (std::size_t i = g; i < n_; ++i) s += std::min(costAt(i), cap);
      return s;
    };
    int hi = 0;
    for (std::size_t i = g; i < n_; ++i) hi = std::max(hi, costAt(i));
    if (spent(hi) <= room) return 0;
    if (spent(kMinClipped) > room) return -1;
    int lo = kMinClipped;  // spent(lo) fits, spent(hi) does not
    while (hi - lo > 1) {
      const int mid = lo + (hi - lo) / 2;
      (spent(mid) <= room ? lo : hi) = mid;
    }
    return lo;
  }

 private:
  int range(std::size_t a, std::size_t b) const { return sum_[b] - sum_[a]; }
  // The system messages priced as they are sent: the prompt names the tools offered, and only
  // them, so it is rendered for every selection it is priced with.
  int systemCost(const std::vector<bool>& r, std::size_t with_tools) const {
    if (!t_.SystemPrompt || sys_ == 0) return range(0, sys_);
    std::pair<std::vector<bool>, std::size_t> key{r, with_tools};
    auto it = system_costs_.find(key);
    if (it == system_costs_.end()) {
      const int c = range(0, sys_ - 1) + m_.cost(t_.SystemPrompt(r, with_tools)) + kPerMessage;
      it = system_costs_.emplace(std::move(key), c).first;
    }
    return it->second;
  }
  std::string noteText() const {
    std::string out;
    if (!notes) return out;
    if (first > sys_) out = droppedNote(static_cast<int>(first - sys_));
    if (from > 0) {
      std::vector<std::string> gone(calls_.begin(),
                                    calls_.begin() + static_cast<std::ptrdiff_t>(from));
      if (!out.empty()) out += "\n\n";
      out += loopNote(gone);
    }
    return out;
  }
  int noteCost() const {
    if (!notes || (first == sys_ && from == 0)) return 0;
    const std::pair<std::size_t, std::size_t> key{first, from};
    auto it = note_costs_.find(key);
    if (it == note_costs_.end()) {
      // Priced as it is sent: after a blank line in the system prompt, or as one of its own.
      const int c = sys_ > 0 ? m_.cost("\n\n" + noteText()) : m_.cost(noteText()) + kPerMessage;
      it = note_costs_.emplace(key, c).first;
    }
    return it->second;
  }

  const Manager& m_;
  const Turn& t_;
  const bool counted_;
  std::size_t n_ = 0, sys_ = 0, cur_ = 0;
  std::vector<std::int64_t> weight_of_;  // weight_of_[k]: the first k tools
  std::vector<int> sum_;
  std::vector<std::size_t> gens_;  // where each generation begins; then n_
  std::vector<std::string> calls_;
  mutable std::map<std::pair<std::vector<bool>, std::size_t>, int> system_costs_;
  mutable std::map<std::pair<std::size_t, std::size_t>, int> note_costs_;
};

Room Manager::roomFor(const llm::Options& opts, int all_tools) const {
  // With a window given the tools count against it; with the default window they are offered
  // whole beside the messages, as FitWithTools has it.
  if (opts.ContextSize > 0) return RoomFor(opts.ContextSize, opts.MaxTokens, cfg_.DefaultReserve);
  const Budget bud = budgetFor(cfg_, all_tools, opts);
  const int r =
      reserveFor(std::max(cfg_.DefaultWindow, kMinWindow), opts.MaxTokens, cfg_.DefaultReserve);
  return {bud.window, bud.budget, bud.budget + (r - r / 4)};
}

int Manager::MessageRoom(int instruction_tokens, const llm::Options& opts) const {
  return roomFor(opts, 0).Limit - instruction_tokens - kPerMessage;
}

TurnFit Manager::FitTurn(const Turn& turn, std::span<const std::int64_t> tool_weights,
                         const llm::Options& opts) const {
  const std::size_t nt = tool_weights.size();
  const bool counted = opts.ContextSize > 0;
  std::int64_t all_weight = 0;
  for (std::int64_t w : tool_weights) all_weight += w;
  const int all_tools = nt == 0 ? 0 : TokensOfWeight(all_weight);
  const Room room = roomFor(opts, all_tools);
  TurnFit fit;
  fit.Tools = nt;
  fit.Limit = room.Limit;
  fit.Report.Window = room.Window;
  fit.Report.Budget = room.Budget;
  fit.Report.ToolTokens = all_tools;
  if (turn.Messages.empty()) return fit;

  turnCut c(*this, turn, tool_weights, counted);
  const int budget = room.Budget;
  auto over = [&] { return c.total() > budget; };
  const std::size_t min_tools = std::min<std::size_t>(4, nt);

  // 1. The tool list down to four, the most relevant kept.
  while (counted && over() && c.tools > min_tools) --c.tools;
  // 2. The history from its oldest end; what is left opens with a user turn.
  while (over() && c.first < c.current()) ++c.first;
  while (!c.opensWithUser()) ++c.first;
  // 3. The turn's older generations, oldest first, each with its calls and their results.
  while (over() && c.from + 1 < c.generations()) ++c.from;
  // 4. The tool list down to none.
  while (counted && over() && c.tools > 0) --c.tools;
  // 5. The optional context, least relevant first.
  while (over() && c.dropRecall()) {
  }

  // What cannot be cut may take most of the answer's reserve; the notes go before the request
  // is refused.
  int limit = budget;
  if (c.total() - c.newest() > limit) limit = room.Limit;
  if (c.fixed() > limit) {
    fit.Refused = limit - c.instructions() - kPerMessage < kMessageRoom ? Refusal::Instructions
                                                                         : Refusal::Message;
    fit.Tools = 0;
    fit.Fixed = c.fixed();
    fit.Report.Budget = limit;
    fit.Report.EstimatedTokens = c.fixed();
    return fit;
  }
  if (c.total() - c.newest() > limit) c.notes = false;
  // 6. The newest generation shortened to the room left: the model is never asked again
  // without the results it asked for.
  const int clip_to = c.total() > limit ? c.clipFor(limit) : 0;
  if (clip_to < 0) {
    fit.Refused = Refusal::Result;
    fit.Tools = 0;
    fit.Fixed = c.fixed();
    fit.Report.Budget = limit;
    fit.Report.EstimatedTokens = c.total() - c.toolCost();
    return fit;
  }
  // 7. What still fits is given back, the last cut first, never into the reserve lent: each
  // bound moves back as far as fits (tried from the farthest, since a note that goes with the
  // last message left out can cost more than that message).
  if (clip_to == 0) {
    auto giveBack = [&](std::size_t& bound, std::size_t most, auto allowed) {
      const std::size_t was = bound;
      for (std::size_t v = most; v != was; v > was ? --v : ++v) {
        bound = v;
        if (allowed() && c.total() <= budget) return;
      }
      bound = was;
    };
    auto always = [] { return true; };
    // Each recalled item that still fits, most relevant first, past any that does not.
    for (std::size_t i = 0; i < c.recall.size(); ++i) {
      if (c.recall[i]) continue;
      c.recall[i] = true;
      if (c.total() > budget) c.recall[i] = false;
    }
    if (counted) giveBack(c.tools, nt, always);
    giveBack(c.from, 0, always);
    giveBack(c.first, c.system(), [&] { return c.opensWithUser(); });
  }

  fit.Messages = c.messages(clip_to);
  fit.Tools = c.tools;
  fit.Generations = c.from;
  fit.Fixed = c.fixed();
  fit.Report.Dropped = static_cast<int>(c.first - c.system());
  fit.Report.Clipped = clip_to > 0;
  int sent = c.total() - c.toolCost();
  if (clip_to > 0) {
    sent -= c.newest();
    for (std::size_t i = fit.Messages.size() - c.newestCount(); i < fit.Messages.size(); ++i) {
      sent += cost(fit.Messages[i].Content) + kPerMessage;
    }
  }
  fit.Report.EstimatedTokens = sent;
  fit.Report.Budget = std::max(limit - c.toolCost(), 1);
  fit.Report.ToolTokens = counted ? c.toolCost() : all_tools;
  return fit;
}

}  // namespace kuvo::ctxmgr
