#include "pkg/limits/slots.hpp"

namespace kuvo::limits {

Slots::Slots(int per_account, int total) : per_account_(per_account), total_(total) {}

int Slots::Held(std::string_view account) const {
  auto it = by_account_.find(std::string(account));
  return it == by_account_.end() ? 0 : it->second;
}

Slots::Taken Slots::Take(std::string_view account, std::string_view group) {
  const int mine = Held(account);
  if (held_ < total_) {
    if (mine >= per_account_) return {0, Refusal::kAccount, 0, false};
    const Ticket t = add(account, group);
    if (orphans_.empty()) return {t, Refusal::kNone, 0, false};
    // Work that gave way is still ending in the slot that is free by the count: wait for it.
    const Ticket ending = orphans_.front();
    orphans_.pop_front();
    tickets_.at(ending).orphan = false;
    link(ending, t);
    return {t, Refusal::kNone, 0, true};
  }
  if (mine >= per_account_) return {0, Refusal::kTotal, 0, false};
  const Ticket victim = chooseFor(account, group);
  if (victim == 0) return {0, Refusal::kTotal, 0, false};
  remove(tickets_.at(victim));
  const Ticket t = add(account, group);
  link(victim, t);
  return {t, Refusal::kNone, victim, true};
}

Slots::Ticket Slots::Release(Ticket t) {
  auto it = tickets_.find(t);
  if (it == tickets_.end()) return 0;
  ticketState& st = it->second;
  if (st.by == nullptr) {
    // It gave way: its slot goes to whoever waits for it.
    const Ticket next = st.successor;
    if (st.orphan) orphans_.erase(st.at_orphans);
    tickets_.erase(it);
    if (next != 0) hand(next);
    return next;
  }
  remove(st);
  tickets_.erase(it);
  if (waiting_.empty()) return 0;
  // The slot is free at once: the taker that has waited longest has it now, rather than wait
  // for the work that gives way for it, whose slot nobody waits for from then on.
  const Ticket next = waiting_.front();
  ticketState& gives = tickets_.at(tickets_.at(next).waits_for);
  gives.successor = 0;
  gives.orphan = true;
  gives.at_orphans = orphans_.insert(orphans_.end(), tickets_.at(next).waits_for);
  hand(next);
  return next;
}

void Slots::link(Ticket pred, Ticket succ) {
  tickets_.at(pred).successor = succ;
  ticketState& st = tickets_.at(succ);
  st.waits_for = pred;
  st.at_waiting = waiting_.insert(waiting_.end(), succ);
}

void Slots::hand(Ticket succ) {
  ticketState& st = tickets_.at(succ);
  if (st.waits_for == 0) return;
  waiting_.erase(st.at_waiting);
  st.waits_for = 0;
}

Slots::Ticket Slots::chooseFor(std::string_view account, std::string_view group_name) const {
  if (ranked_.empty()) return 0;
  const group* top = ranked_.rbegin()->second;
  auto mine = groups_.find(std::string(group_name));
  const group* own = mine == groups_.end() ? nullptr : &mine->second;
  const holder* heavy = nullptr;
  if (own != top && (own == nullptr ? 0 : own->tickets.size()) + 1 < top->tickets.size()) {
    // Another address holds the most: its heaviest account gives way.
    heavy = top->ranked.rbegin()->second;
  } else if (own != nullptr) {
    // The caller's own address holds as much as any: its accounts are weighed among themselves.
    const holder* candidate = own->ranked.rbegin()->second;
    auto me = own->holders.find(std::string(account));
    const std::size_t held = me == own->holders.end() ? 0 : me->second.tickets.size();
    if (held + 1 < candidate->tickets.size()) heavy = candidate;
  }
  // Whatever address it asks from, an account makes no account holding as many slots as itself
  // give way (nor its own work).
  if (heavy == nullptr || Held(account) >= Held(heavy->account)) return 0;
  return heavy->tickets.back();
}

Slots::Ticket Slots::add(std::string_view account, std::string_view group_name) {
  const Ticket t = ++last_;
  group& g = groups_[std::string(group_name)];
  if (g.name.empty()) g.name = group_name;
  holder& h = g.holders[std::string(account)];
  if (h.in == nullptr) {
    h.account = account;
    h.in = &g;
  }
  ranked_.erase({rankOf(g.tickets), &g});
  g.ranked.erase({rankOf(h.tickets), &h});
  ticketState& st = tickets_[t];
  st.by = &h;
  st.at_holder = h.tickets.insert(h.tickets.end(), t);
  st.at_group = g.tickets.insert(g.tickets.end(), t);
  g.ranked.insert({rankOf(h.tickets), &h});
  ranked_.insert({rankOf(g.tickets), &g});
  ++by_account_[std::string(account)];
  ++held_;
  return t;
}

void Slots::remove(ticketState& t) {
  holder& h = *t.by;
  group& g = *h.in;
  ranked_.erase({rankOf(g.tickets), &g});
  g.ranked.erase({rankOf(h.tickets), &h});
  h.tickets.erase(t.at_holder);
  g.tickets.erase(t.at_group);
  t.by = nullptr;
  auto count = by_account_.find(h.account);
  if (--count->second == 0) by_account_.erase(count);
  --held_;
  if (!h.tickets.empty()) {
    g.ranked.insert({rankOf(h.tickets), &h});
  } else {
    const std::string account = h.account;  // not a key inside the node it erases
    g.holders.erase(account);
  }
  if (!g.tickets.empty()) {
    ranked_.insert({rankOf(g.tickets), &g});
  } else {
    const std::string name = g.name;
    groups_.erase(name);
  }
}

}  // namespace kuvo::limits
