/*
 * Turns the knowledge base's records into JSON, decides which documents and chunks a filter lets
 * through, and builds the package's typed errors and normalised tag lists. Tags are stored trimmed
 * and lower-cased but compared in a looser folding, so two tags that are stored apart can still
 * count as one in a filter. The functions keep no state, and the in-memory store runs its
 * listings, counts and scans through the same Matches overloads.
 */
#include "internal/knowledge/knowledge.hpp"

#include <algorithm>
#include <unordered_set>

#include "pkg/text/text.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::knowledge {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Whether one of tags is the SameTag as tag.
bool hasTag(const std::vector<std::string>& tags, std::string_view tag) {
  return std::any_of(tags.begin(), tags.end(),
                     [&](const std::string& t) { return SameTag(t, tag); });
}

}  // namespace

bool SameTag(std::string_view a, std::string_view b) {
  // Folding does not trim, so "iğdir" and "iğdir " stay two tags.
  return text::FoldSearch(a) == text::FoldSearch(b);
}

bool Valid(const Status& s) { return s == StatusIndexing || s == StatusReady; }

void to_json(nlohmann::ordered_json& j, const Document& d) {
  j = nlohmann::ordered_json::object();
  j["id"] = d.ID;
  j["userId"] = d.UserID;
  // An empty ProjectID, Source, Filename or ContentType leaves its key out, while an empty tag
  // list is still written as [].
  if (!d.ProjectID.empty()) j["projectId"] = d.ProjectID;
  j["title"] = d.Title;
  if (!d.Source.empty()) j["source"] = d.Source;
  if (!d.Filename.empty()) j["filename"] = d.Filename;
  if (!d.ContentType.empty()) j["contentType"] = d.ContentType;
  j["tags"] = d.Tags;
  j["hash"] = d.Hash;
  j["sizeBytes"] = d.SizeBytes;
  j["status"] = d.Status;
  j["chunkCount"] = d.ChunkCount;
  j["embeddedCount"] = d.EmbeddedCount;
  j["createdAt"] = timefmt::FormatRFC3339Nano(d.CreatedAt);
  j["updatedAt"] = timefmt::FormatRFC3339Nano(d.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const Chunk& c) {
  j = nlohmann::ordered_json::object();
  j["id"] = c.ID;
  j["documentId"] = c.DocumentID;
  j["userId"] = c.UserID;
  if (!c.ProjectID.empty()) j["projectId"] = c.ProjectID;
  j["index"] = c.Index;
  j["text"] = c.Text;
  j["title"] = c.Title;
  if (!c.Source.empty()) j["source"] = c.Source;
  j["tags"] = c.Tags;
  j["createdAt"] = timefmt::FormatRFC3339Nano(c.CreatedAt);
}

void to_json(nlohmann::ordered_json& j, const Hit& h) {
  j = nlohmann::ordered_json::object();
  j["chunkId"] = h.ChunkID;
  j["documentId"] = h.DocumentID;
  j["index"] = h.Index;
  j["title"] = h.Title;
  if (!h.Source.empty()) j["source"] = h.Source;
  j["tags"] = h.Tags;
  j["text"] = h.Text;
  j["score"] = h.Score;
}

void to_json(nlohmann::ordered_json& j, const ReindexReport& r) {
  // Both inner lists are pairs that start with a string, which is what makes nlohmann build an
  // object here and not an array.
  j = nlohmann::ordered_json{{"documents", r.Documents}, {"force", r.Force}};
}

bool Matches(const DocumentFilter& f, const Document& d) {
  if (f.UserID.empty() || f.UserID != d.UserID) return false;
  if (!f.ProjectID.empty() && f.ProjectID != d.ProjectID) return false;
  if (!f.Status.empty() && f.Status != d.Status) return false;
  if (!f.Tag.empty() && !hasTag(d.Tags, f.Tag)) return false;
  // A query of blanks trims to nothing and adds no condition; "  rapor " finds the title "Yıllık
  // RAPOR".
  const std::string q = unicode::ToLower(unicode::TrimSpace(f.Query));
  if (!q.empty() && unicode::ToLower(d.Title).find(q) == std::string::npos &&
      unicode::ToLower(d.Source).find(q) == std::string::npos) {
    return false;
  }
  return true;
}

bool Matches(const ChunkFilter& f, const Chunk& c) {
  if (f.UserID != c.UserID) return false;
  if (!f.ProjectID.empty() && f.ProjectID != c.ProjectID) return false;
  if (!f.DocumentIDs.empty() && !contains(f.DocumentIDs, c.DocumentID)) return false;
  if (!f.Tags.empty() &&
      std::none_of(f.Tags.begin(), f.Tags.end(),
                   [&](const std::string& t) { return hasTag(c.Tags, t); })) {
    return false;
  }
  return true;
}

std::string ValidationError::Text() const {
  if (Errors.empty()) return "knowledge: doğrulama hatası";
  return errors::JoinFields("knowledge: geçersiz: ", Errors);
}

Error Invalid(std::vector<FieldError> fields) {
  ValidationError v{std::move(fields)};
  // Worded before v is moved from, since the text is built from the fields the move takes away.
  std::string text = v.Text();
  return errors::Typed(std::move(v), std::move(text));
}

std::string DuplicateError::Text() const {
  return "knowledge: aynı içerik zaten yüklü (belge " + DocumentID + ")";
}

Error Duplicate(std::string document_id) {
  DuplicateError d{std::move(document_id)};
  std::string text = d.Text();
  // The third argument is what lets errors::Is match ErrDuplicateDocument, while errors::As still
  // finds the payload.
  return errors::Typed(std::move(d), std::move(text), ErrDuplicateDocument);
}

NormalizedTags normalizeTags(const std::vector<std::string>& tags) {
  constexpr std::size_t kMaxTagRunes = 40;
  constexpr std::size_t kMaxTags = 20;
  NormalizedTags out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : tags) {
    std::string t = unicode::ToLower(unicode::TrimSpace(raw));
    if (t.empty()) continue;
    // Measured after trimming and in code points: twenty "a" and twenty "ğ" make 40 and pass,
    // though they fill 60 bytes.
    if (unicode::RuneCount(t) > kMaxTagRunes) {
      out.Errors.push_back({"tags", "etiket en fazla 40 karakter olabilir"});
      continue;
    }
    // The set takes its own copy of t, so t can still be moved into the list.
    if (seen.insert(t).second) out.Tags.push_back(std::move(t));
  }
  // Counted after repeats and too long tags are gone: 21 copies of one tag leave a single tag and
  // no error.
  if (out.Tags.size() > kMaxTags) out.Errors.push_back({"tags", "en fazla 20 etiket verilebilir"});
  return out;
}

}  // namespace kuvo::knowledge
