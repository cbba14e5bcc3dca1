// Requests from outside: any bytes, fed to the connection's parser in pieces as a network read
// brings them, parse or are refused without crashing, and however short their lines a head and a
// chunked body's trailer each make no more fields than their bound, every field made counted in
// what the parse made, and a chunked body's size lines and trailer are looked at once however
// small the pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/http/detail/request_parser.hpp"
#include "pkg/limits/limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of each piece read, the rest is what the client sent.
  const std::size_t piece = 1 + data[0];
  const char* in = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;

  kuvo::http::detail::RequestParser parser;
  parser.header_limit(kuvo::limits::kRequestHeadBytes);
  parser.body_limit(std::uint64_t{1} << 20);
  parser.eager(true);
  std::string pending;
  boost::beast::error_code ec;
  for (std::size_t at = 0; at < n && !parser.is_done();) {
    const std::size_t take = piece < n - at ? piece : n - at;
    pending.append(in + at, take);
    at += take;
    while (!pending.empty() && !parser.is_done()) {
      const std::size_t used = parser.Put(pending, ec);
      pending.erase(0, used);
      if (ec == boost::beast::http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    if (ec) break;
  }
  std::size_t fields = 0;
  for (auto it = parser.get().begin(); it != parser.get().end(); ++it) ++fields;
  if (fields > 2 * kuvo::limits::kRequestHeadFields) std::abort();
  if (parser.Made() < fields * kuvo::http::detail::RequestParser::kFieldEntryBytes) std::abort();
  // Whatever the pieces a chunked body came in, each byte of it is looked at a few times at most:
  // once by the watch over size lines and trailers, and when handed to the library at a size
  // line (again if it stayed untaken, in the next size line).
  if (parser.Looked() > 3 * n) std::abort();
  return 0;
}
