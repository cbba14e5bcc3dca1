/*
 * Keeps persona profiles in a collection, one record per profile under its id, and turns storage
 * outcomes into the errors the persona package defines. Reads of several profiles share one sorted
 * query, while writes go through the settled helpers and then have their result sorted into taken
 * name, absent profile or wrapped failure. EnsureIndexes has to run before the writes, as the
 * refusal of a taken name rests on its unique index.
 */
#include "internal/mongostore/codec.hpp"
#include "internal/mongostore/mongostore.hpp"

namespace kuvo::mongostore {

using storage::Doc;

namespace {

Doc byID(const std::string& id) { return std::move(Doc().Str("_id", id)); }

// A taken name is a field error, answered like any other invalid profile.
Error nameTaken() { return persona::Invalid({{"name", "bu adla bir profil zaten var"}}); }

// Both lists come out in ascending order of name. The two texts keep a failed query apart from a
// record that was read but could not be decoded.
Result<std::vector<persona::Profile>> listBy(const storage::Collection& coll, const Context& ctx,
                                             const Doc& filter, std::string_view query,
                                             std::string_view reading) {
  storage::FindOpts o;
  o.sort.Int32("name", 1);
  return DecodeAll(coll.Find(ctx, filter, o), query, reading, DecodeProfile);
}

}  // namespace

Error PersonaRepo::EnsureIndexes(const Context& ctx) {
  // The true makes the name index unique. Create and Update do no lookup of their own, so two
  // callers racing for one name are settled by the database.
  const std::vector<storage::IndexSpec> specs = {
      {"persona_name", {{"name", 1}}, true},
      {"persona_users", {{"assignedUserIds", 1}}},
      {"persona_updated", {{"updatedAt", -1}}},
  };
  if (Error e = coll_.EnsureIndexes(ctx, specs)) {
    return errors::Wrap(e, "mongostore: profil indexleri kurulamadı");
  }
  return {};
}

Result<std::vector<persona::Profile>> PersonaRepo::List(const Context& ctx) {
  return listBy(coll_, ctx, Doc(), "mongostore: profiller okunamadı",
                "mongostore: profiller çözümlenemedi");
}

Result<std::vector<persona::Profile>> PersonaRepo::GetByUser(const Context& ctx,
                                                             const std::string& user_id) {
  if (user_id.empty()) return std::vector<persona::Profile>{};
  Doc filter;
  // Matching a plain value against an array field finds records where any element equals it, so a
  // profile assigned to u1 and u2 is found for either.
  filter.Str("assignedUserIds", user_id);
  return listBy(coll_, ctx, filter, "mongostore: kullanıcı profilleri okunamadı",
                "mongostore: kullanıcı profilleri çözümlenemedi");
}

Result<persona::Profile> PersonaRepo::Get(const Context& ctx, const std::string& id) {
  auto found = coll_.FindOne(ctx, byID(id));
  if (!found) return Fail(errors::Wrap(found.error(), "mongostore: profil okunamadı"));
  // The outer result tells of a failed read, the inner one of a read that found nothing.
  if (!*found) return Fail(persona::ErrNotFound);
  return DecodeProfile((*found)->Read());
}

Result<persona::Profile> PersonaRepo::Create(const Context& ctx, const persona::Profile& p) {
  // The id is new, so a profile found under it after a lost reply is this one.
  if (Error e = InsertSettled(ctx, coll_, Encode(p), byID(p.ID))) {
    if (storage::IsDuplicateKey(e)) return Fail(nameTaken());
    return Fail(errors::Wrap(e, "mongostore: profil eklenemedi"));
  }
  return p;
}

Result<persona::Profile> PersonaRepo::Update(const Context& ctx, const persona::Profile& p) {
  auto r = ReplaceSettled(ctx, coll_, byID(p.ID), Encode(p));
  if (!r) {
    if (storage::IsDuplicateKey(r.error())) return Fail(nameTaken());
    return Fail(errors::Wrap(r.error(), "mongostore: profil güncellenemedi"));
  }
  // The test is on records matched, not changed, so saving a profile identical to the stored one
  // still succeeds.
  if (r->matched == 0) return Fail(persona::ErrNotFound);
  return p;
}

Error PersonaRepo::Delete(const Context& ctx, const std::string& id) {
  auto r = coll_.Delete(ctx, byID(id), {});
  if (!r) return errors::Wrap(r.error(), "mongostore: profil silinemedi");
  if (r->deleted == 0) return persona::ErrNotFound;
  return {};
}

}  // namespace kuvo::mongostore
