#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.hpp"
#include "pkg/limits/limits.hpp"

namespace kuvo::limits {

// What a store answers a write that would take an account, or all accounts together, past the
// bytes its Budget allows. Stores wrap it in a message that starts with their package's name.
inline const Error ErrStoreFull = errors::New("bellek içi depo dolu");

// The account that records shared by everyone and owned by no one (skills, tools) are charged
// to, together: they count as one account of their own. No account id can be this (a request
// cannot carry a line break in its user).
inline constexpr std::string_view kSharedAccount = "\nshared";

// The bytes that accounts keep in the in-memory stores, each account's and all of them
// together, shared by every store that charges it. A store charges a record's weight before it
// keeps the record and releases it when the record goes, so a refused write stores nothing.
//
// Thread-safe. Its lock is a leaf (nothing is called while it is held), so a store may charge
// under its own lock and keep the check and the write together.
class Budget {
 public:
  Budget(std::size_t per_account = kStoredBytesPerAccount,
         std::size_t total = kStoredBytesTotal);

  // Adds bytes to the account when both bounds still hold after it; otherwise adds nothing and
  // answers ErrStoreFull in a message beginning with `store` ("knowledge: ...") that says which
  // bound it was.
  Error Charge(std::string_view store, const std::string& account, std::size_t bytes);
  // Moves an account's charge for one record from `was` to `now`: a growth is checked as
  // Charge checks it, a shrink always succeeds.
  Error Recharge(std::string_view store, const std::string& account, std::size_t was,
                 std::size_t now);
  // Gives back what a record was charged.
  void Release(const std::string& account, std::size_t bytes);

  std::size_t Held(const std::string& account) const;
  std::size_t Held() const;
  std::size_t PerAccount() const { return per_account_; }
  std::size_t Total() const { return total_; }

 private:
  const std::size_t per_account_;
  const std::size_t total_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::size_t> held_;
  std::size_t held_total_ = 0;
};

// A budget of its own for a store made without one, with the default bounds.
std::shared_ptr<Budget> NewBudget();

// What a string keeps beside its own object (short ones live inside it).
inline std::size_t HeapBytes(const std::string& s) { return s.size() > 15 ? s.size() + 1 : 0; }

// About what a JSON value holds in memory: its nodes, keys and strings.
std::size_t ValueBytes(const nlohmann::json& v);

}  // namespace kuvo::limits
