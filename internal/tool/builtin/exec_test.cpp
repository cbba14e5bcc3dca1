#include "internal/tool/builtin/exec.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kuvo::tool::builtin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string reasonOf(const kuvo::Result<json>& r) {
  if (r) return "(no failure)";
  if (const auto* f = errors::As<tool::FailedError>(r.error())) return f->Reason;
  return r.error().Message();
}

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kuvo-exec-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  kuvo::Result<json> run(const std::vector<std::string>& allowed, const json& input,
                         timefmt::Duration limit = std::chrono::seconds(30),
                         const Context& ctx = Context::Background()) {
    Options o;
    o.FSRoot = root_.string();
    o.ExecAllowed = allowed;
    o.ExecTimeout = limit;
    tool::Tool t;
    t.Name = "sys.exec";
    return execHandler(o)(ctx, t, input);
  }

  std::filesystem::path root_;
};

TEST_F(ExecTest, DefinedOnlyWithAnAllowList) {
  Options o;
  EXPECT_EQ(DefinitionsWithExec(o).size(), Definitions(o).size());
  o.ExecAllowed = {"  "};
  auto defs = DefinitionsWithExec(o);
  ASSERT_EQ(defs.size(), Definitions(o).size() + 1);
  const Def& d = defs.back();
  EXPECT_EQ(d.Tool.Name, "sys.exec");
  EXPECT_EQ(d.Tool.Risk, "critical");
  EXPECT_EQ(d.Tool.TimeoutMs, 60000);
  EXPECT_EQ(d.Tool.Permissions, std::vector<std::string>{"system"});
  EXPECT_EQ(reasonOf(d.Handler(Context::Background(), d.Tool, {{"program", "  "}})),
            "program izin listesinde yok:   ");
}

TEST_F(ExecTest, AllowListMatching) {
  struct tc {
    std::vector<std::string> allowed;
    json program;
    bool allowedRun;
  };
  const tc cases[] = {
      {{"/usr/bin/printf"}, "/usr/bin/printf", true},
      {{"/usr/bin//printf/"}, "/usr/bin/./printf", true},
      {{"/usr/bin/printf"}, "/usr/lib/../bin/printf", true},
      {{" printf "}, "printf", true},  // looked up on PATH
      {{"/usr/bin/printf"}, "/usr/bin/PRINTF", false},
      {{"/usr/bin/printf"}, " /usr/bin/printf", false},
      {{"/usr/bin/printf"}, "/usr/bin/env", false},
      {{"/usr/bin/printf"}, 7, false},
      {{"/usr/bin/printf"}, nullptr, false},
  };
  for (const auto& c : cases) {
    json input = {{"args", {"ok"}}};
    if (!c.program.is_null()) input["program"] = c.program;
    auto out = run(c.allowed, input);
    if (c.allowedRun) {
      ASSERT_TRUE(out) << c.program << ": " << reasonOf(out);
      EXPECT_EQ((*out)["stdout"], "ok") << c.program;
    } else {
      const std::string shown = c.program.is_string() ? c.program.get<std::string>() : "";
      EXPECT_EQ(reasonOf(out), "program izin listesinde yok: " + shown) << c.program;
    }
  }
  // A refused program fails with its own message even when its arguments are bad too.
  EXPECT_EQ(reasonOf(run({"/usr/bin/printf"}, {{"program", "/bin/rm"}, {"args", {1}}})),
            "program izin listesinde yok: /bin/rm");
  EXPECT_EQ(reasonOf(run({"/usr/bin/printf"}, {{"program", "/usr/bin/printf"}, {"args", {"a", 1}}})),
            "args yalnızca metin içerebilir");
}

TEST_F(ExecTest, ArgumentsArriveVerbatimWithoutAShell) {
  const std::vector<std::string> args = {"%s\\n",       "iki kelime", "a|b",  "x > y", "1 & 2",
                                         "c; rm -rf /", "$HOME",      "'tek'", "\"çift\"",
                                         "*",           "`id`"};
  json input = {{"program", "printf"}, {"args", args}};
  auto out = run({"printf"}, input);
  ASSERT_TRUE(out) << reasonOf(out);
  std::string want;
  for (std::size_t i = 1; i < args.size(); ++i) want += args[i] + "\n";
  EXPECT_EQ((*out)["stdout"], want);
  EXPECT_EQ((*out)["stderr"], "");
  EXPECT_EQ((*out)["exitCode"], 0);
}

TEST_F(ExecTest, ExitCodeAndBothStreams) {
  auto out = run({"/bin/sh"}, {{"program", "/bin/sh"},
                               {"args", {"-c", "echo çıktı; echo hata >&2; read x; echo \"[$x]\"; exit 3"}}});
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["stdout"], "çıktı\n[]\n") << "standard input is empty";
  EXPECT_EQ((*out)["stderr"], "hata\n");
  EXPECT_EQ((*out)["exitCode"], 3);
}

TEST_F(ExecTest, StreamsAreCutAfter64KiB) {
  struct tc {
    int bytes;
    bool cut;
  };
  for (const tc c : {tc{65536, false}, tc{65537, true}, tc{3 * 1024 * 1024, true}}) {
    auto out = run({"/usr/bin/head"},
                   {{"program", "/usr/bin/head"}, {"args", {"-c", std::to_string(c.bytes), "/dev/zero"}}});
    ASSERT_TRUE(out) << reasonOf(out);
    const std::string text = (*out)["stdout"];
    if (c.cut) {
      EXPECT_EQ(text, std::string(65536, '\0') + std::string(kExecCutMarker)) << c.bytes;
    } else {
      EXPECT_EQ(text, std::string(65536, '\0'));
    }
    EXPECT_EQ((*out)["exitCode"], 0);
  }
}

TEST_F(ExecTest, RunsWithAMinimalEnvironmentInTheToolRoot) {
  ::setenv("KUVO_EXEC_TEST_SECRET", "sızmamalı", 1);
  auto out = run({"/usr/bin/env"}, {{"program", "/usr/bin/env"}});
  ::unsetenv("KUVO_EXEC_TEST_SECRET");
  ASSERT_TRUE(out) << reasonOf(out);
  std::vector<std::string> names;
  std::istringstream lines((*out)["stdout"].get<std::string>());
  for (std::string line; std::getline(lines, line);) names.push_back(line.substr(0, line.find('=')));
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {"LANG", "PATH"};
  if (std::getenv("HOME") != nullptr) want = {"HOME", "LANG", "PATH"};
  EXPECT_EQ(names, want) << (*out)["stdout"];

  out = run({"/bin/pwd"}, {{"program", "/bin/pwd"}});
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["stdout"], std::filesystem::canonical(root_).string() + "\n");
}

TEST_F(ExecTest, StartFailuresGiveTheSystemsReasonOnly) {
  auto out = run({"/yok/boyle/program"}, {{"program", "/yok/boyle/program"}});
  EXPECT_EQ(reasonOf(out), "süreç başlatılamadı: no such file or directory");
  std::filesystem::path plain = root_ / "duz.txt";
  std::ofstream(plain) << "çalıştırılamaz";
  out = run({plain.string()}, {{"program", plain.string()}});
  EXPECT_EQ(reasonOf(out), "süreç başlatılamadı: permission denied");

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  out = run({"/usr/bin/env"}, {{"program", "/usr/bin/env"}}, std::chrono::seconds(30), ctx);
  EXPECT_EQ(reasonOf(out), "süreç başlatılamadı: context canceled");
}

// True once the process is gone (or only a zombie waiting for its parent).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool becomesGone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ExecTest, TimeLimitKillsTheWholeGroupEvenWhenAGrandchildHoldsThePipes) {
  // The shell starts a long sleep that inherits its output and then waits for it. On a busy
  // machine the shell may not get to print before a short limit, so the limit grows until it did.
  for (auto limit : {300ms, 2000ms, 10000ms, 30000ms}) {
    auto out = run({"/bin/sh"},
                   {{"program", "/bin/sh"}, {"args", {"-c", "sleep 120 & echo $!; wait"}}}, limit);
    ASSERT_TRUE(out) << reasonOf(out);
    EXPECT_EQ((*out)["exitCode"], -1) << "killed, so no exit code";
    const std::string printed = (*out)["stdout"];
    if (printed.empty()) continue;
    const pid_t grandchild = std::stoi(printed);  // the output up to the kill is kept
    EXPECT_TRUE(becomesGone(grandchild)) << grandchild;
    return;
  }
  ADD_FAILURE() << "the shell never printed within the limits";
}

TEST_F(ExecTest, LeftoverChildrenDoNotKeepTheCallWaiting) {
  // The program itself ends at once; a child it left behind still holds standard output.
  auto out = run({"/bin/sh"},
                 {{"program", "/bin/sh"}, {"args", {"-c", "sleep 120 & echo $!; exit 0"}}},
                 std::chrono::seconds(120));
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["exitCode"], 0);
  const pid_t leftover = std::stoi((*out)["stdout"].get<std::string>());
  EXPECT_TRUE(becomesGone(leftover)) << leftover;
}

TEST_F(ExecTest, CancelledCallEndsTheRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const auto marker = root_ / "started";
  std::thread canceller([&, c = cancel] {
    // Cancel once the program runs (it marks that in the tool root, its working directory).
    for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    c();
  });
  auto out = run({"/bin/sh"}, {{"program", "/bin/sh"}, {"args", {"-c", ": > started; exec sleep 120"}}},
                 std::chrono::seconds(120), ctx);
  canceller.join();
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["exitCode"], -1);
}

}  // namespace
}  // namespace kuvo::tool::builtin
