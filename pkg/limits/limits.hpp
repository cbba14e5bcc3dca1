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

// Open connections, upgraded WebSockets included: none per address while there is room; in total
// HTTP_MAX_CONNECTIONS (0 = what the descriptor limit allows). At the total a newcomer takes the
// place of the connection idle longest (silent since it opened, or between requests) of the
// address holding the most connections, shut in order; a WebSocket idle between messages gives
// way the same way (status 1001) only when no HTTP connection is idle; when none is idle at all
// the newcomer is closed at once.
inline constexpr int kConnectionsTotal = 0;
// An IPv6 client is counted by its /64, since one holder commonly has a whole /64 to pick from.
inline constexpr int kConnectionAddressPrefixV6 = 64;

// ---- A WebSocket; its caller is the socket, and the account behind it ----

// Time one inbound message may take to arrive whole, counted from its first bytes: the socket's
// pong wait (WS_PONG_WAIT), else this; pongs do not extend it. Past it the socket ends as when its
// read deadline passes.
inline constexpr std::int64_t kWsMessageWaitSeconds = 60;
// Bytes of inbound messages still arriving: per socket one message of WS_MAX_MESSAGE_BYTES; in
// total this, or kWsUnfinishedMessages of the largest messages when that is more. At the total the
// socket holding the most gives way and is closed with status 1009.
inline constexpr std::size_t kWsUnfinishedBytesTotal = std::size_t{64} << 20;
inline constexpr std::size_t kWsUnfinishedMessages = 4;

// ---- A request ----

// ---- An account ----

}  // namespace kuvo::limits
