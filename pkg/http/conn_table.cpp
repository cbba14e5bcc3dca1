// Which connection gives way when the server's connections reach their limit.

#include "pkg/http/detail/conn_table.hpp"

namespace kuvo::http::detail {

std::shared_ptr<ConnTable::Slot> ConnTable::Open(std::string group, std::weak_ptr<void> conn) {
  auto slot = std::make_shared<Slot>(state_, std::move(group), std::move(conn));
  Idle(*slot);
  State& st = *state_;
  std::lock_guard lock(st.mu);
  Peer& p = st.peers[slot->group_];
  st.ranked.erase({p.conns.size(), &p});
  slot->peer_ = &p;
  slot->at_ = p.conns.insert(p.conns.end(), slot.get());
  st.ranked.insert({p.conns.size(), &p});
  st.count.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

void ConnTable::Idle(Slot& s) {
  s.idle_since_.store(s.state_->clock.fetch_add(1, std::memory_order_relaxed) + 1,
                      std::memory_order_relaxed);
}

void ConnTable::Busy(Slot& s) { s.idle_since_.store(0, std::memory_order_relaxed); }

void ConnTable::Upgraded(Slot& s, std::weak_ptr<void> ws) {
  Busy(s);
  std::lock_guard lock(s.state_->mu);
  s.kind_ = kWebSocket;
  s.conn_ = std::move(ws);
}

ConnTable::Shed ConnTable::TakeShed() {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  for (Kind kind : {kHttp, kWebSocket}) {
    for (auto it = st.ranked.rbegin(); it != st.ranked.rend(); ++it) {
      for (;;) {
        Slot* oldest = nullptr;
        std::int64_t since = 0;
        for (Slot* s : it->second->conns) {
          const std::int64_t t = s->idle_since_.load(std::memory_order_relaxed);
          if (s->kind_ == kind && t != 0 && (oldest == nullptr || t < since)) {
            oldest = s;
            since = t;
          }
        }
        if (oldest == nullptr) break;
        // Taken only while still idle since then; otherwise look again.
        if (!oldest->idle_since_.compare_exchange_strong(since, 0)) continue;
        // A connection whose object is already gone is on its way out and frees its place anyway.
        if (auto conn = oldest->conn_.lock()) return Shed{std::move(conn), kind};
      }
    }
  }
  return Shed{};
}

void ConnTable::State::Leave(Slot& s) {
  std::lock_guard lock(mu);
  Peer& p = *s.peer_;
  ranked.erase({p.conns.size(), &p});
  p.conns.erase(s.at_);
  if (p.conns.empty()) {
    peers.erase(s.group_);
  } else {
    ranked.insert({p.conns.size(), &p});
  }
  count.fetch_sub(1, std::memory_order_relaxed);
}

ConnTable::Slot::~Slot() {
  if (peer_ != nullptr) state_->Leave(*this);
}

}  // namespace kuvo::http::detail
