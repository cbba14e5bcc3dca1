// Resolution beneath a root directory descriptor. Every component is opened relative to the
// descriptor of the folder before it and never through a symbolic link (O_NOFOLLOW); a link is
// read with readlinkat and its target walked the same way, from the same stack of folder
// descriptors, so ".." in a target goes back through the folders actually walked and cannot
// pass the root. Nothing here trusts a path string once a descriptor is in hand.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <system_error>

#include "pkg/fsguard/fsguard.hpp"
#include "pkg/oserr/oserr.hpp"

namespace kuvo::fsguard {
namespace fs = std::filesystem;
namespace {

// Symbolic links followed in one lookup before it gives up, as the kernel does (ELOOP).
constexpr int kMaxLinks = 40;
// Times one component is tried again when it changes under the walk (created, replaced).
constexpr int kMaxRetries = 8;

Error osError(std::string_view op, std::string_view path, int errnum) {
  Error e = oserr::PathError(op, path, errnum);
  return errors::Typed(OSError{errnum}, e.Message());
}

// The "/"-separated elements of p, empty ones dropped.
void splitInto(std::string_view p, std::vector<std::string>& out) {
  while (!p.empty()) {
    const std::size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    if (!seg.empty()) out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
}

Result<UniqueFd> dupFd(int fd, std::string_view path) {
  const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return Fail(osError("dup", path, errno));
  return UniqueFd(d);
}

Result<std::string> readLink(int dir, const std::string& name, std::string_view path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(osError("readlink", path, errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) return Fail(osError("readlink", path, ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

// Removes everything inside the folder name of parent, links as links.
Error removeContents(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return osError("open", name, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return osError("opendir", name, err);
  }
  std::vector<std::pair<std::string, bool>> children;  // name, is a folder
  errno = 0;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    bool dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    children.emplace_back(n, dir);
  }
  Error err;
  for (const auto& [child, dir] : children) {
    if (dir) {
      if ((err = removeContents(fd, child))) break;
    }
    if (::unlinkat(fd, child.c_str(), dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      err = osError("remove", child, errno);
      break;
    }
  }
  ::closedir(d);
  return err;
}

// Gives the folder name of parent, just made, to owner. Opened without following a link, so a
// name swapped meanwhile gives away nothing but a folder in the same place.
void giveMade(int parent, const std::string& name, const Owner& owner) {
  UniqueFd made(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made) ::fchownat(made.get(), "", owner.uid, owner.gid, AT_EMPTY_PATH);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<Root> Root::Open(const fs::path& dir) {
  std::error_code ec;
  const fs::path abs = fs::absolute(dir, ec);
  if (ec) return Fail(osError("abs", dir.string(), ec.value()));
  const int fd = ::open(abs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", abs.string(), errno));
  Root r;
  r.fd_ = UniqueFd(fd);
  // Only absolute link targets are read against this location; the walk itself uses fd_.
  r.real_ = fs::canonical(abs, ec);
  if (ec) r.real_ = abs.lexically_normal();
  return r;
}

Result<Root> Root::Subdir(std::string_view name, mode_t mode) const {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return Fail(ErrInvalidPath);
  }
  const std::string n(name);
  for (int tries = 0;; ++tries) {
    const int fd = ::openat(fd_.get(), n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      Root r;
      r.fd_ = UniqueFd(fd);
      r.real_ = real_ / n;
      return r;
    }
    const int err = errno;
    if (err == ENOENT && tries < kMaxRetries) {
      if (::mkdirat(fd_.get(), n.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(osError("mkdir", n, errno));
      }
      continue;
    }
    if (err == ENOTDIR || err == ELOOP) {
      struct stat st {};
      if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Fail(ErrOutsideRoot);
      }
    }
    return Fail(osError("open", n, err));
  }
}

Result<Entry> Root::Lookup(std::string_view rel, Links links) const {
  return walk(rel, links, false, 0, nullptr);
}

Result<Entry> Root::MakeParents(std::string_view rel, mode_t mode, const Owner* owner) const {
  return walk(rel, Links::kFollow, true, mode, owner);
}

Result<Entry> Root::walk(std::string_view rel, Links links, bool make_parents, mode_t mode,
                         const Owner* owner) const {
  if (rel.find('\0') != std::string_view::npos) return Fail(ErrInvalidPath);
  if (rel.starts_with('/')) return Fail(ErrOutsideRoot);

  // The lexical pass: "a/../../x" is refused even when a link would bring it back inside.
  std::vector<std::string> segs;
  splitInto(rel, segs);
  std::deque<std::string> todo;
  for (std::string& s : segs) {
    if (s == ".") continue;
    if (s == "..") {
      if (todo.empty()) return Fail(ErrOutsideRoot);
      todo.pop_back();
      continue;
    }
    todo.push_back(std::move(s));
  }

  std::vector<UniqueFd> dirs;  // folders walked below the root, innermost last
  auto top = [&] { return dirs.empty() ? fd_.get() : dirs.back().get(); };
  int links_seen = 0;
  int retries = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (dirs.empty()) return Fail(ErrOutsideRoot);
      dirs.pop_back();
      continue;
    }
    const bool last = todo.empty();
    if (!last) {
      const int fd = ::openat(top(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        dirs.emplace_back(fd);
        continue;
      }
      const int err = errno;
      if (err == ENOENT && make_parents && ++retries <= kMaxRetries) {
        if (::mkdirat(top(), name.c_str(), mode) == 0) {
          if (owner != nullptr) giveMade(top(), name, *owner);
        } else if (errno != EEXIST) {
          return Fail(osError("mkdir", rel, errno));
        }
        todo.push_front(std::move(name));
        continue;
      }
      // ENOTDIR or ELOOP: a link, or no folder at all; the link test below tells which.
      if (err != ENOTDIR && err != ELOOP) return Fail(osError("open", rel, err));
    }
    struct stat st {};
    if (::fstatat(top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT && last) {
        auto dir = dupFd(top(), rel);
        if (!dir) return Fail(dir.error());
        Entry e;
        e.Dir = std::move(*dir);
        e.Name = std::move(name);
        return e;
      }
      return Fail(osError("lstat", rel, err));
    }
    if (S_ISLNK(st.st_mode) && (!last || links == Links::kFollow)) {
      if (++links_seen > kMaxLinks) return Fail(osError("open", rel, ELOOP));
      auto target = readLink(top(), name, rel);
      if (!target) {
        // Replaced by something else since fstatat: look at the component again.
        if (errors::As<OSError>(target.error())->Errno == EINVAL && ++retries <= kMaxRetries) {
          todo.push_front(std::move(name));
          continue;
        }
        return Fail(target.error());
      }
      if (target->empty()) return Fail(osError("open", rel, ENOENT));
      std::vector<std::string> tsegs;
      if ((*target)[0] == '/') {
        const fs::path t = fs::path(*target).lexically_normal();
        if (!Within(real_, t)) return Fail(ErrOutsideRoot);
        dirs.clear();
        splitInto(t.lexically_relative(real_).string(), tsegs);
      } else {
        splitInto(*target, tsegs);
      }
      todo.insert(todo.begin(), tsegs.begin(), tsegs.end());
      continue;
    }
    if (!last) {
      if (S_ISDIR(st.st_mode) && ++retries <= kMaxRetries) {  // became a folder meanwhile
        todo.push_front(std::move(name));
        continue;
      }
      return Fail(osError("open", rel, ENOTDIR));
    }
    auto dir = dupFd(top(), rel);
    if (!dir) return Fail(dir.error());
    Entry e;
    e.Dir = std::move(*dir);
    e.Name = std::move(name);
    e.Exists = true;
    e.Stat = st;
    return e;
  }
  // Every element consumed: the path names the folder on top of the walk.
  Entry e;
  e.IsRoot = dirs.empty();
  if (e.IsRoot) {
    auto dir = dupFd(fd_.get(), rel);
    if (!dir) return Fail(dir.error());
    e.Dir = std::move(*dir);
  } else {
    e.Dir = std::move(dirs.back());
  }
  if (::fstat(e.Dir.get(), &e.Stat) != 0) return Fail(osError("stat", rel, errno));
  e.Exists = true;
  return e;
}

Result<UniqueFd> Root::OpenEntry(const Entry& e, int flags, mode_t mode) {
  const int access = flags & O_ACCMODE;
  const std::string_view shown = e.Name.empty() ? std::string_view(".") : e.Name;
  if (e.Exists && S_ISDIR(e.Stat.st_mode)) {
    if (access != O_RDONLY) return Fail(osError("open", shown, EISDIR));
    const int fd = e.Name.empty()
                       ? ::openat(e.Dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                       : ::openat(e.Dir.get(), e.Name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(osError("open", shown, errno));
    return UniqueFd(fd);
  }
  if (e.Exists && !S_ISREG(e.Stat.st_mode)) return Fail(ErrNotRegular);
  if (!e.Exists && (flags & O_CREAT) == 0) return Fail(osError("open", shown, ENOENT));

  // Non-blocking, so a pipe put in place since the lookup cannot hold the open.
  const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(::openat(e.Dir.get(), e.Name.c_str(), open_flags, mode));
  if (!fd) return Fail(osError("open", shown, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(osError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotRegular);
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0) {
    return Fail(osError("truncate", shown, errno));
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return Fail(osError("fcntl", shown, errno));
  }
  return fd;
}

Result<UniqueFd> Root::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  auto e = Lookup(rel, Links::kFollow);
  if (!e) return Fail(e.error());
  return OpenEntry(*e, flags, mode);
}

Error Root::Remove(const Entry& e, bool recursive) {
  if (e.IsRoot) return ErrOutsideRoot;
  if (e.Name.empty()) return osError("remove", ".", EBUSY);
  if (!e.Exists) return recursive ? Error() : osError("remove", e.Name, ENOENT);
  const bool dir = S_ISDIR(e.Stat.st_mode);
  if (dir && recursive) {
    if (Error err = removeContents(e.Dir.get(), e.Name)) return err;
  }
  if (::unlinkat(e.Dir.get(), e.Name.c_str(), dir ? AT_REMOVEDIR : 0) != 0) {
    if (recursive && errno == ENOENT) return {};
    return osError("remove", e.Name, errno);
  }
  return {};
}

}  // namespace kuvo::fsguard
