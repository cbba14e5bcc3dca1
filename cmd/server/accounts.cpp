#include "cmd/server/accounts.hpp"

#include "pkg/timefmt/timefmt.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::server {

std::chrono::nanoseconds sessionTTL(std::string_view raw, const log::Logger& lg) {
  const std::string value = unicode::TrimSpace(raw);
  if (value.empty()) return {};
  auto d = timefmt::ParseDuration(value);
  if (!d) {
    lg.Warn("KUVO_SESSION_TTL geçersiz; varsayılan oturum ömrü kullanılacak",
            {{"değer", value}, {"err", d.error()}});
    return {};
  }
  if (*d <= timefmt::Duration::zero()) {
    lg.Warn("KUVO_SESSION_TTL geçersiz; varsayılan oturum ömrü kullanılacak",
            {{"değer", value}, {"err", Error()}});
    return {};
  }
  return *d;
}

std::shared_ptr<user::Service> newUserService(const Context& ctx,
                                              std::shared_ptr<user::Store> store,
                                              const log::Logger& lg, const config::Config& cfg) {
  auto made = user::NewService(std::move(store), sessionTTL(cfg.Users.SessionTTL, lg));
  if (!made) return nullptr;
  auto svc = *made;
  if (cfg.Users.Enabled && !unicode::TrimSpace(cfg.Users.BootstrapPassword).empty()) {
    auto admin = svc->EnsureBootstrap(ctx, cfg.Users.BootstrapUser, cfg.Users.BootstrapPassword);
    if (!admin) {
      lg.Warn("yönetici hesabı oluşturulamadı", {{"err", admin.error()}});
    } else {
      lg.Info("yönetici hesabı hazır", {{"username", admin->Username}});
    }
  }
  return svc;
}

}  // namespace kuvo::server
