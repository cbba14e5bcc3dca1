#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/errors/errors.hpp"

namespace kuvo {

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

// Sleeps for d unless ctx ends first; returns ctx.Err() when it ended, else no error.
template <class Rep, class Period>
Error SleepCtx(const Context& ctx, std::chrono::duration<Rep, Period> d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace kuvo
