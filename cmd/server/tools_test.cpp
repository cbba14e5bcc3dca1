/*
 * Exercises the server's tool setup from configuration to agent call, against in-memory stores, a
 * store that always fails and a real database behind a fault proxy. The setup tests feed
 * configuration to setupTools and inspect the returned stack, the log and the file root; the
 * option tests do the same for toolOptions alone. The catalogue tests then decide which registered
 * tools a user is offered, and the runner tests carry an agent's call through the executor. Log
 * text is part of what is checked: captured records are looked up by their exact message, so
 * rewording a log line breaks tests here.
 */
#include "cmd/server/tools.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/server/test_support.hpp"
#include "internal/mongostore/tools.hpp"
#include "internal/storage/storage.hpp"
#include "internal/tool/http_tool.hpp"
#include "internal/tool/test_fakes.hpp"
#include "pkg/unicode/unicode.hpp"
#include "testing/mongo_fault_proxy.hpp"
#include "testing/mongo_server.hpp"

namespace kuvo::server {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using testing::configWith;
using testing::TempDir;

// Keeps the order of logging, and a record without a message gives an empty string. A comparison
// with a complete list therefore also catches extra, missing or reordered lines.
std::vector<std::string> messages(const log::Capture& cap) {
  std::vector<std::string> out;
  for (const json& r : cap.sink->Records()) out.push_back(r.value("msg", ""));
  return out;
}

// The first record with the message; null when there is none.
json record(const log::Capture& cap, std::string_view msg) {
  for (const json& r : cap.sink->Records()) {
    if (r.value("msg", "") == msg) return r;
  }
  // Indexing a null json by key turns it into an object holding null, so a caller that asks for a
  // field of a missing record gets a failed comparison and not a crash.
  return nullptr;
}

// Captures from debug level up, so the tests that compare the whole message list see quiet lines
// too. The JSON format is what lets record() read fields by key.
log::Capture jsonCapture() { return log::NewCaptureLogger(log::Level::kDebug, log::Format::kJSON); }

// A store whose every operation fails as a broken database would.
class BrokenRepo final : public tool::Repository {
 public:
  Error Create(const Context&, const tool::Tool&) override { return broken; }
  kuvo::Result<tool::Tool> Get(const Context&, std::string_view) override {
    return kuvo::Fail(broken);
  }
  kuvo::Result<tool::Tool> GetByName(const Context&, std::string_view) override {
    return kuvo::Fail(broken);
  }
  Error Update(const Context&, const tool::Tool&) override { return broken; }
  Error Delete(const Context&, std::string_view) override { return broken; }
  kuvo::Result<std::vector<tool::Tool>> List(const Context&, const tool::ListFilter&, int,
                                             int) override {
    return kuvo::Fail(broken);
  }
  // One error value shared by every method, so a test can recognise it by its text: setupTools
  // puts a prefix before it, while the runner's ToolName passes it on as it is.
  const Error broken = errors::New("veritabanı yanıt vermiyor");
};

// Tests the fallback on its own. The risk switches count only together with a usable permission
// list: when the fallback is taken, both come out false even if the configuration set them.
TEST(DefaultPolicyTest, ParsedListOrReadWriteExecute) {
  const tool::Permission rwx = tool::PermRead | tool::PermWrite | tool::PermExecute;
  struct Case {
    std::vector<std::string> perms;
    bool high, critical;
    tool::Policy want;
  };
  // Case by case: a valid list is taken as given; " READ " shows that blanks and letter case are
  // ignored; an empty list falls back to read, write and execute; and one unknown name, "launch",
  // discards the whole list, so "read" is not kept by itself.
  for (const Case& c : std::vector<Case>{
           {{"read", "write", "execute", "delete"}, false, false,
            {rwx | tool::PermDelete, false, false}},
           {{" READ ", "system"}, true, true, {tool::PermRead | tool::PermSystem, true, true}},
           {{}, true, true, {rwx, false, false}},
           {{"read", "launch"}, true, true, {rwx, false, false}},
       }) {
    config::Tools t;
    t.DefaultPermissions = c.perms;
    t.AllowHighRisk = c.high;
    t.AllowCritical = c.critical;
    tool::Policy got = defaultPolicy(t);
    // Grants is a bit set, so the names are printed with a failure to make the difference
    // readable.
    EXPECT_EQ(got.Grants, c.want.Grants) << got.Grants.String();
    EXPECT_EQ(got.AllowHighRisk, c.want.AllowHighRisk);
    EXPECT_EQ(got.AllowCritical, c.want.AllowCritical);
  }
}

// The bad name has to be refused before any side effect. The three checks after the message cover
// the places where a partly done setup would show: the store, the log and the disk. This is
// stricter than defaultPolicy, which answers the same list with its fallback.
TEST(SetupToolsTest, UnknownPermissionBuildsNothing) {
  TempDir dir;
  auto cfg = configWith({{"TOOL_DEFAULT_PERMISSIONS", "read,launch"},
                         {"TOOL_FS_ROOT", dir / "tools"}});
  auto repo = tool::NewMemoryRepo();
  auto cap = jsonCapture();
  auto got = setupTools(Context::Background(), repo, nullptr, nullptr, cap.logger, cfg);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "config: TOOL_DEFAULT_PERMISSIONS geçersiz: tool: bilinmeyen izin \"launch\" (read, "
            "write, execute, delete, system)");
  EXPECT_TRUE(repo->List(Context::Background(), {}, 0, 0)->empty());
  EXPECT_TRUE(cap.sink->Lines().empty());
  EXPECT_FALSE(fs::exists(dir / "tools"));
}

// Only the root, the wait and the number of attempts are set, so the other values checked here pin
// the configuration's defaults. Changing a default means changing this test.
TEST(SetupToolsTest, BuildsTheStackWithDefaults) {
  TempDir dir;
  const std::string root = dir / "data/deep/tools";
  auto cfg = configWith({{"TOOL_FS_ROOT", root}, {"TOOL_MAX_WAIT", "7s"},
                         {"TOOL_MAX_ATTEMPTS", "2"}});
  auto repo = tool::NewMemoryRepo();
  auto recorder = std::make_shared<tool::testing::FakeRecorder>();
  auto cap = jsonCapture();
  auto stack = setupTools(Context::Background(), repo, nullptr, recorder, cap.logger, cfg);
  ASSERT_TRUE(stack.has_value()) << stack.error().Message();

  // The whole list is compared, so this also pins the order, with the ready line last, and shows
  // that a default start logs nothing about running programs.
  EXPECT_EQ(messages(cap), (std::vector<std::string>{
                               "uzak (http) tool çalıştırma açık",
                               "internet tool'ları açık (web.fetch, web.search, web.exchange_rate)",
                               "şirket yönetimi tool'ları açık (biz.*)",
                               "tool sistemi hazır",
                           }));
  json http = record(cap, "uzak (http) tool çalıştırma açık");
  EXPECT_EQ(http["level"], "INFO");
  EXPECT_EQ(http["özelAğ"], false);
  EXPECT_EQ(http["maksBayt"], 1048576);
  EXPECT_EQ(record(cap, "internet tool'ları açık (web.fetch, web.search, web.exchange_rate)")
                ["aramaSağlayıcı"],
            "duckduckgo");
  EXPECT_EQ(record(cap, "şirket yönetimi tool'ları açık (biz.*)")["veri"], "data/biz/records.json");
  json ready = record(cap, "tool sistemi hazır");
  EXPECT_EQ(ready["level"], "INFO");
  EXPECT_EQ(ready["kok"], root);
  EXPECT_EQ(ready["varsayilanIzin"], "read,write,execute,delete");
  EXPECT_EQ(ready["highRisk"], false);
  EXPECT_EQ(ready["criticalRisk"], false);

  // The file root and its parents exist, with the permission bits asked for.
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process: a file made by another thread in between would get wider permissions.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The mask of the machine running the test is taken out of the expected mode: with 022 the
  // result is 0755, with 077 it is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  // The empty user id stands for the default policy, the one users without their own receive.
  EXPECT_EQ(stack->grants->PolicyFor("").Grants.String(), "read,write,execute,delete");
  EXPECT_EQ(stack->executor->max_wait(), std::chrono::seconds(7));
  EXPECT_EQ(stack->executor->max_try(), 2);
  EXPECT_TRUE(repo->GetByName(Context::Background(), "kuvo.echo").has_value());
  tool::Tool remote;
  remote.Name = "uzak.servis";
  remote.Kind = "http";
  // Nothing was bound for this name, so the answer can only come from the tool's kind and the HTTP
  // settings. The switched-off test asks the same question and expects no.
  EXPECT_TRUE(stack->registry->ExecutableTool(&remote));  // user-defined HTTP tools can run

  // The executor runs the registered tools and writes to the given recorder.
  auto echo = stack->executor->Execute(
      Context::Background(), {.Ref = "kuvo.echo", .Input = {{"message", "merhaba"}},
                              .Actor = "user"});
  ASSERT_TRUE(echo.has_value()) << echo.error().Message();
  EXPECT_EQ(echo->Output["message"], "merhaba");
  // One execution gives exactly one entry. The built-in registrations done by setupTools must not
  // appear in the recorder.
  ASSERT_EQ(recorder->Entries().size(), 1u);
  EXPECT_EQ(recorder->Entries()[0].Action, "tool.execute");

  // A second start over the same store is fine, and an existing root too.
  auto again = setupTools(Context::Background(), repo, nullptr, nullptr, cap.logger, cfg);
  // The store already holds every built-in name by now, so registration has to accept existing
  // records and not treat them as a conflict. This run also passes no recorder.
  ASSERT_TRUE(again.has_value()) << again.error().Message();
}

// The permission setting "," is present but names nothing, which differs from leaving it out: the
// result is no permissions at all, not the read, write and execute that defaultPolicy gives for an
// empty list.
TEST(SetupToolsTest, SwitchedOffFeaturesAndNoPermissions) {
  TempDir dir;
  auto cfg = configWith({{"TOOL_FS_ROOT", dir / "tools"},
                         {"TOOL_DEFAULT_PERMISSIONS", ","},
                         {"TOOL_ALLOW_HIGH_RISK", "true"},
                         {"TOOL_HTTP_ENABLED", "false"},
                         {"BIZ_ENABLED", "false"}});
  auto cap = jsonCapture();
  auto stack =
      setupTools(Context::Background(), tool::NewMemoryRepo(), nullptr, nullptr, cap.logger, cfg);
  ASSERT_TRUE(stack.has_value()) << stack.error().Message();
  // Switching off the business tools leaves no line, while the web tools get one because they are
  // still enabled by default and lose out to the HTTP switch.
  EXPECT_EQ(messages(cap),
            (std::vector<std::string>{
                "uzak (http) tool çalıştırma KAPALI (TOOL_HTTP_ENABLED=false)",
                "WEB_ENABLED=true ama TOOL_HTTP_ENABLED=false: internet tool'ları tanımlanmayacak",
                "tool sistemi hazır",
            }));
  EXPECT_EQ(record(cap, "uzak (http) tool çalıştırma KAPALI (TOOL_HTTP_ENABLED=false)")["level"],
            "INFO");
  // An empty list grants nothing: the configured list, not the seed policy, is the default.
  json ready = record(cap, "tool sistemi hazır");
  EXPECT_EQ(ready["varsayilanIzin"], "none");
  EXPECT_EQ(ready["highRisk"], true);
  tool::Tool remote;
  remote.Name = "uzak.servis";
  remote.Kind = "http";
  EXPECT_FALSE(stack->registry->ExecutableTool(&remote));
  // A user without a policy gets the default one. The high risk switch survives here although no
  // permission is granted, unlike in the fallback of defaultPolicy.
  tool::Policy def = stack->grants->PolicyFor("anyone");
  EXPECT_TRUE(def.Grants.empty());
  EXPECT_TRUE(def.AllowHighRisk);
}

// A missing file root does not stop the start: the stack is returned and the ready line still
// comes last. Compare RegistrationFailureIsFatal, where a failing store does stop it.
TEST(SetupToolsTest, FileRootThatCannotBeMadeOnlyWarns) {
  TempDir dir;
  // The temporary stream closes at the end of this statement, so the file exists before the setup
  // runs. A plain file as parent makes mkdir fail even for root, which a folder without write
  // permission would not.
  std::ofstream(dir / "file") << "x";
  const std::string root = dir / "file/tools";
  auto cap = jsonCapture();
  auto stack = setupTools(Context::Background(), tool::NewMemoryRepo(), nullptr, nullptr,
                          cap.logger, configWith({{"TOOL_FS_ROOT", root}}));
  ASSERT_TRUE(stack.has_value()) << stack.error().Message();
  json warn = record(cap, "tool dosya kökü oluşturulamadı");
  ASSERT_TRUE(warn.is_object());
  EXPECT_EQ(warn["level"], "WARN");
  EXPECT_EQ(warn["path"], root);
  // The error names the path component that could not serve as a folder, the plain file, while the
  // path field above carries the whole configured root.
  EXPECT_EQ(warn["err"], "mkdir " + (dir / "file") + ": Not a directory");
  EXPECT_EQ(messages(cap).back(), "tool sistemi hazır");
}

// With accounts on, the file tools the executor runs for one user reach only that user's
// files; without accounts every user shares the tool root, as before.
TEST(SetupToolsTest, AccountsGetFileRootsOfTheirOwn) {
  // Both settings run through the same steps, and each expectation is written as accounts or
  // !accounts. Every round has its own temporary folder, so a file written in the first cannot be
  // found in the second.
  for (const bool accounts : {true, false}) {
    SCOPED_TRACE(accounts ? "accounts on" : "accounts off");
    TempDir dir;
    auto cfg = configWith({{"TOOL_FS_ROOT", dir / "tools"},
                           {"KUVO_USERS_ENABLED", accounts ? "true" : "false"}});
    auto stack = setupTools(Context::Background(), tool::NewMemoryRepo(), nullptr, nullptr,
                            jsonCapture().logger, cfg);
    ASSERT_TRUE(stack.has_value()) << stack.error().Message();
    // Runs a tool as the given user. Only the user id differs between the calls, so a difference
    // in outcome comes from the file root chosen for that id.
    auto as = [&](const std::string& user, const std::string& tool, const json& input) {
      return stack->executor->Execute(
          Context::Background(),
          {.Ref = tool, .Input = input, .Actor = "user", .UserID = user});
    };
    const std::string alice = "usr_0123456789abcdef01234567";
    const std::string bob = "usr_89abcdef0123456789abcdef";
    // The leading "alice/" is just a folder inside the tool's file space and has nothing to do
    // with the user id. Bob asks for the very same relative path below.
    auto wrote = as(alice, "fs.write_text", {{"path", "alice/maas.txt"}, {"content", "100"}});
    ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
    auto read = as(bob, "fs.read_text", {{"path", "alice/maas.txt"}});
    // With accounts on, the path resolves under bob's own root, where no such file exists, so the
    // read fails. With accounts off, he reads what alice wrote.
    EXPECT_EQ(read.has_value(), !accounts);
    auto stat = as(bob, "fs.stat", {{"path", "alice/maas.txt"}});
    ASSERT_TRUE(stat.has_value()) << stat.error().Message();
    // fs.stat reports a missing file as a successful call with exists set to false, so this tells
    // "not there" apart from a call that failed for another reason.
    EXPECT_EQ(stat->Output["exists"], !accounts);
    // Looks at the disk directly: with accounts on, the file lies under users/, then the user id,
    // then the path the tool was given.
    EXPECT_EQ(fs::exists(dir / ("tools/users/" + alice + "/alice/maas.txt")), accounts);
  }
}

// The store's error must reach the caller behind a prefix that says which step failed. The last
// check shows that a failed registration leaves no file root behind.
TEST(SetupToolsTest, RegistrationFailureIsFatal) {
  TempDir dir;
  auto got = setupTools(Context::Background(), std::make_shared<BrokenRepo>(), nullptr, nullptr,
                        jsonCapture().logger, configWith({{"TOOL_FS_ROOT", dir / "tools"}}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "builtin tool kaydı başarısız: veritabanı yanıt vermiyor");
  EXPECT_FALSE(fs::exists(dir / "tools"));
}

// The names of the tools the database holds, read directly, each as often as it is stored.
std::multiset<std::string> storedNames(const std::string& database) {
  using namespace std::chrono_literals;
  // Connects without the fault proxy, so held or lost messages cannot disturb the count.
  auto direct =
      storage::Connect(Context::Background(), kuvo::testing::MongoURI(), database, 10s, 10s);
  // ASSERT macros return without a value and so do not compile in a function that returns one. The
  // failure is recorded with EXPECT and the function then leaves by hand.
  EXPECT_TRUE(direct) << direct.error().Message();
  if (!direct) return {};
  auto stored =
      mongostore::ToolRepo((*direct)->Coll("tools")).List(Context::Background(), {}, 0, 0);
  EXPECT_TRUE(stored) << stored.error().Message();
  std::multiset<std::string> names;
  if (stored) {
    // A multiset keeps repeats: a tool stored twice gives its name twice, where a set would hide
    // exactly the fault the proxy tests look for.
    for (const tool::Tool& t : *stored) names.insert(t.Name);
  }
  return names;
}

// The names of the built-in tools a registration on an in-memory store gives, with its file
// root in `root`: each once.
std::multiset<std::string> builtinNames(const std::string& root) {
  // Takes the expected names from a real registration and not from a written list, so adding a
  // built-in tool needs no change here.
  auto plain = setupTools(Context::Background(), tool::NewMemoryRepo(), nullptr, nullptr,
                          jsonCapture().logger, configWith({{"TOOL_FS_ROOT", root}}));
  EXPECT_TRUE(plain.has_value()) << plain.error().Message();
  if (!plain) return {};
  auto listed = plain->registry->List(Context::Background(), {}, 0, 0);
  EXPECT_TRUE(listed) << listed.error().Message();
  std::multiset<std::string> names;
  if (listed) {
    for (const tool::Tool& t : *listed) names.insert(t.Name);
  }
  return names;
}

// The tool registration on a database of its own seen through a fault proxy, with a 2 s
// time-out.
struct ProxiedRegistration {
  ProxiedRegistration() {
    using namespace std::chrono_literals;
    auto d = storage::Connect(Context::Background(), proxy.URI(), name, 2s, 2s);
    // ASSERT macros cannot be used in a constructor either, so a failed connection is thrown;
    // GoogleTest reports the exception as a failure of the test that built this.
    if (!d) throw std::runtime_error(d.error().Message());
    db = *d;
  }
  // setupTools on the database, with its file root in the temporary folder and `vars` besides.
  kuvo::Result<toolStack> Run(std::map<std::string, std::string> vars = {}) {
    // Set last, so it overrides a root passed in `vars` and keeps the files inside the temporary
    // folder.
    vars["TOOL_FS_ROOT"] = dir / "tools";
    return setupTools(Context::Background(),
                      std::make_shared<mongostore::ToolRepo>(db->Coll("tools")), nullptr, nullptr,
                      jsonCapture().logger, configWith(std::move(vars)));
  }
  // Whether the database holds each built-in tool once.
  void ExpectEachBuiltinOnce() { EXPECT_EQ(storedNames(name), builtinNames(dir / "plain")); }

  // The order of the members matters. They are destroyed in reverse, so the database handle goes
  // before the proxy it talks through, and the name and proxy are ready when the constructor body
  // connects.
  TempDir dir;
  kuvo::testing::MongoFaultProxy proxy;
  const std::string name = kuvo::testing::FreshDatabase();
  std::shared_ptr<storage::DB> db;
};

// The database carries out some of the registration's inserts and loses their replies: each is
// read back, so the start goes on, and every built-in tool is stored once.
TEST(SetupToolsTest, RegistrationSettlesLostReplies) {
  ProxiedRegistration r;
  // Only replies are lost, so the records do reach the database. An insert blindly repeated and
  // accepted would show up as a name stored twice.
  r.proxy.LoseReplies("insert", 3, "tools", /*pass=*/1);
  auto got = r.Run();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Proves that the faults really happened. Without it the test would also pass on a registration
  // that was never disturbed.
  EXPECT_EQ(r.proxy.Lost(), 3);
  r.ExpectEachBuiltinOnce();
}

// The first of the registration's inserts is held on its way past the driver's wait for its
// reply and past the read-back of the start's wait, and lands only after: the start tries the
// same record again, comes up, and every built-in tool is stored once.
TEST(SetupToolsTest, RegistrationWhoseFirstInsertIsHeldPastTheReplyWaitComesUp) {
  using namespace std::chrono_literals;
  // Declared before the thread below, so the proxy outlives it: if an assertion leaves the test
  // early, the thread is joined first.
  ProxiedRegistration r;
  r.proxy.HoldNext("insert", "tools");
  // Releases the held insert from the side, because setupTools blocks the test's own thread. If
  // the test leaves early, the jthread's destructor requests a stop, which ends the polling loop
  // even when no insert was ever seen.
  std::jthread lands([&](std::stop_token stop) {
    // 2.5 s after it was held: the read-back of its own try ends within the 2 s wait.
    while (!stop.stop_requested() && r.proxy.Seen("insert") == 0) {
      std::this_thread::sleep_for(5ms);
    }
    // Counted from the moment the insert was seen: the driver gives up at about 2 s and the insert
    // lands at about 2.5 s. A delay below 2 s would only test a slow reply.
    std::this_thread::sleep_for(2500ms);
    r.proxy.Deliver();
  });
  // The same 2 s that the connection was given, so the 2.5 s delay is longer than both waits.
  auto got = r.Run({{"MONGO_CONNECT_TIMEOUT", "2s"}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Waits until the held insert has been let through before the database is counted. Otherwise the
  // check could run too early and miss a second copy landing late.
  lands.join();
  r.ExpectEachBuiltinOnce();
}

// Starts from settings that differ from the defaults, so a field that was not copied shows. The
// remaining checks pin what a default configuration leaves empty or null.
TEST(ToolOptionsTest, CopiesTheSettings) {
  auto cfg = configWith({{"TOOL_FS_ROOT", "kok"},
                         {"TOOL_MAX_READ_BYTES", "10"},
                         {"TOOL_MAX_WRITE_BYTES", "20"},
                         {"TOOL_EXEC_TIMEOUT", "5s"},
                         {"WEB_SEARCH_KEY", "gizli"},
                         {"WEB_SEARCH_URL", "https://x.example"}});
  auto cap = jsonCapture();
  tool::builtin::Options o = toolOptions(cfg.Tools, cap.logger);
  EXPECT_EQ(o.FSRoot, "kok");
  EXPECT_EQ(o.MaxReadBytes, 10);
  EXPECT_EQ(o.MaxWriteBytes, 20);
  EXPECT_EQ(o.ExecTimeout, std::chrono::seconds(5));
  // Empty because running programs was not enabled; the Programs test covers how the switch and
  // the list work together.
  EXPECT_TRUE(o.ExecAllowed.empty());
  EXPECT_EQ(o.Clock, nullptr);
  EXPECT_TRUE(o.WebEnabled);
  EXPECT_NE(o.HTTPClient, nullptr);
  EXPECT_EQ(o.WebSearchClient, nullptr);  // only for a local search instance
  EXPECT_EQ(o.WebSearchProvider, "duckduckgo");
  EXPECT_EQ(o.WebSearchURL, "https://x.example");
  EXPECT_EQ(o.WebSearchKey, "gizli");
  EXPECT_TRUE(o.BizEnabled);
  EXPECT_EQ(o.BizPath, "data/biz/records.json");
  EXPECT_TRUE(o.ConfirmMode.empty());
  EXPECT_EQ(o.Logger, cap.logger);
  EXPECT_FALSE(cap.sink->Contains("gizli"));  // the search key is never logged
}

// Programs are allowed only when the switch is on. A list without the switch is dropped with a
// warning, so the setting does not vanish silently, and with neither there is nothing to report.
TEST(ToolOptionsTest, Programs) {
  struct Case {
    std::string enabled, allow;
    std::vector<std::string> want;
    std::string warning;  // empty: none
  };
  // "ls, date" also shows that the list is split at commas and that the blank after the comma does
  // not become part of the name.
  for (const Case& c : std::vector<Case>{
           {"true", "ls, date", {"ls", "date"},
            "süreç çalıştırma tool'u ETKİN: yalnızca izin listesindeki programlar çalışabilir"},
           {"false", "ls", {},
            "TOOL_EXEC_ALLOW dolu ama TOOL_EXEC_ENABLED=false: sys.exec tanımlanmayacak"},
           {"false", "", {}, ""},
       }) {
    auto cap = jsonCapture();
    auto o = toolOptions(
        configWith({{"TOOL_EXEC_ENABLED", c.enabled}, {"TOOL_EXEC_ALLOW", c.allow}}).Tools,
        cap.logger);
    EXPECT_EQ(o.ExecAllowed, c.want) << c.enabled << " " << c.allow;
    if (c.warning.empty()) {
      // Searches the raw log text for the level, so a warning about anything else would fail this
      // case too.
      EXPECT_FALSE(cap.sink->Contains("WARN")) << c.allow;
      continue;
    }
    json w = record(cap, c.warning);
    ASSERT_TRUE(w.is_object()) << c.warning;
    EXPECT_EQ(w["level"], "WARN");
    // Only the line for the enabled case is checked for the list of programs.
    if (c.enabled == "true") {
      EXPECT_EQ(w["izinliProgram"], json(c.want));
    }
  }
}

// A searxng provider gets a client of its own, tied to the host and port in the configured URL. If
// no host can be read from it, there is no such client and a warning is logged, but the general
// HTTP client is still built.
TEST(ToolOptionsTest, LocalSearchInstanceIsPinned) {
  struct Case {
    std::string provider, url;
    std::string pinned;  // empty: no pinned client and the warning
  };
  // The pinned address is a lower-cased host plus a port, which comes from the scheme when the URL
  // has none: 80 for http, 443 for https, while 8888 is kept as written. The provider matches in
  // any letter case and with blanks around it. The last three have no usable host: empty, not a
  // URL, and a scheme alone.
  for (const Case& c : std::vector<Case>{
           {"SearXNG", "http://Search.Local/search", "search.local:80"},
           {" searxng ", "https://arama.example", "arama.example:443"},
           {"searxng", "http://127.0.0.1:8888", "127.0.0.1:8888"},
           {"searxng", "", ""},
           {"searxng", "bozuk adres", ""},
           {"searxng", "http://", ""},
       }) {
    auto cap = jsonCapture();
    auto o = toolOptions(
        configWith({{"WEB_SEARCH_PROVIDER", c.provider}, {"WEB_SEARCH_URL", c.url}}).Tools,
        cap.logger);
    json done = record(cap, "internet tool'ları açık (web.fetch, web.search, web.exchange_rate)");
    // As configured (the configuration trims values), not lower-cased.
    EXPECT_EQ(done["aramaSağlayıcı"], unicode::TrimSpace(c.provider));
    EXPECT_NE(o.HTTPClient, nullptr);
    if (c.pinned.empty()) {
      EXPECT_EQ(o.WebSearchClient, nullptr) << c.url;
      json w = record(cap,
                      "WEB_SEARCH_PROVIDER=searxng ama WEB_SEARCH_URL bozuk/geçersiz; web.search "
                      "çalışmayacak");
      EXPECT_EQ(w["level"], "WARN") << c.url;
    } else {
      EXPECT_NE(o.WebSearchClient, nullptr) << c.url;
      json info = record(cap, "arama sağlayıcısı: yerel SearXNG (sabitlenmiş adres)");
      EXPECT_EQ(info["adres"], c.pinned) << c.url;
    }
  }
}

// The web tools depend on the HTTP switch. With it off, all web options stay empty even though
// provider, URL and key are configured, so no half-filled search setup is passed on.
TEST(ToolOptionsTest, WebNeedsHTTPTools) {
  auto cap = jsonCapture();
  auto o = toolOptions(configWith({{"TOOL_HTTP_ENABLED", "false"},
                                   {"WEB_SEARCH_PROVIDER", "searxng"},
                                   {"WEB_SEARCH_URL", "http://s.example"},
                                   {"WEB_SEARCH_KEY", "k"}})
                           .Tools,
                       cap.logger);
  EXPECT_FALSE(o.WebEnabled);
  EXPECT_EQ(o.HTTPClient, nullptr);
  EXPECT_EQ(o.WebSearchClient, nullptr);
  EXPECT_TRUE(o.WebSearchProvider.empty());
  EXPECT_TRUE(o.WebSearchURL.empty());
  EXPECT_TRUE(o.WebSearchKey.empty());

  // WEB_ENABLED off: no web options and no line about them.
  auto quiet = jsonCapture();
  // HTTP tools are left at their default, which is on, so the result here comes from WEB_ENABLED
  // alone.
  auto off = toolOptions(configWith({{"WEB_ENABLED", "false"}}).Tools, quiet.logger);
  EXPECT_FALSE(off.WebEnabled);
  EXPECT_EQ(off.HTTPClient, nullptr);
  // Both the line that says the web tools are on and the one that says they will not be defined
  // contain this word, so one search rules out both.
  EXPECT_FALSE(quiet.sink->Contains("internet"));
}

// For tools named "biz." and something, modelSchema removes "confirmed" from the properties and
// from the required list. Everything it does not recognise has to pass through unchanged, without
// an exception.
TEST(ModelSchemaTest, HidesConfirmedFromBusinessTools) {
  const json props = {{"collection", {{"type", "string"}}},
                      {"data", {{"type", "object"}}},
                      {"confirmed", {{"type", "boolean"}, {"default", false}}}};
  const json propsWithout = {{"collection", {{"type", "string"}}}, {"data", {{"type", "object"}}}};
  struct Case {
    std::string name;
    json schema;
    json want;
  };
  // In order: nothing to remove from required; "confirmed" removed while the odd entry 5 stays;
  // required that is not a list stays; no "confirmed" property, so even its mention in required
  // stays; two names outside the prefix, "bizz.add" showing that the dot counts; then properties
  // that are not an object, an empty schema and a null one.
  for (const Case& c : std::vector<Case>{
           {"biz.add",
            {{"type", "object"}, {"properties", props}, {"required", {"collection", "data"}}},
            {{"type", "object"},
             {"properties", propsWithout},
             {"required", {"collection", "data"}}}},
           {"biz.delete",
            {{"type", "object"}, {"properties", props}, {"required", {"confirmed", "data", 5}}},
            {{"type", "object"}, {"properties", propsWithout}, {"required", {"data", 5}}}},
           {"biz.delete",
            {{"type", "object"}, {"properties", props}, {"required", "confirmed"}},
            {{"type", "object"}, {"properties", propsWithout}, {"required", "confirmed"}}},
           {"biz.find",
            {{"type", "object"}, {"properties", propsWithout}, {"required", {"confirmed"}}},
            {{"type", "object"}, {"properties", propsWithout}, {"required", {"confirmed"}}}},
           {"notify.send",
            {{"type", "object"}, {"properties", props}},
            {{"type", "object"}, {"properties", props}}},
           {"bizz.add",
            {{"type", "object"}, {"properties", props}},
            {{"type", "object"}, {"properties", props}}},
           {"biz.add", {{"type", "object"}, {"properties", "confirmed"}},
            {{"type", "object"}, {"properties", "confirmed"}}},
           {"biz.add", json::object(), json::object()},
           {"biz.add", nullptr, nullptr},
       }) {
    tool::Tool t;
    t.Name = c.name;
    t.InputSchema = c.schema;
    EXPECT_EQ(modelSchema(t), c.want) << c.name << " " << c.schema.dump();
    EXPECT_EQ(t.InputSchema, c.schema);  // the stored record is left alone
  }
}

// A catalogue over an in-memory store filled directly, so that records of any kind can be
// placed without a handler or an HTTP configuration.
class CatalogTest : public ::testing::Test {
 protected:
  // Each record is there to be let in or kept out by one thing: risk, permission, status or a
  // missing handler. The order is the one the expected lists use, since those are compared as
  // sequences. Binding g.remote is left out on purpose of the handler factory set here, which
  // serves the http kind.
  void SetUp() override {
    registry->SetHTTPHandlerFactory(tool::NewHTTPHandler);
    add("a.low", "low", {"read"}, "custom", "enabled", true);
    add("b.high", "high", {}, "custom", "enabled", true);
    add("biz.add", "medium", {"write"}, "builtin", "enabled", true,
        {{"type", "object"},
         {"properties", {{"data", {{"type", "object"}}}, {"confirmed", {{"type", "boolean"}}}}},
         {"required", {"data"}}});
    add("c.critical", "critical", {"system"}, "custom", "enabled", true);
    add("d.delete", "low", {"delete"}, "custom", "enabled", true);
    add("e.off", "low", {}, "custom", "disabled", true);
    add("f.nohandler", "low", {}, "custom", "enabled", false);
    add("g.remote", "low", {"read"}, "http", "enabled", false);
  }

  // Writes straight to the store, past the registry, and gives the record a predictable id,
  // "tool_" plus the name, which the prepared-list test uses to look up and change records.
  void add(std::string name, std::string risk, std::vector<std::string> perms, std::string kind,
           std::string status, bool bound, json schema = {{"type", "object"}}) {
    tool::Tool t;
    t.ID = "tool_" + name;
    t.Name = name;
    t.Description = name + " açıklaması";
    t.Risk = risk;
    t.Permissions = std::move(perms);
    t.Kind = kind;
    t.Status = status;
    t.InputSchema = std::move(schema);
    // Create returns an error that is false on success. A failed ASSERT leaves only this helper,
    // not the test that is being set up.
    ASSERT_FALSE(repo->Create(Context::Background(), t));
    if (bound) {
      // What the handler answers does not matter: the catalogue tests do not run tools, they only
      // need one to be bound.
      registry->Bind(name, [](const Context&, const tool::Tool&, const json&) {
        return kuvo::Result<json>(json::object());
      });
    }
  }

  std::vector<std::string> offered(const std::string& user) {
    std::vector<std::string> names;
    for (const llm::ToolSpec& s : catalog.Available(Context::Background(), user)) {
      names.push_back(s.Name);
    }
    return names;
  }

  // The order of these members matters: the registry is built from the store, and the catalogue
  // from the registry and the grants, so each must be initialised before its user.
  std::shared_ptr<tool::MemoryRepo> repo = tool::NewMemoryRepo();
  std::shared_ptr<tool::Registry> registry = tool::NewRegistry(repo, nullptr);
  std::shared_ptr<tool::GrantStore> grants = tool::NewGrantStore(
      {tool::PermRead | tool::PermWrite | tool::PermExecute, false, false});
  agentCatalog catalog{registry, grants};
};

// A tool is offered when it is enabled, can be run, and the user's policy covers its permissions
// and risk. e.off and f.nohandler appear in no expected list, whatever the policy grants.
TEST_F(CatalogTest, FiltersByStatusImplementationAndPolicy) {
  const tool::Permission rwx = tool::PermRead | tool::PermWrite | tool::PermExecute;
  const tool::Permission all = rwx | tool::PermDelete | tool::PermSystem;
  struct Case {
    std::string user;
    tool::Policy policy;
    bool httpOn;
    std::vector<std::string> want;
  };
  // The two risk switches are independent: u2 has critical without high and gets c.critical but
  // not b.high. Medium risk needs neither, as biz.add shows. u4 lacks only execute among the
  // permissions a.low and others could need, and is offered nothing, so execute is required for
  // every tool. u5 has execute alone, which leaves no tool either: b.high lists no permissions but
  // is barred by its risk.
  for (const Case& c : std::vector<Case>{
           {"", {rwx, false, false}, false, {"a.low", "biz.add"}},
           {"u1", {rwx, true, false}, false, {"a.low", "b.high", "biz.add"}},
           {"u2", {all, false, true}, false, {"a.low", "biz.add", "c.critical", "d.delete"}},
           {"u3", {all, true, true}, true,
            {"a.low", "b.high", "biz.add", "c.critical", "d.delete", "g.remote"}},
           {"u4", {tool::PermRead | tool::PermWrite | tool::PermDelete, true, true}, true, {}},
           {"u5", {tool::PermExecute, false, false}, true, {}},
       }) {
    grants->SetPolicy(c.user, c.policy);
    tool::HTTPPolicy http;
    http.Enabled = c.httpOn;
    registry->SetHTTPPolicy(http);
    EXPECT_EQ(offered(c.user), c.want) << "user " << c.user;
  }
  // A user without a policy of their own gets the default one.
  registry->SetHTTPPolicy(tool::HTTPPolicy{});
  // The first case stored its policy under the empty user id, so that is the default used here.
  // HTTP tools were still on after the last case; without switching them off, g.remote would be in
  // this list too.
  EXPECT_EQ(offered("someone-else"), (std::vector<std::string>{"a.low", "biz.add"}));
}

TEST_F(CatalogTest, SpecsCarryTheModelSchema) {
  auto specs = catalog.Available(Context::Background(), "");
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].Name, "a.low");
  EXPECT_EQ(specs[0].Description, "a.low açıklaması");
  EXPECT_EQ(specs[0].InputSchema, (json{{"type", "object"}}));
  EXPECT_EQ(specs[1].Name, "biz.add");
  EXPECT_EQ(specs[1].InputSchema,
            (json{{"type", "object"},
                  {"properties", {{"data", {{"type", "object"}}}}},
                  {"required", {"data"}}}));
  // The model's copy above has lost "confirmed", but the stored record must keep it: the catalogue
  // works on a copy.
  EXPECT_TRUE(repo->GetByName(Context::Background(), "biz.add")
                  ->InputSchema["properties"]
                  .contains("confirmed"));
}

// The prepared list is worked out once and shared by every turn of every user with the same
// policy; whatever changes what a user may be offered shows in the next list.
TEST_F(CatalogTest, PreparedListIsSharedUntilWhatItShowsChanges) {
  const Context bg = Context::Background();
  // Flattens each spec to one string, so two lists compare by content and a failure prints
  // something readable.
  auto specs = [](const std::vector<llm::ToolSpec>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) {
      out.push_back(t.Name + "|" + t.Description + "|" + t.InputSchema.dump());
    }
    return out;
  };
  auto prepared = [&](const std::string& user) {
    const agent::SharedTools offered = catalog.Offered(bg, user);
    std::vector<llm::ToolSpec> tools;
    for (const agent::OfferedTool& t : *offered) tools.push_back(t.spec);
    return specs(tools);
  };
  // The yardstick for the prepared list: after each change, both ways of asking must agree.
  auto available = [&](const std::string& user) { return specs(catalog.Available(bg, user)); };

  const agent::SharedTools first = catalog.Offered(bg, "u1");
  EXPECT_EQ(prepared("u1"), available("u1"));
  // Compares the shared handles and not the contents, so an equal list that was built again would
  // fail. The next line expects the same for another user under the same policy.
  EXPECT_EQ(catalog.Offered(bg, "u1"), first);
  EXPECT_EQ(catalog.Offered(bg, "u2"), first) << "the same policy shares the list";

  const tool::Permission rwx = tool::PermRead | tool::PermWrite | tool::PermExecute;
  auto handler = [](const Context&, const tool::Tool&, const json&) {
    return kuvo::Result<json>(json::object());
  };
  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  // The changes build on each other, so their order matters. a.low must still be offered when its
  // description is replaced, so it is switched off afterwards, and g.remote becomes visible only
  // once HTTP tools are on, so its removal has to come later to make a difference.
  const std::vector<Change> changes = {
      {"a tool registered",
       [&] {
         tool::Tool t;
         t.Name = "h.new";
         t.Description = "yeni araç";
         ASSERT_TRUE(registry->Register(bg, t));
         registry->Bind("h.new", handler);
       }},
      {"a description replaced",
       [&] {
         auto t = registry->Get(bg, "tool_a.low");
         ASSERT_TRUE(t);
         t->Description = "başka açıklama";
         ASSERT_TRUE(registry->Update(bg, t->ID, *t));
       }},
      {"a tool switched off",
       [&] { ASSERT_TRUE(registry->SetStatus(bg, "tool_a.low", "disabled")); }},
      {"a handler bound", [&] { registry->Bind("f.nohandler", handler); }},
      {"HTTP tools switched on", [&] { registry->SetHTTPPolicy({.Enabled = true}); }},
      {"a tool removed", [&] { ASSERT_FALSE(registry->Delete(bg, "tool_g.remote")); }},
      {"the user's own policy", [&] { grants->SetPolicy("u1", {rwx | tool::PermDelete}); }},
      {"the default policy", [&] { grants->SetPolicy("", {rwx, true, false}); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // These are copies as text, so the change applied below cannot alter them.
    const auto before_u1 = prepared("u1");
    const auto before_u2 = prepared("u2");
    c.apply();
    EXPECT_EQ(prepared("u1"), available("u1"));
    EXPECT_EQ(prepared("u2"), available("u2"));
    // Guards the test itself: a change that had no visible effect would make the comparisons above
    // pass for nothing. One user is enough, because u1's own policy does not touch u2, and from
    // then on the default policy no longer reaches u1.
    EXPECT_TRUE(prepared("u1") != before_u1 || prepared("u2") != before_u2) << "nothing changed";
    // And kept again until the next change.
    EXPECT_EQ(catalog.Offered(bg, "u2"), catalog.Offered(bg, "u2"));
  }

  // A turn that has already ended is offered nothing.
  auto [ended, cancel] = WithCancel(bg);
  cancel();
  EXPECT_TRUE(catalog.Offered(ended, "u1")->empty());
  // The empty answer given to the ended turn must not be kept as the prepared list for later
  // turns.
  EXPECT_FALSE(catalog.Offered(bg, "u1")->empty());
}

// Available returns a plain list with no room for an error, so a failing store has to come out as
// no tools and not as an exception.
TEST(AgentCatalogTest, StoreFailureGivesNothing) {
  auto registry = tool::NewRegistry(std::make_shared<BrokenRepo>(), nullptr);
  agentCatalog catalog(registry, tool::NewGrantStore({}));
  EXPECT_TRUE(catalog.Available(Context::Background(), "u").empty());
}

TEST(AgentRunnerTest, RunsAsTheAgentForTheUserInTheConversation) {
  auto repo = tool::NewMemoryRepo();
  auto registry = tool::NewRegistry(repo, nullptr);
  auto grants = tool::NewGrantStore({tool::PermRead | tool::PermWrite | tool::PermExecute});
  auto recorder = std::make_shared<tool::testing::FakeRecorder>();
  auto exec = tool::NewExecutor(registry, grants, recorder, nullptr, std::chrono::seconds(10), 1,
                                nullptr);
  tool::Tool t;
  t.Name = "ui.probe";
  t.Description = "deneme";
  t.UI = "form";
  t.InputSchema = {{"type", "object"}};
  json seenConfig;
  // Records the configuration the tool sees at run time. The tool is registered without any, so
  // whatever turns up here was added on the way by the runner.
  auto handler = [&seenConfig](const Context&, const tool::Tool& called, const json& input) {
    seenConfig = called.Config;
    return kuvo::Result<json>(json{{"got", input}});
  };
  // Stores the record and binds the handler in one step, so the executor can find the tool by name
  // and run it.
  ASSERT_TRUE(registry->EnsureBuiltin(Context::Background(), handler, true, t).has_value());
  agentRunner runner(exec);

  std::vector<std::pair<std::string, int>> steps;
  auto res = runner.Run(Context::Background(),
                        agent::ToolRequest{.Tool = "ui.probe",
                                           .Input = {{"x", 1}},
                                           .UserID = "u1",
                                           .ConversationID = "conv_1",
                                           .AddressGroup = "192.0.2.7",
                                           .Progress = [&steps](const std::string& step, int pct) {
                                             steps.emplace_back(step, pct);
                                           }});
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Output, (json{{"got", {{"x", 1}}}}));
  EXPECT_EQ(res->UI, "form");
  // A call this quick may well round down to 0 ms, so zero has to be accepted.
  EXPECT_GE(res->DurationMs, 0);
  // The handler reports no progress itself, so the steps come from the run around it.
  EXPECT_FALSE(steps.empty());
  // Memory questions and notifications a tool raises take the conversation from here, and
  // what a tool bounds per caller counts the turn's client address.
  EXPECT_EQ(seenConfig, (json{{"userId", "u1"}, {"conversationId", "conv_1"},
                              {"addressGroup", "192.0.2.7"}}));
  ASSERT_EQ(recorder->Entries().size(), 1u);
  EXPECT_EQ(recorder->Entries()[0].Actor, "agent");
  EXPECT_EQ(recorder->Entries()[0].UserID, "u1");
  EXPECT_EQ(recorder->Entries()[0].ConversationID, "conv_1");

  // Without a progress callback or a conversation the call runs just the same.
  EXPECT_TRUE(
      runner.Run(Context::Background(), agent::ToolRequest{.Tool = "ui.probe", .UserID = "u1"})
          .has_value());
  // Values that were not given are left out altogether, not passed as empty strings; a tool can
  // tell by the key whether there is a conversation.
  EXPECT_EQ(seenConfig, (json{{"userId", "u1"}}));

  // The executor's errors come back unchanged.
  auto missing =
      runner.Run(Context::Background(), agent::ToolRequest{.Tool = "yok.boyle", .UserID = "u1"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), tool::ErrNotFound));
  // The tool lists no permissions, so the refusal comes from the missing execute permission, the
  // same rule that leaves u4 without tools in the catalogue test.
  grants->SetPolicy("u2", tool::Policy{tool::PermRead});
  auto denied =
      runner.Run(Context::Background(), agent::ToolRequest{.Tool = "ui.probe", .UserID = "u2"});
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(errors::Is(denied.error(), tool::ErrForbidden));
}

// The agent judges a call by the tool the executor would run for its name: the same look-up.
TEST(AgentRunnerTest, ToolNameIsTheOwnNameOfTheToolTheExecutorRuns) {
  auto registry = tool::NewRegistry(tool::NewMemoryRepo(), nullptr);
  auto exec = tool::NewExecutor(registry, nullptr, nullptr, nullptr, std::chrono::seconds(10), 1,
                                nullptr);
  tool::Tool t;
  t.Name = "ui.probe";
  t.Description = "deneme";
  t.InputSchema = {{"type", "object"}};
  auto handler = [](const Context&, const tool::Tool&, const json&) {
    return kuvo::Result<json>(json::object());
  };
  auto made = registry->EnsureBuiltin(Context::Background(), handler, true, t);
  ASSERT_TRUE(made.has_value());
  agentRunner runner(exec);
  // Blanks, tabs and line breaks around a reference are ignored, and the stored id leads to the
  // same tool. The answer is the tool's own name each time, not the text that was passed in.
  for (const std::string& ref :
       std::vector<std::string>{"ui.probe", " ui.probe", "\tui.probe\n", made->tool.ID}) {
    auto name = runner.ToolName(Context::Background(), ref);
    ASSERT_TRUE(name.has_value()) << ref;
    EXPECT_EQ(*name, "ui.probe") << ref;
  }
  // An unknown reference is not an error: it succeeds with an empty name. "UI.probe" shows that
  // letter case counts, although surrounding blanks do not.
  for (const std::string ref : {"yok.boyle", "", "UI.probe"}) {
    auto name = runner.ToolName(Context::Background(), ref);
    ASSERT_TRUE(name.has_value()) << ref;
    EXPECT_EQ(*name, "") << ref;
  }
  agentRunner broken(tool::NewExecutor(tool::NewRegistry(std::make_shared<BrokenRepo>(), nullptr),
                                       nullptr, nullptr, nullptr, std::chrono::seconds(10), 1,
                                       nullptr));
  // A failing store must stay distinct from an unknown tool. If it also gave an empty name, the
  // caller could not tell that the look-up never took place.
  auto failed = broken.ToolName(Context::Background(), " ui.probe");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "veritabanı yanıt vermiyor");
}

}  // namespace
}  // namespace kuvo::server
