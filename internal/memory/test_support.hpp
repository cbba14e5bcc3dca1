#pragma once

// Fakes shared by the memory tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/llm/llm.hpp"
#include "internal/memory/service.hpp"
#include "pkg/log/log.hpp"
#include "internal/event/recording_bus.hpp"

namespace kuvo::memory::memtest {

// An embedder that answers from a table of texts (or a default vector), counts its calls and
// can be told to fail.
class FakeEmbedder final : public llm::Embedder {
 public:
  explicit FakeEmbedder(std::vector<float> fallback = {1, 0, 0}) : fallback_(std::move(fallback)) {}

  Result<std::vector<float>> Embed(const Context&, std::string_view text) override {
    std::lock_guard lock(mu_);
    calls_++;
    texts_.emplace_back(text);
    if (fail_) return Fail(errors::New("embed: HTTP 500: kapalı"));
    if (auto it = table_.find(std::string(text)); it != table_.end()) return it->second;
    return fallback_;
  }

  void Set(std::string text, std::vector<float> v) {
    std::lock_guard lock(mu_);
    table_[std::move(text)] = std::move(v);
  }
  void SetFailing(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<float> fallback_;
  std::map<std::string, std::vector<float>> table_;
  bool fail_ = false;
  int calls_ = 0;
  std::vector<std::string> texts_;
};

// A point where a store call waits until the test lets it go: Enter marks the point reached
// and waits for Release (at most a generous while, so a failing test still ends).
class Hold {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
  }
  // False when nothing reached the point within a generous time.
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// Passes every call on to another store, without offering its scan (so search reads the
// memories out as copies); tests override the calls they watch or change.
class ForwardingRepo : public Repository {
 public:
  explicit ForwardingRepo(std::shared_ptr<Repository> inner) : inner_(std::move(inner)) {}
  Result<int> Count(const Context& c, const std::string& u) override { return inner_->Count(c, u); }
  Error Create(const Context& c, const Memory& m) override { return inner_->Create(c, m); }
  Error Delete(const Context& c, const std::string& u, const std::string& id) override {
    return inner_->Delete(c, u, id);
  }
  Result<int> DeleteAll(const Context& c, const std::string& u) override {
    return inner_->DeleteAll(c, u);
  }
  Result<Memory> Get(const Context& c, const std::string& u, const std::string& id) override {
    return inner_->Get(c, u, id);
  }
  Result<Memory> GetByHash(const Context& c, const std::string& u, const std::string& h) override {
    return inner_->GetByHash(c, u, h);
  }
  Result<std::vector<Memory>> List(const Context& c, const Filter& f, int l, int o) override {
    return inner_->List(c, f, l, o);
  }
  Result<std::vector<Memory>> Searchable(const Context& c, const std::string& u) override {
    return inner_->Searchable(c, u);
  }
  Error SetEmbedding(const Context& c, const std::string& u, const std::string& id,
                     const std::vector<float>& v, const std::string& m) override {
    return inner_->SetEmbedding(c, u, id, v, m);
  }
  Error Touch(const Context& c, const std::string& u, const std::vector<std::string>& ids,
              timefmt::Time at) override {
    return inner_->Touch(c, u, ids, at);
  }
  Error Update(const Context& c, const Memory& m) override { return inner_->Update(c, m); }

 private:
  std::shared_ptr<Repository> inner_;
};

// A service over a fresh in-memory store with a fake clock, a recording bus and captured logs.
struct Fixture {
  std::shared_ptr<MemoryRepo> repo = std::make_shared<MemoryRepo>();
  std::shared_ptr<event::testing::RecordingBus> bus = std::make_shared<event::testing::RecordingBus>();
  std::shared_ptr<timefmt::FakeClock> clock = std::make_shared<timefmt::FakeClock>();
  log::Capture logs = log::NewCaptureLogger();
  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>();
  std::shared_ptr<Service> svc;

  explicit Fixture(int max_per_user = 0, bool with_embedder = true) {
    Options opt;
    opt.Logger = logs.logger;
    opt.MaxPerUser = max_per_user;
    opt.Now = clock;
    svc = NewService(repo, bus, opt);
    if (with_embedder) svc->SetEmbedder(embedder, "embed-a");
  }
  ~Fixture() { (void)svc->Close(Context::Background()); }

  // Adds and expects success.
  Written MustAdd(AddRequest req) {
    auto got = svc->Add(Context::Background(), req);
    if (!got) {
      ADD_FAILURE() << got.error().Message();
      return {};
    }
    return *got;
  }
};

// Polls until the condition holds; false after a generous time-out.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline AddRequest Req(std::string user, std::string content, Origin origin = "") {
  AddRequest r;
  r.UserID = std::move(user);
  r.Content = std::move(content);
  r.Origin = std::move(origin);
  return r;
}

}  // namespace kuvo::memory::memtest
