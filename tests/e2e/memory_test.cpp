#include <gtest/gtest.h>

#include <chrono>

#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const char* const kMemoryHeading = "Kullanıcı hakkında bilinenler (önceki sohbetlerden):";

class MemoryTest : public ServerTest {
 protected:
  // Runs one turn to its end and returns the system prompt the model received for it.
  std::string TurnSystemPrompt(testing::WsClient& ws, const std::string& conv,
                               const std::string& req, const std::string& text) {
    const std::size_t before = ollama_.Count("/api/chat");
    EXPECT_TRUE(ws.SendText(TextMessage(req, conv, text).dump()));
    EXPECT_TRUE(ReadUntil(ws, "assistant.text.final").has_value()) << proc_->Stdout();
    auto bodies = ollama_.Bodies("/api/chat");
    if (bodies.size() <= before) return "";
    return bodies[before]["messages"][0].value("content", "");
  }

  // The embedding requests made for the text (start-up warm-ups embed other texts).
  std::size_t EmbedsOf(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& b : ollama_.Bodies("/api/embed")) n += b.dump().find(text) != std::string::npos;
    return n;
  }
};

TEST_F(MemoryTest, SwitchedOffRecallsNothing) {
  StartServer({{"MEMORY_ENABLED", "false"}, {"OLLAMA_EMBED_MODEL", "nomic"}});
  ASSERT_TRUE(proc_->WaitForOutput("kalıcı bellek KAPALI (MEMORY_ENABLED=false)", 20s))
      << proc_->Stdout();
  std::string conv = CreateConversation();
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  std::string system = TurnSystemPrompt(*ws, conv, "r1", "Kahveyi nasıl içerim?");
  EXPECT_FALSE(system.empty());
  EXPECT_EQ(system.find(kMemoryHeading), std::string::npos);
  EXPECT_EQ(EmbedsOf("Kahveyi nasıl içerim?"), 0u);
}

TEST_F(MemoryTest, UserWithoutMemoriesCostsNoEmbedding) {
  StartServer({{"OLLAMA_EMBED_MODEL", "nomic"}});
  ASSERT_TRUE(proc_->WaitForOutput("kalıcı bellek ETKİN", 20s)) << proc_->Stdout();
  std::string conv = CreateConversation();
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  std::string system = TurnSystemPrompt(*ws, conv, "r1", "Kahveyi nasıl içerim?");
  EXPECT_EQ(system.find(kMemoryHeading), std::string::npos);
  EXPECT_EQ(EmbedsOf("Kahveyi nasıl içerim?"), 0u);
}

}  // namespace
}  // namespace kuvo::e2e
