#pragma once

// Behaviour profiles: named instructions an administrator writes and assigns to users, put
// into the system prompt of those users' chat turns.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/log/log.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::persona {

// No profile has that id.
inline const Error ErrNotFound = errors::New("persona: profil bulunamadı");
// A refused action; the management API answers it as a permission failure.
inline const Error ErrUnauthorized = errors::New("persona: yetkisiz");

// Limits in characters (code points) and entries.
inline constexpr std::size_t kMaxName = 80;
inline constexpr std::size_t kMaxRole = 200;
inline constexpr std::size_t kMaxInstructions = 4000;
inline constexpr std::size_t kMaxNotes = 1000;
inline constexpr std::size_t kMaxUsers = 500;

using FieldError = errors::FieldError;

// Every rule a profile breaks; carried as the payload of an Error.
struct ValidationError {
  std::vector<FieldError> Errors{};
  // "persona: geçersiz", or "persona: geçersiz (field: message)" of the first entry.
  std::string Text() const;
};

// An error carrying the field errors; found again with errors::As<ValidationError>.
Error Invalid(std::vector<FieldError> fields);
// Whether err is, or wraps, a ValidationError.
bool IsValidation(const Error& err);

// What callers give to create or change a profile.
struct ProfileInput {
  std::string Name{};
  std::string Role{};
  std::string Instructions{};
  std::string Notes{};
  std::vector<std::string> AssignedUserIDs{};
  timefmt::Time Now{};  // the zero time: the service clock
};

struct Profile {
  std::string ID{};
  std::string Name{};
  std::string Role{};
  std::string Instructions{};
  std::string Notes{};
  std::vector<std::string> AssignedUserIDs{};  // written as JSON null when empty
  timefmt::Time CreatedAt{};
  timefmt::Time UpdatedAt{};

  // Replaces the content from the input (trimmed, ids normalised), sets UpdatedAt to the
  // input's time and validates; the profile stays changed even when that fails.
  Error Apply(const ProfileInput& in);
  // A ValidationError listing every broken rule, or no error.
  Error Validate() const;
  Profile Clone() const { return *this; }
};
void to_json(nlohmann::ordered_json& j, const Profile& v);

// A new profile with a fresh "per" id, the input trimmed and normalised, both times the
// input's time; a ValidationError when a rule is broken.
Result<Profile> New(const ProfileInput& in);

// User ids trimmed, empty and repeated entries dropped, first occurrence order.
std::vector<std::string> NormalizeIDs(const std::vector<std::string>& ids);

// Storage of profiles. Records go in and come out as copies.
class Repository {
 public:
  virtual ~Repository() = default;
  // Every profile ordered by name (byte order).
  virtual Result<std::vector<Profile>> List(const Context& ctx) = 0;
  // The profiles assigned to the user, ordered as List; none for an empty user id.
  virtual Result<std::vector<Profile>> GetByUser(const Context& ctx,
                                                 const std::string& user_id) = 0;
  virtual Result<Profile> Get(const Context& ctx, const std::string& id) = 0;
  virtual Result<Profile> Create(const Context& ctx, const Profile& p) = 0;
  // Replaces the stored profile with the same id as a whole.
  virtual Result<Profile> Update(const Context& ctx, const Profile& p) = 0;
  virtual Error Delete(const Context& ctx, const std::string& id) = 0;
};

// An in-memory Repository indexed by user; equal names are ordered by id.
class MemoryRepository : public Repository {
 public:
  Result<std::vector<Profile>> List(const Context& ctx) override;
  Result<std::vector<Profile>> GetByUser(const Context& ctx, const std::string& user_id) override;
  Result<Profile> Get(const Context& ctx, const std::string& id) override;
  Result<Profile> Create(const Context& ctx, const Profile& p) override;
  Result<Profile> Update(const Context& ctx, const Profile& p) override;
  Error Delete(const Context& ctx, const std::string& id) override;

 private:
  void put(const Profile& p);    // caller holds the write lock
  void unindex(const Profile& p);  // caller holds the write lock

  mutable std::shared_mutex mu_;
  std::map<std::string, Profile> data_;
  std::map<std::string, std::set<std::string>> by_user_;  // user id -> profile ids
};

std::shared_ptr<MemoryRepository> NewMemoryRepository();

class Service {
 public:
  // A service without a repository: every operation but Active fails.
  Service() = default;
  // `logger` may be null (Active then logs nothing); `clock` null means the system clock.
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<log::Logger> logger,
          std::shared_ptr<const timefmt::Clock> clock = nullptr);

  Result<std::vector<Profile>> List(const Context& ctx) const;
  Result<Profile> Create(const Context& ctx, const ProfileInput& in) const;
  Result<Profile> Update(const Context& ctx, const std::string& id, const ProfileInput& in) const;
  Error Delete(const Context& ctx, const std::string& id) const;
  Result<std::vector<Profile>> ByUser(const Context& ctx, const std::string& user_id) const;
  // The profiles for the user's chat prompt; failures are logged and give none.
  std::vector<Profile> Active(const Context& ctx, const std::string& user_id) const;
  // Called with each profile a create or an update saved; set at start-up, before the first
  // request (not synchronised).
  void OnSaved(std::function<void(const Profile&)> saved) { saved_ = std::move(saved); }

 private:
  timefmt::Time now() const;

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<log::Logger> log_;
  std::shared_ptr<const timefmt::Clock> clock_;
  std::function<void(const Profile&)> saved_;
};

// A service over the repository; an absent repository gives "persona: depo zorunludur".
Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Repository> repo,
                                            std::shared_ptr<log::Logger> logger,
                                            std::shared_ptr<const timefmt::Clock> clock = nullptr);

}  // namespace kuvo::persona
