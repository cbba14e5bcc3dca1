// The skill catalogue's start-up in the real binary: with an embedding model the model is
// warmed up once through the embedding endpoint; without one, search stays on keywords.

#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using namespace std::chrono_literals;

class SkillStartupTest : public ServerTest {
 protected:
  // Waits until the server's output holds the text.
  bool waitForOutput(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (proc_->Stdout().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(SkillStartupTest, EmbeddingModelIsWarmedUp) {
  StartServer({{"OLLAMA_EMBED_MODEL", "nomic-embed-text"}});
  ASSERT_TRUE(ollama_.WaitForRequests("/api/embed", 1, 60s)) << proc_->Stdout();
  auto body = ollama_.Bodies("/api/embed").front();
  EXPECT_EQ(body["model"], "nomic-embed-text");
  EXPECT_NE(body.dump().find("kuvo hazır"), std::string::npos) << body.dump();
  EXPECT_TRUE(waitForOutput("embedding modeli ısıtıldı")) << proc_->Stdout();
  EXPECT_NE(proc_->Stdout().find("skill embedding etkin"), std::string::npos);
}

TEST_F(SkillStartupTest, WithoutEmbeddingModelSearchStaysOnKeywords) {
  StartServer();
  EXPECT_TRUE(waitForOutput("skill embedding kapalı (OLLAMA_EMBED_MODEL boş)")) << proc_->Stdout();
  EXPECT_EQ(ollama_.Count("/api/embed"), 0u);
}

}  // namespace
}  // namespace kuvo::e2e
