#include <gtest/gtest.h>

#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using json = nlohmann::json;

class ToolsTest : public ServerTest {
 protected:
  // Runs a tool through the management API with the given extra headers.
  HttpReply Execute(const std::string& tool, const json& input,
                    const std::vector<std::string>& headers) {
    return HttpDo("POST", URL("/api/tools/" + tool + "/execute"), json{{"input", input}}.dump(),
                  headers);
  }
};

// With accounts on, what one account writes through the file tools the other neither reads,
// lists, finds nor overwrites.
TEST_F(ToolsTest, AccountsKeepTheirFilesApart) {
  StartServer({{"KUVO_USERS_ENABLED", "true"}});
  auto bearer = [&](const std::string& name) {
    const std::string creds = json{{"username", name}, {"password", "parola123"}}.dump();
    HttpReply reg = HttpDo("POST", URL("/api/auth/register"), creds);
    EXPECT_EQ(reg.status, 200) << reg.body;
    HttpReply login = HttpDo("POST", URL("/api/auth/login"), creds);
    EXPECT_EQ(login.status, 200) << login.body;
    return "Authorization: Bearer " + login.Json().value("token", "");
  };
  const std::string alice = bearer("alice");
  const std::string bob = bearer("bob");

  HttpReply w = Execute("fs.write_text", {{"path", "alice/maas.txt"}, {"content", "maaş: 100"}},
                        {alice});
  ASSERT_EQ(w.status, 200) << w.body;

  HttpReply read = Execute("fs.read_text", {{"path", "alice/maas.txt"}}, {bob});
  EXPECT_EQ(read.status, 502) << read.body;
  EXPECT_EQ(read.body.find("maaş"), std::string::npos) << read.body;
  HttpReply list = Execute("fs.list", json::object(), {bob});
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Json()["output"]["count"], 0) << list.body;
  HttpReply search = Execute("fs.search", {{"query", "maas"}}, {bob});
  ASSERT_EQ(search.status, 200) << search.body;
  EXPECT_EQ(search.Json()["output"]["count"], 0) << search.body;
  HttpReply over = Execute("fs.write_text", {{"path", "alice/maas.txt"}, {"content", "0"}}, {bob});
  ASSERT_EQ(over.status, 200) << over.body;

  HttpReply mine = Execute("fs.read_text", {{"path", "alice/maas.txt"}}, {alice});
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(mine.Json()["output"]["content"], "maaş: 100");
  StopServer();
}

}  // namespace
}  // namespace kuvo::e2e
