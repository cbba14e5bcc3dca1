#pragma once

// Operating-system errors as the rest of the system words them.

#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"

namespace kuvo::oserr {

// The text of an errno value, lower-cased at the start ("no such file or directory").
std::string ErrnoText(int errnum);

// "<op> <path>: <errno text>", e.g. "open data/x.json: permission denied".
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace kuvo::oserr
