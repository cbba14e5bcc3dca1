#include "cmd/server/harden.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "pkg/httpproto/httpproto.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::server {
namespace {

constexpr std::string_view kSecrets[] = {
    "KUVO_API_KEY", "KUVO_BOOTSTRAP_PASSWORD", "STT_API_KEY",
    "TTS_API_KEY",  "WEB_SEARCH_KEY",          "MONGO_URI",
};

// Service addresses: secrets only when they carry a password.
constexpr std::string_view kAddresses[] = {"OLLAMA_BASE_URL", "STT_URL", "TTS_URL",
                                           "WEB_SEARCH_URL"};

// A block larger than this is not the environment the kernel placed (its limit is far lower).
constexpr std::uintptr_t kMaxBlock = 64u << 20;

// Where the kernel put the environment the process started with: fields 50 and 51 of
// /proc/self/stat (env_start, env_end).
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> startBlock() {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // The name in parentheses may hold anything; the fields after the last ')' start at 3.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t pos = close + 1;
  int field = 2;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  while (pos < text.size() && field < 51) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const std::size_t stop = text.find(' ', pos);
    const std::string value = text.substr(pos, stop == std::string::npos ? stop : stop - pos);
    ++field;
    if (field == 50) start = std::strtoull(value.c_str(), nullptr, 10);
    if (field == 51) end = std::strtoull(value.c_str(), nullptr, 10);
    if (stop == std::string::npos) break;
    pos = stop;
  }
  if (field != 51 || start == 0 || end <= start || end - start > kMaxBlock) return std::nullopt;
  return std::make_pair(start, end);
}

}  // namespace

std::vector<std::string_view> secretVariables() {
  std::vector<std::string_view> names(std::begin(kSecrets), std::end(kSecrets));
  for (std::string_view name : kAddresses) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && httpproto::HasPassword(unicode::TrimSpace(value))) {
      names.push_back(name);
    }
  }
  return names;
}

void markNotDumpable() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

void scrubEnvironment(std::span<const std::string_view> names) {
  // First out of environ, so nothing points at the bytes overwritten below.
  for (std::string_view name : names) ::unsetenv(std::string(name).c_str());
  const auto block = startBlock();
  if (!block) return;
  char* p = reinterpret_cast<char*>(block->first);
  char* const end = reinterpret_cast<char*>(block->second);
  while (p < end) {
    const std::size_t len = ::strnlen(p, static_cast<std::size_t>(end - p));
    const std::string_view entry(p, len);
    for (std::string_view name : names) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        std::memset(p + name.size() + 1, 0, len - name.size() - 1);
      }
    }
    p += len + 1;
  }
}

}  // namespace kuvo::server
