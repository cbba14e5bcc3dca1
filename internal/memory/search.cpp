#include "internal/memory/search.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "internal/memory/service.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::memory {
namespace {

constexpr int kDefaultLimit = 5;
constexpr int kMaxLimit = 50;
constexpr double kVectorWeight = 0.8;
constexpr double kKeywordWeight = 0.2;
constexpr auto kTouchTimeout = std::chrono::seconds(5);
constexpr auto kStoreWriteTimeout = std::chrono::seconds(5);
constexpr std::size_t kMinStem = 4;
constexpr std::size_t kMaxCut = 4;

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

// What the keywords of a memory are matched against: its content and tags, folded.
std::string haystackOf(const Memory& m) {
  std::string s = m.Content;
  for (const std::string& t : m.Tags) s += " " + t;
  return fold(s);
}

}  // namespace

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

// The forms a token is looked for in: itself, then shortened by 1 to 4 trailing runes while at
// least 4 remain. Made once per query rather than once per memory.
std::vector<std::string> formsOf(std::string_view token) {
  std::vector<std::string> forms{std::string(token)};
  std::u32string runes = unicode::ToRunes(token);
  for (std::size_t cut = 1; cut <= kMaxCut && runes.size() >= cut + kMinStem; ++cut) {
    forms.push_back(unicode::FromRunes(std::u32string_view(runes).substr(0, runes.size() - cut)));
  }
  return forms;
}

bool matchForms(const std::vector<std::string>& forms, std::string_view folded) {
  for (const std::string& f : forms) {
    if (folded.find(f) != std::string_view::npos) return true;
  }
  return false;
}

double scoreForms(const std::vector<std::vector<std::string>>& tokens, std::string_view folded) {
  if (tokens.empty()) return 0;
  std::size_t found = 0;
  for (const auto& forms : tokens) found += matchForms(forms, folded);
  return static_cast<double>(found) / static_cast<double>(tokens.size());
}

std::vector<std::vector<std::string>> formsOfAll(const std::vector<std::string>& tokens) {
  std::vector<std::vector<std::string>> out;
  out.reserve(tokens.size());
  for (const std::string& t : tokens) out.push_back(formsOf(t));
  return out;
}

}  // namespace

bool matchToken(std::string_view token, std::string_view folded) {
  return matchForms(formsOf(token), folded);
}

double keywordScore(const std::vector<std::string>& tokens, std::string_view folded) {
  return scoreForms(formsOfAll(tokens), folded);
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return std::clamp(dot / (std::sqrt(na) * std::sqrt(nb)), 0.0, 1.0);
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

  auto all = repo_->Searchable(ctx, user_id);
  if (!all) return Fail(all.error());
  const auto tokens = formsOfAll(tokenize(query));

  std::vector<Hit> hits;
  for (Memory& m : *all) {
    double score = scoreForms(tokens, haystackOf(m));
    // A vector of another model or size says nothing about this query: keywords alone then.
    if (qvec && m.HasEmbedding(qvec->model) && m.Embedding.size() == qvec->vec.size()) {
      score = kVectorWeight * cosine(qvec->vec, m.Embedding) + kKeywordWeight * score;
    }
    if (score > 0 && score >= min_score) {
      m.Embedding.clear();
      hits.push_back(Hit{std::move(m), score});
    }
  }
  if (limit < 1) limit = kDefaultLimit;
  if (limit > kMaxLimit) limit = kMaxLimit;
  const std::size_t keep = std::min(hits.size(), static_cast<std::size_t>(limit));
  // The order is total (identifiers are unique), so sorting only the best `keep` gives the
  // same hits as a stable sort of all of them.
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(),
                    [](const Hit& a, const Hit& b) {
                      if (a.Score != b.Score) return a.Score > b.Score;
                      if (a.Memory.Importance != b.Memory.Importance) {
                        return a.Memory.Importance > b.Memory.Importance;
                      }
                      if (a.Memory.UpdatedAt != b.Memory.UpdatedAt) {
                        return a.Memory.UpdatedAt > b.Memory.UpdatedAt;
                      }
                      return a.Memory.ID < b.Memory.ID;
                    });
  hits.resize(keep);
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
  goBG([self = shared_from_this(), user_id, ids = std::move(ids), at = now()](const Context& bg) {
    auto [ctx, cancel] = WithTimeout(bg, kTouchTimeout);
    Error err = self->repo_->Touch(ctx, user_id, ids, at);
    cancel();
    if (err && !bg.Done()) {
      self->log_->Warn("anı kullanım sayacı güncellenemedi", {{"err", err}});
    }
  });
  return std::move(*hits);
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
