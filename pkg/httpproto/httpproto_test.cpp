#include <gtest/gtest.h>

#include "pkg/httpproto/httpproto.hpp"

namespace kuvo::httpproto {
namespace {

using namespace std::chrono;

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

TEST(AddressGroup, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::9", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::9", "2001:db8:1:3::/64"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"[::ffff:192.0.2.1]", "192.0.2.1"},
      {"::ffff:127.0.0.2", "127.0.0.2"},
      {"127.0.0.1", "127.0.0.1"},
      {"fe80::1:2%eth0", "fe80::/64"},
      {"[::1]", "::/64"},
      {"", ""},
      {"adres-degil", "adres-degil"},
  };
  for (const auto& tc : cases) EXPECT_EQ(AddressGroup(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace kuvo::httpproto

namespace kuvo::httpproto {
namespace {

TEST(RedactURLTest, HidesOnlyThePassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://user:pass@ollama:11434", "http://user:***@ollama:11434"},
      {"https://u:p%40ss@h/v1/audio?x=1#f", "https://u:***@h/v1/audio?x=1#f"},
      {"http://u:pa@ss@host:8080/", "http://u:***@host:8080/"},
      {"http://:secret@host", "http://:***@host"},
      {"http://user:@host", "http://user:***@host"},
      {"http://user@host", "http://user@host"},
      {"http://localhost:11434", "http://localhost:11434"},
      {"http://host/path?next=a:b@c", "http://host/path?next=a:b@c"},
      {"not a url user:secret@x", "not a url user:secret@x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
    EXPECT_EQ(HasPassword(c.in), c.want != c.in) << c.in;
  }
}

TEST(QueryValueTest, FirstDecodedValueOfTheKey) {
  const struct {
    std::string_view query;
    std::string_view key;
    std::optional<std::string> want;
  } cases[] = {
      {"", "a", std::nullopt},
      {"&&=&", "a", std::nullopt},
      {"a=1&a=2", "a", "1"},
      {"b=1&&%61=x%2Fy+z%", "a", "x/y z%"},
      {"a", "a", ""},
      {"a=", "a", ""},
      {"a=b=c", "a", "b=c"},
      {"ab=1", "a", std::nullopt},
      {"k%zz=1", "k%zz", "1"},
      {"x=%4", "x", "%4"},
      {"x=%C3%BC", "x", "\xC3\xBC"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.query, c.key), c.want) << c.query;
}

}  // namespace
}  // namespace kuvo::httpproto
