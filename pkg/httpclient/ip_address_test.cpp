#include <gtest/gtest.h>

#include "pkg/httpclient/ip_address.hpp"

namespace kuvo::httpclient {
namespace {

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

}  // namespace
}  // namespace kuvo::httpclient
