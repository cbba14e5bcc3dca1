/*
 * Reads and replaces whole files with POSIX calls, turning errno into error text. WriteFileAtomic
 * completes a sibling temporary file through writeFileSynced, renames it, then syncs the folder
 * that Dir extracts; that order keeps a half-written file from appearing under the real name.
 * MkdirAll also uses Dir, to climb towards an ancestor that exists. The functions share no state
 * between calls.
 */
#include "pkg/fsutil/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/oserr/oserr.hpp"

namespace kuvo::fsutil {

namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes data to a new or truncated file and flushes it to the disk before closing.
Error writeFileSynced(const std::string& path, std::string_view data, mode_t perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return oserr::PathError("open", path, errno);
  Error err;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = oserr::PathError("write", path, errno);
      break;
    }
    // write may take fewer bytes than asked: if 4096 of 10000 go through, the view shrinks to the
    // remaining 5904 and the loop goes on from there.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Skipped after a failed write, so the first error is the one returned; close still runs either
  // way to free the descriptor.
  if (!err && ::fsync(fd) != 0) err = oserr::PathError("sync", path, errno);
  if (::close(fd) != 0 && !err) err = oserr::PathError("close", path, errno);
  return err;
}

// Makes a rename inside dir durable. Best effort: the file itself is already complete.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string Dir(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string dir(path.substr(0, slash));
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

Error MkdirAll(const std::string& dir, mode_t perm) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return oserr::PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = Dir(dir);
  // The recursion ends at an existing ancestor, at "/", which is its own parent, or at a bare
  // name, whose parent is ".".
  if (parent != dir && parent != ".") {
    if (Error err = MkdirAll(parent, perm)) return err;
  }
  if (::mkdir(dir.c_str(), perm) != 0) {
    // Saved before isDir, whose stat can overwrite errno. A folder created by someone else since
    // the first stat counts as success.
    int errnum = errno;
    if (isDir(dir)) return {};
    return oserr::PathError("mkdir", dir, errnum);
  }
  return {};
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(oserr::PathError("open", path, errno));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which may change errno.
      Error err = oserr::PathError("read", path, errno);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  std::string tmp = path + ".tmp";
  if (Error err = writeFileSynced(tmp, data, perm)) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = errors::New("rename " + tmp + " " + path + ": " + oserr::ErrnoText(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  syncDir(Dir(path));
  return {};
}

}  // namespace kuvo::fsutil
