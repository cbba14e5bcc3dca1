// A bare Boost.Beast chat relay: the yardstick that ws_throughput.sh measures kuvo-ai's chat
// WebSocket against. It speaks just enough of kuvo-ai's protocol for kuvo_ws_load: "POST
// /api/conversations" answers a fresh id, "GET /api/health" answers 200, and "/ws" upgrades to a
// WebSocket on which every "text.message" streams a chat from the model server and relays each
// piece as one "assistant.text.delta" frame, then "conversation.state" IDLE.
//
// It is built as such servers usually are (the Beast examples): network I/O on a small pool of
// threads, one strand per connection, a queue of outgoing frames with one write in flight and
// one post per frame; each turn reads the model's stream on a thread of its own with blocking
// Beast calls, as kuvo-ai's turns do with their HTTP client, and forwards every piece as soon as
// it has read it: a read that waited to fill its buffer would hold a paced model's pieces back.
//
//   HTTP_ADDR=127.0.0.1:PORT OLLAMA_BASE_URL=http://127.0.0.1:PORT kuvo_bench_ws_relay
//
// The settings come from the environment, as kuvo-ai's do, so kuvo_ws_load starts either one
// with --server. IO_THREADS (2) sets the network threads.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

std::string g_ollama_host = "127.0.0.1";
std::string g_ollama_port = "11434";

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "ws_relay: %s\n", msg.c_str());
  std::exit(1);
}

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  explicit WsSession(tcp::socket socket) : ws_(std::move(socket)) {}

  void Run(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Read();
    });
  }

  // Any thread: one post per frame, as the examples do.
  void Send(std::string frame) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), f = std::move(frame)]() mutable {
      self->queue_.push_back(std::move(f));
      if (self->queue_.size() == 1) self->Write();
    });
  }

 private:
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      json msg = json::parse(beast::buffers_to_string(self->buf_.data()), nullptr, false);
      self->buf_.consume(self->buf_.size());
      if (msg.is_object() && msg.value("type", "") == "text.message") {
        std::thread(&WsSession::Turn, self, msg.value("conversationId", ""),
                    msg["payload"].value("text", ""))
            .detach();
      }
      self->Read();
    });
  }

  void Write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return;
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->Write();
                    });
  }

  // Streams one chat from the model server and relays every piece.
  void Turn(std::string conversation, std::string text) {
    try {
      asio::io_context ioc;
      tcp::resolver resolver(ioc);
      beast::tcp_stream stream(ioc);
      stream.connect(resolver.resolve(g_ollama_host, g_ollama_port));
      json body = {{"model", "bench"},
                   {"stream", true},
                   {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
      http::request<http::string_body> req{http::verb::post, "/api/chat", 11};
      req.set(http::field::host, g_ollama_host);
      req.set(http::field::content_type, "application/json");
      req.body() = body.dump();
      req.prepare_payload();
      http::write(stream, req);

      beast::flat_buffer buf;
      http::response_parser<http::buffer_body> parser;
      parser.body_limit(boost::none);
      http::read_header(stream, buf, parser);
      std::string pending;
      char chunk[16384];
      while (!parser.is_done()) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        beast::error_code ec;
        // What has arrived so far, not a full buffer.
        http::read_some(stream, buf, parser, ec);
        if (ec && ec != http::error::need_buffer) break;
        pending.append(chunk, sizeof chunk - parser.get().body().size);
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          json line = json::parse(pending.substr(0, nl), nullptr, false);
          pending.erase(0, nl + 1);
          if (!line.is_object()) continue;
          std::string piece = line["message"].value("content", "");
          if (!piece.empty()) {
            Send(json{{"type", "assistant.text.delta"},
                      {"conversationId", conversation},
                      {"payload", {{"delta", piece}}}}
                     .dump());
          }
        }
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ws_relay: turn: %s\n", e.what());
    }
    Send(json{{"type", "conversation.state"},
              {"conversationId", conversation},
              {"payload", {{"state", "IDLE"}}}}
             .dump());
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> queue_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  explicit HttpSession(tcp::socket socket) : stream_(std::move(socket)) {}
  void Run() { Read(); }

 private:
  void Read() {
    req_ = {};
    http::async_read(stream_, buf_, req_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->Answer();
                     });
  }

  void Answer() {
    if (websocket::is_upgrade(req_)) {
      std::make_shared<WsSession>(stream_.release_socket())->Run(std::move(req_));
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
    res->set(http::field::content_type, "application/json");
    if (req_.method() == http::verb::post && req_.target() == "/api/conversations") {
      res->result(http::status::created);
      res->body() = json{{"conversation", {{"id", "c" + std::to_string(++g_next)}}}}.dump();
    } else {
      res->body() = R"({"status":"ok"})";
    }
    res->keep_alive(req_.keep_alive());
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (!ec && res->keep_alive()) self->Read();
                      });
  }

  static inline std::atomic<long> g_next{0};
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
};

void Accept(tcp::acceptor& acceptor, asio::io_context& ioc) {
  acceptor.async_accept(asio::make_strand(ioc), [&](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true));
      std::make_shared<HttpSession>(std::move(socket))->Run();
    }
    Accept(acceptor, ioc);
  });
}

std::pair<std::string, std::string> SplitHostPort(std::string v) {
  auto colon = v.rfind(':');
  if (colon == std::string::npos) Die("want host:port, got " + v);
  return {v.substr(0, colon), v.substr(colon + 1)};
}

}  // namespace

int main() {
  const char* addr = std::getenv("HTTP_ADDR");
  const char* ollama = std::getenv("OLLAMA_BASE_URL");
  if (addr == nullptr || ollama == nullptr) Die("set HTTP_ADDR and OLLAMA_BASE_URL");
  std::string base = ollama;
  if (base.starts_with("http://")) base = base.substr(7);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::tie(g_ollama_host, g_ollama_port) = SplitHostPort(base);
  auto [host, port] = SplitHostPort(addr);
  const char* io = std::getenv("IO_THREADS");
  const int threads = io != nullptr ? std::max(1, std::atoi(io)) : 2;

  asio::io_context ioc(threads);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address(host),
                                            static_cast<unsigned short>(std::atoi(port.c_str()))));
  Accept(acceptor, ioc);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { ioc.stop(); });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}
