#pragma once

// Permissions a tool needs, the policies that grant them per user, and the store of policies.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/tool/tool.hpp"
#include "pkg/errors/errors.hpp"

namespace kuvo::tool {

// A set of permission bits: read 1, write 2, execute 4, delete 8, system 16. The three upper
// bits have no name.
class Permission {
 public:
  constexpr Permission() = default;
  constexpr explicit Permission(std::uint8_t bits) : bits_(bits) {}

  constexpr std::uint8_t bits() const { return bits_; }
  constexpr bool empty() const { return bits_ == 0; }
  // "none", or the names of the set bits in table order joined with "," ("read,execute").
  std::string String() const;
  // The names of the set bits in table order.
  std::vector<std::string> Names() const;
  // The bits of required that this set lacks.
  constexpr Permission Missing(Permission required) const {
    return Permission(static_cast<std::uint8_t>(required.bits_ & ~bits_));
  }

  friend constexpr Permission operator|(Permission a, Permission b) {
    return Permission(static_cast<std::uint8_t>(a.bits_ | b.bits_));
  }
  friend constexpr bool operator==(Permission, Permission) = default;

 private:
  std::uint8_t bits_ = 0;
};

inline constexpr Permission PermRead{1};
inline constexpr Permission PermWrite{2};
inline constexpr Permission PermExecute{4};
inline constexpr Permission PermDelete{8};
inline constexpr Permission PermSystem{16};

// The bit of one name, trimmed and lower-cased first; an unknown name is the error
// "tool: bilinmeyen izin %q (read, write, execute, delete, system)" quoting the name as given.
Result<Permission> ParsePermission(std::string_view name);
// The union of the bits of the names; the first unknown name stops it with its error.
Result<Permission> PermissionsOf(std::span<const std::string> names);
// What a tool needs: its permission list (none of it when the list holds an unknown name) plus
// execute, which every tool needs.
Permission Required(const Tool& t);

// A policy as clients see it.
struct PolicyView {
  std::vector<std::string> Grants;
  bool AllowHighRisk = false;
  bool AllowCritical = false;
};
void to_json(nlohmann::ordered_json& j, const PolicyView& v);

// What one user may run. A value: copied, never shared.
struct Policy {
  Permission Grants;
  bool AllowHighRisk = false;
  bool AllowCritical = false;

  // No error when the policy may run the tool; ErrNotFound for no tool; otherwise a
  // PermissionError (missing bits first, then the critical and the high risk grants).
  Error Authorize(const Tool* t) const;
  bool Allows(const Tool* t) const { return !Authorize(t); }
  PolicyView View() const;
};
// {"allowHighRisk", "allowCritical"}; the grants are not written.
void to_json(nlohmann::ordered_json& j, const Policy& p);

// A refused run: the bits the policy lacks, or the risk level it does not admit. Every error
// carrying one matches ErrForbidden.
struct PermissionError {
  std::string Tool;
  Permission Missing;
  ::kuvo::tool::Risk Risk;  // set only when the refusal is about risk

  std::string Error() const;
  // True exactly for ErrForbidden.
  bool Is(const ::kuvo::Error& target) const { return target.SameAs(ErrForbidden); }
};
Error NewPermissionError(PermissionError e);

// One default policy and optional policies of single users, in memory only.
class GrantStore {
 public:
  explicit GrantStore(Policy def) : def_(def) {}
  GrantStore(const GrantStore&) = delete;
  GrantStore& operator=(const GrantStore&) = delete;

  // The trimmed user's own policy, else the default (always the default for an empty id).
  Policy PolicyFor(std::string_view user_id) const;
  // An empty (trimmed) id replaces the default; any other sets that user's own policy.
  void SetPolicy(std::string_view user_id, Policy p);
  // Users with a policy of their own, in ascending byte order.
  std::vector<std::string> Users() const;

 private:
  mutable std::shared_mutex mu_;
  Policy def_;                                              // guarded by mu_
  std::map<std::string, Policy, std::less<>> by_user_;      // guarded by mu_
};

std::shared_ptr<GrantStore> NewGrantStore(Policy def);

}  // namespace kuvo::tool
