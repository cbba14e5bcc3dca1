#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/process.hpp"

namespace kuvo {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::Process;

// A working directory of its own, so no .env or settings file of the developer is picked up.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kuvo-e2e-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::map<std::string, std::string> baseEnv(int port) const {
    return {{"MONGO_ENABLED", "false"},
            {"HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
            {"OLLAMA_BASE_URL", "http://127.0.0.1:1"},
            {"SETTINGS_PATH", (dir_ / "settings.json").string()}};
  }
  std::unique_ptr<Process> start(std::map<std::string, std::string> env) {
    return std::make_unique<Process>(KUVO_BINARY, std::move(env), dir_.string());
  }

  std::filesystem::path dir_;
};

TEST_F(StartupTest, InvalidConfigurationEndsWithErrorLineAndCodeOne) {
  struct Case {
    std::string key, value, wantInError;
  };
  for (const Case& c : {Case{"HTTP_ADDR", ":8080", "HTTP_ADDR"},
                        Case{"LLM_CONTEXT_SIZE", "1000001", "LLM_CONTEXT_SIZE"},
                        Case{"LLM_TEMPERATURE", "NaN", "LLM_TEMPERATURE"},
                        Case{"HTTP_ADDR", "bogus", "HTTP_ADDR geçersiz: \"bogus\""}}) {
    auto env = baseEnv(FreePort());
    env[c.key] = c.value;
    auto p = start(env);
    auto st = p->Wait(20s);
    ASSERT_TRUE(st.has_value()) << c.key;
    EXPECT_EQ(st->code, 1) << c.key;
    std::string err = p->Stderr();
    EXPECT_EQ(err.rfind("kuvo-ai: config: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.wantInError), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');
  }
}

TEST_F(StartupTest, AddressInUseEndsWithListenError) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  auto p = start(baseEnv(ntohs(addr.sin_port)));
  auto st = p->Wait(30s);
  close(fd);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  EXPECT_EQ(p->Stderr().rfind("kuvo-ai: http dinleme hatası: ", 0), 0u) << p->Stderr();
  EXPECT_EQ(p->Stdout().find("kapatma sinyali"), std::string::npos);
}

TEST_F(StartupTest, SigtermShutsDownGracefully) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto p = start(baseEnv(FreePort()));
    // The store line comes after the signals are captured.
    ASSERT_TRUE(p->WaitForOutput("bellek içi depolar", 20s)) << p->Stdout() << p->Stderr();
    p->Signal(sig);
    auto st = p->Wait(30s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0) << p->Stderr();
    std::string out = p->Stdout();
    auto stopping = out.find("kapatma sinyali alındı, kapatılıyor");
    auto stopped = out.find("kuvo-ai durdu");
    EXPECT_NE(stopping, std::string::npos) << out;
    EXPECT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(stopping, stopped);
    EXPECT_EQ(p->Stderr(), "");
  }
}

// The database driver's counters file, /dev/shm/mongoc-<pid>, is gone while the server runs, so
// a server that is killed leaves none behind, with or without the database.
TEST_F(StartupTest, LeavesNoDriverCountersFile) {
  struct Case {
    std::string mongo, storesLine;
  };
  for (const Case& c : {Case{"false", "bellek içi depolar"}, Case{"true", "depolara düşüldü"}}) {
    SCOPED_TRACE("MONGO_ENABLED=" + c.mongo);
    auto env = baseEnv(FreePort());
    env["MONGO_ENABLED"] = c.mongo;
    env["MONGO_URI"] = "mongodb://127.0.0.1:1";  // refused: in-memory stores
    env["MONGO_CONNECT_TIMEOUT"] = "300ms";
    env["MONGOC_DISABLE_SHM"] = "";  // the server's own handling, not the test's
    auto p = start(env);
    ASSERT_TRUE(p->WaitForOutput(c.storesLine, 20s)) << p->Stdout() << p->Stderr();
    const std::filesystem::path file = "/dev/shm/mongoc-" + std::to_string(p->Pid());
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
    p->Signal(SIGKILL);
    ASSERT_TRUE(p->Wait(30s).has_value());
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
  }
}

// A switch written wrong runs with its default, a value the server cannot take runs with what
// replaces it, and an Ollama address the client cannot call is used as it is: start-up names
// each.
TEST_F(StartupTest, AnUnreadOrReplacedSettingIsNamedInAWarning) {
  auto env = baseEnv(FreePort());
  env["KUVO_USERS_ENABLED"] = "ture";
  env["WS_MAX_MESSAGE_BYTES"] = "-5";
  env["HTTP_SHUTDOWN_TIMEOUT"] = "-5s";
  env["OLLAMA_BASE_URL"] = "ftp://x";
  auto p = start(env);
  ASSERT_TRUE(p->WaitForOutput("bellek içi depolar", 20s)) << p->Stderr();
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->Wait(30s).has_value());
  const std::string out = p->Stdout();
  for (const char* want :
       {"level=WARN msg=\"geçersiz ayar değeri, varsayılan kullanılıyor\" "
        "key=KUVO_USERS_ENABLED value=ture default=false",
        "level=WARN msg=\"ayar değeri kullanılamıyor, yerine başka değer kullanılıyor\" "
        "key=HTTP_SHUTDOWN_TIMEOUT value=-5s used=15s",
        "key=WS_MAX_MESSAGE_BYTES value=-5 used=1048576",
        "level=WARN msg=\"OLLAMA_BASE_URL kullanılamıyor: yalnızca http ve https adresleri "
        "desteklenir"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
}

TEST_F(StartupTest, JsonLogFormatWritesJsonLines) {
  auto env = baseEnv(FreePort());
  env["LOG_FORMAT"] = "json";
  auto p = start(env);
  ASSERT_TRUE(p->WaitForOutput("bellek içi depolar", 20s)) << p->Stderr();
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->Wait(30s).has_value());
  std::string first = p->Stdout().substr(0, p->Stdout().find('\n'));
  EXPECT_EQ(first.rfind("{\"time\":\"", 0), 0u) << first;
  EXPECT_NE(first.find("\"level\":\"INFO\",\"msg\":\"kuvo-ai başlıyor\",\"version\":\"0.1.0\""),
            std::string::npos)
      << first;
}

}  // namespace
}  // namespace kuvo
