#pragma once

#include <string>
#include <string_view>

namespace kuvo::id {

// A new identifier: prefix + "_" + 24 lower-case hex digits from 12 bytes of the secure random
// source ("conv" gives 29 characters). Identifiers carry no time or order. If the random source
// fails the process stops: there is no sound way to go on without unique identifiers.
std::string New(std::string_view prefix);

}  // namespace kuvo::id
