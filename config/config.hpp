#pragma once

// The process configuration: every setting is an environment variable, optionally seeded from
// a .env file, read once at start into a read-only record.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::config {

using Duration = timefmt::Duration;

struct HTTP {
  std::string Addr{};
  std::vector<std::string> AllowedOrigins{};
  Duration ShutdownTimeout{};
  std::string TLSCertFile{};
  std::string TLSKeyFile{};
  std::string StaticDir{};
  std::int64_t MaxConnections = 0;  // 0 = fit the descriptor limit
};

// Whether the database is used at all is read by start-up from MONGO_ENABLED directly.
struct Mongo {
  std::string URI{};
  std::string Database{};
  Duration ConnectTimeout{};
  // MONGO_URI is set, or MONGO_ENABLED switched on: the database was asked for by name, so
  // start-up waits for it rather than taking the in-memory stores at its first refusal.
  bool Named = false;
};

struct Ollama {
  std::string BaseURL{};  // without trailing "/"
  std::string Model{};
  std::string EmbedModel{};
  Duration RequestTimeout{};
  std::string KeepAlive{};  // sent as it stands
  std::int64_t MaxContext = 0;
  std::int64_t NumGPU = 0;
  std::int64_t NumBatch = 0;
  std::int64_t NumThread = 0;
  std::int64_t MaxAttempts = 0;
  Duration RetryBase{};
};

// Start values of the runtime chat settings; 0 leaves the choice to the model server.
struct LLM {
  double Temperature = 0;
  double TopP = 0;
  std::int64_t MaxTokens = 0;
  std::int64_t ContextSize = 0;
};

struct Auth {
  std::string APIKey{};
};

struct Users {
  bool Enabled = false;
  std::string BootstrapUser{};
  std::string BootstrapPassword{};
  std::string SessionTTL{};  // raw text; start-up reads it as a duration
};

struct Chat {
  std::string DefaultUserID{};
  std::int64_t MaxHistoryMessages = 0;
  Duration GenerationTimeout{};
  std::string Timezone{};
  std::int64_t MaxInputRunes = 0;
  std::int64_t DefaultContextTokens = 0;
  std::int64_t MaxAgentIterations = 0;
};

struct WS {
  Duration PingInterval{};
  Duration PongWait{};
  Duration WriteWait{};
  std::int64_t MaxMessageBytes = 0;
  std::int64_t OutboundBuffer = 0;
};

struct Log {
  std::string Level{};
  std::string Format{};
};

struct Audit {
  std::string Path{};  // blank: standard output
};

struct Tools {
  std::vector<std::string> DefaultPermissions{};
  bool AllowHighRisk = false;
  bool AllowCritical = false;
  Duration MaxWait{};
  std::int64_t MaxAttempts = 0;
  std::string FSRoot{};
  std::int64_t MaxReadBytes = 0;
  std::int64_t MaxWriteBytes = 0;
  bool ExecEnabled = false;
  std::vector<std::string> ExecAllowed{};
  Duration ExecTimeout{};
  bool HTTPEnabled = false;
  bool HTTPAllowPrivate = false;
  std::int64_t HTTPMaxBytes = 0;
  std::int64_t HTTPMaxRedirects = 0;
  Duration HTTPTimeout{};
  bool WebEnabled = false;
  std::string WebSearchProvider{};
  std::string WebSearchURL{};
  std::string WebSearchKey{};
  bool BizEnabled = false;
  std::string BizPath{};
};

struct STT {
  bool Enabled = false;
  std::string Provider{};
  std::string URL{};
  std::string APIKey{};
  std::string Model{};
  std::string Language{};
  Duration Timeout{};
  std::int64_t MaxSeconds = 0;
  std::int64_t MaxBytes = 0;
};

struct TTS {
  bool Enabled = false;
  std::string Provider{};
  std::string URL{};
  std::string APIKey{};
  std::string Model{};
  std::string Voice{};
  std::string Format{};
  double Speed = 0;
  Duration Timeout{};
  std::int64_t MaxChars = 0;
};

struct Knowledge {
  std::string VectorSearch{};  // lower-cased
  Duration VectorIndexTimeout{};
};

struct Workflow {
  std::int64_t MaxConcurrent = 0;
  Duration RunTimeout{};
};

struct Memory {
  bool Enabled = false;
  bool AutoLearn = false;
  std::int64_t MaxPerUser = 0;
  double RecallMinScore = 0;
  std::string LearnModel{};
};

// A setting whose value is not used: either it did not read as its kind and the key took its
// default, or it read but the step that takes it cannot (a size below 1, say) and uses another.
struct Fallback {
  std::string Key{};
  std::string Value{};    // as given, trimmed
  std::string Default{};  // what is used instead, as text
  // Empty when the value did not read as its kind; otherwise what the value must be.
  std::string Reason{};
};

struct Config {
  std::string Env{};
  std::string SettingsPath{};
  config::HTTP HTTP{};
  config::Mongo Mongo{};
  config::Ollama Ollama{};
  config::LLM LLM{};
  config::Auth Auth{};
  config::Users Users{};
  config::Chat Chat{};
  config::WS WS{};
  config::Log Log{};
  config::Audit Audit{};
  config::Tools Tools{};
  config::STT STT{};
  config::TTS TTS{};
  config::Knowledge Knowledge{};
  config::Workflow Workflow{};
  config::Memory Memory{};
  // The settings that were given a value their rule did not understand, in reading order;
  // start-up warns about each once its logger exists.
  std::vector<Fallback> Fallbacks{};

  // No error when every rule holds, else the error of the first rule that fails.
  Error Validate() const;
};

// Where values come from: Get returns nullopt for an unset key (a key set to "" is set);
// Set is used only to seed values from a .env file.
struct Environment {
  std::function<std::optional<std::string>(const std::string& key)> Get;
  std::function<void(const std::string& key, const std::string& value)> Set;
};

// The real process environment (getenv/setenv).
Environment ProcessEnvironment();

// Reads every key with its default and value rule; no .env seeding, no validation.
Config Read(const Environment& env);

// Seeds env from the first of ".env", "backend/.env", "../.env" under dir that exists; keys
// already set keep their value. A file that cannot be read or parsed seeds nothing, silently.
void SeedDotenv(const Environment& env, const std::filesystem::path& dir);

// SeedDotenv, Read and Validate. The record comes back whole even when validation fails.
std::pair<Config, Error> LoadFrom(const Environment& env, const std::filesystem::path& dir);

// LoadFrom over the process environment and the working directory.
Result<Config> Load();

// Parses .env text: KEY=VALUE lines, blank lines, "#" comments, an optional "export " prefix,
// single quotes (literal), double quotes (\n \t \r \" \\ escapes; may span lines) and unquoted
// values ending at " #". The later of two equal keys wins.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text);

// True when a listener on addr ("host:port") is reachable from this machine only: the host is
// "localhost", an IPv4 address in 127.0.0.0/8, or ::1 (bracketed, IPv4-mapped forms included).
// An empty host, a wildcard address, any other name or an unparsable address is not.
bool IsLoopbackAddr(std::string_view addr);
// True when ip is an address literal, without brackets or zone, of the loopback network:
// 127.0.0.0/8 in dotted decimal, ::1, or an IPv4-mapped 127.x.y.z. Names are not resolved.
bool IsLoopbackIP(std::string_view ip);

// The value rules. Each reads through env, trims white space first, and falls back to def for
// an unset key or a value it does not understand; the latter (a blank value aside) is added to
// fallbacks when one is given.
std::string getString(const Environment& env, const std::string& key, std::string_view def);
std::int64_t getInt(const Environment& env, const std::string& key, std::int64_t def,
                    std::vector<Fallback>* fallbacks = nullptr);
double getFloat(const Environment& env, const std::string& key, double def,
                std::vector<Fallback>* fallbacks = nullptr);
Duration getDuration(const Environment& env, const std::string& key, Duration def,
                     std::vector<Fallback>* fallbacks = nullptr);
bool getBool(const Environment& env, const std::string& key, bool def,
             std::vector<Fallback>* fallbacks = nullptr);
// Splits at ",", trims each item and drops empty ones; order and duplicates are kept.
std::vector<std::string> splitList(std::string_view text);

}  // namespace kuvo::config
