// The connection's request parser fed as the network brings bytes: a chunked body's framing is
// looked at about once however small the pieces, and its last chunk is judged as it comes.

#include "pkg/http/detail/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pkg/limits/limits.hpp"

namespace kuvo::http::detail {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

const std::string kHead = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

// Feeds the bytes in pieces of `piece` as a connection does, handing the parser what it left
// untaken with every piece; stops at the end or at the first error other than need_more.
error_code Feed(RequestParser& parser, const std::string& bytes, std::size_t piece) {
  parser.eager(true);
  std::string pending;
  error_code ec;
  for (std::size_t at = 0; at < bytes.size() && !parser.is_done();) {
    pending.append(bytes, at, piece);
    at += piece;
    while (!pending.empty() && !parser.is_done()) {
      const std::size_t used = parser.Put(pending, ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return ec;
      if (used == 0) break;
    }
  }
  return ec;
}

// Long size lines and trailers sent a hundred bytes at a time are looked at about once: the
// work of each piece is what it brings, not what came before it.
TEST(RequestParserTest, AChunkedBodysFramingIsLookedAtOnceWhateverItsPieces) {
  std::string fields;
  for (int i = 0; i < 200; ++i) fields += "X-Field-" + std::to_string(i) + ": value\r\n";
  struct Case {
    std::string what, body, want;
  } cases[] = {
      {"a last chunk of a million zeros", std::string(1000000, '0') + "\r\n\r\n", ""},
      {"a last chunk with a long extension", "0;" + std::string(300000, 'e') + "\r\n\r\n", ""},
      {"white space before a long extension",
       "0" + std::string(1000, ' ') + ";e=" + std::string(100000, 'v') + "\r\n\r\n", ""},
      {"zeros before a chunk of data",
       std::string(500000, '0') + "3\r\nabc\r\n" + std::string(500000, '0') + "\r\n\r\n", "abc"},
      {"a chunk of data with a long extension",
       "2;" + std::string(300000, 'e') + "\r\nab\r\n0\r\n\r\n", "ab"},
      {"a trailer of many fields", "1\r\na\r\n0\r\n" + fields + "\r\n", "a"},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{100}, c.body.size()}) {
      SCOPED_TRACE(c.what + " in pieces of " + std::to_string(piece));
      RequestParser parser;
      parser.body_limit(std::uint64_t{1} << 20);
      ASSERT_FALSE(Feed(parser, kHead, kHead.size()));
      ASSERT_FALSE(Feed(parser, c.body, piece));
      EXPECT_TRUE(parser.is_done());
      EXPECT_EQ(parser.get().body(), c.want);
      EXPECT_LE(parser.Looked(), 3 * c.body.size());
    }
  }
}

// The last chunk's size line is judged as soon as it has ended, and its trailer is bounded as it
// comes, whatever the extension or white space the line holds.
TEST(RequestParserTest, ALastChunkIsJudgedAsItComes) {
  const std::string past_bound(limits::kRequestHeadBytes + 1, 'p');
  struct Case {
    std::string what, body;
    bhttp::error want;
  } cases[] = {
      {"white space before nothing", "1\r\na\r\n0 \r\n", bhttp::error::bad_chunk},
      {"a tab before nothing", "0\t\r\n", bhttp::error::bad_chunk},
      {"no size", "\r\n", bhttp::error::bad_chunk},
      {"no line end after data", "1\r\naxx0\r\n", bhttp::error::bad_chunk},
      // The library's quoted value runs on past a line end, and would be walked again at each.
      {"a quoted extension past its line's end", "1;e=\"a\r\nb\r\nc\r\n", bhttp::error::bad_chunk},
      {"the last chunk's quoted extension past its line's end", "0;e=\"a\r\nb\r\n",
       bhttp::error::bad_chunk},
      {"a trailer past the bytes of a head", "0\r\nX-Pad: " + past_bound,
       bhttp::error::header_limit},
      {"after an extension", "0;a=b\r\nX-Pad: " + past_bound, bhttp::error::header_limit},
      {"after white space and an extension", "0 ;a=b\r\nX-Pad: " + past_bound,
       bhttp::error::header_limit},
      {"an unfinished line goes on", "0 ;a=" + past_bound, bhttp::error::need_more},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{7}, c.body.size()}) {
      SCOPED_TRACE(c.what + " in pieces of " + std::to_string(piece));
      RequestParser parser;
      ASSERT_FALSE(Feed(parser, kHead, kHead.size()));
      const error_code ec = Feed(parser, c.body, piece);
      if (c.want == bhttp::error::need_more) {
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_FALSE(parser.is_done());
      } else {
        EXPECT_EQ(ec, c.want) << ec.message();
      }
    }
  }
}

// A method as long as a head allows costs what a target as long does, in the message and in
// the request made from it.
TEST(RequestParserTest, AMethodCountsWithWhatTheParseMade) {
  const std::string method(60000, 'M');
  RequestParser parser;
  parser.header_limit(limits::kRequestHeadBytes);
  ASSERT_FALSE(Feed(parser, method + " /x HTTP/1.1\r\nHost: x\r\n\r\n", 4096));
  ASSERT_TRUE(parser.is_header_done());
  EXPECT_EQ(parser.get().method_string(), method);
  EXPECT_GE(parser.Made(), 2 * method.size());
}

}  // namespace
}  // namespace kuvo::http::detail
