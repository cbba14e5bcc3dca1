#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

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
  const std::string alice = RegisterAndLogin("alice").bearer;
  const std::string bob = RegisterAndLogin("bob").bearer;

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

// What lets the management API run shell programs.
const std::map<std::string, std::string> kShellAllowed = {
    {"TOOL_EXEC_ENABLED", "true"},
    {"TOOL_EXEC_ALLOW", "/bin/sh"},
    {"TOOL_ALLOW_CRITICAL", "true"},
    {"TOOL_DEFAULT_PERMISSIONS", "read,write,execute,delete,system"}};

// The process of a run that runs the command line argv in the folder dir, as this process
// numbers it (the run's own /proc numbers it otherwise), once it is there (0 after 30 s).
pid_t awaitProcess(const std::filesystem::path& dir, const std::vector<std::string>& argv) {
  for (int i = 0; i < 3000; ++i) {
    const auto found = testing::ProcessesIn(dir, argv);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// The state and parent of a process from /proc; state 0 once it is gone.
std::pair<char, pid_t> stateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return {0, 0};
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return {state, ppid};
}

bool alive(pid_t pid) {
  const char state = stateOf(pid).first;
  return state != 0 && state != 'Z';
}

// A server killed outright takes its programs with it: the process between it and the program,
// the program and what the program started.
TEST_F(ToolsTest, ProgramsEndWhenTheServerIsKilled) {
  if (!testing::PidNamespacesAllowed()) {
    GTEST_SKIP() << "without PID namespaces only the reaper ends";
  }
  StartServer(kShellAllowed);
  const std::string script = "sleep 111 & wait";
  std::thread call([&] {
    (void)Execute("sys.exec", {{"program", "/bin/sh"}, {"args", {"-c", script}}}, {});
  });
  const pid_t program = awaitProcess(dir_ / "tools", {"/bin/sh", "-c", script});
  const pid_t sleeper = awaitProcess(dir_ / "tools", {"sleep", "111"});
  const pid_t above = program > 0 ? stateOf(program).second : 0;
  proc_->Signal(SIGKILL);
  const bool ended = proc_->Wait(10s).has_value();
  call.join();
  ASSERT_TRUE(ended);
  ASSERT_GT(program, 0) << proc_->Stdout();
  ASSERT_GT(sleeper, 0) << proc_->Stdout();
  std::this_thread::sleep_for(2s);
  for (pid_t pid : {above, program, sleeper}) {
    EXPECT_FALSE(alive(pid)) << pid;
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
}

// A signal ends running programs with the shutdown: the call gets its answer, the process is
// gone within HTTP_SHUTDOWN_TIMEOUT and the line that says it stopped is its last.
TEST_F(ToolsTest, ShutdownEndsRunningPrograms) {
  auto env = kShellAllowed;
  env["HTTP_SHUTDOWN_TIMEOUT"] = "5s";
  StartServer(env);
  HttpReply reply;
  std::thread call([&] {
    reply = Execute("sys.exec", {{"program", "/bin/sh"}, {"args", {"-c", "exec sleep 45"}}}, {});
  });
  const pid_t program = awaitProcess(dir_ / "tools", {"sleep", "45"});
  proc_->Signal(SIGTERM);
  auto st = proc_->Wait(5s);
  if (!st) {
    proc_->Signal(SIGKILL);  // so the open call ends and its thread can be joined
    (void)proc_->Wait(10s);
  }
  call.join();
  ASSERT_GT(program, 0) << proc_->Stdout();
  EXPECT_FALSE(alive(program)) << program;
  if (alive(program)) ::kill(program, SIGKILL);
  ASSERT_TRUE(st.has_value()) << "still running after HTTP_SHUTDOWN_TIMEOUT\n" << proc_->Stdout();
  EXPECT_EQ(st->code, 0) << proc_->Stderr();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Json()["output"]["exitCode"], -1) << reply.body;
  std::string out = proc_->Stdout();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_NE(out.substr(out.rfind('\n') + 1).find("kuvo-ai durdu"), std::string::npos) << out;
}

}  // namespace
}  // namespace kuvo::e2e
