/*
 * Turns permission names into bits and back, and decides whether a policy may run a tool. Required
 * works out the bits a tool needs, Policy::Authorize holds them against the grants and then looks
 * at the risk level, and a refusal travels as a PermissionError under ErrForbidden. GrantStore
 * keeps the policies: one default and those of single users, behind a shared mutex, handed out by
 * value.
 */
#include "internal/tool/permission.hpp"

#include <array>
#include <mutex>

#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool {

namespace {

struct Named {
  std::string_view name;
  Permission bit;
};
// String and Names write the bits in this order, and parsing knows only these names. The list in
// ParsePermission's error text is written by hand, so a new entry has to be added there too.
constexpr std::array<Named, 5> kTable = {{{"read", PermRead},
                                          {"write", PermWrite},
                                          {"execute", PermExecute},
                                          {"delete", PermDelete},
                                          {"system", PermSystem}}};

}  // namespace

std::string Permission::String() const {
  if (bits_ == 0) return "none";
  std::string s;
  for (const auto& n : kTable) {
    // Bits 9 are read and delete: write, execute and system are skipped, giving "read,delete".
    if ((bits_ & n.bit.bits()) == 0) continue;
    if (!s.empty()) s += ",";
    s += n.name;
  }
  return s;
}

std::vector<std::string> Permission::Names() const {
  std::vector<std::string> out;
  for (const auto& n : kTable) {
    if ((bits_ & n.bit.bits()) != 0) out.emplace_back(n.name);
  }
  return out;
}

Result<Permission> ParsePermission(std::string_view name) {
  std::string key = unicode::ToLower(unicode::TrimSpace(name));
  for (const auto& n : kTable) {
    if (n.name == key) return n.bit;
  }
  return Fail(errors::New("tool: bilinmeyen izin " + unicode::Quote(name) +
                          " (read, write, execute, delete, system)"));
}

// Starts from the empty set, so an empty list succeeds with no bits.
Result<Permission> PermissionsOf(std::span<const std::string> names) {
  Permission all;
  for (const std::string& name : names) {
    auto p = ParsePermission(name);
    if (!p) return Fail(p.error());
    all = all | *p;
  }
  return all;
}

Permission Required(const Tool& t) {
  auto declared = PermissionsOf(t.Permissions);
  return (declared ? *declared : Permission()) | PermExecute;
}

void to_json(nlohmann::ordered_json& j, const PolicyView& v) {
  j = nlohmann::ordered_json::object();
  // ordered_json keeps keys in the order they are added, so these lines fix the order in the
  // output.
  j["grants"] = v.Grants;
  j["allowHighRisk"] = v.AllowHighRisk;
  j["allowCritical"] = v.AllowCritical;
}

void to_json(nlohmann::ordered_json& j, const Policy& p) {
  j = nlohmann::ordered_json::object();
  j["allowHighRisk"] = p.AllowHighRisk;
  j["allowCritical"] = p.AllowCritical;
}

Error Policy::Authorize(const Tool* t) const {
  if (t == nullptr) return ErrNotFound;
  // Grants of read (1) against a tool that needs execute (4) leave 4 missing.
  Permission missing = Grants.Missing(Required(*t));
  if (!missing.empty()) return NewPermissionError({t->Name, missing, {}});
  // The two risk grants are independent: AllowHighRisk does not admit a critical tool, nor
  // AllowCritical a high one. Other levels need no grant.
  if (t->Risk == kRiskCritical && !AllowCritical) {
    return NewPermissionError({t->Name, {}, Risk(kRiskCritical)});
  }
  if (t->Risk == kRiskHigh && !AllowHighRisk) {
    return NewPermissionError({t->Name, {}, Risk(kRiskHigh)});
  }
  return {};
}

PolicyView Policy::View() const { return {Grants.Names(), AllowHighRisk, AllowCritical}; }

std::string PermissionError::Error() const {
  if (!Risk.empty()) {
    return "tool " + unicode::Quote(Tool) + " çalıştırılamaz: " + unicode::ToUpper(Risk.str()) +
           " riskli işlemler için izin verilmedi";
  }
  return "tool " + unicode::Quote(Tool) + " çalıştırılamaz: eksik izin " + Missing.String();
}

Error NewPermissionError(PermissionError e) {
  // The text has to be made first, because e is moved away below.
  std::string msg = e.Error();
  // The sentinel as the cause is what lets every refusal be recognised by identity.
  return errors::Typed(std::move(e), std::move(msg), ErrForbidden);
}

// Trims the id just as SetPolicy does, so both reach the same key; case is kept. The policy is
// copied while the lock is held, so a later SetPolicy does not alter what the caller got.
Policy GrantStore::PolicyFor(std::string_view user_id) const {
  std::string id = unicode::TrimSpace(user_id);
  std::shared_lock lock(mu_);
  if (!id.empty()) {
    if (auto it = by_user_.find(id); it != by_user_.end()) return it->second;
  }
  return def_;
}

void GrantStore::SetPolicy(std::string_view user_id, Policy p) {
  std::string id = unicode::TrimSpace(user_id);
  std::unique_lock lock(mu_);
  if (id.empty()) {
    // Users without a policy of their own get the new default from their next PolicyFor on.
    def_ = p;
  } else {
    by_user_[id] = p;
  }
}

std::vector<std::string> GrantStore::Users() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(by_user_.size());
  // The map is sorted by id, which gives the order; the default policy has no entry here.
  for (const auto& [id, _] : by_user_) out.push_back(id);
  return out;
}

std::shared_ptr<GrantStore> NewGrantStore(Policy def) { return std::make_shared<GrantStore>(def); }

}  // namespace kuvo::tool
