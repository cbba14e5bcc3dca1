#pragma once

// In-process publish/subscribe of domain events. Publishers announce what happened without
// knowing who listens; publishing never waits for a listener or for a full queue.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/ctx/context.hpp"
#include "pkg/log/log.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::event {

// The name of an event, in upper camel case.
using Type = std::string;

// The event types the services publish.
inline const Type kSettingsChanged = "SettingsChanged";
inline const Type kConversationCreated = "ConversationCreated";
inline const Type kConversationRenamed = "ConversationRenamed";
inline const Type kConversationDeleted = "ConversationDeleted";
inline const Type kUserMessageReceived = "UserMessageReceived";
inline const Type kAgentStarted = "AgentStarted";
inline const Type kAgentCompleted = "AgentCompleted";
inline const Type kAgentFailed = "AgentFailed";
inline const Type kConversationInterrupted = "ConversationInterrupted";
inline const Type kToolExecuted = "ToolExecuted";
inline const Type kToolRegistered = "ToolRegistered";
inline const Type kToolUpdated = "ToolUpdated";
inline const Type kToolDeleted = "ToolDeleted";
inline const Type kSkillCreated = "SkillCreated";
inline const Type kSkillUpdated = "SkillUpdated";
inline const Type kSkillDeleted = "SkillDeleted";
inline const Type kSkillExecuted = "SkillExecuted";
inline const Type kSkillExecuteFailed = "SkillExecuteFailed";
inline const Type kKnowledgeDocumentAdded = "KnowledgeDocumentAdded";
inline const Type kKnowledgeDocumentDeleted = "KnowledgeDocumentDeleted";
inline const Type kMemoryAdded = "MemoryAdded";
inline const Type kMemoryUpdated = "MemoryUpdated";
inline const Type kMemoryDeleted = "MemoryDeleted";

struct Event {
  ::kuvo::event::Type Type{};
  // The zero time is replaced by the publishing time (UTC) when published.
  timefmt::Time At{};
  std::string UserID{};
  std::string ConversationID{};
  // An object, or null when the event carries no data. Owned by the bus once published.
  nlohmann::json Data{};
};

// Called on the dispatcher thread with a fresh context that ends 5 s after the call starts.
using Handler = std::function<void(const Context&, const Event&)>;

// What every publisher holds.
class Bus {
 public:
  virtual ~Bus() = default;
  // Stops the bus and waits until every queued event has been dispatched.
  virtual void Close() = 0;
  // Hands the event to the bus; never blocks on the queue and reports nothing. The context is
  // not used: an event outlives the request that caused it.
  virtual void Publish(const Context& ctx, Event ev) = 0;
  // Registers a handler for one event type; the returned function removes it again.
  virtual std::function<void()> Subscribe(Type type, Handler handler) = 0;
  // Registers a handler for every event; the returned function removes it again.
  virtual std::function<void()> SubscribeAll(Handler handler) = 0;
};

// A bus with a bounded queue and one dispatcher thread that calls the handlers one at a time.
class MemoryBus final : public Bus {
 public:
  // size <= 0 means 256. A null logger means the process-wide default at the time of logging.
  MemoryBus(std::shared_ptr<log::Logger> logger, int size);
  // Closes the bus (draining the queue) when nobody did.
  ~MemoryBus() override;
  MemoryBus(const MemoryBus&) = delete;
  MemoryBus& operator=(const MemoryBus&) = delete;

  void Close() override;
  void Publish(const Context& ctx, Event ev) override;
  std::function<void()> Subscribe(Type type, Handler handler) override;
  std::function<void()> SubscribeAll(Handler handler) override;

  std::size_t capacity() const { return capacity_; }

 private:
  std::shared_ptr<log::Logger> logger() const;
  void dispatch();
  void safeCall(const Handler& handler, const Event& ev);
  std::function<void()> remover(std::int64_t id, const Type* type);

  std::shared_ptr<log::Logger> log_;

  // Guards closed_, next_, by_type_ and all_. Publish takes the shared side only.
  mutable std::shared_mutex mu_;
  bool closed_ = false;
  std::int64_t next_ = 0;
  std::map<Type, std::map<std::int64_t, Handler>> by_type_;
  std::map<std::int64_t, Handler> all_;

  // The queue has its own lock so that publishers sharing mu_ can still send one at a time.
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<Event> queue_;
  std::size_t capacity_;
  bool queue_closed_ = false;
  bool finished_ = false;

  std::jthread dispatcher_;
};

// Creates a bus and starts its dispatcher.
std::shared_ptr<MemoryBus> NewMemoryBus(std::shared_ptr<log::Logger> logger, int size);

}  // namespace kuvo::event
