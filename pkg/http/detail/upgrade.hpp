#pragma once

// Private to pkg/http: the hand-over of an HTTP connection to the WebSocket side once a handler
// accepted an upgrade.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/http/detail/group_budget.hpp"
#include "pkg/http/detail/stream.hpp"
#include "pkg/http/router.hpp"

namespace kuvo::http::detail {

// What the WebSocket side needs of the server that accepted the connection.
class UpgradeHost {
 public:
  virtual ~UpgradeHost() = default;
  // Runs fn on a thread of its own that the server joins when it is destroyed.
  virtual void SpawnThread(std::function<void()> fn) = 0;
  // Keeps track of a live connection so the server can end it when it is destroyed.
  virtual void Track(std::weak_ptr<WebSocketConn> conn) = 0;
  // The connection has ended: the server forgets it. Called once, on the connection's strand.
  virtual void Untrack(const WebSocketConn* conn) = 0;
  // Held by a connection object for as long as it exists, wherever it is freed: its socket and
  // timers belong to the server's network state, which the server keeps until every holder has
  // let go. Null once the server is being destroyed.
  virtual std::shared_ptr<const void> Hold() = 0;
  // Time allowed for the opening handshake.
  virtual std::chrono::nanoseconds HandshakeTimeout() const = 0;
  // What the server's connections hold of messages still arriving, by address group.
  virtual GroupBudget& Budget() = 0;
  // What the server's connections hold of frames waiting for clients that do not read, by
  // address group.
  virtual GroupBudget& OutboundBudget() = 0;
};

// Completes the opening handshake for req on the stream (on the stream's strand) and, once it
// succeeded, runs the upgrade's handler on a new thread. `group` is the client's address group,
// which the server's totals count the connection by.
void StartWebSocket(UpgradeHost& host, Stream stream,
                    boost::beast::http::request<boost::beast::http::string_body> req,
                    std::shared_ptr<Ctx::UpgradeRequest> upgrade, std::string group);

// Closes the connection with status 1001 to make room for a newcomer, unless a message has
// started arriving since it was picked.
void ShedWebSocket(std::shared_ptr<WebSocketConn> conn);

// Ends a tracked connection at once (server destruction).
void AbortWebSocket(WebSocketConn& conn);
// Waits, at most `limit`, until an aborted connection has ended on its strand.
void AwaitWebSocketEnd(WebSocketConn& conn, std::chrono::milliseconds limit);

}  // namespace kuvo::http::detail
