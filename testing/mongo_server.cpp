#include "testing/mongo_server.hpp"

#include <mongoc/mongoc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/process.hpp"

namespace kuvo::testing {

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool pingOK(const std::string& uri) {
  mongoc_client_t* c = mongoc_client_new(uri.c_str());
  if (c == nullptr) return false;
  bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
  bson_error_t e;
  bool ok = mongoc_client_command_simple(c, "admin", cmd, nullptr, nullptr, &e);
  bson_destroy(cmd);
  mongoc_client_destroy(c);
  return ok;
}

struct Server {
  std::unique_ptr<Process> proc;
  fs::path dir;
  std::string uri;

  Server() {
    mongoc_init();
    dir = fs::temp_directory_path() / ("kuvo-mongo-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path bin = KUVO_MONGO_SERVER_DIR;
    std::string cp = bin.string() + ":" + readFile(bin / "classpath.txt");
    while (!cp.empty() && (cp.back() == '\n' || cp.back() == '\r')) cp.pop_back();
    const fs::path port_file = dir / "port";
    // Process runs a program without arguments, so the command line lives in a script.
    const fs::path script = dir / "run.sh";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\nexec java -Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -cp '" << cp
          << "' MongoTestServer '" << port_file.string() << "' " << getpid() << "\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    std::map<std::string, std::string> env;
    if (const char* jh = std::getenv("JAVA_HOME")) env["JAVA_HOME"] = jh;
    proc = std::make_unique<Process>(script.string(), env, dir.string());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(port_file)) {
      if (proc->Wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > until) {
        throw std::runtime_error("MongoDB test server did not start: " + proc->Stderr());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    uri = "mongodb://127.0.0.1:" + readFile(port_file);
    while (!pingOK(uri)) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no ping answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~Server() {
    proc.reset();  // kills and reaps the server
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

const std::string& MongoURI() {
  static Server server;
  return server.uri;
}

std::string FreshDatabase() {
  static std::atomic<int> n{0};
  return "kuvo_test_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

}  // namespace kuvo::testing
