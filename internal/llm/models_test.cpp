/*
 * Drives SharedModelList against a backend whose calls stay open until the test releases them or
 * their context ends, so a test decides what happens while a fetch is under way. GatedProvider
 * names its model after the number of the call, so an answer such as "m2" shows which call served
 * it. Answers gathers what the waiters were told. A test joins, waits for the call to start, and
 * only then releases or cancels, since a release covers just the calls already made.
 */
#include "internal/llm/models.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kuvo::llm {
namespace {

using namespace std::chrono_literals;

// A backend whose listing waits until the test lets it answer, or until its context ends.
class GatedProvider final : public Provider {
 public:
  Generation Generate(const Context&, const Request&) override { return {}; }
  Generation GenerateStream(const Context&, const Request&, const DeltaFunc&) override {
    return {};
  }
  std::string Name() const override { return "gated"; }

  kuvo::Result<std::vector<ModelInfo>> ListModels(const Context& ctx) override {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    // Fixed under the lock, because calls_ can grow while this call waits.
    const int call = calls_;
    // Polls every 5 ms because the end of the context does not signal cv_. The lock is dropped
    // meanwhile so that Release and the counters stay reachable.
    while (released_ < call && !ctx.Done()) {
      lock.unlock();
      ctx.WaitFor(5ms);
      lock.lock();
    }
    // A released call answers normally even if its context has ended as well.
    if (released_ < call) {
      ++ended_early_;
      cv_.notify_all();
      return Fail(ctx.Err());
    }
    return std::vector<ModelInfo>{{.Name = "m" + std::to_string(call)}};
  }

  // Lets the calls made so far answer.
  void Release() {
    std::lock_guard lock(mu_);
    // With one call made this sets 1, so call 2 still waits for a release of its own.
    released_ = calls_;
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    // Counts calls that have started, not finished; false after ten seconds.
    return cv_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  bool WaitEndedEarly(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return ended_early_ >= n; });
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  int released_ = 0;
  int ended_early_ = 0;
};

// What the waiters were told, by waiter.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;  // model name, or the error text

  SharedModelList::Done Record() {
    // The callback holds a bare pointer to this object, which must outlive every waiter still to
    // be answered.
    return [this](const ModelList& list) {
      std::lock_guard lock(mu);
      // Indexing the first model relies on GatedProvider returning exactly one.
      got.push_back(list ? (*list)[0].Name : list.error().Message());
      cv.notify_all();
    };
  }
  std::vector<std::string> Wait(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
    // On a timeout the shorter list is returned, and the caller's comparison fails.
    return got;
  }
};

TEST(SharedModelListTest, WaitersShareOneCall) {
  auto provider = std::make_shared<GatedProvider>();
  SharedModelList list(provider, Context::Background());
  Answers answers;
  // The first Join starts the fetch; the gate keeps it open, so the other 49 are only added to its
  // waiters.
  for (int i = 0; i < 50; ++i) list.Join(Context::Background(), answers.Record());
  ASSERT_TRUE(provider->WaitCalls(1));
  provider->Release();
  EXPECT_EQ(answers.Wait(50), std::vector<std::string>(50, "m1"));
  EXPECT_EQ(provider->Calls(), 1);

  // A request after the answer makes a call of its own.
  std::thread release([&] {
    // List blocks the test's thread until it is answered, so call 2 has to be released from
    // another one.
    provider->WaitCalls(2);
    provider->Release();
  });
  auto second = list.List(Context::Background());
  release.join();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0].Name, "m2");
}

TEST(SharedModelListTest, ACallNobodyWaitsForEnds) {
  auto provider = std::make_shared<GatedProvider>();
  SharedModelList list(provider, Context::Background());
  Answers answers;
  {
    SCOPED_TRACE("one of two waiters leaves: the call goes on for the other");
    auto [a, cancel_a] = WithCancel(Context::Background());
    list.Join(a, answers.Record());
    list.Join(Context::Background(), answers.Record());
    ASSERT_TRUE(provider->WaitCalls(1));
    // Only this waiter is removed; the other is still listed, so the fetch is not cancelled.
    cancel_a();
    EXPECT_EQ(answers.Wait(1), std::vector<std::string>{"context canceled"});
    provider->Release();
    EXPECT_EQ(answers.Wait(2), (std::vector<std::string>{"context canceled", "m1"}));
  }
  {
    SCOPED_TRACE("the only waiter leaves: the call ends");
    auto [c, cancel_c] = WithCancel(Context::Background());
    list.Join(c, answers.Record());
    ASSERT_TRUE(provider->WaitCalls(2));
    // Now the waiter list becomes empty, which cancels the fetch itself.
    cancel_c();
    EXPECT_TRUE(provider->WaitEndedEarly(1));
    // Answers add up across the blocks: two from the first, so this is the third.
    EXPECT_EQ(answers.Wait(3).back(), "context canceled");
  }
  {
    SCOPED_TRACE("whoever comes next gets a call of its own");
    // The old thread may still be winding down. It then sees the new waiter and fetches again; if
    // it has ended, Join starts a new thread. Either way this is call 3.
    list.Join(Context::Background(), answers.Record());
    ASSERT_TRUE(provider->WaitCalls(3));
    provider->Release();
    EXPECT_EQ(answers.Wait(4).back(), "m3");
  }
}

TEST(SharedModelListTest, AnEndedContextIsAnsweredAtOnce) {
  auto provider = std::make_shared<GatedProvider>();
  SharedModelList list(provider, Context::Background());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Nothing releases the backend here, so returning at all shows that the ended context gave the
  // answer.
  auto got = list.List(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrCanceled));
}

TEST(SharedModelListTest, EndingTheBaseEndsTheCallForEveryone) {
  auto provider = std::make_shared<GatedProvider>();
  auto [base, close] = WithCancel(Context::Background());
  SharedModelList list(provider, base);
  Answers answers;
  for (int i = 0; i < 3; ++i) list.Join(Context::Background(), answers.Record());
  ASSERT_TRUE(provider->WaitCalls(1));
  // The waiters' own contexts stay open. The fetch's context derives from base, so the backend
  // returns the cancel error and all three receive it.
  close();
  EXPECT_EQ(answers.Wait(3), std::vector<std::string>(3, "context canceled"));
}

}  // namespace
}  // namespace kuvo::llm
