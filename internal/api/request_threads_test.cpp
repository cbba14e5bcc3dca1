#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "internal/api/test_app.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/user/user.hpp"
#include "pkg/http/server.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;
using namespace std::chrono_literals;

// A conversation store whose listings for one account wait until released, as behind a
// database that stopped answering that account's queries.
class HeldListings final : public conversation::Repository {
 public:
  explicit HeldListings(std::string held_user) : held_user_(std::move(held_user)) {}

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool AwaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return held_ >= n; });
  }

  Result<std::vector<conversation::Conversation>> ListConversations(const Context& ctx,
                                                                    const std::string& user_id,
                                                                    int limit,
                                                                    int offset) override {
    if (user_id == held_user_) {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return mem_->ListConversations(ctx, user_id, limit, offset);
  }
  Error CreateConversation(const Context& ctx, const conversation::Conversation& c) override {
    return mem_->CreateConversation(ctx, c);
  }
  Result<conversation::Conversation> GetConversation(const Context& ctx,
                                                     const std::string& id) override {
    return mem_->GetConversation(ctx, id);
  }
  Error UpdateTitle(const Context& ctx, const std::string& id, const std::string& t) override {
    return mem_->UpdateTitle(ctx, id, t);
  }
  Error DeleteConversation(const Context& ctx, const std::string& id) override {
    return mem_->DeleteConversation(ctx, id);
  }
  Error AppendMessage(const Context& ctx, const conversation::Message& m) override {
    return mem_->AppendMessage(ctx, m);
  }
  Result<std::vector<conversation::Message>> Messages(const Context& ctx, const std::string& id,
                                                      int limit) override {
    return mem_->Messages(ctx, id, limit);
  }
  Result<conversation::Message> GetMessage(const Context& ctx, const std::string& conversation_id,
                                           const std::string& message_id) override {
    return mem_->GetMessage(ctx, conversation_id, message_id);
  }
  Error ResolveToolConfirm(const Context& ctx, const std::string& conversation_id,
                           const std::string& confirm_id,
                           const conversation::ToolConfirmResolution& res) override {
    return mem_->ResolveToolConfirm(ctx, conversation_id, confirm_id, res);
  }

 private:
  const std::string held_user_;
  std::shared_ptr<conversation::Repository> mem_ = conversation::NewMemoryRepo();
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

// The session token of a new account.
std::string LoggedIn(user::Service& accounts, const std::string& name) {
  EXPECT_TRUE(accounts.Register(Context::Background(), name, "parola123", "").has_value());
  auto login = accounts.Login(Context::Background(), name, "parola123");
  EXPECT_TRUE(login.has_value());
  return login ? login->Token : "";
}

// One account whose calls all wait on a stalled store, sending more of them than there are
// request threads, holds only its share: another account's listing from the same address is
// answered while every call of the first is still held, and the first's calls are answered once
// the store answers again.
TEST(RequestThreads, AnotherAccountIsAnsweredWhileOneHoldsEveryCallItCan) {
  auto accounts =
      *user::NewService(user::NewMemoryStore(), 1h, user::ServiceOptions{.BcryptCost = 4});
  const std::string slow = LoggedIn(*accounts, "yavas");
  const std::string other = LoggedIn(*accounts, "diger");
  auto repo = std::make_shared<HeldListings>(accounts->Validate(Context::Background(), slow)->ID);
  Config cfg;
  cfg.UsersEnabled = true;
  Deps deps;
  deps.Conversations = conversation::NewService(repo);
  deps.Users = accounts;
  App app(cfg, deps);

  const int calls = http::DefaultWorkerThreads() + 2;
  std::vector<std::future<Reply>> held;
  for (int i = 0; i < calls; ++i) {
    held.push_back(std::async(std::launch::async, [&] {
      auto o = Opts("GET", "", {"Authorization: Bearer " + slow});
      o.timeout_ms = 60000;
      return Fetch("http://" + app.srv->Addr() + "/api/conversations", o);
    }));
  }
  struct ReleaseOnExit {
    HeldListings& repo;
    ~ReleaseOnExit() { repo.Release(); }
  } release{*repo};
  ASSERT_TRUE(repo->AwaitHeld(limits::kRequestThreadsPerAccount));

  auto answer = std::async(std::launch::async, [&] {
    return app.Do("GET", "/api/conversations", {"Authorization: Bearer " + other});
  });
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready)
      << "the other account waited for the first one's calls";
  const Reply got = answer.get();
  EXPECT_EQ(got.status, 200) << got.body;

  repo->Release();
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
}

}  // namespace
}  // namespace kuvo::api
