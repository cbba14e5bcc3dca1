#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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

// A program the server runs reads nothing of the server's secrets through /proc: the server's
// environment file is closed to it, even when everything runs as root, and the secret values are
// gone from that file for a reader who may open it.
TEST_F(ToolsTest, ProgramsCannotReadTheServersSecrets) {
  const std::map<std::string, std::string> secrets = {
      {"KUVO_API_KEY", "api-anahtari-1f3c9a"},
      {"KUVO_BOOTSTRAP_PASSWORD", "kurulum-parolasi-9d2e"},
      {"STT_API_KEY", "stt-anahtari-77ab01"},
      {"TTS_API_KEY", "tts-anahtari-5c1d42"},
      {"WEB_SEARCH_KEY", "arama-anahtari-e0f4"},
      {"MONGO_URI", "mongodb://kuvo:db-parolasi-3b8a@127.0.0.1:1/"},
  };
  auto env = secrets;
  env.insert({{"TOOL_EXEC_ENABLED", "true"},
              {"TOOL_EXEC_ALLOW", "/bin/cat"},
              {"TOOL_ALLOW_CRITICAL", "true"},
              {"TOOL_DEFAULT_PERMISSIONS", "read,write,execute,delete,system"}});
  StartServer(env);
  const std::string environ_file = "/proc/" + std::to_string(proc_->Pid()) + "/environ";
  auto leaked = [&](const std::string& text) {
    std::string found;
    for (const auto& [name, value] : secrets) {
      if (text.find(value) != std::string::npos) found += name + " ";
    }
    return found;
  };

  HttpReply r = Execute("sys.exec", {{"program", "/bin/cat"}, {"args", {environ_file}}},
                        {"X-Kuvo-Auth: " + secrets.at("KUVO_API_KEY")});
  ASSERT_EQ(r.status, 200) << r.body;
  const json out = r.Json()["output"];
  EXPECT_NE(out["exitCode"], 0) << out;
  EXPECT_EQ(leaked(out["stdout"].get<std::string>() + out["stderr"].get<std::string>()), "")
      << out;

  // Whoever may still open the file (root with the right to trace) finds the other variables
  // but none of the secret values.
  std::ifstream in(environ_file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in && !ss.str().empty()) {
    EXPECT_EQ(leaked(ss.str()), "");
    EXPECT_NE(ss.str().find(std::string("OLLAMA_MODEL=kuvo-test") + '\0'), std::string::npos);
  }
  StopServer();
}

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
