/*
 * Turns the configuration into status rows that tell an administrator which parts of the server
 * are on, which are set up, and what to change for the rest. systemFeatures() builds the rows in a
 * fixed order from the configuration and one fact from start-up, whether the stores are in memory.
 * It contacts no service, so a row reflects settings and not whether an engine answers. Hints are
 * added in a last pass, once both flags of every row are known, and are looked up by the row's
 * key.
 */
#include "cmd/server/features.hpp"

#include <string>

#include "pkg/unicode/unicode.hpp"

namespace kuvo::server {
namespace {

// A value of white space alone counts as unset, so a stray space in a setting does not make a
// feature look configured.
bool blank(std::string_view s) { return unicode::TrimSpace(s).empty(); }

// enabled and configured are neighbouring bools, so swapping them compiles without complaint. Hint
// is left empty here and filled in by systemFeatures().
api::FeatureStatus row(std::string key, std::string title, std::string group, bool enabled,
                       bool configured, std::string provider, std::string detail) {
  api::FeatureStatus f;
  f.Key = std::move(key);
  f.Title = std::move(title);
  f.Enabled = enabled;
  f.Configured = configured;
  f.Provider = std::move(provider);
  f.Detail = std::move(detail);
  f.Group = std::move(group);
  return f;
}

// The hint of a row that is off or incomplete; "" for rows that never carry one.
std::string hintFor(const api::FeatureStatus& f) {
  // The keys must match those given in systemFeatures(); a renamed row would silently lose its
  // hint.
  const std::string& k = f.Key;
  if (k == "llm") return "Ollama'yı çalıştır (ollama serve) ve OLLAMA_MODEL ver";
  if (k == "stt") {
    // With an address already set only the switch is missing, so the hint asks for that alone;
    // otherwise it names both steps.
    return f.Configured ? "STT_ENABLED=true yap"
                        : "STT_URL'i motor adresiyle doldur, sonra STT_ENABLED=true";
  }
  if (k == "tts") {
    return f.Configured ? "TTS_ENABLED=true yap"
                        : "TTS_URL'i motor adresiyle doldur, sonra TTS_ENABLED=true";
  }
  if (k == "tools.web") return "TOOL_HTTP_ENABLED=true yap (WEB_ENABLED de true olmalı)";
  if (k == "tools.biz") return "BIZ_ENABLED=true yap (biz.* tool'ları kaydedilir)";
  if (k == "tools.exec") {
    return "TOOL_EXEC_ENABLED=true yap ve TOOL_EXEC_ALLOW'a programların tam yollarını yaz";
  }
  if (k == "mongo") {
    return "MONGO_URI ver (yoksa veriler bellekte kalir ve sunucu kapaninca kaybolur)";
  }
  if (k == "memory") return "MEMORY_ENABLED=true yap";
  if (k == "knowledge") return "Ollama ve MONGO_URI ver (vektor arama embedding modeli ister)";
  return "";
}

}  // namespace

// Either setting is enough. With a MongoDB address and no Ollama address the knowledge base is on
// but searches by keyword only, as vectorOK() is then false.
bool knowledgeEnabled(const config::Config& cfg) {
  return !blank(cfg.Ollama.BaseURL) || !blank(cfg.Mongo.URI);
}

bool vectorOK(const config::Config& cfg) {
  return !blank(cfg.Ollama.BaseURL) && !blank(cfg.Ollama.EmbedModel);
}

std::string knowledgeDetail(std::string_view mode, bool vector_ready) {
  // The mode is ignored when vectors are unavailable. Otherwise a blank mode is shown as "auto",
  // so "  " ends in "(auto)".
  if (!vector_ready) return "anahtar-kelime (vektor arama için Ollama embedding modeli gerekli)";
  std::string m = unicode::TrimSpace(mode);
  if (m.empty()) m = "auto";
  return "vektor + anahtar-kelime (" + m + ")";
}

std::vector<api::FeatureStatus> systemFeatures(const config::Config& cfg, bool in_memory_stores) {
  const config::Tools& t = cfg.Tools;
  std::vector<api::FeatureStatus> rows;
  // Matches the eleven rows below. A further row would still work, at the cost of a reallocation.
  rows.reserve(11);

  const std::string model = unicode::TrimSpace(cfg.Ollama.Model);
  // The address alone switches the row on, but it also needs a model to count as configured. With
  // an address and no model it is therefore on, incomplete and given a hint.
  rows.push_back(row("llm", "Dil modeli (Ollama)", "Konuşma", !blank(cfg.Ollama.BaseURL),
                     !blank(cfg.Ollama.BaseURL) && !model.empty(), "ollama",
                     model.empty() ? "OLLAMA_MODEL boş" : model));

  const bool stt_url = !blank(cfg.STT.URL);
  rows.push_back(row("stt", "Konuşma tanıma (STT)", "Ses", cfg.STT.Enabled, stt_url,
                     cfg.STT.Provider,
                     stt_url ? cfg.STT.Provider + " motoru hazır" : "STT_URL boş"));
  const bool tts_url = !blank(cfg.TTS.URL);
  rows.push_back(row("tts", "Sesli okuma (TTS)", "Ses", cfg.TTS.Enabled, tts_url,
                     cfg.TTS.Provider,
                     tts_url ? cfg.TTS.Provider + " motoru hazır" : "TTS_URL boş"));

  rows.push_back(row("tools.fs", "Dosya araçları", "Araçlar", true, true, "", "fs.*"));

  // The web tools need both switches, so with only WebEnabled set the row is off.
  const bool web = t.WebEnabled && t.HTTPEnabled;
  rows.push_back(row("tools.web", "İnternet araçları", "Araçlar", web, web, t.WebSearchProvider,
                     "web.fetch / web.search / web.exchange_rate"));

  rows.push_back(row("tools.biz", "Şirket (biz.*)", "Araçlar", t.BizEnabled, t.BizEnabled, "",
                     blank(t.BizPath) ? "bellek içi (yeniden başlatınca kaybolur)"
                                      : "kalıcı JSON dosyası"));

  rows.push_back(row("tools.http", "Uzak (HTTP) tool'lar", "Araçlar", t.HTTPEnabled,
                     t.HTTPEnabled, "",
                     t.HTTPAllowPrivate ? "ÖZEL AĞ AÇIK (SSRF koruması kapalı)"
                                        : "SSRF koruması açık"));

  std::string exec_detail;
  // Being switched on is not enough: with an empty list the row is enabled but not configured, and
  // so it still gets a hint.
  if (!t.ExecEnabled) {
    exec_detail = "kapalı (TOOL_EXEC_ENABLED=false)";
  } else if (t.ExecAllowed.empty()) {
    exec_detail = "izin listesi boş (hiçbir program çalışmaz)";
  } else {
    exec_detail = std::to_string(t.ExecAllowed.size()) + " program";
  }
  rows.push_back(row("tools.exec", "Süreç çalıştırma", "Araçlar", t.ExecEnabled,
                     !t.ExecAllowed.empty(), "", std::move(exec_detail)));

  // The row tells the store actually in use: a set MONGO_URI does not help when start-up fell
  // back to (or was told to use) the in-memory stores.
  const bool uri = !blank(cfg.Mongo.URI);
  // With an address set but in-memory stores in use, the row is configured yet not enabled, and
  // its detail warns that data is lost at shutdown.
  const bool database = uri && !in_memory_stores;
  rows.push_back(row("mongo", "Kalıcı depolama (MongoDB)", "Veri", database, uri, "",
                     database ? "bağlantı tanımlı"
                              : "yok (bellek içi — veriler sunucu kapanınca kaybolur)"));

  rows.push_back(row("memory", "Kalıcı hafıza", "Veri", cfg.Memory.Enabled, cfg.Memory.Enabled,
                     "", ""));

  const bool knowledge = knowledgeEnabled(cfg);
  rows.push_back(row("knowledge", "Bilgi tabanı (RAG)", "Veri", knowledge, knowledge, "",
                     knowledgeDetail(cfg.Knowledge.VectorSearch, vectorOK(cfg))));

  for (api::FeatureStatus& f : rows) {
    // A row needs both flags to go without a hint. The loop takes references, since a copy would
    // lose the text.
    if (!(f.Enabled && f.Configured)) f.Hint = hintFor(f);
  }
  return rows;
}

}  // namespace kuvo::server
