#include "pkg/fsguard/fsguard.hpp"

#include <system_error>
#include <vector>

namespace kuvo::fsguard {
namespace fs = std::filesystem;
namespace {

// Symbolic links followed in one resolution before it gives up, as the kernel does (ELOOP).
constexpr int kMaxLinks = 40;

// "/a/b/" and "/a/b" name the same place; the trailing empty component would defeat Within.
fs::path DropTrailingSeparator(fs::path p) {
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

Error FsError(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return errors::New("fsguard: " + std::string(what) + " " + p.string() + ": " + ec.message());
}

// p with every symbolic link resolved, missing tail included. weakly_canonical follows the
// links of the existing prefix only; a dangling link is left in place and would be followed
// later by whoever creates the file, so its target is resolved here as well.
Result<fs::path> RealPath(fs::path p) {
  for (int links = 0;; ++links) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(p, ec);
    if (ec) return Fail(FsError("yol çözülemedi", p, ec));
    real = DropTrailingSeparator(real);

    fs::path prefix;
    fs::path next;
    bool dangling = false;
    for (auto it = real.begin(); it != real.end(); ++it) {
      prefix /= *it;
      const fs::file_status st = fs::symlink_status(prefix, ec);
      if (ec || st.type() == fs::file_type::not_found) break;
      if (st.type() != fs::file_type::symlink) continue;
      const fs::path target = fs::read_symlink(prefix, ec);
      if (ec) return Fail(FsError("bağlantı okunamadı", prefix, ec));
      next = target.is_absolute() ? target : prefix.parent_path() / target;
      for (++it; it != real.end(); ++it) next /= *it;
      dangling = true;
      break;
    }
    if (!dangling) return real;
    if (links >= kMaxLinks) {
      return Fail(FsError("yol çözülemedi", p,
                          std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    }
    p = std::move(next);
  }
}

}  // namespace

std::string CleanFromRoot(std::string_view path) {
  std::vector<std::string_view> segs;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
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
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

Result<fs::path> Resolve(const fs::path& root, std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return Fail(ErrInvalidPath);
  if (rel.starts_with('/')) return Fail(ErrOutsideRoot);
  const fs::path rel_path{std::string(rel)};
  if (rel_path.is_absolute() || rel_path.has_root_path()) return Fail(ErrOutsideRoot);

  std::error_code ec;
  fs::path abs_root = fs::absolute(root, ec);
  if (ec) return Fail(FsError("kök çözülemedi", root, ec));
  abs_root = DropTrailingSeparator(abs_root.lexically_normal());

  // The lexical test first: "a/../../x" is refused even when a symbolic link would bring it
  // back inside.
  const fs::path joined = DropTrailingSeparator((abs_root / rel_path).lexically_normal());
  if (!Within(abs_root, joined)) return Fail(ErrOutsideRoot);

  auto real_root = RealPath(abs_root);
  if (!real_root) return Fail(real_root.error());
  auto real = RealPath(joined);
  if (!real) return Fail(real.error());
  if (!Within(*real_root, *real)) return Fail(ErrOutsideRoot);
  return *real;
}

}  // namespace kuvo::fsguard
