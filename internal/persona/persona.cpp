/*
 * Checks, stores and looks up behaviour profiles, and finds the ones assigned to a user. Input is
 * trimmed and its ids normalised before validation, and only a profile that passes reaches the
 * repository through the service. The service supplies missing times and reports each successful
 * save to an optional callback. The in-memory repository keeps the profiles by id beside an index
 * from user to profile ids; one lock guards both, and they must change together.
 */
#include "internal/persona/persona.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "pkg/id/id.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::persona {
namespace {

using OJ = nlohmann::ordered_json;

// Ids are unique within a repository, so the tie-break gives a total order and equal names come
// out in the same order every time.
void sortProfiles(std::vector<Profile>& list) {
  std::sort(list.begin(), list.end(), [](const Profile& a, const Profile& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.ID < b.ID;
  });
}

// Replaces the whole content: an input field left empty clears the stored one. ID and CreatedAt
// are not touched, which lets a new profile and a change share this step.
void assign(Profile& p, const ProfileInput& in) {
  p.Name = unicode::TrimSpace(in.Name);
  p.Role = unicode::TrimSpace(in.Role);
  p.Instructions = unicode::TrimSpace(in.Instructions);
  p.Notes = unicode::TrimSpace(in.Notes);
  p.AssignedUserIDs = NormalizeIDs(in.AssignedUserIDs);
  p.UpdatedAt = in.Now;
}

Error noRepository() { return errors::New("persona: depo yapılandırılmamış"); }

}  // namespace

// Shows the first entry only: with both name and instructions missing, the text ends in "(name:
// profil adı zorunludur)".
std::string ValidationError::Text() const {
  if (Errors.empty()) return "persona: geçersiz";
  return "persona: geçersiz (" + Errors.front().Field + ": " + Errors.front().Message + ")";
}

Error Invalid(std::vector<FieldError> fields) {
  ValidationError v{std::move(fields)};
  // The text is made before v is moved away, since it reads the entries of v.
  std::string text = v.Text();
  return errors::Typed(std::move(v), std::move(text));
}

bool IsValidation(const Error& err) { return errors::As<ValidationError>(err) != nullptr; }

std::vector<std::string> NormalizeIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id = unicode::TrimSpace(raw);
    // A single insert both tests and records the id, and the set keeps its own copy, so the id can
    // be moved afterwards. [" u2", "u1", "u2", ""] gives u2, u1.
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// Expects fields already trimmed by assign, as a name of spaces would not count as empty. Lengths
// are in code points, so 80 letters "ş" are accepted although they take 160 bytes in UTF-8. The
// order of the checks decides which entry the error text shows.
Error Profile::Validate() const {
  std::vector<FieldError> errs;
  if (Name.empty()) {
    errs.push_back({"name", "profil adı zorunludur"});
  } else if (unicode::RuneCount(Name) > kMaxName) {
    errs.push_back({"name", "profil adı çok uzun"});
  }
  if (unicode::RuneCount(Role) > kMaxRole) errs.push_back({"role", "rol tanımı çok uzun"});
  if (Instructions.empty()) {
    errs.push_back({"instructions", "davranış talimatı zorunludur"});
  } else if (unicode::RuneCount(Instructions) > kMaxInstructions) {
    errs.push_back({"instructions", "davranış talimatı çok uzun"});
  }
  if (unicode::RuneCount(Notes) > kMaxNotes) errs.push_back({"notes", "not çok uzun"});
  if (AssignedUserIDs.size() > kMaxUsers) {
    errs.push_back({"assignedUserIds", "çok fazla kullanıcı atanmış"});
  }
  if (errs.empty()) return {};
  return Invalid(std::move(errs));
}

Error Profile::Apply(const ProfileInput& in) {
  assign(*this, in);
  return Validate();
}

Result<Profile> New(const ProfileInput& in) {
  Profile p;
  p.ID = id::New("per");
  assign(p, in);
  p.CreatedAt = in.Now;
  if (Error err = p.Validate()) return Fail(err);
  return p;
}

void to_json(OJ& j, const Profile& v) {
  j = OJ::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["role"] = v.Role;
  j["instructions"] = v.Instructions;
  j["notes"] = v.Notes;
  j["assignedUserIds"] = v.AssignedUserIDs.empty() ? OJ(nullptr) : OJ(v.AssignedUserIDs);
  j["createdAt"] = timefmt::FormatRFC3339Nano(v.CreatedAt);
  j["updatedAt"] = timefmt::FormatRFC3339Nano(v.UpdatedAt);
}

// --- MemoryRepository ---

std::shared_ptr<MemoryRepository> NewMemoryRepository() {
  return std::make_shared<MemoryRepository>();
}

// Copies are taken under the shared lock and sorted after it is released, so sorting does not hold
// up writers.
Result<std::vector<Profile>> MemoryRepository::List(const Context&) {
  std::vector<Profile> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(data_.size());
    for (const auto& [id, p] : data_) out.push_back(p.Clone());
  }
  sortProfiles(out);
  return out;
}

Result<std::vector<Profile>> MemoryRepository::GetByUser(const Context&,
                                                         const std::string& user_id) {
  std::vector<Profile> out;
  {
    std::shared_lock lock(mu_);
    auto set = by_user_.find(user_id);
    // A user without profiles is not an error and gets an empty list.
    if (set == by_user_.end()) return out;
    for (const std::string& id : set->second) {
      auto it = data_.find(id);
      if (it != data_.end()) out.push_back(it->second.Clone());
    }
  }
  sortProfiles(out);
  return out;
}

Result<Profile> MemoryRepository::Get(const Context&, const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = data_.find(id);
  if (it == data_.end()) return Fail(ErrNotFound);
  return it->second.Clone();
}

Result<Profile> MemoryRepository::Create(const Context&, const Profile& p) {
  std::unique_lock lock(mu_);
  // The check and the insertion happen under one exclusive lock, so two creates with the same id
  // cannot both succeed.
  if (data_.contains(p.ID)) return Fail(errors::New("persona: kimlik zaten var"));
  put(p);
  return p.Clone();
}

Result<Profile> MemoryRepository::Update(const Context&, const Profile& p) {
  std::unique_lock lock(mu_);
  if (!data_.contains(p.ID)) return Fail(ErrNotFound);
  put(p);
  return p.Clone();
}

Error MemoryRepository::Delete(const Context&, const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = data_.find(id);
  if (it == data_.end()) return ErrNotFound;
  // Must come before the erase, which destroys the profile whose user list is read here.
  unindex(it->second);
  data_.erase(it);
  return {};
}

// Needs the stored version of the profile, because its user list is the one the index was built
// from. Sets that become empty are removed, so the index holds only users with at least one
// profile.
void MemoryRepository::unindex(const Profile& p) {
  for (const std::string& user : p.AssignedUserIDs) {
    auto set = by_user_.find(user);
    if (set == by_user_.end()) continue;
    set->second.erase(p.ID);
    if (set->second.empty()) by_user_.erase(set);
  }
}

void MemoryRepository::put(const Profile& p) {
  // A user taken off the profile must stop getting it at once.
  if (auto old = data_.find(p.ID); old != data_.end()) unindex(old->second);
  // Overwriting loses the old user list, so the old entries are taken out first. Changing [u1, u2]
  // to [u2, u3] removes u1 and u2 from the index, then adds u2 and u3.
  data_.insert_or_assign(p.ID, p.Clone());
  for (const std::string& user : p.AssignedUserIDs) by_user_[user].insert(p.ID);
}

// --- Service ---

Service::Service(std::shared_ptr<Repository> repo, std::shared_ptr<log::Logger> logger,
                 std::shared_ptr<const timefmt::Clock> clock)
    : repo_(std::move(repo)), log_(std::move(logger)), clock_(std::move(clock)) {}

Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Repository> repo,
                                            std::shared_ptr<log::Logger> logger,
                                            std::shared_ptr<const timefmt::Clock> clock) {
  if (!repo) return Fail(errors::New("persona: depo zorunludur"));
  return std::make_shared<Service>(std::move(repo), std::move(logger), std::move(clock));
}

timefmt::Time Service::now() const { return clock_ ? clock_->Now() : timefmt::System().Now(); }

Result<std::vector<Profile>> Service::List(const Context& ctx) const {
  if (!repo_) return Fail(noRepository());
  return repo_->List(ctx);
}

Result<Profile> Service::Create(const Context& ctx, const ProfileInput& in) const {
  if (!repo_) return Fail(noRepository());
  ProfileInput stamped = in;
  // A time given by the caller is kept; only the zero time is replaced.
  if (timefmt::IsZero(stamped.Now)) stamped.Now = now();
  Result<Profile> p = New(stamped);
  if (!p) return p;
  Result<Profile> made = repo_->Create(ctx, *p);
  // Runs after the repository has returned, with the record as it was stored, and not at all when
  // the save failed.
  if (made && saved_) saved_(*made);
  return made;
}

Result<Profile> Service::Update(const Context& ctx, const std::string& id,
                                const ProfileInput& in) const {
  if (!repo_) return Fail(noRepository());
  // Starting from the stored profile keeps its ID and CreatedAt through the change.
  Result<Profile> p = repo_->Get(ctx, id);
  if (!p) return p;
  ProfileInput stamped = in;
  if (timefmt::IsZero(stamped.Now)) stamped.Now = now();
  // Apply changes only the copy read above, so a refused input leaves the stored profile as it
  // was.
  if (Error err = p->Apply(stamped)) return Fail(err);
  Result<Profile> changed = repo_->Update(ctx, *p);
  if (changed && saved_) saved_(*changed);
  return changed;
}

Error Service::Delete(const Context& ctx, const std::string& id) const {
  if (!repo_) return noRepository();
  return repo_->Delete(ctx, id);
}

Result<std::vector<Profile>> Service::ByUser(const Context& ctx,
                                             const std::string& user_id) const {
  if (!repo_) return Fail(noRepository());
  return repo_->GetByUser(ctx, user_id);
}

// Lets a chat turn go on without profiles. An empty result can mean a blank id, no assignment, a
// missing repository or a failed read, and the caller cannot tell which.
std::vector<Profile> Service::Active(const Context& ctx, const std::string& user_id) const {
  if (!repo_ || unicode::TrimSpace(user_id).empty()) return {};
  Result<std::vector<Profile>> got = repo_->GetByUser(ctx, user_id);
  if (!got) {
    if (log_) {
      log_->Warn("kullanıcı profili okunamadı (sohbet profil kuralları olmadan devam ediyor)",
                 {{"kullanıcı", user_id}, {"err", got.error()}});
    }
    return {};
  }
  return std::move(*got);
}

}  // namespace kuvo::persona
