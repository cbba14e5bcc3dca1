#include <gtest/gtest.h>

#include "pkg/httpclient/ip_address.hpp"
#include "pkg/httpclient/protocol.hpp"

namespace kuvo::httpclient {
namespace {

using namespace std::chrono;

TEST(IPAddressTest, ParsesUnmapsAndPrints) {
  struct Case {
    const char* text;
    bool is4;
    bool mapped;
    const char* unmapped;
  };
  for (const auto& tc : std::vector<Case>{
           {"127.0.0.1", true, false, "127.0.0.1"},
           {"::1", false, false, "::1"},
           {"::ffff:127.0.0.1", false, true, "127.0.0.1"},
           {"::FFFF:10.1.2.3", false, true, "10.1.2.3"},
           {"fe80::1", false, false, "fe80::1"},
       }) {
    SCOPED_TRACE(tc.text);
    auto a = IPAddress::Parse(tc.text);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Is4(), tc.is4);
    EXPECT_EQ(a->Is4In6(), tc.mapped);
    EXPECT_EQ(a->Unmap().String(), tc.unmapped);
    EXPECT_EQ(a->Unmap().Is4(), tc.is4 || tc.mapped);
  }
  for (const char* bad : {"", "localhost", "1.2.3", "1.2.3.256", "[::1]", "::1%lo"}) {
    EXPECT_FALSE(IPAddress::Parse(bad)) << bad;
  }
  EXPECT_EQ(*IPAddress::Parse("127.0.0.1"), IPAddress::Parse("::ffff:127.0.0.1")->Unmap());
  EXPECT_FALSE(*IPAddress::Parse("127.0.0.1") == *IPAddress::Parse("::ffff:127.0.0.1"));
}

TEST(StatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(599), "");
}

TEST(HTTPDateTest, AcceptsTheThreeFormsAndNothingElse) {
  // 1994-11-06T08:49:37Z
  const system_clock::time_point want{seconds(784111777)};
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHTTPDate(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, want) << text;
  }
  for (const char* bad : {"", "10", "Sun, 06 Nov 1994 08:49:37", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "2024-01-01T00:00:00Z",
                          "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
  EXPECT_EQ(FormatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  auto now = floor<seconds>(system_clock::now());
  EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(now)), now);
}

}  // namespace
}  // namespace kuvo::httpclient
