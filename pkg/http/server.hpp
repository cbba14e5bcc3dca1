#pragma once

// The HTTP/1.1 server: plain or TLS, a small pool of network threads (one strand per
// connection) and a separate pool of worker threads, started as requests need them, on which
// handlers that may block run, so a slow handler never stalls the network; handlers that never
// block run on the connection's strand, skipping the hand-off, and handlers that block only
// briefly run on a small pool of their own, so they never wait behind slow ones. WebSocket
// connections accepted with Ctx::Upgrade run their handler on a thread of their own; those
// accepted with Ctx::UpgradeEvents have none.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/ctx/context.hpp"
#include "pkg/ctx/worker_pool.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/http/router.hpp"
#include "pkg/limits/limits.hpp"

namespace kuvo::http {

// The ceiling of the handler threads when the options name none: they mostly wait on the
// model, the database, files or the network, so it is sized for waiting (a multiple of the
// cores, never below limits::kRequestThreadsLeast), large enough that many callers' shares fit.
int DefaultWorkerThreads();

// Returned by Serve/Listen once Shutdown (or the destructor) stopped the server.
inline const Error ErrServerClosed = errors::New("http: Server closed");
// The cause of the 503 a request gets when no worker thread came free for it within
// ServerOptions::worker_wait.
inline const Error ErrNoWorker = errors::New("http: no worker thread came free in time");

struct ServerOptions {
  // Largest request body; a larger one is refused with 413 "Request Entity Too Large" through
  // the error handler, before any handler runs. 0 = no limit.
  std::size_t body_limit = 4 << 20;
  // The body bound of a request's route when it has one below body_limit (Router::BodyLimitOf),
  // asked with the method and the normalised path once the head of a request with a body is
  // read; 0 = body_limit. A body announced beyond it is refused as one past body_limit before
  // any of it is read, a chunked one once its bytes pass it. Runs on the connection's network
  // thread, so it must not block. Unset = body_limit for every route.
  std::function<std::size_t(std::string_view method, std::string_view path)> body_limit_of;
  // Time to read one request (headers and body); 0 = no limit.
  std::chrono::nanoseconds read_timeout{0};
  // Time to write one response; 0 = no limit.
  std::chrono::nanoseconds write_timeout{0};
  // Time a keep-alive connection may wait for its next request; 0 = read_timeout.
  // None of the three applies to a connection once it is upgraded to WebSocket.
  std::chrono::nanoseconds idle_timeout{0};
  // Time a new connection may stay silent (TLS handshake included) before its first request
  // starts; 0 = read_timeout. Kept short so connections that never speak cannot pile up.
  std::chrono::nanoseconds first_request_timeout =
      std::chrono::seconds(limits::kFirstRequestSeconds);
  // Most connections open at once, upgraded WebSockets included; 0 = fit the process's
  // descriptor limit (DefaultMaxConnections). No address has a share of its own while there is
  // room. At the limit a new connection takes the place of a connection of the address holding
  // the most connections (its own address when that holds as many as any), whatever that one is
  // doing: one idle (silent since it opened, or waiting for its next request) before one in the
  // middle of a request or a message, an HTTP one before a WebSocket, then the one idle longest
  // or whose request started first. It is ended at once (a WebSocket with status 1001), and the
  // new connection is served once it has closed; meanwhile a few newcomers at a time may wait
  // (limits::kNewcomersWaitingForRoom), and those beyond them are closed at once.
  int max_connections = limits::kConnectionsTotal;
  // Most bytes that requests in progress hold (heads, bodies, and requests sent behind an
  // answer that waits), all connections together; at it the address holding the most gives
  // way, its connection holding the most closed at once. 0 = limits::kRequestBytesTotal, or
  // room for limits::kRequestsInTotal of the largest request when that is more.
  std::size_t request_bytes_total = 0;
  // Where the request's handler runs, asked once per request: on the connection's network
  // thread when it never blocks (Lane::kInline, see Router's NonBlocking), on a pool of its own
  // when it blocks only briefly and never on a peer that can keep it waiting, so it never queues
  // behind handlers that wait on such a peer (Lane::kBrief, see Brief), else on the worker pool.
  // Unset = every request goes to the worker pool.
  std::function<Lane(const Request&)> lane_of;
  // Most bytes of inbound WebSocket messages still arriving (with the read buffer each arrives
  // through), over every upgraded connection; at it the address holding the most gives way, its
  // connection holding the most closed with status 1009. 0 = 64 MiB.
  std::size_t ws_unfinished_bytes = 0;
  // Most bytes of outbound WebSocket frames waiting behind stalled writes, over every upgraded
  // connection; at it the address holding the most gives way, its connection holding the most
  // ended as a slow client.
  // 0 = limits::kWsUnsentBytesTotal.
  std::size_t ws_unsent_bytes = 0;
  // Most threads running brief handlers at once; 0 = 8.
  int brief_threads = 0;
  int io_threads = 2;
  // Most threads running handlers that may block at once; 0 = DefaultWorkerThreads(). They
  // start as requests need them and end after a while without work.
  int worker_threads = 0;
  // Most of those threads the requests of one client address (an IPv6 client by its /64) hold
  // at once, and those of one account (see account_of); 0 = no share below worker_threads. A
  // request beyond its caller's share waits for one of its caller's own to end, and a thread
  // that comes free goes to the waiting address holding the fewest, then to the account holding
  // the fewest, so at the total the caller holding the most waits first.
  int worker_threads_per_address = 0;
  int worker_threads_per_account = 0;
  // The account a request acts for, for its share of the worker threads; "" = none (its
  // address alone counts). Asked on the connection's network thread before the request waits
  // for a thread, so it must not block. Unset = no request carries an account.
  std::function<std::string(const Request&)> account_of;
  // Longest a request (or a piece of its answer) waits for a worker thread; past it the request
  // is answered with ErrNoWorker (status 503) through the error handler and its handler never
  // runs. 0 = limits::kRequestThreadWaitSeconds.
  std::chrono::nanoseconds worker_wait{0};
  // Most bytes of answers written a piece at a time that all connections together hold unsent;
  // 0 = limits::kUnsentAnswerTotal.
  std::size_t unsent_answer_total = 0;
  // The context every request starts with (Ctx::RequestContext).
  Context base_context = Context::Background();
  // Answers errors returned by the handler and the server's own refusals (400, 413, 431).
  // When unset, the status of a StatusError (else 500) is sent with the error text as body.
  ErrorHandler error_handler;
};

// Half of the descriptors left after a small reserve: every connection may need a second one
// (the model's stream, a store) while it is served.
int DefaultMaxConnections();

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  // Stops everything: closes the listener and every connection (WebSocket ones included) and
  // joins every thread the server started.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads a certificate chain and private key (PEM files); the server then speaks TLS only.
  // Call before Serve. The error names the file and the cause.
  Error SetTLS(const std::string& cert_file, const std::string& key_file);

  // Binds and listens on "host:port" (":8080" = all interfaces, "127.0.0.1:0" = a free port).
  // Errors read like "listen tcp 127.0.0.1:8080: bind: address already in use".
  Error Bind(std::string_view addr);
  // The bound address ("127.0.0.1:43121") and port, once Bind succeeded.
  std::string Addr() const;
  int Port() const;
  // Serves on the bound listener until Shutdown; then returns ErrServerClosed, or the
  // listener's error when accepting failed.
  Error Serve();
  // Bind, then Serve.
  Error Listen(std::string_view addr);

  // Stops accepting, closes idle connections and waits until every open request has been
  // answered and its connection closed, or until ctx ends; then returns ctx's error.
  // Upgraded WebSocket connections are not waited for (their owner closes them).
  Error Shutdown(const Context& ctx);

  // Upgraded WebSocket connections the server still tracks: those that have not ended.
  std::size_t TrackedWebSockets() const;
  // Bytes of answers written a piece at a time (Response::more) that the server holds unsent
  // now, all connections together; and the most one connection held at once so far.
  std::size_t UnsentAnswerBytes() const;
  std::size_t MostUnsentAnswerBytes() const;
  // Bytes of WebSocket frames that the server holds behind stalled writes now, all connections
  // together.
  std::size_t UnsentFrameBytes() const;
  // Bytes of inbound WebSocket messages still arriving, all connections together.
  std::size_t UnfinishedMessageBytes() const;
  // Bytes that requests in progress hold now, as counted against request_bytes_total.
  std::size_t RequestBytesHeld() const;
  // Bytes the read buffers of HTTP connections take now, all together: a connection has one only
  // while a request is in progress (from its first byte until its answer is written).
  std::size_t ReadBufferBytes() const;
  // Open connections, upgraded WebSockets included, and places kept for newcomers.
  int OpenConnections() const;
  // Requests (and pieces of answers) waiting for a worker thread now.
  int WaitingForWorkers() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kuvo::http
