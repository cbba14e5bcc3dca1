/*
 * Implements the rules the stores and the writer share: the accepted kinds and origins, the JSON
 * form, validation, the content hash and the sort order. Content checks, tag clean-up and hashing
 * all start from Normalize, so spacing never makes two texts differ. Checks hand back the cleaned
 * value beside an optional problem, and Invalid turns collected problems into one typed error.
 */
#include "internal/memory/memory.hpp"

#include <algorithm>

#include "pkg/digest/digest.hpp"
#include "pkg/text/text.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::memory {

using OJ = nlohmann::ordered_json;

bool ValidKind(std::string_view k) {
  return k == KindLongTerm || k == KindSemantic || k == KindEpisodic;
}

bool ValidOrigin(std::string_view o) { return o == OriginUser || o == OriginAuto; }

void to_json(OJ& j, const Memory& m) {
  j = OJ::object();
  j["id"] = m.ID;
  j["userId"] = m.UserID;
  j["kind"] = m.Kind;
  j["content"] = m.Content;
  // Without tags the key stays and holds null, whereas an empty conversation id or a missing last
  // use leaves its key out.
  j["tags"] = m.Tags.empty() ? OJ(nullptr) : OJ(m.Tags);
  j["origin"] = m.Origin;
  if (!m.ConversationID.empty()) j["conversationId"] = m.ConversationID;
  j["importance"] = m.Importance;
  j["useCount"] = m.UseCount;
  if (m.LastUsedAt) j["lastUsedAt"] = timefmt::FormatRFC3339Nano(*m.LastUsedAt);
  j["createdAt"] = timefmt::FormatRFC3339Nano(m.CreatedAt);
  j["updatedAt"] = timefmt::FormatRFC3339Nano(m.UpdatedAt);
}

void to_json(OJ& j, const Hit& h) {
  to_json(j, h.Memory);
  j["score"] = h.Score;
}

std::string ValidationError::Text() const {
  return errors::JoinFields("memory: geçersiz anı: ", Errors);
}

Error Invalid(std::vector<FieldError> fields) {
  ValidationError v{std::move(fields)};
  // Built before v is moved into the error, since the move may leave its list empty.
  std::string text = v.Text();
  return errors::Typed(std::move(v), std::move(text));
}

std::string Normalize(std::string_view s) {
  std::string out;
  for (const std::string& f : unicode::Fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out += f;
  }
  return out;
}

std::string fold(std::string_view s) { return text::FoldSearch(s); }

std::string HashOf(std::string_view content) {
  digest::SHA256Sum sum = digest::SHA256(fold(Normalize(content)));
  return digest::Hex(sum.data(), 16);
}

std::pair<std::string, std::optional<FieldError>> validateContent(std::string_view content) {
  std::string n = Normalize(content);
  // Counted after normalising, so padding cannot lift a short text over the minimum: "  a   b  "
  // counts as 3 and is refused.
  const std::size_t runes = unicode::RuneCount(n);
  if (runes < kMinContent) {
    return {std::move(n),
            FieldError{"content", "en az " + std::to_string(kMinContent) + " karakter olmalı"}};
  }
  if (runes > kMaxContent) {
    return {std::move(n), FieldError{"content", "en fazla " + std::to_string(kMaxContent) +
                                                    " karakter olabilir"}};
  }
  return {std::move(n), std::nullopt};
}

std::pair<std::vector<std::string>, std::optional<FieldError>> cleanTags(
    const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  for (const std::string& raw : tags) {
    // Lower-cased before the repeat check, so "Go" and " go " become one tag.
    std::string t = unicode::ToLower(Normalize(raw));
    if (t.empty()) continue;
    if (unicode::RuneCount(t) > kMaxTagLen) {
      return {std::move(kept),
              FieldError{"tags", "etiket en fazla " + std::to_string(kMaxTagLen) +
                                     " karakter olabilir"}};
    }
    if (std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
    kept.push_back(std::move(t));
  }
  // Checked after repeats are dropped: ten tags with two repeats leave eight and pass.
  if (kept.size() > kMaxTags) {
    return {std::move(kept),
            FieldError{"tags", "en fazla " + std::to_string(kMaxTags) + " etiket olabilir"}};
  }
  return {std::move(kept), std::nullopt};
}

void sortNewestFirst(std::vector<Memory>& ms) {
  std::stable_sort(ms.begin(), ms.end(), [](const Memory& a, const Memory& b) {
    // Equal times fall back to the id, which keeps the order the same from one call to the next,
    // as paging by offset needs.
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.ID < b.ID;
  });
}

}  // namespace kuvo::memory
