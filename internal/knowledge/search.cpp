/*
 * Answers a search by scoring stored chunks against the query with vectors, words or a blend of
 * both. Search validates the request, embeds the query unless the mode is keyword, and tries the
 * store's own vector search; when that cannot answer, it scans the chunks in batches in this
 * process. Either way the hits are sorted, cut to four times the limit and passed to rerank, which
 * boosts exact phrases and caps hits per document. Query and chunk text must go through the same
 * fold, or words would not match. A failed embedding lowers a hybrid search to words instead of
 * failing it.
 */
#include "internal/knowledge/search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/knowledge/service.hpp"
#include "pkg/text/text.hpp"
#include "pkg/unicode/unicode.hpp"
#include "pkg/vecmath/vecmath.hpp"

namespace kuvo::knowledge {
namespace {

// Used when the request gives a limit of zero or less; larger requests are cut to kMaxLimit.
constexpr int kDefaultLimit = 5;
constexpr int kMaxLimit = 50;
// The two weights add up to 1, so a blended score stays within 0..1 as long as both of its parts
// do, and minScore means the same in each mode.
constexpr double kVectorWeight = 0.8;
constexpr double kKeywordWeight = 0.2;
// Bounds on how many neighbours the store is asked for, whatever four times the limit comes to.
constexpr int kMinCandidates = 50;
constexpr int kMaxCandidates = 200;
constexpr int kMaxUnembedded = 200;
constexpr double kPhraseBoost = 0.1;
constexpr int kDefaultPerDocument = 2;
// How many chunks a scan shows at a time: what a search holds of a store that reads them from
// elsewhere, and how often it looks whether its caller has gone.
constexpr std::size_t kScanBatch = 512;

// tokenize looks up folded words here, so an entry must be spelled the way fold writes it, as
// "icin" and "cok" are.
const std::unordered_set<std::string_view>& stopWords() {
  static const std::unordered_set<std::string_view> kWords = {
      "ve",   "bir",   "bu",   "su",    "ne",      "mi",    "mu",     "da",  "de",
      "ile",  "icin",  "ama",  "gibi",  "cok",     "daha",  "en",     "her", "ben",
      "sen",  "biz",   "siz",  "ki",    "ya",      "veya",  "olan",   "nedir",
      "nasil", "hakkinda", "var", "yok", "the",    "and",   "for",    "what", "how"};
  return kWords;
}

// Higher score first; equal scores by document id, then by chunk index.
bool keyRanksBefore(double score, std::string_view doc, int index, const Hit& b) {
  if (score != b.Score) return score > b.Score;
  if (doc != b.DocumentID) return doc < b.DocumentID;
  return index < b.Index;
}
bool ranksBefore(const Hit& a, const Hit& b) {
  return keyRanksBefore(a.Score, a.DocumentID, a.Index, b);
}

Hit hitOf(const Chunk& c, double score) {
  return Hit{c.ID, c.DocumentID, c.Index, c.Title, c.Source, c.Tags, c.Text, score};
}

// Copies every field, because a ScannedChunk refers to memory that is gone once the scan is over,
// while the Hit is returned to the caller.
Hit hitOf(const ScannedChunk& c, double score) {
  return Hit{std::string(c.ID),
             std::string(c.DocumentID),
             c.Index,
             std::string(c.Title),
             std::string(c.Source),
             std::vector<std::string>(c.Tags.begin(), c.Tags.end()),
             std::string(c.Text),
             score};
}

// Keeps the best n hits of a scan by the ranking order, copying a chunk only when it gets in.
class bestHits {
 public:
  // n must be at least 1: with 0, Offer would read the front of an empty heap. The scan passes
  // four times the limit, which is 4 or more.
  explicit bestHits(std::size_t n) : n_(n) {}

  void Offer(const ScannedChunk& c, double score) {
    if (heap_.size() == n_) {
      if (!keyRanksBefore(score, c.DocumentID, c.Index, heap_.front())) return;
      // Since the comparator is "ranks before", the heap's front is the hit that ranks last.
      // pop_heap moves it to the back, where it can be removed, and the newcomer takes its place.
      std::pop_heap(heap_.begin(), heap_.end(), ranksBefore);
      heap_.pop_back();
    }
    heap_.push_back(hitOf(c, score));
    std::push_heap(heap_.begin(), heap_.end(), ranksBefore);
  }

  // False when a hit scoring at most `bound` could no longer get in.
  bool MayTake(double bound) const { return heap_.size() < n_ || bound >= heap_.front().Score; }

  // The hits come out in heap order, so the caller has to sort them. This empties the collector,
  // so it is called once, at the end.
  std::vector<Hit> Take() { return std::move(heap_); }

 private:
  std::size_t n_;
  std::vector<Hit> heap_;  // the worst kept hit on top
};

// Asks the processor to bring the text into its cache.
void prefetch(std::string_view text) {
  // One request per 64 bytes: a text of 130 bytes is asked for at offsets 0, 64 and 128. It is a
  // hint alone, and results are the same without it.
  for (std::size_t at = 0; at < text.size(); at += 64) __builtin_prefetch(text.data() + at);
}

std::vector<std::string> lowerAll(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const std::string& t : tags) {
    // Tags that are blank after trimming are left out, so a request holding nothing but blanks
    // filters like one with no tags.
    std::string l = unicode::ToLower(unicode::TrimSpace(t));
    if (!l.empty()) out.push_back(std::move(l));
  }
  return out;
}

// Expects hits sorted best first; for a short query it keeps that order as it is. It may return
// fewer than limit, because hits over the document cap are skipped and nothing is fetched to
// replace them.
void rerank(std::vector<Hit>& hits, const std::string& folded_query, std::size_t limit,
            int max_per_document) {
  // Queries of up to three characters get no boost. For longer ones the whole folded query must
  // occur in the text, and the title is not looked at.
  if (unicode::RuneCount(folded_query) > 3) {
    for (Hit& h : hits) {
      if (fold(h.Text).find(folded_query) != std::string::npos) {
        // Capped at 1: 0.85 becomes 0.95, and 0.95 becomes 1. minScore was applied before this, so
        // the boost cannot bring back a hit that was dropped for its score.
        h.Score = std::min(1.0, h.Score + kPhraseBoost);
      }
    }
    std::stable_sort(hits.begin(), hits.end(), ranksBefore);
  }
  // Zero means the default of 2 and a negative value means no cap. With a limit of 5 and all hits
  // from one document, the default returns 2.
  const int cap = max_per_document == 0 ? kDefaultPerDocument : max_per_document;
  std::vector<Hit> kept;
  std::unordered_map<std::string, int> per_doc;
  for (Hit& h : hits) {
    if (kept.size() >= limit) break;
    if (cap > 0 && per_doc[h.DocumentID] >= cap) continue;
    // Counted before the move, which may leave DocumentID empty.
    ++per_doc[h.DocumentID];
    kept.push_back(std::move(h));
  }
  hits = std::move(kept);
}

}  // namespace

std::string fold(std::string_view s) { return text::FoldSearch(s); }

// The space keeps the title's last word from running into the text's first.
std::string haystackOf(const Chunk& c) { return fold(c.Title + " " + c.Text); }

// The folded texts and the norm are handed in so that a store may keep them ready. The result
// refers to them, so they must outlive it.
ScannedChunk viewOf(const Chunk& c, std::string_view folded_title, std::string_view folded_text,
                    double norm) {
  return ScannedChunk{.ID = c.ID,
                      .DocumentID = c.DocumentID,
                      .Index = c.Index,
                      .Title = c.Title,
                      .Source = c.Source,
                      .Tags = c.Tags,
                      .Text = c.Text,
                      .Embedding = c.Embedding,
                      .EmbedModel = c.EmbedModel,
                      .FoldedTitle = folded_title,
                      .FoldedText = folded_text,
                      .Norm = norm};
}

void ShowChunks(std::span<const Chunk> chunks, const ChunkScanner::Batch& fn) {
  std::vector<std::string> folded;
  // Needed for correctness, not just speed. The views point into these strings, and growing the
  // vector would move short strings, whose characters lie inside the object. Three chunks need
  // room for six strings.
  folded.reserve(2 * chunks.size());
  std::vector<ScannedChunk> views;
  views.reserve(chunks.size());
  for (const Chunk& c : chunks) {
    folded.push_back(fold(c.Title));
    folded.push_back(fold(c.Text));
    views.push_back(viewOf(c, folded[folded.size() - 2], folded.back(), norm(c.Embedding)));
  }
  // The folded strings are destroyed on return, so fn must copy whatever it wants to keep.
  fn(views);
}

// Splits folded text at anything that is not a letter or digit, and keeps distinct words of two or
// more characters in order of first appearance.
std::vector<std::string> tokenize(std::string_view text) {
  const std::string folded = fold(text);
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  std::string word;
  std::size_t word_runes = 0;
  auto finish = [&] {
    // Counts characters, not bytes, so a single letter of several bytes is still too short.
    if (word_runes >= 2 && seen.insert(word).second) words.push_back(word);
    word.clear();
    word_runes = 0;
  };
  for (std::size_t i = 0; i < folded.size();) {
    const unicode::Decoded d = unicode::DecodeRune(std::string_view(folded).substr(i));
    if (unicode::IsLetter(d.rune) || unicode::IsDigit(d.rune)) {
      word.append(folded, i, d.size);
      ++word_runes;
    } else {
      finish();
    }
    i += d.size;
  }
  // The last word has no separator after it, so it is closed here.
  finish();
  std::vector<std::string> kept;
  for (const std::string& w : words) {
    if (!stopWords().contains(w)) kept.push_back(w);
  }
  // A query made up of stop words, such as "ve bir", keeps them all; otherwise it would have
  // nothing to search for.
  return kept.empty() ? words : kept;
}

keywordMatcher::keywordMatcher(const std::vector<std::string>& tokens)
    : tokens_(tokens.size()), needles_(text::SearchStems(tokens)) {}

double keywordMatcher::Score(std::initializer_list<std::string_view> haystack,
                             const text::Trigrams* runs) {
  // Avoids dividing by zero when the query holds no usable word, such as "?".
  if (tokens_ == 0) return 0;
  // Two tokens with the same shortest form are two entries of the set, so each counts.
  const std::size_t found = runs ? needles_.CountIn(haystack, *runs) : needles_.CountIn(haystack);
  // The share of query words found: two of three give about 0.67.
  return static_cast<double>(found) / static_cast<double>(tokens_);
}

// An upper bound for Score, which the scan relies on to skip chunks; a value below the real score
// would lose hits. Without runs nothing can be ruled out, so the bound is 1.
double keywordMatcher::Most(const text::Trigrams* runs) const {
  if (tokens_ == 0) return 0;
  if (!runs) return 1;
  return static_cast<double>(needles_.MostIn(*runs)) / static_cast<double>(tokens_);
}

double keywordScore(const std::vector<std::string>& tokens, std::string_view haystack) {
  // Builds a matcher for this one call; loops over many chunks make one matcher and reuse it.
  return keywordMatcher(tokens).Score({haystack});
}

// Knowledge scores have always summed vector products over four interleaved sums.
double norm(std::span<const float> v) { return vecmath::Norm<4>(v); }

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  return vecmath::CosineOf<4>(a, b);
}

Result<std::vector<Hit>> Service::Search(const Context& ctx, const SearchRequest& req) {
  // Problems are gathered and returned together, so the caller sees each bad field at once.
  std::vector<FieldError> errs;
  if (unicode::TrimSpace(req.UserID).empty()) errs.push_back({"userId", "kullanıcı gerekli"});
  const std::string query = unicode::TrimSpace(req.Query);
  if (query.empty()) errs.push_back({"query", "arama metni gerekli"});
  if (!req.Mode.empty() && req.Mode != ModeSemantic && req.Mode != ModeKeyword &&
      req.Mode != ModeHybrid) {
    errs.push_back({"mode", "mode semantic, keyword veya hybrid olmalı"});
  }
  if (req.MinScore < 0 || req.MinScore > 1) {
    errs.push_back({"minScore", "minScore 0..1 aralığında olmalı"});
  }
  if (!errs.empty()) return Fail(Invalid(std::move(errs)));
  const SearchMode mode = req.Mode.empty() ? ModeHybrid : req.Mode;

  // One snapshot supplies both the embedder that makes the query vector and the model name chunks
  // are matched against. Reading them separately could pair a vector with another model's name.
  const embedderSnapshot emb = snapshot();
  std::vector<float> qvec;
  if (mode != ModeKeyword) {
    if (!emb.embedder) {
      // Semantic search cannot do without an embedder. Hybrid goes on with an empty qvec, which
      // later means scoring by words alone.
      if (mode == ModeSemantic) return Fail(ErrEmbedderMissing);
    } else {
      auto [callCtx, cancel] = WithTimeout(ctx, opt_.EmbedTimeout);
      auto got = emb.embedder->Embed(callCtx, query);
      cancel();
      if (got) {
        qvec = std::move(*got);
      } else if (mode == ModeSemantic) {
        return Fail(errors::Wrap(got.error(), "knowledge: sorgu embedding'i üretilemedi"));
      } else if (ctx.Done()) {
        // This asks the caller's context, not the one with the timeout: a caller who has gone ends
        // the search, while a slow embedder only costs a hybrid search its vector.
        return Fail(ctx.Err());
      } else {
        log_->Warn("sorgu embedding'i üretilemedi; arama anahtar kelimeye düştü",
                   {{"err", got.error()}});
      }
    }
  }

  const ChunkFilter filter{req.UserID, req.ProjectID, req.DocumentIDs, lowerAll(req.Tags)};
  const std::vector<std::string> tokens = tokenize(query);
  const std::string folded_query = fold(query);
  int limit = req.Limit <= 0 ? kDefaultLimit : std::min(req.Limit, kMaxLimit);
  const scoring sc{mode, filter, tokens, qvec, emb.model, req.MinScore, limit};

  std::optional<std::vector<Hit>> hits;
  if (!qvec.empty() && mode != ModeKeyword) hits = scoreByVector(ctx, sc);
  // Only nullopt leads to the scan. An empty list is a valid answer of the vector search and is
  // kept.
  if (!hits) {
    auto scanned = scoreByScan(ctx, sc);
    if (!scanned) return Fail(scanned.error());
    hits = std::move(*scanned);
  }
  std::stable_sort(hits->begin(), hits->end(), ranksBefore);
  // The surplus gives rerank hits to draw on when the phrase boost reorders them or the document
  // cap skips some. A limit of 5 keeps up to 20.
  if (hits->size() > static_cast<std::size_t>(4 * limit)) hits->resize(4 * limit);
  rerank(*hits, folded_query, static_cast<std::size_t>(limit), req.MaxPerDocument);
  return std::move(*hits);
}

// Scores the store's nearest chunks. nullopt means it could not answer and carries no error; the
// reason is logged, unless the caller has gone, and Search goes on to the scan.
std::optional<std::vector<Hit>> Service::scoreByVector(const Context& ctx, const scoring& sc) {
  auto searcher = std::dynamic_pointer_cast<VectorSearcher>(repo_);
  if (!searcher || sc.qvec.empty()) return std::nullopt;
  const bool hybrid = sc.mode == ModeHybrid;

  // A limit of 5 would ask for 20 and is raised to 50; a limit of 20 asks for 80.
  VectorQuery q{sc.filter, sc.qvec, sc.model,
                std::clamp(4 * sc.limit, kMinCandidates, kMaxCandidates)};
  auto found = searcher->VectorSearch(ctx, q);
  if (!found) {
    if (ctx.Done()) return std::nullopt;
    if (errors::Is(found.error(), ErrVectorSearchUnavailable)) {
      log_->Debug("vektör arama hazır değil; süreç içi taramaya düşülüyor", {{"err", found.error()}});
    } else {
      log_->Warn("vektör arama başarısız; süreç içi taramaya düşülüyor", {{"err", found.error()}});
    }
    return std::nullopt;
  }

  std::vector<Hit> hits;
  std::unordered_set<std::string> seen;
  keywordMatcher words(sc.tokens);
  auto keep = [&](const Chunk& c, double score) {
    // The test against zero is separate so that a minScore of 0 still drops chunks that match
    // nothing.
    if (score > 0 && score >= sc.min_score) hits.push_back(hitOf(c, score));
  };
  for (const VectorHit& vh : *found) {
    // Noted even if the score turns out too low, so that the loop below does not give the chunk a
    // second chance on words alone.
    seen.insert(vh.Chunk.ID);
    // For example, a similarity of 0.9 with half the words found gives 0.8 * 0.9 + 0.2 * 0.5 =
    // 0.82.
    const double score =
        hybrid ? kVectorWeight * vh.Similarity +
                     kKeywordWeight * words.Score({haystackOf(vh.Chunk)})
               : vh.Similarity;
    keep(vh.Chunk, score);
  }
  if (hybrid) {
    // Chunks without a vector of this model cannot be found by similarity. They are added on their
    // word score at full weight, as the scan does too. If they cannot be read, the vector hits
    // still stand.
    auto rest = searcher->UnembeddedChunks(ctx, sc.filter, sc.model, kMaxUnembedded);
    if (!rest) {
      if (ctx.Done()) return std::nullopt;
      log_->Warn("vektörsüz parçalar okunamadı; yalnızca vektör sonuçları kullanılıyor",
                 {{"err", rest.error()}});
    } else {
      for (const Chunk& c : *rest) {
        if (!seen.contains(c.ID)) keep(c, words.Score({haystackOf(c)}));
      }
    }
  }
  return hits;
}

// Scores the filtered chunks in this process, in any mode. The batch function is the same whether
// the store feeds it directly or the chunks are loaded here first.
Result<std::vector<Hit>> Service::scoreByScan(const Context& ctx, const scoring& sc) {
  const bool keyword = sc.mode == ModeKeyword;
  const bool semantic = sc.mode == ModeSemantic;
  // Only the best 4 x limit survive the sort that follows, so only they are kept.
  bestHits best(static_cast<std::size_t>(4 * sc.limit));
  keywordMatcher words(sc.tokens);
  // Computed once, since each cosine divides the dot product by it.
  const double qnorm = norm(sc.qvec);
  auto offer = [&](const ScannedChunk& c, double s) {
    if (s > 0 && s >= sc.min_score) best.Offer(c, s);
  };
  auto wordScore = [&](const ScannedChunk& c) {
    return words.Score({c.FoldedTitle, c.FoldedText}, c.Runs);
  };
  // Per batch: the chunks whose vector counts, with the products of those vectors and the query
  // computed together, and in hybrid mode the ones still worth looking for words in.
  std::vector<std::uint32_t> with_vector;
  std::vector<const float*> rows;
  std::vector<double> dots;
  struct candidate {
    // bound is the highest score the chunk could reach; sim is kept so the final score need not
    // work it out again.
    double bound, sim;
    std::uint32_t index;
  };
  std::vector<candidate> pending;
  auto batch = [&](std::span<const ScannedChunk> chunks) {
    if (keyword || sc.qvec.empty()) {
      // Semantic mode without a query vector has nothing to compare, so it yields no hits.
      if (semantic) return;
      for (const ScannedChunk& c : chunks) offer(c, wordScore(c));
      return;
    }
    with_vector.clear();
    rows.clear();
    for (std::uint32_t i = 0; i < chunks.size(); ++i) {
      const ScannedChunk& c = chunks[i];
      // A vector counts only if it comes from the query's model and has the query's length, as the
      // products below pair the two element by element.
      if (c.HasEmbedding(sc.model) && c.Embedding.size() == sc.qvec.size()) {
        with_vector.push_back(i);
        rows.push_back(c.Embedding.data());
      } else if (!semantic) {
        offer(c, wordScore(c));  // no vector that counts: the words alone
      }
    }
    // DotRows writes through the bare pointer, so there must already be room for one product per
    // row.
    dots.resize(rows.size());
    vecmath::DotRows<4>(sc.qvec, rows, dots.data());
    if (semantic) {
      for (std::size_t j = 0; j < rows.size(); ++j) {
        offer(chunks[with_vector[j]], vecmath::Cosine(dots[j], qnorm, chunks[with_vector[j]].Norm));
      }
      return;
    }
    // Looking for the words is the dearer half: a chunk gets it only while finding all of them
    // that it may hold (its runs of three bytes tell which it cannot) could still lift it among
    // the kept hits, and the chunks that could score highest go first, so the bar rises early
    // and the rest of the batch is passed over.
    pending.clear();
    for (std::size_t j = 0; j < rows.size(); ++j) {
      const ScannedChunk& c = chunks[with_vector[j]];
      const double sim = vecmath::Cosine(dots[j], qnorm, c.Norm);
      // Say sim is 0.5 and all the words may be there: the bound is 0.8 * 0.5 + 0.2 = 0.6. If the
      // worst kept hit scores 0.62, the chunk is skipped without reading its text.
      const double bound = kVectorWeight * sim + kKeywordWeight * words.Most(c.Runs);
      if (bound >= sc.min_score && best.MayTake(bound)) {
        pending.push_back({bound, sim, with_vector[j]});
      }
    }
    // The index breaks ties, so the order does not depend on how the sort treats equal bounds.
    std::sort(pending.begin(), pending.end(), [](const candidate& a, const candidate& b) {
      return a.bound != b.bound ? a.bound > b.bound : a.index < b.index;
    });
    for (std::size_t k = 0; k < pending.size(); ++k) {
      const candidate& p = pending[k];
      // Asked again because the offers just made may have raised the bar. Bounds fall from here on
      // and the bar does not drop, so the rest of the batch can be left at once.
      if (!best.MayTake(p.bound)) break;
      // The texts lie apart in memory; asking for the next one early hides the wait for it.
      if (k + 1 < pending.size()) prefetch(chunks[pending[k + 1].index].FoldedText);
      // The same formula as the bound with the real word share in place of the highest possible
      // one, so the score cannot exceed the bound it was admitted on.
      offer(chunks[p.index], kVectorWeight * p.sim + kKeywordWeight * wordScore(chunks[p.index]));
    }
  };

  // A store that can scan hands over its chunks batch by batch; the others return them all at
  // once, and the loop below cuts that list up.
  if (auto scanner = std::dynamic_pointer_cast<ChunkScanner>(repo_)) {
    if (Error err = scanner->ScanChunks(ctx, sc.filter, kScanBatch, batch)) return Fail(err);
    return best.Take();
  }
  auto chunks = repo_->SearchableChunks(ctx, sc.filter);
  if (!chunks) return Fail(chunks.error());
  for (std::size_t at = 0; at < chunks->size(); at += kScanBatch) {
    // Checked between batches, so a caller who has gone waits for at most one batch of 512.
    if (ctx.Done()) return Fail(ctx.Err());
    // The last batch may be short: 1100 chunks go as 512, 512 and 76.
    ShowChunks(std::span<const Chunk>(*chunks).subspan(at, std::min(kScanBatch, chunks->size() - at)),
               batch);
  }
  return best.Take();
}

}  // namespace kuvo::knowledge
