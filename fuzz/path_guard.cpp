// Paths from tool input and request targets, checked against a root. The root holds a folder,
// a file, a link that stays inside and links that lead out. Whatever the path, a location the
// guard accepts lies within the resolved root, and lexical cleaning never climbs or leaves
// empty, "." or ".." segments.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "pkg/fsguard/fsguard.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_root;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/kuvo-fuzz-root-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  const fs::path base = tmpl;
  g_root = fs::canonical(base);
  fs::create_directories(g_root / "dir" / "sub");
  std::ofstream(g_root / "dir" / "file.txt") << "x";
  fs::create_symlink("dir/sub", g_root / "inside");
  fs::create_symlink("/", g_root / "escape");
  fs::create_symlink("../..", g_root / "dir" / "up");
  fs::create_symlink("loop", g_root / "loop");
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rel(reinterpret_cast<const char*>(data), size);

  const std::string clean = kuvo::fsguard::CleanFromRoot(rel);
  if (clean.starts_with('/') || clean.ends_with('/')) __builtin_trap();
  std::string_view rest = clean;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") __builtin_trap();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  auto root = kuvo::fsguard::Root::Open(g_root);
  if (!root) __builtin_trap();
  for (auto links : {kuvo::fsguard::Links::kFollow, kuvo::fsguard::Links::kKeepLast}) {
    auto entry = root->Lookup(rel, links);
    if (!entry) continue;
    // The folder the entry was found in is the root or below it.
    std::error_code ec;
    const fs::path where =
        fs::read_symlink("/proc/self/fd/" + std::to_string(entry->Dir.get()), ec);
    if (!ec && !kuvo::fsguard::Within(g_root, where)) __builtin_trap();
  }
  return 0;
}
