/*
 * Keeps documents in one collection and turns storage results into the errors held in texts_: a
 * duplicate key becomes duplicateName, no match becomes notFound, and other failures are wrapped
 * with the text of the operation.
 */
#include "internal/mongostore/catalogue.hpp"

namespace kuvo::mongostore {

using storage::Doc;

namespace {

Doc byID(std::string_view id) {
  Doc f;
  f.Str("_id", id);
  return f;
}

}  // namespace

Error Catalogue::Create(const Context& ctx, std::string_view id, const Doc& doc) const {
  if (id.empty()) return errors::New(std::string(texts_.missingID));
  // The id is new, so a record found under it after a lost reply is this one.
  if (Error e = InsertSettled(ctx, coll_, doc, byID(id))) {
    // The id is taken to be new, so a duplicate key is reported as a clash of names.
    if (storage::IsDuplicateKey(e)) return texts_.duplicateName;
    return errors::Wrap(e, std::string(texts_.insert));
  }
  return {};
}

Result<Doc> Catalogue::FindOne(const Context& ctx, std::string_view key,
                               std::string_view value) const {
  Doc filter;
  filter.Str(key, value);
  auto found = coll_.FindOne(ctx, filter);
  if (!found) return Fail(errors::Wrap(found.error(), std::string(texts_.read)));
  // Two levels: the outer result tells whether the read worked, the inner one whether a document
  // matched.
  if (!*found) return Fail(texts_.notFound);
  return std::move(**found);
}

Error Catalogue::Replace(const Context& ctx, std::string_view id, const Doc& doc) const {
  if (id.empty()) return errors::New(std::string(texts_.missingID));
  auto r = ReplaceSettled(ctx, coll_, byID(id), doc);
  if (!r) {
    if (storage::IsDuplicateKey(r.error())) return texts_.duplicateName;
    return errors::Wrap(r.error(), std::string(texts_.replace));
  }
  // Counts matches, not changes, so replacing a document with an equal one succeeds.
  if (r->matched == 0) return texts_.notFound;
  return {};
}

Error Catalogue::Delete(const Context& ctx, std::string_view id) const {
  auto r = coll_.Delete(ctx, byID(id), {});
  if (!r) return errors::Wrap(r.error(), std::string(texts_.remove));
  if (r->deleted == 0) return texts_.notFound;
  return {};
}

storage::FindOpts Catalogue::byName(int limit, int offset) {
  storage::FindOpts o;
  // Pages cut by skip and limit need a fixed order.
  o.sort.Int32("name", 1);
  o.skip = offset;
  o.limit = limit;
  return o;
}

}  // namespace kuvo::mongostore
