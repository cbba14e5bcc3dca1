#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

#include <unistd.h>

namespace kuvo::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An environment held in a map, so tests never touch the real one.
struct FakeEnv {
  std::map<std::string, std::string> vars;

  Environment env() {
    Environment e;
    e.Get = [this](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.Set = [this](const std::string& k, const std::string& v) { vars[k] = v; };
    return e;
  }
};

Config readWith(std::map<std::string, std::string> vars) {
  FakeEnv fe{std::move(vars)};
  return Read(fe.env());
}

// The key set to value alone gives exactly one note: the value as noted, what is used instead
// and whether a reason comes with it (a value that read but is replaced).
void expectOneNote(const std::string& key, const std::string& value, const std::string& noted,
                   const std::string& used, bool reasoned) {
  SCOPED_TRACE(key + "=" + value);
  const Config got = readWith({{key, value}});
  ASSERT_EQ(got.Fallbacks.size(), 1u);
  EXPECT_EQ(got.Fallbacks[0].Key, key);
  EXPECT_EQ(got.Fallbacks[0].Value, noted);
  EXPECT_EQ(got.Fallbacks[0].Default, used);
  EXPECT_EQ(got.Fallbacks[0].Reason.empty(), !reasoned);
}

std::string validateWith(std::map<std::string, std::string> vars) {
  Error err = readWith(std::move(vars)).Validate();
  return err ? err.Message() : "";
}

TEST(ReadTest, EveryKeyTakesItsDefaultInAnEmptyEnvironment) {
  const Config c = readWith({});
  EXPECT_EQ(c.Env, "development");
  EXPECT_EQ(c.SettingsPath, "data/settings.json");

  EXPECT_EQ(c.HTTP.Addr, "127.0.0.1:8080");
  EXPECT_THAT(c.HTTP.AllowedOrigins,
              ElementsAre("http://localhost:4200", "http://127.0.0.1:4200"));
  EXPECT_EQ(c.HTTP.ShutdownTimeout, 15s);
  EXPECT_EQ(c.HTTP.TLSCertFile, "");
  EXPECT_EQ(c.HTTP.TLSKeyFile, "");
  EXPECT_EQ(c.HTTP.StaticDir, "");

  EXPECT_EQ(c.Mongo.URI, "mongodb://localhost:27017");
  EXPECT_EQ(c.Mongo.Database, "kuvo_ai");
  EXPECT_EQ(c.Mongo.ConnectTimeout, 10s);

  EXPECT_EQ(c.Ollama.BaseURL, "http://localhost:11434");
  EXPECT_EQ(c.Ollama.Model, "");
  EXPECT_EQ(c.Ollama.EmbedModel, "");
  EXPECT_EQ(c.Ollama.RequestTimeout, 30s);
  EXPECT_EQ(c.Ollama.KeepAlive, "30m");
  EXPECT_EQ(c.Ollama.MaxContext, 131072);
  EXPECT_EQ(c.Ollama.NumGPU, 0);
  EXPECT_EQ(c.Ollama.NumBatch, 0);
  EXPECT_EQ(c.Ollama.NumThread, 0);
  EXPECT_EQ(c.Ollama.MaxAttempts, 3);
  EXPECT_EQ(c.Ollama.RetryBase, 300ms);

  EXPECT_EQ(c.LLM.Temperature, 0);
  EXPECT_EQ(c.LLM.TopP, 0);
  EXPECT_EQ(c.LLM.MaxTokens, 0);
  EXPECT_EQ(c.LLM.ContextSize, 0);

  EXPECT_EQ(c.Auth.APIKey, "");
  EXPECT_FALSE(c.Users.Enabled);
  EXPECT_EQ(c.Users.BootstrapUser, "admin");
  EXPECT_EQ(c.Users.BootstrapPassword, "");
  EXPECT_EQ(c.Users.SessionTTL, "");

  EXPECT_EQ(c.Chat.DefaultUserID, "local");
  EXPECT_EQ(c.Chat.MaxHistoryMessages, 60);
  EXPECT_EQ(c.Chat.GenerationTimeout, 5min);
  EXPECT_EQ(c.Chat.Timezone, "Europe/Istanbul");
  EXPECT_EQ(c.Chat.MaxInputRunes, 8000);
  EXPECT_EQ(c.Chat.DefaultContextTokens, 131072);
  EXPECT_EQ(c.Chat.MaxAgentIterations, 4);

  EXPECT_EQ(c.WS.PingInterval, 20s);
  EXPECT_EQ(c.WS.PongWait, 50s);
  EXPECT_EQ(c.WS.WriteWait, 10s);
  EXPECT_EQ(c.WS.MaxMessageBytes, 1048576);
  EXPECT_EQ(c.WS.OutboundBuffer, 256);

  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_EQ(c.Log.Format, "text");
  EXPECT_EQ(c.Audit.Path, "");

  EXPECT_THAT(c.Tools.DefaultPermissions, ElementsAre("read", "write", "execute", "delete"));
  EXPECT_FALSE(c.Tools.AllowHighRisk);
  EXPECT_FALSE(c.Tools.AllowCritical);
  EXPECT_EQ(c.Tools.MaxWait, 2min);
  EXPECT_EQ(c.Tools.MaxAttempts, 0);
  EXPECT_EQ(c.Tools.FSRoot, "data/tools");
  EXPECT_EQ(c.Tools.MaxReadBytes, 1048576);
  EXPECT_EQ(c.Tools.MaxWriteBytes, 1048576);
  EXPECT_FALSE(c.Tools.ExecEnabled);
  EXPECT_THAT(c.Tools.ExecAllowed, IsEmpty());
  EXPECT_EQ(c.Tools.ExecTimeout, 1min);
  EXPECT_TRUE(c.Tools.HTTPEnabled);
  EXPECT_FALSE(c.Tools.HTTPAllowPrivate);
  EXPECT_EQ(c.Tools.HTTPMaxBytes, 1048576);
  EXPECT_EQ(c.Tools.HTTPMaxRedirects, 2);
  EXPECT_EQ(c.Tools.HTTPTimeout, 30s);
  EXPECT_TRUE(c.Tools.WebEnabled);
  EXPECT_EQ(c.Tools.WebSearchProvider, "duckduckgo");
  EXPECT_EQ(c.Tools.WebSearchURL, "");
  EXPECT_EQ(c.Tools.WebSearchKey, "");
  EXPECT_TRUE(c.Tools.BizEnabled);
  EXPECT_EQ(c.Tools.BizPath, "data/biz/records.json");

  EXPECT_FALSE(c.STT.Enabled);
  EXPECT_EQ(c.STT.Provider, "whispercpp");
  EXPECT_EQ(c.STT.URL, "");
  EXPECT_EQ(c.STT.Language, "tr");
  EXPECT_EQ(c.STT.Timeout, 1min);
  EXPECT_EQ(c.STT.MaxSeconds, 30);
  EXPECT_EQ(c.STT.MaxBytes, 8388608);

  EXPECT_FALSE(c.TTS.Enabled);
  EXPECT_EQ(c.TTS.Provider, "openai");
  EXPECT_EQ(c.TTS.Speed, 0);
  EXPECT_EQ(c.TTS.Timeout, 30s);
  EXPECT_EQ(c.TTS.MaxChars, 500);

  EXPECT_EQ(c.Knowledge.VectorSearch, "auto");
  EXPECT_EQ(c.Knowledge.VectorIndexTimeout, 10min);
  EXPECT_EQ(c.Workflow.MaxConcurrent, 0);
  EXPECT_EQ(c.Workflow.RunTimeout, 0s);
  EXPECT_TRUE(c.Memory.Enabled);
  EXPECT_TRUE(c.Memory.AutoLearn);
  EXPECT_EQ(c.Memory.MaxPerUser, 0);
  EXPECT_EQ(c.Memory.RecallMinScore, 0.35);
  EXPECT_EQ(c.Memory.LearnModel, "");

  EXPECT_FALSE(c.Validate()) << c.Validate().Message();
}

TEST(ValueRuleTest, Text) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "def"}, {"", "def"}, {"   ", "def"}, {"  val  ", "val"}, {"\tä b\n", "ä b"},
  };
  for (const auto& [raw, want] : cases) {
    FakeEnv fe;
    if (raw) fe.vars["K"] = *raw;
    EXPECT_EQ(getString(fe.env(), "K", "def"), want) << raw.value_or("<unset>");
  }
}

TEST(ValueRuleTest, Integer) {
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {std::nullopt, 60}, {"", 60},          {"  ", 60},   {"abc", 60},
      {"12", 12},         {" 12 ", 12},      {"+7", 7},    {"-3", -3},
      {"1.5", 60},        {"1e3", 60},       {"+-1", 60},  {"-", 60},
      {"0x10", 60},       {"12abc", 60},     {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 60},
  };
  for (const auto& [raw, want] : cases) {
    FakeEnv fe;
    if (raw) fe.vars["K"] = *raw;
    EXPECT_EQ(getInt(fe.env(), "K", 60), want) << raw.value_or("<unset>");
  }
}

TEST(ValueRuleTest, Real) {
  const std::pair<std::optional<std::string>, double> cases[] = {
      {std::nullopt, 0.35}, {"", 0.35},   {"x", 0.35},     {"0.7", 0.7},  {" 1.5 ", 1.5},
      {"+2", 2},            {"-0.25", -0.25}, {"1e-2", 0.01}, {".5", 0.5}, {"1,5", 0.35},
      {"++1", 0.35},        {"1e999", 0.35},
  };
  for (const auto& [raw, want] : cases) {
    FakeEnv fe;
    if (raw) fe.vars["K"] = *raw;
    EXPECT_EQ(getFloat(fe.env(), "K", 0.35), want) << raw.value_or("<unset>");
  }
}

TEST(ValueRuleTest, Duration) {
  const std::pair<std::optional<std::string>, Duration> cases[] = {
      {std::nullopt, 30s}, {"", 30s},         {"45", 30s},        {"45s", 45s},
      {" 300ms ", 300ms},  {"1m30s", 90s},    {"1.5h", 90min},    {"-2s", -2s},
      {"0", 0s},           {"10 s", 30s},     {"5d", 30s},
  };
  for (const auto& [raw, want] : cases) {
    FakeEnv fe;
    if (raw) fe.vars["K"] = *raw;
    EXPECT_EQ(getDuration(fe.env(), "K", 30s), want) << raw.value_or("<unset>");
  }
}

TEST(ValueRuleTest, Switch) {
  struct Case {
    std::optional<std::string> raw;
    bool def;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {"", true, false},
      {"  ", true, false},        {"1", false, true},           {"true", false, true},
      {" YES ", false, true},     {"On", false, true},          {"0", true, false},
      {"FALSE", true, false},     {"no", true, false},          {"off", true, false},
      {"maybe", true, true},      {"maybe", false, false},      {"2", false, false},
  };
  for (const Case& tc : cases) {
    FakeEnv fe;
    if (tc.raw) fe.vars["K"] = *tc.raw;
    EXPECT_EQ(getBool(fe.env(), "K", tc.def), tc.want)
        << tc.raw.value_or("<unset>") << " def " << tc.def;
  }
}

TEST(ValueRuleTest, List) {
  EXPECT_THAT(splitList("a, ,b,"), ElementsAre("a", "b"));
  EXPECT_THAT(splitList(" x ,y,x"), ElementsAre("x", "y", "x"));
  EXPECT_THAT(splitList(","), IsEmpty());
  EXPECT_THAT(splitList(" , ,"), IsEmpty());
  EXPECT_THAT(splitList(""), IsEmpty());
}

TEST(ReadTest, DerivedAndEdgeValues) {
  EXPECT_EQ(readWith({{"CHAT_MAX_HISTORY_MESSAGES", "abc"}}).Chat.MaxHistoryMessages, 60);
  EXPECT_EQ(readWith({{"CHAT_MAX_HISTORY_MESSAGES", "   "}}).Chat.MaxHistoryMessages, 60);

  EXPECT_FALSE(readWith({{"TOOL_HTTP_ENABLED", ""}}).Tools.HTTPEnabled);
  EXPECT_TRUE(readWith({{"TOOL_HTTP_ENABLED", "maybe"}}).Tools.HTTPEnabled);
  EXPECT_TRUE(readWith({{"TOOL_HTTP_ENABLED", "  YES "}}).Tools.HTTPEnabled);

  EXPECT_TRUE(readWith({{"STT_URL", "http://127.0.0.1:9000"}}).STT.Enabled);
  EXPECT_FALSE(readWith({{"STT_URL", "http://x"}, {"STT_ENABLED", "off"}}).STT.Enabled);
  EXPECT_FALSE(readWith({{"STT_URL", "   "}}).STT.Enabled);
  EXPECT_TRUE(readWith({{"STT_ENABLED", "true"}}).STT.Enabled);
  EXPECT_TRUE(readWith({{"TTS_URL", "http://x"}, {"TTS_ENABLED", "whatever"}}).TTS.Enabled);
  EXPECT_FALSE(readWith({{"TTS_URL", "http://x"}, {"TTS_ENABLED", "0"}}).TTS.Enabled);

  EXPECT_THAT(readWith({{"HTTP_ALLOWED_ORIGINS", "a, ,b,"}}).HTTP.AllowedOrigins,
              ElementsAre("a", "b"));
  EXPECT_THAT(readWith({{"HTTP_ALLOWED_ORIGINS", ","}}).HTTP.AllowedOrigins, IsEmpty());
  EXPECT_THAT(readWith({{"HTTP_ALLOWED_ORIGINS", "   "}}).HTTP.AllowedOrigins,
              ElementsAre("http://localhost:4200", "http://127.0.0.1:4200"));

  EXPECT_EQ(readWith({{"OLLAMA_BASE_URL", "http://gpu:11434///"}}).Ollama.BaseURL,
            "http://gpu:11434");
  EXPECT_EQ(readWith({{"OLLAMA_BASE_URL", "/"}}).Ollama.BaseURL, "");

  EXPECT_EQ(readWith({{"KNOWLEDGE_VECTOR_SEARCH", "ON"}}).Knowledge.VectorSearch, "on");
  EXPECT_EQ(readWith({{"OLLAMA_REQUEST_TIMEOUT", "45"}}).Ollama.RequestTimeout, 30s);
  EXPECT_EQ(readWith({{"OLLAMA_REQUEST_TIMEOUT", "45s"}}).Ollama.RequestTimeout, 45s);
  EXPECT_EQ(readWith({{"SETTINGS_PATH", " /etc/kuvo/s.json "}}).SettingsPath, "/etc/kuvo/s.json");
  EXPECT_EQ(readWith({{"OLLAMA_KEEP_ALIVE", "-1"}}).Ollama.KeepAlive, "-1");
}

// A value its rule does not understand keeps the key's default, and the key is named with the
// value and the default used, for start-up to warn about. A blank value means "not given".
TEST(ReadTest, UnreadableValuesAreNotedWithTheDefaultUsed) {
  struct Case {
    std::string key;
    std::string value;
    std::string noted;  // the value as noted: trimmed
    std::string def;
  };
  const Case cases[] = {
      {"KUVO_USERS_ENABLED", "ture", "ture", "false"},
      {"TOOL_HTTP_ENABLED", " maybe ", "maybe", "true"},
      {"CHAT_MAX_HISTORY_MESSAGES", "abc", "abc", "60"},
      {"MEMORY_RECALL_MIN_SCORE", "1,5", "1,5", "0.35"},
      {"OLLAMA_REQUEST_TIMEOUT", "45", "45", "30s"},
      {"KNOWLEDGE_VECTOR_INDEX_TIMEOUT", "10 dk", "10 dk", "10m0s"},
      {"LOG_LEVEL", "DEBUG", "DEBUG", "info"},
      {"LOG_FORMAT", "jsonl", "jsonl", "text"},
      {"STT_PROVIDER", "whisper", "whisper", "whispercpp"},
      {"TTS_PROVIDER", "espeak", "espeak", "openai"},
      {"MONGO_ENABLED", "0", "0", "true"},
  };
  for (const Case& c : cases) expectOneNote(c.key, c.value, c.noted, c.def, false);
  EXPECT_FALSE(readWith({{"KUVO_USERS_ENABLED", "ture"}}).Users.Enabled);

  EXPECT_THAT(readWith({}).Fallbacks, IsEmpty());
  EXPECT_THAT(readWith({{"KUVO_USERS_ENABLED", ""},
                        {"CHAT_MAX_HISTORY_MESSAGES", "  "},
                        {"OLLAMA_REQUEST_TIMEOUT", "45s"},
                        {"LOG_LEVEL", "debug"},
                        {"LOG_FORMAT", "json"},
                        {"STT_PROVIDER", "OpenAI"},
                        {"TTS_PROVIDER", "Piper"},
                        {"CHAT_TIMEZONE", "America/New_York"},
                        {"MONGO_ENABLED", "FALSE"}})
                  .Fallbacks,
              IsEmpty());
}

// A value that reads as its kind but that the step taking it cannot use is noted with what is
// used in its place and why, so that no value is replaced without a word. A default of 0 that
// means "the step's own default" is not noted.
TEST(ReadTest, ValuesThatAreReplacedAreNotedWithWhatIsUsed) {
  struct Case {
    std::string key;
    std::string value;
    std::string used;
  };
  const Case cases[] = {
      {"WS_MAX_MESSAGE_BYTES", "-5", "1048576"},
      {"WS_MAX_MESSAGE_BYTES", "0", "1048576"},
      {"HTTP_SHUTDOWN_TIMEOUT", "-5s", "15s"},
      {"HTTP_SHUTDOWN_TIMEOUT", "0", "15s"},
      {"MONGO_CONNECT_TIMEOUT", "0s", "10s"},
      {"OLLAMA_MAX_ATTEMPTS", "0", "3"},
      {"OLLAMA_RETRY_BASE_DELAY", "-1s", "300ms"},
      {"CHAT_GENERATION_TIMEOUT", "-1m", "5m0s"},
      {"CHAT_MAX_INPUT_RUNES", "-1", "8000"},
      {"CHAT_MAX_AGENT_ITERATIONS", "0", "4"},
      {"CHAT_MAX_AGENT_ITERATIONS", "20", "8"},
      {"CHAT_TIMEZONE", "Europe/Istambul", "UTC"},
      {"TOOL_MAX_WAIT", "10m", "5m0s"},
      {"TOOL_MAX_WAIT", "0s", "5m0s"},
      {"STT_MAX_SECONDS", "0", "30"},
      {"STT_MAX_BYTES", "-1", "8388608"},
      {"WORKFLOW_MAX_CONCURRENT", "-2", "4"},
      {"WORKFLOW_RUN_TIMEOUT", "-1s", "5m0s"},
  };
  for (const Case& c : cases) expectOneNote(c.key, c.value, c.value, c.used, true);
  // The size is passed on as given (its users read below 1 as 1 MiB); the shutdown's deadline
  // has no other reader, so the configuration holds what is used.
  EXPECT_EQ(readWith({{"WS_MAX_MESSAGE_BYTES", "-5"}}).WS.MaxMessageBytes, -5);
  EXPECT_EQ(readWith({{"HTTP_SHUTDOWN_TIMEOUT", "-5s"}}).HTTP.ShutdownTimeout, 15s);

  EXPECT_THAT(readWith({{"WORKFLOW_MAX_CONCURRENT", "0"},
                        {"WORKFLOW_RUN_TIMEOUT", "0"},
                        {"CHAT_MAX_AGENT_ITERATIONS", "8"},
                        {"TOOL_MAX_WAIT", "5m"},
                        {"HTTP_SHUTDOWN_TIMEOUT", "1ms"},
                        {"CHAT_TIMEZONE", "America/New_York"}})
                  .Fallbacks,
              IsEmpty());
}

TEST(ValidateTest, EachRuleFailsWithItsOwnText) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {{{"OLLAMA_BASE_URL", "/"}},
       "config: OLLAMA_BASE_URL geçersiz: parse \"\": empty url"},
      {{{"OLLAMA_BASE_URL", "localhost:11434"}}, ""},  // "localhost" reads as a scheme
      {{{"OLLAMA_BASE_URL", "ollama.local"}},
       "config: OLLAMA_BASE_URL geçersiz: parse \"ollama.local\": invalid URI for request"},
      {{{"OLLAMA_BASE_URL", "http://a b:11434"}},
       "config: OLLAMA_BASE_URL geçersiz: parse \"http://a b:11434\": invalid character \" \" "
       "in host name"},
      {{{"OLLAMA_BASE_URL", "http://host:port"}},
       "config: OLLAMA_BASE_URL geçersiz: parse \"http://host:port\": invalid port \":port\" "
       "after host"},
      {{{"OLLAMA_BASE_URL", "http://ali:s3cret@host:port"}},
       "config: OLLAMA_BASE_URL geçersiz: parse \"http://ali:***@host:port\": invalid port "
       "\":port\" after host"},
      {{{"OLLAMA_BASE_URL", "http://h/%zz"}},
       "config: OLLAMA_BASE_URL geçersiz: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {{{"OLLAMA_BASE_URL", ":11434"}},
       "config: OLLAMA_BASE_URL geçersiz: parse \":11434\": missing protocol scheme"},
      {{{"OLLAMA_BASE_URL", "/ollama/"}}, ""},
      {{{"OLLAMA_BASE_URL", "https://user:pw@[::1]:11434/api"}}, ""},
      {{{"MONGO_URI", "  "}}, ""},  // blank takes the default
      {{{"CHAT_MAX_HISTORY_MESSAGES", "0"}}, "config: CHAT_MAX_HISTORY_MESSAGES en az 1 olmalı"},
      {{{"CHAT_MAX_HISTORY_MESSAGES", "1"}}, ""},
      {{{"HTTP_TLS_CERT", "c.pem"}},
       "config: HTTP_TLS_CERT ve HTTP_TLS_KEY birlikte verilmeli (ikisi de boş = HTTP, ikisi de "
       "dolu = HTTPS)"},
      {{{"HTTP_TLS_KEY", "k.pem"}},
       "config: HTTP_TLS_CERT ve HTTP_TLS_KEY birlikte verilmeli (ikisi de boş = HTTP, ikisi de "
       "dolu = HTTPS)"},
      {{{"HTTP_TLS_CERT", "c.pem"}, {"HTTP_TLS_KEY", "k.pem"}}, ""},
      {{{"CHAT_DEFAULT_CONTEXT_TOKENS", "511"}},
       "config: CHAT_DEFAULT_CONTEXT_TOKENS en az 512 olmalı"},
      {{{"CHAT_DEFAULT_CONTEXT_TOKENS", "512"}}, ""},
      {{{"WS_PONG_WAIT", "10s"}}, "config: WS_PONG_WAIT, WS_PING_INTERVAL değerinden büyük olmalı"},
      {{{"WS_PONG_WAIT", "20s"}}, "config: WS_PONG_WAIT, WS_PING_INTERVAL değerinden büyük olmalı"},
      {{{"WS_OUTBOUND_BUFFER", "0"}}, "config: WS_OUTBOUND_BUFFER en az 1 olmalı"},
      {{{"HTTP_MAX_CONNECTIONS", "-1"}},
       "config: HTTP_MAX_CONNECTIONS 0 (tanımlayıcı sınırına göre) ile 1048576 arasında olmalı"},
      {{{"LLM_TEMPERATURE", "2"}}, ""},
      {{{"LLM_TEMPERATURE", "2.01"}}, "config: LLM_TEMPERATURE 0..2 aralığında olmalı"},
      {{{"LLM_TEMPERATURE", "-0.1"}}, "config: LLM_TEMPERATURE 0..2 aralığında olmalı"},
      {{{"LLM_TOP_P", "1"}}, ""},
      {{{"LLM_TOP_P", "1.1"}}, "config: LLM_TOP_P 0..1 aralığında olmalı"},
      {{{"MEMORY_RECALL_MIN_SCORE", "1.5"}},
       "config: MEMORY_RECALL_MIN_SCORE 0..1 aralığında olmalı (verilen 1.5)"},
      {{{"MEMORY_RECALL_MIN_SCORE", "-0.00001"}},
       "config: MEMORY_RECALL_MIN_SCORE 0..1 aralığında olmalı (verilen -1e-05)"},
      // The shortest digits that read back, not the float's exact value 18446744073709551616.
      {{{"MEMORY_RECALL_MIN_SCORE", "18446744073709551616"}},
       "config: MEMORY_RECALL_MIN_SCORE 0..1 aralığında olmalı (verilen 18446744073709552000)"},
      {{{"MEMORY_MAX_PER_USER", "-1"}}, "config: MEMORY_MAX_PER_USER negatif olamaz"},
      {{{"KNOWLEDGE_VECTOR_SEARCH", "ON"}}, ""},
      {{{"KNOWLEDGE_VECTOR_SEARCH", "yes"}},
       "config: KNOWLEDGE_VECTOR_SEARCH auto, on veya off olmalı (verilen \"yes\")"},
  };
  for (const Case& tc : cases) {
    std::string desc;
    for (const auto& [k, v] : tc.vars) desc += k + "=" + v + " ";
    EXPECT_EQ(validateWith(tc.vars), tc.want) << desc;
  }
}

TEST(ValidateTest, FirstFailingRuleWinsAndParserErrorIsWrapped) {
  Config c = readWith({{"OLLAMA_BASE_URL", "/"}, {"CHAT_MAX_HISTORY_MESSAGES", "0"}});
  Error err = c.Validate();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("config: OLLAMA_BASE_URL"));
  ASSERT_TRUE(err.Cause());
  EXPECT_EQ(err.Cause().Message(), "parse \"\": empty url");

  c.Ollama.BaseURL = "http://x";
  c.Mongo.Database = "";
  EXPECT_EQ(c.Validate().Message(), "config: MONGO_URI ve MONGO_DATABASE zorunlu");
}

TEST(ValidateTest, TokenLimitsAreBounded) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"LLM_MAX_TOKENS", "1000000"}, {"LLM_CONTEXT_SIZE", "1000000"}}, ""},
      {{{"LLM_MAX_TOKENS", "1000001"}}, "config: LLM_MAX_TOKENS 0..1000000 aralığında olmalı"},
      {{{"LLM_MAX_TOKENS", "-1"}}, "config: LLM_MAX_TOKENS 0..1000000 aralığında olmalı"},
      {{{"LLM_CONTEXT_SIZE", "2000000"}}, "config: LLM_CONTEXT_SIZE 0..1000000 aralığında olmalı"},
      {{{"LLM_CONTEXT_SIZE", "-5"}}, "config: LLM_CONTEXT_SIZE 0..1000000 aralığında olmalı"},
  };
  for (const auto& [vars, want] : cases) EXPECT_EQ(validateWith(vars), want);
}

TEST(ValidateTest, NaNAndInfinitiesAreRejectedNamingTheKey) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"LLM_TEMPERATURE", "NaN"}}, "config: LLM_TEMPERATURE sonlu bir sayı olmalı (verilen NaN)"},
      {{{"LLM_TOP_P", "inf"}}, "config: LLM_TOP_P sonlu bir sayı olmalı (verilen +Inf)"},
      {{{"TTS_SPEED", "-Infinity"}}, "config: TTS_SPEED sonlu bir sayı olmalı (verilen -Inf)"},
      {{{"MEMORY_RECALL_MIN_SCORE", " nan "}},
       "config: MEMORY_RECALL_MIN_SCORE sonlu bir sayı olmalı (verilen NaN)"},
      {{{"TTS_SPEED", "1.25"}}, ""},
  };
  for (const auto& [vars, want] : cases) EXPECT_EQ(validateWith(vars), want);

  Config c = readWith({});
  c.LLM.Temperature = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(c.Validate().Message(), "config: LLM_TEMPERATURE sonlu bir sayı olmalı (verilen NaN)");
}

TEST(LoopbackTest, IsLoopbackAddr) {
  const std::pair<std::string_view, bool> cases[] = {
      {"127.0.0.1:8080", true},
      {"127.10.20.30:80", true},
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {"[::1]:8080", true},
      {"[::ffff:127.0.0.1]:8080", true},
      {"[0:0:0:0:0:0:0:1]:8080", true},
      {":8080", false},
      {"0.0.0.0:8080", false},
      {"[::]:8080", false},
      {"192.168.1.10:8080", false},
      {"10.0.0.1:80", false},
      {"kuvo.example:8080", false},
      {"localhost.evil:8080", false},
      {"128.0.0.1:8080", false},
      {"127.0.0.1", false},  // no port: not an address a listener accepts
      {"::1:8080", false},   // IPv6 without brackets
      {"[::1]", false},
      {"", false},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(IsLoopbackAddr(addr), want) << addr;
}

TEST(ValidateTest, OpenListenerNeedsAKeyOrAccounts) {
  const std::string refused =
      "config: HTTP_ADDR \":8080\" yalnızca yerel adrese bağlanabilir: KUVO_API_KEY ya da "
      "KUVO_USERS_ENABLED olmadan sunucu kimlik doğrulamasız kalır (127.0.0.1, [::1] ya da "
      "localhost kullanın)";
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"HTTP_ADDR", ":8080"}}, refused},
      {{{"HTTP_ADDR", ":8080"}, {"KUVO_API_KEY", "   "}}, refused},
      {{{"HTTP_ADDR", ":8080"}, {"KUVO_USERS_ENABLED", "maybe"}}, refused},
      {{{"HTTP_ADDR", ":8080"}, {"KUVO_API_KEY", "s3cret"}}, ""},
      {{{"HTTP_ADDR", ":8080"}, {"KUVO_USERS_ENABLED", "true"}}, ""},
      {{{"HTTP_ADDR", "localhost:9000"}}, ""},
      {{{"HTTP_ADDR", "[::1]:9000"}}, ""},
  };
  for (const auto& [vars, want] : cases) EXPECT_EQ(validateWith(vars), want);
  EXPECT_THAT(validateWith({{"HTTP_ADDR", "0.0.0.0:80"}}),
              ::testing::StartsWith("config: HTTP_ADDR \"0.0.0.0:80\" yalnızca yerel"));
}

// An address the listener cannot take is named as such, with or without a key, before the rule
// about who may listen where.
TEST(ValidateTest, AnAddressThatIsNoListenAddressIsNamed) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"HTTP_ADDR", "bogus"}},
       "config: HTTP_ADDR geçersiz: \"bogus\" host:port biçiminde değil (örnek: 127.0.0.1:8080)"},
      {{{"HTTP_ADDR", "bogus"}, {"KUVO_API_KEY", "s3cret"}},
       "config: HTTP_ADDR geçersiz: \"bogus\" host:port biçiminde değil (örnek: 127.0.0.1:8080)"},
      {{{"HTTP_ADDR", "127.0.0.1:http"}},
       "config: HTTP_ADDR geçersiz: \"127.0.0.1:http\" port 0..65535 aralığında bir sayı olmalı "
       "(örnek: 127.0.0.1:8080)"},
      {{{"HTTP_ADDR", "127.0.0.1:70000"}, {"KUVO_API_KEY", "s3cret"}},
       "config: HTTP_ADDR geçersiz: \"127.0.0.1:70000\" port 0..65535 aralığında bir sayı olmalı "
       "(örnek: 127.0.0.1:8080)"},
      {{{"HTTP_ADDR", "::1:8080"}, {"KUVO_API_KEY", "s3cret"}},
       "config: HTTP_ADDR geçersiz: \"::1:8080\" host:port biçiminde değil (örnek: 127.0.0.1:8080)"},
      {{{"HTTP_ADDR", "127.0.0.1:"}}, ""},  // any free port
      {{{"HTTP_ADDR", "myhost:8080"}, {"KUVO_API_KEY", "s3cret"}}, ""},
  };
  for (const auto& [vars, want] : cases) EXPECT_EQ(validateWith(vars), want);
}

TEST(DotenvTest, ParsesCommonSyntax) {
  const std::string text =
      "# a comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED  =  padded value  \n"
      "export EXPORTED=yes\n"
      "EMPTY=\n"
      "INLINE=abc # trailing comment\n"
      "HASH=a#b\n"
      "ONLYCOMMENT= # nothing\n"
      "SINGLE='lit $X \\n # kept'\n"
      "DOUBLE=\"line\\nnext \\\"q\\\" \\\\ # kept\" # comment\n"
      "MULTI=\"one\n"
      "two\"\n"
      "CRLF=win\r\n"
      "DUP=first\n"
      "DUP=second\n"
      "dotted.key-x=1\n";
  auto parsed = ParseDotenv(text);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const std::map<std::string, std::string> got(parsed->begin(), parsed->end());
  const std::map<std::string, std::string> want = {
      {"PLAIN", "value"},
      {"SPACED", "padded value"},
      {"EXPORTED", "yes"},
      {"EMPTY", ""},
      {"INLINE", "abc"},
      {"HASH", "a#b"},
      {"ONLYCOMMENT", ""},
      {"SINGLE", "lit $X \\n # kept"},
      {"DOUBLE", "line\nnext \"q\" \\ # kept"},
      {"MULTI", "one\ntwo"},
      {"CRLF", "win"},
      {"DUP", "second"},
      {"dotted.key-x", "1"},
  };
  EXPECT_EQ(got, want);
}

TEST(DotenvTest, RejectsBadSyntax) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"NOEQUALS\n", "dotenv: satır 1: '=' bekleniyordu"},
      {"A=1\n=value\n", "dotenv: satır 2: değişken adı bekleniyordu"},
      {"A=1\nB=\"open\n\n", "dotenv: satır 2: kapanmayan tırnak"},
      {"A='x' y\n", "dotenv: satır 1: tırnaktan sonra beklenmeyen karakter"},
      {"BAD KEY=1\n", "dotenv: satır 1: '=' bekleniyordu"},
  };
  for (const auto& [text, want] : cases) {
    auto parsed = ParseDotenv(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().Message(), want) << text;
  }
}

// A scratch tree: root/work is the working directory, so "../.env" is root/.env.
class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kuvo-config-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(work());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path work() const { return root_ / "work"; }
  void write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  std::filesystem::path root_;
};

TEST_F(SeedTest, EnvironmentWinsOverTheFile) {
  write(work() / ".env", "OLLAMA_MODEL=from-file\nAPP_ENV=production\n");
  FakeEnv fe{{{"OLLAMA_MODEL", "from-env"}}};
  auto [c, err] = LoadFrom(fe.env(), work());
  EXPECT_FALSE(err);
  EXPECT_EQ(c.Ollama.Model, "from-env");
  EXPECT_EQ(c.Env, "production");
  EXPECT_EQ(fe.vars["APP_ENV"], "production");  // seeded into the environment
}

TEST_F(SeedTest, AnEmptyEnvironmentValueStillWins) {
  write(work() / ".env", "OLLAMA_MODEL=from-file\n");
  FakeEnv fe{{{"OLLAMA_MODEL", ""}}};
  auto [c, err] = LoadFrom(fe.env(), work());
  EXPECT_EQ(c.Ollama.Model, "");
  EXPECT_EQ(fe.vars["OLLAMA_MODEL"], "");
}

TEST_F(SeedTest, OnlyTheFirstExistingPathIsRead) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // relative to root
    std::string want_env;
  };
  const Case cases[] = {
      {{{"work/.env", "APP_ENV=dot"}, {"work/backend/.env", "APP_ENV=backend"}}, "dot"},
      {{{"work/backend/.env", "APP_ENV=backend"}, {".env", "APP_ENV=parent"}}, "backend"},
      {{{".env", "APP_ENV=parent"}}, "parent"},
      {{}, "development"},
      // The first file is unreadable as .env text: nothing is seeded and no later path is tried.
      {{{"work/.env", "NOT VALID"}, {"work/backend/.env", "APP_ENV=backend"}}, "development"},
      {{{"work/.env", "APP_ENV=x\nBROKEN"}, {".env", "APP_ENV=parent"}}, "development"},
  };
  for (const Case& tc : cases) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(work());
    for (const auto& [rel, text] : tc.files) write(root_ / rel, text);
    FakeEnv fe;
    auto [c, err] = LoadFrom(fe.env(), work());
    EXPECT_EQ(c.Env, tc.want_env) << (tc.files.empty() ? "no files" : tc.files[0].first);
  }
}

TEST_F(SeedTest, ADirectoryNamedDotEnvStopsTheSearchSilently) {
  std::filesystem::create_directories(work() / ".env");
  write(work() / "backend/.env", "APP_ENV=backend\n");
  FakeEnv fe;
  auto [c, err] = LoadFrom(fe.env(), work());
  EXPECT_FALSE(err);
  EXPECT_EQ(c.Env, "development");
}

TEST_F(SeedTest, LoadFromReturnsTheRecordAlongWithTheValidationError) {
  write(work() / ".env", "WS_PONG_WAIT=10s\nOLLAMA_MODEL=m\n");
  FakeEnv fe;
  auto [c, err] = LoadFrom(fe.env(), work());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "config: WS_PONG_WAIT, WS_PING_INTERVAL değerinden büyük olmalı");
  EXPECT_EQ(c.Ollama.Model, "m");
  EXPECT_EQ(c.WS.PongWait, 10s);
}

// Load reads the real process environment and the working directory; the keys used here are
// private to this test.
TEST_F(SeedTest, LoadSeedsTheProcessEnvironment) {
  write(work() / ".env",
        "KUVO_CFGTEST_ONLY_FILE=file\nKUVO_CFGTEST_BOTH=file\nOLLAMA_EMBED_MODEL=embed-x\n");
  ::setenv("KUVO_CFGTEST_BOTH", "env", 1);
  ::unsetenv("KUVO_CFGTEST_ONLY_FILE");
  const bool had_embed = std::getenv("OLLAMA_EMBED_MODEL") != nullptr;
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(work());
  Result<Config> c = Load();
  std::filesystem::current_path(old);

  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_STREQ(std::getenv("KUVO_CFGTEST_ONLY_FILE"), "file");
  EXPECT_STREQ(std::getenv("KUVO_CFGTEST_BOTH"), "env");
  if (!had_embed) {
    EXPECT_EQ(c->Ollama.EmbedModel, "embed-x");
    ::unsetenv("OLLAMA_EMBED_MODEL");
  }
  ::unsetenv("KUVO_CFGTEST_ONLY_FILE");
  ::unsetenv("KUVO_CFGTEST_BOTH");
}

TEST_F(SeedTest, LoadFailsOnAnInvalidValue) {
  write(work() / ".env", "CHAT_MAX_HISTORY_MESSAGES=0\n");
  const bool had = std::getenv("CHAT_MAX_HISTORY_MESSAGES") != nullptr;
  if (had) GTEST_SKIP() << "CHAT_MAX_HISTORY_MESSAGES is set in this environment";
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(work());
  Result<Config> c = Load();
  std::filesystem::current_path(old);
  ::unsetenv("CHAT_MAX_HISTORY_MESSAGES");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "config: CHAT_MAX_HISTORY_MESSAGES en az 1 olmalı");
}

}  // namespace
}  // namespace kuvo::config
