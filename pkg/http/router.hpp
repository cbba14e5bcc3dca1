#pragma once

// Request context, handler chain and router of the HTTP server.
//
// A router is an ordered stack of entries: middleware mounted on a path prefix (Use) and routes
// (method + pattern). A request walks the stack from the top: the first entry that matches runs;
// calling Ctx::Next runs the next matching entry. When nothing is left to match, Next returns
// the "not found" error (or "method not allowed" when the path is routed under other methods).
// Paths match without regard to ASCII letter case, trailing slashes do not matter, and every GET
// route also answers HEAD (the body is then not sent). Literal and parameter segments win in
// registration order, so literal routes are registered first.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/http/request.hpp"
#include "pkg/http/websocket.hpp"

namespace kuvo::http {

// An error that carries an HTTP status, made by the router and the server (404, 405, 413, ...)
// and by handlers that want a plain status answer. Found with errors::As<StatusError>.
struct StatusError {
  int status = 500;
  std::string message;
};

// The error with status and message; the message is also the error's text.
Error NewStatusError(int status, std::string message);
// The one spelling of a (normalised) path as routing sees it: its segments without empty ones,
// ASCII letters lower-cased, each after one "/" ("/" when there are none). Paths the router takes
// for the same route spell alike, so a check that picks routes by their path ("the routes open
// without an account") compares spellings and cannot be passed by the router's way in while it
// refuses another spelling of the same route.
std::string RouteSpelling(std::string_view path);
// The status error along err's chain, or nullptr.
const StatusError* AsStatusError(const Error& err);

class Router;
class Ctx;
class Deferred;

// A handler or middleware: answers through the Ctx and returns an error for the error handler.
using Handler = std::function<Error(Ctx&)>;
// Answers an error that the chain returned (and the server's own errors such as 413).
using ErrorHandler = std::function<void(Ctx&, const Error&)>;

// What one request sees: the request, the response being built, path parameters, request
// locals for middleware, and the chain.
class Ctx {
 public:
  Ctx(Request req, Context request_context);

  Request& Req() { return req_; }
  const Request& Req() const { return req_; }
  Response& Res() { return res_; }
  const Response& Res() const { return res_; }
  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }

  // The value of a ":name" path parameter of the matched route, or "".
  std::string Param(std::string_view name) const;

  // Request locals: values middleware leaves for the handlers after it.
  void SetLocal(std::string_view key, std::any value);
  // Text is stored as std::string, never as a character pointer.
  void SetLocal(std::string_view key, const char* text) { SetLocal(key, std::string(text)); }
  void DelLocal(std::string_view key);
  const std::any* Local(std::string_view key) const;
  // The local as T, or nullptr when absent or of another type.
  template <class T>
  const T* LocalAs(std::string_view key) const {
    const std::any* v = Local(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // The request's cancellation context (the server's base context unless middleware set one).
  const Context& RequestContext() const { return ctx_; }
  void SetRequestContext(Context c) { ctx_ = std::move(c); }

  // Counts `bytes` that the request holds besides its own bytes (the values parsed from its
  // body), in place of what was counted so before, until it is answered: where the server
  // counts the bytes of requests in progress, so that the values are bounded as the text is.
  // False when that found no room: the request's connection gave way and is closed, unanswered,
  // and the handler should stop. Any thread the handler runs on; true outside a server.
  bool HoldBesides(std::size_t bytes) const { return !hold_besides_ || hold_besides_(bytes); }
  // Used by the server before the chain.
  void SetHoldBesides(std::function<bool(std::size_t)> fn) { hold_besides_ = std::move(fn); }

  // Runs the next matching entry of the router's stack and returns its error; at the end of
  // the stack, the not-found or method-not-allowed error. Outside a router, returns no error.
  Error Next();

  // Response helpers; each returns no error so a handler can end with `return c.SendX(...)`.
  Ctx& Status(int status) {
    res_.status = status;
    return *this;
  }
  void SetHeader(std::string name, std::string value) {
    res_.headers.Set(std::move(name), std::move(value));
  }
  // Body as text/plain (unless a Content-Type is set already).
  Error SendString(std::string body);
  // Body as application/json; the caller encodes.
  Error SendJSON(std::string encoded);
  // Body as application/json, written by pieces a piece at a time as the client reads it (see
  // BodyPieces). When the first piece is the whole body, the answer goes out with its length like
  // any other; when making the first piece fails, the error handler answers the error.
  Error SendJSONPieces(BodyPieces pieces);
  // Status with an empty body.
  Error SendStatus(int status);

  // Accepts a WebSocket upgrade: after the chain returns without error, the server completes
  // the handshake and runs handler on a thread of its own. Sets status 101.
  void Upgrade(WebSocketOptions opts, WebSocketHandler handler);
  // Accepts a WebSocket upgrade served without a thread of its own (see WebSocketEvents).
  void UpgradeEvents(WebSocketOptions opts, WebSocketOpenHandler on_open);
  bool UpgradeRequested() const { return upgrade_ != nullptr; }
  // Runs fn once the server has answered the handshake of the upgrade this chain accepted,
  // with the status it sent (101, or the refusal of a malformed handshake such as 400 or 426)
  // and the bytes of that answer's body, from the connection's network thread. Without an
  // accepted upgrade it does nothing; when the chain fails, the upgrade and fn are dropped.
  using HandshakeFunc = std::function<void(int status, std::int64_t bytes)>;
  void AfterHandshake(HandshakeFunc fn);

  // Lets the answer come after the handler returned, through the handle's Answer from any
  // thread, so that waiting for it holds no handler thread; the handle must be answered or its
  // Gone context must end. The connection is read on while it waits: Gone ends when the client
  // goes away, whatever it sent after the request; what it sent is served after the answer (the
  // connection ends after the answer instead when that was more than a request head's limit).
  // A chain that returns an error answers with it and drops the handle.
  std::shared_ptr<Deferred> Defer();
  // The handle while the answer is deferred, else null.
  Deferred* Deferral() const { return deferred_.get(); }
  // Used by the server after the chain.
  std::shared_ptr<Deferred> TakeDeferred() { return std::move(deferred_); }

  struct UpgradeRequest {
    WebSocketOptions opts;
    WebSocketHandler handler;         // set by Upgrade
    WebSocketOpenHandler on_open;     // set by UpgradeEvents
    HandshakeFunc after_handshake;    // set by AfterHandshake
  };
  // Used by the server after the chain.
  std::shared_ptr<UpgradeRequest> TakeUpgrade() { return std::move(upgrade_); }

 private:
  friend class Router;

  Request req_;
  Response res_;
  Context ctx_;
  std::map<std::string, std::any, std::less<>> locals_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::shared_ptr<UpgradeRequest> upgrade_;
  std::shared_ptr<Deferred> deferred_;
  std::function<bool(std::size_t)> hold_besides_;
  const Router* router_ = nullptr;
  std::size_t next_ = 0;  // index of the next stack entry to try
};

// A deferred answer (Ctx::Defer).
class Deferred {
 public:
  using AfterFunc = std::function<void(Ctx&, const Error&)>;

  explicit Deferred(const Context& request_context);

  // Gives the answer: fill runs on the connection's network thread with the request's Ctx, as
  // a handler would (an error it returns goes to the error handler), then the AfterAnswer
  // functions run. Only the first call counts; one after the client went away does nothing.
  void Answer(Handler fill);
  // Ends once the answer is no longer awaited for the client: it was given, or the client went
  // away (closed or reset the connection) or the server closed the connection. An answer given
  // after the client went away is still filled (for what the chain records) but not sent.
  const Context& Gone() const { return gone_; }
  // Runs fn after the answer was filled, with the fill's error; never when none was taken.
  // Only on the chain's thread, before the chain returns.
  void AfterAnswer(AfterFunc fn) { after_.push_back(std::move(fn)); }

  // Server side: hands the answer to deliver, now when it came already, else when it comes.
  void Arm(std::function<void(Handler)> deliver);
  // Server side: the client went away (ends Gone).
  void ClientGone() { cancel_(); }
  // Server side: the answer will not be taken any longer.
  void Abandon();
  std::vector<AfterFunc> TakeAfter() { return std::move(after_); }

 private:
  std::mutex mu_;
  Handler fill_;
  std::function<void(Handler)> deliver_;
  bool answered_ = false;
  bool abandoned_ = false;
  Context gone_;
  CancelFunc cancel_;
  std::vector<AfterFunc> after_;
};

// Marks a route whose handlers never block (no model, store, file or network call): the server
// runs it on the connection's network thread instead of handing it to the worker pool, which
// for a small request costs more than the handler itself. Middleware that the route passes
// through must not block either.
struct NonBlocking {};

// Marks a route whose handlers may block, but only briefly and never on a peer that can keep
// them waiting (the database, the model, the network): a small file, a lock. The server runs it
// on a pool of its own, so it never queues behind requests that wait on such a peer. Middleware
// that the route passes through must keep to the same.
struct Brief {};

// Marks a route whose bodies are small by nature (a name and a password): the server refuses a
// body beyond `bytes` with 413 as one past its body limit, once it has read the request's head
// and before it reads the body (a chunked one once its bytes pass the bound), so a caller's large
// bodies to the route cost neither their read nor their parse. Only a bound below the server's
// body limit changes anything.
struct BodyLimit {
  std::size_t bytes = 0;
};

// Where the server runs a route's handlers.
enum class Lane {
  kWorkers,  // the worker pool: handlers that may block on anything (the default)
  kInline,   // the connection's network thread (NonBlocking)
  kBrief,    // the pool of brief handlers (Brief)
};

// Get/Post/Put/Patch/Delete shortcuts over the Add of a router or a route group.
template <class Self>
class MethodShortcuts {
 public:
  template <class... H>
  void Get(std::string_view path, H&&... h) {
    add("GET", path, {Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void Get(std::string_view path, NonBlocking, H&&... h) {
    static_cast<Self*>(this)->Add("GET", path, {Handler(std::forward<H>(h))...}, Lane::kInline);
  }
  template <class... H>
  void Get(std::string_view path, Brief, H&&... h) {
    static_cast<Self*>(this)->Add("GET", path, {Handler(std::forward<H>(h))...}, Lane::kBrief);
  }
  template <class... H>
  void Put(std::string_view path, Brief, H&&... h) {
    static_cast<Self*>(this)->Add("PUT", path, {Handler(std::forward<H>(h))...}, Lane::kBrief);
  }
  template <class... H>
  void Post(std::string_view path, H&&... h) {
    add("POST", path, {Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void Post(std::string_view path, BodyLimit limit, H&&... h) {
    static_cast<Self*>(this)->Add("POST", path, {Handler(std::forward<H>(h))...},
                                  Lane::kWorkers, limit.bytes);
  }
  template <class... H>
  void Put(std::string_view path, H&&... h) {
    add("PUT", path, {Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void Patch(std::string_view path, H&&... h) {
    add("PATCH", path, {Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void Delete(std::string_view path, H&&... h) {
    add("DELETE", path, {Handler(std::forward<H>(h))...});
  }

 private:
  void add(std::string_view method, std::string_view path, std::vector<Handler> handlers) {
    static_cast<Self*>(this)->Add(method, path, std::move(handlers));
  }
};

// Prefix handle for registering routes and middleware under a path prefix.
class RouteGroup : public MethodShortcuts<RouteGroup> {
 public:
  RouteGroup(Router* router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}

  // Middleware for every path under the group's prefix (and the prefix itself).
  void Use(Handler h);
  RouteGroup Group(std::string_view prefix, std::vector<Handler> middleware = {});
  void Add(std::string_view method, std::string_view path, std::vector<Handler> handlers,
           Lane lane = Lane::kWorkers, std::size_t body_limit = 0);


  const std::string& Prefix() const { return prefix_; }

 private:
  Router* router_;
  std::string prefix_;
};

class Router : public MethodShortcuts<Router> {
 public:
  Router();
  // Middleware for every request.
  void Use(Handler h);
  // Middleware for every method and every path equal to the prefix or below it
  // ("/ws" covers "/ws" and "/ws/x", not "/wsx").
  void Use(std::string_view prefix, Handler h);
  // A route; a ":name" segment is a parameter. "GET" routes also answer "HEAD"; an empty
  // method matches every method. lane: see NonBlocking and Brief; body_limit: see BodyLimit
  // (0: none of its own).
  void Add(std::string_view method, std::string_view path, std::vector<Handler> handlers,
           Lane lane = Lane::kWorkers, std::size_t body_limit = 0);
  // A group: its middleware is mounted on the prefix now, in registration order.
  RouteGroup Group(std::string_view prefix, std::vector<Handler> middleware = {});
  RouteGroup Root() { return RouteGroup(this, ""); }


  // Runs the request through the stack from the top and returns the chain's error. The router
  // must not change once requests are served.
  Error Handle(Ctx& c) const;
  // Handle as a plain handler, for the server. The router must outlive the returned handler.
  Handler AsHandler() const;
  // Where the route that answers the request runs (the worker pool for a request no route
  // answers).
  Lane LaneOf(const Request& req) const;
  // The body bound of the route that answers a request of that method and (normalised) path, as
  // BodyLimit declared it; 0 when it has none of its own or no route answers.
  std::size_t BodyLimitOf(std::string_view method, std::string_view path) const;

 private:
  friend class Ctx;
  struct Entry;
  Error next(Ctx& c) const;
  // Of the routes at the stack positions `marked`, the one that answers the request: it matches,
  // and no route registered before it does. nullptr when none.
  const Entry* answering(const std::vector<std::size_t>& marked, std::string_view method,
                         std::string_view path) const;

  std::vector<std::shared_ptr<const Entry>> stack_;
  std::vector<std::size_t> laned_routes_;    // stack positions of routes off the worker pool
  std::vector<std::size_t> bounded_routes_;  // stack positions of routes with a body bound
};

}  // namespace kuvo::http
