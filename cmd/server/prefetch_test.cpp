// The exchange-rate prefetch end to end: the agent, the executor and the real rate tool, with
// the central bank and the model played by loopback fakes.

#include <gtest/gtest.h>

#include <mutex>

#include "cmd/server/tools.hpp"
#include "internal/agent/agent.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"
#include "internal/llm/ollama/ollama.hpp"
#include "internal/prompt/prompt.hpp"
#include "internal/tool/builtin/web_test_support.hpp"
#include "internal/tool/test_fakes.hpp"
#include "testing/fake_ollama.hpp"

namespace kuvo::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One currency with a unit of 1. Buying and selling differ, and so do the two date formats, so the
// test can tell which of them was used. The text is plain ASCII, so its bytes are the same under
// the declared encoding.
const std::string kBankDocument = R"(<?xml version="1.0" encoding="ISO-8859-9"?>
<Tarih_Date Tarih="13.12.2024" Date="12/13/2024" Bulten_No="2024/233">
  <Currency CrossOrder="0" Kod="USD" CurrencyCode="USD">
    <Unit>1</Unit><Isim>ABD DOLARI</Isim><CurrencyName>US DOLLAR</CurrencyName>
    <ForexBuying>34.9353</ForexBuying><ForexSelling>34.9982</ForexSelling>
  </Currency>
</Tarih_Date>)";

// A question about a rate must make the server fetch it before the model is first called. The test
// therefore looks at the first chat request the fake model receives, not at its reply.
TEST(RatePrefetch, TheModelIsToldTheRateFromTheBank) {
  tool::builtin::fakeSite bank(kBankDocument, "text/xml");

  config::Tools settings;
  settings.WebEnabled = true;
  settings.HTTPEnabled = true;
  auto logs = log::NewCaptureLogger();
  tool::builtin::Options opts = toolOptions(settings, logs.logger);
  // The options come from the real settings; only the client and the bank's address are replaced,
  // so the tool itself runs unchanged against the loopback site.
  opts.HTTPClient = tool::builtin::publicLoopbackClient();
  opts.Endpoints.CentralBank = tool::builtin::publicURL(bank.server, "www.tcmb.test") + "/kurlar/today.xml";

  auto bus = std::make_shared<tool::testing::FakeBus>();
  auto registry = tool::NewRegistry(tool::NewMemoryRepo(), bus);
  auto grants = tool::NewGrantStore(defaultPolicy(settings));
  auto executor = tool::NewExecutor(registry, grants, nullptr, bus, 20s, 1, logs.logger);
  ASSERT_FALSE(tool::builtin::Register(Context::Background(), *registry, opts));

  testing::FakeOllama ollama;
  // The scripted reply is plain text with no tool call, so a tool result seen below cannot have
  // been requested by the model.
  ollama.ScriptChat({testing::Chunk("100 dolar 3499,82 TL eder."), testing::Done(10, 5)});
  auto client = ollama::New(ollama.BaseURL(), "test-model", 30s);
  client->WithRetry(1, 0ms);
  auto conversations = conversation::NewService(conversation::NewMemoryRepo());
  auto chat = agent::New(conversations, client, prompt::Default(), bus, logs.logger, {});
  chat->SetTools(std::make_shared<agentRunner>(executor),
                 std::make_shared<agentCatalog>(registry, grants));

  auto conv = conversations->Create(Context::Background(), "u1");
  ASSERT_TRUE(conv);
  agent::Input in;
  in.UserID = "u1";
  in.ConversationID = conv->ID;
  in.RequestID = "r1";
  in.Payload.Text = "100 dolar kaç TL eder?";
  std::mutex mu;
  std::vector<protocol::Outbound> frames;
  chat->HandleText(Context::Background(),
                   [&](protocol::Outbound f) {
                     // The callback may run on another thread than the test, so frames is touched
                     // only under the lock, here and in the checks.
                     std::lock_guard l(mu);
                     frames.push_back(std::move(f));
                   },
                   in);
  // Closed before the checks, which read what the turn left in the fake servers and in frames.
  chat->Close(Context::Background());

  ASSERT_EQ(bank.server.RequestCount(), 1u) << logs.sink->Text();
  auto bodies = ollama.Bodies("/api/chat");
  ASSERT_FALSE(bodies.empty());
  // The fetched data is expected in the last message of the first request.
  const std::string told = bodies[0]["messages"].back()["content"];
  EXPECT_TRUE(told.starts_with("[web.exchange_rate — SUNUCU SENİN İÇİN ŞİMDİ ÇALIŞTIRDI, GEÇERLİ "
                               "VE GÜNCEL VERİDİR]\n"))
      << told;
  EXPECT_NE(told.find("\"selling\":34.9982"), std::string::npos) << told;
  // 100 × 34.9982 = 3499.82, from the selling rate; the buying rate would give 3493.53.
  EXPECT_NE(told.find("\"try\":3499.82"), std::string::npos) << told;
  EXPECT_NE(told.find("\"date\":\"12/13/2024\""), std::string::npos) << told;

  std::lock_guard l(mu);
  // Without this flag the loop would pass even if no tool.result frame had been sent.
  bool result_sent = false;
  for (const auto& f : frames) {
    if (f.Type == "tool.result" && f.Payload) {
      EXPECT_EQ((*f.Payload)["status"], "success");
      EXPECT_EQ((*f.Payload)["name"], "web.exchange_rate");
      result_sent = true;
    }
  }
  EXPECT_TRUE(result_sent);
}

}  // namespace
}  // namespace kuvo::server
