#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/errors/errors.hpp"

namespace kuvo {

class Waiter;

// Returned by Err() of a context that was cancelled, and of one whose deadline passed.
inline const Error ErrCanceled = errors::New("context canceled");
inline const Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

// Cancellation, a deadline and the cause of the end, in a tree: ending a context ends every
// context derived from it. Blocking work waits on it rather than sleeping. Copies share state;
// every member is safe to call from any thread.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context, so records can hold a context before they are given one.
  Context();

  // A context that never ends.
  static Context Background();

  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded, or no error while the context is live.
  Error Err() const;
  // The cause given to the cancel function (WithCancelCause), else the same as Err().
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or the time passes; true when it ended.
  bool WaitUntil(Clock::time_point t) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  void Wait() const;

  // Runs fn once when the context ends: at once on this thread if it already has, else on the
  // thread that ends it. The returned function unregisters fn and reports whether it did so
  // before fn ran.
  std::function<bool()> AfterFunc(std::function<void()> fn) const;

  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  friend struct ContextAccess;
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point t);
template <class Rep, class Period>
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::duration<Rep, Period> d) {
  return WithDeadline(parent, Context::Clock::now() +
                                  std::chrono::duration_cast<Context::Clock::duration>(d));
}
// A context that never ends and has no deadline, for work that must outlive its caller.
Context WithoutCancel(const Context& parent);

// The caller's side of work it may stop waiting for before the work ends (a tool's handler that
// runs on under its time limit): the work and the caller agree once on which came first, the
// work's change or the caller's giving up. So a caller told that the work failed or timed out
// knows that nothing was changed, and work that changed something is waited for and told.
class Waiter {
 public:
  // The caller gives up waiting. False when the work has already begun its change: the caller
  // must then wait for the work's answer and tell it.
  bool StopWaiting();
  // Whether the work began its change.
  bool Changing() const;
  // Whether the work was refused a change (its caller had stopped waiting or its context had
  // ended), so that it changed nothing for that reason, whatever error it then returned.
  bool Refused() const;

 private:
  friend Error BeginChange(const Context& ctx);
  bool begin();
  void refuse();

  mutable std::mutex mu_;
  bool changing_ = false;
  bool gone_ = false;
  bool refused_ = false;
};

// WithCancel, or WithDeadline when a deadline is given, and the context carries waiter to the
// work run under it and under every context derived from it (WithoutCancel excepted: work that
// must outlive its caller has no caller to tell).
std::pair<Context, CancelFunc> WithWaiter(
    const Context& parent, std::shared_ptr<Waiter> waiter,
    std::optional<Context::Clock::time_point> deadline = std::nullopt);

// Whether the work running under ctx may now change what it changes (a record, a file, a
// message): no error while its caller still waits, and from then on the caller waits for the
// work's answer whatever its limit; once the caller stopped waiting or ctx has ended, ctx's
// error (ErrCanceled when the caller gave up before ctx ended), and the work must then change
// nothing. Called at the last moment before the change, after every call to another peer (so
// the caller never waits on one past its limit), and under the lock that orders the change
// against others where there is one, so that what the work decided is what it changes.
Error BeginChange(const Context& ctx);

// Sleeps for d unless ctx ends first; returns ctx.Err() when it ended, else no error.
template <class Rep, class Period>
Error SleepCtx(const Context& ctx, std::chrono::duration<Rep, Period> d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace kuvo
