#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "internal/event/event.hpp"

namespace kuvo::event {
namespace {

constexpr int kDefaultQueueSize = 256;
constexpr auto kHandlerDeadline = std::chrono::seconds(5);

}  // namespace

MemoryBus::MemoryBus(std::shared_ptr<log::Logger> logger, int size)
    : log_(std::move(logger)),
      capacity_(static_cast<std::size_t>(size <= 0 ? kDefaultQueueSize : size)) {
  dispatcher_ = std::jthread([this] { dispatch(); });
}

MemoryBus::~MemoryBus() {
  // A bus must not be destroyed from one of its own handlers: the join below would wait for
  // the very thread that runs the destructor.
  Close();
}

std::shared_ptr<log::Logger> MemoryBus::logger() const { return log_ ? log_ : log::Default(); }

void MemoryBus::Publish(const Context& /*ctx*/, Event ev) {
  if (timefmt::IsZero(ev.At)) ev.At = timefmt::System().Now();
  bool dropped = false;
  {
    std::shared_lock lock(mu_);
    if (closed_) return;
    std::lock_guard qlock(qmu_);
    if (queue_.size() >= capacity_) {
      dropped = true;
    } else {
      // The dispatcher only sleeps on an empty queue; while it has work, it comes back for
      // this event without being woken.
      const bool was_empty = queue_.empty();
      queue_.push_back(std::move(ev));
      if (was_empty) qcv_.notify_all();
    }
  }
  if (dropped) logger()->Warn("event dropped: queue full", {{"type", ev.Type}});
}

std::function<void()> MemoryBus::Subscribe(Type type, Handler handler) {
  std::unique_lock lock(mu_);
  const std::int64_t id = next_++;
  auto [it, inserted] = by_type_.try_emplace(std::move(type));
  it->second.emplace(id, std::move(handler));
  return remover(id, &it->first);
}

std::function<void()> MemoryBus::SubscribeAll(Handler handler) {
  std::unique_lock lock(mu_);
  const std::int64_t id = next_++;
  all_.emplace(id, std::move(handler));
  return remover(id, nullptr);
}

std::function<void()> MemoryBus::remover(std::int64_t id, const Type* type) {
  // The function must not outlive the bus. It removes exactly this entry, and does nothing
  // when called again.
  std::optional<Type> key;
  if (type != nullptr) key = *type;
  return [this, id, key] {
    std::unique_lock lock(mu_);
    if (!key) {
      all_.erase(id);
      return;
    }
    auto it = by_type_.find(*key);
    if (it == by_type_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) by_type_.erase(it);
  };
}

void MemoryBus::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    std::lock_guard qlock(qmu_);
    queue_closed_ = true;
    qcv_.notify_all();
  }
  // Closing from a handler cannot wait for the dispatcher it is running on; the dispatcher
  // drains the rest once that handler returns.
  if (std::this_thread::get_id() == dispatcher_.get_id()) return;
  std::unique_lock qlock(qmu_);
  qcv_.wait(qlock, [this] { return finished_; });
}

void MemoryBus::dispatch() {
  for (;;) {
    Event ev;
    {
      std::unique_lock qlock(qmu_);
      qcv_.wait(qlock, [this] { return !queue_.empty() || queue_closed_; });
      if (queue_.empty()) {
        finished_ = true;
        qcv_.notify_all();
        return;
      }
      ev = std::move(queue_.front());
      queue_.pop_front();
    }
    std::vector<Handler> handlers;
    {
      std::shared_lock lock(mu_);
      handlers.reserve(all_.size());
      for (const auto& [id, h] : all_) handlers.push_back(h);
      if (auto it = by_type_.find(ev.Type); it != by_type_.end()) {
        for (const auto& [id, h] : it->second) handlers.push_back(h);
      }
    }
    for (const Handler& h : handlers) safeCall(h, ev);
  }
}

void MemoryBus::safeCall(const Handler& handler, const Event& ev) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kHandlerDeadline);
  bool panicked = false;
  std::string panic;
  try {
    handler(ctx, ev);
  } catch (const std::exception& e) {
    panicked = true;
    panic = e.what();
  } catch (...) {
    panicked = true;
    panic = "unknown exception";
  }
  cancel();
  if (panicked) logger()->Error("event handler panic", {{"type", ev.Type}, {"panic", panic}});
}

std::shared_ptr<MemoryBus> NewMemoryBus(std::shared_ptr<log::Logger> logger, int size) {
  return std::make_shared<MemoryBus>(std::move(logger), size);
}

}  // namespace kuvo::event
