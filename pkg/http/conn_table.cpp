// Which connection gives way when the server's connections reach their limit.

#include "pkg/http/detail/conn_table.hpp"

#include "pkg/limits/limits.hpp"

namespace kuvo::http::detail {

std::string AddressGroup(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    return std::string("4") + std::string(b.begin(), b.end());
  }
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) {
    return AddressGroup(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  }
  const auto b = v6.to_bytes();
  constexpr std::size_t kPrefixBytes = limits::kConnectionAddressPrefixV6 / 8;
  return std::string("6") + std::string(b.begin(), b.begin() + kPrefixBytes);
}

std::shared_ptr<ConnTable::Slot> ConnTable::Open(std::string group, std::weak_ptr<void> conn) {
  auto slot = std::make_shared<Slot>(state_, std::move(group), std::move(conn));
  State& st = *state_;
  std::lock_guard lock(st.mu);
  Peer& p = st.peers[slot->group_];
  st.Unrank(p);
  ++p.conns;
  slot->peer_ = &p;
  slot->idle_ = true;
  slot->at_ = p.idle[kHttp].insert(p.idle[kHttp].end(), slot.get());
  st.Rank(p);
  st.count.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

void ConnTable::Idle(Slot& s) {
  State& st = *s.state_;
  std::lock_guard lock(st.mu);
  auto& idle = s.peer_->idle[s.kind_];
  if (s.idle_) {
    idle.splice(idle.end(), idle, s.at_);
    return;
  }
  Peer& p = *s.peer_;
  st.Unrank(p);
  s.idle_ = true;
  s.at_ = idle.insert(idle.end(), &s);
  st.Rank(p);
}

void ConnTable::Busy(Slot& s) {
  State& st = *s.state_;
  std::lock_guard lock(st.mu);
  if (!s.idle_) return;
  Peer& p = *s.peer_;
  st.Unrank(p);
  s.idle_ = false;
  p.idle[s.kind_].erase(s.at_);
  st.Rank(p);
}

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
    while (!st.ranked[kind].empty()) {
      Peer& p = *st.ranked[kind].rbegin()->second;
      st.Unrank(p);
      Slot& s = *p.idle[kind].front();
      p.idle[kind].pop_front();
      s.idle_ = false;
      st.Rank(p);
      // A connection whose object is already gone is on its way out and frees its place anyway.
      if (auto conn = s.conn_.lock()) return Shed{std::move(conn), kind};
    }
  }
  return Shed{};
}

void ConnTable::State::Leave(Slot& s) {
  std::lock_guard lock(mu);
  Peer& p = *s.peer_;
  Unrank(p);
  if (s.idle_) p.idle[s.kind_].erase(s.at_);
  --p.conns;
  if (p.conns == 0) {
    peers.erase(s.group_);
  } else {
    Rank(p);
  }
  count.fetch_sub(1, std::memory_order_relaxed);
}

ConnTable::Slot::~Slot() {
  if (peer_ != nullptr) state_->Leave(*this);
}

}  // namespace kuvo::http::detail
