#include "cmd/server/stores.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kuvo::server {
namespace {

TEST(RedactURI, HidesCredentials) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"mongodb://localhost:27017", "mongodb://localhost:27017"},
           Case{"mongodb://user:secret@db.example:27017/kuvo", "mongodb://***@db.example:27017/kuvo"},
           Case{"@host/x", "@host/x"},
           Case{"user:pw@host://path", "***@host://path"},
           Case{"mongodb://@host", "***@host"},
           Case{"plain", "plain"},
       }) {
    EXPECT_EQ(redactURI(c.in), c.want) << c.in;
  }
}

TEST(MongoEnabled, OnlyTheWordFalseTurnsItOff) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"false", false}, Case{"FALSE", false},
                        Case{"FaLsE", false}, Case{"0", true}, Case{"no", true},
                        Case{" false", true}, Case{"", true}}) {
    if (c.value == nullptr) {
      unsetenv("MONGO_ENABLED");
    } else {
      setenv("MONGO_ENABLED", c.value, 1);
    }
    EXPECT_EQ(mongoEnabled(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("MONGO_ENABLED");
}

}  // namespace
}  // namespace kuvo::server
