#include "internal/llm/models.hpp"

#include <condition_variable>
#include <exception>
#include <optional>
#include <utility>

namespace kuvo::llm {

SharedModelList::SharedModelList(std::shared_ptr<Provider> provider, const Context& base)
    : provider_(std::move(provider)) {
  std::tie(base_, close_) = WithCancel(base);
}

SharedModelList::~SharedModelList() {
  close_();
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void SharedModelList::Join(const Context& ctx, Done done) {
  std::thread finished;
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    waiters_.emplace(id, waiter{std::move(done), nullptr});
    if (!running_) {
      running_ = true;
      // The thread before ended its fetch and is handing out that answer, if it has not ended.
      finished = std::move(thread_);
      thread_ = std::thread([this] { run(); });
    }
  }
  if (finished.joinable()) {
    // A waiter joining again from its own answer runs on that very thread.
    if (finished.get_id() == std::this_thread::get_id()) {
      finished.detach();
    } else {
      finished.join();
    }
  }
  // Registered after the waiter is listed, so that a context already ended removes it at once.
  auto unwatch = ctx.AfterFunc([this, id, ctx] { leave(id, ctx.Err()); });
  std::unique_lock lock(mu_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) {
    lock.unlock();
    unwatch();
    return;
  }
  it->second.unwatch = std::move(unwatch);
}

ModelList SharedModelList::List(const Context& ctx) {
  struct result {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ModelList> list;
  };
  auto r = std::make_shared<result>();
  Join(ctx, [r](const ModelList& list) {
    std::lock_guard lock(r->mu);
    r->list = list;
    r->cv.notify_all();
  });
  std::unique_lock lock(r->mu);
  r->cv.wait(lock, [&] { return r->list.has_value(); });
  return std::move(*r->list);
}

void SharedModelList::leave(std::uint64_t id, const Error& why) {
  Done done;
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    done = std::move(it->second.done);
    waiters_.erase(it);
    if (waiters_.empty() && cancel_fetch_) {
      abandoned_ = true;
      cancel = cancel_fetch_;
    }
  }
  if (cancel) cancel();
  done(Fail(why));
}

ModelList SharedModelList::fetch(const Context& ctx) {
  // The thread's own boundary: whatever the backend throws is its answer's error.
  try {
    return provider_->ListModels(ctx);
  } catch (const std::exception& e) {
    return Fail(errors::New(std::string("model listesi alınamadı: ") + e.what()));
  } catch (...) {
    return Fail(errors::New("model listesi alınamadı"));
  }
}

void SharedModelList::run() {
  for (;;) {
    Context fetch_ctx;
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      // A fetch ended for want of waiters is made again only for those who came since.
      if (waiters_.empty()) {
        running_ = false;
        return;
      }
      std::tie(fetch_ctx, cancel) = WithCancel(base_);
      cancel_fetch_ = cancel;
      abandoned_ = false;
    }
    ModelList list = fetch(fetch_ctx);
    std::map<std::uint64_t, waiter> served;
    bool again;
    {
      std::lock_guard lock(mu_);
      cancel_fetch_ = nullptr;
      again = abandoned_ && !base_.Done();
      if (!again) {
        served.swap(waiters_);
        running_ = false;
      }
    }
    cancel();
    if (again) continue;
    // Taken off the list, a waiter is answered here only, even when its context is ending now.
    for (auto& [id, w] : served) {
      if (w.unwatch) w.unwatch();
      w.done(list);
    }
    return;
  }
}

}  // namespace kuvo::llm
