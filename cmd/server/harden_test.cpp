#include "cmd/server/harden.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace kuvo::server {
namespace {

// The exit code of cat reading the environment of a process of the same user while neither
// holds a capability (as when the server does not run as root), the target marked not dumpable
// or not. The target drops its capabilities in a child of its own, so the test process keeps
// them.
int catEnvironOfSibling(bool marked) {
  const pid_t target = ::fork();
  if (target == 0) {
    // Root would get every capability back at the reader's exec but for the bounding set.
    for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
      ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    }
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &head, data) != 0) ::_exit(100);
    if (marked) markNotDumpable();
    char path[64] = "/proc/";
    auto [end, ec] = std::to_chars(path + 6, path + 40, ::getpid());
    std::strcpy(end, "/environ");
    const pid_t reader = ::fork();
    if (reader == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/bin/cat", "cat", path, static_cast<char*>(nullptr));
      ::_exit(101);
    }
    int st = 0;
    ::waitpid(reader, &st, 0);
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 102);
  }
  int st = 0;
  ::waitpid(target, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(MarkNotDumpableTest, ClosesTheEnvironmentToProgramsOfTheSameUser) {
  EXPECT_EQ(catEnvironOfSibling(false), 0) << "readable while dumpable";
  const int marked = catEnvironOfSibling(true);
  EXPECT_NE(marked, 0);
  EXPECT_LT(marked, 100) << "the test's own steps failed";
}

TEST(ScrubEnvironmentTest, DropsAddressesThatCarryAPassword) {
  struct Case {
    const char* name;
    const char* value;
    bool secret;
  } cases[] = {
      {"OLLAMA_BASE_URL", "http://ali:s3cret@ollama:11434", true},
      {"STT_URL", " https://u:p@stt.local/v1 ", true},
      {"TTS_URL", "http://tts.local:8880", false},
      {"WEB_SEARCH_URL", "http://searx@127.0.0.1:8888", false},
      {"KUVO_API_KEY", "anahtar", true},
  };
  for (const Case& c : cases) ::setenv(c.name, c.value, 1);
  scrubEnvironment(secretVariables());
  for (const Case& c : cases) {
    const char* left = std::getenv(c.name);
    if (c.secret) {
      EXPECT_EQ(left, nullptr) << c.name;
    } else {
      EXPECT_STREQ(left, c.value) << c.name;
    }
    ::unsetenv(c.name);
  }
}

}  // namespace
}  // namespace kuvo::server
