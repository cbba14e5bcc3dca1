/*
 * Turns environment variables into one Config, giving a default to whatever is unset or
 * unreadable. LoadFrom sets the order: SeedDotenv runs first, Read then fills the fields through
 * the typed getters, and Validate judges the finished Config. Unreadable or out-of-range settings
 * do not stop Read; they are collected in Config::Fallbacks as key, given value and the value used
 * instead, so that start-up can report them. Access to variables goes through the Environment's
 * Get and Set functions, and ProcessEnvironment binds those to the real process.
 */
#include "config/config.hpp"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <system_error>

#include <date/tz.h>

#include "pkg/json/json.hpp"
#include "pkg/limits/limits.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::config {
namespace {

using namespace std::chrono_literals;

// Keeps two cases apart for the getters: an unset key gives nullopt, while a key set to nothing
// but spaces gives an empty string. getBool depends on the difference.
std::optional<std::string> lookupTrimmed(const Environment& env, const std::string& key) {
  std::optional<std::string> raw = env.Get(key);
  if (!raw) return std::nullopt;
  return unicode::TrimSpace(*raw);
}

// An optional sign and digits, nothing else.
std::optional<std::int64_t> parseInt(std::string_view s) {
  // The sign is dropped only from this copy, so the checks below see bare digits. A lone "-"
  // leaves nothing and is refused, and "+-5" fails at the second sign. Passing them also proves
  // that s is not empty when s[0] is read again.
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars accepts a leading minus but not a plus, so "+5" has to lose its sign here to be
  // read as 5.
  if (s[0] == '+') s.remove_prefix(1);
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Digits alone do not guarantee a fit: 9223372036854775808 is one past the int64 maximum, so
  // from_chars reports out of range and the caller falls back to its default.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

// A blank value only means "not given"; anything else the rule did not understand is noted.
void noteFallback(std::vector<Fallback>* fallbacks, const std::string& key,
                  const std::string& value, std::string def) {
  if (fallbacks == nullptr || value.empty()) return;
  fallbacks->push_back(Fallback{key, value, std::move(def)});
}

// A text setting that a later step reads as one of a few words, taking `used` for any other:
// such a value is noted like one the value rules did not understand.
void checkWord(const std::string& key, const std::string& value, bool fold_case,
               std::initializer_list<std::string_view> words, std::string_view used,
               std::vector<Fallback>& fallbacks) {
  // Folding serves the comparison only. The note keeps the spelling the user gave, and the Config
  // field is left as it was read, even when the word is unknown.
  const std::string seen = fold_case ? unicode::ToLower(value) : value;
  for (std::string_view w : words) {
    if (seen == w) return;
  }
  noteFallback(&fallbacks, key, value, std::string(used));
}

// locate_zone throws for a name it does not know, and also when the zone database cannot be
// loaded. Both count as unknown here, so no exception leaves Read over a time zone.
bool knownZone(const std::string& name) {
  try {
    return date::locate_zone(name) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

// Values that read as their kind but that the step taking them cannot use: that step puts
// another in their place, named here so that start-up can say so. Only values given count; a
// default of 0 that a step reads as "its own default" is not a replacement.
void noteReplaced(const Environment& env, Config& c) {
  // The caller works out `replaced` from the parsed field; this then looks the key up again to
  // confirm that a value was given. Text that could not be parsed is not noted twice:
  // HTTP_SHUTDOWN_TIMEOUT=abc has already become 15s, which passes the test. Returns true only
  // when an entry was added.
  auto note = [&](const char* key, bool replaced, std::string used, const char* reason) {
    if (!replaced) return false;
    std::optional<std::string> value = lookupTrimmed(env, key);
    if (!value || value->empty()) return false;
    c.Fallbacks.push_back(Fallback{key, std::move(*value), std::move(used), reason});
    return true;
  };
  auto dur = [](Duration d) { return timefmt::FormatDuration(d); };

  // Nothing else ends a graceful stop: a deadline already past would skip interrupting the
  // running turns.
  if (note("HTTP_SHUTDOWN_TIMEOUT", c.HTTP.ShutdownTimeout <= Duration::zero(), dur(15s),
           "sıfırdan büyük olmalı")) {
    // The only field corrected here. The other checks record what the later step will use and
    // leave the Config value as given.
    c.HTTP.ShutdownTimeout = 15s;
  }
  note("MONGO_CONNECT_TIMEOUT", c.Mongo.ConnectTimeout <= Duration::zero(), dur(10s),
       "sıfırdan büyük olmalı");
  note("OLLAMA_MAX_ATTEMPTS", c.Ollama.MaxAttempts < 1, "3", "en az 1 olmalı");
  note("OLLAMA_RETRY_BASE_DELAY", c.Ollama.RetryBase < Duration::zero(), dur(300ms),
       "negatif olamaz");
  note("CHAT_GENERATION_TIMEOUT", c.Chat.GenerationTimeout <= Duration::zero(), dur(5min),
       "sıfırdan büyük olmalı");
  note("CHAT_MAX_INPUT_RUNES", c.Chat.MaxInputRunes < 1, "8000", "en az 1 olmalı");
  // The two bounds have different replacements, so each has its own call, and at most one can
  // apply: 0 is noted as 4, 12 is noted as 8, and 1 to 8 pass without a note.
  note("CHAT_MAX_AGENT_ITERATIONS", c.Chat.MaxAgentIterations < 1, "4", "1..8 aralığında olmalı");
  note("CHAT_MAX_AGENT_ITERATIONS", c.Chat.MaxAgentIterations > 8, "8", "1..8 aralığında olmalı");
  // The prompt tells the time in UTC when the zone is unknown.
  note("CHAT_TIMEZONE", !knownZone(c.Chat.Timezone), "UTC", "saat dilimi veritabanında yok");
  note("WS_MAX_MESSAGE_BYTES", c.WS.MaxMessageBytes < 1, "1048576", "en az 1 olmalı");
  // Both ends are replaced by the upper limit, not by Read's default of 2 minutes: "10m" and "0s"
  // are each noted as 5 minutes.
  note("TOOL_MAX_WAIT", c.Tools.MaxWait <= Duration::zero() || c.Tools.MaxWait > 5min,
       dur(5min), "0..5m aralığında ve sıfırdan büyük olmalı");
  note("STT_MAX_SECONDS", c.STT.MaxSeconds < 1, "30", "en az 1 olmalı");
  note("STT_MAX_BYTES", c.STT.MaxBytes < 1, "8388608", "en az 1 olmalı");
  // Zero is Read's default for this key and the next, so only negative values are noted; -1 is
  // reported as 4.
  note("WORKFLOW_MAX_CONCURRENT", c.Workflow.MaxConcurrent < 0, "4", "negatif olamaz");
  note("WORKFLOW_RUN_TIMEOUT", c.Workflow.RunTimeout < Duration::zero(), dur(5min),
       "negatif olamaz");
}

// Joining through std::filesystem::path puts in the platform's own separator. Parts should be
// relative, because an absolute part would discard those before it.
std::string joinPath(std::initializer_list<const char*> parts) {
  std::filesystem::path p;
  for (const char* part : parts) p /= part;
  return p.string();
}

}  // namespace

// A blank value counts as not given, so a setting with a non-empty default cannot be cleared by
// setting it to spaces. Values that are given come back trimmed.
std::string getString(const Environment& env, const std::string& key, std::string_view def) {
  std::optional<std::string> v = lookupTrimmed(env, key);
  if (!v || v->empty()) return std::string(def);
  return *v;
}

// Checks form, not range: "-1" is returned as it stands, and limits are left to noteReplaced and
// later steps. "3x" yields the default and a note, while a blank value yields the default without
// one, because noteFallback skips empty text.
std::int64_t getInt(const Environment& env, const std::string& key, std::int64_t def,
                    std::vector<Fallback>* fallbacks) {
  std::optional<std::string> v = lookupTrimmed(env, key);
  if (!v) return def;
  if (std::optional<std::int64_t> n = parseInt(*v)) return *n;
  noteFallback(fallbacks, key, *v, std::to_string(def));
  return def;
}

double getFloat(const Environment& env, const std::string& key, double def,
                std::vector<Fallback>* fallbacks) {
  std::optional<std::string> v = lookupTrimmed(env, key);
  if (!v) return def;
  // NaN and infinities are kept here so that Validate can name the key.
  if (std::optional<double> x = kuvo::json::ParseFloat(*v)) return *x;
  char buf[64];
  // Without a precision argument to_chars writes the shortest text that reads back as the same
  // double, so 0.35 is noted as "0.35" where std::to_string would give "0.350000". Such text stays
  // well within 64 characters.
  const auto shortest = std::to_chars(buf, buf + sizeof buf, def);
  noteFallback(fallbacks, key, *v, std::string(buf, shortest.ptr));
  return def;
}

Duration getDuration(const Environment& env, const std::string& key, Duration def,
                     std::vector<Fallback>* fallbacks) {
  std::optional<std::string> v = lookupTrimmed(env, key);
  if (!v) return def;
  Result<Duration> d = timefmt::ParseDuration(*v);
  if (d) return *d;
  noteFallback(fallbacks, key, *v, timefmt::FormatDuration(def));
  return def;
}

bool getBool(const Environment& env, const std::string& key, bool def,
             std::vector<Fallback>* fallbacks) {
  std::optional<std::string> v = lookupTrimmed(env, key);
  if (!v) return def;
  const std::string s = unicode::ToLower(*v);
  if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
  // Unlike in the other getters, a key that is set but blank does not take the default:
  // WEB_ENABLED set to nothing reads as false, while leaving it unset gives true.
  if (s.empty() || s == "0" || s == "false" || s == "no" || s == "off") return false;
  noteFallback(fallbacks, key, *v, def ? "true" : "false");
  return def;
}

// Items are trimmed and empty ones dropped, so "a, ,b," gives "a" and "b". Order and duplicates
// are kept, and empty text gives an empty list.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string item = unicode::TrimSpace(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) out.push_back(item);
    // Has to come before start moves on: npos + 1 wraps to 0, which would send the loop back to
    // the first item forever.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Fields are filled first and checked afterwards, since checkWord and noteReplaced judge the
// values already stored in c. A new setting with a limited range or word list needs its check
// added there as well as its line here.
Config Read(const Environment& env) {
  Config c;
  c.Env = getString(env, "APP_ENV", "development");
  c.SettingsPath = getString(env, "SETTINGS_PATH", joinPath({"data", "settings.json"}));

  c.HTTP.Addr = getString(env, "HTTP_ADDR", "127.0.0.1:8080");
  c.HTTP.AllowedOrigins = splitList(getString(env, "HTTP_ALLOWED_ORIGINS",
                                              "http://localhost:4200,http://127.0.0.1:4200"));
  c.HTTP.ShutdownTimeout = getDuration(env, "HTTP_SHUTDOWN_TIMEOUT", 15s, &c.Fallbacks);
  c.HTTP.TLSCertFile = getString(env, "HTTP_TLS_CERT", "");
  c.HTTP.TLSKeyFile = getString(env, "HTTP_TLS_KEY", "");
  c.HTTP.StaticDir = getString(env, "HTTP_STATIC_DIR", "");
  c.HTTP.MaxConnections = getInt(env, "HTTP_MAX_CONNECTIONS", 0, &c.Fallbacks);

  // The default hides whether an address was given, so Named below looks MONGO_URI up again with
  // an empty default instead of testing this field.
  c.Mongo.URI = getString(env, "MONGO_URI", "mongodb://localhost:27017");
  c.Mongo.Database = getString(env, "MONGO_DATABASE", "kuvo_ai");
  c.Mongo.ConnectTimeout = getDuration(env, "MONGO_CONNECT_TIMEOUT", 10s, &c.Fallbacks);
  // MONGO_ENABLED has a check of its own at start-up, which names a value it cannot read.
  c.Mongo.Named =
      !getString(env, "MONGO_URI", "").empty() || getBool(env, "MONGO_ENABLED", false, nullptr);

  // Every trailing slash is removed next, so that a path can be appended with a single one. A
  // value made only of slashes ends up empty and does not return to the default.
  c.Ollama.BaseURL = getString(env, "OLLAMA_BASE_URL", "http://localhost:11434");
  while (!c.Ollama.BaseURL.empty() && c.Ollama.BaseURL.back() == '/') c.Ollama.BaseURL.pop_back();
  c.Ollama.Model = getString(env, "OLLAMA_MODEL", "");
  c.Ollama.EmbedModel = getString(env, "OLLAMA_EMBED_MODEL", "");
  c.Ollama.RequestTimeout = getDuration(env, "OLLAMA_REQUEST_TIMEOUT", 30s, &c.Fallbacks);
  c.Ollama.KeepAlive = getString(env, "OLLAMA_KEEP_ALIVE", "30m");
  c.Ollama.MaxContext = getInt(env, "OLLAMA_MAX_CONTEXT", 131072, &c.Fallbacks);
  c.Ollama.NumGPU = getInt(env, "OLLAMA_NUM_GPU", 0, &c.Fallbacks);
  c.Ollama.NumBatch = getInt(env, "OLLAMA_NUM_BATCH", 0, &c.Fallbacks);
  c.Ollama.NumThread = getInt(env, "OLLAMA_NUM_THREAD", 0, &c.Fallbacks);
  c.Ollama.MaxAttempts = getInt(env, "OLLAMA_MAX_ATTEMPTS", 3, &c.Fallbacks);
  c.Ollama.RetryBase = getDuration(env, "OLLAMA_RETRY_BASE_DELAY", 300ms, &c.Fallbacks);

  c.LLM.Temperature = getFloat(env, "LLM_TEMPERATURE", 0, &c.Fallbacks);
  c.LLM.TopP = getFloat(env, "LLM_TOP_P", 0, &c.Fallbacks);
  c.LLM.MaxTokens = getInt(env, "LLM_MAX_TOKENS", 0, &c.Fallbacks);
  c.LLM.ContextSize = getInt(env, "LLM_CONTEXT_SIZE", 0, &c.Fallbacks);

  c.Auth.APIKey = getString(env, "KUVO_API_KEY", "");

  c.Users.Enabled = getBool(env, "KUVO_USERS_ENABLED", false, &c.Fallbacks);
  c.Users.BootstrapUser = getString(env, "KUVO_BOOTSTRAP_USER", "admin");
  c.Users.BootstrapPassword = getString(env, "KUVO_BOOTSTRAP_PASSWORD", "");
  c.Users.SessionTTL = getString(env, "KUVO_SESSION_TTL", "");

  c.Chat.DefaultUserID = getString(env, "DEFAULT_USER_ID", "local");
  c.Chat.MaxHistoryMessages = getInt(env, "CHAT_MAX_HISTORY_MESSAGES", 60, &c.Fallbacks);
  c.Chat.GenerationTimeout = getDuration(env, "CHAT_GENERATION_TIMEOUT", 5min, &c.Fallbacks);
  c.Chat.Timezone = getString(env, "CHAT_TIMEZONE", "Europe/Istanbul");
  c.Chat.MaxInputRunes = getInt(env, "CHAT_MAX_INPUT_RUNES", 8000, &c.Fallbacks);
  c.Chat.DefaultContextTokens = getInt(env, "CHAT_DEFAULT_CONTEXT_TOKENS", 131072, &c.Fallbacks);
  c.Chat.MaxAgentIterations = getInt(env, "CHAT_MAX_AGENT_ITERATIONS", 4, &c.Fallbacks);

  c.WS.PingInterval = getDuration(env, "WS_PING_INTERVAL", 20s, &c.Fallbacks);
  c.WS.PongWait = getDuration(env, "WS_PONG_WAIT", 50s, &c.Fallbacks);
  c.WS.WriteWait = getDuration(env, "WS_WRITE_WAIT", 10s, &c.Fallbacks);
  // The default follows the shared constant, but noteReplaced names its replacement as literal
  // text, so changing the constant does not change that note. The same holds for STT_MAX_SECONDS
  // and STT_MAX_BYTES.
  c.WS.MaxMessageBytes = getInt(env, "WS_MAX_MESSAGE_BYTES", limits::kRequestBodyBytes, &c.Fallbacks);
  c.WS.OutboundBuffer =
      getInt(env, "WS_OUTBOUND_BUFFER", limits::kWsUnsentFramesPerSocket, &c.Fallbacks);

  c.Log.Level = getString(env, "LOG_LEVEL", "info");
  c.Log.Format = getString(env, "LOG_FORMAT", "text");

  c.Audit.Path = getString(env, "AUDIT_LOG_PATH", "");

  // A blank value brings back all four permissions, because getString treats it as not given. A
  // lone "," does give an empty list: it passes getString and splitList then drops both empty
  // items.
  c.Tools.DefaultPermissions =
      splitList(getString(env, "TOOL_DEFAULT_PERMISSIONS", "read,write,execute,delete"));
  c.Tools.AllowHighRisk = getBool(env, "TOOL_ALLOW_HIGH_RISK", false, &c.Fallbacks);
  c.Tools.AllowCritical = getBool(env, "TOOL_ALLOW_CRITICAL", false, &c.Fallbacks);
  c.Tools.MaxWait = getDuration(env, "TOOL_MAX_WAIT", 2min, &c.Fallbacks);
  c.Tools.MaxAttempts = getInt(env, "TOOL_MAX_ATTEMPTS", 0, &c.Fallbacks);
  c.Tools.FSRoot = getString(env, "TOOL_FS_ROOT", joinPath({"data", "tools"}));
  c.Tools.MaxReadBytes = getInt(env, "TOOL_MAX_READ_BYTES", 1048576, &c.Fallbacks);
  c.Tools.MaxWriteBytes = getInt(env, "TOOL_MAX_WRITE_BYTES", 1048576, &c.Fallbacks);
  c.Tools.ExecEnabled = getBool(env, "TOOL_EXEC_ENABLED", false, &c.Fallbacks);
  c.Tools.ExecAllowed = splitList(getString(env, "TOOL_EXEC_ALLOW", ""));
  c.Tools.ExecTimeout = getDuration(env, "TOOL_EXEC_TIMEOUT", 1min, &c.Fallbacks);
  c.Tools.HTTPEnabled = getBool(env, "TOOL_HTTP_ENABLED", true, &c.Fallbacks);
  c.Tools.HTTPAllowPrivate = getBool(env, "TOOL_HTTP_ALLOW_PRIVATE", false, &c.Fallbacks);
  c.Tools.HTTPMaxBytes = getInt(env, "TOOL_HTTP_MAX_BYTES", 1048576, &c.Fallbacks);
  c.Tools.HTTPMaxRedirects = getInt(env, "TOOL_HTTP_MAX_REDIRECTS", 2, &c.Fallbacks);
  c.Tools.HTTPTimeout = getDuration(env, "TOOL_HTTP_TIMEOUT", 30s, &c.Fallbacks);
  c.Tools.WebEnabled = getBool(env, "WEB_ENABLED", true, &c.Fallbacks);
  c.Tools.WebSearchProvider = getString(env, "WEB_SEARCH_PROVIDER", "duckduckgo");
  c.Tools.WebSearchURL = getString(env, "WEB_SEARCH_URL", "");
  c.Tools.WebSearchKey = getString(env, "WEB_SEARCH_KEY", "");
  c.Tools.BizEnabled = getBool(env, "BIZ_ENABLED", true, &c.Fallbacks);
  c.Tools.BizPath = getString(env, "BIZ_DATA_PATH", joinPath({"data", "biz", "records.json"}));

  // The default depends on the address: setting STT_URL alone turns this on, and STT_ENABLED=false
  // still turns it off. The key is looked up directly because c.STT.URL is not filled until two
  // lines later.
  c.STT.Enabled = getBool(env, "STT_ENABLED", !getString(env, "STT_URL", "").empty(), &c.Fallbacks);
  c.STT.Provider = getString(env, "STT_PROVIDER", "whispercpp");
  c.STT.URL = getString(env, "STT_URL", "");
  c.STT.APIKey = getString(env, "STT_API_KEY", "");
  c.STT.Model = getString(env, "STT_MODEL", "");
  c.STT.Language = getString(env, "STT_LANGUAGE", "tr");
  c.STT.Timeout = getDuration(env, "STT_TIMEOUT", 1min, &c.Fallbacks);
  c.STT.MaxSeconds = getInt(env, "STT_MAX_SECONDS", limits::kRecordingSeconds, &c.Fallbacks);
  c.STT.MaxBytes = getInt(env, "STT_MAX_BYTES", limits::kRecordingBytes, &c.Fallbacks);

  // Follows the same rule as STT: on by default only when TTS_URL is given.
  c.TTS.Enabled = getBool(env, "TTS_ENABLED", !getString(env, "TTS_URL", "").empty(), &c.Fallbacks);
  c.TTS.Provider = getString(env, "TTS_PROVIDER", "openai");
  c.TTS.URL = getString(env, "TTS_URL", "");
  c.TTS.APIKey = getString(env, "TTS_API_KEY", "");
  c.TTS.Model = getString(env, "TTS_MODEL", "");
  c.TTS.Voice = getString(env, "TTS_VOICE", "");
  c.TTS.Format = getString(env, "TTS_FORMAT", "");
  c.TTS.Speed = getFloat(env, "TTS_SPEED", 0, &c.Fallbacks);
  c.TTS.Timeout = getDuration(env, "TTS_TIMEOUT", 30s, &c.Fallbacks);
  c.TTS.MaxChars = getInt(env, "TTS_MAX_CHARS", 500, &c.Fallbacks);

  // Stored in lower case, unlike the provider names, which keep the letter case they were given.
  c.Knowledge.VectorSearch = unicode::ToLower(getString(env, "KNOWLEDGE_VECTOR_SEARCH", "auto"));
  c.Knowledge.VectorIndexTimeout =
      getDuration(env, "KNOWLEDGE_VECTOR_INDEX_TIMEOUT", 10min, &c.Fallbacks);

  c.Workflow.MaxConcurrent = getInt(env, "WORKFLOW_MAX_CONCURRENT", 0, &c.Fallbacks);
  c.Workflow.RunTimeout = getDuration(env, "WORKFLOW_RUN_TIMEOUT", 0s, &c.Fallbacks);

  c.Memory.Enabled = getBool(env, "MEMORY_ENABLED", true, &c.Fallbacks);
  c.Memory.AutoLearn = getBool(env, "MEMORY_AUTO_LEARN", true, &c.Fallbacks);
  c.Memory.MaxPerUser = getInt(env, "MEMORY_MAX_PER_USER", 0, &c.Fallbacks);
  c.Memory.RecallMinScore = getFloat(env, "MEMORY_RECALL_MIN_SCORE", 0.35, &c.Fallbacks);
  c.Memory.LearnModel = getString(env, "MEMORY_LEARN_MODEL", "");

  // Text settings that later steps read as words, each with what it takes for any other value.
  checkWord("LOG_LEVEL", c.Log.Level, false, {"debug", "info", "warn", "error"}, "info",
            c.Fallbacks);
  checkWord("LOG_FORMAT", c.Log.Format, false, {"text", "json"}, "text", c.Fallbacks);
  // Case is folded for the providers but not for the log settings: "OpenAI" passes here without a
  // note, whereas LOG_LEVEL=INFO is noted as replaced by "info".
  checkWord("STT_PROVIDER", c.STT.Provider, true, {"whispercpp", "openai"}, "whispercpp",
            c.Fallbacks);
  checkWord("TTS_PROVIDER", c.TTS.Provider, true, {"openai", "piper"}, "openai", c.Fallbacks);
  // Must follow the reads above, and may itself change c.HTTP.ShutdownTimeout.
  noteReplaced(env, c);
  // Start-up reads MONGO_ENABLED itself, untrimmed: only "false" in any letter case turns the
  // database off, so "0", "no" or "off" keep it on.
  if (std::optional<std::string> mongo = env.Get("MONGO_ENABLED")) {
    // Only the blank test trims. "false" followed by a space therefore matches neither word and is
    // noted as read as "true", in line with the untrimmed reading at start-up.
    const std::string word = unicode::ToLower(*mongo);
    if (word != "true" && word != "false" && !unicode::TrimSpace(word).empty()) {
      c.Fallbacks.push_back(Fallback{"MONGO_ENABLED", *mongo, "true"});
    }
  }
  return c;
}

Environment ProcessEnvironment() {
  Environment env;
  env.Get = [](const std::string& key) -> std::optional<std::string> {
    // getenv returns null only for an unset variable; one set to nothing gives an empty string.
    // The text is copied because a later setenv may change the storage behind the pointer.
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  // The final 1 makes setenv overwrite an existing value. Changing the environment while another
  // thread reads it is a data race, so Set belongs before other threads start.
  env.Set = [](const std::string& key, const std::string& value) {
    ::setenv(key.c_str(), value.c_str(), 1);
  };
  return env;
}

// Seeding must come before Read, which takes each value once and does not look again. The Config
// is returned even when Validate fails, so the caller can still report its Fallbacks beside the
// error.
std::pair<Config, Error> LoadFrom(const Environment& env, const std::filesystem::path& dir) {
  SeedDotenv(env, dir);
  Config c = Read(env);
  Error err = c.Validate();
  return {std::move(c), std::move(err)};
}

// Here a validation error replaces the Config, so its Fallbacks are lost too; a caller that needs
// both uses LoadFrom.
Result<Config> Load() {
  auto [c, err] = LoadFrom(ProcessEnvironment(), std::filesystem::path());
  if (err) return Fail(err);
  return c;
}

}  // namespace kuvo::config
