/*
 * Runs the start-up warnings against a capturing logger and compares the text that comes out. The
 * settings cases feed config::Read from a fake environment and pass the result to warnSettings.
 * The Ollama cases put one address in both the client and cfg, because warnIfOllamaDown calls
 * through the client but logs the address and model from cfg. Each call gets its own capture, so
 * line counts and missing strings speak for that call alone. The expected text includes key names
 * and field order, so rewording or reordering a log call breaks it.
 */
#include "cmd/server/run.hpp"

#include <gtest/gtest.h>

#include "testing/fake_http.hpp"
#include "testing/fake_ollama.hpp"

namespace kuvo::server {
namespace {

using namespace std::chrono_literals;

// A setting that took its default because its value was not understood is named at start-up,
// once, with the value and the default; a secret's value is not shown.
TEST(WarnFallbacks, NamesEachUnreadSetting) {
  config::Environment env;
  // Returning nullopt stands for an unset variable, so only the keys named here can produce a
  // fallback.
  env.Get = [](const std::string& key) -> std::optional<std::string> {
    if (key == "KUVO_USERS_ENABLED") return "ture";
    if (key == "CHAT_MAX_HISTORY_MESSAGES") return "altmış";
    return std::nullopt;
  };
  config::Config cfg = config::Read(env);
  // Added by hand after Read. Masking goes by the key being among secretVariables(), not by what
  // the value looks like.
  cfg.Fallbacks.push_back({"KUVO_API_KEY", "gizli-anahtar", ""});
  auto cap = log::NewCaptureLogger();
  warnSettings(cfg, *cap.logger);
  const auto lines = cap.sink->Lines();
  // Fatal, since the lines are indexed next. Two come from Read and one from the entry pushed
  // above; the default Ollama address adds none.
  ASSERT_EQ(lines.size(), 3u) << cap.sink->Text();
  EXPECT_NE(lines[0].find("level=WARN msg=\"geçersiz ayar değeri, varsayılan kullanılıyor\" "
                          "key=KUVO_USERS_ENABLED value=ture default=false"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("key=CHAT_MAX_HISTORY_MESSAGES value=altmış default=60"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("key=KUVO_API_KEY value=***"), std::string::npos) << lines[2];
  EXPECT_EQ(cap.sink->Text().find("gizli-anahtar"), std::string::npos);
}

// A value that read but is replaced is named with what is used and why; an Ollama address the
// client cannot call is named at start, not only through the failed model list.
TEST(WarnSettings, NamesReplacedValuesAndAnUnusableOllamaAddress) {
  config::Environment env;
  env.Get = [](const std::string& key) -> std::optional<std::string> {
    // This one parses as a number but lies below the minimum of 1, so the entry carries a reason
    // and 1048576 is used, unlike "ture" above, which could not be read at all.
    if (key == "WS_MAX_MESSAGE_BYTES") return "-5";
    if (key == "CHAT_TIMEZONE") return "Mars/Olympus";
    // Read records no fallback for this address; the scheme check at the end of warnSettings
    // reports it, which is why its line comes last. The password must show as ***.
    if (key == "OLLAMA_BASE_URL") return "ftp://u:gizli@x";
    return std::nullopt;
  };
  const config::Config cfg = config::Read(env);
  auto cap = log::NewCaptureLogger();
  warnSettings(cfg, *cap.logger);
  const auto lines = cap.sink->Lines();
  ASSERT_EQ(lines.size(), 3u) << cap.sink->Text();
  EXPECT_NE(lines[0].find("level=WARN msg=\"ayar değeri kullanılamıyor, yerine başka değer "
                          "kullanılıyor\" key=CHAT_TIMEZONE value=Mars/Olympus used=UTC"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("key=WS_MAX_MESSAGE_BYTES value=-5 used=1048576 reason=\"en az 1 "
                          "olmalı\""),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("msg=\"OLLAMA_BASE_URL kullanılamıyor: yalnızca http ve https "
                          "adresleri desteklenir; sohbet ve gömme istekleri başarısız olacak\" "
                          "baseUrl=ftp://u:***@x"),
            std::string::npos)
      << lines[2];

  for (const char* base : {"http://localhost:11434", "HTTPS://ollama.example"}) {
    config::Config ok;
    ok.Ollama.BaseURL = base;
    auto quiet = log::NewCaptureLogger();
    warnSettings(ok, *quiet.logger);
    EXPECT_EQ(quiet.sink->Text(), "") << base;
  }
}

TEST(WarnIfOllamaDown, ListsModelsAndWarnsWithoutDefaultModel) {
  testing::FakeOllama fake;
  config::Config cfg;
  cfg.Ollama.BaseURL = fake.BaseURL();
  // The missing-model warning depends on cfg.Ollama.Model, left empty above, and not on the empty
  // model given to the client.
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
  // One attempt and no pause, so the refused connection is reported at once.
  client->WithRetry(1, 0ms);
  auto cap = log::NewCaptureLogger();
  warnIfOllamaDown(Context::Background(), *client, *cap.logger, cfg);
  std::string text = cap.sink->Text();
  EXPECT_NE(text.find("level=WARN msg=\"Ollama'ya ulaşılamadı; sohbet özellikleri çalışmayabilir. "
                      "Ollama çalışıyor mu?\""),
            std::string::npos)
      << text;
  // The failure branch returns before the ready line and the model check.
  EXPECT_EQ(text.find("Ollama hazır"), std::string::npos);
}

TEST(WarnIfOllamaDown, LogsTheAddressWithoutItsPassword) {
  testing::FakeOllama fake;
  testing::RefusingPort refused;
  for (const std::string& host :
       {fake.BaseURL().substr(7), "127.0.0.1:" + std::to_string(refused.Port())}) {
    SCOPED_TRACE(host);
    config::Config cfg;
    cfg.Ollama.BaseURL = "http://ali:s3cret@" + host;
    auto client = ollama::New(cfg.Ollama.BaseURL, "m", 5s);
    client->WithRetry(1, 0ms);
    auto cap = log::NewCaptureLogger();
    warnIfOllamaDown(Context::Background(), *client, *cap.logger, cfg);
    const std::string text = cap.sink->Text();
    EXPECT_NE(text.find("baseUrl=http://ali:***@" + host), std::string::npos) << text;
    // Searches the whole output, so the client's error text, logged next to the address, must not
    // carry the password either.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kuvo::server
