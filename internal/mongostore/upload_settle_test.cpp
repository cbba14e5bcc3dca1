// An upload whose insert the network holds on its way past the database's reply wait, and then
// delivers: the database carries it out after the server stopped waiting for it.

#include <chrono>
#include <memory>
#include <string>

#include "internal/knowledge/service.hpp"
#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/knowledge_repo.hpp"
#include "internal/storage/readback.hpp"
#include "testing/eventually.hpp"

namespace kuvo::mongostore {
namespace {

using namespace std::chrono_literals;

const Context bg = Context::Background();

// The store's time-out through the proxy: the driver waits half of it for a reply.
constexpr std::chrono::milliseconds kStoreTimeout = 2s;

class UploadHeldOnItsWay : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = knowledge::NewService(
        NewKnowledgeRepo(*db_.proxied), nullptr,
        knowledge::Options{.Logger = logs_.logger, .StoreTimeout = kStoreTimeout});
  }
  void TearDown() override {
    auto [ctx, cancel] = WithTimeout(bg, 20s);
    EXPECT_FALSE(svc_->Close(ctx));
    cancel();
  }

  Result<knowledge::Document> upload() {
    return svc_->Ingest(bg, {.UserID = "u1", .Text = "Kargo iade süresi otuz gündür."});
  }
  // Documents (or chunks) the database holds, read past the proxy; -1 when it cannot tell.
  std::int64_t count(const std::string& coll, const storage::Doc& filter = storage::Doc()) {
    auto n = db_.direct->Coll(coll).Count(bg, filter);
    return n ? *n : -1;
  }
  bool nothingStored() {
    return count("knowledge_documents") == 0 && count("knowledge_chunks") == 0;
  }

  FaultyDB db_{kStoreTimeout};
  log::Capture logs_ = log::NewCaptureLogger();
  std::shared_ptr<knowledge::Service> svc_;
};

// The insert of the document, or of its chunks, lands only after the upload was answered: it is
// told as of unknown outcome, never as failed, and what the insert stores then is taken out
// while the server runs: no document stays "indexing" and listed, no chunk without its document.
TEST_F(UploadHeldOnItsWay, LandingAfterTheAnswerIsToldUnknownAndTakenOut) {
  for (const std::string collection : {"knowledge_documents", "knowledge_chunks"}) {
    SCOPED_TRACE(collection);
    db_.proxy.HoldNext("insert", collection);
    auto doc = upload();
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(errors::Is(doc.error(), storage::ErrOutcomeUnknown)) << doc.error().Message();

    ASSERT_TRUE(db_.proxy.Deliver());
    EXPECT_TRUE(kuvo::testing::Eventually([&] { return nothingStored(); })) << logs_.sink->Text();
  }
}

// Held for less than the upload's time to settle it, the insert is found, and the upload is
// told saved and stored whole (or, on a machine too slow for that, told unknown and taken out).
TEST_F(UploadHeldOnItsWay, LandingWhileTheUploadSettlesIsFound) {
  db_.proxy.Delay("insert", 1500ms, "knowledge_documents");
  auto doc = upload();
  db_.proxy.Delay("insert", 0ms);
  if (!doc) {
    EXPECT_TRUE(errors::Is(doc.error(), storage::ErrOutcomeUnknown)) << doc.error().Message();
    EXPECT_TRUE(kuvo::testing::Eventually([&] { return nothingStored(); })) << logs_.sink->Text();
    return;
  }
  EXPECT_EQ(count("knowledge_documents", std::move(storage::Doc().Str("status", "ready"))), 1);
  EXPECT_EQ(count("knowledge_chunks"), 1);
}

}  // namespace
}  // namespace kuvo::mongostore
