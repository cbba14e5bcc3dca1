#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "internal/api/test_app.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/knowledge/memory_repo.hpp"
#include "internal/knowledge/service.hpp"
#include "internal/user/user.hpp"
#include "pkg/http/server.hpp"
#include "testing/eventually.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;
using namespace std::chrono_literals;

// A conversation store whose listings for some accounts wait until released, as behind a
// database that stopped answering those accounts' queries.
class HeldListings final : public conversation::Repository {
 public:
  explicit HeldListings(std::set<std::string> held_users) : held_users_(std::move(held_users)) {}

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
    if (held_users_.contains(user_id)) {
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
  const std::set<std::string> held_users_;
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

// The application with accounts on, over conversations whose listings hold for the accounts
// named (by their logins) until released, which it does when the test leaves, however it
// leaves, before the requests are waited for.
struct HeldApp {
  HeldApp(const std::shared_ptr<user::Service>& accounts, const std::vector<std::string>& held,
          Deps deps = {})
      : repo(std::make_shared<HeldListings>(IDs(*accounts, held))), app(ConfigWithAccounts(), [&] {
          deps.Conversations = conversation::NewService(repo);
          deps.Users = accounts;
          return deps;
        }()) {}
  ~HeldApp() { repo->Release(); }

  // A request of the account (its login) sent from the loopback address ("" = any).
  std::future<Reply> Send(const std::string& token, const std::string& from = "",
                          const std::string& method = "GET",
                          const std::string& path = "/api/conversations",
                          std::string body = "") {
    return std::async(std::launch::async, [this, token, from, method, path,
                                           body = std::move(body)] {
      auto o = Opts(method, body,
                    {"Authorization: Bearer " + token, "Content-Type: application/json"});
      o.timeout_ms = 60000;
      o.from = from;
      return Fetch("http://" + app.srv->Addr() + path, o);
    });
  }
  // Expects the account's listing, from the address, to be answered 200 while others are held.
  void ExpectAnswered(const std::string& token, const std::string& from, const char* otherwise) {
    auto answer = Send(token, from);
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << otherwise;
    const Reply got = answer.get();
    EXPECT_EQ(got.status, 200) << got.body;
  }

  static std::set<std::string> IDs(user::Service& accounts, const std::vector<std::string>& held) {
    std::set<std::string> ids;
    for (const auto& token : held) ids.insert(accounts.Validate(Context::Background(), token)->ID);
    return ids;
  }
  static Config ConfigWithAccounts() {
    Config cfg;
    cfg.UsersEnabled = true;
    return cfg;
  }

  std::shared_ptr<HeldListings> repo;
  App app;
};

std::shared_ptr<user::Service> Accounts() {
  return *user::NewService(user::NewMemoryStore(), 1h, user::ServiceOptions{.BcryptCost = 4});
}

// One account whose calls all wait on a stalled store, sending more of them than there are
// request threads, holds only its share: another account's listing from the same address is
// answered while every call of the first is still held, and the first's calls are answered once
// the store answers again.
TEST(RequestThreads, AnotherAccountIsAnsweredWhileOneHoldsEveryCallItCan) {
  auto accounts = Accounts();
  const std::string slow = LoggedIn(*accounts, "yavas");
  const std::string other = LoggedIn(*accounts, "diger");
  HeldApp h(accounts, {slow});

  std::vector<std::future<Reply>> held;
  for (int i = 0; i < http::DefaultWorkerThreads() + 2; ++i) held.push_back(h.Send(slow));
  ASSERT_TRUE(h.repo->AwaitHeld(limits::kRequestThreadsPerAccount));
  h.ExpectAnswered(other, "", "the other account waited for the first one's calls");

  h.repo->Release();
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
}

// A running thread cannot be made to give way, so the request threads are many more than one
// address's share: while four addresses, each with more accounts than it needs to fill its share,
// keep every call they may waiting on a stalled store, another address's request is answered at
// once.
TEST(RequestThreads, AnotherAddressIsAnsweredWhileFourHoldEverySlowCallTheyMay) {
  constexpr int kAddresses = 4;
  constexpr int kAccountsEach = 3;
  auto accounts = Accounts();
  std::vector<std::string> tokens;
  for (int i = 0; i < kAddresses * kAccountsEach; ++i) {
    tokens.push_back(LoggedIn(*accounts, "yavas" + std::to_string(i)));
  }
  const std::string other = LoggedIn(*accounts, "diger");
  HeldApp h(accounts, tokens);

  std::vector<std::future<Reply>> held;
  for (int i = 0; i < kAddresses * kAccountsEach; ++i) {
    const std::string from = "127.0.0." + std::to_string(11 + i / kAccountsEach);
    for (int k = 0; k < limits::kRequestThreadsPerAccount; ++k) {
      held.push_back(h.Send(tokens[i], from));
    }
  }
  ASSERT_TRUE(h.repo->AwaitHeld(kAddresses * limits::kRequestThreadsPerAddress));
  h.ExpectAnswered(other, "127.0.0.20", "the other address waited for the four addresses' calls");

  h.repo->Release();
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
}

// A request is its caller's from its first byte until it is answered: an upload that waits for
// one of its account's threads and gives way at the total of requests in progress (to many
// smaller requests of the same account) is closed unanswered, and is never stored, even once the
// account's threads come free.
TEST(RequestThreads, AnUploadThatGaveWayWhileItWaitedIsNeverStored) {
  auto accounts = Accounts();
  const std::string token = LoggedIn(*accounts, "yukleyen");
  auto knowledge = knowledge::NewService(
      knowledge::NewMemoryRepo(), nullptr,
      knowledge::Options{.Logger = log::NewCaptureLogger().logger});
  struct CloseOnExit {
    std::shared_ptr<knowledge::Service> svc;
    ~CloseOnExit() { svc->Close(Context::Background()); }
  } close{knowledge};
  Deps deps;
  deps.Knowledge = knowledge;
  HeldApp h(accounts, {token}, deps);

  // The account's threads wait on its stalled listings.
  std::vector<std::future<Reply>> busy;
  for (int i = 0; i < limits::kRequestThreadsPerAccount; ++i) busy.push_back(h.Send(token));
  ASSERT_TRUE(h.repo->AwaitHeld(limits::kRequestThreadsPerAccount));

  std::string text;
  while (text.size() < 1'040'000) text += "Yıllık izin yirmi gündür, bayramlar ayrıca sayılır. ";
  const std::string document = R"({"title":"Büyük","text":")" + text + R"("})";
  auto upload = h.Send(token, "", "POST", "/api/knowledge/documents", document);
  const http::Server& srv = h.app.srv->httpServer();
  ASSERT_TRUE(kuvo::testing::Eventually([&] { return srv.WaitingForWorkers() == 1; }));
  // Smaller requests of the same account, waiting too, pass the total together: the largest,
  // the upload, gives way.
  std::vector<std::future<Reply>> smaller;
  const std::size_t each = 700'000;
  for (std::size_t i = 0; i < limits::kRequestBytesTotal / each + 4; ++i) {
    smaller.push_back(h.Send(token, "", "GET", "/api/conversations", std::string(each, ' ')));
  }
  const Reply gone = upload.get();
  EXPECT_EQ(gone.status, 0) << "the upload was answered: " << gone.body;

  h.repo->Release();
  for (auto& f : busy) EXPECT_EQ(f.get().status, 200);
  for (auto& f : smaller) f.get();
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return srv.WaitingForWorkers() == 0; }));
  // Sent again, it is stored as new: the one that gave way never was.
  const Reply again = h.Send(token, "", "POST", "/api/knowledge/documents", document).get();
  EXPECT_EQ(again.status, 201) << again.body;
}

}  // namespace
}  // namespace kuvo::api
