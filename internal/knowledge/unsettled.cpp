/*
 * Uploads are held by arrival number, with side indexes by due time, document and account that put
 * and drop change together under one mutex. Add and Again file an upload; Next sleeps until the
 * earliest is due, then removes and returns it. The working flag stays set while an upload is out,
 * so Add returns true only at first or after Next returned nothing or Unworked ran.
 */
#include "internal/knowledge/unsettled.hpp"

#include <algorithm>

namespace kuvo::knowledge {

bool unsettledList::Add(unsettledUpload u, std::vector<unsettledUpload>* dropped) {
  std::lock_guard lock(mu_);
  if (auto it = by_id_.find(u.id); it != by_id_.end()) drop(it->second, nullptr);
  u.seq = next_seq_++;
  // Repeated failures give 200, 400, 800, 1600, 3200, then 5000 ms.
  u.pause = u.pause > std::chrono::milliseconds::zero() ? std::min(u.pause * 2, kLongestPause)
                                                        : kFirstPause;
  put(std::move(u), dropped);
  cv_.notify_all();
  if (working_) return false;
  working_ = true;
  return true;
}

void unsettledList::Again(unsettledUpload u, std::vector<unsettledUpload>* dropped) {
  std::lock_guard lock(mu_);
  // A newer word on the same document came meanwhile; it stands.
  if (by_id_.contains(u.id)) return;
  // The seq is kept, so a retried upload does not count as newly arrived.
  u.pause = std::min(u.pause * 2, kLongestPause);
  put(std::move(u), dropped);
}

void unsettledList::put(unsettledUpload u, std::vector<unsettledUpload>* dropped) {
  if (auto gives_way = holders_.GivesWay(u.user)) drop(*gives_way, dropped);
  holders_.Add(u.user, u.seq);
  const Clock::time_point due = Clock::now() + u.pause;
  due_.insert({due, u.seq});
  by_id_[u.id] = u.seq;
  const std::uint64_t seq = u.seq;
  held_.emplace(seq, held{std::move(u), due});
}

void unsettledList::drop(std::uint64_t seq, std::vector<unsettledUpload>* out) {
  auto it = held_.find(seq);
  if (it == held_.end()) return;
  unsettledUpload& u = it->second.upload;
  // The key needs the exact due time stored at put; id and user are read before the move below
  // empties them.
  due_.erase({it->second.due, seq});
  by_id_.erase(u.id);
  holders_.Remove(u.user, seq);
  if (out != nullptr) out->push_back(std::move(u));
  held_.erase(it);
}

std::optional<unsettledUpload> unsettledList::Next(const Context& ctx) {
  auto stop = ctx.AfterFunc([this] {
    // Taking the mutex keeps this wake from falling between Next's check of ctx and its wait.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::optional<unsettledUpload> next;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (ctx.Done() || held_.empty()) {
        // Cleared under the lock that saw the list empty, so an Add right after it asks for a new
        // thread.
        working_ = false;
        break;
      }
      const auto [due, seq] = *due_.begin();
      if (due <= Clock::now()) {
        std::vector<unsettledUpload> taken;
        drop(seq, &taken);
        next = std::move(taken.front());
        break;
      }
      cv_.wait_until(lock, due);
    }
  }
  stop();
  return next;
}

void unsettledList::Unworked() {
  std::lock_guard lock(mu_);
  working_ = false;
}

std::size_t unsettledList::Size() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

}  // namespace kuvo::knowledge
