// kuvo-ai's HTTP layer (kuvo::http::Server) with nothing on top: one handler that answers a
// canned response inline, as kuvo-ai answers its health route, with no router, middleware or
// logging. Set between the bare Beast server and kuvo-ai, it splits their gap into what the HTTP
// layer costs (deadlines, request and response copies) and what the application adds (routing,
// identity, CORS, logging, building the answer).
//
//   kuvo_bench_http_bare --addr 127.0.0.1:PORT --response FILE [--io-threads 2] [--workers 32]
//
// FILE holds a whole HTTP response as kuvo-ai sent it; its status, its headers except the ones
// the server writes itself (Date, Content-Length, Connection) and its body are answered. The
// timeouts are the ones kuvo-ai's API server uses.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/http/router.hpp"
#include "pkg/http/server.hpp"

namespace {

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "http_bare: %s\n", msg.c_str());
  std::exit(1);
}

struct Canned {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

Canned Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) Die("not an HTTP response: " + path);
  Canned c;
  c.status = std::atoi(raw.c_str() + 9);
  c.body = raw.substr(end + 4);
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    const auto eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    pos = eol + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
    for (const char* own : {"Date", "Content-Length", "Connection"}) {
      if (name == own) name.clear();
    }
    if (!name.empty()) c.fields.emplace_back(std::move(name), std::move(value));
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr, response_file;
  kuvo::http::ServerOptions opts;
  opts.body_limit = 1 << 20;
  opts.read_timeout = std::chrono::seconds(30);
  opts.write_timeout = std::chrono::seconds(60);
  opts.idle_timeout = std::chrono::seconds(120);
  // The canned answer never blocks, as kuvo-ai's health handler: both run on the connection's
  // thread, so the layer is compared with the server on the same footing.
  opts.lane_of = [](const kuvo::http::Request&) { return kuvo::http::Lane::kInline; };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Die("missing value after " + a);
    if (a == "--addr") {
      addr = argv[++i];
    } else if (a == "--response") {
      response_file = argv[++i];
    } else if (a == "--io-threads") {
      opts.io_threads = std::atoi(argv[++i]);
    } else if (a == "--workers") {
      opts.worker_threads = std::atoi(argv[++i]);
    } else {
      Die("unknown argument " + a);
    }
  }
  if (addr.empty() || response_file.empty()) Die("give --addr HOST:PORT and --response FILE");
  const Canned canned = Load(response_file);

  // SIGINT/SIGTERM end Serve through Shutdown from a thread of our own; blocked before the
  // server starts its threads so that none of them takes the signal.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  kuvo::http::Server server(std::move(opts), [&canned](kuvo::http::Ctx& c) -> kuvo::Error {
    c.Res().status = canned.status;
    for (const auto& [name, value] : canned.fields) c.Res().headers.Add(name, value);
    c.Res().body = canned.body;
    return {};
  });
  if (auto err = server.Bind(addr)) Die(err.Message());

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    auto [ctx, cancel] = kuvo::WithTimeout(kuvo::Context::Background(), std::chrono::seconds(2));
    server.Shutdown(ctx);
    cancel();
  });
  const kuvo::Error err = server.Serve();
  if (err && !kuvo::errors::Is(err, kuvo::http::ErrServerClosed)) {
    std::fprintf(stderr, "http_bare: %s\n", err.Message().c_str());
  }
  ::kill(::getpid(), SIGTERM);  // wakes the stopper when Serve ended on its own
  stopper.join();
  return 0;
}
