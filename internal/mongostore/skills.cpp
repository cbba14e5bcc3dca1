/*
 * Turns skills into documents and back, and carries out the repository's operations on them. Apart
 * from the embedding write, these pass through the shared catalogue in cat_, which is given the
 * encoded document or the decoder, along with the error texts in kSkillTexts. Encode and
 * DecodeSkill must agree on the keys, and List filters by the same ones. Setting an embedding goes
 * straight to the collection, because it changes one field on a condition instead of writing a
 * whole record.
 */
#include "internal/mongostore/skills.hpp"

#include "internal/mongostore/text_filter.hpp"

namespace kuvo::mongostore {

using storage::Doc;
using storage::View;

namespace {

const CatalogueTexts kSkillTexts{
    .missingID = "mongostore: skill kimliği gerekli",
    .insert = "mongostore: skill eklenemedi",
    .read = "mongostore: skill okunamadı",
    .replace = "mongostore: skill güncellenemedi",
    .remove = "mongostore: skill silinemedi",
    .listQuery = "mongostore: skill'ler listelenemedi",
    .notFound = skill::ErrNotFound,
    .duplicateName = skill::ErrDuplicateName,
};

// Keeps a missing key apart from a stored value such as {}, a difference the round trip must
// preserve.
std::optional<nlohmann::json> optionalJson(const View& v, std::string_view key) {
  if (!v.Has(key)) return std::nullopt;
  return v.Json(key);
}

}  // namespace

Doc Encode(const skill::Skill& s) {
  Doc d;
  d.Str("_id", s.ID).Str("name", s.Name).Str("description", s.Description);
  d.Str("version", s.Version).Str("status", s.Status);
  Doc params = Doc::Array();
  for (const skill::Parameter& p : s.Parameters) {
    Doc pd;
    pd.Str("name", p.Name).Str("type", p.Type);
    // Defaults are left out: a parameter with no description, not required and with a null default
    // is stored as name and type alone.
    if (!p.Description.empty()) pd.Str("description", p.Description);
    if (p.Required) pd.Bool("required", true);
    if (!p.Default.is_null()) pd.Json("default", p.Default);
    params.Push(pd);
  }
  d.Arr("parameters", params);
  if (s.InputSchema) d.Json("inputSchema", *s.InputSchema);
  if (s.OutputSchema) d.Json("outputSchema", *s.OutputSchema);
  d.Str("executorType", s.ExecutorType);
  if (s.ExecutorConfig) d.Json("executorConfig", *s.ExecutorConfig);
  Doc examples = Doc::Array();
  for (const skill::Example& e : s.Examples) {
    Doc ed;
    ed.Str("input", e.Input);
    if (e.Arguments) ed.Json("arguments", *e.Arguments);
    examples.Push(ed);
  }
  d.Arr("examples", examples);
  d.Strs("permissions", s.Permissions).Strs("tags", s.Tags);
  // An empty vector gets no key at all, the same state SetEmbedding reaches with $unset.
  if (!s.Embedding.empty()) d.Floats("embedding", s.Embedding);
  d.Time("createdAt", s.CreatedAt).Time("updatedAt", s.UpdatedAt);
  return d;
}

skill::Skill DecodeSkill(const View& v) {
  skill::Skill s;
  s.ID = v.Str("_id");
  s.Name = v.Str("name");
  s.Description = v.Str("description");
  s.Version = v.Str("version");
  s.Status = v.Str("status");
  for (const Doc& pd : v.Docs("parameters")) {
    View p = pd.Read();
    s.Parameters.push_back({.Name = p.Str("name"),
                            .Type = p.Str("type"),
                            .Description = p.Str("description"),
                            .Required = p.Bool("required"),
                            .Default = p.Json("default")});
  }
  s.InputSchema = optionalJson(v, "inputSchema");
  s.OutputSchema = optionalJson(v, "outputSchema");
  s.ExecutorType = v.Str("executorType");
  s.ExecutorConfig = optionalJson(v, "executorConfig");
  for (const Doc& ed : v.Docs("examples")) {
    View e = ed.Read();
    s.Examples.push_back({.Input = e.Str("input"), .Arguments = optionalJson(e, "arguments")});
  }
  s.Permissions = v.Strs("permissions");
  s.Tags = v.Strs("tags");
  s.Embedding = v.Floats("embedding");
  s.CreatedAt = v.Time("createdAt");
  s.UpdatedAt = v.Time("updatedAt");
  return s;
}

SkillRepo::SkillRepo(storage::Collection coll) : cat_(std::move(coll), kSkillTexts) {}

Error SkillRepo::Create(const Context& ctx, const skill::Skill& s) {
  return cat_.Create(ctx, s.ID, Encode(s));
}

Error SkillRepo::Delete(const Context& ctx, const std::string& id) { return cat_.Delete(ctx, id); }

Result<skill::Skill> SkillRepo::Get(const Context& ctx, const std::string& id) {
  return cat_.FindOne(ctx, "_id", id, DecodeSkill);
}

Result<skill::Skill> SkillRepo::GetByName(const Context& ctx, const std::string& name) {
  return cat_.FindOne(ctx, "name", name, DecodeSkill);
}

Result<std::vector<skill::Skill>> SkillRepo::List(const Context& ctx,
                                                  const skill::ListFilter& filter, int limit,
                                                  int offset) {
  Doc f;
  // Conditions in one document must all hold, and an empty one is not added. Equality on the tags
  // array matches any element, so "report" finds ["report", "zaman"] but not ["reports"].
  if (!filter.Status.empty()) f.Str("status", filter.Status);
  if (!filter.Tag.empty()) f.Str("tags", filter.Tag);
  AddTextQuery(f, filter.Query, {"name", "description"});
  return cat_.List(ctx, f, limit, offset, DecodeSkill, filter.Caller);
}

// The document is built from s alone, without reading the stored record, so a caller must pass
// every field it wants kept, the embedding included.
Error SkillRepo::Update(const Context& ctx, const skill::Skill& s) {
  return cat_.Replace(ctx, s.ID, Encode(s));
}

Error SkillRepo::SetEmbedding(const Context& ctx, const std::string& id,
                              const std::vector<float>& embedding, timefmt::Time seen) {
  // Written only while the skill is as it was read: an edit in between stored the vector of
  // its new text already.
  Doc filter;
  // Condition and write go in one UpdateOne, which MongoDB applies to a document atomically, so no
  // edit can slip in between. updatedAt itself is not set, so this write does not make seen out of
  // date.
  filter.Str("_id", id).Time("updatedAt", seen);
  Doc set;
  if (embedding.empty()) {
    set.Sub("$unset", Doc().Str("embedding", ""));
  } else {
    set.Sub("$set", Doc().Floats("embedding", embedding));
  }
  auto r = cat_.Coll().UpdateOne(ctx, filter, set);
  if (!r) return errors::Wrap(r.error(), "mongostore: skill vektörü yazılamadı");
  // Matched, not modified: storing the same vector again modifies nothing but still succeeds.
  if (r->matched > 0) return {};
  // Nothing matched: gone, or changed since it was read.
  auto still = cat_.FindOne(ctx, "_id", id);
  // Covers a skill that is gone as well as a failed read, so ErrChanged is returned just when the
  // record was found.
  if (!still) return still.error();
  return skill::ErrChanged;
}

}  // namespace kuvo::mongostore
