#pragma once

// Uploads that the store could not bring to an end while their request ran, kept to be settled
// in the background once it answers: a document answered as stored whose finishing write failed
// is finished, and whatever an upload that was not told saved may still leave in the store is
// taken out, for as long as its writes may still land. Nothing here waits for the store; the
// service works the list on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/ctx/context.hpp"
#include "pkg/limits/holders.hpp"
#include "pkg/limits/limits.hpp"

namespace kuvo::knowledge {

// An upload left unsettled, and what is left to do for it.
struct unsettledUpload {
  enum class Do {
    kFinish,   // finish it as its job would: its status is not "ready" yet
    kTakeOut,  // take out what landed of it, until its writes can no longer land
  };
  Do what = Do::kFinish;
  std::string id;         // the document
  std::string user;       // its account
  int chunks = 0;         // its chunk count
  bool leftover = false;  // left unfinished by an earlier run of the server
  // kTakeOut: until when a write of it may still land.
  std::chrono::steady_clock::time_point landsBy{};

  // The list's own: the order of arrival, and the pause before the next try.
  std::uint64_t seq = 0;
  std::chrono::milliseconds pause{0};
};

// The unsettled uploads, each with the time of its next try. Bounded per account and in total
// (limits::kUnsettledUploadsPerAccount, limits::kUnsettledUploadsTotal): what gives way is left
// for the repair at the next start.
class unsettledList {
 public:
  // Pause before the first try, doubled after each failed one up to the last.
  static constexpr std::chrono::milliseconds kFirstPause{200};
  static constexpr std::chrono::milliseconds kLongestPause{5000};

  // Keeps the upload, in place of one kept for the same document; its first try comes after
  // kFirstPause, or after twice its pause when it has one (it failed again after a try). An account at its bound gives way with its oldest upload, and at the total the
  // account holding the most does; those are added to *dropped. True when no thread works the
  // list: the caller starts one.
  bool Add(unsettledUpload u, std::vector<unsettledUpload>* dropped);
  // The upload whose try comes first, taken off the list once its time has come. Nothing when
  // the list is empty or ctx ended first: the thread working the list ends then, and the next
  // Add asks for a new one.
  std::optional<unsettledUpload> Next(const Context& ctx);
  // Puts back an upload Next handed out, tried again after twice its last pause; what gives
  // way for it, as in Add.
  void Again(unsettledUpload u, std::vector<unsettledUpload>* dropped);
  // The thread an Add asked for could not be started: the next Add asks for one again.
  void Unworked();
  std::size_t Size() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct held {
    unsettledUpload upload;
    Clock::time_point due;
  };
  // Both with mu_ held.
  void put(unsettledUpload u, std::vector<unsettledUpload>* dropped);
  void drop(std::uint64_t seq, std::vector<unsettledUpload>* out);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool working_ = false;  // a thread works the list
  std::uint64_t next_seq_ = 0;
  std::map<std::uint64_t, held> held_;                    // by seq
  std::map<std::string, std::uint64_t> by_id_;  // document -> seq
  limits::Holders holders_{limits::kUnsettledUploadsPerAccount, limits::kUnsettledUploadsTotal};
  std::set<std::pair<Clock::time_point, std::uint64_t>> due_;
};

}  // namespace kuvo::knowledge
