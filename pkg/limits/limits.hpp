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

// Text searches (scans of the account's records for a phrase) one account runs in the database
// at once; in total every account's share, within the database's pool of connections (100 by
// default). A search beyond it waits for one of the account's own to end, within the store's
// time-out, then is answered 503: its slow searches never hold the connections others need.
inline constexpr int kAccountTextSearches = 2;

}  // namespace kuvo::limits
