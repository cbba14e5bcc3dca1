#include "cmd/server/features.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/server/test_support.hpp"
#include "pkg/json/json.hpp"

namespace kuvo::server {
namespace {

using testing::configWith;

const api::FeatureStatus& Row(const std::vector<api::FeatureStatus>& rows, const std::string& key) {
  for (const auto& r : rows) {
    if (r.Key == key) return r;
  }
  static const api::FeatureStatus none;
  ADD_FAILURE() << "no row " << key;
  return none;
}

TEST(SystemFeaturesTest, DefaultConfiguration) {
  const auto rows = systemFeatures(configWith({}), false);
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(r.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"llm", "stt", "tts", "tools.fs", "tools.web",
                                            "tools.biz", "tools.http", "tools.exec", "mongo",
                                            "memory", "knowledge"}));

  // Every row in full: key, title, enabled, configured, provider, detail, hint, group.
  const std::string want =
      R"j([{"key":"llm","title":"Dil modeli (Ollama)","enabled":true,"configured":false,)j"
      R"j("provider":"ollama","detail":"OLLAMA_MODEL boş",)j"
      R"j("hint":"Ollama'yı çalıştır (ollama serve) ve OLLAMA_MODEL ver","group":"Konuşma"},)j"
      R"j({"key":"stt","title":"Konuşma tanıma (STT)","enabled":false,"configured":false,)j"
      R"j("provider":"whispercpp","detail":"STT_URL boş",)j"
      R"j("hint":"STT_URL'i motor adresiyle doldur, sonra STT_ENABLED=true","group":"Ses"},)j"
      R"j({"key":"tts","title":"Sesli okuma (TTS)","enabled":false,"configured":false,)j"
      R"j("provider":"openai","detail":"TTS_URL boş",)j"
      R"j("hint":"TTS_URL'i motor adresiyle doldur, sonra TTS_ENABLED=true","group":"Ses"},)j"
      R"j({"key":"tools.fs","title":"Dosya araçları","enabled":true,"configured":true,)j"
      R"j("detail":"fs.*","group":"Araçlar"},)j"
      R"j({"key":"tools.web","title":"İnternet araçları","enabled":true,"configured":true,)j"
      R"j("provider":"duckduckgo","detail":"web.fetch / web.search / web.exchange_rate",)j"
      R"j("group":"Araçlar"},)j"
      R"j({"key":"tools.biz","title":"Şirket (biz.*)","enabled":true,"configured":true,)j"
      R"j("detail":"kalıcı JSON dosyası","group":"Araçlar"},)j"
      R"j({"key":"tools.http","title":"Uzak (HTTP) tool'lar","enabled":true,"configured":true,)j"
      R"j("detail":"SSRF koruması açık","group":"Araçlar"},)j"
      R"j({"key":"tools.exec","title":"Süreç çalıştırma","enabled":false,"configured":false,)j"
      R"j("detail":"kapalı (TOOL_EXEC_ENABLED=false)",)j"
      R"j("hint":"TOOL_EXEC_ENABLED=true yap ve TOOL_EXEC_ALLOW'a programların tam yollarını yaz",)j"
      R"j("group":"Araçlar"},)j"
      R"j({"key":"mongo","title":"Kalıcı depolama (MongoDB)","enabled":true,"configured":true,)j"
      R"j("detail":"bağlantı tanımlı","group":"Veri"},)j"
      R"j({"key":"memory","title":"Kalıcı hafıza","enabled":true,"configured":true,)j"
      R"j("group":"Veri"},)j"
      R"j({"key":"knowledge","title":"Bilgi tabanı (RAG)","enabled":true,"configured":true,)j"
      R"j("detail":"anahtar-kelime (vektor arama için Ollama embedding modeli gerekli)",)j"
      R"j("group":"Veri"}])j";
  nlohmann::ordered_json got = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json j;
    api::to_json(j, r);
    got.push_back(j);
  }
  // The encoder escapes nothing in these texts but the apostrophes stay as they are.
  EXPECT_EQ(json::Encode(got), want);
}

TEST(SystemFeaturesTest, RowsFollowTheConfiguration) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    bool in_memory;
    std::string key;
    bool enabled, configured;
    std::string detail, hint;
    // Blank values cannot come through the environment (they read as the default).
    std::function<void(config::Config&)> edit = nullptr;
  } cases[] = {
      {"vector search on",
       {{"OLLAMA_EMBED_MODEL", "nomic-embed-text"}, {"KNOWLEDGE_VECTOR_SEARCH", "off"}},
       false, "knowledge", true, true, "vektor + anahtar-kelime (off)", ""},
      {"vector search on, mode blank", {{"OLLAMA_EMBED_MODEL", "nomic-embed-text"}}, false,
       "knowledge", true, true, "vektor + anahtar-kelime (auto)", "",
       [](config::Config& c) { c.Knowledge.VectorSearch = "  "; }},
      {"knowledge without Ollama and database", {}, true, "knowledge", false, false,
       "anahtar-kelime (vektor arama için Ollama embedding modeli gerekli)",
       "Ollama ve MONGO_URI ver (vektor arama embedding modeli ister)",
       [](config::Config& c) {
         c.Ollama.BaseURL = " ";
         c.Mongo.URI = "\t";
       }},
      {"speech address without the switch",
       {{"STT_URL", "http://127.0.0.1:9000"}, {"STT_ENABLED", "false"}}, false, "stt", false,
       true, "whispercpp motoru hazır", "STT_ENABLED=true yap"},
      {"synthesis on and ready",
       {{"TTS_URL", "http://127.0.0.1:9001"}, {"TTS_ENABLED", "true"}}, false, "tts", true, true,
       "openai motoru hazır", ""},
      {"exec with three programs",
       {{"TOOL_EXEC_ENABLED", "true"}, {"TOOL_EXEC_ALLOW", "/bin/ls, /bin/date,/usr/bin/wc"}},
       false, "tools.exec", true, true, "3 program", ""},
      {"exec with an empty allow list", {{"TOOL_EXEC_ENABLED", "true"}}, false, "tools.exec",
       true, false, "izin listesi boş (hiçbir program çalışmaz)",
       "TOOL_EXEC_ENABLED=true yap ve TOOL_EXEC_ALLOW'a programların tam yollarını yaz"},
      {"web without the HTTP tools",
       {{"WEB_ENABLED", "true"}, {"TOOL_HTTP_ENABLED", "false"}}, false, "tools.web", false,
       false, "web.fetch / web.search / web.exchange_rate",
       "TOOL_HTTP_ENABLED=true yap (WEB_ENABLED de true olmalı)"},
      {"HTTP tools off carry no hint", {{"TOOL_HTTP_ENABLED", "false"}}, false, "tools.http",
       false, false, "SSRF koruması açık", ""},
      {"private network open", {{"TOOL_HTTP_ALLOW_PRIVATE", "true"}}, false, "tools.http", true,
       true, "ÖZEL AĞ AÇIK (SSRF koruması kapalı)", ""},
      {"business records in memory", {}, false, "tools.biz", true, true,
       "bellek içi (yeniden başlatınca kaybolur)", "",
       [](config::Config& c) { c.Tools.BizPath = "  "; }},
      {"business records off", {{"BIZ_ENABLED", "false"}}, false, "tools.biz", false, false,
       "kalıcı JSON dosyası", "BIZ_ENABLED=true yap (biz.* tool'ları kaydedilir)"},
      {"memory off", {{"MEMORY_ENABLED", "false"}}, false, "memory", false, false, "",
       "MEMORY_ENABLED=true yap"},
      {"model set", {{"OLLAMA_MODEL", "  qwen2.5:7b "}}, false, "llm", true, true, "qwen2.5:7b",
       ""},
      {"no Ollama address", {{"OLLAMA_MODEL", "m"}}, false, "llm", false, false, "m",
       "Ollama'yı çalıştır (ollama serve) ve OLLAMA_MODEL ver",
       [](config::Config& c) { c.Ollama.BaseURL = ""; }},
      {"fs whatever the configuration",
       {{"TOOL_FS_ROOT", "/nonexistent"}, {"TOOL_HTTP_ENABLED", "false"}}, true, "tools.fs",
       true, true, "fs.*", ""},
      // The store actually in use decides the database row, not the URI alone.
      {"database in use", {{"MONGO_URI", "mongodb://db:27017"}}, false, "mongo", true, true,
       "bağlantı tanımlı", ""},
      {"URI set but in-memory stores", {{"MONGO_URI", "mongodb://db:27017"}}, true, "mongo",
       false, true, "yok (bellek içi — veriler sunucu kapanınca kaybolur)",
       "MONGO_URI ver (yoksa veriler bellekte kalir ve sunucu kapaninca kaybolur)"},
      {"no URI", {}, true, "mongo", false, false,
       "yok (bellek içi — veriler sunucu kapanınca kaybolur)",
       "MONGO_URI ver (yoksa veriler bellekte kalir ve sunucu kapaninca kaybolur)",
       [](config::Config& c) { c.Mongo.URI = " "; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config cfg = configWith(tc.vars);
    if (tc.edit) tc.edit(cfg);
    const auto rows = systemFeatures(cfg, tc.in_memory);
    ASSERT_EQ(rows.size(), 11u);
    const auto& r = Row(rows, tc.key);
    EXPECT_EQ(r.Enabled, tc.enabled);
    EXPECT_EQ(r.Configured, tc.configured);
    EXPECT_EQ(r.Detail, tc.detail);
    EXPECT_EQ(r.Hint, tc.hint);
  }
}

TEST(SystemFeaturesTest, WebAndHTTPOffTogether) {
  const auto rows =
      systemFeatures(configWith({{"WEB_ENABLED", "true"}, {"TOOL_HTTP_ENABLED", "false"}}), false);
  EXPECT_FALSE(Row(rows, "tools.web").Enabled);
  EXPECT_FALSE(Row(rows, "tools.http").Enabled);
  EXPECT_FALSE(Row(rows, "tools.web").Hint.empty());
  EXPECT_TRUE(Row(rows, "tools.http").Hint.empty());
}

TEST(KnowledgeHelpersTest, Table) {
  struct Case {
    std::string base_url, embed_model, mongo_uri;
    bool enabled, vector_ok;
  } cases[] = {
      {"http://127.0.0.1:11434", "", "", true, false},
      {" ", "", "mongodb://db", true, false},
      {" ", "", "\t", false, false},
      {"http://127.0.0.1:11434", "e", "", true, true},
      {"\t", "e", "mongodb://db", true, false},
      {"http://127.0.0.1:11434", "  ", "", true, false},
  };
  for (const auto& tc : cases) {
    config::Config cfg;
    cfg.Ollama.BaseURL = tc.base_url;
    cfg.Ollama.EmbedModel = tc.embed_model;
    cfg.Mongo.URI = tc.mongo_uri;
    EXPECT_EQ(knowledgeEnabled(cfg), tc.enabled) << tc.base_url << "|" << tc.mongo_uri;
    EXPECT_EQ(vectorOK(cfg), tc.vector_ok) << tc.base_url << "|" << tc.embed_model;
  }
  EXPECT_EQ(knowledgeDetail(" hnsw ", true), "vektor + anahtar-kelime (hnsw)");
  EXPECT_EQ(knowledgeDetail("", true), "vektor + anahtar-kelime (auto)");
  EXPECT_EQ(knowledgeDetail("on", false),
            "anahtar-kelime (vektor arama için Ollama embedding modeli gerekli)");
}

}  // namespace
}  // namespace kuvo::server
