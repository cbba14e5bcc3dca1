/*
 * Works on paths as text and touches no file: CleanFromRoot keeps a stack of plain segments, and
 * Within compares two paths component by component once trailing separators are gone.
 */
#include "pkg/fsguard/fsguard.hpp"

#include <system_error>
#include <vector>

namespace kuvo::fsguard {
namespace fs = std::filesystem;
namespace {

// "/a/b/" and "/a/b" name the same place; the trailing empty component would defeat Within.
fs::path DropTrailingSeparator(fs::path p) {
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

}  // namespace

std::string CleanFromRoot(std::string_view path) {
  std::vector<std::string_view> segs;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    // The last segment has no slash after it; without this check npos + 1 would wrap to 0 and the
    // loop would read that segment forever.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With nothing left to remove, ".." is dropped: "/a/../../.." pushes a, pops it and ignores
      // the other two.
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (std::string_view s : segs) {
    if (!out.empty()) out.push_back('/');
    out.append(s);
  }
  return out;
}

bool Within(const fs::path& root, const fs::path& path) {
  const fs::path r = DropTrailingSeparator(root);
  const fs::path p = DropTrailingSeparator(path);
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    // The end test comes first, as a path above the root runs out early: "/srv" against root
    // "/srv/web" ends at web.
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

}  // namespace kuvo::fsguard
