#pragma once

// Private to pkg/http: the request parser of the server's connections.

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "pkg/limits/limits.hpp"

namespace kuvo::http::detail {

// Parses one request into a Beast message as the library's own parser does, except that it
// bounds the fields a head and a trailer make and counts what they cost. A line as short as "a:"
// becomes a field of some hundred bytes in the message and again in the request made from it, so
// a head within its bytes could make twenty times them: a head, and a trailer, each make at most
// limits::kRequestHeadFields fields (a trailer also at most limits::kRequestHeadBytes of them), and
// the field past that fails the parse with error::header_limit before it is made.
//
// Bytes are fed through Put, which hands a chunked body's size lines and its trailer to the
// library only once they have come whole. The library looks for the end of a size line from
// where it stopped, but once it has seen the last chunk's it walks that line again from its
// start at every call until the trailer ends, so a last chunk written with a million zeros, or
// with a long extension, would cost the square of its length as it trickled in. Put looks at
// each byte of a size line and of a trailer once, whatever the pieces it comes in: a size line
// the library would refuse fails with error::bad_chunk as soon as it is seen to be (the last
// chunk's once its line has ended, not once its trailer has), and a trailer past
// limits::kRequestHeadBytes fails with error::header_limit as it comes, as a head does.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using Message = boost::beast::http::request<boost::beast::http::string_body>;

  RequestParser() : body_(message_.base(), message_.body()) {}
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  Message& get() { return message_; }
  const Message& get() const { return message_; }
  Message release() { return std::move(message_); }

  // Parses what the client has sent and the parser has not yet taken (`unparsed` starts where
  // the last call's taken bytes ended); returns how many bytes it took, as put does. Withheld
  // bytes fail with error::need_more until more has come.
  std::size_t Put(std::string_view unparsed, boost::beast::error_code& ec) {
    std::size_t taken = 0;
    for (;;) {
      const std::string_view rest = unparsed.substr(taken);
      const bool at_size = AtChunkSize();
      if (at_size) {
        const std::size_t seen = line_.seen;
        const Tail tail = line_.Look(rest, expect_crlf_);
        looked_ += line_.seen - seen;
        if (tail != Tail::kWhole) {
          ec = tail == Tail::kMore      ? boost::beast::http::error::need_more
               : tail == Tail::kBadLine ? boost::beast::http::error::bad_chunk
                                        : boost::beast::http::error::header_limit;
          return taken;
        }
        looked_ += rest.size();
      }
      const std::size_t used = put(boost::asio::buffer(rest.data(), rest.size()), ec);
      if (used == 0) {
        // A size line handed whole that the library still wants more of has an extension value
        // in quotes running on past the line's end, which the library refuses once the value
        // ends: refused now, rather than looked at again with every line end that comes.
        if (at_size && ec == boost::beast::http::error::need_more) {
          ec = boost::beast::http::error::bad_chunk;
        }
        return taken;
      }
      line_ = {};
      taken += used;
      // The library stopped at a size line it wants more of: it is the watch's to look at first.
      if (ec != boost::beast::http::error::need_more || taken == unparsed.size() ||
          !AtChunkSize()) {
        return taken;
      }
      ec = {};
    }
  }

  // What the fields, method and target parsed so far cost, beyond the bytes they were read
  // from: once in the message here and once in the request made from it (an entry of each list,
  // and the text of each field twice; the method in the message and the request; the target in
  // the message and as the request's target, path and query).
  std::size_t Made() const { return made_; }

  // The bytes of a chunked body's framing that Put has looked at, or handed to the library at a
  // size line, so far: about the body's framing, whatever pieces it came in.
  std::size_t Looked() const { return looked_; }

  // An entry of the message's list (the library's element with its links, as allocated) and of
  // the request's (a pair of strings), besides the text they keep.
  static constexpr std::size_t kFieldEntryBytes = 128;
  static constexpr std::size_t kTargetCopies = 4;
  static constexpr std::size_t kMethodCopies = 2;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;

  void on_request_impl(verb method, string_view method_str, string_view target, int version,
                       error_code&) override {
    message_.target(target);
    if (method != verb::unknown) {
      message_.method(method);
    } else {
      message_.method_string(method_str);
    }
    message_.version(version);
    made_ += kMethodCopies * method_str.size() + kTargetCopies * target.size();
  }

  void on_response_impl(int, string_view, int, error_code&) override {}

  void on_field_impl(field name, string_view name_string, string_view value,
                     error_code& ec) override {
    // The trailer comes after the head is done, and is bounded as a head of its own.
    Part& part = is_header_done() ? trailer_ : head_;
    const std::size_t text = name_string.size() + value.size();
    ++part.fields;
    part.bytes += text + 4;  // ": " and CRLF
    if (part.fields > limits::kRequestHeadFields || part.bytes > limits::kRequestHeadBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    message_.insert(name, name_string, value);
    made_ += kFieldEntryBytes + 2 * text;
  }

  void on_header_impl(error_code& ec) override { ec = {}; }

  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code& ec) override {
    body_.init(content_length, ec);
  }

  std::size_t on_body_impl(string_view body, error_code& ec) override {
    return body_.put(boost::asio::buffer(body.data(), body.size()), ec);
  }

  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override {
    data_left_ = size;
    // Every chunk of data ends with a line end, which the library takes with the next size line.
    if (size > 0) expect_crlf_ = true;
  }

  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body,
                                 error_code& ec) override {
    const std::size_t used = body_.put(boost::asio::buffer(body.data(), body.size()), ec);
    data_left_ = remain - used;
    return used;
  }

  void on_finish_impl(error_code& ec) override { body_.finish(ec); }

  struct Part {
    std::size_t fields = 0;
    std::size_t bytes = 0;
  };

  // Whether what the library has not taken starts with a chunk's size line (after the line end of
  // the chunk of data before it): the library takes a chunk's data as it comes.
  bool AtChunkSize() const {
    return is_header_done() && chunked() && !is_done() && data_left_ == 0;
  }

  enum class Tail { kMore, kWhole, kBadLine, kTrailerPastBound };

  // A size line seen so far: the line end before it, its digits, the rest of the line and, when it
  // is the last chunk's, the trailer after it; each byte looked at once.
  struct SizeLine {
    // The library's own rules, so that a line is judged here as the library would judge it.
    using Grammar = ::boost::beast::http::detail::basic_parser_base;
    enum class Stage { kLineEndBefore, kDigits, kRest, kTrailer };
    Stage stage = Stage::kLineEndBefore;
    std::size_t at = 0;      // where to look on, in the unparsed bytes
    std::size_t seen = 0;    // the furthest byte looked at
    std::size_t digits = 0;  // where the digits start
    std::size_t rest = 0;    // where the digits end
    std::size_t end = 0;     // past the line's CRLF
    bool zero = true;        // no digit but 0 so far: the last chunk's

    // kWhole once the library may be handed the bytes: the line of a chunk of data has ended, or
    // the last chunk's trailer has. kBadLine for a line the library would refuse, kMore while
    // the line or trailer goes on.
    Tail Look(std::string_view u, bool crlf_before) {
      const Tail tail = LookOn(u, crlf_before);
      seen = std::max(seen, at);
      return tail;
    }

    static bool Hex(char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    Tail LookOn(std::string_view u, bool crlf_before) {
      const char* const p = u.data();
      const std::size_t n = u.size();
      if (stage == Stage::kLineEndBefore) {
        digits = crlf_before ? 2 : 0;
        if (n < digits) return Tail::kMore;
        if (u.substr(0, digits) != std::string_view("\r\n", digits)) return Tail::kBadLine;
        at = digits;
        stage = Stage::kDigits;
      }
      if (stage == Stage::kDigits) {
        for (; at < n && Hex(p[at]); ++at) zero = zero && p[at] == '0';
        if (at == n) return Tail::kMore;
        if (at == digits) return Tail::kBadLine;
        rest = at;
        stage = Stage::kRest;
      }
      if (stage == Stage::kRest) {
        const std::size_t cr = u.find('\r', at);
        if (cr == std::string_view::npos || cr + 1 == n) {
          at = cr == std::string_view::npos ? n : cr;
          return Tail::kMore;
        }
        at = cr + 2;
        if (p[cr + 1] != '\n') return Tail::kBadLine;
        if (!zero) return Tail::kWhole;  // a chunk of data follows, which the library takes
        // The last chunk's extension, checked as the library checks it once the trailer has come.
        const char* ext = p + rest;
        error_code ec;
        if (ext != p + cr) Grammar::parse_chunk_extensions(ext, p + at, ec);
        if (ec || ext != p + cr) return Tail::kBadLine;
        end = at;
        at = end - 2;
        stage = Stage::kTrailer;
      }
      // The trailer ends at an empty line: at once after the size line, or after its fields.
      if (const char* eom = Grammar::find_eom(p + at, p + n); eom != nullptr) {
        at = static_cast<std::size_t>(eom - p);
        return Tail::kWhole;
      }
      at = std::max(at, n >= 3 ? n - 3 : 0);
      seen = std::max(seen, n);
      return n - end > limits::kRequestHeadBytes ? Tail::kTrailerPastBound : Tail::kMore;
    }
  };

  Message message_;
  boost::beast::http::string_body::reader body_;
  Part head_;
  Part trailer_;
  std::size_t made_ = 0;
  std::uint64_t data_left_ = 0;  // of the chunk under way
  bool expect_crlf_ = false;     // a chunk of data came before the next size line
  SizeLine line_;
  std::size_t looked_ = 0;
};

}  // namespace kuvo::http::detail
