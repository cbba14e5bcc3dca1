#include "internal/tool/executor.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "internal/schema/schema.hpp"
#include "internal/storage/told.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr timefmt::Duration kMaxWaitCap = std::chrono::seconds(300);
constexpr int kMaxTryCap = 5;
constexpr std::size_t kMaxInputBytes = 65536;
// Far beyond any sensible backoff; keeps the conversion to nanoseconds from overflowing.
constexpr std::int64_t kMaxBackoffMs = std::int64_t{1} << 40;
// An idle handler thread ends after this long without work.
constexpr auto kIdleThread = std::chrono::seconds(30);

std::int64_t wholeMs(timefmt::Duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

// The seal a confirmation form carries, taken out of the output. Only a built-in tool's form
// can seal: any other tool's output is what its server or author answered, handed on whole.
json takeSeal(json& output) {
  if (!output.is_object()) return nullptr;
  auto form = output.find("confirm");
  if (form == output.end() || !form->is_object()) return nullptr;
  auto seal = form->find(consent::kSealKey);
  if (seal == form->end()) return nullptr;
  json out = std::move(*seal);
  form->erase(seal);
  return out;
}

// The link of the chain that carries a FailedError, or no error.
Error failedLink(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    const std::any* p = e.Payload();
    if (p != nullptr && p->has_value() && std::any_cast<FailedError>(p) != nullptr) return e;
  }
  return {};
}

// What one attempt hands back from the thread that runs the handler. The caller may stop
// waiting for it at the attempt's limit; the handler's thread keeps its own reference, so a late
// finish writes into memory that is still alive and is then dropped with it.
struct AttemptState {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;   // the handler returned (or threw)
  bool ctx_ended = false;  // the attempt's context ended first
  kuvo::Result<json> result;
};

class RecorderAdapter final : public Recorder {
 public:
  explicit RecorderAdapter(std::shared_ptr<audit::Logger> log) : log_(std::move(log)) {}
  void Record(const audit::Entry& e) override {
    if (log_) log_->Record(e);
  }

 private:
  std::shared_ptr<audit::Logger> log_;
};

}  // namespace

// A pool of handler threads that grows when every thread is busy, so a handler that ignores its
// deadline never holds up another call, and shrinks when threads stay idle. Threads are
// detached and keep the pool alive themselves; Close lets them finish and leave.
class Executor::Workers : public std::enable_shared_from_this<Workers> {
 public:
  // False when no thread could be started; the caller then runs the task itself.
  bool Submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (queue_.size() <= idle_) {
      cv_.notify_one();
      return true;
    }
    try {
      std::thread([self = shared_from_this()] { self->loop(); }).detach();
    } catch (const std::system_error&) {
      queue_.pop_back();
      return false;
    }
    return true;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        continue;
      }
      if (closed_) return;
      ++idle_;
      bool woke = cv_.wait_for(lock, kIdleThread, [&] { return !queue_.empty() || closed_; });
      --idle_;
      if (!woke) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::size_t idle_ = 0;                     // threads waiting for work; guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

void to_json(nlohmann::ordered_json& j, const Result& r) {
  j = nlohmann::ordered_json::object();
  j["toolId"] = r.ToolID;
  j["toolName"] = r.ToolName;
  j["output"] = r.Output;
  j["attempts"] = r.Attempts;
  j["durationMs"] = r.DurationMs;
  if (!r.UI.empty()) j["ui"] = r.UI;
}

std::shared_ptr<Recorder> AuditRecorder(std::shared_ptr<audit::Logger> log) {
  return std::make_shared<RecorderAdapter>(std::move(log));
}

std::string ResolveUI(const Tool* t) {
  if (t != nullptr && !t->UI.empty() && t->UI != kUIAuto) return t->UI.str();
  if (t == nullptr) return "json";
  std::size_t dot = t->Name.find('.');
  if (dot == std::string::npos) return "json";
  std::string prefix = unicode::ToLower(std::string_view(t->Name).substr(0, dot));
  if (prefix == "fs") return "file";
  if (prefix == "biz" || prefix == "memory" || prefix == "knowledge") return "table";
  if (prefix == "sys") return "code";
  if (prefix == "web") return "list";
  return "json";
}

Executor::Executor(std::shared_ptr<Registry> registry, std::shared_ptr<GrantStore> grants,
                   std::shared_ptr<Recorder> recorder, std::shared_ptr<event::Bus> bus,
                   timefmt::Duration max_wait, int max_try, std::shared_ptr<log::Logger> logger,
                   std::shared_ptr<const timefmt::Clock> clock)
    : reg_(std::move(registry)),
      grants_(std::move(grants)),
      audit_(std::move(recorder)),
      bus_(std::move(bus)),
      max_wait_(max_wait <= timefmt::Duration::zero() || max_wait > kMaxWaitCap ? kMaxWaitCap
                                                                                : max_wait),
      max_try_(max_try < 1 || max_try > kMaxTryCap ? kMaxTryCap : max_try),
      log_(logger ? std::move(logger) : log::Default()),
      clock_(std::move(clock)),
      workers_(std::make_shared<Workers>()) {
  if (!grants_) grants_ = NewGrantStore(Policy{PermRead | PermWrite | PermExecute});
}

Executor::~Executor() { workers_->Close(); }

std::shared_ptr<Executor> NewExecutor(std::shared_ptr<Registry> registry,
                                      std::shared_ptr<GrantStore> grants,
                                      std::shared_ptr<Recorder> recorder,
                                      std::shared_ptr<event::Bus> bus,
                                      timefmt::Duration max_wait, int max_try,
                                      std::shared_ptr<log::Logger> logger) {
  return std::make_shared<Executor>(std::move(registry), std::move(grants), std::move(recorder),
                                    std::move(bus), max_wait, max_try, std::move(logger));
}

timefmt::Time Executor::now() const {
  return clock_ ? clock_->Now() : std::chrono::system_clock::now();
}

kuvo::Result<Result> Executor::Execute(const Context& ctx, ExecuteRequest req) const {
  // A store-bound handler's database steps count from the call's start: looking the tool up is
  // one of them.
  const Context::Clock::time_point began = req.Began.value_or(Context::Clock::now());
  const timefmt::Time start = now();

  auto resolved = reg_->Resolve(ctx, req.Ref);
  if (!resolved) {
    record(req, nullptr, "error", resolved.error(), 0, start);
    return Fail(resolved.error());
  }
  auto t = std::make_shared<const Tool>(std::move(resolved->tool));
  Handler handler = std::move(resolved->handler);

  if (t->Status != kStatusEnabled) {
    record(req, t.get(), "error", ErrDisabled, 0, start);
    return Fail(ErrDisabled);
  }

  auto input = prepareInput(*t, req.Input);
  if (!input) {
    record(req, t.get(), "error", input.error(), 0, start);
    return Fail(input.error());
  }

  if (Error denied = grants_->PolicyFor(req.UserID).Authorize(t.get())) {
    record(req, t.get(), "denied", denied, 0, start);
    return Fail(denied);
  }

  // The handler learns the caller and the consent it acts on only from the request: stored
  // keys of those names never reach it.
  std::shared_ptr<const Tool> handed = t;
  const std::string user = unicode::TrimSpace(req.UserID);
  const auto stored = [&](std::string_view key) { return t->Config.contains(key); };
  const bool stored_request_keys =
      t->Config.is_object() &&
      (std::ranges::any_of(kCallerKeys, stored) || stored(consent::kSealKey));
  if (!user.empty() || stored_request_keys || !req.Seal.is_null()) {
    Tool copy = t->Clone();
    for (std::string_view key : kCallerKeys) copy.Config.erase(key);
    if (copy.Config.is_object()) copy.Config.erase(consent::kSealKey);
    if (!user.empty()) {
      copy.Config["userId"] = user;
      std::string conv = unicode::TrimSpace(req.ConversationID);
      if (!conv.empty()) copy.Config["conversationId"] = std::move(conv);
      if (!req.AddressGroup.empty()) copy.Config["addressGroup"] = req.AddressGroup;
    }
    if (!req.Seal.is_null()) copy.Config[consent::kSealKey] = req.Seal;
    handed = std::make_shared<const Tool>(std::move(copy));
  }

  auto shared_input = std::make_shared<const json>(std::move(*input));
  int attempts = 0;
  auto out = run(ctx, began, req, handed, handler, shared_input, attempts);
  if (!out) {
    record(req, t.get(), "error", out.error(), attempts, start);
    return Fail(out.error());
  }

  Result res;
  res.ToolID = t->ID;
  res.ToolName = t->Name;
  res.Output = std::move(*out);
  if (t->Kind == kKindBuiltin) res.Seal = takeSeal(res.Output);
  res.Attempts = attempts;
  res.DurationMs = wholeMs(now() - start);
  res.UI = ResolveUI(t.get());
  record(req, t.get(), "success", {}, attempts, start);
  publishExecuted(req, *t, res.DurationMs, attempts);
  return res;
}

kuvo::Result<json> Executor::prepareInput(const Tool& t, const json& input) const {
  static const json kEmpty = json::object();
  const json& in = input.is_null() ? kEmpty : input;
  if (jsonLen(in) > kMaxInputBytes) {
    return Fail(NewInputError(t.Name, {{"", "girdi çok büyük"}}));
  }
  json completed = schema::ApplyDefaults(t.InputSchema, in);
  auto violations = schema::Validate(t.InputSchema, completed);
  if (!violations.empty()) {
    std::vector<FieldError> errs;
    errs.reserve(violations.size());
    for (auto& v : violations) {
      errs.push_back({v.Path.empty() ? std::string("input") : std::move(v.Path),
                      std::move(v.Message)});
    }
    return Fail(NewInputError(t.Name, std::move(errs)));
  }
  return completed;
}

kuvo::Result<json> Executor::run(const Context& ctx, Context::Clock::time_point began,
                                 const ExecuteRequest& req,
                                 const std::shared_ptr<const Tool>& t, const Handler& h,
                                 const std::shared_ptr<const json>& input, int& attempts) const {
  timefmt::Duration limit = max_wait_;
  if (t->TimeoutMs > 0 && t->TimeoutMs <= wholeMs(max_wait_)) limit = milliseconds(t->TimeoutMs);
  const std::int64_t retries = std::clamp<std::int64_t>(t->Retry.MaxAttempts, 0, kMaxTryCap);
  const int allowed = std::max(1, std::min(max_try_, static_cast<int>(retries) + 1));
  const milliseconds backoff(std::min(t->Retry.BackoffMs, kMaxBackoffMs));

  for (int i = 1;; ++i) {
    if (ctx.Done()) {
      attempts = i - 1;
      return Fail(ctx.Err());
    }
    auto out = runOnce(ctx, began, req, t, h, input, limit);
    attempts = i;
    if (out) return out;
    Error err = out.error();
    if (errors::Is(err, ErrCanceled) || errors::Is(err, ErrDeadlineExceeded)) return Fail(err);
    const FailedError* failed = errors::As<FailedError>(err);
    if (failed == nullptr || !failed->Retryable()) return Fail(err);
    if (i >= allowed) return Fail(err);
    if (Error ended = SleepCtx(ctx, backoff)) return Fail(ended);
    log_->Warn("tool yeniden deneniyor", {{"tool", t->Name}, {"deneme", i + 1}, {"err", err}});
  }
}

kuvo::Result<json> Executor::runOnce(const Context& ctx, Context::Clock::time_point began,
                                     const ExecuteRequest& req,
                                     const std::shared_ptr<const Tool>& t, const Handler& h,
                                     const std::shared_ptr<const json>& input,
                                     timefmt::Duration limit) const {
  // The handler tells through its context when it begins to change something (BeginChange):
  // from then on the attempt waits for its answer, so a call told that it failed or timed out
  // has changed nothing, and one that changed something is told what it did.
  auto waiter = std::make_shared<Waiter>();
  auto [actx, cancel] = WithWaiter(
      ctx, waiter,
      Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(limit));
  // A store-bound handler's steps end within their bound of the call's start, so a slow lookup
  // of the record shortens them rather than delaying the answer. Only the handler's context
  // ends then: the attempt waits on for the answer it settles by that end.
  Context hctx = actx;
  CancelFunc hcancel = [] {};
  if (auto within = StoreBoundOf(h)) {
    std::tie(hctx, hcancel) =
        WithDeadline(actx, began + std::chrono::duration_cast<Context::Clock::duration>(*within));
  }
  if (req.Progress) req.Progress("başlıyor", 0);

  auto st = std::make_shared<AttemptState>();
  auto task = [st, h, t, input, hctx, log = log_] {
    kuvo::Result<json> r;
    std::string panic;
    bool panicked = false;
    try {
      r = h(hctx, *t, *input);
    } catch (const std::exception& e) {
      panicked = true;
      panic = e.what();
    } catch (...) {
      panicked = true;
      panic = "bilinmeyen istisna";
    }
    if (panicked) {
      log->Error("tool panikledi", {{"tool", t->Name}, {"panic", panic}});
      r = Fail(NewFailedError(t->Name, "panik: " + panic));
    }
    {
      std::lock_guard lock(st->mu);
      st->result = std::move(r);
      st->finished = true;
    }
    st->cv.notify_all();
  };
  // A handler that cannot block runs right here; its result is then already in st.
  if (IsNonBlocking(h) || !workers_->Submit(task)) task();
  auto stop = actx.AfterFunc([st, waiter] {
    if (!waiter->StopWaiting()) return;  // a change under way: its answer is waited for
    {
      std::lock_guard lock(st->mu);
      st->ctx_ended = true;
    }
    st->cv.notify_all();
  });

  kuvo::Result<json> out;
  bool finished = false;
  {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->finished || st->ctx_ended; });
    finished = st->finished;
    if (finished) out = std::move(st->result);
  }
  stop();
  hcancel();
  cancel();

  const Error caller_end = ctx.Err();
  const bool caller_deadline = caller_end && errors::Is(caller_end, ErrDeadlineExceeded);
  const bool caller_cancel = caller_end && errors::Is(caller_end, ErrCanceled);
  if (!finished) {
    // Abandoned at the limit (or when the caller gave up) before it began any change: it may
    // begin none now, and whatever it returns later is lost.
    if (caller_cancel) return Fail(caller_end);
    return Fail(NewFailedError(t->Name, "zaman aşımı",
                               caller_deadline ? caller_end : ErrDeadlineExceeded));
  }
  if (out) return out;

  Error err = out.error();
  // A handler that began its change tells how it ended, though the limit passed meanwhile: a
  // time-out would say that nothing was changed. One refused its change for the limit changed
  // nothing, in whatever words it says so.
  const bool changing = waiter->Changing();
  const bool refused = waiter->Refused();
  if (refused && caller_cancel) return Fail(caller_end);
  if (!changing && (refused || errors::Is(err, ErrDeadlineExceeded) || caller_deadline)) {
    return Fail(NewFailedError(t->Name, "zaman aşımı",
                               errors::Is(err, ErrDeadlineExceeded) || caller_deadline
                                   ? err
                                   : ErrDeadlineExceeded));
  }
  if (errors::Is(err, ErrCanceled) || caller_cancel) return Fail(err);
  // A store that failed is told in the house's words, whatever text the handler built around
  // the driver's, which name the database: the model and the caller read the result.
  if (storage::Failed(err)) {
    log_->Warn("tool veritabanı hatası", {{"tool", t->Name}, {"user", req.UserID}, {"err", err}});
    return Fail(NewFailedError(t->Name, std::string(storage::Told(err)), err));
  }
  if (errors::Is(err, ErrBlockedTarget)) {
    return Fail(NewFailedError(
        t->Name, "hedef adres güvenlik nedeniyle engellendi (iç ağ/özel adres)", err));
  }
  if (errors::Is(err, ErrHTTPDisabled)) {
    return Fail(
        NewFailedError(t->Name, "uzak tool çalıştırma kapalı (TOOL_HTTP_ENABLED=false)", err));
  }
  if (errors::Is(err, ErrRemoteRejected)) {
    return Fail(NewFailedError(t->Name, "uzak servis isteği reddetti (4xx)", err));
  }
  if (Error failed = failedLink(err)) return Fail(failed);
  log_->Warn("tool hata döndürdü", {{"tool", t->Name}, {"user", req.UserID}, {"err", err}});
  return Fail(NewFailedError(t->Name, "tool hata döndürdü", err));
}

void Executor::record(const ExecuteRequest& req, const Tool* t, std::string_view result,
                      const Error& err, int attempts, timefmt::Time start) const {
  if (!audit_) return;
  audit::Entry e;
  e.Action = "tool.execute";
  std::string actor = unicode::TrimSpace(req.Actor);
  e.Actor = actor == "user" || actor == "agent" ? actor : "system";
  e.UserID = unicode::TrimSpace(req.UserID);
  e.ConversationID = unicode::TrimSpace(req.ConversationID);
  if (t != nullptr) e.Target = t->Name;
  e.Result = std::string(result);
  if (err) e.Detail = audit::Sanitize(err.Message(), 300);
  e.Meta = json{{"ref", req.Ref}, {"attempts", attempts}, {"elapsedMs", wholeMs(now() - start)}};
  if (t != nullptr) e.Meta["risk"] = t->Risk.str();
  try {
    audit_->Record(e);
  } catch (...) {
    // The audit sink has no say in the call's outcome.
  }
}

void Executor::publishExecuted(const ExecuteRequest& req, const Tool& t,
                               std::int64_t duration_ms, int attempts) const {
  if (!bus_) return;
  event::Event ev;
  ev.Type = event::kToolExecuted;
  ev.UserID = unicode::TrimSpace(req.UserID);
  ev.ConversationID = unicode::TrimSpace(req.ConversationID);
  ev.Data = json{{"tool", t.Name}, {"durationMs", duration_ms}, {"attempts", attempts}};
  bus_->Publish(Context::Background(), std::move(ev));
}

}  // namespace kuvo::tool
