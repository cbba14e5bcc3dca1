#include "testing/mongo_server.hpp"

#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/process.hpp"

namespace kuvo::testing {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool pingOK(const std::string& text) {
  mongoc_uri_t* uri = mongoc_uri_new(text.c_str());
  if (uri == nullptr) return false;
  // A server named by a file may be gone: the answer must not take the driver's 30 s default.
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 5000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 5000);
  mongoc_client_t* c = mongoc_client_new_from_uri(uri);
  mongoc_uri_destroy(uri);
  if (c == nullptr) return false;
  bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
  bson_error_t e;
  bool ok = mongoc_client_command_simple(c, "admin", cmd, nullptr, nullptr, &e);
  bson_destroy(cmd);
  mongoc_client_destroy(c);
  return ok;
}

// Writes the script that runs the server in `dir` (its port goes to <dir>/port; it ends with the
// process `owner`). Process runs a program without arguments, so the command line lives there.
fs::path writeLaunchScript(const fs::path& dir, pid_t owner, const std::string& heap) {
  const fs::path bin = KUVO_MONGO_SERVER_DIR;
  const std::string cp = bin.string() + ":" + trimmed(readFile(bin / "classpath.txt"));
  const fs::path script = dir / "run.sh";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nexec java -Xmx" << heap
        << " -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -cp '" << cp << "' MongoTestServer '"
        << (dir / "port").string() << "' " << owner << "\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Waits until the server started in `dir` has written its port and answers ping, and gives its
// URI. `gone` tells whether the server exited meanwhile, `why` what it said.
std::string awaitServer(const fs::path& dir, const std::function<bool()>& gone,
                        const std::function<std::string()>& why) {
  const fs::path port_file = dir / "port";
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (!fs::exists(port_file)) {
    if (gone() || Clock::now() > until) {
      throw std::runtime_error("MongoDB test server did not start: " + why());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string uri = "mongodb://127.0.0.1:" + trimmed(readFile(port_file));
  while (!pingOK(uri)) {
    if (Clock::now() > until) throw std::runtime_error("no ping answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return uri;
}

// The server of a test binary run on its own: it ends with the binary.
struct OwnServer {
  std::unique_ptr<Process> proc;
  fs::path dir;
  std::string uri;

  OwnServer() {
    dir = fs::temp_directory_path() / ("kuvo-mongo-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path script = writeLaunchScript(dir, getpid(), "256m");
    std::map<std::string, std::string> env;
    if (const char* jh = std::getenv("JAVA_HOME")) env["JAVA_HOME"] = jh;
    proc = std::make_unique<Process>(script.string(), env, dir.string());
    uri = awaitServer(
        dir, [this] { return proc->Wait(std::chrono::milliseconds(0)).has_value(); },
        [this] { return proc->Stderr(); });
  }

  ~OwnServer() {
    proc.reset();  // kills and reaps the server
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The run's server when one is named and (for a file) answers; empty otherwise.
std::string sharedURI() {
  if (const char* uri = std::getenv("KUVO_MONGO_URI"); uri != nullptr && *uri != '\0') return uri;
  const char* file = std::getenv("KUVO_MONGO_URI_FILE");
  if (file == nullptr || *file == '\0') return "";
  std::string uri = trimmed(readFile(file));
  if (!uri.empty() && pingOK(uri)) return uri;
  std::fprintf(stderr, "no MongoDB test server answers at the URI in %s; starting one\n", file);
  return "";
}

}  // namespace

const std::string& MongoURI() {
  static const std::string uri = [] {
    mongoc_init();
    if (std::string shared = sharedURI(); !shared.empty()) return shared;
    static OwnServer server;
    return server.uri;
  }();
  return uri;
}

std::string FreshDatabase() {
  // The pid alone is not enough once processes share a server: a run makes enough of them
  // that a pid may come round again.
  static const std::string prefix = [] {
    std::random_device rd;
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", rd());
    return "kuvo_test_" + std::to_string(getpid()) + "_" + tag + "_";
  }();
  static std::atomic<int> n{0};
  return prefix + std::to_string(n++);
}

void DropDatabase(const std::string& name) {
  mongoc_client_t* c = mongoc_client_new(MongoURI().c_str());
  if (c == nullptr) throw std::runtime_error("mongoc_client_new failed");
  mongoc_database_t* d = mongoc_client_get_database(c, name.c_str());
  bson_error_t e;
  const bool ok = mongoc_database_drop_with_opts(d, nullptr, &e);
  mongoc_database_destroy(d);
  mongoc_client_destroy(c);
  if (!ok) throw std::runtime_error(std::string("dropDatabase: ") + e.message);
}

void StartSharedServer(const std::string& dir_name, int owner) {
  mongoc_init();
  const fs::path dir = dir_name;
  StopSharedServer(dir_name);  // one left by an interrupted run
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Every test process of the run keeps its databases on this one server.
  const fs::path script = writeLaunchScript(dir, owner, "1g");
  const fs::path log = dir / "server.log";
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // ctest reads a test's output until every holder of its pipes has closed them, and may kill
    // the test's process group: the server holds none of the test's descriptors and leads a
    // session of its own.
    setsid();
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execl(script.c_str(), script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::ofstream(dir / "pid") << pid << "\n";
  const std::string uri = awaitServer(
      dir, [pid] { return waitpid(pid, nullptr, WNOHANG) == pid; }, [&] { return readFile(log); });
  {
    std::ofstream out(dir / "uri.tmp");
    out << uri << "\n";
  }
  fs::rename(dir / "uri.tmp", dir / "uri");
}

void StopSharedServer(const std::string& dir_name) {
  const fs::path dir = dir_name;
  std::error_code ec;
  fs::remove(dir / "uri", ec);
  const std::string pid_text = trimmed(readFile(dir / "pid"));
  fs::remove(dir / "pid", ec);
  if (pid_text.empty()) return;
  const pid_t pid = std::stoi(pid_text);
  // The pid may belong to another process by now: only the server of this folder is stopped.
  const std::string port_arg = (dir / "port").string();
  auto running = [&] {
    return readFile("/proc/" + pid_text + "/cmdline").find(port_arg) != std::string::npos;
  };
  for (int sig : {SIGTERM, SIGKILL}) {
    if (!running()) return;
    kill(pid, sig);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (running() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace kuvo::testing
