#pragma once

// The feature table of the system-status endpoint, computed once at start-up from the
// configuration alone (nothing is probed) and handed to the HTTP application.

#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "internal/api/api.hpp"

namespace kuvo::server {

// The 11 rows, in their fixed order: llm, stt, tts, tools.fs, tools.web, tools.biz,
// tools.http, tools.exec, mongo, memory, knowledge. in_memory_stores tells which stores start-up
// actually opened: with the in-memory ones the "mongo" row is off, whatever MONGO_URI says.
std::vector<api::FeatureStatus> systemFeatures(const config::Config& cfg, bool in_memory_stores);

// True when OLLAMA_BASE_URL is not blank or, failing that, MONGO_URI is not blank.
bool knowledgeEnabled(const config::Config& cfg);
// True when OLLAMA_BASE_URL and OLLAMA_EMBED_MODEL are both not blank.
bool vectorOK(const config::Config& cfg);
// The knowledge row's detail for the vector-search mode and whether vectors are ready.
std::string knowledgeDetail(std::string_view mode, bool vector_ready);

}  // namespace kuvo::server
