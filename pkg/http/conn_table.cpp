// Which connection gives way when the server's connections reach their limit.

#include "pkg/http/detail/conn_table.hpp"

#include <tuple>

namespace kuvo::http::detail {

namespace {

constexpr std::int64_t kBusy = 1;

// The moment of the slot's last change, marked busy or not. Every moment is a new one, so that
// of two connections the one that started its request first is always known.
std::int64_t Mark(std::atomic<std::int64_t>& clock, bool busy) {
  return (clock.fetch_add(1, std::memory_order_relaxed) + 1) * 2 + (busy ? kBusy : 0);
}

}  // namespace

ConnTable::Room& ConnTable::Room::operator=(Room&& o) noexcept {
  if (this != &o) {
    Room gone(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

ConnTable::Room::~Room() {
  if (state_) state_->count.fetch_sub(1, std::memory_order_relaxed);
}

void ConnTable::State::Stand(Slot& s) {
  Peer& p = *s.peer_;
  ranked.erase({p.standing.size(), &p});
  s.index_ = p.standing.size();
  p.standing.push_back(&s);
  ranked.insert({p.standing.size(), &p});
}

void ConnTable::State::Unstand(Slot& s) {
  if (s.index_ == Slot::kNoIndex) return;
  Peer& p = *s.peer_;
  ranked.erase({p.standing.size(), &p});
  Slot* last = p.standing.back();
  p.standing[s.index_] = last;
  last->index_ = s.index_;
  p.standing.pop_back();
  s.index_ = Slot::kNoIndex;
  if (!p.standing.empty()) ranked.insert({p.standing.size(), &p});
}

std::shared_ptr<ConnTable::Slot> ConnTable::Open(std::string group, std::weak_ptr<void> conn) {
  state_->count.fetch_add(1, std::memory_order_relaxed);
  return Open(std::move(group), std::move(conn), Room(state_));
}

std::shared_ptr<ConnTable::Slot> ConnTable::Open(std::string group, std::weak_ptr<void> conn,
                                                 Room room) {
  auto slot = std::make_shared<Slot>(state_, std::move(group), std::move(conn));
  Idle(*slot);
  State& st = *state_;
  std::lock_guard lock(st.mu);
  // The room's place in the count is the connection's from now on.
  room.state_.reset();
  Peer& p = st.peers[slot->group_];
  slot->peer_ = &p;
  ++p.slots;
  st.Stand(*slot);
  return slot;
}

void ConnTable::Idle(Slot& s) {
  s.mark_.store(Mark(s.state_->clock, false), std::memory_order_relaxed);
}

void ConnTable::Busy(Slot& s) {
  s.mark_.store(Mark(s.state_->clock, true), std::memory_order_relaxed);
}

void ConnTable::Upgraded(Slot& s, std::weak_ptr<void> ws) {
  Busy(s);
  std::lock_guard lock(s.state_->mu);
  s.kind_ = kWebSocket;
  s.conn_ = std::move(ws);
}

std::pair<ConnTable::Kind, std::shared_ptr<void>> ConnTable::Holder(Slot& s) {
  std::lock_guard lock(s.state_->mu);
  return {s.kind_, s.conn_.lock()};
}

void ConnTable::Leave(Slot& s) {
  std::move_only_function<void(Room)> made;
  State& st = *s.state_;
  {
    std::lock_guard lock(st.mu);
    if (s.left_ || s.peer_ == nullptr) return;
    s.left_ = true;
    st.Unstand(s);
    if (--s.peer_->slots == 0) st.peers.erase(s.group_);
    made = std::move(s.made_);
    // A connection that gave way hands its place to the newcomer it gave way for.
    if (!made) st.count.fetch_sub(1, std::memory_order_relaxed);
  }
  if (made) made(Room(s.state_));
}

ConnTable::Shed ConnTable::TakeShed(std::string_view group,
                                    std::move_only_function<void(Room)> made) {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  if (st.ranked.empty()) return Shed{};
  Peer* from = st.ranked.rbegin()->second;
  // Between equals the newcomer's own address gives way: what is already held was let in first.
  if (auto it = st.peers.find(std::string(group));
      it != st.peers.end() && it->second.standing.size() >= from->standing.size()) {
    from = &it->second;
  }
  // Compared by (busy, kind, moment): the smallest goes.
  auto key = [](const Slot* s) {
    const std::int64_t mark = s->mark_.load(std::memory_order_relaxed);
    return std::make_tuple(mark & kBusy, static_cast<int>(s->kind_), mark >> 1);
  };
  const std::size_t n = from->standing.size();
  const std::size_t look = std::min(n, kSample);
  const std::size_t start = from->hand % n;
  Slot* pick = nullptr;
  for (std::size_t i = 0; i < look; ++i) {
    Slot* s = from->standing[(start + i) % n];
    if (pick == nullptr || key(s) < key(pick)) pick = s;
  }
  from->hand = start + look;
  st.Unstand(*pick);
  pick->made_ = std::move(made);
  Shed shed{true, pick->conn_.lock(), pick->kind_};
  return shed;
}

ConnTable::Slot::~Slot() { Leave(*this); }

}  // namespace kuvo::http::detail
