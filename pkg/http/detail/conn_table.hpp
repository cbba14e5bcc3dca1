#pragma once

// Private to pkg/http: the open connections by client address, and which one gives way when they
// reach the server's limit.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kuvo::http::detail {

// Every open connection, upgraded WebSockets included, counted by address group. At the limit
// the address holding the most connections gives way, whatever its connections are doing, so
// that many users behind one address keep every slot they like while there is room, and no
// address keeps the others out by keeping its connections busy. A newcomer counts with its own
// address: when that address already holds as many as any other, one of its own gives way.
//
// Within the address that gives way, an idle connection goes before one in the middle of a
// request or a message, and an HTTP connection before a WebSocket (a chat socket is meant to
// wait long between messages); among equals the one idle longest, or furthest behind in its
// request (whose request started first), goes first. The choice costs the same at any number of
// connections: the address comes from a ranking kept as connections open and end, and within it
// at most kSample connections next to a hand that moves on are compared (every one of them when
// the address holds no more), so a large address gives way in about that order.
//
// Going idle and busy is a store on the connection's own slot, so a request takes no lock; the
// table is locked when a connection opens or ends, and when one has to give way.
class ConnTable {
  struct State;

 public:
  class Slot;
  enum Kind { kHttp = 0, kWebSocket = 1 };
  // Connections of the address giving way compared at each choice.
  static constexpr std::size_t kSample = 64;

  // A place in the count, kept for a newcomer while the connection that gives way for it ends.
  // Given back unless a connection opens with it.
  class Room {
   public:
    Room() = default;
    // g++ 12 at -O1 under ThreadSanitizer (make test-tsan) takes the move out of an empty
    // std::optional<Room> for a read of its unmade pointer, on a path where the optional's flag
    // already rules the move out; the warning is switched off for this one move and nowhere else.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    Room(Room&& o) noexcept : state_(std::move(o.state_)) {}
#pragma GCC diagnostic pop
    Room& operator=(Room&& o) noexcept;
    ~Room();

   private:
    friend class ConnTable;
    explicit Room(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  // The connection that gives way, taken from the choice, and its kind.
  struct Shed {
    bool taken = false;          // false when nothing can give way
    std::shared_ptr<void> conn;  // empty when its object is already going away
    Kind kind = kHttp;
  };

  ConnTable() : state_(std::make_shared<State>()) {}

  // Counts a new connection of the group, idle from now on. `conn` is what TakeShed hands back.
  // The connection leaves the count when it closes (Leave), or at the latest when the last copy
  // of the slot goes. With a room, the connection takes that place instead of a new one.
  std::shared_ptr<Slot> Open(std::string group, std::weak_ptr<void> conn);
  std::shared_ptr<Slot> Open(std::string group, std::weak_ptr<void> conn, Room room);
  // Open connections, and places kept for newcomers.
  int Count() const { return state_->count.load(std::memory_order_relaxed); }
  // The connection waits for its next request or message; one already idle counts as idle from
  // now.
  static void Idle(Slot& s);
  // A request or a message is under way, from now.
  static void Busy(Slot& s);
  // The connection became the WebSocket `ws`, busy until its handshake is done.
  static void Upgraded(Slot& s, std::weak_ptr<void> ws);
  // The connection closed: it leaves the count (once; later calls do nothing).
  static void Leave(Slot& s);
  // What holds the slot now (the connection, or the WebSocket it became), and its kind.
  static std::pair<Kind, std::shared_ptr<void>> Holder(Slot& s);
  // The connection that gives way for a newcomer of `group`; it no longer takes part in the
  // choice. Once it has left the count, `made` runs with the place it held, which is the
  // newcomer's from then on (it runs at once, on this thread, when the connection has already
  // left). Nothing taken when no open connection is left to choose; `made` does not run then.
  Shed TakeShed(std::string_view group, std::move_only_function<void(Room)> made);

 private:
  struct Peer {
    std::vector<Slot*> standing;  // its connections that may still give way
    std::size_t hand = 0;         // where the next choice starts looking
    std::size_t slots = 0;        // its connections in the count, giving way or not
  };
  struct State {
    std::mutex mu;
    std::unordered_map<std::string, Peer> peers;
    // Every group, by the connections it holds that may still give way.
    std::set<std::pair<std::size_t, Peer*>> ranked;
    std::atomic<int> count{0};
    // Orders the moments connections went idle or busy.
    std::atomic<std::int64_t> clock{0};

    // Adds or drops the slot among its group's standing connections; the caller holds mu.
    void Stand(Slot& s);
    void Unstand(Slot& s);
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
  static constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

  std::shared_ptr<State> state_;
  const std::string group_;
  // When it last went idle or busy, by the state's clock, times two, plus one while busy.
  std::atomic<std::int64_t> mark_{0};
  // Guarded by the state's mutex.
  std::weak_ptr<void> conn_;
  Kind kind_ = kHttp;
  Peer* peer_ = nullptr;
  std::size_t index_ = kNoIndex;  // in the peer's standing connections
  bool left_ = false;
  // Set once it was chosen to give way: its place goes to the newcomer.
  std::move_only_function<void(Room)> made_;
};

}  // namespace kuvo::http::detail
