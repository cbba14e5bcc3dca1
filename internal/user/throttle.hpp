#pragma once

// Failed logins counted per username and per client address over a sliding window. Every
// login attempt costs a bcrypt comparison, so without a limit a password guesser both tries
// freely and spends the server's CPU; past the limit an attempt is refused before any hashing.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::user {

// Failed logins allowed per username within the window.
inline constexpr int kLoginFailuresPerName = 5;
// Failed logins allowed per client address within the window, over every username.
inline constexpr int kLoginFailuresPerAddress = 20;
inline constexpr std::chrono::minutes kLoginWindow{15};
// Usernames, and apart from them addresses, followed at most at once.
inline constexpr std::size_t kLoginTrackedKeys = 10000;

struct LoginLimits {
  int PerName = kLoginFailuresPerName;
  int PerAddress = kLoginFailuresPerAddress;
  timefmt::Duration Window = kLoginWindow;
  std::size_t MaxKeys = kLoginTrackedKeys;
};

class LoginThrottle {
 public:
  explicit LoginThrottle(const timefmt::Clock& clock = timefmt::System(),
                         LoginLimits limits = {});
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Books one login attempt for the username (normalised, whether or not such an account
  // exists, so the answer tells nothing about which names do) and the client address (none
  // when empty). The booking counts as a failure until Succeeded takes it back, so attempts
  // racing in parallel cannot all slip under the limit. Zero when the attempt may go on;
  // otherwise nothing is booked and the result is how long until one would pass, in whole
  // seconds and at least one.
  std::chrono::seconds Begin(std::string_view username, std::string_view address);
  // The booked attempt succeeded: the username's failures are forgotten and the address's
  // booking is taken back.
  void Succeeded(std::string_view username, std::string_view address);

  // Usernames and addresses followed now (expired ones may still count until pruned).
  std::size_t Tracked() const;

 private:
  using Times = std::deque<timefmt::Time>;
  using Table = std::unordered_map<std::string, Times>;

  // Drops the failures that left the window; true when some remain.
  bool prune(Times& t, timefmt::Time now) const;
  // The wait until the key's failures fall below limit, or zero.
  timefmt::Duration wait(Table& table, const std::string& key, int limit, timefmt::Time now) const;
  // Adds one failure under the key, making room first when the table is full.
  void book(Table& table, const std::string& key, timefmt::Time now);

  const timefmt::Clock& clock_;
  const LoginLimits limits_;
  mutable std::mutex mu_;
  Table names_;
  Table addresses_;
};

}  // namespace kuvo::user
