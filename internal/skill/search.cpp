/*
 * Ranks active skills against a query by vector similarity, by shared words or by a blend of both,
 * and fills in stored vectors in bulk. Search validates the request, lists the active skills, gets
 * the query's vector from the cache or the embedder, then scores, sorts and cuts the list. When a
 * hybrid search gets no query vector it falls back to words, while a semantic one fails. Reindex
 * walks the whole catalogue and stores each new vector on condition that the skill has not changed
 * since it was listed.
 */
#include <algorithm>
#include <unordered_set>

#include "internal/skill/service.hpp"
#include "pkg/text/patterns.hpp"
#include "pkg/text/text.hpp"
#include "pkg/unicode/unicode.hpp"
#include "pkg/vecmath/vecmath.hpp"

namespace kuvo::skill {
namespace {

constexpr int kDefaultLimit = 5;
constexpr int kMaxLimit = 50;
// The two weights add up to 1, so a hybrid score stays within 0..1 like its parts: a cosine of
// 0.707 with no word found gives 0.8 * 0.707 = 0.566.
constexpr double kCosineWeight = 0.8;
constexpr double kKeywordWeight = 0.2;

constexpr std::string_view kHybrid = "hybrid";
constexpr std::string_view kKeyword = "keyword";
constexpr std::string_view kSemantic = "semantic";

// An empty query vector matches nothing, not even an empty stored one; this is what sends a hybrid
// search without a vector to its words.
bool sameLength(const std::vector<float>& q, const std::vector<float>& v) {
  return !q.empty() && q.size() == v.size();
}

}  // namespace

// Skill scores have always summed vector products element by element.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  return vecmath::CosineOf<1>(a, b);
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::string run;
  std::size_t runes = 0;
  auto flush = [&] {
    // Counts code points, not bytes: a lone "ş" takes two bytes in UTF-8 but is one letter and is
    // dropped. Repeated tokens are kept once, in order of first appearance.
    if (runes >= 2 && seen.insert(run).second) out.push_back(run);
    run.clear();
    runes = 0;
  };
  // Any case of a Turkish text: "IŞIK" and "ışık" are one token.
  for (char32_t r : unicode::ToRunes(text::FoldCase(text))) {
    if (unicode::IsLetter(r) || unicode::IsDigit(r)) {
      unicode::AppendRune(run, r);
      ++runes;
    } else {
      flush();
    }
  }
  // A token that runs to the end of the text has no separator after it to flush it.
  flush();
  return out;
}

namespace {

// The query's tokens looked for all together, in one pass over a skill's text: a long query
// costs about what a short one does.
class keywordMatcher {
 public:
  explicit keywordMatcher(const std::vector<std::string>& tokens)
      : tokens_(tokens.size()), set_(tokens) {}
  double Score(const Skill& s) {
    // Without tokens the division below would be 0 / 0.
    if (tokens_ == 0) return 0;
    const std::string hay = text::FoldCase(EmbeddingText(s));
    // The share of tokens found as substrings: for "rapor" and "hazırla", the text "rapor okur"
    // scores 1/2, and "hazırlar" counts as a hit for "hazırla".
    return static_cast<double>(set_.CountIn({hay})) / static_cast<double>(tokens_);
  }

 private:
  std::size_t tokens_;
  text::PatternSet set_;
};

}  // namespace

double keywordScore(const std::vector<std::string>& tokens, const Skill& s) {
  return keywordMatcher(tokens).Score(s);
}

Result<std::vector<SearchResult>> Service::Search(const Context& ctx, SearchRequest req) {
  const std::string query = unicode::TrimSpace(req.Query);
  std::vector<FieldError> errs;
  if (query.empty()) errs.push_back({"query", "arama metni gerekli"});
  if (req.Mode.empty()) req.Mode = std::string(kHybrid);
  const std::string& mode = req.Mode;
  if (mode != kHybrid && mode != kKeyword && mode != kSemantic) {
    errs.push_back({"mode", "mode semantic, keyword veya hybrid olmalı"});
  }
  if (req.MinScore < 0 || req.MinScore > 1) {
    errs.push_back({"minScore", "minScore 0..1 aralığında olmalı"});
  }
  if (!errs.empty()) return Fail(Invalid(std::move(errs)));

  int limit = req.Limit <= 0 ? kDefaultLimit : std::min(req.Limit, kMaxLimit);

  // Keyword mode takes no embedder, which skips the whole embedding step below.
  auto embedder = mode == kKeyword ? nullptr : attached().embedder;
  if (mode == kSemantic && !embedder) return Fail(ErrEmbedderMissing);

  ListFilter active;
  active.Status = std::string(kActive);
  active.Caller = req.Caller;
  auto skills = repo_->List(ctx, active, 0, 0);
  if (!skills) return Fail(skills.error());

  std::vector<float> qvec;
  // With no active skill nothing can be found, so the query is not embedded.
  if (embedder && !skills->empty()) {
    // No skill's embedding text can equal this key: those begin with the skill's name.
    std::string key;
    // The NULs are appended by count, since a "\0" literal would append nothing. With the mode in
    // the key, a hybrid and a semantic search for the same text are cached apart.
    key.append(1, '\0').append(mode).append(1, '\0').append(query);
    if (auto hit = cache_.get(key)) {
      qvec = std::move(*hit);
    } else if (auto vec = embed(ctx, *embedder, query); vec && !vec->empty()) {
      // Just a usable vector is cached, so a failed embedding is tried again by the next search.
      cache_.put(key, *vec);
      qvec = std::move(*vec);
    } else {
      Error err = vec ? errors::New("boş vektör") : vec.error();
      if (mode == kSemantic) {
        return Fail(errors::WithCause(
            "skill: sorgu embedding'i üretilemedi: " + err.Message(), err));
      }
      log_->Warn("sorgu embedding'i üretilemedi; arama anahtar kelimeye düştü", {{"err", err}});
    }
  }

  const std::vector<std::string> tokens = tokenize(query);
  keywordMatcher words(tokens);
  std::vector<SearchResult> hits;
  for (Skill& s : *skills) {
    double score = 0;
    if (mode == kSemantic) {
      // A vector of another length can't be compared, so semantic mode leaves the skill out.
      if (!sameLength(qvec, s.Embedding)) continue;
      score = cosine(qvec, s.Embedding);
    } else {
      double kw = words.Score(s);
      if (mode == kHybrid && sameLength(qvec, s.Embedding)) {
        score = kCosineWeight * cosine(qvec, s.Embedding) + kKeywordWeight * kw;
      } else {
        // The word score stands unweighted here: 0.5 stays 0.5, while a skill with a comparable
        // vector at cosine 0 gets 0.2 * 0.5 = 0.1.
        score = kw;
      }
    }
    // A score of 0 is no hit even when MinScore is 0.
    if (score > 0 && score >= req.MinScore) hits.push_back({std::move(s), score});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const SearchResult& a, const SearchResult& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Skill.Name < b.Skill.Name;
  });
  // Cut after sorting, so the best hits are the ones kept.
  if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(limit);
  return hits;
}

Error Service::Reindex(const Context& ctx, bool force, ReindexReport& report) {
  report = {};
  if (!attached().embedder) return ErrEmbedderMissing;
  auto skills = repo_->List(ctx, ListFilter{}, 0, 0);
  if (!skills) return skills.error();
  report.Total = static_cast<int>(skills->size());
  for (const Skill& s : *skills) {
    // Checked before each skill; on cancellation the report keeps the counts reached so far.
    if (Error err = ctx.Err()) return err;
    if (!force && !s.Embedding.empty()) {
      ++report.Skipped;
      continue;
    }
    // A forced run also goes past the cached vectors.
    auto vec = embedSkillOpt(ctx, s, force);
    if (!vec) {
      ++report.Failed;
      continue;
    }
    // Conditional on the time this listing saw: an edit that landed meanwhile already stored
    // the vector of its own text and must not be overwritten with the old content.
    Error err = repo_->SetEmbedding(ctx, s.ID, *vec, s.UpdatedAt);
    if (!err) {
      ++report.Embedded;
    } else if (errors::Is(err, ErrChanged) || errors::Is(err, ErrNotFound)) {
      ++report.Skipped;
    } else {
      log_->Warn("embedding kaydedilemedi", {{"skill", s.Name}, {"err", err}});
      ++report.Failed;
    }
  }
  return {};
}

}  // namespace kuvo::skill
