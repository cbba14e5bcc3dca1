#pragma once

// Helpers shared by the start-up tests.

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace kuvo::server::testing {

// The configuration with every default, plus the given variables.
inline config::Config configWith(std::map<std::string, std::string> vars) {
  config::Environment env;
  env.Get = [vars](const std::string& key) -> std::optional<std::string> {
    auto it = vars.find(key);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.Set = [](const std::string&, const std::string&) {};
  return config::Read(env);
}

// A directory of its own for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kuvo-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& rel) const {
    return (std::filesystem::path(path_) / rel).string();
  }

 private:
  std::string path_;
};

}  // namespace kuvo::server::testing
