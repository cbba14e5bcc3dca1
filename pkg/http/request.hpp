#pragma once

// Plain request and response values of the HTTP server. Nothing here depends on the network
// library, so any package may include it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.hpp"
#include "pkg/httpproto/httpproto.hpp"
#include "pkg/limits/limits.hpp"

namespace kuvo::http {

// Header fields in arrival order; names compare without regard to ASCII letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or "" when it is absent.
  std::string Get(std::string_view name) const;
  // The same without a copy; valid until the fields change.
  std::string_view View(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the field with one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // Room for n fields in all, so that adding them one by one does not regrow the list.
  void Reserve(std::size_t n) { fields_.reserve(n); }
  const std::vector<Field>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  // An answer carries a handful of fields: room for them is made at the first, rather than
  // regrowing the list one field at a time.
  void makeRoom() {
    if (fields_.capacity() == 0) fields_.reserve(8);
  }

  std::vector<Field> fields_;
};

// One received request. The body is complete before any handler runs.
struct Request {
  std::string method;       // as sent, e.g. "GET"
  std::string target;       // the raw request target, query included
  std::string path;         // percent-decoded and normalised ("//" and dot segments removed)
  std::string raw_path;     // the path part of the target as sent
  std::string raw_query;    // after "?", as sent, without the "?"
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port", IPv6 in brackets
  bool tls = false;

  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The first value of a query parameter, decoded ("+" is a space), or "" when absent.
  std::string Query(std::string_view name) const;
  // Every query parameter in order, decoded.
  std::vector<std::pair<std::string, std::string>> QueryParams() const;
  // The value of the named cookie of the "Cookie" header, or "" when absent.
  std::string Cookie(std::string_view name) const;
  // A GET with "Connection: upgrade" and "Upgrade: websocket" (any letter case).
  bool IsWebSocketUpgrade() const;
  // The group the client's address is counted in by the bounds per caller
  // (httpproto::AddressGroup of remote_addr without its port); empty when unknown.
  std::string AddressGroup() const;
};

// A Set-Cookie value. Attributes left empty/zero are not written.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  int max_age = 0;  // seconds; 0 = attribute absent, below 0 = "Max-Age=0"
  bool secure = false;
  bool http_only = false;
  std::string same_site;  // "Lax", "Strict", "None" or ""

  std::string String() const;
};

// Writes the rest of a body that is too large to hold whole while the client reads it, a piece
// at a time: each call appends about `want` bytes to out (which comes empty), passing it only by
// the last record it puts there, and returns true once the body is complete. The server calls it
// only once the client has taken the piece before, on the thread the request's handler ran on,
// one call at a time. An error ends the answer: the status was sent already, so the connection
// is closed before the body is complete, and the client can tell it was cut short.
using BodyPieces = std::function<Result<bool>(std::string& out, std::size_t want)>;

// The answer a handler builds. Status 0 means "not set" and is sent as 200.
struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // When set, the body goes on after `body` with what this writes, sent as the client reads it:
  // with chunked transfer coding (to HTTP/1.0 clients: up to the connection's end) in place of a
  // length.
  BodyPieces more;
  // With `more`: called once that body went out or was given up, with the status sent and the
  // bytes of body written, for whoever records the answer.
  std::function<void(int status, std::int64_t bytes)> after_pieces;

  void SetCookie(const Cookie& c) { headers.Add("Set-Cookie", c.String()); }
};

// One file part of a multipart form.
struct FormFile {
  std::string filename;      // the last segment of the name the client sent, without its path
  std::string content_type;  // the part's own Content-Type
  Headers headers;
  std::string content;
};

// A parsed "multipart/form-data" body: plain fields and file parts by field name, in order.
struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<FormFile>> files;

  // The first value of a field, or "" when absent.
  std::string Value(const std::string& name) const;
  // The first file of a field, or nullptr.
  const FormFile* File(const std::string& name) const;
};

// What ParseMultipartForm asks as it makes a form, so that a caller bounds a form's parts and
// counts what they take before they are made: a text of tiny parts, or of a part's tiny header
// lines, makes many times its bytes once parsed. An error either returns stops the parse with
// that error, and what was made goes.
struct FormBounds {
  // Asked once before any part is made, with the most parts the body can hold (every part, kept
  // or skipped).
  std::function<Error(std::size_t parts)> admit;
  // Asked before the parse makes more entries (the header fields of a part's head, one a line,
  // or a field or file it keeps), with how many it will then have made in all and their bytes:
  // a header line's, and a field's or file's name and content. A part skipped still had its head
  // parsed, so its lines count.
  std::function<Error(std::size_t made, std::size_t bytes)> grow;
};

// The head of one part may hold as many bytes as a request's head; a longer one is refused with
// ErrFormPartHeadTooLarge before any of its lines is made.
inline constexpr std::size_t kFormPartHeadBytes = limits::kRequestHeadBytes;
inline const Error ErrFormPartHeadTooLarge =
    errors::New("multipart: bir parçanın başlığı çok uzun");

// Parses the request body as a multipart form. Fails when the Content-Type is not
// multipart/form-data with a boundary, when the body is malformed, when a part's head passes
// kFormPartHeadBytes, or with an error of the bounds. Parts that are not "form-data" with a name
// are skipped. The body is whole in memory, so the server's body limit bounds the entire form,
// files included.
Result<MultipartForm> ParseMultipartForm(const Request& req, const FormBounds& bounds = {});

// ASCII letters lower-cased, every other byte as it is: how header names and routed paths
// compare, whatever the process's locale.
inline char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool EqualFoldASCII(std::string_view a, std::string_view b);
// s without the blanks and tabs around it, as a header field's value is read.
std::string_view TrimOWS(std::string_view s);

// Percent-decoding of a path ("+" stays); invalid escapes are kept as sent.
std::string PathUnescape(std::string_view s);
// Percent-decoding of a query component ("+" is a space); invalid escapes are kept as sent.
std::string QueryUnescape(std::string_view s);
// Escapes < > & ' " for HTML text.
std::string HTMLEscape(std::string_view s);
// The standard reason phrase of a status and the IMF-fixdate form, shared with the client.
using httpproto::FormatHTTPDate;
using httpproto::StatusText;

}  // namespace kuvo::http
