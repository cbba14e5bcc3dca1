// The upgrade endpoint: access and origin checks before the handshake, and the connection
// handed to the hub afterwards.

#include <utility>

#include "internal/api/ws/hub.hpp"
#include "pkg/http/cors.hpp"

namespace kuvo::ws {

namespace {

const Error ErrNoReader = errors::New("ws: bağlantı olaylarla okunuyor");

// Conn over the server's WebSocket handle of a connection served through events.
class socketConn final : public Conn {
 public:
  explicit socketConn(std::shared_ptr<http::WebSocket> ws) : ws_(std::move(ws)) {}

  // Waits for the close frame: only the hub's drain threads call it, never the strand.
  Error Close() override { return ws_->Close(http::kCloseNormal, ""); }
  void Abort() override { ws_->Abort(); }
  // The connection hands the session its frames itself.
  Result<std::string> Read() override { return Fail(ErrNoReader); }
  http::SendStatus TrySend(std::string frame) override { return ws_->TrySend(std::move(frame)); }
  std::size_t Pending() const override { return ws_->Pending(); }
  void ResumeRead() override { ws_->ResumeRead(); }
  void CloseSoon() override { ws_->CloseAsync(http::kCloseNormal, ""); }
  void CloseWith(std::uint16_t code, std::string reason) override {
    ws_->CloseAsync(code, std::move(reason));
  }

 private:
  std::shared_ptr<http::WebSocket> ws_;
};

Error statusError(int status) {
  return http::NewStatusError(status, std::string(http::StatusText(status)));
}

}  // namespace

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
    const auto refuse = [&](int status) -> Error {
      // A 426 names the protocol the client must switch to.
      if (status == 426) c.Res().headers.Set("Upgrade", "websocket");
      return cfg.Refuse ? cfg.Refuse(c, status) : statusError(status);
    };
    if (!c.Req().IsWebSocketUpgrade()) return refuse(426);
    if (cfg.AuthChecker && !cfg.AuthChecker(c)) return refuse(401);
    std::string user = "local";
    if (cfg.UserResolver) {
      auto resolved = cfg.UserResolver(c);
      // A resolver whose store failed is answered as that failure, by the error handler: the
      // session may be live.
      if (!resolved && storage::Failed(resolved.error())) return resolved.error();
      if (!resolved || resolved->empty()) return refuse(401);
      user = std::move(*resolved);
    }
    if (!http::OriginAllowed(c.Req(), cfg.AllowedOrigins)) return refuse(403);
    std::optional<Login> login = cfg.LoginOf ? cfg.LoginOf(c) : std::nullopt;
    c.SetLocal("kuvo.userID", user);
    const std::string* local = c.LocalAs<std::string>("kuvo.userID");
    std::string user_id = local && !local->empty() ? *local : "local";
    c.UpgradeEvents(ws_opts, [ctx, hub, user_id = std::move(user_id), login = std::move(login),
                              group = c.Req().AddressGroup()](std::shared_ptr<http::WebSocket> ws) {
      return hub->Open(ctx, std::make_shared<socketConn>(std::move(ws)), user_id, login, group);
    });
    return {};
  });
}

}  // namespace kuvo::ws
