#pragma once

// Whole-file reads and writes for the small state files the server keeps (runtime settings,
// business records): a file is replaced through a flushed temporary file and a rename, so at
// every moment, crash included, the path names either the old complete file or the new one.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"

namespace kuvo::fsutil {

// The folder part of a path: "." when there is none, "/" for a file at the root.
std::string Dir(std::string_view path);

// Creates dir and its missing parents with the permission bits perm (less the umask); an
// existing folder is fine. Errors read "mkdir <dir>: <reason>".
Error MkdirAll(const std::string& dir, mode_t perm);

// The whole content of the file, or nullopt when it does not exist. Other failures read
// "open <path>: <reason>" or "read <path>: <reason>".
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Replaces the file at path with data: writes path + ".tmp" (created or truncated with perm),
// flushes it to the disk, renames it over path and flushes the folder. The folder must exist.
// On failure the temporary file is removed and path is left as it was; errors name the step
// ("open|write|sync|close <tmp>: <reason>", "rename <tmp> <path>: <reason>").
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm);

}  // namespace kuvo::fsutil
