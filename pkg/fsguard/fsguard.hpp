#pragma once

// The one check for paths that come from outside (a request path, a tool argument): the path
// is taken relative to a root directory, resolved with every symbolic link followed, and
// refused when the result is not the root or below it. Everything that opens a file named by
// a client goes through Resolve and opens the path it returns.

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"

namespace kuvo::fsguard {

// The path leaves the root: it is absolute, climbs above the root with "..", or a symbolic link
// on the way points outside it.
inline const Error ErrOutsideRoot = errors::New("fsguard: yol kök dizinin dışına çıkıyor");
// The path holds a NUL byte, which the operating system would silently cut off.
inline const Error ErrInvalidPath = errors::New("fsguard: geçersiz yol");

// Lexical cleaning of a "/"-separated path taken from the root, as a URL path is read: runs of
// "/" collapse, "." segments vanish and ".." removes the segment before it but never climbs
// above the root. The result has no leading or trailing "/"; "" is the root itself.
// "/../a//b/./c/.." gives "a/b".
std::string CleanFromRoot(std::string_view path);

// The location of rel (relative to root) with every symbolic link resolved, when it is the
// root or lies below it; the last components may be missing (a file about to be written).
// A relative root is taken from the working directory. Errors: ErrInvalidPath for a NUL byte,
// ErrOutsideRoot for an absolute rel, a ".." that climbs above the root or a resolved location
// outside the resolved root; the file system's error when the root cannot be resolved.
Result<std::filesystem::path> Resolve(const std::filesystem::path& root, std::string_view rel);

// True when path equals root or lies below it, compared component by component (both are
// taken as given: lexical, no file system access). "/srv/web2" is not within "/srv/web".
bool Within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace kuvo::fsguard
