// A request's write whose reply is lost is settled within the store's time-out: read back while
// the database answers, told unknown once that time is up, never held past it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/knowledge/service.hpp"
#include "internal/memory/service.hpp"
#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/knowledge_repo.hpp"
#include "internal/mongostore/memories.hpp"
#include "internal/mongostore/notifications.hpp"
#include "internal/storage/readback.hpp"

namespace kuvo::mongostore {
namespace {

using namespace std::chrono_literals;

const Context bg = Context::Background();
const timefmt::Time kNow = At(1700000000000);

// The store's time-out of the database seen through the proxy: small, so that a stall shows.
constexpr std::chrono::milliseconds kStoreTimeout = 2s;

// One REST write of a store: its collection, and the write itself through the proxied database.
struct write {
  std::string name;
  std::string collection;
  std::function<Error(FaultyDB&)> run;
};

Error upload(FaultyDB& db) {
  auto svc = knowledge::NewService(
      NewKnowledgeRepo(*db.proxied), nullptr,
      knowledge::Options{.Logger = log::NewCaptureLogger().logger, .StoreTimeout = kStoreTimeout});
  auto doc = svc->Ingest(bg, {.UserID = "u1", .Text = "Kargo iade süresi otuz gündür."});
  (void)svc->Close(bg);
  return doc ? Error() : doc.error();
}

Error remember(FaultyDB& db) {
  auto svc = memory::NewService(
      std::make_shared<MemoryRepo>(db.proxied->Coll("memories")), nullptr,
      memory::Options{.Logger = log::NewCaptureLogger().logger, .StoreTimeout = kStoreTimeout});
  auto added = svc->Add(bg, {.UserID = "u1", .Content = "Kullanıcı kahveyi şekersiz içer."});
  (void)svc->Close(bg);
  return added ? Error() : added.error();
}

Error answer(FaultyDB& db) {
  notify::Message q;
  q.ID = "nt_q";
  q.FromUserID = "alice";
  q.ToUserID = "bob";
  q.Kind = std::string(notify::kKindQuestion);
  q.Text = "bir soru";
  q.CreatedAt = kNow - 1h;
  q.ExpiresAt = q.CreatedAt + notify::kQuestionLifetime;
  if (auto made = NotifyRepo(db.direct->Coll("notifications")).Create(bg, q); !made) {
    return made.error();
  }
  auto answered =
      NotifyRepo(db.proxied->Coll("notifications")).Answer(bg, "bob", "nt_q", "evet", "Bob", kNow);
  return answered ? Error() : answered.error();
}

const write kWrites[] = {
    {"knowledge upload", "knowledge_documents", upload},
    {"memory", "memories", remember},
    {"notification answer", "notifications", answer},
};

// The insert lands, its reply is lost and the database stops answering: the request, which has
// no deadline of its own, is told unknown (503) within the store's time-out of its start, not
// after a read-back of its own time.
TEST(SettleWithinTheStoreTimeout, AWriteLostInAStallIsToldUnknownInTime) {
  for (const write& w : kWrites) {
    SCOPED_TRACE(w.name);
    FaultyDB db(kStoreTimeout);
    db.proxy.LoseReplies("insert", 1, w.collection, 0, /*stall_after=*/true);
    const auto started = std::chrono::steady_clock::now();
    Error err = w.run(db);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(err);
    EXPECT_EQ(db.proxy.Lost(), 1);
    EXPECT_TRUE(errors::Is(err, storage::ErrOutcomeUnknown)) << err.Message();
    // Wide: the bound is the store's time-out, against the ten seconds and more a read-back of
    // its own took.
    EXPECT_LT(took, 2 * kStoreTimeout);
    db.proxy.Stall(false);
  }
}

// The same, but the database answers again soon after: the write is read back and told saved.
TEST(SettleWithinTheStoreTimeout, AWriteLostInAShortStallIsReadBackAndSaved) {
  for (const write& w : kWrites) {
    SCOPED_TRACE(w.name);
    FaultyDB db(kStoreTimeout);
    db.proxy.LoseReplies("insert", 1, w.collection, 0, /*stall_after=*/true);
    std::jthread heal([&](std::stop_token stop) {
      while (!stop.stop_requested() && db.proxy.Lost() == 0) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(100ms);
      db.proxy.Stall(false);
    });
    Error err = w.run(db);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(db.proxy.Lost(), 1);
    auto kept = db.direct->Coll(w.collection).Count(bg, storage::Doc());
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_EQ(*kept, w.collection == "notifications" ? 2 : 1);  // the question and its answer
  }
}

}  // namespace
}  // namespace kuvo::mongostore
