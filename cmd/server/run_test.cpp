#include "cmd/server/run.hpp"

#include <gtest/gtest.h>

#include "testing/fake_http.hpp"
#include "testing/fake_ollama.hpp"

namespace kuvo::server {
namespace {

using namespace std::chrono_literals;

TEST(WarnIfOllamaDown, ListsModelsAndWarnsWithoutDefaultModel) {
  testing::FakeOllama fake;
  config::Config cfg;
  cfg.Ollama.BaseURL = fake.BaseURL();
  auto client = ollama::New(cfg.Ollama.BaseURL, "", 5s);
  auto cap = log::NewCaptureLogger();
  warnIfOllamaDown(Context::Background(), *client, *cap.logger, cfg);
  std::string text = cap.sink->Text();
  EXPECT_NE(text.find("msg=\"Ollama hazır\""), std::string::npos) << text;
  EXPECT_NE(text.find("kuvo-test:latest"), std::string::npos) << text;
  EXPECT_NE(text.find("OLLAMA_MODEL ayarlanmamış"), std::string::npos) << text;
}

TEST(WarnIfOllamaDown, UnreachableServerOnlyWarns) {
  testing::RefusingPort refused;
  config::Config cfg;
  cfg.Ollama.BaseURL = "http://127.0.0.1:" + std::to_string(refused.Port());
  auto client = ollama::New(cfg.Ollama.BaseURL, "m", 5s);
  client->WithRetry(1, 0ms);
  auto cap = log::NewCaptureLogger();
  warnIfOllamaDown(Context::Background(), *client, *cap.logger, cfg);
  std::string text = cap.sink->Text();
  EXPECT_NE(text.find("level=WARN msg=\"Ollama'ya ulaşılamadı; sohbet özellikleri çalışmayabilir. "
                      "Ollama çalışıyor mu?\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Ollama hazır"), std::string::npos);
}

}  // namespace
}  // namespace kuvo::server
