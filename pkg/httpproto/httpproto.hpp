#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kuvo::httpproto {

// The standard reason phrase of an HTTP status ("Service Unavailable" for 503); empty for a
// status without one.
std::string_view StatusText(int status);

// An HTTP date in any of the three forms HTTP allows, tried in this order: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37
// GMT", two-digit years read as 1969..2068) and the asctime form ("Sun Nov  6 08:49:37 1994").
// nullopt when the text is none of them.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// IMF-fixdate of t (whole seconds, UTC), as servers send it in Date and Retry-After.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

// The media type of a body that came without one, sniffed from its first 512 bytes by the
// WHATWG MIME Sniffing rules for an unknown type: HTML and XML markers (after leading white
// space), the binary signatures of common image, audio, video, font and archive formats, and
// otherwise "text/plain; charset=utf-8" unless a binary byte occurs
// ("application/octet-stream").
std::string_view DetectContentType(std::string_view data);

// Whether the URL carries a password in its user information ("http://user:pass@host/").
bool HasPassword(std::string_view url);
// The URL as logs and answers show it: the password of its user information replaced by "***"
// ("http://user:***@host/"), as database addresses are shown; any other URL as it is.
std::string RedactURL(std::string_view url);

// s with every "%XY" of two hex digits turned into its byte, and "+" into a space when
// plus_is_space (a query component); a "%" without two hex digits after it stays as it is.
std::string PercentDecode(std::string_view s, bool plus_is_space);

// The first value of the parameter key in the query text of a URL as sent (after "?", before
// "#"): pairs split on "&", key and value on the first "=", both percent-decoded with "+" as a
// space; nullopt when no pair has that key. It reads the text itself rather than a URL
// library's parameter view, which walks past the end of some queries from outside ("?#").
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key);

// The group a client address is counted in by the limits per address: an IPv4 address
// (IPv4-mapped ones included) as it is, an IPv6 address by its /64 ("2001:db8::/64"), since one
// holder commonly has a whole /64 to pick from. Brackets around an IPv6 literal and its zone
// ("%eth0") are ignored; anything that is no IP address is its own group. Only compared, never parsed back.
std::string AddressGroup(std::string_view address);

// Splits a listen address "host:port" ("[v6]:port" for IPv6 literals; either part may be
// empty). False when there is no port separator or the host is an unbracketed IPv6 literal.
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port);

}  // namespace kuvo::httpproto
