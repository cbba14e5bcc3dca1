// The upgrade endpoint: access and origin checks before the handshake, and the connection
// handed to the hub afterwards.

#include <algorithm>
#include <shared_mutex>
#include <utility>

#include "internal/api/ws/hub.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::ws {

namespace {

const Error ErrReleased = errors::New("ws: bağlantı bırakıldı");

// Conn over the server's WebSocket handle. The handle lives only while the upgraded handler
// runs; once it has returned, every operation fails instead of touching it (drain threads and
// broadcasts may still hold the connection for a moment).
class socketConn final : public Conn {
 public:
  explicit socketConn(http::WebSocket& ws) : ws_(&ws) {}

  void Release() {
    std::unique_lock lock(mu_);
    ws_ = nullptr;
  }

  Error Close() override {
    std::shared_lock lock(mu_);
    if (!ws_) return ErrReleased;
    return ws_->Close(http::kCloseNormal, "");
  }
  void Abort() override {
    std::shared_lock lock(mu_);
    if (ws_) ws_->Abort();
  }
  // Only the read loop reads, and it runs inside the handler, so the handle is still there.
  Result<std::string> Read() override {
    http::WebSocket* ws;
    {
      std::shared_lock lock(mu_);
      ws = ws_;
    }
    if (!ws) return Fail(ErrReleased);
    return ws->Read();
  }
  http::SendStatus TrySend(std::string frame) override {
    std::shared_lock lock(mu_);
    if (!ws_) return http::SendStatus::kClosed;
    return ws_->TrySend(std::move(frame));
  }
  std::size_t Pending() const override {
    std::shared_lock lock(mu_);
    return ws_ ? ws_->Pending() : 0;
  }

 private:
  mutable std::shared_mutex mu_;
  http::WebSocket* ws_;
};

// The "host[:port]" of an origin such as "https://example.com:8443", or "" when it has none.
std::string originHost(std::string_view origin) {
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return "";
  std::string_view rest = origin.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

Error statusError(int status) {
  return http::NewStatusError(status, std::string(http::StatusText(status)));
}

}  // namespace

bool OriginAllowed(const http::Request& req, const std::vector<std::string>& allowed) {
  if (!req.headers.Has("Origin")) return true;
  const std::string origin = req.Header("Origin");
  const std::string host = originHost(origin);
  if (!host.empty() && unicode::EqualFold(host, req.Header("Host"))) return true;
  if (allowed.empty()) return true;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& a) { return a == "*" || a == origin; });
}

void Mount(http::Router& router, std::string_view path, Context ctx, std::shared_ptr<Hub> hub,
           MountConfig cfg) {
  if (!hub) return;
  const Options& opts = hub->Opts();
  http::WebSocketOptions ws_opts;
  ws_opts.max_message_bytes = cfg.MaxMessageBytes < 1 ? 1 << 20 : cfg.MaxMessageBytes;
  ws_opts.queue_capacity = static_cast<std::size_t>(opts.OutboundBuffer);
  ws_opts.write_wait = opts.WriteWait;
  ws_opts.ping_interval = opts.PingInterval;
  ws_opts.pong_wait = opts.PongWait;

  router.Use(path, [ctx = std::move(ctx), hub = std::move(hub), cfg = std::move(cfg),
                    ws_opts](http::Ctx& c) -> Error {
    if (!c.Req().IsWebSocketUpgrade()) return statusError(426);
    if (cfg.AuthChecker && !cfg.AuthChecker(c)) return statusError(401);
    std::string user = "local";
    if (cfg.UserResolver) {
      auto resolved = cfg.UserResolver(c);
      if (!resolved || resolved->empty()) return statusError(401);
      user = std::move(*resolved);
    }
    if (!OriginAllowed(c.Req(), cfg.AllowedOrigins)) return statusError(403);
    c.SetLocal("kuvo.userID", user);
    const std::string* local = c.LocalAs<std::string>("kuvo.userID");
    std::string user_id = local && !local->empty() ? *local : "local";
    c.Upgrade(ws_opts, [ctx, hub, user_id = std::move(user_id)](http::WebSocket& ws) {
      auto conn = std::make_shared<socketConn>(ws);
      struct releaseOnExit {
        socketConn* c;
        ~releaseOnExit() { c->Release(); }
      } release{conn.get()};
      hub->Serve(ctx, conn, user_id);
    });
    return {};
  });
}

}  // namespace kuvo::ws
