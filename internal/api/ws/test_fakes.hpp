#pragma once

// Fakes for the gateway's tests: an in-memory connection and a scriptable chat agent.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/ws/hub.hpp"

namespace kuvo::ws::testing {

inline const Error ErrPeerGone = errors::New("fake: peer gone");

// A connection whose client side the test drives: Push hands the session a message, Next
// returns what the session wrote. While stalled, queued frames stay queued as they would in
// front of a client that does not read.
class FakeConn final : public Conn {
 public:
  explicit FakeConn(std::size_t capacity = 256) : capacity_(capacity) {}

  // --- the client side
  void Push(std::string msg) {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(msg));
    cv_.notify_all();
  }
  // The peer goes away: Read fails, with err when one is given.
  void Hangup(Error err = {}) {
    std::lock_guard lock(mu_);
    ended_ = true;
    end_err_ = std::move(err);
    cv_.notify_all();
  }
  void SetStalled(bool stalled) {
    std::lock_guard lock(mu_);
    stalled_ = stalled;
    if (!stalled_) flushLocked();
    cv_.notify_all();
  }
  // The next written frame, parsed; nullopt when none came in time.
  std::optional<nlohmann::json> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !written_.empty(); })) return std::nullopt;
    std::string f = std::move(written_.front());
    written_.pop_front();
    return nlohmann::json::parse(f);
  }
  // The next written frame of the type, skipping others.
  std::optional<nlohmann::json> NextOf(std::string_view type,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (;;) {
      auto f = Next(timeout);
      if (!f || (*f)["type"] == type) return f;
    }
  }
  bool WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  int Aborts() const {
    std::lock_guard lock(mu_);
    return aborts_;
  }
  // The status and reason of a close started with CloseWith, if there was one.
  std::optional<std::pair<int, std::string>> ClosedWith() const {
    std::lock_guard lock(mu_);
    return closed_with_;
  }
  // Messages pushed and not yet read by the session.
  std::size_t Unread() const {
    std::lock_guard lock(mu_);
    return inbound_.size();
  }
  // Everything written and not yet taken by Next.
  std::size_t Written() const {
    std::lock_guard lock(mu_);
    return written_.size();
  }
  // For a session served through Hub::Open: waits until it resumes reading or the connection
  // ends.
  void WaitResumed() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return resumed_ || ended_; });
    resumed_ = false;
  }

  // --- Conn
  Error Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    ended_ = true;
    cv_.notify_all();
    return {};
  }
  void Abort() override {
    std::lock_guard lock(mu_);
    ++aborts_;
    ended_ = true;
    queued_.clear();
    cv_.notify_all();
  }
  Result<std::string> Read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || !inbound_.empty(); });
    if (!inbound_.empty()) {
      std::string m = std::move(inbound_.front());
      inbound_.pop_front();
      return m;
    }
    return Fail(end_err_ ? end_err_ : ErrPeerGone);
  }
  http::SendStatus TrySend(std::string frame) override {
    std::lock_guard lock(mu_);
    if (ended_) return http::SendStatus::kClosed;
    if (queued_.size() >= capacity_) return http::SendStatus::kFull;
    queued_.push_back(std::move(frame));
    if (!stalled_) flushLocked();
    cv_.notify_all();
    return http::SendStatus::kQueued;
  }
  std::size_t Pending() const override {
    std::lock_guard lock(mu_);
    return queued_.size();
  }
  void ResumeRead() override {
    std::lock_guard lock(mu_);
    resumed_ = true;
    cv_.notify_all();
  }
  // A close frame without waiting counts as a graceful close.
  void CloseSoon() override { (void)Close(); }
  void CloseWith(std::uint16_t code, std::string reason) override {
    {
      std::lock_guard lock(mu_);
      closed_with_.emplace(code, std::move(reason));
      queued_.clear();
    }
    (void)Close();
  }

 private:
  void flushLocked() {
    while (!queued_.empty()) {
      written_.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbound_;
  std::deque<std::string> queued_;
  std::deque<std::string> written_;
  bool stalled_ = false;
  bool ended_ = false;
  Error end_err_;
  bool resumed_ = false;
  int closes_ = 0;
  int aborts_ = 0;
  std::optional<std::pair<int, std::string>> closed_with_;
};

// How a test serves a connection: on a thread of its own (Hub::Serve) or through the events
// the server would deliver on the connection's strand (Hub::Open).
enum class Served { kThread, kEvents };

inline std::string ServedName(const ::testing::TestParamInfo<Served>& info) {
  return info.param == Served::kThread ? "Thread" : "Events";
}

// Runs conn to its end on the calling thread. For kEvents it delivers the events the way the
// server does: one message at a time, the next read held back while the session has not
// resumed reading, and the end once the connection is gone.
// group: the client's address group.
inline void Serve(Served how, const std::shared_ptr<Hub>& hub, const std::shared_ptr<FakeConn>& conn,
                  const std::string& user, std::optional<Login> login = std::nullopt,
                  const std::string& group = {}) {
  if (how == Served::kThread) {
    hub->Serve(Context::Background(), conn, user, std::move(login), group);
    return;
  }
  auto events = hub->Open(Context::Background(), conn, user, std::move(login), group);
  if (!events) return;
  bool reading = events->OnOpen();
  for (;;) {
    if (!reading) conn->WaitResumed();
    auto msg = conn->Read();
    if (!msg) {
      events->OnClose(msg.error());
      return;
    }
    reading = events->OnMessage(std::move(*msg));
  }
}

// Ends a test's sessions: hangs up every connection, joins the threads serving them and waits
// until every session has left the hub (served through events, a session's turns may outlive
// the thread that delivered its events).
inline void EndAll(const std::shared_ptr<Hub>& hub, std::vector<std::shared_ptr<FakeConn>>& conns,
                   std::vector<std::thread>& threads) {
  for (auto& c : conns) c->Hangup();
  for (auto& t : threads) t.join();
  if (!hub) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  EXPECT_FALSE(hub->Close(ctx));
  cancel();
}

// A chat agent whose turns the test scripts; it records cancellations. A turn cancelled by its
// identity (CancelTurn) is recorded only while that turn runs, as the agent stops only it.
class FakeAgent final : public ChatAgent {
 public:
  using Turn = std::function<void(const Context&, const agent::Emit&, const agent::Input&)>;

  explicit FakeAgent(Turn turn) : turn_(std::move(turn)) {}

  void HandleText(const Context& ctx, const agent::Emit& emit, agent::Input in) override {
    {
      std::lock_guard lock(mu_);
      running_.insert(in.Turn);
    }
    turn_(ctx, emit, in);
    std::lock_guard lock(mu_);
    running_.erase(running_.find(in.Turn));
  }
  bool Cancel(std::string_view user_id, std::string_view conversation_id,
              std::string reason) override {
    std::lock_guard lock(mu_);
    cancels_.emplace_back(std::string(user_id), std::string(conversation_id), std::move(reason));
    cv_.notify_all();
    if (on_cancel_) on_cancel_(std::string(conversation_id));
    return true;
  }
  bool CancelTurn(const agent::Input& in, std::string reason) override {
    {
      std::lock_guard lock(mu_);
      if (!running_.contains(in.Turn)) return false;
    }
    return Cancel(in.UserID, in.ConversationID, std::move(reason));
  }
  bool HoldsForms() const override { return holds_forms_; }
  protocol::ToolConfirmResolvedPayload ResolveConfirm(
      const Context&, const std::string& conversation_id, const std::string& user_id,
      const protocol::ToolConfirmAnswerPayload& answer, const std::string&) override {
    std::lock_guard lock(mu_);
    resolved_.emplace_back(conversation_id, user_id, answer.ConfirmID);
    protocol::ToolConfirmResolvedPayload out;
    out.ConfirmID = answer.ConfirmID;
    out.Confirmed = answer.Confirmed;
    out.Summary = "tamam";
    return out;
  }

  void SetHoldsForms(bool on) { holds_forms_ = on; }
  void OnCancel(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(mu_);
    on_cancel_ = std::move(fn);
  }
  std::vector<std::tuple<std::string, std::string, std::string>> Cancels() const {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  std::vector<std::tuple<std::string, std::string, std::string>> Resolved() const {
    std::lock_guard lock(mu_);
    return resolved_;
  }

 private:
  Turn turn_;
  bool holds_forms_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::function<void(const std::string&)> on_cancel_;
  std::multiset<std::uint64_t> running_;  // Input::Turn of the turns running
  std::vector<std::tuple<std::string, std::string, std::string>> cancels_;
  std::vector<std::tuple<std::string, std::string, std::string>> resolved_;
};

// A frame of the turn, as the agent builds them.
inline protocol::Outbound TurnFrame(const agent::Input& in, std::string_view type,
                                    nlohmann::ordered_json payload) {
  protocol::Outbound out = protocol::NewOutbound(type, in.ConversationID, std::move(payload));
  out.ReplyTo = in.RequestID;
  return out;
}

// A client frame as text.
inline std::string ClientFrame(std::string_view type, std::string_view id = "",
                               std::string_view conversation = "",
                               std::optional<nlohmann::json> payload = std::nullopt) {
  nlohmann::json j = {{"type", type}};
  if (!id.empty()) j["id"] = id;
  if (!conversation.empty()) j["conversationId"] = conversation;
  if (payload) j["payload"] = *payload;
  return j.dump();
}

}  // namespace kuvo::ws::testing
