#pragma once

// Private to pkg/http: the request parser of the server's connections.

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "pkg/limits/limits.hpp"

namespace kuvo::http::detail {

// Parses one request into a Beast message as the library's own parser does, except that it
// bounds the fields a head and a trailer make and counts what they cost. A line as short as "a:"
// becomes a field of some hundred bytes in the message and again in the request made from it, so
// a head within its bytes could make twenty times them: a head, and a trailer, each make at most
// limits::kRequestHeadFields fields (a trailer also at most limits::kRequestHeadBytes of them), and
// the field past that fails the parse with error::header_limit before it is made.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using Message = boost::beast::http::request<boost::beast::http::string_body>;

  RequestParser() : body_(message_.base(), message_.body()) {}
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  Message& get() { return message_; }
  const Message& get() const { return message_; }
  Message release() { return std::move(message_); }

  // What the fields and target parsed so far cost, beyond the bytes they were read from: once in
  // the message here and once in the request made from it (an entry of each list, and the text
  // of each field twice; the target in the message and as the request's target, path and query).
  std::size_t Made() const { return made_; }

  // An entry of the message's list (the library's element with its links, as allocated) and of
  // the request's (a pair of strings), besides the text they keep.
  static constexpr std::size_t kFieldEntryBytes = 128;
  static constexpr std::size_t kTargetCopies = 4;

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
    made_ += kTargetCopies * target.size();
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

  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return body_.put(boost::asio::buffer(body.data(), body.size()), ec);
  }

  void on_finish_impl(error_code& ec) override { body_.finish(ec); }

  struct Part {
    std::size_t fields = 0;
    std::size_t bytes = 0;
  };

  Message message_;
  boost::beast::http::string_body::reader body_;
  Part head_;
  Part trailer_;
  std::size_t made_ = 0;
};

}  // namespace kuvo::http::detail
