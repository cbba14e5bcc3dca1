#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kuvo::limits {

// Slots of one kind of work that callers hold at once (chat turns, workflow runs): each account
// holds at most its own bound, and all callers together at most the total. At the total the
// caller holding the most gives way to one holding fewer: of the client address groups, the one
// holding the most slots; within it, the account holding the most; of that account's slots
// there, its newest. The taker holds its slot from then on, and its work starts once the work
// that gives way has ended and handed the slot on, so no more work than the total ever runs.
// Within one address group (many accounts behind one address) the accounts are weighed against
// each other the same way.
//
// A newcomer makes someone give way only when it would still hold no more than them afterwards,
// so two callers never take a slot back and forth, and only when its account holds fewer slots
// than theirs, wherever it asks from. A caller at its own bound, or holding as much as the
// others, is refused.
//
// Not thread-safe: its owner guards it with the lock that guards what the slots stand for, so
// that choosing who gives way and marking it go together. Every call costs the logarithm of the
// callers holding slots, whatever their number.
class Slots {
 public:
  // Names one slot taken; 0 is none. Later slots have larger tickets.
  using Ticket = std::uint64_t;

  // Why a slot was refused.
  enum class Refusal {
    kNone,
    kAccount,  // the account holds its own bound, and others' slots are free
    kTotal,    // every slot is taken and nobody had to give way to this caller
  };

  struct Taken {
    Ticket ticket = 0;  // 0 when refused
    Refusal refused = Refusal::kNone;
    // Not 0: the slot was that ticket's, whose work must stop now.
    Ticket gives_way = 0;
    // The taker's work starts only once a Release hands the slot to it: the slot is still held
    // by work that is ending (the one that gives way, or one that gave way before).
    bool waits = false;
  };

  Slots(int per_account, int total);

  // A slot for work of the account, asked from a client of the address group (empty: unknown,
  // all such callers are one group).
  Taken Take(std::string_view account, std::string_view group);
  // The ticket's work has ended, or never started. Returns the ticket the slot passes to, whose
  // work starts now (possibly only to end at once, if it gave way in turn), or 0 when the slot
  // is free. A ticket that waits is released only after a Release handed it its slot.
  Ticket Release(Ticket t);

  // Slots held, by every caller and by one account; a slot handed on counts as its taker's.
  int Held() const { return held_; }
  int Held(std::string_view account) const;
  int PerAccount() const { return per_account_; }
  int Total() const { return total_; }

 private:
  struct group;
  // The slots one account took from one address group, oldest first.
  struct holder {
    std::string account;
    group* in = nullptr;
    std::list<Ticket> tickets;
  };
  // By how many slots, then by the newest slot: of two callers holding as many, the one that
  // took a slot last gives way.
  using rank = std::pair<std::size_t, Ticket>;
  struct group {
    std::string name;
    std::list<Ticket> tickets;
    std::unordered_map<std::string, holder> holders;
    std::set<std::pair<rank, holder*>> ranked;
  };
  struct ticketState {
    holder* by = nullptr;  // null once it gave way
    std::list<Ticket>::iterator at_holder;
    std::list<Ticket>::iterator at_group;
    Ticket successor = 0;  // who takes the slot once this ticket's work ends
    Ticket waits_for = 0;  // whose slot it waits for; 0 once handed one
    std::list<Ticket>::iterator at_waiting;
    bool orphan = false;  // it gave way and nobody waits for its slot (in orphans_)
    std::list<Ticket>::iterator at_orphans;
  };

  static rank rankOf(const std::list<Ticket>& tickets) {
    return {tickets.size(), tickets.empty() ? 0 : tickets.back()};
  }
  Ticket add(std::string_view account, std::string_view group);
  void remove(ticketState& t);
  // succ waits for the slot of pred, whose work is ending.
  void link(Ticket pred, Ticket succ);
  // The slot is succ's now.
  void hand(Ticket succ);
  // The ticket that gives way to the account asking from the group; 0 when none has to.
  Ticket chooseFor(std::string_view account, std::string_view group) const;

  const int per_account_;
  const int total_;
  int held_ = 0;
  Ticket last_ = 0;
  std::unordered_map<std::string, group> groups_;
  std::set<std::pair<rank, group*>> ranked_;
  std::unordered_map<std::string, int> by_account_;
  std::unordered_map<Ticket, ticketState> tickets_;
  // Takers waiting for a slot, oldest first; and work that gave way, still ending, whose slot
  // nobody waits for. Slots held plus the latter never pass the total.
  std::list<Ticket> waiting_;
  std::list<Ticket> orphans_;
};

}  // namespace kuvo::limits
