/*
 * Keeps tools as database documents: it translates a tool to a document and back, and leaves the
 * database calls and their error texts to the shared catalogue. Writes go through Encode and reads
 * through DecodeTool, so the two have to agree on the keys and on what a missing key means. A
 * listing first turns the filter into a query document, then hands it over with the paging and the
 * caller.
 */
#include "internal/mongostore/tools.hpp"

#include "internal/mongostore/text_filter.hpp"

namespace kuvo::mongostore {

using storage::Doc;
using storage::View;

namespace {

// The catalogue puts ": " and the cause after these texts when a call fails, so they end without a
// colon.
const CatalogueTexts kToolTexts{
    .missingID = "mongostore: tool kimliği gerekli",
    .insert = "mongostore: tool eklenemedi",
    .read = "mongostore: tool okunamadı",
    .replace = "mongostore: tool güncellenemedi",
    .remove = "mongostore: tool silinemedi",
    .listQuery = "mongostore: tool'lar listelenemedi",
    .notFound = tool::ErrNotFound,
    .duplicateName = tool::ErrDuplicateName,
};

}  // namespace

// Optional parts that are empty or zero are left out, and DecodeTool reads a missing key as that
// same empty value: a timeout of 0 is not written and comes back as 0.
Doc Encode(const tool::Tool& t) {
  Doc d;
  d.Str("_id", t.ID).Str("name", t.Name);
  if (!t.Title.empty()) d.Str("title", t.Title);
  d.Str("description", t.Description).Str("version", t.Version);
  d.Str("status", t.Status.str()).Str("kind", t.Kind.str());
  if (!t.InputSchema.is_null()) d.Json("inputSchema", t.InputSchema);
  if (!t.OutputSchema.is_null()) d.Json("outputSchema", t.OutputSchema);
  if (!t.UI.empty()) d.Str("ui", t.UI.str());
  d.Strs("permissions", t.Permissions).Str("risk", t.Risk.str());
  if (t.TimeoutMs != 0) d.Int("timeoutMs", t.TimeoutMs);
  // Zero parts are left out here too: two attempts without a backoff are stored as {maxAttempts:
  // 2}.
  if (t.Retry != tool::Retry{}) {
    Doc r;
    if (t.Retry.MaxAttempts != 0) r.Int("maxAttempts", t.Retry.MaxAttempts);
    if (t.Retry.BackoffMs != 0) r.Int("backoffMs", t.Retry.BackoffMs);
    d.Sub("retry", r);
  }
  // Null and {} are both left out, and both read back as {}.
  if (t.Config.is_object() && !t.Config.empty()) d.Json("config", t.Config);
  d.Strs("tags", t.Tags);
  if (t.Builtin) d.Bool("builtin", true);
  d.Time("createdAt", t.CreatedAt).Time("updatedAt", t.UpdatedAt);
  return d;
}

tool::Tool DecodeTool(const View& v) {
  tool::Tool t;
  t.ID = v.Str("_id");
  t.Name = v.Str("name");
  t.Title = v.Str("title");
  t.Description = v.Str("description");
  t.Version = v.Str("version");
  t.Status = v.Str("status");
  t.Kind = v.Str("kind");
  t.InputSchema = v.Json("inputSchema");
  t.OutputSchema = v.Json("outputSchema");
  t.UI = v.Str("ui");
  t.Permissions = v.Strs("permissions");
  t.Risk = v.Str("risk");
  t.TimeoutMs = v.Int("timeoutMs");
  if (auto r = v.SubDoc("retry")) {
    t.Retry.MaxAttempts = r->Read().Int("maxAttempts");
    t.Retry.BackoffMs = r->Read().Int("backoffMs");
  }
  t.Config = v.Json("config");
  if (t.Config.is_null()) t.Config = nlohmann::json::object();
  t.Tags = v.Strs("tags");
  t.Builtin = v.Bool("builtin");
  t.CreatedAt = v.Time("createdAt");
  t.UpdatedAt = v.Time("updatedAt");
  return t;
}

ToolRepo::ToolRepo(storage::Collection coll) : cat_(std::move(coll), kToolTexts) {}

Error ToolRepo::Create(const Context& ctx, const tool::Tool& t) {
  // The id goes along beside the document so that an empty one is refused before the database is
  // asked.
  return cat_.Create(ctx, t.ID, Encode(t));
}

Result<tool::Tool> ToolRepo::Get(const Context& ctx, std::string_view id) {
  return cat_.FindOne(ctx, "_id", id, DecodeTool);
}

Result<tool::Tool> ToolRepo::GetByName(const Context& ctx, std::string_view name) {
  return cat_.FindOne(ctx, "name", name, DecodeTool);
}

Error ToolRepo::Update(const Context& ctx, const tool::Tool& t) {
  // The whole document is replaced, so an optional field emptied in t also disappears from the
  // stored one.
  return cat_.Replace(ctx, t.ID, Encode(t));
}

Error ToolRepo::Delete(const Context& ctx, std::string_view id) { return cat_.Delete(ctx, id); }

Result<std::vector<tool::Tool>> ToolRepo::List(const Context& ctx, const tool::ListFilter& filter,
                                               int limit, int offset) {
  Doc f;
  if (!filter.Status.empty()) f.Str("status", filter.Status.str());
  if (!filter.Kind.empty()) f.Str("kind", filter.Kind.str());
  if (!filter.Risk.empty()) f.Str("risk", filter.Risk.str());
  // Equality on a list field matches a document whose list holds exactly this tag, so "report"
  // does not find "reports".
  if (!filter.Tag.empty()) f.Str("tags", filter.Tag);
  AddTextQuery(f, filter.Query, {"name", "title", "description"});
  return cat_.List(ctx, f, limit, offset, DecodeTool, filter.Caller);
}

}  // namespace kuvo::mongostore
