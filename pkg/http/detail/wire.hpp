#pragma once

// Private to pkg/http: the request path as handlers see it, and the bytes of a response's status
// line and header fields, written straight into a string instead of through a Beast message and
// serializer, which for a small answer cost more than the handler that made it. The bytes are
// exactly the ones the Beast path writes; ResponseBytesThroughBeast is that path, kept for the
// answers the direct one leaves to it and for the tests that hold the two to the same bytes.

#include <string>
#include <string_view>

#include "pkg/http/request.hpp"

namespace kuvo::http::detail {

// The percent-decoded path with empty and "." segments removed and ".." resolved; a trailing
// slash is kept. "/" for a path that is left empty.
std::string NormalizePath(std::string_view decoded);

// Appends the head (status line, fields, the blank line) of res as the server sends it: Date,
// Content-Type when a body has none, Content-Length, and Connection as keep_alive and the HTTP
// version (10 or 11) ask. False, with out unchanged, when the response needs the Beast path: a
// status outside 100..999, a Connection field of its own, a field name given twice, or a field
// too long for Beast.
// How the end of a body is told: by its length, by chunked transfer coding, or by the end of the
// connection (an HTTP/1.0 client of an answer written a piece at a time).
enum class BodyFraming { kLength, kChunked, kToClose };

bool AppendResponseHead(std::string& out, const Response& res, bool keep_alive, unsigned version,
                        std::string_view date, BodyFraming framing = BodyFraming::kLength);

// Whether the status is sent without a body (1xx, 204, 304).
inline bool StatusHasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

// The whole answer as the Beast path writes it: head, then the body unless head_only or the
// status has none.
std::string ResponseBytesThroughBeast(Response res, bool head_only, bool keep_alive,
                                      unsigned version, std::string_view date);

// The head of an answer whose body comes a piece at a time, as the Beast path writes it: for the
// answers AppendResponseHead leaves to it.
std::string PiecesHeadThroughBeast(const Response& res, bool keep_alive, unsigned version,
                                   std::string_view date, BodyFraming framing);

}  // namespace kuvo::http::detail
