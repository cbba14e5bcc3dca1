#pragma once

// A record that others are stored under (a workflow's runs, a conversation's messages, a
// document's chunks) is deleted children first, and a write that adds a child finds its parent
// before it stores. Left to themselves the two cross: a write that found the parent stores its
// child after the delete removed the others, and the child outlives a delete told done. Parents
// keeps them apart within the process, by the parent's key: a delete waits for the writes already
// adding under its parent, and a write that comes while the delete runs waits for it to end, then
// finds the parent as the delete left it. Free of the driver's headers, as readback.hpp is.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/storage/errors.hpp"
#include "pkg/ctx/context.hpp"

namespace kuvo::storage {

// What a write or a delete gets when its context ends while it waits for the other: the
// database was not done with the other in the time its caller had, so nothing of it was sent.
inline const Error ErrParentBusy = errors::WithCause(
    "storage: kaydın silinmesi ya da altına yazılan kayıt bitmeden süre doldu", ErrNoTime);

namespace detail {

// What Parents follows, shared with the holds and with the wake-ups a waiter's context may still
// run after the waiter left.
struct parentsState {
  struct parent {
    int adding = 0;           // writes adding under it now
    bool deleting = false;    // its delete runs
    int deletes_waiting = 0;  // deletes waiting for the writes to end; new writes wait behind
    int waiting = 0;          // every waiter, so that the entry outlives none of them
  };
  // The entry goes once nothing holds or waits for the parent.
  void forgetIfIdle(const std::string& key) {
    auto it = parents.find(key);
    const parent& p = it->second;
    if (p.adding == 0 && !p.deleting && p.waiting == 0) parents.erase(it);
  }
  std::mutex mu;
  // Shared by every key: waits are short, and a wake-up only makes a waiter look again.
  std::condition_variable cv;
  std::unordered_map<std::string, parent> parents;
};

}  // namespace detail

// Deletes of parents and the writes that add under them, kept apart by the parent's key. A key
// is followed only while something holds it or waits for it. Thread-safe; its lock is a leaf,
// never held across a call out.
class Parents {
 public:
  // A write adding under a parent, or the parent's delete, under way: let go when it goes.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept
        : s_(std::move(o.s_)), key_(std::move(o.key_)), deleting_(o.deleting_) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
        key_ = std::move(o.key_);
        deleting_ = o.deleting_;
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

   private:
    friend class Parents;
    Hold(std::shared_ptr<detail::parentsState> s, std::string key, bool deleting)
        : s_(std::move(s)), key_(std::move(key)), deleting_(deleting) {}
    void release() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        detail::parentsState::parent& p = s_->parents.at(key_);
        if (deleting_) {
          p.deleting = false;
        } else {
          --p.adding;
        }
        s_->forgetIfIdle(key_);
      }
      s_->cv.notify_all();
      s_.reset();
    }

    std::shared_ptr<detail::parentsState> s_;
    std::string key_;
    bool deleting_ = false;
  };

  // A write about to add under the parent: waits while the parent's delete runs or waits for
  // writes already adding, then holds the parent against deletes. ErrParentBusy when ctx ends
  // first.
  Result<Hold> Adding(const Context& ctx, const std::string& key) { return enter(ctx, key, false); }
  // The parent's delete: writes that come from now on wait for it; it waits for those already
  // adding and for another delete of the parent, then holds the parent alone. ErrParentBusy when
  // ctx ends first.
  Result<Hold> Deleting(const Context& ctx, const std::string& key) {
    return enter(ctx, key, true);
  }
  // How many parents are held or waited for.
  std::size_t Followed() const {
    std::lock_guard lock(s_->mu);
    return s_->parents.size();
  }

 private:
  Result<Hold> enter(const Context& ctx, const std::string& key, bool deleting) {
    // The wake-up may still run on the thread that ends ctx after this returned: it holds the
    // state, not the object.
    auto stop = ctx.AfterFunc([s = s_] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    bool entered = false;
    {
      std::unique_lock lock(s_->mu);
      detail::parentsState::parent& p = s_->parents[key];
      ++p.waiting;
      if (deleting) ++p.deletes_waiting;
      auto free = [&] {
        return deleting ? p.adding == 0 && !p.deleting : !p.deleting && p.deletes_waiting == 0;
      };
      s_->cv.wait(lock, [&] { return free() || ctx.Done(); });
      entered = !ctx.Done();
      --p.waiting;
      if (deleting) --p.deletes_waiting;
      if (entered) {
        if (deleting) {
          p.deleting = true;
        } else {
          ++p.adding;
        }
      } else {
        s_->forgetIfIdle(key);
      }
    }
    stop();
    if (!entered) {
      // A delete that gave up lets the writes waiting behind it go.
      if (deleting) s_->cv.notify_all();
      return Fail(ErrParentBusy);
    }
    return Hold(s_, key, deleting);
  }

  std::shared_ptr<detail::parentsState> s_ = std::make_shared<detail::parentsState>();
};

}  // namespace kuvo::storage
