#pragma once

// Private to pkg/http: the open connections by client address, and which one gives way when they
// reach the server's limit.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace kuvo::http::detail {

// Every open connection, upgraded WebSockets included, counted by address group. At the limit
// the connection idle longest of the address holding the most connections gives way: the ones
// from the address that holds the most go first, and many users behind one address keep every
// slot they like while there is room. An HTTP connection is idle while it has sent nothing since
// it opened or since its last answer; one in the middle of a request never gives way. A
// WebSocket, idle since it opened or since its last whole message, gives way only when no HTTP
// connection is idle: a chat socket is meant to wait long between messages.
//
// Going idle and busy is a store on the connection's own slot, so a request takes no lock; the
// table is locked when a connection opens or ends, and when one has to give way.
class ConnTable {
 public:
  class Slot;
  enum Kind { kHttp = 0, kWebSocket = 1 };
  struct Shed {
    std::shared_ptr<void> conn;  // empty when nothing is idle
    Kind kind = kHttp;
  };

  ConnTable() : state_(std::make_shared<State>()) {}

  // Counts a new connection of the group, idle from now on. `conn` is what TakeShed hands back.
  // The connection leaves the count when the last copy of the slot goes, wherever that is.
  std::shared_ptr<Slot> Open(std::string group, std::weak_ptr<void> conn);
  // Open connections.
  int Count() const { return state_->count.load(std::memory_order_relaxed); }
  // The connection waits for its next request or message and may give way from now on; one
  // already idle counts as idle from now.
  static void Idle(Slot& s);
  // A request or a message is under way: the connection does not give way.
  static void Busy(Slot& s);
  // The connection became the WebSocket `ws`, busy until its handshake is done.
  static void Upgraded(Slot& s, std::weak_ptr<void> ws);
  // The connection that gives way, no longer idle.
  Shed TakeShed();

 private:
  struct Peer {
    std::list<Slot*> conns;
  };
  struct State {
    std::mutex mu;
    std::unordered_map<std::string, Peer> peers;
    // Every group, by the connections it holds.
    std::set<std::pair<std::size_t, Peer*>> ranked;
    std::atomic<int> count{0};
    // Orders the moments connections went idle.
    std::atomic<std::int64_t> clock{0};

    void Leave(Slot& s);
  };

  std::shared_ptr<State> state_;
};

class ConnTable::Slot {
 public:
  Slot(std::shared_ptr<State> state, std::string group, std::weak_ptr<void> conn)
      : state_(std::move(state)), group_(std::move(group)), conn_(std::move(conn)) {}
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  friend class ConnTable;
  std::shared_ptr<State> state_;
  std::string group_;
  // When it went idle by the state's clock; 0 while busy.
  std::atomic<std::int64_t> idle_since_{0};
  // Guarded by the state's mutex.
  std::weak_ptr<void> conn_;
  Kind kind_ = kHttp;
  Peer* peer_ = nullptr;
  std::list<Slot*>::iterator at_;
};

}  // namespace kuvo::http::detail
