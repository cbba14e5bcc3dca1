#pragma once

// Failed logins counted per username and per client address over a sliding window, the
// password checks per username and per address (under way at once, and over time), and
// registrations per client address. Every login attempt costs a bcrypt comparison and every
// registration a bcrypt hash, so without a limit a password guesser both tries freely and spends
// the server's CPU; past the limit an attempt is refused before any hashing.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/limits/limits.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::user {

// Failed logins allowed per username within the window.
inline constexpr int kLoginFailuresPerName = 5;
// Failed logins allowed per client address within the window, over every username.
inline constexpr int kLoginFailuresPerAddress = 20;
inline constexpr std::chrono::minutes kLoginWindow{15};
// Usernames, and apart from them addresses, followed one by one at most at once.
inline constexpr std::size_t kLoginTrackedKeys = limits::kLoginKeysTotal;
// Slots that the keys beyond those share once every followed key is still inside its window.
inline constexpr std::size_t kSharedSlots = limits::kLoginSharedSlotsTotal;
// Password checks under way at once for one username, and for one client address, whatever
// their outcome. A check keeps a core busy while it runs, so these bound the share of the CPU
// one account or one client takes however fast it asks. They bound how many run at once, not
// how many run: a stranger's wrong passwords, few per name already, hold a name's place only
// while each is checked, and spend nothing its owner needs later.
inline constexpr int kChecksPerName = 1;
inline constexpr int kChecksPerAddress = 2;
// Password checks over time for one username, and for one client address, whatever their
// outcome: a burst at once, then one per interval. The caps above bound how many checks run at
// once, not how many run, and a few names checked back to back keep as many cores busy; these
// bound the CPU time instead, whatever the number of cores. A check takes 50 to 100 ms here
// (bcrypt cost 10), so past its burst a name spends at most 5 % of one core and four flooding
// names together 20 %, and an address at most 20 % however many names it tries. Nobody logs in
// ten times within twenty seconds, so a person is never held back. Strangers' wrong passwords
// are stopped by the failure limit once they have taken half a name's burst, so they cannot
// spend what its owner needs. The people behind one shared address (an office, a carrier's
// NAT) have thirty logins at once and then two a second, 7,200 an hour.
inline constexpr int kCheckBurstPerName = 10;
inline constexpr std::chrono::seconds kCheckIntervalPerName{2};
inline constexpr int kCheckBurstPerAddress = 30;
inline constexpr std::chrono::milliseconds kCheckIntervalPerAddress{500};
static_assert(kCheckBurstPerName >= 2 * kLoginFailuresPerName);
// Refusals for the pace of checks held back at once until a check would pass (see
// LoginThrottle::Hold), each keeping its client's connection waiting; beyond them a refusal is
// answered at once. More than the connections a flood from a few clients keeps asking on.
inline constexpr std::size_t kHeldRefusals = limits::kHeldLoginsTotal;
// Registrations allowed per client address within the window. A registration costs a bcrypt
// hash and the login that follows it a comparison, so this is the CPU of as many failed logins
// as one address is allowed.
inline constexpr int kRegistrationsPerAddress = limits::kRegistrationsPerAddress;
static_assert(kRegistrationsPerAddress <= kLoginFailuresPerAddress / 2);
// Registrations per window, over every address, of addresses let in only because they never
// registered before while the table is full (see RegisterThrottle).
inline constexpr int kSparedRegistrations = limits::kSparedRegistrationsTotal;

// Attempts counted per key over a sliding window, in memory that no traffic can grow beyond a
// bound: at most max_keys keys are followed one by one, and a key with an attempt inside the
// window is never dropped to make room for another, since forgetting it would hand out a fresh
// allowance. Once the table is full of such keys, a new key is counted in one of a fixed number
// of slots picked by a hash keyed with a secret of this table. Each attempt in a slot carries a
// fingerprint of its key under the same secret, so a key's own attempts there are told from
// the others'; a key followed on its own never shares. A full slot judges its keys one of two
// ways:
// - kRefuseAll: the slot's attempts count for every key in it, which can only refuse them
//   early, never allow one of them more than the limit. For keys whose limits bound the total
//   work (login addresses).
// - kSpareUnfailed: a key without attempts of its own in the slot is let through (spared), and
//   its attempt takes the place of the slot's oldest, so a slot never holds more than the
//   limit; a key with attempts of its own there is refused while the slot stays full. Strangers
//   sharing a slot then refuse nobody who has not failed; in exchange, a key whose attempt gave
//   way may try once more early. For keys whose owner must not be locked out by others
//   (usernames, registering newcomers); what they may spend is bounded elsewhere.
// Not synchronised.
class AttemptTable {
 public:
  enum class FullSlot { kRefuseAll, kSpareUnfailed };
  struct Verdict {
    // How long until the key may have an attempt; zero or less when it may now.
    timefmt::Duration wait{};
    // Let through only because it has no attempts of its own in its full slot.
    bool spared = false;
  };

  AttemptTable(int limit, timefmt::Duration window, std::size_t max_keys, std::size_t slots,
               FullSlot full = FullSlot::kRefuseAll);

  // Whether the key may have an attempt now.
  Verdict Check(const std::string& key, timefmt::Instant now);
  // Counts one attempt under the key.
  void Book(const std::string& key, timefmt::Instant now);
  // Takes back the key's newest attempt.
  void TakeBack(const std::string& key);
  // Forgets the key's attempts.
  void Forget(const std::string& key);
  // Keys followed one by one (expired ones may still count until pruned).
  std::size_t Keys() const { return keys_.size(); }

 private:
  using Times = std::vector<timefmt::Instant>;  // oldest first
  struct Mark {
    timefmt::Instant at;
    std::uint64_t who;  // the key's fingerprint
  };
  using Marks = std::vector<Mark>;  // oldest first
  // Where a key's attempts are counted: its own entry, its slot (with its fingerprint), or
  // none yet.
  struct Place {
    Times* own = nullptr;
    Marks* slot = nullptr;
    std::uint64_t who = 0;
  };

  // Drops the attempts that left the window; true when some remain.
  template <class V>
  bool prune(V& attempts, timefmt::Instant now) const;
  // The key's place: its own entry (made when create is set and there is room), the slot it
  // shares, or none.
  Place locate(const std::string& key, timefmt::Instant now, bool create);
  Place slot(const std::string& key);
  // Drops the keys whose every attempt left the window.
  void makeRoom(timefmt::Instant now);

  const int limit_;
  const timefmt::Duration window_;
  const std::size_t max_keys_;
  const std::size_t slot_count_;
  const FullSlot full_;
  std::array<unsigned char, 16> secret_{};
  std::unordered_map<std::string, Times> keys_;
  std::vector<Marks> slots_;  // made at the first need
  // No key can be dropped before this time: the soonest a full table's last attempt expires.
  timefmt::Instant no_room_before_{};
};

// Checks per key paced as a token bucket: a key may have burst checks at once, then one per
// interval. A key is kept as the one time at which its bucket is whole again, and forgotten from
// then on, so the table follows only keys that had a check within the last burst intervals, and
// at most max_keys of them: keeping 10,000 names followed takes 500 checks a second, the work of
// 25 to 50 cores doing nothing else. A key that finds no room is not held back, since nothing it
// spent is being followed; a key followed is never dropped to make room, since forgetting it
// would hand out a whole burst again. Not synchronised.
class PaceTable {
 public:
  PaceTable(int burst, timefmt::Duration interval, std::size_t max_keys);

  // How long until the key may have a check; zero or less when it may now. Never more than one
  // interval, as a refusal takes nothing.
  timefmt::Duration Wait(const std::string& key, timefmt::Instant now);
  // Takes one check from the key's allowance.
  void Take(const std::string& key, timefmt::Instant now);
  // Keys followed (some may be whole again until pruned).
  std::size_t Keys() const { return whole_at_.size(); }

 private:
  // Drops the keys that are whole again.
  void makeRoom(timefmt::Instant now);

  const timefmt::Duration interval_;
  // burst × interval: how far ahead of now a key's whole time may lie.
  const timefmt::Duration span_;
  const std::size_t max_keys_;
  std::unordered_map<std::string, timefmt::Instant> whole_at_;
  // No key is whole again before this time: the soonest of a full table.
  timefmt::Instant no_room_before_{};
};

// Calls run once their delay has passed, in the order they fall due, on one thread of its own,
// started by the first call and ended by Close (or the destructor). The calls must not block.
class HeldCalls {
 public:
  explicit HeldCalls(std::size_t max_waiting) : max_waiting_(max_waiting) {}
  HeldCalls(const HeldCalls&) = delete;
  HeldCalls& operator=(const HeldCalls&) = delete;
  ~HeldCalls() { Close(); }

  // Keeps fn to run once delay has passed. False, and fn not kept, when max_waiting calls wait
  // already or after Close.
  bool After(timefmt::Duration delay, std::function<void()> fn);
  // Refuses later calls, runs every waiting one now on the caller's thread and ends the thread.
  void Close();
  // Calls waiting.
  std::size_t Waiting() const;

 private:
  void run();

  const std::size_t max_waiting_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  bool closed_ = false;
  std::thread thread_;
};

struct LoginLimits {
  int PerName = kLoginFailuresPerName;
  int PerAddress = kLoginFailuresPerAddress;
  timefmt::Duration Window = kLoginWindow;
  std::size_t MaxKeys = kLoginTrackedKeys;
  std::size_t SharedSlots = kSharedSlots;
  int ChecksPerName = kChecksPerName;
  int ChecksPerAddress = kChecksPerAddress;
  int CheckBurstPerName = kCheckBurstPerName;
  timefmt::Duration CheckIntervalPerName = kCheckIntervalPerName;
  int CheckBurstPerAddress = kCheckBurstPerAddress;
  timefmt::Duration CheckIntervalPerAddress = kCheckIntervalPerAddress;
  std::size_t HeldRefusals = kHeldRefusals;
};

// Windows, pace and waits go by the clock's Steady reading: time that passed, which no step
// of the wall clock lengthens or cuts short.
class LoginThrottle {
 public:
  explicit LoginThrottle(const timefmt::Clock& clock = timefmt::System(),
                         LoginLimits limits = {});
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // One password check under way, counted for its username and client address until it is
  // destroyed.
  class Check {
   public:
    Check(Check&& other) noexcept;
    Check& operator=(Check&&) = delete;
    ~Check();

   private:
    friend class LoginThrottle;
    Check(LoginThrottle* owner, std::string name, std::string address)
        : owner_(owner), name_(std::move(name)), address_(std::move(address)) {}
    LoginThrottle* owner_;
    std::string name_;
    std::string address_;
  };

  // Counts one password check under way for the username (normalised, whether or not such an
  // account exists) and the client address (none when empty; see httpproto::AddressGroup). Empty, and
  // nothing counted, when either has as many under way as allowed already. Entries live only
  // while checks run.
  [[nodiscard]] std::optional<Check> Enter(std::string_view username, std::string_view address);
  // Runs wake once a check of the username, or else of the address, that is at its limit has
  // ended, on the thread that ended it (so wake must not block); at once when neither is at its
  // limit any longer. For a caller that Enter refused: answering it then rather than at once
  // keeps a client that asks again straight away from turning its refusals into a load, and
  // nothing but wake waits meanwhile.
  void WhenFree(std::string_view username, std::string_view address, std::function<void()> wake);
  // Callers of WhenFree not yet woken.
  std::size_t Waiting() const;

  struct Attempt {
    // Zero when the attempt may go on; otherwise how long until one would pass, in whole
    // seconds and at least one.
    std::chrono::seconds wait{0};
    // When refused by the pace of checks alone (the failures would let it in): the exact time
    // until a check of the name and of the address would pass, at most one interval; else
    // zero.
    timefmt::Duration paced{};
  };
  // Books one login attempt for the username (normalised, whether or not such an account
  // exists, so the answer tells nothing about which names do) and the client address (none
  // when empty; see httpproto::AddressGroup): a failure, until Succeeded takes it back, so attempts racing
  // in parallel cannot all slip under the limit, and a check taken from the pace of both. A
  // refused attempt books nothing. Call it only for an attempt whose password will be checked:
  // a booking is a place in the tables. A name counted in a full shared slot without failures
  // of its own there is not refused by the name's count, only by the address's.
  Attempt Begin(std::string_view username, std::string_view address);
  // What the client address alone refuses now, whatever the name: its checks under way at
  // their limit (busy, as Enter refuses it), else its failures or its pace (as Begin refuses
  // them, in attempt). Counts nothing. Lets a login be refused before its body is read for the
  // name.
  struct AddressRefusal {
    bool busy = false;
    Attempt attempt = {};
  };
  AddressRefusal RefusedAddress(std::string_view address);

  // The booked attempt succeeded: the username's failures are forgotten and the address's
  // booking is taken back.
  void Succeeded(std::string_view username, std::string_view address);
  // The booked attempt was not decided (the account store could not be read): its booking is
  // taken back from the username and from the address, so it counts as no failure of either.
  // The check it took from their pace stays taken.
  void Undecided(std::string_view username, std::string_view address);

  // Usernames and addresses followed one by one now (expired ones may still count until
  // pruned).
  std::size_t Tracked() const;

  // Runs refuse once delay has passed, on the throttle's one timer thread (so refuse must not
  // block). For a caller that Begin refused for the pace alone: answered once a check would
  // pass rather than at once, a client that asks again straight away is answered at the pace of
  // the checks instead of turning its refusals into a load, and meanwhile nothing but refuse
  // waits. False, and refuse not kept, when as many refusals as allowed wait already or after
  // Close: the caller answers at once.
  bool Hold(timefmt::Duration delay, std::function<void()> refuse);
  // Refusals held now.
  std::size_t Held() const { return held_.Waiting(); }
  // Runs the refusals held now, refuses to hold more, and ends the timer thread.
  void Close() { held_.Close(); }

 private:
  void leave(const std::string& name, const std::string& address);
  // Takes back the booked attempt of the address and of the username, or, with forget_name,
  // every failure of the username.
  void takeBack(std::string_view username, std::string_view address, bool forget_name);

  const timefmt::Clock& clock_;
  const int checks_per_name_;
  const int checks_per_address_;
  mutable std::mutex mu_;
  AttemptTable names_;
  AttemptTable addresses_;
  PaceTable name_pace_;
  PaceTable address_pace_;
  // Password checks under way, by name and by address group; no entry at zero.
  std::unordered_map<std::string, int> running_names_;
  std::unordered_map<std::string, int> running_addresses_;
  // What WhenFree waits for, by the name or the address it waits on.
  std::unordered_map<std::string, std::vector<std::function<void()>>> waiting_names_;
  std::unordered_map<std::string, std::vector<std::function<void()>>> waiting_addresses_;
  // Last, so that it is closed first, while the rest is whole.
  HeldCalls held_;
};

struct RegisterLimits {
  int PerAddress = kRegistrationsPerAddress;
  timefmt::Duration Window = kLoginWindow;
  std::size_t MaxKeys = kLoginTrackedKeys;
  std::size_t SharedSlots = kSharedSlots;
  int SparedPerWindow = kSparedRegistrations;
};

// Registrations per client address. Once strangers have filled the table and the shared slots,
// an address that never registered before is still let in: such registrations draw on a
// budget for the whole process, spread evenly over the window, so what strangers can make the
// server hash stays bounded without a full table refusing a newcomer. Like LoginThrottle, it
// goes by the clock's Steady reading.
class RegisterThrottle {
 public:
  explicit RegisterThrottle(const timefmt::Clock& clock = timefmt::System(),
                            RegisterLimits limits = {});
  RegisterThrottle(const RegisterThrottle&) = delete;
  RegisterThrottle& operator=(const RegisterThrottle&) = delete;

  // Books one registration for the client address (no limit when empty; see httpproto::AddressGroup),
  // whatever its outcome. Call it only for a registration that is going to be hashed. Zero
  // when it may go on; otherwise nothing is booked and the result is how long until one would
  // pass, in whole seconds and at least one.
  std::chrono::seconds Begin(std::string_view address);

 private:
  const timefmt::Clock& clock_;
  std::mutex mu_;
  AttemptTable addresses_;
  // The spared registrations' budget, under one key for the whole process: a window's worth at
  // once, then one per share of the window.
  PaceTable spared_;
};

}  // namespace kuvo::user
