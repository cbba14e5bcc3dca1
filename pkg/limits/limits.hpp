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

// ---- A WebSocket; its caller is the socket, and the account behind it ----

// ---- A request ----

// ---- An account ----

// Bytes of records one account keeps in the in-memory stores (documents with their chunks and
// vectors, workflows, conversations with their messages, memories, notifications, skills, tools,
// profiles), all stores together; the write that would pass it is refused with 413 "too_large"
// and nothing of it is stored. Deletes give the bytes back.
inline constexpr std::size_t kStoredBytesPerAccount = std::size_t{256} << 20;
// The same bytes of all accounts together; past it every write that adds bytes is refused in
// the same way, whoever sends it.
inline constexpr std::size_t kStoredBytesTotal = std::size_t{4} << 30;
// Finished workflow executions the in-memory store keeps for one account, by count and by bytes;
// a newer one finishing drops the account's oldest. Running ones are never dropped.
inline constexpr std::size_t kKeptExecutionsPerAccount = 1000;
inline constexpr std::size_t kKeptExecutionBytesPerAccount = std::size_t{256} << 20;
// Bytes of finished executions kept for all accounts together; past it the account holding the
// most drops its oldest finished ones first.
inline constexpr std::size_t kKeptExecutionBytesTotal = std::size_t{1} << 30;

}  // namespace kuvo::limits
