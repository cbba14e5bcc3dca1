/*
 * Stores user accounts and finds them by id or by name. Create and ByUsername normalise the name
 * in the same way, and the unique index from EnsureIndexes then lets one account hold it, so the
 * indexes have to exist before accounts are created.
 */
#include <algorithm>

#include "internal/mongostore/codec.hpp"
#include "internal/mongostore/mongostore.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::mongostore {

using storage::Doc;

Error userRepo::EnsureIndexes(const Context& ctx) {
  return users_.EnsureIndexes(ctx, {storage::IndexSpec{"", {{"username", 1}}, true},
                                    storage::IndexSpec{"", {{"role", 1}}}});
}

// Tells a failed read from an empty one: the outer result carries the database error, the inner
// one is empty when no account matched.
Result<user::User> userRepo::findOne(const Context& ctx, const Doc& filter) {
  auto found = users_.FindOne(ctx, filter);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(user::ErrNotFound);
  return DecodeUser((*found)->Read());
}

Result<user::User> userRepo::ByID(const Context& ctx, const std::string& id) {
  Doc filter;
  filter.Str("_id", id);
  return findOne(ctx, filter);
}

Result<user::User> userRepo::ByUsername(const Context& ctx, const std::string& name) {
  Doc filter;
  filter.Str("username", user::NormalizeUsername(name));
  return findOne(ctx, filter);
}

Error userRepo::Create(const Context& ctx, const user::User& u) {
  if (u.ID.empty()) return errors::New("mongostore: kullanıcı kimliği gerekli");
  user::User stored = u;
  stored.Username = user::NormalizeUsername(u.Username);
  // An insert whose reply was lost is read back: only this registration's record has the id
  // the server chose and the hash it made, so another's registration of the same name is never
  // taken for it.
  Doc mine;
  mine.Str("_id", stored.ID).Str("username", stored.Username);
  mine.Str("passwordHash", stored.PasswordHash);
  if (Error e = InsertSettled(ctx, users_, Encode(stored), mine)) {
    // Any duplicate key is told as a taken name, a repeated id included.
    return storage::IsDuplicateKey(e) ? user::ErrUsernameTaken : e;
  }
  return {};
}

Result<std::vector<user::User>> userRepo::List(const Context& ctx, int limit) {
  storage::FindOpts o;
  o.sort.Int32("username", 1);
  // A negative limit becomes 0, which the database takes as no limit.
  o.limit = std::max(limit, 0);
  auto found = users_.Find(ctx, Doc(), o);
  if (!found) return Fail(found.error().err);
  std::vector<user::User> out;
  for (const auto& d : *found) out.push_back(DecodeUser(d.Read()));
  // The database has already applied the limit, so this reorders the accounts it chose and cannot
  // bring in others.
  std::stable_sort(out.begin(), out.end(), [](const user::User& a, const user::User& b) {
    return unicode::ToLower(a.Username) < unicode::ToLower(b.Username);
  });
  return out;
}

Error userRepo::UpdateLastLogin(const Context& ctx, const std::string& id,
                                std::int64_t unix_seconds) {
  Doc filter;
  filter.Str("_id", id);
  Doc set;
  // $set touches this one field and leaves the rest of the account as it is.
  set.Time("lastLoginAt", timefmt::Time(std::chrono::seconds(unix_seconds)));
  Doc update;
  update.Sub("$set", set);
  auto r = users_.UpdateOne(ctx, filter, update);
  return r ? Error() : r.error();
}

}  // namespace kuvo::mongostore
