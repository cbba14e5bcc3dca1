#include "pkg/ctx/context.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kuvo {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool cancellable = true;
  Error err;
  Error cause;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 0;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Unregisters this context from its parent once it ends, so long-lived parents do not
  // collect callbacks of children that are gone.
  std::function<bool()> detach_parent;
  // The caller waiting for the work run under this context, inherited from the parent; set
  // before the context is shared, never changed after.
  std::shared_ptr<Waiter> waiter;
};

struct ContextAccess {
  static const std::shared_ptr<Context::State>& state(const Context& c) { return c.s_; }
};

namespace {

void cancelState(const std::shared_ptr<Context::State>& s, Error err, Error cause) {
  std::map<uint64_t, std::function<void()>> callbacks;
  std::function<bool()> detach;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = err;
    s->cause = cause ? cause : err;
    callbacks.swap(s->callbacks);
    detach.swap(s->detach_parent);
  }
  s->cv.notify_all();
  if (detach) detach();
  for (auto& [id, fn] : callbacks) fn();
}

// One thread that ends contexts whose deadline has come. Weak references let a context that
// was dropped before its deadline go away without waiting.
//
// The thread is never joined: it may be in the middle of ending a context while the process
// exits, and exit handlers destroy the globals, ErrDeadlineExceeded among them. So it reads
// nothing that exit destroys: the timer itself is never destroyed, and it keeps its own
// reference to the error, which the global's destruction then cannot free.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process; never joined
    return *t;
  }
  void Add(Context::Clock::time_point t, std::weak_ptr<Context::State> s) {
    bool sooner;
    {
      std::lock_guard lock(mu_);
      // The thread waits for the first deadline and looks at the queue again after each one,
      // so only a deadline that comes before all the others needs to wake it.
      const auto at = queue_.emplace(t, std::move(s));
      sooner = at == queue_.begin();
    }
    if (sooner) cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) cancelState(s, expired_, {});
      lock.lock();
    }
  }
  const Error expired_ = ErrDeadlineExceeded;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

// waiter null: the parent's.
std::shared_ptr<Context::State> childOf(const Context& parent,
                                        std::optional<Context::Clock::time_point> deadline,
                                        std::shared_ptr<Waiter> waiter = nullptr) {
  auto s = std::make_shared<Context::State>();
  s->waiter = waiter ? std::move(waiter) : ContextAccess::state(parent)->waiter;
  auto pd = parent.Deadline();
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  std::weak_ptr<Context::State> weak = s;
  auto detach = parent.AfterFunc([weak, parent] {
    if (auto c = weak.lock()) cancelState(c, parent.Err(), parent.Cause());
  });
  bool done;
  {
    // The parent may end it on another thread from the moment the callback is in.
    std::lock_guard lock(s->mu);
    done = s->done;
    if (!done) s->detach_parent = std::move(detach);
  }
  if (deadline && !done) {
    if (*deadline <= Context::Clock::now()) {
      cancelState(s, ErrDeadlineExceeded, {});
    } else {
      DeadlineTimer::Get().Add(*deadline, weak);
    }
  }
  return s;
}

}  // namespace

Context::Context() : Context(Background()) {}

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(bg);
}

bool Context::Done() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  std::lock_guard lock(s_->mu);
  return s_->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(s_->mu);
  if (!s_->cancellable) {
    lock.unlock();
    std::this_thread::sleep_until(t);
    return false;
  }
  return s_->cv.wait_until(lock, t, [&] { return s_->done; });
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

std::function<bool()> Context::AfterFunc(std::function<void()> fn) const {
  std::unique_lock lock(s_->mu);
  if (!s_->cancellable) return [] { return false; };
  if (s_->done) {
    lock.unlock();
    fn();
    return [] { return false; };
  }
  uint64_t id = s_->next_id++;
  s_->callbacks.emplace(id, std::move(fn));
  std::weak_ptr<State> weak = s_;
  return [weak, id] {
    auto s = weak.lock();
    if (!s) return false;
    std::lock_guard lock(s->mu);
    return s->callbacks.erase(id) > 0;
  };
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = childOf(parent, std::nullopt);
  return {Context(s), [s] { cancelState(s, ErrCanceled, {}); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = childOf(parent, std::nullopt);
  return {Context(s), [s](Error cause) { cancelState(s, ErrCanceled, std::move(cause)); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point t) {
  auto s = childOf(parent, t);
  return {Context(s), [s] { cancelState(s, ErrCanceled, {}); }};
}

Context WithoutCancel(const Context&) { return Context::Background(); }

bool Waiter::StopWaiting() {
  std::lock_guard lock(mu_);
  if (changing_) return false;
  gone_ = true;
  return true;
}

bool Waiter::Changing() const {
  std::lock_guard lock(mu_);
  return changing_;
}

bool Waiter::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

bool Waiter::begin() {
  std::lock_guard lock(mu_);
  if (gone_) {
    refused_ = true;
    return false;
  }
  changing_ = true;
  return true;
}

void Waiter::refuse() {
  std::lock_guard lock(mu_);
  if (!changing_) refused_ = true;
}

std::pair<Context, CancelFunc> WithWaiter(const Context& parent, std::shared_ptr<Waiter> waiter,
                                          std::optional<Context::Clock::time_point> deadline) {
  auto s = childOf(parent, deadline, std::move(waiter));
  return {Context(s), [s] { cancelState(s, ErrCanceled, {}); }};
}

Error BeginChange(const Context& ctx) {
  const auto& waiter = ContextAccess::state(ctx)->waiter;
  if (Error ended = ctx.Err()) {
    if (waiter) waiter->refuse();
    return ended;
  }
  if (waiter && !waiter->begin()) return ErrCanceled;
  return {};
}

}  // namespace kuvo
