#pragma once

#include <cstddef>
#include <cstdint>

// What one caller can make the server hold, and how much of it.
//
// Every account shares one process, so whatever a connection, a socket, a request or an account
// can make the server keep has a bound for that caller and a bound for all callers together. The
// bounds live here, one section per kind of caller, and the README's table of bounds says the
// same thing in words: a new thing a caller can make the server hold joins this list (and that
// table) before it ships. Bounds a setting can change name the setting; the value here is its
// default or the fixed part of the rule.
//
// At a total bound the caller holding the most gives way first, so that one caller cannot fill
// what all of them share.
namespace kuvo::limits {

// ---- A connection; its caller is the client's address ----

// An answer written a piece at a time as the client reads it (a long listing): a connection holds
// one piece unsent, of about this size (it passes it only by the last step or record put in it),
// and the next is made only once the client has taken the last. A client that takes nothing for
// the write time-out is closed.
inline constexpr std::size_t kAnswerPieceBytes = std::size_t{256} << 10;
// Unsent pieces of such answers, all connections together. A connection whose next piece would
// pass it waits for room, and the connection of the address holding the most that has waited
// longest for its client to read is closed to make it.
inline constexpr std::size_t kUnsentAnswerTotal = std::size_t{64} << 20;

// ---- A WebSocket; its caller is the socket, and the account behind it ----

// ---- A request ----

// ---- An account ----

}  // namespace kuvo::limits
