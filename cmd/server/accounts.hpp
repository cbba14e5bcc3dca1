#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "config/config.hpp"
#include "internal/user/user.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::server {

// KUVO_SESSION_TTL as a duration; 0 (the service's default) when blank, invalid or not positive,
// with a warning for the last two.
std::chrono::nanoseconds sessionTTL(std::string_view raw, const log::Logger& lg);

// The account service over the store, built whether or not accounts are on; with accounts on
// and a bootstrap password, the first administrator is made sure of.
std::shared_ptr<user::Service> newUserService(const Context& ctx,
                                              std::shared_ptr<user::Store> store,
                                              const log::Logger& lg, const config::Config& cfg);

}  // namespace kuvo::server
