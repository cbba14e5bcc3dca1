// The smallest Boost.Beast HTTP/1.1 server we can write, as a yardstick for kuvo-ai's own HTTP
// layer: it answers every request with one fixed response, so whatever kuvo-ai does beyond this
// (worker hand-off, routing, identity, CORS, logging) shows up as the gap between the two.
//
//   kuvo_bench_beast_baseline --addr 127.0.0.1:PORT --response FILE [--threads 2]
//                             [--pool N] [--deadlines]
//
// FILE holds a whole HTTP response (status line, headers, body) as kuvo-ai sent it. Every answer
// repeats it field for field, with only the Date value renewed as kuvo-ai does, and keep-alive
// as the request asks. The network threads default to kuvo-ai's I/O pool size; each connection
// runs on a strand of its own, like kuvo-ai's.
//
// Two switches, both off by default, add back one cost of kuvo-ai's HTTP layer at a time, to
// tell how much each one weighs: --pool N builds every answer on a pool of N threads and resumes
// the connection afterwards (the hand-off to the handler threads); --deadlines arms and cancels
// a deadline timer around each read and write, as kuvo-ai does for its timeouts.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "beast_baseline: %s\n", msg.c_str());
  std::exit(1);
}

struct Canned {
  unsigned status = 200;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;  // in the order they came
  std::string body;
};

Canned Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bhttp::response_parser<bhttp::string_body> parser;
  parser.eager(true);
  error_code ec;
  parser.put(asio::buffer(raw), ec);
  if (ec || !parser.is_done()) Die("not a whole HTTP response: " + path);
  const auto& msg = parser.get();
  Canned c;
  c.status = msg.result_int();
  c.reason = std::string(msg.reason());
  for (const auto& f : msg) {
    // Framing follows the request (keep-alive) and the serializer (length), as in kuvo-ai.
    if (f.name() == bhttp::field::connection || f.name() == bhttp::field::content_length) continue;
    c.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  c.body = msg.body();
  return c;
}

std::string HttpDate() {
  char buf[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

struct Options {
  std::optional<asio::thread_pool> pool;
  bool deadlines = false;
};

// Runs fn on the pool, then resumes the awaiting coroutine on its own executor.
template <class Token>
auto OnPool(asio::thread_pool& pool, std::function<void()> fn, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&pool](auto handler, std::function<void()> fn) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [fn = std::move(fn), handler = std::move(handler), ex]() mutable {
          fn();
          asio::post(ex, std::move(handler));
        });
      },
      token, std::move(fn));
}

struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  // Closes the socket when the time runs out; a zero duration only cancels.
  void Arm(std::chrono::seconds d) {
    if (d.count() == 0) {
      timer.cancel();
      return;
    }
    timer.expires_after(d);
    timer.async_wait([w = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto c = w.lock()) c->socket.close(ec);
    });
  }
  tcp::socket socket;
  asio::steady_timer timer;
};

bhttp::response<bhttp::string_body> Answer(const Canned& canned, unsigned version,
                                           bool keep_alive) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(canned.status);
  res.reason(canned.reason);
  for (const auto& [name, value] : canned.fields) {
    if (boost::beast::iequals(name, "Date")) {
      res.insert(name, HttpDate());
    } else {
      res.insert(name, value);
    }
  }
  res.body() = canned.body;
  res.prepare_payload();
  res.keep_alive(keep_alive);
  return res;
}

asio::awaitable<void> Serve(std::shared_ptr<Conn> conn, const Canned& canned, Options& opts) {
  using std::chrono::seconds;
  const auto arm = [&](seconds d) {
    if (opts.deadlines) conn->Arm(d);
  };
  boost::beast::flat_buffer buf;
  error_code ec;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    arm(seconds(120));
    co_await bhttp::async_read(conn->socket, buf, req,
                               asio::redirect_error(asio::use_awaitable, ec));
    arm(seconds(0));
    if (ec) break;
    bhttp::response<bhttp::string_body> res;
    if (opts.pool) {
      co_await OnPool(
          *opts.pool, [&] { res = Answer(canned, req.version(), req.keep_alive()); },
          asio::use_awaitable);
    } else {
      res = Answer(canned, req.version(), req.keep_alive());
    }
    arm(seconds(60));
    co_await bhttp::async_write(conn->socket, res, asio::redirect_error(asio::use_awaitable, ec));
    arm(seconds(0));
    if (ec || !req.keep_alive()) break;
  }
  conn->socket.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, asio::io_context& ioc,
                             const Canned& canned, Options& opts) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(
        asio::make_strand(ioc), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    auto ex = socket.get_executor();
    asio::co_spawn(ex, Serve(std::make_shared<Conn>(std::move(socket)), canned, opts),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr, response_file;
  int threads = 2;
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--deadlines") {
      opts.deadlines = true;
      continue;
    }
    if (i + 1 >= argc) Die("missing value after " + a);
    if (a == "--pool") {
      opts.pool.emplace(static_cast<std::size_t>(std::max(1, std::atoi(argv[++i]))));
    } else if (a == "--addr") {
      addr = argv[++i];
    } else if (a == "--response") {
      response_file = argv[++i];
    } else if (a == "--threads") {
      threads = std::max(1, std::atoi(argv[++i]));
    } else {
      Die("unknown argument " + a);
    }
  }
  if (addr.empty() || response_file.empty()) Die("give --addr HOST:PORT and --response FILE");
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) Die("--addr wants HOST:PORT");
  const Canned canned = Load(response_file);

  asio::io_context ioc(threads);
  error_code ec;
  auto ip = asio::ip::make_address(addr.substr(0, colon), ec);
  if (ec) Die("bad host in " + addr);
  tcp::acceptor acceptor(asio::make_strand(ioc));
  tcp::endpoint ep(ip, static_cast<unsigned short>(std::atoi(addr.c_str() + colon + 1)));
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep, ec);
  if (ec) Die("bind " + addr + ": " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections);

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](error_code, int) {
    asio::post(acceptor.get_executor(), [&] { acceptor.close(); });
    ioc.stop();
  });
  asio::co_spawn(acceptor.get_executor(), Accept(acceptor, ioc, canned, opts), asio::detached);

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  if (opts.pool) opts.pool->join();
  return 0;
}
