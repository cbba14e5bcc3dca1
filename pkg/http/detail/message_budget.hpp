#pragma once

// Private to pkg/http: the bytes of inbound WebSocket messages still arriving, and of outbound
// frames waiting for clients that do not read, per socket and in total.

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kuvo::http::detail {

// What the sockets of one server hold of messages they have not received whole (or of frames
// their clients have not taken). The total is shared, so at the total the socket holding the most
// gives way first: one that sends many large messages slowly (or reads slowly) cannot starve
// those that keep up.
class MessageBudget {
 public:
  explicit MessageBudget(std::size_t total) : total_(total) {}

  // The socket `who` now holds `bytes` of a message not yet whole (0 once it is whole or the
  // socket ends). Returns the sockets that give way so that the total holds, largest first: none,
  // or others holding more, or `who` itself when nobody holds more than it. Those are no longer
  // counted; their later calls return them again.
  std::vector<std::weak_ptr<void>> Hold(const void* who, const std::weak_ptr<void>& handle,
                                        std::size_t bytes);
  // Bytes counted now, over every socket.
  std::size_t Held() const;

 private:
  struct Entry {
    std::size_t bytes = 0;
    std::weak_ptr<void> handle;
  };
  void EraseLocked(const void* who);

  const std::size_t total_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::unordered_map<const void*, Entry> entries_;
  std::set<std::pair<std::size_t, const void*>> ranked_;  // by bytes held
};

}  // namespace kuvo::http::detail
