#include "internal/tool/builtin/exec.hpp"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/tool/builtin/exec_launch.hpp"
#include "internal/tool/builtin/files.hpp"
#include "pkg/limits/limits.hpp"
#include "testing/eventually.hpp"
#include "testing/process.hpp"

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
                         const Context& ctx = Context::Background(),
                         const Context& stop = Context::Background()) {
    Options o;
    o.FSRoot = root_.string();
    o.ExecAllowed = allowed;
    o.ExecTimeout = limit;
    o.ExecStop = stop;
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

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  out = run({"/usr/bin/env"}, {{"program", "/usr/bin/env"}}, std::chrono::seconds(30), ctx);
  EXPECT_EQ(reasonOf(out), "süreç başlatılamadı: context canceled");
}

// Finds the process of a run that runs "sleep <seconds>" in the folder dir, from outside the
// run (testing::ProcessesIn). Once it is found, its process id as this process sees it goes to
// the file "pid" there, which the program may wait for (kAwaitPid). The process is held by a
// descriptor, so a number given to another process later is never signalled.
class sleeperSpy {
 public:
  sleeperSpy(const std::filesystem::path& dir, int seconds)
      : dir_(dir),
        argv_{"sleep", std::to_string(seconds)},
        looking_([this](std::stop_token stop) { look(stop); }) {}
  ~sleeperSpy() {
    found();
    if (fd_ >= 0) ::close(fd_);
  }

  // The process found, or 0. Call once the program no longer waits for it.
  pid_t found() {
    if (looking_.joinable()) {
      looking_.request_stop();
      looking_.join();
    }
    return pid_;
  }
  // Ends the process found, if it is still there: a test's own cleanup.
  void kill() {
    if (found() > 0) ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
  }

 private:
  void look(const std::stop_token& stop) {
    for (; !stop.stop_requested(); std::this_thread::sleep_for(5ms)) {
      const auto seen = testing::ProcessesIn(dir_, argv_);
      if (seen.empty()) continue;
      pid_ = seen.front();
      fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
      std::ofstream(dir_ / "pid.part") << pid_;
      std::error_code ec;
      std::filesystem::rename(dir_ / "pid.part", dir_ / "pid", ec);
      return;
    }
  }

  std::filesystem::path dir_;
  std::vector<std::string> argv_;
  pid_t pid_ = 0;
  int fd_ = -1;
  std::jthread looking_;
};

// Waits in a shell until the file "pid" of the working directory is written.
const std::string kAwaitPid = "while [ ! -s pid ]; do sleep 0.01; done; ";

// The first line of a process's /proc stat file; "" once the process is gone.
std::string statLine(const std::filesystem::path& file) {
  const std::string text = testing::ReadProcFile(file);
  return text.substr(0, text.find('\n'));
}

// True once the process is gone (or only a zombie waiting for its parent).
bool gone(pid_t pid) {
  const std::string text = statLine("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return true;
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
  // machine the sleep may not have started before a short limit, so the limit grows until it did.
  for (auto limit : {300ms, 2000ms, 10000ms, 30000ms}) {
    sleeperSpy spy(root_, 120);
    auto out = run({"/bin/sh"},
                   {{"program", "/bin/sh"}, {"args", {"-c", "echo başladı; sleep 120 & wait"}}},
                   limit);
    ASSERT_TRUE(out) << reasonOf(out);
    EXPECT_EQ((*out)["exitCode"], -1) << "killed, so no exit code";
    const pid_t grandchild = spy.found();
    if (grandchild == 0) continue;
    EXPECT_EQ((*out)["stdout"], "başladı\n") << "the output up to the kill is kept";
    EXPECT_TRUE(becomesGone(grandchild)) << grandchild;
    return;
  }
  ADD_FAILURE() << "the sleep never started within the limits";
}

TEST_F(ExecTest, LeftoverChildrenDoNotKeepTheCallWaiting) {
  // The program itself ends at once; a child it left behind still holds standard output.
  sleeperSpy spy(root_, 120);
  auto out = run({"/bin/sh"},
                 {{"program", "/bin/sh"}, {"args", {"-c", "sleep 120 & " + kAwaitPid + "cat pid"}}},
                 std::chrono::seconds(120));
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["exitCode"], 0);
  const pid_t leftover = spy.found();
  EXPECT_EQ((*out)["stdout"], std::to_string(leftover));
  EXPECT_TRUE(becomesGone(leftover)) << leftover;
}

bool exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The zombies among the children of this process.
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::directory_entry& ent = *it;
    const std::string name = ent.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = statLine(ent.path() / "stat");
    if (text.empty()) continue;
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// A process that leaves the program's session (setsid forks it off) is still ended with the
// run, at the time limit and when the program ends first, and nothing is left unreaped.
TEST_F(ExecTest, ProcessesThatLeaveTheSessionEndWithTheRun) {
  // A long sleep in a session of its own; the program waits until it was seen.
  const std::string detach = "setsid -f sleep 32; " + kAwaitPid;
  struct tc {
    std::string name;
    std::string then;  // what the program does once the pid is there
    int exit_code;
  };
  for (const tc& c : {tc{"time limit", "sleep 30", -1}, tc{"program ended", "exit 4", 4}}) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    // On a busy machine the detached sleep may not be seen before a short limit.
    for (auto limit : {1000ms, 3000ms, 10000ms}) {
      std::filesystem::remove(root_ / "pid");
      sleeperSpy spy(root_, 32);
      auto out = run({"/bin/sh"}, {{"program", "/bin/sh"}, {"args", {"-c", detach + c.then}}},
                     limit);
      ASSERT_TRUE(out) << reasonOf(out);
      const pid_t detached = spy.found();
      if (detached == 0) continue;
      EXPECT_EQ((*out)["exitCode"], c.exit_code);
      // Killed and reaped before the call returned: not even a zombie is left.
      EXPECT_FALSE(exists(detached)) << detached;
      ran = true;
      break;
    }
    EXPECT_TRUE(ran) << "the detached sleep was never seen";
  }
  EXPECT_EQ(zombieChildren(), std::vector<pid_t>{});
}

// The program has no capabilities and can gain none: as root it cannot read the server's memory
// or environment through /proc.
TEST_F(ExecTest, ProgramsRunWithoutCapabilities) {
  auto out = run({"/bin/cat"}, {{"program", "/bin/cat"}, {"args", {"/proc/self/status"}}});
  ASSERT_TRUE(out) << reasonOf(out);
  std::map<std::string, std::string> caps;
  std::istringstream lines((*out)["stdout"].get<std::string>());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Cap")) {
      caps[line.substr(0, line.find(':'))] = line.substr(line.find('\t') + 1);
    }
  }
  const std::string none = "0000000000000000";
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_EQ(caps[set], none) << set;
  }
  // Only a process with CAP_SETPCAP (root) can empty the bounding set.
  if (::geteuid() == 0) {
    EXPECT_EQ(caps["CapBnd"], none);
  }
}

// The kernel's overflow id of a kind, "uid" or "gid": what a root server's programs run as.
std::string overflowId(const std::string& kind) {
  std::ifstream in("/proc/sys/kernel/overflow" + kind);
  std::string id;
  in >> id;
  return id.empty() ? "65534" : id;
}

// A folder of root's beside the tool root, as the system's folders are; removed with its owner.
struct rootsFolder {
  explicit rootsFolder(std::filesystem::path p) : path(std::move(p)) {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0755);
  }
  ~rootsFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

std::string contentOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uid_t ownerOf(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// A root server's program runs as the overflow user, with no group but its own: without
// capabilities, root would still own root's files.
TEST_F(ExecTest, ARootServersProgramCannotWriteRootsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root server runs its programs as another user";
  const rootsFolder roots(root_.string() + "-sistem");
  const auto owned = roots.path / "owned";
  std::ofstream(owned) << "kök\n";
  ::chmod(owned.c_str(), 0644);
  struct tc {
    std::string name;
    std::string script;
  };
  const tc cases[] = {
      {"append to a file of root's", "echo eklendi >> " + owned.string()},
      {"make a file in a folder of root's", "echo yeni > " + (roots.path / "new").string()},
      {"find a file of root's writable", "test -w " + owned.string()},
  };
  for (const tc& c : cases) {
    auto out = run({"/bin/sh"}, {{"program", "/bin/sh"}, {"args", {"-c", c.script}}});
    ASSERT_TRUE(out) << reasonOf(out);
    EXPECT_NE((*out)["exitCode"], 0) << c.name;
  }
  EXPECT_EQ(contentOf(owned), "kök\n");
  EXPECT_FALSE(std::filesystem::exists(roots.path / "new"));

  auto out = run({"/bin/sh"}, {{"program", "/bin/sh"}, {"args", {"-c", "id -u; id -g; id -G"}}});
  ASSERT_TRUE(out) << reasonOf(out);
  const std::string uid = overflowId("uid");
  const std::string gid = overflowId("gid");
  EXPECT_EQ((*out)["stdout"], uid + "\n" + gid + "\n" + gid + "\n");
}

// Whoever the program runs as, it reads and changes what the file tools wrote in its folder,
// adds to it, and reaches it by its full path; the file tools then read what it wrote.
TEST_F(ExecTest, AProgramWorksOnWhatTheFileToolsWroteInItsFolder) {
  const std::string script =
      "cat veri/girdi.txt\n"
      "echo ek >> veri/girdi.txt\n"
      "echo çıktı > veri/çıktı.txt\n"
      "mkdir yeni && echo iç > yeni/iç.txt\n"
      "cat \"$(pwd)/veri/çıktı.txt\"\n";
  using files = std::vector<std::pair<std::string, std::string>>;  // path, content
  const files written = {{"betik.sh", script}, {"veri/girdi.txt", "girdi\n"}};
  const files after = {{"veri/girdi.txt", "girdi\nek\n"}, {"yeni/iç.txt", "iç\n"}};
  struct tc {
    std::string name;
    bool accounts;
  };
  for (const tc& c : {tc{"hesapsız", false}, tc{"hesaplı", true}}) {
    SCOPED_TRACE(c.name);
    Options o;
    o.FSRoot = (root_ / c.name).string();
    o.AccountFolders = c.accounts;
    o.ExecAllowed = {"/bin/sh"};
    tool::Tool fs;
    fs.Name = "fs.write_text";
    tool::Tool exec;
    exec.Name = "sys.exec";
    if (c.accounts) {
      fs.Config = exec.Config = {{"userId", "usr_0123456789abcdef01234567"}};
    }
    for (const auto& [path, content] : written) {
      auto wrote =
          writeTextHandler(Context::Background(), o, fs, {{"path", path}, {"content", content}});
      ASSERT_TRUE(wrote) << reasonOf(wrote);
    }
    auto out = execHandler(o)(Context::Background(), exec,
                              {{"program", "/bin/sh"}, {"args", {"betik.sh"}}});
    ASSERT_TRUE(out) << reasonOf(out);
    EXPECT_EQ((*out)["stderr"], "");
    EXPECT_EQ((*out)["stdout"], "girdi\nçıktı\n");
    EXPECT_EQ((*out)["exitCode"], 0);
    fs.Name = "fs.read_text";
    for (const auto& [path, content] : after) {
      auto read = readTextHandler(Context::Background(), o, fs, {{"path", path}});
      ASSERT_TRUE(read) << path << ": " << reasonOf(read);
      EXPECT_EQ((*read)["content"], content) << path;
    }
  }
}

// What the file tools write passes to the programs' user as it is written, and a run hands
// over its folder only: it walks nothing below, so it costs the same whatever the folder holds,
// and what root put there otherwise keeps its owner. Neither follows anything out of the
// folder: not a link, not a second name of a file from elsewhere.
TEST_F(ExecTest, HandingTheFolderOverReachesNothingOutsideIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root server hands its programs their folder";
  const rootsFolder roots(root_.string() + "-sistem");
  for (const char* name : {"owned", "linked"}) std::ofstream(roots.path / name) << "kök\n";
  std::filesystem::create_directory_symlink(roots.path, root_ / "klasör-bağı");
  std::filesystem::create_symlink(roots.path / "owned", root_ / "dosya-bağı");
  std::filesystem::create_hard_link(roots.path / "linked", root_ / "ikinci-ad");
  std::filesystem::create_directories(root_ / "elle" / "iç");
  std::ofstream(root_ / "elle" / "iç" / "dosya") << "elle\n";
  Options o;
  o.FSRoot = root_.string();
  o.ExecAllowed = {"/bin/true"};
  tool::Tool fs;
  fs.Name = "fs.write_text";
  for (const char* path : {"kendi", "yeni/iç/dosya", "ikinci-ad"}) {
    auto wrote = writeTextHandler(Context::Background(), o, fs,
                                  {{"path", path}, {"content", "yazıldı\n"}});
    ASSERT_TRUE(wrote) << path << ": " << reasonOf(wrote);
  }
  const std::string uid = overflowId("uid");
  for (const auto& p : {root_ / "kendi", root_ / "yeni", root_ / "yeni" / "iç",
                        root_ / "yeni" / "iç" / "dosya"}) {
    EXPECT_EQ(std::to_string(ownerOf(p)), uid) << p << " before any run";
  }
  tool::Tool exec;
  exec.Name = "sys.exec";
  auto out = execHandler(o)(Context::Background(), exec, {{"program", "/bin/true"}});
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ(std::to_string(ownerOf(root_)), uid);
  for (const auto& p : {roots.path, roots.path / "owned", roots.path / "linked",
                        root_ / "klasör-bağı", root_ / "dosya-bağı", root_ / "elle",
                        root_ / "elle" / "iç", root_ / "elle" / "iç" / "dosya"}) {
    EXPECT_EQ(ownerOf(p), 0U) << p;
  }
}

// A program its user may not reach fails naming what stops that user: the first folder on the
// way it may not enter (a closed folder of root's, as /root is), else the program itself when it
// may not run it.
TEST_F(ExecTest, AProgramItsUserCannotReachIsNamed) {
  const bool root_server = ::geteuid() == 0;
  const std::string uid = root_server ? overflowId("uid") : std::to_string(::getuid());
  const std::string user = "programın kullanıcısı (uid " + uid + ") ";
  const auto closed = root_ / "kapalı";
  std::filesystem::create_directories(closed / "iç");
  const auto script = closed / "iç" / "betik.sh";
  std::ofstream(script) << "#!/bin/sh\necho çalıştı\n";
  ::chmod(script.c_str(), 0755);
  // Closed to a root server's programs as /root is; a server that is not root owns the folder,
  // so it is closed to its own user too.
  ::chmod(closed.c_str(), root_server ? 0700 : 0600);
  const auto plain = root_ / "düz.txt";
  std::ofstream(plain) << "çalıştırılamaz";
  ::chmod(plain.c_str(), 0644);
  struct tc {
    std::filesystem::path program;
    std::string want;
  };
  const tc cases[] = {
      {script, user + closed.string() + " klasörüne giremiyor"},
      {plain, user + plain.string() + " programını çalıştıramıyor"},
  };
  for (const tc& c : cases) {
    auto out = run({c.program.string()}, {{"program", c.program.string()}});
    EXPECT_EQ(reasonOf(out), "süreç başlatılamadı: permission denied: " + c.want) << c.program;
  }
  ::chmod(closed.c_str(), 0755);
  auto out = run({script.string()}, {{"program", script.string()}});
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["stdout"], "çalıştı\n");
}

// A tool root set by mistake to the file system's root or a folder directly below it is never
// handed to the programs' user: a root server refuses to run there instead. Checked by name
// only, so that nothing of the machine is handed over if the check fails.
TEST(SystemFolderTest, TheRootAndItsFoldersAreTheSystems) {
  const std::pair<std::string, bool> cases[] = {
      {"/", true},          {"/etc", true},          {"/etc/", true},
      {"/home", true},      {"/var/../usr", true},   {"//root", true},
      {"relative", true},   {"/srv/kuvo", false},    {"/var/lib/kuvo/tools", false},
      {"/home/ayse/kuvo", false},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(systemFolder(dir), want) << dir;
}

// The /proc mounts of this process, by their lines in its mount table.
std::vector<std::string> procMounts() {
  std::vector<std::string> out;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == "/proc") out.push_back(line);
  }
  return out;
}

// In a PID namespace of its own a run gets a /proc of its own: it sees its reaper and itself,
// not the machine's processes and their command lines; and its mount stays in the run.
TEST_F(ExecTest, ARunSeesOnlyItsOwnProcesses) {
  if (!testing::PidNamespacesAllowed()) {
    GTEST_SKIP() << "without PID namespaces a run shares the machine's processes";
  }
  const auto before = procMounts();
  auto out = run({"/bin/sh"}, {{"program", "/bin/sh"}, {"args", {"-c", "echo /proc/[0-9]*"}}});
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["stdout"], "/proc/1 /proc/2\n");
  EXPECT_EQ(procMounts(), before);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self"), std::to_string(::getpid()));
}

// Refuses this process and its children every new namespace, as a kernel without them would.
bool refuseNamespaces() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWPID | CLONE_NEWUSER | CLONE_NEWNS, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Where the kernel refuses namespaces nothing hides the machine's processes from a program, but
// a root server's program runs as the overflow user, so root's are out of its reach: a signal
// to -1 could not end them, nor the server. Probed on a process of the test's own, with the
// signal 0, which only asks.
TEST_F(ExecTest, WithoutNamespacesARootServersProgramCannotSignalRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root server runs its programs as another user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!refuseNamespaces()) {
          std::fprintf(stderr, "namespaces could not be refused here\n");
          std::_Exit(2);
        }
        const std::string me = std::to_string(::getpid());
        const std::string probe = "id -u; test -d /proc/" + me + " && echo görünür; kill -0 " +
                                  me + " 2>/dev/null || echo erişilemez";
        auto out = run({"/bin/sh"}, {{"program", "/bin/sh"}, {"args", {"-c", probe}}});
        std::filesystem::remove_all(root_);
        const std::string want = overflowId("uid") + "\ngörünür\nerişilemez\n";
        if (!out || (*out)["stdout"] != want) {
          std::fprintf(stderr, "got %s\n", out ? out->dump().c_str() : reasonOf(out).c_str());
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// With accounts on, a program runs in the calling account's own folder, made on first use, and
// a call that names no user starts nothing.
TEST_F(ExecTest, RunsInTheCallingAccountsFolder) {
  Options o;
  o.FSRoot = root_.string();
  o.AccountFolders = true;
  o.ExecAllowed = {"/bin/pwd"};
  auto handler = execHandler(o);
  tool::Tool t;
  t.Name = "sys.exec";
  t.Config = {{"userId", "usr_0123456789abcdef01234567"}};
  auto out = handler(Context::Background(), t, {{"program", "/bin/pwd"}});
  ASSERT_TRUE(out) << reasonOf(out);
  const auto home = std::filesystem::canonical(root_) / "users" / "usr_0123456789abcdef01234567";
  EXPECT_EQ((*out)["stdout"], home.string() + "\n");
  t.Config = json::object();
  EXPECT_EQ(reasonOf(handler(Context::Background(), t, {{"program", "/bin/pwd"}})),
            "hesaplar açıkken bu araç yalnızca bir kullanıcı adına çalışır");
}

// Cancels once the program runs: it marks that with the file "started" in the tool root, its
// working directory.
std::thread cancelOnceStarted(const std::filesystem::path& root, CancelFunc cancel) {
  return std::thread([marker = root / "started", cancel] {
    for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
}

const json kMarksAndSleeps = {{"program", "/bin/sh"},
                              {"args", {"-c", ": > started; exec sleep 120"}}};

TEST_F(ExecTest, CancelledCallEndsTheRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller = cancelOnceStarted(root_, cancel);
  auto out = run({"/bin/sh"}, kMarksAndSleeps, std::chrono::seconds(120), ctx);
  canceller.join();
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["exitCode"], -1);
}

// The server's stop ends a running program at once, as the call's own end would, and no
// program starts after it.
TEST_F(ExecTest, TheServersStopEndsRunningPrograms) {
  auto [stop, stopNow] = WithCancel(Context::Background());
  std::thread stopper = cancelOnceStarted(root_, stopNow);
  auto out =
      run({"/bin/sh"}, kMarksAndSleeps, std::chrono::seconds(120), Context::Background(), stop);
  stopper.join();
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["exitCode"], -1);
  EXPECT_EQ(reasonOf(run({"/usr/bin/env"}, {{"program", "/usr/bin/env"}}, std::chrono::seconds(30),
                         Context::Background(), stop)),
            "süreç başlatılamadı: context canceled");
}

// A program cannot break out of its run by killing the process above it: whether it then ends,
// waits for the time limit, or left a process in a session of its own, nothing of the run is
// left a second after the call.
TEST_F(ExecTest, KillingItsReaperLeavesNothingBehind) {
  if (!testing::PidNamespacesAllowed()) {
    GTEST_SKIP() << "without PID namespaces the reaper can be killed";
  }
  const std::string sleeper = "sleep 111";
  const std::string kill = "kill -9 $PPID; ";
  struct tc {
    std::string name;
    std::string script;
  };
  for (const tc& c : {tc{"ends at once", sleeper + " & " + kAwaitPid + kill},
                      tc{"waits", sleeper + " & " + kAwaitPid + kill + "wait"},
                      tc{"own session", "setsid -f " + sleeper + "; " + kAwaitPid + kill}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_ / "pid");
    sleeperSpy spy(root_, 111);
    auto out = run({"/bin/sh"}, {{"program", "/bin/sh"}, {"args", {"-c", c.script}}}, 5000ms);
    ASSERT_TRUE(out) << reasonOf(out);
    const pid_t left = spy.found();
    ASSERT_NE(left, 0) << *out;
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(gone(left)) << left;
    spy.kill();
  }
  EXPECT_EQ(zombieChildren(), std::vector<pid_t>{});
}

// Runs of one handler held open: each marks its start with a file of its own in the folder it
// runs in, then waits until it is let go.
class heldRuns {
 public:
  explicit heldRuns(const Options& o) : o_(o), handler_(execHandler(o)) {
    std::filesystem::create_directories(o.FSRoot);
  }
  ~heldRuns() { letGo(); }

  // group: the client address group the call came from, as the executor hands it over.
  kuvo::Result<json> call(const std::string& user, const std::string& marker,
                          const Context& ctx = Context::Background(),
                          const std::string& group = "") {
    tool::Tool t;
    t.Name = "sys.exec";
    if (!user.empty()) t.Config = {{"userId", user}};
    if (!user.empty() && !group.empty()) t.Config["addressGroup"] = group;
    return handler_(ctx, t,
                    {{"program", "/bin/sh"},
                     {"args", {"-c", ": > \"$0\"; exec sleep 120", marker}}});
  }

  // Starts a run of user, from the address group, that stays; true once it is running.
  bool hold(const std::string& user, const std::string& group = "") {
    const std::string marker = "started-" + std::to_string(held_.size());
    auto [ctx, cancel] = WithCancel(Context::Background());
    run& r = held_.emplace_back();
    r.cancel = cancel;
    r.thread = std::thread([this, &r, user, group, marker, ctx = ctx] {
      r.out = call(user, marker, ctx, group);
      r.done = true;
    });
    const auto file = folderOf(user) / marker;
    for (int i = 0; i < 3000 && !r.done && !std::filesystem::exists(file); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return std::filesystem::exists(file);
  }

  std::size_t size() const { return held_.size(); }

  // The runs held that have ended, by their order of starting.
  std::vector<std::size_t> ended() const {
    std::vector<std::size_t> out;
    std::size_t i = 0;
    for (const run& r : held_) {
      if (r.done) out.push_back(i);
      ++i;
    }
    return out;
  }

  // How the i-th run held ended, once it has (nothing if it is still running after 30 s).
  std::optional<kuvo::Result<json>> outcome(std::size_t i) {
    run& r = *std::next(held_.begin(), static_cast<std::ptrdiff_t>(i));
    for (int n = 0; n < 3000 && !r.done; ++n) std::this_thread::sleep_for(10ms);
    if (!r.done) return std::nullopt;
    if (r.thread.joinable()) r.thread.join();
    return r.out;
  }

  // Ends the first run held.
  void letGoFirst() {
    held_.front().cancel();
    held_.front().thread.join();
  }

  // Ends every run held and gives how each call ended.
  std::vector<kuvo::Result<json>> letGo() {
    std::vector<kuvo::Result<json>> outs;
    for (run& r : held_) {
      r.cancel();
      if (r.thread.joinable()) r.thread.join();
      if (r.out) outs.push_back(*r.out);
    }
    held_.clear();
    return outs;
  }

 private:
  struct run {
    CancelFunc cancel;
    std::thread thread;
    std::optional<kuvo::Result<json>> out;
    std::atomic<bool> done{false};
  };

  std::filesystem::path folderOf(const std::string& user) const {
    const std::filesystem::path root = o_.FSRoot;
    if (!o_.AccountFolders) return root;
    return root / std::string(kAccountsFolder) / accountFolder(user);
  }

  Options o_;
  tool::Handler handler_;
  std::list<run> held_;
};

// Programs running at once are bounded per account and in total, since each holds a thread of
// the server: a call beyond its account's bound fails at once. At the total an account holding
// fewer makes the newest run of the account holding the most give way (its call ends as a
// cancelled one does); when every account holds as few as the newcomer would, it is refused.
// Without accounts every call is the one default user's, so only the total bounds them.
TEST_F(ExecTest, RunsAtOnceAreBoundedPerAccountAndInTotal) {
  const std::string per_account = "süreç başlatılamadı: bu hesabın aynı anda çalışan " +
                                  std::to_string(limits::kExecRunsPerAccount) +
                                  " programı var; biri bitince yeniden deneyin";
  const std::string in_total = "süreç başlatılamadı: sunucuda aynı anda çalışan " +
                               std::to_string(limits::kExecRunsTotal) +
                               " program var; biri bitince yeniden deneyin";
  const auto total = static_cast<std::size_t>(limits::kExecRunsTotal);
  Options o;
  o.ExecAllowed = {"/bin/sh"};
  {
    SCOPED_TRACE("hesaplı");
    o.FSRoot = (root_ / "hesaplı").string();
    o.AccountFolders = true;
    heldRuns runs(o);
    for (int i = 0; i < limits::kExecRunsPerAccount; ++i) ASSERT_TRUE(runs.hold("usr_a")) << i;
    EXPECT_EQ(reasonOf(runs.call("usr_a", "fazla")), per_account);
    for (int user = 0; runs.size() < total; ++user) {
      ASSERT_TRUE(runs.hold("usr_" + std::to_string(user / limits::kExecRunsPerAccount)));
    }
    // The accounts holding as many, the one that started last gives way: its newest run.
    const std::size_t newest = runs.size() - 1;
    ASSERT_TRUE(runs.hold("usr_yeni"));
    const auto ended = runs.outcome(newest);
    ASSERT_TRUE(ended.has_value()) << "the run that gave way still runs";
    ASSERT_TRUE(*ended) << reasonOf(*ended);
    EXPECT_EQ((**ended)["exitCode"], -1);
    // One of the first account's runs ends: that account may start one again.
    runs.letGoFirst();
    EXPECT_TRUE(runs.hold("usr_a"));
    for (const auto& out : runs.letGo()) EXPECT_TRUE(out) << reasonOf(out);
  }
  {
    SCOPED_TRACE("her hesabın bir programı");
    o.FSRoot = (root_ / "bir").string();
    o.AccountFolders = true;
    heldRuns runs(o);
    for (std::size_t user = 0; runs.size() < total; ++user) {
      ASSERT_TRUE(runs.hold("usr_" + std::to_string(user)));
    }
    EXPECT_EQ(reasonOf(runs.call("usr_yeni", "fazla")), in_total);
    for (const auto& out : runs.letGo()) EXPECT_TRUE(out) << reasonOf(out);
  }
  {
    SCOPED_TRACE("hesapsız");
    o.FSRoot = (root_ / "hesapsız").string();
    o.AccountFolders = false;
    heldRuns runs(o);
    while (runs.size() < total) ASSERT_TRUE(runs.hold("varsayılan")) << runs.size();
    EXPECT_EQ(reasonOf(runs.call("varsayılan", "fazla")), in_total);
    EXPECT_EQ(reasonOf(runs.call("", "fazla")), in_total);
    EXPECT_FALSE(std::filesystem::exists(root_ / "hesapsız" / "fazla"));
    for (const auto& out : runs.letGo()) EXPECT_TRUE(out) << reasonOf(out);
  }
}

// At the total, programs are counted by client address before accounts, as chat turns are: the
// accounts one address registers take turns giving way among themselves, however many they are,
// and an address holding fewer makes the address holding the most give way.
TEST_F(ExecTest, AtTheTotalTheAddressHoldingTheMostGivesWay) {
  const auto total = static_cast<std::size_t>(limits::kExecRunsTotal);
  const std::string crowd = "127.0.0.1";
  Options o;
  o.ExecAllowed = {"/bin/sh"};
  o.FSRoot = (root_ / "adresler").string();
  o.AccountFolders = true;
  heldRuns runs(o);
  // Accounts of one address hold two programs each, then another address's account starts two
  // and fills the total: it started last, and holds as many as each of the others.
  int account = 0;
  for (; runs.size() < total - 2; ++account) {
    ASSERT_TRUE(runs.hold("usr_" + std::to_string(account / 2), crowd)) << runs.size();
  }
  ASSERT_TRUE(runs.hold("usr_kurban", "127.0.0.2"));
  ASSERT_TRUE(runs.hold("usr_kurban", "127.0.0.2"));
  const std::size_t last_of_crowd = total - 3;

  // A new account of the crowded address: one of that address's own programs gives way.
  ASSERT_TRUE(runs.hold("usr_yeni", crowd));
  ASSERT_TRUE(kuvo::testing::Eventually([&] { return !runs.ended().empty(); }));
  EXPECT_EQ(runs.ended(), std::vector<std::size_t>{last_of_crowd});
  // An account of a third address: the address holding the most gives way again.
  ASSERT_TRUE(runs.hold("usr_komsu", "127.0.0.3"));
  ASSERT_TRUE(kuvo::testing::Eventually([&] { return runs.ended().size() == 2; }));
  for (const std::size_t i : runs.ended()) {
    EXPECT_LT(i, total - 2) << "a program of the address holding fewer gave way";
  }
  for (const auto& out : runs.letGo()) EXPECT_TRUE(out) << reasonOf(out);
}

}  // namespace
}  // namespace kuvo::tool::builtin
