/*
 * Turns the configured session lifetime into a duration and builds the account service with it. A
 * zero lifetime leaves the default to the service. A bad lifetime or a failed bootstrap is only
 * logged, so the caller gets null only when user::NewService itself fails.
 */
#include "cmd/server/accounts.hpp"

#include <vector>

#include "pkg/timefmt/timefmt.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::server {

std::chrono::nanoseconds sessionTTL(std::string_view raw, const log::Logger& lg) {
  const std::string value = unicode::TrimSpace(raw);
  if (value.empty()) return {};
  auto d = timefmt::ParseDuration(value);
  // "-5h" parses but fails the positive test, so it falls through to the warning just as
  // unparsable text does.
  if (d && *d > timefmt::Duration::zero()) return *d;
  // The line names the lifetime sessions get instead; a value that parsed but is not positive
  // has no error to show.
  std::vector<log::Attr> attrs = {{"değer", value}};
  if (!d) attrs.push_back({"err", d.error()});
  attrs.push_back({"used", timefmt::FormatDuration(user::kDefaultSessionTTL)});
  lg.LogAttrs(log::Level::kWarn, "KUVO_SESSION_TTL geçersiz; varsayılan oturum ömrü kullanılacak",
              attrs);
  return {};
}

std::shared_ptr<user::Service> newUserService(const Context& ctx,
                                              std::shared_ptr<user::Store> store,
                                              const log::Logger& lg, const config::Config& cfg) {
  auto made = user::NewService(std::move(store), sessionTTL(cfg.Users.SessionTTL, lg));
  if (!made) return nullptr;
  auto svc = *made;
  // Trimming serves only the blank test: EnsureBootstrap gets the password as configured,
  // surrounding spaces included.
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
