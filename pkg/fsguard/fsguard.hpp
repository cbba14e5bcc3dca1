#pragma once

// The one guard for paths that come from outside (a request path, a tool argument): the path
// is taken relative to a root directory and never leaves it. Root walks such a path one
// component at a time from a descriptor of the root directory, opening nothing through a
// symbolic link: a link is read and followed only while its target stays below the root, so a
// link swapped in between a check and a use cannot lead the open elsewhere. Everything that
// opens, creates, lists or removes a file named by a client goes through Root.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.hpp"

namespace kuvo::fsguard {

// The path leaves the root: it is absolute, climbs above the root with "..", or a symbolic link
// on the way points outside it.
inline const Error ErrOutsideRoot = errors::New("fsguard: yol kök dizinin dışına çıkıyor");
// The path holds a NUL byte, which the operating system would silently cut off.
inline const Error ErrInvalidPath = errors::New("fsguard: geçersiz yol");

// Neither a regular file nor a directory (a pipe, socket or device): opening or reading one
// could block forever or reach a device, so the guard refuses it.
inline const Error ErrNotRegular = errors::New("fsguard: düzenli dosya ya da klasör değil");

// The operating system's refusal of one step, found on the error chain with errors::As; the
// message reads "<op> <path>: <reason>".
struct OSError {
  int Errno = 0;
};

// A file descriptor with one owner; closed when the owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Who the folders that MakeParents makes are given to, when not to the process's own user.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Whether the last component of a path is followed when it is a symbolic link. Every earlier
// component is always followed (inside the root only).
enum class Links { kFollow, kKeepLast };

// What a path names below the root.
struct Entry {
  // The directory holding the entry, opened for path operations only; when Name is empty it
  // is the entry itself (the root, or a folder reached through a link ending in "..").
  UniqueFd Dir;
  std::string Name;
  bool Exists = false;
  struct stat Stat {};  // the entry's own information (a link's own with Links::kKeepLast)
  bool IsRoot = false;  // the path names the root directory itself
};

// A directory that paths are resolved beneath.
class Root {
 public:
  // The directory dir (a relative one taken from the working directory now), following links
  // in dir itself.
  static Result<Root> Open(const std::filesystem::path& dir);

  // The entry that rel names. rel is "/"-separated and relative; "." and ".." are applied
  // lexically first, and one that climbs above the root is refused. Links on the way are
  // followed while they stay inside the root (an absolute target counts when it lies below
  // the root's own resolved location); a missing last component is no error (Exists false),
  // a missing earlier one is. Errors: ErrInvalidPath (NUL byte), ErrOutsideRoot, or an
  // OSError (ENOENT, ENOTDIR, ELOOP after 40 links, ...).
  Result<Entry> Lookup(std::string_view rel, Links links) const;

  // As Lookup with the last link followed, creating the missing folders before the last
  // component (permission bits mode, less the umask), each given to owner when one is named.
  Result<Entry> MakeParents(std::string_view rel, mode_t mode,
                            const Owner* owner = nullptr) const;

  // Opens the entry without blocking and without following a link: a regular file with
  // flags (O_RDONLY, O_WRONLY, O_RDWR, with O_CREAT, O_APPEND, O_EXCL as needed; O_TRUNC is
  // applied only once the target is known to be a regular file), or a directory for reading
  // when flags are O_RDONLY. ErrNotRegular for anything else. The returned descriptor is in
  // blocking mode again.
  static Result<UniqueFd> OpenEntry(const Entry& e, int flags, mode_t mode = 0);

  // Lookup with Links::kFollow and OpenEntry in one step.
  Result<UniqueFd> OpenFile(std::string_view rel, int flags, mode_t mode = 0) const;

  // Removes the entry without following it (a link goes, never its target). With recursive
  // true a directory goes with everything below it, links inside it are removed as links.
  // The root itself is never removed (ErrOutsideRoot).
  static Error Remove(const Entry& e, bool recursive);

  // The folder name directly below this root as a root of its own, made (permission bits
  // mode, less the umask) when it is missing. name is one plain element; the folder must be a
  // real one: a link there is refused (ErrOutsideRoot), even one that stays inside, so the new
  // root lies exactly where its name says. Errors: ErrInvalidPath (not one plain element),
  // ErrOutsideRoot, or an OSError (ENOTDIR for a file there, ...).
  Result<Root> Subdir(std::string_view name, mode_t mode) const;

  // The root's absolute, resolved location.
  const std::filesystem::path& Path() const { return real_; }
  // The root directory's descriptor, opened for path operations only.
  int Fd() const { return fd_.get(); }

 private:
  Result<Entry> walk(std::string_view rel, Links links, bool make_parents, mode_t mode,
                     const Owner* owner) const;

  UniqueFd fd_;
  std::filesystem::path real_;
};

// Lexical cleaning of a "/"-separated path taken from the root, as a URL path is read: runs of
// "/" collapse, "." segments vanish and ".." removes the segment before it but never climbs
// above the root. The result has no leading or trailing "/"; "" is the root itself.
// "/../a//b/./c/.." gives "a/b".
std::string CleanFromRoot(std::string_view path);

// True when path equals root or lies below it, compared component by component (both are
// taken as given: lexical, no file system access). "/srv/web2" is not within "/srv/web".
bool Within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace kuvo::fsguard
