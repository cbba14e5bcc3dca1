#include "internal/memory/search.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <unordered_set>

#include "internal/memory/service.hpp"
#include "pkg/text/patterns.hpp"
#include "pkg/text/text.hpp"
#include "pkg/unicode/unicode.hpp"
#include "pkg/vecmath/vecmath.hpp"

namespace kuvo::memory {
namespace {

constexpr int kDefaultLimit = 5;
constexpr int kMaxLimit = 50;
constexpr double kVectorWeight = 0.8;
constexpr double kKeywordWeight = 0.2;
constexpr auto kTouchTimeout = std::chrono::seconds(5);
constexpr auto kStoreWriteTimeout = std::chrono::seconds(5);

const std::unordered_set<std::string>& stopWords() {
  static const std::unordered_set<std::string> words = [] {
    std::unordered_set<std::string> out;
    for (const char* w :
         {"ve",   "bir",  "bu",   "su",   "ne",    "mi",   "mu",    "da",   "de",    "ile",
          "icin", "ama",  "gibi", "cok",  "daha",  "en",   "her",   "ben",  "sen",   "biz",
          "siz",  "ki",   "ya",   "veya", "olan",  "nedir", "nasil", "hakkinda", "var", "yok",
          "the",  "and",  "for",  "what", "how",   "kullanici", "benim", "bana", "beni"}) {
      out.insert(fold(w));
    }
    return out;
  }();
  return words;
}

}  // namespace

std::string haystackOf(const Memory& m) {
  std::string s = m.Content;
  for (const std::string& t : m.Tags) s += " " + t;
  return fold(s);
}

std::vector<std::string> tokenize(std::string_view text) {
  const std::string folded = fold(text);
  std::vector<std::string> all;
  std::unordered_set<std::string> seen;
  std::string piece;
  std::size_t piece_runes = 0;
  auto flush = [&] {
    if (piece_runes >= 2 && seen.insert(piece).second) all.push_back(piece);
    piece.clear();
    piece_runes = 0;
  };
  for (std::size_t i = 0; i < folded.size();) {
    unicode::Decoded d = unicode::DecodeRune(std::string_view(folded).substr(i));
    if (unicode::IsLetter(d.rune) || unicode::IsDigit(d.rune)) {
      piece.append(folded, i, d.size);
      piece_runes++;
    } else {
      flush();
    }
    i += d.size;
  }
  flush();

  std::vector<std::string> kept;
  for (const std::string& t : all) {
    if (!stopWords().contains(t)) kept.push_back(t);
  }
  // A query of stop words only still searches with them rather than finding nothing.
  return kept.empty() ? all : kept;
}

namespace {

double share(text::PatternSet& words, std::size_t tokens, std::string_view folded,
             const text::Trigrams* runs = nullptr) {
  if (tokens == 0) return 0;
  const std::size_t found = runs ? words.CountIn({folded}, *runs) : words.CountIn({folded});
  return static_cast<double>(found) / static_cast<double>(tokens);
}

}  // namespace

bool matchToken(std::string_view token, std::string_view folded) {
  return folded.find(text::SearchStem(token)) != std::string_view::npos;
}

double keywordScore(const std::vector<std::string>& tokens, std::string_view folded) {
  text::PatternSet words(text::SearchStems(tokens));
  return share(words, tokens.size(), folded);
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  return vecmath::CosineOf<1>(a, b);
}

Result<std::vector<Hit>> Service::Search(const Context& ctx, const std::string& user_id,
                                         const std::string& raw_query, int limit,
                                         double min_score) {
  const std::string query = unicode::TrimSpace(raw_query);
  std::vector<FieldError> problems;
  if (unicode::TrimSpace(user_id).empty()) problems.push_back({"userId", "kullanıcı gerekli"});
  if (query.empty()) problems.push_back({"query", "arama metni gerekli"});
  if (!(min_score >= 0 && min_score <= 1)) {
    problems.push_back({"minScore", "minScore 0..1 aralığında olmalı"});
  }
  if (!problems.empty()) return Fail(Invalid(std::move(problems)));

  auto qvec = embed(ctx, query);
  if (!qvec && !errors::Is(qvec.error(), ErrEmbedderMissing)) {
    if (ctx.Done()) return Fail(ctx.Err());
    log_->Warn("sorgu embedding'i üretilemedi; arama anahtar kelimeye düştü",
               {{"err", qvec.error()}});
  }

  const std::vector<std::string> tokens = tokenize(query);
  // The query's words looked for by their stems, all together in one pass.
  text::PatternSet words(text::SearchStems(tokens));
  if (limit < 1) limit = kDefaultLimit;
  if (limit > kMaxLimit) limit = kMaxLimit;
  const bool with_vector = qvec.has_value() && !qvec->vec.empty();
  const double qnorm = with_vector ? vecmath::Norm<1>(qvec->vec) : 0;

  std::vector<Hit> hits;
  // Scores every memory, the vectors that count together, and copies out the best `limit`.
  auto score = [&](std::span<const ScannedMemory> all) {
    std::vector<const float*> rows;
    std::vector<std::size_t> at;
    if (with_vector) {
      rows.reserve(all.size());
      at.reserve(all.size());
      for (std::size_t i = 0; i < all.size(); ++i) {
        // A vector of another model or size says nothing about this query: keywords alone then.
        if (!all[i].Embedding.empty() && all[i].EmbedModel == qvec->model &&
            all[i].Embedding.size() == qvec->vec.size()) {
          rows.push_back(all[i].Embedding.data());
          at.push_back(i);
        }
      }
    }
    std::vector<double> dots(rows.size());
    vecmath::DotRows<1>(with_vector ? std::span<const float>(qvec->vec) : std::span<const float>(),
                        rows, dots.data());
    std::vector<std::pair<double, const ScannedMemory*>> found;
    // The scores of the best `limit` found so far, the lowest on top.
    std::priority_queue<double, std::vector<double>, std::greater<>> best;
    auto offer = [&](double s, const ScannedMemory* m) {
      if (!(s > 0 && s >= min_score)) return;
      found.emplace_back(s, m);
      best.push(s);
      if (best.size() > static_cast<std::size_t>(limit)) best.pop();
    };
    // Whether a memory scoring at most `bound` could still be among the best `limit`; a score
    // equal to the lowest kept may still win on the tie order.
    auto mayTake = [&](double bound) {
      return bound > 0 && bound >= min_score &&
             (best.size() < static_cast<std::size_t>(limit) || bound >= best.top());
    };
    // Looking for the words is the dearer half of the score. A memory with a vector gets it only
    // while the most the words could add (all of them; those its runs of three bytes allow,
    // when known) could still lift it among the best, and the likeliest go first so the bar
    // rises early. The weighted sum grows with the word share, so the bound is never below the
    // score.
    struct candidate {
      double bound, sim;
      std::size_t index;
    };
    std::vector<candidate> pending;
    for (std::size_t i = 0, next = 0; i < all.size(); ++i) {
      if (next < at.size() && at[next] == i) {
        const double sim = vecmath::Cosine(dots[next], qnorm, all[i].Norm);
        ++next;
        double bound = kVectorWeight * sim + kKeywordWeight * (tokens.empty() ? 0.0 : 1.0);
        if (bound < min_score || bound <= 0) continue;
        if (all[i].Runs != nullptr && !tokens.empty()) {
          bound = kVectorWeight * sim +
                  kKeywordWeight * (static_cast<double>(words.MostIn(*all[i].Runs)) /
                                    static_cast<double>(tokens.size()));
        }
        if (bound >= min_score && bound > 0) pending.push_back({bound, sim, i});
        continue;
      }
      offer(share(words, tokens.size(), all[i].Haystack, all[i].Runs), &all[i]);
    }
    std::sort(pending.begin(), pending.end(), [](const candidate& a, const candidate& b) {
      return a.bound != b.bound ? a.bound > b.bound : a.index < b.index;
    });
    for (const candidate& c : pending) {
      if (!mayTake(c.bound)) break;
      const ScannedMemory& m = all[c.index];
      const double keyword = share(words, tokens.size(), m.Haystack, m.Runs);
      offer(kVectorWeight * c.sim + kKeywordWeight * keyword, &m);
    }
    // The order is total (identifiers are unique), so sorting only the best `limit` gives the
    // same hits as a stable sort of all of them.
    const std::size_t keep = std::min(found.size(), static_cast<std::size_t>(limit));
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(keep),
                      found.end(), [](const auto& a, const auto& b) {
                        const Memory& x = *a.second->Memory;
                        const Memory& y = *b.second->Memory;
                        if (a.first != b.first) return a.first > b.first;
                        if (x.Importance != y.Importance) return x.Importance > y.Importance;
                        if (x.UpdatedAt != y.UpdatedAt) return x.UpdatedAt > y.UpdatedAt;
                        return x.ID < y.ID;
                      });
    for (std::size_t k = 0; k < keep; ++k) {
      Hit h{*found[k].second->Memory, found[k].first};
      h.Memory.Embedding.clear();
      hits.push_back(std::move(h));
    }
  };

  if (auto scanner = std::dynamic_pointer_cast<Scanner>(repo_)) {
    if (Error err = scanner->ScanSearchable(ctx, user_id, score)) return Fail(err);
    return hits;
  }
  auto all = repo_->Searchable(ctx, user_id);
  if (!all) return Fail(all.error());
  std::vector<std::string> folded;
  folded.reserve(all->size());  // no reallocation: the views point into these
  std::vector<ScannedMemory> views;
  for (const Memory& m : *all) {
    folded.push_back(haystackOf(m));
    views.push_back({.Memory = &m,
                     .Embedding = m.Embedding,
                     .EmbedModel = m.EmbedModel,
                     .Haystack = folded.back(),
                     .Norm = vecmath::Norm<1>(m.Embedding)});
  }
  score(views);
  return hits;
}

std::vector<Hit> Service::Recall(const Context& ctx, const std::string& user_id,
                                 const std::string& query, int limit, double min_score) {
  // Counting first spares a user without memories the embedding call.
  auto count = repo_->Count(ctx, user_id);
  if (!count || *count == 0) return {};
  auto hits = Search(ctx, user_id, query, limit, min_score);
  if (!hits || hits->empty()) return {};

  std::vector<std::string> ids;
  ids.reserve(hits->size());
  for (const Hit& h : *hits) ids.push_back(h.Memory.ID);
  countUse(user_id, std::move(ids), now());
  return std::move(*hits);
}

void Service::countUse(const std::string& user_id, std::vector<std::string> ids,
                       timefmt::Time at) {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    uses_.push_back({user_id, std::move(ids), at});
    if (counting_) return;
    counting_ = true;
    // Added under the same lock that saw the service open, so Close waits for this job.
    jobs_->Add();
  }
  postJob([self = shared_from_this()](const Context&) { self->writeUses(); });
}

void Service::writeUses() {
  for (;;) {
    use next;
    {
      std::unique_lock lock(mu_);
      if (uses_.empty()) {
        counting_ = false;
        return;
      }
      next = std::move(uses_.front());
      uses_.pop_front();
    }
    // Each count on its own, as if it had a job of its own: one that throws loses no other.
    runGuarded([&](const Context& bg) {
      auto [ctx, cancel] = WithTimeout(bg, kTouchTimeout);
      Error err = repo_->Touch(ctx, next.user_id, next.ids, next.at);
      cancel();
      if (err && !bg.Done()) log_->Warn("anı kullanım sayacı güncellenemedi", {{"err", err}});
    });
  }
}

Result<ReindexReport> Service::Reindex(const Context& ctx, const std::string& user_id,
                                       bool force) {
  auto [emb, model] = embedder();
  if (!emb) return Fail(ErrEmbedderMissing);
  auto all = repo_->Searchable(ctx, user_id);
  if (!all) return Fail(all.error());

  struct job {
    std::string id;
    std::string content;
  };
  std::vector<job> queue;
  for (const Memory& m : *all) {
    if (force || !m.HasEmbedding(model)) queue.push_back({m.ID, m.Content});
  }
  ReindexReport report{static_cast<int>(all->size()), static_cast<int>(queue.size())};
  if (queue.empty()) return report;

  const bool started = goBG([self = shared_from_this(), user_id,
                             queue = std::move(queue)](const Context& bg) {
    int written = 0;
    for (const job& j : queue) {
      if (bg.Done()) return;
      auto vec = self->embed(bg, j.content);
      if (!vec) {
        self->log_->Warn("anı yeniden indekslenemedi", {{"id", j.id}, {"err", vec.error()}});
        continue;
      }
      auto [ctx, cancel] = WithTimeout(bg, kStoreWriteTimeout);
      Error err = self->repo_->SetEmbedding(ctx, user_id, j.id, vec->vec, vec->model);
      cancel();
      if (!err) written++;
    }
    self->log_->Info("anı yeniden indeksleme bitti",
                     {{"kuyruk", static_cast<int>(queue.size())}, {"yazilan", written}});
  });
  if (!started) return Fail(errors::New("memory: servis kapanıyor"));
  return report;
}

}  // namespace kuvo::memory
