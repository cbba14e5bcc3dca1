#pragma once

// Private to pkg/http: what connections hold of something they all share, counted by client
// address group, within one total.

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kuvo::http::detail {

// What the connections of one server hold of something they all share (requests in progress,
// WebSocket messages still arriving, frames waiting for clients that do not read), counted per
// connection and per address group. At the total the group holding the most gives way, its
// connection holding the most first: one address that sends many large requests or messages
// slowly (or reads slowly) cannot starve the addresses that keep up, whichever of its connections
// it spreads them over. Every step costs the same at any number of connections.
//
// A connection that gave way is on its way out whatever it does meanwhile: it is not counted
// again, and every later call of its with more than 0 bytes names it again, until it has held 0
// (which every connection does once it ends).
class GroupBudget {
 public:
  explicit GroupBudget(std::size_t total) : total_(total) {}

  // The connection `who`, of the group, now holds `bytes` (0 once it holds nothing, or ends).
  // Returns the connections that give way so that the total holds: none, or others holding more,
  // or `who` itself. Between equals the caller's group, then the caller, gives way: what is held
  // already was let in first. Those are no longer counted, and a later call of theirs with more
  // than 0 bytes returns them again until they have held 0.
  std::vector<std::weak_ptr<void>> Hold(std::string_view group, const void* who,
                                        const std::weak_ptr<void>& handle, std::size_t bytes);
  // `who` holds nothing any more (as Hold with 0 bytes); returns what every connection held just
  // before, so that one who ends learns how full the total was in the same step.
  std::size_t Release(const void* who);
  // Bytes counted now, over every connection.
  std::size_t Held() const;
  // The total.
  std::size_t Total() const { return total_; }

 private:
  struct Group {
    std::string name;
    std::size_t bytes = 0;
    std::set<std::pair<std::size_t, const void*>> members;  // by bytes held
  };
  struct Entry {
    Group* group = nullptr;
    std::size_t bytes = 0;
    std::weak_ptr<void> handle;
  };
  void EraseLocked(const void* who);

  const std::size_t total_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::unordered_map<std::string, Group> groups_;
  std::set<std::pair<std::size_t, Group*>> ranked_;  // by bytes held
  std::unordered_map<const void*, Entry> entries_;
  std::unordered_set<const void*> gone_;  // gave way, not yet back to 0
};

}  // namespace kuvo::http::detail
