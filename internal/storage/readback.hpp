#pragma once

// Settling a write whose acknowledgement was lost: the database may have carried it out, or may
// still do so, so the caller reads it back before telling anyone that it was or was not kept.
// Free of the driver's headers, so the services that settle their own writes pay nothing for it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <tuple>
#include <utility>

#include "internal/storage/errors.hpp"
#include "pkg/ctx/context.hpp"

namespace kuvo::storage {

// The cause of a write's failure when nobody can tell whether the database kept it: its
// acknowledgement was lost and reading it back did not answer in time. Trying the same write
// again later is safe where the write is kept once (the same id, the same content); until then
// it is neither saved nor unsaved. Its own cause is ErrUnavailable.
inline const Error ErrOutcomeUnknown =
    errors::WithCause("storage: kaydın saklanıp saklanmadığı bilinmiyor", ErrUnavailable);

// How long a lost acknowledgement is read back for before the write is told as unknown: a
// database that stalls for a moment answers again well within it. A request's own writes are
// settled within the store's time-out instead (ReadBackBy), the default of which this is too.
inline constexpr std::chrono::seconds kReadBackWindow{10};

// write's failure told as unknown, with the read-back's own failure beside it.
inline Error OutcomeUnknown(const Error& write, const Error& read) {
  return errors::WithCause(
      write.Message() + " (saklanıp saklanmadığı bilinmiyor, geri okunamadı: " + read.Message() +
          ")",
      ErrOutcomeUnknown);
}

// write's failure told as unknown because reading it back found nothing while it may still land.
inline Error NotFoundYet(const Error& write) {
  return errors::WithCause(
      write.Message() +
          " (saklanıp saklanmadığı bilinmiyor: geri okumada bulunamadı, hâlâ yazılabilir)",
      ErrOutcomeUnknown);
}

// Whether a write that failed with err may still be carried out: its command went to the
// database and no answer came back (ErrNoReply), so it may yet be on its way. A write refused
// before it was sent, or answered by the database, can no longer land.
inline bool MayLand(const Error& err) { return errors::Is(err, ErrNoReply); }

// Whether a write that failed with err never left this process (ErrNotSent, a closed
// connection, a context that ended first): nothing of it was, or will be, carried out.
inline bool NotSent(const Error& err) {
  return errors::Is(err, ErrNotSent) || errors::Is(err, ErrClosed) ||
         errors::Is(err, ErrCanceled) || errors::Is(err, ErrDeadlineExceeded);
}

// Settles a write that failed with `write` by reading it back until `until`: `read` says
// whether the write is kept (true) or not (false), with a context that ends by `until`. A read
// that fails, or finds nothing of a write that may still land, is asked again after a pause that
// doubles up to a second. Answers
//   - `write` itself at once, unread, when the write was never sent (NotSent): it failed;
//   - no error once a read finds the write: it was saved;
//   - `write` itself when a read does not find it and it can no longer land: it failed;
//   - an error of unknown outcome (cause ErrOutcomeUnknown) when `until` passes first, with the
//     last read having failed (OutcomeUnknown) or found nothing of a write that may still land
//     (NotFoundYet). With `until` already past, nothing is read.
// A write is thus told failed only when it can no longer land; until then it is unknown.
inline Error Settle(const Context& ctx, Context::Clock::time_point until, const Error& write,
                    const std::function<Result<bool>(const Context&)>& read) {
  if (NotSent(write)) return write;
  const bool may_land = MayLand(write);
  auto [rctx, cancel] = WithDeadline(ctx, until);
  std::chrono::milliseconds pause{100};
  Result<bool> kept = Fail(ErrDeadlineExceeded);
  while (!rctx.Done()) {
    kept = read(rctx);
    if (kept && (*kept || !may_land)) break;
    if (rctx.WaitFor(pause)) break;
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
  cancel();
  if (!kept) return OutcomeUnknown(write, kept.error());
  if (*kept) return {};
  return may_land ? NotFoundYet(write) : write;
}

// Asks `read` whether the write is kept (true), or not (false), until it answers (not finding
// the write is an answer here: Settle is what tells a write that may still land from one that
// failed): a read that
// fails is asked again after a pause that doubles up to a second, until ctx ends or `window`
// has passed. Every read gets a context that ends with them. When none answered, the last
// read's failure is handed back.
inline Result<bool> ReadBack(const Context& ctx, std::chrono::milliseconds window,
                             const std::function<Result<bool>(const Context&)>& read) {
  auto [rctx, cancel] = WithTimeout(ctx, window);
  std::chrono::milliseconds pause{100};
  Result<bool> kept;
  for (;;) {
    kept = read(rctx);
    if (kept || rctx.WaitFor(pause)) break;
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
  cancel();
  return kept;
}

// ReadBack that ends by `until`: a request settles its write within its own time, so what is
// left of it is the window. With nothing left the write is told unknown at once, unread.
inline Result<bool> ReadBackBy(const Context& ctx, Context::Clock::time_point until,
                               const std::function<Result<bool>(const Context&)>& read) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - Context::Clock::now());
  if (left <= std::chrono::milliseconds::zero()) return Fail(ErrDeadlineExceeded);
  return ReadBack(ctx, left, read);
}

// What is kept of the store's time-out for the answer once a request's database steps are over,
// so that the request is answered within the time-out (half of a time-out shorter than twice
// this).
inline constexpr std::chrono::milliseconds kAnswerRoom{100};

// How long after a request's start its database steps must end: `bound` (the store's
// time-out, or kReadBackWindow when that is zero or less) less the room for the answer. A plain
// length, for the tool executor, which may not depend on this library and counts it from the
// start of the call that runs the request.
inline std::chrono::nanoseconds StepsWithin(std::chrono::nanoseconds bound) {
  if (bound <= std::chrono::nanoseconds::zero()) bound = kReadBackWindow;
  return bound - std::min<std::chrono::nanoseconds>(kAnswerRoom, bound / 2);
}

// When the database steps of a request that began at `from` must end: StepsWithin(bound) from
// then.
inline Context::Clock::time_point StepsEnd(Context::Clock::time_point from,
                                           std::chrono::nanoseconds bound) {
  return from + std::chrono::duration_cast<Context::Clock::duration>(StepsWithin(bound));
}

// When a request whose database work starts now must be settled: StepsEnd from now.
inline Context::Clock::time_point SettleBy(std::chrono::nanoseconds bound) {
  return StepsEnd(Context::Clock::now(), bound);
}

// The database steps of one request, which share one deadline: the store's time-out (SettleBy)
// from the request's start, so that a read, a write and its read-back together end within it
// instead of each taking the whole of it in turn. The time the request spends outside the
// database (waiting for a model) is its own and is added to the deadline.
class Steps {
 public:
  Steps(const Context& ctx, std::chrono::nanoseconds bound) : outer_(ctx), by_(SettleBy(bound)) {
    std::tie(ctx_, cancel_) = WithDeadline(outer_, by_);
  }
  ~Steps() { cancel_(); }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  // The context of a database step: the request's, ending by the deadline.
  const Context& Ctx() const { return ctx_; }
  // The deadline, for a write's read-back (Settle).
  Context::Clock::time_point By() const { return by_; }
  // Runs fn(the request's own context) outside the database; what it took is added to the
  // deadline.
  template <class F>
  auto Outside(F&& fn) {
    const auto started = Context::Clock::now();
    auto out = std::forward<F>(fn)(outer_);
    by_ += Context::Clock::now() - started;
    cancel_();
    std::tie(ctx_, cancel_) = WithDeadline(outer_, by_);
    return out;
  }

 private:
  Context outer_;
  Context::Clock::time_point by_;
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace kuvo::storage
